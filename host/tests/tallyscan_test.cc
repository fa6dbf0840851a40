// tallyscan run as a process: bytes in, report and exit status out.

#include "subprocess.h"
#include "write_all.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using quarn_test::process_result;
using quarn_test::run_process;

// The word a correct stream has at index k: a 12-bit counter, with its low four bits repeated in
// the top four. Index 5 gives 0x5005, 0x1f gives 0xf01f, and index 4096 starts over at 0x0000.
uint16_t pattern_word(uint64_t k)
{
  unsigned c = static_cast<unsigned>(k & 0xfff);
  return static_cast<uint16_t>(((c & 0xf) << 12) | c);
}

// `first` is the index of the first word, so a nonzero value makes a stream that is out of step
// from its start.
std::vector<uint16_t> pattern(size_t n, uint64_t first = 0)
{
  std::vector<uint16_t> w(n);
  for (size_t i = 0; i < n; i++)
    w[i] = pattern_word(first + i);
  return w;
}

// Words go out in the host's byte order, which is also how reference_report reads them back.
std::string bytes_of(const std::vector<uint16_t>& w)
{
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * 2);
}

// Works on its own copy. Words after the gap move down by n, so each then carries a counter n
// ahead of its index; at + n must not pass the end.
std::vector<uint16_t> erase_words(std::vector<uint16_t> w, size_t at, size_t n)
{
  w.erase(w.begin() + at, w.begin() + at + n);
  return w;
}

std::vector<uint16_t> with_word(std::vector<uint16_t> w, size_t at, uint16_t v)
{
  w[at] = v;
  return w;
}

// The report as the checker's definition gives it, one printf-style line
// per failing word; the program must match it byte for byte.
std::string reference_report(const std::string& bytes, int* status)
{
  std::string out;
  bool ok = true;
  // Testing i + 1 drops a trailing odd byte and also copes with empty input, where size() - 1
  // would wrap around.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    uint16_t v;
    memcpy(&v, bytes.data() + i, 2);
    unsigned counter = static_cast<unsigned>((i / 2) & 0xfff);
    char line[80];
    // The counter is tested first and the high bits only when it is right, so a word gives at most
    // one line.
    if ((v & 0xfffu) != counter) {
      // Only the 12 counter bits are printed as got: 0x6006 at index 5 shows as 0x0006. The
      // high-bits line below prints the whole word.
      snprintf(line, sizeof(line), "%08" PRIx64 ": expected 0x%04x, got 0x%04x\n",
               static_cast<uint64_t>(i / 2), counter, v & 0xfffu);
      out += line;
      ok = false;
    }
    else if (((v >> 12) ^ v) & 0xf) {
      snprintf(line, sizeof(line), "%08" PRIx64 ": bad high bits 0x%04x\n",
               static_cast<uint64_t>(i / 2), static_cast<unsigned>(v));
      out += line;
      ok = false;
    }
  }
  *status = ok ? 0 : 1;
  return out;
}

// The result of write_all is dropped on purpose of the comparison: input that did not arrive shows
// up in the report or the status instead.
process_result scan(const std::string& bytes)
{
  return run_process({TALLYSCAN_PATH},
                     [&](int fd) { write_all(fd, bytes.data(), bytes.size()); });
}

size_t count_lines(const std::string& s)
{
  size_t n = 0;
  for (char c : s)
    n += (c == '\n');
  return n;
}

// The input is a std::string built with an explicit length where it holds zero bytes, which a
// plain literal would cut short.
struct literal_case {
  const char* name;
  std::string input;
  std::string report;
  int status;
};

