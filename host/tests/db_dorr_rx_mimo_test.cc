// The MIMO tuner receiver board on a board object that records or refuses
// its reference clock switches.

#include <quarn/db_dorr_rx_mimo.h>
#include <quarn/quarn_basic.h>
#include <quarn/quarn_slots.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <type_traits>
#include <vector>

namespace {

// Checks how the MIMO driver handles its slot's reference clock: on with divisor 16 during
// construction, off again on destruction. The driver calls the virtual set_refclk of the board it
// is given; the recording board logs that call, then throws or hands it to quarn_basic, whose
// refclk() shows the state that results. The tests compare log and state, and use the shared
// pointer's count to see that the driver gives its board reference back, also when construction
// fails.
struct refclk_call {
  int slot;
  bool enable;
  int divisor;
  bool operator==(const refclk_call& o) const
  {
    return slot == o.slot && enable == o.enable && divisor == o.divisor;
  }
};

class recording_board : public quarn_basic {
public:
  bool set_refclk(int slot, bool enable, int divisor) override
  {
    // Logged before the throw, so a switch that fails still leaves its entry to check.
    calls.push_back({slot, enable, divisor});
    if (throw_on_switch)
      throw std::runtime_error("clock switch failed");
    return quarn_basic::set_refclk(slot, enable, divisor);
  }

