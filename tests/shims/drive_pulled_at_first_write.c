/* Preloaded into a program to pull its data folder's drive while it runs, once it has read what
   it reads and before it writes anything: the first temporary file a writer of ours creates
   ("<name>.dkt-<tag>.tmp") first moves the folder DKT_PULLED_FOLDER to DKT_PULLED_TO, so that
   one fails and the writes after it find the folder gone. Every other open is the real one. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int our_temporary(const char* path) {
  const size_t n = strlen(path);
  return strstr(path, ".dkt-") && n > 4 && strcmp(path + n - 4, ".tmp") == 0;
}

static void pull_at_first_temporary(const char* path, int flags) {
  static int pulled;
  const char* folder = getenv("DKT_PULLED_FOLDER");
  const char* to = getenv("DKT_PULLED_TO");
  if (!folder || !to || !(flags & O_CREAT) || !our_temporary(path)) return;
  if (__atomic_exchange_n(&pulled, 1, __ATOMIC_SEQ_CST)) return;
  if (rename(folder, to) != 0) perror("drive_pulled_at_first_write");
}

static int open_as(const char* name, const char* path, int flags, va_list args) {
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
  int (*real_open)(const char*, int, ...);
  *(void**)(&real_open) = dlsym(RTLD_NEXT, name);
  pull_at_first_temporary(path, flags);
  return real_open(path, flags, mode);
}

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_as("open", path, flags, args);
  va_end(args);
  return fd;
}

int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const int fd = open_as("open64", path, flags, args);
  va_end(args);
  return fd;
}
