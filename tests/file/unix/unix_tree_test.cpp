#include "file/unix/unix_tree.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file/file_error.h"
#include "file/unix/mounted_dir.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "tests/file/unix/mount_fixture.h"

namespace unix_tree_test {

using FileUnixTest::A;
using FileUnixTest::Capture;
using FileUnixTest::InMountNamespace;
using FileUnixTest::LoopImage;
using FileUnixTest::MountedAt;
using FileUnixTest::Quote;
using FileUnixTest::W;
using FileUnixTest::WaitForDeviceReleased;
using FileUnixTest::WaitForMount;
using UnixDevices::Interface;
using UnixDevices::VolumeRecord;

// Device maps made of fixture records.
class TreeFixtureMaps : public UnixDevices::DeviceMaps {
 public:
  bool Initialised() override { return initialised; }
  void InitInternals() override {
    ++initCalls;
    if (initialiseOnRequest) initialised = true;
  }
  UnixDevices::VolumeMap GetVolumes() override { return volumes; }
  UnixDevices::VolumeMap GetDisks() override { return disks; }
  void PartIndexesbyDisk(unsigned int disk, std::vector<unsigned int>& out) override {
    const auto found = parts.find(disk);
    if (found != parts.end()) out = found->second;
  }
  bool DiskIndexbyPart(const VolumeRecord& volume, unsigned int& disk) override {
    for (const auto& [index, list] : parts)
      for (unsigned int part : list)
        if (volumes.count(part) && volumes[part].devicePath == volume.devicePath) {
          disk = index;
          return true;
        }
    return false;
  }
  bool DetectFS(VolumeRecord& volume) override {
    const auto found = detected.find(volume.devicePath);
    if (found == detected.end()) return false;
    volume.fsType = found->second;
    return true;
  }
  void AddMPointsCallBack(void (*callback)(unsigned int)) override { release = callback; }
  bool RegisterQuilletCallBack(void (*callback)(const void*, void*), void* data) override {
    refresh = callback;
    refreshData = data;
    return true;
  }

  bool initialised = true;
  bool initialiseOnRequest = false;
  int initCalls = 0;
  UnixDevices::VolumeMap volumes, disks;
  std::map<unsigned int, std::vector<unsigned int>> parts;
  std::map<std::string, std::string> detected;
  void (*release)(unsigned int) = nullptr;
  void (*refresh)(const void*, void*) = nullptr;
  void* refreshData = reinterpret_cast<void*>(1);
};

VolumeRecord TreeRecord(const std::string& name, const std::string& path, Interface iface, bool removable) {
  VolumeRecord r;
  r.shortName = name;
  r.devicePath = path;
  r.iface = iface;
  r.removable = removable;
  return r;
}

void SetTreeNumbers(VolumeRecord& r, const std::string& device) {
  struct stat info {};
  if (stat(device.c_str(), &info) == 0) {
    r.major = major(info.st_rdev);
    r.minor = minor(info.st_rdev);
  }
}

// Maps of one removable USB disk "sdb", installed.
std::shared_ptr<TreeFixtureMaps> InstallOneUsbDisk() {
  auto maps = std::make_shared<TreeFixtureMaps>();
  maps->disks[1] = TreeRecord("sdb", "/dev/kestrom-fixture-sdb", Interface::Usb, true);
  UnixDevices::InstallDeviceMaps(maps);
  return maps;
}

// The machine of the tests: a USB disk "sdz" whose partition "sdz1" is the
// first loop device, a protected partition and a RAID member on it, a card
// reader "sdy" holding the second loop device, a CD and a floppy drive, and
// a fixed ATA disk with a partition that holds a file system.
std::shared_ptr<TreeFixtureMaps> TreeMachine(const std::string& usbLoop, const std::string& cardLoop) {
  auto maps = std::make_shared<TreeFixtureMaps>();
  maps->disks[1] = TreeRecord("sdz", "/dev/kestrom-fixture-sdz", Interface::Usb, false);
  maps->disks[2] = TreeRecord("sdy", cardLoop, Interface::Usb, true);
  maps->disks[2].fsType = "ext4";
  SetTreeNumbers(maps->disks[2], cardLoop);
  maps->disks[3] = TreeRecord("sr0", "/dev/kestrom-fixture-sr0", Interface::Atapi, true);
  maps->disks[3].cdrom = true;
  maps->disks[4] = TreeRecord("fd0", "/dev/kestrom-fixture-fd0", Interface::Undetermined, true);
  maps->disks[4].floppy = true;
  maps->disks[5] = TreeRecord("sda", "/dev/kestrom-fixture-sda", Interface::Ata, false);
  // Numbers of their own, none of them on the USB disk.
  for (auto [index, numbers] : std::map<unsigned int, std::pair<unsigned int, unsigned int>>{
           {1, {8, 16}}, {3, {11, 0}}, {4, {2, 0}}, {5, {8, 0}}}) {
    maps->disks[index].major = numbers.first;
    maps->disks[index].minor = numbers.second;
  }

  maps->volumes[10] = TreeRecord("sdz1", usbLoop, Interface::Undetermined, false);
  SetTreeNumbers(maps->volumes[10], usbLoop);
  maps->volumes[11] = TreeRecord("sdz2", "/dev/kestrom-fixture-sdz2", Interface::Undetermined, false);
  maps->volumes[11].safenook = true;
  maps->volumes[11].major = 8;
  maps->volumes[11].minor = 18;
  // On the USB disk too: only its RAID flag keeps it out.
  maps->volumes[12] = TreeRecord("md-member", "/dev/kestrom-fixture-sdz3", Interface::Usb, false);
  maps->volumes[12].raidMember = true;
  maps->volumes[12].major = 8;
  maps->volumes[12].minor = 19;
  maps->volumes[13] = TreeRecord("sda1", "/dev/kestrom-fixture-sda1", Interface::Ata, false);
  maps->volumes[13].major = 8;
  maps->volumes[13].minor = 1;
  maps->parts[1] = {10, 11, 12};
  maps->parts[5] = {13};
  for (const char* path : {"/dev/kestrom-fixture-sdz2", "/dev/kestrom-fixture-sdz3", "/dev/kestrom-fixture-sda1"})
    maps->detected[path] = "ext4";
  maps->detected[usbLoop] = "ext4";
  return maps;
}

// Network entries as the share code makes them.
class TreeBrowserEntry : public EntryPoint {
 public:
  TreeBrowserEntry(ContainerDirManager* owner, const char* prefix, const char* name)
      : EntryPoint(owner, prefix), m_name(W(name)) {}
  rio_dir* GetDir(const unsigned short*) override { return new posix_dir("/"); }
  rio_dir* GetDir() override { return new posix_dir("/"); }
  const unsigned short* GetName() const override { return m_name.c_str(); }
  file_type GetType() const override { return kFileTypeNetworkBrowser; }

