// Where the volume behind a directory or a path lies: through the holder the
// model knows, or through the platform's volume and its locations; the
// choice of one member of a mirror; the errors on each way.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "fdisk/bridge.h"
#include "fdisk/commit.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/plain_computer.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_location.h"
#include "file/dir_ioctl.h"
#include "file/unix/posix_dir.h"
#include "linex/md.h"
#include "testing/classic_computer.h"
#include "testing/classic_disk.h"
#include "testing/temp_dir.h"

namespace vol_location_test {

// An image disk with a platform disk number.
class NumberedDisk : public Testing::ClassicImageDisk {
 public:
  NumberedDisk(const std::string& path, unsigned int index) : ClassicImageDisk(path), m_index(index) {}
  unsigned int GetIndex() const override { return m_index; }

 private:
  unsigned int m_index;
};

// What the platform tells of one volume.
struct Volume {
  std::vector<vol_location> locations;
  unsigned int scheme = 0;
  Common::Error locationsError;
  unsigned int diskId = 0;
  unsigned long long begin = 0;
  unsigned long long size = 0;
};

class PlatformHandler : public vol_handler {
 public:
  PlatformHandler(unsigned int index, const Volume& volume) : vol_handler(0), m_index(index), m_volume(volume) {}
  unsigned int GetIndex() const override { return m_index; }
  unsigned int GetDiskId() const override { return m_volume.diskId; }
  unsigned long long GetDiskBegin() const override { return m_volume.begin; }
  unsigned long long VolGetSize() const override { return m_volume.size; }
  Common::Error VolGetLocations(const vol_location*& locations, unsigned int& count,
                                Fdisk::PS::Type& type) const override {
    locations = m_volume.locations.data();
    count = static_cast<unsigned int>(m_volume.locations.size());
    type = static_cast<Fdisk::PS::Type>(m_volume.scheme);
    return m_volume.locationsError;
  }

 private:
  unsigned int m_index;
  Volume m_volume;
};

// The local machine over image disks (platform numbers 1 up, BIOS numbers
// 0x80 up), whose platform maps devices to volume indexes.
class LocalMachine : public local_computer {
 public:
  explicit LocalMachine(const std::vector<std::string>& images) : m_images(images) {
    da_computer::Construct();
    SetLocalComputer(this);
    for (std::size_t i = 0; i < images.size(); ++i) {
      auto* disk = new NumberedDisk(images[i], static_cast<unsigned int>(i + 1));
      disk->SetBiosNumber(static_cast<unsigned char>(0x80 + i));
      AddDisk(disk);
      LoadDiskPs(disk);
    }
    (void)TreeOperation(this, false, nullptr, tree_operation_plain);
  }
  ~LocalMachine() override { GetLoadedComputers().Remove(this); }

  Common::Error PlatformCleanup() override { return Common::Error(); }
  void StopNotifications() override {}

  Common::Error SbGetVolIndexByDir(unsigned int major, unsigned int minor, const unsigned short* path,
                                   unsigned int& index) override {
    ++indexQueries;
    lastPath = path ? Common::WStringToUtf8(path) : std::string();
    index = 0;
    if (indexError.Failed()) return indexError;
    auto it = devices.find({major, minor});
    if (it != devices.end()) index = it->second;
    return Common::Error();
  }
  Common::Error SbOpenVolume(unsigned int index, vol_handler*& handler) override {
    ++opens;
    handler = nullptr;
    if (openError.Failed()) return openError;
    auto it = volumes.find(index);
    if (it != volumes.end()) handler = new PlatformHandler(index, it->second);
    return Common::Error();
  }
  Common::Error SbOpenDisk(unsigned int index, stddisk*& disk) override {
    disk = index >= 1 && index <= m_images.size() ? new NumberedDisk(m_images[index - 1], index) : nullptr;
    return Common::Error();
  }

  NumberedDisk* Disk(unsigned int n) { return static_cast<NumberedDisk*>(GetDisks().GetByOrdinal(n)); }

  std::map<std::pair<unsigned int, unsigned int>, unsigned int> devices;
  std::map<unsigned int, Volume> volumes;
  Common::Error indexError;
  Common::Error openError;
  unsigned int indexQueries = 0;
  unsigned int opens = 0;
  std::string lastPath;

 private:
  std::vector<std::string> m_images;
};

// A directory whose "GSYP" answer the test chooses.
class ScriptedDir : public file_object {
 public:
  void IOCTL(ioctl_argument& request) override {
    ++requests;
    if (request.code != kIoctlGetSystemPartition) return file_object::IOCTL(request);
    if (failure.Failed()) {
      SetError(failure);
      return;
    }
    auto& reply = static_cast<ioctl_get_system_partition&>(request);
    reply.partition_id = partitionId;
    reply.path = path.c_str();
    reply.device_major = major;
    reply.device_minor = minor;
  }

