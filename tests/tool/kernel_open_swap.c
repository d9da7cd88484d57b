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
//   WPG_SWAP_RENAME set: that open renames the other file over the watched
//                   one first and then opens the name it was asked for, as a
//                   copy put in place by rename just before the open would
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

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

static int isWatched(KernelFile file, const char* watched) {
    struct stat opened, named;
    return fstat(file, &opened) == 0 && stat(watched, &named) == 0 && opened.st_dev == named.st_dev &&
           opened.st_ino == named.st_ino;
}

KernelFile KernelOpenFile(const KernelChar16* path, int32_t flags, int32_t permission) {
    OpenOperation open = (OpenOperation)kernelOperation("KernelOpenFile");
    CloseOperation close = (CloseOperation)kernelOperation("KernelCloseFile");
    if (open == NULL || close == NULL) {
        fprintf(stderr, "kernel_open_swap: no kernel to pass the open on to\n");
        abort();
    }
    const KernelFile file = open(path, flags, permission);
    const char* watched = getenv("WPG_SWAP_WATCH");
    const char* other = getenv("WPG_SWAP_OTHER");
    if (file == NoKernelFile || watched == NULL || other == NULL || !isWatched(file, watched)) return file;
    const char* at = getenv("WPG_SWAP_AT");
    if (atomic_fetch_add(&watchedOpens, 1) + 1 != (at != NULL ? atoi(at) : 2)) return file;
    close(file);
    if (getenv("WPG_SWAP_RENAME") != NULL) {
        if (rename(other, watched) != 0) {
            perror("kernel_open_swap: rename");
            abort();
        }
        return open(path, flags, permission);
    }
    KernelChar16 otherPath[4096];
    size_t i = 0;
    for (; other[i] != 0 && i + 1 < sizeof otherPath / sizeof otherPath[0]; ++i) otherPath[i] = (unsigned char)other[i];
    otherPath[i] = 0;
    return open(otherPath, flags, permission);
}
