/*
 * Starts a child by fork and exec with its three standard descriptors replaced, then collects its
 * output and exit status. Input comes from a feeder thread, an open descriptor or a
 * pseudo-terminal; output goes to in-memory files that are read once the child has ended, or
 * through the terminal, which is drained while it runs. The parent has to close its own copies of
 * the child's ends, since an end of file or a broken pipe shows only when the last copy is gone.
 * The wait functions instead poll /proc to see how far a running process has got.
 */
#include "subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace quarn_test {

namespace {

// Rewinds first: the child wrote through a duplicate that shares this file offset, which therefore
// stands at the end of the output. A read error ends the loop like an end of file and keeps what
// was gathered.
std::string slurp(int fd)
{
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (;;) {
    ssize_t r = read(fd, buf, sizeof(buf));
    if (r <= 0)
      break;
    s.append(buf, static_cast<size_t>(r));
  }
  return s;
}

// An exit with 3 gives 3, a death by SIGKILL (9) gives 137.
int decode_status(int wstatus)
{
  if (WIFEXITED(wstatus))
    return WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus))
    return 128 + WTERMSIG(wstatus);
  return -1;
}

// `argv` must not be empty, and argv[0] must be a path, as execv does not search PATH. Returns -1
// when the fork fails, which callers test before they wait.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, int err,
            int close_in_child)
{
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (close_in_child >= 0)
      close(close_in_child);
    // The copies dup2 makes lack close-on-exec, so they outlive the exec while the originals
    // close.
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // An ignored signal stays ignored across exec, and run_process ignores SIGPIPE before it gets
    // here.
    signal(SIGPIPE, SIG_DFL);
    execv(args[0], args.data());
    // Skips the exit handlers and stdio buffers inherited from the parent, which would otherwise
    // run or be flushed twice.
    _exit(127);
  }
  return pid;
}

// Runs the child with output captured; `while_running` runs meanwhile.
process_result run_captured(const std::vector<std::string>& argv, int stdin_fd, int close_in_child,
                            const std::function<void()>& while_running)
{
  // Unlike a pipe, a memory file does not fill up at a few pages, so the child can finish before
  // its output is read.
  int out = memfd_create("stdout", MFD_CLOEXEC);
  int err = memfd_create("stderr", MFD_CLOEXEC);
  pid_t pid = spawn(argv, stdin_fd, out, err, close_in_child);
  std::thread side;
  // Must come after the fork: run_process's callback closes the descriptor that the child inherits
  // as standard input.
  if (while_running)
    side = std::thread(while_running);
  process_result res;
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
    res.status = decode_status(wstatus);
  if (side.joinable())
    side.join();
  res.out = slurp(out);
  res.err = slurp(err);
  close(out);
  close(err);
  return res;
}

}  // namespace

process_result run_process_with_stdin(const std::vector<std::string>& argv, int stdin_fd)
{
  return run_captured(argv, stdin_fd, -1, nullptr);
}

process_result run_on_terminal(const std::vector<std::string>& argv, const std::string& typed,
                               bool stderr_only)
{
  process_result res;
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
    return res;
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  int file = memfd_create(stderr_only ? "stdout" : "stderr", MFD_CLOEXEC);
  int none = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid = stderr_only ? spawn(argv, none, file, slave, -1) : spawn(argv, slave, slave, file, -1);
  // With this copy left open, the read loop below would never get its EIO.
  close(slave);
  close(none);
  // A terminal takes Ctrl-D as end of file only at the start of a line, so `typed` should be empty
  // or end in a newline.
  std::string in = typed + "\x04";  // Ctrl-D: end of file
  if (!stderr_only && write(master, in.data(), in.size()) < 0)
    perror("write to the terminal");
  // What reached the terminal, until every descriptor on it is closed.
  std::string& terminal = stderr_only ? res.err : res.out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(master, buf, sizeof(buf));
    if (n <= 0)
      break;  // EIO once every slave descriptor is closed
    terminal.append(buf, static_cast<size_t>(n));
  }
  int wstatus = 0;
  if (pid > 0 && waitpid(pid, &wstatus, 0) == pid)
    res.status = decode_status(wstatus);
  (stderr_only ? res.out : res.err) = slurp(file);
  close(file);
  close(master);
  return res;
}

process_result run_process(const std::vector<std::string>& argv,
                           const input_feeder& feed, bool packets)
{
  int fds[2];
  if (packets) {
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
      return process_result{};
  }
  else {
    if (pipe2(fds, O_CLOEXEC) != 0)
      return process_result{};
    fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // fewer round trips for big inputs
  }

  // The feeder may be cut short by a child that exits early.
  void (*old)(int) = signal(SIGPIPE, SIG_IGN);
  process_result res = run_captured(argv, fds[0], fds[1], [&] {
    // Once the child exits, no reader is left and a blocked feeder fails with EPIPE instead of
    // hanging the join.
    close(fds[0]);  // the child has its copy
    if (feed)
      feed(fds[1]);
    if (packets)
      shutdown(fds[1], SHUT_WR);
    close(fds[1]);
  });
  // The feeder has been joined by now. The disposition belongs to the whole process, so calls must
  // not overlap.
  signal(SIGPIPE, old);
  return res;
}

namespace {

// The threads' ids of `pid`, from /proc.
std::vector<std::string> tasks_of(pid_t pid)
{
  std::vector<std::string> out;
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.')
        out.push_back(dir + "/" + e->d_name);
    closedir(d);
  }
  return out;
}

// A thread's children file lists only what that thread started, so the search recurses from every
// thread. A task that has vanished reads as no match.
bool sleeps_in(pid_t pid, const std::string& wchan)
{
  for (const std::string& task : tasks_of(pid)) {
    std::string where;
    std::ifstream(task + "/wchan") >> where;
    if (where.find(wchan) != std::string::npos)
      return true;
    std::ifstream children(task + "/children");
    pid_t child;
    while (children >> child)
      if (sleeps_in(child, wchan))
        return true;
  }
  return false;
}

// Gives -1 when the process is gone or its io file is unreadable, which stays below any target of
// zero or more.
long long bytes_read_by(pid_t pid)
{
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  long long value = 0;
  while (io >> key >> value)
    if (key == "rchar:")
      return value;
  return -1;
}

// Tests `done` before the clock, so even a zero bound gets one try.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound)
{
  auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

bool wait_until_sleeping_in(pid_t pid, const std::string& wchan, std::chrono::seconds bound)
{
  return wait_until([&] { return sleeps_in(pid, wchan); }, bound);
}

bool wait_until_read(pid_t pid, long long bytes, std::chrono::seconds bound)
{
  return wait_until([&] { return bytes_read_by(pid) >= bytes; }, bound);
}

}  // namespace quarn_test
