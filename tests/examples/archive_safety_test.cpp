// The stand-in host tool used as a new user uses it, typing mistakes and
// interrupted runs included: nothing outside the archive is overwritten,
// two writers never lose a point, a damaged newest volume is an error that
// names it, and a failed restore leaves no table of partitions the archive
// does not hold.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"
#include "testing/wait_until.h"

namespace archive_safety_test {

using HostTest::TempDir;

std::string Q(const std::string& path) { return Testing::Cat("'", path, "'"); }

// The tool's exit status, with its output and the library's log in `output`.
int Tool(const std::string& arguments, std::string* output = nullptr) {
  int status = -1;
  const std::string text =
      HostTest::Capture(Testing::Cat("VNT_HOSTLOG_ECHO=1 ", KESTROM_HOST_TOOL, " ", arguments, " 2>&1"), &status);
  if (output != nullptr) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

std::string Sum(const std::string& path) { return HostTest::Capture("sha256sum < " + Q(path)); }

// The number of points `info --json` lists; -1 when it fails.
int Points(const std::string& archive) {
  std::string out;
  if (Tool("info --json " + Q(archive), &out) != 0) return -1;
  int count = 0;
  for (std::size_t at = out.find("\"point\": "); at != std::string::npos; at = out.find("\"point\": ", at + 1)) ++count;
  return count;
}

// A 16 MiB disk with one FAT partition; `seed` changes a file on it.
std::string MakeDisk(const TempDir& dir, const std::string& name, int seed = 0) {
  const std::string image = dir.Join(name);
  const std::string file = dir.Join(name + ".bin");
  EXPECT_EQ(HostTest::Run("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Q(image) +
                          " && mkfs.fat --offset 2048 " + Q(image) + " 14336 >/dev/null 2>&1 && head -c " +
                          std::to_string(100000 + seed) + " /dev/urandom > " + Q(file) + " && mcopy -o -i " + Q(image) +
                          "@@1M " + Q(file) + " ::f.bin"),
            0);
  return image;
}

// Every point of `archive` reads back as a disk whose f.bin is `files[i]`.
void ExpectPointsReadBack(const TempDir& dir, const std::string& archive, const std::vector<std::string>& files) {
  ASSERT_EQ(Points(archive), static_cast<int>(files.size()));
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string back = dir.Join("back" + std::to_string(i) + ".img");
    std::string out;
    ASSERT_EQ(Tool("restore --pit " + std::to_string(i + 1) + " " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                            Q(back + ".bin") + " " + Q(files[i])),
              0)
        << "point " << i + 1;
    HostTest::Run("rm -f " + Q(back) + " " + Q(back + ".bin"));
  }
}

TEST(ArchiveSafety, AnImageOrTargetThatIsTheArchiveOrOneOfItsVolumesIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string before = Sum(image);
  std::string out;
  // The image's own name typed for the archive's.
  EXPECT_EQ(Tool("backup " + Q(image) + " " + Q(image), &out), 65) << out;
  EXPECT_NE(out.find("is the archive's volume"), std::string::npos) << out;
  EXPECT_EQ(Sum(image), before);
  // Through a link to it.
  ASSERT_EQ(HostTest::Run("ln -s d.img " + Q(dir.Join("link.img"))), 0);
  EXPECT_EQ(Tool("backup " + Q(dir.Join("link.img")) + " " + Q(image), &out), 65) << out;
  EXPECT_EQ(Sum(image), before);

  const std::string archive = dir.Join("a.kst");
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const std::string second = MakeDisk(dir, "e.img", 1);
  ASSERT_EQ(Tool("backup --append " + Q(archive) + " " + Q(second), &out), 0) << out;
  // An image that is one of the volumes, and restore targets that are the
  // archive, its second volume, or the name its next volume would take.
  EXPECT_EQ(Tool("backup --append " + Q(archive) + " " + Q(dir.Join("a2.kst")), &out), 65) << out;
  const std::string sums = HostTest::Capture("sha256sum " + Q(dir.Join("")) + "a*.kst");
  for (const std::string target : {"a.kst", "a2.kst", "a3.kst"}) {
    EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(dir.Join(target)), &out), 65) << target << ": " << out;
    EXPECT_NE(out.find("is the archive's volume"), std::string::npos) << out;
  }
  // A loop device over a volume: a restore onto it wrote the disk over the
  // archive it read (and ended 0).
  if (geteuid() == 0) {
    for (const std::string volume : {"a.kst", "a2.kst"}) {
      std::string loop = HostTest::Capture("losetup -f --show " + Q(dir.Join(volume)));
      loop = loop.substr(0, loop.find('\n'));
      ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
      EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(loop), &out), 65) << out;
      EXPECT_NE(out.find("kestrom-host: the target " + loop + " is a loop device over the archive's volume " +
                         dir.Join(volume) + "; nothing is written"),
                std::string::npos)
          << out;
      EXPECT_EQ(Tool("backup --append " + Q(archive) + " " + Q(loop), &out), 65) << out;
      EXPECT_NE(out.find("is a loop device over the archive's volume"), std::string::npos) << out;
      HostTest::Run("losetup -d " + Q(loop));
    }
  }
  EXPECT_EQ(HostTest::Capture("sha256sum " + Q(dir.Join("")) + "a*.kst"), sums);
  EXPECT_NE(HostTest::Run("test -e " + Q(dir.Join("a3.kst"))), 0);
  ExpectPointsReadBack(dir, archive, {image + ".bin", second + ".bin"});
}

// An archive inside a file system of the very disk it names: a backup
// would change the disk it reads (a torn copy, its own volumes in it), a
// restore write over the archive it reads. Both are refused before any
// write, whether the disk is named by its image file or by the loop device
// the file system is mounted from.
TEST(ArchiveSafety, AnArchiveOnAFileSystemOfItsOwnDiskIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  const std::string mount = dir.Join("m");
  ASSERT_EQ(HostTest::Run("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " +
                          Q(image) + " && truncate -s 15M " + Q(dir.Join("p")) + " && mkfs.ext2 -q -F " +
                          Q(dir.Join("p")) + " && dd if=" + Q(dir.Join("p")) + " of=" + Q(image) +
                          " bs=1M seek=1 conv=notrunc status=none && mkdir " + Q(mount) +
                          " && mount -o loop,offset=1048576 " + Q(image) + " " + Q(mount)),
            0);
  struct Unmount {
    std::string at;
    ~Unmount() { HostTest::Run("umount " + Q(at)); }
  } unmount{mount};
  const std::string device = HostTest::Capture("findmnt -no SOURCE " + Q(mount));
  const std::string loop = device.substr(0, device.find('\n'));
  ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << device;
  const std::string outside = dir.Join("a.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(outside) + " " + Q(image), &out), 0) << out;
  const std::string inside = mount + "/a.kst";
  // Read-only from here: the kernel's own writes (a read's access time)
  // would change the image under the checks below.
  ASSERT_EQ(HostTest::Run("cp " + Q(outside) + " " + Q(inside) + " && mount -o remount,ro " + Q(mount)), 0);
  const std::string before = Sum(image);
  const std::string archive = Sum(inside);
  for (const std::string& disk : {image, loop}) {
    SCOPED_TRACE(disk);
    EXPECT_EQ(Tool("backup " + Q(mount + "/n.kst") + " " + Q(disk), &out), 65) << out;
    EXPECT_NE(out.find("lies on a file system of the disk image"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Capture("ls -A " + Q(mount)), "a.kst\nlost+found\n");
    EXPECT_EQ(Tool("backup --append " + Q(inside) + " " + Q(disk), &out), 65) << out;
    EXPECT_EQ(Tool("restore " + Q(inside) + " " + Q(disk), &out), 65) << out;
    EXPECT_NE(out.find("the restore would write over the archive it reads"), std::string::npos) << out;
    EXPECT_EQ(Sum(image), before);
    EXPECT_EQ(Sum(inside), archive);
  }
  EXPECT_EQ(Points(inside), 1);
  // The same archive restores onto another disk.
  EXPECT_EQ(Tool("restore " + Q(inside) + " " + Q(dir.Join("other.img")), &out), 0) << out;
}

// A target in use: its partition mounted through a loop device at its
// offset (the restore wrote under the mounted file system and ended 0), that
// loop device itself, another loop device over the image, and a loop device
// another program holds for itself, and an image file another program holds
// a lock on (a running virtual machine). Each is refused with 16 in words that
// say what uses it, and the target is as it was; once free it restores.
TEST(ArchiveSafety, ARestoreOntoATargetInUseIsRefusedBeforeAnythingIsWritten) {
  ASSERT_EQ(geteuid(), 0u) << "the targets are loop devices";
  TempDir dir;
  const std::string image = dir.Join("d.img"), target = dir.Join("t.img"), archive = dir.Join("a.kst");
  const std::string mount = dir.Join("mounted here");  // mountinfo writes the space as \040
  ASSERT_EQ(HostTest::Run("truncate -s 8M " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " +
                          Q(image) + " && mkfs.ext2 -q -F -E offset=1048576 " + Q(image) + " 7M && cp " + Q(image) +
                          " " + Q(target) + " && mkdir " + Q(mount) + " && mount -o ro,loop,offset=1048576 " +
                          Q(target) + " " + Q(mount)),
            0);
  struct Unmount {
    std::string at;
    ~Unmount() { HostTest::Run("umount " + Q(at) + " 2>/dev/null"); }
  } unmount{mount};
  std::string out;
  ASSERT_EQ(HostTest::Run("echo changed | dd of=" + Q(image) + " bs=1 seek=600 conv=notrunc status=none"), 0);
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  std::string partition = HostTest::Capture("findmnt -no SOURCE " + Q(mount));
  partition = partition.substr(0, partition.find('\n'));
  ASSERT_EQ(partition.rfind("/dev/loop", 0), 0u) << partition;
  std::string whole = HostTest::Capture("losetup -f --show " + Q(target));
  whole = whole.substr(0, whole.find('\n'));
  ASSERT_EQ(whole.rfind("/dev/loop", 0), 0u) << whole;
  struct Detach {
    std::string device;
    ~Detach() { HostTest::Run("losetup -d " + Q(device)); }
  } detach{whole};
  const std::string before = Sum(target);
  for (const std::string& in_use : {target, partition, whole}) {
    SCOPED_TRACE(in_use);
    EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(in_use), &out), 16) << out;
    EXPECT_NE(out.find("kestrom-host: the target " + in_use + " is in use"), std::string::npos) << out;
    EXPECT_NE(out.find("is mounted at " + mount + "; unmount it first; nothing is written"),
              std::string::npos)
        << out;
    EXPECT_EQ(Sum(target), before);
  }
  ASSERT_EQ(HostTest::Run("umount " + Q(mount)), 0);
  // The mount's own loop device goes with its last close, which a loaded
  // machine may finish after umount has returned: till then it is one more
  // loop device over the file, which the tool rightly names.
  ASSERT_TRUE(Testing::WaitUntil(
      [&] { return HostTest::Capture("losetup -j " + Q(target)).find(partition + ":") == std::string::npos; }, 30))
      << partition << " stays over " << target;
  {
    const int held = ::open(whole.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(whole), &out), 16) << out;
    EXPECT_NE(out.find("the target " + whole + " is in use: another program holds it for itself"), std::string::npos)
        << out;
    ::close(held);
  }
  // A lock on the image file, as a running QEMU holds on its disk (a shared
  // lock on a byte), and one taken with flock(1): the file and the loop
  // device over it.
  for (const bool whole_file : {false, true}) {
    const int held = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0) << std::strerror(errno);
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 100;
    lock.l_len = 1;
    ASSERT_EQ(whole_file ? ::flock(held, LOCK_SH) : ::fcntl(held, F_OFD_SETLK, &lock), 0) << std::strerror(errno);
    EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(target), &out), 16) << out;
    EXPECT_NE(out.find("the target " + target +
                       " is in use: another program holds a lock on it; stop what holds it first; nothing is written"),
              std::string::npos)
        << out;
    EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(whole), &out), 16) << out;
    EXPECT_NE(out.find("the target " + whole + " is in use: another program holds a lock on " + target),
              std::string::npos)
        << out;
    ::close(held);
  }
  EXPECT_EQ(Sum(target), before);
  EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(whole), &out), 0) << out;
  EXPECT_EQ(Sum(target), Sum(image));
}

// Two restores onto one target at once: the second wrote its disk while the
// first wrote its own, both ended 0, and the target held the first's table
// over the second's file systems. A restore holds its target for its run
// (a lock that QEMU honours too): the second is refused with 16 and writes
// nothing, and once the first has ended the target is free again.
TEST(ArchiveSafety, ASecondRestoreOntoATargetThatARestoreWritesIsRefused) {
  TempDir dir;
  const std::string first = MakeDisk(dir, "d.img"), second = MakeDisk(dir, "e.img", 1);
  const std::string one = dir.Join("d.kst"), other = dir.Join("e.kst"), target = dir.Join("t.img");
  const std::string go = dir.Join("go"), said = dir.Join("first.out"), status = dir.Join("first.rc");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(one) + " " + Q(first), &out), 0) << out;
  ASSERT_EQ(Tool("backup " + Q(other) + " " + Q(second), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("truncate -s 16M " + Q(target)), 0);
  // The first restore holds at its first progress line until `go` exists.
  ASSERT_EQ(HostTest::Run("(KESTROM_HOST_HOLD_UNTIL=" + Q(go) + " " + KESTROM_HOST_TOOL + " --progress restore " +
                          Q(one) + " " + Q(target) + " > " + Q(said) + " 2>&1 < /dev/null; echo $? > " + Q(status) +
                          ") > /dev/null 2>&1 &"),
            0);
  bool holds = false;
  for (int i = 0; i < 1200 && !holds; ++i) {
    holds = HostTest::Capture("cat " + Q(said) + " 2>/dev/null").find("\nprogress:") != std::string::npos;
    if (!holds) ::usleep(50000);
  }
  ASSERT_TRUE(holds) << HostTest::Capture("cat " + Q(said));
  const std::string during = Sum(target);
  EXPECT_EQ(Tool("restore " + Q(other) + " " + Q(target), &out), 16) << out;
  EXPECT_NE(out.find("kestrom-host: the target " + target + " is in use: another program holds a lock on it"),
            std::string::npos)
      << out;
  EXPECT_EQ(Sum(target), during);
  ASSERT_EQ(HostTest::Run("touch " + Q(go)), 0);
  std::string code;
  for (int i = 0; i < 1200 && code.empty(); ++i) {
    code = HostTest::Capture("cat " + Q(status) + " 2>/dev/null");
    if (code.empty()) ::usleep(50000);
  }
  EXPECT_EQ(code, "0\n") << HostTest::Capture("cat " + Q(said));
  const auto file = [&](const std::string& image) {
    return HostTest::Capture("mcopy -n -i " + Q(image) + "@@1M ::f.bin - | sha256sum");
  };
  EXPECT_EQ(file(target), file(first));
  EXPECT_EQ(Tool("restore " + Q(other) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(file(target), file(second));
}

// Two targets of a point of two disks that share bytes: a file and a loop
// device over it (the second disk was written over the first and the
// restore ended 0), or a loop device at an offset of a file that meets the
// file's own bytes, are refused with 65 before anything is written; two
// loop devices over one file whose ranges do not meet are two disks.
TEST(ArchiveSafety, TargetsThatShareBytesAreGivenTwiceAndLoopDevicesApartAreTwoDisks) {
  ASSERT_EQ(geteuid(), 0u) << "the targets are loop devices";
  TempDir dir;
  const std::string first = dir.Join("a.img"), second = dir.Join("b.img"), archive = dir.Join("a.kst");
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(HostTest::Run("yes kestrom | head -c 6M > " + Q(target) + " && head -c 2M /dev/urandom > " + Q(first) +
                          " && head -c 3M /dev/urandom > " + Q(second) + " && true"),
            0);
  std::string out;
  ASSERT_EQ(Tool("backup --raw " + Q(archive) + " " + Q(first) + " " + Q(second), &out), 0) << out;
  const auto loop = [&](const std::string& options) {
    std::string device = HostTest::Capture("losetup -f --show " + options + " " + Q(target));
    return device.substr(0, device.find('\n'));
  };
  struct Detach {
    std::vector<std::string> devices;
    ~Detach() {
      for (const std::string& device : devices) HostTest::Run("losetup -d " + Q(device));
    }
  } detach;
  const std::string whole = loop(""), late = loop("-o 1M"), low = loop("--sizelimit 3M"), high = loop("-o 3M");
  detach.devices = {whole, late, low, high};
  for (const std::string& device : detach.devices) ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
  const std::string before = Sum(target);
  const std::vector<std::pair<std::string, std::string>> shared{{target, whole}, {whole, target}, {late, target}, {low, late}};
  for (const auto& [one, other] : shared) {
    SCOPED_TRACE(one + " " + other);
    EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(one) + " " + Q(other), &out), 65) << out;
    EXPECT_NE(out.find("kestrom-host: the target " + other + " is given twice: it holds bytes of " + one +
                       " too; each disk is a file of its own"),
              std::string::npos)
        << out;
    EXPECT_EQ(Sum(target), before);
  }
  EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(low) + " " + Q(high), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp -n 2097152 " + Q(first) + " " + Q(target) + " && cmp -n 3145728 " + Q(second) + " " +
                          Q(target) + " 0 3145728"),
            0);
}