 private:
  Common::WString m_name;
};

const unsigned short* g_treePasswordUser = nullptr;

struct TreePasswordRequest : ioctl_argument {
  const unsigned short* user;
  const unsigned short* password;
  const unsigned short* path;
};

void InstallTreeShares() {
  UnixDevices::NetworkHook hook;
  hook.makeEntries = [](ContainerDirManager* network) {
    new TreeBrowserEntry(network, "smb://", "SAMBA");
    new TreeBrowserEntry(network, "nfs://", "NFS");
  };
  hook.passwordRequest = [](ioctl_argument& request) {
    g_treePasswordUser = static_cast<TreePasswordRequest&>(request).user;
    return Common::Error(COMMON_LOCATION, File::kAlreadyExist);
  };
  UnixDevices::InstallNetworkHook(hook);
}

// "name:type" of each listed entry, in order.
std::vector<std::string> TreeListing(i_dir& dir) {
  std::vector<std::string> out;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it && !it->IsErrorPending(); it->Next())
    out.push_back(A(it->FileName()) + ":" + std::to_string(static_cast<unsigned int>(it->FileType())));
  return out;
}

std::vector<std::string> TreeNames(i_dir& dir) {
  std::vector<std::string> out;
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  for (; it && !it->IsErrorPending(); it->Next()) out.push_back(A(it->FileName()));
  std::sort(out.begin(), out.end());
  return out;
}

std::string TreeMountPoint(rio_dir* dir) {
  auto* mounted = dynamic_cast<MountedDir*>(dir);
  return mounted ? mounted->GetMountable()->GetMountPoint() : std::string();
}

class TreeChangeSink : public i_dir::notification {
 public:
  void Handler(i_dir* dir) override {
    ++calls;
    seen = TreeListing(*dir).size();
  }
  int calls = 0;
  std::size_t seen = 0;
};

// Runs a body that makes the tree in a child of its own with a private
// mount namespace. The child ends without destroying the tree, so its
// devices' mount points are taken away here, whatever the body did.
bool InTreeChild(const std::function<void()>& body) {
  // The tree is made once per process: when an earlier test of this run
  // made it, this test runs again alone in a process of its own.
  if (UnixMountManager::Exists() && !getenv("KESTROM_TREE_TEST_ALONE")) {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setenv("KESTROM_TREE_TEST_ALONE", "1", 1);
      execl("/proc/self/exe", "unix_tree_test", filter.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    int status = 0;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return InMountNamespace([&] {
    body();
    std::vector<RemovableDevice*> devices;
    UnixMountManager::Instance().WithEntryList([&](std::vector<std::unique_ptr<EntryPoint>>& entries) {
      for (auto& entry : entries)
        if (auto* device = dynamic_cast<RemovableDevice*>(entry.get())) devices.push_back(device);
    });
    for (RemovableDevice* device : devices) device->Cleanup();
  });
}

class UnixTreeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_usb = new LoopImage();
    s_card = new LoopImage();
  }
  static void TearDownTestSuite() {
    delete s_usb;
    delete s_card;
    s_usb = s_card = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(s_usb->Failure(), "");
    ASSERT_EQ(s_card->Failure(), "");
  }
  static LoopImage* s_usb;
  static LoopImage* s_card;
};
LoopImage* UnixTreeTest::s_usb = nullptr;
LoopImage* UnixTreeTest::s_card = nullptr;

// Each body runs in a child of its own: the tree is made once per process.
TEST_F(UnixTreeTest, ListsTheRootTheFirstDevicesTheNetworkThenLaterDevices) {
  const std::string usb = s_usb->Device(), card = s_card->Device();
  EXPECT_TRUE(InTreeChild([&] {
    auto maps = TreeMachine(usb, card);
    UnixDevices::InstallDeviceMaps(maps);
    InstallTreeShares();
    rio_dir* tree = GUIFiles();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(GUIFiles(), tree);
    const std::vector<std::string> first = {"/:128",    "fd0:129",  "sr0:133",    "sdy:130",
                                            "sdz1:131", "Network:139"};
    EXPECT_EQ(TreeListing(*tree), first);
    // The registrations the manager made.
    ASSERT_NE(maps->refresh, nullptr);
    EXPECT_EQ(maps->refreshData, nullptr);
    EXPECT_EQ(maps->release, &UnixMountManager::ReleaseResourcesCallback);

    // The protected partition opens but is not listed; the RAID member and
    // the fixed ATA partition have no entry; a short name without ":/" is
    // no device path.
    std::unique_ptr<rio_dir> safenook(tree->OpenDir(W("sdz2:/").c_str()));
    ASSERT_NE(safenook, nullptr);
    EXPECT_EQ(A(safenook->FullPath()), "sdz2:/");
    EXPECT_EQ(safenook->DriveType(), FILE_TYPE_LOCAL_DRIVE);
    for (const char* missing : {"md-member:/", "sda1:/", "sdz1:"}) {
      EXPECT_EQ(tree->OpenDir(W(missing).c_str()), nullptr) << missing;
      EXPECT_EQ(tree->GetError().GetCode(), File::kNotFound) << missing;
    }
    const unsigned short unconvertible[] = {'s', 'd', 'y', ':', '/', 0xDC00, 0};
    EXPECT_EQ(tree->OpenDir(unconvertible), nullptr);
    EXPECT_EQ(tree->GetError().GetCode(), File::kNotFound);
    // A drive whose medium cannot be mounted says it is not ready.
    std::unique_ptr<rio_dir> cd(tree->OpenDir(W("sr0:/").c_str()));
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->DriveType(), kFileTypeCdromDrive);
    EXPECT_EQ(cd->GetIterator(), nullptr);
    EXPECT_EQ(cd->GetError().GetCode(), File::kNotReady);

    // The network container: the share code's entries in its order.
    std::unique_ptr<rio_dir> network(tree->OpenSpecialDir(kFileTypeNetworkContainer));
    ASSERT_NE(network, nullptr);
    EXPECT_EQ(TreeListing(*network), (std::vector<std::string>{"SAMBA:146", "NFS:146"}));
    TreePasswordRequest spwd{};
    spwd.code = IoctlCode("SPWD");
    const Common::WString user = W("guest");
    spwd.user = user.c_str();
    tree->IOCTL(spwd);
    EXPECT_EQ(tree->GetError().GetCode(), File::kAlreadyExist);
    EXPECT_EQ(g_treePasswordUser, user.c_str());
    ioctl_argument other{IoctlCode("LGNI")};
    tree->IOCTL(other);
    EXPECT_EQ(tree->GetError().GetCode(), File::kUnsupported);

    // A listener on the root hears of a refresh once until it resumes.
    std::unique_ptr<rio_dir> root(tree->OpenDir(W(".").c_str()));
    auto* sink = new TreeChangeSink();
    sink->AddRef();
    root->EnableNotification(sink);

    // A device that shows up later comes after "Network"; the kept ones keep
    // their entries even when other fields of their records change.
    maps->disks[6] = TreeRecord("sdx", "/dev/kestrom-fixture-sdx", Interface::Usb, true);
    maps->disks[2].shortName = "renamed";
    maps->refresh(nullptr, nullptr);
    std::vector<std::string> second = first;
    second.push_back("sdx:130");
    EXPECT_EQ(TreeListing(*tree), second);
    EXPECT_EQ(sink->calls, 1);
    EXPECT_EQ(sink->seen, second.size());
    maps->refresh(nullptr, nullptr);
    EXPECT_EQ(sink->calls, 1);
    root->ResumeNotification();
    maps->disks.erase(6);
    maps->refresh(nullptr, nullptr);
    EXPECT_EQ(TreeListing(*tree), first);
    EXPECT_EQ(sink->calls, 2);
    root->EnableNotification(nullptr);
    sink->Release();
  }));
}

