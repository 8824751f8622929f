#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/crypt/genkey.h"
#include "common/endian.h"
#include "common/md5.h"
#include "common/text.h"
#include "resizer/backup/image_damage.h"
#include "resizer/backup/image_list_format.h"
#include "resizer/backup/image_list_reader.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/errors.h"
#include "resizer/library/store.h"
#include "testing/data_dir.h"
#include "testing/hex_text.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"
#include "tests/resizer/error_text.h"

namespace image_list_test {

using Bytes = std::vector<unsigned char>;
using resizer::ImageItem;

const std::string kDecoder = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");

fs_type Fs(int v) { return static_cast<fs_type>(v); }

std::string Hex(const std::string& bytes) { return Testing::HexText(bytes.data(), bytes.size()); }

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Values from the independent decoder's JSON, one per expression over `d`:
// one run of the decoder and one of the queries, as interpreters start slowly.
std::vector<std::string> DecodedAll(const std::string& path, const std::vector<std::string>& exprs) {
  int status = -1;
  Testing::Capture("python3 " + kDecoder + " " + path + " > " + path + ".json", &status);
  EXPECT_EQ(status, 0) << "decoder failed on " << path;
  {
    std::ofstream query(path + ".query.py");
    query << "import json, sys\nd = json.load(open(sys.argv[1]))\n";
    for (const std::string& e : exprs) query << "print(repr(" << e << ").replace('\\n', ' '))\n";
  }
  const std::string out = Testing::Capture("python3 " + path + ".query.py " + path + ".json");
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? out.size() : end + 1;
  }
  lines.resize(exprs.size());
  return lines;
}

std::string Decoded(const std::string& path, const std::string& expr) { return DecodedAll(path, {expr})[0]; }

void Save(const std::string& path, const std::string& bytes) {
  Testing::RunShell("truncate -s 0 " + path);
  Testing::WriteFile(path, 0, Bytes(bytes.begin(), bytes.end()));
}

struct Registered {
  unsigned char ids[3][16];
  unsigned int times[3] = {1700000000, 1700003600, 1700007200};
  int biases[3] = {-120, 60, resizer::kUnknownBias};
};

PartitionParameters Partition(int type, unsigned long long first, unsigned long long size) {
  PartitionParameters p;
  p.FSType = Fs(type);
  p.SectorSize = 512;
  p.FirstSector = first;
  p.Size = size;
  p.FSSize = size;
  p.BlockSize = 8;
  p.BlockCount = size / 8;
  p.UsefulInformation = 1;
  p.RecordedSectors[0] = first;
  return p;
}

ExtraPartitionParameters Extra(unsigned int parent) {
  ExtraPartitionParameters e;
  for (unsigned char& l : e.Letters) l = 127;
  for (unsigned int& n : e.Numbers) n = 0xFFFF;
  e.MbrType = 0x83;
  e.Primary = true;
  e.ParentIndex = parent;
  return e;
}

HardDiskParameters Disk(unsigned int number, unsigned long long sectors) {
  HardDiskParameters d;
  d.Number = number;
  d.LastSector = sectors - 1;
  d.Heads = 255;
  d.SectorsPerTrack = 63;
  d.SectorSize = 512;
  return d;
}

resizer::PartitionPositions Positions(unsigned long long base) {
  resizer::PartitionPositions p;
  p.map = {base, 100};
  p.chunkHash = {base + 100, 32};
  p.filterBitmap = {0, 0};
  p.incrementalHash = {base + 200, 16};
  p.metadataChunk = {base + 300, 4096};
  p.bootEntry = {base + 5000, 12};
  return p;
}

