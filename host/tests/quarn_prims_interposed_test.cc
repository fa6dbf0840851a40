// Discovery and the context calls with some libusb calls and the board
// predicates taken over by this program (its definitions interpose on the
// shared libraries'), so a test can see what was called, with what, and
// make calls fail that the emulated bus cannot make fail.

#include "stderr_capture.h"
#include "usb_emu.h"

#include <quarn/quarn_prims.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace {

// What the interposed calls are told to do and what they saw. A nonzero fail_ field is returned in
// place of the real call, for every call until it is cleared. Assigning a fresh interposed()
// clears the orders and the record together; the predicates then accept no device.
struct interposed {
  // libusb
  int fail_get_device_list = 0;
  int get_device_list_calls = 0;
  std::vector<int> free_device_list_unref;  // the unref flag of each call
  int fail_init = 0;
  std::vector<libusb_context*> exit_calls;
  int fail_get_device_descriptor = 0;
  // handle calls in order: "claim 2", "release 2", "close"
  std::vector<std::string> handle_calls;
  // predicates: which device addresses each accepts, and the calls made
  std::set<int> quarn_accepts, fx2_accepts;
  std::map<int, int> quarn_calls, fx2_calls;
};
// One record shared by all the tests in this program, without a lock, so tests using it must make
// their calls from one thread.
interposed s_fake;

template <typename F>
F next_symbol(const char* name)
{
  // RTLD_NEXT looks past this program to the next definition, libusb's own. An ordinary lookup by
  // name would find the function defined here and call it again without end. Each caller keeps the
  // result in a function static, so the lookup is done once.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

// Counts failed calls too. An ordered failure leaves *list unwritten, so a caller must not use or
// free it.
ssize_t libusb_get_device_list(libusb_context* ctx, libusb_device*** list)
{
  s_fake.get_device_list_calls++;
  if (s_fake.fail_get_device_list)
    return s_fake.fail_get_device_list;
  static auto real = next_symbol<ssize_t (*)(libusb_context*, libusb_device***)>(
      "libusb_get_device_list");
  return real(ctx, list);
}

void libusb_free_device_list(libusb_device** list, int unref_devices)
{
  s_fake.free_device_list_unref.push_back(unref_devices);
  static auto real = next_symbol<void (*)(libusb_device**, int)>("libusb_free_device_list");
  real(list, unref_devices);
}

// An ordered failure returns before *ctx is touched; InitFailureAndDeinit relies on this to see
// its own pointer unchanged.
int libusb_init(libusb_context** ctx)
{
  if (s_fake.fail_init)
    return s_fake.fail_init;
  static auto real = next_symbol<int (*)(libusb_context**)>("libusb_init");
  return real(ctx);
}

void libusb_exit(libusb_context* ctx)
{
  s_fake.exit_calls.push_back(ctx);
  static auto real = next_symbol<void (*)(libusb_context*)>("libusb_exit");
  real(ctx);
}

// On an ordered failure desc is not written, so whatever the caller's descriptor holds afterwards
// is the caller's doing.
int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
  if (s_fake.fail_get_device_descriptor)
    return s_fake.fail_get_device_descriptor;
  static auto real = next_symbol<int (*)(libusb_device*, struct libusb_device_descriptor*)>(
      "libusb_get_device_descriptor");
  return real(dev, desc);
}

// The call is recorded before it is passed on, so a refused claim shows up in handle_calls as
// well. The open failure table depends on that.
int libusb_claim_interface(libusb_device_handle* dev, int interface_number)
{
  s_fake.handle_calls.push_back("claim " + std::to_string(interface_number));
  static auto real = next_symbol<int (*)(libusb_device_handle*, int)>("libusb_claim_interface");
  return real(dev, interface_number);
}

// Recorded as interface, then setting: "alt 0 1" selects setting 1 on interface 0.
int libusb_set_interface_alt_setting(libusb_device_handle* dev, int interface_number, int alt)
{
  s_fake.handle_calls.push_back("alt " + std::to_string(interface_number) + " " +
                                std::to_string(alt));
  static auto real = next_symbol<int (*)(libusb_device_handle*, int, int)>(
      "libusb_set_interface_alt_setting");
  return real(dev, interface_number, alt);
}

int libusb_release_interface(libusb_device_handle* dev, int interface_number)
{
  s_fake.handle_calls.push_back("release " + std::to_string(interface_number));
  static auto real = next_symbol<int (*)(libusb_device_handle*, int)>("libusb_release_interface");
  return real(dev, interface_number);
}