// A disk backed up while a file system on it is mounted for writing (no
// snapshot is taken here) is copied from different moments: the backup
// says so, naming the mount, for the image and for the loop device alike,
// where it said only that the file system's journal or version could not
// be read. Mounted read-only it is one moment, and nothing is said.
TEST(ArchiveSafety, ABackupOfADiskMountedForWritingSaysItsCopyIsOfDifferentMoments) {
  ASSERT_EQ(geteuid(), 0u) << "the disk's partition is mounted";
  TempDir dir;
  const std::string image = dir.Join("d.img"), mount = dir.Join("m");
  ASSERT_EQ(HostTest::Run("truncate -s 8M " + Q(image) + " && printf 'label: dos\\n2048,,83\\n' | sfdisk -q " +
                          Q(image) + " && mkfs.ext4 -q -F -E offset=1048576 " + Q(image) + " 7M && mkdir " +
                          Q(mount) + " && mount -o loop,offset=1048576 " + Q(image) + " " + Q(mount)),
            0);
  struct Unmount {
    std::string at;
    ~Unmount() { HostTest::Run("umount " + Q(at) + " 2>/dev/null"); }
  } unmount{mount};
  std::string loop = HostTest::Capture("findmnt -no SOURCE " + Q(mount));
  loop = loop.substr(0, loop.find('\n'));
  ASSERT_EQ(loop.rfind("/dev/loop", 0), 0u) << loop;
  std::string out;
  const std::string said = ": a file system on it is mounted at " + mount +
                           " for writing; what is written meanwhile is copied from different moments";
  EXPECT_EQ(Tool("backup " + Q(dir.Join("a.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_NE(out.find("kestrom-host: warning: the disk image " + image + " is in use through the loop device " + loop +
                     " over its file" + said),
            std::string::npos)
      << out;
  EXPECT_EQ(Tool("backup " + Q(dir.Join("b.kst")) + " " + Q(loop), &out), 0) << out;
  EXPECT_NE(out.find("kestrom-host: warning: the disk image " + loop + " is in use" + said), std::string::npos) << out;
  ASSERT_EQ(HostTest::Run("mount -o remount,ro " + Q(mount)), 0);
  EXPECT_EQ(Tool("backup " + Q(dir.Join("c.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(out.find("is in use"), std::string::npos) << out;
}

// A disk image written while it is backed up, held at the first progress
// line (the table read, no data stored yet) while a change is made. A table
// rewritten then was stored as it stood at the end, beside the partitions
// the old one placed: the backup ended 0 with a warning that its copy may
// be torn, and the point then refused every read and restore as damaged.
// Such a backup now fails in words and publishes nothing (an append leaves
// the earlier points as they were), and so does one whose table gained an
// entry meanwhile, which a restore laid over sectors never stored; so does
// one of an image cut short
// under it, whose warning gives both sizes and no longer speaks of a copy
// that was never made; a change of data alone is still backed up, with
// the warning.
TEST(ArchiveSafety, APartitionTableRewrittenWhileItsDiskIsBackedUpFailsTheBackupInWords) {
  const auto tableChanged = [](const std::string& sector) {
    return "The partition table of disk 0 changed while the disk was backed up (it differs in an entry at sector " +
           sector + "): the point would not hold the disk as one moment's table lays it out";
  };
  const std::string kTableChanged = tableChanged("2048");
  struct Case {
    const char* name;
    bool append;
    const char* change;  // run in the image's folder on `d.img`
    std::string warned;  // what follows "changed while it was read"
    std::string says;    // the failure's words; empty for a backup that ends 0
    std::string before = "";  // run there before the backup
  };
  const Case cases[] = {
      {"an MBR entry moved", false, "printf 'label: dos\\n4096,,c\\n' | sfdisk -q d.img",
       ": the backup failed, which may come of it", kTableChanged},
      {"an MBR entry moved under an append", true, "printf 'label: dos\\n4096,,c\\n' | sfdisk -q d.img",
       ": the backup failed, which may come of it", kTableChanged},
      {"a GPT in place of the MBR", false, "sgdisk -Z -n 1:2048:0 d.img >/dev/null 2>&1",
       ": the backup failed, which may come of it", kTableChanged},
      // An entry over sectors of the FAT that the backup does not store.
      {"an MBR entry added", false,
       "python3 -c \"import struct; f = open('d.img', 'r+b'); f.seek(446 + 16); "
       "f.write(struct.pack('<8BII', 0, 0, 0, 0, 0x83, 0, 0, 0, 30000, 2000))\"",
       ": the backup failed, which may come of it", tableChanged("30000")},
      // A logical partition's boot record rewritten: its partition starts
      // 2048 sectors further on.
      {"a logical partition moved", false,
       "python3 -c \"import struct; f = open('d.img', 'r+b'); f.seek(30720 * 512 + 446 + 8); "
       "f.write(struct.pack('<I', 4096))\"",
       ": the backup failed, which may come of it", tableChanged("32768"),
       // The FAT stays where it is; after it, an extended partition whose
       // one logical partition holds an ext2.
       "truncate -s 24M d.img && printf 'label: dos\\n2048,28672,c\\n30720,,5\\n32768,,83\\n' | sfdisk -q --wipe "
       "never d.img && mkfs.ext2 -q -F -E offset=$((32768 * 512)) d.img 8M"},
      {"the image cut short", false, "truncate -s 512K d.img",
       " (524288 bytes now, 16777216 when the backup opened it): the backup failed, which may come of it",
       "The host's snapshot failed reading sector"},
      {"a file's bytes", false, "head -c 4096 /dev/urandom | dd of=d.img bs=4096 seek=1000 conv=notrunc status=none",
       ": the backup may hold a torn copy of it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string image = MakeDisk(dir, "d.img"), archive = dir.Join("a.kst");
    const std::string go = dir.Join("go"), said = dir.Join("said"), status = dir.Join("rc");
    std::string out;
    if (!c.before.empty()) {
      ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && " + c.before), 0);
    }
    const std::string first = c.append ? dir.Join("first.bin") : std::string();
    if (c.append) {
      ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
      ASSERT_EQ(HostTest::Run("cp " + Q(image + ".bin") + " " + Q(first)), 0);
    }
    ASSERT_EQ(HostTest::Run("(KESTROM_HOST_HOLD_UNTIL=" + Q(go) + " " + KESTROM_HOST_TOOL + " --progress backup " +
                            (c.append ? "--append " : "") + Q(archive) + " " + Q(image) + " > " + Q(said) +
                            " 2>&1 < /dev/null; echo $? > " + Q(status) + ") > /dev/null 2>&1 &"),
              0);
    bool holds = false;
    for (int i = 0; i < 1200 && !holds; ++i) {
      holds = HostTest::Capture("cat " + Q(said) + " 2>/dev/null").find("\nprogress:") != std::string::npos;
      if (!holds) ::usleep(50000);
    }
    ASSERT_TRUE(holds) << HostTest::Capture("cat " + Q(said));
    ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && " + c.change + " && touch " + Q(go)), 0);
    std::string code;
    for (int i = 0; i < 1200 && code.empty(); ++i) {
      code = HostTest::Capture("cat " + Q(status) + " 2>/dev/null");
      if (code.empty()) ::usleep(50000);
    }
    out = HostTest::Capture("cat " + Q(said));
    EXPECT_NE(out.find("warning: The disk image " + image + " changed while it was read" + c.warned + ".\n"),
              std::string::npos)
        << out;
    if (c.says.empty()) {
      EXPECT_EQ(code, "0\n") << out;
      EXPECT_EQ(Points(archive), 1);
      continue;
    }
    EXPECT_NE(code, "0\n") << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << out;
    if (c.append) {
      ExpectPointsReadBack(dir, archive, {first});
    } else {
      EXPECT_NE(out.find("no archive was made"), std::string::npos) << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(archive)), 0);
    }
  }
}

TEST(ArchiveSafety, AVolumeNameTakenByAnotherFileIsNeverWrittenOver) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("a.kst");
  const std::string other = dir.Join("a2.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  // An unrelated archive under the name the next volume would take.
  const std::string otherImage = MakeDisk(dir, "o.img", 2);
  ASSERT_EQ(Tool("backup " + Q(other) + " " + Q(otherImage), &out), 0) << out;
  const std::string otherSum = Sum(other);
  const int code = Tool("backup --append " + Q(archive) + " " + Q(image), &out);
  EXPECT_NE(code, 0) << out;
  EXPECT_LT(code, 256) << out;
  EXPECT_NE(out.find("a2.kst carries a volume name of the archive but is no volume of it"), std::string::npos)
      << out;
  EXPECT_EQ(Sum(other), otherSum);
  ExpectPointsReadBack(dir, archive, {image + ".bin"});
  ExpectPointsReadBack(dir, other, {otherImage + ".bin"});
  // A new archive under the name of an existing one is refused before
  // anything is written: the user adds --append or removes it first.
  const std::string archiveSum = Sum(archive);
  EXPECT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 65) << out;
  EXPECT_NE(out.find("a.kst already exists and a new backup never writes over it: add --append"), std::string::npos)
      << out;
  EXPECT_EQ(Sum(archive), archiveSum);
  EXPECT_EQ(Sum(other), otherSum);
  ExpectPointsReadBack(dir, archive, {image + ".bin"});

  // An unrelated file under the first volume's other name (x1 beside x):
  // an append leaves it byte for byte.
  const std::string first = dir.Join("x.kst");
  const std::string unrelated = dir.Join("x1.kst");
  ASSERT_EQ(Tool("backup " + Q(first) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("head -c 3000 /dev/urandom > " + Q(unrelated)), 0);
  const std::string unrelatedSum = Sum(unrelated);
  ASSERT_EQ(Tool("backup --append " + Q(first) + " " + Q(otherImage), &out), 0) << out;
  EXPECT_EQ(Sum(unrelated), unrelatedSum);
  ExpectPointsReadBack(dir, first, {image + ".bin", otherImage + ".bin"});

  // Any file under the second volume's name of a new archive's first one.
  const std::string notes = dir.Join("n.kst");
  ASSERT_EQ(HostTest::Run("echo notes > " + Q(notes)), 0);
  const std::string notesSum = Sum(notes);
  EXPECT_EQ(Tool("backup " + Q(dir.Join("n.kst")) + " " + Q(image), &out), 65) << out;
  EXPECT_NE(out.find("n.kst already exists and a new backup never writes over it"), std::string::npos) << out;
  EXPECT_EQ(Sum(notes), notesSum);
  // A name the new archive cannot take (a directory holds it): the
  // temporary archive goes too, nothing is left beside.
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("m.kst")) + " && touch " + Q(dir.Join("m.kst/kept"))), 0);
  EXPECT_NE(Tool("backup " + Q(dir.Join("m.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("test -f " + Q(dir.Join("m.kst/kept"))), 0);
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Join("")) + " | grep -c kestrom-new"), "0\n");
}

// A file of the user's under the second volume's name of a new archive
// is refused on either road before the backup does any of its work (no
// progress is ever shown), in the words and code of the refusal that the
// archive's naming gave after it, and the file stays byte for byte.
TEST(ArchiveSafety, ANewBackupBesideAFileAtItsSecondVolumesNameIsRefusedBeforeItsWork) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("src")) + " && printf s > " + Q(dir.Join("src/s")) + " && true"), 0);
  struct Case {
    const char* road;
    const char* archive;
    const char* garbage;
    std::string source;
    int code;
  };
  const Case cases[] = {{"backup", "x.kst", "x2.kst", image, 19}, {"file-backup", "x.kfa", "x2.kfa", dir.Join("src/"), 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string garbage = dir.Join(c.garbage);
    ASSERT_EQ(HostTest::Run("head -c 3000 /dev/urandom > " + Q(garbage)), 0);
    const std::string garbageSum = Sum(garbage);
    std::string out;
    EXPECT_EQ(Tool("--progress " + std::string(c.road) + " " + Q(dir.Join(c.archive)) + " " + Q(c.source), &out), c.code)
        << out;
    EXPECT_NE(out.find("can't give the new archive its name: The file " + garbage +
                       " carries a volume name of the archive but is no volume of it; it is left as it is."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("progress:"), std::string::npos) << out;
    EXPECT_EQ(Sum(garbage), garbageSum);
    // Nothing beside it: no archive, no temporary volume.
    EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Join("")) + " | grep -c '\\" + std::string(c.archive + 1) + "$'"),
              "1\n");
  }
}

