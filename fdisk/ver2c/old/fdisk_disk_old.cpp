#include "fdisk/ver2c/old/fdisk_disk_old.h"

#include <algorithm>
#include <set>
#include <vector>

#include "fdisk/computer.h"
#include "fdisk/stddisk.h"
#include "fdisk/ver2c/fdisk_trace.h"
#include "fdisk/ver2c/master.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/portion.h"
#include "fdisk/ver2c/ps_manager.h"
#include "fdisk/ver2c/shared_codes.h"
#include "fdisk/ver2c/simple_disk_restricted.h"

namespace Fdisk {
namespace fdisk_disk_old_cpp { namespace {

namespace Key = NamedVars::Key;
using DiskList = std::vector<stddisk*>;

// The engine disk over one classic disk.
class BridgeDisk : public Fdisk::Disk {
 public:
  explicit BridgeDisk(stddisk* classic) {
    SetId(classic->GetDiskId());
    auto& p = GetProperties();
    const Locus& locus = classic->GetMaxLocus();
    (void)p.Set(Key::SectorSize, classic->GetSectorSize());
    (void)p.Set(Key::AdvancedLocus, AdvancedLocus(locus.sector, locus.head, classic->GetMaxAbsSector()));
    (void)p.Set(Key::HDInterfaceHost, classic->GetIfaceHost());
    (void)p.Set(Key::HDInterfaceBus, classic->GetIfaceBus());
    (void)p.Set(Key::HDInterfaceTarget, classic->GetIfaceTarget());
    (void)p.Set(Key::HDInterfaceType, static_cast<HDInterfaceType>(classic->GetIfaceType()));
    (void)p.Set(Key::DiskNumber, classic->GetNumber());
    Old::Debug("Fdisk2: Use Disk %d host= %d bus = %d target = %d", GetID(), classic->GetIfaceHost(),
               classic->GetIfaceBus(), classic->GetIfaceTarget());
    const da_computer* computer = classic->GetComputer();
    (void)p.Set(Key::Emulated, computer != nullptr && computer->IsEmulated());
    (void)p.Set(Key::Corrupted, false);
    m_device = std::make_unique<SimpleDiskRestricted>(classic, SimpleDiskRestricted::IOMode::Normal);
  }

  void Accept(DiskVisitor*) override {}
  SimpleDisk* GetSimpleDisk() const override { return m_device.get(); }
  [[nodiscard]] Common::Error Lock() override { return Common::Error(); }
  [[nodiscard]] Common::Error Unlock() override { return Common::Error(); }

 private:
  std::unique_ptr<SimpleDisk> m_device;
};

} }  // namespace fdisk_disk_old_cpp

LocalComputer::LocalComputer(unsigned int stageId) : Computer(stageId) {}
LocalComputer::~LocalComputer() = default;

void LocalComputer::Refresh() {
  Old::Debug("Retreiving Fdisk ver1 disk set to Fdisk ver2c disk set...");
  ClearDisks();
  ClearVolumes();
  fdisk_disk_old_cpp::DiskList list;
  try {
    list = NamedVars::Get(GetProperties(), fdisk_disk_old_cpp::Key::OldDiskList);
  } catch (const NamedVars::Error&) {
    Old::Debug("!!! Attention disk list empty !!!");
    return;
  }
  for (stddisk* classic : list) AddDisk(Old::CreateDisk(classic));
  Old::Debug("Refreshing Drivers...");
  GetPSManager().Clear();
  GetPSManager().Refresh(0);

  std::set<unsigned int> corrupted;
  for (const auto& [id, disk] : GetDisks())
    if (disk && NamedVars::GetOptional(disk->GetProperties(), fdisk_disk_old_cpp::Key::Corrupted, false)) corrupted.insert(id);

  for (stddisk* classic : list) {
    if (classic->GetUnsupPartStruc() == kUnsupGpt) {
      if (RecognizeLdmOnGpt(this, kUnsupGpt, classic->GetDiskId()) == kUnsupLdm) {
        classic->SetUnsupPartStruc(kUnsupLdm);
        classic->SetUnderlayeredLDMPartStruc(kUnsupGpt);
      } else {
        classic->SetUnderlayeredLDMPartStruc(0);
      }
    }
    classic->SetCorrupted(corrupted.count(classic->GetDiskId()) != 0);
  }
}

unsigned char RecognizeLdmOnGpt(Computer* computer, unsigned char type, unsigned int disk) {
  if (type != 0xEE) return type;
  if (!computer) return 0xEE;
  PortionMap head;
  try {
    head = computer->GetPSManager().GetHeadLayer();
  } catch (const Fdisk::Error&) {
    return 0xEE;  // never refreshed: no layer yet
  }
  for (const auto& [id, portion] : head) {
    LdmDetector detector;
    if (portion.GetLocation()) portion.GetLocation()->Accept(&detector);
    if (!detector.found) continue;
    for (const auto& [key, sub] : detector.found->GetLocationList())
      if (sub.GetDiskId() == disk) return 0x42;
  }
  return 0xEE;
}

namespace Old {

std::unique_ptr<Fdisk::Disk> CreateDisk(stddisk* disk) { return std::make_unique<fdisk_disk_old_cpp::BridgeDisk>(disk); }

void InitDisks(Computer& computer) { (void)computer.GetProperties().Set(fdisk_disk_old_cpp::Key::OldDiskList, fdisk_disk_old_cpp::DiskList()); }

void AddDisk(Computer& computer, stddisk* disk) {
  if (!disk || disk->IsRemoved()) return;
  auto& bag = computer.GetProperties();
  if (!bag.Contains(fdisk_disk_old_cpp::Key::OldDiskList.Text())) (void)bag.Set(fdisk_disk_old_cpp::Key::OldDiskList, fdisk_disk_old_cpp::DiskList());
  fdisk_disk_old_cpp::DiskList list = NamedVars::Get(bag, fdisk_disk_old_cpp::Key::OldDiskList);
  list.push_back(disk);
  (void)bag.Set(fdisk_disk_old_cpp::Key::OldDiskList, list);
}

void RemoveDisk(Computer& computer, stddisk* disk) {
  auto& bag = computer.GetProperties();
  if (!bag.Contains(fdisk_disk_old_cpp::Key::OldDiskList.Text())) return;
  fdisk_disk_old_cpp::DiskList list = NamedVars::Get(bag, fdisk_disk_old_cpp::Key::OldDiskList);
  list.erase(std::remove(list.begin(), list.end(), disk), list.end());
  (void)bag.Set(fdisk_disk_old_cpp::Key::OldDiskList, list);
}

Stage::ComputerMaker InstallLocalComputer() {
  return Stage::SetComputerMaker(
      [](unsigned int stageId) -> std::unique_ptr<Computer> { return std::make_unique<LocalComputer>(stageId); });
}

}  // namespace Old
}  // namespace Fdisk
