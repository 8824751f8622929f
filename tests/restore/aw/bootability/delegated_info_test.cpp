// Every slot of the delegated disk and partition reaches the same slot of
// the delegate with the same arguments and hands back the delegate's own
// result; the slots left to the model's bases never reach the delegate.

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/text.h"
#include "file/file.h"
#include "restore/aw/bootability/dispatched_computer.h"
#include "testing/boot_model.h"

namespace delegated_info_test {

using Log = std::vector<std::string>;

std::string Addr(const void* p) {
  if (!p) return "null";
  std::ostringstream out;
  out << p;
  return out.str();
}
std::string N(unsigned long long v) { return std::to_string(v); }
std::string E(const Common::Error& e) { return "error " + N(e.GetCode()); }
std::string G(const kiv::GUID& g) { return Common::Guid2Text(g); }
std::string W(const kiv::wstring& w) { return Common::WStringToUtf8(w); }

class SomeDevice : public Fdisk::SimpleDisk {
 public:
  Common::Error IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return {}; }
};

kiv::GUID Guid(unsigned int n) {
  const unsigned char tail[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  return kiv::GUID::FromFields(n, 0x11, 0x22, tail);
}

// Records "Slot(arguments)=result" for every call.
class RecordingDisk : public kiv::disk_info {
 public:
  RecordingDisk(Log& log, const Testing::BootModel& model) : m_log(log), m_model(model) {}

  template <class T>
  T Rec(const std::string& call, T result, const std::string& shown) const {
    m_log.push_back(call + "=" + shown);
    return result;
  }
  template <class P>
  P RecPtr(const std::string& call, P result) const {
    m_log.push_back(call + "=" + Addr(result.get()));
    return result;
  }

  unsigned long long GetSize() const override { return Rec("GetSize()", 1001ull, "1001"); }
  unsigned int GetBiosNumber() const override { return Rec("GetBiosNumber()", 0x83u, "131"); }
  kiv::GUID GetGuid() const override { return Rec("GetGuid()", Guid(7), G(Guid(7))); }
  unsigned int GetNtSerial() const override { return Rec("GetNtSerial()", 0xABCDu, "43981"); }
  std::unique_ptr<kiv::computer_info> GetOwner() const override { return RecPtr("GetOwner()", m_model.Computer(0)); }
  std::unique_ptr<kiv::partition_iterator> GetIterator() const override {
    return RecPtr("GetIterator()", m_model.Disk(0, 0)->GetIterator());
  }
  std::unique_ptr<kiv::disk_info> Clone() const override { return std::make_unique<RecordingDisk>(m_log, m_model); }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    return Rec("IoOp(" + N(op) + "," + N(sector) + "," + Addr(buffer) + "," + N(count) + ")",
               Common::Error(COMMON_LOCATION, 0x4000 + static_cast<unsigned int>(sector)), "error " + N(0x4000 + sector));
  }
  unsigned int GetSectorSize() const override { return Rec("GetSectorSize()", 4096u, "4096"); }
  void GetMaxLocus(Fdisk::Locus& locus) const override { m_log.push_back("GetMaxLocus(" + Addr(&locus) + ")=void"); }
  Common::Error ActivateSector(const kiv::disk_info* disk, unsigned long long sector, void* image) const override {
    return Rec("ActivateSector(" + Addr(disk) + "," + N(sector) + "," + Addr(image) + ")",
               Common::Error(COMMON_LOCATION, 0x5000), "error " + N(0x5000));
  }
  std::unique_ptr<kiv::partition_info> GetPartitionByBegin(unsigned long long s) const override {
    return RecPtr("GetPartitionByBegin(" + N(s) + ")", m_model.Partition(0, 0, 0));
  }
  std::unique_ptr<kiv::partition_info> GetPartitionBySector(unsigned long long s) const override {
    return RecPtr("GetPartitionBySector(" + N(s) + ")", m_model.Partition(0, 0, 0));
  }
  std::unique_ptr<kiv::volume_location> GetLocationBySector(unsigned long long s) const override {
    return RecPtr("GetLocationBySector(" + N(s) + ")", m_model.Disk(0, 0)->GetLocationBySector(2048));
  }
  std::unique_ptr<kiv::partition_info> GetPartitionByNumber(number_order o, unsigned int n) const override {
    return RecPtr("GetPartitionByNumber(" + N(o) + "," + N(n) + ")", m_model.Partition(0, 0, 0));
  }
  std::unique_ptr<kiv::disk_identifier> GetIdentifier() const override {
    return RecPtr("GetIdentifier()", std::unique_ptr<kiv::disk_identifier>(std::make_unique<Testing::TaggedDiskId>(5)));
  }
  std::unique_ptr<kiv::disk_identifier> GetRestoredIdentifier() const override {
    return RecPtr("GetRestoredIdentifier()",
                  std::unique_ptr<kiv::disk_identifier>(std::make_unique<Testing::TaggedDiskId>(6)));
  }
  std::unique_ptr<kiv::pit_identifier> GetPitIdentifier() const override {
    return RecPtr("GetPitIdentifier()",
                  std::unique_ptr<kiv::pit_identifier>(std::make_unique<Testing::TaggedPitId>(1, 2)));
  }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override {
    return RecPtr("GetSimpleDisk()", std::unique_ptr<Fdisk::SimpleDisk>(std::make_unique<SomeDevice>()));
  }
  unsigned char GetPartitionSchemeType() const override { return Rec("GetPartitionSchemeType()", '\x09', "9"); }
  Fdisk::PS::Type GetPSType() const override {
    return Rec("GetPSType()", static_cast<Fdisk::PS::Type>(8), "8");
  }
  kiv::wstring GetStrid() const override {
    return Rec("GetStrid()", Common::Utf8ToWString("disk strid"), "disk strid");
  }
  unsigned int GetInterface() const override { return Rec("GetInterface()", 21u, "21"); }
  unsigned int GetHost() const override { return Rec("GetHost()", 22u, "22"); }
  unsigned int GetBus() const override { return Rec("GetBus()", 23u, "23"); }
  unsigned int GetTarget() const override { return Rec("GetTarget()", 24u, "24"); }

 private:
  Log& m_log;
  const Testing::BootModel& m_model;
};

