/* Preloaded into sgdisk and sfdisk when every disk they are given is an
 * image file (testing/tool_shims/table_tool). After each write sgdisk syncs
 * every file system of the machine and then sleeps a second before it asks
 * the kernel to read the table again; sfdisk sleeps a quarter of a second
 * first and syncs after. An image file has no table for the kernel to read
 * again: hundreds of tables made so, that much idle wall time and a
 * machine-wide flush each. The bytes they write, their own fsync of the
 * image and their messages stay as they are; only those calls return at
 * once. */
#include <time.h>
#include <unistd.h>

unsigned int sleep(unsigned int seconds) {
  (void)seconds;
  return 0;
}

int usleep(useconds_t microseconds) {
  (void)microseconds;
  return 0;
}

int nanosleep(const struct timespec* wait, struct timespec* left) {
  (void)wait;
  if (left != NULL) {
    left->tv_sec = 0;
    left->tv_nsec = 0;
  }
  return 0;
}

void sync(void) {}