// Three points in time with disks, a group and partitions, behind a prefix
// written through the same stream.
void FillThreePoints(resizer::ImageListWriter& w, Registered& r) {
  for (auto& id : r.ids)
    for (unsigned int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(&id - r.ids + 17 * i + 1);
  const std::u16string descriptions[3] = {u"first point", u"second", u"last point ✓"};
  const unsigned int types[3] = {0, 2, 3};
  for (unsigned int k = 0; k < 3; ++k) {
    const Common::WString d = Common::ToWString(descriptions[k].c_str());
    ImageItem* point = w.AddPointInTime(r.times[k], r.biases[k], d.c_str(), types[k], r.ids[k], 6 + 1000 * k);
    point->pointInTime.sizes = {1000u + k, 500u + k, 2000u + k};
    point->pointInTime.metadataPosition = 700 + k;
    point->pointInTime.metadataSize = 70 + k;
    point->pointInTime.compression = k == 1 ? compression_none : compression_zlib0;
    w.AddHardDisk(Disk(1, 1000), {100u + k, 40});
    if (k == 1) {
      unsigned int members[2] = {1, 2};
      GroupParameters g;
      g.OSType = 3;
      g.MemberCount = 2;
      g.Members = members;
      g.PSType = 2;
      w.AddVolumeGroup(g);
    }
    w.AddPartition(Partition(5, 2048, 100000), Extra(k == 0 ? 0 : 2), Positions(10000u * (k + 1)));
  }
  w.SetDescription(Common::ToWString(descriptions[2].c_str()).c_str());
}

struct Written {
  std::string bytes;
  std::vector<unsigned long long> requests;
};

Written WriteArchive(const std::function<void(resizer::ImageListWriter&)>& fill, unsigned int granularity = 1,
                     const std::string& prefix = "PREFIX") {
  auto* file = new Testing::ScriptedArchiveFile();
  if (granularity > 1) file->AnswerPadding(granularity);
  bool ok = false;
  resizer::ImageListWriter w(file, ok);
  EXPECT_TRUE(ok);
  w.GetStream().WritePadding();
  w.GetStream().Write(prefix.data(), static_cast<unsigned long>(prefix.size()), resizer::kDataChunk);
  fill(w);
  w.SaveImageList();
  return {file->Data(), file->Requests()};
}

// Loads an archive held in memory; the reader's error code, 0 on success.
unsigned int Load(const std::string& bytes, std::unique_ptr<resizer::ImageListReader>& reader,
                  std::unique_ptr<Testing::MemoryFile>& file) {
  file = std::make_unique<Testing::MemoryFile>(bytes);
  reader = std::make_unique<resizer::ImageListReader>(file.get());
  try {
    reader->LoadImageList();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

unsigned int LoadCode(const std::string& bytes) {
  std::unique_ptr<resizer::ImageListReader> reader;
  std::unique_ptr<Testing::MemoryFile> file;
  return Load(bytes, reader, file);
}

TEST(ImageList, ThreePointsDecodeIndependentlyToWhatWasRegistered) {
  Testing::TempDir dir;
  const std::string path = dir.Join("archive");
  Registered r;
  const Written w = WriteArchive([&](resizer::ImageListWriter& wr) { FillThreePoints(wr, r); });
  Save(path, w.bytes);

  const std::vector<std::string> decoded = DecodedAll(
      path, {
                 "[i['kind'] for i in d['items']]",
                 "[i['time'] for i in d['items'] if i['kind']=='point']",
                 "[i['bias'] for i in d['items'] if i['kind']=='point']",
                 "[i['records'].get('136') for i in d['items'] if i['kind']=='point']",
                 "[i['unique_id'] for i in d['items'] if i['kind']=='point']",
                 "[i['type'] for i in d['items'] if i['kind']=='point']",
                 "[i['sizes'] for i in d['items'] if i['kind']=='point']",
                 "[i['stored_metadata'] for i in d['items'] if i['kind']=='point']",
                 "[(i['sectors'], i['map']) for i in d['items'] if i['kind']=='disk']",
                 "[i['records']['18'] for i in d['items'] if i['kind']=='disk'][0]",
                 "[i['members'] for i in d['items'] if i['kind']=='group']",
                 "[(i['parent'], i['position_records_present']) for i in d['items'] if i['kind']=='partition']",
                 "[i['positions'] for i in d['items'] if i['kind']=='partition'][1]",
                 "(d['list_start'], d['list_end'] == d['list_start'] + d['list_length'])",
                 "sorted(int(k) for k in d['tail'])",
                 "d['tail_size'] + 8 + d['list_end']",
             });
  // Kinds, times, biases (folded 241, 120, 1), ids, types (none for the first
  // point and for type 2), counters, disks, groups, partitions with their
  // twelve position records, the list behind the prefix, and a tail without
  // key, id, type, time or bias, with its check record.
  const std::vector<std::string> expected = {
      "['point', 'disk', 'partition', 'point', 'disk', 'group', 'partition', 'point', 'disk', 'partition']",
      "[1700000000, 1700003600, 1700007200]",
      "[-120, 60, 2147483647]",
      "['f1', '78', '01']",
      "['" + Hex(std::string(reinterpret_cast<char*>(r.ids[0]), 16)) + "', '" +
          Hex(std::string(reinterpret_cast<char*>(r.ids[1]), 16)) + "', '" +
          Hex(std::string(reinterpret_cast<char*>(r.ids[2]), 16)) + "']",
      "[[], [], [3]]",
      "[[1000, 500, 2000], [1001, 501, 2001], [1002, 502, 2002]]",
      "[False, True, False]",
      "[(1000, [100, 40]), (1000, [101, 40]), (1000, [102, 40])]",
      "'e803'",
      "[[1, 2]]",
      "[(0, 12), (2, 12), (2, 12)]",
      "[[20000, 100], [20100, 32], [0, 0], [20200, 16], [20300, 4096], [25000, 12]]",
      "(6, True)",
      "[0, 1, 3, 97, 32768, 32769, 32775, 32788]",
      std::to_string(w.bytes.size()),
  };
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(decoded[i], expected[i]) << i;

  const std::string trailer = Trim(Testing::Capture("tail -c 8 " + path + " | xxd -p"));
  unsigned char tailSize[4];
  Common::StoreLE32(tailSize, Common::LoadLE32(reinterpret_cast<const unsigned char*>(w.bytes.data()) +
                                                w.bytes.size() - 8));
  EXPECT_EQ(trailer, Hex(std::string(reinterpret_cast<char*>(tailSize), 4)) + "2b8ae194");
}

TEST(ImageList, LoadsWhatWasRegisteredAndSavesItAgainByteForByte) {
  Testing::TempDir dir;
  Registered r;
  const Written w = WriteArchive([&](resizer::ImageListWriter& wr) { FillThreePoints(wr, r); });
  std::unique_ptr<resizer::ImageListReader> reader;
  std::unique_ptr<Testing::MemoryFile> file;
  ASSERT_EQ(Load(w.bytes, reader, file), 0u);
  ASSERT_EQ(reader->GetCount(), 10u);
  EXPECT_FALSE(reader->IsEncrypted());
  const ImageItem* second = reader->GetByIndex(3);
  ASSERT_EQ(second->type, resizer::kItemPointInTime);
  EXPECT_EQ(second->pointInTime.time, r.times[1]);
  EXPECT_EQ(second->pointInTime.bias, 60);
  EXPECT_EQ(second->pointInTime.type, 2u);
  EXPECT_EQ(second->pointInTime.archivePosition, 1006);
  EXPECT_EQ(second->pointInTime.compression, compression_none);
  EXPECT_EQ(second->pointInTime.sizes.compressedDataSize, 501u);
  EXPECT_EQ(std::memcmp(second->pointInTime.uniqueId, r.ids[1], 16), 0);
  EXPECT_EQ(reader->GetByIndex(0)->pointInTime.type, 0u);
  EXPECT_EQ(reader->GetByIndex(7)->pointInTime.type, 3u);
  EXPECT_EQ(reader->GetByIndex(7)->pointInTime.bias, resizer::kUnknownBias);
  EXPECT_EQ(reader->GetByIndex(7)->pointInTime.description, Common::ToWString(u"last point ✓"));
  EXPECT_EQ(reader->GetByIndex(0)->pointInTime.description, Common::ToWString(u"first point"));
  const ImageItem* group = reader->GetByIndex(5);
  ASSERT_EQ(group->type, resizer::kItemVolumeGroup);
  ASSERT_EQ(group->group.MemberCount, 2u);
  EXPECT_EQ(group->group.Members[1], 2u);
  const ImageItem* partition = reader->GetByIndex(6);
  ASSERT_EQ(partition->type, resizer::kItemPartition);
  EXPECT_EQ(partition->partition.extra.ParentIndex, 2u);
  EXPECT_EQ(partition->partition.params.Size, 100000u);
  EXPECT_EQ(partition->partition.positions.bootEntry.position, 25000u);
  EXPECT_FALSE(partition->partition.extra.FilterBitmap);
  EXPECT_EQ(reader->GetByIndex(4)->disk.params.LastSector, 999u);
  EXPECT_EQ(reader->GetParentPointInTime(6), second);
  EXPECT_EQ(reader->lastType, 2u);  // no type record in an unencrypted tail
  EXPECT_EQ(reader->value157, 0x7FFFFFFF);

  // Copied into a writer and saved behind the same prefix: the same bytes.
  auto* out = new Testing::ScriptedArchiveFile();
  bool ok = false;
  {
    resizer::ImageListWriter copy(out, ok);
    copy.CopyFrom(*reader);
    copy.GetStream().WritePadding();
    copy.GetStream().Write("PREFIX", 6, resizer::kDataChunk);
    copy.SaveImageList();
    Save(dir.Join("a"), w.bytes);
    Save(dir.Join("b"), out->Data());
  }
  EXPECT_EQ(Testing::RunShell("cmp " + dir.Join("a") + " " + dir.Join("b")), 0);
}

TEST(ImageList, DescriptionsAreBocu1) {
  Testing::TempDir dir;
  const std::string text = "Sauvegarde du système — 日本語 ✓";
  const Written w = WriteArchive([&](resizer::ImageListWriter& wr) {
    const unsigned char id[16] = {};
    wr.AddPointInTime(1, 0, Common::Utf8ToWString(text).c_str(), 0, id, 0);
  });
  Save(dir.Join("a"), w.bytes);
  const std::string bocu = Trim(Testing::Capture("printf '%s' '" + text + "' | uconv -f utf-8 -t BOCU-1 | xxd -p | tr -d '\\n'"));
  ASSERT_FALSE(bocu.empty());
  EXPECT_EQ(Decoded(dir.Join("a"), "d['items'][0]['records']['97']"), "'" + bocu + "'");
  std::unique_ptr<resizer::ImageListReader> reader;
  std::unique_ptr<Testing::MemoryFile> file;
  ASSERT_EQ(Load(w.bytes, reader, file), 0u);
  EXPECT_EQ(Common::WStringToUtf8(reader->GetFirst()->pointInTime.description), text);
}

// A description is text to its first zero unit, on both sides: a zero
// unit a caller's text holds, or one that bytes other than zero decode to
// (BOCU-1 reaches U+0000 by a difference), would else be written as a zero
// byte, behind which a reader takes the rest of the text for the embedded
// sizes: a list that no longer reads (a fuzz find, by a list copied into a
// writer). The embedded sizes behind a zero byte still read.
TEST(ImageList, ADescriptionEndsAtItsFirstZeroUnitAsWrittenAndAsRead) {
  const auto read = [](const std::vector<unsigned char>& block) {
    resizer::StoreReader reader(block.data(), static_cast<unsigned int>(block.size()));
    Common::WString text;
    resizer::DataSizeStatistics sizes;
    resizer::DecodeDescription(reader, false, text, sizes, false, false);
    return std::make_pair(text, sizes.dataSize);
  };
  const auto written = [](const Common::WString& text) {
    resizer::StoreBuilder builder;
    builder.AddU32(resizer::ImageListRecords::kTime, 1);
    resizer::EncodeDescription(text, builder);
    return builder.Export();
  };
  const auto record = [](const std::vector<unsigned char>& value) {
    resizer::StoreBuilder builder;
    builder.Add(resizer::ImageListRecords::kDescription, value.data(), value.size());
    return builder.Export();
  };
  // A caller's text with a zero unit inside.
  Common::WString withZero = Common::Utf8ToWString("kept");
  withZero.push_back(0);
  withZero += Common::Utf8ToWString("dropped");
  EXPECT_EQ(read(written(withZero)).first, Common::Utf8ToWString("kept"));
  EXPECT_EQ(written(withZero), written(Common::Utf8ToWString("kept")));
  Common::WString leadingZero(1, 0);
  leadingZero += Common::Utf8ToWString("x");
  EXPECT_EQ(written(leadingZero), written(Common::WString()));
  // The bytes of the fuzz find's description: no zero byte, a zero unit.
  const std::vector<unsigned char> bytes = {0xb1, 0xc2, 0x50, 0xb8, 0xb9, 0xc6, 0xb5};
  const Common::WString text = read(record(bytes)).first;
  EXPECT_EQ(text.find(static_cast<unsigned short>(0)), Common::WString::npos);
  EXPECT_EQ(read(written(text)).first, text);
  // Older writers' sizes behind a zero byte.
  resizer::StoreBuilder sizes;
  sizes.AddU64(resizer::ImageListRecords::kDataSize, 4096, true);
  const std::vector<unsigned char> ab = written(Common::Utf8ToWString("ab"));
  resizer::StoreReader abReader(ab.data(), static_cast<unsigned int>(ab.size()));
  const unsigned char* abText = nullptr;
  unsigned int abLength = 0;
  ASSERT_TRUE(abReader.GetPtr(resizer::ImageListRecords::kDescription, abText, abLength));
  std::vector<unsigned char> old(abText, abText + abLength);
  old.push_back(0);
  const std::vector<unsigned char> embedded = sizes.Export();
  old.insert(old.end(), embedded.begin(), embedded.end());
  EXPECT_EQ(read(record(old)), std::make_pair(Common::Utf8ToWString("ab"), 4096ull));
}

TEST(ImageList, TheListEndsOnThePaddingGranularity) {
  bool sawEight = false;
  for (unsigned int granularity : {16u, 4096u})
  for (unsigned int length = 0; length < 40; ++length) {
    const Written w = WriteArchive(
        [&](resizer::ImageListWriter& wr) {
          const unsigned char id[16] = {9};
          const Common::WString d(length, 'x');
          wr.AddPointInTime(1, 0, d.c_str(), 0, id, 0);
          wr.AddHardDisk(Disk(1, 1000), {});
        },
        granularity, "PRE");
    const auto* bytes = reinterpret_cast<const unsigned char*>(w.bytes.data());
    const unsigned int tail = Common::LoadLE32(bytes + w.bytes.size() - 8);
    resizer::StoreReader tr(bytes + w.bytes.size() - 8 - tail, tail);
    unsigned long long start = 0;
    unsigned long long len = 0;
    tr.GetU64(0, start);
    tr.GetU64(1, len);
    EXPECT_EQ(start % granularity, 0u);
    // (With 4096 the padding value passes 128 bytes: a 4-byte header.)
    EXPECT_EQ((start + len) % granularity, 0u) << length;
    // The last item's padding record: 0xFF bytes only.
    std::size_t at = start;
    while (at + Common::LoadLE16(bytes + at) < start + len) at += Common::LoadLE16(bytes + at);
    const unsigned char* item = bytes + at;
    resizer::StoreReader last(item + 2, Common::LoadLE16(item) - 2u);
    const unsigned char* pad = nullptr;
    unsigned int padSize = 0;
    if (last.GetPtr(198, pad, padSize)) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(pad), padSize), std::string(padSize, '\xFF'));
      if (granularity == 16 && padSize == 8) sawEight = true;  // items ending 5 bytes past a multiple of 16
    }
    EXPECT_EQ(LoadCode(w.bytes), 0u);
  }
  EXPECT_TRUE(sawEight);
  // Granularity 1: never padded.
  const Written plain = WriteArchive([](resizer::ImageListWriter& wr) {
    const unsigned char id[16] = {};
    wr.AddPointInTime(1, 0, nullptr, 0, id, 0);
  });
  EXPECT_EQ(plain.bytes.find('\xFF'), std::string::npos);
}

