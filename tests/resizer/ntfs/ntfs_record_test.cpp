#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "resizer/ntfs/ntfs_processor.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/ntfs/ntfs_test_records.h"

namespace ntfs_record_test {

using NtfsTest::ListEntry;
using NtfsTest::MemoryVolume;
using NtfsTest::RecordBytes;
using resizer::NTFSAttrHeader;
using resizer::NTFSProcessor;
using FileRecord = resizer::NTFSProcessor::FileRecord;

const std::vector<unsigned char> kStandard(48, 0x11);

// A typical small file: $STANDARD_INFORMATION, $FILE_NAME and a resident
// $DATA "x".
RecordBytes SmallFile(unsigned short flags = resizer::kRecordInUse) {
  RecordBytes r(1024, flags, 3);
  r.Resident(resizer::kAttrStandardInformation, kStandard);
  r.Resident(resizer::kAttrFileName, std::vector<unsigned char>(74, 0x22));
  r.Resident(resizer::kAttrData, {'x'}, nullptr, 2);
  r.End();
  return r;
}

enum class Outcome { Loads, NoMagic, Corrupt };

Outcome TryLoad(NTFSProcessor& volume, const std::vector<unsigned char>& disk) {
  FileRecord record(volume);
  try {
    record.Load(20, disk.data());
  } catch (const NTFSProcessor::NoFileRecordMagic&) {
    EXPECT_FALSE(record.IsLoaded());
    return Outcome::NoMagic;
  } catch (const resizer::CorruptFileRecord& e) {
    EXPECT_EQ(e.GetCode(), 0x70019u);
    EXPECT_FALSE(record.IsLoaded());
    return Outcome::Corrupt;
  }
  EXPECT_TRUE(record.IsLoaded());
  return Outcome::Loads;
}

class NtfsRecord : public ::testing::Test {
 protected:
  NtfsRecord() { volume.SetGeometry(512, 8, 1 << 20, 2, 1000); }
  NTFSProcessor volume;
};

TEST_F(NtfsRecord, LoadAcceptance) {
  struct Case {
    const char* what;
    unsigned short flags;
    void (*damage)(std::vector<unsigned char>& disk);
    Outcome outcome;
  };
  const Case cases[] = {
      {"in use, intact", 1, [](std::vector<unsigned char>&) {}, Outcome::Loads},
      {"in use, bad update sequence number", 1, [](std::vector<unsigned char>& d) { d[1022] ^= 1; },
       Outcome::Corrupt},
      {"free, bad update sequence number", 0, [](std::vector<unsigned char>& d) { d[510] ^= 1; },
       Outcome::NoMagic},
      {"free, garbage attributes", 0, [](std::vector<unsigned char>& d) { Common::StoreLE32(&d[0x3C], 5000); },
       Outcome::Loads},
      {"no FILE magic", 1, [](std::vector<unsigned char>& d) { d[0] = 'B'; }, Outcome::NoMagic},
      {"free, no FILE magic", 0, [](std::vector<unsigned char>& d) { d[3] = 0; }, Outcome::NoMagic},
      {"bytes allocated", 1, [](std::vector<unsigned char>& d) { Common::StoreLE32(&d[0x1C], 4096); },
       Outcome::Corrupt},
      {"update sequence count", 1, [](std::vector<unsigned char>& d) { Common::StoreLE16(&d[6], 2); },
       Outcome::Corrupt},
      {"bytes in use past the record", 1, [](std::vector<unsigned char>& d) { Common::StoreLE32(&d[0x18], 1032); },
       Outcome::Corrupt},
      {"first attribute inside the array", 1, [](std::vector<unsigned char>& d) { Common::StoreLE16(&d[0x14], 0x34); },
       Outcome::Corrupt},
      {"attribute longer than its record", 1,
       [](std::vector<unsigned char>& d) { Common::StoreLE32(&d[0x3C], 0x1000); }, Outcome::Corrupt},
      {"attribute of length 0", 1, [](std::vector<unsigned char>& d) { Common::StoreLE32(&d[0x3C], 0); },
       Outcome::Corrupt},
      {"value past its attribute", 1, [](std::vector<unsigned char>& d) { Common::StoreLE32(&d[0x38 + 0x10], 49); },
       Outcome::Corrupt},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> disk = SmallFile(c.flags).Disk();
    c.damage(disk);
    EXPECT_EQ(TryLoad(volume, disk), c.outcome) << c.what;
  }
}

TEST_F(NtfsRecord, EndMarkerSlackAndTypeOrder) {
  for (unsigned int slack = 0; slack <= 6; ++slack) {
    RecordBytes r(1024, 1, 3);
    r.Resident(resizer::kAttrStandardInformation, kStandard);
    r.End(slack);
    EXPECT_EQ(TryLoad(volume, r.Disk()), slack <= 4 ? Outcome::Loads : Outcome::Corrupt) << slack;
  }
  RecordBytes twice(1024, 1, 3);
  twice.Resident(resizer::kAttrFileName, {1, 2});
  twice.Resident(resizer::kAttrFileName, {3, 4});
  twice.End();
  EXPECT_EQ(TryLoad(volume, twice.Disk()), Outcome::Loads);
  RecordBytes reversed(1024, 1, 3);
  reversed.Resident(resizer::kAttrData, {1});
  reversed.Resident(resizer::kAttrFileName, {3, 4});
  reversed.End();
  EXPECT_EQ(TryLoad(volume, reversed.Disk()), Outcome::Corrupt);
}

TEST_F(NtfsRecord, AttributeHeaderChecks) {
  struct Case {
    const char* what;
    RecordBytes::Nonres n;
    bool loads;
  };
  const Case cases[] = {
      {"plain extent", {0, 7, 8 * 4096, 30000, 30000, 0, 0}, true},
      {"first VCN above the last", {9, 7, 0, 0, 0, 0, 0}, false},
      {"initialized above allocated", {0, 7, 4096, 4096, 8192, 0, 0}, false},
      {"later extent, sizes unchecked", {8, 9, 0, 0, 1, 0, 0}, true},
      {"sparse first extent", {0, 7, 8 * 4096, 8 * 4096, 0, 0x8000, 0}, true},
  };
  for (const Case& c : cases) {
    RecordBytes r(1024, 1, 3);
    r.Resident(resizer::kAttrStandardInformation, kStandard);
    r.NonResident(resizer::kAttrData, c.n, {0x11, 0x08, 0x20});
    r.End();
    EXPECT_EQ(TryLoad(volume, r.Disk()), c.loads ? Outcome::Loads : Outcome::Corrupt) << c.what;
  }
  // Header fields against the attribute's own length.
  RecordBytes r(1024, 1, 3);
  r.Resident(resizer::kAttrStandardInformation, kStandard);
  const unsigned int at = r.NonResident(resizer::kAttrData, {0, 7, 8 * 4096, 100, 100, 0, 0}, {0x11, 0x08, 0x20},
                                        u"stream");
  r.End();
  EXPECT_EQ(TryLoad(volume, r.Disk()), Outcome::Loads);
  const struct {
    const char* what;
    unsigned int offset;
    unsigned int width;
    unsigned long long value;
  } damage[] = {
      {"runs offset at the length", 0x20, 2, 0x58},
      {"runs offset inside the header", 0x20, 2, 60},
      {"name inside the header", 0x0A, 2, 60},
      {"name over the runs", 0x0A, 2, 0x48},
      {"compressed flag without the larger header", 0x0C, 2, 0x0001},
  };
  for (const auto& d : damage) {
    std::vector<unsigned char> bytes = r.Disk();
    unsigned char* p = &bytes[at + d.offset];
    if (d.width == 2) Common::StoreLE16(p, static_cast<unsigned short>(d.value));
    EXPECT_EQ(TryLoad(volume, bytes), Outcome::Corrupt) << d.what;
  }
}

TEST_F(NtfsRecord, FailedLoadLeavesNothingLoaded) {
  FileRecord record(volume);
  const std::vector<unsigned char> good = SmallFile().Disk();
  record.Load(20, good.data());
  EXPECT_TRUE(record.IsLoaded());
  std::vector<unsigned char> bad = good;
  bad[510] ^= 1;
  EXPECT_THROW(record.Load(21, bad.data()), resizer::CorruptFileRecord);
  EXPECT_INTERNAL(record.Attributes(), "Internal error: attempt to read non-initialized file record");
  EXPECT_INTERNAL(record.Save(nullptr), "Internal error: attempt to save invalid record");
  // Loading the loaded record again copies nothing.
  record.Load(20, good.data());
  record.Load(20, bad.data());
  EXPECT_TRUE(record.IsLoaded());
}

TEST_F(NtfsRecord, CreateSequenceNumbersAndLayout) {
  const struct {
    unsigned long long number;
    unsigned short sequence;
  } cases[] = {{0, 1}, {65536, 1}, {17, 17}, {65535, 65535}, {65537, 1}};
  for (const auto& c : cases) {
    FileRecord record(volume);
    record.Create(c.number);
    EXPECT_EQ(record.Header().sequenceNumber.Get(), c.sequence) << c.number;
  }
  for (unsigned int sectorSize : {512u, 4096u}) {
    NTFSProcessor v;
    v.SetGeometry(sectorSize, 1, 1000, sectorSize == 512 ? 2 : 1, 100);
    FileRecord record(v);
    record.Create(33);
    const auto& h = record.Header();
    const unsigned int expectedCount = sectorSize == 512 ? 3 : 9;
    const unsigned int expectedFirst = sectorSize == 512 ? 48 : 64;
    EXPECT_EQ(h.header.usaOffset.Get(), 42);
    EXPECT_EQ(h.header.usaCount.Get(), expectedCount);
    EXPECT_EQ(h.attrOffset.Get(), expectedFirst);
    EXPECT_EQ(h.bytesInUse.Get(), expectedFirst + 8);
    EXPECT_EQ(h.bytesAllocated.Get(), record.Size());
    EXPECT_EQ(h.nextAttrId.Get(), 1);
    EXPECT_EQ(h.recordFlags.Get(), resizer::kRecordInUse);
    EXPECT_EQ(h.recordNumber.Get(), 33u);
    EXPECT_EQ(record.Attributes()->attrType.Get(), resizer::kAttrEnd);
    // What Save writes, Load takes back.
    std::vector<unsigned char> image(record.Size());
    record.Save(image.data());
    EXPECT_EQ(Common::LoadLE16(&image[42]), 1) << "the first write numbers the sequence 1";
    FileRecord again(v);
    again.Load(33, image.data());
    EXPECT_EQ(std::memcmp(again.Data(), record.Data(), record.Size()), 0);
  }
  // A template gives its header only.
  FileRecord source(volume);
  const auto disk = SmallFile().Disk();
  source.Load(20, disk.data());
  FileRecord copy(volume);
  copy.Create(99, &source.Header());
  EXPECT_EQ(copy.Header().sequenceNumber.Get(), 3);
  EXPECT_EQ(copy.Header().attrOffset.Get(), 0x38);
  EXPECT_EQ(copy.Header().bytesInUse.Get(), 0x38u + 8);
  EXPECT_EQ(copy.Header().recordNumber.Get(), 99u);
  EXPECT_EQ(copy.Attributes()->attrType.Get(), resizer::kAttrEnd);
}

TEST_F(NtfsRecord, ResizeAttribute) {
  FileRecord record(volume);
  RecordBytes r(1024, 1, 3);
  r.Resident(resizer::kAttrStandardInformation, kStandard);  // 72 bytes
  r.Resident(resizer::kAttrData, std::vector<unsigned char>(16, 0x33), nullptr, 5);
  r.End();
  const auto disk = r.Disk();
  record.Load(20, disk.data());
  const unsigned int inUse = record.Header().bytesInUse.Get();
  NTFSAttrHeader* first = record.Attributes();
  ASSERT_EQ(first->attrLength.Get(), 72u);

  EXPECT_EQ(record.ResizeAttribute(first, 70, false), first);
  EXPECT_EQ(first->attrLength.Get(), 72u) << "70 fits in 72";
  EXPECT_EQ(record.Header().bytesInUse.Get(), inUse);

  record.ResizeAttribute(first, 73, false);
  EXPECT_EQ(first->attrLength.Get(), 80u);
  EXPECT_EQ(record.Header().bytesInUse.Get(), inUse + 8);
  const unsigned char* gap = reinterpret_cast<unsigned char*>(first) + 72;
  for (int i = 0; i < 8; ++i) EXPECT_EQ(gap[i], 0) << "the opened gap is zeroed";
  NTFSAttrHeader* second = NTFSProcessor::FileRecord::Next(first);
  EXPECT_EQ(second->attrType.Get(), resizer::kAttrData);
  EXPECT_EQ(second->attrId.Get(), 5);

  record.ResizeAttribute(first, 0, false);
  EXPECT_EQ(first->attrType.Get(), resizer::kAttrData) << "the second attribute moved up";
  EXPECT_EQ(first->attrLength.Get(), 40u);
  EXPECT_EQ(record.Header().bytesInUse.Get(), inUse - 72);

  // Inserting opens a zeroed attribute in front.
  NTFSAttrHeader* opened = record.ResizeAttribute(first, 30, true);
  EXPECT_EQ(opened->attrLength.Get(), 32u);
  EXPECT_EQ(NTFSProcessor::FileRecord::Next(opened)->attrType.Get(), resizer::kAttrData);
  EXPECT_EQ(record.Header().bytesInUse.Get(), inUse - 72 + 32);
}

TEST_F(NtfsRecord, GrowingPastTheRecord) {
  const auto disk = SmallFile().Disk();
  FileRecord fixed(volume);
  fixed.Load(20, disk.data());
  std::vector<unsigned char> before(fixed.Data(), fixed.Data() + fixed.Size());
  NTFSAttrHeader* first = fixed.Attributes();
  EXPECT_THROW(fixed.ResizeAttribute(first, 2000, false), NTFSProcessor::FullCopyingRequired);
  EXPECT_EQ(std::memcmp(before.data(), fixed.Data(), before.size()), 0) << "a refused edit changes nothing";

  FileRecord expandable(volume, true);
  expandable.Load(20, disk.data());
  NTFSAttrHeader* grown = expandable.ResizeAttribute(expandable.Attributes(), 2000, false);
  EXPECT_EQ(grown->attrLength.Get(), 2000u);
  EXPECT_GT(expandable.Capacity(), 1024u);
  EXPECT_EQ(NTFSProcessor::FileRecord::Next(grown)->attrType.Get(), resizer::kAttrFileName);
  EXPECT_EQ(expandable.Header().bytesAllocated.Get(), 1024u);
  std::vector<unsigned char> image(1024);
  EXPECT_INTERNAL(expandable.Save(image.data()), "Internal error: attempt to save expanded record");
  // Shrunk back, it can be saved again.
  expandable.ResizeAttribute(grown, 72, false);
  expandable.Save(image.data());
  EXPECT_EQ(TryLoad(volume, image), Outcome::Loads);
}

TEST_F(NtfsRecord, FindAttrAndReferences) {
  RecordBytes r(1024, 1, 3);
  r.Resident(resizer::kAttrStandardInformation, kStandard, nullptr, 0);
  r.NonResident(resizer::kAttrData, {0, 7, 8 * 4096, 100, 100, 0, 1}, {0x11, 0x08, 0x20});
  r.NonResident(resizer::kAttrData, {8, 9, 0, 0, 0, 0, 1}, {0x11, 0x02, 0x30});
  r.Resident(resizer::kAttrData, {1, 2}, u"Zone.Identifier", 4);
  r.End();
  const auto disk = r.Disk();
  FileRecord record(volume);
  record.Load(20, disk.data());
  EXPECT_NE(record.FindAttr(resizer::kAttrData, 0), nullptr);
  NTFSAttrHeader* second = record.FindAttr(resizer::kAttrData, 8);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(resizer::ExtentVcn(*second), 8u);
  EXPECT_EQ(record.FindAttr(resizer::kAttrData, 4), nullptr);
  NTFSAttrHeader* named = record.FindAttr(resizer::kAttrData, 0, u"zone.identifier", 15);
  ASSERT_NE(named, nullptr);
  EXPECT_EQ(named->attrId.Get(), 4);
  EXPECT_EQ(record.FindAttr(resizer::kAttrFileName, 0), nullptr);
  EXPECT_INTERNAL(record.FindAttr(resizer::kAttrEnd, 0),
                  "Internal error: invalid attribute type in FileRecord::FindAttr");

  resizer::NTFSFileReference ref;
  resizer::Set(ref, 20, 3);
  record.CheckFileRef(ref);
  resizer::Set(ref, 20, 4);
  EXPECT_THROW(record.CheckFileRef(ref), resizer::InvalidFileReference);
  resizer::Set(ref, 21, 3);
  EXPECT_THROW(record.CheckFileRef(ref), resizer::InvalidFileReference);
  EXPECT_EQ(record.BaseRecord(), 20u);

  // By list entry: the attribute id decides between the extents.
  const auto entry = ListEntry(resizer::kAttrData, 8, 20, 3, 1);
  EXPECT_EQ(record.FindAttr(*reinterpret_cast<const resizer::NTFSAttrListRecord*>(entry.data())), second);
  const auto wrongId = ListEntry(resizer::kAttrData, 8, 20, 3, 2);
  EXPECT_EQ(record.FindAttr(*reinterpret_cast<const resizer::NTFSAttrListRecord*>(wrongId.data())), nullptr);
  const auto endType = ListEntry(resizer::kAttrEnd, 0, 20, 3, 1);
  EXPECT_THROW(record.FindAttr(*reinterpret_cast<const resizer::NTFSAttrListRecord*>(endType.data())),
               resizer::CorruptAttributeList);

  RecordBytes unused = SmallFile(0);
  FileRecord free(volume);
  const auto freeDisk = unused.Disk();
  free.Load(21, freeDisk.data());
  EXPECT_INTERNAL(free.BaseRecord(), "Internal error: FileRecord::BaseRecord called for unused record");
  EXPECT_INTERNAL(free.Attributes(), "Internal error: FileRecord::Atributes called for unused record");
}

TEST(NtfsFileList, SortedReferences) {
  NTFSProcessor::FileList list;
  resizer::NTFSFileReference ref;
  resizer::Set(ref, 5, 1);
  EXPECT_FALSE(list.Find(ref));
  for (unsigned long long n : {40ull, 7ull, 0x1000000000ull, 16ull}) {
    resizer::Set(ref, n, static_cast<unsigned short>(n));
    list.Insert(ref);
  }
  list.Sort();
  EXPECT_EQ(resizer::Get(list.Get(0)), 7u);
  EXPECT_EQ(resizer::Get(list.Get(3)), 0x1000000000ull);
  EXPECT_INTERNAL(list.Get(4), "Internal error: invalid index");
  resizer::Set(ref, 16, 16);
  EXPECT_TRUE(list.Find(ref));
  resizer::Set(ref, 17, 17);
  EXPECT_FALSE(list.Find(ref));
  resizer::Set(ref, 16, 15);
  EXPECT_THROW(list.Find(ref), resizer::InvalidFileReference);
}

// ---- Files and attribute lists over a volume in memory ---------------------

class NtfsFile : public ::testing::Test {
 protected:
  // Record 30: $STANDARD_INFORMATION and the list; $DATA in record 31.
  void PutListedFile(const std::vector<unsigned char>& list) {
    RecordBytes base(1024, 1, 7);
    base.Resident(resizer::kAttrStandardInformation, kStandard, nullptr, 0);
    base.Resident(resizer::kAttrAttributeList, list, nullptr, 1);
    base.End();
    volume.PutRecord(30, base.Disk());
    RecordBytes extension(1024, 1, 2);
    extension.SetBase(30, 7);
    extension.NonResident(resizer::kAttrData, {0, 15, 16 * 512, 8000, 8000, 0, 0}, {0x21, 0x10, 0x00, 0x08});
    extension.NonResident(resizer::kAttrData, {16, 19, 0, 0, 0, 0, 3}, {0x21, 0x04, 0x00, 0x09});
    extension.End();
    volume.PutRecord(31, extension.Disk());
  }
  static std::vector<unsigned char> StandardList() {
    std::vector<unsigned char> list;
    for (const auto& e : {ListEntry(resizer::kAttrStandardInformation, 0, 30, 7, 0),
                          ListEntry(resizer::kAttrAttributeList, 0, 30, 7, 1),
                          ListEntry(resizer::kAttrData, 0, 31, 2, 0), ListEntry(resizer::kAttrData, 16, 31, 2, 3)})
      list.insert(list.end(), e.begin(), e.end());
    return list;
  }

