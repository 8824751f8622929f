// The backup engine end to end: a full point of a small tree into an
// archive file, checked with the independent decoder; hard-link groups;
// cancellation leaving the archive as it was.

#include "archive/backuper.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "archive/dedup_store.h"
#include "archive/item_store.h"
#include "archive/title.h"
#include "archive_test_util.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/scripted_archive_file.h"
#include "testing/temp_dir.h"

namespace backuper_test {

using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::Quote;
using ArchiveTest::W;

std::unique_ptr<Manager> NewManager() {
  Common::Error error;
  auto manager = std::make_unique<Manager>(
      std::make_unique<Title>(W(u"t"), 0, 0, 0, Archive::kFull, 4, nullptr, Title::Information{}), error, nullptr);
  EXPECT_TRUE(error.IsSuccess());
  return manager;
}

class BackuperTree : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkdir", "ln", "printf", "head", "python3", "jq"}), "");
    root = temp.Join("src");
    ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) +
                                " && mkdir -p src/d && printf abcd > src/d/f && head -c 70000 /dev/urandom > src/big"
                                " && printf hh > src/h1 && ln src/h1 src/h2 && ln src/h1 src/d/h3"
                                " && printf p > src/p1 && ln src/p1 src/p2 && ln -s d src/link"),
              0);
  }
  Archive::Header::DataBaseTreeHolder* StoreOf(Manager& manager) {
    Common::Error error;
    return manager.GetTree(error)->GetStore();
  }
  Testing::TempDir temp;
  std::string root;
};

TEST_F(BackuperTree, AFullPointDecodesWithOneGroupPerLinkedInode) {
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  ASSERT_TRUE(error.IsSuccess()) << Common::WStringToUtf8(error.GetText());
  EXPECT_EQ(file.AnnouncedTypes(), (std::vector<int>{3, 0}));

  const std::string path = temp.Join("a.arc");
  std::ofstream(path, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(path);
  ASSERT_TRUE(d.ran) << d.raw;
  EXPECT_TRUE(d.tailValid) << d.raw;
  int nodes = 0;
  for (const ArchiveTest::DecodedChunk& c : d.chunks) {
    EXPECT_TRUE(c.valid) << c.offset;
    nodes += c.id == 'f' ? 1 : 0;
  }
  EXPECT_EQ(nodes, 9);  // one per entry below the root

  Archive::Header::DataBaseTreeHolder* store = StoreOf(backuper.GetManager());
  auto item = [&](const char* name) { return store->Get(Common::Utf8ToWString(root + name)); };
  // Two groups: h1, h2, d/h3 and p1, p2; the first path met carries the data.
  const unsigned int h = item("/h1")->GetInodeId();
  const unsigned int p = item("/p1")->GetInodeId();
  EXPECT_NE(h, 0u);
  EXPECT_NE(p, 0u);
  EXPECT_NE(h, p);
  EXPECT_EQ(item("/h2")->GetInodeId(), h);
  EXPECT_EQ(item("/d/h3")->GetInodeId(), h);
  EXPECT_EQ(item("/p2")->GetInodeId(), p);
  EXPECT_EQ(item("/big")->GetInodeId(), 0u);
  int carriers = 0;
  for (const char* name : {"/h1", "/h2", "/d/h3"}) carriers += item(name)->HasContentItem() ? 0 : 1;
  EXPECT_EQ(carriers, 1);
  for (const char* name : {"/big", "/d", "/d/f", "/link"})
    EXPECT_EQ(static_cast<unsigned char>(file.Data()[static_cast<std::size_t>(item(name)->GetOffset())]), 'f') << name;
  const Title* title = backuper.GetManager().GetTitle();
  bool recorded = false;
  EXPECT_TRUE(title->IsLinuxNative(recorded));
  EXPECT_TRUE(recorded);
}

TEST_F(BackuperTree, CancelLeavesTheArchiveAsItWas) {
  Testing::ScriptedArchiveFile file("earlier bytes");
  ASSERT_EQ(file.SeekEnd(0), 13);
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, NewManager(), 13, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  backuper.Cancel();
  const Common::Error error = backuper.Execute();
  EXPECT_EQ(error.GetCode(), File::kCanceled);
  EXPECT_EQ(file.Data().size(), 13u);
}

// A local directory that cancels the backup as an entry's stream begins.
class CancelingDir : public rio_dir_delegate {
 public:
  CancelingDir(const std::string& path, Archive::Backuper** backuper)
      : rio_dir_delegate(new posix_dir(path)), m_path(path), m_backuper(backuper) {}
  using rio_dir_delegate::OpenDir;
  rio_dir* OpenDir(const unsigned short* name) override {
    const std::string sub = Common::WStringToUtf8(Common::WString(name));
    return new CancelingDir(sub == "." ? m_path : m_path + "/" + sub, m_backuper);
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile && *m_backuper) (*m_backuper)->Cancel();
    rio_dir_delegate::IOCTL(request);
  }

 private:
  std::string m_path;
  Archive::Backuper** m_backuper;
};

TEST_F(BackuperTree, CancelDuringAnItemsDataStopsItAndCutsTheArchiveBack) {
  Testing::ScriptedArchiveFile file("earlier bytes");
  ASSERT_EQ(file.SeekEnd(0), 13);
  Archive::Backuper* running = nullptr;
  CancelingDir source(temp.Join("src/d"), &running);
  Archive::Backuper backuper(&file, &source, NewManager(), 13, static_cast<CompressionLevel>(4), 0, nullptr,
                             nullptr, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  running = &backuper;
  const Common::Error error = backuper.Execute();
  EXPECT_EQ(error.GetCode(), File::kBackupError);
  EXPECT_TRUE(error.Contains(File::kCanceled));
  EXPECT_EQ(file.Data().size(), 13u);
  EXPECT_EQ(file.Data().substr(0, 13), "earlier bytes");
}

TEST_F(BackuperTree, AFailingStoreLeavesNoTail) {
  class FailingStore : public RaderidaVedavid::StorageWriter {
   public:
    Common::Error Put(RaderidaVedavid::ItemList&) override { return Common::Error(); }
    Common::Error Finish() override { return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR); }
  } store;
  Testing::ScriptedArchiveFile file;
  posix_dir source(root);
  Archive::Backuper backuper(&file, &source, NewManager(), 0, static_cast<CompressionLevel>(4), 0, nullptr, nullptr,
                             &store, false, nullptr, nullptr, nullptr, nullptr, nullptr);
  const Common::Error error = backuper.Execute();
  EXPECT_EQ(error.GetCode(), File::kNetworkError);
  EXPECT_TRUE(file.Data().empty());
  EXPECT_TRUE(file.AnnouncedTypes().empty());
}

}  // namespace backuper_test