  Common::Error failure;
  unsigned int partitionId = 0;
  Common::WString path = Common::ToWString(u"/mnt/data/");
  unsigned int major = 0;
  unsigned int minor = 0;
  unsigned int requests = 0;
};

bool g_ldmMirror = false;
Common::Error LdmMirror(const holder*, bool& mirror) {
  mirror = g_ldmMirror;
  return Common::Error();
}

std::pair<unsigned int, unsigned int> DeviceOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {major(st.st_dev), minor(st.st_dev)};
}

std::vector<holder*> Partitions(stddisk* disk) {
  std::vector<holder*> out;
  ForEachTreeHolder(disk, nullptr, [&](holder* h) {
    if (h->IsPartition()) out.push_back(h);
  });
  return out;
}

class VolLocation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk"}), "");
    first = Make("first.img", "label: dos\\nstart=2048, size=8192, type=83\\nstart=10240, size=8192, type=7\\n");
    second = Make("second.img", "label: dos\\nstart=4096, size=8192, type=fd\\n");
    saved = GetBridgeServices();
    BridgeServices services;
    services.IsLdmMirror = &LdmMirror;
    SetBridgeServices(services);
    g_ldmMirror = false;
  }
  void TearDown() override { RestoreBridgeServices(saved); }

  std::string Make(const std::string& name, const std::string& script) {
    const std::string path = dir.Join(name);
    const std::string cmd =
        "truncate -s 16M '" + path + "' && printf '" + script + "' | sfdisk -q '" + path + "' >/dev/null 2>&1";
    EXPECT_EQ(Testing::RunShell(cmd), 0) << cmd;
    return path;
  }

  Testing::TempDir dir;
  std::string first;
  std::string second;
  BridgeServices saved;
};

TEST(WordStrings, CopyAndLength) {
  const Common::WString six = Common::ToWString(u"abcdef");
  unsigned short buffer[8];
  for (unsigned short& u : buffer) u = 0xAAAA;
  CopyWordStrN(buffer, six.c_str(), 3);
  EXPECT_EQ(Common::WString(buffer), Common::ToWString(u"abc"));
  EXPECT_EQ(buffer[4], 0xAAAA);  // nothing written past the terminator
  CopyWordStrN(buffer, six.c_str(), 7);
  EXPECT_EQ(Common::WString(buffer), six);
  buffer[0] = 'x';
  CopyWordStrN(buffer, nullptr, 5);
  EXPECT_EQ(buffer[0], 0);
  CopyWordStrN(nullptr, six.c_str(), 3);
  EXPECT_EQ(GetWordStrLen(six.c_str()), 6u);
  EXPECT_EQ(GetWordStrLen(nullptr), 0u);
  EXPECT_EQ(GetWordStrLen(buffer), 0u);
}

TEST_F(VolLocation, LocationsOfAKnownPartition) {
  LocalMachine machine({first, second});
  holder* ntfs = Partitions(machine.Disk(1))[1];
  ScriptedDir d;
  d.partitionId = ntfs->GetId();
  vol_location* locations = nullptr;
  unsigned int count = 0;
  unsigned char type = 0xFF;
  ASSERT_FALSE(GetVolLocationsByDir(&d, locations, count, type).Failed());
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(locations[0].diskId, machine.Disk(1)->GetDiskId());
  EXPECT_EQ(locations[0].first, 10240u);
  EXPECT_EQ(locations[0].count, 8192u);
  EXPECT_EQ(type, static_cast<unsigned char>(machine.Disk(1)->GetUnsupPartStruc()));
  delete[] locations;
  EXPECT_EQ(machine.opens, 0u);
}

TEST_F(VolLocation, UnknownPartitionLeavesNothingBehind) {
  LocalMachine machine({first});
  ScriptedDir d;
  d.partitionId = 0xFFFFFFF1u;  // no such holder
  vol_location stale;
  vol_location* locations = &stale;
  unsigned int count = 9;
  unsigned char type = 0xFF;
  Common::Error e = GetVolLocationsByDir(&d, locations, count, type);
  EXPECT_EQ(e.GetCode(), ClassicError::kVolLocReal);
  EXPECT_EQ(locations, nullptr);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(type, 0u);
}

