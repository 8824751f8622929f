// An encrypted file archive on the host's file road, which carries no
// password: the restore is refused as an archive that cannot be used, with
// words that say a password is needed, and nothing is written.

#include <gtest/gtest.h>

#include <list>
#include <memory>
#include <string>

#include "common/text.h"
#include "host/backup_common.h"
#include "host/file_backup.h"
#include "host/last_error.h"
#include "host/proxy_local.h"
#include "processor/file/file_selection.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_password_test {

using Testing::Quote;

TEST(FilePassword, AnEncryptedArchiveGives7WithAPasswordNeededAndNoClearTextRestore) {
  Testing::TempDir dir;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(dir.Join("s")) + " && printf secret-words > " + Quote(dir.Join("s/a"))),
            0);
  Vantorell::Backup::Initer library;
  std::unique_ptr<KBackupProxyLocal> proxy(CreateLocalProxyDir(""));
  ASSERT_TRUE(proxy);
  const Common::WString archive = Common::Utf8ToWString(dir.Join("E.kst"));
  {
    // The backup operation of the host's road, given a password as the
    // archive layer's own callers can.
    Processor::AutoRef<File::VntBackup> backup(new File::VntBackup(0));
    backup->SetIncrementType(DaProcessor::Backup::Full);
    backup->SetBackupSnapshotMode(2);
    backup->SetPassword(Processor::String(u"s3cret"));
    File::Entries entries;
    File::fillDirAndIdent(Common::Utf8ToWString(dir.Join("s/")).c_str(), entries);
    ASSERT_EQ(entries.size(), 1u);
    std::list<Processor::FileSelection::Initializer> included(1);
    included.front().dir = entries.front().dir.get();
    ASSERT_TRUE(backup->SelectTarget(Processor::String(archive), proxy.get()));
    const Processor::AutoRef<Processor::FileSelection> selection = Processor::CreateSelection(included, {});
    backup->SelectSource(selection.get());
    ASSERT_EQ(File::Subject(nullptr)(*backup), 0u) << Vantorell::Backup::LastErrorText();
  }
  ASSERT_NE(Testing::RunShell("grep -q secret-words " + Quote(dir.Join("E.kst"))), 0);

  const Common::WString target = Common::Utf8ToWString(dir.Join("r"));
  CBackupInfo info{};
  info.archiveDir = proxy.get();
  info.archiveName = archive.c_str();
  info.sourcePath = target.c_str();
  EXPECT_EQ(Backup_RestoreFileBased(&info), 7u);
  const std::string text = Vantorell::Backup::LastErrorText();
  EXPECT_NE(text.find("password"), std::string::npos) << text;
  EXPECT_NE(Testing::RunShell("test -e " + Quote(dir.Join("r"))), 0);
}

}  // namespace file_password_test
