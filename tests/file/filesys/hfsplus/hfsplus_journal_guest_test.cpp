#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/filesys/hfsplus/hfsplus_allocation.h"
#include "file/filesys/hfsplus/hfsplus_journal.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/guest_cache.h"
#include "testing/guest_vm.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_replay_faces.h"

namespace hfsplus_journal_guest_test {

using namespace hfsplus;
using Testing::Quote;

constexpr unsigned long long kJournalBytes = 8ull << 20;
constexpr unsigned int kJournalHeaderBytes = 512;

unsigned int g_cacheId = 0x1559000;

std::vector<unsigned char> Load(const std::string& path) {
  return Testing::ReadFile(path, 0, static_cast<std::size_t>(std::filesystem::file_size(path)));
}

void Save(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string Sha256(const std::string& path) {
  const std::string out = Testing::Capture("sha256sum " + Quote(path));
  return out.substr(0, out.find(' '));
}

std::string GrubLs(const std::string& image) {
  int status = 0;
  const std::string out = Testing::Capture("grub-fstest " + Quote(image) + " ls /base 2>&1", &status);
  EXPECT_EQ(status, 0) << "grub-fstest (package grub-common): " << out;
  return out;
}

// The headers and allocation file of an image, mounted as the driver will.
struct Opened {
  Opened(const std::string& image, bool withJournal)
      : disk(Testing::FileDisk::Open(image)),
        sectors(std::filesystem::file_size(image) / 512),
        driver(disk.get(), 0, sectors, ++g_cacheId, false) {
    HFSPlusMetadata& m = driver.Metadata();
    m.SetRemapTable(std::make_unique<HFSPlusReplayItemsMap>());
    const tHFSPlusVolumeHeader raw = driver.ReadRawVolumeHeader();
    driver.SetAllocationBlockSize(raw.blockSize.Get());
    HFSPlusVolumeHeader::DecideReadOnly(driver, raw);
    if (withJournal) {
      auto log = std::make_unique<DriverJournal>(&driver, raw, m.RemapTable());
      journal = log.get();
      m.SetLog(std::move(log));
    }
    m.SetPrimaryVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kPrimaryVolumeHeader, sectors, m.Log(), m.RemapTable()));
    m.SetAlternateVolumeHeader(
        std::make_unique<HFSPlusVolumeHeader>(&driver, kAlternateVolumeHeader, sectors, m.Log(), m.RemapTable()));
    m.SetCatalogFile(std::make_unique<SpecialFile>(SpecialFile::kCatalogFileId, &driver, m.Log(),
                                                   &m.PrimaryVolumeHeaderRef(), m.RemapTable()));
    auto file = std::make_unique<AllocationFile>(&driver, m.Log(), m.RemapTable(), &m.PrimaryVolumeHeaderRef(),
                                                 nullptr, 0);
    allocation = file.get();
    m.SetAllocationFile(std::move(file));
    allocation->LoadBitmap();
  }
  HFSPlusVolumeHeader& Primary() { return driver.Metadata().PrimaryVolumeHeaderRef(); }
  SpecialFile& Catalog() { return driver.Metadata().CatalogFileRef(); }
  std::vector<unsigned char> ReadCatalog() {
    std::vector<unsigned char> out(static_cast<std::size_t>(Catalog().Size()));
    unsigned long done = 0;
    Catalog().Read(out.data(), 0, static_cast<unsigned long>(out.size()), done);
    EXPECT_EQ(done, out.size());
    return out;
  }
  std::unique_ptr<Testing::FileDisk> disk;
  unsigned long long sectors;
  HFSPlusDriver driver;
  DriverJournal* journal = nullptr;
  AllocationFile* allocation = nullptr;
};