  std::vector<refclk_call> calls;
  bool throw_on_switch = false;
};

// GoogleTest prints a refclk_call through this when a comparison fails, instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const refclk_call& c)
{
  return os << "{" << c.slot << ", " << c.enable << ", " << c.divisor << "}";
}

TEST(DbDorrRxMimo, DivisorIs16AndTheClockIsSwitchedOnWithIt)
{
  struct args {
    int which;
    double first_IF, second_IF;
  };
  // Slot 7 does not exist on the board: the call is logged but refused, so refclk(7) reads off
  // with divisor 0, while the driver is still built. The IFs, even a negative one, are only handed
  // back.
  const args cases[] = {
    {SLOT_RX_A, 44e6, 5.75e6}, {SLOT_RX_B, 0, 0}, {SLOT_TX_A, -1e6, 1e9}, {7, 36.125e6, 0},
  };
  for (const args& a : cases) {
    SCOPED_TRACE(a.which);
    boost::shared_ptr<recording_board> board(new recording_board);
    db_dorr_rx_mimo db(board, a.which, a.first_IF, a.second_IF);
    EXPECT_EQ(db._refclk_divisor(), 16);
    // The divisor reached the board from inside the base class, during
    // construction: the virtual call saw the MIMO board.
    ASSERT_EQ(board->calls.size(), 1u);
    EXPECT_EQ(board->calls[0], (refclk_call{a.which, true, 16}));
    bool valid_slot = a.which >= 0 && a.which < 4;
    EXPECT_EQ(board->refclk(a.which).enabled, valid_slot);
    EXPECT_EQ(board->refclk(a.which).divisor, valid_slot ? 16 : 0);
    EXPECT_EQ(db.first_IF(), a.first_IF);
    EXPECT_EQ(db.second_IF(), a.second_IF);
    EXPECT_EQ(db.which(), a.which);
  }
}

TEST(DbDorrRxMimo, OnlyTheDivisorDiffersFromThePlainBoard)
{
  quarn_basic_sptr board(new quarn_basic(64e6));
  db_dorr_rx plain(board, SLOT_RX_B, 44e6, 5.75e6);
  EXPECT_FALSE(board->refclk(SLOT_RX_B).enabled);
  {
    db_dorr_rx_mimo mimo(board, SLOT_RX_A, 44e6, 5.75e6);
    db_dorr_rx& as_plain = mimo;
    EXPECT_EQ(as_plain._refclk_divisor(), 16);
    EXPECT_EQ(plain._refclk_divisor(), 1);
    for (db_dorr_rx* db : {&plain, &as_plain}) {
      EXPECT_EQ(db->freq_min(), 50e6);
      EXPECT_EQ(db->freq_max(), 860e6);
      // The LO for 100.01 MHz with a 44 MHz first IF would be 144.01 MHz, but it lands on 144 MHz.
      // The 10 kHz it falls short comes off the second IF: 5.75 MHz becomes 5.74 MHz.
      freq_result_t r = db->set_freq(100.01e6);
      EXPECT_TRUE(r.ok);
      EXPECT_DOUBLE_EQ(db->lo_freq(), 144e6);
      EXPECT_NEAR(r.baseband_freq, 5.75e6 - 10e3, 1e-3);
      EXPECT_FALSE(db->set_freq(900e6).ok);
      EXPECT_TRUE(db->set_gain(42.4f));
      EXPECT_EQ(db->gain(), 42.0f);
      EXPECT_FALSE(db->set_gain(91));
      EXPECT_TRUE(db->spectrum_inverted());
      EXPECT_FALSE(db->i_and_q_swapped());
    }
  }
  // Going away switches off only the clock the MIMO board switched on.
  EXPECT_FALSE(board->refclk(SLOT_RX_A).enabled);
  EXPECT_FALSE(board->refclk(SLOT_RX_B).enabled);
}

TEST(DbDorrRxMimo, BoardReferencesAreOnlyTheCallersAndTheBases)
{
  boost::shared_ptr<recording_board> board(new recording_board);
  ASSERT_EQ(board.use_count(), 1);
  {
    db_dorr_rx_mimo db(board, SLOT_RX_A, 44e6, 5.75e6);
    // The caller's and the one db_base keeps.
    EXPECT_EQ(board.use_count(), 2);
    EXPECT_EQ(db.quarn().get(), board.get());
  }
  EXPECT_EQ(board.use_count(), 1);
}

TEST(DbDorrRxMimo, ClockSwitchThatThrowsDestroysTheBaseOnceAndPassesThrough)
{
  int deletions = 0;
  recording_board* raw = new recording_board;
  raw->throw_on_switch = true;
  {
    // The deleter counts, since the board cannot be asked once it is gone.
    boost::shared_ptr<recording_board> board(raw, [&](recording_board* b) {
      deletions++;
      delete b;
    });
    // A constructor that throws never gets its own destructor run, only those of the bases already
    // built.
    EXPECT_THROW(db_dorr_rx_mimo(board, SLOT_RX_A, 44e6, 5.75e6), std::runtime_error);
    // Every reference taken for the half-built driver was given back exactly
    // once by the db_dorr_rx destructor: not kept, not released twice.
    EXPECT_EQ(board.use_count(), 1);
    EXPECT_EQ(deletions, 0);
    // Switched on once; the clock was never on, so nothing switched it off.
    ASSERT_EQ(board->calls.size(), 1u);
    EXPECT_EQ(board->calls[0], (refclk_call{SLOT_RX_A, true, 16}));
  }
  EXPECT_EQ(deletions, 1);
}

TEST(DbDorrRxMimo, DeletingThroughTheBaseRunsItsDestructorOnce)
{
  boost::shared_ptr<recording_board> board(new recording_board);
  // Held by a base pointer, so the delete below reaches the whole driver only through a virtual
  // destructor.
  db_dorr_rx* db = new db_dorr_rx_mimo(board, SLOT_RX_B, 44e6, 5.75e6);
  EXPECT_EQ(board.use_count(), 2);
  delete db;
  EXPECT_EQ(board.use_count(), 1);
  // Switched on by the constructor, off once by the destructor.
  ASSERT_EQ(board->calls.size(), 2u);
  // Entry 0 is the switch-on. The divisor sent along with the switch-off is not compared.
  EXPECT_EQ(board->calls[1].slot, SLOT_RX_B);
  EXPECT_FALSE(board->calls[1].enable);
  EXPECT_FALSE(board->refclk(SLOT_RX_B).enabled);
  static_assert(std::has_virtual_destructor<db_dorr_rx>::value, "deleted through db_dorr_rx*");
  static_assert(std::is_base_of<db_base, db_dorr_rx_mimo>::value, "a daughterboard driver");
}

TEST(QuarnBasic, RemembersTheLastSettingOfEachSlot)
{
  quarn_basic board(100e6);
  EXPECT_EQ(board.master_clock_freq(), 100e6);
  for (int s = 0; s < 4; s++)
    EXPECT_FALSE(board.refclk(s).enabled);
  EXPECT_TRUE(board.set_refclk(SLOT_TX_B, true, 8));
  EXPECT_TRUE(board.set_refclk(SLOT_RX_A, true, 16));
  // The later call for a slot wins, and slot TX_B keeps its 8 meanwhile.
  EXPECT_TRUE(board.set_refclk(SLOT_RX_A, false, 16));
  EXPECT_TRUE(board.refclk(SLOT_TX_B).enabled);
  EXPECT_EQ(board.refclk(SLOT_TX_B).divisor, 8);
  EXPECT_FALSE(board.refclk(SLOT_RX_A).enabled);
  // One past each end of the slots 0 to 3, then a zero divisor: each is refused, and the last
  // leaves its slot off.
  EXPECT_FALSE(board.set_refclk(4, true, 16));
  EXPECT_FALSE(board.set_refclk(-1, true, 16));
  EXPECT_FALSE(board.set_refclk(SLOT_TX_A, true, 0));
  EXPECT_FALSE(board.refclk(SLOT_TX_A).enabled);
  // Asking about a slot that does not exist is allowed and reads as off.
  EXPECT_FALSE(board.refclk(99).enabled);
}

}  // namespace
