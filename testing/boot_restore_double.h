#pragma once

// The boot-manager layer as the commit's tests see it: identifiers that are
// plain tagged numbers and a boot-restore object that records what each of
// its two steps was handed (and may throw, or look at the model while it
// runs). Install() puts both into the seam for the lifetime of the returned
// guard. Header-only.

#include <functional>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#include "da_api/boot_restore.h"

namespace Testing {

// A family of their own: equal only to a tagged identifier of the same tag.
struct TaggedComputerId : kiv::computer_identifier {
  explicit TaggedComputerId(unsigned int i) : id(i) {}
  std::unique_ptr<kiv::computer_identifier> Clone() const override { return std::make_unique<TaggedComputerId>(id); }
  bool IsEqu(const kiv::computer_identifier* other) const override {
    const auto* tagged = dynamic_cast<const TaggedComputerId*>(other);
    return tagged && tagged->id == id;
  }
  unsigned int id;
};
struct TaggedPitId : kiv::pit_identifier {
  TaggedPitId(unsigned int c, int p) : computer(c), pit(p) {}
  std::unique_ptr<kiv::pit_identifier> Clone() const override { return std::make_unique<TaggedPitId>(computer, pit); }
  bool IsEqu(const kiv::pit_identifier* other) const override {
    const auto* tagged = dynamic_cast<const TaggedPitId*>(other);
    return tagged && tagged->computer == computer && tagged->pit == pit;
  }
  unsigned int computer;
  int pit;
};
struct TaggedPartitionId : kiv::partition_identifier {
  explicit TaggedPartitionId(unsigned int i) : id(i) {}
  std::unique_ptr<kiv::partition_identifier> Clone() const override {
    return std::make_unique<TaggedPartitionId>(id);
  }
  bool IsEqu(const kiv::partition_identifier* other) const override {
    const auto* tagged = dynamic_cast<const TaggedPartitionId*>(other);
    return tagged && tagged->id == id;
  }
  unsigned int id;
};

class TaggedIdCreator : public kiv::da1_object_creator {
 public:
  std::unique_ptr<kiv::computer_identifier> CreateComputerIdentifier(unsigned int computerId) override {
    return std::make_unique<TaggedComputerId>(computerId);
  }
  std::unique_ptr<kiv::pit_identifier> CreatePitIdentifier(unsigned int computerId, int pit) override {
    return std::make_unique<TaggedPitId>(computerId, pit);
  }
  std::unique_ptr<kiv::partition_identifier> CreatePartitionIdentifier(unsigned int holderId) override {
    return std::make_unique<TaggedPartitionId>(holderId);
  }
};

// What one step was handed, as the tagged numbers (0 for a null identifier).
struct BootRestoreCall {
  bool before = false;
  bool hadWorkspace = false;
  std::vector<unsigned int> sourceComputers;
  std::vector<std::pair<unsigned int, int>> sourcePits;
  std::vector<unsigned int> targetComputers;
  std::vector<std::pair<unsigned int, unsigned int>> replaced;
};

struct BootRestoreRecord {
  std::vector<BootRestoreCall> calls;
  // Run inside the step, before it returns or throws.
  std::function<void(bool before)> during;
  bool throwInBefore = false;
  bool throwInAfter = false;
  unsigned int objectsMade = 0;
  unsigned int objectsDestroyed = 0;
};

class RecordingBootRestore : public kiv::boot_restore {
 public:
  explicit RecordingBootRestore(BootRestoreRecord& record) : m_record(record) { ++m_record.objectsMade; }
  ~RecordingBootRestore() override { ++m_record.objectsDestroyed; }

  void Before(kiv::computers* workspace, const kiv::computer_list& sources, const kiv::pit_list& pits,
              const kiv::computer_list& targets) override {
    BootRestoreCall call;
    call.before = true;
    call.hadWorkspace = workspace != nullptr;
    call.sourceComputers = Ids(sources);
    for (const auto& p : pits) {
      const auto* tagged = dynamic_cast<const TaggedPitId*>(p.get());
      call.sourcePits.push_back(tagged ? std::make_pair(tagged->computer, tagged->pit) : std::make_pair(0u, 0));
    }
    call.targetComputers = Ids(targets);
    m_record.calls.push_back(call);
    if (m_record.during) m_record.during(true);
    if (m_record.throwInBefore) throw std::runtime_error("the systems cannot be inspected");
  }
  void After(kiv::computers* workspace, const kiv::computer_list& targets,
             const kiv::partition_pair_list& replaced) override {
    BootRestoreCall call;
    call.hadWorkspace = workspace != nullptr;
    call.targetComputers = Ids(targets);
    for (const auto& [from, to] : replaced) call.replaced.push_back({PartitionId(from.get()), PartitionId(to.get())});
    m_record.calls.push_back(call);
    if (m_record.during) m_record.during(false);
    if (m_record.throwInAfter) throw std::runtime_error("the systems cannot be repaired");
  }

 private:
  static std::vector<unsigned int> Ids(const kiv::computer_list& list) {
    std::vector<unsigned int> out;
    for (const auto& c : list) {
      const auto* tagged = dynamic_cast<const TaggedComputerId*>(c.get());
      out.push_back(tagged ? tagged->id : 0);
    }
    return out;
  }
  static unsigned int PartitionId(const kiv::partition_identifier* p) {
    const auto* tagged = dynamic_cast<const TaggedPartitionId*>(p);
    return tagged ? tagged->id : 0;
  }

  BootRestoreRecord& m_record;
};

// The double installed into the seam; the defaults come back with it.
class InstalledBootRestore {
 public:
  InstalledBootRestore() {
    kiv::BootRestoreServices services;
    services.createBootRestore = [this]() -> std::unique_ptr<kiv::boot_restore> {
      return std::make_unique<RecordingBootRestore>(m_record);
    };
    services.getDa1Computers = []() -> std::unique_ptr<kiv::computers> { return std::make_unique<kiv::computers>(); };
    services.creator = &m_creator;
    kiv::SetBootRestoreServices(&services);
  }
  ~InstalledBootRestore() { kiv::SetBootRestoreServices(nullptr); }
  InstalledBootRestore(const InstalledBootRestore&) = delete;
  InstalledBootRestore& operator=(const InstalledBootRestore&) = delete;

  BootRestoreRecord& Record() { return m_record; }

 private:
  BootRestoreRecord m_record;
  TaggedIdCreator m_creator;
};

}  // namespace Testing
