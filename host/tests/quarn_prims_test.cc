// The USB primitives against the real libusb-1.0 on an emulated bus.

#include "stderr_capture.h"
#include "usb_emu.h"

#include <quarn/quarn_ids.h>
#include <quarn/quarn_prims.h>

#include "quarn_usb_error.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <malloc.h>
#include <thread>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; GCC does not ship its header.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using namespace quarn_test;

const uint16_t OTHER_VENDOR = 0x1d6b;


size_t heap_in_use()
{
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

class QuarnPrims : public ::testing::Test {
protected:
  void TearDown() override
  {
    if (d_udh)
      quarn_close_interface(d_udh);
    quarn_deinit(d_ctx);
  }

  // Devices are added to the bus before libusb starts.
  void start()
  {
    quarn_one_time_init(&d_ctx);
    ASSERT_NE(d_ctx, nullptr);
  }

  libusb_device_handle* open_board()
  {
    libusb_device* dev = quarn_find_device(0, false, d_ctx);
    EXPECT_NE(dev, nullptr);
    d_udh = dev ? quarn_open_interface(dev, 0, 0) : nullptr;
    EXPECT_NE(d_udh, nullptr);
    return d_udh;
  }

  emulated_bus d_bus;
  libusb_context* d_ctx = nullptr;
  libusb_device_handle* d_udh = nullptr;
};

// One board on the bus, opened with interface 0 claimed.
class OpenBoard : public QuarnPrims {
protected:
  void SetUp() override
  {
    d_board = &d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
    start();
    ASSERT_NE(open_board(), nullptr);
  }

  emulated_device* d_board = nullptr;
};

TEST(UsbErrorText, EveryCodeAndTheFallback)
{
  const struct {
    int code;
    const char* text;
  } cases[] = {
    {0, "Success (no error)"},
    {-1, "Input/output error"},
    {-2, "Invalid parameter"},
    {-3, "Access denied (insufficient permissions)"},
    {-4, "No such device (it may have been disconnected)"},
    {-5, "Entity not found"},
    {-6, "Resource busy"},
    {-7, "Operation timed out"},
    {-8, "Overflow"},
    {-9, "Pipe error"},
    {-10, "System call interrupted (perhaps due to signal)"},
    {-11, "Insufficient memory"},
    {-12, "Operation not supported or unimplemented on this platform"},
    {-13, "Unknown error"},
    {-99, "Unknown error"},
    {1, "Unknown error"},
    {INT_MIN, "Unknown error"},
    {INT_MAX, "Unknown error"},
  };
  for (const auto& c : cases) {
    EXPECT_STREQ(_get_usb_error_str(c.code), c.text) << c.code;
    // The exported call is the same table.
    EXPECT_STREQ(quarn_usb_error_text(c.code), c.text) << c.code;
  }
}

// The real predicates: the board by its IDs, FX2 controllers only when the
// caller lets them count, in list order.
TEST_F(QuarnPrims, FindsBoardsAndFx2ControllersInListOrder)
{
  d_bus.add(OTHER_VENDOR, 0x0002);
  d_bus.add(FX2_VENDOR_ID, FX2_PRODUCT_ID);
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  d_bus.add(QUARN_VENDOR_ID, 0x0002);  // another product of the same vendor
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  start();
  const auto& dev = d_bus.devices();
  struct {
    int nth;
    bool fx2_ok;
    int expected;  // index on the bus, -1 for none
  } cases[] = {
    {0, false, 2}, {1, false, 4}, {2, false, -1}, {-1, false, -1},
    {0, true, 1},  {1, true, 2},  {2, true, 4},   {3, true, -1}, {INT_MIN, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "nth " << c.nth << " fx2_ok " << c.fx2_ok);
    stderr_capture err;
    libusb_device* d = quarn_find_device(c.nth, c.fx2_ok, d_ctx);
    EXPECT_EQ(err.finish(), "");
    if (c.expected < 0) {
      EXPECT_EQ(d, nullptr);
    }
    else {
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(libusb_get_device_address(d), dev[c.expected]->address());
      libusb_device_descriptor desc = _get_usb_device_descriptor(d);
      EXPECT_EQ(desc.idVendor, dev[c.expected]->vendor());
      EXPECT_EQ(desc.idProduct, dev[c.expected]->product());
    }
  }
}

TEST_F(QuarnPrims, EmptyBusAndRescan)
{
  start();
  for (int i = 0; i < 3; i++)
    quarn_rescan();
  stderr_capture err;
  EXPECT_EQ(quarn_find_device(0, true, d_ctx), nullptr);
  EXPECT_EQ(err.finish(), "");
}

// The device found stays valid for the caller, who releases nothing, yet
// repeated searches no longer pile up device lists.
TEST_F(QuarnPrims, RepeatedSearchesDoNotGrowMemory)
{
  for (int i = 0; i < 6; i++)
    d_bus.add(i == 5 ? QUARN_VENDOR_ID : OTHER_VENDOR, QUARN_PRODUCT_ID);
  start();
  libusb_device* first = quarn_find_device(0, false, d_ctx);
  ASSERT_NE(first, nullptr);
  for (int i = 0; i < 100; i++)
    quarn_find_device(0, false, d_ctx);
  size_t before = heap_in_use();
  for (int i = 0; i < 20000; i++)
    ASSERT_EQ(quarn_find_device(0, false, d_ctx), first);
  size_t after = heap_in_use();
  // A kept list costs over 50 bytes a call: 20000 calls would add 1 MB.
  EXPECT_LT(after, before + 16384) << "before " << before << " after " << after;
  libusb_device_handle* udh = quarn_open_interface(first, 0, 0);
  ASSERT_NE(udh, nullptr);
  quarn_close_interface(udh);
}

// What discovery keeps for a context goes with it: libusb finds no device
// still referenced as the context ends, and find cycles, each in a context
// of its own, do not add up.  (Opening is left out of the count: the
// emulator's own bookkeeping grows by about 90 bytes an open.)
TEST_F(QuarnPrims, ContextEndGivesBackTheDevicesFound)
{
  d_bus.add(OTHER_VENDOR, QUARN_PRODUCT_ID);
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  auto cycle = [](bool open) {
    libusb_context* ctx = nullptr;
    quarn_one_time_init(&ctx);
    ASSERT_NE(ctx, nullptr);
    libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_WARNING);
    for (int i = 0; i < 3; i++) {
      for (int which : {0, 1}) {
        libusb_device* dev = quarn_find_device(which, false, ctx);
        ASSERT_NE(dev, nullptr);
        libusb_device_handle* udh = open ? quarn_open_interface(dev, 0, 0) : nullptr;
        if (open) {
          ASSERT_NE(udh, nullptr);
          quarn_close_interface(udh);
        }
      }
    }
    stderr_capture err;
    quarn_deinit(ctx);
    std::string said = err.finish();
    EXPECT_EQ(said.find("still referenced"), std::string::npos) << said;
  };
  cycle(true);
  for (int i = 0; i < 20; i++)
    cycle(false);
  size_t before = heap_in_use();
  for (int i = 0; i < 300; i++)
    cycle(false);
  size_t after = heap_in_use();
  // Two devices kept for good cost hundreds of bytes a cycle: over 100 KB here.
  EXPECT_LT(after, before + 16384) << "before " << before << " after " << after;
}

