// The Safenook's archives over a temporary folder standing in for the
// partition's root: file archives written through the hidden storage kind
// and appended to, listed as points with their hidden GUIDs and restored
// equal by `diff -r` through those GUIDs; new archive numbers after the
// newest one across the wrap (`ls`); an encrypted archive whose password
// holds characters beyond Latin-1; and the clean-up that frees space, which
// never deletes the archive under its own writer.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/multi_reader.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/servpart.h"
#include "processor/backup/service_partition.h"
#include "processor/diskadm/archive_operation.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace servpart_folder_test {

using DaProcessor::ImageArchive;
using DaProcessor::PointInTimeInfo;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// A place whose root is a folder of this machine.
class FolderPlace : public DaProcessor::BackupPlace {
 public:
  explicit FolderPlace(std::shared_ptr<posix_dir> dir) : BackupPlace(1), m_dir(std::move(dir)) {}
  rio_dir* GetRIODir() const override { return m_dir.get(); }
  AutoRef<Processor::BrowserItem> Clone() const override {
    return AutoRef<Processor::BrowserItem>(new FolderPlace(m_dir));
  }

 private:
  std::shared_ptr<posix_dir> m_dir;
};

class RoadOperation : public DaProcessor::ArchiveOperationImpl {
 public:
  RoadOperation() : ImageArchive(nullptr) {}
  // As the backup's file road does.
  void WriteFileArchive() { _SetArchiveType(kFileArchive); }
};

