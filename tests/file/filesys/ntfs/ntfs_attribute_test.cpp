// Attribute objects over a file record test double: the factory's choice
// of class, resident values read, written and resized, the placeholders
// of the non-resident classes and the end of the resize waits.

#include "file/filesys/ntfs/ntfs_attribute.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_tables.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace ntfs_attribute_test {

using ntfs::Attribute;
using ntfs::ResAttribute;

using Testing::CodeOf;

constexpr std::uint32_t kRecordBytes = 1024;
constexpr std::uint32_t kAttrAt = 56;
constexpr std::uint32_t kValueOffset = 24;

// One FILE record in memory with one attribute at kAttrAt. Its resize
// answer is the test's to choose; by default it gives any length up to
// the attribute limit and moves the end marker behind it.
class FakeRecord : public ntfs::BaseFileRecord {
 public:
  FakeRecord() : bytes(kRecordBytes, 0) {}

  std::uint32_t MaxAttributeRecordSize() const override { return maxAttribute; }
  void Flush() override { ++flushes; }
  resizer::NTFSFileReference Reference() const override { return {}; }
  const unsigned char* RecordBytes() const override { return bytes.data(); }
  std::uint32_t RecordSize() const override { return kRecordBytes; }

  resizer::NTFSAttrHeader* Header() { return reinterpret_cast<resizer::NTFSAttrHeader*>(bytes.data() + kAttrAt); }

  bool Resize(resizer::NTFSAttrHeader* header, std::uint32_t length) {
    if (length > maxAttribute) return false;
    header->attrLength.Set(length);
    Common::StoreLE32(reinterpret_cast<unsigned char*>(header) + length, resizer::kAttrEnd);
    return true;
  }

  static ntfs::BaseFileRecord::private_func_t Functions() {
    ntfs::BaseFileRecord::private_func_t f{};
    // The record's own slots, reached through the base as the real records
    // hand them out.
    using Base = ntfs::BaseFileRecord;
    f.AttributeMoveable = static_cast<bool (Base::*)(const resizer::NTFSAttrHeader*)>(&FakeRecord::AttributeMoveable);
    f.ResizeAttributeRecord =
        static_cast<bool (Base::*)(resizer::NTFSAttrHeader*, std::uint32_t, bool)>(&FakeRecord::ResizeAttributeRecord);
    f.Extend = static_cast<bool (Base::*)(const resizer::NTFSAttrHeader*, std::uint32_t)>(&FakeRecord::Extend);
    return f;
  }

  std::vector<unsigned char> bytes;
  std::uint32_t maxAttribute = 512;
  unsigned int flushes = 0;
  unsigned int resizeCalls = 0;
  std::function<bool(FakeRecord&, resizer::NTFSAttrHeader*, std::uint32_t, bool)> resize =
      [](FakeRecord& r, resizer::NTFSAttrHeader* h, std::uint32_t length, bool) { return r.Resize(h, length); };

 protected:
  bool AttributeMoveable(const resizer::NTFSAttrHeader*) override { return true; }
  bool ResizeAttributeRecord(resizer::NTFSAttrHeader* header, std::uint32_t length, bool makeRoom) override {
    ++resizeCalls;
    return resize(*this, header, length, makeRoom);
  }
  bool Extend(const resizer::NTFSAttrHeader*, std::uint32_t) override { return false; }

};

// A resident attribute of `type` holding `value`.
void PutResident(FakeRecord& record, std::uint32_t type, const std::vector<unsigned char>& value) {
  auto& res = *reinterpret_cast<resizer::NTFSResidentAttr*>(record.Header());
  res.header.attrType.Set(type);
  res.header.nonResident = 0;
  res.valueLength.Set(static_cast<std::uint32_t>(value.size()));
  res.valueOffset.Set(kValueOffset);
  std::memcpy(record.bytes.data() + kAttrAt + kValueOffset, value.data(), value.size());
  record.Resize(record.Header(), (kValueOffset + static_cast<std::uint32_t>(value.size()) + 7) & ~7u);
}

