// Damaged volumes made at run time with the file systems' own tools and
// damaged with dd: an ext4 file whose extent header is zeroed, a FAT32
// directory whose cluster chain loops, an NTFS file whose run list does
// not decode, and an NTFS root directory whose index block lost its magic,
// its update sequence or its VCN, or holds an entry longer than itself, or
// whose index root overstates its node. Each is mounted through the probes and registered under a
// partition id as the mount by id does; reading the damaged object gives
// the corrupted code with a text that names the partition, the object and
// its number, and the byte of the partition where the object lies. A volume damaged where the mount itself reads (a superblock,
// the MFT's own record) is reported by the mount by id with its partition.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/trace.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "testing/classic_local_computer.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace damage_test {

constexpr unsigned int kPartition = 4242;

std::string Text(const Common::Error& error) { return Common::WStringToUtf8(error.GetText()); }

// Writes `hex` (pairs of digits) at byte `offset` of `image`.
int Poke(const std::string& image, unsigned long long offset, const std::string& hex) {
  // Octal escapes: the shell's own printf may not know "\x".
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    char octal[8];
    std::snprintf(octal, sizeof octal, "\\%03o", static_cast<unsigned int>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    bytes += octal;
  }
  return Testing::RunShell("printf '" + bytes + "' | dd of='" + image + "' bs=1 seek=" + std::to_string(offset) +
                           " conv=notrunc status=none");
}

unsigned long long Number(const std::string& text) { return text.empty() ? 0 : std::stoull(text, nullptr, 0); }

// The volume in `image` mounted by its driver's probe and registered under
// kPartition; the root keeps the driver.
class Mounted {
 public:
  Mounted(const std::string& image, MountImplementation probe) : m_disk(Testing::FileDisk::Open(image)) {
    if (!m_disk) return;
    FileSystemMountHandler* handler =
        probe(m_disk.get(), 0, m_disk->GetMaxAbsSector() + 1, 0x44414d47u, nullptr, nullptr, 0);
    if (handler == nullptr) return;
    if (!FileSystemMountHandler::Register(handler, kPartition)) {
      delete handler;
      return;
    }
    m_root.reset(handler->GetRootDir());
    handler->Release();
  }
  rio_dir* Root() const { return m_root.get(); }

 private:
  std::unique_ptr<Testing::FileDisk> m_disk;
  std::unique_ptr<rio_dir> m_root;
};

// Reads `name` whole from `dir`; the error met on the way.
Common::Error ReadAll(rio_dir* dir, const unsigned short* name) {
  std::unique_ptr<ri_file> file(dir->OpenI(name, true));
  if (!file) return dir->GetError();
  char buffer[65536];
  for (;;) {
    unsigned long done = 0;
    file->Read(buffer, sizeof buffer, done);
    if (file->IsErrorPending()) return file->GetError();
    if (done == 0) return Common::Error();
  }
}

// Lists `name`, a directory of `dir`; the error met on the way.
Common::Error List(rio_dir* dir, const unsigned short* name) {
  std::unique_ptr<rio_dir> sub(dir->OpenDir(name));
  if (!sub) return dir->GetError();
  std::unique_ptr<i_dir::iterator> it(sub->GetIterator());
  if (!it) return sub->GetError();
  while (!it->IsErrorPending()) it->Next();
  const Common::Error error = it->GetError();
  return error.GetCode() == File::kEof ? Common::Error() : error;
}

struct DamageCase {
  const char* name;
  // Makes the damaged volume at `image` in `dir`, and tells the byte of the
  // volume where the damaged object lies; "" when done.
  std::string (*make)(const Testing::TempDir& dir, const std::string& image, unsigned long long& at);
  MountImplementation probe;
  // Meets the damage in the mounted volume.
  Common::Error (*meet)(rio_dir* root);
  // The object the text names after the partition, and its field.
  const char* object;
  const char* field;
};