class RecordingPartition : public kiv::partition_info {
 public:
  RecordingPartition(Log& log, const Testing::BootModel& model) : m_log(log), m_model(model) {}

  template <class T>
  T Rec(const std::string& call, T result, const std::string& shown) const {
    m_log.push_back(call + "=" + shown);
    return result;
  }
  template <class P>
  P RecPtr(const std::string& call, P result) const {
    m_log.push_back(call + "=" + Addr(result.get()));
    return result;
  }

  unsigned long long GetBegin() const override { return Rec("GetBegin()", 2048ull, "2048"); }
  unsigned long long GetSize() const override { return Rec("GetSize()", 999ull, "999"); }
  unsigned int GetNumber(number_order o) const override { return Rec("GetNumber(" + N(o) + ")", 3u, "3"); }
  char GetLetter(letter_order o) const override { return Rec("GetLetter(" + N(o) + ")", 'E', "E"); }
  char GetAssignedLetter() const override { return Rec("GetAssignedLetter()", 'F', "F"); }
  std::unique_ptr<kiv::disk_info> GetOwner() const override { return RecPtr("GetOwner()", m_model.Disk(0, 0)); }
  std::unique_ptr<kiv::partition_info> Clone() const override {
    return std::make_unique<RecordingPartition>(m_log, m_model);
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer, unsigned long long count) override {
    return Rec("IoOp(" + N(op) + "," + N(sector) + "," + Addr(buffer) + "," + N(count) + ")",
               Common::Error(COMMON_LOCATION, 0x4100), "error " + N(0x4100));
  }
  unsigned int GetClusterSize() const override { return Rec("GetClusterSize()", 8u, "8"); }
  unsigned int GetFatSize() const override { return Rec("GetFatSize()", 100u, "100"); }
  unsigned int GetFatCnt() const override { return Rec("GetFatCnt()", 2u, "2"); }
  unsigned int GetRootSize() const override { return Rec("GetRootSize()", 512u, "512"); }
  unsigned int GetBootSize() const override { return Rec("GetBootSize()", 4u, "4"); }
  unsigned long long GetFsStartSector() const override { return Rec("GetFsStartSector()", 77ull, "77"); }
  fs_type GetFsType() const override { return Rec("GetFsType()", FsType::kFat16, "12"); }
  unsigned char GetPartitionType() const override { return Rec("GetPartitionType()", '\x83', "131"); }
  std::unique_ptr<rio_dir> MountRootFolder() const override {
    return RecPtr("MountRootFolder()", std::unique_ptr<rio_dir>());
  }
  std::unique_ptr<kiv::partition_identifier> GetIdentifier() const override {
    return RecPtr("GetIdentifier()",
                  std::unique_ptr<kiv::partition_identifier>(std::make_unique<Testing::TaggedPartitionId>(5)));
  }
  std::unique_ptr<kiv::partition_identifier> GetRestoredIdentifier() const override {
    return RecPtr("GetRestoredIdentifier()",
                  std::unique_ptr<kiv::partition_identifier>(std::make_unique<Testing::TaggedPartitionId>(6)));
  }
  kiv::GUID GetGuid() const override { return Rec("GetGuid()", Guid(1), G(Guid(1))); }
  kiv::GUID GetType() const override { return Rec("GetType()", Guid(2), G(Guid(2))); }
  std::string GetSerialNumber() const override { return Rec("GetSerialNumber()", std::string("\x12\x34"), "\x12\x34"); }
  kiv::wstring GetLabel() const override { return Rec("GetLabel()", Common::Utf8ToWString("label"), "label"); }
  kiv::wstring GetDeviceName() const override {
    return Rec("GetDeviceName()", Common::Utf8ToWString("sda3"), "sda3");
  }
  kiv::wstring GetHumanReadableDeviceName() const override {
    return Rec("GetHumanReadableDeviceName()", Common::Utf8ToWString("/dev/sda3"), "/dev/sda3");
  }
  std::unique_ptr<Fdisk::SimpleDisk> GetSimpleDisk() const override {
    return RecPtr("GetSimpleDisk()", std::unique_ptr<Fdisk::SimpleDisk>(std::make_unique<SomeDevice>()));
  }
  kiv::wstring GetStrid() const override { return Rec("GetStrid()", Common::Utf8ToWString("part"), "part"); }
  bool IsPrimary() const override { return Rec("IsPrimary()", true, "1"); }
  bool IsActive() const override { return Rec("IsActive()", true, "1"); }
  unsigned int GetIndex() const override { return Rec("GetIndex()", 9u, "9"); }
  kiv::volume_location_list GetLocations() const override {
    kiv::volume_location_list list{std::shared_ptr<kiv::volume_location>(m_model.Disk(0, 0)->GetLocationBySector(2048))};
    return Rec("GetLocations()", list, Addr(list.front().get()));
  }
  Common::Error SetLabel(const kiv::wstring& label) override {
    return Rec("SetLabel(" + W(label) + ")", Common::Error(COMMON_LOCATION, 0x4200), "error " + N(0x4200));
  }
  unsigned int GetSectorSize() const override { return Rec("GetSectorSize()", 4096u, "4096"); }

