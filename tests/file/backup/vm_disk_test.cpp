// End to end over an archive: examples/make-vm-disk makes a VM disk,
// kestrom-host backup stores it, and its ext4 and NTFS partitions, opened
// from the archive with the engine's drivers, give every file through
// BackupFile and RestoreFile into a local folder, cmp-equal to what
// make-vm-disk copied in (files/<fs>/). NTFS files come as Win32 streams.
// The roots of all three partitions also copy whole through
// AdvancedCopyDirs, each into an empty folder that diff finds equal to
// what make-vm-disk put there.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "file/backup/advanced_copy.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "testing/driver_archive.h"
#include "testing/linked_driver.h"
#include "tests/file/backup/backup_fixture.h"

namespace FileBackupTest {
namespace vm_disk_test {

using Testing::Quote;

std::string Kinds(const std::vector<Testing::StreamChunk>& chunks) {
  std::string out;
  for (const Testing::StreamChunk& c : chunks) out += std::to_string(static_cast<int>(c.kind));
  return out;
}

// Every regular file below `dir` (metadata files and lost+found left out),
// each backed up and restored into `out` under its leaf name; the leaf
// names and the kinds of their streams come back.
void CopyTree(rio_dir& dir, ro_dir& out, std::map<std::string, std::string>& kinds, int depth = 0) {
  ASSERT_LT(depth, 8);
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  std::vector<std::pair<std::string, bool>> entries;
  for (; it && !it->IsErrorPending(); it->Next()) {
    const std::string name = Common::WStringToUtf8(Common::WString(it->FileName()));
    if (name.empty() || name[0] == '$' || name == "lost+found") continue;
    entries.emplace_back(name, it->FileType() >= FILE_TYPE_DIRECTORY);
  }
  for (const auto& [name, folder] : entries) {
    SCOPED_TRACE(name);
    if (folder) {
      std::unique_ptr<rio_dir> sub(dir.OpenDir(W(name).c_str()));
      ASSERT_TRUE(sub);
      CopyTree(*sub, out, kinds, depth + 1);
      continue;
    }
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(dir, name, writer)), 0u);
    ASSERT_EQ(Code(Restore(out, name, writer.chunks)), 0u);
    kinds[name] = Kinds(writer.chunks);
  }
}

using Testing::NtfsProbe;

TEST(VmDisk, TheFilesOfArchivedPartitionsComeBackEqualThroughTheirDrivers) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp",
                                      "cmp"}),
            "");
  Testing::TempDir temp;
  const std::string work = temp.Join("vm");
  ASSERT_EQ(Testing::MakeVmDiskArchive(work), "");
  const std::string archivePath = work + "/vm.kst";
  NtfsProbe probe;
  Testing::OpenedArchive archive(archivePath);
  ASSERT_NE(archive.Computer(), nullptr);

  const struct {
    const char* fs;
    unsigned long long first;
  } partitions[] = {{"ext4", 83968}, {"ntfs", 149504}};
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.fs);
    const holder* partition = archive.PartitionAt(p.first);
    ASSERT_NE(partition, nullptr);
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(partition->GetId(), MountFileSystemFunction::MountMode::DriverOnly));
    ASSERT_TRUE(root);
    const std::string restored = temp.Join(std::string("restored-") + p.fs);
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(restored)), 0);
    auto local = Dir(restored);
    std::map<std::string, std::string> kinds;
    CopyTree(*root, *local, kinds);

    const std::string expected = work + "/files/" + p.fs;
    std::set<std::string> names;
    for (const auto& entry : kinds) names.insert(entry.first);
    std::set<std::string> made;
    std::string listing = Testing::Capture("ls " + Quote(expected));
    for (std::size_t at = 0, end; at < listing.size(); at = end + 1) {
      end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      if (end > at) made.insert(listing.substr(at, end - at));
    }
    EXPECT_EQ(names, made);
    for (const std::string& name : made) {
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(expected + "/" + name) + " " + Quote(restored + "/" + name)), 0) << name;
      if (std::string(p.fs) == "ntfs") {
        EXPECT_NE(kinds[name].find('2'), std::string::npos) << name << ": " << kinds[name];
      }
    }
  }
}