TEST(Tallyscan, ReportsAndStatusForHandPickedInputs)
{
  // The expected texts are written out by hand, independent of reference_report. The 4096-word
  // loss is invisible because the counter has just 4096 values: the word now at 1000 was at 5096,
  // and 5096 - 4096 = 1000. With an extra word at index 2 the stream is 0, 1, 1, 2, 3, so each
  // later counter is one behind.
  const literal_case cases[] = {
    {"empty input", "", "", 0},
    {"a single byte is no word", std::string("\x00", 1), "", 0},
    {"trailing odd byte is ignored", std::string("\x00\x00\xff", 3), "", 0},
    {"high bits wrong at index 5",
     bytes_of(with_word(pattern(8), 5, 0x0005)),
     "00000005: bad high bits 0x0005\n", 1},
    {"counter wrong at index 5",
     bytes_of(with_word(pattern(8), 5, 0x6006)),
     "00000005: expected 0x0005, got 0x0006\n", 1},
    {"both fields wrong prints only the counter line",
     bytes_of(with_word(pattern(8), 3, 0xf00e)),
     "00000003: expected 0x0003, got 0x000e\n", 1},
    {"arguments of the high-bits line are the whole word",
     bytes_of(with_word(pattern(0x20), 0x1f, 0x0fff & pattern_word(0x1f))),
     "0000001f: bad high bits 0x001f\n", 1},
    {"stream starting at counter 1",
     bytes_of(pattern(3, 1)),
     "00000000: expected 0x0000, got 0x0001\n"
     "00000001: expected 0x0001, got 0x0002\n"
     "00000002: expected 0x0002, got 0x0003\n", 1},
    {"a lost word at index 2 shifts every later word",
     bytes_of(erase_words(pattern(5), 2, 1)),
     "00000002: expected 0x0002, got 0x0003\n"
     "00000003: expected 0x0003, got 0x0004\n", 1},
    {"an extra word shifts the other way",
     bytes_of([] { auto w = pattern(4); w.insert(w.begin() + 2, pattern_word(1)); return w; }()),
     "00000002: expected 0x0002, got 0x0001\n"
     "00000003: expected 0x0003, got 0x0002\n"
     "00000004: expected 0x0004, got 0x0003\n", 1},
    {"counter wraps after 0xfff", bytes_of(pattern(8192 + 7)), "", 0},
    {"losing exactly 4096 words goes unreported",
     bytes_of(erase_words(pattern(20000), 1000, 4096)), "", 0},
    {"first word of the second 64 Ki-word block",
     bytes_of(with_word(pattern(65536 + 4), 65536, 0x1000)),
     "00010000: bad high bits 0x1000\n", 1},
  };
  for (const literal_case& c : cases) {
    SCOPED_TRACE(c.name);
    process_result r = scan(c.input);
    EXPECT_EQ(r.out, c.report);
    // A summary on standard error exactly when a word failed.
    EXPECT_EQ(r.err.rfind("tallyscan: ", 0) == 0, c.status == 1) << r.err;
    EXPECT_EQ(r.status, c.status);
  }
}

TEST(Tallyscan, LongInputsMatchTheReferenceReport)
{
  struct generated_case {
    const char* name;
    std::vector<uint16_t> words;
  };
  // 196731 words: three blocks of 65536 and a partial one, so faults can sit at block edges and in
  // a short tail.
  const size_t N = 3 * 65536 + 123;
  const generated_case cases[] = {
    {"clean, crossing several blocks", pattern(N)},
    {"word lost just before a block boundary", erase_words(pattern(N), 65535, 1)},
    {"stream starting at counter 1", pattern(N, 1)},
    {"high bits wrong in the last word", with_word(pattern(N), N - 1, 0x0fff & pattern_word(N - 1))},
    {"scattered faults",
     [&] {
       // Counter fault in the very first word: 1 where 0 is due.
       auto w = pattern(N);
       w[0] = 0x0001;
       // Both sides of a counter wrap have the right counter and wrong high bits: 0xfff needs 0xf
       // on top, and 0x000 needs 0.
       w[4095] = 0x0fff;
       w[4096] = 0x1000;
       // 70001 mod 4096 is 0x171, so flipping this bit makes the counter 0x071.
       w[70001] ^= 0x0100;
       // The last word of the second block, 0xffff, becomes 0x7fff: only its high bits are wrong.
       w[131071] ^= 0x8000;
       // Done last, so the indices above still hold; all words from 150000 on then fail with a
       // counter 17 ahead.
       return erase_words(w, 150000, 17);
     }()},
  };
  for (const generated_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = bytes_of(c.words);
    int status;
    std::string expected = reference_report(bytes, &status);
    process_result r = scan(bytes);
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(count_lines(r.out), count_lines(expected));
    // A plain truth test keeps a mismatch from printing both reports, which can run to tens of
    // thousands of lines.
    EXPECT_TRUE(r.out == expected) << "first bytes of the report:\n" << r.out.substr(0, 400);
    EXPECT_EQ(count_lines(r.err), status == 1 ? 1u : 0u) << r.err;
  }
}

