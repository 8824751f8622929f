// Restores of a Linux root made with today's defaults that must still boot:
// a BIOS disk whose one partition is a default ext4 or a default XFS root
// (tests/examples/make-root-disk: GRUB 2 in the MBR and its gap, finding
// the root by UUID, Debian's kernel and the marker initramfs on it), backed
// up by kestrom-host and restored plainly, with --fit onto 70% and 150% of
// the disk, and with --partition moving and resizing the root. Each
// restored volume passes its checker and has the size asked for, then the
// disk boots under SeaBIOS (qemu TCG) through its own GRUB into the kernel,
// whose initramfs mounts the root named on the command line and in fstab.
// XFS does not shrink: the 70% restore is refused in words, not booted.
// Every other restore ends 0: the boot repair reads GRUB's configuration
// and fstab on the restored root, ext4 or XFS, before the disk boots.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "testing/cat.h"
#include "tests/host/library/host_test_util.h"

namespace modern_linux_boot_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return "'" + text + "'"; }

const std::string kScripts = KESTROM_EXAMPLES_TESTS_DIR;
const std::string kGuestVm = kScripts + "/../../testing/guest-vm.sh";

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A source disk and its archive, one per file system (SourceFor).
struct Source {
  std::string disk, archive, uuid;
  unsigned long long bytes = 0;  // of its file system
};

struct BootCase {
  const char* fs;
  const char* name;
  unsigned int diskMib;
  // Made before the restore (0: the restore makes it).
  unsigned int targetMib;
  const char* options;
  // The restored volume against the source's: -1 smaller, 0 equal, 1 larger.
  int size;
  // The refusal kestrom-host prints instead of restoring; nothing to boot.
  const char* refused = nullptr;
};

// Partition 1 of `disk` into `out`.
void ExtractFirst(const std::string& disk, const std::string& out) {
  const std::string line = HostTest::Capture("sfdisk -d " + Q(disk) + " | grep '^/' | head -1");
  ASSERT_NE(line.find("start="), std::string::npos) << line;
  const unsigned long long start = std::stoull(line.substr(line.find("start=") + 6));
  const unsigned long long size = std::stoull(line.substr(line.find("size=") + 5));
  ASSERT_EQ(HostTest::Run("dd if=" + Q(disk) + " of=" + Q(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                          std::to_string(start * 512) + " count=" + std::to_string(size * 512) + " status=none"),
            0);
}

// The file system's own size in bytes.
unsigned long long VolumeBytes(const std::string& fs, const std::string& volume) {
  const std::string script =
      fs == std::string("ext4")
          ? "dumpe2fs -h " + Q(volume) + " 2>/dev/null | awk -F: '/^Block count/{b=$2} /^Block size/{s=$2} END{print b*s}'"
          : "xfs_db -r -c 'sb 0' -c 'p dblocks' -c 'p blocksize' " + Q(volume) +
                " | awk '{v[NR]=$3} END{print v[1]*v[2]}'";
  return std::stoull(Testing::Cat("0", HostTest::Capture(script)));
}

class ModernLinuxRestoreGuest : public testing::TestWithParam<BootCase> {
 protected:
  static void SetUpTestSuite() { s_dir = new TempDir; }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
    s_sources.clear();
  }

  // The source disk of `c`'s file system and its archive, made once per
  // build folder under the guest cache: each test here runs in a process of
  // its own, and the restores only read them. Made again when the scripts
  // that make the disk or the tool that backs it up changed.
  static const Source* SourceFor(const BootCase& c) {
    const auto it = s_sources.find(c.fs);
    if (it != s_sources.end()) return &it->second;
    const std::string tool = KESTROM_HOST_TOOL;
    const std::string testing = kScripts + "/../../testing";
    const std::string key = HostTest::Capture("{ echo " + Q(tool) + " " + std::string(c.fs) + " " +
                                              std::to_string(c.diskMib) + "; stat -c '%s %Y' " + Q(tool) + "; cat " +
                                              Q(kScripts + "/make-root-disk") + " " +
                                              Q(testing + "/make-marker-initramfs.sh") + " " +
                                              Q(testing + "/guest-vm.sh") + "; } | sha256sum | cut -c1-16");
    const std::string base = HostTest::GuestCacheDir() + "/made";
    const std::string made = base + "/modern-root-" + c.fs + "-" + key.substr(0, 16);
    std::string out;
    EXPECT_EQ(key.size(), 17u) << key;
    EXPECT_EQ(Shell("mkdir -p " + Q(base) + " && ( flock 9; [ -f " + Q(made + "/ready") + " ] || { rm -rf " +
                        Q(made + ".new") + " && " + Q(kScripts + "/make-root-disk") + " " + Q(made + ".new") + " " +
                        c.fs + " " + std::to_string(c.diskMib) + " " + Q(HostTest::GuestCacheDir()) + " && " +
                        Q(tool) + " backup " + Q(made + ".new/a.kst") + " " + Q(made + ".new/disk.img") + " > " +
                        Q(made + ".new/backup.out") + " 2>&1 && touch " + Q(made + ".new/ready") + " && rm -rf " +
                        Q(made) + " && mv " + Q(made + ".new") + " " + Q(made) + "; } ) 9>" + Q(made + ".lock"),
                    &out),
              0)
        << out << "\nscripts/install-deps lacks grub-pc-bin, qemu-system-x86, e2fsprogs, xfsprogs or busybox-static";
    if (testing::Test::HasFailure()) return nullptr;
    Source s;
    s.disk = made + "/disk.img";
    s.archive = made + "/a.kst";
    s.uuid = HostTest::Capture("cat " + Q(made + "/uuid"));
    while (!s.uuid.empty() && s.uuid.back() == '\n') s.uuid.pop_back();
    const std::string backup = HostTest::Capture("cat " + Q(made + "/backup.out"));
    EXPECT_EQ(backup.find("sector by sector"), std::string::npos) << backup;
    const std::string part = s_dir->Join(std::string(c.fs) + "-part.img");
    ExtractFirst(s.disk, part);
    s.bytes = VolumeBytes(c.fs, part);
    if (testing::Test::HasFailure()) return nullptr;
    return &s_sources.emplace(c.fs, s).first->second;
  }

  static TempDir* s_dir;
  static std::map<std::string, Source> s_sources;
};

