// fuzz_seeds <corpus-folder>: writes the seeds that the library's own
// writers make (error records, XML documents, split archives, key
// information and key blobs, tagged-record blocks, parameter records, image
// lists whole and damaged, archives with appended points, archives of
// disks, groups and partitions for the archive computer) into the targets'
// corpus folders. fuzz/make-seeds runs it beside the real tools that make
// the other seeds.
//
// fuzz_seeds --ntfs-streams <image> <corpus-folder> <path>...: the Win32
// backup stream (the kind-2 chunk) that the NTFS driver's backup gives for
// each path of a volume mkntfs made, as a seed of the nt_backup_stream
// target named after the path.

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/archive_lock.h"
#include "backup/crypt/genkey.h"
#include "common/endian.h"
#include "common/error.h"
#include "common/text.h"
#include "da_api/history.h"
#include "da_api/op_list_text.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/per_file_backup.h"
#include "fuzz/fuzz.h"
#include "fuzz/op_list_model.h"
#include "processor/string_enum.h"
#include "processor/variant.h"
#include "backup/crypt/recover.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_list_writer.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"
#include "testing/fdisk_disks.h"
#include "testing/scripted_archive_file.h"
#include "tests/backup/memory_dir.h"
#include "tests/resizer/backup/map_fixture.h"
#include "tests/resizer/backup/random_access_fixture.h"
#include "tests/resizer/backup/stream_fixture.h"
#include "testing/memory_hive.h"
#include "testing/per_file_stream_standins.h"
#include "xml/xml_parser.h"

namespace {

std::filesystem::path g_root;

void Put(const std::string& target, const std::string& name, const std::string& bytes) {
  const auto dir = g_root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using Fuzz::SerializedBytes;

Common::WString W(const char16_t* text) {
  Common::WString out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

void ErrorRecords() {
  Put("error_record", "plain", SerializedBytes(Common::Error(COMMON_LOCATION, 0x40005, "read failed")));
  Common::Error chain(COMMON_LOCATION, 0x70003, "imaging");
  chain.AddSuberror(Common::Error(COMMON_LOCATION, 0x40001, "file"));
  chain.AddPosixError(5);
  Put("error_record", "chain", SerializedBytes(chain));
  const Common::WString wide = W(u"C:\\archive\u00e9.kst");
  const Common::ErrorFieldValue fields[] = {
      {"sector", Common::ErrorFieldType::Number, 2048, {}, {}},
      {"device", Common::ErrorFieldType::Narrow, 0, "/dev/sda", {}},
      {"path", Common::ErrorFieldType::Wide, 0, {}, wide},
  };
  const Common::WString text = W(u"fields \u4e2d");
  Put("error_record", "fields",
      SerializedBytes(Common::MakeFieldError(COMMON_LOCATION, 0x102801, text, "sector,device,path,$module", fields, 3)));
  // A template the formatter works on: nested choices, quotes, every
  // subformat keyword and an open placeholder at the end.
  const Common::WString formatted = W(
      u"{2} at {0,number,hex} {0, choice, 0#none|1<{1, choice, 0#|0<on {1}}} \uF800{q}\uF800 "
      u"{2,path_ellipsis,12} {2,ellipsis,8} {0,size} {0,time_span} {0,date,full} {1,error,code} {0,concord,0#a|1#b} {3");
  Put("error_record", "template",
      SerializedBytes(Common::MakeFieldError(COMMON_LOCATION, 0x70020, formatted, "sector,device,path,$module", fields, 3)));
  // A string enumeration's failure: two 8-bit fields and a message template.
  try {
    Processor::StringEnum::FromString(Processor::Variant::_GetTypeEnumItems(), "tstring");
  } catch (const Common::Error& e) {
    Put("error_record", "string-enum", SerializedBytes(e));
  }
}

void XmlDocuments() {
  xml_parser doc;
  auto* root = new xml_parser::tag("archive");
  root->setCString("name", "backup \"one\" & <two>");
  root->setUInt("version", 3);
  auto* disk = root->insertTag(xml_parser::tag::npos, new xml_parser::tag("disk"));
  disk->setULongLong("size", 1ull << 40);
  disk->setString("label", W(u"Syst\u00e8me \u4e2d"));
  disk->setText(W(u"  edge spaces  "));
  auto* volume = disk->insertTag(xml_parser::tag::npos, new xml_parser::tag("volume"));
  const unsigned char bytes[] = {0, 1, 2, 250, 251, 252};
  volume->setBase64(bytes, sizeof bytes);
  root->setText(W(u"between"), 1);
  doc.setRoot(root);
  for (unsigned mode : {0u, xml_parser::kIndent | xml_parser::kByteOrderMark}) {
    std::string out;
    doc.write(out, mode);
    Put("xml", mode ? "written-indented" : "written", out);
  }
  Put("xml", "hand-doctype",
      "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"x\">]>\n"
      "<!-- c --><a x='1' y=\"&lt;&#x41;&#66;\"><![CDATA[<raw>]]><?pi data?><b/>&amp;&quot;</a>\n");
}

// Archive target input: mode, one length word per volume but the last, the
// writer's split word, then the volumes' bytes.
std::string ArchiveInput(unsigned mode, const std::vector<std::string>& volumes) {
  std::string out(1, static_cast<char>(mode));
  for (std::size_t i = 0; i + 1 < volumes.size(); ++i) {
    out.push_back(static_cast<char>(volumes[i].size() & 0xFF));
    out.push_back(static_cast<char>(volumes[i].size() >> 8));
  }
  out += std::string("\x10\x00", 2);
  for (const auto& v : volumes) out += v;
  return out;
}

void Archives() {
  std::string data;
  for (int i = 0; i < 3000; ++i) data.push_back(static_cast<char>(i * 7 + i / 13));
  for (long long split : {0x7FFFFFFFFFFFFFFFll, 1500ll}) {
    auto fs = std::make_shared<BackupTest::MemoryFs>();
    BackupTest::MemoryDir dir(fs);
    MultiFileArchiveParameters parameters;
    parameters.splitSize = split;
    const Common::WString name = BackupTest::W("a.kst");
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr),
                                                       parameters));
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    out->Flush();
    out.reset();
    std::vector<std::string> volumes;
    for (const auto& [file, bytes] : fs->files) volumes.push_back(*bytes);
    if (volumes.size() == 1) {
      Put("archive", "one-volume", ArchiveInput(8, volumes));
      Put("archive", "one-volume-search", ArchiveInput(1, volumes));
    } else {
      // The files sort as a1 a2 a3: the last is the one with the trailer.
      volumes.resize(std::min<std::size_t>(volumes.size(), 3));
      Put("archive", "volumes", ArchiveInput(static_cast<unsigned>(volumes.size()) << 1 | 9, volumes));
      Put("archive", "last-volume", ArchiveInput(0, {volumes.back()}));
    }
  }
}

