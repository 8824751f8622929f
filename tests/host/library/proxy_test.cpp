// The host-proxy directory and file over the stand-in client, and their
// failures.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

#include "backup/volume_ioctl.h"
#include "host/proxy_client.h"
#include "host_test_util.h"
#include "testing/proxy_client_standin.h"

namespace proxy_test {

using HostTest::W;
using Failure = Testing::ProxyClientStandIn::Failure;

unsigned int TakeCode(file_object& object) { return object.GetError().GetCode(); }

class Proxy : public ::testing::Test {
 protected:
  void SetUp() override {
    proxy_error = 0;
    dir.reset(CreateProxyDir(&client));
    ASSERT_TRUE(dir);
  }
  void TearDown() override { proxy_error = 0; }

  std::unique_ptr<rio_file> CreateFile(const std::string& name, const std::string& data) {
    std::unique_ptr<rio_file> file(dir->Create(W(name).c_str(), false, nullptr));
    EXPECT_TRUE(file) << name;
    if (!file) return file;
    unsigned long done = 0;
    file->Write(data.data(), data.size(), done);
    EXPECT_EQ(done, data.size());
    EXPECT_EQ(TakeCode(*file), 0u);
    return file;
  }

  HostTest::TempDir temp;
  Testing::ProxyClientStandIn client{temp.Path()};
  std::unique_ptr<KBackupProxyDir> dir;
};

TEST_F(Proxy, FilesLiveOnTheHostsSide) {
  std::unique_ptr<rio_file> file = CreateFile("a.bin", "hello proxy");
  EXPECT_EQ(file->Size(), 11);
  EXPECT_EQ(file->Seek(6), 6);
  char buffer[16] = {};
  unsigned long done = 0;
  file->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(std::string(buffer, done), "proxy");
  EXPECT_EQ(file->SeekEnd(-5), 6);
  file->Truncate(5);
  EXPECT_EQ(file->Size(), 5);
  const int handle = static_cast<KBackupProxyRIOFile*>(file.get())->Handle();
  file.reset();
  EXPECT_EQ(client.closed, std::vector<int>{handle});

  // One flat namespace: any subdirectory is the same storage.
  std::unique_ptr<rio_dir> sub(dir->OpenDir(W("anything").c_str()));
  ASSERT_TRUE(sub);
  EXPECT_EQ(TakeCode(*dir), 0u);
  std::unique_ptr<ri_file> again(sub->OpenI(W("a.bin").c_str(), false));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Size(), 5);

  const unsigned short* path = nullptr;
  const Common::WString name = W("a.bin");
  path = name.c_str();
  std::unique_ptr<rio_dir> parent(dir->OpenDirOfFile(path));
  EXPECT_TRUE(parent);
  EXPECT_EQ(path, name.c_str());  // the host resolves the whole name

  dir->Rename(W("a.bin").c_str(), W("b.bin").c_str());
  EXPECT_EQ(TakeCode(*dir), 0u);
  EXPECT_EQ(HostTest::Run("test -f '" + temp.Join("b.bin") + "'"), 0);
}

