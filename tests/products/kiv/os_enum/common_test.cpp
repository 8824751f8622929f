// Path and file helpers: path texts as tables, and files over the mount
// stand-in (copies, the "GSEC" sector of a file of an mkfs.fat image against
// sleuthkit, the system and boot-manager directories and their "DMNT").

#include "products/kiv/os_enum/common.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "file/delegate.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/boot_model.h"
#include "testing/memory_file.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace common_test {

using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;
using Testing::MountStandin;
using Testing::MountStandinVolume;

Common::WString W(const char16_t* text) { return Common::ToWString(text); }
Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

std::string CommonShell(const std::string& command) {
  int status = -1;
  std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

TEST(Paths, DosAndVolumeGuidPaths) {
  struct Case {
    const char16_t* path;
    bool dos;
    char letter;  // stored (0: untouched)
  };
  const std::vector<Case> cases = {
      {u"c:\\Windows", true, 'C'}, {u"Z:\\", true, 'Z'},  {u"1:\\x", false, '1'},
      {u"C:", false, 0},           {u"C:/x", false, 0},   {u"", false, 0},
  };
  for (const Case& c : cases) {
    char letter = 0;
    EXPECT_EQ(kiv::IsDosPath(W(c.path), letter), c.dos) << Common::WStringToUtf8(W(c.path));
    EXPECT_EQ(letter, c.letter) << Common::WStringToUtf8(W(c.path));
  }
  EXPECT_EQ(kiv::GetDosPath('D'), W(u"D:\\"));

  kiv::GUID guid;
  ASSERT_TRUE(Common::Text2Guid(guid, "01234567-89AB-CDEF-0123-456789ABCDEF"));
  const Common::WString path = kiv::GetVolumeGuidPath(guid);
  EXPECT_EQ(path, W(u"\\\\?\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}\\"));
  EXPECT_EQ(path.size(), 49u);
  kiv::GUID back;
  EXPECT_TRUE(kiv::IsVolumeGuidPath(path, back));
  EXPECT_EQ(back, guid);
  // Only the GUID text at index 11 counts.
  EXPECT_TRUE(kiv::IsVolumeGuidPath(W(u"XXXXXXXXXXX01234567-89ab-cdef-0123-456789abcdefXX"), back));
  EXPECT_EQ(back, guid);
  EXPECT_FALSE(kiv::IsVolumeGuidPath(path.substr(0, 47), back));
  EXPECT_FALSE(kiv::IsVolumeGuidPath(W(u"\\\\?\\Volume{01234567-89AB-CDEF-0123-456789ABCDEZ}\\"), back));
}

TEST(Paths, AssembleAndExtensions) {
  struct Case {
    const char16_t *first, *second, *third;
    unsigned short separator;
    const char16_t* expected;
  };
  const std::vector<Case> cases = {
      {u"", u"a", u"b", u'\\', u"a\\b"},
      {u"C:\\", u"Windows\\", u"System32", u'\\', u"C:\\Windows\\System32"},
      {u"/boot", u"grub", u"grub.cfg", u'/', u"/boot/grub/grub.cfg"},
      {u"", u"", u"x", u'/', u"x"},
      {u"a", u"", u"", u'/', u"a/"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(kiv::AssemblePath(W(c.first), W(c.second), W(c.third), c.separator), W(c.expected))
        << Common::WStringToUtf8(W(c.expected));

  Common::WString extension = W(u"kept");
  EXPECT_FALSE(kiv::GetExtension(W(u"bootmgr"), extension));
  EXPECT_EQ(extension, W(u"kept"));
  EXPECT_TRUE(kiv::GetExtension(W(u"bootmgfw.efi"), extension));
  EXPECT_EQ(extension, W(u"efi"));
  Common::WString stored = W(u"boot.ini");
  stored.push_back(0);  // a stored name that carries its terminator
  EXPECT_TRUE(kiv::GetExtension(stored, extension));
  EXPECT_EQ(extension, W(u"ini"));
  Common::WString name = W(u"a.b.old");
  EXPECT_TRUE(kiv::SetExtension(name, W(u"new")));
  EXPECT_EQ(name, W(u"a.b.new"));
  name = W(u"plain");
  EXPECT_FALSE(kiv::SetExtension(name, W(u"x")));
  EXPECT_EQ(name, W(u"plain"));
}

// A tree that names paths the Windows way: separator '\', "\" opens its
// root, full paths carry backslashes.
class BackslashDir : public rio_dir_delegate {
 public:
  BackslashDir(rio_dir* wrapped, std::string root) : rio_dir_delegate(wrapped), m_root(std::move(root)) {
    const unsigned short* full = rio_dir_delegate::FullPath();
    std::string path = full ? Common::WStringToUtf8(Common::WString(full)) : std::string();
    path = "C:\\" + path.substr(std::min(path.size(), m_root.size() + 1));
    for (char& c : path)
      if (c == '/') c = '\\';
    m_full = W(path);
  }
  unsigned short PathSeparator() const override { return u'\\'; }
  const unsigned short* FullPath() override { return m_full.c_str(); }
  rio_dir* OpenDir(const unsigned short* name) override {
    if (name && name[0] == u'\\' && name[1] == 0) return new BackslashDir(new posix_dir(m_root), m_root);
    if (name && name[0] == u'/') {
      SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
      return nullptr;
    }
    rio_dir* inner = rio_dir_delegate::OpenDir(name);
    return inner ? new BackslashDir(inner, m_root) : nullptr;
  }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    rio_dir* inner = rio_dir_delegate::OpenDirOfFile(name);
    return inner ? new BackslashDir(inner, m_root) : nullptr;
  }
  using rio_dir_delegate::OpenDir;


 private:
  std::string m_root;
  Common::WString m_full;
};

TEST(Paths, SplitDirNameUsesEachTreesOwnSeparator) {
  Testing::TempDir dir;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + dir.Join("Windows/System32") + " && touch " + dir.Join("Windows/System32/ntdll.dll")), 0);
  posix_dir posix(dir.Join("Windows/System32"));
  Common::WString root, relative;
  ASSERT_TRUE(kiv::SplitDirName(&posix, root, relative).IsSuccess());
  EXPECT_EQ(root, W(u"/"));
  EXPECT_EQ(root + relative, Common::WString(posix.FullPath()));

  // A Windows-style tree after a POSIX one: its own separator opens its root.
  std::string local = dir.Join("");
  while (local.size() > 1 && local.back() == '/') local.pop_back();
  const std::string rootPath = local;  // without its final '/'

  BackslashDir windows(new posix_dir(dir.Join("Windows/System32")), rootPath);
  ASSERT_TRUE(kiv::SplitDirName(&windows, root, relative).IsSuccess());
  EXPECT_EQ(root, W(u"C:\\"));
  EXPECT_EQ(relative, W(u"Windows\\System32\\"));

  std::unique_ptr<i_dir> parent;
  Common::WString file;
  BackslashDir top(new posix_dir(rootPath), rootPath);
  ASSERT_TRUE(kiv::SplitPath(&top, W(u"Windows/System32/ntdll.dll"), parent, root, relative, file).IsSuccess());
  EXPECT_EQ(file, W(u"ntdll.dll"));
  EXPECT_EQ(relative, W(u"Windows\\System32\\"));
  ASSERT_NE(parent, nullptr);
  EXPECT_EQ(Common::WStringToUtf8(Common::WString(parent->FullPath())), "C:\\Windows\\System32\\");
}

