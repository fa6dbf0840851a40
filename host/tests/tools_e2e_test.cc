// quarn_info and quarn_transmit end to end, on boards that quarn_emu puts
// on an emulated bus.

#include "access_hint.h"
#include "sanitized.h"
#include "subprocess.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <regex>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using quarn_test::process_result;
using quarn_test::run_process;
using quarn_test::TIME_SCALE;

const std::string EMU = QUARN_EMU_PATH;
const std::string INFO = QUARN_INFO_PATH;
const std::string TRANSMIT = QUARN_TRANSMIT_PATH;

std::string temp_path(const std::string& name)
{
  const char* dir = getenv("TMPDIR");
  return std::string(dir ? dir : "/tmp") + "/quarn-tools-" + std::to_string(getpid()) + "-" + name;
}

std::string read_file(const std::string& path)
{
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_file(const std::string& path, const std::string& data)
{
  std::ofstream(path, std::ios::binary) << data;
}

std::string pseudo_random(size_t n, uint32_t seed)
{
  std::string s(n, '\0');
  for (char& c : s)
    c = static_cast<char>((seed = seed * 1103515245 + 12345) >> 16);
  return s;
}

process_result emu(std::vector<std::string> bus, const std::vector<std::string>& command)
{
  std::vector<std::string> argv = {EMU};
  argv.insert(argv.end(), bus.begin(), bus.end());
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return run_process(argv, nullptr);
}

const char* const BOARD0 =
    "board 0: bus 001, port 1-97, address 002, ID 1209:0001, high speed (480 Mb/s)\n";
const char* const BOARD1 =
    "board 1: bus 001, port 1-96, address 003, ID 1209:0001, high speed (480 Mb/s)\n";
const char* const FX2 =
    "FX2 controller without firmware (counts as board 2 with -x): bus 001, port 1-95, "
    "address 004, ID 04b4:8613, high speed (480 Mb/s)\n"
    "  manufacturer (none), product (none), serial (none)\n";
const char* const STRINGS0 =
    "  manufacturer \"libquarn emulator\", product \"emulated board\", serial \"QE0000\"\n";
const char* const STRINGS1 =
    "  manufacturer \"libquarn emulator\", product \"emulated board\", serial \"QE0001\"\n";
const std::string DENIED = "  this user may not open it\n" + hint_lines("  ");

// One hint for every case: installed rules that came after the board,
// rules not installed at all, and the ways that need no rules.
TEST(AccessHint, SaysWhatToDoWithTheRulesOrWithout)
{
  std::string hint = hint_lines("");
  EXPECT_NE(hint.find("60-quarn.rules"), std::string::npos) << hint;
  EXPECT_NE(hint.find("re-plug"), std::string::npos) << hint;
  EXPECT_NE(hint.find("plugdev"), std::string::npos) << hint;
  EXPECT_EQ(hint.find("README"), std::string::npos) << "the packages ship no source tree: " << hint;
}

TEST(QuarnInfo, ListsBoardsAndFx2Controllers)
{
  const struct {
    const char* name;
    std::vector<std::string> bus, args;
    std::string out, err;
    int status;
  } cases[] = {
    {"two boards and an FX2", {"-b", "2", "-x"}, {},
     std::string(BOARD0) + STRINGS0 + BOARD1 + STRINGS1 + FX2, "", 0},
    {"a node this user may not open", {"-b", "2", "-P", "1"}, {},
     std::string(BOARD0) + STRINGS0 + BOARD1 + DENIED, "", 0},
    {"one board by serial", {"-b", "2", "-x"}, {"-s", "QE0001"},
     std::string(BOARD1) + STRINGS1, "", 0},
    {"one board by index", {"-b", "2"}, {"-n", "0"}, std::string(BOARD0) + STRINGS0, "", 0},
    {"no board at that index", {"-b", "2"}, {"-n", "2"}, "",
     "quarn_info: no board found at index 2\n", 3},
    {"no board with that serial", {"-b", "2"}, {"-s", "X"}, "",
     "quarn_info: no board has serial 'X'\n", 3},
    {"only an FX2", {"-b", "0", "-x"}, {},
     "FX2 controller without firmware (counts as board 0 with -x): bus 001, port 1-97, "
     "address 002, ID 04b4:8613, high speed (480 Mb/s)\n"
     "  manufacturer (none), product (none), serial (none)\n",
     "quarn_info: no board found: the FX2 controller has no firmware yet; load the board's "
     "firmware into it first\n",
     3},
    {"nothing at all", {"-b", "0"}, {}, "",
     "quarn_info: no board found: is it plugged in and powered?\n", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {INFO};
    command.insert(command.end(), c.args.begin(), c.args.end());
    process_result r = emu(c.bus, command);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.status, c.status);
  }
}

// Programs that start at the same moment on one bus each find it: before,
// about one round in two had a libusb_init that failed ("failed to enable
// the udev monitor"), as their emulated netlink sockets took the same name.
TEST(QuarnInfo, ProgramsThatStartAtOnceEachFindTheBoard)
{
  const int PROGRAMS = 8, ROUNDS = 4;
  for (int round = 0; round < ROUNDS; round++) {
    SCOPED_TRACE(round);
    process_result r = emu({}, {"/bin/bash", "-c",
                                "for i in $(seq " + std::to_string(PROGRAMS) + "); do '" + INFO +
                                    "' -n 0 > /dev/null & pids+=($!); done; "
                                    "for p in ${pids[@]}; do wait $p; echo -n $?; done"});
    EXPECT_EQ(r.out, std::string(PROGRAMS, '0')) << r.err;
    EXPECT_EQ(r.err, "");
  }
}

// What the board took on endpoint 2 (board 0's, written out by quarn_emu).
TEST(QuarnTransmit, DeliversEveryByteInOrder)
{
  const std::string file = temp_path("tx.bin"), got = temp_path("rx.bin");
  const std::string data = pseudo_random(120001, 5);
  write_file(file, data);
  // Boards in real time, at rates that the sender's buffers can feed
  // through the emulation even on a busy machine: one on demand is faster
  // than any host, and would have underruns to report.
  // (1.5 KiB of blocks are less than the board's FIFO holds: nothing is
  // ever in flight for long, so underruns may be reported though the board
  // never runs dry.)
  const struct {
    const char* name;
    std::vector<std::string> bus, args;
    bool from_stdin;
    std::string expected;
    bool no_underrun;
  } cases[] = {
    {"a file", {"-R", "256K"}, {file}, false, data, true},
    {"a file repeated up to -N", {"-R", "256K"},
     {"-R", "-N", std::to_string(2 * data.size() + 1000), file}, false,
     data + data + data.substr(0, 1000), true},
    {"1.5 KiB of small blocks and -N inside the file", {"-R", "32K"},
     {"-b", "512", "-c", "3", "-N", "30000", file}, false, data.substr(0, 30000), false},
    {"standard input", {"-R", "256K"}, {}, true, data, true},
    {"chosen by serial: board 0 gets nothing", {"-R", "256K", "-b", "2"}, {"-s", "QE0001", file},
     false, "", true},
    {"chosen by serial: board 0", {"-R", "256K", "-b", "2"}, {"-s", "QE0000", file}, false, data,
     true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string command = EMU + " -O " + got;
    for (const std::string& b : c.bus)
      command += " " + b;
    command += " -- " + TRANSMIT;
    for (const std::string& a : c.args)
      command += " " + a;
    if (c.from_stdin)
      command += " < " + file;
    process_result r = run_process({"/bin/sh", "-c", command}, nullptr);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string received = read_file(got);
    EXPECT_EQ(received.size(), c.expected.size());
    EXPECT_TRUE(received == c.expected) << "bytes differ";
    std::string summary = "quarn_transmit: " + std::to_string(c.expected.size()) + " bytes in ";
    if (!c.expected.empty()) {
      EXPECT_NE(r.err.find("ran dry 0 times"), std::string::npos) << r.err;
      if (c.no_underrun) {
        EXPECT_EQ(r.err.rfind(summary, 0), 0u) << r.err;
        EXPECT_NE(r.err.find(", done\n"), std::string::npos) << r.err;
      }
    }
  }
  unlink(file.c_str());
  unlink(got.c_str());
}

TEST(QuarnTransmit, RefusesWhatItCannotSend)
{
  const std::string empty = temp_path("empty.bin");
  write_file(empty, "");
  const struct {
    const char* name;
    std::vector<std::string> bus, args;
    int status;
    std::string err;
  } cases[] = {
    {"an unknown serial", {"-b", "2"}, {"-s", "NOPE", "/dev/null"}, 3,
     "quarn_transmit: no board has serial 'NOPE'\n"
     "quarn_transmit: serials present: QE0000, QE0001\n"},
    {"repeating what has no end", {}, {"-R", "/dev/zero"}, 2,
     "quarn_transmit: -R needs a regular file that is not empty\n"},
    {"repeating nothing", {}, {"-R", empty}, 2,
     "quarn_transmit: -R needs a regular file that is not empty\n"},
    {"a file that is not there", {}, {"/nonexistent/x"}, 1,
     "quarn_transmit: cannot open /nonexistent/x: No such file or directory\n"},
    {"a block size that cannot stream", {}, {"-b", "100", "/dev/null"}, 2,
     "quarn_transmit: cannot stream: block size 100 is not a multiple of 512 from 512 to 16384\n"},
    {"more blocks than a stream may have, with no usbfs limit", {"-M", "0"},
     {"-c", "2147483647", "/dev/null"}, 2,
     "quarn_transmit: cannot stream: 2147483647 blocks, more than the 16384 that a stream may "
     "have\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> command = {TRANSMIT};
    command.insert(command.end(), c.args.begin(), c.args.end());
    process_result r = emu(c.bus, command);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  unlink(empty.c_str());

  process_result r = quarn_test::run_on_terminal({TRANSMIT}, "");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "quarn_transmit: standard input is a terminal: name a FILE, or pipe the data "
                   "in (PROG | quarn_transmit)\n");
  r = run_process({TRANSMIT, "--version"}, nullptr);
  EXPECT_EQ(r.out, "quarn_transmit (libquarn) " QUARN_TEST_VERSION "\n");
}

}  // namespace

namespace {

// Input that pauses for longer than the board's buffers last: the board
// runs dry once, the underrun is placed where the pause began, every byte
// still arrives in order, and --strict makes it the end of the run.
TEST(QuarnTransmit, PausedInputUnderrunsWhereThePauseBegan)
{
  const std::string file = temp_path("pause.bin"), got = temp_path("pause.rx");
  const std::string data = pseudo_random(512 << 10, 9);
  write_file(file, data);
  const std::string paused = "{ head -c 256K " + file + "; sleep 1; tail -c +262145 " + file + "; }";
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "--strict" : "");
    process_result r = run_process(
        {"/bin/bash", "-c", paused + " | " + EMU + " -R 1M -O " + got + " -- " + TRANSMIT +
                                (strict ? " --strict" : "") + " -b 16384 -c 16"},
        nullptr);
    EXPECT_EQ(r.status, strict ? 1 : 0) << r.err;
    // The host has caught up by the time it looks at the bus again: while
    // it writes into free blocks, or at the end.  --strict may stop the run
    // at the look that finds the underrun, before that.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex("^quarn_transmit: underrun at byte 262144, "
                                                        "(caught up at byte ([0-9]+) \\(the board "
                                                        "may have run out of data in between\\)|"
                                                        "not caught up by the end \\(the board may "
                                                        "have run out of data from there on\\))\n")))
        << r.err;
    EXPECT_TRUE(strict || m[2].matched) << r.err;
    if (m[2].matched) {
      EXPECT_GT(std::stoull(m[2]), 262144u) << r.err;
      EXPECT_LE(std::stoull(m[2]), data.size()) << r.err;
    }
    if (strict) {
      EXPECT_NE(r.err.find(", stopped by --strict, 1 underrun\n"), std::string::npos) << r.err;
      EXPECT_TRUE(data.compare(0, read_file(got).size(), read_file(got)) == 0) << "bytes differ";
    }
    else {
      EXPECT_NE(r.err.find(" bytes in "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(", done, 1 underrun\n"), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("ran dry 1 time, after byte 262144\n"), std::string::npos) << r.err;
      EXPECT_TRUE(read_file(got) == data) << "bytes differ";
    }
  }
  unlink(file.c_str());
  unlink(got.c_str());
}

}  // namespace

