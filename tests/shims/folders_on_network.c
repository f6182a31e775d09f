/* Preloaded into a program to stand its data folder on a network file system as NFS is, where
   each process is a computer of its own: a lock on a folder is taken in that computer's kernel
   alone, so it never waits for another, while a lock on a file is the next library's (preload
   locks_want_writing after this one for the server's, which wants a file open for writing);
   statfs names NFS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>

int flock(int fd, int operation) {
  static int (*next_flock)(int, int);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if (!next_flock) *(void**)(&next_flock) = dlsym(RTLD_NEXT, "flock");
  return next_flock(fd, operation);
}

int fstatfs(int fd, struct statfs* buf) {
  static int (*real_fstatfs)(int, struct statfs*);
  if (!real_fstatfs) *(void**)(&real_fstatfs) = dlsym(RTLD_NEXT, "fstatfs");
  const int answer = real_fstatfs(fd, buf);
  if (answer == 0) buf->f_type = NFS_SUPER_MAGIC;
  return answer;
}
