#pragma once

// The real kernel as a test oracle: boots Debian's kernel under qemu (TCG)
// with a file-system image as its disk, through testing/guest-vm.sh, to
// fill it from a tar, crash-stop it with committed transactions left in its
// journal, let the kernel replay it, or list its files. Every failure of the
// guest, or a missing kernel, qemu or busybox, fails the calling test.
//
// A test that boots a guest has "Guest" in its suite's or its own name: the
// build labels it `guest` (ctest -L guest), bounds it by
// KESTROM_GUEST_TIMEOUT and starts it early. A boot costs tens of seconds
// under TCG: boot only where the kernel's view is what is tested, and keep a
// volume the guest filled for several tests under CacheDir() (made once per
// build directory, under a lock, as the JFS and ReiserFS resize sources are).

#include <map>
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
  std::string target;  // symbolic links only: what readlink prints
};

class GuestVm {
 public:
  // Where the extracted kernel and the initramfs are kept: $KESTROM_GUEST_CACHE,
  // or guest-cache in the build directory (the first folder above the
  // working directory that holds CMakeCache.txt).
  static std::string CacheDir();

  // Modes of testing/guest-vm.sh: "fill", "fill-list", "crash", "crash-list", "mount", "list",
  // "fill-mount" (the first volume filled, the others mounted) and
  // "grub-setup" (grub-bios-setup on a whole disk; `fsType` "ext4@2" names its
  // partition 2). `fsType` may end in mount options ("hfsplus:force"); for
  // "fill", "fill-list", "mount", "fill-mount" and "list", `image` may name
  // several volumes, comma-separated, each "[SECTOR:]PATH" with its disk's
  // sector size: one boot does each in turn (a listing of each after a line
  // "V<tab>N"). False, with a test failure that says why, when the guest
  // did not finish.
  static bool Run(const std::string& fsType, const std::string& image, const std::string& mode,
                  const std::string& tar = "", std::string* answer = nullptr);
  // Every file of the volume, sorted by path; empty (and a failure) when
  // the guest did not finish.
  static std::vector<GuestFile> List(const std::string& fsType, const std::string& image);
  // Lists each of `images` (at most nine) as List does, in one boot: their
  // listings in the same order. Empty listings (and a failure) when the
  // guest did not finish.
  static std::vector<std::vector<GuestFile>> ListEach(const std::string& fsType,
                                                      const std::vector<std::string>& images);
  // Lists partitions `parts` of the whole disk `image` as List does, in one
  // boot: partition number -> its files. Empty (and a failure) when the
  // guest did not finish.
  static std::map<unsigned int, std::vector<GuestFile>> ListPartitions(const std::string& fsType,
                                                                       const std::string& image,
                                                                       const std::vector<unsigned int>& parts);
  // Fills the volume from `tar` as "fill" does and lists it as List does,
  // in one boot.
  static std::vector<GuestFile> FillAndList(const std::string& fsType, const std::string& image,
                                            const std::string& tar);
  // Fills each of `images` (at most nine) from `tar` and lists it as
  // FillAndList does, all in one boot: their listings in the same order.
  static std::vector<std::vector<GuestFile>> FillAndListEach(const std::string& fsType,
                                                             const std::vector<std::string>& images,
                                                             const std::string& tar);
  // Extracts `tar`, fsyncs every file and directory, lists the volume as
  // List does and stops without unmounting, in one boot: the listing is
  // what a replay of the journal must give back.
  static std::vector<GuestFile> CrashAndList(const std::string& fsType, const std::string& image,
                                             const std::string& tar);
  // Fills the volume from `tar` and unmounts it, then mounts it again,
  // extracts `lateTar` and crash-stops as "crash" does, in one boot: a
  // clean volume whose journal holds only the late tar's transactions.
  static bool FillThenCrash(const std::string& fsType, const std::string& image, const std::string& tar,
                            const std::string& lateTar);

  // The folder (under CacheDir(), made once) that holds Debian's kernel as
  // "vmlinuz" and the marker initramfs as "marker-initrd.gz", for disks that
  // boot through their own boot loader. Empty, with a failure, when it
  // cannot be made.
  static std::string MarkerDir();
  // Boots `image` from its own boot code ("bios": SeaBIOS, "ovmf": UEFI) on
  // a snapshot, for at most `seconds` of the emulator's CPU time (a loaded
  // machine slows the guest's wall time, not its work; guest-vm.sh's watch
  // also ends a guest whose console stays silent for ten minutes). True
  // when the marker initramfs ran; `cmdline` is then the kernel command
  // line it printed. A qemu that cannot start fails the test. `checks`
  // gets the lines of the marker initramfs's check mode (a root= on the
  // command line), also when the marker did not appear: "root SPEC DEVICE
  // ROLE", "mount DIR DEVICE ROLE", "swap SPEC DEVICE", "resume SPEC
  // DEVICE", "FAIL WHAT".
  static bool Boot(const std::string& image, const std::string& firmware = "bios", std::string* cmdline = nullptr,
                   unsigned int seconds = 120, std::vector<std::string>* checks = nullptr);

 private:
  static bool RunScript(const std::string& fsType, const std::string& image, const std::string& mode,
                        const std::string& tar, const std::string& lateTar, std::string* answer);
  static std::vector<GuestFile> ParseListing(const std::string& answer);
  // The listings of `volumes` volumes, each after its line "V<tab>N".
  static std::vector<std::vector<GuestFile>> ParseEach(const std::string& answer, std::size_t volumes);
  static std::string JoinVolumes(const std::vector<std::string>& images);
};

}  // namespace Testing
