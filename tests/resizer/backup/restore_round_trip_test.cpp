// Whole disks made with Debian's tools, backed up by the image builder and
// restored through the image reader onto blank images: checked with the
// tools' own readers (sfdisk, sgdisk, e2fsck, debugfs, ntfsfix, cmp).

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/backup/raw_chunk_reader.h"
#include "resizer/errors.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "testing/data_dir.h"
#include "testing/dedup_dictionary.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "testing/scripted_file_filter.h"
#include "testing/temp_dir.h"
#include "testing/test_processor.h"
#include "tests/resizer/backup/fixture.h"
#include "tests/resizer/error_text.h"

namespace restore_round_trip_test {

using Processor = Testing::TestProcessor<14>;
using resizer::BackupImageReader;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

using BackupTest::Partition;

PartitionParameters Target(Fdisk::SimpleDisk* disk, unsigned long long first, unsigned long long size) {
  PartitionParameters t;
  t.Disk = disk;
  t.SectorSize = 512;
  t.FirstSector = first;
  t.Size = size;
  return t;
}

// The items of an archive by kind, in stored order.
struct Items {
  std::vector<unsigned int> partitions;
  std::vector<unsigned int> disks;
};

Items ItemsOf(BackupImageReader& reader) {
  Items items;
  for (unsigned int i = 0; i < reader.GetImagesCount(); ++i) {
    if (reader.GetImageType(i) == resizer::kItemPartition) items.partitions.push_back(i);
    if (reader.GetImageType(i) == resizer::kItemHardDisk) items.disks.push_back(i);
  }
  return items;
}

// Opens the archive file at `path` as the host's archive files are opened:
// a plain file of the local directory.
std::unique_ptr<BackupImageReader> OpenFile(posix_dir& dir, const std::string& name) {
  const Common::WString wide = Common::Utf8ToWString(name);
  ri_file* file = dir.OpenI(wide.c_str(), true);
  EXPECT_NE(file, nullptr);
  BackupImageReader* reader = nullptr;
  const Common::Error e = BackupImageReader::Create(file, reader);
  EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  return std::unique_ptr<BackupImageReader>(reader);
}

void Save(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string Md5(const std::string& path) { return Testing::Capture("md5sum < " + path); }

class RestoreRoundTrip : public ::testing::Test {
 protected:
  void TearDown() override { Common::SetProcessorCountForTesting(0); }
  struct RawProcessor {
    RawProcessor() { EnableNONE(); }
  } rawProcessor;
  Processor::Installer installer;

  // The partition of `image` at `first` backed up by the processor of
  // `type` into an archive in memory.
  static void BackUpOne(const std::string& image, unsigned long long first, unsigned long long sectors, int type,
                        unsigned int mask, std::string& bytes, BackupFileFilter* filter = nullptr) {
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
    ASSERT_TRUE(disk);
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* builder = nullptr;
    ASSERT_TRUE(BackupImageBuilder::Create(file, builder).IsSuccess());
    std::unique_ptr<BackupImageBuilder> owner(builder);
    if (filter != nullptr) {
      BackupImageBuilderBase::Parameters params;
      builder->GetParameters(params);
      params.file_filter = filter;
      builder->SetParameters(params);
    }
    ExtraPartitionParameters extra;
    ASSERT_NE(builder->BackupPartition(1, Partition(disk.get(), first, sectors, type, mask), extra, false), nullptr);
    const Common::Error e = builder->CommitBackup(nullptr, nullptr, nullptr);
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    bytes = file->Data();
  }
  // The archive's one partition restored onto `image` at `first`; `t` is
  // what the restore made of the target.
  static void RestoreOne(const std::string& bytes, const std::string& image, unsigned long long first,
                         unsigned long long sectors, PartitionParameters& t) {
    BackupImageReader* raw = nullptr;
    ASSERT_TRUE(BackupImageReader::Create(new Testing::MemoryFile(bytes), raw).IsSuccess());
    std::unique_ptr<BackupImageReader> reader(raw);
    const Items items = ItemsOf(*reader);
    ASSERT_EQ(items.partitions.size(), 1u);
    std::unique_ptr<Testing::FileDisk> target = Testing::FileDisk::Open(image);
    ASSERT_TRUE(target);
    t = Target(target.get(), first, sectors);
    const Common::Error e = reader->RestorePartition(items.partitions[0], t, FormatParameters());
    t.Disk = nullptr;  // the disk closes here
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
};

// Two partitions, an ext4 file system by its used blocks (made with
// mkfs.ext4 -d from a tree) and random bytes sector by sector, with the
// table sectors of the disk, MBR and GPT.
TEST_F(RestoreRoundTrip, AWholeDiskAndItsPartitionsRestoreOntoABlankImageAsTheToolsSeeThem) {
  for (const std::string scheme : {"mbr", "gpt"}) {
    SCOPED_TRACE(scheme);
    Testing::TempDir dir;
    int status = -1;
    ASSERT_EQ(Testing::RunShell("cd " + dir.Path() + " && mkdir s t m"), 0);
    const std::string table =
        scheme == "mbr"
            ? "printf 'label: dos\\nstart=2048, size=40960, type=83\\nstart=43008, size=40960, type=83\\n' | "
              "sfdisk -q s/disk.img; "
            : "sgdisk -o -n 1:2048:43007 -n 2:43008:83967 s/disk.img >/dev/null; ";
    ASSERT_EQ(BackupTest::MakeExtAndRandomDisk(dir, "s/disk.img", table, "ln -s sub/c tree/link; "), 0);
    ASSERT_EQ(Testing::RunShell("cd " + dir.Path() + " && truncate -s 64M t/disk.img && truncate -s 96M m/disk.img"),
              0);
    const std::string src = dir.Join("s/disk.img");
    const std::string dump = Testing::Capture("dumpe2fs " + dir.Join("p1.img") + " 2>/dev/null", &status);
    ASSERT_EQ(status, 0);
    Testing::TestProcessorScript& script = Processor::Script();
    BackupTest::ScriptExtVolume(script, dump);
    {
      std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(src);
      ASSERT_TRUE(disk);
      std::string bytes;
      ASSERT_NO_FATAL_FAILURE(BackupTest::BackUpExtAndRandom(disk.get(), bytes, [&](BackupImageBuilder& builder) {
        const unsigned long long ranges[] = {0, 2048, 83968, 131072 - 83968};
        HardDiskParameters hd;
        hd.SectorSize = 512;
        hd.LastSector = 131071;
        hd.Heads = 255;
        hd.SectorsPerTrack = 63;
        builder.BackupHardDisk(0, disk.get(), hd, ranges, 2, false);
      }));
      Save(dir.Join("archive"), bytes);
    }
    const std::string archiveSum = Md5(dir.Join("archive"));
    posix_dir local(dir.Path());
    std::unique_ptr<BackupImageReader> reader = OpenFile(local, "archive");
    ASSERT_TRUE(reader);
    const Items items = ItemsOf(*reader);
    ASSERT_EQ(items.partitions.size(), 2u);
    ASSERT_EQ(items.disks.size(), 1u);

    // The raw chunk readers see the chunks the independent decoder finds.
    {
      const std::string decoded = Testing::Capture(
          "mkdir -p " + dir.Join("decoded") + " && python3 " + kDecoder + " --image " + dir.Join("archive") + " " +
              dir.Join("decoded") +
              " | python3 -c \"import json,sys; d=json.load(sys.stdin); "
              "print(' '.join(','.join('%d:%d' % (c['index'], c['size']) for c in p['chunks']) "
              "for p in d['partitions']))\"",
          &status);
      ASSERT_EQ(status, 0) << decoded;
      std::string mine;
      for (unsigned int k = 0; k < 2; ++k) {
        RawChunkReader* raw = nullptr;
        ASSERT_TRUE(reader->GetRawChunkReader(items.partitions[k], raw).IsSuccess());
        std::unique_ptr<RawChunkReader> owner(raw);
        std::string list;
        for (unsigned int c = 0; c < raw->GetChunkCount(); ++c) {
          if (raw->GetChunkSize(c) == 0) continue;
          list += (list.empty() ? "" : ",") + std::to_string(c) + ":" + std::to_string(raw->GetChunkSize(c));
          // One point: every stored chunk is its own.
          EXPECT_TRUE(raw->IsChunkInCurrentPit(c)) << c;
        }
        mine += (k == 0 ? "" : " ") + list;
      }
      EXPECT_EQ(mine + "\n", decoded);
    }

    // The disk first, then each partition at its place.
    {
      std::unique_ptr<Testing::FileDisk> target = Testing::FileDisk::Open(dir.Join("t/disk.img"));
      ASSERT_TRUE(target);
      unsigned long long progress = 0;
      ASSERT_TRUE(reader->RestoreHardDisk(items.disks[0], target.get(), nullptr, nullptr, &progress).IsSuccess());
      EXPECT_EQ(progress, (2048ull + 131072 - 83968) * 512);
      const unsigned long long firsts[2] = {2048, 43008};
      for (unsigned int k = 0; k < 2; ++k) {
        PartitionParameters t = Target(target.get(), firsts[k], 40960);
        const Common::Error e = reader->RestorePartition(items.partitions[k], t, FormatParameters());
        ASSERT_TRUE(e.IsSuccess()) << k << " " << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
        EXPECT_EQ(t.FirstSector, firsts[k]);
        EXPECT_EQ(t.RecordedSectors[0], firsts[k]);
        EXPECT_EQ(static_cast<int>(t.FSType), k == 0 ? 14 : 0);
      }
    }
    EXPECT_EQ(Testing::Capture("cd " + dir.Join("s") + " && sfdisk -d disk.img"),
              Testing::Capture("cd " + dir.Join("t") + " && sfdisk -d disk.img"));
    if (scheme == "gpt") {
      const std::string verify = Testing::Capture("sgdisk -v " + dir.Join("t/disk.img"));
      EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    }
    // The sector-by-sector partition is equal to the source.
    EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(43008 * 512) + " -n " + std::to_string(40960 * 512) + " " +
                                src + " " + dir.Join("t/disk.img")),
              0);
    // The ext4 file system checks clean and holds the tree.
    ASSERT_EQ(Testing::RunShell("dd if=" + dir.Join("t/disk.img") + " of=" + dir.Join("r1.img") +
                                " bs=1M iflag=skip_bytes,count_bytes skip=$((2048 * 512)) count=$((40960 * 512)) status=none"),
              0);
    std::string check = Testing::Capture("e2fsck -fn " + dir.Join("r1.img") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << check;
    check = Testing::Capture("cd " + dir.Path() + " && mkdir out && debugfs -R 'rdump / out' r1.img 2>&1 && "
                             "rm -rf out/lost+found && diff -r tree out 2>&1",
                             &status);
    EXPECT_EQ(status, 0) << check;

    // The stored table sectors read back as the source's; others are not
    // there to be read.
    Common::Error opened;
    std::unique_ptr<Fdisk::SimpleDisk> stored(reader->GetVirtualDisk(items.disks[0], opened));
    ASSERT_TRUE(stored) << std::hex << opened.GetCode();
    EXPECT_EQ(stored->GetMaxAbsSector(), 131071u);
    std::vector<unsigned char> head(2048 * 512);
    std::vector<unsigned char> tail((131072 - 83968) * 512);
    for (unsigned long long s = 0; s < 2048; s += 300)
      ASSERT_TRUE(stored->IoOp(Fdisk::DiskOpRead, s, head.data() + s * 512, std::min(300ull, 2048 - s)).IsSuccess());
    ASSERT_TRUE(stored->IoOp(Fdisk::DiskOpRead, 83968, tail.data(), 131072 - 83968).IsSuccess());
    Save(dir.Join("head"), std::string(head.begin(), head.end()));
    Save(dir.Join("tail"), std::string(tail.begin(), tail.end()));
    EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(2048 * 512) + " " + src + " " + dir.Join("head")), 0);
    EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(83968 * 512) + ":0 " + src + " " + dir.Join("tail")), 0);
    std::vector<unsigned char> sector(512);
    EXPECT_EQ(stored->IoOp(Fdisk::DiskOpRead, 2048, sector.data(), 1).GetCode(), 0x7002Cu);
    EXPECT_EQ(stored->IoOp(Fdisk::DiskOpRead, 2047, sector.data(), 2).GetCode(), 0x7002Cu);
    stored.reset();

    // Moved from sector 2048 to 4096 of a larger disk, the ext4 partition
    // lands there and checks clean.
    {
      std::unique_ptr<Testing::FileDisk> moved = Testing::FileDisk::Open(dir.Join("m/disk.img"));
      ASSERT_TRUE(moved);
      PartitionParameters t = Target(moved.get(), 4096, 40960);
      ASSERT_TRUE(reader->RestorePartition(items.partitions[0], t, FormatParameters()).IsSuccess());
      EXPECT_EQ(t.FirstSector, 4096u);
      EXPECT_EQ(t.RecordedSectors[0], 4096u);
      EXPECT_EQ(t.FSSize, 40960u);
    }
    EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(2048 * 512) + ":" + std::to_string(4096 * 512) + " -n " +
                                std::to_string(40960 * 512) + " " + dir.Join("t/disk.img") + " " +
                                dir.Join("m/disk.img")),
              0);
    EXPECT_EQ(Testing::RunShell("cmp -n " + std::to_string(4096 * 512) + " " + dir.Join("m/disk.img") + " /dev/zero"),
              0);
    EXPECT_EQ(Testing::RunShell("cmp -i " + std::to_string(45056 * 512) + ":0 " + dir.Join("m/disk.img") +
                                " /dev/zero 2>&1 | grep -q EOF"),
              0);

    // A target that fails its writes: the write error, and the archive is
    // what it was.
    {
      std::unique_ptr<Testing::FileDisk> inner = Testing::FileDisk::Open(dir.Join("m/disk.img"));
      ASSERT_TRUE(inner);
      Testing::FaultyDisk faulty(inner.get());
      faulty.FailAll();
      for (unsigned int k = 0; k < 2; ++k) {
        PartitionParameters t = Target(&faulty, 8192, 40960);
        const Common::Error e = reader->RestorePartition(items.partitions[k], t, FormatParameters());
        EXPECT_EQ(e.GetCode(), 0x70004u) << k;
        EXPECT_EQ(t.FirstSector, 8192u);  // untouched on failure
        EXPECT_EQ(static_cast<int>(t.FSType), 0);
      }
      EXPECT_EQ(reader->RestoreHardDisk(items.disks[0], &faulty, nullptr, nullptr, nullptr).GetCode(), 0x70004u);
    }
    reader.reset();
    EXPECT_EQ(Md5(dir.Join("archive")), archiveSum);
  }
}

