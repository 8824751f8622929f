// Round trips of split archives through the writer and the reader, over a
// directory held in memory, with the faults the volume layer must survive.

#include <sys/mman.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "backup/appender.h"
#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "backup/multi_writer.h"
#include "backup/volume_format.h"
#include "backup/volume_info.h"
#include "backup/volume_ioctl.h"
#include "common/sync.h"
#include "file/file_error.h"
#include "memory_dir.h"
#include "testing/memory_file.h"
#include "testing/random_bytes.h"

namespace multi_volume_test {

using BackupTest::MemoryDir;
using BackupTest::MemoryFs;
using BackupTest::N;
using BackupTest::W;

constexpr long long kMiB = 1024 * 1024;

std::string Pattern(std::size_t size, unsigned int seed) {
  std::mt19937 random(seed);
  std::string out(size, '\0');
  Testing::FillRandom(random, out.data(), out.size());
  return out;
}

// Scripted callback: every request is recorded and answered by `reply`.
class ScriptedCallback : public ArchiveCallback {
 public:
  struct Request {
    unsigned int kind;
    unsigned long long volumeNumber;
    unsigned int error;
    unsigned int volumeId;
    std::string volumeName;
    std::string nextVolumeName;
  };
  using Reply = std::function<void(ArchiveCallback&, const Request&)>;

  ScriptedCallback(std::vector<Request>& log, Reply reply) : m_log(log), m_reply(std::move(reply)) {}
  void Process() override {
    Request r{kind, volumeNumber, error.GetCode(), volumeId, N(volumeName.c_str()), N(nextVolumeName.c_str())};
    m_log.push_back(r);
    if (m_reply) m_reply(*this, r);
  }

 private:
  std::vector<Request>& m_log;
  Reply m_reply;
};

class MultiVolume : public ::testing::Test {
 protected:
  MultiVolume() : fs(std::make_shared<MemoryFs>()), dir(fs) {}

  MultiFileArchiveParameters Split(long long size) {
    MultiFileArchiveParameters p;
    p.splitSize = size;
    return p;
  }

  // Writes `data` in pieces of `piece` bytes and flushes; returns the
  // writer's error.
  Common::Error WriteArchive(const std::string& name, const std::string& data,
                             const MultiFileArchiveParameters& parameters, ArchiveCallback* callback = nullptr,
                             std::size_t piece = 300000) {
    const Common::WString wname = W(name);
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, wname.c_str(), callback, parameters));
    if (!out) return BackupTest::FileError(File::kCreateError);
    for (std::size_t at = 0; at < data.size(); at += piece) {
      const unsigned long n = static_cast<unsigned long>(std::min(piece, data.size() - at));
      unsigned long done = 0;
      out->Write(data.data() + at, n, done);
      if (out->IsErrorPending()) return out->GetError();
      EXPECT_EQ(done, n);
    }
    out->Flush();
    return out->GetError();
  }

  // Opens the archive through `name` and reads it whole in pieces.
  std::string ReadArchive(const std::string& name, Common::Error& error, ArchiveCallback* callback = nullptr,
                          std::size_t piece = 777777) {
    const Common::WString wname = W(name);
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&dir, wname.c_str(), callback, error, true));
    if (!reader) return std::string();
    std::string out;
    std::string buffer(piece, '\0');
    for (;;) {
      unsigned long got = 0;
      reader->Read(buffer.data(), static_cast<unsigned long>(piece), got);
      out.append(buffer.data(), got);
      if (reader->IsErrorPending()) {
        error = reader->GetError();
        return out;
      }
      if (got == 0) break;
    }
    EXPECT_EQ(reader->Size(), static_cast<long long>(out.size()));
    return out;
  }

  backupmedia::TapeBackupVolumeHeader HeaderOf(const std::string& name) {
    Testing::MemoryFile file(fs->Data(name));
    backupmedia::TapeBackupVolumeHeader h{};
    EXPECT_EQ(backupmedia::ReadVolumeHeader(&file, h).GetCode(), 0u) << name;
    return h;
  }

  std::shared_ptr<MemoryFs> fs;
  MemoryDir dir;
};

TEST_F(MultiVolume, TenMegabytesThroughOneMegabyteSplit) {
  const std::string data = Pattern(10 * kMiB, 1);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);

  std::set<std::string> expected;
  for (int i = 1; i <= 11; ++i) expected.insert("arc" + std::to_string(i) + ".kst");
  ASSERT_EQ(fs->Names(), expected);

  backupmedia::TapeBackupVolumeHeader first = HeaderOf("arc1.kst");
  std::vector<unsigned int> ids;
  for (unsigned int i = 1; i <= 11; ++i) {
    const std::string name = "arc" + std::to_string(i) + ".kst";
    const auto h = HeaderOf(name);
    EXPECT_EQ(h.volumeNumber, i);
    EXPECT_EQ(h.archiveId, first.archiveId);
    ids.push_back(h.volumeId);
    if (i < 11) {
      EXPECT_EQ(fs->Data(name).size(), static_cast<std::size_t>(kMiB)) << name;
    }
  }
  // The trailer lists all eleven volumes with their ids and data sizes.
  Testing::MemoryFile last(fs->Data("arc11.kst"));
  std::vector<backupmedia::BackupVolumeLink> links;
  const auto h11 = HeaderOf("arc11.kst");
  ASSERT_EQ(backupmedia::CheckLastVolume(&last, h11.archiveId, h11.volumeId, 11, links).GetCode(), 0u);
  ASSERT_EQ(links.size(), 11u);
  unsigned long long total = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    EXPECT_EQ(links[i].volumeId, ids[i]);
    total += links[i].dataSize;
  }
  EXPECT_EQ(total, data.size());
  EXPECT_EQ(links[0].dataSize, static_cast<unsigned long long>(kMiB - 32));

  // Also through the base name, which no volume carries: the first volume
  // is found as arc1.kst.
  for (const char* name : {"arc1.kst", "arc5.kst", "arc11.kst", "arc.kst"}) {
    Common::Error error;
    const std::string back = ReadArchive(name, error);
    EXPECT_EQ(error.GetCode(), 0u) << name;
    EXPECT_TRUE(back == data) << name;
  }
}

TEST_F(MultiVolume, SmallStreamIsOneFileUnderTheBaseName) {
  const std::string data = Pattern(5000, 2);
  ASSERT_EQ(WriteArchive("dir/arc.kst", data, Split(kMiB)).GetCode(), 0u);
  ASSERT_EQ(fs->Names(), std::set<std::string>{"dir/arc.kst"});
  EXPECT_EQ(fs->Data("dir/arc.kst").size(), 32 + data.size() + 12 + 32);
  Common::Error error;
  EXPECT_TRUE(ReadArchive("dir/arc.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);

  // An empty stream still makes a volume: header, one link, reversed header.
  ASSERT_EQ(WriteArchive("empty.kst", "", MultiFileArchiveParameters()).GetCode(), 0u);
  EXPECT_EQ(fs->Data("empty.kst").size(), 76u);
  EXPECT_EQ(ReadArchive("empty.kst", error), "");
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, AppendingGivesVolumeTwo) {
  const std::string first = Pattern(70000, 3);
  const std::string second = Pattern(3 * kMiB + 12345, 4);
  ASSERT_EQ(WriteArchive("arc.kst", first, MultiFileArchiveParameters()).GetCode(), 0u);
  const std::string original = fs->Data("arc.kst");

  Common::Error error;
  const Common::WString name = W("arc.kst");
  std::unique_ptr<rio_file> appender(
      AppendMultiFileArchive(&dir, name.c_str(), nullptr, nullptr, MultiFileArchiveParameters(), error, true));
  ASSERT_TRUE(appender) << error.GetCode();
  EXPECT_EQ(appender->Size(), static_cast<long long>(first.size()));
  // The appender reads the existing stream.
  std::string head(100, '\0');
  unsigned long got = 0;
  appender->Seek(500);
  appender->Read(head.data(), 100, got);
  EXPECT_EQ(head, first.substr(500, 100));
  // Truncation is refused and changes nothing.
  appender->Truncate(10);
  EXPECT_EQ(appender->GetError().GetCode(), File::kUnsupported);
  // Requests the reader knows stay with the reader.
  backupmedia::volume_ioctl count;
  count.code = backupmedia::kIoctlVolumeCount;
  appender->IOCTL(count);
  EXPECT_EQ(count.first, 1u);

  unsigned long done = 0;
  appender->Write(second.data(), static_cast<unsigned long>(second.size()), done);
  EXPECT_EQ(done, second.size());
  appender->Flush();
  ASSERT_EQ(appender->GetError().GetCode(), 0u);
  appender.reset();

  EXPECT_EQ(fs->Names(), (std::set<std::string>{"arc.kst", "arc2.kst"}));
  EXPECT_EQ(HeaderOf("arc2.kst").volumeNumber, 2u);
  EXPECT_EQ(HeaderOf("arc2.kst").archiveId, HeaderOf("arc.kst").archiveId);
  EXPECT_EQ(fs->Data("arc.kst"), original);  // the old volume is never rewritten
  EXPECT_TRUE(ReadArchive("arc.kst", error) == first + second);
  EXPECT_EQ(error.GetCode(), 0u);
  EXPECT_TRUE(ReadArchive("arc2.kst", error) == first + second);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, AppenderDestroyedWithoutFlushLeavesTheArchive) {
  const std::string first = Pattern(70000, 5);
  ASSERT_EQ(WriteArchive("arc.kst", first, MultiFileArchiveParameters()).GetCode(), 0u);
  const auto before = fs->files;
  {
    Common::Error error;
    const Common::WString name = W("arc.kst");
    MultiFileArchiveParameters p = Split(kMiB);
    p.firstVolumeFlag = true;
    std::unique_ptr<rio_file> appender(AppendMultiFileArchive(&dir, name.c_str(), nullptr, nullptr, p, error, true));
    ASSERT_TRUE(appender);
    const std::string more = Pattern(6 * kMiB, 6);
    unsigned long done = 0;
    appender->Write(more.data(), static_cast<unsigned long>(more.size()), done);
    EXPECT_EQ(appender->GetError().GetCode(), 0u);
    EXPECT_GT(fs->files.size(), 1u);
  }
  EXPECT_EQ(fs->Names(), std::set<std::string>{"arc.kst"});
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc.kst", error) == first);
}

TEST_F(MultiVolume, WriterDestroyedWithoutFlushLeavesTheDirectoryAsItWas) {
  fs->files["other.dat"] = std::make_shared<std::string>("keep me");
  {
    const Common::WString name = W("arc.kst");
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), Split(kMiB)));
    ASSERT_TRUE(out);
    const std::string data = Pattern(9 * kMiB + 100, 7);
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    EXPECT_EQ(done, data.size());
    EXPECT_GE(fs->files.size(), 3u);
  }
  EXPECT_EQ(fs->Names(), std::set<std::string>{"other.dat"});
  EXPECT_EQ(fs->Data("other.dat"), "keep me");
}

