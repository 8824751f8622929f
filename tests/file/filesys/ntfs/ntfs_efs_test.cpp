// Encrypted NTFS files, made by testing/ntfs_efs_fixture.py (an ntfs-3g
// efs_raw mount, and records patched where ntfs-3g cannot): plain reads
// are denied after the $EFS stream is checked, writes refused, truncation
// allowed, and the raw backup (kind 3) laid out field by field, its bytes
// against what an efs_raw mount reads and system.ntfs_efsinfo shows.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_efs.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace ntfs_efs_test {

using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;

using Testing::CodeOf;

FileSystemDriver::ustring U(const std::string& s) { return Common::Utf8ToWString(s); }

Testing::TempDir& Dir() {
  static Testing::TempDir dir;
  return dir;
}

// The volume, made once per test program; tests that change it use a copy.
const std::string& Volume() {
  static std::string image;
  if (!image.empty()) return image;
  EXPECT_EQ(Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsinfo", "ntfsfix", "getfattr", "python3"}), "")
      << "these come with the ntfs-3g, attr and python3 packages";
  image = Dir().Join("efs.img");
  const std::string script = Testing::SourcePath("testing/ntfs_efs_fixture.py");
  EXPECT_EQ(Testing::RunShell("python3 " + script + " " + image + " >/dev/null 2>&1"), 0)
      << "ntfs_efs_fixture.py needs mkntfs, ntfs-3g, root and /dev/fuse";
  return image;
}

std::string Copy(const std::string& name) {
  const std::string copy = Dir().Join(name);
  EXPECT_EQ(Testing::RunShell("cp --sparse=always " + Volume() + " " + copy), 0);
  return copy;
}

struct Driver {
  explicit Driver(const std::string& image) {
    disk = Testing::FileDisk::Open(image, kSector);
    static unsigned int s_cacheId = 14200;
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, ++s_cacheId, nullptr, nullptr,
                                          0);
    driver->AddRef();
  }
  std::unique_ptr<ntfs::NTFSFile> File(const std::string& name) {
    auto& root = *static_cast<ntfs::NTFSDirectory*>(driver->GetDirectoryObject(U("/")));
    std::unique_ptr<ntfs::NTFSFile> file(static_cast<ntfs::NTFSFile*>(root.Open(U(name))));
    file->InitializeData();
    return file;
  }
  unsigned int BackUp(const std::string& name, unsigned int flags, Testing::RecordingChunkWriter& writer) {
    Common::ScopedLock<Mutex> lock(driver->OperationMutex());
    try {
      FileSystemDriver::DirectoryObject* root = driver->GetDirectoryObject(U("/"));
      std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetIterator(U(name)));
      driver->Backup(root, entry.get(), {&writer, nullptr, flags});
    } catch (const Common::Error& error) {
      return error.GetCode();
    }
    return 0;
  }
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

// Every $DATA of the file (first the unnamed one), open.
std::vector<ntfs::attribute_t> Streams(ntfs::NTFSFile& file) {
  std::vector<ntfs::attribute_t> out;
  ntfs::BaseFileRecordImpl& record = file.Record();
  for (ntfs::Attribute* at = record.NextEx(nullptr); at != nullptr;) {
    ntfs::attribute_t held(at, ntfs::attribute_eliminator_t{&record});
    ntfs::Attribute* next = record.NextEx(at);
    if (at->Header()->attrType.Get() == resizer::kAttrData) out.push_back(std::move(held));
    at = next;
  }
  return out;
}

// A read-only efs_raw mount: the raw bytes and the $EFS values ntfs-3g shows.
class RawMount {
 public:
  explicit RawMount(const std::string& image) : m_point(m_dir.Join("mnt")) {
    Testing::RunShell("mkdir -p " + m_point);
    m_ok = Testing::RunShell("ntfs-3g -o ro,efs_raw,streams_interface=xattr " + image + " " + m_point) == 0;
  }
  ~RawMount() {
    if (m_ok) Testing::RunShell("umount " + m_point);
  }
  bool Ok() const { return m_ok; }
  std::string Attr(const std::string& path, const std::string& name) const {
    return Testing::Capture("getfattr --only-values -h -n " + name + " '" + m_point + path + "' 2>/dev/null");
  }
  std::string Bytes(const std::string& path) const { return Testing::Capture("cat '" + m_point + path + "'"); }