TEST_F(Proxy, AnsweredWithoutTheHost) {
  EXPECT_EQ(dir->DriveType(), FILE_TYPE_PROXY_DRIVE);
  EXPECT_EQ(static_cast<unsigned int>(dir->DriveType()), 0x84u);
  EXPECT_EQ(dir->PathSeparator(), u'/');
  EXPECT_TRUE(dir->IsPathSeparator(u'/'));
  EXPECT_FALSE(dir->IsPathSeparator(u'\\'));
  EXPECT_FALSE(dir->IsNativePath());

  const unsigned int before = client.calls;
  // The host offers no removal: unsupported, which callers of optional
  // clean-ups take as done, and nothing reaches the host.
  dir->Remove(W("x").c_str());
  EXPECT_EQ(TakeCode(*dir), 0x4000Eu);
  EXPECT_EQ(client.calls, before);

  backupmedia::nocache_dir_ioctl ncdr;
  ncdr.code = backupmedia::kIoctlNoCacheDir;
  dir->IOCTL(ncdr);
  EXPECT_EQ(ncdr.dir, static_cast<nocache_dir*>(dir.get()));
  EXPECT_EQ(TakeCode(*dir), 0u);

  ioctl_argument unknown{IoctlCode("ABCD")};
  dir->IOCTL(unknown);
  EXPECT_EQ(TakeCode(*dir), 0x4000Eu);
  EXPECT_EQ(dir->GetIterator(), nullptr);
  EXPECT_EQ(TakeCode(*dir), 0x4000Eu);
  EXPECT_EQ(dir->FullPath(), nullptr);
  EXPECT_EQ(TakeCode(*dir), 0x4000Eu);
  EXPECT_EQ(dir->OpenIO(W("x").c_str(), false), nullptr);
  EXPECT_EQ(TakeCode(*dir), 0x4000Eu);
  dir->CreateDir(W("d").c_str(), nullptr);
  EXPECT_EQ(TakeCode(*dir), 0x4000Eu);
  EXPECT_EQ(client.calls, before);

  ioctl_argument dismount{backupmedia::kIoctlDismount};
  dir->IOCTL(dismount);
  EXPECT_EQ(TakeCode(*dir), 0u);
  EXPECT_EQ(client.requests, std::vector<std::string>{"DMNT -1"});
}

TEST_F(Proxy, NoCacheOpensCreateUnlessAskedForAnExistingFile) {
  EXPECT_EQ(dir->OpenNoCache(W("new.bin").c_str(), nocache_dir::OPEN_MODE_EXISTING, false), nullptr);
  EXPECT_EQ(TakeCode(*dir), 0x40007u);
  std::unique_ptr<rio_file> created(dir->OpenNoCache(W("new.bin").c_str(), nocache_dir::OPEN_MODE_CREATE, false));
  EXPECT_TRUE(created);
  std::unique_ptr<rio_file> again(
      dir->OpenNoCache(W("other.bin").c_str(), nocache_dir::OPEN_MODE_OPEN_OR_CREATE, false));
  EXPECT_TRUE(again);
  std::unique_ptr<rio_file> existing(dir->OpenNoCache(W("new.bin").c_str(), nocache_dir::OPEN_MODE_EXISTING, false));
  EXPECT_TRUE(existing);
  EXPECT_EQ(client.created, (std::vector<std::string>{"new.bin", "other.bin"}));
}

TEST_F(Proxy, SectorSizeOfTheHostOr512) {
  EXPECT_EQ(dir->GetSectorSize(), 4096u);
  client.SetSectorSize(0);
  EXPECT_EQ(dir->GetSectorSize(), 512u);
  EXPECT_EQ(TakeCode(*dir), 0u);
  client.SetSectorSize(4096);
  client.FailNext("GetSectorSize", Failure::Status5);
  EXPECT_EQ(dir->GetSectorSize(), 512u);
  EXPECT_EQ(TakeCode(*dir), 0x40015u);
}