// A non-resident $DATA of 16 clusters at LCN 256, with the given flags, in
// `out` (kept apart from the record so a test can hand it over).
void PutNonresident(unsigned char* out, std::uint16_t flags, std::uint64_t dataSize) {
  auto& non = *reinterpret_cast<resizer::NTFSNonresAttr*>(out);
  std::memset(out, 0, 88);
  non.header.attrType.Set(resizer::kAttrData);
  non.header.attrLength.Set(80);
  non.header.nonResident = 1;
  non.header.attrFlags.Set(flags);
  non.startVcn.Set(0);
  non.lastVcn.Set(15);
  non.runsOffset.Set(72);
  non.allocatedSize.Set(16 * 4096);
  non.dataSize.Set(dataSize);
  non.initializedSize.Set(dataSize);
  non.compressedSize.Set(8 * 4096);
  const unsigned char pairs[] = {0x21, 0x10, 0x00, 0x01, 0x00};
  std::memcpy(out + 72, pairs, sizeof pairs);
}

class Definitions : public ntfs::AttrDefinitions {
 public:
  const ntfs::AttrDefinition* Find(std::uint32_t type) const override {
    if (type == resizer::kAttrData) return &data;
    if (type == resizer::kAttrVolumeName) return &name;
    return nullptr;
  }
  ntfs::AttrDefinition data{0, 0, ~0ull};
  ntfs::AttrDefinition name{ntfs::AttrDefinition::kMustBeResident, 2, 256};
};

class NtfsAttribute : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    s_image = s_dir->Join("volume.img");
    s_made = NtfsDriverTest::MakeVolume(s_image, {512, 4096}, "Attributes");
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(s_made, "");
    disk = Testing::FileDisk::Open(s_image, 512);
    driver = std::make_unique<ntfs::NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  }

  std::unique_ptr<Attribute> Open(resizer::NTFSAttrHeader* header) {
    return Attribute::Create(*driver, record, FakeRecord::Functions(), header);
  }
  void UseDefinitions() { driver->SetAttrDefinitions(std::make_unique<Definitions>()); }

  static Testing::TempDir* s_dir;
  static std::string s_image;
  static std::string s_made;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<ntfs::NTFSDriver> driver;
  FakeRecord record;
};

Testing::TempDir* NtfsAttribute::s_dir = nullptr;
std::string NtfsAttribute::s_image;
std::string NtfsAttribute::s_made;

// The text of the error `f` throws; empty when it throws none.
template <typename F>
Common::WString TextOf(F&& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    return e.GetText();
  }
  return Common::WString();
}