namespace {

// Runs a bash script with EMU, INFO and TRANSMIT in its environment.
process_result script(const std::string& body)
{
  return run_process({"/bin/bash", "-c",
                      "EMU='" + EMU + "' INFO='" + INFO + "' TRANSMIT='" + TRANSMIT + "'\n" +
                          "wait_at_most() { for ((i = 0; i < $2 * 10; i++)); do\n"
                          "  kill -0 $1 2>/dev/null || { wait $1; return; }; sleep 0.1; done\n"
                          "  kill -KILL -- -$1; wait $1; echo 'still running'; return 99; }\n"
                          // Until a program that $1 started has read $2 bytes (its rchar)
                          // and sleeps in a kernel function that matches $3.
                          "settled() { local i c; for ((i = 0; i < 600; i++)); do\n"
                          "  for c in $(cat /proc/$1/task/*/children 2>/dev/null); do\n"
                          "    (( $(awk '/^rchar:/ {print $2}' /proc/$c/io 2>/dev/null || echo 0) >= $2 )) &&\n"
                          "      grep -qsE \"$3\" /proc/$c/task/*/wchan && return 0\n"
                          "  done; sleep 0.1; done; echo \"never settled in $3\"; return 1; }\n" +
                          body},
                     nullptr);
}

// The transmit's summary line (quarn_emu's own lines may follow it).
std::string summary_of(const std::string& err)
{
  std::istringstream lines(err);
  std::string summary;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("quarn_transmit: ", 0) == 0 && line.find(" bytes in ") != std::string::npos)
      summary = line;
  return summary;
}

