// The classic disk model's structure walk over a small disk made of the
// input (fuzz/disk_image.h): loading the partition structure of any disk
// ends and never touches a sector outside the disk; writing every table
// back and loading again gives the same partitions.
//
// The primary GPT header's CRCs are made to hold before the load (a mutated
// header almost never keeps them, and the table behind it went unread); the
// backup copy keeps the CRCs the input gives it, so that a damaged copy is
// still met.
//
// Input: the disk.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "fdisk/computer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/tree_op.h"
#include "fuzz/disk_image.h"

namespace {

// A disk in memory that refuses, and counts, transfers outside itself.
class MemoryClassicDisk : public plain_disk {
 public:
  explicit MemoryClassicDisk(Fuzz::DiskImage& image) : m_sectorSize(image.sectorSize), m_data(image.bytes) {
    (void)SetSectorSize(image.sectorSize);  // 512 and 4096 are both sizes the model takes
    SetMaxAbsSector(image.sectors - 1);
    SetGeometry(63, 254);
    SetPresent(true);
  }
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override {
    if (op == kDiskOpSync) return Common::Error();
    if (sector > GetMaxAbsSector() || count > GetMaxAbsSector() - sector + 1) {
      std::fprintf(stderr, "%s of %llu sectors at %llu, outside the disk\n",
                   op == Fdisk::DiskOpWrite ? "write" : "read", count, sector);
      ++(op == Fdisk::DiskOpWrite ? outsideWrites : outsideReads);
      return Common::Error(COMMON_LOCATION, 0x40005, "outside the disk");
    }
    const std::size_t at = static_cast<std::size_t>(sector * m_sectorSize);
    const std::size_t bytes = static_cast<std::size_t>(count * m_sectorSize);
    if (op == Fdisk::DiskOpRead) std::memcpy(buffer, m_data.data() + at, bytes);
    if (op == Fdisk::DiskOpWrite) std::memcpy(m_data.data() + at, buffer, bytes);
    return Common::Error();
  }
  unsigned int outsideReads = 0;
  unsigned int outsideWrites = 0;

 private:
  unsigned int m_sectorSize;
  std::vector<unsigned char>& m_data;
};

using Part = std::tuple<bool, unsigned long long, unsigned long long, unsigned int>;

// Every holder of the structure; tables are marked for writing on the way
// when `mark` is set.
std::vector<Part> Walk(stddisk* disk, bool mark) {
  std::vector<Part> parts;
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  unsigned int steps = 0;
  do {
    FUZZ_CHECK(++steps <= 16 * (kMaxChainTables + 1));
    if (it.Do() || it.GetType() == 0) continue;
    holder* h = it.GetHolderPtr();
    if (!h) continue;
    // Entries of a damaged table may reach past the disk; they are kept as
    // the table states them (the device is never asked for those sectors).
    if (h->IsPartition()) {
      parts.emplace_back(true, h->GetStart(), h->GetSize(), h->GetPartitionType());
    } else if (h->IsTable()) {
      parts.emplace_back(false, h->GetStart(), 0, 0);
      // A link past the disk's end stays an unread table; writing one there
      // would only fail at the device.
      if (mark && h->GetStart() <= disk->GetMaxAbsSector()) h->SetWriteFlag(true);
    }
  } while (it.While(nullptr, nullptr));
  std::sort(parts.begin(), parts.end());
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  static Fuzz::DiskImage image;
  static Fuzz::DiskImage copy;
  Fuzz::MakeDiskImage(in, image);
  Fuzz::SealGptChecksums(image, 1);

  auto* computer = new da_computer;
  auto* disk = new MemoryClassicDisk(image);
  computer->AddDisk(disk);
  LoadDiskPs(disk);
  TreeOperation(computer, false, disk, tree_operation_plain);
  FUZZ_CHECK(disk->outsideReads == 0 && disk->outsideWrites == 0);
  const std::vector<Part> loaded = Walk(disk, true);
  FUZZ_CHECK(loaded.size() <= 4 * (kMaxChainTables + 1));

  // Written back and loaded again, the structure is the same.
  const bool written = TreeOperation(computer, true, disk, tree_operation_plain);
  FUZZ_CHECK(disk->outsideWrites == 0);
  if (written && disk->GetChangeError().IsSuccess()) {
    copy.sectorSize = image.sectorSize;
    copy.sectors = image.sectors;
    copy.bytes.assign(image.bytes.begin(), image.bytes.end());
    auto* again = new MemoryClassicDisk(copy);
    computer->AddDisk(again);
    LoadDiskPs(again);
    TreeOperation(computer, false, again, tree_operation_plain);
    FUZZ_CHECK(again->outsideReads == 0 && again->outsideWrites == 0);
    FUZZ_CHECK(Walk(again, false) == Walk(disk, false));
  }
  computer->Destroy();
  return 0;
}
