/*
 * Builds the text from which umockdev makes a board's device, and plays the board's side of
 * control transfers. device_record joins paths, properties and the descriptor bytes in hex into
 * one record. answer_control reads the setup packet from the transfer, records it, applies the
 * scripted fault and only then looks for an answer in the shared board; it takes no lock, so the
 * caller must hold the board's.
 */
#include "descriptors.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace quarn_test {

namespace {

std::string hex(const std::vector<uint8_t>& bytes)
{
  std::string s;
  char b[3];
  for (uint8_t v : bytes) {
    snprintf(b, sizeof(b), "%02X", v);
    s += b;
  }
  return s;
}

// Device and configuration descriptors of the board: vendor class, one
// interface with two alternate settings, bulk IN endpoint 6 and OUT 2.
std::vector<uint8_t> descriptors(uint16_t vendor, uint16_t product)
{
  std::vector<uint8_t> d = {
    18, 1, 0x00, 0x02, 0xff, 0xff, 0xff, 64,
    static_cast<uint8_t>(vendor & 0xff), static_cast<uint8_t>(vendor >> 8),
    static_cast<uint8_t>(product & 0xff), static_cast<uint8_t>(product >> 8),
    0x00, 0x01, 1, 2, 3, 1,
  };
  const std::vector<uint8_t> config_body = {
    9, 4, 0, 0, 2, 0xff, 0xff, 0xff, 0,  // interface 0, alt 0
    7, 5, IN_ENDPOINT, 2, 0x00, 0x02, 0,  // EP6 IN bulk 512
    7, 5, OUT_ENDPOINT, 2, 0x00, 0x02, 0, // EP2 OUT bulk 512
    9, 4, 0, 1, 2, 0xff, 0xff, 0xff, 0,  // interface 0, alt 1
    7, 5, IN_ENDPOINT, 2, 0x00, 0x02, 0,
    7, 5, OUT_ENDPOINT, 2, 0x00, 0x02, 0,
  };
  // The total covers the 9-byte configuration descriptor and all that follows it, 9 + 46 = 55, and
  // is stored low byte first.
  uint16_t total = static_cast<uint16_t>(9 + config_body.size());
  std::vector<uint8_t> config = {9, 2, static_cast<uint8_t>(total & 0xff),
                                 static_cast<uint8_t>(total >> 8), 1, 1, 0, 0x80, 50};
  d.insert(d.end(), config.begin(), config.end());
  d.insert(d.end(), config_body.begin(), config_body.end());
  return d;
}

}  // namespace

std::string node_path(unsigned devnum)
{
  char b[64];
  snprintf(b, sizeof(b), "/dev/bus/usb/001/%03u", devnum);
  return b;
}

std::string sys_path(unsigned devnum)
{
  // libusb lists devices in the reverse order of their sysfs paths; ports
  // count down so that the list order is the order of adding.
  char b[96];
  // Board 1 becomes 1-98 and board 2 becomes 1-97; devnum is unsigned and must not exceed 99.
  snprintf(b, sizeof(b), "/sys/devices/pci0000:00/0000:00:14.0/usb1/1-%u", 99 - devnum);
  return b;
}

std::string device_record(unsigned devnum, uint16_t vendor, uint16_t product, bool with_node)
{
  char devnum_s[8];
  snprintf(devnum_s, sizeof(devnum_s), "%03u", devnum);
  std::string node = node_path(devnum);
  std::string r = "P: " + sys_path(devnum).substr(strlen("/sys")) + "\n";
  if (with_node)
    r += "N: " + node.substr(strlen("/dev/")) + "\n";
  r += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: BUSNUM=001\n";
  r += std::string("E: DEVNUM=") + devnum_s + "\n";
  r += "E: DEVNAME=" + node + "\n";
  // The escaped newline belongs to the attribute's value, as sysfs files end in one; the real
  // newline ends the record's line.
  r += "A: busnum=1\\n\n";
  r += "A: devnum=" + std::to_string(devnum) + "\\n\n";
  r += "A: speed=480\\n\nA: bConfigurationValue=1\\n\n";
  r += "H: descriptors=" + hex(descriptors(vendor, product)) + "\n";
  return r;
}

void answer_control(shared_board& b, transfer& u)
{
  usb_event e{usb_event::control};
  if (u.buf && u.length >= 8) {
    const uint8_t* s = u.buf;
    // Setup fields come low byte first: the bytes 02 03 give wValue 0x0302, a request for string
    // descriptor 2.
    e.setup = setup_packet{s[0], s[1], static_cast<uint16_t>(s[2] | s[3] << 8),
                           static_cast<uint16_t>(s[4] | s[5] << 8),
                           static_cast<uint16_t>(s[6] | s[7] << 8)};
  }
  // Recorded before the fault is applied, so that a request that is held or fails still shows in
  // the record.
  note_event(b, e);
  const setup_packet& s = e.setup;
  if (b.control.never_complete) {
    u.held = true;
    return;
  }
  if (b.control.urb_status) {
    u.status = b.control.urb_status;
    return;
  }
  std::string answer;
  if (s.bmRequestType == 0x80 && s.bRequest == 6 && (s.wValue >> 8) == 3) {
    uint8_t index = s.wValue & 0xff;
    if (index == 0) {
      answer = std::string("\x04\x03\x09\x04", 4);
    }
    else {
      if (!b.strings[index].set) {
        u.status = -EPIPE;
        return;
      }
      // Two header bytes and two for each character, as the text goes out as UTF-16LE: "AB" gives
      // length 6. The longest text, 126 characters, gives 254, which still fits the byte.
      answer.push_back(static_cast<char>(2 + 2 * b.strings[index].length));
      answer.push_back(3);
      for (size_t i = 0; i < b.strings[index].length; i++) {
        answer.push_back(b.strings[index].text[i]);
        answer.push_back(0);
      }
    }
  }
  else if (s.bmRequestType == 0xC0 && b.vendor_in[s.bRequest].set) {
    // Only bRequest picks the answer. A vendor request with none set leaves the answer empty and
    // gets no data.
    answer.assign(reinterpret_cast<const char*>(b.vendor_in[s.bRequest].data),
                  b.vendor_in[s.bRequest].length);
  }
  // The top bit means device to host. The answer is cut to what the host asked for: with wLength 2
  // it gets just a string's two header bytes.
  if (s.bmRequestType & 0x80)
    u.in_data = answer.substr(0, std::min<size_t>(answer.size(), s.wLength));
  else
    u.out_length = s.wLength;
}

}  // namespace quarn_test