// Another archive's first volume under the name after an archive's last
// volume is another archive to a reader, and the name an append's new
// point would need: the append is refused on either road before any of its
// work (it had run the whole backup, then failed with 25 or 26 naming the
// file), with the code a new backup beside such a file ends with. Every
// file and the lock stay byte for byte (the file road's failed append had
// noted that file as the archive's next volume, which then read as missing
// once the file was moved away), and with the name free the same append
// adds its point.
TEST(ArchiveSafety, AnAppendWhoseNextVolumesNameHoldsAnotherArchiveIsRefusedBeforeItsWork) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("src")) + " && printf s > " + Q(dir.Join("src/s")) + " && true"), 0);
  struct Case {
    const char* road;
    const char* extension;
    std::string source;
    int code;
    bool byPath;  // the file named by its path, else by its name (FileRoadInfo's words)
  };
  const Case cases[] = {{"backup", ".kst", image, 19, true}, {"file-backup", ".kfa", dir.Join("src/"), 7, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string a = dir.Join(std::string("a") + c.extension), other = dir.Join(std::string("b") + c.extension);
    const std::string next = dir.Join(std::string("a3") + c.extension);
    std::string out;
    ASSERT_EQ(Tool(std::string(c.road) + " " + Q(a) + " " + Q(c.source), &out), 0) << out;
    ASSERT_EQ(Tool(std::string(c.road) + " --append " + Q(a) + " " + Q(c.source), &out), 0) << out;
    ASSERT_EQ(Tool(std::string(c.road) + " " + Q(other) + " " + Q(c.source), &out), 0) << out;
    ASSERT_EQ(HostTest::Run("cp " + Q(other) + " " + Q(next)), 0);
    const std::string before = HostTest::Capture("cd " + Q(dir.Join("")) + " && b2sum a* ~kestrom-lock-* | sort");
    EXPECT_EQ(Tool("--progress " + std::string(c.road) + " --append " + Q(a) + " " + Q(c.source), &out), c.code) << out;
    const std::string named = c.byPath ? next : std::string("a3") + c.extension;
    EXPECT_NE(out.find("The file " + named + " carries a volume name of the archive but is no volume of it; it is left "
                       "as it is."),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("progress:"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Capture("cd " + Q(dir.Join("")) + " && b2sum a* ~kestrom-lock-* | sort"), before);
    // The other archive moved away, this one reads whole: the lock beside
    // it never took that file for one of its volumes.
    ASSERT_EQ(HostTest::Run("mv " + Q(next) + " " + Q(next + ".moved")), 0);
    EXPECT_EQ(Tool("info " + Q(a), &out), 0) << out;
    ASSERT_EQ(HostTest::Run("mv " + Q(next + ".moved") + " " + Q(next)), 0);
    ASSERT_EQ(HostTest::Run("rm " + Q(next)), 0);
    EXPECT_EQ(Tool(std::string(c.road) + " --append " + Q(a) + " " + Q(c.source), &out), 0) << out;
    EXPECT_EQ(Tool("info " + Q(a), &out), 0) << out;
    EXPECT_EQ(HostTest::Run("test -f " + Q(next)), 0) << out;
  }
}

// An archive whose newest volume went missing (the lock file beside it
// says how many volumes it was published with) is damage to a reader, 13.
// An append onto it is refused the same way before any of its work, on
// either road: it had written its point under the missing volume's name,
// and the archive then read whole, the lost point's place taken by the new
// one. Everything stays byte for byte; without the lock file (the user's
// word that the archive is as it stands) the append goes on.
TEST(ArchiveSafety, AnAppendOntoAnArchiveWhoseNewestVolumeIsMissingIsRefusedAsItsDamage) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("src")) + " && printf s > " + Q(dir.Join("src/s")) + " && true"), 0);
  struct Case {
    const char* road;
    const char* extension;
    std::string source;
  };
  const Case cases[] = {{"backup", ".kst", image}, {"file-backup", ".kfa", dir.Join("src/")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    const std::string a = dir.Join(std::string("a") + c.extension), third = dir.Join(std::string("a3") + c.extension);
    std::string out;
    ASSERT_EQ(Tool(std::string(c.road) + " " + Q(a) + " " + Q(c.source), &out), 0) << out;
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(Tool(std::string(c.road) + " --append " + Q(a) + " " + Q(c.source), &out), 0) << out;
    ASSERT_EQ(HostTest::Run("rm " + Q(third)), 0);
    EXPECT_EQ(Tool("info " + Q(a), &out), 13) << out;
    const std::string before = HostTest::Capture("cd " + Q(dir.Join("")) + " && b2sum a* ~kestrom-lock-* | sort");
    EXPECT_EQ(Tool("--progress " + std::string(c.road) + " --append " + Q(a) + " " + Q(c.source), &out), 13) << out;
    EXPECT_NE(out.find("The volume " + std::string("a3") + c.extension + " of the archive is missing"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("progress:"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Capture("cd " + Q(dir.Join("")) + " && b2sum a* ~kestrom-lock-* | sort"), before);
    EXPECT_NE(HostTest::Run("test -e " + Q(third)), 0);
    EXPECT_EQ(Tool("info " + Q(a), &out), 13) << out;
    ASSERT_EQ(HostTest::Run("rm " + Q(dir.Join("")) + "~kestrom-lock-*"), 0);
    EXPECT_EQ(Tool(std::string(c.road) + " --append " + Q(a) + " " + Q(c.source), &out), 0) << out;
    EXPECT_EQ(Tool("info " + Q(a), &out), 0) << out;
    ASSERT_EQ(HostTest::Run("rm -f " + Q(dir.Join("")) + "~kestrom-lock-*"), 0);
  }
}

// A user's files under the names a new archive is written under before it
// is published are no killed backup's volumes: the backup leaves them byte
// for byte and fails naming the one in its way.
TEST(ArchiveSafety, AUsersFileUnderANewArchivesTemporaryNameIsNeverRemoved) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(source) + " && printf s > " + Q(source + "/s") + " && printf one > " +
                          Q(dir.Join("a~kestrom-new.kfa")) + " && printf two > " + Q(dir.Join("a~kestrom-new1.kfa")) + " && true"),
            0);
  std::string out;
  const int code = Tool("file-backup " + Q(dir.Join("a.kfa")) + " " + Q(source + "/"), &out);
  EXPECT_NE(code, 0) << out;
  EXPECT_LT(code, 256) << out;
  EXPECT_NE(out.find("a~kestrom-new"), std::string::npos) << out;
  EXPECT_EQ(HostTest::Capture("cat " + Q(dir.Join("a~kestrom-new.kfa")) + " " + Q(dir.Join("a~kestrom-new1.kfa"))),
            "onetwo");
  EXPECT_NE(HostTest::Run("test -e " + Q(dir.Join("a.kfa"))), 0);
}

// A backup killed between a volume's create and its first write leaves an
// empty file under the temporary name: the next backup clears it, since it
// holds no byte of anyone's, and a user's file of some bytes still stays.
TEST(ArchiveSafety, AnEmptyFileAKilledBackupLeftUnderATemporaryNameIsCleared) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(HostTest::Run("mkdir " + Q(source) + " && printf s > " + Q(source + "/s") + " && : > " +
                          Q(dir.Join("a~kestrom-new.kfa")) + " && : > " + Q(dir.Join("a~kestrom-new1.kfa"))),
            0);
  std::string out;
  EXPECT_EQ(Tool("file-backup " + Q(dir.Join("a.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Join("")) + " | grep -c kestrom-new || true"), "0\n");
  EXPECT_EQ(Tool("file-restore " + Q(dir.Join("a.kfa")) + " " + Q(dir.Join("out")), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("diff -r " + Q(source) + " " + Q(dir.Join("out"))), 0);
}

// Starts `kestrom-host ARGUMENTS` with its output in the file `output`, or
// thrown away.
pid_t Start(const std::vector<std::string>& arguments, const std::string& output = "/dev/null") {
  const pid_t pid = ::fork();
  if (pid == 0) {
    std::FILE* out = std::fopen(output.c_str(), "w");
    if (out != nullptr) {
      ::dup2(fileno(out), STDOUT_FILENO);
      ::dup2(fileno(out), STDERR_FILENO);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(KESTROM_HOST_TOOL));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(KESTROM_HOST_TOOL, argv.data());
    ::_exit(127);
  }
  return pid;
}

int Wait(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

TEST(ArchiveSafety, TwoWritersStartedTogetherNeverLoseAPoint) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("a.kst");
  std::string out;
  ASSERT_EQ(Tool("backup --raw " + Q(archive) + " " + Q(image), &out), 0) << out;
  int points = 1;
  int refusals = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const pid_t a = Start({"backup", "--raw", "--append", archive, image}, dir.Join("a.out"));
    const pid_t b = Start({"backup", "--raw", "--append", archive, image}, dir.Join("b.out"));
    const int codeA = Wait(a), codeB = Wait(b);
    const std::string said = HostTest::Capture("cat " + Q(dir.Join("a.out")) + " " + Q(dir.Join("b.out")));
    // Each one either added its point or was refused with a clear code.
    for (const int code : {codeA, codeB}) {
      EXPECT_LT(code, 256) << said;
      if (code == 0) ++points; else ++refusals;
    }
    EXPECT_FALSE(codeA != 0 && codeB != 0) << codeA << ", " << codeB << "\n" << said;
    ASSERT_EQ(Points(archive), points);
  }
  std::printf("20 rounds of two appends: %d points, %d refusals\n", points, refusals);
  // Two new backups of one new name at once: the archive is one of them,
  // whole (the other is refused or comes second).
  const std::string fresh = dir.Join("n.kst");
  const pid_t a = Start({"backup", fresh, image}, dir.Join("a.out"));
  const pid_t b = Start({"backup", fresh, image}, dir.Join("b.out"));
  const int codeA = Wait(a), codeB = Wait(b);
  const std::string said = HostTest::Capture("cat " + Q(dir.Join("a.out")) + " " + Q(dir.Join("b.out")));
  EXPECT_TRUE(codeA == 0 || codeB == 0) << codeA << ", " << codeB << "\n" << said;
  for (const int code : {codeA, codeB}) EXPECT_TRUE(code == 0 || code == 65) << code << "\n" << said;
  ExpectPointsReadBack(dir, fresh, {image + ".bin"});
}

TEST(ArchiveSafety, ADamagedCutOrForeignNewestVolumeIsAnErrorThatNamesIt) {
  TempDir dir;
  const std::string first = MakeDisk(dir, "d1.img");
  const std::string second = MakeDisk(dir, "d2.img", 1);
  std::string out;
  for (const std::string name : {"a", "b"}) {
    ASSERT_EQ(Tool("backup " + Q(dir.Join(name + ".kst")) + " " + Q(first), &out), 0) << out;
    ASSERT_EQ(Tool("backup --append " + Q(dir.Join(name + ".kst")) + " " + Q(second), &out), 0) << out;
  }
  const std::string archive = dir.Join("a.kst");
  const std::string last = dir.Join("a2.kst");
  ASSERT_EQ(HostTest::Run("cp " + Q(last) + " " + Q(last + ".good")), 0);
  const unsigned long long size = std::stoull(HostTest::Capture("stat -c %s " + Q(last)));
  struct Damage {
    const char* name;
    std::string command;
  };
  const Damage damages[] = {
      {"cut", "truncate -s " + std::to_string(size / 2) + " " + Q(last)},
      {"emptied", "truncate -s 0 " + Q(last)},
      {"foreign", "cp " + Q(dir.Join("b2.kst")) + " " + Q(last)},
      {"header", "printf '\\125' | dd of=" + Q(last) + " bs=1 seek=20 conv=notrunc status=none"},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    ASSERT_EQ(HostTest::Run("cp " + Q(last + ".good") + " " + Q(last) + " && " + d.command), 0);
    for (const std::string verb : {"info", "read", "restore"}) {
      const std::string target = dir.Join("out.img");
      const int code = Tool(verb + " " + Q(archive) + (verb == "info" ? "" : " " + Q(target)), &out);
      EXPECT_NE(code, 0) << verb << ": " << out;
      EXPECT_LT(code, 256) << verb << ": " << out;
      EXPECT_NE(out.find("The volume a2.kst of the archive is damaged, cut or belongs to another archive"),
                std::string::npos)
          << verb << ": " << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << verb;
    }
    // The whole point before it is listed as such and read when asked for
    // by its number.
    EXPECT_NE(Tool("info --json " + Q(archive), &out), 0) << out;
    EXPECT_NE(out.find("{\"point\": 1, \"state\": \"whole\""), std::string::npos) << out;
    EXPECT_NE(out.find("{\"point\": 2, \"state\": \"damaged\""), std::string::npos) << out;
    const std::string back = dir.Join("p1.img");
    // Read and restored with a warning that names the newest volume, as a
    // file restore of an earlier point warns.
    const std::string warning = "kestrom-host: warning: The volume a2.kst of the archive is damaged, cut or belongs to another archive";
    ASSERT_EQ(Tool("read --pit 1 " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_NE(out.find(warning), std::string::npos) << "read: " << out;
    EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                            Q(back + ".bin") + " " + Q(first + ".bin")),
              0);
    HostTest::Run("rm -f " + Q(back) + " " + Q(back + ".bin"));
    ASSERT_EQ(Tool("restore --point 1 " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_NE(out.find(warning), std::string::npos) << "restore: " << out;
    EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                            Q(back + ".bin") + " " + Q(first + ".bin")),
              0);
    HostTest::Run("rm -f " + Q(back) + " " + Q(back + ".bin"));
    EXPECT_NE(Tool("read --pit 2 " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_NE(Tool("backup --append " + Q(archive) + " " + Q(second), &out), 0) << "no point after a damaged one: " << out;
  }
  // Whole again, both points come back.
  ASSERT_EQ(HostTest::Run("cp " + Q(last + ".good") + " " + Q(last)), 0);
  ExpectPointsReadBack(dir, archive, {first + ".bin", second + ".bin"});
}

// A volume gone from the middle or the end of the chain: the archive is not
// whole, every command says which volume is missing (info on its own
// stderr too, without the library's log), and the points before the gap
// are still read when named.
TEST(ArchiveSafety, AMissingMiddleOrNewestVolumeIsAnErrorThatNamesIt) {
  TempDir dir;
  std::vector<std::string> disks;
  for (int i = 0; i < 3; ++i) disks.push_back(MakeDisk(dir, "d" + std::to_string(i) + ".img", i));
  const std::string archive = dir.Join("a.kst");
  std::string out;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(Tool(std::string("backup ") + (i > 0 ? "--append " : "") + Q(archive) + " " + Q(disks[i]), &out), 0)
        << out;
  struct Gap {
    const char* volume;
    bool withoutLock;  // the archive copied without the file beside it
    int whole;         // the points still read
  };
  const Gap gaps[] = {{"a2.kst", false, 1}, {"a3.kst", false, 2}, {"a2.kst", true, 1}};
  for (const Gap& g : gaps) {
    SCOPED_TRACE(std::string(g.volume) + (g.withoutLock ? " without the lock file" : ""));
    const std::string volume = dir.Join(g.volume);
    ASSERT_EQ(HostTest::Run("mv " + Q(volume) + " " + Q(volume + ".away") +
                            (g.withoutLock ? " && mkdir -p " + Q(dir.Join("locks")) + " && mv " +
                                                 Q(dir.Join("")) + "~kestrom-lock-* " + Q(dir.Join("locks"))
                                           : "")),
              0);
    const std::string named = std::string("The volume ") + g.volume + " of the archive is missing";
    for (const std::string verb : {"info", "read", "restore"}) {
      const std::string target = dir.Join("out.img");
      const int code = Tool(verb + " " + Q(archive) + (verb == "info" ? "" : " " + Q(target)), &out);
      EXPECT_NE(code, 0) << verb << ": " << out;
      EXPECT_LT(code, 256) << verb << ": " << out;
      EXPECT_NE(out.find(named), std::string::npos) << verb << ": " << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << verb;
    }
    // Said to the user, not only to the log.
    for (const std::string verb : {"info --json", "read", "restore"}) {
      const std::string target = dir.Join("out.img");
      const std::string stderrOnly = HostTest::Capture(std::string(KESTROM_HOST_TOOL) + " " + verb + " " + Q(archive) +
                                                       (verb == "info --json" ? "" : " " + Q(target)) +
                                                       " 2>&1 >/dev/null");
      EXPECT_NE(stderrOnly.find(named), std::string::npos) << verb << ": " << stderrOnly;
    }
    EXPECT_NE(Tool("info --json " + Q(archive), &out), 0) << out;
    EXPECT_NE(out.find("{\"point\": " + std::to_string(g.whole + 1) + ", \"state\": \"damaged\""), std::string::npos)
        << out;
    for (int pit = 1; pit <= g.whole; ++pit) {
      const std::string back = dir.Join("p.img");
      ASSERT_EQ(Tool("read --pit " + std::to_string(pit) + " " + Q(archive) + " " + Q(back), &out), 0) << out;
      EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                              Q(back + ".bin") + " " + Q(disks[pit - 1] + ".bin")),
                0)
          << pit;
      HostTest::Run("rm -f " + Q(back) + " " + Q(back + ".bin"));
    }
    EXPECT_NE(Tool("read --pit " + std::to_string(g.whole + 1) + " " + Q(archive) + " " + Q(dir.Join("p.img")), &out),
              0)
        << out;
    ASSERT_EQ(HostTest::Run("mv " + Q(volume + ".away") + " " + Q(volume) +
                            (g.withoutLock ? " && mv " + Q(dir.Join("locks")) + "/* " + Q(dir.Join("")) : "")),
              0);
  }
  // Whole again, every point comes back.
  ExpectPointsReadBack(dir, archive, {disks[0] + ".bin", disks[1] + ".bin", disks[2] + ".bin"});
}

// `info` of a disk archive with a damaged volume lists every point that
// read --point still opens, the damaged ones as such and those after a
// damaged one as unsure (they may keep its data), names the volume and
// answers 13; each point listed whole reads back equal to the same point of
// the whole archive, and the points that read at all, equal too.
TEST(ArchiveSafety, InfoOfAnArchiveWithADamagedVolumeListsEveryPointThatStillOpens) {
  TempDir dir;
  std::vector<std::string> disks;
  for (int i = 0; i < 3; ++i) disks.push_back(MakeDisk(dir, "d" + std::to_string(i) + ".img", i));
  std::string out;
  // a: three different disks; u: the third point the second's disk again,
  // whose data it keeps from the second point.
  for (const auto& [name, order] : {std::pair<std::string, std::vector<int>>{"a", {0, 1, 2}}, {"u", {0, 1, 1}}})
    for (int i = 0; i < 3; ++i)
      ASSERT_EQ(Tool(std::string("backup ") + (i > 0 ? "--append " : "") + Q(dir.Join(name + ".kst")) + " " +
                         Q(disks[order[i]]),
                     &out),
                0)
          << out;
  for (const std::string name : {"a", "u"})
    for (int pit = 1; pit <= 3; ++pit)
      ASSERT_EQ(Tool("read --pit " + std::to_string(pit) + " " + Q(dir.Join(name + ".kst")) + " " +
                         Q(dir.Join(name + std::to_string(pit) + ".ref")),
                     &out),
                0)
          << out;
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("keep")) + " && cp " + Q(dir.Join("")) + "*.kst " + Q(dir.Join("keep"))),
            0);
  const auto size = [&](const std::string& volume) {
    return std::stoull(HostTest::Capture("stat -c %s " + Q(dir.Join(volume))));
  };
  const auto half = [&](const std::string& volume) { return std::to_string(size(volume) / 2); };
  struct Case {
    const char* name;
    std::string archive;
    std::string damage;
    std::string listed;  // each point's state in the JSON listing, in order
    std::vector<std::string> said;
    int answer;
    std::string reads;  // the points read back equal; the others end 13
  };
  const Case cases[] = {
      {"the newest volume cut", "a", "truncate -s " + half("a3.kst") + " " + Q(dir.Join("a3.kst")),
       "1 whole, 2 whole, 3 damaged", {"The volume a3.kst of the archive is damaged, cut or belongs to another archive"},
       13, "1 2"},
      {"a middle volume cut", "a", "truncate -s " + half("a2.kst") + " " + Q(dir.Join("a2.kst")),
       "1 whole, 2 damaged, 3 unsure",
       {"point 2 of the archive " + dir.Join("a.kst") + " cannot be read (result 13)",
        "volume 2: a2.kst ends at byte " + half("a2.kst") + ", before the data"},
       13, "1 3"},
      {"a middle volume cut whose data the next point keeps", "u",
       "truncate -s " + half("u2.kst") + " " + Q(dir.Join("u2.kst")), "1 whole, 2 damaged, 3 unsure",
       {"point 2 of the archive " + dir.Join("u.kst") + " cannot be read (result 13)",
        "volume 2: u2.kst ends at byte " + half("u2.kst") + ", before the data"},
       13, "1"},
      // The list at the end of the middle volume (its two links and the
      // header's copy), from when it was the newest: the newest volume's
      // list is the one read, and the damage a warning.
      {"a middle volume's list damaged", "a",
       "printf '\\377' | dd of=" + Q(dir.Join("a2.kst")) + " bs=1 seek=$(($(stat -c %s " + Q(dir.Join("a2.kst")) +
           ") - 50)) conv=notrunc status=none",
       "1 whole, 2 whole, 3 whole",
       {"warning: The file is corrupted: volume 2: its list of the volumes, at byte " +
        std::to_string(size("a2.kst") - 2 * 12 - 32) + ", gives volume 1 a size its data does not end at"},
       0, "1 2 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && rm -f *.kst *.img.out && cp keep/*.kst . && " + c.damage), 0);
    const std::string archive = dir.Join(c.archive + ".kst");
    EXPECT_EQ(Tool("info " + Q(archive), &out), c.answer) << out;
    for (const std::string& said : c.said) EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    int status = -1;
    const std::string json = HostTest::Capture(Testing::Cat(KESTROM_HOST_TOOL, " info --json ", Q(archive), " 2>/dev/null"),
                                               &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == c.answer) << json;
    std::string listed;
    unsigned int number = 0;
    char state[16] = {};
    for (std::size_t at = json.find("{\"point\": "); at != std::string::npos; at = json.find("{\"point\": ", at + 1)) {
      ASSERT_EQ(std::sscanf(json.c_str() + at, "{\"point\": %u, \"state\": \"%15[a-z]\"", &number, state), 2) << json;
      listed += (listed.empty() ? "" : ", ") + std::to_string(number) + " " + state;
    }
    EXPECT_EQ(listed, c.listed) << json;
    for (int pit = 1; pit <= 3; ++pit) {
      const std::string which = std::to_string(pit);
      const bool reads = c.reads.find(which) != std::string::npos;
      if (listed.find(which + " whole") != std::string::npos) {
        EXPECT_TRUE(reads) << pit;
      }
      const std::string back = dir.Join(which + ".img.out");
      EXPECT_EQ(Tool("read --pit " + which + " " + Q(archive) + " " + Q(back), &out), reads ? 0 : 13) << pit << ": " << out;
      if (reads) {
        EXPECT_EQ(HostTest::Run("cmp " + Q(back) + " " + Q(dir.Join(c.archive + which + ".ref"))), 0) << pit;
      }
    }
  }
}