TEST_F(NtfsAttribute, TheFactoryChoosesByFlagsAndEncryptedNeverReadsAsContent) {
  struct Case {
    std::uint16_t flags;
    const char* expected;  // class
    unsigned int read;     // code of a data read
    unsigned int write;    // code of a data write
    unsigned int sector;   // code of GetSector
    unsigned int truncate; // code of SetSize(0)
  };
  const Case cases[] = {
      // Plain values read and shrink; the write reaches the write gate,
      // which a refusing preparation closes here (the runs are made up).
      {0x0000, "plain", 0, File::kReadOnly, 0, 0},
      // Compressed and sparse values read (a unit field of 0 reads them
      // as stored) and truncate to 0; a compressed value is never written
      // and has no sector to name, a sparse one's write reaches the write
      // gate as a plain value's does.
      {0x0001, "compressed", 0, File::kWriteError, File::kUnsupported, 0},
      {0x8000, "compressed", 0, File::kReadOnly, 0, 0},
      // Encrypted values: a plain read looks for the record's $EFS first
      // (this made-up record has none), the raw read serves the stored
      // sectors, writes are unsupported and the size may change.
      {0x4000, "encrypted", File::kCorrupted, File::kUnsupported, File::kAccessDenied, 0},
      // encrypted and sparse, encrypted and compressed
      {0xC000, "encrypted", File::kCorrupted, File::kUnsupported, File::kAccessDenied, 0},
      {0xC001, "encrypted", File::kCorrupted, File::kUnsupported, File::kAccessDenied, 0},
      {0x4001, "encrypted", File::kCorrupted, File::kUnsupported, File::kAccessDenied, 0},
  };
  struct Refuse : ntfs::WritePreparation {
    void Prepare(ntfs::NTFSDriver&) override { throw Common::Error(COMMON_LOCATION, File::kReadOnly, TEXT_FILE_READONLY); }
  };
  driver->SetWritePreparation(std::make_unique<Refuse>());
  for (const Case& c : cases) {
    unsigned char bytes[88];
    PutNonresident(bytes, c.flags, 40000);
    auto* header = reinterpret_cast<resizer::NTFSAttrHeader*>(bytes);
    std::unique_ptr<Attribute> a = Open(header);
    const std::string kind = dynamic_cast<ntfs::EncryptedAttribute*>(a.get()) != nullptr    ? "encrypted"
                             : dynamic_cast<ntfs::CompressedAttribute*>(a.get()) != nullptr ? "compressed"
                             : dynamic_cast<ntfs::NonresAttribute*>(a.get()) != nullptr     ? "plain"
                                                                                            : "other";
    EXPECT_EQ(kind, c.expected) << std::hex << c.flags;
    // The record still opens and lists: size, start and header answer.
    EXPECT_EQ(a->Size(), 40000u);
    EXPECT_EQ(a->SizeOnDisk(), (c.flags & 0x80FF) != 0 ? 8u * 4096 : 16u * 4096);
    EXPECT_EQ(a->GetStartSector(), 256u * 8);
    EXPECT_EQ(a->Header(), header);
    unsigned char buffer[512];
    EXPECT_EQ(CodeOf([&] { a->Read(0, 512, buffer); }), c.read) << std::hex << c.flags;
    EXPECT_EQ(CodeOf([&] { a->ReadNoCache(0, 512, buffer); }), c.read);
    EXPECT_EQ(CodeOf([&] { a->ReadSectors(0, 512, buffer, true); }), c.expected == std::string("encrypted") ? 0 : c.read);
    EXPECT_EQ(CodeOf([&] { a->GetSector(0); }), c.sector);
    EXPECT_EQ(CodeOf([&] { a->Write(0, 512, buffer); }), c.write);
    if (c.expected == std::string("compressed")) {
      // The refusals say why: the value is compressed, or sparse (which
      // shrinks only to empty), where they read as a failed write or a
      // read-only file.
      const bool compressed = (c.flags & 0x00FF) != 0;
      const Common::WString why(compressed ? TEXT_FILESYS_NTFS_COMPRESSED_WRITE : TEXT_FILESYS_NTFS_SPARSE_SHRINK);
      if (compressed) {
        EXPECT_EQ(TextOf([&] { a->Write(0, 512, buffer); }), why);
      }
      EXPECT_EQ(CodeOf([&] { a->SetSize(100, false); }), File::kReadOnly) << std::hex << c.flags;
      EXPECT_EQ(TextOf([&] { a->SetSize(100, false); }), why) << std::hex << c.flags;
    }
    EXPECT_EQ(CodeOf([&] { a->SetSize(0, false); }), c.truncate);
  }
  // A resident header opens resident, whatever its flags.
  PutResident(record, resizer::kAttrData, {1, 2, 3});
  record.Header()->attrFlags.Set(0xC001);
  EXPECT_NE(dynamic_cast<ResAttribute*>(Open(record.Header()).get()), nullptr);
  // Runs past the volume are damage.
  unsigned char bytes[88];
  PutNonresident(bytes, 0, 100);
  bytes[75] = 0x7F;  // LCN 0x7F00, beyond the volume's 6,144 clusters
  EXPECT_EQ(CodeOf([&] { Open(reinterpret_cast<resizer::NTFSAttrHeader*>(bytes)); }), File::kCorrupted);
}

