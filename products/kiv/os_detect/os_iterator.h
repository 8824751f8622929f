#pragma once

// The operating systems found on a computer, collected while the detection
// runs and then walked by the caller. The detectors of each loader kind
// (Windows and DOS here) add their findings with AddOs, which keeps the
// first of two findings for one installation.

#include <list>
#include <memory>

#include "common/text.h"
#include "products/kiv/kiv_da/computer_helper.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/os_enum/os_info.h"
#include "products/kiv/os_enum/partition_set.h"

class rio_dir;

namespace kiv {

class nt_boot_parser;

class os_iterator {
 public:
  virtual ~os_iterator() {}
  // The record at the current position; it belongs to the iterator.
  virtual const os_info* GetOs() const = 0;
  virtual bool IsValid() const = 0;
  virtual void Next() = 0;
};

// True when the listed record has the candidate's boot partition, system
// partition (by identifier) and system root (exactly, case counting).
class CompareOsPredicate {
 public:
  explicit CompareOsPredicate(const os_info_impl* candidate) : m_candidate(candidate) {}
  bool operator()(const os_info_impl& listed) const;

 private:
  const os_info_impl* m_candidate;
};

class os_iterator_impl : public os_iterator {
 public:
  // The computer and point in time are copied; a null point in time means
  // every disk of the computer.
  os_iterator_impl(const computer_info* computer, const pit_identifier* pit);
  ~os_iterator_impl() override;

  const os_info* GetOs() const override;
  bool IsValid() const override;
  void Next() override;

  // Appends a copy unless an equal record is listed; the first position
  // is the first record.
  void AddOs(const os_info_impl& record);
  const std::list<os_info_impl>& Records() const { return m_list; }
  const ComputerInfoHelper& Helper() const { return m_helper; }

  // The loader kind (OsLoaderType) of the partition's boot sector; 12 when
  // the sector cannot be read or the sector size is 0.
  int DetectLoaderType(partition_info* partition);
  int DetectLoaderType(const partition_info* partition, const char* bootSector);

  // Windows and DOS loaders.
  void DetectNtLoader(const disk_info* disk, partition_info* partition);
  void DetectNtLoader(const disk_info* disk, partition_info* partition, rio_dir* root);
  void DetectVistaLoader(const disk_info* disk, partition_info* partition);
  void DetectVistaLoader(const disk_info* disk, partition_info* partition, rio_dir* root);
  void DetectWbmLoaderOnUefi(disk_info* disk, partition_info* espPartition, rio_dir* efiDirectory);
  void DetectCommonNtLoader(const disk_info* disk, partition_info* bootPartition, nt_boot_parser* parser,
                            rio_dir* bootDirectory);
  void DetectWin9x(partition_info* partition);

  // GRUB and the ESX boot partition. The disk and partition detectors catch
  // every error and send it as a warning event (0x390008 with the error as
  // its cause); so does the UEFI one, so that one broken configuration on
  // an EFI system partition costs only its own systems.
  void DetectGrubOsesOnDisk(disk_info* disk, partition_info* biosBootPartition);
  void DetectGrubOsesOnPartition(disk_info* disk, partition_info* partition, partition_info* biosBootPartition);
  void DetectGrubOnUefi(disk_info* disk, partition_info* espPartition, rio_dir* efiDirectory);
  Common::Error DetectEsxBootPartition(disk_info& disk, partition_info& partition);

  // The walk (GetOsIterator runs it): for each disk the first EFI system
  // partition, the BIOS boot code, then every partition by its loader.
  void DetectAll();
  void DetectOSesInUefi(disk_info* disk);
  void DetectOSesInBios(disk_info* disk);
  void DetectBiosGrubOsesInGpt(disk_info* disk);
  void DetectOSesOnPartitions(disk_info* disk);
  void DetectOSesOnPartition(disk_info* disk, partition_info* partition);

  // Every partition of the computer's point in time; filled by DetectAll.
  const std::shared_ptr<PartitionSet>& Partitions() const { return m_partitions; }

 private:
  std::unique_ptr<computer_info> m_computer;
  std::unique_ptr<pit_identifier> m_pit;
  ComputerInfoHelper m_helper;
  std::list<os_info_impl> m_list;
  std::list<os_info_impl>::iterator m_position;
  std::shared_ptr<PartitionSet> m_partitions = PartitionSet::Create();
};

// The first EFI system partition of a disk: the Windows boot manager, then
// GRUB below its "EFI" directory.
class EspOsDetector : public FindEfiSystemPartitionFunctor {
 public:
  explicit EspOsDetector(os_iterator_impl& detecting) : m_detecting(detecting) {}
  Action ProcessEfiPartition(partition_info& partition) override;

 private:
  os_iterator_impl& m_detecting;
};

// The first BIOS boot partition of a GPT disk: GRUB's core there, then
// GRUB in the boot records of the disk's partitions.
class BiosBootPartitionDetector : public FindBiosBootPartitionFunctor {
 public:
  explicit BiosBootPartitionDetector(os_iterator_impl& detecting) : m_detecting(detecting) {}
  Action ProcessBiosBootPartition(partition_info& partition) override;

 private:
  os_iterator_impl& m_detecting;
};

class PartitionGrubDetector : public PartitionVisitor {
 public:
  PartitionGrubDetector(os_iterator_impl& detecting, disk_info* disk, partition_info* biosBootPartition)
      : m_detecting(detecting), m_disk(disk), m_biosBootPartition(biosBootPartition) {}
  Action Do(partition_info& partition) override;

 private:
  os_iterator_impl& m_detecting;
  disk_info* m_disk;
  partition_info* m_biosBootPartition;
};

// The systems the boot loaders of the computer's disks start; a null point
// in time means every disk. Throws what the model throws (also for a null
// computer).
std::unique_ptr<os_iterator> GetOsIterator(const computer_info* computer, const pit_identifier* pit);
std::unique_ptr<os_iterator> GetOsIterator(const computer_info* computer);

// The OS type of a Windows 9x family IO.SYS by the texts in it: "MSCM"
// Millennium, "Windows 98", "FAT32" 95 OSR2, else (and for a file that
// cannot be read) 95.
kiv_api::os_type GetWindowsTypeByIoSys(rio_dir* root, const wstring& fileName);

}  // namespace kiv
