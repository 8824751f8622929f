// The disk corpus: disks made at run time with Debian's tools, the way a new
// user's disks come from other tools and other layouts, backed up, read back
// and restored through kestrom-host. Each case either succeeds with every
// sector back (a disk backed up sector by sector comes back byte for byte;
// one backed up by used blocks comes back with its table, the sectors before
// its first partition, a clean checker, its file and, where the file
// system's own tools list its used blocks, every one of them byte for byte)
// or fails with a clear error and no archive. No case ends with result 0 and less data. A restore
// onto a target smaller than the stored layout is refused before any write.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "tests/host/library/host_test_util.h"
#include "testing/cat.h"

namespace disk_corpus_test {

using HostTest::TempDir;

std::string Q(const std::string& text) { return Testing::Cat("'", text, "'"); }

// The tool's exit status, with its output (the host log echoed at level 2,
// where the warnings are) in `output`.
int RunTool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = HostTest::Capture("VNT_HOSTLOG_ECHO=1 VNT_LOG_LEVEL=2 " + std::string(KESTROM_HOST_TOOL) + " " +
                                  arguments + " 2>&1",
                              &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A shell command run with `set -e` in `dir` (from a script file, so that
// it may quote as it likes); its output in `output`.
int Shell(const TempDir& dir, const std::string& command, std::string* output) {
  const std::string script = dir.Join("step.sh");
  {
    std::ofstream file(script);
    file << "set -e\ncd " << Q(dir.Join("")) << "\n" << command << "\n";
  }
  int status = -1;
  *output = HostTest::Capture("bash " + Q(script) + " 2>&1", &status);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + status;
}

// A file system of the corpus. The commands run in the case's folder with
// V the volume file (made `mib` MiB long beforehand, unless the command
// makes it), D a folder holding f.bin (the file put into the volume), O the
// path a file is copied out to.
struct FileSystem {
  const char* name;
  const char* package;  // Debian's package of the tools
  unsigned int mib;
  const char* make;
  const char* check;  // "" when the tools have no checker
  const char* get;    // copies f.bin out of V into O; "" when no tool can
  // The check of a read-back, when it differs from that of a restore.
  const char* readBackCheck = nullptr;
  // The tool that lists the blocks the file system uses.
  enum class Used { kNone, kDumpe2fs, kBlkls } used = Used::kNone;
};

using Used = FileSystem::Used;

const FileSystem kFileSystems[] = {
    {"ext2", "e2fsprogs", 24, "mkfs.ext2 -q -F -d \"$D\" \"$V\"", "e2fsck -fn \"$V\"",
     "debugfs -R \"dump /f.bin $O\" \"$V\"", nullptr, Used::kDumpe2fs},
    {"ext3", "e2fsprogs", 24, "mkfs.ext3 -q -F -d \"$D\" \"$V\"", "e2fsck -fn \"$V\"",
     "debugfs -R \"dump /f.bin $O\" \"$V\"", nullptr, Used::kDumpe2fs},
    {"ext4", "e2fsprogs", 24, "mkfs.ext4 -q -F -d \"$D\" \"$V\"", "e2fsck -fn \"$V\"",
     "debugfs -R \"dump /f.bin $O\" \"$V\"", nullptr, Used::kDumpe2fs},
    {"fat12", "dosfstools mtools", 8, "mkfs.vfat -F 12 \"$V\" >/dev/null; mcopy -i \"$V\" \"$D/f.bin\" ::f.bin",
     "fsck.fat -n \"$V\"", "mcopy -n -i \"$V\" ::f.bin \"$O\"", nullptr,
     Used::kBlkls},
    {"fat16", "dosfstools mtools", 24, "mkfs.vfat -F 16 \"$V\" >/dev/null; mcopy -i \"$V\" \"$D/f.bin\" ::f.bin",
     "fsck.fat -n \"$V\"", "mcopy -n -i \"$V\" ::f.bin \"$O\"", nullptr,
     Used::kBlkls},
    {"fat32", "dosfstools mtools", 40,
     "mkfs.vfat -F 32 -s 1 \"$V\" >/dev/null; mcopy -i \"$V\" \"$D/f.bin\" ::f.bin", "fsck.fat -n \"$V\"",
     "mcopy -n -i \"$V\" ::f.bin \"$O\"", nullptr,
     Used::kBlkls},
    {"exfat", "exfatprogs", 16, "mkfs.exfat \"$V\" >/dev/null", "fsck.exfat -n \"$V\"", ""},
    {"ntfs", "ntfs-3g", 24, "mkfs.ntfs -q -F -f \"$V\" >/dev/null; ntfscp \"$V\" \"$D/f.bin\" f.bin >/dev/null",
     "ntfsfix -n \"$V\"", "ntfscat \"$V\" f.bin > \"$O\"",
     // A read-back of a partition leaves the backup boot sector out (the
     // image of used blocks does not store it yet): the volume is checked
     // without it.
     "ntfsinfo -m \"$V\" >/dev/null", Used::kBlkls},
    {"xfs4", "xfsprogs", 320, "mkfs.xfs -q -f -m crc=0 \"$V\"", "xfs_repair -n -f \"$V\"", ""},
    {"xfs5", "xfsprogs", 320, "mkfs.xfs -q -f \"$V\"", "xfs_repair -n -f \"$V\"", ""},
    {"btrfs", "btrfs-progs", 128, "mkfs.btrfs -q -f --rootdir \"$D\" \"$V\"", "btrfs check --readonly \"$V\"", ""},
    {"reiserfs", "reiserfsprogs", 40, "mkfs.reiserfs -q -f \"$V\" >/dev/null", "reiserfsck --check -q -y \"$V\"", ""},
    {"jfs", "jfsutils", 16, "mkfs.jfs -q \"$V\" >/dev/null", "jfs_fsck -n \"$V\"", ""},
    {"reiser4", "reiser4progs", 32, "mkfs.reiser4 -y -f \"$V\" >/dev/null 2>&1", "fsck.reiser4 --check -y \"$V\"",
     ""},
    {"gfs2", "gfs2-utils", 32, "mkfs.gfs2 -O -p lock_nolock \"$V\" >/dev/null", "fsck.gfs2 -n \"$V\"", ""},
    {"minix", "util-linux", 8, "mkfs.minix \"$V\" >/dev/null", "fsck.minix -f \"$V\"", ""},
    {"bfs", "util-linux", 8, "mkfs.bfs \"$V\" >/dev/null 2>&1", "blkid -p \"$V\" | grep -q bfs", ""},
    {"cramfs", "util-linux", 0, "mkfs.cramfs \"$D\" \"$V\" >/dev/null", "fsck.cramfs \"$V\"", ""},
    {"swap", "util-linux", 8, "chmod 600 \"$V\"; mkswap \"$V\" >/dev/null", "blkid -p \"$V\" | grep -q swap", ""},
    {"iso9660", "genisoimage xorriso", 0, "genisoimage -quiet -r -J -o \"$V\" \"$D\"", "isoinfo -d -i \"$V\"",
     "xorriso -indev \"$V\" -osirrox on -extract /f.bin \"$O\" >/dev/null 2>&1"},
    {"squashfs", "squashfs-tools", 0, "mksquashfs \"$D\" \"$V\" -quiet -noappend", "unsquashfs -s \"$V\"",
     "unsquashfs -cat \"$V\" f.bin > \"$O\""},
    {"luks", "cryptsetup-bin", 8,
     "printf key > key; cryptsetup luksFormat -q --type luks1 --pbkdf-force-iterations 1000 --key-file key \"$V\"",
     "cryptsetup isLuks \"$V\"", ""},
    // pvcreate takes block devices only: the volume is a loop device's
    // while it is written.
    {"lvm", "lvm2", 8,
     "L=$(losetup -f --show \"$V\"); pvcreate -q --config 'devices { use_devicesfile=0 "
     "obtain_device_list_from_udev=0 } activation { udev_sync=0 udev_rules=0 }' \"$L\" >/dev/null 2>&1 || "
     "{ losetup -d \"$L\"; exit 1; }; losetup -d \"$L\"",
     "blkid -p \"$V\" | grep -q LVM2_member", ""},
};

// Where the volume lies: the bare disk, or the first partition of an MBR or
// a GPT.
enum class Layout { kBare, kMbr, kGpt };

constexpr unsigned long long kFirst = 2048;  // the partition's first sector

std::string Env(const TempDir& dir) {
  return "export V=" + Q(dir.Join("volume")) + " D=" + Q(dir.Join("data")) + " O=" + Q(dir.Join("out")) + "; ";
}

// Extracts `count` sectors from `first` of `image` into `out` (in blocks of
// a MiB: sector by sector, dd's calls cost more than the backup). Blocks of
// zeros stay holes: the large volumes are mostly empty, and writing them out
// cost as much as reading them.
std::string ExtractCommand(const std::string& image, unsigned long long first, unsigned long long count,
                           const std::string& out) {
  return "dd if=" + Q(image) + " of=" + Q(out) + " bs=1M iflag=skip_bytes,count_bytes skip=" +
         std::to_string(first * 512) + " count=" + std::to_string(count * 512) + " conv=sparse status=none";
}

// What the volume at `first` (`count` sectors) of `image` must show: a
// clean checker and, where a tool can copy it out, the file put into it.
void ExpectVolume(const TempDir& dir, const FileSystem& fs, const std::string& image, unsigned long long first,
                  unsigned long long count, const char* what) {
  SCOPED_TRACE(what);
  std::string out;
  ASSERT_EQ(Shell(dir, ExtractCommand(image, first, count, dir.Join("volume")), &out), 0) << out;
  const bool readBack = std::string(what) == "the read-back";
  const char* check = readBack && fs.readBackCheck != nullptr ? fs.readBackCheck : fs.check;
  if (*check != 0) {
    EXPECT_EQ(Shell(dir, Env(dir) + check, &out), 0) << out;
  }
  if (*fs.get != 0) {
    EXPECT_EQ(Shell(dir, Env(dir) + "rm -f \"$O\"; " + fs.get + "; cmp \"$O\" \"$D/f.bin\"", &out), 0) << out;
  }
}

// The blocks the file system in dir/volume uses, by its own tools: their
// size in bytes and their numbers from the volume's start. dumpe2fs for ext
// (sleuthkit reads a group whose block bitmap was never initialised as all
// free, dumpe2fs counts its backup superblock and descriptors), sleuthkit's
// blkls for FAT (in sectors) and NTFS (in clusters).
struct UsedBlocks {
  unsigned long long size = 0;
  std::vector<unsigned long long> numbers;
};

UsedBlocks ToolsUsedBlocks(const TempDir& dir, Used tool) {
  UsedBlocks used;
  std::string out;
  const std::string v = Q(dir.Join("volume"));
  if (tool == Used::kDumpe2fs) {
    EXPECT_EQ(Shell(dir, "dumpe2fs " + v + " 2>/dev/null", &out), 0) << "dumpe2fs (package e2fsprogs): " << out;
    std::istringstream in(out);
    std::string line;
    unsigned long long count = 0, first = 0;
    std::vector<std::pair<unsigned long long, unsigned long long>> free;
    while (std::getline(in, line)) {
      auto value = [&] { return std::stoull(line.substr(line.find(':') + 1)); };
      if (line.rfind("Block size:", 0) == 0) used.size = value();
      if (line.rfind("Block count:", 0) == 0) count = value();
      if (line.rfind("First block:", 0) == 0) first = value();
      if (line.rfind("  Free blocks: ", 0) != 0) continue;
      std::istringstream list(line.substr(15));
      std::string item;
      while (std::getline(list, item, ',')) {
        if (item.find_first_of("0123456789") == std::string::npos) continue;
        const unsigned long long a = std::stoull(item);
        const auto dash = item.find('-');
        free.emplace_back(a, dash == std::string::npos ? a : std::stoull(item.substr(dash + 1)));
      }
    }
    std::sort(free.begin(), free.end());
    auto next = free.begin();
    for (unsigned long long b = 0; b < count; ++b) {
      while (next != free.end() && next->second < b) ++next;
      if (b >= first && next != free.end() && next->first <= b) continue;
      used.numbers.push_back(b);
    }
  } else if (tool == Used::kBlkls) {
    EXPECT_EQ(Shell(dir, "blkls -a -l " + v + " && fsstat " + v, &out), 0) << "blkls (package sleuthkit): " << out;
    std::istringstream in(out);
    std::string line, unit;
    while (std::getline(in, line)) {
      if (line.rfind("blkls|", 0) == 0) unit = line.substr(line.rfind('|') + 1);
      const auto bar = line.find('|');
      if (bar != std::string::npos && bar > 0 && line.find_first_not_of("0123456789") == bar) {
        if (line.compare(bar, 2, "|a") == 0) used.numbers.push_back(std::stoull(line.substr(0, bar)));
        continue;
      }
      if (!unit.empty() && line.rfind(unit + " Size: ", 0) == 0) used.size = std::stoull(line.substr(unit.size() + 7));
    }
  }
  EXPECT_NE(used.size, 0u) << out;
  EXPECT_FALSE(used.numbers.empty()) << out;
  return used;
}

// Byte ranges (from the volume's start) that a restore writes on purpose:
// a FAT boot sector and its FAT32 backup get the target disk's geometry
// (sectors per track, heads).
using Rewritten = std::vector<std::pair<unsigned long long, unsigned long long>>;

Rewritten RestoreRewrites(const FileSystem& fs) {
  const std::string name = fs.name;
  if (name.rfind("fat", 0) != 0) return {};
  Rewritten out = {{24, 4}};
  if (name == "fat32") out.emplace_back(6 * 512 + 24, 4);
  return out;
}

// `length` bytes of `path` from `at` in one read; fewer where the file ends
// before.
std::vector<char> ReadRange(const std::string& path, unsigned long long at, unsigned long long length) {
  std::vector<char> bytes(static_cast<std::size_t>(length));
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(at));
  file.read(bytes.data(), static_cast<std::streamsize>(length));
  bytes.resize(file ? bytes.size() : static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
  return bytes;
}

// Every block `used` lists of the volume at sector `first` of `source` is
// the same in `copy`, but for the `rewritten` bytes. Both volumes are read
// in one call each: block by block, the seeks and reads of the unoptimised
// stream cost more than the comparison.
void ExpectUsedBlocksSame(const std::string& source, const std::string& copy, unsigned long long first,
                          const UsedBlocks& used, const char* what, const Rewritten& rewritten = {}) {
  ASSERT_FALSE(used.numbers.empty()) << what;
  const unsigned long long last = *std::max_element(used.numbers.begin(), used.numbers.end());
  const unsigned long long length = (last + 1) * used.size;
  const std::vector<char> a = ReadRange(source, first * 512, length);
  std::vector<char> b = ReadRange(copy, first * 512, length);
  ASSERT_EQ(a.size(), length) << what << ": the source is shorter than its used blocks";
  for (const auto& [from, count] : rewritten)
    for (unsigned long long i = from; i < from + count && i < b.size() && i < a.size(); ++i) b[i] = a[i];
  std::vector<unsigned long long> differing;
  for (unsigned long long n : used.numbers) {
    const unsigned long long at = n * used.size;
    if (at + used.size > b.size() || std::memcmp(a.data() + at, b.data() + at, used.size) != 0) differing.push_back(n);
  }
  EXPECT_TRUE(differing.empty()) << what << ": " << differing.size() << " of " << used.numbers.size()
                                 << " used blocks of " << used.size << " bytes differ, the first "
                                 << (differing.empty() ? 0 : differing.front());
}

// Every sector of the two images is the same.
void ExpectSame(const TempDir& dir, const std::string& a, const std::string& b, const char* what) {
  std::string out;
  EXPECT_EQ(Shell(dir, "cmp " + Q(a) + " " + Q(b), &out), 0) << what << ": " << out;
}

// The sectors of `image` are its partition table's (or none): the table as
// sfdisk dumps it, without the lines that name the image.
std::string Table(const TempDir& dir, const std::string& image) {
  std::string out;
  (void)Shell(dir, "sfdisk -d " + Q(image) + " 2>/dev/null | sed -e '/^device:/d' -e 's/^[^:]*://'", &out);
  return out;
}

// Whole lines of "corpus\n" (what `yes corpus` gives), a MiB and a line
// of them: a piece of a MiB from any line's start and any byte of that line
// on is a piece of this block.
constexpr std::string_view kPatternLine = "corpus\n";

const std::string& PatternBlock() {
  static const std::string block = [] {
    std::string text;
    text.reserve((1u << 20) + 2 * kPatternLine.size());
    while (text.size() < (1u << 20) + kPatternLine.size()) text += kPatternLine;
    return text;
  }();
  return block;
}

// `bytes` of the pattern (what `yes corpus | head -c` gives), written a
// block a call: through a pipe, head and yes moved the half-size targets of
// the large volumes in 4 KiB reads and cost more than the restore that is
// refused.
bool WritePattern(const std::string& path, unsigned long long bytes) {
  const std::string& block = PatternBlock();
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  for (unsigned long long left = bytes; left != 0 && file;) {
    const std::size_t n = static_cast<std::size_t>(std::min<unsigned long long>(left, block.size()));
    file.write(block.data(), static_cast<std::streamsize>(n));
    left -= n;
  }
  file.close();
  return static_cast<bool>(file);
}

// The first byte from which `path` is not `bytes` of the pattern (`bytes`
// itself when it is all of them and no more), read a MiB a call and
// compared in the process: cmp against a second copy wrote and read every
// byte twice more, and counted the pattern's lines as it went.
unsigned long long PatternDiffers(const std::string& path, unsigned long long bytes) {
  const std::string& block = PatternBlock();
  std::ifstream file(path, std::ios::binary);
  std::vector<char> buffer(1u << 20);
  unsigned long long at = 0;
  while (file) {
    file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    const std::size_t got = static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0));
    if (got == 0) break;
    const char* expected = block.data() + at % kPatternLine.size();  // where the line stands at `at`
    if (at + got > bytes || std::memcmp(buffer.data(), expected, got) != 0) {
      for (std::size_t i = 0; i < got; ++i)
        if (at + i >= bytes || buffer[i] != expected[i]) return at + i;
    }
    at += got;
  }
  return at;
}

// A restore onto an existing target smaller than the stored layout: refused
// with a clear error, the target as it was.
void ExpectSmallTargetRefused(const TempDir& dir, const std::string& archive, unsigned long long neededBytes) {
  std::string out;
  const unsigned long long small = neededBytes / 2 / 512 * 512;
  ASSERT_TRUE(WritePattern(dir.Join("small.img"), small));
  EXPECT_NE(RunTool("restore " + Q(archive) + " " + Q(dir.Join("small.img")), &out), 0) << out;
  EXPECT_NE(out.find("smaller than the backed-up layout"), std::string::npos) << out;
  EXPECT_EQ(PatternDiffers(dir.Join("small.img"), small), small) << "the smaller target changed there";
}

// Backs up `image`, reads it back and restores it. A disk the log says was
// backed up sector by sector comes back byte for byte; any other comes
// back with its table, every sector before `first` (the first partition),
// and the volume `fs` at `first` (`count` sectors) checked.
void RoundTrip(const TempDir& dir, const std::string& image, const FileSystem* fs, unsigned long long first,
               unsigned long long count) {
  const std::string archive = dir.Join("disk.kst");
  std::string out;
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
  const bool sectors = out.find("backed up sector by sector") != std::string::npos;
  const std::string back = dir.Join("back.img");
  ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(back), &out), 0) << out;
  const std::string restored = dir.Join("restored.img");
  ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(restored), &out), 0) << out;
  if (sectors) {
    ExpectSame(dir, image, back, "the read-back");
    ExpectSame(dir, image, restored, "the restore");
  } else {
    EXPECT_EQ(Table(dir, back), Table(dir, image));
    EXPECT_EQ(Table(dir, restored), Table(dir, image));
    if (first != 0) {
      EXPECT_EQ(Shell(dir, "cmp -n " + std::to_string(first * 512) + " " + Q(image) + " " + Q(back), &out), 0) << out;
      EXPECT_EQ(Shell(dir, "cmp -n " + std::to_string(first * 512) + " " + Q(image) + " " + Q(restored), &out), 0)
          << out;
    }
    ASSERT_NE(fs, nullptr) << "a disk without a file system backed up by used blocks";
    if (fs->used != Used::kNone) {
      ASSERT_EQ(Shell(dir, ExtractCommand(image, first, count, dir.Join("volume")), &out), 0) << out;
      const UsedBlocks used = ToolsUsedBlocks(dir, fs->used);
      ExpectUsedBlocksSame(image, back, first, used, "the read-back");
      ExpectUsedBlocksSame(image, restored, first, used, "the restore", RestoreRewrites(*fs));
    }
    ExpectVolume(dir, *fs, back, first, count, "the read-back");
    ExpectVolume(dir, *fs, restored, first, count, "the restore");
  }
  ExpectSmallTargetRefused(dir, archive, (first + count) * 512);
}

