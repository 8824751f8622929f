// One changed byte in the records of an archive: its image list (every
// disk's and partition's parameter records, the points in time) and the
// list's tail. The archive is of a VM disk with FAT, NTFS, ext4 and swap
// partitions, in the three compression settings (none, the default fast
// code, zlib's highest level). Each changed archive is read back and
// restored in this process onto a new target of the size it states; each
// of the two either fails or gives exactly the output of the unchanged
// archive. The counts are printed.
//
// A restore takes a while, so CI changes a deterministic sample of the
// bytes (every k-th, the stride chosen per archive, each byte with another
// mask); KESTROM_FLIP_SWEEP=full changes every byte, KESTROM_FLIP_SWEEP=at:n,m
// the bytes n and m of the list.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "host/disk_restore.h"
#include "resizer/backup/image_list.h"
#include "resizer/backup/image_list_format.h"
#include "resizer/library/store.h"
#include "tests/host/library/fault_road.h"

namespace flip_sweep_test {

using FaultRoad::Bytes;

std::string Q(const std::string& text) { return "'" + text + "'"; }

// A whole file in one read (the byte-wise reader costs more than a restore).
Bytes ReadWhole(const std::string& path) {
  Bytes out;
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  if (std::fseek(f, 0, SEEK_END) == 0) {
    const long size = std::ftell(f);
    if (size > 0 && std::fseek(f, 0, SEEK_SET) == 0) {
      out.resize(static_cast<std::size_t>(size));
      if (std::fread(out.data(), 1, out.size(), f) != out.size()) out.clear();
    }
  }
  std::fclose(f);
  return out;
}

// The VM disk: an MBR of 12 MiB with FAT12 (2 MiB, a file in it), NTFS
// (3 MiB, a file), ext4 without metadata checksums (4 MiB, a file) and a
// swap area (1 MiB), the rest of the disk noise.
std::string MakeVmDisk(const FaultRoad::TempDir& dir) {
  const std::string image = dir.Join("vm.img");
  const std::string script = dir.Join("make.sh");
  {
    std::FILE* f = std::fopen(script.c_str(), "w");
    std::fprintf(f, "%s",
                 "set -e\ncd \"$1\"\n"
                 "head -c 12M /dev/urandom > vm.img\n"
                 "printf 'label: dos\\n2048,4096,1\\n6144,6144,7\\n12288,8192,83\\n20480,2048,82\\n' | "
                 "sfdisk -q vm.img\n"
                 "head -c 100000 /dev/urandom > f.bin\n"
                 "truncate -s 2M fat.img; mkfs.fat -F 12 fat.img >/dev/null; mcopy -i fat.img f.bin ::f.bin\n"
                 "truncate -s 3M ntfs.img; mkntfs -Q -F -q -p 6144 -H 255 -S 63 ntfs.img >/dev/null; "
                 "ntfscp -q ntfs.img f.bin /f.bin\n"
                 "truncate -s 4M ext.img; mkfs.ext4 -q -F -O ^metadata_csum ext.img; "
                 "debugfs -w -R 'write f.bin f.bin' ext.img >/dev/null 2>&1\n"
                 "truncate -s 1M swap.img; chmod 600 swap.img; mkswap swap.img >/dev/null\n"
                 "dd if=fat.img of=vm.img bs=1M oflag=seek_bytes seek=$((2048 * 512)) conv=notrunc status=none\n"
                 "dd if=ntfs.img of=vm.img bs=1M oflag=seek_bytes seek=$((6144 * 512)) conv=notrunc status=none\n"
                 "dd if=ext.img of=vm.img bs=1M oflag=seek_bytes seek=$((12288 * 512)) conv=notrunc status=none\n"
                 "dd if=swap.img of=vm.img bs=1M oflag=seek_bytes seek=$((20480 * 512)) conv=notrunc status=none\n");
    std::fclose(f);
  }
  const int status = HostTest::Run("bash " + Q(script) + " " + Q(dir.Path()) + " >/dev/null 2>&1");
  EXPECT_EQ(status, 0) << "the disk needs sfdisk (util-linux), mkfs.fat and mcopy (dosfstools mtools), mkntfs and "
                          "ntfscp (ntfs-3g), mkfs.ext4 and debugfs (e2fsprogs)";
  return image;
}

unsigned int BackupWith(const std::string& image, const std::string& archive, unsigned int compression) {
  Common::Error error;
  auto snapshot = Vantorell::Backup::ImageSnapshot::Open(image, false, 512, error);
  if (!snapshot) return 1000;
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
  const Common::WString name = HostTest::W(archive);
  CBackupInfo info{};
  info.archiveDir = dir.get();
  info.archiveName = name.c_str();
  info.compression = compression;
  info.imageType = 2;
  info.rawMode = 0;
  return DiskBackup_Emulated(&info, snapshot.get());
}

// What an archive gives: the read-back of its disk and its restore onto a
// new target of the size it states, each with its result.
struct Output {
  unsigned int readResult = 0;
  Bytes readBack;
  unsigned int restoreResult = 0;
  Bytes restored;
};

Output Outputs(const std::string& archive, const std::string& target) {
  Output out;
  out.readResult = FaultRoad::ReadBack(archive, 1, out.readBack);
  unsigned long long sectors = 0;
  {
    Vantorell::Backup::Initer library;
    BackupHandle* handle = nullptr;
    CBackupDisk* disk = nullptr;
    unsigned int result = Backup_Open(archive.c_str(), 1, &handle);
    if (result == 0) result = BackupDisk_Open(handle, &disk, 0);
    if (result == 0) result = BackupDisk_GetSize(disk, &sectors);
    if (disk != nullptr) BackupDisk_Close(disk);
    if (handle != nullptr) Backup_Close(handle);
    // A stated size far past the disk's is no size to make a target of.
    if (result == 0 && sectors > (1ull << 24)) result = 2000;
    if (result != 0) {
      out.restoreResult = 3000 + result;
      return out;
    }
  }
  ::unlink(target.c_str());
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(sectors * 512)) != 0) out.restoreResult = 4000;
  if (fd >= 0) ::close(fd);
  if (out.restoreResult != 0) return out;
  {
    Common::Error error;
    auto snapshot = Vantorell::Backup::ImageSnapshot::Open(target, true, 512, error);
    if (!snapshot) {
      out.restoreResult = 5000;
      return out;
    }
    Vantorell::Backup::Initer library;
    std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(""));
    const Common::WString name = HostTest::W(archive);
    CBackupInfo info{};
    info.archiveDir = dir.get();
    info.archiveName = name.c_str();
    info.pitNumber = 1;
    out.restoreResult = Backup_GetDiskInfoEx(&info, 0);
    if (out.restoreResult == 0) out.restoreResult = Backup_RestoreEmulated(&info, snapshot.get());
  }
  if (out.restoreResult == 0) out.restored = ReadWhole(target);
  return out;
}