using BackupTest::RepeatingDisk;

// A deduplicated archive restores through the copy pipeline, completed by
// the reader's restore callback on every decompression worker.
TEST_F(RestoreRoundTrip, ADeduplicatedArchiveRestoresThroughTheCopyPipeline) {
  constexpr unsigned long long kSize = 3000;
  RepeatingDisk disk(8192);
  Testing::BlockDictionary dictionary;
  Testing::TestProcessorScript& script = Processor::Script();
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackupTest::BackUpDeduplicated(disk, kSize, script, dictionary, bytes));
  ASSERT_EQ(dictionary.Size(), 8u);
  // The used blocks of the source, zeros elsewhere.
  std::vector<unsigned char> expected(kSize * 512, 0);
  for (unsigned long long j = 0; j < script.blockCount; ++j)
    if (script.used[j]) (void)disk.IoOp(Fdisk::DiskOpRead, 2048 + j * 8, expected.data() + j * 8 * 512, 8);
  for (unsigned int workers : {1u, 8u}) {
    SCOPED_TRACE(workers);
    Common::SetProcessorCountForTesting(workers);
    Testing::DictionaryRestoreDedup restore(dictionary);
    BackupImageReader* raw = nullptr;
    ASSERT_TRUE(BackupImageReader::Create(new Testing::MemoryFile(bytes), raw).IsSuccess());
    std::unique_ptr<BackupImageReader> reader(raw);
    const Items items = ItemsOf(*reader);
    ASSERT_EQ(items.partitions.size(), 1u);
    Testing::MemoryDisk target(8192);
    // Without the reader's callback the chunks cannot be completed.
    PartitionParameters t = Target(&target, 100, kSize);
    EXPECT_EQ(reader->RestorePartition(items.partitions[0], t, FormatParameters()).GetCode(), 0x70029u);
    EXPECT_EQ(reader->RestorePartitionChanges(items.partitions[0], t, FormatParameters()).GetCode(), 0x70029u);
    reader->SetDedupCallback(&restore);
    t = Target(&target, 100, kSize);
    const Common::Error e = reader->RestorePartition(items.partitions[0], t, FormatParameters());
    ASSERT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    EXPECT_GT(restore.Calls(), 0u);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), target.Data().begin() + 100 * 512));
  }
}