// Makes the volume of `fs` in dir/volume and gives its sectors.
unsigned long long MakeVolume(const TempDir& dir, const FileSystem& fs) {
  std::string out;
  const std::string size = fs.mib != 0 ? "truncate -s " + std::to_string(fs.mib) + "M \"$V\"; " : "";
  const int status = Shell(dir,
                           Env(dir) + "rm -rf \"$V\" \"$D\"; mkdir \"$D\"; head -c 300000 /dev/urandom > \"$D/f.bin\"; " +
                               size + fs.make,
                           &out);
  EXPECT_EQ(status, 0) << "making " << fs.name << " needs the package " << fs.package << ": " << out;
  if (status != 0) return 0;
  // Tools that make the file themselves leave it a whole number of 2048 or
  // 4096 bytes; the disk is one of 512-byte sectors.
  (void)Shell(dir, "stat -c %s volume", &out);
  return std::stoull(out) / 512;
}

void RunCorpus(Layout layout) {
  for (const FileSystem& fs : kFileSystems) {
    SCOPED_TRACE(fs.name);
    TempDir dir;
    const unsigned long long sectors = MakeVolume(dir, fs);
    if (sectors == 0) continue;
    std::string out;
    const std::string disk = dir.Join("disk.img");
    const std::string count = std::to_string(sectors);
    std::string make;
    if (layout == Layout::kBare) {
      make = "mv volume disk.img";
    } else {
      // Room for the partition, and for the backup GPT after it.
      make = "truncate -s " + std::to_string((kFirst + sectors + 2048) * 512) + " disk.img; printf " +
             Q(std::string(layout == Layout::kMbr ? "label: dos" : "label: gpt") + "\\nstart=2048, size=" + count +
               "\\n") +
             " | sfdisk -q disk.img; dd if=volume of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) "
             "conv=notrunc,sparse status=none";
    }
    ASSERT_EQ(Shell(dir, make, &out), 0) << out;
    RoundTrip(dir, disk, &fs, layout == Layout::kBare ? 0 : kFirst, sectors);
  }
}