 private:
  Log& m_log;
  const Testing::BootModel& m_model;
};

class DiskForwarder : public RestoreAnywhere::DelegatedDiskInfo {
 public:
  explicit DiskForwarder(std::shared_ptr<kiv::disk_info> inner) : m_inner(std::move(inner)) {}
  std::unique_ptr<kiv::disk_info> Clone() const override { return std::make_unique<DiskForwarder>(m_inner); }
  kiv::disk_info& GetDelegate() override { return *m_inner; }
  const kiv::disk_info& GetDelegate() const override { return *m_inner; }

 private:
  std::shared_ptr<kiv::disk_info> m_inner;
};

class PartitionForwarder : public RestoreAnywhere::DelegatedPartitionInfo {
 public:
  explicit PartitionForwarder(std::shared_ptr<kiv::partition_info> inner) : m_inner(std::move(inner)) {}
  std::unique_ptr<kiv::partition_info> Clone() const override { return std::make_unique<PartitionForwarder>(m_inner); }
  kiv::partition_info& GetDelegate() override { return *m_inner; }
  const kiv::partition_info& GetDelegate() const override { return *m_inner; }

 private:
  std::shared_ptr<kiv::partition_info> m_inner;
};

Testing::BootModel SmallModel() {
  Testing::BootModelDisk disk;
  disk.id = 1;
  disk.partitions.resize(1);
  disk.partitions[0].id = 2;
  disk.partitions[0].begin = 2048;
  disk.partitions[0].size = 100;
  Testing::BootModelComputer computer;
  computer.id = 3;
  computer.disks = {disk};
  return Testing::BootModel({computer});
}

