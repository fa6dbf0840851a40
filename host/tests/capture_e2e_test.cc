// The main job end to end: quarn_capture streaming from boards that
// quarn_emu puts on an emulated bus, checked by tallyscan.

#include "subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using quarn_test::process_result;
using quarn_test::run_process;
using steady = std::chrono::steady_clock;

const std::string EMU = QUARN_EMU_PATH;
const std::string CAPTURE = QUARN_CAPTURE_PATH;
const std::string TALLYSCAN = TALLYSCAN_PATH;

process_result sh(const std::string& script)
{
  return run_process({"/bin/bash", "-c", "set -o pipefail; " + script}, nullptr);
}

std::string temp_path(const std::string& name)
{
  const char* dir = getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/quarn-e2e-" + std::to_string(getpid()) + "-" + name;
}

long file_size(const std::string& path)
{
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// The capture's last line: its summary.
std::string last_line(const std::string& text)
{
  std::string t = text.substr(0, text.find_last_not_of('\n') + 1);
  return t.substr(t.rfind('\n') + 1);
}

TEST(CaptureEndToEnd, CleanCaptureIsTheCountingPattern)
{
  process_result r = sh(EMU + " -- " + CAPTURE + " -n 0 -N 6M | " + TALLYSCAN + "; echo status ${PIPESTATUS[*]}");
  EXPECT_EQ(r.out, "status 0 0\n");
  EXPECT_EQ(last_line(r.err).rfind("quarn_capture: 6291456 bytes in ", 0), 0u) << r.err;
  EXPECT_NE(last_line(r.err).find(", done"), std::string::npos) << r.err;
}

TEST(CaptureEndToEnd, LostPacketIsReportedByTheChecker)
{
  // 512 bytes lost at 1 MiB: word 0x80000 on is 256 words ahead.
  std::string cap = temp_path("loss.bin"), report = temp_path("loss.txt");
  process_result r = sh(EMU + " -L 1M -- " + CAPTURE + " -N 3M > " + cap + " && { " + TALLYSCAN +
                        " < " + cap + " > " + report + "; echo status $?; head -n 2 " + report +
                        "; }; rm -f " + cap + " " + report);
  EXPECT_EQ(r.out,
            "status 1\n"
            "00080000: expected 0x0000, got 0x0100\n"
            "00080001: expected 0x0001, got 0x0101\n");
}

TEST(CaptureEndToEnd, DisconnectEndsTheCaptureCleanly)
{
  std::string out = temp_path("gone.bin");
  auto t0 = steady::now();
  process_result r = run_process({EMU, "-D", "2M", "--", CAPTURE, "-N", "16M", "-o", out}, nullptr);
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(steady::now() - t0).count();
  EXPECT_EQ(r.status, 1);
  EXPECT_LT(secs, 20);
  EXPECT_NE(r.err.find("No such device (it may have been disconnected)"), std::string::npos) << r.err;
  EXPECT_EQ(last_line(r.err).rfind("quarn_capture: 2097152 bytes in ", 0), 0u) << r.err;
  EXPECT_NE(last_line(r.err).find("the stream failed"), std::string::npos) << r.err;
  // Every byte that left the board before it vanished, and nothing else.
  EXPECT_EQ(file_size(out), 2097152);
  EXPECT_EQ(sh(TALLYSCAN + " < " + out).status, 0);
  unlink(out.c_str());
}

TEST(CaptureEndToEnd, StallEndsTheCapture)
{
  process_result r = sh(EMU + " -S 512K -- " + CAPTURE + " | " + TALLYSCAN + "; echo status ${PIPESTATUS[*]}");
  EXPECT_EQ(r.out, "status 1 0\n");
  EXPECT_NE(r.err.find("quarn: endpoint 0x86: transfer failed: Pipe error\n"), std::string::npos) << r.err;
  EXPECT_EQ(last_line(r.err).rfind("quarn_capture: 524288 bytes in ", 0), 0u) << r.err;
}

TEST(CaptureEndToEnd, NoBoardAtThatIndex)
{
  process_result r = run_process({EMU, "-b", "1", "-x", "--", CAPTURE, "-n", "1", "-N", "1M"}, nullptr);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "quarn_capture: no board found at index 1\n"
            "quarn_capture: if a board is attached, check that you may use it: install the udev rules\n"
            "quarn_capture: (60-quarn.rules, see README) and re-plug the board, or run as root\n");
  // With the FX2 allowed it is board 1.
  r = run_process({EMU, "-b", "1", "-x", "--", CAPTURE, "-x", "-n", "1", "-N", "4K", "-o", "/dev/null"}, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST(CaptureEndToEnd, VendorRequestsBeforeStreaming)
{
  process_result r = run_process({EMU, "-A", "0x81=deadbeef", "--", CAPTURE, "-r", "0x05,1,2",
                                  "-r", "0x81,0x1234,7,16", "-N", "64K", "-o", "/dev/null"},
                                 nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("quarn_capture: request 0x81 value 0x1234 index 0x0007: de ad be ef\n"), 0u)
      << r.err;
}

TEST(CaptureEndToEnd, ClosedOutputStopsCleanly)
{
  process_result r = sh(EMU + " -- " + CAPTURE + " | head -c 100000 > /dev/null; echo status ${PIPESTATUS[0]}");
  EXPECT_EQ(r.out, "status 1\n");
  EXPECT_NE(r.err.find("quarn_capture: writing the output failed: Broken pipe\n"), std::string::npos) << r.err;
  EXPECT_NE(last_line(r.err).find("the output was closed"), std::string::npos) << r.err;
}

TEST(CaptureEndToEnd, BadUsage)
{
  const struct {
    std::vector<std::string> args;
    const char* first_line;
  } cases[] = {
    {{"-q"}, "quarn_capture: unknown option -q\n"},
    {{"-n"}, "quarn_capture: option -n needs an argument\n"},
    {{"-N", "12X"}, "quarn_capture: -N needs a byte count such as 4096, 64K or 2G, not '12X'\n"},
    {{"-e", "16"}, "quarn_capture: -e needs an endpoint number from 1 to 15, not '16'\n"},
    {{"-r", "0x81,1"}, "quarn_capture: -r needs REQ,VALUE,INDEX[,LENGTH] (8, 16, 16 bits, length up to 4096), not '0x81,1'\n"},
    {{"extra"}, "quarn_capture: unexpected argument 'extra'\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {CAPTURE};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process_result r = run_process(argv, nullptr);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.first_line);
    EXPECT_NE(r.err.find("usage: quarn_capture [options]"), std::string::npos);
  }
  process_result r = run_process({CAPTURE, "-h"}, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Exit status: 0 done"), std::string::npos);
}

// Ctrl-C at a terminal reaches the whole process group: the capture stops
// its transfers, closes the board and prints its summary.
TEST(CaptureEndToEnd, InterruptEndsTheCaptureWithASummary)
{
  std::string out = temp_path("sigint.bin"), err = temp_path("sigint.err");
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(e, 2);
    execl(EMU.c_str(), EMU.c_str(), "--", CAPTURE.c_str(), "-o", out.c_str(), (char*)nullptr);
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  setpgid(pid, pid);
  auto t0 = steady::now();
  while (file_size(out) < (1 << 20) && steady::now() - t0 < std::chrono::seconds(20))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_GE(file_size(out), 1 << 20) << "the capture did not get going";
  kill(-pid, SIGINT);
  int wstatus = 0;
  auto t1 = steady::now();
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    ASSERT_LT(steady::now() - t1, std::chrono::seconds(10)) << "no exit after SIGINT";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 0);
  std::string text = sh("cat " + err).out;
  std::string summary = last_line(text);
  EXPECT_NE(summary.find(", interrupted"), std::string::npos) << text;
  EXPECT_EQ(summary, "quarn_capture: " + std::to_string(file_size(out)) + summary.substr(summary.find(" bytes in ")))
      << "the summary counts what was written";
  EXPECT_EQ(sh(TALLYSCAN + " < " + out).status, 0);
  unlink(out.c_str());
  unlink(err.c_str());
}

}  // namespace