Bytes Item(const Bytes& store) {
  Bytes item(2 + store.size());
  Common::StoreLE16(item.data(), static_cast<std::uint16_t>(store.size() + 2));
  std::copy(store.begin(), store.end(), item.begin() + 2);
  return item;
}

// An archive whose list is the given bytes, behind 4 bytes of data, with
// the tail naming it (shifted by the deltas) and further tail records.
std::string RawList(const Bytes& list, const std::function<void(resizer::StoreBuilder&)>& tailExtra = nullptr,
                    long long startDelta = 0, long long lengthDelta = 0) {
  std::string bytes = "HEAD";
  bytes.append(list.begin(), list.end());
  resizer::StoreBuilder tail;
  tail.AddU64(0, static_cast<unsigned long long>(4 + startDelta), true);
  tail.AddU64(1, static_cast<unsigned long long>(static_cast<long long>(list.size()) + lengthDelta), true);
  if (tailExtra) tailExtra(tail);
  const Bytes t = tail.Export();
  bytes.append(t.begin(), t.end());
  unsigned char trailer[8];
  Common::StoreLE32(trailer, static_cast<std::uint32_t>(t.size()));
  Common::StoreLE32(trailer + 4, resizer::kImageListMagic);
  bytes.append(reinterpret_cast<char*>(trailer), 8);
  return bytes;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The same from item stores.
std::string RawArchive(const std::vector<Bytes>& items,
                       const std::function<void(resizer::StoreBuilder&)>& tailExtra = nullptr,
                       long long startDelta = 0, long long lengthDelta = 0) {
  Bytes list;
  for (const Bytes& store : items) list = Concat(list, Item(store));
  return RawList(list, tailExtra, startDelta, lengthDelta);
}

Bytes StoreOf(const std::function<void(resizer::StoreBuilder&)>& fill) {
  resizer::StoreBuilder b;
  fill(b);
  return b.Export();
}

Bytes PointStore(unsigned int time) {
  return StoreOf([&](resizer::StoreBuilder& b) {
    b.AddU32(96, time, true);
    b.AddU64(211, 0, true);
  });
}

TEST(ImageList, OlderListsAndStalePositions) {
  // No unique id: an MD5 of the archive's seed, the time, the folded bias
  // and the item count; the same on every load.
  const std::string bytes = RawArchive({PointStore(77)});
  auto load = [&](Bytes& id) {
    Testing::ScriptedArchiveFile file(bytes);
    file.AnswerArchiveTime(5000, 0x1122334455667788ull);
    resizer::ImageListReader reader(&file);
    reader.LoadImageList();
    ASSERT_EQ(reader.GetCount(), 1u);
    id.assign(reader.GetFirst()->pointInTime.uniqueId, reader.GetFirst()->pointInTime.uniqueId + 16);
  };
  Bytes first;
  Bytes second;
  load(first);
  load(second);
  EXPECT_EQ(first, second);
  unsigned char input[20];
  Common::StoreLE64(input, 0x1122334455667788ull);
  Common::StoreLE32(input + 8, 77);
  Common::StoreLE32(input + 12, 0);
  Common::StoreLE32(input + 16, 0);
  MD5Context md5;
  md5.Update(input, sizeof input);
  unsigned char expected[16];
  md5.Final(expected);
  EXPECT_EQ(first, Bytes(expected, expected + 16));

  // A list that begins with a disk gets a point in time from the file time.
  {
    Testing::ScriptedArchiveFile file(RawArchive({StoreOf([](resizer::StoreBuilder& b) {
      b.AddFlag(72);
      b.AddU64(18, 1000);
      b.AddU8(74, 16);
    })}));
    file.AnswerArchiveTime(7000, 1);
    resizer::ImageListReader reader(&file);
    reader.LoadImageList();
    ASSERT_EQ(reader.GetCount(), 2u);
    EXPECT_EQ(reader.GetFirst()->pointInTime.time, 7u);
    EXPECT_EQ(reader.GetFirst()->pointInTime.bias, resizer::kUnknownBias);
    EXPECT_EQ(reader.GetByIndex(1)->type, resizer::kItemHardDisk);
  }

  // A stale list position in the tail: the list that ends right before the
  // tail is found all the same.
  EXPECT_EQ(LoadCode(RawArchive({PointStore(1), PointStore(2)}, nullptr, -2)), 0u);
  std::unique_ptr<resizer::ImageListReader> reader;
  std::unique_ptr<Testing::MemoryFile> file;
  ASSERT_EQ(Load(RawArchive({PointStore(1), PointStore(2)}, nullptr, -4), reader, file), 0u);
  EXPECT_EQ(reader->GetCount(), 2u);
  // A later point of type 2 without flags; the missing compressed sizes come
  // from the archive positions.
  EXPECT_EQ(reader->GetByIndex(1)->pointInTime.type, 2u);
  EXPECT_EQ(reader->GetByIndex(1)->pointInTime.sizes.compressedDataSize, reader->GetArchiveSize());

  // Tail defaults and the old description record.
  Bytes old203;
  for (char16_t c : std::u16string(u"old text")) {
    old203.push_back(static_cast<unsigned char>(c));
    old203.push_back(0);
  }
  ASSERT_EQ(Load(RawArchive({PointStore(1)},
                            [&](resizer::StoreBuilder& b) {
                              b.Add(203, old203.data(), old203.size());
                              b.AddFlag(146);
                            }),
                 reader, file),
            0u);
  EXPECT_EQ(reader->value157, 0x7FFFFFFF);
  EXPECT_EQ(reader->lastType, 1u);
  EXPECT_EQ(reader->description, Common::ToWString(u"old text"));
  EXPECT_EQ(reader->GetFirst()->pointInTime.description, Common::ToWString(u"old text"));
}

// A disk's size and geometry shape the disk a restore makes, and nothing
// else the archive stores proves them: the writer adds a check of them, and
// a disk the check contradicts is damage that names the record. Lists of
// older writers carry no check and read as they are.
TEST(ImageList, ADiskShapeItsCheckRecordContradictsIsDamage) {
  auto disk = [](unsigned long long sectors, const unsigned long long* check) {
    return StoreOf([=](resizer::StoreBuilder& b) {
      b.AddFlag(72);
      b.AddU64(18, sectors);
      b.AddU8(74, 63);
      b.AddU8(75, 254);
      if (check != nullptr) b.AddU64(32786, *check);
    });
  };
  const unsigned long long right = ~1000ull ^ (63ull << 48) ^ (254ull << 56), wrong = right ^ 0x100;
  std::unique_ptr<resizer::ImageListReader> reader;
  std::unique_ptr<Testing::MemoryFile> file;
  EXPECT_EQ(Load(RawArchive({PointStore(1), disk(1000, nullptr)}), reader, file), 0u);
  EXPECT_EQ(Load(RawArchive({PointStore(1), disk(1000, &right)}), reader, file), 0u);
  file = std::make_unique<Testing::MemoryFile>(RawArchive({PointStore(1), disk(1000, &wrong)}));
  reader = std::make_unique<resizer::ImageListReader>(file.get());
  try {
    reader->LoadImageList();
    ADD_FAILURE() << "accepted";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x70020u);
    EXPECT_NE(ResizerTest::TextOf(e).find("the disk's size or geometry record"), std::string::npos)
        << ResizerTest::TextOf(e);
  }
  // What the writer stores reads back with its check.
  const Written w = WriteArchive([&](resizer::ImageListWriter& wr) {
    const unsigned char id[16] = {3};
    wr.AddPointInTime(1, 0, nullptr, 0, id, 0);
    wr.AddHardDisk(Disk(1, 5000), {});
  });
  ASSERT_EQ(Load(w.bytes, reader, file), 0u);
  ASSERT_EQ(reader->GetByIndex(1)->type, resizer::kItemHardDisk);
  EXPECT_EQ(reader->GetByIndex(1)->disk.params.LastSector, 4999u);
  // The check covers the geometry as well as the size.
  HardDiskParameters other = Disk(1, 5000);
  other.SectorsPerTrack = 32;
  EXPECT_EQ(resizer::ImageListRecords::DiskShapeCheck(Disk(1, 5000)) ^
                resizer::ImageListRecords::DiskShapeCheck(other),
            (63ull ^ 32ull) << 48);
}