// A folder as the partition, with small trees beside it.
class Nook {
 public:
  Nook() : root(dir.Join("nook")) {
    Testing::RunShell("mkdir " + Quote(root));
    folder = std::make_shared<posix_dir>(root);
    place = AutoRef<FolderPlace>(new FolderPlace(folder));
  }
  // A tree of a few files, different for each `seed`.
  std::string Tree(const std::string& name, int seed) {
    const std::string path = dir.Join(name);
    Testing::RunShell("mkdir -p " + Quote(path + "/sub") + " && head -c " + std::to_string(3000 + seed * 977) +
                      " /dev/urandom > " + Quote(path + "/a.bin") + " && echo seed " + std::to_string(seed) + " > " +
                      Quote(path + "/sub/b.txt"));
    return path;
  }
  // Backs `source` up through the hidden kind: 0, or what failed.
  unsigned int Backup(const std::string& source, unsigned int incrementType, const String& password = String()) {
    AutoRef<RoadOperation> op(new RoadOperation());
    op->SetIncrementType(incrementType);
    if (!password.isEmpty()) op->SetPassword(password);
    op->WriteFileArchive();
    if (!op->SelectArchive(place.get(), false)) return 100;
    const unsigned int opened = op->OpenWrite();
    if (opened != ImageArchive::kOpened) return opened;
    DaProcessor::FileBackupBuilder* builder = op->GetImageStream()->GetFileBuilder();
    if (!builder) return 101;
    posix_dir source_dir(source);
    const Common::Error error =
        builder->Write(&source_dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    op->Close();
    return error.IsSuccess() ? 0 : 102;
  }
  // Restores the point named by `point`'s hidden GUID into `into`: 0, or
  // what failed.
  unsigned int Restore(const PointInTimeInfo& point, const std::string& into, const String& password = String()) {
    AutoRef<RoadOperation> op(new RoadOperation());
    if (!password.isEmpty()) op->SetPassword(password);
    if (!op->SelectArchive(place.get(), false)) return 100;
    if (!op->SelectPitUID(ImageArchive::Guid::FromBytes(point.hiddenGuid))) return 101;
    const unsigned int opened = op->OpenRead();
    if (opened != ImageArchive::kOpened) return opened;
    DaProcessor::FileBackupReader* reader = op->GetImageStream()->GetFileReader();
    if (!reader) return 102;
    reader->SetCurrentPit(static_cast<int>(op->GetPit()));
    Testing::RunShell("mkdir -p " + Quote(into));
    posix_dir destination(into);
    const Common::Error read = reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    op->Close();
    return read.IsSuccess() ? 0 : 103;
  }
  std::vector<PointInTimeInfo> Points(unsigned int type, const char* password = nullptr) {
    std::vector<PointInTimeInfo> list;
    DaProcessor::EnumImagesOnServicePartition(folder.get(), type, list, password);
    return list;
  }
  std::string Names() { return Sh("cd " + Quote(root) + " && ls | tr '\\n' ' '"); }

  Testing::TempDir dir;
  std::string root;
  std::shared_ptr<posix_dir> folder;
  AutoRef<FolderPlace> place;
};

std::string Volume(const PointInTimeInfo& point) { return Common::WStringToUtf8(Common::WString(point.volumeName)); }

TEST(SafenookFolder, AFileArchiveIsWrittenAppendedListedAndEachPointRestored) {
  Nook nook;
  EXPECT_TRUE(nook.Points(DaProcessor::kHiddenFileArchive).empty());
  const std::string src = nook.Tree("src", 1);
  const std::string first = nook.dir.Join("first");
  ASSERT_EQ(Testing::RunShell("cp -a " + Quote(src) + " " + Quote(first)), 0);
  // Asked to append to an empty partition: a new archive.
  ASSERT_EQ(nook.Backup(src, 1), 0u);
  EXPECT_EQ(nook.Names(), "FAAA.KAF ");
  ASSERT_EQ(Testing::RunShell("echo more > " + Quote(src + "/sub/c.txt") + " && rm " + Quote(src + "/a.bin")), 0);
  ASSERT_EQ(nook.Backup(src, 1), 0u);
  EXPECT_EQ(nook.Names(), "FAAA.KAF FAAA2.KAF ");

  const std::vector<PointInTimeInfo> points = nook.Points(DaProcessor::kHiddenFileArchive);
  ASSERT_EQ(points.size(), 2u);
  EXPECT_TRUE(nook.Points(DaProcessor::kHiddenImageArchive).empty());
  for (unsigned int i = 0; i < 2; ++i) {
    EXPECT_EQ(points[i].type, DaProcessor::kHiddenFileArchive);
    EXPECT_EQ(points[i].index, i + 1);
    EXPECT_EQ(Volume(points[i]), "FAAA2.KAF");
  }
  EXPECT_EQ(points[0].kind, 0u);  // full
  EXPECT_EQ(points[1].kind, 1u);  // incremental
  // One archive: the same archive value, told apart by the index.
  EXPECT_EQ(std::memcmp(points[0].hiddenGuid, points[1].hiddenGuid, 8), 0);
  EXPECT_NE(std::memcmp(points[0].hiddenGuid, points[1].hiddenGuid, 16), 0);
  EXPECT_NE(std::memcmp(points[0].uniqueId, points[1].uniqueId, 16), 0);

  // Times are the reader's, in whole seconds (rounded down).
  {
    posix_dir dir(nook.root);
    Common::Error error;
    std::unique_ptr<ri_file> archive(
        backupmedia::OpenMultiFileArchive(&dir, Common::Utf8ToWString("FAAA2.KAF").c_str(), nullptr, error, true));
    ASSERT_TRUE(archive);
    std::unique_ptr<DaProcessor::FileBackupReader> reader;
    ASSERT_TRUE(DaProcessor::FileBackupReader::Create(archive, reader).IsSuccess());
    for (unsigned int i = 0; i < 2; ++i) {
      EXPECT_EQ(points[i].time, static_cast<unsigned long long>(reader->GetPitTime(i + 1) / 1000));
      EXPECT_GT(points[i].time, 1700000000ull);
    }
  }

  const std::string copies[2] = {first, src};
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string into = nook.dir.Join("back" + std::to_string(i));
    ASSERT_EQ(nook.Restore(points[i], into), 0u);
    EXPECT_EQ(Sh("diff -r " + Quote(copies[i]) + " " + Quote(into + src)), "");
  }
  // A GUID naming no point.
  unsigned char unknown[16];
  PointInTimeInfo::GenerateGUIDForHiddenArchive(1, 7, unknown);
  unsigned char real[16];
  DaProcessor::GetRealGUIDForHiddenArchive(unknown, nook.folder.get(), 1, nullptr, real);
  EXPECT_EQ(std::vector<unsigned char>(real, real + 16), std::vector<unsigned char>(16, 0));
  DaProcessor::GetRealGUIDForHiddenArchive(points[1].hiddenGuid, nook.folder.get(), 1, nullptr, real);
  EXPECT_EQ(std::memcmp(real, points[1].uniqueId, 16), 0);
  bool found = true;
  EXPECT_EQ(DaProcessor::GetIndexForHiddenArchiveGUID(unknown, nook.folder.get(), 1, nullptr, &found), 0u);
  EXPECT_FALSE(found);
}