TEST_F(MultiVolume, DamagedAndForeignVolumes) {
  const std::string data = Pattern(3 * kMiB + 5000, 8);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);  // arc1..arc4
  Common::Error error;

  // A damaged header checksum in a middle volume: the read stops there with
  // 0x4000D and keeps what came before.
  std::string saved = fs->Data("arc2.kst");
  (*fs->files["arc2.kst"])[26] ^= 0x01;
  std::string back = ReadArchive("arc4.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageVolumeField), 2u);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageOffsetField), 0u);
  EXPECT_EQ(back.size(), static_cast<std::size_t>(kMiB - 32));
  EXPECT_TRUE(back == data.substr(0, back.size()));

  // A middle volume cut short: the error names the volume and where its
  // file ended.
  *fs->files["arc2.kst"] = saved.substr(0, 1000);
  back = ReadArchive("arc4.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageVolumeField), 2u);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageOffsetField), 1000u);
  EXPECT_TRUE(back == data.substr(0, back.size()));
  *fs->files["arc2.kst"] = saved;

  // A damaged trailer in the last volume: no volume with a valid footer,
  // on a folder that holds every volume there will be: damage of that
  // volume.
  saved = fs->Data("arc4.kst");
  (*fs->files["arc4.kst"])[saved.size() - 8] ^= 0x10;
  ReadArchive("arc1.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageVolumeField), 4u);
  // Named by its trailer's copy of the header, which the flip broke, not as a cut.
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageOffsetField), saved.size() - 32);
  *fs->files["arc4.kst"] = saved;

  // The last volume of another archive copied under this archive's name:
  // the chain of this archive is cut after its third volume.
  ASSERT_EQ(WriteArchive("foreign.kst", Pattern(1000, 9), MultiFileArchiveParameters()).GetCode(), 0u);
  *fs->files["arc4.kst"] = fs->Data("foreign.kst");
  ReadArchive("arc1.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageVolumeField), 3u);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageOffsetField), fs->Data("arc3.kst").size());
  *fs->files["arc4.kst"] = saved;

  // Named from a later volume, the chain without its last one is cut after
  // the highest there is.
  fs->files.erase("arc4.kst");
  ReadArchive("arc3.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageVolumeField), 3u);
  EXPECT_EQ(error.GetNumber(backupmedia::kVolumeDamageOffsetField), fs->Data("arc3.kst").size());
  fs->files["arc4.kst"] = std::make_shared<std::string>(saved);

  // The same chain on removable media: the last volume may yet be
  // inserted.
  fs->driveType = static_cast<file_type>(130);
  *fs->files["arc4.kst"] = fs->Data("foreign.kst");
  ReadArchive("arc1.kst", error);
  EXPECT_EQ(error.GetCode(), File::kNotLastVolume);
  *fs->files["arc4.kst"] = saved;
  fs->driveType = FILE_TYPE_LOCAL_DRIVE;

  // A single volume whose trailer carries another volume id.
  ASSERT_EQ(WriteArchive("one.kst", Pattern(1000, 10), MultiFileArchiveParameters()).GetCode(), 0u);
  std::string& one = *fs->files["one.kst"];
  std::string reversed = one.substr(one.size() - 32);
  std::reverse(reversed.begin(), reversed.end());
  backupmedia::TapeBackupVolumeHeader h{};
  backupmedia::DecodeVolumeHeader(reinterpret_cast<const unsigned char*>(reversed.data()), h);
  backupmedia::TBVHWrapper w(h);
  w.Get().volumeId ^= 0x5A;
  w.CalculateChecksum();
  unsigned char raw[32];
  backupmedia::EncodeVolumeHeader(w.Get(), raw);
  std::reverse(raw, raw + 32);
  one.replace(one.size() - 32, 32, reinterpret_cast<char*>(raw), 32);
  ReadArchive("one.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);

  // Truncated volumes: a header cut short, a volume shorter than its link.
  (*fs->files["arc3.kst"]).resize(20);
  back = ReadArchive("arc4.kst", error);
  EXPECT_EQ(error.GetCode(), File::kEof);
  (*fs->files["arc3.kst"]) = std::string(fs->Data("arc2.kst")).substr(0, 0);
  fs->files["arc3.kst"] = std::make_shared<std::string>();
  ReadArchive("arc4.kst", error);
  EXPECT_NE(error.GetCode(), 0u);
  // Not a volume at all.
  fs->files["junk.kst"] = std::make_shared<std::string>(Pattern(4096, 11));
  ReadArchive("junk.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  // Too short for a magic: a volume cut in its header, as one cut after it.
  fs->files["tiny.kst"] = std::make_shared<std::string>("ab");
  ReadArchive("tiny.kst", error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
}

TEST_F(MultiVolume, VolumeShorterThanItsLink) {
  const std::string data = Pattern(2 * kMiB + 100, 12);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);  // arc1..arc3
  fs->files["arc2.kst"]->resize(1000);
  Common::Error error;
  const std::string back = ReadArchive("arc3.kst", error, nullptr, 3 * kMiB);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  // The bytes present are delivered, in place.
  EXPECT_EQ(back.size(), static_cast<std::size_t>(kMiB - 32 + 1000 - 32));
  EXPECT_TRUE(back == data.substr(0, back.size()));
}

// The check an append makes before it writes: sizes only, each volume
// before the newest against the data its link gives, to the last byte.
TEST_F(MultiVolume, AnOlderVolumeShorterThanItsLinkIsFoundBySizeAlone) {
  const std::string data = Pattern(2 * kMiB + 100, 12);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);  // three volumes
  const std::map<std::string, std::string> whole = {{"arc1.kst", fs->Data("arc1.kst")},
                                                    {"arc2.kst", fs->Data("arc2.kst")}};
  struct Case {
    const char* volume;  // the older volume cut
    long long fromEnd;   // its size against its data's end: 0 whole, below cut into it
    bool cut;
  };
  const std::vector<Case> cases = {
      {"arc1.kst", 0, false}, {"arc1.kst", -1, true}, {"arc2.kst", 0, false},
      {"arc2.kst", -1, true}, {"arc2.kst", -1000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.volume) + " " + std::to_string(c.fromEnd));
    for (const auto& [name, bytes] : whole) *fs->files[name] = bytes;
    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&dir, W("arc3.kst").c_str(), nullptr, error, true));
    ASSERT_TRUE(reader) << error.GetCode();
    const unsigned int index = std::string(c.volume) == "arc1.kst" ? 0 : 1;
    const unsigned long long end = HeaderOf(c.volume).dataOffset + reader->VolumeStarts()[index + 1] -
                                   reader->VolumeStarts()[index];
    const unsigned long long size = end + c.fromEnd;
    ASSERT_LE(size, fs->Data(c.volume).size());
    fs->files[c.volume]->resize(size);
    const Common::Error found = reader->OlderVolumeCut();
    if (!c.cut) {
      EXPECT_EQ(found.GetCode(), 0u);
      continue;
    }
    EXPECT_EQ(found.GetCode(), File::kCorrupted);
    const std::string text = Common::WStringToUtf8(found.GetText());
    const std::string words = "volume " + std::to_string(index + 1) + ": " + c.volume + " ends at byte " +
                              std::to_string(size) + ", before the data at byte " + std::to_string(end - 1);
    EXPECT_NE(text.find(words), std::string::npos) << text;
    // Nothing was read: the reader still reads what the volumes hold.
    EXPECT_FALSE(reader->IsErrorPending());
  }
}

TEST_F(MultiVolume, MissingMiddleVolumeIsAskedForOnce) {
  const std::string data = Pattern(10 * kMiB, 13);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);
  // Volumes 5 and later sit on a second medium.
  for (int i = 5; i <= 11; ++i) {
    const std::string name = "arc" + std::to_string(i) + ".kst";
    fs->files["media2/" + name] = fs->files[name];
    if (i != 11) fs->files.erase(name);
  }
  std::vector<ScriptedCallback::Request> log;
  auto* callback = new ScriptedCallback(log, [](ArchiveCallback& cb, const ScriptedCallback::Request&) {
    cb.answer = ArchiveCallback::kGoOn;
    cb.nextVolumeName = W("media2/arc.kst");
  });
  Common::Error error;
  const std::string back = ReadArchive("arc11.kst", error, callback);
  EXPECT_EQ(error.GetCode(), 0u);
  EXPECT_TRUE(back == data);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kind, static_cast<unsigned int>(ArchiveCallback::kVolumeNeeded));
  EXPECT_EQ(log[0].volumeNumber, 5u);
  EXPECT_EQ(log[0].error, File::kNotFound);
  EXPECT_EQ(log[0].volumeId, HeaderOf("media2/arc5.kst").volumeId);
}