std::string ZeroedExtentHeader(const Testing::TempDir& dir, const std::string& image, unsigned long long& named) {
  const std::string tree = dir.Join("tree");
  if (Testing::RunShell("mkdir -p '" + tree + "' && head -c 200000 /dev/urandom > '" + tree + "/f'") != 0)
    return "tree";
  if (Testing::RunShell("truncate -s 16M '" + image + "' && mke2fs -q -F -t ext4 -b 1024 -O ^metadata_csum -d '" +
                        tree + "' '" + image + "'") != 0)
    return "mke2fs";
  // "Inode 12 is part of block group 0\n\tlocated at block 37, offset 0x0b00"
  const std::string where = Testing::Capture("debugfs -R 'imap /f' '" + image + "' 2>/dev/null");
  const auto block = where.find("block ", where.find("located"));
  const auto offset = where.find("offset ");
  if (block == std::string::npos || offset == std::string::npos) return "imap: " + where;
  const unsigned long long at = Number(where.substr(block + 6, where.find(',', block) - block - 6)) * 1024 +
                                Number(where.substr(offset + 7)) + 40;  // i_block
  named = at;
  return Poke(image, at, "000000000000000000000000") == 0 ? "" : "dd";
}

const unsigned short kF[] = {'f', 0};
const unsigned short kD[] = {'d', 0};

Common::Error ReadF(rio_dir* root) { return ReadAll(root, kF); }

std::string LoopedDirectory(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  if (Testing::RunShell("truncate -s 64M '" + image + "' && mkfs.fat -F 32 -s 1 '" + image +
                        "' >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i '" + image + "' ::d") != 0)
    return "mkfs.fat";
  // The root takes cluster 2 and the new directory the next free one.
  const unsigned long long reserved = Number(Testing::Capture("od -An -tu2 -j14 -N2 '" + image + "'"));
  if (reserved == 0) return "reserved sectors";
  const std::string first = Testing::Capture("od -An -tu4 -j" + std::to_string(reserved * 512 + 12) + " -N4 '" +
                                             image + "'");
  if (Number(first) < 0x0FFFFFF8) return "cluster 3 is not the end of a chain: " + first;
  // Cluster 3 leads to itself, in both tables.
  const unsigned long long fatBytes = Number(Testing::Capture("od -An -tu4 -j36 -N4 '" + image + "'")) * 512;
  for (unsigned long long table : {0ull, fatBytes})
    if (Poke(image, reserved * 512 + table + 12, "03000000") != 0) return "dd";
  // Cluster 3, one sector after the data area that follows the two tables.
  named = reserved * 512 + 2 * fatBytes + 512;
  return "";
}

Common::Error ListD(rio_dir* root) { return List(root, kD); }

// The root's entry of folder "d" made to start at a cluster past the
// volume's last; the error names the entry and its byte.
std::string EntryPastTheVolume(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  if (Testing::RunShell("truncate -s 64M '" + image + "' && mkfs.fat -F 32 -s 1 '" + image +
                        "' >/dev/null && MTOOLS_SKIP_CHECK=1 mmd -i '" + image + "' ::d") != 0)
    return "mkfs.fat";
  const unsigned long long reserved = Number(Testing::Capture("od -An -tu2 -j14 -N2 '" + image + "'"));
  const unsigned long long fatBytes = Number(Testing::Capture("od -An -tu4 -j36 -N4 '" + image + "'")) * 512;
  if (reserved == 0 || fatBytes == 0) return "boot sector";
  // The root is cluster 2, the first sector after the two tables; its short
  // entry "D" is one of the first sixteen.
  const unsigned long long root = reserved * 512 + 2 * fatBytes;
  for (unsigned long long at = root; at < root + 512; at += 32) {
    if (Testing::Capture("dd if='" + image + "' bs=1 skip=" + std::to_string(at) + " count=11 status=none") !=
        "D          ")
      continue;
    named = at;
    // Cluster 0x00F00000: high word at byte 20, low word at byte 26.
    return Poke(image, at + 20, "f000") == 0 && Poke(image, at + 26, "0000") == 0 ? "" : "dd";
  }
  return "no entry for d in the root";
}

