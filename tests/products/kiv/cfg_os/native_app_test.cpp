// Native applications in BootExecute, end to end through the engine's NTFS
// driver: an mkntfs volume holding Windows/System32/config/SYSTEM (made by
// hivexsh, put in by ntfscp), mounted over its image; the results are read
// back by ntfscat, hivexget, hivexml, reged and ntfsfix.

#include "products/kiv/cfg_os/native_app.h"

#include <gtest/gtest.h>

#include <fstream>
#include <list>
#include <memory>
#include <string>

#include "common/registry/raw/file_reg.h"
#include "common/text.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/unix/posix_dir.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/fdisk_disks.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace native_app_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }
std::string Q(const std::string& path) { return "'" + path + "'"; }

constexpr unsigned long long kSectors = 20480;  // 10 MiB

struct NtfsProbe {
  NtfsProbe() : before(FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation)) {}
  ~NtfsProbe() { FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, before); }
  MountImplementation before;
};

// hivexsh's hex form of a multi-string.
std::string MultiSzHex(std::initializer_list<const char*> lines) {
  std::string hex = "hex:7:";
  char byte[4];
  auto put = [&](unsigned char b) {
    std::snprintf(byte, sizeof byte, "%02x,", b);
    hex += byte;
  };
  for (const char* line : lines) {
    for (const char* c = line; *c; ++c) put(static_cast<unsigned char>(*c)), put(0);
    put(0), put(0);
  }
  put(0), put(0);
  hex.pop_back();
  return hex;
}

class NativeApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscp", "ntfscat", "ntfsfix", "hivexsh", "hivexget", "hivexml",
                                        "reged", "md5sum", "cmp", "ntfs-3g"}),
              "")
        << "ntfs-3g, libhivex-bin, chntpw and coreutils";
    Common::InstallHiveReader();
    m_volume = m_dir.Join("ntfs.img");
    Run("truncate -s " + std::to_string(kSectors * 512) + " " + Q(m_volume) + " && mkntfs -q -F -Q -H 0 -S 0 " +
        Q(m_volume) + " >/dev/null 2>&1");
    const std::string hive = m_dir.Join("SYSTEM");
    ASSERT_TRUE(Testing::WriteMinimalHive(hive));
    std::ofstream(m_dir.Join("script")) << "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x1\ncd ..\n"
                                        << "add ControlSet001\ncd ControlSet001\nadd Control\ncd Control\n"
                                        << "add Session Manager\ncd Session Manager\nsetval 1\nBootExecute\n"
                                        << MultiSzHex({"autocheck autochk *"}) << "\ncommit\n";
    Run("hivexsh -w " + Q(hive) + " < " + Q(m_dir.Join("script")) + " > /dev/null");
    Run("mkdir -p " + Q(m_dir.Join("src")) + " && head -c 70000 /dev/urandom > " + Q(m_dir.Join("src/kapp.exe")));
    // ntfscp makes no folders: ntfs-3g makes the tree.
    const std::string mnt = m_dir.Join("mnt");
    Run("mkdir " + Q(mnt) + " && ntfs-3g " + Q(m_volume) + " " + Q(mnt) + " && mkdir -p " + Q(mnt) +
        "/Windows/System32/config && umount " + Q(mnt));
    Run("ntfscp -q " + Q(m_volume) + " " + Q(hive) + " Windows/System32/config/SYSTEM");
  }

  void Run(const std::string& command) { ASSERT_EQ(Testing::RunShell(command), 0) << command; }

  // Runs `body` with the volume's root mounted by the engine and its SYSTEM
  // hive opened writable; both are released before the checks.
  template <class Body>
  void WithVolume(Body&& body) {
    NtfsProbe probe;
    std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(m_volume, 512);
    ASSERT_TRUE(disk);
    std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(disk.get(), 0, kSectors));
    ASSERT_TRUE(root);
    std::unique_ptr<rio_dir> config = kiv::OpenRegistryDir(root.get(), W("\\Windows"));
    ASSERT_TRUE(config);
    kiv::RegKeyPtr system = kiv::OpenRegistryKey(config.get(), W("system").c_str(), false);
    ASSERT_TRUE(system);
    config.reset();
    body(root.get(), system.get());
    system.reset();
  }

  // The list as hivexget prints it, one line each (its empty lines dropped).
  std::string BootExecute(const std::string& hive) {
    const std::string printed = Testing::Capture("hivexget " + Q(hive) +
                                                 " '\\ControlSet001\\Control\\Session Manager' BootExecute 2>&1");
    std::string lines;
    std::size_t from = 0;
    while (from < printed.size()) {
      std::size_t end = printed.find('\n', from);
      if (end == std::string::npos) end = printed.size();
      if (end > from) lines += printed.substr(from, end - from) + "\n";
      from = end + 1;
    }
    return lines;
  }
  std::string TakeOut(const std::string& path, const std::string& as) {
    const std::string local = m_dir.Join(as);
    EXPECT_EQ(Testing::RunShell("ntfscat " + Q(m_volume) + " " + Q(path) + " > " + Q(local)), 0) << path;
    return local;
  }

  Testing::TempDir m_dir;
  std::string m_volume;
};