// Threads that find boards in contexts of their own at the same moment
// keep and give back their devices without disturbing each other.
TEST_F(QuarnPrims, ContextsInSeveralThreadsKeepTheirOwnDevices)
{
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  std::atomic<int> failures{0};
  auto worker = [&failures](int which) {
    for (int i = 0; i < 40; i++) {
      libusb_context* ctx = nullptr;
      quarn_one_time_init(&ctx);
      libusb_device* dev = ctx ? quarn_find_device(which, false, ctx) : nullptr;
      // Found again, the same device is kept once.
      if (!dev || quarn_find_device(which, false, ctx) != dev ||
          libusb_get_bus_number(dev) == 0)
        failures++;
      quarn_deinit(ctx);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++)
    threads.emplace_back(worker, t % 2);
  for (std::thread& t : threads)
    t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(QuarnPrims, DeviceThatCannotBeOpened)
{
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID, /*with_node=*/false);
  start();
  libusb_device* dev = quarn_find_device(0, false, d_ctx);
  ASSERT_NE(dev, nullptr);
  stderr_capture err;
  EXPECT_EQ(quarn_open_interface(dev, 0, 0), nullptr);
  EXPECT_EQ(err.finish(), "");
}

// Boards with their strings, an FX2 without firmware, a board with no
// strings and one that cannot be opened, in list order.
class BoardList : public QuarnPrims {
protected:
  void SetUp() override
  {
    for (const char* serial : {"A-1", "B-2"}) {
      emulated_device& d = d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
      d.set_string(1, "maker");
      d.set_string(2, "board");
      d.set_string(3, serial);
    }
    d_bus.add(FX2_VENDOR_ID, FX2_PRODUCT_ID);
    d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);  // no strings
    d_bus.add(OTHER_VENDOR, 0x0002);
    d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID, /*with_node=*/false);
    start();
  }
};