TEST_F(VolLocation, DirectoryErrors) {
  LocalMachine machine({first, second});
  vol_location* locations = nullptr;
  unsigned int count = 0;
  unsigned char type = 0;
  EXPECT_EQ(GetVolLocationsByDir(nullptr, locations, count, type).GetCode(), ClassicError::kVolLocNoDir);

  // The directory's own failure comes attached, and leaves the directory clear.
  ScriptedDir refusing;
  refusing.failure = Common::Error(COMMON_LOCATION, 0x4000E, "refused");
  Common::Error e = GetVolLocationsByDir(&refusing, locations, count, type);
  EXPECT_EQ(e.GetCode(), ClassicError::kVolLocSysPath);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x4000Eu);
  EXPECT_FALSE(refusing.IsErrorPending());
  EXPECT_EQ(GetHolderByDir(&refusing), nullptr);
  EXPECT_EQ(GetHolderByDir(nullptr), nullptr);

  // The platform's way, each step failing in turn.
  ScriptedDir d;
  d.major = 8;
  d.minor = 3;
  EXPECT_EQ(GetVolLocationsByDir(&d, locations, count, type).GetCode(), ClassicError::kVolLocVolIndex);
  machine.indexError = Common::Error(COMMON_LOCATION, 0x590001, "no index");
  e = GetVolLocationsByDir(&d, locations, count, type);
  EXPECT_EQ(e.GetCode(), ClassicError::kVolLocVolIndex);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x590001u);
  machine.indexError = Common::Error();
  machine.devices[{8, 3}] = 4;
  EXPECT_EQ(GetVolLocationsByDir(&d, locations, count, type).GetCode(), ClassicError::kVolLocOpenVol);
  machine.openError = Common::Error(COMMON_LOCATION, 0x590002, "no volume");
  e = GetVolLocationsByDir(&d, locations, count, type);
  EXPECT_EQ(e.GetCode(), ClassicError::kVolLocOpenVol);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x590002u);
  machine.openError = Common::Error();
  machine.volumes[4].locationsError = Common::Error(COMMON_LOCATION, 0x590003, "no locations");
  e = GetVolLocationsByDir(&d, locations, count, type);
  EXPECT_EQ(e.GetCode(), ClassicError::kVolLocReal);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x590003u);
  machine.volumes[4].locationsError = Common::Error();
  EXPECT_EQ(GetVolLocationsByDir(&d, locations, count, type).GetCode(), ClassicError::kVolLocReal);  // none
  EXPECT_EQ(locations, nullptr);
}

TEST_F(VolLocation, PlatformVolumeOfTheRealDirectory) {
  LocalMachine machine({first, second});
  // The local directory answers with its real device.
  machine.devices[DeviceOf(dir.Path())] = 6;
  Volume raid;
  raid.locations = {vol_location{0, 2, 4096, 8192}, vol_location{0, 1, 2048, 8192}};
  raid.scheme = 32;
  machine.volumes[6] = raid;
  posix_dir local(dir.Path());
  vol_location* locations = nullptr;
  unsigned int count = 0;
  unsigned char type = 0;
  ASSERT_FALSE(GetVolLocationsByDir(&local, locations, count, type).Failed());
  ASSERT_EQ(count, 2u);
  // Disk ids filled in from the platform numbers.
  EXPECT_EQ(locations[0].diskId, machine.Disk(2)->GetDiskId());
  EXPECT_EQ(locations[1].diskId, machine.Disk(1)->GetDiskId());
  EXPECT_EQ(locations[0].first, 4096u);
  EXPECT_EQ(type, 0xFD);
  EXPECT_EQ(machine.lastPath.rfind(dir.Path(), 0), 0u) << machine.lastPath;
  delete[] locations;

  machine.volumes[6].scheme = 64;
  ASSERT_FALSE(GetVolLocationsByDir(&local, locations, count, type).Failed());
  EXPECT_EQ(type, 0x8E);
  delete[] locations;
}

TEST_F(VolLocation, ActivatableThroughTheHolderWithoutThePlatformVolume) {
  LocalMachine machine({first, second});
  holder* ntfs = Partitions(machine.Disk(1))[1];
  ntfs->SetVolHandler(new PlatformHandler(7, Volume{}));
  machine.devices[DeviceOf(dir.Path())] = 7;
  posix_dir local(dir.Path());
  EXPECT_EQ(GetHolderByDir(&local), ntfs);
  ScriptedDir byId;
  byId.partitionId = ntfs->GetId();
  EXPECT_EQ(GetHolderByDir(&byId), ntfs);
  vol_phys_location out;
  ASSERT_FALSE(GetVolActivatablePhysLocation(&local, out).Failed());
  EXPECT_EQ(out.disk, machine.Disk(1));
  EXPECT_EQ(out.first, 10240u);
  EXPECT_EQ(out.count, 8192u);
  EXPECT_EQ(machine.opens, 0u);
}

