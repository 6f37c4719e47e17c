/* The client library alone, used as the GlusterFS node uses it: one volume
 * instance through the daemon's socket, a file created, written and read
 * back synchronously and asynchronously, closed and removed, the instance
 * finalised. No moxfs code runs here.
 *
 * scripts/leakcheck.sh --prove-suppressions runs it under memcheck with the
 * suppressions of scripts/leakcheck.supp: every suppression must be used
 * here too, which proves that what it hides in the library's run is a
 * fault of GlusterFS and not of moxfs.
 *
 *   gfapi_only VOLUME PATH      (PATH: a scratch file name in the volume)
 *
 * Exit status 0 when every call did what it should, 1 otherwise. */
#include <errno.h>
#include <fcntl.h>
#include <glusterfs/api/glfs.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t done_cond = PTHREAD_COND_INITIALIZER;
static int done;           /* guarded by lock */
static ssize_t done_result; /* guarded by lock */

/* Runs on a client-library thread: records the result and wakes main. */
static void io_done(glfs_fd_t *fd, ssize_t ret, struct glfs_stat *pre, struct glfs_stat *post, void *data) {
  (void)fd, (void)pre, (void)post, (void)data;
  pthread_mutex_lock(&lock);
  done = 1;
  done_result = ret;
  pthread_cond_signal(&done_cond);
  pthread_mutex_unlock(&lock);
}

static ssize_t wait_done(void) {
  pthread_mutex_lock(&lock);
  while (!done) pthread_cond_wait(&done_cond, &lock);
  done = 0;
  ssize_t r = done_result;
  pthread_mutex_unlock(&lock);
  return r;
}

static int fail(const char *what) {
  fprintf(stderr, "gfapi_only: %s: %s\n", what, strerror(errno));
  return 1;
}

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gfapi_only VOLUME PATH\n");
    return 2;
  }
  const char *path = argv[2];
  glfs_t *fs = glfs_new(argv[1]);
  if (!fs) return fail("glfs_new");
  if (glfs_set_volfile_server(fs, "unix", "/var/run/glusterd.socket", 0) < 0) return fail("glfs_set_volfile_server");
  if (glfs_set_logging(fs, "/dev/null", 7) < 0) return fail("glfs_set_logging");
  if (glfs_init(fs) < 0) return fail("glfs_init");

  int bad = 0;
  char out[8192], in[8192];
  memset(out, 'g', sizeof out);
  glfs_fd_t *fd = glfs_creat(fs, path, O_RDWR | O_TRUNC, 0600);
  if (!fd) {
    bad = fail("glfs_creat");
  } else {
    struct stat st;
    if (glfs_fstat(fd, &st) < 0) bad = fail("glfs_fstat");
    if (glfs_pwrite(fd, out, sizeof out, 0, 0, NULL, NULL) != (ssize_t)sizeof out) bad = fail("glfs_pwrite");
    if (glfs_pwrite_async(fd, out, sizeof out, sizeof out, 0, io_done, NULL) < 0 || wait_done() != (ssize_t)sizeof out)
      bad = fail("glfs_pwrite_async");
    if (glfs_pread(fd, in, sizeof in, 0, 0, NULL) != (ssize_t)sizeof in) bad = fail("glfs_pread");
    if (glfs_pread_async(fd, in, sizeof in, sizeof out, 0, io_done, NULL) < 0 || wait_done() != (ssize_t)sizeof in)
      bad = fail("glfs_pread_async");
    if (memcmp(in, out, sizeof in) != 0) {
      fprintf(stderr, "gfapi_only: read back other bytes\n");
      bad = 1;
    }
    if (glfs_close(fd) < 0) bad = fail("glfs_close");
    if (glfs_unlink(fs, path) < 0) bad = fail("glfs_unlink");
  }
  if (glfs_fini(fs) < 0) bad = fail("glfs_fini");
  printf("gfapi_only: %s\n", bad ? "FAILED" : "done");
  return bad;
}
