#include "products/kiv/cfg_os/mounted_devices.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/registry/hive_access.h"
#include "common/text.h"
#include "file/delegate.h"
#include "file/unix/posix_dir.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "testing/boot_model.h"
#include "testing/memory_hive.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace mounted_devices_test {

using Common::WString;
using Fdisk::NamedVars::FdiskNamedVarsVarT;
using Fdisk::NamedVars::Var;
using kiv::MountedDevicesEx;
using Testing::MemoryHiveKey;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

kiv::GUID G(const char* text) {
  kiv::GUID guid;
  EXPECT_TRUE(Common::Text2Guid(guid, text)) << text;
  return guid;
}

constexpr char kGuidC[] = "11111111-2222-3333-4444-555555555555";
constexpr char kGuidGpt[] = "AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE";
constexpr char kGuidAlias[] = "0F0F0F0F-1E1E-2D2D-3C3C-4B4B4B4B4B4B";
constexpr char kGuidOther[] = "99999999-8888-7777-6666-555555555555";

void PutBytes(MemoryHiveKey& key, const std::string& name, const std::string& data) {
  key.WriteBinaryEntry(W(name), reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<unsigned int>(data.size()), 3);
}

// A SYSTEM hive in memory opened through the engine's registry interface.
class MountedDevicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = std::make_shared<MemoryHiveKey>(W(""));
    m_previous = Fdisk::SetHiveOpener([this](ri_dir*, const WString&, bool, Common::Error&) {
      return std::shared_ptr<Fdisk::HiveKeyHandle>(m_root);
    });
  }
  void TearDown() override { Fdisk::SetHiveOpener(m_previous); }
  kiv::RegKeyPtr Open() { return Fdisk::CreateRegistryRaw(nullptr, W("system").c_str(), false); }
  // C: and its volume name carry the same data; D: a second partition; a
  // lower-case e: for a partition of a disk of 4096-byte sectors; a GPT
  // partition by its DMIO:ID value; a removable device.
  std::shared_ptr<MemoryHiveKey> Standard() {
    auto mounted = m_root->AddSubkey(W("MountedDevices"));
    PutBytes(*mounted, "\\DosDevices\\C:", kiv::GetMbrDeviceValue(0x12345678, 0x100000));
    PutBytes(*mounted, std::string("\\??\\Volume{") + kGuidC + "}", kiv::GetMbrDeviceValue(0x12345678, 0x100000));
    PutBytes(*mounted, "\\DosDevices\\D:", kiv::GetMbrDeviceValue(0x12345678, 0x6500000));
    PutBytes(*mounted, "\\dosdevices\\e:", kiv::GetMbrDeviceValue(0x4444, 256ull * 4096));
    PutBytes(*mounted, "\\DosDevices\\G:", kiv::GetDmIoGuidDeviceValue(G(kGuidGpt)));
    PutBytes(*mounted, "\\??\\Volume{" + std::string(kGuidOther) + "}", kiv::GetMbrDeviceValue(0x12345678, 0x100));
    // A volume name whose data is the GUID form (of the GPT partition).
    PutBytes(*mounted, std::string("\\??\\Volume{") + kGuidAlias + "}", kiv::GetDmIoGuidDeviceValue(G(kGuidGpt)));
    PutBytes(*mounted, "\\??\\STORAGE#RemovableMedia#7", "_\0?\0?\0_\0");
    mounted->WriteStringEntry(W("\\DosDevices\\Z:"), W("not bytes"), false);
    return mounted;
  }

  std::shared_ptr<MemoryHiveKey> m_root;
  Fdisk::HiveOpener m_previous;
};

TEST_F(MountedDevicesTest, ReadKeepsTheBinaryValuesInTheirOrderAndAppendsOnASecondRead) {
  Standard();
  kiv::RegKeyPtr system = Open();
  ASSERT_TRUE(system);
  MountedDevicesEx devices;
  ASSERT_TRUE(devices.Read(system.get()));
  ASSERT_EQ(devices.Entries().size(), 8u);  // Z: is a string: passed over
  EXPECT_EQ(N(devices.Entries().front().first), "\\DosDevices\\C:");
  EXPECT_EQ(N(devices.Entries().back().first), "\\??\\STORAGE#RemovableMedia#7");
  ASSERT_TRUE(devices.Read(system.get()));
  EXPECT_EQ(devices.Entries().size(), 16u);
}

