#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/registry/linux/reg_linux_errors.h"
#include "file/file_error.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"
#include "tests/common/registry/linux/storage_fixture.h"

namespace storage_items_test {

using namespace RegLinuxTest;
using Common::RegLinux::CommonDirItemFab;
using Common::RegLinux::Composite;
using Common::RegLinux::ItemFab;
using Common::RegLinux::MemItem;

constexpr char kHeader[] = "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\r\n";

std::set<std::string> Names(Item& item) {
  std::set<std::string> names;
  for (auto it = item.GetIterator(); it && it->Valid(); it->Next()) names.insert(N(it->GetName()));
  return names;
}

unsigned long long InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

// Writes `name` = value through a fresh item of the directory and saves.
Common::Error SaveOne(const std::string& dir, const std::string& key, const std::string& name,
                      const std::string& value) {
  auto item = DirItem(dir);
  std::unique_ptr<Item> opened;
  Common::Error error = item->CreateSubitem(Sort::kKey, W(key), opened);
  if (error.Failed()) return error;
  SetValue(*opened, name, "TString", W("\"" + value + "\""));
  return opened->Save();
}

TEST(StorageItemsTest, ForkedWritersOfOneKeyFileKeepEachOthersChanges) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint"}), "");
  Testing::TempDir temp;
  ASSERT_TRUE(SaveOne(temp.Path(), "Shared", "start", "0").IsSuccess());
  constexpr int kWriters = 3;
  constexpr int kRounds = 10;
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::vector<pid_t> children;
  for (int writer = 0; writer < kWriters; ++writer) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Every writer opens the key before any of them writes, then each
      // saves its own values again and again while the others do the same.
      int failures = 0;
      auto dir = DirItem(temp.Path());
      auto key = Find(*dir, "Shared", Sort::kKey);
      char byte = 'r';
      if (!key || ::write(ready[1], &byte, 1) != 1 || ::read(go[0], &byte, 1) != 1) ::_exit(2);
      for (int round = 0; round < kRounds; ++round) {
        const std::string name = "w" + std::to_string(writer) + "r" + std::to_string(round);
        std::unique_ptr<Item> value;
        if (key->CreateSubitem(Sort::kValue, W(name), value).Failed()) ++failures;
        if (value) value->GetProps()->SetData(W("\"x\""));
        if (key->Save().Failed()) ++failures;
      }
      key.reset();
      ::_exit(failures ? 1 : 0);
    }
    children.push_back(pid);
  }
  char byte = 0;
  for (int i = 0; i < kWriters; ++i) ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  for (int i = 0; i < kWriters; ++i) ASSERT_EQ(::write(go[1], "g", 1), 1);
  for (pid_t pid : children) {
    int status = -1;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);

  const std::string path = temp.Join("Shared.config");
  EXPECT_EQ(Testing::RunShell("xmllint --noout '" + path + "'"), 0);
  auto dir = DirItem(temp.Path());
  auto key = Find(*dir, "Shared", Sort::kKey);
  ASSERT_TRUE(key);
  std::set<std::string> expected{"start"};
  for (int writer = 0; writer < kWriters; ++writer)
    for (int round = 0; round < kRounds; ++round)
      expected.insert(std::to_string(writer).insert(0, 1, 'w') + 'r' + std::to_string(round));
  EXPECT_EQ(Names(*key), expected);
  EXPECT_EQ(Names(*dir), (std::set<std::string>{"Shared"}));  // no temporary file left
}