class Files : public ::testing::Test {
 protected:
  void SetUp() override {
    m_volume = m_mounts.Add(7, MountStandinVolume::Kind::kSystem, m_dir.Join("vol"));
    ASSERT_EQ(Testing::RunShell("mkdir -p " + m_dir.Join("vol")), 0);
    BootModelPartition row;
    row.begin = 2048;
    row.size = 100000;
    row.mountId = 7;
    BootModelDisk disk;
    disk.partitions.push_back(row);
    BootModelComputer computer;
    computer.disks.push_back(disk);
    m_model = std::make_unique<BootModel>(std::vector<BootModelComputer>{computer});
  }
  std::string Vol(const std::string& name) const { return m_dir.Join("vol/" + name); }
  void Make(const std::string& command) { ASSERT_EQ(Testing::RunShell(command), 0) << command; }

  Testing::TempDir m_dir;
  MountStandin m_mounts;
  std::shared_ptr<MountStandinVolume> m_volume;
  std::unique_ptr<BootModel> m_model;
};

TEST_F(Files, CopiesAreEqualByCmp) {
  ASSERT_EQ(Testing::MissingPrograms({"cmp", "dd"}), "");
  Make("mkdir -p " + Vol("EFI/Boot") + " && dd if=/dev/urandom of=" + Vol("EFI/Boot/bootx64.efi") +
       " bs=1048577 count=1 status=none && : > " + Vol("empty"));
  std::unique_ptr<rio_dir> root(m_mounts.Mount(7, 0));
  ASSERT_NE(root, nullptr);
  EXPECT_TRUE(kiv::IsFileExist(*root, W(u"EFI/Boot/bootx64.efi")));
  EXPECT_FALSE(kiv::IsFileExist(*root, W(u"EFI/Boot/missing.efi")));
  EXPECT_FALSE(kiv::IsFileExist(*root, W(u"Missing/bootx64.efi")));
  EXPECT_FALSE(root->IsErrorPending());

  // By path: the buffer is the file's size, at most 512 KiB.
  ASSERT_TRUE(kiv::CopyFileToFile(root.get(), W(u"EFI/Boot/bootx64.efi"), root.get(), W(u"copy.efi")).IsSuccess());
  EXPECT_EQ(Testing::RunShell("cmp -s " + Vol("EFI/Boot/bootx64.efi") + " " + Vol("copy.efi")), 0);
  EXPECT_EQ(m_volume->writes["copy.efi"], 3);  // 512 KiB, 512 KiB, 1 byte

  // A 10 MiB buffer is cut to 512 KiB as well; a small one takes more writes.
  std::unique_ptr<i_file> source(root->OpenI(W(u"copy.efi").c_str(), false));
  ASSERT_TRUE(kiv::CopyFileToFile(source.get(), root.get(), W(u"big.efi"), 10ull << 20).IsSuccess());
  EXPECT_EQ(m_volume->writes["big.efi"], 3);
  source.reset(root->OpenI(W(u"copy.efi").c_str(), false));
  ASSERT_TRUE(kiv::CopyFileToFile(source.get(), root.get(), W(u"small.efi"), 300000).IsSuccess());
  EXPECT_EQ(m_volume->writes["small.efi"], 4);
  EXPECT_EQ(Testing::RunShell("cmp -s " + Vol("copy.efi") + " " + Vol("small.efi")), 0);

  // An empty source: nothing written, success.
  ASSERT_TRUE(kiv::CopyFileToFile(root.get(), W(u"empty"), root.get(), W(u"empty.copy")).IsSuccess());
  EXPECT_EQ(m_volume->writes["empty.copy"], 0);
  EXPECT_EQ(Testing::RunShell("test -f " + Vol("empty.copy") + " && test ! -s " + Vol("empty.copy")), 0);
  Testing::MemoryFile emptyIn;
  Testing::MemoryFile emptyOut;
  EXPECT_TRUE(kiv::CopyFileToFile(&emptyIn, &emptyOut).IsSuccess());

  // A missing source is the directory's error, taken out of it.
  const Common::Error missing = kiv::CopyFileToFile(root.get(), W(u"EFI/nothing"), root.get(), W(u"x"));
  EXPECT_FALSE(missing.IsSuccess());
  EXPECT_FALSE(root->IsErrorPending());
}

