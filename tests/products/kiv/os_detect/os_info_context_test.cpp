#include "products/kiv/os_detect/os_for_backup.h"
#include "products/kiv/os_detect/os_info_context.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <string>

#include "common/registry/raw/file_reg.h"
#include "common/text.h"
#include "da_api/da_interface.h"
#include "file/unix/posix_dir.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"
#include "testing/boot_model.h"
#include "testing/host_driver.h"
#include "testing/memory_hive.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"
#include "tests/products/kiv/cfg_os/windows_ntfs_disk.h"

namespace os_info_context_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

constexpr unsigned int kMountId = 9;
const char kHalvren[] = "\\ControlSet001\\Services\\halvren";

// The hivexsh form of a multi-string value.
std::string MultiSz(const std::vector<std::string>& strings) {
  std::string hex = "hex:7:";
  auto add = [&](unsigned char byte) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x,", byte);
    hex += b;
  };
  for (const std::string& s : strings) {
    for (char c : s) add(static_cast<unsigned char>(c)), add(0);
    add(0), add(0);
  }
  add(0), add(0);
  hex.pop_back();
  return hex;
}

// One Windows in \Windows of a volume that mounts on the stand-in; its
// SYSTEM hive made by hivexsh with the service key and the given value
// line (empty: no value).
class OsInfoContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(
        Testing::MissingPrograms({"hivexsh", "hivexget", "md5sum", "x86_64-w64-mingw32-gcc", "i686-w64-mingw32-gcc"}),
        "");
    Common::InstallHiveReader();
    m_config = m_dir.Join("vol/Windows/System32/config");
    ASSERT_EQ(Testing::RunShell("mkdir -p " + m_config), 0);
    m_mounts.Add(kMountId, Testing::MountStandinVolume::Kind::kSystem, m_dir.Join("vol"));
    Testing::BootModelDisk disk;
    disk.id = 10;
    disk.sectors = 4096;
    Testing::BootModelPartition p;
    p.begin = 63;
    p.size = 2048;
    p.id = 100;
    p.fs = 10;
    p.mountId = kMountId;
    disk.partitions.push_back(p);
    Testing::BootModelComputer c;
    c.id = 1;
    c.disks.push_back(disk);
    m_model = std::make_unique<Testing::BootModel>(std::vector<Testing::BootModelComputer>{c});
    std::unique_ptr<kiv::partition_info> part = m_model->Partition(0, 0, 0);
    m_os.SetBootPartition(*part);
    m_os.SetSystemPartition(*part);
    m_os.SetSystemRoot(W("\\Windows"));
  }

  void MakeSystem(const std::string& valueLines) {
    ASSERT_TRUE(Testing::WriteMinimalHive(Hive()));
    std::string script = "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x1\ncd ..\n";
    script +=
        "add ControlSet001\ncd ControlSet001\nadd Services\ncd "
        "Services\nadd halvren\ncd halvren\n";
    if (!valueLines.empty()) script += "setval 1\nUnmovableFiles\n" + valueLines + "\n";
    script += "commit\n";
    std::ofstream(m_dir.Join("script")) << script;
    ASSERT_EQ(Testing::RunShell("hivexsh -w " + Hive() + " < " + m_dir.Join("script") + " > /dev/null"), 0);
  }
  std::string Hive() const { return m_config + "/SYSTEM"; }
  std::string Unmovable() const {
    return Testing::Capture("hivexget " + Hive() + " '" + kHalvren + "' UnmovableFiles 2>&1");
  }
  std::string Md5() const { return Testing::Capture("md5sum < " + Hive()); }

  Testing::TempDir m_dir;
  Testing::MountStandin m_mounts;
  std::string m_config;
  std::unique_ptr<Testing::BootModel> m_model;
  kiv::os_info_impl m_os{kiv_api::os_nt7};
};