// Passes each chunk on and notes its kind.
class KindNotingWriter : public file_backup_writer {
 public:
  KindNotingWriter(file_backup_writer* inner, std::string* kinds) : m_inner(inner), m_kinds(kinds) {}
  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override {
    std::unique_ptr<file_backup_stream> chunk = m_inner->CreateChunk(kind);
    if (!chunk) SetError(m_inner->GetError());
    else *m_kinds += std::to_string(static_cast<int>(kind));
    return chunk;
  }

 private:
  file_backup_writer* m_inner;
  std::string* m_kinds;
};

// A volume root whose entries' own backups ("BKUP") are watched: the kinds
// of the chunks each one streams, by entry. Its parent does not open, so a
// copy lists it rather than entering it again from above.
class WatchedRoot : public rio_dir_delegate {
 public:
  explicit WatchedRoot(rio_dir* root) : rio_dir_delegate(root) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    if (Common::WString(name) == W("..")) {
      SetError(Common::Error(COMMON_LOCATION, 0x40007));
      return nullptr;
    }
    return rio_dir_delegate::OpenDir(name);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code != kIoctlBackupFile) return rio_dir_delegate::IOCTL(request);
    auto& backup = static_cast<ioctl_backup_file&>(request);
    std::unique_ptr<i_dir::iterator> entry(GetIterator(backup.file));
    std::string& kinds = chunks[entry ? Common::WStringToUtf8(Common::WString(entry->FileName())) : ""];
    ClearError();
    KindNotingWriter noting(backup.params.writer, &kinds);
    file_backup_writer* inner = backup.params.writer;
    backup.params.writer = &noting;
    rio_dir_delegate::IOCTL(request);
    backup.params.writer = inner;
  }
  std::map<std::string, std::string> chunks;
};

TEST(VmDisk, EachArchivedPartitionsRootCopiesWholeIntoAnEmptyFolder) {
  ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mmd", "mcopy", "mkfs.ext4", "debugfs", "mkntfs", "ntfscp",
                                      "diff"}),
            "");
  Testing::TempDir temp;
  const std::string work = temp.Join("vm");
  ASSERT_EQ(Testing::MakeVmDiskArchive(work), "");
  const std::string archivePath = work + "/vm.kst";
  NtfsProbe probe;
  Testing::OpenedArchive archive(archivePath);
  ASSERT_NE(archive.Computer(), nullptr);

  // Where make-vm-disk put each of its files.
  const std::string files = work + "/files";
  const struct {
    const char* fs;
    unsigned long long first;
    const char* layout;
  } partitions[] = {
      {"fat", 2048, "mkdir docs && cp $F/fat/readme.txt docs/ && cp $F/fat/data.bin ."},
      {"ext4", 83968, "mkdir etc && cp $F/ext4/motd etc/ && cp $F/ext4/data.bin ."},
      {"ntfs", 149504, "cp $F/ntfs/hello.txt $F/ntfs/data.bin ."},
  };
  for (const auto& p : partitions) {
    SCOPED_TRACE(p.fs);
    const std::string expected = temp.Join(std::string("expected-") + p.fs);
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(expected) + " && cd " + Quote(expected) + " && F=" + Quote(files) + " && " +
                                p.layout),
              0);
    const holder* partition = archive.PartitionAt(p.first);
    ASSERT_NE(partition, nullptr);
    rio_dir* mounted = MountAnyFileSystem.Mount(partition->GetId(), MountFileSystemFunction::MountMode::DriverOnly);
    ASSERT_NE(mounted, nullptr);
    WatchedRoot root(mounted);
    const std::string copied = temp.Join(std::string("copied-") + p.fs);
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(copied)), 0);
    auto local = Dir(copied);
    bool pending = false;
    ASSERT_EQ(Code(AdvancedCopyDirs(&root, local.get(), false, pending, nullptr)), 0u);
    EXPECT_FALSE(pending);
    if (std::string(p.fs) == "ntfs") {
      // The NTFS files came as the driver's own Win32 streams.
      for (const char* name : {"hello.txt", "data.bin"})
        EXPECT_NE(root.chunks[name].find('2'), std::string::npos) << name << ": " << root.chunks[name];
    }
    // The file systems' own folders and metadata files aside.
    EXPECT_EQ(Testing::Capture("diff -r -x lost+found -x '$*' -x 'System Volume Information' " + Quote(expected) + " " +
                               Quote(copied) + " 2>&1"),
              "");
  }
}

}  // namespace
}  // namespace FileBackupTest