// A target smaller than the stored layout is refused before anything is
// written, whether the stored disk's table is an MBR or a GPT: the target
// stays byte for byte as it was.
TEST(ArchiveSafety, ATargetTooSmallForTheLayoutIsRefusedUntouchedForMbrAndGpt) {
  TempDir dir;
  const struct {
    const char* name;
    const char* table;
  } cases[] = {
      {"mbr", "printf 'label: dos\\n2048,40960,c\\n43008,61440,83\\n' | sfdisk -q"},
      {"gpt", "sgdisk -n 1:2048:+20M -t 1:0700 -n 2:0:+30M -t 2:8300"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.Join(std::string(c.name) + ".img");
    ASSERT_EQ(HostTest::Run("truncate -s 64M " + Q(image) + " && " + c.table + " " + Q(image) + " && mkfs.fat --offset 2048 " +
                            Q(image) + " 20480"),
              0);
    const std::string archive = dir.Join(std::string(c.name) + ".kst");
    std::string out;
    ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    // Room for the first partition and half the second.
    const std::string target = dir.Join(std::string(c.name) + "-target.img");
    ASSERT_EQ(HostTest::Run("head -c 40M /dev/urandom > " + Q(target) + " && cp " + Q(target) + " " + Q(target + ".copy")),
              0);
    const int code = Tool("restore " + Q(archive) + " " + Q(target), &out);
    EXPECT_NE(code, 0) << out;
    EXPECT_LT(code, 256) << out;
    EXPECT_NE(out.find("The target disk is smaller than the backed-up layout"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Run("cmp " + Q(target) + " " + Q(target + ".copy")), 0);
  }
}

// A GPT disk's target needs room after the last partition for the backup
// header and entries (33 sectors): one that ends with the last partition is
// refused before anything is written and stays as it was, alone or as one
// of two targets; with those sectors more it is restored and sgdisk finds
// its table sound.
TEST(ArchiveSafety, AGptTargetWithoutRoomForItsBackupTableIsRefusedUntouched) {
  TempDir dir;
  const std::string gpt = dir.Join("gpt.img"), mbr = dir.Join("mbr.img");
  ASSERT_EQ(HostTest::Run("truncate -s 64M " + Q(gpt) + " " + Q(mbr) + " && sgdisk -n 1:2048:+20M -t 1:0700 -n 2:0:+30M -t 2:8300 " +
                          Q(gpt) + " >/dev/null && mkfs.fat --offset 2048 " + Q(gpt) + " 20480 >/dev/null && printf "
                          "'label: dos\n2048,40960,c\n' | sfdisk -q " + Q(mbr) + " && mkfs.fat --offset 2048 " + Q(mbr) +
                          " 20480 >/dev/null"),
            0);
  std::string out;
  const std::string one = dir.Join("one.kst"), two = dir.Join("two.kst");
  ASSERT_EQ(Tool("backup " + Q(one) + " " + Q(gpt), &out), 0) << out;
  ASSERT_EQ(Tool("backup " + Q(two) + " " + Q(gpt) + " " + Q(mbr), &out), 0) << out;
  // The second partition's last sector is 104447.
  const unsigned long long end = 104448;
  const struct {
    const char* name;
    const std::string* archive;
    unsigned long long sectors;
    bool restored;
  } cases[] = {{"one target at the end", &one, end, false},
               {"one target with the backup's room", &one, end + 33, true},
               {"two targets, the first at the end", &two, end, false},
               {"two targets, the first with the backup's room", &two, end + 33, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir.Join("target.img"), second = dir.Join("second.img");
    ASSERT_EQ(HostTest::Run("rm -f " + Q(target) + " " + Q(second) + " && head -c " + std::to_string(c.sectors * 512) +
                            " /dev/urandom > " + Q(target) + " && cp " + Q(target) + " " + Q(target + ".copy")),
              0);
    const bool several = c.archive == &two;
    const int code = Tool("restore " + Q(*c.archive) + " " + Q(target) + (several ? " " + Q(second) : ""), &out);
    if (c.restored) {
      EXPECT_EQ(code, 0) << out;
      EXPECT_EQ(HostTest::Run("sgdisk -v " + Q(target) + " | grep -q 'No problems found'"), 0);
      EXPECT_EQ(HostTest::Run("dd if=" + Q(target) + " of=" + Q(target + ".p1") + " bs=512 skip=2048 count=40960 "
                              "status=none && fsck.fat -n " + Q(target + ".p1") + " >/dev/null"),
                0);
      continue;
    }
    EXPECT_NE(code, 0) << out;
    EXPECT_LT(code, 256) << out;
    EXPECT_NE(out.find("The target disk is smaller than the backed-up layout"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Run("cmp " + Q(target) + " " + Q(target + ".copy")), 0);
    EXPECT_NE(HostTest::Run("test -e " + Q(second)), 0);
  }
}

// Runs the tool with --progress and sends `signal` at its first progress
// line; its exit status.
int RunAndInterrupt(const std::string& arguments, int signal = SIGINT) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The tool holds its first progress line until the signal has come: a
    // small job on a busy machine would otherwise be done before it.
    ::setenv("KESTROM_HOST_HOLD_FOR_SIGNAL", "1", 1);
    ::dup2(pipeFds[1], STDERR_FILENO);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    ::execl("/bin/sh", "sh", "-c", (std::string("exec ") + KESTROM_HOST_TOOL + " --progress " + arguments).c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  std::FILE* err = ::fdopen(pipeFds[0], "r");
  char line[512];
  bool sent = false;
  while (std::fgets(line, sizeof line, err) != nullptr) {
    if (!sent && std::strncmp(line, "progress:", 9) == 0) {
      ::kill(pid, signal);
      sent = true;
    }
  }
  std::fclose(err);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!sent) return -2;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// No partition table at all, or one that lists no partition.
bool NoPartitions(const std::string& image) {
  const std::string listed = HostTest::Capture("sfdisk -d " + Q(image) + " 2>/dev/null | grep -c start=");
  return listed == "0\n" || listed.empty();
}

TEST(ArchiveSafety, AFailedOrCancelledRestoreOntoAnExistingTargetLeavesNoPartitionTable) {
  TempDir dir;
  ASSERT_EQ(HostTest::Run(Q(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Q(dir.Join("")) +
                          " >/dev/null 2>&1"),
            0);
  const std::string image = dir.Join("vm-disk.img");
  const std::string archive = dir.Join("vm.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  // A chunk in the middle of the archive damaged: the restore fails
  // part-way through.
  const std::string damaged = dir.Join("bad.kst");
  const unsigned long long size = std::stoull(HostTest::Capture("stat -c %s " + Q(archive)));
  ASSERT_EQ(HostTest::Run("cp " + Q(archive) + " " + Q(damaged) + " && printf '\\125\\125\\125\\125' | dd of=" +
                          Q(damaged) + " bs=1 seek=" + std::to_string(size / 3) + " conv=notrunc status=none"),
            0);
  const std::string target = dir.Join("target.img");
  ASSERT_EQ(HostTest::Run("cp " + Q(image) + " " + Q(target)), 0);
  const int code = Tool("restore " + Q(damaged) + " " + Q(target), &out);
  EXPECT_NE(code, 0) << out;
  EXPECT_LT(code, 256) << out;
  EXPECT_TRUE(NoPartitions(target)) << HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
  EXPECT_NE(HostTest::Capture("sgdisk -p " + Q(target) + " 2>&1").find("Creating new GPT entries"), std::string::npos);
  // Cancelled at its first progress line.
  ASSERT_EQ(HostTest::Run("cp " + Q(image) + " " + Q(target)), 0);
  const int cancelled = RunAndInterrupt("restore " + Q(archive) + " " + Q(target));
  if (cancelled == 15) EXPECT_TRUE(NoPartitions(target)) << HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
  else EXPECT_EQ(cancelled, 0);  // done before the signal arrived: the restored disk
  // The archive itself restores as before.
  ASSERT_EQ(Tool("restore " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(HostTest::Capture("sfdisk -d " + Q(target) + " | sed -e 1,3d -e 's/^[^:]*://'"),
            HostTest::Capture("sfdisk -d " + Q(image) + " | sed -e 1,3d -e 's/^[^:]*://'"));
}

// A failed restore says what it left of the target's table in words that
// hold for it: a target that had a table has it cleared; one that had none
// has none; a target the tool made for the restore is removed, and the
// tool says so. No table was "emptied" that never was.
TEST(ArchiveSafety, AFailedRestoreSaysWhatItLeftOfTheTargetsTableInWordsThatHold) {
  TempDir dir;
  ASSERT_EQ(HostTest::Run(Q(std::string(KESTROM_EXAMPLES_DIR) + "/make-vm-disk") + " " + Q(dir.Join("")) +
                          " >/dev/null 2>&1"),
            0);
  const std::string image = dir.Join("vm-disk.img"), archive = dir.Join("vm.kst"), damaged = dir.Join("bad.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const unsigned long long size = std::stoull(HostTest::Capture("stat -c %s " + Q(archive)));
  ASSERT_EQ(HostTest::Run("cp " + Q(archive) + " " + Q(damaged) + " && printf '\\125\\125\\125\\125' | dd of=" +
                          Q(damaged) + " bs=1 seek=" + std::to_string(size / 3) + " conv=notrunc status=none"),
            0);
  const std::string target = dir.Join("t.img");
  struct Case {
    const char* what;
    std::string make;  // the target before the restore
    const char* words;
    bool stays;  // the target is there afterwards
  };
  const Case cases[] = {
      {"a disk with its own table", "cp " + Q(image) + " " + Q(target),
       "The restore failed; the target's partition table was cleared", true},
      {"an empty disk", "truncate -s 128M " + Q(target),
       "The restore failed; the target had no partition table and has none", true},
      {"no target yet", ":", "The restore failed; the target had no partition table and has none", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(HostTest::Run("rm -f " + Q(target) + " && " + c.make), 0);
    const int code = Tool("restore " + Q(damaged) + " " + Q(target), &out);
    EXPECT_EQ(code, 13) << out;
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    EXPECT_EQ(out.find("emptied"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Run("test -e " + Q(target)) == 0, c.stays) << out;
    const std::string removed = "kestrom-host: " + target + " was made for this restore and is removed";
    EXPECT_EQ(out.find(removed) != std::string::npos, !c.stays) << out;
    if (c.stays) {
      EXPECT_TRUE(NoPartitions(target)) << HostTest::Capture("sfdisk -d " + Q(target) + " 2>&1");
    }
  }
}

// Bytes written after a volume's trailer (a copy that went on, a tool that
// added to the file) are damage of that volume, named with the byte where
// its trailer ends and the bytes that follow it: not a cut, which would
// send the user looking for lost data. The one volume of a disk archive
// and of a file archive, and the newest of a file archive's two; nothing
// is made, and the bytes taken off again, the archive reads as before.
TEST(ArchiveSafety, BytesAfterAVolumesTrailerAreDamageNamingWhereTheTrailerEnds) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img"), source = dir.Join("src");
  std::string out;
  ASSERT_EQ(HostTest::Capture("mkdir " + Q(source) + " && head -c 200000 /dev/urandom > " + Q(source + "/f")), "");
  ASSERT_EQ(Tool("backup " + Q(dir.Join("d.kst")) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("f.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup " + Q(dir.Join("g.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  ASSERT_EQ(Tool("file-backup --append " + Q(dir.Join("g.kfa")) + " " + Q(source + "/"), &out), 0) << out;
  const std::string made = dir.Join("made");
  struct Case {
    const char* volume;  // the one the bytes are added to
    const char* archive;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"d.kst", "d.kst", {"info", "read", "restore"}},
      {"f.kfa", "f.kfa", {"info", "file-restore"}},
      {"g2.kfa", "g.kfa", {"info", "file-restore"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.volume);
    const std::string volume = dir.Join(c.volume);
    const std::string size = HostTest::Capture("stat -c %s " + Q(volume) + " | tr -d '\\n'");
    ASSERT_EQ(HostTest::Capture("printf 'eighteen bytes ...' >> " + Q(volume)), "");
    const std::string words =
        std::string(c.volume) + " has 18 bytes after the trailer that closes the archive at byte " + size;
    for (const std::string& verb : c.commands) {
      SCOPED_TRACE(verb);
      const int code = Tool(verb + " " + Q(dir.Join(c.archive)) + (verb == "info" ? "" : " " + Q(made)), &out);
      EXPECT_EQ(code, 13) << out;
      EXPECT_NE(out.find(words), std::string::npos) << out;
      EXPECT_EQ(out.find("the archive is cut"), std::string::npos) << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(made)), 0) << out;
    }
    ASSERT_EQ(HostTest::Run("truncate -s " + size + " " + Q(volume)), 0);
    EXPECT_EQ(Tool("info " + Q(dir.Join(c.archive)), &out), 0) << out;
  }
}

// A stretch of an archive's bytes.
struct Span {
  std::size_t at = 0;
  std::size_t size = 0;
};

// One record of a record block: its id, where its header starts and where
// its value lies.
struct Record {
  unsigned int id = 0;
  std::size_t at = 0;
  Span value;
};

unsigned long long LittleEndian(const std::string& bytes, Span s) {
  unsigned long long v = 0;
  for (std::size_t i = s.size; i > 0; --i) v = v << 8 | static_cast<unsigned char>(bytes[s.at + i - 1]);
  return v;
}

// The records of the block `block` (ids in two bytes, a length in one, or
// two with the top bit set, then the value); empty when it does not frame.
std::vector<Record> RecordsOf(const std::string& bytes, Span block) {
  std::vector<Record> out;
  for (std::size_t at = block.at; at < block.at + block.size;) {
    if (block.at + block.size - at < 3) return {};
    Record r;
    r.id = static_cast<unsigned int>(LittleEndian(bytes, {at, 2}));
    r.at = at;
    std::size_t head = 3, length = static_cast<unsigned char>(bytes[at + 2]);
    if ((length & 0x80) != 0) {
      head = 4;
      length = (length & 0x7F) << 8 | static_cast<unsigned char>(bytes[at + 3]);
    }
    r.value = {at + head, length};
    at += head + length;
    if (at > block.at + block.size) return {};
    out.push_back(r);
  }
  return out;
}

// The items of the image list that ends the last volume `bytes`: each the
// record block after its two-byte length. The trailer (the tail's size,
// then magic 0x94E18A2B) is the last one in the volume, the tail is before
// it and the list, of the length its record 1 says, before the tail. Empty
// when the volume holds none.
std::vector<Span> ListItems(const std::string& bytes, Span* tailOut = nullptr) {
  const std::size_t magic = bytes.rfind(std::string("\x2B\x8A\xE1\x94", 4));
  if (magic == std::string::npos || magic < 4) return {};
  const std::size_t tailSize = LittleEndian(bytes, {magic - 4, 4});
  if (tailSize > magic - 4) return {};
  const Span tail{magic - 4 - tailSize, tailSize};
  if (tailOut != nullptr) *tailOut = {tail.at, tailSize + 8};
  std::size_t length = 0;
  for (const Record& r : RecordsOf(bytes, tail))
    if (r.id == 1) length = LittleEndian(bytes, r.value);
  if (length == 0 || length > tail.at) return {};
  std::vector<Span> items;
  for (std::size_t at = tail.at - length; at < tail.at;) {
    const std::size_t size = LittleEndian(bytes, {at, 2});
    if (size < 2 || size > tail.at - at) return {};
    items.push_back({at + 2, size - 2});
    at += size;
  }
  return items;
}

std::string Bytes(const std::string& path) {
  std::string bytes;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, f)) > 0;) bytes.append(buffer, n);
    std::fclose(f);
  }
  return bytes;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
  FILE* out = std::fopen(path.c_str(), "wb");
  if (out == nullptr) return false;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size();
  return std::fclose(out) == 0 && written;
}

// The check record each item of the list carries (record 32788, from the
// writer of this build).
constexpr unsigned int kItemCheck = 32788;

// The partition item of an archive of MakeDisk's disk holds its first
// sector (record 17) and its size (record 18) as two-byte values, one after
// the other: 2048 and 30720 sectors. The archive with them replaced, as a
// damaged or tampered list would hold them; false when the records are not
// found exactly once. With `unchecked`, every item's check record becomes a
// record no reader knows, as in the list of a writer that stored none.
bool ReplacePartitionRecord(const std::string& from, const std::string& to, unsigned int first, unsigned int size,
                            bool unchecked = false) {
  std::string bytes = Bytes(from);
  const auto pair = [](unsigned int a, unsigned int b) {
    return std::string{0x11, 0x00, 0x02, static_cast<char>(a & 0xFF), static_cast<char>(a >> 8),
                       0x12, 0x00, 0x02, static_cast<char>(b & 0xFF), static_cast<char>(b >> 8)};
  };
  const std::string stored = pair(2048, 30720);
  const std::size_t at = bytes.find(stored);
  if (at == std::string::npos || bytes.find(stored, at + 1) != std::string::npos) return false;
  bytes.replace(at, stored.size(), pair(first, size));
  if (unchecked) {
    for (const Span& item : ListItems(bytes))
      for (const Record& r : RecordsOf(bytes, item))
        if (r.id == kItemCheck) bytes[r.at] = static_cast<char>(kItemCheck + 1);
  }
  return WriteBytes(to, bytes);
}

// A stored partition record that cannot be its partition's (empty, or
// reaching past its disk) is damage that `info` names and does not answer 0
// for; a restore of it writes nothing. The check record of each item finds
// it; in a list without checks (an older writer's), it is said on stderr
// and listed as it is by `info --json`.
TEST(ArchiveSafety, InfoSaysWhichPartitionRecordIsDamagedAndDoesNotAnswerZero) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string good = dir.Join("good.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(good) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(Tool("info " + Q(good), &out), 0) << out;
  EXPECT_EQ(out.find("damaged"), std::string::npos) << out;
  struct Damage {
    const char* name;
    unsigned int first;
    unsigned int size;
    const char* said;
  };
  const Damage damages[] = {
      {"past the disk's end", 2048, 40000, "the record of partition 1 is damaged (start 2048, 40000 sectors"},
      {"starting past the disk", 34816, 30720, "the record of partition 1 is damaged (start 34816, 30720 sectors"},
      {"empty", 2048, 0, "the record of partition 1 is damaged (start 2048, 0 sectors"},
  };
  for (const Damage& d : damages) {
    for (const bool unchecked : {false, true}) {
      SCOPED_TRACE(std::string(d.name) + (unchecked ? ", a list without checks" : ""));
      const std::string archive = dir.Join("a.kst");
      ASSERT_TRUE(ReplacePartitionRecord(good, archive, d.first, d.size, unchecked));
      const std::string said =
          unchecked ? d.said : "The archive is corrupted: image 2 at byte 0x";
      EXPECT_EQ(Tool("info " + Q(archive), &out), 13) << out;
      EXPECT_NE(out.find(said), std::string::npos) << out;
      EXPECT_EQ(Tool("info --json " + Q(archive), &out), 13) << out;
      EXPECT_NE(out.find(said), std::string::npos) << out;
      if (unchecked)
        EXPECT_NE(out.find("\"start\": " + std::to_string(d.first) + ", \"sectors\": " + std::to_string(d.size)),
                  std::string::npos)
            << out;
      else
        EXPECT_NE(out.find("its records do not match their check record"), std::string::npos) << out;
      const std::string target = dir.Join("r.img");
      EXPECT_NE(Tool("restore " + Q(archive) + " " + Q(target), &out), 0) << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << out;
      HostTest::Run("rm -f " + Q(archive));
    }
  }
}

// What `info --json` lists is read as the restore reads it: a byte flipped
// in the image list (any byte of any item, the tail, the trailer) or in the
// sectors that hold a GPT leaves the listing as the sound archive's or is
// damage, 13, with words that name where it lies (the volume and the byte,
// or the stored chunk); never another listing that answers 0. The FAT partition's place, number and the counts its
// least size comes from, and the reserved partition that only the stored
// table holds, were each listed changed.
TEST(ArchiveSafety, InfoOfAnArchiveWithAByteFlippedInWhatItListsIsTheSoundListingOrDamage) {
  TempDir dir;
  const std::string mbr = MakeDisk(dir, "mbr.img");
  const std::string gpt = dir.Join("gpt.img");
  ASSERT_EQ(HostTest::Run("truncate -s 24M " + Q(gpt) + " && sgdisk -n 1:2048:+14M -t 1:0700 -n 2:0:+4M -t 2:0c01 " +
                          Q(gpt) + " && mkfs.fat --offset 2048 " + Q(gpt) + " 14336"),
            0);
  struct Flip {
    std::string archive;  // the volume flipped
    std::size_t at;
    const char* what;
  };
  std::vector<Flip> flips;
  for (const std::string& image : {mbr, gpt}) {
    const std::string archive = image + ".kst";
    std::string out;
    // The GPT's chunk stored as it is, to be found.
    ASSERT_EQ(Tool("backup " + std::string(image == gpt ? "--compression 0 " : "") + Q(archive) + " " + Q(image), &out), 0)
        << out;
    const std::string bytes = Bytes(archive);
    Span tail;
    const std::vector<Span> items = ListItems(bytes, &tail);
    ASSERT_GE(items.size(), 3u);
    // The list and its tail of the MBR disk's archive; the GPT disk's is
    // of the same form.
    for (const Span& item : items) {
      ASSERT_FALSE(RecordsOf(bytes, item).empty());
      if (image == mbr)
        for (std::size_t at = item.at - 2; at < item.at + item.size; ++at) flips.push_back({archive, at, "an item"});
    }
    // The trailer's magic left out: an archive that does not end in it is
    // not taken for a disk archive, and answers as before.
    if (image == mbr)
      for (std::size_t at = tail.at; at < tail.at + tail.size - 4; ++at) flips.push_back({archive, at, "the tail"});
    if (image == gpt) {
      // The disk's own sectors, stored before the list: the GPT among them.
      const std::size_t table = bytes.find("EFI PART");
      ASSERT_NE(table, std::string::npos) << "the GPT is stored as it is";
      for (std::size_t at = table - 512; at < table + 512 * 33; at += 97) flips.push_back({archive, at, "the GPT"});
    }
  }
  // The sound listings, as the flipped ones are taken.
  std::map<std::string, std::string> listed;
  for (const std::string& image : {mbr, gpt}) {
    int status = -1;
    listed[image + ".kst"] = HostTest::Capture("cd " + Q(dir.Join("")) + " && " + KESTROM_HOST_TOOL + " info --json " +
                                               Q(image.substr(image.rfind('/') + 1) + ".kst") + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0) << listed[image + ".kst"];
  }
  // Each flip in a folder of its own, the archive under its own name, so
  // that the listing's text is the sound one's; four at a time.
  std::vector<std::string> faults(flips.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&, w] {
      const std::string folder = dir.Join("w" + std::to_string(w));
      HostTest::Run("mkdir -p " + Q(folder));
      for (std::size_t i; (i = next++) < flips.size();) {
        const Flip& f = flips[i];
        const std::string name = f.archive.substr(f.archive.rfind('/') + 1);
        std::string bytes = Bytes(f.archive);
        bytes[f.at] = static_cast<char>(bytes[f.at] ^ 0x80);
        if (!WriteBytes(Testing::Cat(folder, "/", name), bytes)) {
          faults[i] = "cannot be written";
          continue;
        }
        int status = -1;
        const std::string json = HostTest::Capture("cd " + Q(folder) + " && " + KESTROM_HOST_TOOL + " info --json " +
                                                   Q(name) + " 2>" + Q(folder + "/err"), &status);
        const std::string err = Bytes(folder + "/err");
        const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
        if (code == 0 && json == listed.at(f.archive)) continue;
        if (code == 13 && err.find("The archive is corrupted") != std::string::npos &&
            err.find(" at byte 0x") != std::string::npos && err.find(" in volume 1, byte ") != std::string::npos)
          continue;
        if (code == 13 && err.find("is damaged: its data does not decode") != std::string::npos &&
            err.find("at archive byte") != std::string::npos)
          continue;
        faults[i] = Testing::Cat(f.what, " byte ", std::to_string(f.at), " of ", name, ": ", std::to_string(code), "\n", json, err);
      }
    });
  for (std::thread& t : workers) t.join();
  int shown = 0;
  for (const std::string& fault : faults)
    if (!fault.empty() && shown++ < 10) ADD_FAILURE() << fault;
  EXPECT_EQ(shown, 0) << "flips listed otherwise, of " << flips.size();
}

// A byte flipped in the stored sectors: `read` gives the sound disk or
// answers the damage code, 13, naming the stored chunk and its byte, and
// leaves no output behind.
TEST(ArchiveSafety, ReadOfADiskWhoseStoredSectorsAreDamagedIsTheSoundDiskOrTheDamageCode) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const std::string sound = Bytes(archive);
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(Tool("read " + Q(archive) + " " + Q(back), &out), 0) << out;
  const std::string whole = Sum(back);
  int damaged = 0;
  for (const std::size_t at : {sound.size() / 4, sound.size() / 3, sound.size() / 2, sound.size() * 2 / 3}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0xFF);
    ASSERT_TRUE(WriteBytes(archive, bytes));
    HostTest::Run("rm -f " + Q(back));
    const int code = Tool("read " + Q(archive) + " " + Q(back), &out);
    if (code == 0) {
      EXPECT_EQ(Sum(back), whole) << out;
      continue;
    }
    ++damaged;
    EXPECT_EQ(code, 13) << out;
    EXPECT_NE(out.find("The archive is corrupted"), std::string::npos) << out;
    EXPECT_NE(out.find(" byte "), std::string::npos) << out;
    EXPECT_NE(HostTest::Run("test -e " + Q(back)), 0) << out;
  }
  EXPECT_GT(damaged, 0) << "no flip reached the stored sectors";
}

// An image the page cache took and the disk refused only later (here an
// ext4 on a loop device whose file lies on a tmpfs of 8 MiB: the 12 MiB of
// data fit the file system, not the memory behind it) is a failed read or
// restore that names why and leaves no image, never an image reported
// whole; the restore's one target or its several.
TEST(ArchiveSafety, AReadOrRestoreWhoseImageTheDiskRefusesAfterTheWritesIsAFailureThatLeavesNoImage) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(HostTest::Run("truncate -s 16M " + Q(image) + " && printf 'label: dos\\n2048,,6\\n' | sfdisk -q " + Q(image) +
                          " && mkfs.fat -F 16 --offset 2048 " + Q(image) + " 15360 >/dev/null && head -c 12000000 "
                          "/dev/urandom > " + Q(dir.Join("r.bin")) + " && mcopy -i " + Q(image) + "@@1M " +
                          Q(dir.Join("r.bin")) + " ::r.bin && cp " + Q(image) + " " + Q(dir.Join("e.img"))),
            0);
  const std::string archive = dir.Join("d.kst");
  const std::string two = dir.Join("two.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("backup " + Q(two) + " " + Q(image) + " " + Q(dir.Join("e.img")), &out), 0) << out;
  const std::string small = dir.Join("small");
  const std::string mnt = dir.Join("mnt");
  std::string device;
  struct Unmount {
    const std::string& small;
    const std::string& mnt;
    const std::string& device;
    ~Unmount() {
      // The loop device lets go of its file a moment after it is detached;
      // on a loaded machine that moment may outlast the tries, and the
      // tmpfs then goes lazily, once it does, not stay mounted for good.
      HostTest::Run("mountpoint -q " + Q(mnt) + " && umount " + Q(mnt) + "; " +
                    (device.empty() ? std::string() : "losetup -d " + Q(device) + "; ") + "for i in $(seq 50); do " +
                    "mountpoint -q " + Q(small) + " || break; umount " + Q(small) + " 2>/dev/null || sleep 0.1; done; " +
                    "! mountpoint -q " + Q(small) + " || umount -l " + Q(small));
    }
  };
  const std::string back = mnt + "/back.img";
  // The restore's writes are refused at its flush, which it says, or, where
  // the page cache let go of them sooner (a busy machine's writeback) and
  // the file system turned read-only, at a write, which it names. The
  // flush's cause is the file system's: no room, or, where its own writes
  // met the full device first, an I/O error.
  const std::string flush =
      "The disk could not flush its written sectors.; cause: The host's snapshot could not put its written sectors on "
      "its disk: There is not enough space on the disk.";
  const std::string flushIo =
      "The disk could not flush its written sectors.; cause: The host's snapshot could not put its written sectors on "
      "its disk: Error writing the file.";
  const std::string write = "The engine's operation failed: Write error; cause: The host's snapshot failed writing sector ";
  const struct {
    const char* verb;
    std::string arguments;
    std::vector<std::string> said;
  } cases[] = {
      {"read", Q(archive) + " " + Q(back), {"kestrom-host: cannot write " + back + ": "}},
      {"restore", Q(archive) + " " + Q(back),
       {flush, "kestrom-host: " + back + " was made for this restore and is removed"}},
      {"restore", Q(two) + " " + Q(back) + " " + Q(mnt + "/second.img"),
       {flush, "kestrom-host: " + back + " was made for this restore and is removed",
        "kestrom-host: " + mnt + "/second.img was made for this restore and is removed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + " " + c.arguments);
    device.clear();
    Unmount unmount{small, mnt, device};
    ASSERT_EQ(HostTest::Run("mkdir -p " + Q(small) + " " + Q(mnt) + " && mount -t tmpfs -o size=8m tmpfs " + Q(small) +
                            " && truncate -s 64M " + Q(small + "/back")),
              0);
    device = HostTest::Capture("losetup -f --show " + Q(small + "/back"));
    while (!device.empty() && device.back() == '\n') device.pop_back();
    ASSERT_EQ(device.rfind("/dev/loop", 0), 0u) << device;
    ASSERT_EQ(HostTest::Run("mkfs.ext4 -q -F " + Q(device) + " && mount " + Q(device) + " " + Q(mnt) +
                            " && mountpoint -q " + Q(mnt)),
              0);
    const int code = Tool(std::string(c.verb) + " " + c.arguments, &out);
    EXPECT_NE(code, 0) << out;
    for (const std::string& said : c.said)
      if (said == flush)
        EXPECT_TRUE(out.find(flush) != std::string::npos || out.find(flushIo) != std::string::npos ||
                    out.find(write) != std::string::npos)
            << out;
      else
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    EXPECT_NE(HostTest::Run("test -e " + Q(back)), 0) << out;
    // Nor a part of it under another name, even when the refusal left the
    // file system read-only.
    EXPECT_EQ(HostTest::Capture("ls -A " + Q(mnt)), "lost+found\n") << out;
  }
}

// A restore's target that it makes gets its name only once the restore
// has written it: in a folder where nothing can be removed (append-only,
// as a file system turned read-only after a refused write leaves it too), a
// refused restore leaves no image under the target's name, and a sound one
// still names its image. The restore's one target and its several.
TEST(ArchiveSafety, ARestoresMadeTargetIsNamedOnlyOnceWrittenAlsoWhereNothingCanBeRemoved) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  const std::string two = dir.Join("two.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("backup " + Q(two) + " " + Q(image) + " " + Q(MakeDisk(dir, "e.img", 1)), &out), 0) << out;
  const std::string kept = dir.Join("kept");
  // A target that stands there, too small for its disk: a restore onto it
  // is refused after the other target is made.
  ASSERT_EQ(HostTest::Run("mkdir " + Q(kept) + " && truncate -s 1M " + Q(kept + "/small.img") + " && chattr +a " +
                          Q(kept)),
            0);
  struct Unlock {
    const std::string& kept;
    ~Unlock() { HostTest::Run("chattr -a " + Q(kept)); }
  } unlock{kept};
  const std::string made = kept + "/made.img";
  const struct {
    std::string arguments;
    int result;
  } cases[] = {
      {"--partition 1=10K " + Q(archive) + " " + Q(made), 64},
      {Q(two) + " " + Q(made) + " " + Q(kept + "/small.img"), 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    EXPECT_EQ(Tool("restore " + c.arguments, &out), c.result) << out;
    EXPECT_NE(out.find("kestrom-host: " + made + " was made for this restore and is removed"), std::string::npos) << out;
    EXPECT_EQ(HostTest::Capture("ls -A " + Q(kept)), "small.img\n") << out;
    EXPECT_EQ(HostTest::Capture("stat -c %s " + Q(kept + "/small.img")), "1048576\n");
  }
  ASSERT_EQ(Tool("restore " + Q(archive) + " " + Q(made), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp -s " + Q(image) + " " + Q(made)), 0) << out;
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(kept)), "made.img\nsmall.img\n") << out;
}

// A folder whose file system has no unnamed files (ntfs-3g's, through FUSE)
// gets the read-back (and a restore's made target) under a hidden name
// first: the image ends under its own name, equal to the disk, and nothing
// else is left there.
TEST(ArchiveSafety, AReadBackIntoAFileSystemWithoutUnnamedFilesEndsUnderItsNameAlone) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const std::string volume = dir.Join("n.img");
  const std::string mnt = dir.Join("n");
  ASSERT_EQ(HostTest::Run("truncate -s 64M " + Q(volume) + " && mkfs.ntfs -q -F -f " + Q(volume) +
                          " >/dev/null && mkdir " + Q(mnt) + " && ntfs-3g " + Q(volume) + " " + Q(mnt)),
            0);
  struct Unmount {
    const std::string& mnt;
    ~Unmount() { HostTest::Run("mountpoint -q " + Q(mnt) + " && umount " + Q(mnt)); }
  } unmount{mnt};
  const std::string back = mnt + "/back.img";
  EXPECT_EQ(Tool("read " + Q(archive) + " " + Q(back), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp -s " + Q(image) + " " + Q(back)), 0) << out;
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(mnt)), "back.img\n") << out;
  EXPECT_EQ(Tool("read " + Q(archive) + " " + Q(back), &out), 65) << out;
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(mnt)), "back.img\n") << out;
  // A restore's made target the same way, named when written, and gone
  // when the restore is refused.
  EXPECT_EQ(Tool("restore " + Q(archive) + " " + Q(mnt + "/restored.img"), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp -s " + Q(image) + " " + Q(mnt + "/restored.img")), 0) << out;
  EXPECT_EQ(Tool("restore --partition 1=10K " + Q(archive) + " " + Q(mnt + "/refused.img"), &out), 64) << out;
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(mnt)), "back.img\nrestored.img\n") << out;
}

// Threads the system refuses (a process limit, as a user of this test's
// own, whom the limit binds): every command ends as memory that ran out, 6, in words with the
// system's as the cause, never in an abort, in the answer of the step that
// met it (26) or of an error left untranslated (64), and leaves no output
// behind. Under one process every command is refused (the tool's own
// signal thread); from two on, a disk command's queues that get no thread
// run their jobs on the threads that queue them, and the file commands,
// whose stages need threads of their own, meet the refusal part way; there
// a command may also have had all it needed and end 0 with its output
// made.
TEST(ArchiveSafety, ThreadsTheSystemRefusesEndEveryCommandAsMemoryThatRanOut) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  const std::string files = dir.Join("f.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("src")) + " && head -c 300000 /dev/urandom > " +
                          Q(dir.Join("src/a")) + " && chmod -R a+rwX " + Q(dir.Path())),
            0);
  ASSERT_EQ(Tool("file-backup " + Q(files) + " " + Q(dir.Join("src/")), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("chmod a+r " + Q(files)), 0);
  for (const int limit : {1, 2, 3, 4, 5, 6}) {
    for (const std::string verb : {"backup", "info", "read", "restore", "file-backup", "file-restore"}) {
      // With a second process the listing has all it needs.
      if (verb == "info" && limit > 1) continue;
      SCOPED_TRACE(verb + " with " + std::to_string(limit) + " processes");
      const std::string made = dir.Join("out");
      // A file restore makes its target folder and the one above it; a
      // refused one leaves neither, as every other command leaves nothing.
      const std::string output = verb == "file-restore" ? made + "/in/a" : made;
      const std::string arguments = verb == "backup"         ? Q(made) + " " + Q(image)
                                    : verb == "info"         ? Q(archive)
                                    : verb == "file-backup"  ? Q(made) + " " + Q(dir.Join("src/"))
                                    : verb == "file-restore" ? Q(files) + " " + Q(made + "/in")
                                                             : Q(archive) + " " + Q(made);
      int status = -1;
      // A process limit counts every process of the user on the machine: a
      // user of this test's own, so that no other test's processes count.
      out = HostTest::Capture("ASAN_OPTIONS=detect_leaks=0 prlimit --nproc=" + std::to_string(limit) + ":" +
                                  std::to_string(limit) + " setpriv --reuid=61064 --regid=61064 --clear-groups " +
                                  KESTROM_HOST_TOOL + " " + verb + " " + arguments + " 2>&1",
                              &status);
      ASSERT_TRUE(WIFEXITED(status)) << out;
      EXPECT_EQ(out.find("Failed to translate"), std::string::npos) << out;
      if (limit > 1 && WEXITSTATUS(status) == 0) {
        EXPECT_EQ(HostTest::Run("test -e " + Q(output)), 0) << out;
      } else {
        EXPECT_EQ(WEXITSTATUS(status), 6) << out;
        EXPECT_NE(out.find("Not enough memory"), std::string::npos) << out;
        EXPECT_NE(HostTest::Run("test -e " + Q(made)), 0) << out;
      }
      HostTest::Run("rm -rf " + Q(made));
    }
  }
}

// The folder of a new cgroup of the pids controller (the unified hierarchy
// where it holds the controller, else its own hierarchy, mounted here if
// none is), or empty when the machine has none.
std::string NewPidsGroup(const std::string& name) {
  std::ifstream mounts("/proc/mounts");
  std::string device, at, type, options, rest;
  std::string v1, v2;
  while (mounts >> device >> at >> type >> options && std::getline(mounts, rest)) {
    if (type == "cgroup2" && v2.empty()) {
      std::ifstream controllers(at + "/cgroup.controllers");
      std::string word;
      while (controllers >> word)
        if (word == "pids") v2 = at;
    } else if (type == "cgroup" && v1.empty()) {
      std::stringstream list(options);
      std::string option;
      while (std::getline(list, option, ','))
        if (option == "pids") v1 = at;
    }
  }
  if (!v2.empty()) {
    if (HostTest::Run("echo +pids > " + Q(v2 + "/cgroup.subtree_control")) != 0) return std::string();
    v1 = v2;
  }
  // A machine that mounts no pids hierarchy may still have the controller
  // free: a hierarchy of the test's own, which stays for the next test.
  if (v1.empty()) {
    const std::string own = "/run/kestrom-test-pids";
    if (HostTest::Run("mkdir -p " + Q(own) + " && (mountpoint -q " + Q(own) + " || mount -t cgroup -o pids cgroup " +
                      Q(own) + ")") != 0)
      return std::string();
    v1 = own;
  }
  const std::string group = v1 + "/" + name;
  if (HostTest::Run("mkdir " + Q(group)) != 0) return std::string();
  return group;
}

// The tool run with `arguments` inside the cgroup `group`: its exit
// status (1000 and more: it ended by a signal) and output.
int InGroup(const std::string& group, const std::string& arguments, std::string* out) {
  int status = -1;
  *out = HostTest::Capture("sh -c 'echo $$ > " + group + "/cgroup.procs && exec " + KESTROM_HOST_TOOL + " " +
                               arguments + "' 2>&1",
                           &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A disk backup, its restore and its read-back in a cgroup whose pids.max
// leaves the tool few threads (two: its own and its signal watcher, so that
// no queue of the pipelines has a thread; four: some have one, the next
// none) succeed, and both disks made equal the source (cmp). The disk holds
// enough data for every queue of the commit and of the restore to see many
// jobs.
TEST(ArchiveSafety, ADiskBackupRestoreAndReadBackUnderASmallPidsLimitSucceedAndEqualTheSource) {
  TempDir dir;
  const std::string image = dir.Join("d.img");
  ASSERT_EQ(HostTest::Run("truncate -s 40M " + Q(image) + " && printf 'label: dos\\n2048,,c\\n' | sfdisk -q " + Q(image) +
                          " && mkfs.fat --offset 2048 " + Q(image) + " 39936 >/dev/null && head -c 12000000 /dev/urandom > " +
                          Q(dir.Join("r.bin")) + " && seq 1 2000000 > " + Q(dir.Join("t.txt")) + " && mcopy -i " + Q(image) +
                          "@@1M " + Q(dir.Join("r.bin")) + " " + Q(dir.Join("t.txt")) + " ::"),
            0);
  const std::string group = NewPidsGroup("kestrom-safety-" + std::to_string(::getpid()));
  ASSERT_FALSE(group.empty()) << "no pids cgroup could be made";
  for (const int limit : {2, 4}) {
    SCOPED_TRACE("pids.max " + std::to_string(limit));
    ASSERT_EQ(HostTest::Run("echo " + std::to_string(limit) + " > " + Q(group + "/pids.max")), 0);
    const std::string archive = dir.Join("d" + std::to_string(limit) + ".kst");
    const std::string restored = dir.Join("restored.img");
    const std::string back = dir.Join("back.img");
    std::string out;
    ASSERT_EQ(InGroup(group, "backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    ASSERT_EQ(InGroup(group, "restore " + Q(archive) + " " + Q(restored), &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp " + Q(image) + " " + Q(restored)), 0);
    ASSERT_EQ(InGroup(group, "read " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_EQ(HostTest::Run("cmp " + Q(image) + " " + Q(back)), 0);
    HostTest::Run("rm -f " + Q(restored) + " " + Q(back) + " " + Q(archive) + "*");
  }
  EXPECT_EQ(HostTest::Run("rmdir " + Q(group)), 0);
}

// A file-size limit (ulimit -f) below the image a read or restore writes
// ended the tool by SIGXFSZ midway, an existing target's start written
// over and its end as it was: each is refused before any write, in words
// that name the limit, and under a limit that holds the disk the restore
// is whole.
TEST(ArchiveSafety, AReadOrRestoreOfAnImagePastTheFileSizeLimitIsRefusedBeforeAnyWrite) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const std::string target = dir.Join("t.img");
  ASSERT_EQ(HostTest::Run("head -c 16M /dev/urandom > " + Q(target) + " && cp " + Q(target) + " " + Q(target + ".copy")),
            0);
  const std::string limited = "prlimit --fsize=8388608 -- ";
  const std::string said = "past this process's file-size limit (ulimit -f) of 8388608 bytes: nothing was written";
  const struct {
    std::string arguments;
    std::string name;
  } cases[] = {
      {"restore " + Q(archive) + " " + Q(target), target + " is 16777216 bytes, "},
      {"restore --fit " + Q(archive) + " " + Q(target), target + " is 16777216 bytes, "},
      {"restore " + Q(archive) + " " + Q(dir.Join("new.img")), dir.Join("new.img") + " would be 16777216 bytes, "},
      {"read " + Q(archive) + " " + Q(dir.Join("new.img")), dir.Join("new.img") + " would be 16777216 bytes, "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arguments);
    int status = -1;
    out = HostTest::Capture(limited + KESTROM_HOST_TOOL + " " + c.arguments + " 2>&1", &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 64) << status << "\n" << out;
    EXPECT_NE(out.find(c.name + said), std::string::npos) << out;
    EXPECT_EQ(HostTest::Run("cmp " + Q(target) + " " + Q(target + ".copy")), 0);
    EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Path()) + " | grep -c new"), "0\n");
  }
  const std::string restored = dir.Join("restored.img");
  EXPECT_EQ(HostTest::Run("prlimit --fsize=33554432 -- " + std::string(KESTROM_HOST_TOOL) + " restore " + Q(archive) + " " +
                          Q(restored) + " && cmp " + Q(image) + " " + Q(restored)),
            0);
}

// A file backup and its restore under four tasks (the tool's own thread, its
// signal watcher, the progress reporter and the archive writer's sink, which
// so has no worker and transforms itself) succeed, and the restored tree
// equals the source (diff -r).
TEST(ArchiveSafety, AFileBackupAndRestoreUnderASmallPidsLimitSucceedAndEqualTheSource) {
  TempDir dir;
  const std::string src = dir.Join("src");
  ASSERT_EQ(HostTest::Run("mkdir -p " + Q(src + "/d") + " && head -c 3000000 /dev/urandom > " + Q(src + "/r.bin") +
                          " && seq 1 300000 > " + Q(src + "/d/t.txt") + " && printf small > " + Q(src + "/d/s")),
            0);
  const std::string group = NewPidsGroup("kestrom-safety-files-" + std::to_string(::getpid()));
  ASSERT_FALSE(group.empty()) << "no pids cgroup could be made";
  ASSERT_EQ(HostTest::Run("echo 4 > " + Q(group + "/pids.max")), 0);
  const std::string archive = dir.Join("f.kst");
  const std::string restored = dir.Join("restored");
  std::string out;
  EXPECT_EQ(InGroup(group, "file-backup " + Q(archive) + " " + Q(src + "/"), &out), 0) << out;
  EXPECT_EQ(InGroup(group, "file-restore " + Q(archive) + " " + Q(restored), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("diff -r " + Q(src) + " " + Q(restored)), 0);
  EXPECT_EQ(HostTest::Run("rmdir " + Q(group)), 0);
}

// The archive of a disk with one partition holds, in order: the
// partition's chunks and its chunk map, the disk's own chunk (its table and
// the sectors before the partition) and its chunk map, then the image list.
// A byte flipped in any of them is damage, 13, for every command that
// reads it (a restore laying the disk out anew included), in words that
// name where: a chunk with its stored size and byte, a map with its volume
// and byte. Never the answer of a failure that is not the archive's (64),
// nor of the engine's step that met it.
TEST(ArchiveSafety, ADamagedChunkOrChunkMapOfTheDiskOrItsPartitionIsTheDamageCodeNamingWhere) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  const std::string target = dir.Join("out.img");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("read " + Q(archive) + " " + Q(target), &out), 0) << out;
  const std::string whole = Sum(target);
  const std::string sound = Bytes(archive);
  const std::vector<Span> items = ListItems(sound);
  ASSERT_FALSE(items.empty());
  const std::size_t list = items.front().at - 2;
  const auto flipped = [&](std::size_t at) {
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
    return WriteBytes(archive, bytes);
  };
  const auto verb = [&](const std::string& name) {
    HostTest::Run("rm -f " + Q(target));
    const int code = Tool(name + " " + Q(archive) + (name == "info" ? "" : " " + Q(target)), &out);
    if (code != 0) {
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << name << " left its output: " << out;
    }
    return code;
  };

  // The disk's chunk, just before its map: its words give its place and
  // size, and so where the partition's map ends.
  std::size_t diskChunk = 0;
  int chunks = 0;
  for (const std::size_t back : {300, 400, 500}) {
    SCOPED_TRACE("the disk's chunk, " + std::to_string(back) + " bytes before the list");
    ASSERT_TRUE(flipped(list - back));
    for (const std::string name : {"read", "restore", "restore --fit --size 33554432"}) {
      const int code = verb(name);
      if (code == 0) {
        if (name == "read") {
          EXPECT_EQ(Sum(target), whole) << out;
        }
        continue;
      }
      ++chunks;
      EXPECT_EQ(code, 13) << name << ": " << out;
      const std::size_t words = out.find(" bytes stored at archive byte ");
      ASSERT_NE(words, std::string::npos) << name << ": " << out;
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[words - 1]))) << "the stored size is given: " << out;
      EXPECT_EQ(out.find("bytes at 0 offset"), std::string::npos) << "sectors are not bytes: " << out;
      diskChunk = std::stoull(out.substr(words + std::strlen(" bytes stored at archive byte ")));
    }
  }
  ASSERT_GT(chunks, 0) << "no flip reached the disk's chunk";
  ASSERT_GT(diskChunk, 100u);
  ASSERT_LT(diskChunk, list);

  struct Map {
    const char* what;
    std::size_t end;  // the byte after it
  };
  // A flip may leave a map that still loads (a count it does not use, a
  // chunk's place moved onto another chunk): then the disk reads back
  // whole, or the chunk it now points at does not decode.
  for (const Map& map : {Map{"the disk's chunk map", list}, Map{"the partition's chunk map", diskChunk}}) {
    int named = 0;
    for (const std::size_t back : {6, 10, 14, 20, 24}) {
      SCOPED_TRACE(std::string(map.what) + ", " + std::to_string(back) + " bytes before its end");
      ASSERT_TRUE(flipped(map.end - back));
      for (const std::string name : {"info", "read", "restore", "restore --fit --size 33554432"}) {
        const int code = verb(name);
        if (code == 0) {
          if (name == "read") {
            EXPECT_EQ(Sum(target), whole) << out;
          }
          continue;
        }
        EXPECT_EQ(code, 13) << name << ": " << out;
        EXPECT_NE(out.find("The archive is corrupted"), std::string::npos) << name << ": " << out;
        if (out.find("the chunk map is damaged in volume 1, byte ") != std::string::npos) {
          ++named;
        } else {
          EXPECT_NE(out.find(" bytes stored at archive byte "), std::string::npos) << name << ": " << out;
        }
      }
    }
    EXPECT_GT(named, 0) << "no flip of " << map.what << " was found in it";
  }
}

// A record id of a chunk map's header turned by one byte into an id no
// version knows reads as a newer writer's record would: the damage code,
// never the tool's answer of a failure it cannot translate (64) nor the
// backup's (25), and the map named with its volume and byte, the newer
// version as the cause, through every command that opens that map: the
// disk's map by the read and the restore, the partition's also by the
// listing and by an append, which takes the partition's earlier map to
// store only what changed, and which adds nothing to the archive.
TEST(ArchiveSafety, AnUnknownRecordInAChunkMapIsTheDamageCodeNamingTheMap) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  const std::string target = dir.Join("out.img");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const std::string sound = Bytes(archive);
  // A map's header ends with its item count (record 6, one byte); the
  // disk's map follows it with the flag of its wide items (record 199,
  // empty), the partition's with its compressed items.
  const std::string count("\x06\x00\x01", 3);
  std::size_t diskFlag = std::string::npos;
  std::size_t partitionCount = std::string::npos;
  for (std::size_t at = sound.find(count); at != std::string::npos; at = sound.find(count, at + 1)) {
    if (at + 5 > sound.size()) continue;
    if (sound.compare(at + 4, 1, "\xC7") == 0)
      diskFlag = at + 4;
    else if (at >= 5 && sound.compare(at - 5, 3, std::string("\x05\x00\x02", 3)) == 0)
      partitionCount = at;
  }
  ASSERT_NE(diskFlag, std::string::npos) << "no disk map header found";
  ASSERT_NE(partitionCount, std::string::npos) << "no partition map header found";
  struct Case {
    const char* map;
    std::size_t at;
    std::vector<std::string> commands;
  };
  const Case cases[] = {
      {"the disk's map", diskFlag, {"read", "restore"}},
      {"the partition's map", partitionCount, {"read", "restore", "info", "backup --append"}},
  };
  for (const Case& c : cases) {
    std::string bytes = sound;
    bytes[c.at] = 0x38;  // record 56: after every record it follows, known to no version
    for (const std::string& name : c.commands) {
      SCOPED_TRACE(std::string(c.map) + ", " + name);
      ASSERT_TRUE(WriteBytes(archive, bytes));
      HostTest::Run("rm -f " + Q(target) + " " + Q(dir.Join("d2.kst")));
      const std::string arguments = name == "info"               ? Q(archive)
                                    : name == "backup --append" ? Q(archive) + " " + Q(image)
                                                                : Q(archive) + " " + Q(target);
      EXPECT_EQ(Tool(name + " " + arguments, &out), 13) << out;
      EXPECT_NE(out.find("the chunk map is damaged in volume 1, byte "), std::string::npos) << out;
      EXPECT_NE(out.find("created by newer version"), std::string::npos) << out;
      EXPECT_EQ(out.find("Failed to translate"), std::string::npos) << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << out;
      EXPECT_EQ(Bytes(archive), bytes) << out;
      EXPECT_EQ(HostTest::Capture("ls " + Q(dir.Path()) + " | grep -c 'kst'"), "1\n") << out;
    }
  }
}