TEST_F(Files, AShortWriteIsDiskFull) {
  Make("dd if=/dev/urandom of=" + Vol("bootmgr") + " bs=1048577 count=1 status=none");
  m_volume->shortWrites["target"] = {2};
  std::unique_ptr<rio_dir> root(m_mounts.Mount(7, 0));
  const Common::Error error = kiv::CopyFileToFile(root.get(), W(u"bootmgr"), root.get(), W(u"target"));
  EXPECT_EQ(error.GetCode(), File::kDiskFull);
  EXPECT_EQ(m_volume->writes["target"], 2);  // stopped at the first short write

  // Over plain files as well.
  Testing::MemoryFile in(std::string(1000, 'x'));
  Testing::MemoryFile out;
  out.SetCapacity(10);
  EXPECT_EQ(kiv::CopyFileToFile(&in, &out, 100).GetCode(), File::kDiskFull);
  EXPECT_FALSE(out.IsErrorPending());  // taken out
  EXPECT_EQ(out.Data(), std::string(10, 'x'));
}

TEST_F(Files, FileSectorOfAnMkfsFatImageAgainstIstat) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "mcopy", "mshowfat", "ifind", "istat", "truncate"}), "");
  const std::string image = m_dir.Join("fat.img");
  Make("truncate -s 16M " + image + " && mkfs.fat -F 16 " + image + " >/dev/null");
  Make("head -c 3000 /dev/urandom > " + m_dir.Join("first") + " && head -c 9000 /dev/urandom > " + m_dir.Join("loader"));
  Make("mcopy -i " + image + " " + m_dir.Join("first") + " ::FIRST && mcopy -i " + image + " " + m_dir.Join("loader") +
       " ::NTLDR && mcopy -i " + image + " ::NTLDR " + Vol("NTLDR"));

  BootModelPartition& row = m_model->State().Partition(0, 0, 0);
  row.begin = 0;
  ASSERT_TRUE(Testing::ReadFatGeometry(image, row));
  row.begin = 2048;  // the image stands at sector 2048 of its disk
  // The stand-in answers "GSEC" as a FAT driver would: from the data area,
  // at the file's first cluster as mtools lists it.
  const std::string chain = CommonShell("mshowfat -i " + image + " ::NTLDR");
  const auto open = chain.find('<');
  ASSERT_NE(open, std::string::npos) << chain;
  const unsigned long long cluster = std::stoull(chain.substr(open + 1));
  ASSERT_GT(cluster, 2u);
  m_volume->fileSectors["NTLDR"] = {(cluster - 2) * row.clusterSize, true};

  const std::string inode = CommonShell("ifind -n NTLDR " + image);
  const std::string stat = CommonShell("istat " + image + " " + inode);
  std::vector<unsigned long long> sectors;
  {
    const auto at = stat.find("Sectors:");
    ASSERT_NE(at, std::string::npos) << stat;
    std::istringstream list(stat.substr(at + 8));
    unsigned long long s = 0;
    while (list >> s)
      if (s != 0) sectors.push_back(s);
  }
  ASSERT_GE(sectors.size(), 18u);

  auto partition = m_model->Partition(0, 0, 0);
  for (unsigned long long offset : {0ull, 511ull, 512ull, 4096ull, 8999ull}) {
    SCOPED_TRACE(offset);
    unsigned long long sector = 0;
    ASSERT_TRUE(kiv::GetFileSector(partition.get(), W(u"NTLDR"), offset, sector).IsSuccess());
    EXPECT_EQ(sector, 2048 + sectors[offset / 512]);
  }
  EXPECT_EQ(m_model->State().dismounts, 1 * 5);  // each lookup released its root
  EXPECT_EQ(m_volume->mountedRoots, 0);

  // Counted from the partition: the partition's begin is added instead.
  m_volume->fileSectors["NTLDR"] = {sectors[0], false};
  unsigned long long sector = 0;
  ASSERT_TRUE(kiv::GetFileSector(partition.get(), W(u"NTLDR"), 0, sector).IsSuccess());
  EXPECT_EQ(sector, 2048 + sectors[0]);

  // A file that cannot be opened, a partition that cannot be mounted.
  EXPECT_EQ(kiv::GetFileSector(partition.get(), W(u"MISSING"), 0, sector).GetCode(), File::kOpenError);
  m_mounts.FailNextMounts(1);
  EXPECT_EQ(kiv::GetFileSector(partition.get(), W(u"NTLDR"), 0, sector).GetCode(), File::kUnsupported);
  EXPECT_EQ(m_model->Live(), 1);
}