// Nothing else the archive stores proves what an item's records say (a
// partition's place, number and the counts its least size is worked out
// from): the writer adds a check of each item, and any one byte of an item
// changed, record ids and lengths included, is damage that names the item.
// Lists of older writers carry no check and read as they are.
TEST(ImageList, AnyByteOfAnItemItsCheckRecordContradictsIsDamage) {
  Registered r;
  const Written w = WriteArchive([&](resizer::ImageListWriter& wr) { FillThreePoints(wr, r); });
  ASSERT_EQ(LoadCode(w.bytes), 0u);
  // Items 0 to 6 (not the last, whose padding no check covers): each
  // carries the check, and each byte of it flipped is refused.
  const std::size_t tailSize = Common::LoadLE32(reinterpret_cast<const unsigned char*>(w.bytes.data()) + w.bytes.size() - 8);
  ASSERT_LT(tailSize, w.bytes.size());
  resizer::StoreReader tail(w.bytes.data() + w.bytes.size() - 8 - tailSize, static_cast<unsigned int>(tailSize));
  const unsigned char* start = nullptr;
  unsigned int length = 0;
  ASSERT_TRUE(tail.GetPtr(0, start, length));
  std::size_t at = 0;
  for (unsigned int i = length; i > 0; --i) at = at << 8 | start[i - 1];
  for (unsigned int item = 0; item < 7; ++item) {
    SCOPED_TRACE(item);
    const std::size_t size = Common::LoadLE16(reinterpret_cast<const unsigned char*>(w.bytes.data()) + at);
    ASSERT_NE(w.bytes.substr(at, size).find(std::string("\x14\x80\x08", 3)), std::string::npos);
    for (std::size_t b = at + 2; b < at + size; ++b) {
      std::string damaged = w.bytes;
      damaged[b] = static_cast<char>(damaged[b] ^ 0x80);
      Testing::MemoryFile file(damaged);
      resizer::ImageListReader reader(&file);
      try {
        reader.LoadImageList();
        ADD_FAILURE() << "byte " << b - at << " of the item: accepted";
      } catch (const Common::Error& e) {
        ASSERT_EQ(e.GetCode(), 0x70020u) << ResizerTest::TextOf(e);
        EXPECT_TRUE(resizer::IsImageDamage(e)) << ResizerTest::TextOf(e);
        EXPECT_EQ(e.GetNumber("image"), item) << ResizerTest::TextOf(e);
      }
    }
    at += size;
  }
}

