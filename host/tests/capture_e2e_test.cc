// The main job end to end: quarn_capture streaming from boards that
// quarn_emu puts on an emulated bus, checked by tallyscan.

#include "access_hint.h"
#include "capture_lines.h"
#include "sanitized.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <regex>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace quarn_test;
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

// On a terminal, whether the text at `at` begins a line: the first, one
// after a newline, or one after the progress line was cleared.
bool on_a_line_of_its_own(const std::string& text, size_t at)
{
  return at == 0 || text[at - 1] == '\n' || (at >= 4 && text.compare(at - 4, 4, "\r\033[K") == 0);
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

// A stall ends the capture; the next capture, a new open of the board,
// streams (SetInterface clears the halt).
TEST(CaptureEndToEnd, StallEndsTheCapture)
{
  process_result r = sh(EMU + " -S 512K -- bash -c '" + CAPTURE + " | " + TALLYSCAN +
                        "; echo status ${PIPESTATUS[*]}; " + CAPTURE + " -N 4M | " + TALLYSCAN +
                        "; echo status ${PIPESTATUS[*]}'");
  EXPECT_EQ(r.out, "status 1 0\nstatus 0 0\n");
  EXPECT_NE(r.err.find("quarn: endpoint 0x86: transfer failed: Pipe error\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quarn_capture: 524288 bytes in "), std::string::npos) << r.err;
  EXPECT_EQ(last_line(r.err).rfind("quarn_capture: 4194304 bytes in ", 0), 0u) << r.err;
}

// No board where it was asked for: what is there instead, and what to do.
TEST(CaptureEndToEnd, NoBoardSaysWhatIsAttached)
{
  const struct {
    std::vector<std::string> bus, args;
    const char* err;
  } cases[] = {
    {{"-b", "1", "-x"}, {"-n", "1"},
     "quarn_capture: no board found at index 1\n"
     "quarn_capture: 1 board attached, index 0; quarn_info lists them\n"
     "quarn_capture: an FX2 controller without firmware is attached (bus 1, port 1-96): "
     "the board's firmware has not been loaded (-x counts it as a board)\n"},
    {{"-b", "0", "-x"}, {},
     "quarn_capture: no board found at index 0\n"
     "quarn_capture: an FX2 controller without firmware is attached (bus 1, port 1-97): "
     "the board's firmware has not been loaded (-x counts it as a board)\n"},
    {{"-b", "0"}, {},
     "quarn_capture: no board found at index 0\n"
     "quarn_capture: nothing that looks like a board is attached; quarn_info lists what is\n"},
    {{"-b", "3"}, {"-n", "3"},
     "quarn_capture: no board found at index 3\n"
     "quarn_capture: 3 boards attached, index 0 to 2; quarn_info lists them\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {EMU};
    argv.insert(argv.end(), c.bus.begin(), c.bus.end());
    argv.insert(argv.end(), {"--", CAPTURE, "-N", "1M", "-o", "/dev/null"});
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process_result r = run_process(argv, nullptr);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, c.err);
  }
  // With the FX2 allowed it is board 1.
  process_result r = run_process({EMU, "-b", "1", "-x", "--", CAPTURE, "-x", "-n", "1", "-N", "4K", "-o", "/dev/null"}, nullptr);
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

// Streams larger than the kernel's usbfs memory are refused before any
// board is opened, with the way to raise the limit; raised, the same
// stream runs.
TEST(CaptureEndToEnd, UsbfsMemoryRefusalGivesTheWayOut)
{
  process_result r = run_process(
      {EMU, "--", CAPTURE, "-b", "16384", "-c", "1024", "-N", "1M", "-o", "/dev/null"}, nullptr);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "quarn_capture: cannot stream: 1024 blocks of 16384 bytes need 17301504 bytes of usbfs "
            "memory, over the 16777216 that the kernel has for all streams; raise it as root, "
            "e.g. echo 256 > /sys/module/usbcore/parameters/usbfs_memory_mb\n");
  r = run_process({EMU, "-M", "256", "--", CAPTURE, "-b", "16384", "-c", "1024", "-N", "1M", "-o",
                   "/dev/null"},
                  nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(last_line(r.err).find("1048576 bytes"), std::string::npos) << r.err;
  // Without a limit (0, as the advice above allows), blocks beyond what a
  // stream may have are still refused, not allocated.
  r = run_process({EMU, "-M", "0", "--", CAPTURE, "-b", "16384", "-c", "2000000000", "-N", "1M",
                   "-o", "/dev/null"},
                  nullptr);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quarn_capture: cannot stream: 2000000000 blocks, more than the 16384 that a "
                   "stream may have\n");
}

// Bad options are refused before anything touches the bus: none is set up
// here, so a later check would say "no board" (3) instead.
TEST(CaptureEndToEnd, BadUsageIsRefusedFirst)
{
  const struct {
    std::vector<std::string> args;
    const char* first_line;
    bool usage;  // the usage text follows
  } cases[] = {
    {{"-q"}, "quarn_capture: unknown option -q\n", true},
    // The letter of a cluster that getopt could not take, not the word before.
    {{"-N", "4K", "-qx"}, "quarn_capture: unknown option -q\n", true},
    {{"-xq"}, "quarn_capture: unknown option -q\n", true},
    {{"--bogus"}, "quarn_capture: unknown option --bogus\n", true},
    {{"-n"}, "quarn_capture: option -n needs an argument\n", true},
    {{"-n", "1K"}, "quarn_capture: -n needs a board index (0, 1, ...), not '1K'\n", true},
    {{"-i", "0x1"}, "quarn_capture: -i needs an interface number from 0 to 255, not '0x1'\n", true},
    {{"-N", "12X"}, "quarn_capture: -N needs a byte count such as 4096, 64K or 2G, not '12X'\n", true},
    {{"-r", "0x81,1"}, "quarn_capture: -r needs REQ,VALUE,INDEX[,LENGTH] (8, 16, 16 bits, length up to 4096), not '0x81,1'\n", true},
    {{"extra"}, "quarn_capture: unexpected argument 'extra'\n", true},
    // The rule make_ephandle applies, before any board is opened.
    {{"-e", "16"}, "quarn_capture: cannot stream: endpoint 16 outside 1..15\n", false},
    {{"-b", "1000"},
     "quarn_capture: cannot stream: block size 1000 is not a multiple of 512 from 512 to 16384\n", false},
    {{"-b", "0"},
     "quarn_capture: cannot stream: block size 0 is not a multiple of 512 from 512 to 16384\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first_line);
    std::vector<std::string> argv = {CAPTURE, "-o", "/dev/null"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    process_result r = run_process(argv, nullptr);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), c.first_line);
    EXPECT_EQ(r.err.find("usage: quarn_capture [options]") != std::string::npos, c.usage) << r.err;
  }
  for (const char* help : {"-h", "--help"}) {
    process_result r = run_process({CAPTURE, help}, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Exit status: 0 done"), std::string::npos);
  }
  process_result r = run_process({CAPTURE, "--version"}, nullptr);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "quarn_capture (libquarn) " QUARN_TEST_VERSION "\n");
}

TEST(QuarnEmu, HelpAndBadOptions)
{
  for (const char* help : {"-h", "--help"}) {
    SCOPED_TRACE(help);
    process_result r = run_process({EMU, help}, nullptr);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: quarn_emu [options] -- COMMAND [ARGS...]\n", 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
  }
  for (const char* bad : {"--bogus", "-q"}) {
    SCOPED_TRACE(bad);
    process_result r = run_process({EMU, bad, "--", "/bin/true"}, nullptr);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), std::string("quarn_emu: unknown option ") + bad);
  }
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
    if (steady::now() - t1 > std::chrono::seconds(10)) {
      kill(-pid, SIGKILL);  // a capture on demand that runs on fills the disk
      waitpid(pid, &wstatus, 0);
      unlink(out.c_str());
      FAIL() << "no exit after SIGINT";
    }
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