TEST_F(Files, SystemDirectoryReadsAfterTheRootsDismount) {
  Make("mkdir -p " + Vol("Windows/System32") + " && touch " + Vol("Windows/System32/ntdll.dll") + " " + Vol("Windows/notadir"));
  auto partition = m_model->Partition(0, 0, 0);
  std::unique_ptr<rio_dir> system;
  ASSERT_TRUE(kiv::OpenSystemDirectory(*partition, W(u"Windows"), system).IsSuccess());
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(m_model->State().dismounts, 1);
  EXPECT_EQ(m_volume->mountedRoots, 0);  // the root itself is gone
  std::unique_ptr<i_dir::iterator> entry(system->GetIterator(W(u"System32").c_str()));
  ASSERT_NE(entry, nullptr);
  EXPECT_FALSE(entry->IsErrorPending());
  EXPECT_EQ(entry->FileType(), FILE_TYPE_DIRECTORY);
  std::unique_ptr<rio_dir> sub(system->OpenDir(W(u"System32").c_str()));
  ASSERT_NE(sub, nullptr);
  std::unique_ptr<i_file> file(sub->OpenI(W(u"ntdll.dll").c_str(), false));
  EXPECT_NE(file, nullptr);

  EXPECT_EQ(kiv::OpenSystemDirectory(*partition, W(u"WINNT"), system).GetCode(), kiv::kKivSystemDirectoryNotOpened);
  EXPECT_EQ(system, nullptr);
  EXPECT_EQ(kiv::OpenSystemDirectory(*partition, W(u"Windows/notadir"), system).GetCode(),
            kiv::kKivSystemDirectoryNotOpened);
  EXPECT_EQ(m_model->State().dismounts, 3);
  m_mounts.FailNextMounts(1);
  EXPECT_EQ(kiv::OpenSystemDirectory(*partition, W(u"Windows"), system).GetCode(), kiv::kKivSystemDirectoryNotOpened);
  EXPECT_EQ(m_model->State().dismounts, 3);
}

