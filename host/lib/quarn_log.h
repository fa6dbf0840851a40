// The library's messages, through the handler that the program set.
#ifndef INCLUDED_QUARN_LOG_H
#define INCLUDED_QUARN_LOG_H

#include <quarn/quarn_log.h>

// One message: printf's format, without the last newline.
void quarn_log(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#endif