TEST_F(BoardList, ListsBoardsAndFx2ControllersWithTheirStrings)
{
  std::vector<quarn_board_info> boards;
  stderr_capture err;
  ASSERT_EQ(quarn_list_boards(d_ctx, &boards), 5);
  EXPECT_EQ(err.finish(), "");
  const struct {
    int index, index_with_fx2;
    bool fx2;
    unsigned address;
    const char* port;
    uint16_t product;
    bool opened;
    const char* serial;
  } want[] = {
    {0, 0, false, 2, "1-97", QUARN_PRODUCT_ID, true, "A-1"},
    {1, 1, false, 3, "1-96", QUARN_PRODUCT_ID, true, "B-2"},
    {-1, 2, true, 4, "1-95", FX2_PRODUCT_ID, true, ""},
    {2, 3, false, 5, "1-94", QUARN_PRODUCT_ID, true, ""},
    {3, 4, false, 7, "1-92", QUARN_PRODUCT_ID, false, ""},
  };
  for (size_t i = 0; i < boards.size(); i++) {
    SCOPED_TRACE(i);
    const quarn_board_info& b = boards[i];
    EXPECT_EQ(b.index, want[i].index);
    EXPECT_EQ(b.index_with_fx2, want[i].index_with_fx2);
    EXPECT_EQ(b.fx2, want[i].fx2);
    EXPECT_EQ(b.bus, 1);
    EXPECT_EQ(b.address, want[i].address);
    EXPECT_EQ(b.port_path, want[i].port);
    EXPECT_EQ(b.product_id, want[i].product);
    EXPECT_EQ(b.speed, LIBUSB_SPEED_HIGH);
    EXPECT_EQ(b.open_error == 0, want[i].opened) << b.open_error;
    EXPECT_EQ(b.serial, want[i].serial);
    EXPECT_EQ(b.manufacturer, i < 2 ? "maker" : "");
    EXPECT_EQ(b.product, i < 2 ? "board" : "");
    // The index is the one quarn_find_device takes.  (libusb counts a
    // device whose node is missing as unplugged once it fails to open.)
    if (!want[i].opened)
      continue;
    if (!b.fx2) {
      libusb_device* dev = quarn_find_device(b.index, false, d_ctx);
      ASSERT_NE(dev, nullptr);
      EXPECT_EQ(libusb_get_device_address(dev), b.address);
    }
    libusb_device* dev = quarn_find_device(b.index_with_fx2, true, d_ctx);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(libusb_get_device_address(dev), b.address);
  }
}