// The volume's footer: its list of the volumes (one link of a volume id
// and a data size before the header's copy) and the copy of the volume's
// header that ends it (its last 32 bytes). A byte flipped there leaves the
// sound archive or is damage, 13, that names the volume and the byte, for
// the listing and the read alike; a data size cut short never lets the
// image's tail be looked for inside its data. So is a flip of the image
// list's trailer magic just before it: the file is this archive by its
// header and footer, so its trailer is damaged, not of another kind.
TEST(ArchiveSafety, AFlipInTheFootersListOrHeaderCopyIsTheSoundArchiveOrDamageNamingTheVolumeAndTheByte) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("d.kst");
  const std::string back = dir.Join("back.img");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("read " + Q(archive) + " " + Q(back), &out), 0) << out;
  const std::string whole = Sum(back);
  const std::string sound = Bytes(archive);
  const std::size_t trailer = sound.rfind(std::string("\x2B\x8A\xE1\x94", 4));
  ASSERT_NE(trailer, std::string::npos);
  ASSERT_GT(sound.size(), trailer + 4 + 32) << "a footer with the header's copy follows the list";
  // The trailer's magic, then the footer's link and header copy.
  std::vector<std::size_t> flips;
  for (std::size_t at = trailer; at < trailer + 4; ++at) flips.push_back(at);
  for (std::size_t at = sound.size() - 32 - 12; at < sound.size(); ++at) flips.push_back(at);
  int damaged = 0;
  for (const std::size_t at : flips) {
    SCOPED_TRACE(std::string(at < trailer + 4                 ? "the trailer's magic"
                             : at < sound.size() - 32 ? "the list's link"
                                                      : "the header's copy") +
                 ", byte " + std::to_string(at) + " of " + std::to_string(sound.size()));
    std::string bytes = sound;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
    ASSERT_TRUE(WriteBytes(archive, bytes));
    HostTest::Run("rm -f " + Q(back));
    const int code = Tool("read " + Q(archive) + " " + Q(back), &out);
    if (code == 0) {
      EXPECT_EQ(Sum(back), whole) << out;
      continue;
    }
    ++damaged;
    EXPECT_EQ(code, 13) << out;
    EXPECT_NE(out.find("The file is corrupted: volume 1: "), std::string::npos) << out;
    EXPECT_NE(out.find(" byte "), std::string::npos) << out;
    if (at < trailer + 4) {
      EXPECT_NE(out.find("The file is corrupted: volume 1: its image list's trailer at byte " + std::to_string(trailer) +
                         " ends in 0x"),
                std::string::npos)
          << out;
    }
    EXPECT_EQ(Tool("info " + Q(archive), &out), 13) << out;
    EXPECT_NE(out.find("The file is corrupted: volume 1: "), std::string::npos) << out;
    if (at < trailer + 4) {
      // The listing says what the file is, a damaged disk archive, not
      // that it reads as neither kind.
      EXPECT_NE(out.find("kestrom-host: " + archive + " is a damaged disk archive (result 13)\n"), std::string::npos)
          << out;
      EXPECT_EQ(out.find("nor as a disk archive"), std::string::npos) << out;
    }
  }
  EXPECT_GT(damaged, 4) << "no flip of the footer was found";
}

