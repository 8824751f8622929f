// A raw disk image made at run time is written as a split archive through
// the host-proxy directory and through the local proxy directory, reopened
// through it and read back equal.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "host/proxy_client.h"
#include "host/proxy_local.h"
#include "host_test_util.h"
#include "testing/proxy_client_standin.h"

namespace archive_test {

using HostTest::W;

constexpr long long kSplit = 1024 * 1024;

// An 8 MiB disk: an MBR with one FAT16 partition at 1 MiB holding a file.
std::string MakeDiskImage(const HostTest::TempDir& temp) {
  const std::string image = temp.Join("disk.img");
  const std::string note = temp.Join("note.txt");
  const std::string recipe = "truncate -s 8M '" + image + "' && printf 'label: dos\\nstart=2048, type=6\\n' | sfdisk -q '" +
                             image + "' && mkfs.fat --offset 2048 '" + image + "' 7168 && seq 1 20000 > '" + note +
                             "' && mcopy -i '" + image + "@@1M' '" + note + "' ::/note.txt";
  EXPECT_EQ(HostTest::Run(recipe), 0) << recipe;
  return image;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> List(const std::string& path) {
  std::set<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") names.insert(n);
    }
    closedir(d);
  }
  return names;
}

void WriteArchive(o_dir* dir, const Common::WString& name, const std::string& data) {
  MultiFileArchiveParameters parameters;
  parameters.splitSize = kSplit;
  std::unique_ptr<o_file> out(CreateMultiFileArchive(dir, name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
  ASSERT_TRUE(out);
  for (std::size_t at = 0; at < data.size(); at += 300007) {
    const unsigned long n = static_cast<unsigned long>(std::min<std::size_t>(300007, data.size() - at));
    unsigned long done = 0;
    out->Write(data.data() + at, n, done);
    ASSERT_EQ(done, n) << std::hex << out->GetError().GetCode() << " proxy_error " << proxy_error;
  }
  out->Flush();
  ASSERT_EQ(out->GetError().GetCode(), 0u);
}

void ReadArchive(ri_dir* dir, const Common::WString& name, const std::string& copy) {
  Common::Error error;
  std::unique_ptr<ri_file> reader(backupmedia::OpenMultiFileArchive(dir, name.c_str(), nullptr, error, true));
  ASSERT_TRUE(reader) << std::hex << error.GetCode();
  std::ofstream out(copy, std::ios::binary | std::ios::trunc);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    unsigned long got = 0;
    reader->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
    ASSERT_FALSE(reader->IsErrorPending());
    if (got == 0) break;
    out.write(buffer.data(), static_cast<std::streamsize>(got));
  }
}

TEST(ProxyArchive, DiskImageThroughTheHostProxyReadsBackEqual) {
  HostTest::TempDir temp;
  const std::string image = MakeDiskImage(temp);
  const std::string data = ReadAll(image);
  ASSERT_EQ(data.size(), 8u * 1024 * 1024);
  ASSERT_EQ(HostTest::Run("mkdir '" + temp.Join("host") + "'"), 0);

  Testing::ProxyClientStandIn client(temp.Join("host"));
  {
    std::unique_ptr<KBackupProxyDir> dir(CreateProxyDir(&client));
    WriteArchive(dir.get(), W("disk.kst"), data);
  }
  const std::set<std::string> files = List(temp.Join("host"));
  ASSERT_GE(files.size(), 8u);
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= files.size(); ++i) expected.push_back("disk" + std::to_string(i) + ".kst");
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()), files);
  EXPECT_EQ(client.created, expected);
  EXPECT_EQ(proxy_error, 0);
  {
    std::unique_ptr<KBackupProxyDir> dir(CreateProxyDir(&client));
    ReadArchive(dir.get(), W("disk1.kst"), temp.Join("copy.img"));
  }
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + temp.Join("copy.img") + "'"), 0);
}

