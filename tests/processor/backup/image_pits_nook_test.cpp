// The points of an encrypted Safenook archive as the points browser lists
// them below a restore, and the restore of the listed point: a folder
// stands in for the partition's root. The password holds characters
// beyond Latin-1, so a key cut to 8 bits per unit would list nothing, and
// passwords that differ only above a unit's low byte must list nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/image_pits.h"
#include "processor/backup/pits_browser.h"
#include "processor/backup/restore.h"
#include "processor/backup/service_partition.h"
#include "processor/diskadm/archive_operation.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace image_pits_nook_test {

using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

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

class Writer : public DaProcessor::ArchiveOperationImpl {
 public:
  Writer() : ImageArchive(nullptr) {}
  void WriteFileArchive() { _SetArchiveType(kFileArchive); }
};

// The numbers of the points the browser lists below `parent`, with the
// first point's UID in `uid`.
std::vector<int> Listed(Processor::Interface* parent, ImageArchive::Guid* uid = nullptr) {
  AutoRef<DaProcessor::PitsBrowser> browser(new DaProcessor::PitsBrowser());
  std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(parent);
  std::vector<int> numbers;
  for (; it && it->valid(); it->next()) {
    const AutoRef<DaProcessor::ArchivePit> pit = it->GetItem().QueryInterface<DaProcessor::ArchivePit>();
    if (!pit) continue;
    if (numbers.empty() && uid) *uid = *pit->GetUID();
    numbers.push_back(pit->GetId());
  }
  return numbers;
}

TEST(ImagePitsNook, AnEncryptedSafenookArchiveListsItsPointOnlyForItsPasswordAndRestoresIt) {
  Testing::TempDir dir;
  const std::string root = dir.Join("nook");
  const std::string src = dir.Join("src");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(root) + " " + Quote(src) + " " + Quote(src + "/sub") +
                              " && head -c 7000 /dev/urandom > " + Quote(src + "/a.bin") + " && echo b > " +
                              Quote(src + "/sub/b.txt")),
            0);
  auto folder = std::make_shared<posix_dir>(root);
  AutoRef<FolderPlace> place(new FolderPlace(folder));
  const String password(u"p\u00e9-\u0436");
  {
    AutoRef<Writer> writer(new Writer());
    writer->SetPassword(password);
    writer->WriteFileArchive();
    ASSERT_TRUE(writer->SelectArchive(place.get(), false));
    ASSERT_EQ(writer->OpenWrite(), ImageArchive::kOpened);
    DaProcessor::FileBackupBuilder* builder = writer->GetImageStream()->GetFileBuilder();
    ASSERT_NE(builder, nullptr);
    posix_dir source(src);
    const Common::Error written =
        builder->Write(&source, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    writer->Close();
    ASSERT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
  }
  const std::string stored = Sh("cd " + Quote(root) + " && sha256sum *");

  // Without the password, and with passwords that keep each unit's low
  // byte, the browser lists nothing.
  for (const char16_t* other : {u"", u"p\u00e9-\u0036", u"p\u03e9-\u0436", u"p\u00e9-\u1036"}) {
    SCOPED_TRACE(String(other).ToUtf8());
    AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore());
    if (*other) restore->SetPassword(String(other));
    ASSERT_TRUE(restore->SelectArchive(place.get(), false));
    ASSERT_TRUE(restore->IsArchiveOnHidden());
    EXPECT_TRUE(Listed(restore.get()).empty());
  }

  AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore());
  restore->SetPassword(password);
  ASSERT_TRUE(restore->SelectArchive(place.get(), false));
  ImageArchive::Guid uid;
  ASSERT_EQ(Listed(restore.get(), &uid), std::vector<int>{1});
  ASSERT_TRUE(restore->SelectPitUID(uid));
  const std::string into = dir.Join("back");
  restore->SelectDestination(String::FromUtf8(into));
  restore->SelectArchiveFiles({}, {});
  ASSERT_TRUE(restore->Prepare(nullptr));
  const Common::Error result = restore->Execute(nullptr);
  restore->Done();
  EXPECT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
  EXPECT_EQ(Sh("diff -r " + Quote(src) + " " + Quote(into + src)), "");
  // Listing and restoring read only.
  EXPECT_EQ(Sh("cd " + Quote(root) + " && sha256sum *"), stored);
}

}  // namespace image_pits_nook_test
