// The boot repair of restored Linux disks through the stand-in host tool,
// over disks made at run time as Debian's installer leaves them
// (tests/examples/make-linux-disks): a UEFI disk (FAT32 ESP with GRUB's
// loaders, which find the root by its UUID; default ext4 root) and a BIOS disk (GRUB 2 in the MBR, default
// ext4 root, a swap without UUID or label). A plain restore ends with 0 and
// changes nothing: the ESP lists as it did (mdir -/), fstab and grub.cfg are
// the source's (cmp) and the swap comes back byte for byte; the repair
// steps that had nothing to do say nothing, and a name that still finds its
// volume is left as it is. Where a name no longer holds, the fix-up writes
// a writable root and says so, one line per file, and a read-only one ends
// with 66 naming the file.

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace linux_boot_repair_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return Testing::Cat("'", text, "'"); }

int Shell(const std::string& command, std::string* output) {
  int status = -1;
  *output = HostTest::Capture(command + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

const std::string kTool = KESTROM_HOST_TOOL;

// Sectors of the fixture's partitions (make-linux-disks).
constexpr unsigned long long kEspStart = 2048, kUefiRootStart = 71680;
constexpr unsigned long long kBiosRootStart = 2048, kSwapStart = 63488, kSwapSectors = 16384;

// The disks, made and backed up once for every test here: roots the ext
// driver writes (as mkfs.ext4 makes them, metadata checksums on) and roots
// it mounts read-only (with quota, a feature it does not keep up).
class LinuxBootRepair : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string out;
    ASSERT_EQ(Shell("command -v sgdisk sfdisk mkfs.fat mmd mcopy mdir mkfs.ext4 debugfs mkswap grub-mkimage python3 "
                    "cmp && test -f /usr/lib/grub/i386-pc/boot.img",
                    &out),
              0)
        << out << "\nscripts/install-deps lacks gdisk, fdisk, dosfstools, mtools, e2fsprogs, util-linux, python3 or "
                  "grub-pc-bin / grub-efi-amd64-bin";
    // Made once per build folder under the guest cache, locked, and only
    // read by the tests, each of which runs in a process of its own; made
    // again when the script or the tool that backs the disks up changed.
    const std::string script = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/make-linux-disks";
    // Csum: quota beside the defaults (read-only); Plain and Lacking: the
    // swap named by a UUID it does not have, the root writable and not.
    const std::string lacking = "SWAP=UUID=" + std::string(kLackedUuid) + " ";
    const std::string lackingEsp = "ESP=UUID=" + std::string(kLackedFatUuid) + " ";
    const std::string readOnly = "CSUM=metadata_csum,quota ";
    // Labels: the BIOS root named by its label, its swap by its device in
    // fstab and as the menu's resume=.
    const std::string labels = "LABEL=debroot ROOT=LABEL=debroot RESUME=/dev/sda2 ";
    // PartUuid: the BIOS root named by the kernel's PARTUUID= of its disk
    // signature and number.
    const std::string partUuid = "LABELID=0x1a2b3c4d ROOT=PARTUUID=1a2b3c4d-01 ";
    const std::string key = HostTest::Capture("{ echo " + Q(kTool) + " " +
                                              Q(lacking + lackingEsp + readOnly + labels + partUuid) +
                                              "; stat -c '%s %Y' " + Q(kTool) + "; cat " + Q(script) +
                                              "; } | sha256sum | cut -c1-16");
    ASSERT_EQ(key.size(), 17u) << key;
    const std::string base = HostTest::GuestCacheDir() + "/made";
    const std::string made = base + "/linux-boot-repair-" + key.substr(0, 16);
    const std::string building = made + ".new";
    std::string make = "mkdir " + Q(building + "/csum") + " " + Q(building + "/plain") + " " +
                       Q(building + "/lacking") + " " + Q(building + "/labels") + " " + Q(building + "/partuuid") +
                       " && " + readOnly + Q(script) + " " +
                       Q(building + "/csum") + " && " + lacking + Q(script) + " " + Q(building + "/plain") + " && " +
                       lacking + lackingEsp + readOnly + Q(script) + " " + Q(building + "/lacking") + " && " + labels +
                       Q(script) + " " + Q(building + "/labels") + " && " + partUuid + Q(script) + " " +
                       Q(building + "/partuuid");
    for (const char* dir : {"/csum/", "/plain/", "/lacking/", "/labels/", "/partuuid/"})
      for (const char* disk : {"uefi", "bios"}) {
        const std::string stem = building + dir + disk;
        make += " && { " + kTool + " backup " + Q(stem + ".kst") + " " + Q(stem + ".img") + " > " +
                Q(stem + ".backup") + " 2>&1 || { cat " + Q(stem + ".backup") + "; false; }; }";
      }
    ASSERT_EQ(Shell("mkdir -p " + Q(base) + " && ( flock 9; [ -f " + Q(made + "/ready") + " ] || { rm -rf " +
                        Q(building) + " && mkdir " + Q(building) + " && " + make + " && touch " +
                        Q(building + "/ready") + " && rm -rf " + Q(made) + " && mv " + Q(building) + " " + Q(made) +
                        "; } ) 9>" + Q(made + ".lock"),
                    &out),
              0)
        << out;
    s_made = made;
  }
  static void TearDownTestSuite() { s_made.clear(); }

  static constexpr const char* kLackedUuid = "5ee0a7e1-0000-4000-8000-00000000dead";
  static constexpr const char* kLackedFatUuid = "DEAD-BEEF";
  static std::string Csum() { return s_made + "/csum"; }
  static std::string Plain() { return s_made + "/plain"; }
  static std::string Lacking() { return s_made + "/lacking"; }
  static std::string Labels() { return s_made + "/labels"; }
  static std::string PartUuid() { return s_made + "/partuuid"; }

  // The file `path` of the ext4 volume at `start` of `image`, into `out`.
  static int ExtractExt(const std::string& image, unsigned long long start, const std::string& path,
                        const std::string& out, std::string* said) {
    const std::string volume = out + ".vol";
    return Shell("dd if=" + Q(image) + " of=" + Q(volume) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
                     std::to_string(start * 512) + " count=$((61440 * 512)) status=none && debugfs -R " + Q("dump -p " + path + " " + out) + " " + Q(volume) +
                     " && test -f " + Q(out) + " && rm -f " + Q(volume),
                 said);
  }

  static std::string EspListing(const std::string& image, unsigned long long start = kEspStart) {
    return HostTest::Capture("MTOOLS_SKIP_CHECK=1 mdir -/ -i " + Q(image) + "@@" + std::to_string(start * 512) +
                             " :: 2>&1");
  }

  static std::string s_made;
};