// An NTFS volume made by mkntfs, backed up by its processor and restored
// at another offset: the fix-up moves the hidden-sectors field of both
// boot sectors, and ntfs-3g's checker finds the volume clean.
TEST_F(RestoreRoundTrip, AnNtfsVolumeRestoredAtAnotherOffsetIsFixedForItsNewPlace) {
  EnableNTFS();
  Testing::TempDir dir;
  constexpr unsigned long long kSize = 32768;
  int status = -1;
  Testing::Capture("set -e; cd " + dir.Path() +
                       "; truncate -s 16M v.img; mkntfs -q -F -f -s 512 -c 4096 -p 2048 -H 255 -S 63 v.img; "
                       "head -c 200000 /dev/urandom > file.bin; ntfscp -q v.img file.bin file.bin; "
                       "truncate -s 40M src.img; dd if=v.img of=src.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
                       "truncate -s 40M target.img",
                   &status);
  ASSERT_EQ(status, 0);
  ASSERT_EQ(Common::LoadLE32(Testing::ReadFile(dir.Join("v.img"), 28, 4).data()), 2048u);
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackUpOne(dir.Join("src.img"), 2048, kSize, 10, 8, bytes));
  {
    PartitionParameters t;
    ASSERT_NO_FATAL_FAILURE(RestoreOne(bytes, dir.Join("target.img"), 6144, kSize, t));
    EXPECT_EQ(static_cast<int>(t.FSType), 10);
    EXPECT_EQ(t.FirstSector, 6144u);
  }
  ASSERT_EQ(Testing::RunShell("dd if=" + dir.Join("target.img") + " of=" + dir.Join("r.img") +
                              " bs=1M iflag=skip_bytes,count_bytes skip=$((6144 * 512)) count=" + std::to_string(kSize * 512) + " status=none"),
            0);
  const std::vector<unsigned char> boot = Testing::ReadFile(dir.Join("r.img"), 0, 512);
  EXPECT_EQ(Common::LoadLE32(boot.data() + 28), 6144u);
  EXPECT_EQ(Testing::ReadFile(dir.Join("r.img"), (kSize - 1) * 512, 512), boot);
  const std::string fix = Testing::Capture("ntfsfix -n " + dir.Join("r.img") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(dir.Join("r.img")), "");
  EXPECT_EQ(Testing::RunShell("ntfscat " + dir.Join("r.img") + " file.bin | cmp - " + dir.Join("file.bin")), 0);
}