// The lock file's records as its writer stores them, behind the archive id
// a reader asks about: its own, another, none.
void LockRecords() {
  auto id = [](std::uint64_t value) {
    unsigned char bytes[8];
    Common::StoreLE64(bytes, value);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
  };
  unsigned char append[backupmedia::kLockRecordSize];
  backupmedia::EncodeLockRecord(3, append);
  Put("archive_lock", "append", id(0x1122334455667788ull) + std::string(reinterpret_cast<const char*>(append), sizeof append));
  unsigned char whole[backupmedia::kWholeRecordSize];
  backupmedia::EncodeWholeRecord(0x1122334455667788ull, 4, whole);
  const std::string published(reinterpret_cast<const char*>(whole), sizeof whole);
  Put("archive_lock", "published", id(0x1122334455667788ull) + published);
  Put("archive_lock", "published-other", id(0x0102030405060708ull) + published);
  Put("archive_lock", "empty", id(0x1122334455667788ull));
}

void Keys() {
  using Crypto::Algorithm;
  int n = 0;
  for (Algorithm a : {Crypto::kAlgorithmNone, Crypto::kAlgorithmAES128, Crypto::kAlgorithmAES192,
                      Crypto::kAlgorithmAES256, Crypto::kAlgorithmGOST}) {
    Crypto::EncryptionParameters p;
    p.algorithm = a;
    p.recipients.push_back(Crypto::Recipient{{}, W(u"fuzz")});
    std::vector<unsigned char> blob, info;
    if (Crypto::GenerateKey(p, blob, info).Failed()) continue;
    ++n;
    Put("key_information", "info-" + std::to_string(n), std::string(1, '\0') + std::string(info.begin(), info.end()));
    Put("key_information", "blob-" + std::to_string(n), std::string(1, '\2') + std::string(blob.begin(), blob.end()));
  }
  // The oldest form: a CRC-32 of the password's units.
  Put("key_information", "old-password", std::string("\0\2\x01\x02\x03\x04", 6));
}


// --- sector-image metadata ---------------------------------------------------

std::string Block(const resizer::StoreBuilder& b) {
  const std::vector<unsigned char> bytes = b.Export();
  return std::string(bytes.begin(), bytes.end());
}

void Stores() {
  resizer::StoreBuilder b;
  b.AddU8(1, 7);
  b.AddU16(2, 0x1234);
  b.AddU32(3, 0xDEADBEEF);
  b.AddU64(4, 0x0102030405060708ull);
  b.AddFlag(5);
  const std::string text(300, 'x');
  b.Add(6, text.data(), text.size());
  b.AddU32(0x8001, 1);
  b.AddU64(0xFFFF, 9);
  Put("store", "records", Block(b));
  // Not in the builder's own form: a trailing zero and a long length form
  // for a short value.
  Put("store", "loose", std::string("\x01\x00\x02\x05\x00\x02\x00\x80\x01\x07", 10));
}

PartitionParameters SamplePartition(int type, unsigned long long first, unsigned long long size) {
  PartitionParameters p;
  p.FSType = static_cast<fs_type>(type);
  p.SectorSize = 512;
  p.FirstSector = first;
  p.Size = size;
  p.FSSize = size;
  p.BlockSize = 8;
  p.BlockCount = size / 8;
  p.FreeBlockCount = size / 16;
  p.UsefulInformation = 1;
  p.RecordedSectors[0] = first;
  p.FilesCount = 12;
  p.CandidateTypes = 0x70;
  const Common::WString label = W(u"Syst\u00e8me");
  std::copy(label.begin(), label.end(), p.VolumeLabel);
  return p;
}