// One forwarded slot: the call through the forwarder gives the text of its
// result and the call the delegate must have seen.
template <class Object>
struct Slot {
  const char* name;
  std::function<std::string(Object&)> call;  // the shown result
  std::string expected;                      // "Slot(arguments)"
};

char g_buffer[16];
Fdisk::Locus g_locus;

TEST(DelegatedInfo, EveryForwardedDiskSlotReachesTheDelegate) {
  Testing::BootModel model = SmallModel();
  {
    Log log;
    DiskForwarder forwarder(std::make_shared<RecordingDisk>(log, model));
    const kiv::disk_info* other = &forwarder;
    std::vector<Slot<kiv::disk_info>> slots = {
        {"GetSize", [](kiv::disk_info& d) { return N(d.GetSize()); }, "GetSize()"},
        {"GetBiosNumber", [](kiv::disk_info& d) { return N(d.GetBiosNumber()); }, "GetBiosNumber()"},
        {"GetGuid", [](kiv::disk_info& d) { return G(d.GetGuid()); }, "GetGuid()"},
        {"GetNtSerial", [](kiv::disk_info& d) { return N(d.GetNtSerial()); }, "GetNtSerial()"},
        {"GetOwner", [](kiv::disk_info& d) { return Addr(d.GetOwner().get()); }, "GetOwner()"},
        {"GetIterator", [](kiv::disk_info& d) { return Addr(d.GetIterator().get()); }, "GetIterator()"},
        {"IoOp", [](kiv::disk_info& d) { return E(d.IoOp(Fdisk::DiskOpWrite, 77, g_buffer, 5)); },
         "IoOp(3,77," + Addr(g_buffer) + ",5)"},
        {"GetSectorSize", [](kiv::disk_info& d) { return N(d.GetSectorSize()); }, "GetSectorSize()"},
        {"GetMaxLocus", [](kiv::disk_info& d) { d.GetMaxLocus(g_locus); return std::string("void"); },
         "GetMaxLocus(" + Addr(&g_locus) + ")"},
        {"ActivateSector", [other](kiv::disk_info& d) { return E(d.ActivateSector(other, 63, g_buffer)); },
         "ActivateSector(" + Addr(other) + ",63," + Addr(g_buffer) + ")"},
        {"GetLocationBySector", [](kiv::disk_info& d) { return Addr(d.GetLocationBySector(4096).get()); },
         "GetLocationBySector(4096)"},
        {"GetIdentifier", [](kiv::disk_info& d) { return Addr(d.GetIdentifier().get()); }, "GetIdentifier()"},
        {"GetRestoredIdentifier", [](kiv::disk_info& d) { return Addr(d.GetRestoredIdentifier().get()); },
         "GetRestoredIdentifier()"},
        {"GetPitIdentifier", [](kiv::disk_info& d) { return Addr(d.GetPitIdentifier().get()); },
         "GetPitIdentifier()"},
        {"GetSimpleDisk", [](kiv::disk_info& d) { return Addr(d.GetSimpleDisk().get()); }, "GetSimpleDisk()"},
        {"GetPartitionSchemeType", [](kiv::disk_info& d) { return N(d.GetPartitionSchemeType()); },
         "GetPartitionSchemeType()"},
        {"GetPSType", [](kiv::disk_info& d) { return N(d.GetPSType()); }, "GetPSType()"},
        {"GetStrid", [](kiv::disk_info& d) { return W(d.GetStrid()); }, "GetStrid()"},
        {"GetInterface", [](kiv::disk_info& d) { return N(d.GetInterface()); }, "GetInterface()"},
        {"GetHost", [](kiv::disk_info& d) { return N(d.GetHost()); }, "GetHost()"},
        {"GetBus", [](kiv::disk_info& d) { return N(d.GetBus()); }, "GetBus()"},
        {"GetTarget", [](kiv::disk_info& d) { return N(d.GetTarget()); }, "GetTarget()"},
    };
    for (const auto& slot : slots) {
      SCOPED_TRACE(slot.name);
      log.clear();
      const std::string shown = slot.call(forwarder);
      EXPECT_EQ(log, Log{slot.expected + "=" + shown});
    }
    // The searches walk the forwarder's own iterator (which is the
    // delegate's here) and never reach the delegate's searches.
    log.clear();
    EXPECT_NE(forwarder.GetPartitionByNumber(static_cast<number_order>(0), 0), nullptr);
    EXPECT_NE(forwarder.GetPartitionBySector(2050), nullptr);
    EXPECT_NE(forwarder.GetPartitionByBegin(2048), nullptr);
    EXPECT_EQ(forwarder.GetPartitionBySector(10), nullptr);
    ASSERT_EQ(log.size(), 4u);
    for (const std::string& entry : log) EXPECT_EQ(entry.rfind("GetIterator()=", 0), 0u) << entry;
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(DelegatedInfo, EveryForwardedPartitionSlotReachesTheDelegate) {
  Testing::BootModel model = SmallModel();
  {
    Log log;
    PartitionForwarder forwarder(std::make_shared<RecordingPartition>(log, model));
    std::vector<Slot<kiv::partition_info>> slots = {
        {"GetBegin", [](kiv::partition_info& p) { return N(p.GetBegin()); }, "GetBegin()"},
        {"GetSize", [](kiv::partition_info& p) { return N(p.GetSize()); }, "GetSize()"},
        {"GetNumber", [](kiv::partition_info& p) { return N(p.GetNumber(static_cast<number_order>(2))); },
         "GetNumber(2)"},
        {"GetLetter", [](kiv::partition_info& p) { return std::string(1, p.GetLetter(static_cast<letter_order>(5))); },
         "GetLetter(5)"},
        {"GetAssignedLetter", [](kiv::partition_info& p) { return std::string(1, p.GetAssignedLetter()); },
         "GetAssignedLetter()"},
        {"GetOwner", [](kiv::partition_info& p) { return Addr(p.GetOwner().get()); }, "GetOwner()"},
        {"IoOp", [](kiv::partition_info& p) { return E(p.IoOp(Fdisk::DiskOpRead, 12, g_buffer, 1)); },
         "IoOp(2,12," + Addr(g_buffer) + ",1)"},
        {"GetClusterSize", [](kiv::partition_info& p) { return N(p.GetClusterSize()); }, "GetClusterSize()"},
        {"GetFatSize", [](kiv::partition_info& p) { return N(p.GetFatSize()); }, "GetFatSize()"},
        {"GetFatCnt", [](kiv::partition_info& p) { return N(p.GetFatCnt()); }, "GetFatCnt()"},
        {"GetRootSize", [](kiv::partition_info& p) { return N(p.GetRootSize()); }, "GetRootSize()"},
        {"GetBootSize", [](kiv::partition_info& p) { return N(p.GetBootSize()); }, "GetBootSize()"},
        {"GetFsType", [](kiv::partition_info& p) { return N(p.GetFsType()); }, "GetFsType()"},
        {"GetPartitionType", [](kiv::partition_info& p) { return N(p.GetPartitionType()); }, "GetPartitionType()"},
        {"MountRootFolder", [](kiv::partition_info& p) { return Addr(p.MountRootFolder().get()); },
         "MountRootFolder()"},
        {"GetIdentifier", [](kiv::partition_info& p) { return Addr(p.GetIdentifier().get()); }, "GetIdentifier()"},
        {"GetRestoredIdentifier", [](kiv::partition_info& p) { return Addr(p.GetRestoredIdentifier().get()); },
         "GetRestoredIdentifier()"},
        {"GetGuid", [](kiv::partition_info& p) { return G(p.GetGuid()); }, "GetGuid()"},
        {"GetType", [](kiv::partition_info& p) { return G(p.GetType()); }, "GetType()"},
        {"GetSerialNumber", [](kiv::partition_info& p) { return p.GetSerialNumber(); }, "GetSerialNumber()"},
        {"GetLabel", [](kiv::partition_info& p) { return W(p.GetLabel()); }, "GetLabel()"},
        {"GetDeviceName", [](kiv::partition_info& p) { return W(p.GetDeviceName()); }, "GetDeviceName()"},
        {"GetHumanReadableDeviceName", [](kiv::partition_info& p) { return W(p.GetHumanReadableDeviceName()); },
         "GetHumanReadableDeviceName()"},
        {"GetSimpleDisk", [](kiv::partition_info& p) { return Addr(p.GetSimpleDisk().get()); }, "GetSimpleDisk()"},
        {"GetStrid", [](kiv::partition_info& p) { return W(p.GetStrid()); }, "GetStrid()"},
        {"IsPrimary", [](kiv::partition_info& p) { return N(p.IsPrimary()); }, "IsPrimary()"},
        {"IsActive", [](kiv::partition_info& p) { return N(p.IsActive()); }, "IsActive()"},
        {"GetLocations", [](kiv::partition_info& p) { return Addr(p.GetLocations().front().get()); },
         "GetLocations()"},
        {"GetSectorSize", [](kiv::partition_info& p) { return N(p.GetSectorSize()); }, "GetSectorSize()"},
    };
    for (const auto& slot : slots) {
      SCOPED_TRACE(slot.name);
      log.clear();
      const std::string shown = slot.call(forwarder);
      EXPECT_EQ(log, Log{slot.expected + "=" + shown});
    }
    // Left to the model's base: the FAT16 data start from the forwarded
    // geometry (4 + 100 x 2 + (512 + 15) / 16), index 0, a label change that
    // changes nothing.
    log.clear();
    EXPECT_EQ(forwarder.GetFsStartSector(), 4u + 200u + 32u);
    EXPECT_EQ(forwarder.GetIndex(), 0u);
    EXPECT_TRUE(forwarder.SetLabel(Common::Utf8ToWString("NEW")).IsSuccess());
    for (const std::string& entry : log) {
      EXPECT_EQ(entry.find("GetFsStartSector"), std::string::npos);
      EXPECT_EQ(entry.find("GetIndex"), std::string::npos);
      EXPECT_EQ(entry.find("SetLabel"), std::string::npos);
    }
  }
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
