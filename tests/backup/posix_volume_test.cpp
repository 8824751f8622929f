// Split archives in a real directory, checked with cmp.

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "backup/volume_format.h"
#include "file/unix/posix_dir.h"
#include "memory_dir.h"
#include "testing/temp_dir.h"

namespace posix_volume_test {

using BackupTest::W;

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

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

TEST(PosixVolumes, TenMegabytesInElevenVolumesReadBackIdentical) {
  ASSERT_EQ(Testing::MissingPrograms({"cmp"}), "");
  Testing::TempDir temp;
  std::string data(10 * 1024 * 1024, '\0');
  std::mt19937 random(42);
  for (auto& c : data) c = static_cast<char>(random());
  WriteFile(temp.Join("source.bin"), data);
  ASSERT_EQ(mkdir(temp.Join("archive").c_str(), 0755), 0);
  posix_dir dir(temp.Path());

  MultiFileArchiveParameters parameters;
  parameters.splitSize = 1024 * 1024;
  const Common::WString path = W("archive/disk.kst");
  {
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&dir, path.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(out);
    for (std::size_t at = 0; at < data.size(); at += 1000003) {
      unsigned long done = 0;
      const unsigned long n = static_cast<unsigned long>(std::min<std::size_t>(1000003, data.size() - at));
      out->Write(data.data() + at, n, done);
      ASSERT_EQ(done, n);
    }
    out->Flush();
    ASSERT_EQ(out->GetError().GetCode(), 0u);
  }
  std::set<std::string> expected;
  for (int i = 1; i <= 11; ++i) expected.insert("disk" + std::to_string(i) + ".kst");
  ASSERT_EQ(List(temp.Join("archive")), expected);

  for (const char* name : {"archive/disk1.kst", "archive/disk7.kst", "archive/disk11.kst"}) {
    Common::Error error;
    const Common::WString wname = W(name);
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&dir, wname.c_str(), nullptr, error, true));
    ASSERT_TRUE(reader) << name << " " << error.GetCode();
    EXPECT_EQ(reader->Size(), static_cast<long long>(data.size()));
    std::ofstream copy(temp.Join("copy.bin"), std::ios::binary | std::ios::trunc);
    std::string buffer(1 << 20, '\0');
    for (;;) {
      unsigned long got = 0;
      reader->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
      ASSERT_FALSE(reader->IsErrorPending()) << name;
      if (got == 0) break;
      copy.write(buffer.data(), static_cast<std::streamsize>(got));
    }
    copy.close();
    EXPECT_EQ(Testing::RunShell("cmp -s '" + temp.Join("source.bin") + "' '" + temp.Join("copy.bin") + "'"), 0)
        << name;
  }
}

TEST(PosixVolumes, UnfinishedArchiveIsRemoved) {
  Testing::TempDir temp;
  WriteFile(temp.Join("keep.txt"), "keep");
  posix_dir dir(temp.Path());
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 1024 * 1024;
  {
    const Common::WString path = W("disk.kst");
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(&dir, path.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(out);
    const std::string data(9 * 1024 * 1024, 'x');
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    EXPECT_EQ(done, data.size());
    EXPECT_GT(List(temp.Path()).size(), 3u);
  }
  EXPECT_EQ(List(temp.Path()), std::set<std::string>{"keep.txt"});
}

}  // namespace
