#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/simple/simple_format.h"
#include "resizer/simple/simple_processors.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace swap_test {

using Testing::Quote;

using Testing::CodeOf;

std::unique_ptr<resizer::LinuxSwapProcessor> Place(Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                   unsigned long long sectors = 0) {
  auto p = std::make_unique<resizer::LinuxSwapProcessor>();
  if (sectors == 0) sectors = disk->GetMaxAbsSector() + 1 - first;
  p->SetPlacement(disk, 0, first, sectors, nullptr, nullptr, nullptr, nullptr);
  return p;
}

std::unique_ptr<resizer::LinuxSwapProcessor> Open(Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                  unsigned long long sectors = 0) {
  auto p = Place(disk, first, sectors);
  p->ReadSuperblock();
  return p;
}

std::string FileSays(const std::string& path) { return Testing::Capture("file -s " + Quote(path)); }
std::string BlkidSays(const std::string& path) { return Testing::Capture("blkid -p " + Quote(path)); }

std::string Utf8(const PartitionParameters& p) { return Common::WStringToUtf8(p.VolumeLabel); }

std::string UuidText(const unsigned char* u) {
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return text;
}

// mkswap's areas of several sizes, read on three sector sizes: what file(1)
// prints is what the processor finds.
TEST(LinuxSwap, ReadsWhatMkswapWrote) {
  Testing::TempDir dir;
  for (const unsigned int kib : {40u, 1024u, 65536u + 4u}) {
    const std::string path = dir.Join("swap" + std::to_string(kib));
    ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(kib) + "K " + Quote(path) +
                                " && mkswap -L lab" + std::to_string(kib) +
                                " -U 01234567-89ab-cdef-0011-2233445566" + std::to_string(kib % 100 + 10) + " " +
                                Quote(path) + " >/dev/null 2>&1"),
              0);
    const std::string says = FileSays(path);
    const unsigned long long last = std::stoull(says.substr(says.find("size ") + 5));
    for (const unsigned int sector : {512u, 2048u, 4096u}) {
      auto disk = Testing::FileDisk::Open(path, sector);
      auto p = Open(disk.get());
      PartitionParameters saved;
      p->SaveInformation(saved);
      EXPECT_EQ(static_cast<int>(saved.FSType), 15);
      EXPECT_EQ(saved.BlockCount, last + 1) << says;
      EXPECT_EQ(saved.BlockSize, 4096 / sector);
      EXPECT_EQ(saved.FreeBlockCount, last);
      EXPECT_EQ(saved.BadBlockCount, 0u);
      EXPECT_EQ(saved.DirectoriesCount, 0u);
      EXPECT_NE(says.find("LABEL=" + Utf8(saved) + ","), std::string::npos) << says;
      EXPECT_NE(says.find("UUID=" + UuidText(saved.SerialNumber)), std::string::npos) << says;
      resizer::Bitmap used;
      p->GetBitmap(used);
      EXPECT_EQ(used.Count(), 1u);
      EXPECT_TRUE(used.Get(0));
    }
  }
}

// A page in memory, written over the start of a disk.
struct Page {
  std::vector<unsigned char> bytes = std::vector<unsigned char>(4096, 0);

  static Page Version1(unsigned int lastPage, std::vector<unsigned int> bad = {}, unsigned int version = 1) {
    Page p;
    resizer::simple::SwapHeader h;
    h.version = version;
    h.lastPage = lastPage;
    h.badPages = static_cast<std::uint32_t>(bad.size());
    for (unsigned int i = 0; i < 16; ++i) h.uuid[i] = static_cast<unsigned char>(0x10 + i);
    std::memcpy(h.label, "old", 3);
    EXPECT_TRUE(h.EncodeTo(p.bytes.data(), p.bytes.size()));
    for (unsigned int i = 0; i < bad.size(); ++i) Common::StoreLE32(p.bytes.data() + 1536 + 4 * i, bad[i]);
    return p;
  }
  // Pages [1, usableEnd) usable except `holes`.
  static Page Version0(unsigned int usableEnd, std::vector<unsigned int> holes) {
    Page p;
    for (unsigned int i = 1; i < usableEnd; ++i) p.bytes[i / 8] |= static_cast<unsigned char>(1u << (i % 8));
    for (unsigned int i : holes) p.bytes[i / 8] &= static_cast<unsigned char>(~(1u << (i % 8)));
    std::memcpy(p.bytes.data() + 4086, "SWAP-SPACE", 10);
    return p;
  }
  void Put(Testing::MemoryDisk& disk) const { std::memcpy(disk.Sector(0), bytes.data(), bytes.size()); }
};