  MemoryVolume volume;
};

TEST_F(NtfsFile, ResidentListFindsExtentsInOtherRecords) {
  PutListedFile(StandardList());
  FileRecord base(volume);
  base.Load(30);
  NTFSProcessor::File file(base);
  ASSERT_TRUE(file.HasList());
  EXPECT_EQ(file.ListSectors(), 0u) << "a resident list is never rewritten";
  NTFSProcessor::FileRecord* holder = nullptr;
  NTFSAttrHeader* data = file.FindAttr(holder, resizer::kAttrData, 16);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(holder, &file.Extension());
  EXPECT_EQ(holder->Number(), 31u);
  EXPECT_EQ(data->attrId.Get(), 3);
  NTFSAttrHeader* info = file.FindAttr(holder, resizer::kAttrStandardInformation, 0);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(holder, &base);
  EXPECT_EQ(file.FindAttr(holder, resizer::kAttrData, 8), nullptr);
  EXPECT_EQ(file.FindAttr(holder, resizer::kAttrFileName, 0), nullptr);
  NTFSAttrHeader* list = file.FindAttr(holder, resizer::kAttrAttributeList, 0);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(holder, &base);
}

TEST_F(NtfsFile, BadListsAndReferences) {
  // An entry naming an extent its record does not hold.
  auto list = StandardList();
  Common::StoreLE16(&list[list.size() - 32 + 24], 9);
  PutListedFile(list);
  {
    FileRecord base(volume);
    base.Load(30);
    NTFSProcessor::File file(base);
    NTFSProcessor::FileRecord* holder = nullptr;
    EXPECT_THROW(file.FindAttr(holder, resizer::kAttrData, 16), resizer::CorruptAttributeList);
  }
  const struct {
    const char* what;
    void (*damage)(std::vector<unsigned char>&);
    unsigned int code;
    const char* names;  // the record and what was found in it
  } cases[] = {
      {"entry shorter than 26", [](std::vector<unsigned char>& l) { Common::StoreLE16(&l[4], 24); }, 0x7001B,
       "MFT record 30: an attribute list entry of 24 bytes at byte 0"},
      {"entry past the list", [](std::vector<unsigned char>& l) { Common::StoreLE16(&l[4], 0x400); }, 0x7001B,
       "MFT record 30: an attribute list entry of 1024 bytes at byte 0"},
      {"name offset inside the header", [](std::vector<unsigned char>& l) { l[7] = 20; }, 0x7001B,
       "MFT record 30: an attribute list entry's name outside it at byte 0"},
      {"name past the entry", [](std::vector<unsigned char>& l) { l[6] = 4; }, 0x7001B,
       "MFT record 30: an attribute list entry's name outside it at byte 0"},
      {"record beyond the MFT", [](std::vector<unsigned char>& l) { l[16 + 32 * 2] = 64; }, 0x7001B,
       "MFT record 30: an attribute list entry names record 64 of 64"},
      {"types out of order", [](std::vector<unsigned char>& l) { Common::StoreLE32(&l[0], 0x90); }, 0x7001B,
       "MFT record 30: attribute list entry 0x20 at byte 32 is out of order"},
      {"base record's other sequence", [](std::vector<unsigned char>& l) { l[22] = 8; }, 0x7001A,
       "Invalid file reference"},
      {"entries not filling the list", [](std::vector<unsigned char>& l) { l.resize(l.size() + 8); }, 0x7001B,
       "MFT record 30: a cut attribute list entry at byte 128"},
  };
  for (const auto& c : cases) {
    auto damaged = StandardList();
    c.damage(damaged);
    PutListedFile(damaged);
    FileRecord base(volume);
    base.Load(30);
    try {
      NTFSProcessor::File file(base);
      ADD_FAILURE() << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code) << c.what;
      EXPECT_NE(ResizerTest::TextOf(e).find(c.names), std::string::npos) << c.what << ": " << ResizerTest::TextOf(e);
    }
  }
  // A file is made over a base record in use only.
  PutListedFile(StandardList());
  FileRecord extension(volume);
  extension.Load(31);
  EXPECT_THROW(NTFSProcessor::File{extension}, resizer::InvalidFileReference);
  FileRecord unloaded(volume);
  EXPECT_INTERNAL(NTFSProcessor::File{unloaded}, "Internal error: attempt to read non-initialized file record");
}

