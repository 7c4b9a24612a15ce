// Whole reads and writes at a file offset. pread and pwrite may move fewer
// bytes than asked (a signal, a pipe, a full disk); the files of this system
// are read and written in records and pages that must arrive whole.
#ifndef VZ_IO_IO_H
#define VZ_IO_IO_H

#include <sys/types.h>

#include <cstddef>

// Reads len bytes at off, retrying after interrupts. Returns the number of
// bytes read, short only at the end of the file, or -1 with errno set.
ssize_t pread_full(int fd, void* buf, std::size_t len, off_t off);

// Writes len bytes at off, retrying after interrupts. Returns false with errno
// set (EIO when the system wrote nothing without saying why) on failure.
bool pwrite_full(int fd, const void* buf, std::size_t len, off_t off);

#endif