namespace {

// A program and the stream that a test feeds it into, in a process group
// of their own, as a shell's pipeline at a terminal.
struct pipeline {
  pid_t capture = -1, checker = -1;
  std::string err = temp_path("pipeline.err");

  pipeline(const std::vector<std::string>& capture_argv, const std::string& checker_path)
    : pipeline(capture_argv, std::vector<std::string>{checker_path})
  {
  }
  pipeline(const std::vector<std::string>& capture_argv, const std::vector<std::string>& checker_argv)
  {
    int fds[2];
    if (pipe(fds) != 0)
      return;
    capture = spawn(capture_argv, -1, fds[1], 0);
    checker = spawn(checker_argv, fds[0], open("/dev/null", O_WRONLY), capture);
    close(fds[0]);
    close(fds[1]);
  }

  // In the group `group` (0: a new one), with these descriptors.
  pid_t spawn(const std::vector<std::string>& argv, int in, int out, pid_t group)
  {
    pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, group);
      if (in >= 0)
        dup2(in, 0);
      dup2(out, 1);
      int e = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      dup2(e, 2);
      std::vector<char*> args;
      for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      signal(SIGPIPE, SIG_DFL);
      execv(args[0], args.data());
      _exit(127);
    }
    setpgid(pid, group ? group : pid);
    return pid;
  }

  // Waits at most `limit` for `pid`; its wait status, or -1 when it had to
  // be killed (with its process group, which the test made): a capture that
  // runs on would fill the disk.
  static int wait_for(pid_t pid, std::chrono::seconds limit)
  {
    auto t0 = steady::now();
    int wstatus = 0;
    while (waitpid(pid, &wstatus, WNOHANG) == 0) {
      if (steady::now() - t0 > limit) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
        waitpid(pid, &wstatus, 0);
        return -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return wstatus;
  }

  std::string errors() const { return sh("cat " + err).out; }
  ~pipeline() { unlink(err.c_str()); }
};