TempDir* ModernLinuxRestoreGuest::s_dir = nullptr;
std::map<std::string, Source> ModernLinuxRestoreGuest::s_sources;

TEST_P(ModernLinuxRestoreGuest, TheRestoredDiskBootsItsRoot) {
  const BootCase& c = GetParam();
  const Source* source = SourceFor(c);
  ASSERT_NE(source, nullptr);
  TempDir dir;
  const std::string target = dir.Join("t.img");
  std::string out;
  if (c.targetMib != 0) {
    ASSERT_EQ(Shell("truncate -s " + std::to_string(c.targetMib) + "M " + Q(target), &out), 0);
  }
  const int result =
      Shell(Q(KESTROM_HOST_TOOL) + " restore " + c.options + " " + Q(source->archive) + " " + Q(target), &out);
  if (c.refused != nullptr) {
    EXPECT_NE(result, 0) << out;
    EXPECT_NE(out.find(c.refused), std::string::npos) << out;
    return;
  }
  ASSERT_EQ(result, 0) << out;
  EXPECT_EQ(out.find("boot repair incomplete"), std::string::npos) << out;

  const std::string volume = dir.Join("p1.img");
  ExtractFirst(target, volume);
  int status = -1;
  const std::string check = HostTest::Capture(
      (std::string(c.fs) == "ext4" ? "e2fsck -fn " : "xfs_repair -n -f ") + Q(volume) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const unsigned long long bytes = VolumeBytes(c.fs, volume);
  EXPECT_EQ(bytes < source->bytes ? -1 : bytes > source->bytes ? 1 : 0, c.size) << bytes << " " << source->bytes;

  // One boot: "marker" or "no marker", the kernel's command line, then
  // what the initramfs found.
  const std::string boot = HostTest::Capture("GUEST_VM_BOOT_TIMEOUT=180 " + Q(kGuestVm) + " boot " + Q(target) +
                                                 " bios 2>&1",
                                             &status);
  std::vector<std::string> lines;
  std::istringstream in(boot);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << boot;
  EXPECT_EQ(lines[0], "marker") << boot;
  EXPECT_NE(lines[1].find("root=UUID=" + source->uuid + " "), std::string::npos) << boot;
  const std::vector<std::string> checks(lines.begin() + 2, lines.end());
  const std::vector<std::string> expected{"root UUID=" + source->uuid + " /dev/sda1 root", "mount / /dev/sda1 root"};
  EXPECT_EQ(checks, expected) << boot;
}

const BootCase kCases[] = {
    {"ext4", "plain", 64, 0, "", 0},
    // 44, 96, 224 and 480 MiB.
    {"ext4", "fit70", 64, 0, "--fit --size 46137344", -1},
    {"ext4", "fit150", 64, 0, "--fit --size 100663296", 1},
    // Moved to 4 MiB and shrunk.
    {"ext4", "partition", 64, 64, "--partition 1=40M@4M", -1},
    {"xfs", "plain", 320, 0, "", 0},
    {"xfs", "fit70", 320, 0, "--fit --size 234881024", -1, "(xfs) does not fit: it cannot be shrunk below its "},
    {"xfs", "fit150", 320, 0, "--fit --size 503316480", 1},
    // Moved to 4 MiB and grown onto a larger disk.
    {"xfs", "partition", 320, 400, "--partition 1=360M@4M", 1},
};

std::string CaseName(const testing::TestParamInfo<BootCase>& info) {
  return std::string(info.param.fs) + "_" + info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Defaults, ModernLinuxRestoreGuest, testing::ValuesIn(kCases), CaseName);

// An XFS root whose fstab and menu name it /dev/sda1, moved: the engine
// reads XFS but never writes it, and nothing needs writing: the partition
// kept its number, so /dev/sda1 still names it, nothing is said (result 0)
// and the files are as stored. The menu entry finds its root by
// "set root=" and a search, or by the search alone: the menu is read as a
// boot entry either way.
TEST(ModernLinuxRestore, AMovedXfsRootNamingItsDeviceIsLeftAsItIs) {
  for (const char* kind : {"", "search"}) {
    const std::string menu = kind;
    SCOPED_TRACE("MENU=" + menu);
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell("NAMES=devices MENU=" + menu + " " + Q(kScripts + "/make-root-disk") + " " + Q(dir.Join("src")) +
                        " xfs 320 " + Q(HostTest::GuestCacheDir()),
                    &out),
              0)
        << out << "\nscripts/install-deps lacks grub-pc-bin, xfsprogs or busybox-static";
    const std::string archive = dir.Join("a.kst"), target = dir.Join("t.img");
    ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(dir.Join("src/disk.img")), &out), 0) << out;
    ASSERT_EQ(Shell("truncate -s 400M " + Q(target), &out), 0) << out;
    EXPECT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=360M@4M " + Q(archive) + " " + Q(target), &out), 0)
        << out;
    EXPECT_EQ(out.find("warning"), std::string::npos) << out;
    EXPECT_EQ(out.find("boot repair incomplete"), std::string::npos) << out;

    const std::string volume = dir.Join("p1.img");
    ExtractFirst(target, volume);
    int status = -1;
    const std::string check = HostTest::Capture("xfs_repair -n -f " + Q(volume) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    const std::string mnt = dir.Join("mnt");
    const std::string files = HostTest::Capture(
        "mkdir -p " + Q(mnt) + " && unshare -m --propagation private sh -ec " +
        Q("mount -o ro,loop " + volume + " " + mnt + "; cat " + mnt + "/etc/fstab; grep -h root= " + mnt +
          "/boot/grub/grub.cfg; umount " + mnt) +
        " 2>&1");
    EXPECT_EQ(files,
              "# /etc/fstab: static file system information.\n/dev/sda1 / xfs defaults 0 1\n" +
                  std::string(menu.empty() ? "\tset root='hd0,msdos1'\n" : "") +
                  "\tlinux /boot/vmlinuz root=/dev/sda1 rootfstype=xfs ro no_timer_check console=ttyS0 panic=-1\n");
  }
}

