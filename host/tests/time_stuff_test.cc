// The timing helpers, with the clock replaced by a fake: this program's own
// gettimeofday takes precedence over the C library's when time_stuff is
// linked into it.

#include <quarn/time_stuff.h>

#include <gtest/gtest.h>

#include <cmath>
#include <sys/time.h>

extern "C" int c_caller_reads_clock(double* elapsed, double* cpu);

namespace {

struct fake_clock {
  bool active = false;
  int result = 0;
  struct timeval value = {};
  int calls = 0;
};
fake_clock s_clock;

}  // namespace

extern "C" int gettimeofday(struct timeval* tv, void* tz)
{
  if (!s_clock.active) {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = ts.tv_nsec / 1000;
    return 0;
  }
  s_clock.calls++;
  EXPECT_EQ(tz, nullptr);
  if (s_clock.result == 0)
    *tv = s_clock.value;
  return s_clock.result;
}

namespace {

class TimeStuff : public ::testing::Test {
protected:
  void TearDown() override { s_clock = fake_clock(); }

  static void set_clock(long sec, long usec, int result = 0)
  {
    s_clock.active = true;
    s_clock.result = result;
    s_clock.value.tv_sec = sec;
    s_clock.value.tv_usec = usec;
  }
};

TEST_F(TimeStuff, ConvertsTheClockReadingToSeconds)
{
  set_clock(2, 250);
  EXPECT_DOUBLE_EQ(get_elapsed_time(), 2.00025);
  set_clock(0, 0);
  EXPECT_EQ(get_elapsed_time(), 0.0);
  set_clock(1766000000, 999999);
  EXPECT_DOUBLE_EQ(get_elapsed_time(), 1766000000.999999);
  EXPECT_EQ(s_clock.calls, 3);
}

// The microseconds are multiplied by 1e-6, not divided by 1e6; the two
// differ in the last bit for some values, and readings must agree exactly
// with other code that converts the same way.
TEST_F(TimeStuff, MicrosecondsAreMultipliedByOneMillionth)
{
  long usec = 1;
  while (usec < 1000000 && usec * 1e-6 == usec / 1e6)
    usec++;
  ASSERT_LT(usec, 1000000) << "no value tells the two conversions apart";
  set_clock(0, usec);
  EXPECT_EQ(get_elapsed_time(), usec * 1e-6);
  EXPECT_NE(get_elapsed_time(), usec / 1e6);
}

TEST_F(TimeStuff, UnreadableClockGivesZero)
{
  set_clock(12345, 678, -1);
  EXPECT_EQ(get_elapsed_time(), 0.0);
  EXPECT_EQ(s_clock.calls, 1);
}

TEST_F(TimeStuff, DifferenceOfTwoReadingsIsTheElapsedTime)
{
  double t0 = get_elapsed_time();
  struct timespec nap = {0, 50 * 1000 * 1000};
  nanosleep(&nap, nullptr);
  double t1 = get_elapsed_time();
  EXPECT_GE(t1 - t0, 0.049);
  EXPECT_LT(t1 - t0, 5.0);
  // An absolute time of day, not time since an earlier call.
  EXPECT_GT(t0, 1.5e9);
}

TEST_F(TimeStuff, CpuUsageIsAlwaysPositiveZero)
{
  volatile double sink = 0;
  for (int i = 0; i < 1000000; i++)
    sink = sink + i;
  for (int i = 0; i < 3; i++) {
    double u = get_cpu_usage();
    EXPECT_EQ(u, 0.0);
    EXPECT_FALSE(std::signbit(u));
  }
}

TEST_F(TimeStuff, CallableFromC)
{
  set_clock(7, 500000);
  double elapsed = -1, cpu = -1;
  EXPECT_EQ(c_caller_reads_clock(&elapsed, &cpu), 0);
  EXPECT_DOUBLE_EQ(elapsed, 7.5);
  EXPECT_EQ(cpu, 0.0);
}

}  // namespace