// Ctrl-C at a terminal reaches every program of the pipeline: the checker
// dies and the capture's output closes, but that is the interrupt too.
TEST(CaptureEndToEnd, InterruptOfTheWholePipelineIsAnInterrupt)
{
  pipeline p({EMU, "--", CAPTURE}, TALLYSCAN);
  ASSERT_GT(p.capture, 0);
  ASSERT_TRUE(wait_until_read(p.checker, 1 << 20, std::chrono::seconds(60)))
      << "nothing reached tallyscan: " << p.errors();
  kill(-p.capture, SIGINT);
  int capture = pipeline::wait_for(p.capture, std::chrono::seconds(10));
  int checker = pipeline::wait_for(p.checker, std::chrono::seconds(10));
  std::string err = p.errors();
  ASSERT_TRUE(WIFEXITED(capture)) << err;
  EXPECT_EQ(WEXITSTATUS(capture), 0) << err;
  EXPECT_TRUE(WIFSIGNALED(checker) && WTERMSIG(checker) == SIGINT);
  EXPECT_EQ(err.find("writing the output failed"), std::string::npos) << err;
  EXPECT_NE(last_line(err).find(", interrupted"), std::string::npos) << err;
}

// SIGTERM and SIGHUP end the capture as Ctrl-C does, sent to the process
// group or to quarn_emu alone, which passes them on (before, it ignored
// them, and the capture ran on).  A stop that comes twice at once, to the
// group and passed on, is one stop.
TEST(CaptureEndToEnd, TermAndHangupEndTheCaptureAsCtrlCDoes)
{
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
  for (bool group : {true, false}) {
    SCOPED_TRACE(std::string(strsignal(sig)) + (group ? " to the group" : " to quarn_emu"));
    std::string out = temp_path("signal.bin");
    // In real time, so that a capture that runs on fills no disk, with a
    // FIFO that bridges a slow start (a sanitizer's build).
    pipeline p({EMU, "-R", "4M", "-F", "4M", "--", CAPTURE, "-o", out}, "/bin/true");
    ASSERT_GT(p.capture, 0);
    auto t0 = steady::now();
    while (file_size(out) < (1 << 20) && steady::now() - t0 < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(group ? -p.capture : p.capture, sig);  // quarn_emu outlives it; the capture must end
    int wstatus = pipeline::wait_for(p.capture, std::chrono::seconds(10));
    std::string err = p.errors();
    EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0) << wstatus << err;
    std::string summary = last_line(err.substr(0, err.find("quarn_emu: ")));
    EXPECT_NE(summary.find(", interrupted"), std::string::npos) << err;
    EXPECT_EQ(summary.substr(0, summary.find(" bytes in ")),
              "quarn_capture: " + std::to_string(file_size(out)));
    EXPECT_EQ(sh(TALLYSCAN + " < " + out).status, 0);
    unlink(out.c_str());
  }
}