TEST(UnixTreeDefaults, WithoutDeviceMapsOrSharesTheTreeHoldsTheRootAndAnEmptyNetwork) {
  EXPECT_TRUE(InTreeChild([] {
    rio_dir* tree = GUIFiles();
    EXPECT_EQ(TreeListing(*tree), (std::vector<std::string>{"/:128", "Network:139"}));
    std::unique_ptr<rio_dir> network(tree->OpenSpecialDir(kFileTypeNetworkContainer));
    ASSERT_NE(network, nullptr);
    EXPECT_TRUE(TreeListing(*network).empty());
    EXPECT_FALSE(UnixMountManager::IsFullPath(W("smb://host/share").c_str()));
    ioctl_argument spwd{IoctlCode("SPWD")};
    tree->IOCTL(spwd);
    EXPECT_EQ(tree->GetError().GetCode(), File::kUnsupported);
    EXPECT_EQ(UnixDevices::InstalledDeviceMaps()->GetDevDirName(), "/dev/");
  }));
}

// A long-lived process may install its share code's hook after the tree is
// made, or a caller may put another hook in and the old one back: the tree
// lists what the installed hook makes, never what a hook before it made.
TEST(UnixTreeNetworkHook, AHookInstalledAfterTheTreeIsMadeGivesTheNetworkItsEntries) {
  EXPECT_TRUE(InTreeChild([] {
    rio_dir* tree = GUIFiles();
    std::unique_ptr<rio_dir> network(tree->OpenSpecialDir(kFileTypeNetworkContainer));
    ASSERT_NE(network, nullptr);
    EXPECT_TRUE(TreeListing(*network).empty());

    InstallTreeShares();
    const std::vector<std::string> shares = {"SAMBA:" + std::to_string(static_cast<unsigned int>(kFileTypeNetworkBrowser)),
                                             "NFS:" + std::to_string(static_cast<unsigned int>(kFileTypeNetworkBrowser))};
    EXPECT_EQ(TreeListing(*network), shares);
    EXPECT_TRUE(UnixMountManager::IsFullPath(W("smb://host/share").c_str()));
    std::unique_ptr<rio_dir> smb(tree->OpenDir(W("smb://host").c_str()));
    EXPECT_NE(smb, nullptr) << tree->GetError().GetCode();
    TreePasswordRequest spwd{};
    spwd.code = IoctlCode("SPWD");
    tree->IOCTL(spwd);
    EXPECT_EQ(tree->GetError().GetCode(), File::kAlreadyExist) << "the new hook answers password requests";
    // The same hook again leaves the listed entries as they are.
    ContainerDirManager* manager = UnixMountManager::Instance().NetworkManager();
    EntryPoint* first = manager->WithEntry(0, [](EntryPoint* e) { return e; });
    InstallTreeShares();
    EXPECT_EQ(manager->WithEntry(0, [](EntryPoint* e) { return e; }), first);

    // A hook without entries, as a test of places installs: the shares go,
    // and an iterator standing on one meanwhile reads the end (ASan: the
    // entry it stood on is not freed under it).
    std::unique_ptr<i_dir::iterator> standing(network->GetIterator());
    ASSERT_NE(standing, nullptr);
    ASSERT_NE(standing->FileName(), nullptr);
    UnixDevices::NetworkHook none;
    none.makeEntries = [](ContainerDirManager*) {};
    UnixDevices::InstallNetworkHook(none);
    EXPECT_TRUE(TreeListing(*network).empty());
    EXPECT_FALSE(UnixMountManager::IsFullPath(W("smb://host/share").c_str()));
    EXPECT_EQ(standing->FileName(), nullptr);
    EXPECT_EQ(standing->GetError().GetCode(), File::kEof);

    // And the shares' hook put back: listed again, in the tree made before.
    InstallTreeShares();
    EXPECT_EQ(TreeListing(*network), shares);
    EXPECT_EQ(TreeListing(*tree), (std::vector<std::string>{"/:128", "Network:139"}));
    smb.reset(tree->OpenDir(W("smb://host").c_str()));
    EXPECT_NE(smb, nullptr) << tree->GetError().GetCode();
  }));
}

TEST_F(UnixTreeTest, MapsNotYetInitialisedAreInitialisedOnceAndMapsThatFailLeaveNoDevices) {
  const std::string usb = s_usb->Device(), card = s_card->Device();
  for (const bool succeeds : {true, false}) {
    EXPECT_TRUE(InTreeChild([&] {
      auto maps = TreeMachine(usb, card);
      maps->initialised = false;
      maps->initialiseOnRequest = succeeds;
      UnixDevices::InstallDeviceMaps(maps);
      const std::vector<std::string> listed = TreeListing(*GUIFiles());
      EXPECT_EQ(maps->initCalls, 1);
      if (succeeds) {
        EXPECT_EQ(listed.size(), 6u);
        EXPECT_NE(maps->release, nullptr);
      } else {
        EXPECT_EQ(listed, (std::vector<std::string>{"/:128", "Network:139"}));
        EXPECT_EQ(maps->release, nullptr);
      }
    })) << succeeds;
  }
}

