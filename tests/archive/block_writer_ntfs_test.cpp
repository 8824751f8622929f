// NT backup streams stored by blocks: each file's kind-2 stream, as the
// NTFS driver's backup object makes it from a volume that mkntfs made and
// an ntfs-3g mount filled, goes once into a recording writer and once
// through the incremental writer into an archive. The independent decoder
// rebuilds the stream from its block list; it must equal the recorded one
// byte for byte, and the data streams in it must equal what ntfscat reads.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "archive/async_writer.h"
#include "archive/incremental_writer.h"
#include "archive/layout.h"
#include "archive_test_util.h"
#include "common/endian.h"
#include "common/text.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/per_file_backup.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_file.h"
#include "testing/per_file_stream_standins.h"

namespace block_writer_ntfs_test {

using ArchiveTest::Quote;

FileSystemDriver::ustring BlockNtfsU(const std::string& s) { return Common::Utf8ToWString(s); }

// The per-file stream's writer over an incremental writer.
class BlockNtfsWriter final : public file_backup_writer {
 public:
  explicit BlockNtfsWriter(Archive::Writer& writer) : m_writer(writer) {}
  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override {
    std::unique_ptr<Archive::FileWriter> out;
    const Common::Error err = m_writer.CreateChunk(out, kind, Archive::OffsetSetter());
    if (err.Failed()) {
      SetError(err);
      return nullptr;
    }
    return out;
  }

 private:
  Archive::Writer& m_writer;
};

struct BlockNtfsVolume {
  Testing::TempDir dir;
  std::string image;
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<ntfs::NTFSDriver> driver;

  bool Make() {
    if (!Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfscat", "setfattr", "base64", "python3", "jq", "cmp"}).empty()) return false;
    image = dir.Join("volume.img");
    const std::string script = Testing::SourcePath("tests/file/filesys/ntfs/make_ntfs_backup_volume.sh");
    if (Testing::RunShell(script + " " + Quote(image) + " 4096 >/dev/null 2>&1") != 0) return false;
    // A file of several blocks with a named stream set through ntfs-3g.
    const std::string mnt = dir.Join("mnt");
    const std::string recipe = "set -e; mkdir -p " + Quote(mnt) + "; ntfs-3g -o streams_interface=xattr " +
                               Quote(image) + " " + Quote(mnt) + "; trap 'umount " + Quote(mnt) +
                               "' EXIT; head -c 600000 /dev/urandom > " + Quote(mnt + "/named.bin") +
                               "; setfattr -n user.s -v 0s$(head -c 50000 /dev/urandom | base64 -w0) " +
                               Quote(mnt + "/named.bin");
    if (Testing::RunShell(recipe) != 0) return false;
    disk = Testing::FileDisk::Open(image, 512);
    driver = std::make_unique<ntfs::NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 4711, nullptr, nullptr, 0);
    // The test owns the driver: the wrappers' releases never reach 0.
    driver->AddRef();
    return true;
  }

  // `path`: "/name" or "/dir/name".
  void BackUp(const std::string& path, file_backup_writer& writer) {
    Common::ScopedLock<Mutex> lock(driver->OperationMutex());
    const std::size_t slash = path.rfind('/');
    const std::string name = path.substr(slash + 1);
    FileSystemDriver::DirectoryObject* root = driver->GetDirectoryObject(BlockNtfsU(slash == 0 ? "/" : path.substr(0, slash)));
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetIterator(BlockNtfsU(name)));
    driver->Backup(root, entry.get(), {&writer, nullptr, 0});
  }
};

std::string BlockNtfsSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The data streams of an NT backup stream, by UTF-16LE name: bodies of ids
// 1 and 4, sparse blocks at their offsets (zeros between).
std::map<std::string, std::string> BlockNtfsDataStreams(const std::string& s) {
  std::map<std::string, std::string> out;
  std::string current;
  std::size_t at = 0;
  while (at + 20 <= s.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + at;
    const std::uint32_t id = Common::LoadLE32(p);
    const std::uint64_t size = Common::LoadLE64(p + 8);
    const std::uint32_t nameSize = Common::LoadLE32(p + 16);
    at += 20;
    if (id == 9) {
      const std::uint64_t offset = Common::LoadLE64(reinterpret_cast<const unsigned char*>(s.data()) + at);
      std::string& data = out[current];
      const std::string body = s.substr(at + 8, size - 8);
      if (data.size() < offset + body.size()) data.resize(offset + body.size());
      data.replace(offset, body.size(), body);
      at += size;
      continue;
    }
    const std::string name = s.substr(at, nameSize);
    at += nameSize;
    if (nameSize) current = name;
    if (id == 1 || id == 4) out[current] += s.substr(at, size);
    at += size;
  }
  return out;
}