// A reader that never reads holds the capture in a write; a stop signal
// still ends it within a moment, with its summary (before, it stayed
// blocked).  The reader ignores the signal, so the pipe stays open.
TEST(CaptureEndToEnd, StopSignalEndsAWriteThatTheReaderHoldsUp)
{
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(strsignal(sig));
    pipeline p({EMU, "--", CAPTURE},
               {"/bin/sh", "-c", "trap '' INT TERM; exec sleep 60"});
    ASSERT_GT(p.capture, 0);
    ASSERT_TRUE(wait_until_sleeping_in(p.capture, "pipe_write", std::chrono::seconds(60)))
        << "the capture never filled the pipe: " << p.errors();
    kill(-p.capture, sig);
    int wstatus = pipeline::wait_for(p.capture, std::chrono::seconds(10));
    kill(p.checker, SIGKILL);
    pipeline::wait_for(p.checker, std::chrono::seconds(10));
    std::string err = p.errors();
    if (wstatus == -1)
      kill(-p.capture, SIGKILL);
    ASSERT_NE(wstatus, -1) << "still blocked 10 s after the signal: " << err;
    ASSERT_TRUE(WIFEXITED(wstatus)) << err;
    EXPECT_EQ(WEXITSTATUS(wstatus), 0) << err;
    EXPECT_NE(last_line(err).find(", interrupted"), std::string::npos) << err;
  }
}

TEST(CaptureEndToEnd, ExistingOutputIsLeftAloneWhenNoBoardIsFound)
{
  std::string out = temp_path("keep.bin");
  ASSERT_EQ(sh("printf 'an earlier capture' > " + out).status, 0);
  process_result r = run_process({EMU, "-b", "0", "--", CAPTURE, "-o", out}, nullptr);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(sh("cat " + out).out, "an earlier capture");
  unlink(out.c_str());
}

TEST(CaptureEndToEnd, TerminalIsNoPlaceForACapture)
{
  process_result r = quarn_test::run_on_terminal({CAPTURE, "-N", "1M"}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "quarn_capture: standard output is a terminal: name a file with -o FILE, "
                   "or pipe the capture into a program (quarn_capture | tallyscan)\n");
}

// Whatever descriptor is closed, the capture goes to its file and nowhere
// else, and nothing else goes into it.
TEST(CaptureEndToEnd, ClosedStandardDescriptorsAreNotReused)
{
  for (const char* closing : {"2>&-", ">&-", "<&-"}) {
    SCOPED_TRACE(closing);
    std::string out = temp_path("closed.bin");
    process_result r = sh(EMU + " -- " + CAPTURE + " -N 256K -o " + out + " " + closing);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_size(out), 256 << 10);
    EXPECT_EQ(sh(TALLYSCAN + " < " + out).status, 0);
    unlink(out.c_str());
  }
}

TEST(CaptureEndToEnd, BoardChosenBySerial)
{
  process_result r = run_process(
      {EMU, "-b", "2", "--", CAPTURE, "-s", "QE0001", "-N", "64K", "-o", "/dev/null"}, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  r = run_process({EMU, "-b", "2", "-s", "A,B", "--", CAPTURE, "-s", "QE0001", "-o", "/dev/null"},
                  nullptr);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quarn_capture: no board has serial 'QE0001'\n"
                   "quarn_capture: serials present: A, B\n");
}

// On a terminal the progress line is cleared before any other line, the
// library's own included.
TEST(CaptureEndToEnd, ProgressLineIsClearedBeforeOtherLines)
{
  process_result r = quarn_test::run_on_terminal(
      {EMU, "-S", "3M", "--", CAPTURE, "-o", "/dev/null"}, "", /*stderr_only=*/true);
  EXPECT_EQ(r.status, 1);
  size_t failed = r.err.find("quarn: endpoint 0x86: transfer failed: Pipe error\r\n");
  ASSERT_NE(failed, std::string::npos) << r.err;
  // A board on demand may show an overrun line first (the host looks at it
  // like any other board); the library's line begins one all the same.
  EXPECT_TRUE(on_a_line_of_its_own(r.err, failed)) << r.err;
  EXPECT_NE(r.err.find("quarn_capture: 3145728 bytes in "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" MiB/s, "), std::string::npos) << "no progress was shown: " << r.err;
}

}  // namespace

namespace {

TEST(CaptureEndToEnd, BoardThisUserMayNotOpenGetsTheHint)
{
  process_result r = run_process({EMU, "-P", "0", "--", CAPTURE, "-N", "4K", "-o", "/dev/null"}, nullptr);
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "quarn_capture: cannot open board 0 with interface 0, alternate setting 0\n"
                   "quarn_capture: this user may not open the board\n" +
                       hint_lines("quarn_capture: "));
}

}  // namespace