TEST_F(MultiVolume, CancelledVolumeRequest) {
  const std::string data = Pattern(3 * kMiB, 14);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);  // arc1..arc4
  fs->missing.insert("arc2.kst");
  std::vector<ScriptedCallback::Request> log;
  auto* callback = new ScriptedCallback(log, [](ArchiveCallback& cb, const ScriptedCallback::Request&) {
    cb.answer = ArchiveCallback::kCancel;
    cb.error = Common::Error();
  });
  Common::Error error;
  const std::string back = ReadArchive("arc4.kst", error, callback, 4 * kMiB);
  EXPECT_EQ(error.GetCode(), File::kCanceled);
  EXPECT_EQ(back.size(), static_cast<std::size_t>(kMiB - 32));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].volumeNumber, 2u);

  // A retry after the medium was changed: the same name is tried again.
  log.clear();
  std::shared_ptr<MemoryFs> shared = fs;
  auto* retry = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request&) {
    shared->missing.clear();
    cb.answer = ArchiveCallback::kGoOn;
  });
  EXPECT_TRUE(ReadArchive("arc4.kst", error, retry) == data);
  EXPECT_EQ(error.GetCode(), 0u);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(MultiVolume, ReaderRequests) {
  const std::string data = Pattern(3 * kMiB, 15);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB)).GetCode(), 0u);  // arc1..arc4
  Common::Error error;
  const Common::WString name = W("arc4.kst");
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(&dir, name.c_str(), nullptr, error, true));
  ASSERT_TRUE(reader);
  const unsigned long long v = kMiB - 32;

  backupmedia::volume_ioctl r;
  r.code = backupmedia::kIoctlVolumeCount;
  reader->IOCTL(r);
  EXPECT_EQ(r.first, 4u);

  r = {};
  r.code = backupmedia::kIoctlVolumeInfo;
  r.third = static_cast<long long>(2 * v + 5);
  reader->IOCTL(r);
  EXPECT_EQ(r.fourth, 2u);
  EXPECT_EQ(r.first, 2 * v);
  EXPECT_EQ(r.second, v);
  reader->Seek(static_cast<long long>(v + 1));
  r = {};
  r.code = backupmedia::kIoctlVolumeInfo;
  r.third = -1;
  r.fourth = 0xFFFFFFFFu;
  reader->IOCTL(r);
  EXPECT_EQ(r.fourth, 1u);
  r.third = -1;
  r.fourth = 9;
  reader->IOCTL(r);
  EXPECT_EQ(reader->GetError().GetCode(), File::kEof);

  // Only the last volume is open: its range is what can be read without
  // opening another.
  reader->Seek(static_cast<long long>(3 * v));
  r = {};
  r.code = backupmedia::kIoctlVolumeBounds;
  reader->IOCTL(r);
  EXPECT_EQ(r.first, 3 * v);
  EXPECT_EQ(r.second, data.size() - 3 * v);

  r = {};
  r.code = backupmedia::kIoctlOpenVolumes;
  r.first = v - 10;
  r.second = v;
  reader->IOCTL(r);
  EXPECT_EQ(reader->GetError().GetCode(), 0u);
  EXPECT_EQ(reader->OpenVolumes().size(), 3u);
  reader->Seek(static_cast<long long>(v));
  r = {};
  r.code = backupmedia::kIoctlVolumeBounds;
  reader->IOCTL(r);
  EXPECT_EQ(r.first, 0u);
  EXPECT_EQ(r.second, 2 * v);
  r = {};
  r.code = backupmedia::kIoctlOpenVolumes;
  r.first = 1;
  r.second = data.size();
  reader->IOCTL(r);
  EXPECT_EQ(reader->GetError().GetCode(), File::kEof);

  r = {};
  r.code = backupmedia::kIoctlArchiveTime;
  reader->IOCTL(r);
  EXPECT_EQ(r.second, reader->ArchiveId() | (0x44686EB4ull << 32));

  ioctl_argument dismount{backupmedia::kIoctlDismount};
  reader->IOCTL(dismount);
  EXPECT_TRUE(reader->OpenVolumes().empty());
  ioctl_argument other{IoctlCode("ZZZZ")};
  reader->IOCTL(other);
  EXPECT_EQ(reader->GetError().GetCode(), File::kUnsupported);

  // A negative position reads nothing and reports nothing.
  reader->Seek(-5);
  std::string buffer(10, '\0');
  unsigned long got = 1;
  reader->Read(buffer.data(), 10, got);
  EXPECT_EQ(got, 0u);
  EXPECT_FALSE(reader->IsErrorPending());
  // Reading resumes after the volumes were closed.
  reader->Seek(static_cast<long long>(2 * v - 3));
  reader->Read(buffer.data(), 10, got);
  EXPECT_EQ(got, 10u);
  EXPECT_EQ(buffer, data.substr(2 * v - 3, 10));
}

TEST_F(MultiVolume, FullMediumAsksForTheNextOne) {
  const std::string data = Pattern(3 * kMiB, 16);
  fs->capacity = 2 * kMiB + 500;  // room for one volume, then a few hundred bytes
  std::vector<ScriptedCallback::Request> log;
  std::shared_ptr<MemoryFs> shared = fs;
  auto* callback = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
    // The user changes the medium when told it is full.
    if (r.kind == ArchiveCallback::kVolumeNeeded && r.error == File::kDiskFull) shared->capacity = -1;
    cb.answer = ArchiveCallback::kGoOn;
  });
  ASSERT_EQ(WriteArchive("arc.kst", data, MultiFileArchiveParameters(), callback, kMiB).GetCode(), 0u);

  std::vector<std::pair<unsigned int, unsigned long long>> requests;
  std::vector<unsigned int> errors;
  for (const auto& r : log) {
    requests.push_back({r.kind, r.volumeNumber});
    errors.push_back(r.error);
  }
  const std::vector<std::pair<unsigned int, unsigned long long>> expected = {
      {2, 1}, {3, 1}, {2, 2}, {2, 2}, {3, 2}};
  EXPECT_EQ(requests, expected);
  EXPECT_EQ(errors, (std::vector<unsigned int>{0, 0, 0, File::kDiskFull, 0}));
  // The fresh volume that took too little was removed and written again.
  EXPECT_EQ(fs->Names(), (std::set<std::string>{"arc1.kst", "arc2.kst"}));
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc1.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

// A volume that cannot be had (the medium is full) is told to the next
// medium request with its own code, however the caller's writes fall
// around it: a request that said nothing would ask the user for the same
// medium again with no reason.
TEST_F(MultiVolume, AVolumeFailureReachesTheNextMediumRequestWithItsCode) {
  const std::string data = Pattern(3 * kMiB, 16);
  for (const std::size_t piece : {std::size_t{kMiB}, std::size_t{300000}, std::size_t{4096}, std::size_t{2 * kMiB + 4096},
                                  std::size_t{3 * kMiB}}) {
    SCOPED_TRACE(piece);
    fs->files.clear();
    fs->capacity = 2 * kMiB + 500;  // room for one volume, then a few hundred bytes
    std::vector<ScriptedCallback::Request> log;
    std::shared_ptr<MemoryFs> shared = fs;
    auto* callback = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
      if (r.kind == ArchiveCallback::kVolumeNeeded && r.error == File::kDiskFull) shared->capacity = -1;
      cb.answer = ArchiveCallback::kGoOn;
    });
    ASSERT_EQ(WriteArchive("arc.kst", data, MultiFileArchiveParameters(), callback, piece).GetCode(), 0u);
    std::vector<unsigned int> errors;
    for (const auto& r : log)
      if (r.kind == ArchiveCallback::kVolumeNeeded && r.volumeNumber == 2) errors.push_back(r.error);
    EXPECT_EQ(errors, (std::vector<unsigned int>{0, File::kDiskFull}));
    Common::Error error;
    EXPECT_TRUE(ReadArchive("arc1.kst", error) == data);
    EXPECT_EQ(error.GetCode(), 0u);
  }
}