// Marks the volume journaled with an empty 8 MiB journal whose info block
// is block `info` and whose area follows it; both headers clean.
void Journalize(std::vector<unsigned char>& image, unsigned int info) {
  tHFSPlusVolumeHeader h{};
  std::memcpy(&h, image.data() + kVolumeHeaderOffset, sizeof h);
  const unsigned long long blockSize = h.blockSize.Get();
  h.attributes.Set((h.attributes.Get() | kVolumeJournaled | kVolumeUnmounted) & ~0x0800u);
  h.journalInfoBlock.Set(info);
  std::memcpy(image.data() + kVolumeHeaderOffset, &h, sizeof h);
  tHFSPlusVolumeHeader alternate{};
  std::memcpy(&alternate, image.data() + image.size() - kVolumeHeaderOffset, sizeof alternate);
  alternate.attributes.Set(h.attributes.Get());
  alternate.journalInfoBlock.Set(info);
  std::memcpy(image.data() + image.size() - kVolumeHeaderOffset, &alternate, sizeof alternate);
  tJournalInfoBlock block{};
  block.flags.Set(kJournalInFS);
  block.offset.Set((info + 1ull) * blockSize);
  block.size.Set(kJournalBytes);
  std::memset(image.data() + info * blockSize, 0, static_cast<std::size_t>(blockSize));
  std::memcpy(image.data() + info * blockSize, &block, sizeof block);
  tJournalHeader header{};
  header.magic.Set(kJournalHeaderMagic);
  header.endian.Set(kJournalEndianMark);
  header.start.Set(kJournalHeaderBytes);
  header.end.Set(kJournalHeaderBytes);
  header.size.Set(kJournalBytes);
  header.blockListHeaderSize.Set(4096);
  header.journalHeaderSize.Set(kJournalHeaderBytes);
  HFSPlusChecksum::CalculateFor(header);
  std::memcpy(image.data() + (info + 1ull) * blockSize, &header, sizeof header);
}

// One transaction, with data checksums, of every sector that differs
// between the two images, in runs of up to 16 KiB.
void AddRenameTransaction(std::vector<unsigned char>& image, const std::vector<unsigned char>& renamed,
                          unsigned long long journal) {
  std::vector<std::pair<unsigned long long, unsigned int>> runs;  // first sector, sectors
  for (unsigned long long s = 0; s < image.size() / 512; ++s) {
    if (std::memcmp(image.data() + s * 512, renamed.data() + s * 512, 512) == 0) continue;
    if (!runs.empty() && runs.back().first + runs.back().second == s && runs.back().second < 32) {
      ++runs.back().second;
    } else {
      runs.emplace_back(s, 1);
    }
  }
  ASSERT_FALSE(runs.empty());
  ASSERT_LT(runs.size(), 4096u / 16 - 1);
  std::vector<unsigned char> list(4096, 0);
  unsigned long long used = list.size();
  for (const auto& r : runs) used += r.second * 512ull;
  Common::StoreLE16(list.data(), static_cast<std::uint16_t>(4096 / 16 - 1));
  Common::StoreLE16(list.data() + 2, static_cast<std::uint16_t>(runs.size() + 1));
  Common::StoreLE32(list.data() + 4, static_cast<std::uint32_t>(used));
  Common::StoreLE32(list.data() + 12, kBlockListCheckChecksums);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    unsigned char* e = list.data() + 16 + 16 * (i + 1);
    Common::StoreLE64(e, runs[i].first);
    Common::StoreLE32(e + 8, runs[i].second * 512);
    Common::StoreLE32(e + 12, JournalChecksum(std::span<const unsigned char>(renamed.data() + runs[i].first * 512,
                                                                              runs[i].second * 512ull)));
  }
  HFSPlusChecksum::CalculateFor(list.data());
  unsigned long long at = journal + kJournalHeaderBytes;
  std::memcpy(image.data() + at, list.data(), list.size());
  at += list.size();
  for (const auto& r : runs) {
    std::memcpy(image.data() + at, renamed.data() + r.first * 512, r.second * 512ull);
    at += r.second * 512ull;
  }
  tJournalHeader header{};
  std::memcpy(&header, image.data() + journal, sizeof header);
  header.end.Set(at - journal);
  HFSPlusChecksum::CalculateFor(header);
  std::memcpy(image.data() + journal, &header, sizeof header);
}

struct Fixture {
  std::string journaled;  // before the rename, with the rename as its one transaction
  std::string renamed;    // the kernel's renamed copy, journaled the same way
  unsigned long long journal = 0;
};