// A backup that leaves files out through the file filter restores to a
// volume that ntfs-3g and sleuthkit accept, its cluster accounting sound,
// with the kept files as they were and none of those left out; a kept file
// with a second name in a directory left out keeps the name it has in a
// kept directory, and no name in a freed one.
TEST_F(RestoreRoundTrip, AnNtfsBackupThatLeavesFilesOutRestoresToASoundVolume) {
  EnableNTFS();
  Testing::TempDir dir;
  const std::string source = dir.Join("src.img");
  ASSERT_EQ(Testing::RunShell(Testing::SourcePath("tests/resizer/ntfs/make_ntfs_tree.sh") + " " + source +
                              " 512 4096 0 >/dev/null 2>&1"),
            0)
      << "making the volume (needs mkntfs, ntfs-3g, root and /dev/fuse)";
  constexpr unsigned long long kSectors = 24ull * 1024 * 1024 / 512;
  Testing::ScriptedFileFilter filter(BackupFileFilter::kIncludeAndAsk, Testing::ScriptedFileFilter::Key::kPathAndName);
  for (const char* path : {"/sub/gone.txt", "/keep2/in", "/x3"}) filter.Answer(path, BackupFileFilter::kExclude);
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackUpOne(source, 0, kSectors, 10, 8, bytes, &filter));
  const std::string restored = dir.Join("r.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 24M " + restored), 0);
  {
    PartitionParameters t;
    ASSERT_NO_FATAL_FAILURE(RestoreOne(bytes, restored, 0, kSectors, t));
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + restored + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(restored), "");
  const std::string names = Testing::Capture("fls -r -p -u " + restored + " 2>&1", &status);
  EXPECT_EQ(status, 0) << names;
  for (const char* gone : {"\tsub/gone.txt\n", "\tkeep2/in\n", "\tkeep2/in/", "\tx3\n", "\tx3/"})
    EXPECT_EQ(names.find(gone), std::string::npos) << gone << "\n" << names;
  for (const char* kept : {"root.bin", "sub/one.txt", "sub/two.bin", "keep2/b.txt", "d4/e4/f4/deep.txt",
                           "d4/e4/gone.bin", "d4/file4.txt", "zero/under/z.bin"}) {
    EXPECT_NE(names.find(std::string("\t") + kept + "\n"), std::string::npos) << kept << "\n" << names;
    const std::string a = dir.Join("a.bin"), b = dir.Join("b.bin");
    EXPECT_EQ(Testing::RunShell("ntfscat " + source + " /" + kept + " > " + a + " && ntfscat " + restored + " /" +
                                kept + " > " + b + " && cmp -s " + a + " " + b),
              0)
        << kept;
  }
  // The hard-linked file's names all lie in directories that are in use.
  const std::string links = Testing::Capture("ntfsinfo -F /keep2/b.txt " + restored + " 2>&1");
  std::istringstream lines(links);
  std::string line;
  unsigned int parents = 0;
  const std::string key = "Parent directory:";
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    ++parents;
    const unsigned long long parent = std::stoull(line.substr(at + key.size()), nullptr, 0) & 0xFFFFFFFFFFFFull;
    const std::string info = Testing::Capture("istat " + restored + " " + std::to_string(parent) + " 2>&1");
    EXPECT_NE(info.find("Allocated"), std::string::npos) << "a name in freed directory " << parent << "\n" << info;
    EXPECT_EQ(info.find("Not Allocated"), std::string::npos) << "a name in freed directory " << parent << "\n" << info;
  }
  EXPECT_GT(parents, 0u) << links;
}

