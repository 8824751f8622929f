#include "restore/aw/bootability/loader_walkers.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/text_table.h"
#include "common/trace.h"
#include "products/kiv/cfg_os/grub_supp/grub1_stage.h"
#include "products/kiv/cfg_os/grub_supp/grub2_image.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/os_detect/grub_os.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "products/kiv/os_enum/trace_description.h"
#include "restore/aw/bootability/fstab_fixup.h"
#include "restore/aw/bootability/grub_fixup.h"
#include "restore/aw/bootability/helpers.h"
#include "restore/aw/bootability/uefi_grub.h"

namespace RestoreAnywhere {

namespace loader_walkers_cpp { namespace {

constexpr char kActivation[] = "the GRUB re-activation";
constexpr char kMovedActivation[] = "the GRUB re-activation (its boot partition moved)";
constexpr char kMenuFix[] = "the GRUB menu fix-up";
constexpr char kFstabFix[] = "the fstab fix-up";
constexpr char kRecognition[] = "the GRUB recognition";
constexpr char kMenuSystems[] = "the systems of the GRUB menu";

void SendInformation(const Common::WString& text) {
  Common::Event(Common::kEventInformation, kModule, 0, text.c_str());
}

// The re-install of a GRUB 2.00 or later core is refused by the GRUB layer
// with this text somewhere in its chain.
bool IsRefusedGrub2Reinstall(const Common::Error& error) {
  const Common::WString refused = TEXT_KIV_GRUB2_NOT_REINSTALLED;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetText().find(refused) != Common::WString::npos) return true;
  return false;
}

// How the failures name their objects: "disk 0", "disk 0, partition 1 (ext4)".
Common::WString PlaceOf(const kiv::disk_info* disk) { return Common::Utf8ToWString(kiv::GetDiskPlace(disk)); }
Common::WString PlaceOf(const kiv::partition_info& partition) {
  return Common::Utf8ToWString(kiv::GetPartitionPlace(&partition));
}

// Whether sector 0 of `device` begins as GRUB legacy's or GRUB 2's boot
// sector does. The recognition refuses a device of sectors other than 512
// bytes before it looks; one that holds no GRUB at all needs no repair, and
// that refusal is then no failure of the restore. A sector that cannot be
// read counts as GRUB's: its failure stays.
bool LooksLikeGrub(Fdisk::SimpleDisk& device) {
  const unsigned int size = device.GetSectorSize();
  if (size < 512 || size > 65536) return true;
  std::vector<unsigned char> sector(size);
  if (device.IoOp(Fdisk::DiskOpRead, 0, sector.data(), 1).Failed()) return true;
  kiv::Grub1::MBR legacy;
  std::copy_n(sector.begin(), legacy.bytes.size(), legacy.bytes.begin());
  kiv::Grub2::MBR boot;
  std::copy_n(sector.begin(), boot.bytes.size(), boot.bytes.begin());
  return legacy.Check() || boot.Check();
}

bool RefusedForSectorSize(const Common::Error& error) {
  const Common::WString refused = TEXT_KIV_INVALID_SECTOR_SIZE;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetText() == refused) return true;
  return false;
}

} }  // namespace loader_walkers_cpp

// ---- failures ----

std::string DescribeChain(const Common::Error& error) {
  std::string text;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    if (!text.empty()) text += "; ";
    char code[16];
    std::snprintf(code, sizeof code, "0x%X", e.GetCode());
    text += code;
    if (const std::string said = Common::WStringToUtf8(e.GetText()); !said.empty()) text += " " + said;
  }
  return text;
}

bool ChainHasCode(const Common::Error& error, unsigned int code) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == code) return true;
  return false;
}

void Failures::Add(const std::string& step, const Common::WString& object, const Common::Error& error) {
  m_items.push_back({step, object, error});
}

void Failures::Add(const std::string& step, const Common::WString& object, const std::exception& error) {
  Add(step, object, Common::Error(COMMON_LOCATION, kLinuxPatcherFailed, error.what()));
}