TEST_F(VolLocation, MirrorBootsFromTheLowerBiosNumber) {
  bool md = false;
  if (LinuxEx::IsMDMirror(dir.Path().c_str(), md).IsSuccess() && md) GTEST_SKIP() << "the test folder is on a mirror";
  LocalMachine machine({first, second});
  machine.devices[DeviceOf(dir.Path())] = 9;
  Volume mirror;
  // Listed with the second BIOS disk first.
  mirror.locations = {vol_location{0, 2, 4096, 8192}, vol_location{0, 1, 2048, 8192}};
  machine.volumes[9] = mirror;
  posix_dir local(dir.Path());
  vol_phys_location out;
  out.disk = machine.Disk(2);
  // The directory is on no software RAID here and no dynamic mirror says so.
  EXPECT_EQ(GetVolActivatablePhysLocation(&local, out).GetCode(), ClassicError::kVolLocNotActivatable);
  EXPECT_EQ(out.disk, nullptr);

  g_ldmMirror = true;
  ASSERT_FALSE(GetVolActivatablePhysLocation(&local, out).Failed());
  EXPECT_EQ(out.disk, machine.Disk(1));
  EXPECT_EQ(out.first, 2048u);

  // The lower BIOS number wins wherever it is listed.
  machine.Disk(1)->SetBiosNumber(0x82);
  ASSERT_FALSE(GetVolActivatablePhysLocation(&local, out).Failed());
  EXPECT_EQ(out.disk, machine.Disk(2));
  EXPECT_EQ(out.first, 4096u);

  // No member on a disk the model knows.
  const vol_location nowhere[] = {{0, 5, 1, 1}, {0, 6, 1, 1}};
  EXPECT_EQ(GetVolPhysLocationByVolLocs(&machine, nullptr, nowhere, 2, Common::ToWString(u"/").c_str(), out).GetCode(),
            ClassicError::kVolLocComputer);
  EXPECT_EQ(GetVolPhysLocationByVolLocs(&machine, nullptr, nowhere, 0, nullptr, out).GetCode(),
            ClassicError::kVolLocReal);
}

TEST_F(VolLocation, SeveralDisksNeedTheLocalMachine) {
  const vol_location two[] = {{0, 1, 2048, 8192}, {0, 2, 4096, 8192}};
  vol_phys_location out;
  g_ldmMirror = true;
  {
    Testing::ClassicTestComputer remote({first, second});
    EXPECT_EQ(
        GetVolPhysLocationByVolLocs(&remote, nullptr, two, 2, Common::ToWString(u"/").c_str(), out).GetCode(),
        ClassicError::kVolLocUnknownKind);
  }
  LocalMachine machine({first, second});
  // A path that cannot be examined cannot tell a mirror.
  const Common::WString missing = Common::Utf8ToWString(dir.Join("missing/dir"));
  Common::Error e = GetVolPhysLocationByVolLocs(&machine, nullptr, two, 2, missing.c_str(), out);
  EXPECT_EQ(e.GetCode(), ClassicError::kVolLocUnknownKind);
  EXPECT_TRUE(e.GetSuberror().Failed());
  // One location needs no question at all.
  ASSERT_FALSE(GetVolPhysLocationByVolLocs(&machine, nullptr, two + 1, 1, missing.c_str(), out).Failed());
  EXPECT_EQ(out.disk, machine.Disk(2));
}

TEST_F(VolLocation, SimplePathOfTheLocalMachine) {
  LocalMachine machine({first, second});
  const Common::WString path = Common::Utf8ToWString(dir.Path());
  vol_phys_location out;
  const Common::WString missing = Common::Utf8ToWString(dir.Join("missing"));
  EXPECT_EQ(GetSimpleVolPhysLocation(missing.c_str(), out).GetCode(), ClassicError::kVolPhysLocStat);
  EXPECT_EQ(GetSimpleVolPhysLocation(path.c_str(), out).GetCode(), ClassicError::kVolPhysLocNoIndex);
  machine.devices[DeviceOf(dir.Path())] = 3;
  EXPECT_EQ(GetSimpleVolPhysLocation(path.c_str(), out).GetCode(), ClassicError::kVolPhysLocNoVolume);
  Volume volume;
  volume.begin = 10240;
  volume.size = 8192;
  machine.volumes[3] = volume;
  EXPECT_EQ(GetSimpleVolPhysLocation(path.c_str(), out).GetCode(), ClassicError::kVolPhysLocNoDisk);
  machine.volumes[3].diskId = 2;
  ASSERT_FALSE(GetSimpleVolPhysLocation(path.c_str(), out).Failed());
  std::unique_ptr<stddisk> opened(out.disk);
  ASSERT_NE(opened, nullptr);
  EXPECT_EQ(opened->GetIndex(), 2u);
  EXPECT_EQ(out.first, 10240u);
  EXPECT_EQ(out.count, 8192u);
}

}  // namespace