TEST_F(MountedDevicesTest, AKeyWithoutBinaryValuesOrNoKeyAtAllReadsFalse) {
  kiv::RegKeyPtr system = Open();
  MountedDevicesEx none;
  Testing::RecordingTraceSink trace;
  EXPECT_FALSE(none.Read(system.get()));
  auto mounted = m_root->AddSubkey(W("MountedDevices"));
  mounted->WriteStringEntry(W("\\DosDevices\\C:"), W("text"), false);
  mounted->WriteIntEntry(W("\\DosDevices\\D:"), 7);
  system = Open();
  MountedDevicesEx strings;
  EXPECT_FALSE(strings.Read(system.get()));
  EXPECT_TRUE(strings.Entries().empty());
  bool notOpened = false, empty = false;
  for (const auto& e : trace.Events()) {
    notOpened |= e.text.find("MountedDevices key not opened") != std::string::npos;
    empty |= e.text.find("MountedDevices key is empty") != std::string::npos;
  }
  EXPECT_TRUE(notOpened);
  EXPECT_TRUE(empty);
  EXPECT_FALSE(MountedDevicesEx().Read(nullptr));
}

TEST_F(MountedDevicesTest, LookupModesPreferAFormWithoutFilteringTheOther) {
  Standard();
  kiv::RegKeyPtr system = Open();
  MountedDevicesEx devices;
  ASSERT_TRUE(devices.Read(system.get()));
  struct Case {
    unsigned signature;
    unsigned long long offset;
    unsigned mode;
    const char* name;  // nullptr: none
    const char* path;
  };
  const std::string volumeC = std::string("\\??\\Volume{") + kGuidC + "}";
  const std::string volumePathC = std::string("\\\\?\\Volume{") + kGuidC + "}\\";
  const std::string volumePathOther = std::string("\\\\?\\Volume{") + kGuidOther + "}\\";
  const std::vector<Case> cases = {
      {0x12345678, 0x100000, 0, "\\DosDevices\\C:", "C:\\"},
      {0x12345678, 0x100000, 1, "\\DosDevices\\C:", "C:\\"},
      {0x12345678, 0x100000, 2, volumeC.c_str(), volumePathC.c_str()},
      // Only a letter carries it: mode 2 answers it and keeps its drive path.
      {0x12345678, 0x6500000, 2, "\\DosDevices\\D:", ""},
      {0x12345678, 0x100, 1, nullptr, volumePathOther.c_str()},  // only a volume name carries it
      {0x12345678, 0x6500200, 0, nullptr, nullptr},               // same signature, other offset
      {0x4444, 256ull * 4096, 1, "\\dosdevices\\e:", "E:\\"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " mode " + std::to_string(c.mode));
    const auto found = devices.FindMbrVolume(c.signature, c.offset, c.mode);
    if (!c.path) {
      EXPECT_EQ(found, devices.Entries().end());
      continue;
    }
    ASSERT_NE(found, devices.Entries().end());
    if (c.name) {
      EXPECT_EQ(N(found->first), c.name);
    }
    const std::string path = *c.path ? c.path : "D:\\";
    EXPECT_EQ(N(MountedDevicesEx::GetRootDirName(*found, c.mode)), path);
  }
  // The volume name of C leads to the letter that shares its data.
  const auto byGuid = devices.FindVolumeByGuid(G(kGuidC), 1);
  ASSERT_NE(byGuid, devices.Entries().end());
  EXPECT_EQ(N(byGuid->first), "\\DosDevices\\C:");
  EXPECT_EQ(devices.FindVolumeByName(W(""), devices.Entries().begin()), devices.Entries().end());
  EXPECT_NE(devices.FindVolumeByName(W("\\DOSDEVICES\\c:"), devices.Entries().begin()), devices.Entries().end());
}