// ---- real-time boards: overruns ----
namespace {

const uint64_t FIFO = 16384;  // quarn_emu's default

// The places of the lines "<program>: overrun at byte N (...)", in order.
std::vector<uint64_t> places_of(const std::string& err, const std::string& line_start)
{
  std::vector<uint64_t> v;
  for (size_t at = err.find(line_start); at != std::string::npos;
       at = err.find(line_start, at + 1))
    v.push_back(std::stoull(err.substr(at + line_start.size())));
  return v;
}

// How many gaps the "N more overruns" lines count.
uint64_t held_back(const std::string& err, const std::string& what)
{
  uint64_t n = 0;
  std::regex more(": ([0-9]+) more " + what + "s");
  for (std::sregex_iterator m(err.begin(), err.end(), more), end; m != end; ++m)
    n += std::stoull((*m)[1]);
  return n;
}

// Each byte lies at a place or after it, by no more than the board's FIFO.
// `output` is what the run printed, for the message when one does not.
void expect_placed(const std::vector<uint64_t>& bytes, const std::vector<uint64_t>& places,
                   const char* what, const std::string& output)
{
  for (uint64_t b : bytes) {
    bool placed = false;
    for (uint64_t p : places)
      placed = placed || (p <= b && b <= p + FIFO);
    EXPECT_TRUE(placed) << what << " at byte " << b << " follows no reported place:\n" << output;
  }
}

const char* const OVERRUN_LINE = "quarn_capture: overrun at byte ";

TEST(CaptureRealTime, CaptureThatKeepsUpReportsNothing)
{
  process_result r = sh(EMU + " -R 512K -- " + CAPTURE + " -b 16384 -N 1M | " + TALLYSCAN +
                        "; echo status ${PIPESTATUS[*]}");
  EXPECT_EQ(r.out, "status 0 0\n");
  EXPECT_EQ(r.err.find("overrun"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("quarn_emu: board 0 produced "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", lost 0\n"), std::string::npos) << r.err;
}

// A reader that stalls for longer than the buffers last: the capture says
// where data is missing, tallyscan finds the jump there, and --strict ends
// the capture at that place with every byte before it intact.
TEST(CaptureRealTime, StalledReaderOverrunsWhereTheJumpIs)
{
  const std::string cap = temp_path("stall.bin"), ts = temp_path("stall.ts");
  const std::string stalling = "{ dd bs=64K count=8 iflag=fullblock status=none; sleep 1.5; cat; }";
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "");
    process_result r = sh(EMU + " -R 1M -- " + CAPTURE + (strict ? " --strict" : "") +
                          " -b 16384 -c 16 -N 3M | " + stalling + " > " + cap +
                          "; echo status ${PIPESTATUS[0]}; " + TALLYSCAN + " < " + cap + " > /dev/null 2> " + ts);
    EXPECT_EQ(r.out, strict ? "status 1\n" : "status 0\n") << r.err;
    std::vector<uint64_t> places = places_of(r.err, OVERRUN_LINE);
    ASSERT_FALSE(places.empty()) << r.err;
    std::string summary = last_line(r.err.substr(0, r.err.find("quarn_emu: ")));
    uint64_t count = places.size() + held_back(r.err, "overrun");
    EXPECT_NE(summary.find(count == 1 ? ", 1 overrun" : ", " + std::to_string(count) + " overruns"),
              std::string::npos) << summary;
    if (strict) {
      EXPECT_NE(summary.find(", stopped by --strict"), std::string::npos) << summary;
      EXPECT_EQ(file_size(cap), static_cast<long>(places[0])) << "every byte before the gap";
      EXPECT_EQ(sh("cat " + ts).out, "") << "and nothing after it";
    }
    else {
      EXPECT_NE(summary.find(", done, "), std::string::npos) << summary;
      expect_placed(jumps_of(sh("cat " + ts).out), places, "tallyscan's jump", r.err);
      std::vector<uint64_t> holes = holes_of(r.err);
      EXPECT_FALSE(holes.empty()) << r.err;
      expect_placed(holes, places, "the board's hole", r.err);
    }
  }
  unlink(cap.c_str());
  unlink(ts.c_str());
}