// A grown xorriso volume with room for an 8 MiB journal taken through the
// allocation file; a copy renamed by the guest kernel (which will not
// write a journaled volume, so the journal is added to both afterwards).
// Made once per build directory.
Fixture RenameFixture() {
  Fixture f;
  Testing::GuestCacheLock lock("hfsplus-journal-1");
  const std::string dir = lock.Dir();
  f.journaled = dir + "/journaled.img";
  f.renamed = dir + "/renamed.img";
  const std::string ready = dir + "/ready";
  if (!std::filesystem::exists(ready)) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    std::filesystem::create_directories(src + "/base");
    std::ofstream(src + "/base/one") << "one";
    std::ofstream(src + "/base/two") << "two";
    const std::string iso = work.Join("j.iso");
    int status = 0;
    std::string out = Testing::Capture("xorriso -as mkisofs -hfsplus -hfsplus-block-size 2048 -R -V JRNL -o " +
                                           Quote(iso) + " " + Quote(src) + " 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << out;
    out = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(out, m, std::regex(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))"))) << out;
    const std::string base = work.Join("base.img");
    out = Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/resizer/hfsplus/normalise.py")) + " " +
                               Quote(iso) + " " + (m.empty() ? std::string("0") : m[1].str()) + " " + Quote(base) +
                               " --grow-to 8192 2>&1",
                           &status);
    EXPECT_EQ(status, 0) << out;
    // The journal's blocks are taken through the engine's allocation file,
    // so the kernel will not use them.
    unsigned int info = 0;
    {
      Opened o(base, false);
      EXPECT_FALSE(o.driver.IsReadOnly());
      DriverExtentList taken;
      const unsigned int blocks = static_cast<unsigned int>(kJournalBytes / o.Primary().BlockSize()) + 1;
      EXPECT_TRUE(o.allocation->Allocate(100, blocks, taken));
      EXPECT_EQ(taken.ExtentCount(), 1u);
      info = taken[0].startBlock.Get();
      o.allocation->Flush();
      o.Primary().SetThatVolumeUnmounted();
      o.Primary().Flush();
    }
    const std::string renamed = work.Join("renamed.img");
    EXPECT_EQ(Testing::RunShell("cp " + Quote(base) + " " + Quote(renamed)), 0);
    const std::string tree = work.Join("tree");
    std::filesystem::create_directories(tree);
    std::ofstream(tree + "/.guest-run") << "mv base/one base/renamed\n";
    EXPECT_EQ(Testing::RunShell("cd " + Quote(tree) + " && tar -cf ../tree.tar ."), 0);
    if (Testing::GuestVm::Run("hfsplus", renamed, "fill", work.Join("tree.tar"))) {
      std::vector<unsigned char> before = Load(base);
      std::vector<unsigned char> after = Load(renamed);
      Journalize(before, info);
      Journalize(after, info);
      tHFSPlusVolumeHeader h{};
      std::memcpy(&h, before.data() + kVolumeHeaderOffset, sizeof h);
      AddRenameTransaction(before, after, (info + 1ull) * h.blockSize.Get());
      Save(f.journaled, before);
      Save(f.renamed, after);
      std::ofstream(ready) << info;
    }
  }
  lock.Release();
  EXPECT_TRUE(std::filesystem::exists(ready)) << "no renamed guest volume";
  return f;
}

