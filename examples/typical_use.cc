// Opens the first board, asks it a vendor request, and reads a megabyte of
// its input stream: what every program on the library does.
#include <quarn/fusb.h>
#include <quarn/quarn_prims.h>

#include <cstdio>
#include <memory>
#include <vector>

int main()
{
  libusb_context* ctx = nullptr;
  quarn_one_time_init(&ctx);                                // 1. the libusb context
  libusb_device* dev = quarn_find_device(0, false, ctx);    // 2. the first board
  libusb_device_handle* udh = dev ? quarn_open_interface(dev, 0, 0) : nullptr;  // 3. claimed
  if (!udh) {
    fprintf(stderr, "no board to open\n");
    quarn_deinit(ctx);
    return 1;
  }
  unsigned char answer[4];
  int n = write_cmd(udh, 0x81, 0, 0, answer, sizeof answer);  // 4. a vendor IN request
  if (n < 0)
    fprintf(stderr, "request 0x81 failed: %d\n", n);
  else
    printf("request 0x81 answered %d bytes, the first 0x%02x\n", n, n > 0 ? answer[0] : 0);
  int status = 1;
  {
    std::unique_ptr<fusb_devhandle> fdev(fusb_sysconfig::make_devhandle(udh, ctx));  // 5.
    int block = fusb_sysconfig::default_block_size();
    std::unique_ptr<fusb_ephandle> ep(fdev->make_ephandle(
        6, true, block, fusb_sysconfig::default_buffer_size() / block));
    if (ep && ep->start()) {                                // 6. the input stream
      std::vector<unsigned char> buf(1 << 20);
      size_t got = 0;
      while (got < buf.size()) {
        int r = ep->read(buf.data() + got, static_cast<int>(buf.size() - got));
        if (r <= 0)
          break;  // -1: failed; 0: nothing for a second
        got += static_cast<size_t>(r);
      }
      printf("read %zu bytes, %llu overruns\n", got,
             static_cast<unsigned long long>(fusb_sysconfig::stream_gaps(ep.get()).count));
      ep->stop();
      status = got == buf.size() ? 0 : 1;
    }
  }                                                         // the streams go first
  quarn_close_interface(udh);                               // 7. close, then the context
  quarn_deinit(ctx);
  return status;
}