TEST(LinuxSwap, VersionZeroBitmap) {
  Testing::MemoryDisk disk(1000, 512);
  Page::Version0(101, {50}).Put(disk);
  auto p = Open(&disk);
  PartitionParameters saved;
  p->SaveInformation(saved);
  EXPECT_EQ(saved.BlockCount, 101u);
  EXPECT_EQ(saved.BadBlockCount, 1u);
  EXPECT_EQ(saved.FreeBlockCount, 99u);
  EXPECT_EQ(saved.FSSize, 808u);
  const unsigned char zero[16] = {};
  EXPECT_EQ(std::memcmp(saved.SerialNumber, zero, 16), 0);
}

TEST(LinuxSwap, HeadersThatAreRefused) {
  struct Case {
    const char* what;
    Page page;
    unsigned int code;
  };
  std::vector<unsigned int> tooMany;
  for (unsigned int i = 1; i <= 638; ++i) tooMany.push_back(i);
  Page other = Page::Version1(100);
  std::memcpy(other.bytes.data() + 4086, "SWAPSPACE3", 10);
  const Case cases[] = {
      {"version 2", Page::Version1(100, {}, 2), resizer::UnsupportedFSVersion::kCode},
      {"version 0 in the new layout", Page::Version1(100, {}, 0), resizer::InvalidFileSystem::kCode},
      {"one page", Page::Version1(0), resizer::InvalidFileSystem::kCode},
      {"a count that wraps", Page::Version1(0xFFFFFFFF), resizer::InvalidFileSystem::kCode},
      {"638 bad pages", Page::Version1(1000, tooMany), resizer::InvalidFileSystem::kCode},
      {"bad page 0", Page::Version1(100, {0}), resizer::InvalidFileSystem::kCode},
      {"bad page past the end", Page::Version1(100, {101}), resizer::InvalidFileSystem::kCode},
      {"bad page twice", Page::Version1(100, {7, 9, 7}), resizer::InvalidFileSystem::kCode},
      {"no free page", Page::Version1(2, {1, 2}), resizer::InvalidFileSystem::kCode},
      {"no usable page", Page::Version0(1, {}), resizer::InvalidFileSystem::kCode},
      {"larger than the partition", Page::Version1(125), resizer::InvalidPartitionSize::kCode},
      {"other signature", other, resizer::InvalidFileSystem::kCode},
  };
  for (const Case& c : cases) {
    Testing::MemoryDisk disk(1000, 512);
    c.page.Put(disk);
    EXPECT_EQ(CodeOf([&] { Open(&disk); }), c.code) << c.what;
  }
  Testing::MemoryDisk good(1000, 512);
  Page::Version1(124, {3, 4}).Put(good);
  EXPECT_EQ(CodeOf([&] { Open(&good); }), 0u);
  EXPECT_EQ(CodeOf([&] { Open(&good, 0, 7); }), resizer::InvalidFileSystem::kCode);
  Testing::MemoryDisk odd(100, 3072);
  EXPECT_EQ(CodeOf([&] { Open(&odd); }), resizer::InvalidFileSystem::kCode);
}

