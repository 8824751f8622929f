#pragma once

// What the sector-image writer and reader tests share: the independent
// decoder of archives (decode_image_list.py, beside this header), a
// partition record as detection fills one, the used blocks dumpe2fs lists,
// and the archives the round trips read back: a disk made with Debian's
// tools and a deduplicated partition.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/simple_disk.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/parameters.h"
#include "testing/dedup_dictionary.h"
#include "testing/fdisk_disks.h"
#include "testing/data_dir.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/error_text.h"

namespace BackupTest {

inline const std::string& Decoder() {
  static const std::string path = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");
  return path;
}

// Runs the decoder over each archive in one interpreter; one value per
// expression and archive (`d` is the decoded archive, its partitions and
// disks rebuilt into <dir>/<n>/).
inline std::vector<std::vector<std::string>> DecodeAll(const Testing::TempDir& dir,
                                                       const std::vector<std::string>& archives,
                                                       const std::vector<std::string>& exprs) {
  {
    std::ofstream query(dir.Join("q.py"));
    query << "import os, sys\nsys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
             "import decode_image_list as m\n"
             "for n in range(int(sys.argv[3])):\n"
             "    out = os.path.join(sys.argv[2], str(n))\n"
             "    os.makedirs(out, exist_ok=True)\n"
             "    d = m.decode_image(os.path.join(sys.argv[2], 'archive-%d' % n), out)\n";
    for (const std::string& e : exprs) query << "    print(repr(" << e << "))\n";
  }
  for (std::size_t n = 0; n < archives.size(); ++n) {
    std::ofstream out(dir.Join("archive-" + std::to_string(n)), std::ios::binary);
    out << archives[n];
  }
  int status = -1;
  const std::string text = Testing::Capture("python3 " + dir.Join("q.py") + " " + Decoder() + " " + dir.Path() + " " +
                                                std::to_string(archives.size()),
                                            &status);
  EXPECT_EQ(status, 0) << text;
  std::vector<std::vector<std::string>> result(archives.size());
  std::size_t at = 0;
  for (auto& lines : result) {
    for (std::size_t i = 0; i < exprs.size() && at < text.size(); ++i) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    lines.resize(exprs.size());
  }
  return result;
}

// `size` sectors at `first` with blocks of `blockSectors`.
inline PartitionParameters Partition(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long size,
                                     int type, unsigned int blockSectors) {
  PartitionParameters p;
  p.Disk = disk;
  p.SectorSize = 512;
  p.FirstSector = first;
  p.Size = size;
  for (unsigned long long& r : p.RecordedSectors) r = first;
  p.FSType = static_cast<fs_type>(type);
  p.BlockSize = blockSectors;
  p.FSSize = size;
  p.BlockCount = size / blockSectors;
  return p;
}

// Free block ranges of every group as dumpe2fs prints them ("Free blocks:
// 10-20, 33").
inline std::vector<bool> UsedFromDumpe2fs(const std::string& text, unsigned long long blocks) {
  std::vector<bool> used(blocks, true);
  std::size_t at = 0;
  const std::string key = "  Free blocks: ";
  while ((at = text.find(key, at)) != std::string::npos) {
    at += key.size();
    const std::size_t end = text.find('\n', at);
    const std::string line = text.substr(at, end - at);
    std::size_t p = 0;
    while (p < line.size()) {
      std::size_t comma = line.find(',', p);
      if (comma == std::string::npos) comma = line.size();
      const std::string item = line.substr(p, comma - p);
      const std::size_t dash = item.find('-');
      const unsigned long long a = std::stoull(item);
      const unsigned long long b = dash == std::string::npos ? a : std::stoull(item.substr(dash + 1));
      for (unsigned long long j = a; j <= b && j < blocks; ++j) used[j] = false;
      p = comma + 2;
    }
  }
  return used;
}

// The disk of the round trips, made in `dir` by Debian's tools: a 64 MiB
// image at `disk` (a path under `dir`) whose partition table `table` writes
// (shell lines naming the image), an ext4 volume at sector 2048 made by
// mkfs.ext4 -d from a small tree (kept as <dir>/p1.img), and 20 MiB of
// random bytes at sector 43008; `tree` (shell lines) adds to the tree.
// The shell's exit status.
inline int MakeExtAndRandomDisk(const Testing::TempDir& dir, const std::string& disk, const std::string& table,
                                const std::string& tree = "") {
  int status = -1;
  Testing::Capture("set -e; cd " + dir.Path() + "; truncate -s 64M " + disk + "; " + table +
                       "mkdir -p tree/sub; head -c 300000 /dev/urandom > tree/a; head -c 70000 /dev/urandom > "
                       "tree/sub/b; seq 1 20000 > tree/sub/c; " +
                       tree + "mkfs.ext4 -q -F -b 4096 -d tree p1.img 20M; dd if=p1.img of=" + disk +
                       " bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
                       "head -c 20971520 /dev/urandom | dd of=" +
                       disk + " bs=1M oflag=seek_bytes seek=$((43008 * 512)) conv=notrunc status=none",
                   &status);
  return status;
}

// The blocks of that disk's ext4 volume: 5120 of 4 KiB.
constexpr unsigned long long kExtBlocks = 5120;

// A fresh script of the tests' processor for that ext4 volume: its used
// blocks as dumpe2fs lists them in `dump`, one range.
inline void ScriptExtVolume(Testing::TestProcessorScript& script, const std::string& dump) {
  script = Testing::TestProcessorScript();
  script.blockSectors = 8;
  script.blockCount = kExtBlocks;
  script.used = UsedFromDumpe2fs(dump, kExtBlocks);
  script.ranges = {0};
}

// A builder over a new scripted archive file (`file`, owned by the
// builder) storing with `compression` in chunks of `chunkSize` bytes; null,
// with a failure, when it cannot be made.
inline std::unique_ptr<BackupImageBuilder> NewScriptedBuilder(Testing::ScriptedArchiveFile*& file,
                                                              compression_algorithm compression,
                                                              unsigned int chunkSize) {
  file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* builder = nullptr;
  EXPECT_TRUE(BackupImageBuilder::Create(file, builder).IsSuccess());
  std::unique_ptr<BackupImageBuilder> owner(builder);
  if (!owner) return owner;
  BackupImageBuilderBase::Parameters p;
  owner->GetParameters(p);
  p.compression = compression;
  p.chunk_size = chunkSize;
  owner->SetParameters(p);
  return owner;
}

// The two partitions of `disk` made so, the ext4 one by the tests'
// processor (type 14, its script set by ScriptExtVolume) and the random one
// sector by sector, stored with zlib level 0 in 256 KiB chunks; `more` adds
// items before the commit. The archive's bytes.
inline void BackUpExtAndRandom(Fdisk::SimpleDisk* disk, std::string& bytes,
                               const std::function<void(BackupImageBuilder&)>& more = {}) {
  Testing::ScriptedArchiveFile* file = nullptr;
  const std::unique_ptr<BackupImageBuilder> builder = NewScriptedBuilder(file, compression_zlib0, 262144);
  ASSERT_TRUE(builder);
  ExtraPartitionParameters extra;
  builder->BackupPartition(1, Partition(disk, 2048, 40960, 14, 8), extra, false);
  builder->BackupPartition(2, Partition(disk, 43008, 40960, 0, 1), extra, false);
  if (more) more(*builder);
  const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << std::hex << error.GetCode();
  bytes = file->Data();
}

// A partition of `sectors` at sector 2048 of `disk` (a RepeatingDisk: eight
// distinct blocks), of blocks of 8 sectors of which `script` leaves every
// third from the second unused, stored by the tests' processor (type 14)
// deduplicated into `dictionary`, with fast compression in 32 KiB chunks.
// The archive's bytes.
inline void BackUpDeduplicated(Fdisk::SimpleDisk& disk, unsigned long long sectors,
                               Testing::TestProcessorScript& script, Testing::BlockDictionary& dictionary,
                               std::string& bytes) {
  Testing::DictionaryBackupDedup writer(dictionary);
  script.blockSectors = 8;
  script.ranges = {0};
  script.blockCount = sectors / 8;
  script.used.assign(script.blockCount, false);
  for (unsigned long long j = 0; j < script.blockCount; ++j) script.used[j] = j % 3 != 1;
  Testing::ScriptedArchiveFile* file = nullptr;
  const std::unique_ptr<BackupImageBuilder> builder = NewScriptedBuilder(file, compression_fast, 32768);
  ASSERT_TRUE(builder);
  builder->SetDedupCallback(&writer);
  ExtraPartitionParameters extra;
  ASSERT_NE(builder->BackupPartition(1, Partition(&disk, 2048, sectors, 14, 8), extra, false), nullptr);
  const Common::Error error = builder->CommitBackup(nullptr, nullptr, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << std::hex << error.GetCode() << " " << ResizerTest::TextOf(error);
  bytes = file->Data();
}

// A disk whose sector s holds bytes made from s: no two sectors alike.
class PatternDisk : public Fdisk::SimpleDisk {
 public:
  explicit PatternDisk(unsigned long long sectors) {
    m_sectorSize = 512;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      for (unsigned int i = 0; i < 512; ++i)
        out[s * 512 + i] = static_cast<unsigned char>(((start + s) * 131 + i * 7 + (start + s) / 251) & 0xFF);
    return Common::Error();
  }
};

// 4 KiB blocks that repeat: sector s holds bytes made from s mod 64.
class RepeatingDisk : public Fdisk::SimpleDisk {
 public:
  explicit RepeatingDisk(unsigned long long sectors) {
    m_sectorSize = 512;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start + count > m_maxAbsSector + 1) return Testing::FdiskInjectedError();
    auto* out = static_cast<unsigned char*>(buffer);
    for (unsigned long long s = 0; s < count; ++s)
      for (unsigned int i = 0; i < 512; ++i)
        out[s * 512 + i] = static_cast<unsigned char>(((start + s) % 64) * 3 + i % 7 + 1);
    return Common::Error();
  }
};

}  // namespace BackupTest