TEST_F(NtfsAttribute, ResidentValuesReadAndWrite) {
  UseDefinitions();
  std::vector<unsigned char> value(20);
  for (unsigned int i = 0; i < value.size(); ++i) value[i] = static_cast<unsigned char>(0xA0 + i);
  PutResident(record, resizer::kAttrData, value);
  std::unique_ptr<Attribute> a = Open(record.Header());
  EXPECT_EQ(a->Size(), 20u);
  EXPECT_EQ(a->SizeOnDisk(), 24u);  // the record length past the value offset
  unsigned char out[200] = {};
  EXPECT_EQ(a->Read(5, 100, out), 15u);
  EXPECT_EQ(out[0], 0xA5);
  EXPECT_EQ(a->Read(20, 1, out), 0u);
  EXPECT_EQ(a->Read(0, 0, out), 0u);
  EXPECT_EQ(a->Read(0, 4, nullptr), 0u);

  // Ten bytes at 100 grow the value to 110; what lies between reads zero.
  const unsigned char ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  EXPECT_EQ(a->Write(100, 10, ten), 10u);
  EXPECT_EQ(a->Size(), 110u);
  EXPECT_EQ(record.Header()->attrLength.Get(), (kValueOffset + 110 + 7) & ~7u);
  std::memset(out, 0xEE, sizeof out);
  ASSERT_EQ(a->Read(0, 200, out), 110u);
  EXPECT_EQ(out[19], 0xB3);
  for (unsigned int i = 20; i < 100; ++i) ASSERT_EQ(out[i], 0) << i;
  EXPECT_EQ(out[109], 10);
  EXPECT_EQ(a->Write(0, 4, nullptr), 4u) << "no source writes zeros";
  ASSERT_EQ(a->Read(0, 4, out), 4u);
  EXPECT_EQ(Common::LoadLE32(out), 0u);
  EXPECT_GE(record.flushes, 2u);

  // Resident values have no sectors.
  EXPECT_EQ(CodeOf([&] { a->GetSector(0); }), File::kUnsupported);
  EXPECT_EQ(a->GetStartSector(), 0u);
  EXPECT_EQ(CodeOf([&] { a->ReadNoCache(1, 512, out); }), File::kReadError);
  EXPECT_EQ(CodeOf([&] { a->ReadSectors(0, 512, out, false); }), File::kUnsupported)
      << "the sector holding the end cannot be read";
  EXPECT_EQ(CodeOf([&] { a->WriteNoCache(0, 100, ten); }), File::kWriteError);
  ntfs::AllocationMap map;
  EXPECT_EQ(a->GetAllocationMap(10, 1000, map), 100u);
  EXPECT_EQ(map, (ntfs::AllocationMap{{10, 100}}));
  EXPECT_EQ(a->GetAllocationMap(111, 5, map), 0u);
  EXPECT_TRUE(map.empty());
  a->SetIndexed();
  EXPECT_EQ(Common::LoadLE16(record.bytes.data() + kAttrAt + 22), 1u);
}

TEST_F(NtfsAttribute, ResidentSizesFollowTheDefinitions) {
  PutResident(record, resizer::kAttrVolumeName, {'a', 0, 'b', 0, 'c', 0, 'd', 0});
  std::unique_ptr<Attribute> a = Open(record.Header());
  // Without definitions, no size changes.
  driver->SetAttrDefinitions(nullptr);
  EXPECT_EQ(CodeOf([&] { a->SetSize(20, false); }), File::kUnsupported);
  EXPECT_EQ(a->SetSize(8, false), 8u) << "an equal size asks nothing";
  UseDefinitions();
  EXPECT_EQ(a->SetSize(1, false), 2u) << "stops at the type's minimum";
  EXPECT_EQ(record.Header()->attrLength.Get(), 32u);
  EXPECT_EQ(a->SetSize(1000, false), 256u) << "stops at the type's maximum";
  EXPECT_EQ(a->SetSize(10, false), 10u);
  // A value that must stay resident and no longer fits: disk full, nothing
  // changed.
  record.maxAttribute = 200;
  const std::vector<unsigned char> before = record.bytes;
  EXPECT_EQ(CodeOf([&] { a->SetSize(250, false); }), File::kDiskFull);
  EXPECT_EQ(record.bytes, before);
  EXPECT_EQ(a->Size(), 10u);

  // A value already below the minimum is not grown by a shrink: the record
  // was not asked for room.
  FakeRecord short_record;
  PutResident(short_record, resizer::kAttrVolumeName, {'x'});
  std::unique_ptr<Attribute> small = Attribute::Create(*driver, short_record, FakeRecord::Functions(),
                                                       short_record.Header());
  EXPECT_EQ(small->SetSize(0, false), 1u);
  EXPECT_EQ(short_record.Header()->attrLength.Get(), 32u);
}

