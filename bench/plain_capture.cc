// A plain libusb asynchronous loop receiving from board 0's endpoint 6 and
// writing each transfer's bytes to OUTPUT (or throwing them away): what
// bench/rate holds quarn_capture against.
// Usage: plain_capture BYTES [BLOCK_SIZE] [NBLOCKS] [OUTPUT]   (defaults:
// the fast-USB defaults, 4096 bytes times 256; no output)

#include "board_zero.h"
#include "plain_loop.h"

#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

int main(int argc, char** argv)
{
  if (argc < 2) {
    fprintf(stderr, "usage: plain_capture BYTES [BLOCK_SIZE] [NBLOCKS] [OUTPUT]\n");
    return 2;
  }
  uint64_t total = strtoull(argv[1], nullptr, 10);
  int bs = argc > 2 ? atoi(argv[2]) : fusb_sysconfig::default_block_size();
  int nblocks = argc > 3 ? atoi(argv[3]) : fusb_sysconfig::default_buffer_size() / bs;
  int out = -1;
  if (argc > 4 && (out = open(argv[4], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) < 0) {
    perror(argv[4]);
    return 2;
  }
  quarn_board b;
  if (!open_board_zero(b))
    return 3;
  int64_t got = plain_loop::receive(b.handle(), b.context(), 6, total, bs, nblocks, out);
  b.close();
  if (out >= 0)
    close(out);
  fprintf(stderr, "plain_capture: %lld bytes\n", static_cast<long long>(got));
  return got < 0 ? 1 : 0;
}