ExtraPartitionParameters SampleExtra(unsigned int parent) {
  ExtraPartitionParameters e;
  for (unsigned char& l : e.Letters) l = 127;
  for (unsigned int& n : e.Numbers) n = 0xFFFF;
  e.Letters[0] = 'C';
  e.MbrType = 0x83;
  e.Primary = true;
  e.ParentIndex = parent;
  return e;
}

HardDiskParameters SampleDisk(unsigned int number, unsigned long long sectors) {
  HardDiskParameters d;
  d.Number = number;
  d.LastSector = sectors - 1;
  d.Heads = 255;
  d.SectorsPerTrack = 63;
  d.SectorSize = 512;
  std::snprintf(d.Model, sizeof d.Model, "FUZZ DISK");
  return d;
}

std::string Flat(unsigned char selector, const std::function<Common::Error(void*, unsigned int&)>& encode) {
  std::vector<unsigned char> buffer(0x10000);
  unsigned int size = static_cast<unsigned int>(buffer.size());
  if (encode(buffer.data(), size).Failed()) {
    std::fprintf(stderr, "a seed did not encode\n");
    std::exit(1);
  }
  return std::string(1, static_cast<char>(selector)) + std::string(buffer.begin(), buffer.begin() + size);
}

void ParameterRecords() {
  Put("image_parameters", "partition", Flat(0, [](void* b, unsigned int& n) {
        return EncodePartitionParameters(b, n, SamplePartition(7, 2048, 100000));
      }));
  Put("image_parameters", "partition-gpt", Flat(1, [](void* b, unsigned int& n) {
        ExtraPartitionParameters e = SampleExtra(2);
        e.PSType = 8;
        const Common::WString name = W(u"EFI system");
        std::copy(name.begin(), name.end(), e.Scheme.gpt.Name);
        e.Scheme.gpt.Attributes = 1ull << 63;
        e.Scheme.gpt.Guid[0] = 0xC1;
        return EncodePartitionParameters(b, n, SamplePartition(6, 34, 2000), e);
      }));
  Put("image_parameters", "partition-raid", Flat(1, [](void* b, unsigned int& n) {
        ExtraPartitionParameters e = SampleExtra(0);
        e.PSType = 16;
        e.Scheme.ldm.VolumeType = 3;
        e.Scheme.ldm.VolumeState = 1;
        RaidExtent extents[3] = {{2048, 1000, 0}, {4096, 500, 1}, {8192, 200, 1}};
        RaidMember members[2] = {{1, 2, extents}, {2, 1, extents + 2}};
        e.Raid.Type = 5;
        e.Raid.MemberCount = 2;
        e.Raid.Members = members;
        return EncodePartitionParameters(b, n, SamplePartition(7, 2048, 1000), e);
      }));
  Put("image_parameters", "disk", Flat(2, [](void* b, unsigned int& n) {
        HardDiskParameters d = SampleDisk(1, 1u << 21);
        d.HasBiosNumber = true;
        d.BiosNumber = 0x80;
        d.InterfaceType = 3;
        return EncodeHardDiskParameters(b, n, d);
      }));
  Put("image_parameters", "group", Flat(3, [](void* b, unsigned int& n) {
        unsigned int members[3] = {1, 2, 9};
        GroupParameters g;
        g.OSType = 3;
        g.MemberCount = 3;
        g.Members = members;
        g.PSType = 16;
        g.GroupGuid[3] = 0x42;
        return EncodeGroupParameters(b, n, g);
      }));
  Put("image_parameters", "format", Flat(4, [](void* b, unsigned int& n) {
        FormatParameters f;
        f.FS = FsType::kExt2;
        f.BlockSize = 4096;
        f.FSOptions = 0x46;
        f.FSOptionsMask = 0xFF;
        f.SetVolumeLabel = true;
        f.VolumeLabel[0] = 'L';
        unsigned short merge[] = {'m', 'e', 'r', 'g', 'e', 0};
        f.MergeDirName = merge;
        return EncodeFormatParameters(b, n, f);
      }));
}