std::string BrokenRunList(const Testing::TempDir& dir, const std::string& image, unsigned long long& named) {
  const std::string file = dir.Join("f");
  if (Testing::RunShell("head -c 300000 /dev/urandom > '" + file + "' && truncate -s 16M '" + image +
                        "' && mkntfs -q -F -Q -s 512 -c 4096 '" + image + "' >/dev/null 2>&1 && ntfscp -q '" + image +
                        "' '" + file + "' f >/dev/null 2>&1") != 0)
    return "mkntfs/ntfscp";
  // The file's record, then the first mapping pair of its unnamed $DATA
  // made to claim 15-byte length and offset fields that run past it.
  const std::string info = Testing::Capture("ntfsinfo -F /f '" + image + "' 2>/dev/null");
  // "Dumping Inode 64 (0x40)"
  const auto inode = info.find("Inode ");
  if (inode == std::string::npos) return "ntfsinfo: " + info.substr(0, 200);
  const unsigned long long record = Number(info.substr(info.find_first_of("0123456789", inode)));
  const unsigned long long mftLcn = Number(Testing::Capture("od -An -tu8 -j48 -N8 '" + image + "'"));
  const unsigned long long base = mftLcn * 4096 + record * 1024;
  named = base;
  const std::string bytes = Testing::Capture("od -An -v -tx1 -j" + std::to_string(base) + " -N1024 '" + image + "'");
  std::string hex;
  for (char c : bytes)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  if (hex.size() != 2048 || hex.compare(0, 8, "46494c45") != 0) return "record " + std::to_string(record);
  auto le = [&](unsigned int at, unsigned int n) {
    unsigned long long v = 0;
    for (unsigned int i = n; i-- > 0;) v = v << 8 | std::stoul(hex.substr(2 * (at + i), 2), nullptr, 16);
    return static_cast<unsigned int>(v);
  };
  for (unsigned int at = le(20, 2); at + 16 < 1024;) {
    const unsigned int type = le(at, 4);
    const unsigned int length = le(at + 4, 4);
    if (type == 0xFFFFFFFFu || length == 0) break;
    if (type == 0x80 && hex.compare(2 * (at + 8), 2, "01") == 0 && le(at + 9, 1) == 0) {
      const unsigned int pairs = at + le(at + 32, 2);
      // Two bytes past a sector's end would meet the update sequence.
      if (pairs % 512 >= 510) return "pairs at a sector end";
      // Placed at the pair that does not decode, inside the record.
      named = base + pairs;
      return Poke(image, base + pairs, "ff") == 0 ? "" : "dd";
    }
    at += length;
  }
  return "no non-resident $DATA in record " + std::to_string(record);
}

// The first attribute of /f's record made to run past the record: placed at
// that attribute, the record's byte plus its offset.
std::string AttributePastItsRecord(const Testing::TempDir& dir, const std::string& image, unsigned long long& named) {
  if (Testing::RunShell("echo text > '" + dir.Join("f") + "' && truncate -s 16M '" + image + "' && mkntfs -q -F -Q -s 512 -c 4096 '" +
                        image + "' >/dev/null 2>&1 && ntfscp -q '" + image + "' '" + dir.Join("f") + "' f >/dev/null 2>&1") != 0)
    return "mkntfs/ntfscp";
  const std::string info = Testing::Capture("ntfsinfo -F /f '" + image + "' 2>/dev/null");
  const auto inode = info.find("Inode ");
  if (inode == std::string::npos) return "ntfsinfo: " + info.substr(0, 200);
  const unsigned long long record = Number(info.substr(info.find_first_of("0123456789", inode)));
  const unsigned long long mftLcn = Number(Testing::Capture("od -An -tu8 -j48 -N8 '" + image + "'"));
  const unsigned long long base = mftLcn * 4096 + record * 1024;
  // The first attribute's offset, at byte 20 of the record.
  const unsigned long long first = Number(Testing::Capture("od -An -tu2 -j" + std::to_string(base + 20) + " -N2 '" + image + "'"));
  if (first < 42 || first > 512) return "first attribute at " + std::to_string(first);
  named = base + first;
  return Poke(image, base + first + 4, "00200000") == 0 ? "" : "dd";
}

// A fresh volume's root directory: its index root in record 5 and its one
// index block (VCN 0) in $INDEX_ALLOCATION. Tells the record's byte and the
// block's, and the index root value's byte within the record.
struct RootIndex {
  unsigned long long record = 0;
  unsigned long long rootValue = 0;
  unsigned long long block = 0;
};

