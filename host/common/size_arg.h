// Command-line byte counts: a decimal number with an optional K, M or G
// suffix (powers of 1024); 0x for hexadecimal.
#ifndef INCLUDED_SIZE_ARG_H
#define INCLUDED_SIZE_ARG_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>

// False unless all of `s` is such a count that fits 64 bits.
inline bool parse_size(const char* s, uint64_t* out)
{
  if (*s < '0' || *s > '9')
    return false;
  char* end;
  errno = 0;
  bool hex = s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
  unsigned long long v = strtoull(s, &end, hex ? 16 : 10);
  if (errno != 0)
    return false;
  unsigned shift = 0;
  switch (*end) {
  case 'K': case 'k': shift = 10; end++; break;
  case 'M': case 'm': shift = 20; end++; break;
  case 'G': case 'g': shift = 30; end++; break;
  default: break;
  }
  if (*end != '\0' || (shift && v > (UINT64_MAX >> shift)))
    return false;
  *out = static_cast<uint64_t>(v) << shift;
  return true;
}

#endif