TEST_F(OsInfoContextTest, RegisteringTwiceStoresTheFileOnceAndUnregisteringRemovesEveryCopy) {
  MakeSystem("");
  {
    kiv::OsInfoContext context;
    // No value yet: an empty list, and the first file creates it.
    std::list<WString> files{W("left over")};
    context.GetUnmovableFiles(m_os, files);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(context.RegisterUnmovableFile(m_os, W("kestrom.sys")).IsSuccess());
    EXPECT_TRUE(context.RegisterUnmovableFile(m_os, W("KESTROM.SYS")).IsSuccess());
    EXPECT_TRUE(context.RegisterUnmovableFile(m_os, W("second.bin")).IsSuccess());
    // Written back at once, while the context still holds the hive.
    // hivexget ends a multi-string with an empty line.
    EXPECT_EQ(Unmovable(), "kestrom.sys\nsecond.bin\n\n");
    context.GetUnmovableFiles(m_os, files);
    EXPECT_EQ(files, (std::list<WString>{W("kestrom.sys"), W("second.bin")}));
  }
  MakeSystem(MultiSz({"a.sys", "kestrom.sys", "b.sys", "Kestrom.Sys"}));
  {
    kiv::OsInfoContext context;
    EXPECT_EQ(Unmovable(), "a.sys\nkestrom.sys\nb.sys\nKestrom.Sys\n\n");
    EXPECT_TRUE(context.UnregisterUnmovableFile(m_os, W("kEsTrOm.sys")).IsSuccess());
    EXPECT_EQ(Unmovable(), "a.sys\nb.sys\n\n");
    // A file that is not there writes nothing.
    const std::string before = Md5();
    EXPECT_TRUE(context.UnregisterUnmovableFile(m_os, W("none.sys")).IsSuccess());
    EXPECT_EQ(Md5(), before);
  }
}

TEST_F(OsInfoContextTest, ARefusedEditLeavesTheHiveAsItWas) {
  MakeSystem(MultiSz({"kestrom.sys"}));
  const std::string before = Md5();
  {
    kiv::OsInfoContext context(kiv::OsInfoContext::kReadOnly);
    EXPECT_EQ(context.RegisterUnmovableFile(m_os, W("new.sys")).GetCode(), 0x390006u);
    EXPECT_EQ(context.UnregisterUnmovableFile(m_os, W("kestrom.sys")).GetCode(), 0x390006u);
    // Reading still works read-only.
    std::list<WString> files;
    context.GetUnmovableFiles(m_os, files);
    EXPECT_EQ(files, std::list<WString>{W("kestrom.sys")});
  }
  EXPECT_EQ(Md5(), before);

  // The running system's hive is never opened.
  {
    kiv::OsInfoContext context(true);
    EXPECT_EQ(context.RegisterUnmovableFile(m_os, W("new.sys")).GetCode(), 0x390000u);
    std::list<WString> files{W("x")};
    context.GetUnmovableFiles(m_os, files);
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(context.GetSystemKey(m_os), nullptr);
  }
  EXPECT_EQ(Md5(), before);

  // A value of another kind is not a list: an error, nothing overwritten.
  MakeSystem("dword:0x7");
  const std::string dword = Md5();
  {
    kiv::OsInfoContext context;
    EXPECT_EQ(context.RegisterUnmovableFile(m_os, W("new.sys")).GetCode(), 0x390002u);
    EXPECT_EQ(context.UnregisterUnmovableFile(m_os, W("new.sys")).GetCode(), 0x390002u);
  }
  EXPECT_EQ(Md5(), dword);
  EXPECT_EQ(Unmovable(), "7\n");
}

TEST_F(OsInfoContextTest, ThePlatformComesFromNtdllAndIsReadOnce) {
  MakeSystem("");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + m_dir.Join("src") + " && echo 'int f(void){return 0;}' > " +
                              m_dir.Join("src/n.c")),
            0);
  struct Row {
    const char* compiler;
    int platform;
  } rows[] = {{"x86_64-w64-mingw32-gcc", 3}, {"i686-w64-mingw32-gcc", 1}};
  for (const Row& row : rows) {
    ASSERT_EQ(Testing::RunShell(std::string(row.compiler) + " -shared -o " +
                                m_dir.Join("vol/Windows/System32/ntdll.dll") + " " + m_dir.Join("src/n.c")),
              0);
    kiv::OsInfoContext context;
    EXPECT_EQ(context.GetSystemPlatform(m_os), row.platform) << row.compiler;
    // Cached: a later change of the file is not seen by this context.
    ASSERT_EQ(Testing::RunShell("rm " + m_dir.Join("vol/Windows/System32/ntdll.dll")), 0);
    EXPECT_EQ(context.GetSystemPlatform(m_os), row.platform);
  }
  kiv::OsInfoContext context;
  EXPECT_EQ(context.GetSystemPlatform(m_os), 0);
}