std::string FreshRootIndex(const std::string& image, RootIndex& where) {
  if (Testing::RunShell("truncate -s 16M '" + image + "' && mkntfs -q -F -Q -s 512 -c 4096 '" + image +
                        "' >/dev/null 2>&1") != 0)
    return "mkntfs";
  const unsigned long long mftLcn = Number(Testing::Capture("od -An -tu8 -j48 -N8 '" + image + "'"));
  where.record = mftLcn * 4096 + 5 * 1024;
  const std::string bytes =
      Testing::Capture("od -An -v -tx1 -j" + std::to_string(where.record) + " -N1024 '" + image + "'");
  std::string hex;
  for (char c : bytes)
    if (std::isxdigit(static_cast<unsigned char>(c))) hex += c;
  if (hex.size() != 2048 || hex.compare(0, 8, "46494c45") != 0) return "record 5";
  auto le = [&](unsigned int at, unsigned int n) {
    unsigned long long v = 0;
    for (unsigned int i = n; i-- > 0;) v = v << 8 | std::stoul(hex.substr(2 * (at + i), 2), nullptr, 16);
    return v;
  };
  for (unsigned int at = static_cast<unsigned int>(le(20, 2)); at + 16 < 1024;) {
    const auto type = le(at, 4);
    const auto length = static_cast<unsigned int>(le(at + 4, 4));
    if (type == 0xFFFFFFFFu || length == 0 || at + length > 1024) break;
    if (type == 0x90) where.rootValue = where.record + at + le(at + 20, 2);
    if (type == 0xA0 && le(at + 8, 1) == 1) {
      // The first mapping pair: a header byte, then the length and the LCN.
      const unsigned int pairs = at + static_cast<unsigned int>(le(at + 32, 2));
      const unsigned int head = static_cast<unsigned int>(le(pairs, 1));
      const unsigned int lengthBytes = head & 0x0F;
      const unsigned int lcnBytes = head >> 4;
      if (lcnBytes == 0 || lcnBytes > 4) return "the root's index block is not placed";
      where.block = le(pairs + 1 + lengthBytes, lcnBytes) * 4096;
    }
    at += length;
  }
  if (where.rootValue == 0 || where.block == 0) return "no index root or allocation in record 5";
  return "";
}

// The root's index block without its "INDX" magic.
std::string IndexBlockMagic(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  RootIndex where;
  if (std::string failed = FreshRootIndex(image, where); !failed.empty()) return failed;
  named = where.block;
  return Poke(image, where.block, "58585858") == 0 ? "" : "dd";
}

// The root's index block whose first sector's end no longer holds the
// update sequence number.
std::string IndexBlockFixup(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  RootIndex where;
  if (std::string failed = FreshRootIndex(image, where); !failed.empty()) return failed;
  named = where.block;
  const unsigned long long usn = Number(Testing::Capture("od -An -tu2 -j" + std::to_string(where.block + 40) +
                                                         " -N2 '" + image + "'"));
  char flipped[8];
  std::snprintf(flipped, sizeof flipped, "%02x%02x", static_cast<unsigned int>((usn ^ 0x5A5A) & 0xFF),
                static_cast<unsigned int>((usn ^ 0x5A5A) >> 8));
  return Poke(image, where.block + 510, flipped) == 0 ? "" : "dd";
}

// The root's index block that names VCN 7 where VCN 0 leads.
std::string IndexBlockVcn(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  RootIndex where;
  if (std::string failed = FreshRootIndex(image, where); !failed.empty()) return failed;
  named = where.block;
  return Poke(image, where.block + 16, "07") == 0 ? "" : "dd";
}

// The root's index block whose first directory entry claims more bytes
// than the block holds: the node header (at 24) puts the entries at its
// own byte 40, and an entry's length is at its byte 8.
std::string IndexEntryLength(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  RootIndex where;
  if (std::string failed = FreshRootIndex(image, where); !failed.empty()) return failed;
  named = where.block;
  const unsigned long long entries = Number(Testing::Capture("od -An -tu4 -j" + std::to_string(where.block + 24) +
                                                             " -N4 '" + image + "'"));
  if (entries < 16 || entries > 256) return "entries at " + std::to_string(entries);
  return Poke(image, where.block + 24 + entries + 8, "f0ff") == 0 ? "" : "dd";
}