void libusb_close(libusb_device_handle* dev)
{
  s_fake.handle_calls.push_back("close");
  static auto real = next_symbol<void (*)(libusb_device_handle*)>("libusb_close");
  real(dev);
}

}  // extern "C"

// Takes the place of the ID check: a device is a board if the test put its address in
// quarn_accepts, whatever its IDs. An address appears in quarn_calls only once it has been asked
// about.
bool quarn_quarn_p(libusb_device* q)
{
  int addr = libusb_get_device_address(q);
  s_fake.quarn_calls[addr]++;
  return s_fake.quarn_accepts.count(addr) > 0;
}

bool quarn_fx2_p(libusb_device* q)
{
  int addr = libusb_get_device_address(q);
  s_fake.fx2_calls[addr]++;
  return s_fake.fx2_accepts.count(addr) > 0;
}

namespace {

using namespace quarn_test;

// A bus of `n` devices (addresses 2 .. n+1 in list order) and a libusb
// context on it; the interposed calls start from a clean record.
struct started_bus {
  explicit started_bus(int n)
  {
    // The devices go on the bus before libusb starts. Each one's product ID is its position, so
    // the device at address 3 has product ID 1.
    for (int i = 0; i < n; i++)
      bus.add(0x1111, static_cast<uint16_t>(i));
    quarn_one_time_init(&ctx);
    // Cleared after the init, so calls made while starting are not counted. Anything a test sets
    // in s_fake before constructing this is lost.
    s_fake = interposed();
  }

  ~started_bus()
  {
    // The destructor body runs before the members are destroyed, so the context ends while the bus
    // still exists.
    quarn_deinit(ctx);
    s_fake = interposed();
  }

  emulated_bus bus;
  libusb_context* ctx = nullptr;
};

class FindDevice : public ::testing::Test {
protected:
  // Called by each test because the number of devices differs. A failed ASSERT here leaves only
  // this function, not the test, and d_ctx then stays null.
  void start(int n)
  {
    d_started.reset(new started_bus(n));
    ASSERT_NE(d_started->ctx, nullptr);
    d_ctx = d_started->ctx;
  }

  emulated_bus& bus() { return d_started->bus; }

