#pragma once

// The real kernel as a test oracle: boots Debian's kernel under qemu (TCG)
// with a file-system image as its disk, through testing/guest-vm.sh, to
// fill it from a tar, crash-stop it with committed transactions left in its
// journal, let the kernel replay it, or list its files. Every failure of the
// guest, or a missing kernel, qemu or busybox, fails the calling test.

#include <string>
#include <vector>

namespace Testing {

// One file as the guest's stat and sha256sum see it.
struct GuestFile {
  std::string kind;  // stat's %F: "regular file", "directory", "symbolic link", ...
  unsigned long long links = 0;
  unsigned long long size = 0;
  unsigned long long inode = 0;
  std::string path;    // relative to the volume's root, "." for the root
  std::string sha256;  // regular files only
};

class GuestVm {
 public:
  // Where the extracted kernel and the initramfs are kept: $KESTROM_GUEST_CACHE,
  // or guest-cache in the build directory (the first folder above the
  // working directory that holds CMakeCache.txt).
  static std::string CacheDir();

  // Modes of testing/guest-vm.sh: "fill", "crash", "mount", "list". False,
  // with a test failure that says why, when the guest did not finish.
  static bool Run(const std::string& fsType, const std::string& image, const std::string& mode,
                  const std::string& tar = "", std::string* answer = nullptr);
  // Every file of the volume, sorted by path; empty (and a failure) when
  // the guest did not finish.
  static std::vector<GuestFile> List(const std::string& fsType, const std::string& image);
};

}  // namespace Testing