// A volume whose backup boot sector lies on its middle cluster (made from
// mkntfs by moving $MFTMirr away): the check before the backup finds it,
// the archive leaves that cluster out, and the fix-up after the restore
// writes the boot sector for its new place there.
TEST_F(RestoreRoundTrip, AnNtfsBackupBootSectorOnTheMiddleClusterIsWrittenThereForTheNewPlace) {
  EnableNTFS();
  Testing::TempDir dir;
  constexpr unsigned long long kSize = 32768;
  int status = -1;
  const std::string made =
      Testing::Capture("cd " + dir.Path() + " && python3 " +
                           Testing::SourcePath("tests/resizer/ntfs/make_ntfs_middle_boot.py") + " v.img " +
                           std::to_string(kSize * 512) + " 2>&1",
                       &status);
  ASSERT_EQ(status, 0) << made;
  unsigned long long middle = 0;
  std::istringstream(made) >> middle;
  ASSERT_GT(middle, 0u);
  Testing::Capture("set -e; cd " + dir.Path() +
                       "; truncate -s 40M src.img; dd if=v.img of=src.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; "
                       "truncate -s 40M target.img",
                   &status);
  ASSERT_EQ(status, 0);
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackUpOne(dir.Join("src.img"), 2048, kSize, 10, 8, bytes));
  {
    PartitionParameters t;
    ASSERT_NO_FATAL_FAILURE(RestoreOne(bytes, dir.Join("target.img"), 6144, kSize, t));
    EXPECT_EQ(static_cast<int>(t.FSType), 10);
  }
  ASSERT_EQ(Testing::RunShell("dd if=" + dir.Join("target.img") + " of=" + dir.Join("r.img") +
                              " bs=1M iflag=skip_bytes,count_bytes skip=$((6144 * 512)) count=" + std::to_string(kSize * 512) + " status=none"),
            0);
  const std::vector<unsigned char> boot = Testing::ReadFile(dir.Join("r.img"), 0, 512);
  EXPECT_EQ(Common::LoadLE32(boot.data() + 28), 6144u);
  EXPECT_EQ(Testing::ReadFile(dir.Join("r.img"), middle * 4096, 512), boot);
  // The archive holds nothing past the clusters; the partition's last
  // sector, where ntfs-3g looks, gets a copy too.
  EXPECT_EQ(Testing::ReadFile(dir.Join("r.img"), (kSize - 1) * 512, 512), boot);
  const std::string fix = Testing::Capture("ntfsfix -n " + dir.Join("r.img") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(Testing::NtfsAccountingFault(dir.Join("r.img")), "");
  for (const char* name : {"one.bin", "two.bin"})
    EXPECT_EQ(Testing::RunShell("ntfscat " + dir.Join("r.img") + " " + name + " | cmp - " + dir.Join(name)), 0)
        << name;
}

