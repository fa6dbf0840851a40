/* Baseline for bench/tallyscan: the checker written the plain way, one
 * check and (when it fails) one printf call per word. */
#include <stdint.h>
#include <stdio.h>

int main(void)
{
  static uint16_t buf[65536];
  unsigned counter = 0;
  uint64_t offset = 0;
  int ok = 1;
  size_t n;
  while ((n = fread(buf, 2, 65536, stdin)) > 0) {
    for (size_t i = 0; i < n; i++) {
      unsigned v = buf[i];
      if ((v & 0xfff) != counter) {
        printf("%08llx: expected 0x%04x, got 0x%04x\n", (unsigned long long)offset, counter, v & 0xfff);
        ok = 0;
      } else if (((v >> 12) ^ v) & 0xf) {
        printf("%08llx: bad high bits 0x%04x\n", (unsigned long long)offset, v);
        ok = 0;
      }
      counter = (counter + 1) & 0xfff;
      offset++;
    }
  }
  return ok ? 0 : 1;
}