// A new area on every sector size that divides a page; the tools read the
// header it wrote.
TEST(LinuxSwap, FormatWritesAHeaderTheToolsRead) {
  Testing::TempDir dir;
  for (const unsigned int sector : {512u, 2048u, 4096u}) {
    const std::string path = dir.Join("swap" + std::to_string(sector));
    ASSERT_EQ(Testing::RunShell("truncate -s 1M " + Quote(path)), 0);
    auto disk = Testing::FileDisk::Open(path, sector);
    auto p = Place(disk.get());
    FormatParameters format;
    format.SetVolumeLabel = true;
    const Common::WString name = Common::ToWString(u"fresh");
    std::copy(name.begin(), name.end(), format.VolumeLabel);
    p->CalculateParameters(format, nullptr);
    EXPECT_EQ(p->GetBlockCount(), 256u);
    EXPECT_EQ(p->GetBlockSectors(), 4096 / sector);
    p->Format();
    EXPECT_EQ(p->GetSectorsWritten(), 4096 / sector);
    disk.reset();
    EXPECT_NE(FileSays(path).find("version 1, size 255 pages, 0 bad pages, LABEL=fresh,"), std::string::npos)
        << FileSays(path);
    EXPECT_NE(BlkidSays(path).find("TYPE=\"swap\""), std::string::npos);
  }
  Testing::MemoryDisk odd(100, 3072);
  FormatParameters format;
  EXPECT_EQ(CodeOf([&] { Place(&odd)->CalculateParameters(format, nullptr); }), resizer::FormatImpossible::kCode);
  Testing::MemoryDisk onePage(8, 512);
  EXPECT_EQ(CodeOf([&] { Place(&onePage)->CalculateParameters(format, nullptr); }),
            resizer::FormatImpossible::kCode);
  FormatParameters wrongBlock;
  wrongBlock.BlockSize = 4;
  Testing::MemoryDisk disk(1000, 512);
  EXPECT_EQ(CodeOf([&] { Place(&disk)->CalculateParameters(wrongBlock, nullptr); }),
            resizer::FormatImpossible::kCode);
  FormatParameters minimal;
  minimal.MinimizeSize = true;
  auto small = Place(&disk);
  small->CalculateParameters(minimal, nullptr);
  EXPECT_EQ(small->GetBlockCount(), 2u);
  EXPECT_EQ(small->GetFSSectors(), 16u);
}

// Relabelling keeps the identifier and the bad pages; an old version-0
// area gets a version-1 header with a zero identifier, its unusable pages
// listed as bad.
TEST(LinuxSwap, RelabelRewritesTheHeader) {
  Testing::TempDir dir;
  const std::string path = dir.Join("swap");
  Testing::MemoryDisk scratch(1000, 512);
  Page::Version1(124, {5, 9}).Put(scratch);
  ASSERT_EQ(Testing::RunShell("truncate -s 500K " + Quote(path)), 0);
  Testing::WriteFile(path, 0, std::vector<unsigned char>(scratch.Sector(0), scratch.Sector(0) + 4096));
  FormatParameters format;
  format.SetVolumeLabel = true;
  const Common::WString name = Common::ToWString(u"relabelled");
  std::copy(name.begin(), name.end(), format.VolumeLabel);
  {
    auto disk = Testing::FileDisk::Open(path);
    Open(disk.get())->SetVolumeLabel(format);
  }
  EXPECT_NE(FileSays(path).find("size 124 pages, 2 bad pages, LABEL=relabelled, UUID=10111213-1415-1617-1819"),
            std::string::npos)
      << FileSays(path);
  EXPECT_NE(BlkidSays(path).find("LABEL=\"relabelled\""), std::string::npos);
  auto disk = Testing::FileDisk::Open(path);
  EXPECT_EQ(Open(disk.get())->BadPages(), (std::vector<std::uint32_t>{5, 9}));

  Testing::MemoryDisk old(1000, 512);
  Page::Version0(101, {50, 60}).Put(old);
  Open(&old)->SetVolumeLabel(format);
  auto reread = Open(&old);
  EXPECT_EQ(reread->BadPages(), (std::vector<std::uint32_t>{50, 60}));
  PartitionParameters saved;
  reread->SaveInformation(saved);
  EXPECT_EQ(Utf8(saved), "relabelled");
  EXPECT_EQ(saved.BlockCount, 101u);
  const unsigned char zero[16] = {};
  EXPECT_EQ(std::memcmp(saved.SerialNumber, zero, 16), 0);

  // More unusable pages than a version-1 header lists: refused, untouched.
  std::vector<unsigned int> holes;
  for (unsigned int i = 2; i < 2 + 2 * 700; i += 2) holes.push_back(i);
  Testing::MemoryDisk many(20000, 512);
  Page::Version0(2000, holes).Put(many);
  auto crowded = Open(&many);
  EXPECT_EQ(CodeOf([&] { crowded->SetVolumeLabel(format); }), resizer::UnableToSetVolumeLabel::kCode);
  EXPECT_EQ(crowded->GetSectorsWritten(), 0u);

  // Without the flag nothing is written.
  FormatParameters none;
  auto untouched = Open(&old);
  untouched->SetVolumeLabel(none);
  EXPECT_EQ(untouched->GetSectorsWritten(), 0u);
}