// Large writes go from the caller's buffer straight to the volume when the
// cache holds nothing unwritten; the volumes must hold exactly the bytes the
// cache would have written, wherever the volumes end.
TEST_F(MultiVolume, LargeWritesSkipTheCacheAndStoreTheSameBytes) {
  const std::string data = Pattern(23 * kMiB + 12345, 41);
  const std::vector<std::size_t> mixed = {5 * kMiB + 3, 17, 2 * kMiB, 4 * kMiB, kMiB + 1, 9 * kMiB, 100};
  auto write = [&](const std::string& name, const std::vector<std::size_t>& pieces,
                   const MultiFileArchiveParameters& parameters) {
    const Common::WString wname = W(name);
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, wname.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(out);
    std::size_t at = 0;
    for (std::size_t i = 0; at < data.size(); ++i) {
      const unsigned long n = static_cast<unsigned long>(std::min(pieces[i % pieces.size()], data.size() - at));
      unsigned long done = 0;
      out->Write(data.data() + at, n, done);
      ASSERT_FALSE(out->IsErrorPending()) << name;
      ASSERT_EQ(done, n);
      at += n;
    }
    out->Flush();
    ASSERT_FALSE(out->IsErrorPending()) << name;
  };
  // The links of an archive's volumes, from its last volume's trailer.
  auto links = [&](const std::vector<std::string>& names) {
    Testing::MemoryFile last(fs->Data(names.back()));
    const auto h = HeaderOf(names.back());
    std::vector<backupmedia::BackupVolumeLink> out;
    EXPECT_EQ(backupmedia::CheckLastVolume(&last, h.archiveId, h.volumeId, h.volumeNumber, out).GetCode(), 0u);
    return out;
  };
  for (const long long split : {0x7FFFFFFFFFFFFFFFll, 3 * kMiB + 777, 4 * kMiB, kMiB}) {
    SCOPED_TRACE(split);
    fs->files.clear();
    fs->writeSources.clear();
    write("a.kst", {300000}, Split(split));
    // None of the cached writes comes from the caller's buffer.
    for (const void* source : fs->writeSources)
      ASSERT_FALSE(source >= data.data() && source < data.data() + data.size());
    fs->writeSources.clear();
    write("b.kst", mixed, Split(split));
    const auto direct = std::count_if(fs->writeSources.begin(), fs->writeSources.end(), [&](const void* source) {
      return source >= data.data() && source < data.data() + data.size();
    });
    // A split archive writes past the cache too: a large write begins the
    // next volume with the cache's bytes and goes on from the caller's
    // buffer.
    if (split == 0x7FFFFFFFFFFFFFFFll) {
      EXPECT_GT(direct, 3);
    } else {
      EXPECT_GT(direct, 0);
    }

    std::vector<std::string> a;
    std::vector<std::string> b;
    for (const std::string& name : fs->Names()) (name[0] == 'a' ? a : b).push_back(name);
    // In volume order, not in name order.
    for (auto* names : {&a, &b})
      std::sort(names->begin(), names->end(),
                [&](const std::string& x, const std::string& y) { return HeaderOf(x).volumeNumber < HeaderOf(y).volumeNumber; });
    ASSERT_EQ(a.size(), b.size());
    const auto linksA = links(a);
    const auto linksB = links(b);
    ASSERT_EQ(linksA.size(), a.size());
    ASSERT_EQ(linksB.size(), b.size());
    // The same names and sizes, and each volume the same stream bytes; only
    // the ids of headers and links are drawn anew.
    for (std::size_t i = 0; i < a.size(); ++i) {
      ASSERT_EQ(a[i].substr(1), b[i].substr(1));
      ASSERT_EQ(fs->Data(a[i]).size(), fs->Data(b[i]).size()) << a[i];
      ASSERT_EQ(linksA[i].dataSize, linksB[i].dataSize) << a[i];
      EXPECT_TRUE(fs->Data(a[i]).substr(32, linksA[i].dataSize) == fs->Data(b[i]).substr(32, linksB[i].dataSize))
          << a[i];
    }
    Common::Error error;
    EXPECT_TRUE(ReadArchive(b.front(), error) == data);
    EXPECT_EQ(error.GetCode(), 0u);
  }
}

// A large write cut short by a full medium ends the volume where the cache
// would have ended it; the rest of the caller's bytes go on into the next.
TEST_F(MultiVolume, LargeWriteIntoAFullMediumGoesOnInTheNextVolume) {
  const std::string data = Pattern(12 * kMiB + 5, 42);
  for (const std::size_t piece : {std::size_t{300000}, std::size_t{6 * kMiB}}) {
    SCOPED_TRACE(piece);
    fs->files.clear();
    fs->writeSources.clear();
    fs->capacity = 5 * kMiB + 1000;
    std::vector<ScriptedCallback::Request> log;
    std::shared_ptr<MemoryFs> shared = fs;
    auto* callback = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
      if (r.kind == ArchiveCallback::kVolumeNeeded && r.error == File::kDiskFull) shared->capacity = -1;
      cb.answer = ArchiveCallback::kGoOn;
    });
    ASSERT_EQ(WriteArchive("arc.kst", data, MultiFileArchiveParameters(), callback, piece).GetCode(), 0u);
    EXPECT_EQ(fs->Names(), (std::set<std::string>{"arc1.kst", "arc2.kst"}));
    EXPECT_EQ(fs->Data("arc1.kst").size(), static_cast<std::size_t>(5 * kMiB + 1000));
    const bool direct = std::any_of(fs->writeSources.begin(), fs->writeSources.end(), [&](const void* source) {
      return source >= data.data() && source < data.data() + data.size();
    });
    EXPECT_EQ(direct, piece > kMiB);
    Common::Error error;
    EXPECT_TRUE(ReadArchive("arc1.kst", error) == data);
    EXPECT_EQ(error.GetCode(), 0u);
  }
}

TEST_F(MultiVolume, FullDiskWithoutCallbackKeepsWhatIsStored) {
  fs->files["other.dat"] = std::make_shared<std::string>(Pattern(1000, 17));
  const std::string other = fs->Data("other.dat");
  fs->capacity = kMiB + 400;
  const Common::WString name = W("arc.kst");
  std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), MultiFileArchiveParameters()));
  ASSERT_TRUE(out);
  const std::string data = Pattern(9 * kMiB, 18);
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  EXPECT_EQ(out->GetError().GetCode(), File::kDiskFull);
  EXPECT_LT(done, data.size());
  out.reset();
  EXPECT_EQ(fs->Names(), std::set<std::string>{"other.dat"});
  EXPECT_EQ(fs->Data("other.dat"), other);
}

TEST_F(MultiVolume, WriteErrorInAVolumeEndsTheWriter) {
  fs->failWrite = 2;
  const Common::WString name = W("arc.kst");
  std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), MultiFileArchiveParameters()));
  ASSERT_TRUE(out);
  const std::string data = Pattern(12 * kMiB, 19);
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  EXPECT_EQ(out->GetError().GetCode(), File::kWriteError);
  out.reset();
  EXPECT_TRUE(fs->files.empty());
}

TEST_F(MultiVolume, CancelAtTheClosedVolumeNotice) {
  std::vector<ScriptedCallback::Request> log;
  auto* callback = new ScriptedCallback(log, [](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
    cb.answer = r.kind == ArchiveCallback::kVolumeClosed ? ArchiveCallback::kCancel : ArchiveCallback::kGoOn;
  });
  EXPECT_EQ(WriteArchive("arc.kst", Pattern(3 * kMiB, 20), Split(kMiB), callback).GetCode(), File::kCanceled);
  EXPECT_TRUE(fs->files.empty());
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[1].kind, static_cast<unsigned int>(ArchiveCallback::kVolumeClosed));
  EXPECT_EQ(log[1].volumeName, "arc1.kst");
  EXPECT_EQ(log[1].nextVolumeName, "arc2.kst");
}

TEST_F(MultiVolume, NoCacheDirectoryGetsWholeAlignedSectors) {
  fs->noCacheSector = 4096;
  const std::string data = Pattern(2 * kMiB + 777, 21);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(kMiB + 10000)).GetCode(), 0u);
  EXPECT_EQ(fs->alignmentViolations, 0u);
  for (const auto& name : fs->Names()) EXPECT_EQ(fs->Data(name).size() % 4096, 0u) << name;
  EXPECT_EQ(fs->Data("arc1.kst").size(), static_cast<std::size_t>(kMiB + 8192));
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, VolumeInformationAndBaseName) {
  ASSERT_EQ(WriteArchive("arc.kst", Pattern(3 * kMiB, 22), Split(kMiB)).GetCode(), 0u);
  ArchiveVolumeInfo info;
  const Common::WString third = W("arc3.kst"), last = W("arc4.kst"), missing = W("nope.kst");
  ASSERT_EQ(GetArchiveVolumeInfo(&dir, third.c_str(), info).GetCode(), 0u);
  EXPECT_EQ(info.generation, 3u);
  EXPECT_EQ(info.volumeNumber, 3u);
  EXPECT_EQ(info.isLast, 0u);
  EXPECT_EQ(info.volumeId, HeaderOf("arc3.kst").volumeId);
  EXPECT_EQ(info.modificationTime, 1234567u);
  ASSERT_EQ(GetArchiveVolumeInfo(&dir, last.c_str(), info).GetCode(), 0u);
  EXPECT_EQ(info.isLast, 1u);
  EXPECT_EQ(GetArchiveVolumeInfo(&dir, missing.c_str(), info).GetCode(), File::kNotFound);
  fs->files["junk.kst"] = std::make_shared<std::string>(Pattern(100, 23));
  const Common::WString junk = W("junk.kst");
  EXPECT_EQ(GetArchiveVolumeInfo(&dir, junk.c_str(), info).GetCode(), File::kCorrupted);

  auto baseOf = [&](const std::string& name, unsigned int& number) {
    Common::WString buffer = W(name);
    Common::Error e = GetMultiFileArchiveBaseName(&dir, buffer.data(), number);
    EXPECT_EQ(e.GetCode(), 0u) << name;
    return N(buffer.c_str());
  };
  unsigned int number = 0;
  EXPECT_EQ(baseOf("arc3.kst", number), "arc.kst");
  EXPECT_EQ(number, 3u);
  EXPECT_EQ(baseOf("arc1.kst", number), "arc.kst");
  EXPECT_EQ(number, 1u);

  // An archive created as x1.kst: its second volume is x12.kst.
  ASSERT_EQ(WriteArchive("sub/x1.kst", Pattern(2 * kMiB, 24), Split(kMiB)).GetCode(), 0u);
  EXPECT_TRUE(fs->files.count("sub/x12.kst"));
  EXPECT_EQ(baseOf("sub/x11.kst", number), "sub/x1.kst");
  EXPECT_EQ(number, 1u);
  EXPECT_EQ(baseOf("sub/x12.kst", number), "sub/x1.kst");
  EXPECT_EQ(number, 2u);
  // A single volume under its base name.
  ASSERT_EQ(WriteArchive("single.kst", "abc", MultiFileArchiveParameters()).GetCode(), 0u);
  EXPECT_EQ(baseOf("single.kst", number), "single.kst");
  EXPECT_EQ(number, 1u);
}

