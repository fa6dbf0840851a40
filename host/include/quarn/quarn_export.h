/**
 * @file
 * The mark of libquarn's exported API.  The library is built with hidden
 * visibility: only what carries QUARN_API is part of its ABI.
 */
#ifndef INCLUDED_QUARN_QUARN_EXPORT_H
#define INCLUDED_QUARN_QUARN_EXPORT_H

/** Marks a function or class as exported by libquarn. */
#define QUARN_API __attribute__((visibility("default")))

#endif