// The waits on the record's resize end: a no that moved nothing gives
// 0x40004 at once, a no after room was made is asked again, and a record
// that took the value out hands the call over.
TEST_F(NtfsAttribute, ResizeWaitsEnd) {
  UseDefinitions();
  PutResident(record, resizer::kAttrData, std::vector<unsigned char>(16, 7));
  std::unique_ptr<Attribute> a = Open(record.Header());

  record.resize = [](FakeRecord&, resizer::NTFSAttrHeader*, std::uint32_t, bool) { return false; };
  const std::vector<unsigned char> before = record.bytes;
  EXPECT_EQ(CodeOf([&] { a->SetSize(64, true); }), File::kDiskFull);
  EXPECT_EQ(record.resizeCalls, 1u);
  EXPECT_EQ(record.bytes, before);
  EXPECT_EQ(a->Size(), 16u);

  // Two noes that each moved something out of the way, then a yes.
  unsigned int noes = 0;
  record.resize = [&noes](FakeRecord& r, resizer::NTFSAttrHeader* h, std::uint32_t length, bool) {
    if (noes < 2) {
      r.bytes[900 + noes++] ^= 0xFF;  // room made elsewhere in the record
      return false;
    }
    return r.Resize(h, length);
  };
  EXPECT_EQ(a->SetSize(64, true), 64u);
  EXPECT_EQ(noes, 2u);

  // The record converts this very value and says no: the converted
  // attribute takes the call, and the object keeps answering through it.
  unsigned char moved[88];
  PutNonresident(moved, 0, 5000);
  record.resize = [&](FakeRecord&, resizer::NTFSAttrHeader*, std::uint32_t, bool) {
    a->Update(reinterpret_cast<resizer::NTFSAttrHeader*>(moved));
    return false;
  };
  EXPECT_EQ(a->SetSize(100, true), 100u) << "the non-resident attribute took the call";
  auto* resident = dynamic_cast<ResAttribute*>(a.get());
  ASSERT_NE(resident, nullptr);
  EXPECT_NE(dynamic_cast<ntfs::NonresAttribute*>(resident->Converted()), nullptr);
  EXPECT_EQ(a->Header(), reinterpret_cast<resizer::NTFSAttrHeader*>(moved));
  EXPECT_EQ(a->Size(), 100u);
  EXPECT_EQ(a->GetStartSector(), 256u * 8);
  // A moved resident header is simply taken over.
  PutResident(record, resizer::kAttrData, {1, 2});
  std::unique_ptr<Attribute> b = Open(record.Header());
  std::vector<unsigned char> elsewhere(record.bytes.begin() + kAttrAt, record.bytes.begin() + kAttrAt + 32);
  b->Update(reinterpret_cast<resizer::NTFSAttrHeader*>(elsewhere.data()));
  EXPECT_EQ(b->Header(), reinterpret_cast<resizer::NTFSAttrHeader*>(elsewhere.data()));
  EXPECT_EQ(b->Size(), 2u);
}