Common::Error Failures::ToError(const Common::Error& tail) const {
  if (m_items.empty() && !tail.Failed()) return Common::Error();
  // A record has one cause: each failure carries its own chain in its text,
  // and the failures hang one below the other, the first on top.
  Common::Error chain = tail;
  for (auto it = m_items.rbegin(); it != m_items.rend(); ++it) {
    Common::Error record = MakeFormattedError(COMMON_LOCATION, kLinuxPatcherFailed, TEXT_LINUX_BOOTABILITY_STEP_FAILED,
                                              it->step, it->object, DescribeChain(it->error));
    if (chain.Failed()) record.AddSuberror(chain);
    chain = std::move(record);
  }
  Common::Error result(COMMON_LOCATION, kLinuxPatcherFailed, TEXT_ERROR_ON_LINUX_PATCHER_BOOTABILITY);
  result.AddSuberror(chain);
  return result;
}

GrubFactories GrubFactories::Installed() {
  GrubFactories factories;
  factories.activator = [](std::shared_ptr<kiv::GrubLayout> layout, Common::Error* err) {
    return kiv::GrubActivator::Create(std::move(layout), err);
  };
  factories.loader = [](std::shared_ptr<kiv::GrubLayout> layout, Common::Error* err) {
    return kiv::GrubLoader::Create(std::move(layout), err);
  };
  factories.uefi = FindUefiGrubLoaders;
  return factories;
}

// ---- the walk ----

void ProcessComputer(kiv::computer_info& computer, DiskSubsystemVisitor& visitor) {
  if (!visitor.OnComputer(computer)) return;
  std::unique_ptr<kiv::disk_iterator> disks = computer.GetIterator();
  for (; disks && disks->IsValid(); disks->Next()) {
    std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
    if (!disk || !visitor.OnDisk(computer, *disk)) continue;
    std::unique_ptr<kiv::partition_iterator> partitions = disk->GetIterator();
    for (; partitions && partitions->IsValid(); partitions->Next()) {
      std::unique_ptr<kiv::partition_info> partition = partitions->GetObject();
      if (partition) visitor.OnPartition(computer, *disk, *partition);
    }
  }
}

bool LoaderWalker::OnDisk(kiv::computer_info&, kiv::disk_info& disk) {
  if (disk.GetPSType() == kiv::kPsTypeGpt) return true;
  if (disk.GetPSType() != kiv::kPsTypeMbr) return false;
  const ComparableObject<Disk> probe(std::shared_ptr<kiv::disk_info>(disk.Clone()));
  for (const auto& pair : m_finder->DiskPairs()) {
    if (pair.object.IsEqu(probe)) {
      CheckForLoaderInMBR(disk);
      return true;
    }
  }
  if (m_finder->SourceDisks().Contains(probe)) return true;
  CheckForLoaderInMBR(disk);
  return true;
}

void LoaderWalker::OnPartition(kiv::computer_info&, kiv::disk_info& disk, kiv::partition_info& partition) {
  const ComparableObject<Partition> probe(std::shared_ptr<kiv::partition_info>(partition.Clone()));
  if (m_finder->OverwrittenPartitions().Contains(probe)) {
    CheckForLoaderInPBR(disk, partition);
    return;
  }
  for (const auto& pair : m_finder->PartitionPairs())
    if (pair.object.IsEqu(probe)) return;
  CheckForLoaderInPBR(disk, partition);
}

void LoaderWalker::CheckForLoaderInMBR(kiv::disk_info& disk) {
  m_inspected = loader_walkers_cpp::PlaceOf(&disk);
  CheckForLoader(disk, disk.GetSimpleDisk());
}

void LoaderWalker::CheckForLoaderInPBR(kiv::disk_info& disk, kiv::partition_info& partition) {
  m_inspected = loader_walkers_cpp::PlaceOf(partition);
  CheckForLoader(disk, partition.GetSimpleDisk());
  if (!m_factories.uefi || !IsEfiSystemPartition(partition)) return;
  try {
    for (const std::shared_ptr<kiv::GrubLoader>& loader : m_factories.uefi(disk, partition))
      if (loader) CheckForUefiLoader(disk, loader);
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kRecognition, Inspected(), error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kRecognition, Inspected(), error);
  }
}

// ---- re-activation ----