// The root's index root whose node claims more bytes than it holds.
std::string IndexRootNode(const Testing::TempDir&, const std::string& image, unsigned long long& named) {
  RootIndex where;
  if (std::string failed = FreshRootIndex(image, where); !failed.empty()) return failed;
  named = where.record;
  // The node header follows the root's 16 bytes: entries at, used, allocated.
  return Poke(image, where.rootValue + 16 + 4, "00f00000") == 0 ? "" : "dd";
}

// Lists the root directory whole; the error met on the way.
Common::Error ListRoot(rio_dir* root) {
  std::unique_ptr<i_dir::iterator> it(root->GetIterator());
  if (!it) return root->GetError();
  while (!it->IsErrorPending()) it->Next();
  const Common::Error error = it->GetError();
  return error.GetCode() == File::kEof ? Common::Error() : error;
}

const DamageCase kCases[] = {
    {"ext4_zeroed_extent_header", &ZeroedExtentHeader, &MountExt2FileSystemImplementation, &ReadF, "inode", "inode"},
    {"fat32_directory_loop", &LoopedDirectory, &MountFATFileSystemImplementation, &ListD, "directory cluster",
     "directory cluster"},
    {"fat32_entry_past_the_volume", &EntryPastTheVolume, &MountFATFileSystemImplementation, &ListD, "directory entry",
     "directory entry"},
    {"ntfs_broken_run_list", &BrokenRunList, &MountNTFSFileSystemImplementation, &ReadF, "MFT record", "MFT record"},
    {"ntfs_attribute_past_its_record", &AttributePastItsRecord, &MountNTFSFileSystemImplementation, &ReadF,
     "MFT record", "MFT record"},
    {"ntfs_index_block_magic", &IndexBlockMagic, &MountNTFSFileSystemImplementation, &ListRoot, "MFT record",
     "MFT record"},
    {"ntfs_index_block_fixup", &IndexBlockFixup, &MountNTFSFileSystemImplementation, &ListRoot, "MFT record",
     "MFT record"},
    {"ntfs_index_block_vcn", &IndexBlockVcn, &MountNTFSFileSystemImplementation, &ListRoot, "MFT record",
     "MFT record"},
    {"ntfs_index_entry_length", &IndexEntryLength, &MountNTFSFileSystemImplementation, &ListRoot, "MFT record",
     "MFT record"},
    {"ntfs_index_root_node", &IndexRootNode, &MountNTFSFileSystemImplementation, &ListRoot, "MFT record",
     "MFT record"},
};

class DamageTest : public ::testing::TestWithParam<DamageCase> {};

TEST_P(DamageTest, TheErrorNamesThePartitionTheObjectAndItsNumber) {
  ASSERT_EQ(Testing::MissingPrograms({"mke2fs", "debugfs", "mkfs.fat", "mmd", "mkntfs", "ntfscp", "ntfsinfo", "dd",
                                      "od", "truncate"}),
            "");
  const DamageCase& c = GetParam();
  Testing::TempDir dir;
  const std::string image = dir.Join("volume.img");
  unsigned long long at = 0;
  ASSERT_EQ(c.make(dir, image, at), "");
  Mounted mounted(image, c.probe);
  ASSERT_NE(mounted.Root(), nullptr) << "the damage lies past what the mount reads";
  const Common::Error error = c.meet(mounted.Root());
  // The code stays the one callers know.
  ASSERT_EQ(error.GetCode(), File::kCorrupted) << Text(error);
  const std::string text = Text(error);
  const std::string partition = "partition " + std::to_string(kPartition) + ": ";
  EXPECT_EQ(text.rfind("The file is corrupted: " + partition, 0), 0u) << text;
  EXPECT_NE(text.find(std::string(": ") + c.object + " "), std::string::npos) << text;
  EXPECT_EQ(error.GetNumber("partition"), kPartition);
  EXPECT_EQ(error.GetNumber("offset"), at) << text;
  // The driver's own finding stays the cause, with the object's number.
  bool named = false;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    const char* list = e.GetFieldList();
    if (list != nullptr && std::string(list).rfind(std::string(c.field) + ",", 0) == 0) named = true;
  }
  EXPECT_TRUE(named) << text;
}

