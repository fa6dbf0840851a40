// Measures tallyscan against baselines run in the same process, interleaved:
//   1. a clean 1 GiB capture in the page cache vs a plain read() loop, and
//      vs `cat file > /dev/null`;
//   2. the same through a pipe: `cat file | tallyscan` vs `cat file | cat`;
//   3. 64 MiB in which every word fails vs `cat` of the same report text,
//      and vs a printf-per-line checker;
//   4. peak resident memory for 1 GiB vs 1 MiB.
// Usage: tallyscan_bench TALLYSCAN PRINTF_BASELINE READ_LOOP WORKDIR [RUNS]

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// What one child process cost: wall time from just before the fork until it was reaped, so process
// start-up is included, its peak resident set in KiB as Linux reports it, and its exit code, or -1
// when a signal ended it.
struct run_figures {
  double seconds;
  long maxrss_kib;
  int status;
};

// Seconds on a clock that setting the system time does not move; only the difference of two calls
// means anything.
double now()
{
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Runs argv to its end with standard output sent to `out`, which is created or emptied each time.
// An empty `in` leaves the child on the parent's standard input. argv needs at least the program
// name, which execvp looks up in PATH when it has no slash.
run_figures run(const std::vector<std::string>& argv, const std::string& in,
                const std::string& out)
{
  double t0 = now();
  pid_t pid = fork();
  if (pid == 0) {
    if (!in.empty()) {
      int fd = open(in.c_str(), O_RDONLY);
      dup2(fd, 0);
    }
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);  // tallyscan's summary line
    std::vector<char*> args;
    for (const std::string& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp failed. _exit skips the flush of stdio buffers copied from the
    // parent, which would print its pending text twice; 127 is the shell's code for a command not
    // found.
    _exit(127);
  }
  int wstatus = 0;
  rusage ru{};
  // wait4 gives the usage of this child, where RUSAGE_CHILDREN would give the largest peak of all
  // children so far and hide a small run that follows a big one.
  wait4(pid, &wstatus, 0, &ru);
  return {now() - t0, ru.ru_maxrss, WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1};
}

// Fills a file with 16-bit words that carry a 12-bit counter and repeat its low four bits on top:
// counter 0x123 gives 0x3123. The block's 65536 words are 16 whole turns of 4096, so writing it
// again and again continues the count without a jump.
void write_pattern(const std::string& path, uint64_t bytes, unsigned first_counter)
{
  std::vector<uint16_t> block(65536);
  for (size_t i = 0; i < block.size(); i++) {
    unsigned c = (first_counter + i) & 0xfff;
    block[i] = static_cast<uint16_t>(((c & 0xf) << 12) | c);
  }
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) {
    perror(path.c_str());
    exit(2);
  }
  for (uint64_t done = 0; done < bytes;) {
    size_t n = std::min<uint64_t>(bytes - done, block.size() * 2);
    fwrite(block.data(), 1, n, f);
    done += n;
  }
  fclose(f);
}