// The server test reads the SYSTEM hive through the default mount: the
// stand-in answers only mode 0, as the system's own mount would be used.
TEST_F(OsInfoContextTest, ServerEditionsAreTheProductTypesServerNTAndLanmanNT) {
  struct Row {
    const char* select;
    const char* productType;  // null: no value
    bool server;
  } rows[] = {
      {"dword:0x1", "string:ServerNT", true}, {"dword:0x1", "string:LanmanNT", true},
      {"dword:0x1", "string:WinNT", false},   {"dword:0x1", "string:servernt", false},
      {"dword:0x1", nullptr, false},          {"string:1", "string:ServerNT", false},
  };
  for (const Row& row : rows) {
    ASSERT_TRUE(Testing::WriteMinimalHive(Hive()));
    std::string script = std::string("add Select\ncd Select\nsetval 1\nCurrent\n") + row.select + "\ncd ..\n";
    script +=
        "add ControlSet001\ncd ControlSet001\nadd Control\ncd "
        "Control\nadd ProductOptions\ncd ProductOptions\n";
    if (row.productType) script += std::string("setval 1\nProductType\n") + row.productType + "\n";
    script += "commit\n";
    std::ofstream(m_dir.Join("script")) << script;
    ASSERT_EQ(Testing::RunShell("hivexsh -w " + Hive() + " < " + m_dir.Join("script") + " > /dev/null"), 0);
    const std::string before = Md5();
    EXPECT_EQ(IsWinntServer(kMountId, W("\\Windows").c_str()), row.server)
        << row.select << " " << (row.productType ? row.productType : "(none)");
    EXPECT_EQ(Md5(), before);
  }
  // A partition that does not mount, and a system root that is not there.
  EXPECT_FALSE(IsWinntServer(kMountId + 1, W("\\Windows").c_str()));
  EXPECT_FALSE(IsWinntServer(kMountId, W("\\WinNT").c_str()));
}

// One Windows of the small NTFS disk as a computer of the engine: the
// context mounts its partitions through the NTFS driver, reads the
// installation's MountedDevices and edits its BootExecute.
class OsInfoContextOnTheEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms(
                  {"mkntfs", "ntfscp", "ntfscat", "ntfs-3g", "sfdisk", "hivexregedit", "hivexget", "md5sum", "cmp"}),
              "");
    Common::InstallHiveReader();
    DaStartup(0x1210);
    m_image = WindowsNtfsDisk::MakeDisk(m_dir);
    const unsigned int id = m_host.OpenEmulatedByProperty({m_image});
    ASSERT_NE(id, 0u);
    m_computer = kiv::da1_object_creator_impl::Instance().CreateComputer(id);
    ASSERT_TRUE(m_computer);
    for (auto disks = m_computer->GetIterator(); disks && disks->IsValid(); disks->Next())
      for (auto it = disks->GetObject()->GetIterator(); it && it->IsValid(); it->Next())
        if (it->GetObject()->GetBegin() == WindowsNtfsDisk::kFirst ||
            it->GetObject()->GetBegin() == WindowsNtfsDisk::kSecond)
          m_parts.push_back(it->GetObject());
    ASSERT_EQ(m_parts.size(), 2u);
    m_os = std::make_unique<kiv::os_info_impl>(kiv_api::os_nt7);
    m_os->SetBootPartition(*m_parts[0]);
    m_os->SetSystemPartition(*m_parts[0]);
    m_os->SetSystemRoot(W("\\Windows"));
    ASSERT_EQ(Testing::RunShell("mkdir -p " + m_dir.Join("src") + " && head -c 70000 /dev/urandom > " +
                                m_dir.Join("src/kapp.exe")),
              0);
  }
  void TearDown() override {
    m_os.reset();
    m_parts.clear();
    m_computer.reset();
    DaCleanup();
  }

  // A file of the system partition, as ntfscat reads it from the image.
  std::string TakeOut(const std::string& path, const std::string& as) {
    const std::string part = m_dir.Join("system.ntfs");
    const std::string local = m_dir.Join(as);
    EXPECT_EQ(Testing::RunShell("dd if=" + m_image + " of=" + part +
                                " bs=512 skip=" + std::to_string(WindowsNtfsDisk::kFirst) +
                                " count=" + std::to_string(WindowsNtfsDisk::kSize) + " status=none && ntfscat " + part +
                                " " + path + " > " + local),
              0)
        << path;
    return local;
  }
  std::string BootExecute() {
    return Testing::Capture("hivexget " + TakeOut("Windows/System32/config/SYSTEM", "SYSTEM.out") +
                            " '\\ControlSet001\\Control\\Session Manager' BootExecute 2>&1");
  }
  std::string Md5() const { return Testing::Capture("md5sum < " + m_image); }

  Testing::TempDir m_dir;
  Testing::HostDriver m_host;
  std::string m_image;
  std::unique_ptr<kiv::computer_info> m_computer;
  std::vector<std::unique_ptr<kiv::partition_info>> m_parts;
  std::unique_ptr<kiv::os_info_impl> m_os;
};