INSTANTIATE_TEST_SUITE_P(Volumes, DamageTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<DamageCase>& param) { return std::string(param.param.name); });

TEST(DamageText, ObjectsInsideObjectsReadOutward) {
  const Common::Error inner = File::Damage(COMMON_LOCATION, "extent block", 900, "extent header magic 0x0000");
  const Common::Error inode = File::Within(inner, "inode", 12);
  EXPECT_EQ(Text(inode), "The file is corrupted: inode 12: extent block 900: extent header magic 0x0000");
  EXPECT_EQ(inode.GetNumber("inode"), 12u);
  EXPECT_EQ(inode.GetSuberror().GetNumber("extent block"), 900u);
  // An object already named is not named twice, and other errors pass.
  EXPECT_EQ(Text(File::Within(inode, "inode", 12)), Text(inode));
  const Common::Error read(COMMON_LOCATION, File::kReadError, File::ErrorText(File::kReadError));
  EXPECT_EQ(File::Within(read, "inode", 12).GetCode(), File::kReadError);
  EXPECT_EQ(File::WithPartition(inode, 0).GetNumber("inode"), 12u);
  EXPECT_EQ(Text(File::Damage(COMMON_LOCATION, "superblock", File::kSingle, "magic 0x0000")),
            "The file is corrupted: superblock: magic 0x0000");
  // A plain corrupted error met through a partition names the partition.
  const Common::Error plain(COMMON_LOCATION, File::kCorrupted, File::ErrorText(File::kCorrupted));
  EXPECT_EQ(Text(File::WithPartition(plain, 3)), "The file is corrupted: partition 3");
}

// --- damage met while mounting ---

constexpr unsigned long long kPartitionSectors = 32768;  // 16 MiB
constexpr unsigned long long kStarts[] = {2048, 2048 + kPartitionSectors, 2048 + 2 * kPartitionSectors};

std::vector<std::string> g_mountEvents;
void RecordMountEvent(Common::EventLevel, unsigned int, unsigned int, const unsigned short* text,
                      const Common::EventField*, int) {
  if (text == TEXT_FILESYS_MOUNT_FAILED) g_mountEvents.push_back("mount failed");
}

// A disk of three partitions: ext4 whose superblock says a group holds no
// inodes, NTFS whose MFT's own record lost its magic, and one of zeros.
class MountDamageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mke2fs", "mkntfs", "dd", "od", "truncate"}), "");
    m_image = m_dir.Join("disk.img");
    const std::string ext = m_dir.Join("ext.img");
    const std::string ntfs = m_dir.Join("ntfs.img");
    ASSERT_EQ(Testing::RunShell("truncate -s 16M '" + ext + "' '" + ntfs + "' && mke2fs -q -F -t ext4 '" + ext +
                                "' && mkntfs -q -F -Q -s 512 -c 4096 '" + ntfs + "' >/dev/null 2>&1"),
              0);
    // s_inodes_per_group, at byte 40 of the superblock.
    ASSERT_EQ(Poke(ext, 1024 + 40, "00000000"), 0);
    const unsigned long long mftLcn = Number(Testing::Capture("od -An -tu8 -j48 -N8 '" + ntfs + "'"));
    ASSERT_NE(mftLcn, 0u);
    m_mftByte = mftLcn * 4096;
    ASSERT_EQ(Testing::Capture("od -An -c -j" + std::to_string(mftLcn * 4096) + " -N4 '" + ntfs + "' | tr -d ' \\n'"),
              "FILE");
    ASSERT_EQ(Poke(ntfs, mftLcn * 4096, "00000000"), 0);
    std::string table = "label: dos\\n";
    for (unsigned long long start : kStarts)
      table += "start=" + std::to_string(start) + ", size=" + std::to_string(kPartitionSectors) + ", type=83\\n";
    ASSERT_EQ(Testing::RunShell("truncate -s 52M '" + m_image + "' && printf '" + table + "' | sfdisk -q '" + m_image +
                                "' && dd if='" + ext + "' of='" + m_image + "' bs=512 seek=" +
                                std::to_string(kStarts[0]) + " conv=notrunc status=none && dd if='" + ntfs + "' of='" +
                                m_image + "' bs=512 seek=" + std::to_string(kStarts[1]) +
                                " conv=notrunc status=none"),
              0);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
    Testing::ClassicLocalPlatform::Get().images = {m_image};
    Testing::ClassicLocalPlatform::Get().umounts = true;
    SetLocalComputerMaker(&Testing::ClassicLocalComputer::Make);
    ASSERT_NE(LoadLocalComputer(0), nullptr);
    for (std::size_t i = 0; i < 3; ++i) {
      for (holder* h = GetNextHolder(nullptr, nullptr); h; h = GetNextHolder(h, nullptr))
        if (h->IsPartition() && h->GetStart() == kStarts[i]) m_ids[i] = h->GetId();
      ASSERT_NE(m_ids[i], 0u) << i;
    }
    g_mountEvents.clear();
    ASSERT_TRUE(Common::AddEventFunc(&RecordMountEvent));
  }
  void TearDown() override {
    Common::RemoveEventFunc(&RecordMountEvent);
    UnloadComputers(nullptr);
    SetLocalComputerMaker(nullptr);
    Testing::ClassicLocalPlatform::Get() = Testing::ClassicLocalPlatform();
  }

  Testing::TempDir m_dir;
  std::string m_image;
  unsigned int m_ids[3] = {};
  unsigned long long m_mftByte = 0;  // where the NTFS volume's MFT starts
};