// A root key whose MountedDevices gives first a value that claims bytes
// and holds a number, then the values of the real key.
class BadValue : public Fdisk::RegValue {
 public:
  Var GetValue(bool) override { return Var(std::make_unique<FdiskNamedVarsVarT<int>>("BNR", 0, 5)); }
  bool SetValue(const Var&) override { return false; }
  WString GetName() const override { return W("\\DosDevices\\X:"); }
};

class BadFirstKey : public Fdisk::RegKey {
 public:
  explicit BadFirstKey(std::unique_ptr<Fdisk::RegKey> wrapped) : m_wrapped(std::move(wrapped)) {}
  class Values : public ValueIterator {
   public:
    explicit Values(std::unique_ptr<ValueIterator> wrapped) : m_wrapped(std::move(wrapped)) {}
    void Prev() override {}
    void Next() override {
      if (m_first)
        m_first = false;
      else
        m_wrapped->Next();
    }
    bool Valid() override { return m_first || m_wrapped->Valid(); }
    std::unique_ptr<Fdisk::RegValue> GetValue() override {
      if (m_first) return std::make_unique<BadValue>();
      return m_wrapped->GetValue();
    }
    std::unique_ptr<Fdisk::RegValue> GetValue() const override { return nullptr; }

   private:
    std::unique_ptr<ValueIterator> m_wrapped;
    bool m_first = true;
  };
  WString GetName() const override { return m_wrapped->GetName(); }
  std::unique_ptr<ValueIterator> GetValues() override { return std::make_unique<Values>(m_wrapped->GetValues()); }
  std::unique_ptr<KeyIterator> GetSubkeys() override { return m_wrapped->GetSubkeys(); }
  std::unique_ptr<Fdisk::RegValue> CreateValue(const unsigned short* name) override {
    return m_wrapped->CreateValue(name);
  }
  std::unique_ptr<Fdisk::RegValue> OpenValue(const unsigned short* name) override { return m_wrapped->OpenValue(name); }
  void DeleteValue(const unsigned short* name) override { m_wrapped->DeleteValue(name); }
  std::unique_ptr<RegKey> CreateSubkey(const unsigned short* name, unsigned int access) override {
    return m_wrapped->CreateSubkey(name, access);
  }
  std::unique_ptr<RegKey> OpenSubkey(const unsigned short* name) override {
    std::unique_ptr<RegKey> key = m_wrapped->OpenSubkey(name);
    return key ? std::make_unique<BadFirstKey>(std::move(key)) : nullptr;
  }
  void DeleteSubkey(const unsigned short* name) override { m_wrapped->DeleteSubkey(name); }
  void DeleteSubkeyForced(const unsigned short* name, unsigned int flags) override {
    m_wrapped->DeleteSubkeyForced(name, flags);
  }

 private:
  std::unique_ptr<Fdisk::RegKey> m_wrapped;
};

TEST_F(MountedDevicesTest, AValueWhoseContentIsNotBytesIsPassedOverAndReadingGoesOn) {
  Standard();
  BadFirstKey system(Open());
  MountedDevicesEx devices;
  Testing::RecordingTraceSink trace;
  bool read = false;
  ASSERT_NO_THROW(read = devices.Read(&system));
  EXPECT_TRUE(read);
  EXPECT_EQ(devices.Entries().size(), 8u);
  bool traced = false;
  for (const auto& e : trace.Events()) traced |= e.text.find("holds no bytes; passed over") != std::string::npos;
  EXPECT_TRUE(traced);
}

// A directory that says it lies at the path the installation names.
class NamedDir : public rio_dir_delegate {
 public:
  NamedDir(const std::string& local, const std::string& path)
      : rio_dir_delegate(new posix_dir(local)), m_path(W(path)) {}
  const unsigned short* FullPath() override { return m_path.c_str(); }

 private:
  WString m_path;
};