TEST_F(NtfsFile, NonResidentList) {
  // The list at clusters 600.. of the volume, record 30 naming it.
  const auto list = StandardList();
  auto writeBase = [&](const RecordBytes::Nonres& n, const std::vector<unsigned char>& runs) {
    RecordBytes base(1024, 1, 7);
    base.Resident(resizer::kAttrStandardInformation, kStandard, nullptr, 0);
    base.NonResident(resizer::kAttrAttributeList, n, runs);
    base.End();
    volume.PutRecord(30, base.Disk());
  };
  PutListedFile(list);
  std::memcpy(volume.Sector(600), list.data(), list.size());
  const unsigned long long size = list.size();
  writeBase({0, 0, 512, size, size, 0, 1}, {0x21, 0x01, 0x58, 0x02});
  try {
    FileRecord base(volume);
    base.Load(30);
    NTFSProcessor::File file(base);
    EXPECT_EQ(file.ListLength(), size);
    EXPECT_EQ(file.ListSectors(), 1u) << "an entry at VCN 16 marks the list for rewriting";
    NTFSProcessor::FileRecord* holder = nullptr;
    EXPECT_NE(file.FindAttr(holder, resizer::kAttrData, 16), nullptr);
  } catch (const Common::Error& e) {
    ADD_FAILURE() << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  }
  const struct {
    const char* what;
    RecordBytes::Nonres n;
    std::vector<unsigned char> runs;
    unsigned int code;
  } cases[] = {
      {"data size 0", {0, 0, 512, 0, 0, 0, 1}, {0x21, 0x01, 0x58, 0x02}, 0x7001B},
      {"compressed", {0, 0, 512, size, size, 1, 1}, {0x21, 0x01, 0x58, 0x02}, 0x7001B},
      {"sparse run", {0, 0, 512, size, size, 0, 1}, {0x01, 0x01}, 0x7001B},
      {"data size above allocated", {0, 0, 512, 513, 0, 0, 1}, {0x21, 0x01, 0x58, 0x02}, 0x7001B},
      // 2 GiB claimed over one cluster: refused before anything is allocated.
      {"2 GiB over one cluster", {0, 0, 0x80000000ull, 0x80000000ull, 0, 0, 1}, {0x21, 0x01, 0x58, 0x02},
       0x7001B},
      {"above 2 GiB", {0, 0, 0x80000001ull, 0x80000001ull, 0, 0, 1}, {0x21, 0x01, 0x58, 0x02}, 0x7001B},
      {"run off the volume", {0, 0, 512, size, size, 0, 1}, {0x21, 0x01, 0x00, 0x10}, 0x7001C},
  };
  for (const auto& c : cases) {
    writeBase(c.n, c.runs);
    FileRecord base(volume);
    try {
      base.Load(30);
      NTFSProcessor::File file(base);
      ADD_FAILURE() << c.what;
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.code) << c.what << ": " << ResizerTest::TextOf(e);
    }
  }
}

