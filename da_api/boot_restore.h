#pragma once

// Boot repair around a commit. A commit that restores or copies partitions
// must leave the restored systems bootable; that repair belongs to the
// boot-manager layer, which sees the disk model through identifiers of
// computers, points in time and partitions. This layer owns the seam the
// boot-manager layer installs itself into (SetBootRestoreServices) and the
// adapter DaCommit brackets its execution with: before the commit it works
// out from the pending operations which computers, points in time and
// partitions are involved and lets the boot-restore object look at the
// disks as they are; after it, the object repairs the targets.
//
// Until a boot-manager layer is installed the seam makes a boot-restore
// object that does nothing and identifiers that are none.

#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/error.h"
#include "da_api/da_interface.h"

namespace kiv {

// The identifiers are the boot-manager model's own (products/kiv/kiv_da/),
// declared here so that the adapter below hands them over unchanged.
// Comparison is a double dispatch: IsEqu(other) asks `other` to compare
// itself with this identifier's concrete family through the IsEqu<Family>
// slot of that family, which answers false for every other family. So two
// identifiers of different families are never equal, even when they name
// the same object. The da2_ and bvk_ families exist as parameter types
// only.
class da1_computer_identifier;
class da2_computer_identifier;
class bvk_computer_identifier;
class bin_computer_identifier;
class da1_pit_identifier;
class da1_partition_identifier;
class da2_partition_identifier;
class bvk_partition_identifier;
class bin_partition_identifier;

class computer_identifier {
 public:
  virtual ~computer_identifier() = default;
  virtual std::unique_ptr<computer_identifier> Clone() const = 0;
  virtual bool IsEqu(const computer_identifier* other) const = 0;
  virtual bool IsEquDa1(const da1_computer_identifier*) const { return false; }
  virtual bool IsEquDa2(const da2_computer_identifier*) const { return false; }
  virtual bool IsEquBvk(const bvk_computer_identifier*) const { return false; }
  virtual bool IsEquBin(const bin_computer_identifier*) const { return false; }
};
// One point in time of an archived computer.
class pit_identifier {
 public:
  virtual ~pit_identifier() = default;
  virtual std::unique_ptr<pit_identifier> Clone() const = 0;
  virtual bool IsEqu(const pit_identifier* other) const = 0;
  virtual bool IsEquDa1(const da1_pit_identifier*) const { return false; }
};
class partition_identifier {
 public:
  virtual ~partition_identifier() = default;
  virtual std::unique_ptr<partition_identifier> Clone() const = 0;
  virtual bool IsEqu(const partition_identifier* other) const = 0;
  virtual bool IsEquDa1(const da1_partition_identifier*) const { return false; }
  virtual bool IsEquDa2(const da2_partition_identifier*) const { return false; }
  virtual bool IsEquBvk(const bvk_partition_identifier*) const { return false; }
  virtual bool IsEquBin(const bin_partition_identifier*) const { return false; }
};
// The boot-manager layer's view of the computers of the current disk model
// (its workspace derives from this).
class computers {
 public:
  virtual ~computers() = default;
};

// Every entry may be null (an identifier the creator could not make).
using computer_list = std::vector<std::unique_ptr<computer_identifier>>;
using pit_list = std::vector<std::unique_ptr<pit_identifier>>;
// (old partition, new partition)
using partition_pair_list =
    std::vector<std::pair<std::unique_ptr<partition_identifier>, std::unique_ptr<partition_identifier>>>;

class boot_restore {
 public:
  virtual ~boot_restore() = default;
  // Inspects the systems before the restore. Failures are thrown.
  virtual void Before(computers* workspace, const computer_list& sourceComputers, const pit_list& sourcePits,
                      const computer_list& targetComputers) = 0;
  // Repairs bootability after the commit. Failures are thrown.
  virtual void After(computers* workspace, const computer_list& targetComputers,
                     const partition_pair_list& replaced) = 0;
  // After an After that returned: the record of the repairs that failed
  // (restored data stays as it is), the record of warnings alone
  // (kBootRepairWarnings: the systems got all they need), or success.
  virtual Common::Error GetRepairWarning() const { return Common::Error(); }
};

// The code of a repair record that holds warnings only: the commit keeps
// it as its record and still succeeds.
constexpr unsigned int kBootRepairWarnings = 0x390024;

class da1_object_creator {
 public:
  virtual ~da1_object_creator() = default;
  virtual std::unique_ptr<computer_identifier> CreateComputerIdentifier(unsigned int computerId) = 0;
  virtual std::unique_ptr<pit_identifier> CreatePitIdentifier(unsigned int computerId, int pitIndex) = 0;
  virtual std::unique_ptr<partition_identifier> CreatePartitionIdentifier(unsigned int holderId) = 0;
};

// What the boot-manager layer installs; an empty entry keeps the default.
struct BootRestoreServices {
  std::function<std::unique_ptr<boot_restore>()> createBootRestore;
  std::function<std::unique_ptr<computers>()> getDa1Computers;
  da1_object_creator* creator = nullptr;
};

// Installs the services (copied); null puts the defaults back.
void SetBootRestoreServices(const BootRestoreServices* services);

std::unique_ptr<boot_restore> CreateBootRestore();
// A new workspace over the current disk model; may be null.
std::unique_ptr<computers> GetDa1Computers();
da1_object_creator& GetDa1ObjectCreator();

}  // namespace kiv

// The adapter DaCommit builds. Before() reads the pending operations,
// undoes them so that the boot-restore object sees the disks as they are,
// and redoes them; the history and the selection come back as they were on
// every way out, also when the object throws (the throw is passed on).
class da_api_boot_restore_impl : public da_api_boot_restore {
 public:
  da_api_boot_restore_impl();
  ~da_api_boot_restore_impl() override;

  void Before() override;
  void After() override;
  Common::Error GetWarning() const override;

  // What Before worked out (for the tests and the trace).
  const std::set<unsigned int>& GetSourcePartitions() const { return m_sourcePartitions; }
  const std::set<unsigned int>& GetTargetPartitions() const { return m_targetPartitions; }

 private:
  void CollectOperations();
  void CollectIdentifiers();

  std::unique_ptr<kiv::boot_restore> m_object;
  kiv::computer_list m_sourceComputers;
  kiv::pit_list m_sourcePits;
  kiv::computer_list m_targetComputers;
  kiv::partition_pair_list m_replaced;

  std::set<unsigned int> m_sourcePartitions;
  std::set<unsigned int> m_targetPartitions;
  std::set<unsigned int> m_sourceDisks;
  std::set<unsigned int> m_targetDisks;
  std::vector<std::pair<unsigned int, unsigned int>> m_replacedIds;
};
