// Receives from board 0 through the fast-USB back end, and with "duplex"
// transmits to it from a second thread at the same time, for bench/rate.
//   duplex_rate rx|duplex BYTES [BLOCK_SIZE] [NBLOCKS]   (defaults 16384, 64)
// Exits 1 when a stream failed; whether the board lost data or ran dry is
// the board's report (quarn_emu's lines at its end).

#include "board_zero.h"

#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv)
{
  if (argc < 3 || (strcmp(argv[1], "rx") != 0 && strcmp(argv[1], "duplex") != 0)) {
    fprintf(stderr, "usage: duplex_rate rx|duplex BYTES [BLOCK_SIZE] [NBLOCKS]\n");
    return 2;
  }
  const bool duplex = strcmp(argv[1], "duplex") == 0;
  const uint64_t total = strtoull(argv[2], nullptr, 10);
  const int bs = argc > 3 ? atoi(argv[3]) : 16384;
  const int nblocks = argc > 4 ? atoi(argv[4]) : 64;
  quarn_board b;
  if (!open_board_zero(b))
    return 3;
  int status = 0;
  {
    fusb_devhandle* d = b.fusb();
    std::unique_ptr<fusb_ephandle> rx(d->make_ephandle(6, true, bs, nblocks));
    std::unique_ptr<fusb_ephandle> tx(duplex ? d->make_ephandle(2, false, bs, nblocks) : nullptr);
    if (!rx || !rx->start() || (duplex && (!tx || !tx->start())))
      return 4;
    std::thread sender;
    bool sent = true;
    if (duplex) {
      sender = std::thread([&] {
        std::vector<unsigned char> out(1 << 16);
        for (size_t i = 0; i < out.size(); i++)
          out[i] = static_cast<unsigned char>(i * 7);
        for (uint64_t at = 0; at < total;) {
          int w = tx->write(out.data(), static_cast<int>(std::min<uint64_t>(out.size(), total - at)));
          if (w <= 0) {
            sent = false;
            return;
          }
          at += static_cast<uint64_t>(w);
        }
        tx->wait_for_completion();
      });
    }
    std::vector<unsigned char> buf(1 << 16);
    for (uint64_t got = 0; got < total;) {
      int r = rx->read(buf.data(), static_cast<int>(std::min<uint64_t>(buf.size(), total - got)));
      if (r <= 0) {
        status = 1;
        break;
      }
      got += static_cast<uint64_t>(r);
    }
    if (sender.joinable())
      sender.join();
    if (!sent)
      status = 1;
  }
  return status;
}