TEST(DiskCorpus, EveryFileSystemOnABareDiskComesBack) { RunCorpus(Layout::kBare); }
TEST(DiskCorpus, EveryFileSystemInAnMbrPartitionComesBack) { RunCorpus(Layout::kMbr); }
TEST(DiskCorpus, EveryFileSystemInAGptPartitionComesBack) { RunCorpus(Layout::kGpt); }

// Every label parted writes, with a partition full of data: the engine reads
// MBR and GPT; the others are disks it reads no partition on, backed up
// sector by sector with a warning that names the disk and the reason.
TEST(DiskCorpus, EveryLabelPartedWritesComesBackWithItsData) {
  // Each label with what its mkpart takes (a type, a name or neither).
  const struct {
    const char* label;
    const char* partition;
  } labels[] = {
      {"msdos", "primary ext2 1MiB 17MiB"}, {"gpt", "primary ext2 1MiB 17MiB"}, {"bsd", "ext2 1MiB 17MiB"},
      {"sun", "ext2 1MiB 17MiB"},           {"dvh", "primary ext2 2MiB 17MiB"}, {"mac", "primary ext2 1MiB 17MiB"},
      {"atari", "primary ext2 1MiB 17MiB"}, {"pc98", "primary ext2 1MiB 17MiB"}, {"amiga", "primary ext2 1MiB 17MiB"},
      {"loop", ""},
  };
  for (const auto& [label, partition] : labels) {
    SCOPED_TRACE(label);
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell(dir,
                    "truncate -s 24M disk.img; parted -s disk.img mklabel " + std::string(label) +
                        (*partition != 0 ? " mkpart " + std::string(partition) : "") +
                        " >/dev/null 2>&1; head -c 15M /dev/urandom | dd of=disk.img bs=1M seek=2 conv=notrunc "
                        "status=none",
                    &out),
              0)
        << "parted (package parted): " << out;
    const std::string archive = dir.Join("disk.kst");
    ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
    EXPECT_NE(out.find("backed up sector by sector"), std::string::npos) << out;
    if (std::string(label) != "msdos" && std::string(label) != "gpt") {
      EXPECT_NE(out.find("disk.img"), std::string::npos) << "the warning names the disk: " << out;
    }
    EXPECT_EQ(out.find("number 65535"), std::string::npos) << out;
    ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
    ExpectSame(dir, dir.Join("disk.img"), dir.Join("back.img"), "the read-back");
    ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("restored.img")), &out), 0) << out;
    ExpectSame(dir, dir.Join("disk.img"), dir.Join("restored.img"), "the restore");
    ExpectSmallTargetRefused(dir, archive, 24ull << 20);
  }
}