// A byte flipped in the image list the newest volume holds (its second
// point's partition) is damage that every command names with the volume and
// the byte; the first point, whose own list ends the volume before, is
// listed whole and read back when asked for by its number, and no point is
// appended after the damaged one. A damaged list of the volumes is listed
// as damage too.
TEST(ArchiveSafety, DamageInTheNewestVolumesImageListLeavesTheEarlierPointReadable) {
  TempDir dir;
  const std::string first = MakeDisk(dir, "d1.img");
  const std::string second = MakeDisk(dir, "d2.img", 1);
  const std::string archive = dir.Join("a.kst");
  const std::string last = dir.Join("a2.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(first), &out), 0) << out;
  ASSERT_EQ(Tool("backup --append " + Q(archive) + " " + Q(second), &out), 0) << out;
  std::string bytes = Bytes(last);
  const std::vector<Span> items = ListItems(bytes);
  ASSERT_GE(items.size(), 6u);
  // Record 17 of the last item: the second point's partition's first sector.
  std::size_t at = 0;
  for (const Record& r : RecordsOf(bytes, items.back()))
    if (r.id == 17) at = r.value.at + 1;
  ASSERT_NE(at, 0u);
  bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
  ASSERT_TRUE(WriteBytes(last, bytes));
  const std::string sums = Sum(archive) + Sum(last);
  const std::string target = dir.Join("out.img");
  for (const std::string verb : {"info", "read", "restore"}) {
    const int code = Tool(verb + " " + Q(archive) + (verb == "info" ? "" : " " + Q(target)), &out);
    EXPECT_EQ(code, 13) << verb << ": " << out;
    EXPECT_NE(out.find("its records do not match their check record in volume 2, byte "), std::string::npos)
        << verb << ": " << out;
    EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0) << verb;
  }
  EXPECT_EQ(Tool("info --json " + Q(archive), &out), 13) << out;
  EXPECT_NE(out.find("{\"point\": 1, \"state\": \"whole\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"point\": 2, \"state\": \"damaged\""), std::string::npos) << out;
  const std::string back = dir.Join("p1.img");
  ASSERT_EQ(Tool("read --pit 1 " + Q(archive) + " " + Q(back), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                          Q(back + ".bin") + " " + Q(first + ".bin")),
            0);
  EXPECT_NE(Tool("read --pit 2 " + Q(archive) + " " + Q(dir.Join("p2.img")), &out), 0) << out;
  EXPECT_NE(Tool("backup --append " + Q(archive) + " " + Q(second), &out), 0) << "no point after a damaged one: " << out;
  EXPECT_EQ(Sum(archive) + Sum(last), sums);
  EXPECT_NE(HostTest::Run("test -e " + Q(dir.Join("a3.kst"))), 0);

  // The newest volume's list of the volumes (12 bytes each before the
  // header's copy at its end) giving the first volume 32 KiB more: the
  // second point (its list, or its disk) cannot be read. It is listed as
  // damaged, not left out of a listing that answers 0.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x80);
  bytes[bytes.size() - 32 - 2 * 12 + 5] ^= static_cast<char>(0x80);
  ASSERT_TRUE(WriteBytes(last, bytes));
  EXPECT_EQ(Tool("info --json " + Q(archive), &out), 13) << out;
  EXPECT_NE(out.find("{\"point\": 1, \"state\": \"whole\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"point\": 2, \"state\": \"damaged\""), std::string::npos) << out;
}

