/* Preloaded into a program to stand its data folder on a network file system as NFS is, where
   each process is a computer of its own: a lock on a folder is taken in that computer's kernel
   alone, so it never waits for another; a lock on a file is taken at the server, only on a
   file open for writing; statfs names NFS. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>

int flock(int fd, int operation) {
  static int (*real_flock)(int, int);
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  if ((operation & LOCK_EX) && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) {
    errno = EBADF;
    return -1;
  }
  if (!real_flock) *(void**)(&real_flock) = dlsym(RTLD_NEXT, "flock");
  return real_flock(fd, operation);
}

int fstatfs(int fd, struct statfs* buf) {
  static int (*real_fstatfs)(int, struct statfs*);
  if (!real_fstatfs) *(void**)(&real_fstatfs) = dlsym(RTLD_NEXT, "fstatfs");
  const int answer = real_fstatfs(fd, buf);
  if (answer == 0) buf->f_type = NFS_SUPER_MAGIC;
  return answer;
}