// An ext4 root named /dev/sda1 whose menu entry finds it only by a search
// for its UUID (no "set root="), moved: the entry is read as any other, and
// its root= and the fstab record, which still name the root (it kept its
// number and its UUID), are left as they are; no warning is given, and the
// disk boots through the menu as stored.
TEST(ModernLinuxRestore, AMovedExt4RootFoundOnlyBySearchKeepsItsNamesAndBoots) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("NAMES=devices MENU=search " + Q(kScripts + "/make-root-disk") + " " + Q(dir.Join("src")) +
                      " ext4 64 " + Q(HostTest::GuestCacheDir()),
                  &out),
            0)
      << out << "\nscripts/install-deps lacks grub-pc-bin, e2fsprogs or busybox-static";
  std::string uuid = HostTest::Capture("cat " + Q(dir.Join("src/uuid")));
  while (!uuid.empty() && uuid.back() == '\n') uuid.pop_back();
  ASSERT_FALSE(uuid.empty());
  const std::string archive = dir.Join("a.kst"), target = dir.Join("t.img");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(dir.Join("src/disk.img")), &out), 0) << out;
  ASSERT_EQ(Shell("truncate -s 64M " + Q(target), &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=40M@4M " + Q(archive) + " " + Q(target), &out), 0)
      << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;

  const std::string volume = dir.Join("p1.img");
  ExtractFirst(target, volume);
  int status = -1;
  const std::string check = HostTest::Capture("e2fsck -fn " + Q(volume) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const std::string files = HostTest::Capture("debugfs -R 'cat /etc/fstab' " + Q(volume) +
                                              " 2>/dev/null; debugfs -R 'cat /boot/grub/grub.cfg' " + Q(volume) +
                                              " 2>/dev/null | grep -v '^set timeout'");
  EXPECT_EQ(files, "# /etc/fstab: static file system information.\n/dev/sda1 / ext4 defaults 0 1\n"
                   "menuentry 'Debian GNU/Linux' {\n\tsearch --no-floppy --fs-uuid --set=root " + uuid +
                       "\n\tlinux /boot/vmlinuz root=/dev/sda1 rootfstype=ext4 ro no_timer_check console=ttyS0 panic=-1\n"
                       "\tinitrd /boot/initrd.gz\n}\n");

  const std::string boot =
      HostTest::Capture("GUEST_VM_BOOT_TIMEOUT=180 " + Q(kGuestVm) + " boot " + Q(target) + " bios 2>&1", &status);
  std::vector<std::string> lines;
  std::istringstream in(boot);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << boot;
  EXPECT_EQ(lines[0], "marker") << boot;
  EXPECT_NE(lines[1].find("root=/dev/sda1 "), std::string::npos) << boot;
  const std::vector<std::string> checks(lines.begin() + 2, lines.end());
  EXPECT_EQ(checks, (std::vector<std::string>{"root /dev/sda1 /dev/sda1 root", "mount / /dev/sda1 root"})) << boot;
}

// A re-laid disk whose root is named by the kernel's PARTUUID= of its MBR
// (disk signature and number): the restore keeps the signature and the
// number, so the name still finds the root and is left as it is, in fstab
// and in the menu, with nothing said; the disk boots to that root.
TEST(ModernLinuxRestore, AMovedExt4RootNamedByPartUuidKeepsItsNameAndBoots) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell("NAMES=partuuid " + Q(kScripts + "/make-root-disk") + " " + Q(dir.Join("src")) + " ext4 64 " +
                      Q(HostTest::GuestCacheDir()),
                  &out),
            0)
      << out << "\nscripts/install-deps lacks grub-pc-bin, e2fsprogs or busybox-static";
  const std::string archive = dir.Join("a.kst"), target = dir.Join("t.img");
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " backup " + Q(archive) + " " + Q(dir.Join("src/disk.img")), &out), 0) << out;
  ASSERT_EQ(Shell("truncate -s 64M " + Q(target), &out), 0) << out;
  ASSERT_EQ(Shell(Q(KESTROM_HOST_TOOL) + " restore --partition 1=40M@4M " + Q(archive) + " " + Q(target), &out), 0)
      << out;
  EXPECT_EQ(out.find("warning"), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("sfdisk --disk-id " + Q(target)), "0x1a2b3c4d\n");

  const std::string volume = dir.Join("p1.img");
  ExtractFirst(target, volume);
  int status = -1;
  const std::string check = HostTest::Capture("e2fsck -fn " + Q(volume) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  const std::string files = HostTest::Capture("debugfs -R 'cat /etc/fstab' " + Q(volume) +
                                              " 2>/dev/null; debugfs -R 'cat /boot/grub/grub.cfg' " + Q(volume) +
                                              " 2>/dev/null | grep 'linux '");
  EXPECT_EQ(files, "# /etc/fstab: static file system information.\nPARTUUID=1a2b3c4d-01 / ext4 defaults 0 1\n"
                   "\tlinux /boot/vmlinuz root=PARTUUID=1a2b3c4d-01 rootfstype=ext4 ro no_timer_check console=ttyS0 panic=-1\n");

  const std::string boot =
      HostTest::Capture("GUEST_VM_BOOT_TIMEOUT=180 " + Q(kGuestVm) + " boot " + Q(target) + " bios 2>&1", &status);
  std::vector<std::string> lines;
  std::istringstream in(boot);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_GE(lines.size(), 2u) << boot;
  EXPECT_EQ(lines[0], "marker") << boot;
  EXPECT_NE(lines[1].find("root=PARTUUID=1a2b3c4d-01 "), std::string::npos) << boot;
  const std::vector<std::string> checks(lines.begin() + 2, lines.end());
  EXPECT_EQ(checks, (std::vector<std::string>{"root PARTUUID=1a2b3c4d-01 /dev/sda1 root", "mount / /dev/sda1 root"}))
      << boot;
}

}  // namespace modern_linux_boot_test
