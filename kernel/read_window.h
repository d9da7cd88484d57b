// SPDX-License-Identifier: MIT
// The read window that every file the kernel opens gets, on every platform.
// A scan reads a record's type and length a byte or a word at a time and
// seeks past its data, so a file of many small records would cost a system
// call per field. read_window.cpp holds the window and the kernel's reads and
// seeks through it; the platform's part opens, writes and closes, and makes
// the descriptor calls under the window (qmkrnu_platform.h).
#ifndef WPG_READ_WINDOW_H
#define WPG_READ_WINDOW_H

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