// Words split across reads must still be read as one word, whatever the
// sizes of the pieces: a seqpacket socket delivers each write as one read.
TEST(Tallyscan, PiecesOfAnySizeGiveTheSameReport)
{
  auto w = pattern(40000);
  // Here both fields are wrong (counter 4 for 3, high bits 3 for 4), so one counter line is due.
  w[3] = 0x3004;
  w[20001] = 0x0021;
  w = erase_words(w, 30000, 1);
  const std::string bytes = bytes_of(w);
  int status;
  const std::string expected = reference_report(bytes, &status);

  // Each list of sizes is cycled through until the input is used up. The odd sizes make pieces end
  // in the middle of a word; {1} splits every word.
  const std::vector<std::vector<size_t>> piece_patterns = {
    {1}, {3}, {1, 2}, {7, 1, 1}, {4095, 1}, {65535}, {131073, 5},
  };
  for (const auto& pieces : piece_patterns) {
    SCOPED_TRACE(::testing::PrintToString(pieces));
    process_result r = run_process(
        {TALLYSCAN_PATH},
        [&](int fd) {
          size_t at = 0, i = 0;
          while (at < bytes.size()) {
            size_t n = std::min(pieces[i++ % pieces.size()], bytes.size() - at);
            // With {131073, 5} the 79998 bytes go out as 65536, 5 and 14457, so the last piece
            // starts on an odd offset.
            n = std::min<size_t>(n, 65536);  // a seqpacket record must fit the socket
            if (!write_all(fd, bytes.data() + at, n))
              return;
            at += n;
          }
        },
        /*packets=*/true);
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.status, status);
  }
}

TEST(Tallyscan, ReadErrorIsReportedAfterTheLinesBeforeIt)
{
  // A non-blocking pipe that stays open but empty makes read fail with
  // EAGAIN once the words written beforehand have been consumed.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string bytes = bytes_of(with_word(pattern(100), 10, 0x000a));
  // The 200 bytes fit in the pipe's buffer, so this write does not block although nobody reads
  // yet.
  ASSERT_TRUE(write_all(fds[1], bytes.data(), bytes.size()));
  // The flag belongs to the open file, not the descriptor, so the child's copy as standard input
  // is non-blocking too.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  process_result r = quarn_test::run_process_with_stdin({TALLYSCAN_PATH}, fds[0]);
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(r.out, "0000000a: bad high bits 0x000a\n");
  // Then what was checked before the error.
  EXPECT_EQ(r.err, std::string("tallyscan: read error: ") + strerror(EAGAIN) + "\n" +
                       "tallyscan: 100 words checked, 1 failed, the first at 0000000a; "
                       "the counter went out of step at 0 places\n");
  // A read error decides the status even though a word failed as well, which alone would give 1.
  EXPECT_EQ(r.status, 2);

  // Reading a directory fails on the first read, so no word is checked and no summary follows the
  // error line.
  int dir = open("/", O_RDONLY | O_DIRECTORY);
  ASSERT_GE(dir, 0);
  r = quarn_test::run_process_with_stdin({TALLYSCAN_PATH}, dir);
  close(dir);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, std::string("tallyscan: read error: ") + strerror(EISDIR) + "\n");
  EXPECT_EQ(r.status, 2);
}

