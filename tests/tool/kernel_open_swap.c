// SPDX-License-Identifier: MIT
// Preloaded into a host of the module (LD_PRELOAD), this KernelOpenFile hands
// one open of a watched file another file instead: what a host meets when the
// file it described is replaced before the module opens it again. The host's
// own opens and the module's go through it alike.
//
//   WPG_SWAP_WATCH  the watched file, known by what it is, whatever name
//                   opens it (a /proc name of a descriptor included)
//   WPG_SWAP_OTHER  the file that open gets
//   WPG_SWAP_AT     which open of the watched file, counted from 1 (default 2)
//   WPG_SWAP_HOW    "open" (the default): that open opens the other file;
//                   "rename": it renames the other file over the watched one
//                   and then opens the name it was asked for, as a copy put
//                   in place by rename just before the open would;
//                   "rewrite": it writes the other file's bytes over the
//                   watched file's, in place, and then opens that name
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kernel_services.h"

typedef KernelFile (*OpenOperation)(const KernelChar16*, int32_t, int32_t);
typedef int32_t (*CloseOperation)(KernelFile);

static atomic_int watchedOpens;

// The kernel the host loaded: a program's own libraries are found after this
// one, an extension's (loaded with RTLD_LOCAL) only through their handle.
static void* kernelOperation(const char* name) {
    void* operation = dlsym(RTLD_NEXT, name);
    if (operation != NULL) return operation;
    void* kernel = dlopen(WPG_KERNEL_SONAME, RTLD_LAZY | RTLD_NOLOAD);
    return kernel == NULL ? NULL : dlsym(kernel, name);
}

static void fail(const char* what) {
    perror(what);
    abort();
}

static void copyOver(const char* from, const char* to) {
    char bytes[65536];
    ssize_t n;
    const int in = open(from, O_RDONLY), out = open(to, O_WRONLY | O_TRUNC);
    if (in < 0 || out < 0) fail("kernel_open_swap: open");
    while ((n = read(in, bytes, sizeof bytes)) > 0) {
        if (write(out, bytes, (size_t)n) != n) fail("kernel_open_swap: write");
    }
    close(in);
    close(out);
}

static int isWatched(KernelFile file, const char* watched) {
    struct stat opened, named;
    return fstat(file, &opened) == 0 && stat(watched, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

KernelFile KernelOpenFile(const KernelChar16* path, int32_t flags, int32_t permission) {
    OpenOperation kernelOpen = (OpenOperation)kernelOperation("KernelOpenFile");
    CloseOperation kernelClose = (CloseOperation)kernelOperation("KernelCloseFile");
    if (kernelOpen == NULL || kernelClose == NULL) {
        fprintf(stderr, "kernel_open_swap: no kernel to pass the open on to\n");
        abort();
    }
    const KernelFile file = kernelOpen(path, flags, permission);
    const char* watched = getenv("WPG_SWAP_WATCH");
    const char* other = getenv("WPG_SWAP_OTHER");
    if (file == NoKernelFile || watched == NULL || other == NULL || !isWatched(file, watched)) return file;
    const char* at = getenv("WPG_SWAP_AT");
    if (atomic_fetch_add(&watchedOpens, 1) + 1 != (at != NULL ? atoi(at) : 2)) return file;
    kernelClose(file);
    const char* how = getenv("WPG_SWAP_HOW");
    if (how != NULL && strcmp(how, "rename") == 0) {
        if (rename(other, watched) != 0) fail("kernel_open_swap: rename");
        return kernelOpen(path, flags, permission);
    }
    if (how != NULL && strcmp(how, "rewrite") == 0) {
        copyOver(other, watched);
        return kernelOpen(path, flags, permission);
    }
    KernelChar16 otherPath[4096];
    size_t i = 0;
    for (; other[i] != 0 && i + 1 < sizeof otherPath / sizeof otherPath[0]; ++i) otherPath[i] = (unsigned char)other[i];
    otherPath[i] = 0;
    return kernelOpen(otherPath, flags, permission);
}