// The catalog and header read through the engine are the renamed copy's
// while the image keeps the old name; the first write replays for real.
TEST(HfsEngineJournalGuest, ARenameReplayedVirtuallyThenForReal) {
  const Fixture f = RenameFixture();
  Testing::TempDir work;
  const std::string image = work.Join("image.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(f.journaled) + " " + Quote(image)), 0);
  EXPECT_NE(GrubLs(image).find("one"), std::string::npos);
  EXPECT_EQ(GrubLs(image).find("renamed"), std::string::npos);
  std::vector<unsigned char> catalogAfter;
  {
    Opened renamed(f.renamed, true);
    catalogAfter = renamed.ReadCatalog();
  }
  const std::vector<unsigned char> after = Load(f.renamed);
  const std::string sha = Sha256(image);
  {
    Opened o(image, true);
    ASSERT_NE(o.journal, nullptr);
    EXPECT_FALSE(o.driver.Metadata().RemapTableRef().IsEmpty());
    EXPECT_EQ(o.ReadCatalog(), catalogAfter);
    // The header as read through the remap table (the object's own image
    // carries the mount stamps).
    std::vector<unsigned char> header(kVolumeHeaderBytes);
    unsigned long done = 0;
    o.Primary().Read(header.data(), 0, kVolumeHeaderBytes, done);
    EXPECT_EQ(std::memcmp(header.data(), after.data() + kVolumeHeaderOffset, kVolumeHeaderBytes), 0);
    EXPECT_EQ(o.Primary().Image().fileCount.Get(), Common::LoadBE32(after.data() + kVolumeHeaderOffset + 32));
  }
  EXPECT_EQ(Sha256(image), sha);
  EXPECT_EQ(GrubLs(image).find("renamed"), std::string::npos);

  {
    Opened o(image, true);
    // The first change (here the catalog's first byte, rewritten as it is).
    const std::vector<unsigned char> catalog = o.ReadCatalog();
    unsigned long done = 0;
    o.Catalog().Write(catalog.data(), 0, 1, done);
    o.Catalog().InternalFlush();
    EXPECT_TRUE(o.journal->IsReplayedForReal());
  }
  const std::vector<unsigned char> now = Load(image);
  const std::vector<unsigned char> journaled = Load(f.journaled);
  tJournalHeader h{};
  unsigned long long journal = 0;
  {
    tHFSPlusVolumeHeader v{};
    std::memcpy(&v, after.data() + kVolumeHeaderOffset, sizeof v);
    tJournalInfoBlock info{};
    std::memcpy(&info, after.data() + static_cast<unsigned long long>(v.journalInfoBlock.Get()) * v.blockSize.Get(),
                sizeof info);
    journal = info.offset.Get();
    std::memcpy(&h, now.data() + journal, sizeof h);
  }
  EXPECT_EQ(h.start.Get(), h.end.Get());
  EXPECT_TRUE(HFSPlusChecksum::IsCorrectFor(h));
  // Outside the journal the image is now the renamed copy.
  for (unsigned long long s = 0; s < now.size() / 512; ++s) {
    if (s * 512 >= journal && s * 512 < journal + kJournalBytes) continue;
    ASSERT_EQ(std::memcmp(now.data() + s * 512, after.data() + s * 512, 512), 0) << "sector " << s;
  }
  EXPECT_NE(GrubLs(image).find("renamed"), std::string::npos);
  EXPECT_NE(journaled, now);
  // A second mount finds nothing to replay.
  Opened o(image, true);
  EXPECT_TRUE(o.journal->IsReplayedForReal());
  EXPECT_TRUE(o.driver.Metadata().RemapTableRef().IsEmpty());
}

// The kernel's own change, carried as the journal's transaction, replays
// through the imaging processor's journal and the driver's to the same
// bytes, and outside the journal both are the kernel's renamed volume.
TEST(HfsEngineJournalGuest, TheKernelsRenameReplaysAlikeThroughBothJournals) {
  const Fixture f = RenameFixture();
  Testing::TempDir work;
  const std::vector<unsigned char> renamed = Load(f.renamed);
  tHFSPlusVolumeHeader v{};
  std::memcpy(&v, renamed.data() + kVolumeHeaderOffset, sizeof v);
  tJournalInfoBlock info{};
  std::memcpy(&info, renamed.data() + static_cast<unsigned long long>(v.journalInfoBlock.Get()) * v.blockSize.Get(),
              sizeof info);
  const unsigned long long journal = info.offset.Get();
  const std::string byProcessor = work.Join("p.img");
  const std::string byDriver = work.Join("d.img");
  HfsReplayFacesTest::ExpectBothReplaysAlike(f.journaled, byProcessor, byDriver, journal, v.blockSize.Get());
  for (const std::string& image : {byProcessor, byDriver}) {
    SCOPED_TRACE(image);
    const std::vector<unsigned char> now = Load(image);
    ASSERT_EQ(now.size(), renamed.size());
    for (unsigned long long s = 0; s < now.size() / 512; ++s) {
      if (s * 512 >= journal && s * 512 < journal + kJournalBytes) continue;
      ASSERT_EQ(std::memcmp(now.data() + s * 512, renamed.data() + s * 512, 512), 0) << "sector " << s;
    }
    EXPECT_NE(GrubLs(image).find("renamed"), std::string::npos);
  }
}

}  // namespace
