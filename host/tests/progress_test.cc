// The progress line's hold on standard error: what is written while the
// line shows reaches the terminal, all of it, whoever writes it and
// however the process ends.

#include "progress.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

namespace {

// A pseudo-terminal in raw mode, drained by a thread of its own: the
// terminal that the progress line and standard error are shown on.
class terminal {
public:
  terminal()
  {
    d_master = posix_openpt(O_RDWR | O_NOCTTY);
    if (d_master < 0 || grantpt(d_master) != 0 || unlockpt(d_master) != 0)
      return;
    d_slave = open(ptsname(d_master), O_RDWR | O_NOCTTY);
    termios t;
    if (d_slave < 0 || tcgetattr(d_slave, &t) != 0)
      return;
    cfmakeraw(&t);
    tcsetattr(d_slave, TCSANOW, &t);
    d_reader = std::thread([this] {
      char buf[4096];
      ssize_t n;
      while ((n = read(d_master, buf, sizeof(buf))) > 0)
        d_text.append(buf, static_cast<size_t>(n));
    });
  }
  ~terminal() { close_and_read(); }

  bool ok() const { return d_slave >= 0; }
  int slave() const { return d_slave; }

  // Everything the terminal got, once nothing has it open any more.
  std::string close_and_read()
  {
    if (d_slave >= 0)
      close(d_slave);
    d_slave = -1;
    if (d_reader.joinable())
      d_reader.join();  // the read fails once the last slave is closed
    if (d_master >= 0)
      close(d_master);
    d_master = -1;
    return d_text;
  }

private:
  int d_master = -1, d_slave = -1;
  std::thread d_reader;
  std::string d_text;
};

// Standard error on `fd` for the span of a scope.
class stderr_on {
public:
  explicit stderr_on(int fd) : d_saved(dup(STDERR_FILENO)) { dup2(fd, STDERR_FILENO); }
  ~stderr_on()
  {
    dup2(d_saved, STDERR_FILENO);
    close(d_saved);
  }

private:
  int d_saved;
};

// The numbers of the lines "line N" in `text`, in order.
std::vector<int> numbered_lines(const std::string& text)
{
  std::vector<int> got;
  for (size_t at = 0; (at = text.find("line ", at)) != std::string::npos; at += 5)
    got.push_back(atoi(text.c_str() + at + 5));
  return got;
}

// Another thread writes while the progress line is updated: every line
// arrives once and in order.  Reading to the end and then emptying the
// file dropped what came in between.
TEST(Progress, LinesWrittenBetweenLooksAreAllPassedOn)
{
  terminal tty;
  ASSERT_TRUE(tty.ok());
  const int LINES = 20000;
  {
    stderr_on err(tty.slave());
    board_tool::progress prog(0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
      char line[32];
      for (int i = 0; i < LINES; i++) {
        int n = snprintf(line, sizeof(line), "line %d\n", i);
        if (write(STDERR_FILENO, line, static_cast<size_t>(n)) != n)
          break;
      }
      done = true;
    });
    for (uint64_t bytes = 0; !done; bytes += 4096)
      prog.update(bytes);
    writer.join();
  }
  std::vector<int> got = numbered_lines(tty.close_and_read());
  ASSERT_EQ(got.size(), static_cast<size_t>(LINES));
  for (int i = 0; i < LINES; i++)
    ASSERT_EQ(got[static_cast<size_t>(i)], i);
}

// A line that reaches standard error in two writes, with an update that
// draws the progress line between them (a writer that writes a line in
// parts, or a line across a page of the file): it arrives whole, and the
// progress line is not drawn inside it.  Before, "line 12" came, then the
// progress line over it, then "34" (once in a loaded CI run).
TEST(Progress, LineWrittenInPartsArrivesWhole)
{
  terminal tty;
  ASSERT_TRUE(tty.ok());
  {
    stderr_on err(tty.slave());
    board_tool::progress prog(0);
    ASSERT_EQ(write(STDERR_FILENO, "line 12", 7), 7);
    prog.update(4096);  // the first update draws the line
    ASSERT_EQ(write(STDERR_FILENO, "34\n", 3), 3);
  }
  std::string text = tty.close_and_read();
  EXPECT_NE(text.find("line 1234\n"), std::string::npos) << text;
  EXPECT_EQ(numbered_lines(text), std::vector<int>{1234});
}

// A process that dies while the line shows (an assertion's abort, a
// crash) still shows what it wrote since the last update, and dies of the
// same signal.
TEST(Progress, ProcessThatDiesPassesOnWhatWasHeldBack)
{
  for (int sig : {SIGABRT, SIGSEGV}) {
    SCOPED_TRACE(strsignal(sig));
    terminal tty;
    ASSERT_TRUE(tty.ok());
    pid_t pid = fork();
    if (pid == 0) {
      dup2(tty.slave(), STDERR_FILENO);
      signal(SIGSEGV, SIG_DFL);
      board_tool::progress prog(0);
      prog.update(1 << 20);
      fprintf(stderr, "the last words\n");
      raise(sig);
      _exit(0);
    }
    ASSERT_GT(pid, 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(pid, &wstatus, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == sig) << wstatus;
    std::string text = tty.close_and_read();
    EXPECT_NE(text.find("the last words\n"), std::string::npos) << text;
  }
}

}  // namespace
