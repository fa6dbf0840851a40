// Memory the library keeps on purpose until the process ends: the leak
// checker of a sanitizer build is told, so that it reports real leaks only.
#ifndef INCLUDED_KEEP_FOR_GOOD_H
#define INCLUDED_KEEP_FOR_GOOD_H

#if defined(__SANITIZE_ADDRESS__)
extern "C" void __lsan_ignore_object(const void* p);
#endif

inline void keep_for_good(const void* p)
{
#if defined(__SANITIZE_ADDRESS__)
  __lsan_ignore_object(p);
#else
  (void)p;
#endif
}

#endif