TEST_F(Proxy, FailuresBecomeTheObjectsErrorAndProxyError) {
  struct Case {
    Failure how;
    unsigned int code;
    unsigned int expected;
  } cases[] = {
      {Failure::Record, 0x40011, 0x40011},        {Failure::Record, 0x40004, 0x40004},
      {Failure::Status5, 0, 0x40015},             {Failure::MissingRecord, 0, 0x40015},
      {Failure::MalformedRecord, 0, 0x40015},     {Failure::Record, 0x70003, 0x70003},
  };
  for (const Case& c : cases) {
    proxy_error = 0;
    client.FailNext("Open", c.how, c.code);
    EXPECT_EQ(dir->OpenI(W("a").c_str(), false), nullptr);
    EXPECT_EQ(TakeCode(*dir), c.expected) << c.code;
    EXPECT_EQ(static_cast<unsigned int>(proxy_error), c.expected) << c.code;
  }

  // A later successful call keeps proxy_error; a new proxy directory resets
  // it, and so do OpenDir and OpenDirOfFile, which make one.
  std::unique_ptr<rio_file> file = CreateFile("c.bin", "data");
  EXPECT_EQ(proxy_error, 0x70003);
  std::unique_ptr<KBackupProxyDir> second(CreateProxyDir(&client));
  EXPECT_EQ(proxy_error, 0);
  proxy_error = 5;
  std::unique_ptr<rio_dir> sub(dir->OpenDir(W("s").c_str()));
  EXPECT_EQ(proxy_error, 0);

  // A file's failures too.
  client.FailNext("Write", Failure::Record, 0x40004);
  unsigned long done = 0;
  file->Write("more", 4, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(TakeCode(*file), 0x40004u);
  EXPECT_EQ(proxy_error, 0x40004);
  client.FailNext("Read", Failure::Status5);
  char buffer[4];
  file->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(TakeCode(*file), 0x40015u);
  client.FailNext("Rename", Failure::MalformedRecord);
  dir->Rename(W("c.bin").c_str(), W("d.bin").c_str());
  EXPECT_EQ(TakeCode(*dir), 0x40015u);
  client.FailNext("OpenDirOfFile", Failure::Record, 0x40011);
  const Common::WString name = W("nodir/x");
  const unsigned short* path = name.c_str();
  EXPECT_EQ(dir->OpenDirOfFile(path), nullptr);
  EXPECT_EQ(TakeCode(*dir), 0x40011u);
}

TEST_F(Proxy, ShortReadsAreTheHostsCount) {
  std::unique_ptr<rio_file> file = CreateFile("s.bin", std::string(100, 'x'));
  file->Rewind();
  client.SetShortReads(7);
  char buffer[100];
  unsigned long done = 0;
  file->Read(buffer, sizeof(buffer), done);
  EXPECT_EQ(done, 7u);
  EXPECT_EQ(TakeCode(*file), 0u);
}

TEST_F(Proxy, FileControlRequests) {
  std::unique_ptr<rio_file> file = CreateFile("r.bin", "x");
  const int handle = static_cast<KBackupProxyRIOFile*>(file.get())->Handle();
  backupmedia::write_padding_ioctl wpad;
  wpad.code = backupmedia::kIoctlWritePadding;
  file->IOCTL(wpad);
  backupmedia::volume_ioctl gvbn;
  gvbn.code = backupmedia::kIoctlVolumeBounds;
  file->IOCTL(gvbn);
  backupmedia::volume_ioctl vntd;
  vntd.code = backupmedia::kIoctlOpenVolumes;
  file->IOCTL(vntd);
  ioctl_argument dmnt{backupmedia::kIoctlDismount};
  file->IOCTL(dmnt);
  EXPECT_EQ(TakeCode(*file), 0u);
  const std::string h = std::to_string(handle);
  EXPECT_EQ(client.requests, (std::vector<std::string>{"WPAD " + h, "GVBN " + h, "VNTD " + h, "DMNT " + h}));

  const unsigned int before = client.calls;
  ioctl_argument unknown{IoctlCode("ABCD")};
  file->IOCTL(unknown);
  EXPECT_EQ(TakeCode(*file), 0x4000Eu);
  EXPECT_EQ(client.calls, before);

  client.FailNext("WPAD", Failure::Record, 0x40003);
  file->IOCTL(wpad);
  EXPECT_EQ(TakeCode(*file), 0x40003u);
}

TEST_F(Proxy, OpenOnAnOpenFileClosesTheOldHandle) {
  std::ofstream(temp.Join("p1")) << "abc";
  std::ofstream(temp.Join("p2")) << "defg";
  KBackupProxyRIOFile file(-1, &client);
  ASSERT_EQ(file.Open("p1", 0), 0);
  const int first = file.Handle();
  EXPECT_EQ(file.Size(), 3);
  HostLogStandIn_Clear();
  ASSERT_EQ(file.Open("p2", 0), 0);
  EXPECT_EQ(client.closed, std::vector<int>{first});
  EXPECT_EQ(file.Size(), 4);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: [KBackupProxyRIOFile::Open] for already opened file: m_id=" +
                               std::to_string(first) + ", new path=p2"));

  EXPECT_EQ(file.Open("missing", 0), -1);
  EXPECT_EQ(file.Handle(), -1);
  EXPECT_EQ(TakeCode(file), 0x40007u);
  EXPECT_EQ(proxy_error, 0x40007);
}

}  // namespace
