// SPDX-License-Identifier: MIT
// The read window that every file the kernel opens gets, on every platform.
// A scan reads a record's type and length a byte or a word at a time and
// seeks past its data, so a file of many small records would cost a system
// call per field. read_window.cpp holds the window and the kernel's reads and
// seeks through it; the platform's part opens, writes and closes, and makes
// the descriptor calls under the window.
#ifndef WPG_READ_WINDOW_H
#define WPG_READ_WINDOW_H

#include <cstddef>
#include <cstdint>

// The descriptor calls under the window, one system call each: whence is
// SEEK_SET, SEEK_CUR or SEEK_END (0, 1, 2 on every platform). A read gives up
// to count bytes, 0 at the end of the file and -1 on an error, an interrupted
// one retried; a seek gives the new offset, -1 on an error. Defined by
// qmkrnu_posix.cpp and qmkrnu_win32.cpp.
int64_t readDescriptor(int fd, void* buffer, size_t count);
int64_t seekDescriptor(int fd, int64_t offset, int whence);

// A file opened by the kernel gets a window; one without (out of memory, a
// descriptor beyond the table, or opened elsewhere) works as well, only with
// a system call per read. Detach before the descriptor is closed, so that a
// descriptor number reused by another thread's open never meets this file's
// window.
void attachWindow(int fd);
void detachWindow(int fd);

// Before a write: puts the descriptor's offset back at the logical position
// and empties the window; false when that seek fails.
bool leaveWindowForWrite(int fd);

#endif