TEST_F(MultiVolume, FactoriesAndRequests) {
  const Common::WString name = W("arc.kst");
  EXPECT_EQ(CreateMultiFileArchive(nullptr, name.c_str(), static_cast<ArchiveCallback*>(nullptr),
                                   MultiFileArchiveParameters()),
            nullptr);
  std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), MultiFileArchiveParameters()));
  ASSERT_TRUE(out);
  backupmedia::write_padding_ioctl pad;
  pad.code = backupmedia::kIoctlWritePadding;
  out->IOCTL(pad);
  EXPECT_EQ(out->GetError().GetCode(), File::kUnsupported);  // a directory needs no padding
  backupmedia::split_ioctl split;
  split.code = backupmedia::kIoctlSplit;
  split.parameters.splitSize = 100000;
  split.parameters.firstVolumeFlag = true;
  out->IOCTL(split);
  EXPECT_EQ(out->GetError().GetCode(), 0u);
  const std::string data = Pattern(250000, 25);
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  out->Flush();
  ASSERT_EQ(out->GetError().GetCode(), 0u);
  out.reset();
  EXPECT_EQ(fs->Names(), (std::set<std::string>{"arc1.kst", "arc2.kst", "arc3.kst"}));
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc2.kst", error) == data);

  // A write after a failed Flush is refused.
  fs->files.clear();
  fs->capacity = 0;
  std::unique_ptr<o_file> full(CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), MultiFileArchiveParameters()));
  ASSERT_TRUE(full);
  full->Write("abc", 3, done);
  full->Flush();
  EXPECT_EQ(full->GetError().GetCode(), File::kDiskFull);
  full->Write("abc", 3, done);
  EXPECT_EQ(full->GetError().GetCode(), File::kUnsupported);
}

std::string OldHeader(unsigned int magic, unsigned int archive, unsigned int number) {
  unsigned char raw[12];
  backupmedia::StoreLE32(raw, magic);
  backupmedia::StoreLE32(raw + 4, archive);
  backupmedia::StoreLE32(raw + 8, number);
  return std::string(reinterpret_cast<char*>(raw), 12);
}

TEST_F(MultiVolume, FirstGenerationArchive) {
  // Numbered volumes first, the last under the base name with a size list.
  const std::string a = Pattern(1000, 30), b = Pattern(2000, 31), c = Pattern(500, 32);
  fs->files["old1.kst"] = std::make_shared<std::string>(OldHeader(backupmedia::kVolumeMagicGen1, 77, 1) + a);
  fs->files["old2.kst"] = std::make_shared<std::string>(OldHeader(backupmedia::kVolumeMagicGen1, 77, 2) + b);
  std::string last = OldHeader(backupmedia::kVolumeMagicGen1, 77, 3) + c;
  for (unsigned long long size : {1000ull, 2000ull, 500ull}) {
    unsigned char s[8];
    backupmedia::StoreLE64(s, size);
    last.append(reinterpret_cast<char*>(s), 8);
  }
  unsigned char tag[4];
  backupmedia::StoreLE32(tag, backupmedia::kSizeListFooterTag);
  last.append(reinterpret_cast<char*>(tag), 4);
  fs->files["old.kst"] = std::make_shared<std::string>(last);

  for (const char* name : {"old1.kst", "old2.kst", "old.kst"}) {
    Common::Error error;
    EXPECT_TRUE(ReadArchive(name, error) == a + b + c) << name;
    EXPECT_EQ(error.GetCode(), 0u) << name;
  }
  Common::Error error;
  const Common::WString name = W("old1.kst");
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(&dir, name.c_str(), nullptr, error, true));
  ASSERT_TRUE(reader);
  backupmedia::volume_ioctl time;
  time.code = backupmedia::kIoctlArchiveTime;
  reader->IOCTL(time);
  EXPECT_EQ(time.first, 1234567u);
  EXPECT_EQ(time.second, 77u | (0x44686EB4ull << 32));
  reader.reset();

  // Such archives are not appended to.
  rio_file* appender =
      AppendMultiFileArchive(&dir, name.c_str(), nullptr, nullptr, MultiFileArchiveParameters(), error, true);
  EXPECT_EQ(appender, nullptr);
  EXPECT_EQ(error.GetCode(), File::kUnsupported);

  // Without its base-named last volume the archive has no end.
  fs->files.erase("old.kst");
  ReadArchive("old1.kst", error);
  EXPECT_EQ(error.GetCode(), File::kNotLastVolume);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kNotFound);
}

TEST_F(MultiVolume, OpenVolumesAreReadBeforeAMissingOneIsAskedFor) {
  const std::string data = Pattern(600000, 33);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(100000)).GetCode(), 0u);  // 7 volumes
  std::vector<ScriptedCallback::Request> log;
  std::shared_ptr<MemoryFs> shared = fs;
  auto* callback = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request&) {
    shared->missing.clear();
    cb.answer = ArchiveCallback::kGoOn;
  });
  Common::Error error;
  const Common::WString name = W("arc7.kst");
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(&dir, name.c_str(), callback, error, true));
  ASSERT_TRUE(reader);
  const unsigned long long v = 100000 - 32;
  backupmedia::volume_ioctl open;
  open.code = backupmedia::kIoctlOpenVolumes;
  open.first = v + 10;  // volume 2
  open.second = 1;
  reader->IOCTL(open);
  open.first = 4 * v + 10;  // volume 5
  reader->IOCTL(open);
  ASSERT_FALSE(reader->IsErrorPending());
  fs->missing.insert("arc3.kst");
  fs->missing.insert("arc.kst");  // not under the base name either
  const unsigned long long from = v + v / 2, length = 3 * v;
  std::string buffer(length, '\0');
  reader->Seek(static_cast<long long>(from));
  unsigned long got = 0;
  reader->Read(buffer.data(), static_cast<unsigned long>(length), got);
  EXPECT_EQ(reader->GetError().GetCode(), 0u);
  EXPECT_EQ(got, length);
  EXPECT_TRUE(buffer == data.substr(from, length));
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].volumeNumber, 3u);
}