  std::unique_ptr<started_bus> d_started;
  // A copy for short access; d_started owns the context and ends it.
  libusb_context* d_ctx = nullptr;
};

TEST(FindDeviceTable, CountsMatchesInListOrder)
{
  // One search per row. Devices sit at addresses 2 and up, so with three devices, FX2s at 2 and 3
  // and a board at 4, nth 1 with fx2_ok gives address 3, and the predicate calls {2, 3} show that
  // the search stopped there. A device matching both predicates must count once: counted twice,
  // nth 1 would already land on address 2.
  struct find_case {
    const char* name;
    int ndevices;
    std::set<int> boards, fx2s;  // device addresses
    int nth;
    bool fx2_ok;
    int expected;                // address, 0 for none
    std::map<int, int> fx2_calls;
  };
  const find_case cases[] = {
    {"one board", 1, {2}, {}, 0, false, 2, {}},
    {"second of two boards", 3, {2, 4}, {}, 1, false, 4, {}},
    {"third of two boards", 3, {2, 4}, {}, 2, false, 0, {}},
    {"negative nth", 3, {2, 4}, {}, -1, false, 0, {}},
    {"most negative nth", 3, {2, 4}, {}, INT_MIN, true, 0, {{3, 1}}},
    {"empty bus", 0, {}, {}, 0, true, 0, {}},
    {"FX2 not counted and not asked", 3, {4}, {2, 3}, 0, false, 4, {}},
    {"FX2 counted when allowed", 3, {4}, {2, 3}, 1, true, 3, {{2, 1}, {3, 1}}},
    {"boards and FX2s together", 4, {3, 5}, {2, 4}, 3, true, 5, {{2, 1}, {4, 1}}},
    {"device matching both counts once", 3, {2, 3}, {2, 3}, 1, true, 3, {}},
    {"device matching both, one past", 3, {2, 3}, {2, 3}, 2, true, 0, {{4, 1}}},
  };
  for (const find_case& c : cases) {
    SCOPED_TRACE(c.name);
    started_bus started(c.ndevices);
    libusb_context* ctx = started.ctx;
    ASSERT_NE(ctx, nullptr);
    // Set after started_bus, whose constructor clears s_fake.
    s_fake.quarn_accepts = c.boards;
    s_fake.fx2_accepts = c.fx2s;

    stderr_capture err;
    libusb_device* dev = quarn_find_device(c.nth, c.fx2_ok, ctx);
    EXPECT_EQ(err.finish(), "");
    EXPECT_EQ(dev ? libusb_get_device_address(dev) : 0, c.expected);
    // The list goes back, unreferencing, whether or not a device was found.
    EXPECT_EQ(s_fake.free_device_list_unref, std::vector<int>{1});
    // Each predicate at most once per device, FX2 only where allowed and
    // only for a device that is not a board.
    for (const auto& [addr, calls] : s_fake.quarn_calls)
      EXPECT_EQ(calls, 1) << addr;
    // Compared as a whole map, so an unexpected question fails as surely as a missing one; an
    // empty map means no device was asked about.
    EXPECT_EQ(s_fake.fx2_calls, c.fx2_calls);
  }
}

TEST_F(FindDevice, FoundDeviceOutlivesTheList)
{
  start(3);
  s_fake.quarn_accepts = {3};
  libusb_device* dev = quarn_find_device(0, false, d_ctx);
  ASSERT_NE(dev, nullptr);
  // The list is gone; the device still answers and opens.
  libusb_device_descriptor desc = _get_usb_device_descriptor(dev);
  EXPECT_EQ(desc.idProduct, 1);
  libusb_device_handle* udh = quarn_open_interface(dev, 0, 0);
  ASSERT_NE(udh, nullptr);
  quarn_close_interface(udh);
}

// Drops the interface and setting numbers, so that a test can compare the order of events alone
// and then check the numbers it cares about.
std::vector<usb_event::kind_t> kinds(const std::vector<usb_event>& events)
{
  std::vector<usb_event::kind_t> k;
  for (const usb_event& e : events)
    k.push_back(e.kind);
  return k;
}

using strings = std::vector<std::string>;

TEST_F(FindDevice, OpenClaimsThenSelectsTheAlternateSetting)
{
  start(1);
  s_fake.quarn_accepts = {2};
  libusb_device* dev = quarn_find_device(0, false, d_ctx);
  ASSERT_NE(dev, nullptr);
  stderr_capture err;
  libusb_device_handle* udh = quarn_open_interface(dev, 0, 1);
  ASSERT_NE(udh, nullptr);
  EXPECT_EQ(err.finish(), "");
  EXPECT_EQ(_get_usb_device(udh), dev);
  EXPECT_EQ(s_fake.handle_calls, (strings{"claim 0", "alt 0 1"}));

  // handle_calls holds what was asked of libusb; these events are what the emulated bus saw, which
  // proves that the calls got through.
  std::vector<usb_event> ev = bus().devices()[0]->events();
  ASSERT_EQ(kinds(ev), (std::vector<usb_event::kind_t>{usb_event::open, usb_event::claim,
                                                        usb_event::set_interface}));
  EXPECT_EQ(ev[1].interface, 0u);
  EXPECT_EQ(ev[2].interface, 0u);
  EXPECT_EQ(ev[2].alt, 1u);

  // Closing does not release the interface first, and says false.
  EXPECT_FALSE(quarn_close_interface(udh));
  EXPECT_EQ(s_fake.handle_calls, (strings{"claim 0", "alt 0 1", "close"}));
  // Still the open, claim and set_interface events: closing added no release on the bus.
  EXPECT_EQ(bus().devices()[0]->events().size(), 3u);
}

TEST_F(FindDevice, OpenFailuresAreUndone)
{
  // Row i runs against device i. claim_err and alt_err are errno values given to the emulated
  // device, 0 for no injected failure. The last row injects nothing and fails because the board
  // has no setting 5.
  struct open_case {
    const char* name;
    int claim_err, alt_err;
    int interface;
    std::string lines;
    strings calls;
  };
  const open_case cases[] = {
    {"claim busy", EBUSY, 0, 2,
     "quarn_open_interface:usb_claim_interface: failed interface 2\nResource busy\n",
     {"claim 2", "close"}},
    {"claim on a vanished device", ENODEV, 0, 0,
     "quarn_open_interface:usb_claim_interface: failed interface 0\n"
     "No such device (it may have been disconnected)\n",
     {"claim 0", "close"}},
    {"claim refused for another reason", EPERM, 0, 3,
     "quarn_open_interface:usb_claim_interface: failed interface 3\nUnknown error\n",
     {"claim 3", "close"}},
    {"no such alternate setting", 0, 0, 0,
     "quarn_open_interface:usb_set_alt_interface: failed\nEntity not found\n",
     {"claim 0", "alt 0 5", "release 0", "close"}},
  };
  start(static_cast<int>(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); i++) {
    bus().devices()[i]->fail_claim(cases[i].claim_err);
    bus().devices()[i]->fail_set_interface(cases[i].alt_err);
    // Every device is accepted as a board, so searching for nth i returns device i, the one
    // prepared for row i.
    s_fake.quarn_accepts.insert(bus().devices()[i]->address());
  }
  for (size_t i = 0; i < std::size(cases); i++) {
    const open_case& c = cases[i];
    SCOPED_TRACE(c.name);
    libusb_device* dev = quarn_find_device(static_cast<int>(i), false, d_ctx);
    ASSERT_NE(dev, nullptr);
    // Drops the calls of the previous row, so that the comparison below sees this row's only.
    s_fake.handle_calls.clear();
    stderr_capture err;
    EXPECT_EQ(quarn_open_interface(dev, c.interface, 5), nullptr);
    EXPECT_EQ(err.finish(), c.lines);
    // The handle never reaches the caller: released (after a claim), then
    // closed.
    EXPECT_EQ(s_fake.handle_calls, c.calls);
    // A failed claim makes two calls, claim and close; a failed setting makes four, with the
    // release third. On the bus the last event is therefore the refused claim or the release.
    bool released = c.calls.size() > 2;
    std::vector<usb_event> ev = bus().devices()[i]->events();
    EXPECT_EQ(ev.back().kind, released ? usb_event::release : usb_event::claim);
    EXPECT_EQ(ev.back().interface, static_cast<unsigned>(c.interface));
  }
}

TEST_F(FindDevice, EnumerationFailure)
{
  start(2);
  s_fake.quarn_accepts = {2, 3};
  // Ordered only after start(), which would have cleared it.
  s_fake.fail_get_device_list = LIBUSB_ERROR_NO_MEM;
  stderr_capture err;
  EXPECT_EQ(quarn_find_device(0, true, d_ctx), nullptr);
  EXPECT_EQ(err.finish(), "quarn: libusb_get_device_list failed: Insufficient memory\n");
  EXPECT_TRUE(s_fake.free_device_list_unref.empty()) << "there is no list to release";
  // With no list, no device may be put to the predicates, even though both addresses would be
  // accepted.
  EXPECT_TRUE(s_fake.quarn_calls.empty());
}

TEST_F(FindDevice, UnreadableDescriptorIsAllZero)
{
  start(1);
  libusb_device** list;
  ASSERT_EQ(libusb_get_device_list(d_ctx, &list), 1);
  s_fake.fail_get_device_descriptor = LIBUSB_ERROR_IO;
  {
    // Leave a pattern where the descriptor will live.
    volatile unsigned char junk[512];
    // volatile keeps the compiler from dropping writes that nothing reads. Without the pattern,
    // stack memory that happened to be zero could hide a descriptor left uninitialized.
    for (auto& b : junk)
      b = 0xa5;
  }
  stderr_capture err;
  libusb_device_descriptor desc = _get_usb_device_descriptor(list[0]);
  EXPECT_EQ(err.finish(), "quarn: libusb_get_device_descriptor failed: Input/output error\n");
  libusb_device_descriptor zero;
  // memset clears any padding as well, which the memcmp below compares along with the fields.
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&desc, &zero, sizeof(desc)), 0);
  // This test called libusb itself and so owns the list; the 1 also drops the reference held on
  // each device.
  libusb_free_device_list(list, 1);
}