TEST(BlockNtfs, RebuiltNtStreamsEqualTheRecordedOnesAndNtfscat) {
  BlockNtfsVolume volume;
  ASSERT_TRUE(volume.Make()) << "needs mkntfs, ntfs-3g (root, /dev/fuse), ntfscat, python3, jq: "
                             << Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfscat", "setfattr", "base64", "python3", "jq", "cmp"});
  struct Case {
    const char* name;
    std::vector<std::string> streams;  // named streams as ntfs-3g made them
  };
  // The compressed file comes as sparse blocks of its allocated ranges.
  const Case cases[] = {{"/named.bin", {"s"}}, {"/plain.bin", {}},    {"/streams.bin", {"x", "big"}}, {"/sparse.bin", {}},
                        {"/hole-end.bin", {}}, {"/c/mixed.bin", {}},           {"/empty.bin", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::RecordingChunkWriter recording;
    volume.BackUp(c.name, recording);
    std::string recorded;
    for (const auto& chunk : recording.chunks)
      if (chunk.kind == 2) recorded = chunk.bytes;
    ASSERT_FALSE(recorded.empty());

    Testing::MemoryFile file;
    {
      auto target = Archive::CreateAsyncWriter(&file, nullptr, 4);
      std::list<Archive::ChunkData> previous;
      auto writer = Archive::CreateIncrementalForFileWriter(target.get(), previous, 0, nullptr, nullptr);
      BlockNtfsWriter through(*writer);
      volume.BackUp(c.name, through);
      ASSERT_FALSE(through.IsErrorPending()) << through.PeekError().GetCode();
      ASSERT_TRUE(writer->Close().IsSuccess());
      ASSERT_TRUE(writer->Flush(true).IsSuccess());
      ASSERT_TRUE(target->Flush(true).IsSuccess());
    }
    const std::string archive = volume.dir.Join("a.archive");
    const std::string rebuilt = volume.dir.Join("rebuilt");
    {
      std::ofstream out(archive, std::ios::binary | std::ios::trunc);
      out.write(file.Data().data(), static_cast<std::streamsize>(file.Data().size()));
    }
    // The kind-2 chunk's block list: the 'l' whose data id is 2.
    const std::string list = Testing::Capture(
        "python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) +
        " --no-tail | jq -r '.chunks[] | select(.block_list.data_id == 2) | .offset'");
    if (std::string(c.name) == "/empty.bin") {
      // No data stream got a byte: the chunk was not cut into blocks and
      // is stored as it came.
      EXPECT_TRUE(list.empty());
      EXPECT_EQ(Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) +
                                 " --no-tail | jq -r '.chunks[] | select(.id == 2) | .sha256'"),
                ArchiveTest::Sha256(recorded.data(), recorded.size()) + "\n");
      continue;
    }
    ASSERT_FALSE(list.empty());
    ASSERT_EQ(Testing::RunShell("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) +
                                " --no-tail --rebuild " + std::to_string(std::stoll(list)) + " --out " + Quote(rebuilt)),
              0);
    const std::string again = BlockNtfsSlurp(rebuilt);
    EXPECT_TRUE(again == recorded) << again.size() << " vs " << recorded.size();

    const std::map<std::string, std::string> data = BlockNtfsDataStreams(again);
    EXPECT_EQ(data.count("") ? data.at("") : std::string(),
              Testing::Capture("ntfscat " + Quote(volume.image) + " " + Quote(c.name)));
    for (const std::string& s : c.streams) {
      SCOPED_TRACE(s);
      std::string key;
      // Backup stream names read ":name:$DATA", in UTF-16LE.
      for (char ch : ":" + s + ":$DATA") key += std::string{ch, '\0'};
      ASSERT_TRUE(data.count(key));
      EXPECT_EQ(data.at(key), Testing::Capture("ntfscat -a 0x80 -n " + s + " " + Quote(volume.image) + " " +
                                               Quote(c.name)));
    }
  }
}

}  // namespace
