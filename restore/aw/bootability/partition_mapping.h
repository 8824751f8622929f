#pragma once

// Which restored partition now holds the file system that a restored
// configuration names by device path, GRUB location, label or UUID, and
// which restored partitions are the Linux root, /boot, /home, /var, /usr and
// swap partitions (the defaults the fix-ups fall back on).
//
// Pairs are (restored, source). A pair whose restored partition is its own
// source was kept by the restore; any other was placed by it. Placed pairs
// are taken first, then kept ones, each group in disk and partition order,
// so that a kept system only fills a role or a key no placed one has.

#include <list>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"
#include "products/kiv/kiv_da/kiv_da.h"
#include "products/kiv/os_enum/partition_helper.h"
#include "restore/aw/bootability/bios_numbers_mapper.h"
#include "restore/aw/bootability/helpers.h"

namespace RestoreAnywhere {

// The largest etc/passwd the home rule reads.
constexpr long long kMaxPasswdSize = 16LL * 1024 * 1024;
constexpr unsigned int kFailedAssignBiosNumber = Code(500);  // 0x1D01F4
constexpr unsigned int kPasswdTooLarge = Code(703);          // 0x1D02BF

class PartitionInfo {
 public:
  enum part_type : unsigned int { None = 0, Root = 1, Boot = 2, Home = 3, Var = 4, Usr = 5, Swap = 6 };

  virtual ~PartitionInfo() = default;
  virtual PartitionLocation GetLocation() const = 0;
  virtual std::string GetDevice() const = 0;
  virtual Common::WString GetLabel() const = 0;
  virtual std::string GetUuid() const = 0;
  // The kernel's PARTUUID of the partition as restored (lower case); empty
  // when it has none.
  virtual std::string GetPartUuid() const { return std::string(); }
  virtual rio_dir& GetRootDirectory() const = 0;
  virtual part_type GetPartitionType() const = 0;
  virtual int GetFSType() const = 0;
  virtual Common::Error SetLabel(const Common::WString& label) = 0;
  virtual void SetType(part_type type) = 0;
  // True when the restore left this partition where it was (paired with
  // itself); false when the restore placed it.
  virtual bool IsKept() const = 0;
};

class PartitionInfoImpl : public PartitionInfo {
 public:
  PartitionInfoImpl(PartitionLocation location, std::unique_ptr<kiv::PartitionHelper> helper, part_type type,
                    bool kept)
      : m_location(location), m_partitionHelper(std::move(helper)), m_type(type), m_kept(kept) {}

  PartitionLocation GetLocation() const override { return m_location; }
  std::string GetDevice() const override { return m_partitionHelper->GetLinuxDeviceName(); }
  Common::WString GetLabel() const override { return m_partitionHelper->GetFSLabel(); }
  std::string GetUuid() const override { return m_partitionHelper->GetFSUuid(); }
  std::string GetPartUuid() const override { return m_partitionHelper->GetPartUuid(); }
  // Throws 0x600000 when the partition cannot be mounted.
  rio_dir& GetRootDirectory() const override { return *m_partitionHelper->GetRootDirectory(); }
  part_type GetPartitionType() const override { return m_type; }
  int GetFSType() const override { return m_partitionHelper->GetFSType(); }
  Common::Error SetLabel(const Common::WString& label) override { return m_partitionHelper->SetFSLabel(label); }
  void SetType(part_type type) override { m_type = type; }
  bool IsKept() const override { return m_kept; }

 private:
  PartitionLocation m_location;
  std::unique_ptr<kiv::PartitionHelper> m_partitionHelper;
  part_type m_type;
  bool m_kept;
};

class PartitionMapping {
 public:
  using Info = std::shared_ptr<PartitionInfo>;

  virtual ~PartitionMapping() = default;
  virtual Info FindNewPartitionByDevicePath(const std::string& path) const = 0;
  virtual Info FindNewPartitionByLocation(const PartitionLocation& location) const = 0;
  virtual Info FindNewPartitionByLabel(const std::string& label) const = 0;
  virtual Info FindNewPartitionByUuid(const std::string& uuid) const = 0;
  virtual Info GetDefaultRootPartition() const = 0;
  virtual Info GetDefaultBootPartition() const = 0;
  virtual Info GetDefaultHomePartition() const = 0;
  virtual Info GetDefaultVarPartition() const = 0;
  virtual Info GetDefaultUsrPartition() const = 0;
  virtual std::list<Info> GetDefaultSwapPartitions() const = 0;

  // Throws what building throws (a root whose directory cannot be opened).
  static std::shared_ptr<PartitionMapping> Create(const PartitionMap& partitions);
};

// "UUID=<uuid>"; for a swap partition with a zero UUID "LABEL=<label>"
// when it has a label, else its device path "/dev/<device>" (the one form
// that needs no new swap header); a non-empty `label` always wins.
std::string GetPartitionFSIdentifier(const PartitionInfo* info, const Common::WString& label);

// True when the fstab or kernel-argument spec (a device path, LABEL=,
// UUID=, PARTUUID= or a /dev/disk/by-label or by-uuid link) names `volume`
// as the restore left it: such a spec is left as it is.
bool NamesTheSameVolume(const std::string& spec, const PartitionInfo& volume);

// The role a restored partition's contents give it (never Home or Swap).
PartitionInfo::part_type GetLinuxPartitionType(kiv::PartitionHelper& helper);

}  // namespace RestoreAnywhere