TEST_F(MountedDevicesTest, PartitionsAndTheirPathsFollowTheDiskSchemeAndSectorSize) {
  Standard();
  kiv::RegKeyPtr system = Open();
  MountedDevicesEx devices;
  ASSERT_TRUE(devices.Read(system.get()));

  Testing::BootModelComputer computer;
  computer.id = 1;
  Testing::BootModelDisk mbr;
  mbr.id = 10;
  mbr.ntSerial = 0x12345678;
  mbr.sectors = 409600;
  for (unsigned long long begin : {2048ull, 0x6500000ull / 512, 300000ull}) {
    Testing::BootModelPartition p;
    p.begin = begin;
    p.size = 1000;
    p.id = static_cast<unsigned int>(100 + mbr.partitions.size());
    mbr.partitions.push_back(p);
  }
  Testing::BootModelDisk big;  // 4096-byte sectors
  big.id = 11;
  big.ntSerial = 0x4444;
  big.sectorSize = 4096;
  big.sectors = 10000;
  Testing::BootModelPartition bigPart;
  bigPart.begin = 256;
  bigPart.size = 1000;
  bigPart.id = 110;
  big.partitions.push_back(bigPart);
  Testing::BootModelDisk gpt;
  gpt.id = 12;
  gpt.psType = Fdisk::PS::Gpt;
  gpt.sectors = 409600;
  for (const char* guid : {kGuidGpt, "12121212-3434-5656-7878-909090909090"}) {
    Testing::BootModelPartition p;
    p.begin = 2048 + 4096 * gpt.partitions.size();
    p.size = 1000;
    p.id = static_cast<unsigned int>(120 + gpt.partitions.size());
    p.guid = G(guid);
    gpt.partitions.push_back(p);
  }
  computer.disks = {mbr, big, gpt};
  Testing::BootModel model({computer});
  auto workspace = model.Workspace();
  std::unique_ptr<kiv::computer_info> info = workspace->GetIterator()->GetObject();
  ASSERT_TRUE(info);

  std::vector<std::unique_ptr<kiv::partition_info>> parts;
  for (auto disks = info->GetIterator(); disks && disks->IsValid(); disks->Next()) {
    std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
    for (auto it = disk->GetIterator(); it && it->IsValid(); it->Next()) parts.push_back(it->GetObject());
  }
  ASSERT_EQ(parts.size(), 6u);
  struct Case {
    std::size_t part;
    unsigned mode;
    std::string path;
    bool found;
  };
  const std::vector<Case> cases = {
      {0, 1, "C:\\", true},
      {0, 2, std::string("\\\\?\\Volume{") + kGuidC + "}\\", true},
      {1, 0, "D:\\", true},
      {2, 0, "", false},
      {3, 1, "E:\\", true},  // begin 256 x 4096
      {4, 1, "G:\\", true},
      // The volume name that carries its DMIO:ID data is the answer.
      {4, 2, std::string("\\\\?\\Volume{") + kGuidAlias + "}\\", true},
      // A GPT partition no value names still has its volume path, but is
      // not found.
      {5, 1, "\\\\?\\Volume{12121212-3434-5656-7878-909090909090}\\", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.part);
    bool found = !c.found;
    EXPECT_EQ(N(devices.GetVolumeDirName(parts[c.part].get(), c.mode, &found)), c.path);
    EXPECT_EQ(found, c.found);
  }

  // Back from a path of the installation to the partition.
  struct DirCase {
    std::string path;
    int part;  // -1: none
  };
  const std::vector<DirCase> dirs = {
      {"C:\\Windows", 0},
      {"d:\\", 1},
      {"E:\\Data", 3},  // offset 0x100000 / 4096
      {std::string("\\\\?\\Volume{") + kGuidC + "}\\Windows", 0},
      {"G:\\", 4},  // DMIO:ID data: its GUID
      {std::string("\\\\?\\Volume{") + kGuidGpt + "}\\", 4},
      // A volume name whose data is a GUID: that GUID's partition.
      {std::string("\\\\?\\Volume{") + kGuidAlias + "}\\", 4},
      {"Q:\\", -1},
      {"\\\\?\\Volume{" + std::string(kGuidOther) + "}\\", -1},  // offset 0x100: no partition begins there
  };
  Testing::TempDir local;
  for (const DirCase& d : dirs) {
    SCOPED_TRACE(d.path);
    NamedDir dir(local.Join(""), d.path);
    std::unique_ptr<kiv::partition_info> found = devices.GetPartitionByDir(info.get(), &dir);
    if (d.part < 0) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetBegin(), parts[static_cast<std::size_t>(d.part)]->GetBegin());
  }
  parts.clear();
  info.reset();
}

}  // namespace