// Where the image list lies in the single volume `volume`: its items, its
// tail and the eight bytes after the tail (file offsets, end excluded).
struct ListPlace {
  std::size_t first = 0, end = 0;
};

ListPlace FindList(const Bytes& volume) {
  ListPlace place;
  constexpr std::size_t kHeader = 32;  // the volume header before the stream
  for (std::size_t at = volume.size() - 4; at >= kHeader + 4; --at) {
    if (Common::LoadLE32(volume.data() + at) != resizer::kImageListMagic) continue;
    const std::size_t tailSize = Common::LoadLE32(volume.data() + at - 4);
    if (tailSize == 0 || tailSize > 4096 || tailSize + 4 > at - kHeader) continue;
    const std::size_t tail = at - 4 - tailSize;
    unsigned long long start = 0, length = 0;
    try {
      resizer::StoreReader reader(volume.data() + tail, static_cast<unsigned int>(tailSize));
      if (!reader.GetU64(resizer::ImageListRecords::kListStart, start) ||
          !reader.GetU64(resizer::ImageListRecords::kListLength, length))
        continue;
    } catch (const Common::Error&) {
      continue;
    }
    if (start + kHeader + length > tail) continue;
    place.first = static_cast<std::size_t>(start + kHeader);
    place.end = at + 4;
    return place;
  }
  return place;
}

// Which item and record of the list hold byte `i` (from the list's start),
// for the report of a flip that changed the output.
std::string RecordAt(const Bytes& volume, const ListPlace& place, std::size_t i) {
  std::size_t at = place.first;
  for (unsigned int item = 0; at + 2 <= place.end; ++item) {
    const std::size_t size = Common::LoadLE16(volume.data() + at);
    if (size < 2 || at + size > place.end) break;
    if (place.first + i < at + size) {
      if (place.first + i < at + 2) return "item " + std::to_string(item) + "'s length";
      try {
        resizer::StoreReader reader(volume.data() + at + 2, static_cast<unsigned int>(size - 2));
        for (unsigned int r = 0; r < reader.GetCount(); ++r) {
          const unsigned char* value = nullptr;
          unsigned int length = 0;
          reader.GetValueAndSize(r, value, length);
          const std::size_t from = static_cast<std::size_t>(value - volume.data());
          if (place.first + i >= from && place.first + i < from + length)
            return "item " + std::to_string(item) + ", record " + std::to_string(reader.GetId(r)) + " byte " +
                   std::to_string(place.first + i - from);
        }
      } catch (const Common::Error&) {
      }
      return "item " + std::to_string(item) + ", framing";
    }
    at += size;
  }
  return "the tail";
}