TEST_F(BoardList, FindsABoardBySerial)
{
  stderr_capture err;
  EXPECT_EQ(quarn_find_device_by_serial("B-2", false, d_ctx), quarn_find_device(1, false, d_ctx));
  EXPECT_EQ(quarn_find_device_by_serial("A-1", true, d_ctx), quarn_find_device(0, false, d_ctx));
  for (const char* missing : {"B-", "B-22", "b-2", ""})
    EXPECT_EQ(quarn_find_device_by_serial(missing, true, d_ctx), nullptr) << missing;
  EXPECT_EQ(err.finish(), "");
  // The device stays valid for the caller, as quarn_find_device's does.
  libusb_device* dev = quarn_find_device_by_serial("A-1", false, d_ctx);
  d_udh = quarn_open_interface(dev, 0, 0);
  EXPECT_NE(d_udh, nullptr);
}

// The board answers as the kernel does for what its descriptors lack.
TEST_F(QuarnPrims, OpenRefusesWhatTheBoardDoesNotHave)
{
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  start();
  libusb_device* dev = quarn_find_device(0, false, d_ctx);
  ASSERT_NE(dev, nullptr);
  const struct {
    int interface, alt;
    const char* lines;
  } cases[] = {
    {1, 0, "quarn_open_interface:usb_claim_interface: failed interface 1\nEntity not found\n"},
    {7, 0, "quarn_open_interface:usb_claim_interface: failed interface 7\nEntity not found\n"},
    {0, 2, "quarn_open_interface:usb_set_alt_interface: failed\nEntity not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lines);
    stderr_capture err;
    EXPECT_EQ(quarn_open_interface(dev, c.interface, c.alt), nullptr);
    EXPECT_EQ(err.finish(), c.lines);
    // The same, with libusb's code.
    libusb_device_handle* udh = reinterpret_cast<libusb_device_handle*>(1);
    stderr_capture again;
    EXPECT_EQ(quarn_try_open_interface(dev, c.interface, c.alt, &udh), LIBUSB_ERROR_NOT_FOUND);
    EXPECT_EQ(udh, nullptr);
    EXPECT_EQ(again.finish(), c.lines);
  }
  // Both settings that exist, and the interface is free again after each
  // failure above.
  for (int alt : {1, 0}) {
    libusb_device_handle* udh = quarn_open_interface(dev, 0, alt);
    EXPECT_NE(udh, nullptr) << alt;
    if (udh)
      quarn_close_interface(udh);
  }
}

TEST_F(QuarnPrims, InterfaceHeldByAnotherHandleIsBusy)
{
  d_bus.add(QUARN_VENDOR_ID, QUARN_PRODUCT_ID);
  start();
  libusb_device* dev = quarn_find_device(0, false, d_ctx);
  ASSERT_NE(dev, nullptr);
  libusb_device_handle* first = quarn_open_interface(dev, 0, 0);
  ASSERT_NE(first, nullptr);
  {
    stderr_capture err;
    EXPECT_EQ(quarn_open_interface(dev, 0, 0), nullptr);
    libusb_device_handle* udh;
    EXPECT_EQ(quarn_try_open_interface(dev, 0, 0, &udh), LIBUSB_ERROR_BUSY);
    const std::string lines = "quarn_open_interface:usb_claim_interface: failed interface 0\n"
                              "Resource busy\n";
    EXPECT_EQ(err.finish(), lines + lines);
  }
  // The same handle may claim again; closing it frees the interface.
  EXPECT_EQ(libusb_claim_interface(first, 0), 0);
  quarn_close_interface(first);
  libusb_device_handle* second = quarn_open_interface(dev, 0, 1);
  ASSERT_NE(second, nullptr);
  // Released explicitly, it can be taken by another handle at once.
  EXPECT_EQ(libusb_release_interface(second, 0), 0);
  d_udh = quarn_open_interface(dev, 0, 0);
  EXPECT_NE(d_udh, nullptr);
  quarn_close_interface(second);
}

TEST_F(OpenBoard, VendorRequestDirectionAndNarrowingOnTheWire)
{
  struct cmd_case {
    int request, value, index, len;
    setup_packet wire;
  };
  const cmd_case cases[] = {
    {0x80, 0, 0, 0, {0xC0, 0x80, 0, 0, 0}},
    {0x7F, 0, 0, 0, {0x40, 0x7F, 0, 0, 0}},
    {0x180, 0, 0, 0, {0xC0, 0x80, 0, 0, 0}},
    {0x100, 0, 0, 0, {0x40, 0x00, 0, 0, 0}},
    {0x01, 65536, 0, 0, {0x40, 0x01, 0, 0, 0}},
    {0x01, 0x12345, 0x1abcd, 4, {0x40, 0x01, 0x2345, 0xabcd, 4}},
    {0x01, -1, -2, 0, {0x40, 0x01, 0xffff, 0xfffe, 0}},
    {0x02, 0, 0, 65536, {0x40, 0x02, 0, 0, 0}},
    {0x85, 7, 9, 16, {0xC0, 0x85, 7, 9, 16}},
  };
  unsigned char buf[64] = {1, 2, 3, 4};
  for (const cmd_case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "request 0x" << std::hex << c.request);
    d_board->clear_events();
    stderr_capture err;
    int ret = write_cmd(d_udh, c.request, c.value, c.index, buf, c.len);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(ret, (c.wire.bmRequestType & 0x80) ? 0 : c.wire.wLength);
    std::vector<setup_packet> sent = d_board->control_setups();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0] == c.wire)
        << std::hex << int(sent[0].bmRequestType) << " " << int(sent[0].bRequest) << " "
        << sent[0].wValue << " " << sent[0].wIndex << " " << sent[0].wLength;
  }
}