// With the newest volume missing, the one before it ends the archive, and
// its own list may be damaged where nothing checks it until its points are
// read: its link giving it a size that ends inside its zero padding. Every
// point then failed, the first ones too, as an archive of neither kind
// (64); the volume is now dropped as the newest one's damage is, and the
// points before it read back, the command naming both volumes.
TEST(ArchiveSafety, AMissingNewestVolumeAndADamagedListInTheOneBeforeLeaveTheEarlierPointsReadable) {
  TempDir dir;
  const std::string archive = dir.Join("a.kst"), middle = dir.Join("a2.kst");
  std::vector<std::string> disks;
  std::string out;
  for (int i = 0; i < 3; ++i) {
    disks.push_back(MakeDisk(dir, "d" + std::to_string(i) + ".img", i));
    ASSERT_EQ(Tool(std::string(i == 0 ? "backup " : "backup --append ") + Q(archive) + " " + Q(disks.back()), &out), 0)
        << out;
  }
  ASSERT_EQ(HostTest::Run("rm " + Q(dir.Join("a3.kst"))), 0);
  // a2.kst's footer: two links of 12 bytes (id, then a 64-bit size) before
  // the header's 32-byte copy; its own link last. Its size is made to end
  // where the list starts, inside the padding of zeros.
  std::string bytes = Bytes(middle);
  ASSERT_GT(bytes.size(), 32u + 2 * 12 + 32);
  const std::size_t list = bytes.size() - 32 - 2 * 12, own = list + 12 + 4;
  unsigned long long size = 0;
  for (int k = 7; k >= 0; --k) size = size << 8 | static_cast<unsigned char>(bytes[own + k]);
  ASSERT_GT(list, 32 + size) << "the volume has no padding to end inside";
  size = list - 32;
  for (int k = 0; k < 8; ++k) bytes[own + k] = static_cast<char>(size >> (8 * k));
  ASSERT_TRUE(WriteBytes(middle, bytes));

  EXPECT_EQ(Tool("info --json " + Q(archive), &out), 13) << out;
  EXPECT_NE(out.find("{\"point\": 1, \"state\": \"whole\""), std::string::npos) << out;
  EXPECT_NE(out.find("{\"point\": 2, \"state\": \"damaged\""), std::string::npos) << out;
  for (const std::string verb : {"read", "restore"}) {
    SCOPED_TRACE(verb);
    const std::string back = dir.Join(verb + ".img");
    ASSERT_EQ(Tool(verb + " --point 1 " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_NE(out.find("The volume a3.kst of the archive is missing"), std::string::npos) << out;
    EXPECT_NE(out.find("volume 2: its list of the volumes, at byte " + std::to_string(list + 12) +
                       ", gives volume 2 a size past the end of its data"),
              std::string::npos)
        << out;
    EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                            Q(back + ".bin") + " " + Q(disks[0] + ".bin")),
              0);
    const std::string second = dir.Join(verb + "2.img");
    EXPECT_EQ(Tool(verb + " --point 2 " + Q(archive) + " " + Q(second), &out), 13) << out;
    EXPECT_NE(HostTest::Run("test -e " + Q(second)), 0);
  }
}