// The tail says where the list is, and damage to it must not pass for an
// older writer's tail: one whose records merged into one record of an id no
// reader knows holds no list start or length (it would open as an archive
// of no points), and one that lost its check record while its list's items
// carry theirs was taken on trust. Older tails, with neither check, read.
TEST(ImageList, ATailThatLostItsListOrItsCheckIsDamage) {
  Registered r;
  const Written good = WriteArchive([&](resizer::ImageListWriter& wr) { FillThreePoints(wr, r); });
  ASSERT_EQ(LoadCode(good.bytes), 0u);
  const auto* bytes = reinterpret_cast<const unsigned char*>(good.bytes.data());
  const std::size_t tailSize = Common::LoadLE32(bytes + good.bytes.size() - 8);
  const std::size_t tailAt = good.bytes.size() - 8 - tailSize;
  // The check record is the tail's last (the highest id), 11 bytes.
  ASSERT_EQ(good.bytes.substr(good.bytes.size() - 8 - 11, 3), std::string("\x14\x80\x08", 3));
  auto withTail = [&](const std::string& tail) {
    std::string b = good.bytes.substr(0, tailAt) + tail;
    unsigned char trailer[8];
    Common::StoreLE32(trailer, static_cast<std::uint32_t>(tail.size()));
    Common::StoreLE32(trailer + 4, resizer::kImageListMagic);
    return b.append(reinterpret_cast<const char*>(trailer), 8);
  };
  const std::string tail = good.bytes.substr(tailAt, tailSize);
  // The first record's header made into one of id 0x9000 over the rest.
  std::string merged = tail;
  merged[0] = 0x00;
  merged[1] = static_cast<char>(0x90);
  merged[2] = static_cast<char>(0x80 | ((tailSize - 4) >> 8));
  merged[3] = static_cast<char>((tailSize - 4) & 0xFF);
  const Bytes lone = StoreOf([](resizer::StoreBuilder& b) { b.AddU32(3, 4096, true); });
  const std::string blockSizeOnly(lone.begin(), lone.end());
  const struct {
    const char* name;
    std::string bytes;
    const char* words;
  } cases[] = {
      {"one unknown record", withTail(merged), "hold no list start or length"},
      {"the check record cut off", withTail(tail.substr(0, tailSize - 11)), "lack the check record"},
      {"the check record's id changed", withTail(tail.substr(0, tailSize - 11) + std::string("\x15\x80\x08", 3) +
                                                  tail.substr(tailSize - 8)),
       "lack the check record"},
      {"a tail of its block size alone", withTail(blockSizeOnly), "hold no list start or length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::MemoryFile file(c.bytes);
    resizer::ImageListReader reader(&file);
    try {
      reader.LoadImageList();
      ADD_FAILURE() << "accepted with " << reader.GetCount() << " items";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), 0x70020u) << ResizerTest::TextOf(e);
      EXPECT_NE(ResizerTest::TextOf(e).find(c.words), std::string::npos) << ResizerTest::TextOf(e);
    }
  }
  // An older writer's list: neither items nor tail checked.
  EXPECT_EQ(LoadCode(RawArchive({PointStore(1), PointStore(2)})), 0u);
}