TEST_F(NtfsFile, UpdateAttributeListRescalesAndWritesThroughTheDestination) {
  // A non-resident list at cluster 600 of both volumes.
  auto list = StandardList();
  PutListedFile(list);
  RecordBytes base(1024, 1, 7);
  base.Resident(resizer::kAttrStandardInformation, kStandard, nullptr, 0);
  base.NonResident(resizer::kAttrAttributeList, {0, 0, 512, list.size(), list.size(), 0, 1}, {0x21, 0x01, 0x58, 0x02});
  base.End();
  volume.PutRecord(30, base.Disk());
  std::memcpy(volume.Sector(600), list.data(), list.size());
  MemoryVolume destination;
  FileRecord record(volume);
  record.Load(30);
  NTFSProcessor::File file(record);
  ASSERT_EQ(file.ListSectors(), 1u);
  // Clusters four times larger: VCN 16 becomes 4, VCN 0 stays.
  volume.SetRedirect(&destination, false);
  volume.SetClusterFactors(1, 4);
  volume.UpdateAttributeList(file);
  const unsigned char* written = destination.Sector(600);
  EXPECT_EQ(Common::LoadLE64(written + 3 * 32 + 8), 4u);
  EXPECT_EQ(Common::LoadLE64(written + 2 * 32 + 8), 0u);
  EXPECT_EQ(Common::LoadLE32(written), resizer::kAttrStandardInformation);
  EXPECT_EQ(Common::LoadLE64(volume.Sector(600) + 3 * 32 + 8), 16u) << "the source stays as it was";
  // Shrinking by 3 (as a ratio of 3 to 1 never occurs, any factor scales).
  volume.SetClusterFactors(3, 1);
  volume.UpdateAttributeList(file);
  EXPECT_EQ(Common::LoadLE64(written + 3 * 32 + 8), 12u);

  // While redirected, the list is read from the destination.
  destination.PutRecord(30, base.Disk());
  std::memcpy(destination.Sector(600), list.data(), list.size());
  Common::StoreLE64(destination.Sector(600) + 3 * 32 + 8, 20);
  volume.SetRedirect(&destination, true);
  FileRecord redirected(volume);
  redirected.Load(30);
  NTFSProcessor::File moved(redirected);
  EXPECT_NE(moved.FindAttrListRecord(resizer::kAttrData, 20), nullptr);
  EXPECT_EQ(moved.FindAttrListRecord(resizer::kAttrData, 16), nullptr);

  // A list without sectors to rewrite is left alone.
  volume.SetRedirect(nullptr, false);
  PutListedFile(StandardList());
  FileRecord resident(volume);
  resident.Load(30);
  NTFSProcessor::File unchanged(resident);
  std::memset(destination.Sector(600), 0xEE, 512);
  volume.UpdateAttributeList(unchanged);
  EXPECT_EQ(destination.Sector(600)[0], 0xEE);
}

