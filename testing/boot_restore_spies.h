#pragma once

// A boot restore whose repairs are recording spies: each repair notes its
// name (and the partition or computer it was given) in one call list, and
// may be told to fail by returning an error, throwing a Common::Error, or
// throwing the named-vars bad cast 0x100802. The Linux repair is the
// recording RestoreAnywhere stand-in: it keeps the disk and partition pairs
// it was handed, by tagged identifier. A workspace wrapper puts PushState,
// SetTmpMode and PopState in the same list.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "products/kiv/cfg_os/winboot.h"
#include "testing/boot_model.h"

namespace Testing {

enum class SpyFault { kNone, kReturn, kThrow, kBadCast };

constexpr unsigned int kSpyError = 0x390015;
constexpr unsigned int kNamedVarsBadCast = 0x100802;

// The tagged id of a model object, or 0.
template <class Object>
unsigned int TagOf(const Object& object) {
  const auto id = object.GetIdentifier();
  if (const auto* partition = dynamic_cast<const TaggedPartitionId*>(id.get())) return partition->id;
  if (const auto* disk = dynamic_cast<const TaggedDiskId*>(id.get())) return disk->id;
  if (const auto* computer = dynamic_cast<const TaggedComputerId*>(id.get())) return computer->id;
  return 0;
}

class SpyBootRestore : public kiv::boot_restore_impl {
 public:
  std::vector<std::string> calls;
  std::map<std::string, SpyFault> faults;  // by repair name
  // (after tag, before tag) of each hand-over, in map order.
  std::vector<std::pair<unsigned int, unsigned int>> linuxDisks;
  std::vector<std::pair<unsigned int, unsigned int>> linuxPartitions;
  // Runs inside FixUefiBootVariables, while the after workspace is held.
  std::function<void(SpyBootRestore&)> during;

  Common::Error BiosToUefiMigraton(kiv::partition_info& p) override { return Note("BiosToUefiMigraton", TagOf(p)); }
  Common::Error UefiToBiosMigration(kiv::partition_info& p) override {
    return Note("UefiToBiosMigration", TagOf(p));
  }
  Common::Error UefiToUefiBootabilityRestore(kiv::partition_info& p) override {
    return Note("UefiToUefiBootabilityRestore", TagOf(p));
  }
  Common::Error FixRetainedBootSector(kiv::partition_info& p) override {
    return Note("FixRetainedBootSector", TagOf(p));
  }
  Common::Error FixUefiBootVariables() override {
    if (during) during(*this);
    return Note("FixUefiBootVariables", 0);
  }
  Common::Error RestoreWindowsLoader(kiv::computer_info* c) override {
    return Note("RestoreWindowsLoader", c ? TagOf(*c) : 0);
  }
  Common::Error FixRegistries(const kiv::computer_info* c) override {
    return Note("FixRegistries", c ? TagOf(*c) : 0);
  }
  Common::Error RestoreAnywhereBootability(const kiv::disk_correspondence& disks,
                                           const kiv::partition_correspondence& partitions,
                                           kiv::computer_info* c) override {
    for (const auto& [after, before] : disks) linuxDisks.emplace_back(TagOf(*after), TagOf(*before));
    for (const auto& [after, before] : partitions) linuxPartitions.emplace_back(TagOf(*after), TagOf(*before));
    return Note("RestoreAnywhere", c ? TagOf(*c) : 0);
  }
  using kiv::boot_restore_impl::FixRegistries;

 private:
  Common::Error Note(const std::string& name, unsigned int tag) {
    calls.push_back(tag ? name + " " + std::to_string(tag) : name);
    const auto fault = faults.find(name);
    switch (fault == faults.end() ? SpyFault::kNone : fault->second) {
      case SpyFault::kNone:
        return Common::Error();
      case SpyFault::kReturn:
        return Common::Error(COMMON_LOCATION, kSpyError, "the spy failed");
      case SpyFault::kThrow:
        throw Common::Error(COMMON_LOCATION, kSpyError, "the spy threw");
      case SpyFault::kBadCast:
        throw Common::Error(COMMON_LOCATION, kNamedVarsBadCast, "bad cast");
    }
    return Common::Error();
  }
};

// A workspace that notes PushState, SetTmpMode and PopState in `calls` and
// otherwise answers as the wrapped one.
class NotingWorkspace : public kiv::computers_workspace {
 public:
  NotingWorkspace(std::unique_ptr<kiv::computers_workspace> wrapped, std::vector<std::string>& calls)
      : m_wrapped(std::move(wrapped)), m_calls(calls) {}
  std::unique_ptr<kiv::computer_info> GetLocalComputer() const override { return m_wrapped->GetLocalComputer(); }
  std::unique_ptr<kiv::computers_workspace> Clone() const override { return m_wrapped->Clone(); }
  std::unique_ptr<kiv::computer_iterator> GetIterator() const override { return m_wrapped->GetIterator(); }
  bool IsExistPendingOperations() const override { return m_wrapped->IsExistPendingOperations(); }
  void PushState() override { m_calls.push_back("PushState"); }
  void PopState() override { m_calls.push_back("PopState"); }
  void SetTmpMode() override { m_calls.push_back("SetTmpMode"); }
  void RetainPartition(kiv::partition_info* partition, int mode) override {
    m_wrapped->RetainPartition(partition, mode);
  }
  void RefreshNotifyPrevent(bool hold) override { m_wrapped->RefreshNotifyPrevent(hold); }
  bool IsUseBareMetal() const override { return m_wrapped->IsUseBareMetal(); }

 private:
  std::unique_ptr<kiv::computers_workspace> m_wrapped;
  std::vector<std::string>& m_calls;
};

}  // namespace Testing