TEST_F(MountDamageTest, ADriverStoppedByDamageIsReportedWithThePartitionAndTheObject) {
  const struct {
    std::size_t partition;
    const char* object;
    unsigned long long offset;  // the byte of the partition where the object lies
  } rows[] = {{0, "superblock: inodes per group 0", 1024}, {1, "MFT record 0: ", m_mftByte}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.object);
    const unsigned int id = m_ids[row.partition];
    Common::Error failure;
    std::unique_ptr<rio_dir> root(
        MountAnyFileSystem.TryMount(id, static_cast<unsigned int>(MountFileSystemFunction::MountMode::DriverOnly),
                                    failure));
    EXPECT_EQ(root, nullptr);
    // The code stays the driver's own.
    ASSERT_EQ(failure.GetCode(), File::kCorrupted) << Text(failure);
    const std::string text = Text(failure);
    EXPECT_EQ(text.rfind("The file is corrupted: partition " + std::to_string(id) + ": ", 0), 0u) << text;
    EXPECT_NE(text.find(row.object), std::string::npos) << text;
    EXPECT_EQ(failure.GetNumber("partition"), id);
    EXPECT_EQ(failure.GetNumber("offset"), row.offset) << text;
    // Callers that only ask for a root still get null.
    std::unique_ptr<rio_dir> plain(MountAnyFileSystem.Mount(id, MountFileSystemFunction::MountMode::DriverOnly));
    EXPECT_EQ(plain, nullptr);
  }
  // Each of the four mounts was traced for the callers that do not ask.
  EXPECT_EQ(g_mountEvents.size(), 4u);
}

TEST_F(MountDamageTest, AVolumeNoDriverKnowsIsNoFailure) {
  Common::Error failure = File::Damage(COMMON_LOCATION, "left", 1, "from before");
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.TryMount(
      m_ids[2], static_cast<unsigned int>(MountFileSystemFunction::MountMode::DriverOnly), failure));
  EXPECT_EQ(root, nullptr);
  EXPECT_FALSE(failure.Failed()) << Text(failure);
  EXPECT_TRUE(g_mountEvents.empty());
  // The damage of one mount does not leak into the next.
  (void)MountAnyFileSystem.TryMount(m_ids[0], 1u, failure);
  EXPECT_TRUE(failure.Failed());
  (void)MountAnyFileSystem.TryMount(m_ids[2], 1u, failure);
  EXPECT_FALSE(failure.Failed()) << Text(failure);
}

}  // namespace damage_test