struct Setting {
  const char* name;
  unsigned int compression;  // the archive's chunk code
};

const Setting kSettings[] = {{"none", 0}, {"default", 1}, {"zlib9", 11}};

class FlipSweep : public ::testing::TestWithParam<Setting> {
 protected:
  static void SetUpTestSuite() {
    s_dir = new FaultRoad::TempDir();
    s_image = MakeVmDisk(*s_dir);
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  static FaultRoad::TempDir* s_dir;
  static std::string s_image;
};

FaultRoad::TempDir* FlipSweep::s_dir = nullptr;
std::string FlipSweep::s_image;

TEST_P(FlipSweep, EveryChangedByteIsAnErrorOrTheSameOutput) {
  ASSERT_FALSE(HasFailure());
  // TMPDIR may put the archive and its targets in memory.
  FaultRoad::TempDir work;
  const std::string archive = work.Join("a.kst");
  ASSERT_EQ(BackupWith(s_image, archive, GetParam().compression), 0u);
  const auto volumes = FaultRoad::ArchiveFiles(work.Path(), "a");
  ASSERT_EQ(volumes.size(), 1u) << "one volume";
  const std::string volumePath = work.Join(volumes[0].first);
  Bytes volume = volumes[0].second;
  const ListPlace place = FindList(volume);
  ASSERT_LT(place.first, place.end) << "the image list is found";

  const std::string target = work.Join("target.img");
  const Output reference = Outputs(archive, target);
  ASSERT_EQ(reference.readResult, 0u);
  ASSERT_EQ(reference.restoreResult, 0u);
  ASSERT_EQ(reference.readBack.size(), ReadWhole(s_image).size());

  const std::size_t bytes = place.end - place.first;
  const char* mode = std::getenv("KESTROM_FLIP_SWEEP");
  const bool full = mode != nullptr && std::string(mode) == "full";
  // About 40 changed archives per setting in CI (a restore takes most of a
  // second under the sanitizers), each setting from another first byte.
  const std::size_t stride = full ? 1 : std::max<std::size_t>(1, bytes / 40);
  const std::size_t first = full ? 0 : (GetParam().compression * 7) % stride;
  unsigned int errors = 0, same = 0, flips = 0;
  std::vector<std::string> different;
  std::vector<std::size_t> positions;
  if (mode != nullptr && std::string(mode).rfind("at:", 0) == 0) {
    // KESTROM_FLIP_SWEEP=at:89,416 changes those bytes of the list only.
    const std::string list = std::string(mode).substr(3);
    for (std::size_t from = 0; from < list.size();) {
      const std::size_t comma = std::min(list.find(',', from), list.size());
      positions.push_back(std::stoul(list.substr(from, comma - from)));
      from = comma + 1;
    }
  } else {
    for (std::size_t i = first; i < bytes; i += stride) positions.push_back(i);
  }
  for (std::size_t i : positions) {
    if (i >= bytes) continue;
    const std::size_t at = place.first + i;
    const unsigned char mask = i % 3 == 0 ? 0xFF : static_cast<unsigned char>(1u << (i % 8));
    Bytes changed = volume;
    changed[at] ^= mask;
    FaultRoad::WriteFile(volumePath, changed);
    const Output out = Outputs(archive, target);
    ++flips;
    const bool readOk = out.readResult != 0 || out.readBack == reference.readBack;
    const bool restoreOk = out.restoreResult != 0 || out.restored == reference.restored;
    if (!readOk || !restoreOk) {
      different.push_back("byte " + std::to_string(i) + " of the list (" + RecordAt(volume, place, i) + ", ^" +
                          std::to_string(mask) + "):" +
                          (readOk ? "" : " the read-back, sector " +
                                             std::to_string(FaultRoad::FirstDifference(out.readBack,
                                                                                       reference.readBack))) +
                          (restoreOk ? "" : " the restore, sector " +
                                                std::to_string(FaultRoad::FirstDifference(out.restored,
                                                                                          reference.restored))));
    } else if (out.readResult != 0 || out.restoreResult != 0) {
      ++errors;
    } else {
      ++same;
    }
  }
  FaultRoad::WriteFile(volumePath, volume);
  std::printf("flip sweep (%s): %zu list bytes, %u changed archives (%s), %u errors, %u identical, %zu different\n",
              GetParam().name, bytes, flips, full ? "every byte" : "a sample", errors, same, different.size());
  std::string list;
  for (const std::string& d : different) list += "\n  " + d;
  EXPECT_TRUE(different.empty()) << list;
}

std::string SettingName(const ::testing::TestParamInfo<Setting>& info) { return info.param.name; }
INSTANTIATE_TEST_SUITE_P(Compression, FlipSweep, ::testing::ValuesIn(kSettings), SettingName);

}  // namespace