TEST_F(OsInfoContextOnTheEngine, PartitionsAndFilesGetTheNamesTheInstallationGivesThem) {
  kiv::OsInfoContext context(kiv::OsInfoContext::kReadOnly);
  EXPECT_EQ(context.GetMountedDevices(*m_os).Entries().size(), 4u);
  // Mode 0: the first entry of either form, so the system partition is
  // named by its volume name, listed before its drive letter.
  EXPECT_EQ(N(context.GetVolumeDirName(*m_os, m_parts[0].get())),
            "\\\\?\\Volume{11111111-2222-3333-4444-555555555555}\\");
  EXPECT_EQ(N(context.GetVolumeDirName(*m_os, m_parts[1].get())), "D:\\");
  std::unique_ptr<rio_dir> root = m_parts[1]->MountRootFolder();
  ASSERT_TRUE(root);
  {
    std::unique_ptr<rio_dir> data = kiv::OpenDirPath(root.get(), W("Data"));
    ASSERT_TRUE(data);
    EXPECT_EQ(N(context.GetFullFileName(*m_os, data.get(), W("f.txt"))), "D:\\Data\\f.txt");
    EXPECT_EQ(N(context.GetFullFileName(*m_os, root.get(), W("Data\\f.txt"))), "D:\\Data\\f.txt");
  }
  kiv::ReleaseRootFolder(root);

  // The running system's context opens no hive: no devices, no names.
  kiv::OsInfoContext running(true);
  EXPECT_TRUE(running.GetMountedDevices(*m_os).Entries().empty());
  EXPECT_EQ(running.GetVolumeDirName(*m_os, m_parts[1].get()), WString());
}

TEST_F(OsInfoContextOnTheEngine, NativeApplicationsGoThroughTheInstallationsHive) {
  posix_dir source(m_dir.Join("src"));
  {
    kiv::OsInfoContext context;
    EXPECT_TRUE(context.ActivateNativeApp(*m_os, &source, W("kapp.exe"), W("kapp.exe"), W("-x")).IsSuccess());
    std::list<WString> params;
    EXPECT_TRUE(context.GetNativeAppParams(*m_os, W("kapp"), params).IsSuccess());
    EXPECT_EQ(params, std::list<WString>{W("-x")});
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + TakeOut("Windows/System32/kapp.exe", "kapp.out") + " " +
                              m_dir.Join("src/kapp.exe")),
            0);
  // hivexget ends a multi-string with an empty line.
  EXPECT_EQ(BootExecute(), "autocheck autochk *\nkapp -x\n\n");

  // Read-only: both edits refused before anything is mounted or written;
  // reading the parameters still works.
  const std::string before = Md5();
  {
    kiv::OsInfoContext context(kiv::OsInfoContext::kReadOnly);
    EXPECT_EQ(context.ActivateNativeApp(*m_os, &source, W("kapp.exe"), W("other.exe"), W("")).GetCode(), 0x390006u);
    EXPECT_EQ(context.DeactivateNativeApp(*m_os, W("kapp"), W("-x")).GetCode(), 0x390006u);
    std::list<WString> params;
    EXPECT_TRUE(context.GetNativeAppParams(*m_os, W("kapp"), params).IsSuccess());
    EXPECT_EQ(params, std::list<WString>{W("-x")});
  }
  {
    kiv::OsInfoContext running(true);
    std::list<WString> params;
    EXPECT_EQ(running.GetNativeAppParams(*m_os, W("kapp"), params).GetCode(), 0x390000u);
    EXPECT_EQ(running.DeactivateNativeApp(*m_os, W("kapp"), W("-x")).GetCode(), 0x390000u);
  }
  EXPECT_EQ(Md5(), before);

  {
    kiv::OsInfoContext context;
    EXPECT_TRUE(context.DeactivateNativeApp(*m_os, W("kapp"), W("-x")).IsSuccess());
  }
  EXPECT_EQ(BootExecute(), "autocheck autochk *\n\n");
}

// A system partition that does not mount: the activation says so.
TEST_F(OsInfoContextTest, ActivationWithoutASystemPartitionIsRefused) {
  MakeSystem("");
  kiv::os_info_impl lost{kiv_api::os_nt7};
  std::unique_ptr<kiv::partition_info> part = m_model->Partition(0, 0, 0);
  lost.SetBootPartition(*part);
  lost.SetSystemRoot(W("\\Windows"));
  posix_dir source(m_dir.Join("vol"));
  kiv::OsInfoContext context;
  EXPECT_EQ(context.ActivateNativeApp(lost, &source, W("kapp.exe"), W("kapp.exe"), W("")).GetCode(), 0x390004u);
}

}  // namespace