TEST(ImageList, DamagedArchivesAreRefusedWithoutCrashing) {
  Registered r;
  const Written good = WriteArchive([&](resizer::ImageListWriter& wr) { FillThreePoints(wr, r); });
  ASSERT_EQ(LoadCode(good.bytes), 0u);
  auto patched = [&](std::size_t fromEnd, std::uint32_t value) {
    std::string b = good.bytes;
    Common::StoreLE32(reinterpret_cast<unsigned char*>(b.data()) + b.size() - fromEnd, value);
    return b;
  };
  const std::uint32_t size = static_cast<std::uint32_t>(good.bytes.size());
  const Bytes sortedBad = {0x02, 0x00, 0x00, 0x01, 0x00, 0x00};
  Bytes longName = {0x05, 0x61};
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"file-archive magic", patched(4, 0x94E18A2C)},
      {"tail size 0", patched(8, 0)},
      {"tail beyond the file", patched(8, size)},
      {"tail beyond the file by far", patched(8, 0xFFFFFFFF)},
      {"short file", std::string("\x2b\x8a\xe1", 3)},
      {"list start beyond the file", RawArchive({PointStore(1)}, nullptr, 1ll << 40)},
      {"list start just past its room", RawArchive({PointStore(1)}, nullptr, 1)},
      {"list length beyond the file", RawArchive({PointStore(1)}, nullptr, 0, 1ll << 40)},
      {"list length wrapping", RawArchive({PointStore(1)}, nullptr, 0, -100)},
      {"item length 1", RawList(Concat(Item(PointStore(1)), {0x01, 0x00}))},
      {"item length 2", RawList(Concat(Item(PointStore(1)), {0x02, 0x00}))},
      {"item longer than the list", RawList(Concat(Item(PointStore(1)), {0x40, 0x00, 0x60, 0x00, 0x00}))},
      {"stray byte after the items", RawList(Concat(Item(PointStore(1)), {0x07}))},
      {"unsorted ids", RawArchive({PointStore(1), sortedBad})},
      {"disk without sectors",
       RawArchive({PointStore(1), StoreOf([](resizer::StoreBuilder& b) {
                     b.AddFlag(72);
                     b.AddU8(74, 16);
                   })})},
      {"disk with h = 0",
       RawArchive({PointStore(1), StoreOf([](resizer::StoreBuilder& b) {
                     b.AddFlag(72);
                     b.AddU64(18, 1000);
                   })})},
      {"name count above its bytes",
       RawArchive({PointStore(1), StoreOf([&](resizer::StoreBuilder& b) {
                     b.AddFlag(12);
                     b.Add(129, longName.data(), longName.size());
                   })})},
      {"RAID members 2^31",
       RawArchive({PointStore(1), StoreOf([](resizer::StoreBuilder& b) {
                     b.AddFlag(9);
                     b.AddFlag(166);
                     b.AddU32(187, 0x80000000u);
                   })})},
      {"RAID extents 2^31",
       RawArchive({PointStore(1), StoreOf([](resizer::StoreBuilder& b) {
                     b.AddFlag(9);
                     b.AddFlag(167);
                     b.AddU32(187, 1);
                     b.AddU32(189, 0x80000000u);
                   })})},
      {"unknown mandatory record", RawArchive({PointStore(1)}, [](resizer::StoreBuilder& b) { b.AddFlag(0x7FFE); })},
      {"item record of a newer version",
       RawArchive({StoreOf([](resizer::StoreBuilder& b) {
         b.AddU32(96, 1, true);
         b.AddFlag(0x1234);
       })})},
  };
  for (const auto& c : cases) {
    const unsigned int code = LoadCode(c.bytes);
    EXPECT_TRUE(code == 0x70020u || code == 0x7001Fu) << c.name << ": " << std::hex << code;
  }
  // A reader whose items failed keeps the error for later loads.
  std::unique_ptr<resizer::ImageListReader> reader;
  std::unique_ptr<Testing::MemoryFile> file;
  const std::string damaged = RawArchive({PointStore(1), StoreOf([](resizer::StoreBuilder& b) {
                                            b.AddFlag(72);
                                            b.AddU8(74, 16);
                                          })});
  ASSERT_EQ(Load(damaged, reader, file), 0x7001Fu);
  EXPECT_EQ(reader->GetCount(), 0u);
  try {
    (void)reader->LoadHeader();
    ADD_FAILURE() << "the kept error is not thrown";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x7001Fu);
  }
}