// An ext4 volume backed up by its own processor (its used blocks, without
// the superblock copies) and restored by copy at another offset: the
// processor's fix-up writes the copies again, and e2fsck and debugfs find
// the volume whole.
TEST_F(RestoreRoundTrip, AnExt4VolumeBackedUpByItsProcessorRestoresCleanAtAnotherOffset) {
  EnableEXT4FS();
  Testing::TempDir dir;
  constexpr unsigned long long kSize = 49152;
  int status = -1;
  Testing::Capture("set -e; cd " + dir.Path() +
                       "; mkdir -p tree/d; head -c 500000 /dev/urandom > tree/d/big; seq 1 30000 > tree/list; "
                       "ln -s d/big tree/link; mkfs.ext4 -q -F -b 1024 -d tree v.img 24M; truncate -s 40M src.img; "
                       "dd if=v.img of=src.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none; truncate -s 64M target.img",
                   &status);
  ASSERT_EQ(status, 0);
  std::string bytes;
  ASSERT_NO_FATAL_FAILURE(BackUpOne(dir.Join("src.img"), 2048, kSize, 4, 2, bytes));
  // Stored by its used blocks: the archive is smaller than the volume.
  EXPECT_LT(bytes.size(), kSize * 512 / 2);
  {
    PartitionParameters t;
    ASSERT_NO_FATAL_FAILURE(RestoreOne(bytes, dir.Join("target.img"), 10240, kSize, t));
    EXPECT_EQ(static_cast<int>(t.FSType), 4);
    EXPECT_EQ(t.FirstSector, 10240u);
  }
  ASSERT_EQ(Testing::RunShell("dd if=" + dir.Join("target.img") + " of=" + dir.Join("r.img") +
                              " bs=1M iflag=skip_bytes,count_bytes skip=$((10240 * 512)) count=" + std::to_string(kSize * 512) + " status=none"),
            0);
  std::string check = Testing::Capture("e2fsck -fn " + dir.Join("r.img") + " 2>&1", &status);
  EXPECT_EQ(status, 0) << check;
  check = Testing::Capture("cd " + dir.Path() + " && mkdir out && debugfs -R 'rdump / out' r.img 2>&1 && "
                           "rm -rf out/lost+found && diff -r tree out 2>&1",
                           &status);
  EXPECT_EQ(status, 0) << check;
}

}  // namespace