TEST(UnixTreeCandidates, DisksFirstThenAtaVolumesThenTheOthersEachFromTheHighestIndex) {
  EXPECT_TRUE(InTreeChild([] {
    auto maps = std::make_shared<TreeFixtureMaps>();
    maps->disks[1] = TreeRecord("d1", "/dev/d1", Interface::Usb, true);
    maps->disks[2] = TreeRecord("d2", "/dev/d2", Interface::Ata, false);
    maps->disks[3] = TreeRecord("d3", "/dev/d3", Interface::Scsi, true);
    maps->volumes[20] = TreeRecord("ata20", "/dev/v20", Interface::Ata, false);
    maps->volumes[21] = TreeRecord("usb21", "/dev/v21", Interface::Usb, false);
    maps->volumes[22] = TreeRecord("ata22", "/dev/v22", Interface::Ata, false);
    maps->volumes[23] = TreeRecord("removable23", "/dev/v23", Interface::Usb, true);
    maps->volumes[24] = TreeRecord("raid24", "/dev/v24", Interface::Ata, false);
    maps->volumes[24].raidMember = true;
    maps->volumes[25] = TreeRecord("scsi25", "/dev/v25", Interface::Scsi, false);
    UnixDevices::InstallDeviceMaps(maps);
    std::vector<VolumeRecord> list;
    UnixMountManager::Instance().GetDisks(list);
    UnixMountManager::Instance().GetVolumes(list);
    std::vector<std::string> names;
    for (const VolumeRecord& r : list) names.push_back(r.shortName);
    EXPECT_EQ(names, (std::vector<std::string>{"d3", "d1", "ata22", "ata20", "scsi25", "usb21"}));
    // Entries for the removable disks at once; the USB volume once a file
    // system is found on it (the SCSI one is no removable device).
    EXPECT_EQ(TreeListing(*GUIFiles()), (std::vector<std::string>{"/:128", "d3:130", "d1:130", "Network:139"}));
    maps->detected["/dev/v21"] = "ext4";
    maps->detected["/dev/v25"] = "ext4";
    maps->refresh(nullptr, nullptr);
    EXPECT_EQ(TreeListing(*GUIFiles()),
              (std::vector<std::string>{"/:128", "d3:130", "d1:130", "Network:139", "usb21:131"}));
  }));
}

// Listings and openings on one thread while another refreshes: devices come
// and go under them, and a dropped one goes with the last directory held.
TEST(UnixTreeCandidates, ListingsAndOpeningsGoOnWhileDevicesComeAndGo) {
  EXPECT_TRUE(InTreeChild([] {
    const std::shared_ptr<TreeFixtureMaps> maps = InstallOneUsbDisk();
    rio_dir* tree = GUIFiles();
    std::atomic<bool> done{false};
    std::thread refresher([&] {
      for (int i = 0; i <= 200; ++i) {  // ends without "sdx"
        if (i % 2) maps->disks[6] = TreeRecord("sdx", "/dev/kestrom-fixture-sdx", Interface::Usb, true);
        else maps->disks.erase(6);
        maps->refresh(nullptr, nullptr);
      }
      done = true;
    });
    // A second reader meets the first in the same containers, and in the
    // errors of what it does not find.
    std::thread missing([&] {
      std::unique_ptr<rio_dir> root(tree->OpenDir(W(".").c_str()));
      while (!done) {
        EXPECT_EQ(root->OpenDir(W("sdq:/").c_str()), nullptr);
        EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);
      }
    });
    while (!done) {
      const std::vector<std::string> listed = TreeListing(*tree);
      EXPECT_GE(listed.size(), 3u);
      EXPECT_EQ(listed.front(), "/:128");
      std::unique_ptr<rio_dir> sdx(tree->OpenDir(W("sdx:/sub").c_str()));
      if (sdx) {
        EXPECT_EQ(A(sdx->FullPath()), "sdx:/sub/");
      }
    }
    refresher.join();
    missing.join();
    EXPECT_EQ(UnixMountManager::Instance().RetiredCount(), 0u);
    EXPECT_EQ(TreeListing(*tree), (std::vector<std::string>{"/:128", "sdb:130", "Network:139"}));
  }));
}

// The shared tree is the one every thread opens "." on for a tree of its
// own: the openings on several threads at once, while the shared tree is
// used and its error slot set and cleared, touch nothing of it (under
// ThreadSanitizer, a race otherwise).
TEST(UnixTreeCandidates, ThreadsOpenTheirOwnTreesOnTheSharedOneWhileItIsListed) {
  EXPECT_TRUE(InTreeChild([] {
    InstallOneUsbDisk();
    rio_dir* tree = GUIFiles();
    std::atomic<bool> done{false};
    std::vector<std::thread> openers;
    for (int t = 0; t < 4; ++t)
      openers.emplace_back([&] {
        while (!done) {
          std::unique_ptr<rio_dir> own(tree->OpenDir(W(".").c_str()));
          EXPECT_NE(own, nullptr);
          if (own) {
            EXPECT_EQ(TreeListing(*own).front(), "/:128");
          }
        }
      });
    // An opening that fails leaves its error in the shared tree's slot,
    // and the listing after it clears it.
    for (int i = 0; i < 200; ++i) {
      EXPECT_EQ(tree->OpenDir(W("sdq:/").c_str()), nullptr);
      EXPECT_EQ(tree->GetError().GetCode(), File::kNotFound);
      EXPECT_EQ(TreeListing(*tree).front(), "/:128");
    }
    done = true;
    for (std::thread& opener : openers) opener.join();
  }));
}