TEST_F(MultiVolume, TrailerThatDoesNotFitGoesToANewVolume) {
  // The data leaves 20 bytes of room in the first volume: the trailer
  // spills into a second one, and the first volume's link counts only data.
  const std::string data = Pattern(100000 - 32 - 20, 34);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(100000)).GetCode(), 0u);
  EXPECT_EQ(fs->Names(), (std::set<std::string>{"arc1.kst", "arc2.kst"}));
  EXPECT_EQ(fs->Data("arc1.kst").size(), 100000u);
  EXPECT_EQ(fs->Data("arc2.kst").size(), 32u + 24 + 32);
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc1.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
  EXPECT_TRUE(ReadArchive("arc2.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, TrailerAfterAVolumeFilledToTheLastByte) {
  for (long long room : {0, 1, 11, 12, 13, 43, 44, 45, 76, 77}) {
    SCOPED_TRACE(room);
    fs->files.clear();
    const std::string data = Pattern(static_cast<std::size_t>(2304 - 32 - room), 35);
    ASSERT_EQ(WriteArchive("arc.kst", data, Split(2304)).GetCode(), 0u);
    for (const std::string& name : fs->Names()) {
      SCOPED_TRACE(name);
      Common::Error error;
      EXPECT_TRUE(ReadArchive(name, error) == data);
      EXPECT_EQ(error.GetCode(), 0u);
    }
  }
}

TEST_F(MultiVolume, VolumeWhoseDataEndsInAnotherArchivesTrailer) {
  // An archive of archives: the first volume's data ends exactly with the
  // last volume of another archive, footer and all.
  ASSERT_EQ(WriteArchive("inner.kst", Pattern(700, 36), MultiFileArchiveParameters()).GetCode(), 0u);
  const std::string inner = fs->Data("inner.kst");
  for (std::size_t after : {0, 500}) {
    SCOPED_TRACE(after);
    const std::string data = Pattern(2304 - 32 - inner.size(), 37) + inner + Pattern(after, 38);
    ASSERT_EQ(WriteArchive("arc.kst", data, Split(2304)).GetCode(), 0u);
    for (const char* name : {"arc1.kst", "arc2.kst", "arc.kst"}) {
      SCOPED_TRACE(name);
      Common::Error error;
      EXPECT_TRUE(ReadArchive(name, error) == data);
      EXPECT_EQ(error.GetCode(), 0u);
    }
    fs->files.erase("arc1.kst");
    fs->files.erase("arc2.kst");
  }
}

TEST_F(MultiVolume, FailedRenameKeepsTheNumberedName) {
  for (unsigned int code : {File::kDiskFull, File::kUnsupported}) {
    fs->files.clear();
    fs->renameFailure = code;
    ASSERT_EQ(WriteArchive("arc.kst", "small", MultiFileArchiveParameters()).GetCode(), 0u);
    EXPECT_EQ(fs->Names(), std::set<std::string>{"arc1.kst"});
  }
  fs->files.clear();
  fs->renameFailure = File::kAccessDenied;
  EXPECT_EQ(WriteArchive("arc.kst", "small", MultiFileArchiveParameters()).GetCode(), File::kAccessDenied);
}

TEST_F(MultiVolume, CallbackMovesTheVolumesElsewhere) {
  std::vector<ScriptedCallback::Request> log;
  auto* callback = new ScriptedCallback(log, [](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
    cb.answer = ArchiveCallback::kGoOn;
    if (r.kind == ArchiveCallback::kVolumeNeeded && r.volumeNumber == 1) {
      cb.nextVolumeName = W("second/new.kst");
      cb.userName = W("user");
      cb.password = W("pw");
    }
  });
  const std::string data = Pattern(5 * kMiB, 35);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(2 * kMiB), callback).GetCode(), 0u);
  EXPECT_EQ(fs->Names(), (std::set<std::string>{"second/new.kst", "second/new2.kst", "second/new3.kst"}));
  ASSERT_EQ(fs->passwords.size(), 1u);
  EXPECT_EQ(fs->passwords[0], "user:pw@second/new.kst");
  Common::Error error;
  EXPECT_TRUE(ReadArchive("second/new3.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, FormatAnswerThenGoOn) {
  std::vector<ScriptedCallback::Request> log;
  auto* callback = new ScriptedCallback(log, [](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
    cb.answer = r.error == 0 && r.kind == ArchiveCallback::kVolumeNeeded ? ArchiveCallback::kFormat
                                                                          : ArchiveCallback::kGoOn;
  });
  ASSERT_EQ(WriteArchive("arc.kst", "abc", MultiFileArchiveParameters(), callback).GetCode(), 0u);
  ASSERT_GE(log.size(), 2u);
  // A directory cannot be formatted: the request comes back with that error.
  EXPECT_EQ(log[1].kind, static_cast<unsigned int>(ArchiveCallback::kVolumeNeeded));
  EXPECT_EQ(log[1].error, File::kUnsupported);
  Common::Error error;
  EXPECT_EQ(ReadArchive("arc.kst", error), "abc");
}

TEST_F(MultiVolume, BufferedWriterRewritesWhatDidNotArrive) {
  for (unsigned int lost : {1u, 12u}) {
    fs->files.clear();
    std::vector<ScriptedCallback::Request> log;
    std::shared_ptr<MemoryFs> shared = fs;
    // The target loses the tail of volume `lost` right after it was closed.
    auto* callback = new ScriptedCallback(log, [shared, lost](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
      cb.answer = ArchiveCallback::kGoOn;
      if (r.kind == ArchiveCallback::kVolumeClosed && r.volumeNumber == lost)
        shared->files.at(r.volumeName)->resize(70000);
    });
    MultiFileArchiveParameters p = Split(100000);
    p.firstVolumeFlag = true;
    const Common::WString name = W("arc.kst");
    std::unique_ptr<o_file> out(CreateMultiFileBufferedArchive(&dir, name.c_str(), callback, p));
    ASSERT_TRUE(out);
    const std::string data = Pattern(1300000, 36 + lost);
    for (std::size_t at = 0; at < data.size(); at += 50000) {
      unsigned long done = 0;
      out->Write(data.data() + at, 50000, done);
      ASSERT_EQ(out->GetError().GetCode(), 0u);
    }
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
    out.reset();
    EXPECT_EQ(fs->Data("arc" + std::to_string(lost) + ".kst").size(), 70000u);
    Common::Error error;
    EXPECT_TRUE(ReadArchive("arc1.kst", error) == data) << lost;
    EXPECT_EQ(error.GetCode(), 0u);
  }
}

TEST_F(MultiVolume, BufferedWriterKeepsWritingThroughManyVolumes) {
  // More than its 8 MiB cache: volumes are written while data arrives, and
  // a volume that lost its tail on the target is completed by the next one.
  std::vector<ScriptedCallback::Request> log;
  std::shared_ptr<MemoryFs> shared = fs;
  auto* callback = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
    cb.answer = ArchiveCallback::kGoOn;
    if (r.kind == ArchiveCallback::kVolumeClosed && r.volumeNumber == 4)
      shared->files.at(r.volumeName)->resize(kMiB - 1000);
  });
  MultiFileArchiveParameters p = Split(kMiB);
  p.firstVolumeFlag = true;
  const Common::WString name = W("arc.kst");
  std::unique_ptr<o_file> out(CreateMultiFileBufferedArchive(&dir, name.c_str(), callback, p));
  ASSERT_TRUE(out);
  const std::string data = Pattern(12 * kMiB, 60);
  for (std::size_t at = 0; at < data.size(); at += kMiB / 4) {
    unsigned long done = 0;
    out->Write(data.data() + at, kMiB / 4, done);
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  out->Flush();
  ASSERT_EQ(out->GetError().GetCode(), 0u);
  out.reset();
  EXPECT_EQ(fs->Data("arc4.kst").size(), static_cast<std::size_t>(kMiB - 1000));
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc1.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, BufferedWriterFailsWhenTheLostDataIsGone) {
  std::vector<ScriptedCallback::Request> log;
  std::shared_ptr<MemoryFs> shared = fs;
  auto* callback = new ScriptedCallback(log, [shared](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
    // As the operations' default handler: go on unless there is an error.
    cb.answer = r.error ? ArchiveCallback::kCancel : ArchiveCallback::kGoOn;
    if (r.kind == ArchiveCallback::kVolumeClosed && r.volumeNumber == 3) shared->files.at(r.volumeName)->resize(40);
  });
  MultiFileArchiveParameters p = Split(100000);
  p.firstVolumeFlag = true;
  const Common::WString name = W("arc.kst");
  std::unique_ptr<o_file> out(CreateMultiFileBufferedArchive(&dir, name.c_str(), callback, p));
  ASSERT_TRUE(out);
  const std::string data = Pattern(1000000, 50);
  Common::Error error;
  for (std::size_t at = 0; at < data.size() && error.IsSuccess(); at += 50000) {
    unsigned long done = 0;
    out->Write(data.data() + at, 50000, done);
    error = out->GetError();
  }
  if (error.IsSuccess()) {
    out->Flush();
    error = out->GetError();
  }
  EXPECT_EQ(error.GetCode(), File::kWriteError);
  out.reset();
  EXPECT_TRUE(fs->files.empty());
}

TEST_F(MultiVolume, RandomDamageNeverCrashesNorDeliversWrongData) {
  const std::string data = Pattern(250000, 70);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(100000)).GetCode(), 0u);  // arc1..arc3
  const auto pristine = fs->Names();
  std::map<std::string, std::string> original;
  for (const auto& n : pristine) original[n] = fs->Data(n);
  std::mt19937 random(71);
  for (int round = 0; round < 150; ++round) {
    for (const auto& [n, bytes] : original) fs->files[n] = std::make_shared<std::string>(bytes);
    auto it = original.begin();
    std::advance(it, random() % original.size());
    std::string& victim = *fs->files[it->first];
    // Only damage the format can see is checked against the data read back.
    // The last bytes of a middle volume are stream data, and the size list
    // in the last volume's trailer carries no checksum (a smaller size reads
    // as padding): the format has nothing to find such damage with.
    bool checkable = true;
    switch (random() % 3) {
      case 0:  // a byte of the header
        victim[random() % 32] ^= static_cast<char>(1 + random() % 255);
        break;
      case 1:  // a byte of the last 76 bytes (the trailer of the last volume)
        victim[victim.size() - 1 - random() % 76] ^= static_cast<char>(1 + random() % 255);
        checkable = false;
        break;
      default:  // cut short
        victim.resize(random() % victim.size());
        break;
    }
    const char* names[] = {"arc1.kst", "arc2.kst", "arc3.kst"};
    Common::Error error;
    const std::string back = ReadArchive(names[random() % 3], error, nullptr, 65536);
    // Whatever is delivered after damage to a header or a cut is the
    // archive's own data: all of it on success, a prefix of it before a
    // reported error.
    if (!checkable) {
      if (error.IsSuccess()) {
        EXPECT_LE(back.size(), 4 * data.size()) << round;
      }
    } else if (error.IsSuccess()) {
      EXPECT_TRUE(back == data) << round << ": " << back.size() << " bytes";
    } else {
      EXPECT_LE(back.size(), data.size()) << round;
      EXPECT_TRUE(back == data.substr(0, back.size())) << round;
    }
  }
}

TEST_F(MultiVolume, NamedVolumeMustBeTheLastWithoutTheSearch) {
  const std::string data = Pattern(300000, 80);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(100000)).GetCode(), 0u);  // arc1..arc4
  for (const auto& [name, code] : std::vector<std::pair<const char*, unsigned int>>{
           {"arc4.kst", 0}, {"arc2.kst", File::kNotLastVolume}, {"arc1.kst", File::kNotLastVolume}}) {
    Common::Error error;
    const Common::WString wname = W(name);
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&dir, wname.c_str(), nullptr, error, false));
    EXPECT_EQ(error.GetCode(), code) << name;
    EXPECT_EQ(reader != nullptr, code == 0) << name;
  }
}

TEST_F(MultiVolume, WriteLockIsHeldAroundVolumeWrites) {
  Mutex lock;
  const Common::WString name = W("arc.kst");
  std::unique_ptr<o_file> out(
      CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), Split(100000)));
  ASSERT_TRUE(out);
  backupmedia::write_lock_ioctl request;
  request.code = backupmedia::kIoctlWriteLock;
  request.lock = &lock;
  out->IOCTL(request);
  ioctl_argument eject{backupmedia::kIoctlEject};
  out->IOCTL(eject);
  EXPECT_FALSE(out->IsErrorPending());
  const std::string data = Pattern(5 * kMiB, 81);
  unsigned long done = 0;
  lock.Lock();  // recursive: the writer's own locking on this thread still works
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  lock.Unlock();
  out->Flush();
  EXPECT_EQ(out->GetError().GetCode(), 0u);
  out.reset();
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc1.kst", error) == data);
}