TEST_F(OpenBoard, VendorInRequestReturnsTheBoardsAnswer)
{
  d_board->answer_vendor_in(0x81, std::string("\x12\x00\x34\xff", 4));
  unsigned char buf[8];
  memset(buf, 0xee, sizeof(buf));
  EXPECT_EQ(write_cmd(d_udh, 0x81, 0, 0, buf, sizeof(buf)), 4);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 5), std::string("\x12\x00\x34\xff\xee", 5));
  // A short read is not an error here.
  EXPECT_EQ(write_cmd(d_udh, 0x81, 0, 0, buf, 2), 2);
}

TEST_F(OpenBoard, VendorRequestFailures)
{
  struct fail_case {
    const char* name;
    usb_fault fault;
    int ret;
    std::string lines;
  };
  const fail_case cases[] = {
    {"stall is silent", {0, -EPIPE, false}, LIBUSB_ERROR_PIPE, ""},
    {"timeout", {0, 0, true}, LIBUSB_ERROR_TIMEOUT,
     "quarn: libusb_control_transfer failed: Operation timed out\nquarn: write_cmd failed\n"},
    {"protocol error", {0, -EPROTO, false}, LIBUSB_ERROR_IO,
     "quarn: libusb_control_transfer failed: Input/output error\nquarn: write_cmd failed\n"},
    {"overflow", {0, -EOVERFLOW, false}, LIBUSB_ERROR_OVERFLOW,
     "quarn: libusb_control_transfer failed: Overflow\nquarn: write_cmd failed\n"},
    {"device gone", {0, -ENODEV, false}, LIBUSB_ERROR_NO_DEVICE,
     "quarn: libusb_control_transfer failed: No such device (it may have been disconnected)\n"
     "quarn: write_cmd failed\n"},
  };
  for (const fail_case& c : cases) {
    SCOPED_TRACE(c.name);
    d_board->control_fault(c.fault);
    for (int request : {0x05, 0x85}) {
      unsigned char buf[4] = {};
      stderr_capture err;
      auto t0 = std::chrono::steady_clock::now();
      int ret = write_cmd(d_udh, request, 1, 2, buf, sizeof(buf));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - t0).count();
      EXPECT_EQ(ret, c.ret);
      EXPECT_EQ(err.finish(), c.lines);
      if (c.fault.never_complete) {
        EXPECT_GE(ms, 950);
        EXPECT_LT(ms, 5000);
      }
    }
  }
}