// A pipeline that stalls again and again, either way it does in use: the
// reader behind the pipe stops reading for a while, or the capture itself
// is stopped (SIGSTOP, as a busy machine or a debugger does).  Every hole
// the board made, and every jump tallyscan finds, lies within a span that
// the capture reported, and each stall is one of them.
TEST(CaptureRealTime, EveryStallOfAPipelineIsReported)
{
  if (SANITIZED)
    GTEST_SKIP() << "a sanitizer's build falls behind the board at this rate without a stall";
  const int STALLS = 4;
  for (bool stop_the_capture : {false, true}) {
    SCOPED_TRACE(stop_the_capture ? "the capture is stopped" : "the reader stalls");
    const std::string pidfile = temp_path("capture.pid"), ts = temp_path("stalls.ts");
    unlink(pidfile.c_str());
    // 1.5 MiB, then half a second in which the board makes 2 MB: more than
    // the library's 1 MiB of blocks, the pipe and the FIFO hold.
    const std::string reader =
        stop_the_capture ? "cat"
                         : "{ for i in $(seq " + std::to_string(STALLS) +
                               "); do dd bs=64K count=24 iflag=fullblock status=none; sleep 0.5; "
                               "done; cat; }";
    process_result r;
    std::thread pipeline([&] {
      r = sh(EMU + " -R 4M -- bash -c '{ " + CAPTURE + " -N 12M & echo $! > " + pidfile +
             "; wait $!; } | " + reader + " | " + TALLYSCAN + " > /dev/null 2> " + ts +
             "; echo status ${PIPESTATUS[*]}'");
    });
    if (stop_the_capture)
      stop_again_and_again(pidfile, STALLS, std::chrono::milliseconds(400),
                           std::chrono::milliseconds(500));
    pipeline.join();
    EXPECT_EQ(r.out, "status 0 0 1\n") << r.err;
    std::vector<span> spans = spans_of(r.err, OVERRUN_LINE);
    EXPECT_GE(spans.size(), static_cast<size_t>(STALLS)) << r.err;
    std::string summary = last_line(r.err.substr(0, r.err.find("quarn_emu: ")));
    EXPECT_NE(summary.find(", done, " + std::to_string(spans.size()) + " overruns"),
              std::string::npos) << summary;
    std::vector<uint64_t> holes = holes_of(r.err);
    EXPECT_GE(holes.size(), static_cast<size_t>(STALLS)) << r.err;
    expect_spanned(holes, spans, FIFO, "the board's hole");
    expect_spanned(jumps_of(sh("cat " + ts).out), spans, FIFO, "tallyscan's jump");
    unlink(pidfile.c_str());
    unlink(ts.c_str());
  }
}

// A reader that stops early leaves the board's stream to go on: what the
// board made after it is neither lost (no hole follows it) nor left out of
// the board's account.
TEST(CaptureRealTime, WhatTheHostNeverTookIsCounted)
{
  process_result r = sh(EMU + " -R 4M -- bash -c '" + CAPTURE + " -N 256K -o /dev/null; sleep 0.5'");
  EXPECT_EQ(r.status, 0) << r.err;
  std::smatch m;
  // A slow host may lose data at the start too (a sanitizer's build).
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("quarn_emu: board 0 produced ([0-9]+) bytes, "
                                                      "([0-9]+) of them never taken by the host "
                                                      "\\(it had stopped reading\\), lost ([0-9]+)")))
      << r.err;
  // Half a second of the board after the capture, at least.
  EXPECT_GE(std::stoull(m[2]), 1500000u) << r.err;
  EXPECT_LE(std::stoull(m[1]) - std::stoull(m[2]) - std::stoull(m[3]), (256u << 10) + (1u << 20))
      << "delivered";
}

// With one block, each resubmission finds nothing in flight, and the host
// never catches up: one overrun, from the first resubmission to the end.
TEST(CaptureRealTime, HostThatNeverCatchesUpSaysSo)
{
  process_result r = run_process({EMU, "-R", "4M", "--", CAPTURE, "-b", "4096", "-c", "1", "-N",
                                  "1M", "-o", "/dev/null"}, nullptr);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "quarn_capture: overrun at byte 4096, not caught up by the end (the host fell behind "
            "the board; data may be missing from there on)\n");
  EXPECT_NE(r.err.find(", done, 1 overrun\n"), std::string::npos) << r.err;
}