// A report that cannot be written is said to be lost, once; the summary
// and the status stay as they are.
TEST(Tallyscan, ReportThatCannotBeWrittenIsSaidToBeLost)
{
  std::string bytes = bytes_of(with_word(pattern(100), 10, 0x000a));
  // Writes to /dev/full fail with ENOSPC; `>&-` starts the program with standard output closed,
  // which gives EBADF.
  const struct {
    const char* redirect;
    int err;
  } cases[] = {{" > /dev/full", ENOSPC}, {" >&-", EBADF}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.redirect);
    // The path goes into the shell command unquoted, so it must hold no spaces or shell
    // characters.
    process_result r = run_process({"/bin/bash", "-c", std::string(TALLYSCAN_PATH) + c.redirect},
                                   [&](int fd) { write_all(fd, bytes.data(), bytes.size()); });
    EXPECT_EQ(r.err, std::string("tallyscan: writing the report failed: ") + strerror(c.err) +
                         " (its lines from here on are lost)\n"
                         "tallyscan: 100 words checked, 1 failed, the first at 0000000a; "
                         "the counter went out of step at 0 places\n");
    EXPECT_EQ(r.status, 1);
  }
}

TEST(Tallyscan, ArgumentsAreIgnoredWithOneLineSayingSo)
{
  // A clean stream, so the line about arguments must be all there is on standard error.
  std::string bytes = bytes_of(pattern(16));
  process_result r = run_process({TALLYSCAN_PATH, "-h", "--help", "capture.bin"},
                                 [&](int fd) { write_all(fd, bytes.data(), bytes.size()); });
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "tallyscan: arguments are ignored; the capture is read from standard input "
                   "(tallyscan < FILE)\n");
  EXPECT_EQ(r.status, 0);
}