// An image list of two points in time with disks, a group and partitions,
// behind `prefix`, plain or encrypted for the password "fuzz".
std::string ImageListArchive(bool encrypted, const std::string& prefix) {
  auto* file = new Testing::ScriptedArchiveFile();
  bool ok = false;
  resizer::ImageListWriter w(file, ok);
  if (encrypted) {
    Crypto::EncryptionParameters params;
    params.algorithm = Crypto::kAlgorithmAES128;
    params.recipients.push_back(Crypto::Recipient{{}, W(u"fuzz")});
    if (w.SetEncryptionParameters(params).Failed()) std::exit(1);
  }
  w.GetStream().WritePadding();
  w.GetStream().Write(prefix.data(), static_cast<unsigned long>(prefix.size()), resizer::kDataChunk);
  for (unsigned int k = 0; k < 2; ++k) {
    unsigned char id[16];
    for (unsigned int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(k * 31 + i);
    const Common::WString d = W(k == 0 ? u"first" : u"second \u2713");
    resizer::ImageItem* point = w.AddPointInTime(1700000000 + 3600 * k, k == 0 ? -120 : resizer::kUnknownBias,
                                                 d.c_str(), k == 0 ? 0 : 2, id, 6 + 1000 * k);
    point->pointInTime.sizes = {1000u + k, 500u + k, 2000u + k};
    point->pointInTime.compression = k == 1 ? compression_none : compression_zlib0;
    w.AddHardDisk(SampleDisk(1, 1000), {100u + k, 40});
    if (k == 1) {
      unsigned int members[2] = {1, 2};
      GroupParameters g;
      g.OSType = 3;
      g.MemberCount = 2;
      g.Members = members;
      g.PSType = 2;
      w.AddVolumeGroup(g);
    }
    resizer::PartitionPositions positions;
    positions.map = {10000u * (k + 1), 100};
    positions.chunkHash = {10000u * (k + 1) + 100, 32};
    positions.bootEntry = {10000u * (k + 1) + 200, 12};
    w.AddPartition(SamplePartition(5, 2048, 100000), SampleExtra(k == 0 ? 0 : 2), positions);
  }
  const Common::WString description = W(u"archive");
  w.SetDescription(description.c_str());
  w.SaveImageList();
  return file->Data();
}

std::string Item(const std::string& store) {
  unsigned char length[2];
  Common::StoreLE16(length, static_cast<std::uint16_t>(store.size() + 2));
  return std::string(reinterpret_cast<char*>(length), 2) + store;
}

// An archive of four data bytes, then `list`, then a tail naming it (its
// start and length shifted by the deltas, more records from `tailExtra`),
// then the trailer.
std::string RawList(const std::string& list, const std::function<void(resizer::StoreBuilder&)>& tailExtra = nullptr,
                    long long startDelta = 0, long long lengthDelta = 0) {
  std::string bytes = "HEAD" + list;
  resizer::StoreBuilder tail;
  tail.AddU64(0, static_cast<unsigned long long>(4 + startDelta), true);
  tail.AddU64(1, static_cast<unsigned long long>(static_cast<long long>(list.size()) + lengthDelta), true);
  if (tailExtra) tailExtra(tail);
  const std::string t = Block(tail);
  bytes += t;
  unsigned char trailer[8];
  Common::StoreLE32(trailer, static_cast<std::uint32_t>(t.size()));
  Common::StoreLE32(trailer + 4, 0x94E18A2B);
  return bytes + std::string(reinterpret_cast<char*>(trailer), 8);
}

std::string StoreOf(const std::function<void(resizer::StoreBuilder&)>& fill) {
  resizer::StoreBuilder b;
  fill(b);
  return Block(b);
}

std::string PointStore(unsigned int time) {
  return StoreOf([&](resizer::StoreBuilder& b) {
    b.AddU32(96, time, true);
    b.AddU64(211, 0, true);
  });
}

void ImageLists() {
  const std::string plain = ImageListArchive(false, "PREFIX");
  Put("image_list", "two-points", plain);
  Put("image_list", "two-points-encrypted", ImageListArchive(true, "PREFIX"));
  auto patched = [&](std::size_t fromEnd, std::uint32_t value) {
    std::string b = plain;
    Common::StoreLE32(reinterpret_cast<unsigned char*>(b.data()) + b.size() - fromEnd, value);
    return b;
  };
  const std::string one = Item(PointStore(1));
  // The damaged archives that the reader refuses as such.
  const std::pair<const char*, std::string> damaged[] = {
      {"damaged-magic", patched(4, 0x94E18A2C)},
      {"damaged-tail-size-0", patched(8, 0)},
      {"damaged-tail-beyond-the-file", patched(8, static_cast<std::uint32_t>(plain.size()))},
      {"damaged-list-start-beyond-the-file", RawList(one, nullptr, 1ll << 40)},
      {"damaged-list-start-past-its-room", RawList(one, nullptr, 1)},
      {"damaged-list-length-beyond-the-file", RawList(one, nullptr, 0, 1ll << 40)},
      {"damaged-list-length-wrapping", RawList(one, nullptr, 0, -100)},
      {"damaged-item-length-1", RawList(one + std::string("\x01\x00", 2))},
      {"damaged-stray-byte", RawList(one + "\x07")},
      {"damaged-unsorted-ids", RawList(one + Item(std::string("\x02\x00\x00\x01\x00\x00", 6)))},
      {"damaged-disk-without-sectors", RawList(one + Item(StoreOf([](resizer::StoreBuilder& b) {
                                                 b.AddFlag(72);
                                                 b.AddU8(74, 16);
                                               })))},
      {"damaged-disk-without-heads", RawList(one + Item(StoreOf([](resizer::StoreBuilder& b) {
                                               b.AddFlag(72);
                                               b.AddU64(18, 1000);
                                             })))},
      {"damaged-name-count-above-its-bytes", RawList(one + Item(StoreOf([](resizer::StoreBuilder& b) {
                                                       b.AddFlag(12);
                                                       b.Add(129, "\x05\x61", 2);
                                                     })))},
      {"damaged-raid-members-2-31", RawList(one + Item(StoreOf([](resizer::StoreBuilder& b) {
                                              b.AddFlag(9);
                                              b.AddFlag(166);
                                              b.AddU32(187, 0x80000000u);
                                            })))},
      {"damaged-raid-extents-2-31", RawList(one + Item(StoreOf([](resizer::StoreBuilder& b) {
                                              b.AddFlag(9);
                                              b.AddFlag(167);
                                              b.AddU32(187, 1);
                                              b.AddU32(189, 0x80000000u);
                                            })))},
      {"damaged-unknown-mandatory-record", RawList(one, [](resizer::StoreBuilder& b) { b.AddFlag(0x7FFE); })},
  };
  for (const auto& [name, bytes] : damaged) Put("image_list", name, bytes);
  // An older list: no unique ids, a first item that is a disk.
  Put("image_list", "older-list", RawList(Item(StoreOf([](resizer::StoreBuilder& b) {
                                            b.AddFlag(72);
                                            b.AddU64(18, 1000);
                                            b.AddU8(74, 16);
                                          })) + one));
}


// Chunk-map target input: kind, two bytes of map position, the map area.
std::string ChunkMapInput(unsigned int kind, unsigned int position, const std::string& area) {
  std::string out(1, static_cast<char>(kind));
  for (unsigned int i = 0; i < 2; ++i) out.push_back(static_cast<char>(position >> (8 * i)));
  return out + area;
}

void ChunkMaps() {
  using ReaderTest::MapItem;
  // Chunks of 8 blocks of 8 sectors, stored below position 4096, one absent.
  const std::vector<MapItem> items = {{0, 900}, {900, 0}, {900, 1200}, {2100, 40}, {2140, 1900}};
  ReaderTest::SequentialHeader h;
  h.blocksPerChunk = 8;
  Put("chunk_map", "sequential", ChunkMapInput(0, 4096, ReaderTest::SequentialMap(h, items)));
  Put("chunk_map", "sequential-stored", ChunkMapInput(0, 4096, ReaderTest::SequentialMap(h, items, compression_none)));
  h.dedup = true;
  h.alignment = 512;
  Put("chunk_map", "sequential-dedup", ChunkMapInput(0, 4096, ReaderTest::SequentialMap(h, items)));
  const std::vector<MapItem> keyed = {{0, 900, 0}, {900, 1200, 64}, {2100, 40, 128}, {2140, 1900, 4096}};
  Put("chunk_map", "hybrid", ChunkMapInput(1, 4096, ReaderTest::HybridMap(512, 64, keyed)));
  Put("chunk_map", "hybrid-custom", ChunkMapInput(1, 4096, ReaderTest::HybridMap(4096, 8, keyed, true)));
  Put("chunk_map", "disk", ChunkMapInput(2, 4096, ReaderTest::DiskMap(512, 64, keyed)));
  Put("chunk_map", "disk-old", ChunkMapInput(2, 4096, ReaderTest::DiskMap(512, 64, keyed, false)));
}

// Random-access target input: the storage block choice, the header's block
// number and the stream's sectors (two bytes each), then the archive.
std::string RandomAccessInput(unsigned int blockBytes, const resizer::PositionAndSize& header, unsigned int sectors,
                              const std::string& archive) {
  std::string out(1, static_cast<char>(blockBytes == 512 ? 0 : blockBytes == 1024 ? 1 : blockBytes == 2048 ? 2 : 3));
  const unsigned long long block = header.position / blockBytes;
  for (unsigned int i = 0; i < 2; ++i) out.push_back(static_cast<char>(block >> (8 * i)));
  for (unsigned int i = 0; i < 2; ++i) out.push_back(static_cast<char>(sectors >> (8 * i)));
  return out + archive;
}

// Some sectors of patterned and of random bytes written into `stream`.
void FillEditable(resizer::RandomAccessStream& stream, unsigned int sectors, unsigned int seed) {
  std::vector<unsigned char> bytes(3 * 512);
  for (unsigned int n = 0; n < 12; ++n) {
    for (std::size_t i = 0; i < bytes.size(); ++i)
      bytes[i] = static_cast<unsigned char>(n % 2 == 0 ? i / 64 + n : (i * 2654435761u + seed * 40503u + n) >> 13);
    const unsigned long long at = (n * 97 + seed * 31) % (sectors - 3);
    (void)stream.IoOp(Fdisk::DiskOpWrite, at, bytes.data(), 3);
  }
  (void)stream.IoOp(static_cast<Fdisk::DiskOp>(4), 0, nullptr, 0);
}

void RandomAccessStreams() {
  {
    ReaderTest::RandomAccessArchive archive(512);
    auto stream = archive.NewStream(1024);
    stream->SetCompressionAlgorithm(compression_zlib9);
    stream->InitializeImage(512, 1, 4, false, archive.Out(), &archive.File());
    FillEditable(*stream, 1024, 1);
    Put("random_access", "new-512", RandomAccessInput(512, stream->GetHeader(), 1024, archive.File().Data()));
  }
  {
    ReaderTest::RandomAccessArchive archive(1024);
    archive.File().AnswerRequest(resizer::kIoctlPreserveFiles);
    archive.File().AnswerRequest(resizer::kIoctlCommitChanges);
    auto stream = archive.NewStream(512);
    stream->InitializeImage(512, 2, 3, true, archive.Out(), &archive.File());
    FillEditable(*stream, 512, 2);
    Put("random_access", "safe-1024", RandomAccessInput(1024, stream->GetHeader(), 512, archive.File().Data()));
  }
  {
    ReaderTest::RandomAccessArchive archive(2048);
    auto parent = archive.NewStream(512);
    parent->SetCompressionAlgorithm(compression_fast);
    parent->InitializeImage(512, 8, 4, false, archive.Out(), &archive.File());
    FillEditable(*parent, 512, 3);
    const resizer::PositionAndSize header = parent->GetHeader();
    parent.reset();
    std::unique_ptr<resizer::StoreRecord> record = resizer::ImageStream::OpenStoreReader(&archive.File(), header);
    auto derived = archive.NewStream(512);
    derived->SetCompressionAlgorithm(compression_fast);
    derived->InitializeFromStore(record->reader.get());
    derived->InheritImage(archive.Out(), &archive.File(), false);
    FillEditable(*derived, 512, 4);
    Put("random_access", "derived-2048", RandomAccessInput(2048, derived->GetHeader(), 512, archive.File().Data()));
  }
  {
    ReaderTest::StreamSpec spec;
    spec.sectors = 160;
    spec.header = {512, 8, 4, 0};
    spec.algorithm = compression_zlib9;
    spec.used = [](unsigned long long j) { return j % 5 != 2; };
    const ReaderTest::BuiltStream built = ReaderTest::BuildStream(spec);
    ReaderTest::RandomAccessArchive archive(512, built.archive);
    std::unique_ptr<resizer::StoreRecord> record = resizer::ImageStream::OpenStoreReader(&archive.File(), built.where);
    auto stream = archive.NewStream(160);
    stream->SetCompressionAlgorithm(compression_zlib9);
    stream->InitializeFromStore(record->reader.get());
    stream->ConvertFromOldFormat(archive.Out(), &archive.File(), built.where, false);
    Put("random_access", "converted", RandomAccessInput(512, stream->GetHeader(), 160, archive.File().Data()));
    FillEditable(*stream, 160, 5);
    Put("random_access", "converted-edited", RandomAccessInput(512, stream->GetHeader(), 160, archive.File().Data()));
  }
}

// Archives of a partition stored sector by sector, one point after another
// (the later ones appended), plain and encrypted.
std::string AppendedArchive(const std::vector<unsigned int>& types, bool encrypted) {
  Testing::MemoryDisk disk(2048);
  for (std::size_t i = 0; i < disk.Data().size(); ++i) disk.Data()[i] = static_cast<unsigned char>(i * 7 + i / 512);
  std::string archive;
  for (std::size_t k = 0; k < types.size(); ++k) {
    for (std::size_t i = 0; i < 4 * 512; ++i) disk.Data()[(64 + 100 * k) * 512 + i] ^= 0x5A;
    auto* file = new Testing::ScriptedArchiveFile(archive);
    BackupImageBuilder* made = nullptr;
    const Common::Error opened = k == 0 ? BackupImageBuilder::Create(file, made) : BackupImageBuilder::Append(file, made);
    if (opened.Failed()) std::exit(1);
    std::unique_ptr<BackupImageBuilder> builder(made);
    if (encrypted) {
      Crypto::EncryptionParameters params;
      params.algorithm = Crypto::kAlgorithmAES128;
      params.recipients.push_back(Crypto::Recipient{{}, W(u"fuzz")});
      if ((k == 0 ? builder->SetEncryptionParameters(params) : Crypto::SetPassword(*builder, W(u"fuzz"))).Failed())
        std::exit(1);
    }
    BackupImageBuilderBase::Parameters p;
    builder->GetParameters(p);
    p.backup_type = types[k];
    p.chunk_size = 16384;
    builder->SetParameters(p);
    PartitionParameters partition;
    partition.Disk = &disk;
    partition.SectorSize = 512;
    partition.FirstSector = 64;
    partition.Size = 640;
    partition.BlockSize = 1;
    partition.FSSize = 640;
    partition.BlockCount = 640;
    ExtraPartitionParameters extra;
    builder->BackupPartition(1, partition, extra, false);
    if (builder->CommitBackup(nullptr, nullptr, nullptr).Failed()) std::exit(1);
    archive = file->Data();
  }
  return archive;
}

void Appends() {
  EnableNONE();
  Put("appender", "one-point", AppendedArchive({2}, false));
  Put("appender", "one-point-without-digests", AppendedArchive({0}, false));
  Put("appender", "three-points", AppendedArchive({2, 2, 1}, false));
  Put("appender", "two-points-encrypted", AppendedArchive({2, 2}, true));
}

// Archive-check target input: the worker byte, then a whole archive.
void ArchiveChecks() {
  EnableNONE();
  Put("archive_check", "one-point", std::string(1, '\0') + AppendedArchive({2}, false));
  Put("archive_check", "three-points", std::string(1, '\1') + AppendedArchive({2, 2, 1}, false));
  Put("archive_check", "two-points-encrypted", std::string(1, '\0') + AppendedArchive({2, 2}, true));
  {
    ReaderTest::RandomAccessArchive archive(512);
    auto stream = archive.NewStream(256);
    stream->InitializeImage(512, 1, 4, false, archive.Out(), &archive.File());
    FillEditable(*stream, 256, 6);
    const resizer::PositionAndSize header = stream->GetHeader();
    stream.reset();
    archive.AddPartition(header, 256);
    Put("archive_check", "editable", std::string(1, '\1') + archive.Save());
  }
  {
    ReaderTest::RandomAccessArchive archive(1024);
    archive.AddDerivedPair(256, 2, [](resizer::RandomAccessStream& stream, bool derived) {
      FillEditable(stream, 256, derived ? 8 : 7);
    });
    Put("archive_check", "derived-editable", std::string(1, '\0') + archive.Save());
  }
}

// Archives as the archive computer reads them: partitions ahead of any disk
// (a collecting disk), disks stored out of number order with their first
// sectors, a volume group with a partition over members of unequal length,
// and one on a disk the point does not hold.
void ArchiveComputers() {
  EnableNONE();
  Testing::MemoryDisk disk(4096);
  for (unsigned long long s = 0; s < 4096; ++s) std::memset(disk.Sector(s), static_cast<int>(s * 7 + 3), 512);
  auto* file = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* made = nullptr;
  if (BackupImageBuilder::Create(file, made).Failed()) std::exit(1);
  std::unique_ptr<BackupImageBuilder> builder(made);
  BackupImageBuilderBase::Parameters p;
  builder->GetParameters(p);
  p.chunk_size = 16384;
  builder->SetParameters(p);
  unsigned int number = 0;
  const auto partition = [&](unsigned long long begin, unsigned char type, const RaidParameters* raid) {
    PartitionParameters params;
    params.Disk = &disk;
    params.SectorSize = 512;
    params.FirstSector = begin;
    params.Size = 32;
    params.BlockSize = 1;
    params.FSSize = 32;
    params.BlockCount = 32;
    ExtraPartitionParameters extra;
    extra.MbrType = type;
    extra.Primary = true;
    for (unsigned char& l : extra.Letters) l = 127;
    extra.Letters[0] = 'D';
    extra.PartitionGuid[0] = 0x11;
    extra.PartitionName[0] = u'v';
    if (raid) {
      extra.PSType = 16;
      CopyRaidParameters(extra.Raid, *raid);
    }
    builder->BackupPartition(++number, params, extra, false);
    FreeExtraPartitionParameters(extra);
  };
  const auto hardDisk = [&](unsigned int n) {
    HardDiskParameters hd;
    hd.Number = n;
    hd.LastSector = 4095;
    hd.Heads = 16;
    hd.SectorsPerTrack = 63;
    hd.SectorSize = 512;
    hd.NtSerial = 0x1000 + n;
    const unsigned long long ranges[2] = {0, 2};
    builder->BackupHardDisk(n, &disk, hd, ranges, 1, false);
  };
  partition(300, 0x07, nullptr);
  partition(100, 0x0C, nullptr);
  hardDisk(2);
  partition(900, 0x83, nullptr);
  partition(500, 0x83, nullptr);
  hardDisk(1);
  GroupParameters group;
  unsigned int members[2] = {1, 2};
  group.PSType = 16;
  group.MemberCount = 2;
  group.Members = members;
  builder->BackupVolumeGroup(group);
  RaidExtent extents[3] = {{10, 5, 1}, {20, 5, 2}, {30, 5, 1}};
  RaidMember plexes[2] = {{0, 2, &extents[0]}, {1, 1, &extents[2]}};
  RaidParameters raid;
  raid.Type = 5;
  raid.MemberCount = 2;
  raid.Members = plexes;
  partition(1500, 0x42, &raid);
  RaidExtent lost[1] = {{40, 5, 9}};
  RaidMember lostPlex[1] = {{0, 1, lost}};
  RaidParameters missing;
  missing.Type = 1;
  missing.MemberCount = 1;
  missing.Members = lostPlex;
  partition(2000, 0x42, &missing);
  if (builder->CommitBackup(nullptr, nullptr, nullptr).Failed()) std::exit(1);
  Put("archive_computer", "disks-groups-and-a-collecting-disk", file->Data());
}

}  // namespace