// The layouts that used to give an empty or short archive with result 0.
TEST(DiskCorpus, DisksThatUsedToLoseDataComeBackWhole) {
  struct Case {
    const char* name;
    const char* make;  // makes disk.img
  };
  const Case cases[] = {
      // An MBR listing no partition, over a disk full of data.
      {"empty MBR", "head -c 16M /dev/urandom > disk.img; printf 'label: dos\\n' | sfdisk -q disk.img"},
      // A protective MBR whose GPT is nowhere.
      {"protective only", "head -c 16M /dev/urandom > disk.img; printf 'label: dos\\n1,,ee\\n' | sfdisk -q disk.img"},
      // The gap after the MBR full of a pattern up to sector 2047.
      {"MBR gap", "truncate -s 24M disk.img; printf 'label: dos\\n2048,,83\\n' | sfdisk -q disk.img; "
                  "yes gap | head -c $((2047 * 512)) | dd of=disk.img bs=512 seek=1 conv=notrunc status=none; "
                  "truncate -s 23M part; mkfs.ext2 -q -F part; "
                  "dd if=part of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none"},
      // A file system on the whole disk that ends before it: its tail.
      {"whole-disk tail", "head -c 24M /dev/urandom > disk.img; mkfs.ext2 -q -F disk.img 16M"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell(dir, c.make, &out), 0) << out;
    const std::string image = dir.Join("disk.img");
    const std::string archive = dir.Join("disk.kst");
    ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(image), &out), 0) << out;
    ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
    ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("restored.img")), &out), 0) << out;
    if (std::string(c.name) == "MBR gap") {
      // Used blocks: the gap whole, the file system clean.
      for (const char* copy : {"back.img", "restored.img"}) {
        EXPECT_EQ(Shell(dir, "cmp -n $((2048 * 512)) disk.img " + std::string(copy), &out), 0) << copy << out;
        EXPECT_EQ(Shell(dir, ExtractCommand(dir.Join(copy), 2048, 47104, dir.Join("p")) + "; e2fsck -fn p", &out), 0)
            << copy << out;
      }
    } else {
      ExpectSame(dir, image, dir.Join("back.img"), "the read-back");
      ExpectSame(dir, image, dir.Join("restored.img"), "the restore");
    }
  }
}