TEST(ProxyArchive, DiskImageThroughTheLocalProxyIsListed) {
  HostTest::TempDir temp;
  const std::string image = MakeDiskImage(temp);
  const std::string data = ReadAll(image);
  ASSERT_EQ(HostTest::Run("mkdir '" + temp.Join("archive") + "'"), 0);
  const std::string list = temp.Join("created.lst");

  const std::string base = "d\xc3\xafsk";  // "dïsk": the list holds UTF-8
  {
    std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(list.c_str()));
    ASSERT_TRUE(dir);
    WriteArchive(dir.get(), W(temp.Join("archive/" + base + ".kst")), data);
  }
  const std::set<std::string> files = List(temp.Join("archive"));
  ASSERT_GE(files.size(), 8u);
  std::vector<std::string> expected;
  for (std::size_t i = 1; i <= files.size(); ++i) expected.push_back(base + std::to_string(i) + ".kst");
  EXPECT_EQ(std::set<std::string>(expected.begin(), expected.end()), files);
  EXPECT_EQ(ReadLines(list), expected);

  {
    std::unique_ptr<rio_dir> dir(CreateLocalProxyDir(""));
    ReadArchive(dir.get(), W(temp.Join("archive/" + base + "1.kst")), temp.Join("copy.img"));
  }
  EXPECT_EQ(HostTest::Run("cmp '" + image + "' '" + temp.Join("copy.img") + "'"), 0);
  EXPECT_EQ(ReadLines(list).size(), expected.size());  // reading creates nothing
}

TEST(LocalProxy, SubdirectoryWrappersListIntoTheSameFile) {
  HostTest::TempDir temp;
  ASSERT_EQ(HostTest::Run("mkdir '" + temp.Join("sub") + "'"), 0);
  const std::string list = temp.Join("list");
  std::unique_ptr<KBackupProxyLocal> top(CreateLocalProxyDir(list.c_str()));
  std::unique_ptr<rio_dir> here(top->OpenDir(W(temp.Path()).c_str()));
  ASSERT_TRUE(here);
  std::unique_ptr<rio_file> a(here->Create(W("a").c_str(), false, nullptr));
  ASSERT_TRUE(a);
  std::unique_ptr<rio_dir> sub(here->OpenDir(W("sub").c_str()));
  ASSERT_TRUE(sub);
  std::unique_ptr<rio_file> b(sub->Create(W("b").c_str(), false, nullptr));
  ASSERT_TRUE(b);
  auto* noCache = dynamic_cast<nocache_dir*>(sub.get());
  ASSERT_NE(noCache, nullptr);
  std::unique_ptr<rio_file> c(noCache->OpenNoCache(W("c").c_str(), nocache_dir::OPEN_MODE_CREATE, false));
  ASSERT_TRUE(c);
  c.reset();
  std::unique_ptr<rio_file> existing(noCache->OpenNoCache(W("c").c_str(), nocache_dir::OPEN_MODE_EXISTING, false));
  ASSERT_TRUE(existing);
  EXPECT_EQ(ReadLines(list), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(HostTest::Run("test -f '" + temp.Join("sub/b") + "'"), 0);

  EXPECT_EQ(noCache->GetSectorSize(), 512u);
  EXPECT_FALSE(sub->IsErrorPending());
  backupmedia::nocache_dir_ioctl ncdr;
  ncdr.code = backupmedia::kIoctlNoCacheDir;
  sub->IOCTL(ncdr);
  EXPECT_EQ(ncdr.dir, noCache);

  // Failures are the inner directory's, handed over.
  EXPECT_EQ(sub->OpenI(W("missing").c_str(), false), nullptr);
  EXPECT_NE(sub->GetError().GetCode(), 0u);
  EXPECT_FALSE(sub->IsErrorPending());

  // Without a list path nothing is listed anywhere.
  std::unique_ptr<rio_dir> unlisted(CreateLocalProxyDir(""));
  std::unique_ptr<rio_file> d(unlisted->Create(W(temp.Join("d")).c_str(), false, nullptr));
  ASSERT_TRUE(d);
  EXPECT_EQ(ReadLines(list).size(), 3u);
  EXPECT_EQ(List(temp.Path()), (std::set<std::string>{"a", "d", "list", "sub"}));

  std::unique_ptr<rio_dir> root(Wrap_OSFiles());
  ASSERT_TRUE(root);
  EXPECT_EQ(root->DriveType(), FILE_TYPE_LOCAL_DRIVE);
}

}  // namespace