TEST_F(NtfsFile, EnumAttrsVisitsEveryExtent) {
  struct Visitor : MemoryVolume {
    void Visit(NTFSAttrHeader* attr, File*) { vcns.push_back(resizer::ExtentVcn(*attr)); }
    std::vector<unsigned long long> vcns;
  };
  Visitor v;
  RecordBytes base(1024, 1, 7);
  base.Resident(resizer::kAttrStandardInformation, kStandard, nullptr, 0);
  base.Resident(resizer::kAttrAttributeList, StandardList(), nullptr, 1);
  base.End();
  v.PutRecord(30, base.Disk());
  RecordBytes extension(1024, 1, 2);
  extension.SetBase(30, 7);
  extension.NonResident(resizer::kAttrData, {0, 15, 16 * 512, 8000, 8000, 0, 0}, {0x21, 0x10, 0x00, 0x08});
  extension.NonResident(resizer::kAttrData, {16, 19, 0, 0, 0, 0, 3}, {0x21, 0x04, 0x00, 0x09});
  extension.End();
  v.PutRecord(31, extension.Disk());
  FileRecord record(v);
  record.Load(30);
  NTFSProcessor::File file(record);
  file.EnumAttrs(resizer::kAttrData, static_cast<void (NTFSProcessor::*)(NTFSAttrHeader*, NTFSProcessor::File*)>(
                                         &Visitor::Visit));
  EXPECT_EQ(v.vcns, (std::vector<unsigned long long>{0, 16}));
  EXPECT_INTERNAL(file.EnumAttrs(resizer::kAttrEnd, nullptr), "Internal error: invalid attribute type in EnumAttrs");
}