// The summary: words checked and failed, the first failure, and each place
// where got - expected changes, with how far the counter jumped there.
TEST(Tallyscan, SummaryOfWhereTheCounterWentOutOfStep)
{
  const size_t N = 70000;
  auto two_jumps = [&] {
    // The pattern is longer by the 256 + 3 words lost, leaving exactly N. The second index counts
    // in the already shortened stream, where 60000 is 0xea60; its jump is reported as +3, the
    // change, not the total of 259.
    auto w = erase_words(pattern(N + 256 + 3), 0x1000, 256);
    return erase_words(w, 60000, 3);
  };
  // One word lost at 1000 and at every 5000th word after it.
  auto jumps = [&](int n) {
    auto w = pattern(N + n);
    // Going upwards keeps earlier gaps in place, so the indices are those of the final stream:
    // 1000, 6000, 11000 and so on. Seven jumps are more than the five that the summary lists
    // before its "...".
    for (int i = 0; i < n; i++)
      w = erase_words(w, 1000 + 5000 * i, 1);
    return w;
  };
  const struct {
    const char* name;
    std::vector<uint16_t> words;
    const char* summary;
  } cases[] = {
    {"clean: no summary", pattern(N), ""},
    {"one lost 512-byte packet", erase_words(pattern(N + 256), 0x8000, 256),
     "tallyscan: 70000 words checked, 37232 failed, the first at 00008000; "
     "the counter went out of step at 1 place: +256 at 00008000\n"},
    {"one extra word",
     [&] { auto w = pattern(N - 1); w.insert(w.begin() + 100, pattern_word(99)); return w; }(),
     "tallyscan: 70000 words checked, 69900 failed, the first at 00000064; "
     "the counter went out of step at 1 place: -1 at 00000064\n"},
    {"two separate jumps", two_jumps(),
     "tallyscan: 70000 words checked, 65904 failed, the first at 00001000; "
     "the counter went out of step at 2 places: +256 at 00001000, +3 at 0000ea60\n"},
    {"one word wrong in place: out of step and back",
     with_word(pattern(N), 5, 0x6006),
     "tallyscan: 70000 words checked, 1 failed, the first at 00000005; "
     "the counter went out of step at 2 places: +1 at 00000005, -1 at 00000006\n"},
    {"high bits only: always in step", with_word(pattern(N), 7, 0x0007),
     "tallyscan: 70000 words checked, 1 failed, the first at 00000007; "
     "the counter went out of step at 0 places\n"},
    {"more places than are shown", jumps(7),
     "tallyscan: 70000 words checked, 69000 failed, the first at 000003e8; "
     "the counter went out of step at 7 places: +1 at 000003e8, +1 at 00001770, "
     "+1 at 00002af8, +1 at 00003e80, +1 at 00005208, ...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    process_result r = scan(bytes_of(c.words));
    EXPECT_EQ(r.err, c.summary);
    EXPECT_EQ(r.status, *c.summary ? 1 : 0);
  }
}

// `tallyscan < f >> f` would read its own report without end.
TEST(Tallyscan, RefusesToReadTheFileItWritesTo)
{
  // mkstemp writes the chosen name into this array, so it cannot be a pointer to a literal.
  char path[] = "/tmp/quarn-tallyscan-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Starting at counter 1 makes every word fail, so a program that did read the file would have
  // lines to append to it.
  std::string bytes = bytes_of(pattern(4096, 1));
  ASSERT_TRUE(write_all(fd, bytes.data(), bytes.size()));
  // Opened anew because fd's offset stands at the end after the write; `in` starts at byte 0.
  int in = open(path, O_RDONLY), out = open(path, O_WRONLY | O_APPEND);
  // Forked by hand, since run_process sends standard output to a file of its own.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in, 0);
    dup2(out, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(TALLYSCAN_PATH, TALLYSCAN_PATH, (char*)nullptr);
    // 127 differs from the 2 expected below, so a failed exec cannot pass for a refusal.
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  struct stat st;
  fstat(fd, &st);
  EXPECT_TRUE(WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 2) << wstatus;
  EXPECT_EQ(static_cast<size_t>(st.st_size), bytes.size()) << "the file grew";
  close(in);
  close(out);
  close(fd);
  unlink(path);
}

// The word index is 64 bits wide: past 2^32 words it names the right word
// with more than 8 digits instead of wrapping.  Streams 8 GiB through a pipe.
TEST(Tallyscan, IndexBeyondTwoToThe32Words)
{
  // 65536 is 16 periods of 4096, so repeated blocks join without a counter jump.
  const size_t block_words = 65536;  // a whole number of pattern periods
  const std::vector<uint16_t> block = pattern(block_words);
  // 2^32 / 65536 = 65536 blocks of 128 KiB each.
  const uint64_t blocks_before = (uint64_t{1} << 32) / block_words;
  process_result r = run_process({TALLYSCAN_PATH}, [&](int fd) {
    for (uint64_t i = 0; i < blocks_before; i++)
      if (!write_all(fd, block.data(), block.size() * 2))
        return;
    // Word 2^32 + 3 has wrong high bits; then the stream ends early.
    std::vector<uint16_t> tail = with_word(pattern(8), 3, 0x0003);
    // 2^32 is a multiple of 4096, so the tail rightly starts at counter 0. Its word 3 has index
    // 0x100000003, nine digits.
    write_all(fd, tail.data(), tail.size() * 2);
  });
  EXPECT_EQ(r.out, "100000003: bad high bits 0x0003\n");
  EXPECT_EQ(r.status, 1);
}

}  // namespace

namespace {

TEST(Tallyscan, SaysHowToFeedItWhenReadingATerminal)
{
  // Nothing is typed but the end of file. Standard error is captured apart from the terminal, so
  // the hint can be compared exactly.
  quarn_test::process_result r = quarn_test::run_on_terminal({TALLYSCAN_PATH}, "");
  EXPECT_EQ(r.err, "tallyscan: reading the capture from the terminal; feed it with "
                   "tallyscan < FILE or PROGRAM | tallyscan\n");
  EXPECT_EQ(r.status, 0) << "an empty input passes";
}

}  // namespace