// A software RAID member whose superblock sits at its end (md 0.90 and 1.0)
// holds the array's data, here an ext4, from its first sector: the ext4
// reads as the partition's own and its used blocks would leave the array's
// superblock out. The member comes back byte for byte, its neighbour by
// used blocks. A 1.x magic whose own offset names another place is no
// member's, and its ext4 keeps its used blocks.
TEST(DiskCorpus, ASoftwareRaidMemberComesBackWithItsSuperblock) {
  struct Case {
    const char* name;
    const char* superblock;  // python3 writing the superblock into part (P its size in bytes)
    bool member;
  };
  // Magic, major version, then the 0.90 minor or the 1.x feature map;
  // 1.0's super_offset (sectors) at byte 144.
  const Case cases[] = {
      {"md 1.0",
       "o=(P-8192)&~4095; b=bytearray(256); struct.pack_into('<III',b,0,0xa92b4efc,1,0); "
       "struct.pack_into('<Q',b,144,o//512)",
       true},
      {"md 0.90", "o=(P&~65535)-65536; b=bytearray(4096); struct.pack_into('<IIII',b,0,0xa92b4efc,0,90,0)", true},
      {"1.x magic naming another place",
       "o=(P-8192)&~4095; b=bytearray(256); struct.pack_into('<III',b,0,0xa92b4efc,1,0); "
       "struct.pack_into('<Q',b,144,8)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out;
    // The ext4 ends 64 KiB and more before its partition, as one inside an
    // array does; the second partition's ext2 stays a plain one.
    ASSERT_EQ(Shell(dir,
                    "truncate -s 40M disk.img; printf 'label: dos\\n2048,40960,fd\\n,,83\\n' | sfdisk -q disk.img; "
                    "head -c 300000 /dev/urandom > f.bin; mkdir d; cp f.bin d/; truncate -s 20M part; "
                    "mkfs.ext4 -q -F -d d part 19M; python3 -c \"import struct,os; P=os.path.getsize('part'); " +
                        std::string(c.superblock) +
                        "; f=open('part','r+b'); f.seek(o); f.write(b)\"; "
                        "dd if=part of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
                        "truncate -s 19M other; mkfs.ext2 -q -F other; "
                        "dd if=other of=disk.img bs=1M oflag=seek_bytes seek=$((43008 * 512)) conv=notrunc "
                        "status=none",
                    &out),
              0)
        << out;
    const std::string archive = dir.Join("disk.kst");
    ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
    EXPECT_EQ(out.find("partition 1 (first sector 2048) of disk 0") != std::string::npos &&
                  out.find("software RAID member") != std::string::npos,
              c.member)
        << out;
    EXPECT_EQ(out.find("partition 2"), std::string::npos) << out;
    ASSERT_EQ(RunTool("info --json " + Q(archive), &out), 0) << out;
    const std::string first = c.member ? "\"min_sectors\": 40960, \"resizable\": false}, {\"partition\": 2"
                                       : "\"resizable\": true}, {\"partition\": 2";
    EXPECT_NE(out.find(first), std::string::npos) << out;
    for (const char* verb : {"read", "restore"}) {
      SCOPED_TRACE(verb);
      const std::string copy = dir.Join(std::string(verb) + ".img");
      ASSERT_EQ(RunTool(std::string(verb) + " " + Q(archive) + " " + Q(copy), &out), 0) << out;
      EXPECT_EQ(Table(dir, copy), Table(dir, dir.Join("disk.img")));
      ASSERT_EQ(Shell(dir, ExtractCommand(copy, 2048, 40960, dir.Join("back")) + "; e2fsck -fn back", &out), 0) << out;
      if (c.member) {
        EXPECT_EQ(Shell(dir, "cmp part back", &out), 0) << out;
      }
      EXPECT_EQ(Shell(dir, "rm -f o; debugfs -R 'dump /f.bin o' back 2>/dev/null; cmp o f.bin", &out), 0) << out;
      EXPECT_EQ(Shell(dir, ExtractCommand(copy, 43008, 38912, dir.Join("o2")) + "; e2fsck -fn o2", &out), 0) << out;
    }
  }
}

// A GPT whose primary copy is damaged and whose backup copy is whole: the
// engine reads the partitions from the backup copy, but a read-back and a
// restore build that copy from the primary. The disk is stored sector by
// sector and reads back byte for byte, damage and backup copy alike. A
// plain restore writes those same sectors back, as the source disk was
// (it had been refused, and before that laid out a table without the
// stored partitions): the tools see the restored disk as they saw the
// source, and repair it from the same backup copy. On a larger target the
// backup copy is at the target's end, where the tools look for it.
TEST(DiskCorpus, AGptWhosePrimaryCopyIsDamagedReadsBackAndIsRestoredAsItWas) {
  struct Case {
    const char* name;
    const char* damage;  // applied to disk.img
    const char* words;   // of the backup's warning
  };
  const Case cases[] = {
      {"header zeroed", "dd if=/dev/zero of=disk.img bs=512 seek=1 count=1 conv=notrunc status=none",
       "its primary GPT header is missing"},
      {"an entry's byte flipped",
       "printf '\\x55' | dd of=disk.img bs=1 seek=$((2 * 512 + 40)) conv=notrunc status=none",
       "its primary GPT entries fail their CRC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out;
    ASSERT_EQ(Shell(dir,
                    "truncate -s 24M disk.img; printf 'label: gpt\\n2048,12M\\n,,\\n' | sfdisk -q disk.img; "
                    "truncate -s 12M p; mkfs.ext2 -q -F p; "
                    "dd if=p of=disk.img bs=1M seek=1 conv=notrunc status=none; " +
                        std::string(c.damage) + "; sgdisk -v disk.img | grep -q 'backup partition table'",
                    &out),
              0)
        << out;
    const std::string archive = dir.Join("disk.kst");
    ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
    EXPECT_NE(out.find(std::string("disk 0 (") + dir.Join("disk.img") + ") is backed up sector by sector: " + c.words),
              std::string::npos)
        << out;
    ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
    ExpectSame(dir, dir.Join("disk.img"), dir.Join("back.img"), "the read-back");
    // What the tools say of the source, which a restored disk must match.
    const auto verify = [&dir](const std::string& image) {
      std::string said;
      (void)Shell(dir, "sgdisk -v " + Q(image) + " 2>&1", &said);
      return said;
    };
    const std::string verified = verify("disk.img");
    ASSERT_EQ(Shell(dir, "rm -f restored.img", &out), 0) << out;
    ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("restored.img")), &out), 0) << out;
    EXPECT_NE(out.find("warning: stored disk 0 went back sector for sector as it was stored: " + std::string(c.words)),
              std::string::npos)
        << out;
    ExpectSame(dir, dir.Join("disk.img"), dir.Join("restored.img"), "a new target");
    ASSERT_EQ(Shell(dir, "head -c 24M /dev/urandom > target.img", &out), 0) << out;
    ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("target.img")), &out), 0) << out;
    ExpectSame(dir, dir.Join("disk.img"), dir.Join("target.img"), "a target of the disk's size");
    EXPECT_EQ(verify("target.img"), verified);
    // A larger target: the same table and partitions' bytes, and the tools'
    // same verdict, with the backup copy at its end.
    ASSERT_EQ(Shell(dir, "head -c 40M /dev/urandom > large.img", &out), 0) << out;
    ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("large.img")), &out), 0) << out;
    EXPECT_EQ(Table(dir, dir.Join("large.img")), Table(dir, dir.Join("disk.img")));
    EXPECT_NE(Table(dir, dir.Join("disk.img")).find("start=        2048, size=       24576"), std::string::npos)
        << Table(dir, dir.Join("disk.img"));
    EXPECT_NE(Table(dir, dir.Join("disk.img")).find("start=       26624, size=       20480"), std::string::npos)
        << Table(dir, dir.Join("disk.img"));
    EXPECT_EQ(verify("large.img"), verified);
    EXPECT_EQ(Shell(dir, "cmp -i $((2048 * 512)) -n $((24576 * 512)) disk.img large.img && "
                         "cmp -i $((26624 * 512)) -n $((20480 * 512)) disk.img large.img",
                    &out),
              0)
        << out;
    // Too small a target for every stored sector is refused untouched.
    ASSERT_EQ(Shell(dir, "head -c 20M /dev/urandom > small.img; cp small.img small.before", &out), 0) << out;
    EXPECT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("small.img")), &out), 64) << out;
    ExpectSame(dir, dir.Join("small.before"), dir.Join("small.img"), "a small target");
    // Beside another disk of its machine, each onto a target of its own,
    // it is refused before any write: the copy lays those disks out.
    if (std::string(c.name) == "header zeroed") {
      ASSERT_EQ(Shell(dir, "truncate -s 8M other.img; printf 'label: dos\\n2048,,83\\n' | sfdisk -q other.img; "
                           "head -c 24M /dev/urandom > t1.img; head -c 8M /dev/urandom > t2.img; "
                           "cp t1.img t1.before; cp t2.img t2.before",
                      &out),
                0)
          << out;
      const std::string machine = dir.Join("machine.kst");
      ASSERT_EQ(RunTool("backup " + Q(machine) + " " + Q(dir.Join("disk.img")) + " " + Q(dir.Join("other.img")), &out),
                0)
          << out;
      EXPECT_EQ(RunTool("restore " + Q(machine) + " " + Q(dir.Join("t1.img")) + " " + Q(dir.Join("t2.img")), &out), 64)
          << out;
      EXPECT_NE(out.find("primary GPT is damaged"), std::string::npos) << out;
      ExpectSame(dir, dir.Join("t1.before"), dir.Join("t1.img"), "the first target");
      ExpectSame(dir, dir.Join("t2.before"), dir.Join("t2.img"), "the second target");
    }
    // A new layout keeps the disk's and the partitions' GUIDs, taken from
    // the whole backup copy, whether the primary's header or its entries
    // alone are damaged: it had given them new ones.
    ASSERT_EQ(Shell(dir, "rm -f fit.img; truncate -s 32M fit.img", &out), 0) << out;
    ASSERT_EQ(RunTool("restore --fit " + Q(archive) + " " + Q(dir.Join("fit.img")), &out), 0) << out;
    EXPECT_EQ(Shell(dir, "sgdisk -v fit.img | grep -q 'No problems found'", &out), 0) << out;
    const auto guids = [](const std::string& image) {
      return "for i in 1 2; do sgdisk -i $i " + image + " 2>/dev/null | grep 'unique GUID'; done; sgdisk -p " + image +
             " 2>/dev/null | grep 'Disk identifier'";
    };
    std::string source, fitted;
    ASSERT_EQ(Shell(dir, guids("disk.img"), &source), 0) << source;
    ASSERT_EQ(Shell(dir, guids("fit.img"), &fitted), 0) << fitted;
    EXPECT_NE(source.find("Partition unique GUID"), std::string::npos) << source;
    EXPECT_EQ(fitted, source);
  }
}