TEST_F(NativeApp, ActivationCopiesTheFileAndAppendsItsLineOnceThroughTheNtfsDriver) {
  posix_dir source(m_dir.Join("src"));
  WithVolume([&](rio_dir* root, Fdisk::RegKey* system) {
    EXPECT_TRUE(kiv::ActivateNativeApp(&source, W("kapp.exe"), root, W("\\Windows"), system, W("kapp.exe"), W("-x"))
                    .IsSuccess());
  });
  EXPECT_EQ(Testing::RunShell("cmp -s " + Q(TakeOut("Windows/System32/kapp.exe", "kapp.out")) + " " +
                              Q(m_dir.Join("src/kapp.exe"))),
            0);
  const std::string hive = TakeOut("Windows/System32/config/SYSTEM", "SYSTEM.1");
  EXPECT_EQ(BootExecute(hive), "autocheck autochk *\nkapp -x\n");
  // The stored bytes: each line with its zero, and one zero more.
  EXPECT_NE(Testing::Capture("printf 'cd ControlSet001\\\\Control\\\\Session Manager\\nlsval\\n' | hivexsh " + Q(hive))
                .find(MultiSzHex({"autocheck autochk *", "kapp -x"}).substr(6) + "\n"),
            std::string::npos);
  EXPECT_EQ(Testing::RunShell("hivexml " + Q(hive) + " > /dev/null 2>&1"), 0);
  EXPECT_EQ(Testing::RunShell("reged -x " + Q(hive) + " HKEY_LOCAL_MACHINE\\\\SYSTEM \\\\ " + Q(m_dir.Join("x.reg")) +
                              " > /dev/null 2>&1"),
            0);
  int status = -1;
  const std::string report = Testing::Capture("ntfsfix -n " + Q(m_volume) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << report;

  // Again: the line is there, the hive is left as it was.
  const std::string before = Testing::Capture("md5sum < " + Q(hive));
  WithVolume([&](rio_dir* root, Fdisk::RegKey* system) {
    EXPECT_TRUE(kiv::ActivateNativeApp(&source, W("kapp.exe"), root, W("\\Windows"), system, W("KAPP.exe"), W("-x"))
                    .IsSuccess());
  });
  EXPECT_EQ(Testing::Capture("md5sum < " + Q(TakeOut("Windows/System32/config/SYSTEM", "SYSTEM.2"))), before);
}

TEST_F(NativeApp, DeactivationRemovesEveryCaseVariantAndParametersKeepTheirCase) {
  // Lines written in two cases, a line without parameters and one whose
  // name only appears inside it.
  const std::string hive = m_dir.Join("SYSTEM");
  std::ofstream(m_dir.Join("lines")) << "cd ControlSet001\\Control\\Session Manager\nsetval 1\nBootExecute\n"
                                     << MultiSzHex({"autocheck autochk *", "kapp -X", "KAPP -x", "kapp.v2 Mixed Case",
                                                    "tool ", "tool -y", "nokapp -z"})
                                     << "\ncommit\n";
  Run("hivexsh -w " + Q(hive) + " < " + Q(m_dir.Join("lines")) + " > /dev/null");
  Run("ntfscp -q -f " + Q(m_volume) + " " + Q(hive) + " Windows/System32/config/SYSTEM");
  WithVolume([&](rio_dir*, Fdisk::RegKey* system) {
    struct Case {
      const char* app;
      std::list<std::string> parameters;
    };
    const Case cases[] = {
        {"kapp.exe", {"-X", "-x"}},  // cut at the first dot
        {"KAPP", {"-X", "-x"}},
        {"kapp.v2.exe", {"-X", "-x"}},  // several dots: cut at the first
        {"autochk", {}},  // "autochk " lies inside the line, not at its start
        {"tool", {"", "-y"}},
        {"missing", {}},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.app);
      std::list<WString> got = {W("stale")};
      EXPECT_TRUE(kiv::GetNativeAppParams(system, W(c.app), got).IsSuccess());
      std::list<std::string> narrow;
      for (const WString& p : got) narrow.push_back(N(p));
      EXPECT_EQ(narrow, c.parameters);
    }
    EXPECT_TRUE(kiv::DeactivateNativeApp(system, W("kapp.exe"), W("-x")).IsSuccess());
    EXPECT_TRUE(kiv::DeactivateNativeApp(system, W("tool"), W("")).IsSuccess());
    // Not there: written back all the same, and no error.
    EXPECT_TRUE(kiv::DeactivateNativeApp(system, W("absent"), W("")).IsSuccess());
  });
  EXPECT_EQ(BootExecute(TakeOut("Windows/System32/config/SYSTEM", "SYSTEM.3")),
            "autocheck autochk *\nkapp.v2 Mixed Case\ntool -y\nnokapp -z\n");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + Q(m_volume) + " > /dev/null 2>&1"), 0);
}