// The name of the archive a new backup of `type` creates among `present`
// (empty files under those names).
std::string NextName(const std::vector<std::string>& present, unsigned int type) {
  Nook nook;
  for (const std::string& name : present) Testing::RunShell("touch " + Quote(nook.root + "/" + name));
  const std::string before = nook.Names();
  bool append = false;
  std::unique_ptr<o_file> writer(DaProcessor::OpenArchiveForBackup(nook.folder.get(), type, append));
  if (!writer) return "<none>";
  const char bytes[] = "volume data";
  unsigned long done = 0;
  writer->Write(bytes, sizeof bytes, done);
  writer->Flush();
  writer.reset();
  std::string after = nook.Names();
  for (const std::string& name : present) {
    const std::size_t at = after.find(name + " ");
    if (at != std::string::npos) after.erase(at, name.size() + 1);
  }
  return after;
}

TEST(SafenookFolder, ANewArchiveTakesTheNumberAfterTheNewestAcrossTheWrap) {
  const struct {
    std::vector<std::string> present;
    unsigned int type;
    const char* created;
  } cases[] = {
      {{}, 0, "AAA.KAF "},
      {{}, 1, "FAAA.KAF "},
      {{"AAA.KAF", "AAB.KAF", "AAC.KAF"}, 0, "AAD.KAF "},
      {{"AAA.KAF", "AAB.KAF", "ZZZ.KAF"}, 0, "AAC.KAF "},
      {{"ZZZ.KAF"}, 0, "AAA.KAF "},
      {{"ZZZ.KAF", "FAAA.KAF"}, 0, "AAA.KAF "},
      {{"FAAA.KAF", "FAAB.KAF", "AAA.KAF"}, 1, "FAAC.KAF "},
      {{"AAA2.KAF", "notes.txt"}, 0, "AAB.KAF "},
  };
  for (const auto& c : cases) EXPECT_EQ(NextName(c.present, c.type), c.created) << c.present.size();
}

TEST(SafenookFolder, ArchivesAreListedFromTheOldestNumberAcrossTheWrap) {
  Nook nook;
  for (int i = 0; i < 3; ++i) ASSERT_EQ(nook.Backup(nook.Tree("t" + std::to_string(i), i), 0), 0u);
  EXPECT_EQ(nook.Names(), "FAAA.KAF FAAB.KAF FAAC.KAF ");
  // Written AAA, AAB, AAC; renamed so that the numbering has wrapped:
  // the first written is now the oldest, ZZZ.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(nook.root) + " && mv FAAA.KAF FZZZ.KAF && mv FAAB.KAF FAAA.KAF && "
                              "mv FAAC.KAF FAAB.KAF"),
            0);
  const std::vector<PointInTimeInfo> points = nook.Points(DaProcessor::kHiddenFileArchive);
  ASSERT_EQ(points.size(), 3u);
  EXPECT_EQ(Volume(points[0]), "FZZZ.KAF");
  EXPECT_EQ(Volume(points[1]), "FAAA.KAF");
  EXPECT_EQ(Volume(points[2]), "FAAB.KAF");
  EXPECT_LE(points[0].time, points[1].time);
  EXPECT_LE(points[1].time, points[2].time);
  // Each archive's points are told apart from the others'.
  EXPECT_NE(std::memcmp(points[0].hiddenGuid, points[1].hiddenGuid, 16), 0);
  EXPECT_NE(std::memcmp(points[1].hiddenGuid, points[2].hiddenGuid, 16), 0);
  // An archive without its first volume is left out.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(nook.root) + " && mv FAAA.KAF FAAA2.KAF"), 0);
  const std::vector<PointInTimeInfo> left = nook.Points(DaProcessor::kHiddenFileArchive);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(Volume(left[0]), "FZZZ.KAF");
  EXPECT_EQ(Volume(left[1]), "FAAB.KAF");
}