TEST(ImageList, WriterRefusals) {
  bool ok = false;
  {
    resizer::ImageListWriter w(new Testing::ScriptedArchiveFile(), ok);
    EXPECT_INTERNAL(w.SaveImageList(), "Internal error: can't create empty archive");
  }
  {
    // An item whose records exceed what its 16-bit length can say.
    resizer::ImageListWriter w(new Testing::ScriptedArchiveFile(), ok);
    const unsigned char id[16] = {};
    w.AddPointInTime(1, 0, nullptr, 0, id, 0);
    std::vector<RaidExtent> extents(4000);
    for (unsigned int i = 0; i < extents.size(); ++i)
      extents[i] = {0x0101010101010101ull * (i + 1), 0x0202020202020202ull, 0x01010101u};
    RaidMember member{1, static_cast<unsigned int>(extents.size()), extents.data()};
    ExtraPartitionParameters e = Extra(0);
    e.PSType = 16;
    e.Raid.MemberCount = 1;
    e.Raid.Members = &member;
    w.AddPartition(Partition(0, 0, 1), e, {});
    EXPECT_INTERNAL(w.SaveImageList(), "Internal error: image item is too large");
  }
  {
    resizer::ImageListWriter w(new Testing::ScriptedArchiveFile(), ok);
    Crypto::EncryptionParameters none;
    none.algorithm = Crypto::kAlgorithmAES256;  // no recipient: refused by the key generator
    Common::Error e = w.SetEncryptionParameters(none);
    EXPECT_EQ(e.GetCode(), 0x70027u);
    EXPECT_TRUE(e.GetSuberror().Failed());
  }
}