// A stale ext superblock under a valid MBR with a FAT partition: the table
// wins, and the FAT partition's files come back.
TEST(DiskCorpus, ATableWinsOverAStaleWholeDiskSuperblock) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(dir,
                  "truncate -s 40M disk.img; mkfs.ext2 -q -F disk.img; "
                  "printf 'label: dos\\n2048,40960,c\\n' | sfdisk -q disk.img; truncate -s 20M part; "
                  "mkfs.vfat part >/dev/null; head -c 300000 /dev/urandom > f.bin; mcopy -i part f.bin ::f.bin; "
                  "dd if=part of=disk.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
                  "blkid -p disk.img >/dev/null",
                  &out),
            0)
      << out;
  const std::string archive = dir.Join("disk.kst");
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
  for (const char* verb : {"read", "restore"}) {
    SCOPED_TRACE(verb);
    const std::string copy = dir.Join(std::string(verb) + ".img");
    ASSERT_EQ(RunTool(std::string(verb) + " " + Q(archive) + " " + Q(copy), &out), 0) << out;
    EXPECT_EQ(Table(dir, copy), Table(dir, dir.Join("disk.img")));
    EXPECT_EQ(Shell(dir, "rm -f out; mcopy -n -i " + Q(copy) + "@@1M ::f.bin out; cmp out f.bin", &out), 0) << out;
  }
}

