// The host loads the library once and runs many backups and restores in
// one process: what one operation, or one start and stop of the host
// library, leaves behind must not break the next. Each case runs two
// operations back to back on a small file archive of a folder.

#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "host/backup_common.h"
#include "processor/backup/backup.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/restore.h"
#include "processor/error.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace one_process_test {

using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// A folder of two files and the file archive "a.kst" of it, both in `temp`;
// the folder's path.
std::string BackUp(const Testing::TempDir& temp) {
  const std::string src = temp.Join("src");
  EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(src + "/sub") + " && head -c 9000 /dev/urandom > " +
                              Quote(src + "/a.bin") + " && echo b > " + Quote(src + "/sub/b.txt")),
            0);
  AutoRef<DaProcessor::Backup> op(new DaProcessor::Backup());
  posix_dir dir(temp.Path());
  EXPECT_TRUE(op->SelectTarget(String(u"a.kst"), &dir));
  EXPECT_EQ(op->OpenWrite(), ImageArchive::kOpened);
  posix_dir source(src);
  const Common::Error written = op->GetImageStream()->GetFileBuilder()->Write(
      &source, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  EXPECT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
  return src;
}

// The restore of the archive's last point into `into`; with `cancel`, one
// cancelled between its preparation and its run.
Common::Error Restore(const Testing::TempDir& temp, const std::string& into, bool cancel) {
  AutoRef<DaProcessor::Restore> restore(new DaProcessor::Restore());
  posix_dir dir(temp.Path());
  if (!restore->SelectArchive(String(u"a.kst"), &dir)) return Common::Error(COMMON_LOCATION, 1);
  restore->SelectDestination(String::FromUtf8(into));
  restore->SelectArchiveFiles({}, {});
  if (!restore->Prepare(nullptr)) return Common::Error(COMMON_LOCATION, 2);
  if (cancel) restore->Cancel();
  const Common::Error result = restore->Execute(nullptr);
  restore->Done();
  return result;
}

TEST(OneProcess, AfterTheHostLibraryStartedAndStoppedAFileArchiveIsStillWrittenAndRestored) {
  { Vantorell::Backup::Initer library; }
  Testing::TempDir temp;
  const std::string src = BackUp(temp);
  ASSERT_FALSE(HasFailure());
  const std::string into = temp.Join("back");
  const Common::Error restored = Restore(temp, into, false);
  ASSERT_TRUE(restored.IsSuccess()) << std::hex << restored.GetCode();
  EXPECT_EQ(Sh("diff -r " + Quote(src) + " " + Quote(into + src)), "");
}

TEST(OneProcess, ARestoreAfterACancelledOneRunsToItsEnd) {
  Testing::TempDir temp;
  const std::string src = BackUp(temp);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Restore(temp, temp.Join("first"), true).GetCode(), Processor::MakeCanceledResult().GetCode());
  const std::string into = temp.Join("back");
  const Common::Error restored = Restore(temp, into, false);
  ASSERT_TRUE(restored.IsSuccess()) << std::hex << restored.GetCode();
  EXPECT_EQ(Sh("diff -r " + Quote(src) + " " + Quote(into + src)), "");
}

}  // namespace one_process_test