std::string LinuxBootRepair::s_made;

// The sectors [start, start + count) of `image`, into `out`.
std::string Sectors(const std::string& image, unsigned long long start, unsigned long long count,
                    const std::string& out) {
  return "dd if=" + Q(image) + " of=" + Q(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
         std::to_string(start * 512) + " count=" + std::to_string(count * 512) + " status=none";
}

// A plain restore of each disk onto a new image: result 0, nothing of the
// boot files changed, and no Windows step ran on a disk without Windows.
TEST_F(LinuxBootRepair, PlainRestoresEndWithZeroAndChangeNothing) {
  TempDir work;
  struct Row {
    const char* disk;
    unsigned long long root;
    bool bios;
  };
  for (const Row& row : {Row{"uefi", kUefiRootStart, false}, Row{"bios", kBiosRootStart, true}}) {
    SCOPED_TRACE(row.disk);
    const std::string source = Csum() + "/" + row.disk + ".img";
    const std::string target = work.Join(std::string(row.disk) + ".img");
    std::string restored, said;
    ASSERT_EQ(Shell(kTool + " restore " + Q(Csum() + "/" + row.disk + ".kst") + " " + Q(target), &restored), 0)
        << restored;
    for (const char* file : {"fstab", "grub.cfg"}) {
      const std::string got = work.Join(std::string(row.disk) + "." + file);
      const std::string path = std::string(file) == "fstab" ? "/etc/fstab" : "/boot/grub/grub.cfg";
      ASSERT_EQ(ExtractExt(target, row.root, path, got, &said), 0) << said;
      EXPECT_EQ(Shell("cmp " + Q(got) + " " + Q(Csum() + "/" + row.disk + "." + file), &said), 0) << said;
    }
    // The names in the read-only root still hold: nothing is to be
    // rewritten, so nothing is left undone and nothing is said.
    EXPECT_EQ(restored.find("warning"), std::string::npos) << restored;
    if (!row.bios) {
      // Nothing was written to an ESP that needed nothing, and nothing was
      // said of it.
      const std::string listing = EspListing(target);
      EXPECT_EQ(listing, EspListing(source));
      EXPECT_EQ(listing.find("Microsoft"), std::string::npos) << listing;
      EXPECT_NE(listing.find("grubx64"), std::string::npos) << listing;
      EXPECT_EQ(restored.find("Boot\\EFI"), std::string::npos) << restored;
      EXPECT_EQ(restored.find("warning: boot repair: 0x39"), std::string::npos) << restored;
      continue;
    }
    // The swap without UUID and label is the stored one, byte for byte.
    EXPECT_EQ(Shell(Sectors(source, kSwapStart, kSwapSectors, work.Join("a.swap")) + " && " +
                        Sectors(target, kSwapStart, kSwapSectors, work.Join("b.swap")) + " && cmp " +
                        Q(work.Join("a.swap")) + " " + Q(work.Join("b.swap")),
                    &said),
              0)
        << said;
  }
}

// The BIOS disk on a writable root whose fstab and menu name the root by
// its label, or by the kernel's PARTUUID= (its disk signature and number),
// and the swap by its device (fstab, resume=): restored plainly, and with
// both partitions moved (their numbers and the signature kept), every name
// still finds its volume, so both files are the source's byte for byte,
// nothing is said and the result is 0.
TEST_F(LinuxBootRepair, NamesThatStillHoldAreLeftByteForByte) {
  TempDir work;
  struct Disk {
    std::string dir;
    std::string root;  // the root's name and what follows it on the kernel line
  };
  for (const Disk& disk : {Disk{Labels(), "LABEL=debroot ro quiet no_timer_check resume=/dev/sda2\n"},
                           Disk{PartUuid(), "PARTUUID=1a2b3c4d-01 ro quiet no_timer_check\n"}}) {
    SCOPED_TRACE(disk.root);
    const std::string fstabIn = HostTest::Capture("cat " + Q(disk.dir + "/bios.fstab"));
    const std::string menuIn = HostTest::Capture("cat " + Q(disk.dir + "/bios.grub.cfg"));
    ASSERT_NE(fstabIn.find("\n" + disk.root.substr(0, disk.root.find(' ')) + " / ext4 "), std::string::npos)
        << fstabIn;
    ASSERT_NE(fstabIn.find("\n/dev/sda2 none swap "), std::string::npos) << fstabIn;
    ASSERT_NE(menuIn.find("root=" + disk.root), std::string::npos) << menuIn;
    struct Row {
      const char* name;
      const char* options;
      const char* size;
      unsigned long long root;
    };
    for (const Row& row : {Row{"plain", "", "40M", kBiosRootStart},
                           Row{"moved", " --partition 1=30M@2M --partition 2=8M@33M", "48M", 4096}}) {
      SCOPED_TRACE(row.name);
      const std::string target = work.Join(std::string(row.name) + ".img");
      std::string restored, said;
      ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + std::string(row.size) + " " + Q(target), &said), 0)
          << said;
      EXPECT_EQ(Shell(kTool + " restore" + row.options + " " + Q(disk.dir + "/bios.kst") + " " + Q(target), &restored),
                0)
          << restored;
      EXPECT_EQ(restored.find("warning"), std::string::npos) << restored;
      for (const char* file : {"fstab", "grub.cfg"}) {
        const std::string got = work.Join(std::string(row.name) + "." + file);
        const std::string path = std::string(file) == "fstab" ? "/etc/fstab" : "/boot/grub/grub.cfg";
        ASSERT_EQ(ExtractExt(target, row.root, path, got, &said), 0) << said;
        EXPECT_EQ(Shell("cmp " + Q(got) + " " + Q(disk.dir + "/bios." + file), &said), 0) << said;
      }
    }
  }
}