TEST_F(NativeApp, AHiveWithoutTheListOrItsControlSetGivesTheRegistryErrorAndChangesNothing) {
  const std::string hive = m_dir.Join("SYSTEM");
  std::ofstream(m_dir.Join("edit")) << "cd Select\nsetval 1\nCurrent\ndword:0x2\ncommit\n";
  Run("hivexsh -w " + Q(hive) + " < " + Q(m_dir.Join("edit")) + " > /dev/null");
  Run("ntfscp -q -f " + Q(m_volume) + " " + Q(hive) + " Windows/System32/config/SYSTEM");
  posix_dir source(m_dir.Join("src"));
  WithVolume([&](rio_dir* root, Fdisk::RegKey* system) {
    std::list<WString> parameters;
    EXPECT_EQ(kiv::GetNativeAppParams(system, W("kapp"), parameters).GetCode(), 0x390000u);
    EXPECT_EQ(kiv::DeactivateNativeApp(system, W("kapp"), W("")).GetCode(), 0x390000u);
    EXPECT_EQ(kiv::ActivateNativeApp(&source, W("kapp.exe"), root, W("\\NoWindows"), system, W("kapp.exe"), W(""))
                  .GetCode(),
              0x39000Eu);
  });
  EXPECT_NE(Testing::RunShell("ntfscat " + Q(m_volume) + " Windows/System32/kapp.exe > /dev/null 2>&1"), 0);
}

// The volume fills up during the copy: the error comes back, BootExecute
// is unchanged and the older file of that name is still whole.
TEST_F(NativeApp, AVolumeThatFillsUpDuringTheCopyKeepsTheOlderFileAndTheList) {
  Run("head -c 4096 /dev/urandom > " + Q(m_dir.Join("old.exe")) + " && ntfscp -q " + Q(m_volume) + " " +
      Q(m_dir.Join("old.exe")) + " Windows/System32/kapp.exe");
  Run("head -c 12000000 /dev/urandom > " + Q(m_dir.Join("src/big.exe")));
  const std::string before = Testing::Capture("md5sum < " + Q(TakeOut("Windows/System32/config/SYSTEM", "S.0")));
  posix_dir source(m_dir.Join("src"));
  WithVolume([&](rio_dir* root, Fdisk::RegKey* system) {
    const Common::Error error =
        kiv::ActivateNativeApp(&source, W("big.exe"), root, W("\\Windows"), system, W("kapp.exe"), W("-x"));
    EXPECT_TRUE(error.Failed());
  });
  EXPECT_EQ(Testing::Capture("md5sum < " + Q(TakeOut("Windows/System32/config/SYSTEM", "S.1"))), before);
  EXPECT_EQ(Testing::RunShell("cmp -s " + Q(TakeOut("Windows/System32/kapp.exe", "k.out")) + " " +
                              Q(m_dir.Join("old.exe"))),
            0);
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + Q(m_volume) + " > /dev/null 2>&1"), 0);
}