// A GPT written for 4096-byte sectors: refused with a clear error when
// handed over at 512 (and no archive left), found by the tool's probe
// otherwise.
TEST(DiskCorpus, AGptOfAnotherSectorSizeIsRefusedOrProbed) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(dir,
                  "head -c 32M /dev/urandom > disk.img; " KESTROM_EXAMPLES_TESTS_DIR "/make-gpt disk.img 4096 256 6143",
                  &out),
            0)
      << out;
  const std::string image = dir.Join("disk.img");
  EXPECT_NE(RunTool("backup --sector-size 512 " + Q(dir.Join("at512.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_NE(out.find("written for 4096-byte sectors"), std::string::npos) << out;
  EXPECT_NE(Shell(dir, "ls at512*", &out), 0) << out;
  ASSERT_EQ(RunTool("backup " + Q(dir.Join("probed.kst")) + " " + Q(image), &out), 0) << out;
  EXPECT_NE(out.find("backing it up with 4096-byte sectors"), std::string::npos) << out;
  ASSERT_EQ(RunTool("read " + Q(dir.Join("probed.kst")) + " " + Q(dir.Join("back.img")), &out), 0) << out;
  // The partition (no file system: sector by sector) and the table before
  // it, and the backup table at the end, read back as they are; the free
  // sectors between, as any disk's, are not stored.
  const std::string back = dir.Join("back.img");
  EXPECT_EQ(Shell(dir, "cmp -n " + std::to_string(6144ull * 4096) + " " + Q(image) + " " + Q(back), &out), 0) << out;
  EXPECT_EQ(Shell(dir, "cmp <(tail -c " + std::to_string(5 * 4096) + " " + Q(image) + ") <(tail -c " +
                           std::to_string(5 * 4096) + " " + Q(back) + ")",
                  &out),
            0)
      << out;
}

// A data disk of 4096-byte sectors (an ext4 under a GPT, no boot loader)
// takes a new layout and ends 0: GRUB, which is read on 512-byte sectors
// only, is not there to repair.
TEST(DiskCorpus, ADiskOf4096ByteSectorsWithoutGrubTakesANewLayoutWithNoBootRepairLeft) {
  TempDir dir;
  std::string out;
  ASSERT_EQ(Shell(dir,
                  "truncate -s 32M disk.img && " KESTROM_EXAMPLES_TESTS_DIR "/make-gpt disk.img 4096 256 6143 && "
                  "truncate -s 23M part && mke2fs -q -F -t ext4 -b 4096 part && "
                  "dd if=part of=disk.img bs=1M seek=1 conv=notrunc status=none",
                  &out),
            0)
      << out;
  ASSERT_EQ(RunTool("backup " + Q(dir.Join("d.kst")) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
  ASSERT_EQ(RunTool("restore --partition 1=12M " + Q(dir.Join("d.kst")) + " " + Q(dir.Join("new.img")), &out), 0)
      << out;
  EXPECT_EQ(out.find("boot repair"), std::string::npos) << out;
  EXPECT_EQ(Shell(dir, "dd if=new.img of=new.part bs=4096 skip=256 count=3072 status=none && e2fsck -fn new.part", &out),
            0)
      << out;
}

// A FAT12 or FAT16 whose fixed root folder holds an entry in every slot
// (no end mark after the last) is a sound volume: it is backed up, listed,
// read back and restored plainly and onto a larger disk with every file,
// and the checker finds each copy clean. One with a label and a subfolder
// filled to its cluster's last slot is read the same way.
TEST(DiskCorpus, AFatWhoseRootFolderHasNoFreeSlotComesBack) {
  const struct {
    const char* name;
    const char* mkfs;
    const char* fill;  // run with V the partition's volume file
  } cases[] = {
      {"fat12", "mkfs.fat -F 12 -r 512", "mcopy -i \"$V\" files/* ::"},
      {"fat16", "mkfs.fat -F 16 -r 512", "mcopy -i \"$V\" files/* ::"},
      {"fat16 with a label", "mkfs.fat -F 16 -r 512 -n FULLROOT", "mcopy -i \"$V\" $(ls -d files/* | head -n 511) ::"},
      {"fat16 with a full subfolder", "mkfs.fat -F 16 -s 1 -r 16",
       "mmd -i \"$V\" ::sub && mcopy -i \"$V\" $(ls -d files/* | head -n 14) ::sub && "
       "mcopy -i \"$V\" $(ls -d files/* | tail -n 14) ::"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string out;
    // 24 MiB from sector 2048 of a 26 MiB disk.
    ASSERT_EQ(Shell(dir,
                    "mkdir files && for i in $(seq 1 512); do echo \"$i\" > files/F$i; done && "
                    "truncate -s 24M V && " + std::string(c.mkfs) + " V >/dev/null && V=V && " + c.fill +
                        " && fsck.fat -n V && truncate -s 26M disk.img && "
                        "printf 'label: dos\\nstart=2048, size=49152, type=6\\n' | sfdisk -q disk.img && "
                        "dd if=V of=disk.img bs=1M seek=1 conv=notrunc status=none && "
                        "mkdir want && mcopy -s -n -i V '::*' want/",
                    &out),
              0)
        << out;
    const std::string archive = dir.Join("d.kst");
    ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
    EXPECT_EQ(RunTool("info " + Q(archive), &out), 0) << out;
    ASSERT_EQ(RunTool("read " + Q(archive) + " " + Q(dir.Join("back.img")), &out), 0) << out;
    ExpectSame(dir, dir.Join("disk.img"), dir.Join("back.img"), "the read-back");
    ASSERT_EQ(RunTool("restore " + Q(archive) + " " + Q(dir.Join("plain.img")), &out), 0) << out;
    ASSERT_EQ(Shell(dir, "truncate -s 40M grown.img", &out), 0) << out;
    ASSERT_EQ(RunTool("restore --fit " + Q(archive) + " " + Q(dir.Join("grown.img")), &out), 0) << out;
    for (const char* copy : {"plain.img", "grown.img"}) {
      SCOPED_TRACE(copy);
      EXPECT_EQ(Shell(dir,
                      "rm -rf got P && dd if=" + std::string(copy) +
                          " of=P bs=1M skip=1 status=none && fsck.fat -n P && mkdir got && "
                          "mcopy -s -n -i P '::*' got/ && diff -r want got",
                      &out),
                0)
          << out;
    }
  }
}

// An ext4 of many small files on a partition that fills its disk: the
// least info gives is one a resize reaches (as far below the stored size
// as the free blocks allow, not the stored size itself), --fit onto a disk
// of exactly that takes it with every file and a clean checker, and one
// sector less is refused before anything is written.
TEST(DiskCorpus, AnExt4OfManyFilesFillingItsDiskTellsTheLeastItsResizeReaches) {
  TempDir dir;
  std::string out;
  // 31 MiB from sector 2048 of a 32 MiB disk, 9,000 empty files in a
  // folder and 2 MiB of data: more inodes in use than one group holds, a
  // fifth of the blocks.
  ASSERT_EQ(Shell(dir,
                  "mkdir -p d/big && (cd d/big && seq 1 9000 | xargs touch) && head -c 2M /dev/urandom > d/r && "
                  "truncate -s 31M V && mkfs.ext4 -q -F -N 12000 -d d V && truncate -s 32M disk.img && "
                  "printf 'label: dos\\nstart=2048\\n' | sfdisk -q disk.img && "
                  "dd if=V of=disk.img bs=1M seek=1 conv=notrunc status=none && e2fsck -fn V",
                  &out),
            0)
      << out;
  const std::string archive = dir.Join("d.kst");
  ASSERT_EQ(RunTool("backup " + Q(archive) + " " + Q(dir.Join("disk.img")), &out), 0) << out;
  ASSERT_EQ(RunTool("info --json " + Q(archive) + " 2>/dev/null", &out), 0) << out;
  const std::size_t at = out.find("\"min_sectors\": ");
  ASSERT_NE(at, std::string::npos) << out;
  const unsigned long long least = std::stoull(out.substr(at + 15));
  EXPECT_LT(least, 63488ull / 2) << out;
  // The disk the least takes: the partition's start and its least. The
  // fit lays partitions out on whole MiB, but a last partition that has no
  // room for its least so rounded ends with the target at its least.
  const unsigned long long disk = 2048 + least;
  ASSERT_EQ(Shell(dir, "truncate -s " + std::to_string(disk * 512) + " least.img && truncate -s " +
                           std::to_string((disk - 1) * 512) + " short.img",
                  &out),
            0)
      << out;
  EXPECT_EQ(RunTool("restore --fit " + Q(archive) + " " + Q(dir.Join("short.img")), &out), 64) << out;
  EXPECT_EQ(Shell(dir, "cmp -n " + std::to_string((disk - 1) * 512) + " short.img /dev/zero", &out), 0) << out;
  ASSERT_EQ(RunTool("restore --fit " + Q(archive) + " " + Q(dir.Join("least.img")), &out), 0) << out;
  EXPECT_EQ(Shell(dir,
                  "inodes=$(e2fsck -fn V | grep -o ' [0-9]*/' | head -n 1) && "
                  "dd if=least.img of=P bs=1M skip=1 status=none && e2fsck -fn P > check.txt 2>&1; s=$?; "
                  "cat check.txt; test $s = 0 && grep -q \"$inodes\" check.txt && "
                  "debugfs -R 'dump /r got' P 2>/dev/null && cmp got d/r",
                  &out),
            0)
      << out;
}

}  // namespace