 private:
  Testing::TempDir m_dir;
  std::string m_point;
  bool m_ok = false;
};

std::uint32_t Le32(const std::string& s, std::size_t at) {
  return Common::LoadLE32(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
std::uint64_t Le64(const std::string& s, std::size_t at) {
  return Common::LoadLE64(reinterpret_cast<const unsigned char*>(s.data()) + at);
}
std::string Letters(const char* four) {
  std::string out;
  for (int i = 0; i < 4; ++i) out += std::string(1, four[i]) + '\0';
  return out;
}
std::string Utf16(const std::string& s) {
  std::string out;
  for (char c : s) out += std::string(1, c) + '\0';
  return out;
}

// One stream of a decoded kind-3 chunk: its name and its stored bytes laid
// out by offset, with each segment's fields.
struct RawSegment {
  std::uint64_t position;
  std::uint32_t length;  // data bytes carried
  std::uint32_t valid;
  std::string header;
};
struct RawStream {
  std::string name;
  std::string bytes;
  std::vector<RawSegment> segments;
};
struct RawChunk {
  std::string efs;
  std::vector<RawStream> streams;
};

// Checks the prologue and the framing of every record; the fields that
// depend on the stream are left to the caller.
RawChunk Decode(const std::string& chunk) {
  RawChunk out;
  EXPECT_GE(chunk.size(), 66u);
  if (chunk.size() < 66) return out;
  EXPECT_EQ(Le32(chunk, 0), 0x100u);
  EXPECT_EQ(chunk.substr(4, 8), Letters("ROBS"));
  EXPECT_EQ(chunk.substr(12, 8), std::string(8, '\0'));
  EXPECT_EQ(Le32(chunk, 20), 30u);
  EXPECT_EQ(chunk.substr(24, 8), Letters("NTFS"));
  EXPECT_EQ(chunk.substr(32, 12), std::string(12, '\0'));
  EXPECT_EQ(Le32(chunk, 44), 2u);
  EXPECT_EQ(chunk.substr(48, 2), std::string("\x10\x19", 2));
  const std::uint32_t efs = Le32(chunk, 50) - 16;
  EXPECT_EQ(chunk.substr(54, 8), Letters("GURE"));
  EXPECT_EQ(chunk.substr(62, 4), std::string(4, '\0'));
  out.efs = chunk.substr(66, efs);
  std::size_t at = 66 + efs;
  while (at + 8 <= chunk.size()) {
    const std::uint32_t length = Le32(chunk, at);
    EXPECT_LE(at + length, chunk.size());
    if (length < 28 || at + length > chunk.size()) break;
    if (chunk.substr(at + 4, 8) == Letters("NTFS")) {
      EXPECT_EQ(chunk.substr(at + 12, 12), std::string(12, '\0'));
      EXPECT_EQ(Le32(chunk, at + 24) + 28, length);
      out.streams.push_back({chunk.substr(at + 28, length - 28), "", {}});
    } else {
      EXPECT_EQ(chunk.substr(at + 4, 8), Letters("GURE"));
      EXPECT_FALSE(out.streams.empty());
      if (out.streams.empty()) break;
      RawSegment s{Le64(chunk, at + 16), length - kSector, Le32(chunk, at + 28), chunk.substr(at, kSector)};
      EXPECT_EQ(Le32(chunk, at + 24), kSector - 16);
      EXPECT_EQ(Le32(chunk, at + 32), s.valid);
      RawStream& stream = out.streams.back();
      if (stream.bytes.size() < s.position + s.length) stream.bytes.resize(s.position + s.length);
      stream.bytes.replace(s.position, s.length, chunk.substr(at + kSector, s.length));
      stream.segments.push_back(s);
    }
    at += length;
  }
  EXPECT_EQ(at, chunk.size());
  return out;
}

const Testing::StreamChunk* Kind(const Testing::RecordingChunkWriter& writer, char kind) {
  for (const Testing::StreamChunk& chunk : writer.chunks)
    if (chunk.kind == kind) return &chunk;
  return nullptr;
}

TEST(NtfsEncrypted, PlainReadsAreDeniedAfterOneCheckOfEfsAndWritesAreRefused) {
  struct Case {
    const char* name;
    unsigned int read;  // every plain read, of every stream
    std::size_t streams;
  };
  const Case cases[] = {
      {"one.bin", File::kAccessDenied, 1},     {"streams.bin", File::kAccessDenied, 3},
      {"empty.bin", File::kAccessDenied, 1},   {"big.bin", File::kAccessDenied, 1},
      {"noefs.bin", File::kCorrupted, 1},
      // Damaged $EFS values: refused as damage, never read outside.
      {"bad-length.bin", File::kCorrupted, 1}, {"bad-none.bin", File::kCorrupted, 1},
      {"bad-offset.bin", File::kCorrupted, 1}, {"bad-count.bin", File::kCorrupted, 1},
      {"bad-entry.bin", File::kCorrupted, 1},  {"bad-keyinfo.bin", File::kCorrupted, 1},
      {"huge.bin", File::kCorrupted, 1},
  };
  Driver d(Volume());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<ntfs::NTFSFile> file = d.File(c.name);
    std::vector<ntfs::attribute_t> streams = Streams(*file);
    ASSERT_EQ(streams.size(), c.streams);
    for (ntfs::attribute_t& stream : streams) {
      auto* encrypted = dynamic_cast<ntfs::EncryptedAttribute*>(stream.get());
      ASSERT_NE(encrypted, nullptr);
      std::vector<unsigned char> buffer(4096);
      EXPECT_EQ(CodeOf([&] { encrypted->Read(0, 1000, buffer.data()); }), c.read);
      ntfs::EFSData* first = encrypted->Efs();
      EXPECT_EQ(first != nullptr, c.read != File::kCorrupted || std::string(c.name) != "noefs.bin");
      EXPECT_EQ(CodeOf([&] { encrypted->Read(0, 1000, buffer.data()); }), c.read);
      EXPECT_EQ(CodeOf([&] { encrypted->ReadNoCache(0, 512, buffer.data()); }), c.read);
      EXPECT_EQ(encrypted->Efs(), first) << "the $EFS stream is opened once";
      EXPECT_EQ(CodeOf([&] { encrypted->ReadNoCache(1, 512, buffer.data()); }), File::kReadError);
      EXPECT_EQ(CodeOf([&] { encrypted->Write(0, 10, buffer.data()); }), File::kUnsupported);
      EXPECT_EQ(CodeOf([&] { encrypted->WriteNoCache(0, 512, buffer.data()); }), File::kUnsupported);
      // The raw read keeps working after the refusals.
      const std::uint64_t size = encrypted->Size();
      const std::uint64_t whole = (size + kSector - 1) / kSector * kSector;
      buffer.resize(static_cast<std::size_t>(whole) + kSector);
      EXPECT_EQ(encrypted->ReadSectors(0, whole, buffer.data(), true), whole);
    }
    // Through the file object as well (which asks nothing past the end).
    std::vector<unsigned char> buffer(100);
    unsigned long n = 0;
    EXPECT_EQ(CodeOf([&] { file->Read(buffer.data(), 0, 100, n); }), file->Size() == 0 ? 0 : c.read);
    EXPECT_EQ(CodeOf([&] { file->Write(buffer.data(), 0, 100, n); }), File::kUnsupported);
  }
}

// A damaged $EFS value names the record that holds it and the record's
// byte, where ntfsinfo and the boot sector put it.
TEST(NtfsEncrypted, DamagedEfsNamesItsRecordAndItsByte) {
  const std::string& image = Volume();
  auto number = [&](const std::string& od) { return std::stoull(Testing::Capture("od -An " + od + " '" + image + "'")); };
  const unsigned long long cluster = number("-tu2 -j11 -N2") * number("-tu1 -j13 -N1");
  const unsigned long long mft = number("-tu8 -j48 -N8") * cluster;
  Driver d(image);
  for (const char* name : {"bad-length.bin", "bad-none.bin", "bad-offset.bin", "bad-count.bin", "bad-entry.bin",
                           "bad-keyinfo.bin", "huge.bin"}) {
    SCOPED_TRACE(name);
    const std::string info = Testing::Capture("ntfsinfo -F '/" + std::string(name) + "' '" + image + "' 2>/dev/null");
    // "Dumping Inode 64 (0x40)"
    const auto inode = info.find("Inode ");
    ASSERT_NE(inode, std::string::npos) << info.substr(0, 200);
    const unsigned long long record = std::stoull(info.substr(info.find_first_of("0123456789", inode)));
    std::unique_ptr<ntfs::NTFSFile> file = d.File(name);
    std::vector<ntfs::attribute_t> streams = Streams(*file);
    ASSERT_FALSE(streams.empty());
    auto* encrypted = dynamic_cast<ntfs::EncryptedAttribute*>(streams[0].get());
    ASSERT_NE(encrypted, nullptr);
    std::vector<unsigned char> buffer(4096);
    Common::Error error;
    try {
      encrypted->Read(0, 1000, buffer.data());
    } catch (const Common::Error& e) {
      error = e;
    }
    const std::string text = Common::WStringToUtf8(error.GetText());
    ASSERT_EQ(error.GetCode(), File::kCorrupted) << text;
    EXPECT_NE(text.find("MFT record " + std::to_string(record) + ": "), std::string::npos) << text;
    EXPECT_EQ(error.GetNumber("offset"), mft + record * 1024) << text;
  }
}

// A resident value flagged encrypted holds ciphertext as its non-resident
// kind does: plain reads are denied after one check of $EFS, writes are
// refused, only the raw read serves its bytes, and a plain backup fails
// denied instead of carrying them as data.
TEST(NtfsEncrypted, AResidentEncryptedValueIsNeverServedAsPlainData) {
  Driver d(Volume());
  {
    std::unique_ptr<ntfs::NTFSFile> file = d.File("resident.bin");
    std::vector<ntfs::attribute_t> streams = Streams(*file);
    ASSERT_EQ(streams.size(), 1u);
    ASSERT_EQ(streams[0]->Header()->nonResident, 0) << "the fixture's value must stay resident";
    auto* encrypted = dynamic_cast<ntfs::EncryptedResAttribute*>(streams[0].get());
    ASSERT_NE(encrypted, nullptr);
    std::vector<unsigned char> buffer(1024);
    EXPECT_EQ(CodeOf([&] { encrypted->Read(0, 200, buffer.data()); }), File::kAccessDenied);
    ntfs::EFSData* first = encrypted->Efs();
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(CodeOf([&] { encrypted->ReadNoCache(0, 512, buffer.data()); }), File::kAccessDenied);
    EXPECT_EQ(encrypted->Efs(), first) << "the $EFS stream is opened once";
    EXPECT_EQ(CodeOf([&] { encrypted->Write(0, 10, buffer.data()); }), File::kUnsupported);
    EXPECT_EQ(CodeOf([&] { encrypted->WriteNoCache(0, 512, buffer.data()); }), File::kUnsupported);
    EXPECT_EQ(encrypted->ReadSectors(0, 512, buffer.data(), true), 512u);
    unsigned long n = 0;
    EXPECT_EQ(CodeOf([&] { file->Read(buffer.data(), 0, 100, n); }), File::kAccessDenied);
    EXPECT_EQ(CodeOf([&] { file->Write(buffer.data(), 0, 100, n); }), File::kUnsupported);
  }
  Testing::RecordingChunkWriter raw;
  ASSERT_EQ(d.BackUp("resident.bin", 0, raw), 0u);
  std::string kinds;
  for (const auto& chunk : raw.chunks) kinds += static_cast<char>('0' + chunk.kind);
  EXPECT_EQ(kinds, "1523");
  const RawChunk decoded = Decode(Kind(raw, 3)->bytes);
  ASSERT_EQ(decoded.streams.size(), 1u);
  ASSERT_EQ(decoded.streams[0].segments.size(), 1u);
  EXPECT_EQ(decoded.streams[0].segments[0].valid, 200u);
  Testing::RecordingChunkWriter plain;
  EXPECT_EQ(d.BackUp("resident.bin", ntfs::kBackupPlainEncrypted, plain), File::kAccessDenied);
  EXPECT_EQ(Kind(plain, 4), nullptr);
}

TEST(NtfsEncrypted, TruncationWorksAndLeavesAVolumeNtfsfixFindsClean) {
  const std::string image = Copy("truncate.img");
  {
    Driver d(image);
    for (const char* name : {"one.bin", "big.bin", "streams.bin"}) {
      SCOPED_TRACE(name);
      std::unique_ptr<ntfs::NTFSFile> file = d.File(name);
      EXPECT_EQ(CodeOf([&] { file->Truncate(512); }), 0u);
      EXPECT_EQ(file->Size(), 512u);
      EXPECT_EQ(CodeOf([&] { file->Truncate(0); }), 0u);
      EXPECT_EQ(file->Size(), 0u);
    }
    d.driver->Flush();
  }
  int status = 0;
  const std::string text = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << text;
  EXPECT_NE(text.find("processed successfully"), std::string::npos) << text;
  EXPECT_NE(Testing::Capture("ntfsinfo -F /one.bin " + image).find("Data size:\t\t 0 (0x0)"), std::string::npos);
}

TEST(NtfsEncrypted, TheRawBackupHasThePartsLayoutAndTheBytesEfsRawShows) {
  struct Case {
    const char* name;
    std::vector<std::string> streams;  // names, in record order
  };
  const Case cases[] = {
      {"one.bin", {"::$DATA"}},
      {"empty.bin", {"::$DATA"}},
      {"big.bin", {"::$DATA"}},
      {"streams.bin", {"::$DATA", ":big:$DATA", ":x:$DATA"}},
      {"d", {}},
  };
  Driver d(Volume());
  RawMount mount(Volume());
  ASSERT_TRUE(mount.Ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(d.BackUp(c.name, 0, writer), 0u);
    std::string kinds;
    for (const auto& chunk : writer.chunks) kinds += static_cast<char>('0' + chunk.kind);
    EXPECT_EQ(kinds, "1523");
    const Testing::StreamChunk* raw = Kind(writer, 3);
    ASSERT_NE(raw, nullptr);
    // No data record in the kind-2 chunk: the data travel raw only.
    EXPECT_EQ(Kind(writer, 2)->bytes.find(Utf16(":x:$DATA")), std::string::npos);
    const RawChunk decoded = Decode(raw->bytes);
    EXPECT_EQ(decoded.efs, mount.Attr(std::string("/") + c.name, "system.ntfs_efsinfo"));
    ASSERT_EQ(decoded.streams.size(), c.streams.size());
    std::unique_ptr<ntfs::NTFSFile> file;
    std::vector<ntfs::attribute_t> streams;
    if (!c.streams.empty()) {
      file = d.File(c.name);
      streams = Streams(*file);
    }
    for (std::size_t i = 0; i < c.streams.size(); ++i) {
      const RawStream& s = decoded.streams[i];
      EXPECT_EQ(s.name, Utf16(c.streams[i]));
      const std::uint64_t size = streams[i]->Size();
      const std::uint64_t whole = (size + kSector - 1) / kSector * kSector;
      EXPECT_EQ(s.bytes.size(), whole);
      EXPECT_EQ(s.segments.empty(), size == 0);
      std::uint64_t next = 0;
      for (const RawSegment& seg : s.segments) {
        EXPECT_EQ(seg.position, next);
        EXPECT_LE(seg.length, 128u * kSector);
        EXPECT_EQ(seg.length % kSector, 0u);
        EXPECT_EQ(seg.valid, std::min<std::uint64_t>(seg.length, size - seg.position));
        EXPECT_EQ(static_cast<unsigned char>(seg.header[38]), 12u);
        EXPECT_EQ(static_cast<unsigned char>(seg.header[39]), 12u);
        EXPECT_EQ(static_cast<unsigned char>(seg.header[40]), 12u);
        EXPECT_EQ(seg.header[41], 1);
        EXPECT_EQ(Common::LoadLE16(reinterpret_cast<const unsigned char*>(seg.header.data()) + 42), 1u);
        EXPECT_EQ(Le32(seg.header, 44), seg.length);
        EXPECT_EQ(seg.header.substr(48), std::string(kSector - 48, '\0'));
        next += seg.length;
      }
      // The stored bytes, as the efs_raw mount reads them (it adds two
      // bytes of padding count after the last sector).
      const std::string shown = i == 0 ? mount.Bytes(std::string("/") + c.name)
                                       : mount.Attr(std::string("/") + c.name, "user" + c.streams[i].substr(0, c.streams[i].size() - 6).replace(0, 1, "."));
      ASSERT_GE(shown.size(), size);
      EXPECT_TRUE(s.bytes.substr(0, static_cast<std::size_t>(size)) == shown.substr(0, static_cast<std::size_t>(size)))
          << "the segments' bytes differ from the efs_raw mount's";
    }
  }
}

TEST(NtfsEncrypted, TheThousandByteFileGivesTheExactChunk) {
  Driver d(Volume());
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(d.BackUp("one.bin", 0, writer), 0u);
  const Testing::StreamChunk* raw = Kind(writer, 3);
  ASSERT_NE(raw, nullptr);
  const std::string& b = raw->bytes;
  const std::size_t efs = Le32(b, 50) - 16;
  const std::size_t record = 66 + efs;
  // The stream record: 42 bytes, "::$DATA".
  EXPECT_EQ(Le32(b, record), 42u);
  EXPECT_EQ(b.substr(record + 28, 14), Utf16("::$DATA"));
  const std::size_t seg = record + 42;
  ASSERT_EQ(b.size(), seg + 1536);
  EXPECT_EQ(Le32(b, seg), 1536u);
  EXPECT_EQ(Le64(b, seg + 16), 0u);
  EXPECT_EQ(Le32(b, seg + 24), 496u);
  EXPECT_EQ(Le32(b, seg + 28), 1000u);
  EXPECT_EQ(Le32(b, seg + 32), 1000u);
  EXPECT_EQ(b.substr(seg + 36, 2), std::string(2, '\0'));
  EXPECT_EQ(b.substr(seg + 38, 4), std::string("\x0c\x0c\x0c\x01", 4));
  EXPECT_EQ(Le32(b, seg + 42) & 0xFFFF, 1u);
  EXPECT_EQ(Le32(b, seg + 44), 1024u);
  // Pieces: the prologue, the record, the segment (header and 1,024 bytes).
  ASSERT_EQ(writer.pieces.back().size(), 3u);
  EXPECT_EQ(writer.pieces.back()[2], 1536u);
}

TEST(NtfsEncrypted, PlainFlagGivesNoRawChunkAndTheFileFailsDenied) {
  Driver d(Volume());
  Testing::RecordingChunkWriter writer;
  EXPECT_EQ(d.BackUp("one.bin", ntfs::kBackupPlainEncrypted, writer), File::kAccessDenied);
  EXPECT_EQ(Kind(writer, 3), nullptr);
  // The attribute word has no 0x4000 then.
  ASSERT_FALSE(writer.chunks.empty());
  EXPECT_EQ(Le32(writer.chunks.front().bytes, 0) & 0x4000u, 0u);
  // A directory under 0x2: no kind 3 and nothing to deny.
  Testing::RecordingChunkWriter dir;
  EXPECT_EQ(d.BackUp("d", ntfs::kBackupPlainEncrypted, dir), 0u);
  EXPECT_EQ(Kind(dir, 3), nullptr);
  // Without $EFS and without 0x2 the file is backed up plainly (it does not
  // count as encrypted) and its data then fail as damage.
  Testing::RecordingChunkWriter noefs;
  EXPECT_EQ(d.BackUp("noefs.bin", 0, noefs), File::kCorrupted);
  // A $EFS over 64 KiB is refused before its piece is asked for.
  Testing::RecordingChunkWriter huge;
  EXPECT_EQ(d.BackUp("huge.bin", 0, huge), File::kCorrupted);
  EXPECT_TRUE(huge.chunks.empty());
}

TEST(NtfsEncrypted, DamagedEfsValuesInMemoryAreCorruptedWithoutReadingOutside) {
  // Each value is copied into a buffer of exactly its size, so ASan sees any
  // read past it.
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> damage;
  };
  auto put = [](std::vector<unsigned char>& v, std::size_t at, std::uint32_t x) {
    if (at + 4 <= v.size()) Common::StoreLE32(v.data() + at, x);
  };
  // A sound value: header (0x4C), a DDF array of one entry.
  std::vector<unsigned char> sound(0x4C + 4 + 0x50, 0);
  put(sound, 0, static_cast<std::uint32_t>(sound.size()));
  put(sound, 0x40, 0x4C);
  put(sound, 0x4C, 1);
  const std::size_t e = 0x50;
  put(sound, e, 0x50);         // entry length
  put(sound, e + 4, 0x10);     // credential
  put(sound, e + 8, 0x10);     // FEK length
  put(sound, e + 12, 0x40);    // FEK offset
  put(sound, e + 0x10 + 8, 3); // credential type 3
  put(sound, e + 0x10 + 0x10, 0x14);
  put(sound, e + 0x24, 8);     // key id right after its header
  put(sound, e + 0x28, 0x10);  // key id length
  {
    std::vector<unsigned char> v = sound;
    ntfs::CryptKey key;
    EXPECT_FALSE(ntfs::GetUserFekFromValue(v.data(), static_cast<std::uint32_t>(v.size()), key));
  }
  const Case cases[] = {
      {"length differs from the size", [&](auto& v) { put(v, 0, 0x1000); }},
      {"no DDF and no DRF", [&](auto& v) { put(v, 0x40, 0); }},
      {"shorter than its header", [&](auto& v) { v.resize(0x40); put(v, 0, 0x40); }},
      {"array offset past the end", [&](auto& v) { put(v, 0x44, 0x10000); }},
      {"array offset at the last bytes", [&](auto& v) { put(v, 0x40, static_cast<std::uint32_t>(v.size() - 2)); }},
      {"entry count 2^32 - 1", [&](auto& v) { put(v, 0x4C, 0xFFFFFFFF); }},
      {"entry count two", [&](auto& v) { put(v, 0x4C, 2); }},
      {"entry length past the value", [&](auto& v) { put(v, e, 0x51); }},
      {"entry length 0", [&](auto& v) { put(v, e, 0); }},
      {"FEK past its entry", [&](auto& v) { put(v, e + 8, 0x11); }},
      {"FEK offset wraps", [&](auto& v) { put(v, e + 12, 0xFFFFFFF8); }},
      {"credential outside its entry", [&](auto& v) { put(v, e + 4, 0x48); }},
      {"key-info offset outside its entry", [&](auto& v) { put(v, e + 0x20, 0x7FFFFF00); }},
      {"key id past its entry", [&](auto& v) { put(v, e + 0x28, 0x25); }},
      {"key id offset wraps", [&](auto& v) { put(v, e + 0x24, 0xFFFFFFF0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> v = sound;
    c.damage(v);
    std::unique_ptr<unsigned char[]> exact(new unsigned char[v.size()]);
    std::memcpy(exact.get(), v.data(), v.size());
    ntfs::CryptKey key;
    EXPECT_EQ(CodeOf([&] { ntfs::GetUserFekFromValue(exact.get(), static_cast<std::uint32_t>(v.size()), key); }),
              File::kCorrupted);
  }
}

TEST(NtfsEncrypted, ASparseEncryptedFileGivesHoleSegmentsOfHeadersAloneWithZeroBlockSizes) {
  Driver d(Volume());
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(d.BackUp("sparse.bin", 0, writer), 0u);
  const Testing::StreamChunk* raw = Kind(writer, 3);
  ASSERT_NE(raw, nullptr);
  const RawChunk decoded = Decode(raw->bytes);
  ASSERT_EQ(decoded.streams.size(), 1u);
  const RawStream& s = decoded.streams[0];
  constexpr std::uint64_t kSize = 400000;
  constexpr std::uint32_t kUnit = 16 * 4096;
  // Data runs: [0, 8192) and [307200, 315392); the rest holes. The stored
  // bytes come straight from the image at the clusters ntfsinfo names.
  std::string shown(static_cast<std::size_t>(kSize), '\0');
  {
    std::istringstream runs(Testing::Capture("ntfsinfo -v -F /sparse.bin " + Volume() +
                                             " | sed -n '/Runlist/,/Dumping/p' | grep -E '^[[:space:]]+0x[0-9a-f]+[[:space:]]+0x'"));
    std::ifstream in(Volume(), std::ios::binary);
    for (std::string vcn, lcn, count; runs >> vcn >> lcn >> count;) {
      const std::uint64_t at = std::stoull(vcn, nullptr, 16) * 4096;
      const std::uint64_t n = std::min<std::uint64_t>(std::stoull(count, nullptr, 16) * 4096, kSize - at);
      in.seekg(static_cast<std::streamoff>(std::stoull(lcn, nullptr, 16) * 4096));
      in.read(shown.data() + at, static_cast<std::streamsize>(n));
    }
  }
  std::uint64_t next = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> data;
  for (const RawSegment& seg : s.segments) {
    SCOPED_TRACE(seg.position);
    EXPECT_EQ(seg.position, next);
    const auto* h = reinterpret_cast<const unsigned char*>(seg.header.data());
    EXPECT_EQ(h[38], 16u);
    EXPECT_EQ(h[39], 16u);
    EXPECT_EQ(h[40], 12u);
    const std::uint32_t count = Common::LoadLE16(h + 42);
    ASSERT_LE(44u + 4u * count, kSector);
    const bool inData = seg.length != 0;
    // A hole's segment is its header alone: its length is taken from the
    // block sizes, all 0, the remainder entry included.
    std::uint64_t length = seg.length;
    if (!inData) {
      const std::uint64_t following = &seg == &s.segments.back() ? kSize : (&seg + 1)->position;
      length = following - seg.position;
      if (&seg == &s.segments.back()) length = (length + kSector - 1) / kSector * kSector;
    }
    EXPECT_EQ(count, (length + kUnit - 1) / kUnit);
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t block = Common::LoadLE32(h + 44 + 4 * i);
      EXPECT_EQ(block, inData ? std::min<std::uint64_t>(kUnit, length - sum) : 0u);
      sum += inData ? block : 0;
    }
    if (inData) {
      EXPECT_EQ(sum, seg.length);
      data.push_back({seg.position, seg.length});
      EXPECT_TRUE(s.bytes.substr(seg.position, seg.length) == shown.substr(seg.position, seg.length));
    }
    EXPECT_EQ(seg.valid, std::min<std::uint64_t>(length, kSize - seg.position));
    next = seg.position + length;
  }
  EXPECT_EQ(next, (kSize + kSector - 1) / kSector * kSector);
  const std::vector<std::pair<std::uint64_t, std::uint64_t>> expected = {{0, 8192}, {307200, 8192}};
  EXPECT_EQ(data, expected);
}

}  // namespace