void GrubActivator::CheckForLoader(kiv::disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> device) {
  if (!device) return;
  try {
    // The real layout owns the device the mapped layout reads; it is made
    // first so that it outlives the activator.
    Fdisk::SimpleDisk& boot = *device;
    std::shared_ptr<kiv::GrubLayout> real = kiv::GrubLayout::Create(disk, std::move(device));
    auto mapped = std::make_shared<MappedLayout>(Finder(), disk, boot);
    Common::Error recognition;
    std::shared_ptr<kiv::GrubActivator> activator = Factories().activator(mapped, &recognition);
    if (!activator) {
      // A boot sector that looks like GRUB's but cannot be read is a GRUB
      // the restore placed and that now may not boot.
      if (recognition.Failed() && loader_walkers_cpp::RefusedForSectorSize(recognition) &&
          !loader_walkers_cpp::LooksLikeGrub(boot))
        return;
      if (recognition.Failed()) {
        Common::Event(Common::kEventWarning, recognition);
        Failed().Add(loader_walkers_cpp::kRecognition, Inspected(), recognition);
      }
      return;
    }
    ReactivateGrub(*activator, real);
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kActivation, Inspected(), error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kActivation, Inspected(), error);
  }
}

void GrubActivator::CheckForUefiLoader(kiv::disk_info&, const std::shared_ptr<kiv::GrubLoader>& loader) {
  const kiv::partition_info* bootPartition = loader->GetBootPartition();
  const Common::WString bootName = bootPartition ? loader_walkers_cpp::PlaceOf(*bootPartition) : Inspected();
  try {
    if (Common::Error error = FixGrubBootability(*loader, *m_mapping); error.Failed()) {
      Common::Event(Common::kEventWarning, error);
      Failed().Add(loader_walkers_cpp::kMenuFix, bootName, error);
    }
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kMenuFix, bootName, error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kMenuFix, bootName, error);
  }
}

bool GrubActivator::KeepsDiskAndNumber(const kiv::partition_info& bootPartition) const {
  const ComparableObject<Partition> probe(std::shared_ptr<kiv::partition_info>(bootPartition.Clone()));
  for (const auto& pair : Finder().PartitionPairs()) {
    const ComparableObject<Partition> restored(pair.mapped);
    if (!restored.IsEqu(probe)) continue;
    const std::shared_ptr<kiv::partition_info>& earlier = pair.object.GetObject();
    if (earlier->GetNumber(static_cast<number_order>(0)) != bootPartition.GetNumber(static_cast<number_order>(0))) return false;
    const std::unique_ptr<kiv::disk_info> before = earlier->GetOwner();
    const std::unique_ptr<kiv::disk_info> now = bootPartition.GetOwner();
    return before && now && before->GetBiosNumber() == now->GetBiosNumber();
  }
  // Not placed by the restore: it is where it was.
  return true;
}

void GrubActivator::ReactivateGrub(kiv::GrubActivator& activator,
                                   const std::shared_ptr<kiv::GrubLayout>& layout) const {
  kiv::partition_info* bootPartition = activator.GetBootPartition();
  if (!bootPartition) {
    Common::Event(Common::kEventDebug, kModule, 0, "Cannot activate previously inactivated loader.");
    return;
  }
  const Common::WString bootName = loader_walkers_cpp::PlaceOf(*bootPartition);
  try {
    const std::unique_ptr<kiv::partition_info> target(bootPartition->Clone());
    if (Common::Error error = activator.Activate(*target); error.Failed()) {
      if (loader_walkers_cpp::IsRefusedGrub2Reinstall(error) && KeepsDiskAndNumber(*bootPartition)) {
        loader_walkers_cpp::SendInformation(DoFormat(TEXT_LINUX_GRUB2_KEPT_IN_PLACE, bootName));
      } else {
        Common::Event(Common::kEventWarning, error);
        Failed().Add(loader_walkers_cpp::IsRefusedGrub2Reinstall(error) ? loader_walkers_cpp::kMovedActivation : loader_walkers_cpp::kActivation, bootName, error);
      }
    }
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kActivation, bootName, error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kActivation, bootName, error);
  }

  try {
    Common::Error recognition;
    std::shared_ptr<kiv::GrubLoader> loader = Factories().loader(layout, &recognition);
    if (!loader) {
      Common::Event(Common::kEventInformation, recognition);
      return;
    }
    if (Common::Error error = FixGrubBootability(*loader, *m_mapping); error.Failed()) {
      Common::Event(Common::kEventWarning, error);
      Failed().Add(loader_walkers_cpp::kMenuFix, bootName, error);
    }
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kMenuFix, bootName, error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kMenuFix, bootName, error);
  }
}

// ---- the systems the menus boot ----