TEST_F(OpenBoard, ControlTransferWrapperNarrowsAndReports)
{
  struct xfer_case {
    int request_type, request, value, index, length;
    setup_packet wire;
  };
  const xfer_case cases[] = {
    {0x1C0, 0x1A5, 0, 0, 0, {0xC0, 0xA5, 0, 0, 0}},
    {0x40, 0x01, 65536, 65537, 0, {0x40, 0x01, 0, 1, 0}},
    {0x40, 0x02, 0, 0, 4096, {0x40, 0x02, 0, 0, 4096}},
    {0x40, 0x03, 0, 0, 65536, {0x40, 0x03, 0, 0, 0}},
    {0x40, 0x04, 0, 0, 65536 + 12, {0x40, 0x04, 0, 0, 12}},
  };
  std::vector<unsigned char> data(65536);
  for (const xfer_case& c : cases) {
    d_board->clear_events();
    stderr_capture err;
    int ret = _usb_control_transfer(d_udh, c.request_type, c.request, c.value, c.index,
                                    data.data(), c.length, 1000);
    EXPECT_EQ(ret, (c.wire.bmRequestType & 0x80) ? 0 : c.wire.wLength);
    EXPECT_EQ(err.finish(), "");
    std::vector<setup_packet> sent = d_board->control_setups();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0] == c.wire) << c.request;
  }

  // A length of 65535 reaches libusb as 65535, which its Linux back end
  // refuses (control data is limited to 4096 bytes there) before the wire.
  d_board->clear_events();
  {
    stderr_capture err;
    EXPECT_EQ(_usb_control_transfer(d_udh, 0x40, 0x05, 0, 0, data.data(), 65535, 1000),
              LIBUSB_ERROR_INVALID_PARAM);
    EXPECT_EQ(err.finish(), "quarn: libusb_control_transfer failed: Invalid parameter\n");
    EXPECT_TRUE(d_board->control_setups().empty());
  }

  // A failure prints one line and returns libusb's code unchanged.
  d_board->control_fault({0, 0, true});
  stderr_capture err;
  EXPECT_EQ(_usb_control_transfer(d_udh, 0xC0, 0x90, 0, 0, data.data(), 4, 200),
            LIBUSB_ERROR_TIMEOUT);
  EXPECT_EQ(err.finish(), "quarn: libusb_control_transfer failed: Operation timed out\n");
}

TEST_F(OpenBoard, StringDescriptorWrapper)
{
  d_board->set_string(3, "0123456789ab");
  d_board->set_string(255, "last");

  unsigned char buf[64] = {};
  d_board->clear_events();
  EXPECT_EQ(_get_usb_string_descriptor(d_udh, 0x103, buf, sizeof(buf)), 12);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "0123456789ab");
  std::vector<setup_packet> sent = d_board->control_setups();
  ASSERT_EQ(sent.size(), 2u);  // languages first, then the string
  EXPECT_EQ(sent[1].wValue, 0x0303);
  EXPECT_EQ(sent[1].wIndex, 0x0409);

  EXPECT_EQ(_get_usb_string_descriptor(d_udh, -1, buf, sizeof(buf)), 4);
  EXPECT_STREQ(reinterpret_cast<char*>(buf), "last");

  stderr_capture err;
  EXPECT_EQ(_get_usb_string_descriptor(d_udh, 7, buf, sizeof(buf)), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(err.finish(), "quarn: libusb_get_string_descriptor_ascii failed: Pipe error\n");
}

TEST_F(QuarnPrims, DeinitOfNullDoesNothing)
{
  quarn_deinit(nullptr);
  start();
  quarn_deinit(nullptr);
  EXPECT_EQ(quarn_find_device(0, false, d_ctx), nullptr);
}

TEST(QuarnPrimsDeathTest, NullContextFailsTheAssertion)
{
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(quarn_find_device(0, false, nullptr),
               "quarn_prims_libusb1.*libusb_device\\* quarn_find_device\\(int, bool, "
               "libusb_context\\*\\).*ctx != NULL");
}

}  // namespace