// The BIOS disk restored with both partitions moved up onto a larger disk.
// Its names are /dev/sdaN, whose numbers the restore keeps, and a swap's
// UUID the swap lacks: on a writable root the fix-up names the swap by its
// device and leaves the rest, a counted warning naming the file, the
// change and why; on a read-only root the swap's record is a name the
// system needs mended, so the restore ends with 66 naming etc/fstab and
// why, and nothing is written; where every name still holds, nothing is
// written or said and the result is 0.
TEST_F(LinuxBootRepair, MovedBiosDisksGetTheFixUpsTheyNeed) {
  TempDir work;
  const std::string moved = " --partition 1=30M@2M --partition 2=8M@33M ";
  constexpr unsigned long long kRoot = 4096, kSwap = 67584;
  struct Row {
    const char* name;
    std::string dir;
    int result;
    std::vector<std::string> said;
    bool written;
  };
  const std::vector<Row> rows = {
      {"writable", Plain(), 0,
       {"kestrom-host: 1 warning", "warning: boot repair: 0x1D033D etc/fstab on /dev/sda1 was changed: UUID=" +
                                       std::string(kLackedUuid) +
                                       " is now /dev/sda2, as the swap has neither a UUID nor a label.\n"},
       true},
      {"read-only, a name lost", Lacking(), 66,
       {"etc/fstab on /dev/sda1 cannot be written: its volume is mounted read-only, and UUID=" +
        std::string(kLackedUuid) + " in it no longer names the volume it named"},
       false},
      // The partitions moved and kept their numbers: /dev/sda1 and
      // /dev/sda2 still name them, and nothing is to be said.
      {"read-only, every name kept", Csum(), 0, {}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string name = "moved" + std::to_string(i);
    const std::string target = work.Join(name + ".img");
    std::string restored, said;
    ASSERT_EQ(Shell("truncate -s 48M " + Q(target), &said), 0) << said;
    EXPECT_EQ(Shell(kTool + " restore" + moved + Q(row.dir + "/bios.kst") + " " + Q(target), &restored), row.result)
        << restored;
    for (const std::string& line : row.said) EXPECT_NE(restored.find(line), std::string::npos) << line << "\n" << restored;
    if (row.said.empty()) {
      EXPECT_EQ(restored.find("warning"), std::string::npos) << restored;
    }
    // One line per failed step, its partition by number and file system.
    EXPECT_EQ(restored.find("Partition num"), std::string::npos) << restored;
    EXPECT_EQ(restored.find("step failed: The boot repair step failed"), std::string::npos) << restored;
    const std::string fstab = work.Join(name + ".fstab");
    const std::string menu = work.Join(name + ".grub.cfg");
    ASSERT_EQ(ExtractExt(target, kRoot, "/etc/fstab", fstab, &said), 0) << said;
    ASSERT_EQ(ExtractExt(target, kRoot, "/boot/grub/grub.cfg", menu, &said), 0) << said;
    if (!row.written) {
      EXPECT_EQ(Shell("cmp " + Q(fstab) + " " + Q(row.dir + "/bios.fstab") + " && cmp " + Q(menu) + " " +
                          Q(row.dir + "/bios.grub.cfg"),
                      &said),
                0)
          << said;
    } else {
      // The root's /dev/sda1 still names it and stays, in fstab and in the
      // menu (which is the source's); the swap's record takes its device's
      // name in the place of the UUID it lacks, nothing trailing it.
      EXPECT_EQ(HostTest::Capture("cat " + Q(fstab)),
                "# /etc/fstab: static file system information.\n/dev/sda1 / ext4 errors=remount-ro 0 1\n"
                "/dev/sda2 none swap sw 0 0\n");
      EXPECT_EQ(Shell("cmp " + Q(menu) + " " + Q(row.dir + "/bios.grub.cfg"), &said), 0) << said;
    }
    // The swap moved whole, its header as stored.
    EXPECT_EQ(Shell(Sectors(row.dir + "/bios.img", kSwapStart, kSwapSectors, work.Join("a.swap")) + " && " +
                        Sectors(target, kSwap, kSwapSectors, work.Join("b.swap")) + " && cmp " +
                        Q(work.Join("a.swap")) + " " + Q(work.Join("b.swap")),
                    &said),
              0)
        << said;
  }
}

// A root without a free block whose fstab names it by a device it no
// longer is (/dev/hda1): the rewrite is refused before anything is
// written, the root comes back byte for byte as stored, and the restore
// ends with 66 naming the file, its volume, the name that no longer holds
// and the lack of room.
TEST_F(LinuxBootRepair, AFullRootWhoseFstabMustChangeIsLeftByteForByteAndNamed) {
  TempDir work;
  const std::string source = work.Join("full.img"), root = work.Join("root.vol"), fstab = work.Join("fstab");
  std::string said;
  // The root filled with files of random data (debugfs stores zeros as
  // holes), each a little less than what is left, until no block is free.
  const std::string freeBlocks = "dumpe2fs -h " + Q(root) + " 2>/dev/null | awk -F: '/^Free blocks/ {print $2 + 0}'";
  ASSERT_EQ(Shell("cp " + Q(Plain() + "/bios.img") + " " + Q(source) + " && " +
                      Sectors(source, kBiosRootStart, 61440, root) + " && debugfs -R " + Q("dump /etc/fstab " + fstab) +
                      " " + Q(root) + " && sed -i 's#^/dev/sda1 #/dev/hda1 #' " + Q(fstab) + " && grep -q '^/dev/hda1 / ' " +
                      Q(fstab) + " && debugfs -w -R 'rm /etc/fstab' " + Q(root) + " && debugfs -w -R " +
                      Q("write " + fstab + " /etc/fstab") + " " + Q(root) + " && i=0 && while free=$(" + freeBlocks +
                      ") && [ \"$free\" -gt 0 ] && [ $i -lt 64 ]; do head -c $(( (free > 64 ? free - free / 64 - 8 : 1) * "
                      "1024 )) /dev/urandom > " + Q(work.Join("fill")) + " && debugfs -w -R \"write " + work.Join("fill") +
                      " /fill$i\" " + Q(root) + " >/dev/null 2>&1; i=$((i + 1)); done && [ \"$(" + freeBlocks +
                      ")\" = 0 ] && e2fsck -fn " + Q(root) + " >/dev/null && dd if=" + Q(root) + " of=" + Q(source) +
                      " bs=1M seek=1 conv=notrunc status=none && " + kTool + " backup " + Q(work.Join("full.kst")) + " " +
                      Q(source),
                  &said),
            0)
      << said;
  const std::string target = work.Join("back.img");
  std::string restored;
  EXPECT_EQ(Shell(kTool + " restore " + Q(work.Join("full.kst")) + " " + Q(target), &restored), 66) << restored;
  EXPECT_NE(restored.find("etc/fstab on /dev/sda1 cannot be written, and /dev/hda1 in it no longer names the volume "
                          "it named.; 0x40004 There is not enough space on the disk."),
            std::string::npos)
      << restored;
  EXPECT_EQ(Shell(Sectors(target, kBiosRootStart, 61440, work.Join("back.vol")) + " && cmp " + Q(root) + " " +
                      Q(work.Join("back.vol")),
                  &said),
            0)
      << said;
}

// The UEFI disk restored with both partitions moved up onto a larger disk.
// GRUB's EFI image finds the root by its UUID and reads the root's menu,
// which, like fstab, names the volumes /dev/sdaN, whose entries keep their
// numbers: every name still holds, so nothing is written or said and the
// result is 0, on a writable root as on a read-only one; on a read-only
// root whose fstab names the ESP by a UUID it does not have, the restore
// ends with 66 naming etc/fstab and why, and nothing is written. The table,
// the ESP and the root are sound at their new places (sgdisk -v,
// fsck.fat -n, e2fsck -fn).
TEST_F(LinuxBootRepair, MovedUefiDisksGetTheFixUpsTheyNeed) {
  TempDir work;
  const std::string moved = " --partition 1=34M@2M --partition 2=30M@37M ";
  constexpr unsigned long long kEsp = 4096, kEspSectors = 69632, kRoot = 75776, kRootSectors = 61440;
  struct Row {
    const char* name;
    std::string dir;
    int result;
    std::vector<std::string> said;
  };
  const std::vector<Row> rows = {
      {"writable", Plain(), 0, {}},
      {"read-only, a name lost", Lacking(), 66,
       {"etc/fstab on /dev/sda2 cannot be written: its volume is mounted read-only, and UUID=" +
        std::string(kLackedFatUuid) + " in it no longer names the volume it named"}},
      {"read-only, every name kept", Csum(), 0, {}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const std::string name = "moved" + std::to_string(i);
    const std::string target = work.Join(name + ".img");
    std::string restored, said;
    ASSERT_EQ(Shell("truncate -s 80M " + Q(target), &said), 0) << said;
    EXPECT_EQ(Shell(kTool + " restore" + moved + Q(row.dir + "/uefi.kst") + " " + Q(target), &restored), row.result)
        << restored;
    for (const std::string& line : row.said) EXPECT_NE(restored.find(line), std::string::npos) << line << "\n" << restored;
    if (row.said.empty()) {
      EXPECT_EQ(restored.find("warning"), std::string::npos) << restored;
    }
    EXPECT_EQ(restored.find("Partition num"), std::string::npos) << restored;
    EXPECT_EQ(restored.find("sda65535"), std::string::npos) << restored;

    // The table and both volumes at their new places.
    EXPECT_EQ(Shell("sgdisk -v " + Q(target) + " | grep -q 'No problems found'", &said), 0) << said;
    const std::string esp = work.Join(name + ".esp"), root = work.Join(name + ".ext4");
    ASSERT_EQ(Shell(Sectors(target, kEsp, kEspSectors, esp) + " && " + Sectors(target, kRoot, kRootSectors, root),
                    &said),
              0)
        << said;
    EXPECT_EQ(Shell("fsck.fat -n " + Q(esp), &said), 0) << said;
    EXPECT_EQ(Shell("e2fsck -fn " + Q(root), &said), 0) << said;
    EXPECT_EQ(EspListing(target, kEsp), EspListing(row.dir + "/uefi.img"));

    const std::string fstab = work.Join(name + ".fstab");
    const std::string menu = work.Join(name + ".grub.cfg");
    ASSERT_EQ(ExtractExt(target, kRoot, "/etc/fstab", fstab, &said), 0) << said;
    ASSERT_EQ(ExtractExt(target, kRoot, "/boot/grub/grub.cfg", menu, &said), 0) << said;
    // Every file as stored: the entries kept their numbers, so /dev/sda1
    // and /dev/sda2 still name the ESP and the root.
    EXPECT_EQ(Shell("cmp " + Q(fstab) + " " + Q(row.dir + "/uefi.fstab") + " && cmp " + Q(menu) + " " +
                        Q(row.dir + "/uefi.grub.cfg"),
                    &said),
              0)
        << said;
  }
}

// Swaps without UUID and label come back as they were stored, from a
// backup of their sectors too: `mkswap -U clear`'s version 1 and a version
// 0 header (which mkswap no longer writes: made here as it stood).
// The BIOS disk with its swap as logical partition 5 of an extended one,
// named /dev/sda5 in fstab: restored with --fit onto 150% and 90% of its
// size and with its root moved, the swap stays logical 5 (sfdisk -d), so
// fstab's /dev/sda5 still names it, and the result is 0.
TEST_F(LinuxBootRepair, ALogicalSwapStaysLogicalFiveThroughEveryNewLayout) {
  TempDir work;
  std::string out;
  const std::string script = std::string(KESTROM_EXAMPLES_TESTS_DIR) + "/make-linux-disks";
  ASSERT_EQ(Shell("LOGICAL=1 SWAP=/dev/sda5 " + Q(script) + " " + Q(work.Join("")) + " && " +
                      kTool + " backup " + Q(work.Join("bios.kst")) + " " + Q(work.Join("bios.img")),
                  &out),
            0)
      << out;
  const std::pair<const char*, const char*> restores[] = {
      {"--fit", "60M"}, {"--fit", "36M"}, {"--partition 1=30M@2M", "48M"}};
  for (const auto& [options, size] : restores) {
    SCOPED_TRACE(std::string(options) + " onto " + size);
    const std::string target = work.Join("t.img");
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && truncate -s " + size + " " + Q(target), &out), 0) << out;
    EXPECT_EQ(Shell(kTool + " restore " + options + " " + Q(work.Join("bios.kst")) + " " + Q(target), &out), 0) << out;
    const std::string table = HostTest::Capture("sfdisk -d " + Q(target));
    EXPECT_NE(table.find("t.img2 : start="), std::string::npos) << table;
    EXPECT_NE(table.find("type=5\n"), std::string::npos) << table;
    const std::size_t logical = table.find("t.img5 : start=");
    ASSERT_NE(logical, std::string::npos) << table;
    EXPECT_NE(table.find("type=82", logical), std::string::npos) << table;
    unsigned long long root = 0;
    const std::size_t first = table.find("t.img1 : start=");
    ASSERT_NE(first, std::string::npos) << table;
    root = std::stoull(table.substr(first + 15));
    const std::string fstab = work.Join("fstab");
    ASSERT_EQ(Shell("rm -f " + Q(fstab), &out), 0);
    ASSERT_EQ(ExtractExt(target, root, "/etc/fstab", fstab, &out), 0) << out;
    EXPECT_NE(HostTest::Capture("cat " + Q(fstab)).find("/dev/sda5 none swap sw 0 0"), std::string::npos)
        << HostTest::Capture("cat " + Q(fstab));
  }
}

TEST_F(LinuxBootRepair, SwapsWithoutUuidOrLabelComeBackByteForByte) {
  TempDir work;
  std::string said;
  const std::string disk = work.Join("swaps.img");
  ASSERT_EQ(Shell("truncate -s 20M " + Q(disk) + " && printf 'label: dos\\nstart=2048, size=16384, type=82\\n"
                  "start=18432, size=16384, type=82\\n' | sfdisk -q " + Q(disk) + " && truncate -s 8M " +
                  Q(work.Join("v1")) + " " + Q(work.Join("v0")) + " && mkswap -q -U clear " + Q(work.Join("v1")) +
                  " && python3 -c \"import sys; f=open(sys.argv[1],'r+b'); f.write(b'\\xfe'+b'\\xff'*255); "
                  "f.seek(4086); f.write(b'SWAP-SPACE')\" " + Q(work.Join("v0")) + " && dd if=" + Q(work.Join("v1")) +
                  " of=" + Q(disk) + " bs=512 seek=2048 conv=notrunc status=none && dd if=" + Q(work.Join("v0")) +
                  " of=" + Q(disk) + " bs=512 seek=18432 conv=notrunc status=none",
                  &said),
            0)
      << said;
  for (const char* mode : {"", " --raw"}) {
    SCOPED_TRACE(*mode ? "raw" : "used blocks");
    const std::string archive = work.Join(std::string("swaps") + (*mode ? "-raw" : "") + ".kst");
    const std::string target = work.Join("restored.img");
    ASSERT_EQ(Shell(kTool + " backup" + mode + " " + Q(archive) + " " + Q(disk), &said), 0) << said;
    ASSERT_EQ(Shell("rm -f " + Q(target) + " && " + kTool + " restore " + Q(archive) + " " + Q(target), &said), 0)
        << said;
    for (unsigned long long start : {2048ull, 18432ull}) {
      EXPECT_EQ(Shell(Sectors(disk, start, 16384, work.Join("a")) + " && " +
                          Sectors(target, start, 16384, work.Join("b")) + " && cmp " + Q(work.Join("a")) + " " +
                          Q(work.Join("b")),
                      &said),
                0)
          << start << ": " << said;
    }
  }
}

// ESPs the repair must look into: a FAT12 one (a small ESP) mounts through
// the engine's FAT driver and, needing nothing, is left as it was; one the
// engine cannot mount (no file system on it) ends the restore with 66, the
// partition named, since its loaders could not be checked.
TEST_F(LinuxBootRepair, AnEspIsLookedIntoOrTheRestoreSaysItCouldNot) {
  TempDir work;
  struct Row {
    const char* name;
    const char* format;
    int result;
    const char* said;
  };
  const Row rows[] = {
      {"FAT12", "mkfs.fat -F 12 --offset 2048 ESP 4096 >/dev/null && mmd -i ESP@@1M ::EFI ::EFI/BOOT && mcopy -i "
                "ESP@@1M ESP.sgdisk ::EFI/BOOT/BOOTX64.EFI",
       0, nullptr},
      {"no file system", "true", 66,
       "The boot repair step failed: the boot repair of disk 0, partition 1 (no file system): 0x39001D The restored "
       "EFI system partition disk 0, partition 1 (no file system) could not be repaired"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string format = row.format, said, restored;
    const std::string disk = work.Join("esp.img");
    for (std::size_t at; (at = format.find("ESP")) != std::string::npos;) format.replace(at, 3, Q(disk));
    ASSERT_EQ(Shell("export MTOOLS_SKIP_CHECK=1 && rm -f " + Q(disk) + " && truncate -s 8M " + Q(disk) +
                        " && sgdisk -o -n 1:2048:+4M -t 1:ef00 " + Q(disk) + " > " + Q(disk + ".sgdisk") + " && " +
                        format,
                    &said),
              0)
        << said;
    const std::string archive = work.Join("esp.kst"), target = work.Join("restored.img");
    ASSERT_EQ(Shell("rm -f " + Q(archive) + " " + Q(target) + " && " + kTool + " backup " + Q(archive) + " " + Q(disk),
                    &said),
              0)
        << said;
    EXPECT_EQ(Shell(kTool + " restore " + Q(archive) + " " + Q(target), &restored), row.result) << restored;
    if (row.said) {
      EXPECT_NE(restored.find(row.said), std::string::npos) << restored;
      EXPECT_NE(restored.find("cannot be mounted; its loaders were not checked"), std::string::npos) << restored;
    } else {
      EXPECT_EQ(EspListing(target), EspListing(disk));
    }
  }
}

}  // namespace