// Operation lists saved from the target's model: a queue of partition
// changes, texts and blocks; the same with an empty label; the state text;
// and texts cut or changed where the reader ends with a result.
unsigned long long OpText(const char* text) {
  std::size_t n = std::strlen(text);
  auto* out = new unsigned short[n + 1];
  for (std::size_t i = 0; i <= n; ++i) out[i] = static_cast<unsigned char>(text[i]);
  return reinterpret_cast<unsigned long long>(out);
}

void OpLists() {
  const unsigned int computer = Fuzz::OpenOpListModel();
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long disk = DaGetProperty(prop_cur_disk);
  auto select = [disk](unsigned long long sector) {
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, sector);
  };
  select(2048);
  DaSetProperty(prop_label, OpText("Data"));
  DaSetProperty(prop_hidden, 1);
  DaSetProperty(prop_file_delete, OpText("/old.txt"));
  DaSetProperty(prop_file_rename, OpText("/new name.txt"));
  DaSetProperty(prop_file_start, 0);
  select(4096);
  DaSetProperty(prop_active, 0);
  DaSetProperty(prop_archive_check_pits, reinterpret_cast<unsigned long long>(new unsigned int[3]{2, 0, 1}));
  select(6144);
  DaSetProperty(prop_delete, 0);
  DaSetProperty(prop_push, prop_cur_disk);
  DaSetProperty(prop_pop, prop_cur_disk);
  std::string text;
  (void)DaSaveOps(text, true, computer);
  Put("op_list", "queue", text);
  Put("op_list", "queue-without-commit", text.substr(0, text.rfind("commit")));
  std::string v3 = text;
  v3.replace(v3.find("version 2"), 9, "version 3");
  Put("op_list", "version-3", v3);
  std::string locked = text;
  locked.insert(locked.find("trace"), "17 131 1 2 * 1 0\nlock_mbr\n");
  Put("op_list", "locked-lines", locked);
  Put("op_list", "blocks",
      text.substr(0, text.find("[commands]")) +
          "[commands]\nsplit_params fgaaaaaaaaaaaaaaaaaaaa\narchive_check_pits aaaaaaaa\nsplit_add_path 'aaggaagp'\n"
          "format fat32\ncontext_op create\ncur_disk 0x1\nunknown_name 077\ncommit\n");
  Fuzz::CloseOpListModel();

  Fuzz::OpenOpListModel();
  DaSetProperty(prop_disk_next, 0);
  select(2048);
  DaSetProperty(prop_label, OpText(""));
  text.clear();
  (void)DaSaveOps(text, false, static_cast<unsigned int>(DaGetProperty(prop_computer)));
  Put("op_list", "empty-label", text);
  text.clear();
  (void)DaSaveState(text);
  Put("op_list", "state", text + "[state]\nversion 2\ncomputer 1\ndisk 1 512 1 128 63 254 8191\n9 6 2048 2048 C 0 2 pcaangaa\n[end_state]\n");
  Fuzz::CloseOpListModel();
}