// A value that lies on the volume from `first` on, read straight from the
// image: the base services over an attribute whose sectors are known.
class OnDiskValue : public Attribute {
 public:
  OnDiskValue(ntfs::NTFSDriver& driver, FakeRecord& record, std::vector<unsigned char> image, std::uint64_t first,
              std::uint64_t size)
      : Attribute(driver, record, FakeRecord::Functions(), record.Header()),
        m_image(std::move(image)),
        m_first(first),
        m_size(size) {}
  std::uint64_t GetSector(std::uint64_t position) override {
    if (position >= m_size) throw Common::Error(COMMON_LOCATION, File::kEof, File::ErrorText(File::kEof));
    return m_first + position / SectorSize();
  }
  std::uint64_t GetStartSector() override { return m_first; }
  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override {
    if (position >= m_size) return 0;
    const std::uint64_t n = std::min(length, m_size - position);
    std::memcpy(buffer, m_image.data() + m_first * SectorSize() + position, n);
    ++reads;
    return n;
  }
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override {
    ++uncachedReads;
    return Read(position, length, buffer);
  }
  std::uint64_t Write(std::uint64_t, std::uint64_t, const void*) override { return 0; }
  std::uint64_t WriteNoCache(std::uint64_t, std::uint64_t, const void*) override { return 0; }
  std::uint64_t SetSize(std::uint64_t size, bool) override { return m_size = size; }
  std::uint64_t Size() override { return m_size; }
  std::uint64_t SizeOnDisk() override { return (m_size + SectorSize() - 1) / SectorSize() * SectorSize(); }
  resizer::NTFSAttrHeader* Header() override { return m_header; }
  void SetIndexed() override {}
  void Update(resizer::NTFSAttrHeader* header) override { m_header = header; }

  unsigned int reads = 0;
  unsigned int uncachedReads = 0;

 private:
  std::vector<unsigned char> m_image;
  std::uint64_t m_first;
  std::uint64_t m_size;
};

TEST_F(NtfsAttribute, WholeSectorReadsEndWithTheSectorHoldingTheEnd) {
  const NtfsDriverTest::Image volume(s_image);
  // A 1,000-byte value over the two sectors of MFT record 0.
  const std::uint64_t first = volume.boot.mftLcn.Get() * volume.cluster / 512;
  OnDiskValue value(*driver, record, volume.bytes, first, 1000);
  EXPECT_EQ(value.SectorSize(), 512u);
  EXPECT_EQ(value.ClusterSize(), 4096u);
  std::vector<unsigned char> out(1024, 0xEE);
  // The last sector: the value's bytes 512 to 999 and what follows them on
  // the disk in that sector.
  EXPECT_EQ(value.ReadSectors(512, 512, out.data(), false), 512u);
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + 512,
                         volume.bytes.begin() + static_cast<std::ptrdiff_t>((first + 1) * 512)));
  // Both sectors, read around the cache: 512 bytes read, one sector added.
  std::fill(out.begin(), out.end(), 0xEE);
  EXPECT_EQ(value.ReadSectors(0, 1024, out.data(), true), 1024u);
  EXPECT_EQ(value.uncachedReads, 1u);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), volume.bytes.begin() + static_cast<std::ptrdiff_t>(first * 512)));
  // Inside the value nothing is added.
  EXPECT_EQ(value.ReadSectors(0, 512, out.data(), false), 512u);
  // A value of whole sectors has no sector past its end.
  value.SetSize(1024, false);
  EXPECT_EQ(CodeOf([&] { value.ReadSectors(512, 1024, out.data(), false); }), File::kEof);
  // The whole value counts as data.
  ntfs::AllocationMap map;
  EXPECT_EQ(value.GetAllocationMap(0, ~0ull, map), 1024u);
  EXPECT_EQ(map, (ntfs::AllocationMap{{0, 1024}}));
}

class AllowWrites : public ntfs::WritePreparation {
 public:
  void Prepare(ntfs::NTFSDriver&) override {}
};