// A file under the first volume's other name that the writer did not
// create (an unrelated file, another archive's volume) is never removed to
// make room: it stays byte for byte, and the archive is written beside it.
TEST_F(MultiVolume, AFileUnderTheOtherFirstVolumeNameIsNeverRemoved) {
  fs->capacity = backupmedia::FileSpaceWrapperWithReserve::kReserve + 5 * kMiB;
  const std::string unrelated = Pattern(4000, 92);
  fs->files["arc1.kst"] = std::make_shared<std::string>(unrelated);
  const Common::WString name = W("arc.kst");
  const std::string data = Pattern(30000, 93);
  {
    backupmedia::MultiFileArchiveWriter writer(
        new backupmedia::FileSpaceWrapperWithReserve(new MemoryDir(fs), true), name.c_str(), nullptr, false,
        backupmedia::MultiFileArchiveWriter::kChunkSize);
    unsigned long done = 0;
    writer.Write(data.data(), static_cast<unsigned long>(data.size()), done);
    writer.Flush();
    ASSERT_EQ(writer.GetError().GetCode(), 0u);
  }
  EXPECT_EQ(fs->Names(), (std::set<std::string>{"arc.kst", "arc1.kst"}));
  EXPECT_EQ(fs->Data("arc1.kst"), unrelated);
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc.kst", error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, ReserveSpaceCreatesTheOnlyVolumeUnderItsBaseName) {
  fs->capacity = backupmedia::FileSpaceWrapperWithReserve::kReserve + 50000;
  fs->renameFailure = File::kAccessDenied;  // no rename is needed
  const Common::WString name = W("arc.kst");
  const std::string data = Pattern(30000, 90);
  {
    backupmedia::MultiFileArchiveWriter writer(
        new backupmedia::FileSpaceWrapperWithReserve(new MemoryDir(fs), true), name.c_str(), nullptr, false,
        backupmedia::MultiFileArchiveWriter::kChunkSize);
    unsigned long done = 0;
    writer.Write(data.data(), static_cast<unsigned long>(data.size()), done);
    writer.Flush();
    ASSERT_EQ(writer.GetError().GetCode(), 0u);
  }
  EXPECT_EQ(fs->Names(), std::set<std::string>{"arc.kst"});
  Common::Error error;
  EXPECT_TRUE(ReadArchive("arc.kst", error) == data);

  // More than the space allows: the writer stops with disk full and leaves
  // what was stored before.
  fs->renameFailure = 0;
  const std::string big = Pattern(5 * kMiB, 91);
  {
    const Common::WString other = W("big.kst");
    backupmedia::MultiFileArchiveWriter writer(
        new backupmedia::FileSpaceWrapperWithReserve(new MemoryDir(fs), true), other.c_str(), nullptr, false,
        backupmedia::MultiFileArchiveWriter::kChunkSize);
    unsigned long done = 0;
    writer.Write(big.data(), static_cast<unsigned long>(big.size()), done);
    EXPECT_EQ(writer.GetError().GetCode(), File::kDiskFull);
  }
  EXPECT_EQ(fs->Names(), std::set<std::string>{"arc.kst"});
  EXPECT_TRUE(ReadArchive("arc.kst", error) == data);
}

std::string Raw(const backupmedia::TapeBackupVolumeHeader& h) {
  unsigned char raw[32];
  backupmedia::EncodeVolumeHeader(h, raw);
  return std::string(reinterpret_cast<char*>(raw), 32);
}

std::string Trailer(const backupmedia::TapeBackupVolumeHeader& h,
                    const std::vector<backupmedia::BackupVolumeLink>& links) {
  std::string out;
  for (const auto& l : links) {
    unsigned char raw[12];
    backupmedia::EncodeVolumeLink(l, raw);
    out.append(reinterpret_cast<char*>(raw), 12);
  }
  std::string reversed = Raw(h);
  std::reverse(reversed.begin(), reversed.end());
  return out + reversed;
}

// A buffer of address space only: the volumes never store into it.
class Reservation {
 public:
  explicit Reservation(std::size_t size) : m_size(size) {
    m_address = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~Reservation() {
    if (m_address != MAP_FAILED) munmap(m_address, m_size);
  }
  void* Get() const { return m_address == MAP_FAILED ? nullptr : m_address; }

 private:
  std::size_t m_size;
  void* m_address;
};

TEST_F(MultiVolume, ReadsOfFourGigabytesAndMoreAreCountedWhole) {
  constexpr unsigned long long kGiB = 1024ull * 1024 * 1024;
  backupmedia::TBVHWrapper one(0x1234, 1, 0), two(0x1234, 2, 0);
  one.CalculateChecksum();
  two.CalculateChecksum();
  const unsigned long long size1 = 3 * kGiB, size2 = 3 * kGiB + 5;
  fs->virtualFiles["big1.kst"] = BackupTest::VirtualFile{Raw(one.Get()), size1, ""};
  fs->virtualFiles["big2.kst"] = BackupTest::VirtualFile{
      Raw(two.Get()), size2,
      Trailer(two.Get(), {{one.Get().volumeId, size1}, {two.Get().volumeId, size2}})};
  backupmedia::TBVHWrapper single(0x5678, 1, 0);
  single.CalculateChecksum();
  fs->virtualFiles["single.kst"] = BackupTest::VirtualFile{
      Raw(single.Get()), 5 * kGiB, Trailer(single.Get(), {{single.Get().volumeId, 5 * kGiB}})};

  Reservation buffer(7 * kGiB);
  if (!buffer.Get()) GTEST_SKIP() << "no address space for the test";
  for (const auto& [name, total] :
       std::vector<std::pair<const char*, unsigned long long>>{{"big1.kst", size1 + size2}, {"single.kst", 5 * kGiB}}) {
    Common::Error error;
    const Common::WString wname = W(name);
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&dir, wname.c_str(), nullptr, error, true));
    ASSERT_TRUE(reader) << name << " " << error.GetCode();
    EXPECT_EQ(static_cast<unsigned long long>(reader->Size()), total);
    unsigned long got = 0;
    reader->Read(buffer.Get(), static_cast<unsigned long>(7 * kGiB), got);
    EXPECT_EQ(reader->GetError().GetCode(), 0u) << name;
    EXPECT_EQ(got, total) << name;
    EXPECT_EQ(static_cast<unsigned long long>(reader->SeekRel(0)), total) << name;
  }
}

// Many small archives with split sizes and sector sizes chosen at random, so
// that volume ends and trailers fall at every kind of offset.
TEST_F(MultiVolume, RandomSplitsRoundTrip) {
  std::mt19937 random(100);
  for (int round = 0; round < 60; ++round) {
    fs->files.clear();
    fs->noCacheSector = (round % 3 == 0) ? 0 : (round % 3 == 1 ? 512 : 4096);
    const unsigned int sector = fs->noCacheSector ? fs->noCacheSector : 1;
    const long long split = static_cast<long long>(sector) * 3 + random() % 20000;
    const std::string data = Pattern(random() % 150000, 200 + round);
    const std::size_t piece = 1 + random() % 40000;
    ASSERT_EQ(WriteArchive("r.kst", data, Split(split), nullptr, piece).GetCode(), 0u) << round;
    // A volume stays within its split size, except that a small last volume
    // is made whole (with the links of every volume).
    const long long smallLast = 1024 + 12 * static_cast<long long>(fs->files.size()) + 64 + 2 * sector;
    for (const auto& name : fs->Names()) {
      EXPECT_LE(static_cast<long long>(fs->Data(name).size()), std::max<long long>(split / sector * sector, smallLast))
          << round << " " << name;
      EXPECT_EQ(fs->Data(name).size() % sector, 0u) << round << " " << name;
    }
    EXPECT_EQ(fs->alignmentViolations, 0u);
    const auto names = fs->Names();
    Common::Error error;
    EXPECT_TRUE(ReadArchive(*names.rbegin(), error) == data) << round << " split " << split << " size " << data.size();
    EXPECT_EQ(error.GetCode(), 0u) << round;
    EXPECT_TRUE(ReadArchive(*names.begin(), error) == data) << round;
  }
}

// Media that fill up at random places; the user adds room whenever asked
// after a full medium.
TEST_F(MultiVolume, RandomFullMediaRoundTrip) {
  std::mt19937 random(300);
  for (int round = 0; round < 40; ++round) {
    fs->files.clear();
    fs->noCacheSector = (round % 2) ? 512 : 0;
    fs->capacity = 2000 + random() % 60000;
    std::vector<ScriptedCallback::Request> log;
    std::shared_ptr<MemoryFs> shared = fs;
    const long long grow = 1000 + random() % 50000;
    auto* callback = new ScriptedCallback(log, [shared, grow](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
      if (r.kind == ArchiveCallback::kVolumeNeeded && r.error == File::kDiskFull) shared->capacity += grow;
      cb.answer = ArchiveCallback::kGoOn;
    });
    const std::string data = Pattern(random() % 200000, 400 + round);
    ASSERT_EQ(WriteArchive("m.kst", data, MultiFileArchiveParameters(), callback, 1 + random() % 30000).GetCode(), 0u)
        << round;
    fs->capacity = -1;
    const auto names = fs->Names();
    Common::Error error;
    EXPECT_TRUE(ReadArchive(*names.begin(), error) == data) << round;
    EXPECT_EQ(error.GetCode(), 0u) << round;
  }
}