TEST(QuarnContext, InitFailureAndDeinit)
{
  // There is no fixture here to clear s_fake, so the test does it before, between and after its
  // steps.
  s_fake = interposed();
  s_fake.fail_init = LIBUSB_ERROR_NOT_SUPPORTED;
  // A marker that is only compared, not followed; it shows whether the failed init wrote to ctx.
  libusb_context* ctx = reinterpret_cast<libusb_context*>(0x1);
  stderr_capture err;
  quarn_one_time_init(&ctx);
  EXPECT_EQ(err.finish(),
            "quarn: libusb_init failed: Operation not supported or unimplemented on this platform\n");
  EXPECT_EQ(ctx, reinterpret_cast<libusb_context*>(0x1)) << "left as libusb left it";

  // Also lifts the ordered init failure, which would otherwise make the second init below fail
  // too.
  s_fake = interposed();
  quarn_deinit(nullptr);
  EXPECT_TRUE(s_fake.exit_calls.empty());

  // Replaces the marker, so that the ASSERT_NE after the init can only pass if a context was
  // stored.
  ctx = nullptr;
  quarn_one_time_init(&ctx);
  ASSERT_NE(ctx, nullptr);
  quarn_deinit(ctx);
  // The context has ended by now; only its address is compared, to show that it was passed to
  // libusb_exit exactly once.
  EXPECT_EQ(s_fake.exit_calls, std::vector<libusb_context*>{ctx});
  s_fake = interposed();
}

}  // namespace