// Tables of paths; in a child, as they make the tree.
TEST_F(UnixTreeTest, PathsSpecialDirectoriesAndComparisons) {
  const std::string usb = s_usb->Device(), card = s_card->Device();
  EXPECT_TRUE(InTreeChild([&] {
    UnixDevices::InstallDeviceMaps(TreeMachine(usb, card));
    InstallTreeShares();
    struct FullPath {
      const char* path;
      bool full;
    };
    for (const FullPath& c : std::vector<FullPath>{{"", false},
                                                  {"relative/dir", false},
                                                  {"./x", false},
                                                  {"/", true},
                                                  {"/etc", true},
                                                  {"smb://host/share", true},
                                                  {"nfs://host/export", true},
                                                  {"sdz1:/", true},
                                                  {"sdz1:/photos", true},
                                                  {"sdz1:", false},
                                                  {"sdz1", false},
                                                  {"sda1:/", false},
                                                  {"ftp://host", false}})
      EXPECT_EQ(UnixMountManager::IsFullPath(W(c.path).c_str()), c.full) << c.path;
    EXPECT_FALSE(UnixMountManager::IsFullPath(nullptr));

    // The local root's directories, with repeated and trailing "/".
    LocalRoot* local = nullptr;
    UnixMountManager::Instance().WithEntry(0, [&](EntryPoint* e) { local = dynamic_cast<LocalRoot*>(e); });
    ASSERT_NE(local, nullptr);
    struct Local {
      const char* path;
      const char* native;
    };
    for (const Local& c : std::vector<Local>{{"/", "/"},
                                            {"///", "/"},
                                            {"/etc", "/etc"},
                                            {"/etc///", "/etc"},
                                            {"//etc//", "//etc"},
                                            {"/var/lib/", "/var/lib"}}) {
      std::unique_ptr<rio_dir> dir(local->GetDir(W(c.path).c_str()));
      ASSERT_NE(dynamic_cast<RootDir*>(dir.get()), nullptr) << c.path;
      EXPECT_EQ(static_cast<RootDir&>(*dir).Path(), c.native) << c.path;
    }
    const unsigned short unpaired[] = {'/', 0xD800, 0};
    EXPECT_EQ(local->GetDir(unpaired), nullptr);

    // ".." on "/" is the tree's root; elsewhere the parent directory.
    rio_dir* tree = GUIFiles();
    std::unique_ptr<rio_dir> slash(tree->OpenDir(W("/").c_str()));
    ASSERT_NE(dynamic_cast<RootDir*>(slash.get()), nullptr);
    std::unique_ptr<rio_dir> up(slash->OpenDir(W("..").c_str()));
    auto* container = dynamic_cast<ContainerDir*>(up.get());
    ASSERT_NE(container, nullptr);
    EXPECT_EQ(container->Manager(), &UnixMountManager::Instance());
    EXPECT_EQ(TreeListing(*up).front(), "/:128");
    std::unique_ptr<rio_dir> etc(slash->OpenDir(W("etc").c_str()));
    std::unique_ptr<rio_dir> etcUp(etc->OpenDir(W("..").c_str()));
    ASSERT_NE(dynamic_cast<RootDir*>(etcUp.get()), nullptr);
    EXPECT_EQ(static_cast<RootDir&>(*etcUp).Path(), "/");
    // "." is the directory itself, on "/" as anywhere (never the tree's root).
    for (rio_dir* here : {slash.get(), etc.get()}) {
      std::unique_ptr<rio_dir> same(here->OpenDir(W(".").c_str()));
      ASSERT_NE(dynamic_cast<RootDir*>(same.get()), nullptr);
      EXPECT_EQ(static_cast<RootDir&>(*same).Path(), static_cast<RootDir&>(*here).Path());
      EXPECT_EQ(here->CompareDir(same.get()), DIR_COMPARE_SAME);
      EXPECT_FALSE(here->IsErrorPending());
    }
    // A full path from a local directory opens in the tree.
    std::unique_ptr<rio_dir> device(etc->OpenDir(W("sdz1:/photos").c_str()));
    EXPECT_NE(dynamic_cast<MountedDir*>(device.get()), nullptr);
    EXPECT_EQ(A(device->FullPath()), "sdz1:/photos/");

    // Comparisons of local directories and of the containers with them.
    std::unique_ptr<rio_dir> network(tree->OpenSpecialDir(kFileTypeNetworkContainer));
    posix_dir plain("/etc");
    struct Compare {
      i_dir* a;
      i_dir* b;
      dir_compare expected;
      const char* what;
    };
    for (const Compare& c : std::vector<Compare>{{slash.get(), etc.get(), DIR_COMPARE_INSIDE, "/ holds /etc"},
                                                 {etc.get(), slash.get(), DIR_COMPARE_UNRELATED, "/etc and /"},
                                                 {slash.get(), etcUp.get(), DIR_COMPARE_SAME, "/ and /etc/.."},
                                                 {slash.get(), &plain, DIR_COMPARE_UNRELATED, "a plain posix_dir"},
                                                 {slash.get(), nullptr, DIR_COMPARE_UNRELATED, "null"},
                                                 {slash.get(), up.get(), DIR_COMPARE_UNRELATED, "the container"},
                                                 {network.get(), etc.get(), DIR_COMPARE_UNRELATED, "network, local"},
                                                 {up.get(), etc.get(), DIR_COMPARE_INSIDE, "root, local"},
                                                 {up.get(), network.get(), DIR_COMPARE_UNRELATED, "root, network"}})
      EXPECT_EQ(c.a->CompareDir(c.b), c.expected) << c.what;

    // Special directories, through the tree, a container and a mount.
    std::unique_ptr<rio_dir> top(tree->OpenDir(W("sdz1:/").c_str()));
    ASSERT_NE(top, nullptr);
    struct Special {
      unsigned int kind;
      const char* home;  // null: unset
      const char* path;  // null: refused
      unsigned int code;
    };
    for (const Special& c : std::vector<Special>{{143, nullptr, "/var/lib", 0},
                                                 {144, nullptr, nullptr, File::kOpenError},
                                                 {144, "relative/home", nullptr, File::kOpenError},
                                                 {145, nullptr, nullptr, File::kOpenError},
                                                 {145, "relative/home", nullptr, File::kOpenError},
                                                 {144, "/home/someone", "/home/someone", 0},
                                                 {145, "/root", "/root", 0},
                                                 {149, nullptr, "/tmp", 0},
                                                 {137, nullptr, nullptr, File::kUnsupported},
                                                 {150, nullptr, nullptr, File::kUnsupported}}) {
      if (c.home) setenv("HOME", c.home, 1);
      else unsetenv("HOME");
      for (rio_dir* asker : {tree, up.get(), top.get()}) {
        std::unique_ptr<rio_dir> dir(asker->OpenSpecialDir(static_cast<file_type>(c.kind)));
        EXPECT_EQ(asker->GetError().GetCode(), c.code) << c.kind;
        if (!c.path) {
          EXPECT_EQ(dir, nullptr) << c.kind;
          continue;
        }
        auto* special = dynamic_cast<posix_dir*>(dir.get());
        ASSERT_NE(special, nullptr) << c.kind;
        EXPECT_EQ(special->Path(), c.path) << c.kind;
      }
    }
    for (const unsigned int kind : {138u, 139u}) {
      std::unique_ptr<rio_dir> dir(tree->OpenSpecialDir(static_cast<file_type>(kind)));
      auto* special = dynamic_cast<ContainerDir*>(dir.get());
      ASSERT_NE(special, nullptr) << kind;
      EXPECT_EQ(static_cast<unsigned int>(special->Manager()->ContainerType()), kind);
    }
  }));
}