// A target that loses the tails of volumes at random: the buffered writer
// either completes an archive that reads back whole, or says 0x40003.
TEST_F(MultiVolume, RandomLossesNeverGiveWrongData) {
  std::mt19937 random(500);
  int completed = 0;
  for (int round = 0; round < 30; ++round) {
    fs->files.clear();
    std::vector<ScriptedCallback::Request> log;
    std::shared_ptr<MemoryFs> shared = fs;
    const long long split = 20000 + random() % 150000;
    const unsigned int seed = static_cast<unsigned int>(random());
    auto* callback = new ScriptedCallback(log, [shared, split, seed](ArchiveCallback& cb, const ScriptedCallback::Request& r) {
      cb.answer = r.error ? ArchiveCallback::kCancel : ArchiveCallback::kGoOn;
      std::mt19937 decide(seed + static_cast<unsigned int>(r.volumeNumber));
      // Only full volumes: the last one is complete once it is closed.
      if (r.kind == ArchiveCallback::kVolumeClosed && cb.volumeSize == static_cast<unsigned long long>(split) &&
          decide() % 3 == 0) {
        std::string& file = *shared->files.at(r.volumeName);
        file.resize(file.size() - std::min<std::size_t>(file.size() - 32, decide() % (split / 3)));
      }
    });
    MultiFileArchiveParameters p = Split(split);
    p.firstVolumeFlag = true;
    const Common::WString name = W("b.kst");
    std::unique_ptr<o_file> out(CreateMultiFileBufferedArchive(&dir, name.c_str(), callback, p));
    ASSERT_TRUE(out);
    const std::string data = Pattern(random() % 2000000, 600 + round);
    const std::size_t piece = 1 + random() % 100000;
    Common::Error error;
    for (std::size_t at = 0; at < data.size() && error.IsSuccess(); at += piece) {
      unsigned long done = 0;
      out->Write(data.data() + at, static_cast<unsigned long>(std::min(piece, data.size() - at)), done);
      error = out->GetError();
    }
    if (error.IsSuccess()) {
      out->Flush();
      error = out->GetError();
    }
    out.reset();
    if (error.Failed()) {
      EXPECT_EQ(error.GetCode(), File::kWriteError) << round;
      EXPECT_TRUE(fs->files.empty()) << round;
      continue;
    }
    ++completed;
    const auto names = fs->Names();
    Common::Error readError;
    const std::string back = ReadArchive(*names.begin(), readError);
    EXPECT_TRUE(back == data) << round;
    EXPECT_EQ(readError.GetCode(), 0u) << round;
  }
  EXPECT_GT(completed, 0);
}

// Archives continued several times, with and without buffering, at random
// split sizes: the whole stream reads back through any volume name.
TEST_F(MultiVolume, RandomAppendsRoundTrip) {
  std::mt19937 random(700);
  for (int round = 0; round < 12; ++round) {
    fs->files.clear();
    const long long split = 3000 + random() % 120000;
    std::string all = Pattern(random() % 100000, 800 + round);
    ASSERT_EQ(WriteArchive("a.kst", all, Split(split)).GetCode(), 0u) << round;
    for (int session = 0; session < 3; ++session) {
      const std::string more = Pattern(random() % 150000, 900 + round * 3 + session);
      const auto names = fs->Names();
      const Common::WString name = W(*names.rbegin());
      MultiFileArchiveParameters p = Split(split);
      p.firstVolumeFlag = true;
      Common::Error error;
      std::unique_ptr<rio_file> appender(
          (round + session) % 2
              ? AppendMultiFileBufferedArchive(&dir, name.c_str(), nullptr, nullptr, p, error, true)
              : AppendMultiFileArchive(&dir, name.c_str(), nullptr, nullptr, p, error, true));
      ASSERT_TRUE(appender) << round << " " << session << " " << error.GetCode();
      EXPECT_EQ(appender->Size(), static_cast<long long>(all.size()));
      unsigned long done = 0;
      appender->Write(more.data(), static_cast<unsigned long>(more.size()), done);
      appender->Flush();
      ASSERT_EQ(appender->GetError().GetCode(), 0u) << round << " " << session;
      all += more;
    }
    const auto names = fs->Names();
    for (const std::string& name : {*names.begin(), *names.rbegin()}) {
      Common::Error error;
      EXPECT_TRUE(ReadArchive(name, error) == all) << round << " " << name;
      EXPECT_EQ(error.GetCode(), 0u) << round << " " << name;
    }
  }
}

// A folder that cannot be opened is reported as that folder's failure, in
// its own code and words, by both appenders; the archive stays as it was.
TEST_F(MultiVolume, AnAppendToAFolderThatWillNotOpenTellsItsFailure) {
  const std::string data = Pattern(150000, 41);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(100000)).GetCode(), 0u);
  const auto before = fs->Names();
  fs->openDirFailure = File::kAccessDenied;
  const Common::WString name = W(*before.rbegin());
  for (const bool buffered : {false, true}) {
    Common::Error error;
    rio_file* appender =
        buffered ? AppendMultiFileBufferedArchive(&dir, name.c_str(), nullptr, nullptr, Split(100000), error, true)
                 : AppendMultiFileArchive(&dir, name.c_str(), nullptr, nullptr, Split(100000), error, true);
    EXPECT_EQ(appender, nullptr) << buffered;
    delete appender;
    EXPECT_EQ(error.GetCode(), File::kAccessDenied) << buffered;
    EXPECT_TRUE(error.GetText() == BackupTest::FileError(File::kAccessDenied).GetText()) << buffered;
  }
  fs->openDirFailure = 0;
  EXPECT_EQ(fs->Names(), before);
  Common::Error error;
  EXPECT_TRUE(ReadArchive(*before.begin(), error) == data);
  EXPECT_EQ(error.GetCode(), 0u);
}

TEST_F(MultiVolume, LastVolumeFoundUnderTheBaseName) {
  const std::string data = Pattern(250000, 990);
  ASSERT_EQ(WriteArchive("arc.kst", data, Split(100000)).GetCode(), 0u);  // arc1..arc3
  fs->files["arc.kst"] = fs->files["arc3.kst"];  // copied to a medium under the base name
  fs->files.erase("arc3.kst");
  for (const char* name : {"arc1.kst", "arc2.kst"}) {
    Common::Error error;
    EXPECT_TRUE(ReadArchive(name, error) == data) << name;
    EXPECT_EQ(error.GetCode(), 0u) << name;
  }
}

// Large writes whose buffers lie where the "DWPL" request says go from
// those buffers to the volume files, also while the cache holds a tail of
// small writes and across split volumes; the archive reads back the same.
// A buffer placed elsewhere takes the cache's way, still whole and aligned.
TEST_F(MultiVolume, LargeWritesPlacedAsAskedGoStraightFromTheCallersBuffer) {
  struct Case {
    unsigned int sector;  // 0: a plain directory
    long long split;
    bool placed;
  };
  const Case cases[] = {{0, backupmedia::kUnlimitedSize, true},  {512, backupmedia::kUnlimitedSize, true}, {4096, backupmedia::kUnlimitedSize, true},
                        {512, 3 * kMiB + 1000, true}, {4096, 5 * kMiB / 2, true}, {512, 3 * kMiB, false}};
  unsigned int seed = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sector " << c.sector << " split " << c.split << " placed " << c.placed);
    *fs = MemoryFs();
    fs->noCacheSector = c.sector;
    const Common::WString name = W("arc.kst");
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), Split(c.split)));
    ASSERT_TRUE(out);
    auto* writer = dynamic_cast<backupmedia::MultiFileArchiveWriter*>(out.get());
    ASSERT_NE(writer, nullptr);
    std::string expected;
    std::vector<std::unique_ptr<unsigned char[]>> buffers;
    std::vector<std::pair<std::uintptr_t, std::size_t>> ranges;
    unsigned long long large = 0;
    const std::size_t sizes[] = {1000, 2 * kMiB + 333, 77, 3 * kMiB + 4099, 1 * kMiB + 1, 5000, 2 * kMiB};
    for (std::size_t size : sizes) {
      const std::string piece = Pattern(size, ++seed);
      expected += piece;
      backupmedia::direct_placement_ioctl placement;
      placement.code = backupmedia::kIoctlDirectPlacement;
      out->IOCTL(placement);
      ASSERT_EQ(out->GetError().GetCode(), 0u);
      ASSERT_TRUE(placement.answered);
      const unsigned int a = placement.alignment;
      EXPECT_EQ(a, std::max(1u, c.sector));
      buffers.emplace_back(new unsigned char[size + 2 * a]);
      const auto base = reinterpret_cast<std::uintptr_t>(buffers.back().get());
      std::uintptr_t at = base + (placement.residue + a - base % a) % a;
      if (!c.placed) at += a > 1 ? 1 : 0;
      std::memcpy(reinterpret_cast<void*>(at), piece.data(), size);
      ranges.emplace_back(at, size);
      if (size >= backupmedia::MultiFileArchiveWriter::kDirectWriteMinimum) large += size;
      unsigned long done = 0;
      out->Write(reinterpret_cast<const void*>(at), static_cast<unsigned long>(size), done);
      ASSERT_EQ(out->GetError().GetCode(), 0u);
      ASSERT_EQ(done, size);
    }
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
    EXPECT_EQ(fs->alignmentViolations, 0u);
    // The writes that came from the callers' buffers, as the files saw them.
    unsigned long long fromCallers = 0;
    for (const void* source : fs->writeSources)
      for (const auto& [at, size] : ranges)
        if (reinterpret_cast<std::uintptr_t>(source) >= at && reinterpret_cast<std::uintptr_t>(source) < at + size)
          ++fromCallers;
    const unsigned long long direct = writer->DirectlyWrittenBytes();
    const unsigned int volumes = writer->ClosedVolumeCount();
    if (!c.placed) {
      EXPECT_EQ(direct, 0u);
      EXPECT_EQ(fromCallers, 0u);
    } else {
      EXPECT_GT(fromCallers, 0u);
      // What goes through the cache: per large write the bytes completing
      // the cache's sector and its tail, per volume its first sectors, and
      // the rest of a write that a volume's end cut.
      const unsigned long long s = std::max(1u, c.sector);
      const unsigned long long allowance =
          5 * (2 * s + 2048) + (volumes - 1) * (3 * kMiB + 4099 + 2048 + s);
      EXPECT_GE(direct + allowance, large) << direct << " of " << large;
      EXPECT_LE(direct, large);
    }
    if (c.split != backupmedia::kUnlimitedSize) {
      EXPECT_GE(volumes, 3u);
    }
    out.reset();
    Common::Error error;
    EXPECT_TRUE(ReadArchive("arc.kst", error) == expected);
    EXPECT_EQ(error.GetCode(), 0u);
  }
}

}  // namespace