// A host that is not run in the middle of its start (two of its first
// submissions take 20 ms) lets the board fill every block it has and lose
// data: an overrun of the start, reported as any other, which spans the
// board's hole.  --strict writes the bytes before it and nothing after:
// the first read gives more than that, as blocks completed meanwhile
// (before, it wrote all of the first read).
TEST(CaptureRealTime, OverrunOfTheStartIsReportedAndEndsAStrictCapture)
{
  const std::string cap = temp_path("start.bin");
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "");
    std::vector<std::string> argv = {EMU, "-R", "45M", "-W", "1@20,6@20", "--", CAPTURE, "-b",
                                     "4096", "-c", "256", "-N", "4M", "-o", cap};
    if (strict)
      argv.push_back("--strict");
    process_result r = run_process(argv, nullptr);
    EXPECT_EQ(r.status, strict ? 1 : 0) << r.err;
    std::vector<span> spans = spans_of(r.err, OVERRUN_LINE);
    ASSERT_FALSE(spans.empty()) << r.err;
    EXPECT_LT(spans[0].start, 256u * 4096) << "within the start";
    std::vector<uint64_t> holes = holes_of(r.err);
    ASSERT_FALSE(holes.empty()) << r.err;
    expect_spanned({holes[0]}, {spans[0]}, FIFO, "the board's first hole");
    if (strict) {
      EXPECT_EQ(file_size(cap), static_cast<long>(spans[0].start)) << r.err;
      EXPECT_EQ(sh(TALLYSCAN + " < " + cap).status, 0) << "every byte before it intact";
    }
  }
  unlink(cap.c_str());
}

// A reader that stalls near the end: the board's loss falls past the -N
// bytes, so the capture lacks nothing there, says nothing of it and, with
// --strict, neither fails for it nor writes a byte more than -N.  (A
// loaded machine may make the host fall behind at the start too: that one
// is reported as any other.)
TEST(CaptureRealTime, StallPastTheEndOfTheCaptureIsNoOverrun)
{
  const std::string cap = temp_path("late_stall.bin");
  const uint64_t N = 8 << 20;
  // 7.5 MiB, then a stall that the library's 1 MiB of blocks cannot bridge.
  const std::string stalling = "{ dd bs=64K count=120 iflag=fullblock status=none; sleep 1.5; cat; }";
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "");
    process_result r = sh(EMU + " -R 2M -- " + CAPTURE + (strict ? " --strict" : "") +
                          " -b 16384 -N 8M | " + stalling + " > " + cap +
                          "; echo status ${PIPESTATUS[0]}; " + TALLYSCAN + " < " + cap +
                          " > /dev/null; echo tallyscan $?");
    std::vector<uint64_t> holes = holes_of(r.err), places = places_of(r.err, OVERRUN_LINE);
    std::string summary = last_line(r.err.substr(0, r.err.find("quarn_emu: ")));
    EXPECT_LE(file_size(cap), static_cast<long>(N)) << "never more than -N";
    if (strict && !places.empty()) {
      // An early overrun stopped it before the stall.
      EXPECT_EQ(r.out, "status 1\ntallyscan 0\n") << r.err;
      EXPECT_EQ(file_size(cap), static_cast<long>(places[0]));
      continue;
    }
    ASSERT_FALSE(holes.empty()) << r.err;
    EXPECT_GE(holes.back(), N) << "the board lost data past the end: " << r.err;
    for (uint64_t p : places)
      EXPECT_LT(p, holes.back() - FIFO) << "the loss past the end was reported: " << r.err;
    if (places.empty()) {
      EXPECT_EQ(r.out, "status 0\ntallyscan 0\n") << r.err;
      EXPECT_EQ(file_size(cap), static_cast<long>(N));
      EXPECT_EQ(summary.substr(summary.size() - 6), ", done") << summary;
    }
    else {
      EXPECT_EQ(r.out.substr(0, 9), "status 0\n") << r.err;
      EXPECT_EQ(file_size(cap), static_cast<long>(N));
      EXPECT_NE(summary.find(", done, " + std::to_string(places.size()) + " overrun"),
                std::string::npos) << summary;
    }
  }
  unlink(cap.c_str());
}

