/* Preloaded into the programs of a run to halt the run where a power cut is to come. Every
   rename onto a path under DKT_CUT_UNDER, in any process of the run, takes the next number from
   the counter file DKT_CUT_COUNTER; the one numbered DKT_CUT_AT is not made: its process creates
   "<counter>.stopped", writes its pid and a newline there, and waits to be killed. DKT_CUT_AT 0
   only counts. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

/* Whether `path`, taken from `dirfd`, lies under the folder the counting is for. */
static int under_cut_folder(int dirfd, const char* path) {
  const char* folder = getenv("DKT_CUT_UNDER");
  if (!folder || !*folder) return 0;
  char full[PATH_MAX * 2];
  if (path[0] == '/') {
    snprintf(full, sizeof full, "%s", path);
  } else {
    char base[PATH_MAX];
    char link[64];
    ssize_t n;
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return 0;
      n = (ssize_t)strlen(base);
    } else {
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      n = readlink(link, base, sizeof base - 1);
      if (n < 0) return 0;
    }
    base[n] = '\0';
    snprintf(full, sizeof full, "%s/%s", base, path);
  }
  size_t len = strlen(folder);
  return strncmp(full, folder, len) == 0 && (full[len] == '/' || full[len] == '\0');
}

/* Counts this rename; halts the process for good when it is the one to stop before. */
static void count_rename(int dirfd, const char* path) {
  const char* counter = getenv("DKT_CUT_COUNTER");
  const char* at_text = getenv("DKT_CUT_AT");
  if (!counter || !at_text || !under_cut_folder(dirfd, path)) return;
  int fd = open(counter, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  flock(fd, LOCK_EX);
  char text[32] = {0};
  ssize_t got = pread(fd, text, sizeof text - 1, 0);
  long number = (got > 0 ? strtol(text, NULL, 10) : 0) + 1;
  int len = snprintf(text, sizeof text, "%ld\n", number);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)len, 0) != len) number = -1;
  flock(fd, LOCK_UN);
  close(fd);
  if (number != strtol(at_text, NULL, 10)) return;
  char stopped[PATH_MAX];
  snprintf(stopped, sizeof stopped, "%s.stopped", counter);
  int told = open(stopped, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (told >= 0) {
    char pid[32];
    int n = snprintf(pid, sizeof pid, "%ld\n", (long)getpid());
    ssize_t written = write(told, pid, (size_t)n);
    (void)written;
    close(told);
  }
  for (;;) pause();
}

int rename(const char* from, const char* to) {
  static int (*real)(const char*, const char*);
  count_rename(AT_FDCWD, to);
  if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static int (*real)(int, const char*, int, const char*);
  count_rename(to_dir, to);
  if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  static int (*real)(int, const char*, int, const char*, unsigned);
  count_rename(to_dir, to);
  if (!real) *(void**)(&real) = dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}