TEST(ImageList, EncryptedListsWaitForTheirKey) {
  Testing::TempDir dir;
  const std::string marker = "MarkerInTheDescription";
  Crypto::EncryptionParameters params;
  params.algorithm = Crypto::kAlgorithmAES256;
  params.recipients.push_back(Crypto::Recipient{{}, Common::ToWString(u"correct horse")});
  Registered r;
  auto fill = [&](resizer::ImageListWriter& w) {
    FillThreePoints(w, r);
    // As a builder does: the archive and its new point share the text.
    const Common::WString m = Common::Utf8ToWString(marker);
    w.SetDescription(m.c_str());
    w.GetByIndex(7)->pointInTime.description = m;
    w.GetByIndex(0)->pointInTime.description = m;
    w.GetLast()->partition.extra.HighBackupLevel = true;
  };
  const Written plain = WriteArchive(fill, 1, "PREFIX");
  auto* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  std::string bytes;
  {
    resizer::ImageListWriter w(file, ok);
    ASSERT_TRUE(w.SetEncryptionParameters(params).IsSuccess());
    w.GetStream().WritePadding();
    w.GetStream().Write("PREFIX", 6, resizer::kDataChunk);
    fill(w);
    w.SaveImageList();
    bytes = file->Data();
  }
  Save(dir.Join("enc"), bytes);
  const std::string bocu = Testing::Capture("printf '%s' '" + marker + "' | uconv -f utf-8 -t BOCU-1");
  Save(dir.Join("bocu"), bocu);
  EXPECT_EQ(Trim(Testing::Capture("grep -c '" + marker + "' " + dir.Join("enc") + " || true")), "0");
  EXPECT_EQ(Trim(Testing::Capture("grep -c -F -f " + dir.Join("bocu") + " " + dir.Join("enc") + " || true")), "0");
  Save(dir.Join("plain"), plain.bytes);
  EXPECT_NE(Trim(Testing::Capture("grep -c -F -f " + dir.Join("bocu") + " " + dir.Join("plain") + " || true")), "0");

  Testing::MemoryFile in(bytes);
  resizer::ImageListReader reader(&in);
  reader.LoadImageList();
  EXPECT_TRUE(reader.IsEncrypted());
  EXPECT_EQ(reader.GetCount(), 0u);
  // The tail answers for the last point in time.
  EXPECT_TRUE(reader.hasLastUniqueId);
  EXPECT_EQ(std::memcmp(reader.lastUniqueId, r.ids[2], 16), 0);
  EXPECT_EQ(reader.lastType, 3u);
  EXPECT_EQ(reader.lastTime, r.times[2]);
  EXPECT_EQ(reader.lastBias, resizer::kUnknownBias);
  EXPECT_TRUE(reader.lastSectorBySector);
  EXPECT_EQ(reader.lastSizes.wholeDataSize, 2002u);
  std::vector<unsigned char> info;
  ASSERT_TRUE(reader.GetKeyInformation(info).IsSuccess());
  EXPECT_FALSE(info.empty());

  Common::Error wrong = reader.SetPassword(Common::ToWString(u"wrong"));
  EXPECT_EQ(wrong.GetCode(), 0x70027u);
  EXPECT_TRUE(reader.IsEncrypted());
  EXPECT_EQ(reader.SetRecoveredKey(std::vector<unsigned char>{1, 2, 3}).GetCode(), 0x70027u);
  EXPECT_TRUE(reader.IsEncrypted());
  ASSERT_TRUE(reader.SetPassword(Common::ToWString(u"correct horse")).IsSuccess());
  EXPECT_FALSE(reader.IsEncrypted());

  std::unique_ptr<resizer::ImageListReader> plainReader;
  std::unique_ptr<Testing::MemoryFile> plainFile;
  ASSERT_EQ(Load(plain.bytes, plainReader, plainFile), 0u);
  ASSERT_EQ(reader.GetCount(), plainReader->GetCount());
  for (unsigned int i = 0; i < reader.GetCount(); ++i) {
    const ImageItem* a = reader.GetByIndex(i);
    const ImageItem* b = plainReader->GetByIndex(i);
    ASSERT_EQ(a->type, b->type) << i;
    if (a->type == resizer::kItemPointInTime) {
      EXPECT_EQ(a->pointInTime.time, b->pointInTime.time);
      EXPECT_EQ(std::memcmp(a->pointInTime.uniqueId, b->pointInTime.uniqueId, 16), 0);
      EXPECT_EQ(a->pointInTime.sizes.dataSize, b->pointInTime.sizes.dataSize);
    } else if (a->type == resizer::kItemPartition) {
      EXPECT_EQ(a->partition.params.FirstSector, b->partition.params.FirstSector);
      EXPECT_EQ(a->partition.positions.map.position, b->partition.positions.map.position);
    }
  }
  EXPECT_EQ(Common::WStringToUtf8(reader.GetByIndex(0)->pointInTime.description), marker);
  EXPECT_EQ(Common::WStringToUtf8(reader.description), marker);
}

TEST(ImageLinkCorrector, IndicesAfterDroppingPoints) {
  resizer::ImageList list;
  const unsigned char id[16] = {};
  list.AddPointInTime(1, 0, nullptr, 0, id, 0);                                 // 0
  list.AddHardDisk(Disk(1, 10), {});                                            // 1
  list.AddPartition(Partition(0, 0, 1), Extra(0), {});                          // 2
  list.AddPointInTime(2, 0, nullptr, 2, id, 0);                                 // 3
  list.AddPartition(Partition(0, 0, 1), Extra(2), {});                          // 4
  list.AddPointInTime(3, 0, nullptr, 3, id, 0);                                 // 5
  list.AddPartition(Partition(0, 0, 1), Extra(4), {});                          // 6
  list.AddPointInTime(4, 0, nullptr, 2, id, 0);                                 // 7
  list.AddPartition(Partition(0, 0, 1), Extra(8), {});                          // 8 (points at itself)
  resizer::ImageLinkCorrector keep(list, {0, 7}, 0);
  const long long expected[] = {0, 1, 2, -1, -1, -1, -1, 3, 4, 0};
  for (unsigned int i = 0; i < 10; ++i) EXPECT_EQ(keep.CalculateAdjustedIndex(i), expected[i]) << i;
  EXPECT_EQ(keep.CalculateUpdatedParentIndex(6), 2);  // 6 is dropped, its parent 4 too, then 2
  EXPECT_EQ(keep.CalculateUpdatedParentIndex(4), 2);
  EXPECT_EQ(keep.CalculateUpdatedParentIndex(0), 0);
  resizer::ImageLinkCorrector onlyLast(list, {7}, 0);
  EXPECT_EQ(onlyLast.CalculateUpdatedParentIndex(4), 0);  // the chain ends in dropped points
  resizer::ImageLinkCorrector first(list, {0}, 0);
  EXPECT_EQ(first.CalculateUpdatedParentIndex(8), 0);  // a chain that loops ends
  resizer::ImageLinkCorrector clone(list, {3}, 10);
  EXPECT_EQ(clone.CalculateAdjustedIndex(4), 11);
  EXPECT_EQ(clone.CalculateAdjustedIndex(0), -1);

  ImageItem* item = list.GetFirst();
  unsigned int index = 0;
  resizer::AdvanceToNextPointInTime(item, index);
  EXPECT_EQ(index, 3u);
  resizer::AdvanceToNextPointInTime(item, index);
  EXPECT_EQ(index, 7u);  // the point of type 3 is passed over
  resizer::AdvanceToNextPointInTime(item, index);
  EXPECT_EQ(item, nullptr);

  list.DeleteItem(8);
  EXPECT_EQ(list.GetCount(), 8u);
  EXPECT_EQ(list.GetLast()->type, resizer::kItemPointInTime);
  list.DeleteItem(0);
  EXPECT_EQ(list.GetFirst()->type, resizer::kItemHardDisk);
  list.DeleteItem(100);
  EXPECT_EQ(list.GetCount(), 7u);
}

}  // namespace