// Another archive's second volume under the name of this one's: a point
// asked for by number past the first is damage of the archive (13, naming
// the volume and the byte), not a point that is not there (64 from read, 65
// from restore); the first point still reads whole.
TEST(ArchiveSafety, AnotherArchivesVolumeInPlaceOfTheNewestIsDamageForThePointsPastTheSoundOnes) {
  TempDir dir;
  const std::string first = MakeDisk(dir, "d1.img");
  const std::string second = MakeDisk(dir, "d2.img", 1);
  const std::string archive = dir.Join("a.kst"), other = dir.Join("b.kst");
  std::string out;
  for (const std::string& a : {archive, other}) {
    ASSERT_EQ(Tool("backup " + Q(a) + " " + Q(first), &out), 0) << out;
    ASSERT_EQ(Tool("backup --append " + Q(a) + " " + Q(second), &out), 0) << out;
  }
  ASSERT_EQ(HostTest::Run("cp " + Q(dir.Join("b2.kst")) + " " + Q(dir.Join("a2.kst"))), 0);
  const std::string target = dir.Join("out.img");
  for (const std::string verb : {"read", "restore"}) {
    for (const char* point : {"2", "3"}) {
      SCOPED_TRACE(verb + " --point " + point);
      EXPECT_EQ(Tool(verb + " --point " + point + " " + Q(archive) + " " + Q(target), &out), 13) << out;
      EXPECT_NE(out.find("volume 2: its header's archive id at byte 8"), std::string::npos) << out;
      EXPECT_NE(out.find("another archive"), std::string::npos) << out;
      EXPECT_EQ(out.find(" point(s) in time, not "), std::string::npos) << out;
      EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0);
    }
  }
  const std::string back = dir.Join("p1.img");
  ASSERT_EQ(Tool("read --point 1 " + Q(archive) + " " + Q(back), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(back) + "@@1M ::f.bin " + Q(back + ".bin") + " && cmp -s " +
                          Q(back + ".bin") + " " + Q(first + ".bin")),
            0);
}

// Another archive's second volume renamed into this archive's second
// name (mv b2.kst a2.kst) and named to read: it needs its own first
// volume, and a.kst is this one's. That volume is not read; the read said
// "Specified file does not exist" (17) of a file that is there, and now
// names it as another archive's (13). This archive's own point reads, and
// an append leaves both files as they were.
TEST(ArchiveSafety, AnotherArchivesVolumeRenamedIntoThisOnesNamesIsNamedAsTheStranger) {
  TempDir dir;
  const std::string first = MakeDisk(dir, "d1.img");
  const std::string second = MakeDisk(dir, "d2.img", 1);
  const std::string archive = dir.Join("a.kst"), other = dir.Join("b.kst"), renamed = dir.Join("a2.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(first), &out), 0) << out;
  // The other archive's second point is of its disk unchanged: it reads
  // that disk's data from that archive's first volume.
  ASSERT_EQ(Tool("backup " + Q(other) + " " + Q(second), &out), 0) << out;
  ASSERT_EQ(Tool("backup --append " + Q(other) + " " + Q(second), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("mv " + Q(dir.Join("b2.kst")) + " " + Q(renamed)), 0);
  const std::string sums = Sum(archive) + Sum(renamed);
  const std::string target = dir.Join("out.img");
  EXPECT_EQ(Tool("read " + Q(renamed) + " " + Q(target), &out), 13) << out;
  EXPECT_NE(out.find("The volume a.kst belongs to another archive"), std::string::npos) << out;
  EXPECT_NE(HostTest::Run("test -e " + Q(target)), 0);
  EXPECT_EQ(Tool("backup --append " + Q(archive) + " " + Q(second), &out), 13) << out;
  EXPECT_EQ(Sum(archive) + Sum(renamed), sums);
  HostTest::Run("rm -f " + Q(target));
  ASSERT_EQ(Tool("read --point 1 " + Q(archive) + " " + Q(target), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("mcopy -n -i " + Q(target) + "@@1M ::f.bin " + Q(target + ".bin") + " && cmp -s " +
                          Q(target + ".bin") + " " + Q(first + ".bin")),
            0);
}

TEST(ArchiveSafety, LongArchiveNamesAndArchivesNamedThroughALinkWork) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string second = MakeDisk(dir, "e.img", 1);
  std::string out;
  // 243 to 251 bytes: the second volume's name still fits the limit.
  for (const std::size_t length : {243u, 251u}) {
    SCOPED_TRACE(length);
    const std::string archive = dir.Join(std::string(length - 4, 'x') + ".kst");
    ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    ASSERT_EQ(Tool("backup --append " + Q(archive) + " " + Q(second), &out), 0) << out;
    ExpectPointsReadBack(dir, archive, {image + ".bin", second + ".bin"});
    HostTest::Run("rm -f " + Q(dir.Join("")) + "xxx*");
  }
  // A link to an archive in another directory: every volume goes beside
  // the link's target, and the link stays a link.
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("real")) + " && ln -s real/c.kst " + Q(dir.Join("c.kst"))), 0);
  const std::string link = dir.Join("c.kst");
  ASSERT_EQ(Tool("backup " + Q(link) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(Tool("backup --append " + Q(link) + " " + Q(second), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("test -L " + Q(link) + " && test -f " + Q(dir.Join("real/c2.kst")) + " && ! test -e " +
                          Q(dir.Join("c2.kst"))),
            0);
  ExpectPointsReadBack(dir, link, {image + ".bin", second + ".bin"});
  ExpectPointsReadBack(dir, dir.Join("real/c.kst"), {image + ".bin", second + ".bin"});
}

// The names in `dir` that are some archive's lock file.
std::string LockFiles(const TempDir& dir) {
  return HostTest::Capture("ls -a " + Q(dir.Join("")) + " | grep '^~kestrom-lock-' || true");
}

TEST(ArchiveSafety, AWriterThatEndsLeavesNoLockFileAndOneThatWasKilledIsTakenOver) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  const std::string archive = dir.Join("a.kst");
  std::string out;
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(LockFiles(dir), "") << "after a backup";
  ASSERT_EQ(Tool("restore " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
  EXPECT_EQ(LockFiles(dir), "") << "after a restore";
  const std::string sum = Sum(archive);
  EXPECT_NE(RunAndInterrupt("backup --append " + Q(archive) + " " + Q(image)), 0);
  EXPECT_EQ(LockFiles(dir), "") << "after a cancelled backup";
  EXPECT_EQ(Sum(archive), sum);
  // A writer killed on its way cannot remove anything: the next one takes
  // its lock over, and removes it in its turn.
  EXPECT_EQ(RunAndInterrupt("backup --append " + Q(archive) + " " + Q(image), SIGKILL), 1000 + SIGKILL);
  EXPECT_NE(LockFiles(dir), "") << "after a killed backup";
  ASSERT_EQ(Tool("backup --append " + Q(archive) + " " + Q(image), &out), 0) << out;
  ExpectPointsReadBack(dir, archive, {image + ".bin", image + ".bin"});
  // The appended archive's lock file stays for what it notes of its
  // volumes; the new archive below leaves no second one.
  const std::string locks = LockFiles(dir);
  // A new backup killed on its way: the next new one under its name
  // removes what it left and takes the name.
  const std::string fresh = dir.Join("n.kst");
  EXPECT_EQ(RunAndInterrupt("backup " + Q(fresh) + " " + Q(image), SIGKILL), 1000 + SIGKILL);
  ASSERT_EQ(Tool("backup " + Q(fresh) + " " + Q(image), &out), 0) << out;
  EXPECT_EQ(LockFiles(dir), locks) << "after the new backup that followed it";
  EXPECT_EQ(HostTest::Capture("ls -A " + Q(dir.Join("")) + " | grep -c kestrom-new || true"), "0\n");
  ExpectPointsReadBack(dir, fresh, {image + ".bin"});
}

// A file append held after its writer ended, before it clears its note:
// a reader and a second append do not take its volumes for a killed
// append's, and the second append waits its turn.
TEST(ArchiveSafety, AFileAppendHeldBeforeItsNoteIsClearedLosesNoPointToASecond) {
  TempDir dir;
  const std::string source = dir.Join("src");
  ASSERT_EQ(HostTest::Run("mkdir -p " + Q(source + "/d") + " && head -c 300000 /dev/urandom > " + Q(source + "/d/a") +
                          " && echo b > " + Q(source + "/b")),
            0);
  const std::string archive = dir.Join("f.kfa");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Q(archive) + " " + Q(source + "/"), &out), 0) << out;
  const std::string hold = dir.Join("go");
  const pid_t first = ::fork();
  if (first == 0) {
    ::setenv("KESTROM_TEST_HOLD_BEFORE_APPEND_NOTE_ENDS", hold.c_str(), 1);
    std::FILE* null = std::fopen("/dev/null", "w");
    if (null != nullptr) {
      ::dup2(fileno(null), STDOUT_FILENO);
      ::dup2(fileno(null), STDERR_FILENO);
    }
    ::execl(KESTROM_HOST_TOOL, KESTROM_HOST_TOOL, "file-backup", "--append", archive.c_str(), (source + "/").c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  bool reached = false;
  for (int i = 0; i < 600 && !reached; ++i) {
    reached = HostTest::Run("test -e " + Q(hold + ".reached")) == 0;
    if (!reached) ::usleep(100 * 1000);
  }
  ASSERT_TRUE(reached) << "the first append never reached its note's end";
  // A reader meanwhile leaves the append's volumes alone (the points
  // counted at the end would miss one).
  EXPECT_GE(Points(archive), 1);
  const pid_t second = Start({"file-backup", "--append", archive, source + "/"});
  ::sleep(3);
  int status = 0;
  EXPECT_EQ(::waitpid(second, &status, WNOHANG), 0) << "the second append ended while the first still held its note";
  ASSERT_EQ(HostTest::Run("touch " + Q(hold)), 0);
  EXPECT_EQ(Wait(first), 0);
  const pid_t done = ::waitpid(second, &status, WNOHANG);
  const int secondCode = done == second ? (WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status) : Wait(second);
  EXPECT_EQ(secondCode, 0);
  EXPECT_EQ(Points(archive), 3);
  for (const std::string point : {"2", "3"}) {
    const std::string back = dir.Join("back" + point);
    ASSERT_EQ(Tool("file-restore --point " + point + " " + Q(archive) + " " + Q(back), &out), 0) << out;
    EXPECT_EQ(HostTest::Capture("diff -r " + Q(source) + " " + Q(back) + " 2>&1"), "") << "point " << point;
  }
}

// A whole archive of one volume, x.kst, beside another archive's volumes
// x1.kst to x4.kst (made under x1.kst, whose later volumes take x.kst's
// volume names): reading x.kst on would hand out the other archive's
// points, so it is refused; the words name the volumes that are the
// strangers to the file the user named, never that file. Nothing of
// either archive changes, and the other reads on through its own name.
TEST(ArchiveSafety, AWholeArchiveBesideAnotherArchivesVolumesNamesThoseVolumesAsTheStrangers) {
  TempDir dir;
  const std::string image = MakeDisk(dir, "d.img");
  std::string out;
  ASSERT_EQ(HostTest::Run("mkdir " + Q(dir.Join("o"))), 0);
  const std::string other = dir.Join("o/x1.kst");
  ASSERT_EQ(Tool("backup " + Q(other) + " " + Q(image), &out), 0) << out;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Tool("backup --append " + Q(other) + " " + Q(image), &out), 0) << out;
  const std::string archive = dir.Join("x.kst");
  ASSERT_EQ(Tool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && mv o/x1.kst o/x2.kst o/x3.kst o/x4.kst ."), 0);
  const std::string sums = HostTest::Capture("cd " + Q(dir.Path()) + " && sha256sum x.kst x1.kst x2.kst x3.kst x4.kst");
  for (const std::string road : {"info", "restore"}) {
    SCOPED_TRACE(road);
    const std::string target = road == "restore" ? " " + Q(dir.Join("t.img")) : "";
    EXPECT_EQ(Tool(road + " " + Q(archive) + target, &out), 13) << out;
    EXPECT_NE(out.find("The volumes x1.kst to x4.kst beside x.kst belong to another archive"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("The volume x.kst belongs"), std::string::npos) << out;
  }
  EXPECT_EQ(HostTest::Run("test ! -e " + Q(dir.Join("t.img"))), 0);
  EXPECT_EQ(HostTest::Capture("cd " + Q(dir.Path()) + " && sha256sum x.kst x1.kst x2.kst x3.kst x4.kst"), sums);
  EXPECT_EQ(Points(dir.Join("x1.kst")), 4);
}

}  // namespace

namespace archive_safety_test {

// A point split across volumes (under a file-size limit) whose middle
// volume is cut short: its list, in the last volume, still reads, so info
// of an archive of that point alone called it whole and answered 0, and a
// restore wrote sectors of the target before it met the cut and ended 13
// (as the second point of an archive, 64, "holds no partition"). The point
// is now damaged as its disks open: info lists it so and answers 13 naming
// the volume, read and restore refuse it (13) with the target untouched,
// and the point before it, which read nothing of that volume, still reads
// back equal.
TEST(ArchiveSafety, APointSplitAcrossVolumesWhoseMiddleVolumeIsCutIsRefusedBeforeAnythingIsWritten) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && truncate -s 8M small.img && mkfs.ext4 -q small.img && mkdir c && " +
                          "head -c 20M /dev/urandom > c/r && truncate -s 40M big.img && mkfs.ext4 -q -F -d c big.img"),
            0);
  ASSERT_EQ(Tool("backup " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("small.img")), &out), 0) << out;
  // The shell's own unit of the limit (512 or 1024 bytes) gives volumes of
  // 4 or 8 MiB: either way a3.kst lies inside the second point.
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && (ulimit -f 8192; " + Q(KESTROM_HOST_TOOL) +
                          " backup --append a.kst big.img) >/dev/null 2>&1 && test -s a4.kst"),
            0);
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && truncate -s 3000000 a3.kst && head -c 40M /dev/urandom > t.img && " +
                          "cp t.img t.copy"),
            0);
  EXPECT_EQ(Tool("info " + Q(dir.Join("a.kst")), &out), 13) << out;
  EXPECT_NE(out.find("volume 3: a3.kst ends at byte 3000000, before the data"), std::string::npos) << out;
  EXPECT_NE(HostTest::Capture(Testing::Cat(KESTROM_HOST_TOOL, " info --json ", Q(dir.Join("a.kst")), " 2>/dev/null"))
                .find("{\"point\": 2, \"state\": \"damaged\""),
            std::string::npos);
  EXPECT_EQ(Tool("read --pit 2 " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("r2.img")), &out), 13) << out;
  EXPECT_EQ(Tool("restore --pit 2 " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("t.img")), &out), 13) << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy"))), 0);
  EXPECT_EQ(Tool("read --pit 1 " + Q(dir.Join("a.kst")) + " " + Q(dir.Join("r1.img")), &out), 0) << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(dir.Join("r1.img")) + " " + Q(dir.Join("small.img"))), 0);
  // The point alone in its archive: info had nothing to call damaged.
  ASSERT_EQ(HostTest::Run("cd " + Q(dir.Path()) + " && (ulimit -f 8192; " + Q(KESTROM_HOST_TOOL) +
                          " backup b.kst big.img) >/dev/null 2>&1 && test -s b3.kst && truncate -s 3000000 b2.kst"),
            0);
  EXPECT_EQ(Tool("info " + Q(dir.Join("b.kst")), &out), 13) << out;
  EXPECT_NE(out.find("volume 2: b2.kst ends at byte 3000000, before the data"), std::string::npos) << out;
  EXPECT_EQ(Tool("restore " + Q(dir.Join("b.kst")) + " " + Q(dir.Join("t.img")), &out), 13) << out;
  EXPECT_EQ(HostTest::Run("cmp " + Q(dir.Join("t.img")) + " " + Q(dir.Join("t.copy"))), 0);
}

}  // namespace archive_safety_test