TEST(SafenookFolder, APasswordBeyondLatin1OpensTheArchiveAndOneDifferingInHighBytesDoesNot) {
  Nook nook;
  const std::string src = nook.Tree("src", 3);
  const String password(u"p\u00e9-\u0436");
  ASSERT_EQ(nook.Backup(src, 0, password), 0u);
  const std::string utf8 = password.ToUtf8();
  EXPECT_TRUE(nook.Points(DaProcessor::kHiddenFileArchive).empty());
  const std::vector<PointInTimeInfo> points = nook.Points(DaProcessor::kHiddenFileArchive, utf8.c_str());
  ASSERT_EQ(points.size(), 1u);
  // Each unit keeps its low byte and changes above it.
  for (const char16_t* other : {u"p\u00e9-\u0036", u"p\u03e9-\u0436", u"p\u00e9-\u1036"}) {
    const std::string text = String(other).ToUtf8();
    EXPECT_TRUE(nook.Points(DaProcessor::kHiddenFileArchive, text.c_str()).empty()) << text;
  }
  const std::string into = nook.dir.Join("back");
  ASSERT_EQ(nook.Restore(points[0], into, password), 0u);
  EXPECT_EQ(Sh("diff -r " + Quote(src) + " " + Quote(into + src)), "");
  // The wrong password finds no such point to open.
  EXPECT_NE(nook.Restore(points[0], nook.dir.Join("wrong"), String(u"p\u00e9-\u0036")), 0u);
}

TEST(SafenookFolder, FreeingSpaceDeletesTheOldestArchiveButNeverTheOneBeingWritten) {
  Nook nook;
  ASSERT_EQ(nook.Backup(nook.Tree("t0", 0), 0), 0u);
  ASSERT_EQ(nook.Backup(nook.Tree("t1", 1), 0), 0u);
  ASSERT_EQ(nook.Names(), "FAAA.KAF FAAB.KAF ");
  {
    // FAAA holds the oldest point, yet it is the archive being written (a
    // clock set back makes an append's archive the oldest): FAAB goes.
    auto* partition = new DaProcessor::ServicePartition(nook.folder.get());
    ASSERT_TRUE(partition->Scan());
    EXPECT_TRUE(partition->Cleanup(DaProcessor::kHiddenFileArchive, 0));
    partition->Release();
  }
  EXPECT_EQ(nook.Names(), "FAAA.KAF ");
  {
    // Only the archive being written is left: nothing goes.
    auto* partition = new DaProcessor::ServicePartition(nook.folder.get());
    ASSERT_TRUE(partition->Scan());
    EXPECT_FALSE(partition->Cleanup(DaProcessor::kHiddenFileArchive, 0));
    // While writing an image archive, the file archive is the oldest other.
    EXPECT_TRUE(partition->Cleanup(DaProcessor::kHiddenImageArchive, 0));
    partition->Release();
  }
  EXPECT_EQ(nook.Names(), "");
}

}  // namespace servpart_folder_test