TEST_F(Files, BootManagerDirectories) {
  Make("mkdir -p " + Vol("Boot") + " " + Vol("EFI/Microsoft/Boot"));
  auto partition = m_model->Partition(0, 0, 0);
  struct Case {
    int type;
    bool found;
    std::string fullPathEnd;
  };
  const std::vector<Case> cases = {{0, true, "vol/Boot/"}, {1, true, "vol/EFI/Microsoft/Boot/"}, {2, false, ""}, {-1, false, ""}};
  int dismounts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    std::unique_ptr<rio_dir> result;
    EXPECT_EQ(kiv::OpenWindowsBootManagerDirectoryOnBootPartition(*partition, static_cast<kiv::BootType>(c.type), result),
              c.found);
    EXPECT_EQ(result != nullptr, c.found);
    if (result) {
      const std::string full = Common::WStringToUtf8(Common::WString(result->FullPath()));
      EXPECT_EQ(full.substr(full.size() - c.fullPathEnd.size()), c.fullPathEnd);
    }
    EXPECT_EQ(m_model->State().dismounts, ++dismounts);  // mounted and dismounted every time
  }
  Make("rm -r " + Vol("EFI/Microsoft/Boot") + " && touch " + Vol("EFI/Microsoft/Boot"));
  std::unique_ptr<rio_dir> result;
  EXPECT_FALSE(kiv::OpenWindowsBootManagerDirectoryOnBootPartition(*partition, kiv::BootTypeUefi, result));
  m_mounts.FailNextMounts(1);
  EXPECT_FALSE(kiv::OpenWindowsBootManagerDirectoryOnBootPartition(*partition, kiv::BootTypeBios, result));
  EXPECT_EQ(m_volume->mountedRoots, 0);
}

}  // namespace