// Onto a larger partition: a fresh header over the whole partition, with
// the source's identifier and label.
TEST(LinuxSwap, ResizeOntoALargerPartition) {
  Testing::TempDir dir;
  const std::string source = dir.Join("source"), target = dir.Join("target");
  ASSERT_EQ(Testing::RunShell("truncate -s 1M " + Quote(source) + " && truncate -s 3M " + Quote(target) +
                              " && mkswap -L small -U 0a0b0c0d-0000-1111-2222-333344445555 " + Quote(source) +
                              " >/dev/null 2>&1"),
            0);
  {
    auto from = Testing::FileDisk::Open(source);
    auto to = Testing::FileDisk::Open(target, 4096);
    auto src = Open(from.get());
    auto dst = Place(to.get());
    FormatParameters format;
    dst->CalculateParameters(format, src.get());
    dst->Resize(src.get());
    EXPECT_EQ(dst->GetBlockCount(), 768u);
  }
  EXPECT_NE(FileSays(target).find("size 767 pages, 0 bad pages, LABEL=small, UUID=0a0b0c0d-0000-1111-2222-333344445555"),
            std::string::npos)
      << FileSays(target);
  EXPECT_NE(BlkidSays(target).find("TYPE=\"swap\""), std::string::npos);

  // A new identifier when asked; another type is no source.
  auto from = Testing::FileDisk::Open(source);
  auto src = Open(from.get());
  Testing::MemoryDisk disk(2000, 512);
  FormatParameters fresh;
  fresh.NewSerialNumber = true;
  auto dst = Place(&disk);
  dst->CalculateParameters(fresh, src.get());
  PartitionParameters a, b;
  dst->SaveInformation(a);
  src->SaveInformation(b);
  EXPECT_NE(std::memcmp(a.SerialNumber, b.SerialNumber, 16), 0);
  EXPECT_EQ(Utf8(a), "small");
  resizer::HPFSProcessor hpfs;
  EXPECT_EQ(CodeOf([&] { Place(&disk)->CalculateParameters(fresh, &hpfs); }), resizer::ResizeImpossible::kCode);
}

TEST(LinuxSwap, FoundByTheCheck) {
  EnableLINUXSWAP();
  EnableGFS2();
  Testing::MemoryDisk disk(2000, 512);
  Page::Version1(200).Put(disk);
  PartitionParameters partition;
  partition.Disk = &disk;
  partition.SectorSize = 512;
  partition.Size = 2000;
  partition.CandidateTypes = (1u << 15) | (1u << 16);
  ASSERT_FALSE(partition.Check().Failed());
  EXPECT_EQ(static_cast<int>(partition.FSType), 15);
  EXPECT_EQ(partition.BlockCount, 201u);
  EXPECT_EQ(partition.MinimalCloneSize, 8u);
}

}  // namespace
