/* Baseline for bench/tallyscan: reading standard input and nothing else,
 * in the pieces tallyscan reads (65536 words). */
#include <stdint.h>
#include <unistd.h>

int main(void)
{
  static uint16_t buf[65536];
  while (read(0, buf, sizeof(buf)) > 0)
    ;
  return 0;
}