void LinuxOSFixer::FixOSImpl(const kiv::os_info& os) const {
  const kiv::partition_info* system = os.GetSystemPartition();
  if (!system) return;
  const Common::WString name = loader_walkers_cpp::PlaceOf(*system);
  try {
    std::unique_ptr<kiv::PartitionHelper> ph = kiv::PartitionHelper::Create(*system);
    loader_walkers_cpp::SendInformation(DoFormat(TEXT_LINUX_START_BOOTABILITY_PATCHING, "/dev/" + ph->GetLinuxDeviceName()));
    rio_dir* root = ph->GetRootDirectory();
    if (!root) throw Common::Error(COMMON_LOCATION, kiv::kKivPartitionMountFailed, TEXT_KIV_MOUNT_FAILED);
    const Common::Error error = FixFstabBootability(*root, *m_mapping, "/dev/" + ph->GetLinuxDeviceName());
    if (error.Failed()) {
      // A system without etc/fstab mounts only its root, which the menu
      // fix-up already points at.
      if (ChainHasCode(error, kFstabMissed)) {
        Common::Event(Common::kEventInformation, error);
      } else {
        Common::Event(Common::kEventWarning, error);
        m_failures->Add(loader_walkers_cpp::kFstabFix, name, error);
      }
    }
  } catch (const Common::Error& error) {
    Common::Event(Common::kEventWarning, error);
    m_failures->Add(loader_walkers_cpp::kFstabFix, name, error);
  } catch (const std::exception& error) {
    m_failures->Add(loader_walkers_cpp::kFstabFix, name, error);
  }
}

OSActivator::OSActivator(const MappedObjectsFinder& finder, const PartitionMapping& mapping, Failures& failures,
                         GrubFactories factories)
    : LoaderWalker(finder, failures, std::move(factories)), m_mapping(&mapping), visitedPartitions(kiv::PartitionSet::Create()) {}

void OSActivator::CheckForLoaderInPBR(kiv::disk_info& disk, kiv::partition_info& partition) {
  visitedPartitions->AddPartition(partition);
  LoaderWalker::CheckForLoaderInPBR(disk, partition);
}

void OSActivator::CheckForLoader(kiv::disk_info& disk, std::unique_ptr<Fdisk::SimpleDisk> device) {
  if (!device) return;
  try {
    std::shared_ptr<kiv::GrubLayout> layout = kiv::GrubLayout::Create(disk, std::move(device));
    Common::Error error;
    std::shared_ptr<kiv::GrubLoader> loader = Factories().loader(layout, &error);
    if (loader) {
      loaders.push_back(std::move(loader));
    } else if (error.Failed()) {
      Common::Event(Common::kEventInformation, error);
    }
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kRecognition, Inspected(), error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kRecognition, Inspected(), error);
  }
}

void OSActivator::CheckForUefiLoader(kiv::disk_info&, const std::shared_ptr<kiv::GrubLoader>& loader) {
  loaders.push_back(loader);
}

void OSActivator::FixGrubOSes(const std::shared_ptr<kiv::GrubLoader>& loader) const {
  const Common::WString name = loader_walkers_cpp::PlaceOf(loader ? loader->GetBootDisk() : nullptr);
  try {
    std::shared_ptr<kiv::GrubOsEnumerator> enumerator = kiv::GrubOsEnumerator::Create(loader, visitedPartitions);
    const LinuxOSFixer fixer(*m_mapping, Failed());
    ObjectsSet<Partition> seen;
    std::unique_ptr<kiv::os_iterator> oses = enumerator->GetOSes();
    for (; oses && oses->IsValid(); oses->Next()) {
      const kiv::os_info* os = oses->GetOs();
      if (!os || !kiv_api::IsOsTypeLinux(os->GetType()) || !os->GetSystemPartition()) continue;
      ComparableObject<Partition> system(std::shared_ptr<kiv::partition_info>(os->GetSystemPartition()->Clone()));
      // Only a system the restore placed is changed: a kept Linux keeps
      // its own fstab.
      if (!Finder().OverwrittenPartitions().Contains(system)) continue;
      if (seen.AddObject(system)) fixer.FixOSImpl(*os);
    }
  } catch (const Common::Error& error) {
    Failed().Add(loader_walkers_cpp::kMenuSystems, name, error);
  } catch (const std::exception& error) {
    Failed().Add(loader_walkers_cpp::kMenuSystems, name, error);
  }
}

}  // namespace RestoreAnywhere
