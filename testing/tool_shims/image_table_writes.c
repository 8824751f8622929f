/* Preloaded into sgdisk when every disk it is given is an image file
 * (testing/tool_shims/sgdisk). After each write sgdisk syncs every file
 * system of the machine and then sleeps a second before it asks the kernel
 * to read the table again, which an image file cannot do anyway: hundreds
 * of tables made so, a second of idle wall time and a machine-wide flush
 * each. The bytes it writes and its own fsync of the image stay as they
 * are; only those two calls do nothing. */
#include <unistd.h>

unsigned int sleep(unsigned int seconds) {
  (void)seconds;
  return 0;
}

void sync(void) {}