TEST_F(NtfsFile, RecordIoThroughTheMft) {
  volume.SetMirror(50, 4);
  FileRecord record(volume);
  record.Create(2);
  record.Save();
  EXPECT_EQ(std::memcmp(volume.Sector(MemoryVolume::kMftLcn + 4), volume.Sector(50 + 4), 1024), 0)
      << "a record of the mirror's range goes to both copies";
  EXPECT_EQ(Common::LoadLE32(volume.Sector(50 + 4)), resizer::kNTFSFileMagic);
  FileRecord other(volume);
  other.Create(4);
  other.Save();
  EXPECT_EQ(Common::LoadLE32(volume.Sector(50 + 8)), 0u);
  FileRecord beyond(volume);
  EXPECT_THROW(beyond.Load(64), resizer::InvalidFileReference);
  // Redirected, the destination's MFT serves.
  MemoryVolume destination;
  volume.SetRedirect(&destination, true);
  FileRecord moved(volume);
  moved.Create(20);
  moved.Save();
  EXPECT_EQ(Common::LoadLE32(destination.Sector(MemoryVolume::kMftLcn + 40)), resizer::kNTFSFileMagic);
  EXPECT_EQ(Common::LoadLE32(volume.Sector(MemoryVolume::kMftLcn + 40)), 0u);
}

}  // namespace