// The ways a transmit ends other than at the end of its input: each says
// what happened, and ends (before, a signal while reading the input said
// "done", a board that took nothing and a file cut to nothing under -R
// went on for ever).  A stop drops what is queued, the 8 bytes of a block
// not yet full among it.
TEST(QuarnTransmit, EndsThatAreNotTheEndOfTheInput)
{
  const std::string dir = temp_path("ends");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  write_file(dir + "/f", pseudo_random(64 << 10, 3));
  const struct {
    const char* name;
    std::string body;  // starts the transmit as $pid in a session of its own
    int status;
    std::string line, summary;
  } cases[] = {
    {"SIGINT while the input waits",
     "mkfifo $D/in; exec 3<>$D/in; printf 12345678 >&3\n"
     "setsid $EMU -- $TRANSMIT $D/in 2>$D/err & pid=$!\n"
     "settled $pid 0 pipe_read; kill -INT -- -$pid",
     0, "quarn_transmit: 8 bytes queued for the board were not sent\n",
     "quarn_transmit: 0 bytes in "},
    {"a board that takes nothing",
     "setsid $EMU -T never -- $TRANSMIT -b 512 -c 4 $D/f 2>$D/err & pid=$!", 1,
     "quarn_transmit: the board has taken nothing for 5 s\n", ", the board stopped taking data"},
    {"a repeated file cut to nothing",
     "setsid $EMU -R 1M -- $TRANSMIT -R $D/f 2>$D/err & pid=$!\n"
     "settled $pid $((2 << 20)) .; : > $D/f",
     1, "quarn_transmit: " + dir + "/f is empty now: -R has nothing to send again\n",
     ", the input failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process_result r = script("D=" + dir + "\n" + c.body + "\nwait_at_most $pid 30\n" +
                              "echo \"status $?\"; cat $D/err");
    EXPECT_NE(r.out.find("status " + std::to_string(c.status) + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
    std::string summary = summary_of(r.out);
    EXPECT_NE(summary.find(c.summary), std::string::npos) << r.out;
    if (c.status == 0) {
      EXPECT_NE(summary.find(", interrupted"), std::string::npos) << r.out;
    }
    EXPECT_EQ(summary.find(", done"), std::string::npos) << r.out;
  }
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// Ctrl-C ends a run within a second however much is queued for a board
// that plays slowly (20 KB/s: a megabyte is most of a minute), while the
// input is still being written or once it is all queued, and says how much
// it dropped.  Before, it waited for the board to play all of it.
TEST(QuarnTransmit, StopDropsWhatIsQueuedWithinASecond)
{
  const std::string dir = temp_path("stop");
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  for (size_t size : {size_t{4} << 20, size_t{256} << 10}) {
    SCOPED_TRACE(size);
    write_file(dir + "/f", pseudo_random(size, 5));
    // All of a small file; of a big one the blocks' megabyte, once the
    // read of the piece that does not fit is done.
    const size_t queued = std::min<size_t>(size, 1 << 20), read = std::min<size_t>(size, queued + (64 << 10));
    process_result r = script("D=" + dir + "\n"
                              "setsid $EMU -R 20K -- $TRANSMIT $D/f 2>$D/err & pid=$!\n"
                              "settled $pid " + std::to_string(read) + " poll\n"
                              "t0=$(date +%s%N); kill -INT -- -$pid\n"
                              "wait_at_most $pid 30; echo \"status $?\"\n"
                              "echo \"ms $(( ($(date +%s%N) - t0) / 1000000 ))\"; cat $D/err");
    EXPECT_NE(r.out.find("status 0\n"), std::string::npos) << r.out;
    std::smatch ms;
    ASSERT_TRUE(std::regex_search(r.out, ms, std::regex("ms ([0-9]+)\n"))) << r.out;
    EXPECT_LT(std::stoi(ms[1]), 1500 * TIME_SCALE) << r.out;
    std::smatch dropped;
    ASSERT_TRUE(std::regex_search(r.out, dropped, std::regex("quarn_transmit: ([0-9]+) bytes queued "
                                                             "for the board were not sent\n")))
        << r.out;
    std::string summary = summary_of(r.out);
    EXPECT_NE(summary.find(", interrupted"), std::string::npos) << r.out;
    // What the board took and what was dropped are what was queued: with
    // a big file, of the piece that did not fit, what the board made room
    // for by the stop.
    uint64_t taken = std::stoull(summary.substr(summary.find(": ") + 2));
    EXPECT_GE(taken + std::stoull(dropped[1]), queued) << r.out;
    EXPECT_LE(taken + std::stoull(dropped[1]), read) << r.out;
  }
  EXPECT_EQ(system(("rm -rf " + dir).c_str()), 0);
}

// After a failure the summary counts what the board took, no more (queued
// bytes) and no fewer (those of the failing write).
TEST(QuarnTransmit, SummaryAfterAFailureCountsWhatTheBoardTook)
{
  const std::string file = temp_path("fail.bin"), got = temp_path("fail.rx");
  const std::string data = pseudo_random(1 << 20, 4);
  write_file(file, data);
  for (const char* fault : {"stall@10", "error@3", "stall@100"}) {
    SCOPED_TRACE(fault);
    process_result r = emu({"-T", fault, "-O", got}, {TRANSMIT, "-b", "4096", "-c", "16", file});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string taken = read_file(got);
    EXPECT_TRUE(data.compare(0, taken.size(), taken) == 0) << "bytes differ";
    EXPECT_EQ(summary_of(r.err).find("quarn_transmit: " + std::to_string(taken.size()) + " bytes in "),
              0u)
        << r.err;
    EXPECT_NE(summary_of(r.err).find(", the stream failed"), std::string::npos) << r.err;
  }
  unlink(file.c_str());
  unlink(got.c_str());
}

// A device chooses its strings: every byte that is not printable ASCII is
// shown escaped, wherever a tool prints one, and -s matches the string as
// the device sent it.
TEST(DeviceStrings, AreEscapedWhereverTheyArePrinted)
{
  const std::string hostile = "\x1b]2;pwned\x07\x1b[31m RED\r\nFAKE\\";
  const std::string long_one(126, 'L');
  // quarn_emu's -s: \xHH a byte, - no string at all, empty an empty one.
  const std::string serials = "\\x1b]2;pwned\\x07\\x1b[31m RED\\x0d\\x0aFAKE\\\\,QE\\x00junk," +
                              long_one + ",-,";
  const std::string hostile_shown = "\\x1b]2;pwned\\x07\\x1b[31m RED\\x0d\\x0aFAKE\\\\";
  const std::string strings = "  manufacturer \"libquarn emulator\", product \"emulated board\", serial ";
  process_result r = emu({"-b", "5", "-s", serials}, {INFO});
  EXPECT_EQ(r.status, 0);
  std::istringstream lines(r.out);
  std::vector<std::string> got;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("  manufacturer", 0) == 0)
      got.push_back(line);
  EXPECT_EQ(got, (std::vector<std::string>{strings + "\"" + hostile_shown + "\"",
                                           strings + "\"QE\\x00junk\"",
                                           strings + "\"" + long_one + "\"",
                                           strings + "(none)", strings + "(none)"}));
  for (char c : r.out)
    EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << "a raw byte " << int(c) << " in " << r.out;

  // -s takes the raw string.
  r = emu({"-b", "2", "-s", serials}, {INFO, "-s", hostile});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("board 0:"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("board 1:"), std::string::npos) << r.out;

  // The unknown-serial message lists them escaped, and shows what was asked
  // for escaped too.
  r = emu({"-b", "3", "-s", serials}, {TRANSMIT, "-s", "NO\x1bPE", "/dev/null"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "quarn_transmit: no board has serial 'NO\\x1bPE'\n"
                   "quarn_transmit: serials present: " + hostile_shown + ", QE\\x00junk, " +
                       long_one + "\n");
}

}  // namespace
