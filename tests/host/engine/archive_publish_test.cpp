// Publishing an archive, watched from the directory it is written in: the
// directory sync comes after every rename that gives the volumes their
// names (a power loss after the backup answered success finds them under
// those names), and a sync the directory fails is no reason to lose the
// archive.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/archive_params.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "host/archive_target.h"
#include "tests/host/library/fault_road.h"

namespace archive_publish_test {

struct Journal {
  std::vector<std::string> calls;
  bool failSync = false;
};

// The archive's directory, with every rename and sync noted; the
// directories it opens are watched the same way.
class WatchedDir : public rio_dir_delegate {
 public:
  WatchedDir(rio_dir* wrapped, std::shared_ptr<Journal> journal)
      : rio_dir_delegate(wrapped), m_journal(std::move(journal)) {}
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    rio_dir* opened = rio_dir_delegate::OpenDirOfFile(name);
    return opened != nullptr ? new WatchedDir(opened, m_journal) : nullptr;
  }
  void Rename(const unsigned short* from, const unsigned short* to) override {
    m_journal->calls.push_back("rename " + HostTest::Narrow(to));
    rio_dir_delegate::Rename(from, to);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlSyncDir) {
      m_journal->calls.push_back("sync");
      if (m_journal->failSync) {
        SetError(Common::Error(COMMON_LOCATION, File::kWriteError, File::ErrorText(File::kWriteError)));
        return;
      }
    }
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::shared_ptr<Journal> m_journal;
};

// Writes a small archive under the target's write name and publishes it.
Common::Error WriteAndPublish(WatchedDir& dir, const Common::WString& name, Host::ArchiveTarget::Kind kind) {
  Host::ArchiveTarget target(&dir, name.c_str(), kind);
  if (Common::Error opened = target.Open(0); opened.Failed()) return opened;
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 100000;
  std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, target.WriteName(),
                                                                  static_cast<ArchiveCallback*>(nullptr),
                                                                  parameters));
  if (!out) return Common::Error(COMMON_LOCATION, File::kCreateError, File::ErrorText(File::kCreateError));
  const std::string data(250000, 'k');
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  out->Flush();
  if (Common::Error written = out->GetError(); written.Failed()) return written;
  out.reset();
  return target.Publish();
}

TEST(ArchivePublish, TheDirectoryIsSyncedAfterTheLastRenameAndAFailedSyncLosesNothing) {
  for (const bool failSync : {false, true}) {
    SCOPED_TRACE(failSync ? "the sync fails" : "the sync succeeds");
    FaultRoad::TempDir folder;
    auto journal = std::make_shared<Journal>();
    journal->failSync = failSync;
    WatchedDir dir(new posix_dir(folder.Path()), journal);
    const Common::WString name = HostTest::W("a.kst");
    ASSERT_FALSE(WriteAndPublish(dir, name, Host::ArchiveTarget::Kind::NewArchive).Failed());
    // Three volumes renamed, then one sync.
    ASSERT_EQ(journal->calls.size(), 4u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(journal->calls[i].rfind("rename a", 0), 0u) << journal->calls[i];
    EXPECT_EQ(journal->calls.back(), "sync");
    for (const char* volume : {"a1.kst", "a2.kst", "a3.kst"})
      EXPECT_TRUE(std::filesystem::exists(folder.Join(volume))) << volume;
  }
}

}  // namespace