// The minimal hive of the tests, to be read (option 0) and written (1);
// make-seeds fills a copy with hivexsh for the other two seeds.
void Hives() {
  const std::string path = (g_root / "hive" / "minimal.hiv").string();
  std::filesystem::create_directories(g_root / "hive");
  if (!Testing::WriteMinimalHive(path)) return;
  std::ifstream in(path, std::ios::binary);
  const std::string hive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  Put("hive", "minimal-read", std::string(1, '\0') + hive);
  Put("hive", "minimal-write", std::string(1, '\1') + hive);
}

// 0 when every path gave its stream.
int NtfsStreams(const std::string& image, int count, char** paths) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, 512);
  if (!disk) return 1;
  auto driver = std::make_unique<ntfs::NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 4100, nullptr, nullptr, 0);
  // Owned here: the wrappers' releases never reach 0.
  driver->AddRef();
  for (int i = 0; i < count; ++i) {
    const std::string path = paths[i];
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    Testing::RecordingChunkWriter writer;
    try {
      Common::ScopedLock<Mutex> lock(driver->OperationMutex());
      FileSystemDriver::DirectoryObject* directory = driver->GetDirectoryObject(Common::Utf8ToWString(dir));
      std::unique_ptr<FileSystemDriver::IteratorObject> entry(
          directory->GetIterator(Common::Utf8ToWString(path.substr(slash + 1))));
      driver->Backup(directory, entry.get(), {&writer, nullptr, 0});
    } catch (const Common::Error& error) {
      std::fprintf(stderr, "%s: backup failed (0x%x)\n", path.c_str(), error.GetCode());
      return 1;
    }
    bool found = false;
    for (const Testing::StreamChunk& chunk : writer.chunks) {
      if (chunk.kind != 2) continue;
      Put("nt_backup_stream", "ntfs-" + path.substr(slash + 1), chunk.bytes);
      found = true;
    }
    if (!found) {
      std::fprintf(stderr, "%s: no Win32 backup stream\n", path.c_str());
      return 1;
    }
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc >= 4 && std::strcmp(argv[1], "--ntfs-streams") == 0) {
    g_root = argv[3];
    return NtfsStreams(argv[2], argc - 4, argv + 4);
  }
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds <corpus-folder> | --ntfs-streams <image> <corpus-folder> <path>...\n");
    return 2;
  }
  g_root = argv[1];
  ErrorRecords();
  XmlDocuments();
  Archives();
  LockRecords();
  Keys();
  Stores();
  ParameterRecords();
  ImageLists();
  ChunkMaps();
  RandomAccessStreams();
  Appends();
  ArchiveChecks();
  ArchiveComputers();
  OpLists();
  Hives();
  return 0;
}