TEST(UnixTreePaths, TreeNamesUnderAMountBecomePathsUnderItsMountPoint) {
  const Common::WString point = W("/tmp/mnt_abcdef"), prefix = W("sdz1:");
  struct Case {
    const char* path;
    const char* expected;
  };
  for (const Case& c : std::vector<Case>{{"sdz1:", "sdz1:"},
                                         {"sdz1:/", "sdz1:/"},
                                         // The first name the rule takes: one character after "/".
                                         {"sdz1:/a", "/tmp/mnt_abcdef/a"},
                                         {"sdz1:/ab/c", "/tmp/mnt_abcdef/ab/c"},
                                         {"sdz1:ab", "sdz1:ab"},
                                         {"sdz2:/a", "sdz2:/a"},
                                         {"a", "a"},
                                         {"", ""}})
    EXPECT_EQ(GetMountedPath(W(c.path).c_str(), point, prefix), W(c.expected)) << c.path;
  EXPECT_EQ(GetMountedPath(W("sdz1:/a").c_str(), point, W("")), W("sdz1:/a"));
}

TEST(UnixTreeDevices, TheKindOfADeviceAndWhetherItIsRemovable) {
  auto maps = std::make_shared<TreeFixtureMaps>();
  maps->disks[1] = TreeRecord("sdb", "/dev/sdb", Interface::Usb, false);
  maps->disks[2] = TreeRecord("sdc", "/dev/sdc", Interface::Scsi, true);
  maps->disks[3] = TreeRecord("sda", "/dev/sda", Interface::Ata, false);
  maps->volumes[10] = TreeRecord("sdb1", "/dev/sdb1", Interface::Undetermined, false);
  maps->volumes[11] = TreeRecord("sdc1", "/dev/sdc1", Interface::Undetermined, false);
  maps->volumes[12] = TreeRecord("sda1", "/dev/sda1", Interface::Ata, false);
  maps->volumes[13] = TreeRecord("sdd1", "/dev/sdd1", Interface::Undetermined, false);  // no disk
  maps->parts = {{1, {10}}, {2, {11}}, {3, {12}}, {9, {13}}};  // disk 9 has no record
  UnixDevices::InstallDeviceMaps(maps);
  struct Case {
    VolumeRecord volume;
    bool removable;
  };
  for (const Case& c : std::vector<Case>{{maps->volumes[10], true},
                                         {maps->volumes[11], true},
                                         {maps->volumes[12], false},
                                         {maps->volumes[13], false},
                                         {TreeRecord("x", "/dev/x", Interface::Usb, false), true},
                                         {TreeRecord("y", "/dev/y", Interface::Ata, true), true}})
    EXPECT_EQ(IsDeviceRemovable(c.volume), c.removable) << c.volume.shortName;
  UnixDevices::InstallDeviceMaps(nullptr);

  ContainerDirManager owner(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
  struct Kind {
    bool removable, cdrom, floppy, safenook;
    unsigned int type;
    bool visible;
  };
  for (const Kind& k : std::vector<Kind>{{false, false, false, false, 131, true},
                                         {false, true, true, true, 131, false},
                                         {true, false, false, false, 130, true},
                                         {true, true, true, false, 133, true},
                                         {true, false, true, false, 129, true}}) {
    VolumeRecord r = TreeRecord("dev", "/dev/kestrom-fixture-dev", Interface::Undetermined, k.removable);
    r.cdrom = k.cdrom;
    r.floppy = k.floppy;
    r.safenook = k.safenook;
    auto* device = new RemovableDevice(&owner, r);
    EXPECT_EQ(static_cast<unsigned int>(device->GetType()), k.type);
    EXPECT_EQ(device->IsVisible(), k.visible);
    EXPECT_EQ(IsSafenook(r), k.safenook);
    EXPECT_EQ(A(device->GetName()), "dev");
    EXPECT_EQ(device->GetSize(), 0);
    // A device that cannot be opened has no new medium.
    EXPECT_FALSE(device->MediaChanged());
  }
}

// "umount" is looked up in PATH: the test's own records its arguments.
TEST(UnixTreeDevices, UnmountingWhatTheSystemMountedPassesTheDevicePathAsOneArgument) {
  Testing::TempDir temp;
  const std::string bin = temp.Join("bin"), out = temp.Join("args"), planted = temp.Join("X");
  ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
  {
    std::ofstream script(bin + "/umount");
    script << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " << Quote(out) << "\n";
  }
  ASSERT_EQ(chmod((bin + "/umount").c_str(), 0755), 0);
  const std::string hostile = temp.Join("dev x;$(touch " + planted + ")");
  EXPECT_EQ(FileUnixTest::InChild(
                [](const std::string& arg) {
                  const std::size_t cut = arg.find('\n');
                  setenv("PATH", (arg.substr(0, cut) + ":" + getenv("PATH")).c_str(), 1);
                  ContainerDirManager owner(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
                  VolumeRecord r = TreeRecord("sdz1", "/dev/kestrom-fixture-plain", Interface::Usb, true);
                  r.altDevicePath = arg.substr(cut + 1);
                  auto* device = new RemovableDevice(&owner, r);
                  if (!device->UnMountOS()) return 1;
                  // The dismount request takes the same way.
                  ioctl_argument dismount{kIoctlMountDismount};
                  device->IOCTL(dismount);
                  return 0;
                },
                bin + "\n" + hostile),
            0);
  EXPECT_EQ(Capture("cat " + Quote(out)), "1\n" + hostile);
  EXPECT_NE(access(planted.c_str(), F_OK), 0);
  // A path that umount would read as an option ("-a": everything) is not
  // passed on at all.
  ASSERT_EQ(unlink(out.c_str()), 0);
  EXPECT_EQ(FileUnixTest::InChild(
                [](const std::string& arg) {
                  setenv("PATH", (arg + ":" + getenv("PATH")).c_str(), 1);
                  ContainerDirManager owner(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
                  VolumeRecord r = TreeRecord("sdz1", "-a", Interface::Usb, true);
                  return (new RemovableDevice(&owner, r))->UnMountOS() ? 0 : 1;
                },
                bin),
            0);
  EXPECT_NE(access(out.c_str(), F_OK), 0);
}

TEST_F(UnixTreeTest, ADeviceMountsOnFirstUseAndWhatIsWrittenThroughTheTreeStays) {
  const std::string usb = s_usb->Device(), card = s_card->Device(), tree = s_usb->Tree();
  EXPECT_TRUE(InTreeChild([&] {
    UnixDevices::InstallDeviceMaps(TreeMachine(usb, card));
    std::unique_ptr<rio_dir> root(GUIFiles()->OpenDir(W(".").c_str()));
    std::unique_ptr<rio_dir> top(root->OpenDir(W("sdz1:/").c_str()));
    ASSERT_NE(top, nullptr);
    const std::string point = TreeMountPoint(top.get());
    ASSERT_FALSE(point.empty());
    EXPECT_FALSE(MountedAt(point));
    // The mount point is private to the process's owner.
    struct stat info {};
    ASSERT_EQ(lstat(point.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    auto lines = [](const std::string& text) {
      std::istringstream in(text);
      std::vector<std::string> out;
      for (std::string line; std::getline(in, line);) out.push_back(line);
      std::sort(out.begin(), out.end());
      return out;
    };
    const std::vector<std::string> listed = TreeNames(*top);
    EXPECT_EQ(Capture("findmnt -n -o SOURCE --mountpoint " + Quote(point)), usb);
    EXPECT_EQ(listed, lines(Capture("ls -A " + Quote(point))));
    // The tree the image was made from, and the folder mkfs adds.
    std::vector<std::string> made = lines(Capture("ls -A " + Quote(tree)));
    made.push_back("lost+found");
    std::sort(made.begin(), made.end());
    EXPECT_EQ(listed, made);

    // A file made by its full path through the tree.
    {
      std::unique_ptr<rio_file> file(root->Create(W("sdz1:/made.txt").c_str(), false, nullptr));
      ASSERT_NE(file, nullptr) << root->GetError().GetCode();
      unsigned long written = 0;
      file->Write("through the tree", 16, written);
      EXPECT_EQ(written, 16u);
      std::unique_ptr<rio_dir> photos(root->OpenDir(W("sdz1:/photos").c_str()));
      ASSERT_NE(photos, nullptr);
      EXPECT_EQ(TreeNames(*photos), (std::vector<std::string>{"a.jpg", "b.jpg"}));
    }
    top.reset();
    ASSERT_TRUE(WaitForMount(point, false));
    ASSERT_TRUE(WaitForDeviceReleased(usb));
    EXPECT_EQ(Capture("debugfs -R 'cat /made.txt' " + Quote(usb) + " 2>/dev/null"), "through the tree");
    EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Quote(usb) + " > /dev/null 2>&1"), 0);
  }));
}

// Full paths of the tree given to a directory inside one mount lead into
// another mount or the local files.
TEST_F(UnixTreeTest, FullPathsLeadOutOfAMountIntoAnotherAndToTheLocalFiles) {
  const std::string usb = s_usb->Device(), card = s_card->Device();
  EXPECT_TRUE(InTreeChild([&] {
    UnixDevices::InstallDeviceMaps(TreeMachine(usb, card));
    std::unique_ptr<rio_dir> root(GUIFiles()->OpenDir(W(".").c_str()));
    std::unique_ptr<rio_dir> photos(root->OpenDir(W("sdz1:/photos").c_str()));
    ASSERT_NE(photos, nullptr);
    std::string usbPoint, cardPoint;
    {
      std::unique_ptr<ri_file> notes(photos->OpenI(W("sdy:/notes.txt").c_str(), false));
      ASSERT_NE(notes, nullptr) << photos->GetError().GetCode();
      char text[8] = {};
      unsigned long read = 0;
      notes->Read(text, sizeof text, read);
      EXPECT_EQ(std::string(text, read), "notes");
      std::unique_ptr<rio_file> made(photos->Create(W("sdy:/from-sdz1.txt").c_str(), false, nullptr));
      ASSERT_NE(made, nullptr);
      unsigned long written = 0;
      made->Write("across", 6, written);
      std::unique_ptr<rio_file> local(photos->OpenIO(W("sdy:/photos/b.jpg").c_str(), false));
      EXPECT_NE(local, nullptr) << std::hex << photos->GetError().GetCode();
      std::unique_ptr<ro_file> out(photos->OpenO(W("sdz1:/photos/a.jpg").c_str(), false));
      EXPECT_NE(out, nullptr);
      // And from the tree's root.
      std::unique_ptr<ri_file> fromRoot(root->OpenI(W("sdz1:/notes.txt").c_str(), true));
      ASSERT_NE(fromRoot, nullptr);
      read = 0;
      fromRoot->Read(text, sizeof text, read);
      EXPECT_EQ(std::string(text, read), "notes");
      std::unique_ptr<rio_file> both(root->OpenIO(W("sdz1:/photos/b.jpg").c_str(), true));
      EXPECT_NE(both, nullptr);
      EXPECT_EQ(root->OpenI(W("sdz1:/missing").c_str(), true), nullptr);
      EXPECT_EQ(root->GetError().GetCode(), File::kNotFound);
      // Directories made by full path through the tree's root.
      root->CreateDir(W("sdz1:/made-dir").c_str(), nullptr);
      EXPECT_FALSE(root->IsErrorPending());
      root->CreateDir(W("plain-name").c_str(), nullptr);
      EXPECT_EQ(root->GetError().GetCode(), File::kUnsupported);
      std::unique_ptr<rio_dir> cardTop(root->OpenDir(W("sdy:/").c_str()));
      cardPoint = TreeMountPoint(cardTop.get());
      usbPoint = TreeMountPoint(photos.get());
      EXPECT_TRUE(MountedAt(cardPoint));
    }
    // A local path from inside a mount is a local directory of the tree, and
    // an iterator from elsewhere opens by its name as a full path.
    std::unique_ptr<rio_dir> etc(photos->OpenDir(W("/etc").c_str()));
    ASSERT_NE(dynamic_cast<RootDir*>(etc.get()), nullptr);
    EXPECT_EQ(static_cast<RootDir&>(*etc).Path(), "/etc");
    posix_dir::self_iterator slash("/");
    std::unique_ptr<rio_dir> top(root->OpenDir(&slash));
    ASSERT_NE(dynamic_cast<RootDir*>(top.get()), nullptr);
    EXPECT_EQ(static_cast<RootDir&>(*top).Path(), "/");

    photos.reset();
    ASSERT_TRUE(WaitForMount(usbPoint, false));
    ASSERT_TRUE(WaitForMount(cardPoint, false));
    ASSERT_TRUE(WaitForDeviceReleased(usb));
    ASSERT_TRUE(WaitForDeviceReleased(card));
    EXPECT_EQ(Capture("debugfs -R 'cat /from-sdz1.txt' " + Quote(card) + " 2>/dev/null"), "across");
    EXPECT_NE(Capture("debugfs -R 'stat /made-dir' " + Quote(usb) + " 2>/dev/null").find("Type: directory"),
              std::string::npos);
    for (const std::string& device : {usb, card})
      EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Quote(device) + " > /dev/null 2>&1"), 0) << device;
  }));
}

TEST_F(UnixTreeTest, ReleasingADiskDismountsOnlyTheDevicesOnItsPartitions) {
  const std::string usb = s_usb->Device(), card = s_card->Device();
  EXPECT_TRUE(InTreeChild([&] {
    auto maps = TreeMachine(usb, card);
    UnixDevices::InstallDeviceMaps(maps);
    rio_dir* tree = GUIFiles();
    std::unique_ptr<rio_dir> usbTop(tree->OpenDir(W("sdz1:/").c_str()));
    std::unique_ptr<rio_dir> cardTop(tree->OpenDir(W("sdy:/").c_str()));
    ASSERT_TRUE(usbTop && cardTop);
    EXPECT_EQ(cardTop->DriveType(), kFileTypeRemovableDrive);
    const std::string usbPoint = TreeMountPoint(usbTop.get()), cardPoint = TreeMountPoint(cardTop.get());
    auto mountBoth = [&] {
      // Listings hold a use, so the delayed unmount leaves both mounted.
      return std::make_pair(std::unique_ptr<i_dir::iterator>(usbTop->GetIterator()),
                            std::unique_ptr<i_dir::iterator>(cardTop->GetIterator()));
    };
    {
      auto held = mountBoth();
      ASSERT_TRUE(MountedAt(usbPoint) && MountedAt(cardPoint));
      ASSERT_NE(maps->release, nullptr);
      maps->release(1);  // the USB disk, as the device maps call it
      EXPECT_FALSE(MountedAt(usbPoint));
      EXPECT_TRUE(MountedAt(cardPoint));
      // The card reader's own disk has no partitions of its own here: an
      // unknown disk dismounts nothing.
      UnixMountManager::Instance().ReleaseResources(77);
      EXPECT_TRUE(MountedAt(cardPoint));
    }
    {
      auto held = mountBoth();
      ASSERT_TRUE(MountedAt(usbPoint) && MountedAt(cardPoint));
      UnixMountManager::Instance().ReleaseResources(0);
      EXPECT_FALSE(MountedAt(usbPoint));
      EXPECT_FALSE(MountedAt(cardPoint));
    }
  }));
}

TEST_F(UnixTreeTest, ADroppedDeviceLivesWhileSomethingOpenedInItDoes) {
  const std::string usb = s_usb->Device(), card = s_card->Device();
  EXPECT_TRUE(InTreeChild([&] {
    auto maps = TreeMachine(usb, card);
    UnixDevices::InstallDeviceMaps(maps);
    rio_dir* tree = GUIFiles();
    std::unique_ptr<rio_dir> cardTop(tree->OpenDir(W("sdy:/").c_str()));
    std::unique_ptr<rio_dir> floppy(tree->OpenDir(W("fd0:/").c_str()));
    ASSERT_TRUE(cardTop && floppy);
    const std::string point = TreeMountPoint(cardTop.get()), floppyPoint = TreeMountPoint(floppy.get());
    floppy.reset();
    std::unique_ptr<i_dir::iterator> it(cardTop->GetIterator());
    ASSERT_TRUE(it && !it->IsErrorPending());
    ASSERT_TRUE(MountedAt(point));

    maps->disks.erase(2);  // the card reader
    maps->disks.erase(4);  // the floppy drive
    maps->refresh(nullptr, nullptr);
    const std::vector<std::string> now = {"/:128", "sr0:133", "sdz1:131", "Network:139"};
    EXPECT_EQ(TreeListing(*tree), now);
    // Nothing was open on the floppy drive: it went at once.
    EXPECT_NE(access(floppyPoint.c_str(), F_OK), 0);
    EXPECT_EQ(UnixMountManager::Instance().RetiredCount(), 1u);
    EXPECT_EQ(tree->OpenDir(W("sdy:/").c_str()), nullptr);
    // What was opened in the card goes on working.
    EXPECT_NE(it->FileName(), nullptr);
    std::unique_ptr<ri_file> notes(cardTop->OpenI(W("notes.txt").c_str(), false));
    ASSERT_NE(notes, nullptr);
    char text[8] = {};
    unsigned long read = 0;
    notes->Read(text, sizeof text, read);
    EXPECT_EQ(std::string(text, read), "notes");
    EXPECT_TRUE(MountedAt(point));
    notes.reset();
    it.reset();
    EXPECT_EQ(UnixMountManager::Instance().RetiredCount(), 1u);
    // The last one takes the entry, its mount and its mount point along.
    cardTop.reset();
    EXPECT_EQ(UnixMountManager::Instance().RetiredCount(), 0u);
    EXPECT_FALSE(MountedAt(point));
    EXPECT_NE(access(point.c_str(), F_OK), 0);
  }));
}

TEST_F(UnixTreeTest, AMountPointIsUsedOnlyWhileItIsOurOwnPrivateDirectory) {
  const std::string usb = s_usb->Device();
  EXPECT_TRUE(InMountNamespace([&] {
    Testing::TempDir temp;
    const std::string target = temp.Join("target");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ContainerDirManager owner(FILE_TYPE_DRIVES_ROOT, nullptr, nullptr);
    VolumeRecord r = TreeRecord("sdz1", usb, Interface::Usb, false);
    r.fsType = "ext4";
    auto* device = new RemovableDevice(&owner, r);
    const std::string first = device->GetMountPoint();

    // A link planted where the mount point was: nothing is mounted anywhere.
    ASSERT_EQ(rmdir(first.c_str()), 0);
    ASSERT_EQ(symlink(target.c_str(), first.c_str()), 0);
    EXPECT_FALSE(device->IncUseCount());
    EXPECT_EQ(device->GetError().GetCode(), File::kNotReady);
    EXPECT_FALSE(MountedAt(target));
    EXPECT_EQ(Capture("ls -A " + Quote(target)), "");
    // A directory of another mode is refused too.
    ASSERT_EQ(unlink(first.c_str()), 0);
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(chmod(first.c_str(), 0755), 0);
    EXPECT_FALSE(device->IncUseCount());
    EXPECT_EQ(device->GetError().GetCode(), File::kNotReady);
    EXPECT_FALSE(MountedAt(first));

    // A missing one is made anew under a name of its own.
    ASSERT_EQ(rmdir(first.c_str()), 0);
    ASSERT_TRUE(device->IncUseCount());
    const std::string second = device->GetMountPoint();
    EXPECT_NE(second, first);
    EXPECT_EQ(Capture("findmnt -n -o SOURCE --mountpoint " + Quote(second)), usb);
    struct stat info {};
    ASSERT_EQ(lstat(second.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    device->DecUseCount();
    EXPECT_TRUE(WaitForMount(second, false));
  }));
}

}  // namespace