TEST(StorageItemsTest, AWriterWaitingForTheLockFollowsTheFileThatReplacedIt) {
  Testing::TempDir temp;
  ASSERT_TRUE(SaveOne(temp.Path(), "K", "a", "1").IsSuccess());
  auto dir = DirItem(temp.Path());
  auto key = Find(*dir, "K", Sort::kKey);
  ASSERT_TRUE(key);
  SetValue(*key, "b", "TString", W("\"2\""));

  // Another writer holds the lock of the present file...
  posix_dir local(temp.Path());
  std::unique_ptr<rio_file> holder(local.OpenIO(W("K.config").c_str(), true));
  ASSERT_TRUE(holder);
  holder->LockExclusive(0, 1, true);
  ASSERT_FALSE(holder->IsErrorPending());
  Common::Error saved;
  std::thread saver([&] { saved = key->Save(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // ...and replaces it by a file holding c before it lets go.
  Spill(temp.Join("next"), std::string(kHeader) +
                               "<registry name=\"K\">\r\n"
                               "\t<value name=\"a\" type=\"TString\">\r\n\t\t\"1\"\r\n\t</value>\r\n"
                               "\t<value name=\"c\" type=\"TString\">\r\n\t\t\"3\"\r\n\t</value>\r\n"
                               "</registry>\r\n");
  ASSERT_EQ(::rename(temp.Join("next").c_str(), temp.Join("K.config").c_str()), 0);
  holder.reset();
  saver.join();
  ASSERT_TRUE(saved.IsSuccess()) << std::hex << saved.GetCode();

  auto again = Find(*DirItem(temp.Path()), "K", Sort::kKey);
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again), (std::set<std::string>{"a", "b", "c"}));
}

TEST(StorageItemsTest, AValueChangedOnlyByAnotherWriterKeepsItsContent) {
  Testing::TempDir temp;
  ASSERT_TRUE(SaveOne(temp.Path(), "K", "a", "1").IsSuccess());
  ASSERT_TRUE(SaveOne(temp.Path(), "K", "b", "1").IsSuccess());
  auto mine = Find(*DirItem(temp.Path()), "K", Sort::kKey);
  auto theirs = Find(*DirItem(temp.Path()), "K", Sort::kKey);
  ASSERT_TRUE(mine && theirs);
  auto value = Find(*theirs, "b", Sort::kValue);
  value->GetProps()->SetData(W("\"theirs\""));
  ASSERT_TRUE(theirs->Save().IsSuccess());
  SetValue(*mine, "c", "TString", W("\"mine\""));
  ASSERT_TRUE(mine->Save().IsSuccess());
  // A second save of this writer still leaves the other's change alone.
  SetValue(*mine, "d", "TString", W("\"mine\""));
  ASSERT_TRUE(mine->Save().IsSuccess());
  auto merged = Find(*DirItem(temp.Path()), "K", Sort::kKey);
  ASSERT_TRUE(merged);
  EXPECT_EQ(ValueOf(*merged, "a"), "TString:\"1\"");
  EXPECT_EQ(ValueOf(*merged, "b"), "TString:\"theirs\"");
  EXPECT_EQ(ValueOf(*merged, "c"), "TString:\"mine\"");
  EXPECT_EQ(ValueOf(*merged, "d"), "TString:\"mine\"");
}

TEST(StorageItemsTest, ASaveWhoseWriteFailsLeavesTheKeyFileAsItWas) {
  Testing::TempDir temp;
  Testing::MountStandin standin;
  auto volume = standin.Add(7, Testing::MountStandinVolume::Kind::kSystem, temp.Path());
  auto dir = std::make_unique<Common::RegLinux::CommonDirItem>(std::unique_ptr<rio_dir>(standin.Mount(7, 0)),
                                                               Common::RegLinux::Mask(W(""), W(".config")));
  auto key = CreateKey(*dir, "Settings");
  ASSERT_TRUE(key);
  SetValue(*key, "a", "Tdword", W("\"1\""));
  ASSERT_TRUE(key->Save().IsSuccess());
  const std::string path = temp.Join("Settings.config");
  const std::string before = Slurp(path);
  ASSERT_NE(before.find("\"1\""), std::string::npos);

  // The next write of the temporary file moves only half of its bytes.
  const std::string temporary = "Settings.config.~tmp";
  volume->shortWrites[temporary] = {volume->writes[temporary] + 1};
  SetValue(*key, "b", "Tdword", W("\"2\""));
  EXPECT_EQ(key->Save().GetCode(), File::kDiskFull);
  EXPECT_EQ(Slurp(path), before);
  EXPECT_EQ(Names(*dir), (std::set<std::string>{"Settings"}));
  EXPECT_EQ(InodeOf(temp.Join(temporary)), 0u);

  // The change stays unsaved, and the next save writes it.
  ASSERT_TRUE(key->Save().IsSuccess());
  auto reread = Find(*DirItem(temp.Path()), "Settings", Sort::kKey);
  ASSERT_TRUE(reread);
  EXPECT_EQ(ValueOf(*reread, "b"), "Tdword:\"2\"");
}

TEST(StorageItemsTest, AKeyFileDamagedOnDiskIsNeverRewritten) {
  Testing::TempDir temp;
  ASSERT_TRUE(SaveOne(temp.Path(), "K", "a", "1").IsSuccess());
  const std::string path = temp.Join("K.config");
  const std::string damaged = std::string(kHeader) + "<registry name=\"K\"><value name=";
  {
    auto dir = DirItem(temp.Path());
    auto key = Find(*dir, "K", Sort::kKey);
    ASSERT_TRUE(key);
    SetValue(*key, "b", "TString", W("\"2\""));
    Spill(path, damaged);  // meanwhile, on disk
    EXPECT_TRUE(key->Save().Contains(Common::RegLinux::kLxDamagedKeyFile));
    EXPECT_EQ(Slurp(path), damaged);
  }  // the release tries again, and fails again
  EXPECT_EQ(Slurp(path), damaged);
}

TEST(StorageItemsTest, ContentThatWouldNotReadBackIsNotWritten) {
  Testing::TempDir temp;
  ASSERT_TRUE(SaveOne(temp.Path(), "K", "a", "1").IsSuccess());
  const std::string before = Slurp(temp.Join("K.config"));
  auto dir = DirItem(temp.Path());
  auto key = Find(*dir, "K", Sort::kKey);
  ASSERT_TRUE(key);
  SetValue(*key, "b", "TString", WString{'"', 'x', 0, 'y', '"'});
  EXPECT_EQ(key->Save().GetCode(), Common::RegLinux::kLxUnwritableContent);
  EXPECT_EQ(Slurp(temp.Join("K.config")), before);
  key->MarkDeleted();  // nothing to retry at release
  std::unique_ptr<Item> value;
  EXPECT_EQ(key->CreateSubitem(Sort::kValue, WString{'n', 0}, value).GetCode(),
            Common::RegLinux::kLxInvalidKeyName);
}

TEST(StorageItemsTest, KeyNamesThatAreNoPlainFileNameAreRefused) {
  ASSERT_EQ(Testing::MissingPrograms({"find"}), "");
  Testing::TempDir temp;
  const std::string mapped = temp.Join("mapped");
  ASSERT_EQ(::mkdir(mapped.c_str(), 0755), 0);
  const WString names[] = {W("a/b"), W(".."), W("."), WString{'a', 0, 'b'}, W(""), W("../../escape"), W("/abs")};
  for (const char* prefix : {"", ".hkcu_"}) {
    auto dir = DirItem(mapped, ".config", prefix);
    for (const WString& name : names) {
      std::unique_ptr<Item> key;
      EXPECT_EQ(dir->CreateSubitem(Sort::kKey, name, key).GetCode(), Common::RegLinux::kLxInvalidKeyName)
          << prefix << N(name);
      EXPECT_FALSE(key);
    }
    // A name that a replacement's temporary file would have is refused too.
    auto bare = DirItem(mapped, "", "");
    std::unique_ptr<Item> key;
    EXPECT_EQ(bare->CreateSubitem(Sort::kKey, W("K.~tmp"), key).GetCode(), Common::RegLinux::kLxInvalidKeyName);
  }
  EXPECT_EQ(Testing::Capture("find '" + temp.Path() + "' -mindepth 1"), mapped + "\n");
}

TEST(StorageItemsTest, ADeletionTheDirectoryRefusesReturnsItsErrorAndTheFileStays) {
  Testing::TempDir temp;
  const std::string mapped = temp.Join("mapped");
  ASSERT_EQ(::mkdir(mapped.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(temp.Path().c_str(), 0755), 0);
  ASSERT_TRUE(SaveOne(mapped, "Gone", "a", "1").IsSuccess());
  ASSERT_TRUE(SaveOne(mapped, "Kept", "a", "1").IsSuccess());
  ASSERT_EQ(::chmod(temp.Join("mapped/Kept.config").c_str(), 0644), 0);

  // A deletion that the directory allows.
  {
    auto dir = DirItem(mapped);
    auto it = dir->GetIterator();
    while (it->Valid() && it->GetName() != W("Gone")) it->Next();
    ASSERT_TRUE(it->Valid());
    EXPECT_TRUE(it->Delete().IsSuccess());
  }
  EXPECT_EQ(InodeOf(temp.Join("mapped/Gone.config")), 0u);

  // A read-only directory; root passes over permissions, so the deletion
  // runs as nobody.
  ASSERT_EQ(::chmod(mapped.c_str(), 0555), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    auto dir = DirItem(mapped);
    auto it = dir->GetIterator();
    if (!it->Valid() || it->GetName() != W("Kept")) ::_exit(4);
    const Common::Error error = it->Delete();
    ::_exit(error.GetCode() == File::kRemoveError || error.GetCode() == File::kAccessDenied ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::chmod(mapped.c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(InodeOf(temp.Join("mapped/Kept.config")), 0u);
}

TEST(StorageItemsTest, DirectoriesListTheirKeyFilesAndWriteOnlyWhatChanged) {
  Testing::TempDir temp;
  Spill(temp.Join("B.txt"), "");
  Spill(temp.Join("A.config.~tmp"), "left by a crash");
  ASSERT_EQ(::mkdir(temp.Join("Sub.config").c_str(), 0755), 0);
  ASSERT_TRUE(SaveOne(temp.Path(), "A", "a", "1").IsSuccess());
  auto dir = DirItem(temp.Path());
  EXPECT_EQ(Names(*dir), (std::set<std::string>{"A", "B.txt"}));

  // An empty file is an empty key, rewritten as one at release.
  { auto key = Find(*dir, "B.txt", Sort::kKey); ASSERT_TRUE(key); EXPECT_TRUE(Names(*key).empty()); }
  EXPECT_EQ(Slurp(temp.Join("B.txt")), std::string(kHeader) + "<registry name=\"B.txt\" />\r\n");

  // A new key released unchanged is still written.
  { auto key = CreateKey(*dir, "New"); }
  EXPECT_EQ(Slurp(temp.Join("New.config")), std::string(kHeader) + "<registry name=\"New\" />\r\n");

  // A key only read is never rewritten.
  const unsigned long long inode = InodeOf(temp.Join("A.config"));
  const std::string bytes = Slurp(temp.Join("A.config"));
  {
    auto key = Find(*dir, "A", Sort::kKey);
    ASSERT_TRUE(key);
    EXPECT_EQ(ValueOf(*key, "a"), "TString:\"1\"");
    EXPECT_TRUE(key->Save().IsSuccess());
  }
  EXPECT_EQ(InodeOf(temp.Join("A.config")), inode);
  EXPECT_EQ(Slurp(temp.Join("A.config")), bytes);

  // A key marked deleted is not written.
  {
    auto key = Find(*dir, "A", Sort::kKey);
    SetValue(*key, "b", "TString", W("\"2\""));
    key->MarkDeleted();
  }
  EXPECT_EQ(Slurp(temp.Join("A.config")), bytes);

  std::unique_ptr<Item> value;
  EXPECT_EQ(dir->CreateSubitem(Sort::kValue, W("v"), value).GetCode(), Common::RegLinux::kLxOperationNotSupported);
}

TEST(StorageItemsTest, ElementItemsChangeTheirTreeAndMarkTheFile) {
  Testing::TempDir temp;
  auto dir = DirItem(temp.Path());
  auto key = CreateKey(*dir, "K");
  ASSERT_TRUE(key);
  auto* file = dynamic_cast<Common::RegLinux::FileItem*>(key.get());
  ASSERT_TRUE(file);
  std::unique_ptr<Item> sub;
  ASSERT_TRUE(key->CreateSubitem(Sort::kKey, W("S"), sub).IsSuccess());
  SetValue(*key, "v1", "Tdword", W("\"1\""));
  SetValue(*key, "v2", "Tdword", W("\"2\""));
  ASSERT_TRUE(key->Save().IsSuccess());
  EXPECT_FALSE(file->IsModified());

  // Any tag whose name is not exactly "value" counts as a key.
  auto it = key->GetIterator();
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetSort(), Sort::kKey);
  EXPECT_EQ(it->GetName(), W("S"));
  it->Next();
  EXPECT_EQ(it->GetSort(), Sort::kValue);
  // Deleting stands the iterator on the next element; after the last, it ends.
  EXPECT_TRUE(it->Delete().IsSuccess());
  EXPECT_TRUE(file->IsModified());
  ASSERT_TRUE(it->Valid());
  EXPECT_EQ(it->GetName(), W("v2"));
  EXPECT_TRUE(it->Delete().IsSuccess());
  EXPECT_FALSE(it->Valid());
  EXPECT_EQ(it->Delete().GetCode(), Common::RegLinux::kLxFailedToRemoveTag);

  auto props = sub->GetProps();
  EXPECT_EQ(props->Get(W("name")), W("S"));
  EXPECT_EQ(props->Get(W("absent")), W(""));
  EXPECT_EQ(props->GetData(), W(""));
  ASSERT_TRUE(key->Save().IsSuccess());
  EXPECT_EQ(Slurp(temp.Join("K.config")), std::string(kHeader) + "<registry name=\"K\">\r\n\t<key name=\"S\" />\r\n</registry>\r\n");
}

TEST(StorageItemsTest, TheRootMappingOpensItsDirectoriesAndRefusesChanges) {
  Testing::TempDir temp;
  Composite root{W(""), std::vector<Composite>{
                            Composite{W("Branch"), std::vector<Composite>{Composite{
                                                       W("Leaf"), ItemFab::ArgType{W("/a//b/"), {W(""), W(".config")}}}}},
                            Composite{W("Top"), ItemFab::ArgType{W("top"), {W(".hkcu_"), W(".config")}}},
                        }};
  CommonDirItemFab fab(std::make_unique<posix_dir>(temp.Path()));
  MemItem mem(root, fab);
  EXPECT_EQ(Names(mem), (std::set<std::string>{"Branch", "Top"}));
  std::unique_ptr<Item> out;
  EXPECT_EQ(mem.CreateSubitem(Sort::kKey, W("x"), out).GetCode(), Common::RegLinux::kLxOperationNotSupported);
  auto it = mem.GetIterator();
  EXPECT_EQ(it->Delete().GetCode(), Common::RegLinux::kLxOperationNotSupported);
  std::unique_ptr<Item> branch;
  ASSERT_TRUE(it->Open(branch).IsSuccess());
  EXPECT_TRUE(dynamic_cast<MemItem*>(branch.get()));
  auto leafIt = branch->GetIterator();
  std::unique_ptr<Item> leaf;
  ASSERT_TRUE(leafIt->Open(leaf).IsSuccess());
  EXPECT_EQ(Testing::Capture("cd '" + temp.Path() + "' && find . | sort"), ".\n./a\n./a/b\n");
  auto key = CreateKey(*leaf, "K");
  key.reset();
  EXPECT_NE(InodeOf(temp.Join("a/b/K.config")), 0u);

  it->Next();
  std::unique_ptr<Item> top;
  ASSERT_TRUE(it->Open(top).IsSuccess());
  key = CreateKey(*top, "Settings");
  key.reset();
  EXPECT_NE(InodeOf(temp.Join("top/.hkcu_Settings.config")), 0u);
  EXPECT_EQ(Names(*top), (std::set<std::string>{"Settings"}));
  it->Next();
  EXPECT_FALSE(it->Valid());

  // A directory that cannot be made is the fab's error.
  Spill(temp.Join("file"), "");
  std::unique_ptr<Item> bad;
  EXPECT_TRUE(fab.Create(ItemFab::ArgType{W("file/sub"), {}}, bad).Failed());
  EXPECT_FALSE(bad);
}

}  // namespace