// A reader that stalls a tenth of a second every 128 KiB, longer than the
// pipe and the blocks last at 4 MiB/s: an overrun each time, more of them
// than a second's lines, each on a line of its own after the progress line
// is cleared, and lines that count the rest.
TEST(CaptureRealTime, ManyOverrunsAreCountedNotEachPrinted)
{
  const std::string stalling =
      "{ for i in $(seq 30); do dd bs=64K count=2 iflag=fullblock status=none; sleep 0.1; done; cat; }";
  auto t0 = steady::now();
  process_result r = quarn_test::run_on_terminal(
      {"/bin/bash", "-c", "set -o pipefail; " + EMU + " -R 4M -- " + CAPTURE +
                              " -b 4096 -c 4 -N 3M | " + stalling + " > /dev/null"},
      "", /*stderr_only=*/true);
  double secs = std::chrono::duration<double>(steady::now() - t0).count();
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint64_t> places = places_of(r.err, OVERRUN_LINE);
  EXPECT_GE(places.size(), 4u);
  EXPECT_LE(places.size(), 4 * (static_cast<size_t>(secs) + 1)) << r.err;
  uint64_t more = held_back(r.err, "overrun");
  EXPECT_GT(more, 0u) << r.err;
  EXPECT_NE(r.err.find(", " + std::to_string(places.size() + more) + " overruns"), std::string::npos)
      << r.err;
  for (size_t at = r.err.find(OVERRUN_LINE); at != std::string::npos;
       at = r.err.find(OVERRUN_LINE, at + 1)) {
    EXPECT_TRUE(on_a_line_of_its_own(r.err, at)) << r.err.substr(at > 40 ? at - 40 : 0, 80);
  }
}

// QUARN_LOG asks for the library's debug lines as LIBUSB_DEBUG asks for
// libusb's, by name or number; a value that is no level is said to be one,
// and the usual level holds.
TEST(CaptureEndToEnd, QuarnLogAsksForTheDebugLines)
{
  const std::string started = "quarn: endpoint 0x86: input stream started, 64 blocks of 16384 bytes\n";
  const struct {
    const char* value;
    bool debug;
    std::string said;
  } cases[] = {
      {"debug", true, ""},
      {"3", true, ""},
      {"DEBUG", true, ""},
      {"notice", false, ""},
      {"", false, ""},
      {"loud", false, "quarn: QUARN_LOG=loud is not a level (error, warning, notice or debug, or 0 "
                      "to 3); notice is used\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    process_result r = sh("QUARN_LOG='" + std::string(c.value) + "' " + EMU + " -- " + CAPTURE +
                          " -N 1M -o /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find(started) != std::string::npos, c.debug) << r.err;
    EXPECT_EQ(r.err.find("quarn: endpoint 0x86: stream stopped after ") != std::string::npos,
              c.debug) << r.err;
    if (!c.said.empty())
      EXPECT_EQ(r.err.find(c.said), 0u) << r.err;
    else
      EXPECT_EQ(r.err.find("QUARN_LOG"), std::string::npos) << r.err;
  }
}

// Each option has a long name beside its letter, as users of other SDR
// tools expect, and the same checks.
TEST(CaptureEndToEnd, LongOptionsAreTheLetters)
{
  const std::string out = temp_path("long.bin");
  process_result r = sh(EMU + " -- " + CAPTURE + " --index 0 --block-size 4096 --count 8 " +
                        "--bytes 1M --output=" + out + " && stat -c %s " + out);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "1048576\n") << r.err;
  unlink(out.c_str());
  r = sh(EMU + " -- " + CAPTURE + " --index=first -o /dev/null");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1),
            "quarn_capture: -n needs a board index (0, 1, ...), not 'first'\n");
}

// A board on demand loses nothing, and the capture says so: before, the
// start judged its second block by a coarse clock a tick late, and every
// capture reported an overrun at byte 16384.  A host that is not run
// between its first two submissions for longer than the first takes on
// the bus may still say so, rightly: most runs may not.  A sanitizer's
// build takes that long for a submission (4 runs of 10 under ASan).
TEST(CaptureEndToEnd, BoardOnDemandShowsNoOverrun)
{
  if (SANITIZED)
    GTEST_SKIP() << "a sanitizer's build submits more slowly than the bus carries a block";
  int reported = 0;
  std::string last;
  for (int run = 0; run < 10; run++) {
    process_result r = sh(EMU + " -- " + CAPTURE + " -N 8M -o /dev/null");
    EXPECT_EQ(r.status, 0) << r.err;
    if (r.err.find("overrun") != std::string::npos) {
      reported++;
      last = r.err;
    }
  }
  EXPECT_LE(reported, 3) << last;
}

}  // namespace
