// Split archives in a real directory, checked with cmp.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "backup/volume_format.h"
#include "file/unix/posix_dir.h"
#include "memory_dir.h"
#include "testing/private_mounts.h"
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

// A volume is synced when it closes: its bytes are put on their way to the
// disk while it is written, so that the sync does not wait for all of them.
// On ext4, what has gone that way has its blocks (filefrag shows no
// delayed allocation there) before the archive is finished.
TEST(PosixVolumes, AVolumesBytesStartForTheDiskWhileItIsWritten) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mount", "filefrag"}), "");
  Testing::TempDir temp;
  const std::string volume = temp.Join("volume.img");
  const std::string mnt = temp.Join("mnt");
  ASSERT_EQ(mkdir(mnt.c_str(), 0755), 0);
  ASSERT_EQ(Testing::RunShell("truncate -s 128M '" + volume + "' && mkfs.ext4 -q '" + volume + "'"), 0);
  EXPECT_TRUE(Testing::InPrivateMounts([&] {
    ASSERT_EQ(Testing::RunShell("mount -o loop '" + volume + "' '" + mnt + "'"), 0);
    {
      posix_dir dir(mnt);
      std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, W("disk.kst").c_str(),
                                                         static_cast<ArchiveCallback*>(nullptr),
                                                         MultiFileArchiveParameters()));
      ASSERT_TRUE(out);
      std::string data(1 << 20, '\0');
      std::mt19937 random(7);
      for (int i = 0; i < 40; ++i) {
        for (auto& c : data) c = static_cast<char>(random());
        unsigned long done = 0;
        out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
        ASSERT_EQ(done, data.size());
      }
      const std::set<std::string> names = List(mnt);
      std::set<std::string> volumes;
      for (const std::string& name : names)
        if (name != "lost+found") volumes.insert(name);
      ASSERT_EQ(volumes.size(), 1u);
      // Blocks of 4 KiB that are still only reserved in the cache, and all.
      const std::string extents = temp.Join("extents.txt");
      ASSERT_EQ(Testing::RunShell("filefrag -v '" + mnt + "/" + *volumes.begin() + "' > '" + extents + "'"), 0);
      std::ifstream in(extents);
      std::string line;
      unsigned long long delayed = 0, all = 0;
      while (std::getline(in, line)) {
        // "   0:        0..    2047:      34816..     36863:   2048:             flags"
        unsigned long long index = 0, first = 0, last = 0;
        char colon = 0;
        std::istringstream fields(line);
        if (!(fields >> index >> colon >> first) || colon != ':') continue;
        const std::size_t dots = line.find("..");
        if (dots == std::string::npos) continue;
        last = std::stoull(line.substr(dots + 2));
        all += last - first + 1;
        if (line.find("delalloc") != std::string::npos) delayed += last - first + 1;
      }
      EXPECT_GE(all, 24u * 256) << Testing::ReadWholeFile(extents);
      EXPECT_LE(delayed + 16u * 256, all) << Testing::ReadWholeFile(extents);
      out->Flush();
      ASSERT_EQ(out->GetError().GetCode(), 0u);
    }
    ASSERT_EQ(Testing::RunShell("umount '" + mnt + "'"), 0);
  }));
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