// A root key over the memory hive whose flush fails, as a full disk would.
class FailingFlushRoot : public Fdisk::RegKey {
 public:
  explicit FailingFlushRoot(std::unique_ptr<Fdisk::RegKey> wrapped) : m_wrapped(std::move(wrapped)) {}
  WString GetName() const override { return m_wrapped->GetName(); }
  std::unique_ptr<ValueIterator> GetValues() override { return m_wrapped->GetValues(); }
  std::unique_ptr<KeyIterator> GetSubkeys() override { return m_wrapped->GetSubkeys(); }
  std::unique_ptr<Fdisk::RegValue> CreateValue(const unsigned short* name) override {
    return m_wrapped->CreateValue(name);
  }
  std::unique_ptr<Fdisk::RegValue> OpenValue(const unsigned short* name) override { return m_wrapped->OpenValue(name); }
  void DeleteValue(const unsigned short* name) override { m_wrapped->DeleteValue(name); }
  std::unique_ptr<RegKey> CreateSubkey(const unsigned short* name, unsigned int access) override {
    return m_wrapped->CreateSubkey(name, access);
  }
  std::unique_ptr<RegKey> OpenSubkey(const unsigned short* name) override { return m_wrapped->OpenSubkey(name); }
  void DeleteSubkey(const unsigned short* name) override { m_wrapped->DeleteSubkey(name); }
  void DeleteSubkeyForced(const unsigned short* name, unsigned int flags) override {
    m_wrapped->DeleteSubkeyForced(name, flags);
  }
  Common::Error Flush() override { return Common::Error(COMMON_LOCATION, 0x40004); }

 private:
  std::unique_ptr<Fdisk::RegKey> m_wrapped;
};

// Over the memory hive: a BootExecute stored as bytes is the kind error and
// nothing is written; a flush that fails is the call's error.
TEST(NativeAppHive, ABinaryListIsRefusedAndAFailedFlushIsTheCallsError) {
  auto root = std::make_shared<Testing::MemoryHiveKey>(W(""));
  root->AddSubkey(W("Select"))->WriteIntEntry(W("Current"), 1);
  auto manager = root->AddSubkey(W("ControlSet001"))->AddSubkey(W("Control"))->AddSubkey(W("Session Manager"));
  const unsigned char bytes[] = {'a', 0, 0, 0};
  manager->WriteBinaryEntry(W("BootExecute"), bytes, sizeof bytes, 3);
  const Fdisk::HiveOpener previous = Fdisk::SetHiveOpener(
      [&](ri_dir*, const WString&, bool, Common::Error&) { return std::shared_ptr<Fdisk::HiveKeyHandle>(root); });
  {
    kiv::RegKeyPtr system = Fdisk::CreateRegistryRaw(nullptr, W("system").c_str(), false);
    ASSERT_TRUE(system);
    std::list<WString> parameters;
    EXPECT_EQ(kiv::GetNativeAppParams(system.get(), W("kapp"), parameters).GetCode(), 0x390002u);
    EXPECT_EQ(kiv::DeactivateNativeApp(system.get(), W("kapp"), W("")).GetCode(), 0x390002u);
    unsigned int size = 0, type = 0;
    const int index = manager->GetValueIndex(W("BootExecute"));
    ASSERT_GE(index, 0);
    EXPECT_NE(manager->ReadBinaryEntryByIndex(index, size, type), nullptr);
    EXPECT_EQ(type, 3u);
    EXPECT_EQ(size, sizeof bytes);

    manager->WriteBinaryEntry(W("BootExecute"), reinterpret_cast<const unsigned char*>("a\0\0\0\0\0"), 6, 7);
    FailingFlushRoot failing(Fdisk::CreateRegistryRaw(nullptr, W("system").c_str(), false));
    EXPECT_EQ(kiv::DeactivateNativeApp(&failing, W("a"), W("")).GetCode(), 0x40004u);
  }
  Fdisk::SetHiveOpener(previous);
}

}  // namespace