// A plain value of 16 clusters whose first 4 are a hole (no clusters),
// the other 12 at LCN 256.
void PutHoleFirst(unsigned char* out) {
  PutNonresident(out, 0, 16 * 4096);
  const unsigned char pairs[] = {0x01, 0x04, 0x21, 0x0C, 0x00, 0x01, 0x00};
  std::memcpy(out + 72, pairs, sizeof pairs);
}

TEST_F(NtfsAttribute, HolesReadAsZerosAndAreNeverWritten) {
  unsigned char bytes[88];
  PutHoleFirst(bytes);
  std::unique_ptr<Attribute> a = Open(reinterpret_cast<resizer::NTFSAttrHeader*>(bytes));
  ASSERT_NE(dynamic_cast<ntfs::NonresAttribute*>(a.get()), nullptr);
  const std::vector<unsigned char> onDisk = Testing::ReadFile(s_image, 256 * 4096, 100);
  std::vector<unsigned char> out(4 * 4096 + 100, 0xEE);
  EXPECT_EQ(a->Read(0, out.size(), out.data()), out.size());
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 4 * 4096, [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), out.begin() + 4 * 4096));
  out.assign(4 * 4096 + 512, 0xEE);
  EXPECT_EQ(a->ReadNoCache(0, out.size(), out.data()), out.size());
  EXPECT_TRUE(std::all_of(out.begin(), out.begin() + 4 * 4096, [](unsigned char b) { return b == 0; }));
  EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), out.begin() + 4 * 4096));
  // A hole has no sector; the first sector is the first run's that has one.
  EXPECT_EQ(CodeOf([&] { a->GetSector(100); }), File::kUnsupported);
  EXPECT_EQ(a->GetSector(4 * 4096 + 512), 256u * 8 + 1);
  EXPECT_EQ(a->GetStartSector(), 256u * 8);
  // Writes into the hole, or across its end, are refused before anything
  // changes.
  driver->SetWritePreparation(std::make_unique<AllowWrites>());
  const std::vector<unsigned char> before(bytes, bytes + sizeof bytes);
  const std::vector<unsigned char> data(64, 0x77);
  EXPECT_EQ(CodeOf([&] { a->Write(100, data.size(), data.data()); }), File::kUnsupported);
  EXPECT_EQ(CodeOf([&] { a->Write(4 * 4096 - 10, data.size(), data.data()); }), File::kUnsupported);
  alignas(512) static unsigned char sectors[1024];
  EXPECT_EQ(CodeOf([&] { a->WriteNoCache(3 * 4096 + 512, sizeof sectors, sectors); }), File::kUnsupported);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof bytes), before);
  EXPECT_FALSE(driver->RestartAreasCleared()) << "nothing reached the write gate";
  driver.reset();
  EXPECT_EQ(Testing::ReadFile(s_image, 256 * 4096, 100), onDisk);
}

// Growth takes clusters first; a record that can give no more room (and
// changes nothing) ends the wait with 0x40004, and the clusters go back.
TEST_F(NtfsAttribute, AGrowthTheRecordCannotHoldGivesItsClustersBack) {
  driver->SetWritePreparation(std::make_unique<AllowWrites>());
  unsigned char bytes[88];
  PutNonresident(bytes, 0, 16 * 4096);
  std::unique_ptr<Attribute> a = Open(reinterpret_cast<resizer::NTFSAttrHeader*>(bytes));
  record.maxAttribute = 960;
  record.resize = [](FakeRecord&, resizer::NTFSAttrHeader*, std::uint32_t, bool) { return false; };
  ntfs::ClusterAllocator& clusters = driver->GetClusterAllocator();
  const std::uint64_t free = clusters.Available();
  const std::vector<unsigned char> before(bytes, bytes + sizeof bytes);
  EXPECT_EQ(CodeOf([&] { a->SetSize(40 * 4096, true); }), File::kDiskFull);
  EXPECT_EQ(record.resizeCalls, 1u);
  EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + sizeof bytes), before);
  EXPECT_EQ(clusters.Available(), free);
  EXPECT_EQ(a->Size(), 16u * 4096);
}

}  // namespace
