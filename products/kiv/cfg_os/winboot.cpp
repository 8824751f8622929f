#include "products/kiv/cfg_os/winboot.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <utility>

#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/da1.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/offline.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

static_assert(kKivBootRepairWarnings == kBootRepairWarnings, "the commit knows the warnings record by its code");

namespace winboot_cpp { namespace {

// Calls `visit` with every computer of the workspace, in iterator order.
void ForEachComputer(const computers_workspace* workspace, const std::function<void(computer_info&)>& visit) {
  if (!workspace) return;
  std::unique_ptr<computer_iterator> it = workspace->GetIterator();
  if (!it) return;
  for (; it->IsValid(); it->Next())
    if (std::unique_ptr<computer_info> computer = it->GetObject()) visit(*computer);
}

// The identifiers of every computer of the workspace (owned) and the list
// of them the slots take.
struct OwnedComputerIds {
  std::vector<std::unique_ptr<computer_identifier>> owned;
  computer_identifier_list list;
  explicit OwnedComputerIds(const computers_workspace* workspace) {
    ForEachComputer(workspace, [this](computer_info& computer) {
      if (std::unique_ptr<computer_identifier> id = computer.GetIdentifier()) {
        list.push_back(id.get());
        owned.push_back(std::move(id));
      }
    });
  }
};

computer_identifier_list ListOf(const computer_list& ids) {
  computer_identifier_list list;
  for (const auto& id : ids)
    if (id) list.push_back(id.get());
  return list;
}

// An error and its causes as one line: "0xCODE text; 0xCODE text".
std::string Describe(const Common::Error& error) {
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

// The boot restore whose After runs on this thread, for the warnings of
// its steps.
thread_local boot_restore_impl* g_running = nullptr;

// The end-to-end tests run the host tool in a process of its own, where no
// spy can be put in: KESTROM_TEST_BOOT_REPAIR_FAIL=N makes the repair of
// the partition numbered N fail, and nothing else changes;
// KESTROM_TEST_BOOT_RESTORE_THROW_BEFORE=1 makes Before throw. Only a build
// with the tests reads them: a shipped library must not let the environment
// of the host's process break a restore.
#ifdef KESTROM_FAULT_HOOKS
bool FailedByTestHook(const partition_info& partition) {
  const char* number = std::getenv("KESTROM_TEST_BOOT_REPAIR_FAIL");
  if (!number || !*number) return false;
  char* end = nullptr;
  const unsigned long wanted = std::strtoul(number, &end, 10);
  return end && *end == '\0' && wanted == partition.GetNumber(static_cast<number_order>(0));
}

bool ThrowBeforeByTestHook() {
  const char* hook = std::getenv("KESTROM_TEST_BOOT_RESTORE_THROW_BEFORE");
  return hook && *hook == '1';
}
#else
bool FailedByTestHook(const partition_info&) { return false; }
bool ThrowBeforeByTestHook() { return false; }
#endif

// Wherever the sequence leaves, the engine's selection comes back.
class StateGuard {
 public:
  explicit StateGuard(computers_workspace& workspace) : m_workspace(workspace) { m_workspace.PushState(); }
  ~StateGuard() {
    try {
      m_workspace.PopState();
    } catch (...) {
      DebugTrace("the boot restore could not bring the engine's selection back");
    }
  }
  StateGuard(const StateGuard&) = delete;
  StateGuard& operator=(const StateGuard&) = delete;

 private:
  computers_workspace& m_workspace;
};

class RestoreBootabilityFunctor : public PartitionVisitor {
 public:
  RestoreBootabilityFunctor(boot_restore_impl& restore, std::function<void(partition_info&)> repair)
      : m_restore(restore), m_repair(std::move(repair)) {}
  Action Do(partition_info& partition) override {
    if (m_restore.CheckPartitionWasCopiedOrCreated(&partition)) m_repair(partition);
    return Continue;
  }

 private:
  boot_restore_impl& m_restore;
  std::function<void(partition_info&)> m_repair;
};

} }  // namespace winboot_cpp

boot_restore_impl::boot_restore_impl() = default;

template <class Step>
void boot_restore_impl::RunStep(const char* what, const std::string& object, Step&& step) {
  Common::Error error;
  try {
    error = step();
  } catch (const Common::Error& thrown) {
    error = thrown.Failed() ? thrown : Common::Error(COMMON_LOCATION, kKivBootRepairStepFailed);
  } catch (const std::exception& thrown) {
    error = Common::Error(COMMON_LOCATION, kKivBootRepairStepFailed, thrown.what());
  } catch (...) {
    error = Common::Error(COMMON_LOCATION, kKivBootRepairStepFailed);
  }
  if (error.Failed()) NoteStepError(what, object, error);
}

void boot_restore_impl::NoteStepError(const char* what, const std::string& object, const Common::Error& error) {
  const std::string text = std::string(what) + " of " + object;
  NoteStep(text, error, text + ": " + winboot_cpp::Describe(error));
}

void boot_restore_impl::NoteStep(const std::string& text, const Common::Error& error, const std::string& line) {
  DebugTrace("boot repair: %s", line.c_str());
  Common::Error wrapped = MakeFormattedError(COMMON_LOCATION, kKivBootRepairStepFailed, TEXT_KIV_BOOT_REPAIR_STEP,
                                             text);
  wrapped.AddSuberror(error);
  m_stepErrors.push_back(std::move(wrapped));
  m_stepLines.push_back(line);
}

void NoteBootRepairWarning(const Common::Error& warning) {
  if (warning.IsSuccess()) return;
  DebugTrace("boot repair warning: %s", winboot_cpp::Describe(warning).c_str());
  Common::Event(Common::kEventWarning, warning);
  if (winboot_cpp::g_running) winboot_cpp::g_running->NoteWarning(warning);
}

boot_restore_impl::~boot_restore_impl() {
  m_before.reset();
  ReleaseOfflineComputersData();
  m_pairs.clear();
}

// ---- before ----

void boot_restore_impl::Before(computers* workspace, const computer_list& inputs, const pit_list& pits,
                               const computer_list& outputs) {
  pit_identifier_list pitList;
  for (const auto& pit : pits)
    if (pit) pitList.push_back(pit.get());
  Before(dynamic_cast<computers_workspace*>(workspace), winboot_cpp::ListOf(inputs), pitList, winboot_cpp::ListOf(outputs));
}

void boot_restore_impl::Before(computers_workspace* workspace) { Before(workspace, pit_identifier_list()); }

void boot_restore_impl::Before(computers_workspace* workspace, const pit_identifier_list& pits) {
  const winboot_cpp::OwnedComputerIds ids(workspace);
  Before(workspace, ids.list, pits, ids.list);
}

void boot_restore_impl::Before(computers_workspace* workspace, const computer_identifier_list& inputs,
                               const pit_identifier_list& pits, const computer_identifier_list& outputs) {
  // Without a workspace nothing can be remembered: every partition then
  // counts as created just now.
  if (!workspace) return;
  if (winboot_cpp::ThrowBeforeByTestHook())
    throw Common::Error(COMMON_LOCATION, kKivBootRepairStepFailed, "Before failed by the test hook");
  computer_identifier_list all(inputs);
  all.insert(all.end(), outputs.begin(), outputs.end());
  std::unique_ptr<computers_workspace> snapshot = GetOfflineComputers(workspace, all, pits);
  if (snapshot.get() != m_before.get()) m_before = std::move(snapshot);
}

// ---- correspondence ----

std::unique_ptr<disk_info> boot_restore_impl::GetBeforeSourceDisk(const disk_info* disk) const {
  if (!disk || !m_before) return nullptr;
  const std::unique_ptr<disk_identifier> id = disk->GetRestoredIdentifier();
  return id ? GetDiskByIdentifier(m_before.get(), id.get()) : nullptr;
}

std::unique_ptr<disk_info> boot_restore_impl::GetBeforeSelfDisk(const disk_info* disk) const {
  if (!disk || !m_before) return nullptr;
  const std::unique_ptr<disk_identifier> id = disk->GetIdentifier();
  return id ? GetDiskByIdentifier(m_before.get(), id.get()) : nullptr;
}

std::unique_ptr<partition_info> boot_restore_impl::GetBeforeSourcePartition(const partition_info* partition) const {
  if (!partition || !m_before) return nullptr;
  const std::unique_ptr<partition_identifier> id = partition->GetRestoredIdentifier();
  return id ? GetPartitionByIdentifier(m_before.get(), id.get()) : nullptr;
}

std::unique_ptr<partition_info> boot_restore_impl::GetBeforeSelfPartition(const partition_info* partition) const {
  if (!partition || !m_before) return nullptr;
  const std::unique_ptr<partition_identifier> id = partition->GetIdentifier();
  if (!id) return nullptr;
  if (std::unique_ptr<partition_info> found = GetPartitionByIdentifier(m_before.get(), id.get())) return found;
  for (const auto& [after, before] : m_pairs)
    if (after && before && after->IsEqu(id.get())) return GetPartitionByIdentifier(m_before.get(), before);
  return nullptr;
}

std::unique_ptr<partition_info> boot_restore_impl::GetAfterSourcePartition(const partition_info* partition) const {
  if (!partition || !m_after) return nullptr;
  const std::unique_ptr<partition_identifier> id = partition->GetRestoredIdentifier();
  return id ? GetPartitionByIdentifier(m_after, id.get()) : nullptr;
}

std::unique_ptr<partition_info> boot_restore_impl::GetAfterSelfPartition(const partition_info* partition) const {
  if (!partition || !m_after) return nullptr;
  const std::unique_ptr<partition_identifier> id = partition->GetIdentifier();
  if (!id) return nullptr;
  if (std::unique_ptr<partition_info> found = GetPartitionByIdentifier(m_after, id.get())) return found;
  for (const auto& [after, before] : m_pairs)
    if (after && before && before->IsEqu(id.get())) return GetPartitionByIdentifier(m_after, after);
  return nullptr;
}

std::vector<std::unique_ptr<partition_info>> boot_restore_impl::GetAfterTargetPartitions(
    const partition_info* source) const {
  std::vector<std::unique_ptr<partition_info>> targets;
  if (!source || !m_after) return targets;
  const std::unique_ptr<partition_identifier> id = source->GetIdentifier();
  if (!id) return targets;
  winboot_cpp::ForEachComputer(m_after, [&](computer_info& computer) {
    for (std::unique_ptr<partition_info>& found : GetPartitionsByRestoredIdentifier(&computer, id.get()))
      if (found) targets.push_back(std::move(found));
  });
  return targets;
}

std::unique_ptr<partition_info> boot_restore_impl::GetAfterTargetPartition(const partition_info* source,
                                                                           const partition_info* preferred,
                                                                           const disk_info* preferredDisk) const {
  std::vector<std::unique_ptr<partition_info>> candidates = GetAfterTargetPartitions(source);
  if (candidates.empty()) return nullptr;
  if (candidates.size() == 1) return std::move(candidates.front());
  if (preferred)
    for (std::unique_ptr<partition_info>& candidate : candidates)
      if (IsPartitionsEqu(preferred, candidate.get())) return std::move(candidate);
  if (preferredDisk)
    for (std::unique_ptr<partition_info>& candidate : candidates) {
      const std::unique_ptr<disk_info> owner = candidate->GetOwner();
      if (owner && IsDisksEqu(owner.get(), preferredDisk)) return std::move(candidate);
    }
  return std::move(candidates.front());
}

std::unique_ptr<partition_info> boot_restore_impl::GetTargetPartition(const partition_info* source,
                                                                      const partition_info* preferred,
                                                                      const disk_info* preferredDisk,
                                                                      bool self) const {
  return self ? GetAfterSelfPartition(source) : GetAfterTargetPartition(source, preferred, preferredDisk);
}

bool boot_restore_impl::IsCreatedJustNow(const partition_info& partition) const {
  if (partition.GetRestoredIdentifier()) return true;
  return GetBeforeSelfPartition(&partition) == nullptr;
}

bool boot_restore_impl::CheckPartitionWasCopiedOrCreated(const partition_info* partition) const {
  if (!partition) return false;
  if (partition->GetRestoredIdentifier()) return true;
  const std::unique_ptr<partition_identifier> id = partition->GetIdentifier();
  if (!id) return false;
  for (const auto& [after, before] : m_pairs)
    if (after && after->IsEqu(id.get())) return true;
  return false;
}

bool boot_restore_impl::IsComputerUsedAsOutput(const computer_info* computer,
                                               const computer_identifier_list& outputs) const {
  return IsComputerPresentInList(computer, outputs);
}

bool boot_restore_impl::IsComputerUsedAsInput(const computer_info* computer, const computer_identifier_list& first,
                                              const computer_identifier_list& second) const {
  return IsComputerPresentInList(computer, first) || IsComputerPresentInList(computer, second);
}

// ---- after ----

void boot_restore_impl::After(computers* workspace, const computer_list& outputs,
                              const partition_pair_list& replaced) {
  // The seam pairs (before, after); the sequence pairs (after, before).
  partition_identifier_pair_list pairs;
  for (const auto& [before, after] : replaced)
    if (before && after) pairs.emplace_back(after.get(), before.get());
  After(dynamic_cast<computers_workspace*>(workspace), winboot_cpp::ListOf(outputs), pairs);
}

void boot_restore_impl::After(computers_workspace* workspace) {
  const winboot_cpp::OwnedComputerIds ids(workspace);
  After(workspace, ids.list, partition_identifier_pair_list());
}

void boot_restore_impl::After(computers_workspace* workspace, const computer_identifier_list& outputs,
                              const partition_identifier_pair_list& pairs) {
  m_stepErrors.clear();
  m_stepLines.clear();
  m_stepWarnings.clear();
  if (!workspace) return;
  const winboot_cpp::StateGuard guard(*workspace);
  m_after = workspace;
  boot_restore_impl* const outer = winboot_cpp::g_running;
  winboot_cpp::g_running = this;
  struct Borrowed {
    computers_workspace*& after;
    boot_restore_impl* outer;
    ~Borrowed() {
      after = nullptr;
      winboot_cpp::g_running = outer;
    }
  } borrowed{m_after, outer};
  RunStep("the temporary mode", "the computers", [&] {
    workspace->SetTmpMode();
    return Common::Error();
  });
  m_pairs = pairs;
  RestoreBootability();
  RunStep("the UEFI boot-variable repair", "the computers", [&] { return FixUefiBootVariables(); });
  RestoreLoaders(outputs);
  FixRegistries(outputs);
}

Common::Error boot_restore_impl::GetRepairWarning() const {
  // One record, the failed steps (or, when none failed, the warnings) its
  // sub-errors in order; each one's own causes are told in its text, once.
  Common::Error chain;
  if (!m_stepErrors.empty()) {
    for (auto it = m_stepLines.rbegin(); it != m_stepLines.rend(); ++it) {
      Common::Error step = MakeFormattedError(COMMON_LOCATION, kKivBootRepairStepFailed, TEXT_KIV_BOOT_REPAIR_STEP, *it);
      if (chain.Failed()) step.AddSuberror(chain);
      chain = std::move(step);
    }
    Common::Error record(COMMON_LOCATION, kKivBootRepairIncomplete, TEXT_KIV_BOOT_REPAIR_INCOMPLETE);
    record.AddSuberror(chain);
    return record;
  }
  if (m_stepWarnings.empty()) return Common::Error();
  for (auto it = m_stepWarnings.rbegin(); it != m_stepWarnings.rend(); ++it) {
    Common::Error warning(COMMON_LOCATION, it->GetCode(), winboot_cpp::Describe(*it).c_str());
    if (chain.Failed()) warning.AddSuberror(chain);
    chain = std::move(warning);
  }
  Common::Error record(COMMON_LOCATION, kKivBootRepairWarnings, TEXT_KIV_BOOT_REPAIR_WARNINGS);
  record.AddSuberror(chain);
  return record;
}

void boot_restore_impl::RestoreBootability() {
  winboot_cpp::ForEachComputer(m_after, [this](computer_info& computer) {
    if (computer.IsArchive()) return;
    RunStep("the partition pass", GetComputerTraceDescription(&computer), [&] {
      winboot_cpp::RestoreBootabilityFunctor functor(*this, [this](partition_info& partition) {
        RunStep("the boot repair", GetPartitionPlace(&partition), [&] {
          if (winboot_cpp::FailedByTestHook(partition))
            return Common::Error(COMMON_LOCATION, kKivBootRepairStepFailed, "failed by the test hook");
          return PartitionBootabilityRestore(partition);
        });
      });
      return Iterate(&computer, functor);
    });
  });
}

Common::Error boot_restore_impl::PartitionBootabilityRestore(partition_info& partition) {
  const std::unique_ptr<disk_info> target = partition.GetOwner();
  if (!target) return Common::Error();
  const unsigned int targetScheme = target->GetPSType();
  if (const std::unique_ptr<partition_info> source = GetBeforeSourcePartition(&partition)) {
    if (const std::unique_ptr<disk_info> sourceDisk = source->GetOwner()) {
      const unsigned int sourceScheme = sourceDisk->GetPSType();
      if (targetScheme == kPsTypeGpt && sourceScheme == kPsTypeMbr) return BiosToUefiMigraton(partition);
      if (sourceScheme == kPsTypeGpt && targetScheme == kPsTypeMbr) return UefiToBiosMigration(partition);
      if (sourceScheme == kPsTypeGpt && targetScheme == kPsTypeGpt)
        return UefiToUefiBootabilityRestore(partition);
    }
  }
  if (target->GetPartitionSchemeType() != 0) return FixRetainedBootSector(partition);
  return Common::Error();
}

void boot_restore_impl::RestoreLoaders(const computer_identifier_list& outputs) {
  winboot_cpp::ForEachComputer(m_after, [&](computer_info& computer) {
    if (computer.IsArchive() || !IsComputerUsedAsOutput(&computer, outputs)) return;
    const std::string description = GetComputerTraceDescription(&computer);
    RunStep("the Windows loader repair", description, [&] { return RestoreWindowsLoader(&computer); });
    RunStep("the Linux repair", description, [&] {
      RestoreBootability(&computer);
      return Common::Error();
    });
  });
}

void boot_restore_impl::RestoreBootability(computer_info* computer) {
  if (!computer) return;
  disk_correspondence disks;
  partition_correspondence partitions;
  std::unique_ptr<disk_iterator> it = computer->GetIterator();
  for (; it && it->IsValid(); it->Next()) {
    std::shared_ptr<disk_info> disk = it->GetObject();
    if (!disk) continue;
    std::unique_ptr<disk_info> before = GetBeforeSourceDisk(disk.get());
    if (!before) before = GetBeforeSelfDisk(disk.get());
    if (before) {
      DoMessage(Common::Utf8ToWString("Mapped from " + GetDiskTraceDescription(before.get()) + " to " +
                                      GetDiskTraceDescription(disk.get())));
      disks.emplace(disk, std::move(before));
    }
    std::unique_ptr<partition_iterator> parts = disk->GetIterator();
    for (; parts && parts->IsValid(); parts->Next()) {
      std::shared_ptr<partition_info> partition = parts->GetObject();
      if (!partition) continue;
      std::unique_ptr<partition_info> former = GetBeforeSourcePartition(partition.get());
      if (!former) former = GetBeforeSelfPartition(partition.get());
      if (former) partitions.emplace(partition, std::move(former));
    }
  }
  if (partitions.empty()) return;
  const Common::Error error = RestoreAnywhereBootability(disks, partitions, computer);
  if (error.IsSuccess()) return;
  // Each failed step of the Linux repair is a line of its own; its two
  // records on top only say that the repair failed.
  const Common::Error steps = error.GetSuberror().GetSuberror();
  if (steps.IsSuccess()) {
    NoteStepError("the Linux repair", GetComputerTraceDescription(computer), error);
    return;
  }
  for (Common::Error step = steps; step.Failed(); step = step.GetSuberror()) {
    const std::string text = Common::WStringToUtf8(step.GetText());
    NoteStep(text, Common::Error(COMMON_LOCATION, step.GetCode(), text.c_str()), text);
  }
}

void boot_restore_impl::FixRegistries(const computer_identifier_list& outputs) {
  winboot_cpp::ForEachComputer(m_after, [&](computer_info& computer) {
    if (computer.IsArchive() || !IsComputerUsedAsOutput(&computer, outputs)) return;
    RunStep("the registry repair", GetComputerTraceDescription(&computer),
            [&] { return FixRegistries(static_cast<const computer_info*>(&computer)); });
  });
}

// ---- the repairs still to come ----

BootRepairHooks& GetBootRepairHooks() {
  static BootRepairHooks hooks;
  return hooks;
}

Common::Error boot_restore_impl::BiosToUefiMigraton(partition_info& partition) {
  const auto& hook = GetBootRepairHooks().biosToUefiMigration;
  return hook ? hook(*this, partition) : Common::Error();
}
Common::Error boot_restore_impl::UefiToBiosMigration(partition_info& partition) {
  const auto& hook = GetBootRepairHooks().uefiToBiosMigration;
  return hook ? hook(*this, partition) : Common::Error();
}
Common::Error boot_restore_impl::UefiToUefiBootabilityRestore(partition_info& partition) {
  const auto& hook = GetBootRepairHooks().uefiToUefiBootabilityRestore;
  return hook ? hook(*this, partition) : Common::Error();
}
Common::Error boot_restore_impl::RestoreWindowsLoader(computer_info* computer) {
  const auto& hook = GetBootRepairHooks().restoreWindowsLoader;
  return hook ? hook(*this, computer) : Common::Error();
}

namespace winboot_cpp { namespace {

linux_bootability_repair& InstalledLinuxRepair() {
  static linux_bootability_repair repair;
  return repair;
}

} }  // namespace winboot_cpp

void SetLinuxBootabilityRepair(linux_bootability_repair repair) { winboot_cpp::InstalledLinuxRepair() = std::move(repair); }

Common::Error boot_restore_impl::RestoreAnywhereBootability(const disk_correspondence& disks,
                                                            const partition_correspondence& partitions,
                                                            computer_info* computer) {
  if (const linux_bootability_repair& repair = winboot_cpp::InstalledLinuxRepair()) return repair(disks, partitions, computer);
  return Common::Error();
}

namespace winboot_cpp { namespace {

// The commit's seam makes this boot restore from the time the library is
// loaded.
const bool g_installed = [] {
  SetBootRestoreMaker([]() -> std::unique_ptr<boot_restore> { return std::make_unique<boot_restore_impl>(); });
  return true;
}();

} }  // namespace winboot_cpp

}  // namespace kiv
