// The emulated board's signals, read through the library: a tone where it
// should be, a file's samples in order, and a board's output played back on
// its input.

#include "fusb_fixture.h"
#include "usb_emu.h"

#include "fusb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace fusb_fixture;

// `n` samples read from a fresh input stream of the board.
std::vector<std::complex<int16_t>> read_samples(fusb_devhandle& dev, size_t n)
{
  std::unique_ptr<fusb_ephandle> ep(dev.make_ephandle(IN_EP, true, 16384, 16));
  EXPECT_TRUE(ep && ep->start());
  std::vector<std::complex<int16_t>> out(n);
  unsigned char* at = reinterpret_cast<unsigned char*>(out.data());
  for (size_t got = 0; ep && got < n * 4;) {
    int r = ep->read(at + got, static_cast<int>(n * 4 - got));
    EXPECT_GT(r, 0);
    if (r <= 0)
      break;
    got += static_cast<size_t>(r);
  }
  return out;
}

// A tone above the centre turns forward: Q a quarter turn behind I's lead,
// sample after sample, at its amplitude.
struct tone_case {
  double hz;
  double amplitude;
};

class EmuSignals : public Fusb {};
class EmuTone : public Fusb, public ::testing::WithParamInterface<tone_case> {};

TEST_P(EmuTone, IsWhereItShouldBe)
{
  const double rate = 1e6;
  d_board->set_realtime(static_cast<uint64_t>(4 * rate), 1 << 20);
  d_board->play_tone(GetParam().hz, GetParam().amplitude, rate);
  std::vector<std::complex<int16_t>> s = read_samples(*d_dev, 100000);
  const double step = 2 * M_PI * GetParam().hz / rate;
  for (size_t k = 0; k < s.size(); k++) {
    std::complex<double> z(s[k].real(), s[k].imag());
    ASSERT_NEAR(std::abs(z), GetParam().amplitude * 32768, 2) << "sample " << k;
    if (k > 0) {
      std::complex<double> prev(s[k - 1].real(), s[k - 1].imag());
      ASSERT_NEAR(std::arg(z / prev), step, 1e-3) << "sample " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AboveAndBelow, EmuTone,
                         ::testing::Values(tone_case{100e3, 0.5}, tone_case{-250e3, 0.25},
                                           tone_case{1234.5, 0.9}));

TEST_F(EmuSignals, FileSamplesComeInOrderAndAgain)
{
  char path[] = "/tmp/quarn-emu-signal-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::vector<int16_t> file(2 * 1000);
  for (size_t i = 0; i < file.size(); i++)
    file[i] = static_cast<int16_t>(i * 37 - 20000);
  ASSERT_EQ(write(fd, file.data(), file.size() * 2), static_cast<ssize_t>(file.size() * 2));
  close(fd);
  d_board->play_file(path);
  std::vector<std::complex<int16_t>> s = read_samples(*d_dev, 2500);  // twice round and half
  unlink(path);
  for (size_t k = 0; k < s.size(); k++) {
    ASSERT_EQ(s[k].real(), file[2 * (k % 1000)]) << "sample " << k;
    ASSERT_EQ(s[k].imag(), file[2 * (k % 1000) + 1]) << "sample " << k;
  }
}

// What a board in real time took on its output comes back on its input,
// from its first byte, once it has played: a program that transmits and
// one that receives after it, on one board.
TEST_F(EmuSignals, LoopbackPlaysWhatTheOutputTook)
{
  d_board->set_realtime(4 << 20, 16384);
  d_board->play_loopback();
  std::vector<unsigned char> out(256 << 10);
  for (size_t i = 0; i < out.size(); i++)
    out[i] = static_cast<unsigned char>(i * 7 + (i >> 10));
  {
    std::unique_ptr<fusb_ephandle> tx(d_dev->make_ephandle(OUT_EP, false, 16384, 8));
    ASSERT_TRUE(tx->start());
    ASSERT_EQ(tx->write(out.data(), static_cast<int>(out.size())), static_cast<int>(out.size()));
    tx->wait_for_completion();
  }
  std::vector<std::complex<int16_t>> s = read_samples(*d_dev, out.size() / 4 / 2);
  EXPECT_EQ(memcmp(s.data(), out.data(), s.size() * 4), 0);
}

}  // namespace