// Takes a copy, so the caller's order survives the sort. v must not be empty; an even count yields
// the upper of the two middle values.
double median(std::vector<double> v)
{
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Runs a and b alternately `runs` times; returns their median wall times.
std::pair<double, double> interleaved(int runs, const std::vector<std::string>& a,
                                      const std::string& a_in,
                                      const std::vector<std::string>& b,
                                      const std::string& b_in, const std::string& out)
{
  std::vector<double> ta, tb;
  // Alternating lets a slow spell of the machine fall on both commands rather than on one.
  for (int i = 0; i < runs; i++) {
    ta.push_back(run(a, a_in, out).seconds);
    tb.push_back(run(b, b_in, out).seconds);
  }
  return {median(ta), median(tb)};
}

// Hands `pass` back so that main can fold it into `ok` and still go on to the later measurements.
bool verdict(const char* what, bool pass)
{
  printf("  %s: %s\n", what, pass ? "PASS" : "FAIL");
  return pass;
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc < 5) {
    fprintf(stderr, "usage: %s TALLYSCAN PRINTF_BASELINE READ_LOOP WORKDIR [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string tallyscan = argv[1], baseline = argv[2], read_loop = argv[3], dir = argv[4];
  // At least 5 runs, also when the argument is not a number, since atoi then gives 0.
  const int runs = argc > 5 ? std::max(5, atoi(argv[5])) : 7;
  const std::string big = dir + "/clean-1g.bin", small = dir + "/clean-1m.bin",
                    shifted = dir + "/shifted-64m.bin", null = "/dev/null";
  bool ok = true;

  write_pattern(big, uint64_t{1} << 30, 0);
  write_pattern(small, 1 << 20, 0);
  write_pattern(shifted, 64 << 20, 1);  // first word removed: every word fails

  // Page cache warm-up, and a check that the inputs are what we think.
  run({"cat", big}, "", null);
  // The timed runs ignore exit codes, so this is where a tool that stops early or misjudges its
  // input is caught before its times count.
  if (run({tallyscan}, big, null).status != 0 || run({tallyscan}, shifted, null).status != 1) {
    fprintf(stderr, "tallyscan gave the wrong verdict on the benchmark inputs\n");
    return 2;
  }

  printf("clean 1 GiB capture, median of %d interleaved runs each\n", runs);
  auto [t_scan, t_cat] = interleaved(runs, {tallyscan}, big, {"cat", big}, "", null);
  // 1.073741824 is 2^30 bytes in units of 10^9, so 0.5 s prints as 2.15 GB/s.
  printf("  tallyscan < file:         %.3f s (%.2f GB/s)\n", t_scan, 1.073741824 / t_scan);
  printf("  cat file > /dev/null:     %.3f s (%.2f GB/s)\n", t_cat, 1.073741824 / t_cat);
  printf("  ratio tallyscan / cat:    %.3f (target at most 1.30)\n", t_scan / t_cat);
  ok &= verdict("clean scan at the speed of reading", t_scan / t_cat <= 1.30);
  // What checking every word costs over reading them and nothing else.
  auto [t_scan2, t_read] = interleaved(runs, {tallyscan}, big, {read_loop}, big, null);
  printf("  for reference, a read() loop alone: %.3f s, tallyscan %.3f times that\n", t_read,
         t_scan2 / t_read);
  auto [t_plain, t_read2] = interleaved(runs, {baseline}, big, {read_loop}, big, null);
  printf("  for reference, word-by-word loop: %.3f s, %.2f times the read() loop (%.3f s)\n",
         t_plain, t_plain / t_read2, t_read2);

  printf("the same through a pipe, median of %d interleaved runs each\n", runs);
  // The time covers the shell and both ends of the pipe. The single quotes keep paths with spaces
  // in one piece.
  auto [t_pipe, t_pipe_cat] =
      interleaved(runs, {"sh", "-c", "cat '" + big + "' | '" + tallyscan + "'"}, "",
                  {"sh", "-c", "cat '" + big + "' | cat"}, "", null);
  printf("  cat file | tallyscan:     %.3f s\n", t_pipe);
  printf("  cat file | cat:           %.3f s\n", t_pipe_cat);
  printf("  ratio:                    %.3f (target at most 0.85)\n", t_pipe / t_pipe_cat);
  ok &= verdict("pipe input read in large pieces", t_pipe / t_pipe_cat <= 0.85);

  printf("64 MiB in which every word fails, report to /dev/null, median of %d runs each\n", runs);
  const std::string report = dir + "/report.txt";
  // Untimed; it leaves the report text that `cat` reads in the next comparison, so it has to come
  // first.
  run({tallyscan}, shifted, report);
  auto [t_fail, t_report_cat] = interleaved(runs, {tallyscan}, shifted, {"cat", report}, "", null);
  printf("  tallyscan (summary included): %.3f s\n", t_fail);
  printf("  cat of the same report text:  %.3f s\n", t_report_cat);
  printf("  ratio tallyscan / cat:        %.3f (target at most 1.80)\n", t_fail / t_report_cat);
  ok &= verdict("failing words reported at the speed of writing", t_fail / t_report_cat <= 1.80);
  auto [t_fail2, t_printf] = interleaved(runs, {tallyscan}, shifted, {baseline}, shifted, null);
  printf("  for reference, printf per line: %.3f s, %.2f times tallyscan (%.3f s)\n", t_printf,
         t_printf / t_fail2, t_fail2);
  // Three runs whatever RUNS says, written to a second file so that the report itself stays
  // intact.
  auto [t_fail_f, t_printf_f] = interleaved(3, {tallyscan}, shifted, {baseline}, shifted, report + ".2");
  printf("  for reference, report to a file: tallyscan %.3f s, printf %.3f s, speed-up %.2f\n",
         t_fail_f, t_printf_f, t_printf_f / t_fail_f);
  unlink(report.c_str());
  unlink((report + ".2").c_str());

  // The inputs differ by a factor of 1024, so a program that kept its input in memory would show a
  // difference near 1 GiB.
  long rss_big = run({tallyscan}, big, null).maxrss_kib;
  long rss_small = run({tallyscan}, small, null).maxrss_kib;
  printf("peak resident memory\n");
  printf("  1 GiB: %ld KiB, 1 MiB: %ld KiB, difference %ld KiB (target at most 1024)\n",
         rss_big, rss_small, rss_big - rss_small);
  ok &= verdict("constant memory", rss_big - rss_small <= 1024);

  unlink(big.c_str());
  unlink(small.c_str());
  unlink(shifted.c_str());
  // Only the verdicts decide the exit code; the figures printed for reference do not.
  return ok ? 0 : 1;
}
