#include "da_api/boot_restore.h"

#include "da_api/context.h"
#include "da_api/history.h"

namespace kiv {
namespace boot_restore_cpp { namespace {

class NoBootRestore : public boot_restore {
 public:
  void Before(computers*, const computer_list&, const pit_list&, const computer_list&) override {}
  void After(computers*, const computer_list&, const partition_pair_list&) override {}
};

class NoIdentifiers : public da1_object_creator {
 public:
  std::unique_ptr<computer_identifier> CreateComputerIdentifier(unsigned int) override { return nullptr; }
  std::unique_ptr<pit_identifier> CreatePitIdentifier(unsigned int, int) override { return nullptr; }
  std::unique_ptr<partition_identifier> CreatePartitionIdentifier(unsigned int) override { return nullptr; }
};

BootRestoreServices& Installed() {
  static BootRestoreServices services;
  return services;
}

} }  // namespace boot_restore_cpp

void SetBootRestoreServices(const BootRestoreServices* services) {
  boot_restore_cpp::Installed() = services ? *services : BootRestoreServices();
}

std::unique_ptr<boot_restore> CreateBootRestore() {
  if (boot_restore_cpp::Installed().createBootRestore)
    if (std::unique_ptr<boot_restore> made = boot_restore_cpp::Installed().createBootRestore()) return made;
  return std::make_unique<boot_restore_cpp::NoBootRestore>();
}

std::unique_ptr<computers> GetDa1Computers() {
  return boot_restore_cpp::Installed().getDa1Computers ? boot_restore_cpp::Installed().getDa1Computers() : nullptr;
}

da1_object_creator& GetDa1ObjectCreator() {
  static boot_restore_cpp::NoIdentifiers none;
  return boot_restore_cpp::Installed().creator ? *boot_restore_cpp::Installed().creator : none;
}

}  // namespace kiv

namespace boot_restore_cpp { namespace {

using IdSet = std::set<unsigned int>;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
void Write(da_property p, unsigned long long value) { DaSetProperty(p, value); }
unsigned int Id(unsigned long long value) { return static_cast<unsigned int>(value); }

// The selection and the switches the adapter moves, saved on the state
// stack as the interface's own callers do it, and put back once on every
// way out.
class SavedSelection {
 public:
  SavedSelection() {
    const context& c = GetContext();
    m_hadHolder = c.cur_holder != nullptr;
    m_computer = c.computer;
    m_disk = c.cur_disk;
    m_pit = c.archive_pit_cur;
    m_opMode = c.op_mode;
    m_opPart = c.op_part;
    m_opMerge = c.op_merge;
    Write(prop_push, prop_tmp);
    Write(prop_tmp, 1);
    Write(prop_push, prop_computer);
    Write(prop_push, prop_cur_disk);
    Write(prop_push, prop_begin);
    Write(prop_push, prop_sort_numbers);
    Write(prop_push, prop_sort_letters);
  }
  ~SavedSelection() { Restore(); }
  SavedSelection(const SavedSelection&) = delete;
  SavedSelection& operator=(const SavedSelection&) = delete;

  void Restore() {
    if (m_restored) return;
    m_restored = true;
    context& c = GetContext();
    c.op_mode = m_opMode;
    c.op_part = m_opPart;
    c.op_merge = m_opMerge;
    Write(prop_pop, prop_sort_letters);
    Write(prop_pop, prop_sort_numbers);
    // The partition is found again by its first sector on the disk that was
    // current; the collectors have moved the selection to other disks.
    Write(prop_computer, m_computer);
    Write(prop_cur_disk, m_disk);
    Write(prop_pop, prop_find_interior);
    if (!m_hadHolder) c.cur_holder = nullptr;
    Write(prop_pop, prop_cur_disk);
    Write(prop_pop, prop_computer);
    // Choosing the computer chose its last point in time.
    c.archive_pit_cur = m_pit;
    Write(prop_pop, prop_tmp);
  }

 private:
  bool m_restored = false;
  bool m_hadHolder;
  unsigned int m_computer;
  unsigned int m_disk;
  unsigned int m_pit;
  bool m_opMode;
  bool m_opPart;
  bool m_opMerge;
};

// Each holder's disk; a holder that is not found names none.
void DisksOfPartitions(const IdSet& partitions, IdSet& disks) {
  for (unsigned int id : partitions) {
    Write(prop_cur_disk, 0);
    Write(prop_id, id);
    if (const unsigned int disk = Id(Get(prop_cur_disk))) disks.insert(disk);
  }
}

IdSet ComputersOfDisks(const IdSet& disks) {
  IdSet out;
  for (unsigned int id : disks) {
    Write(prop_cur_disk, id);
    if (Id(Get(prop_cur_disk)) != id) continue;
    if (const unsigned int computer = Id(Get(prop_computer))) out.insert(computer);
  }
  return out;
}

std::set<std::pair<unsigned int, int>> PitsOfDisks(const IdSet& disks) {
  std::set<std::pair<unsigned int, int>> out;
  for (unsigned int id : disks) {
    Write(prop_cur_disk, id);
    if (Id(Get(prop_cur_disk)) != id || !Get(prop_computer_archive)) continue;
    out.insert({Id(Get(prop_computer)), static_cast<int>(Get(prop_disk_archive_pit))});
  }
  return out;
}

// The disk of the partition the record shows. A deleted partition is no
// longer in the pending model, so its disk cannot be found by selecting it.
void NoteRecordDisk(IdSet& disks) {
  if (const unsigned int disk = Id(Get(prop_disk))) disks.insert(disk);
}

bool IsDiskCopy(unsigned long long code) {
  return (code >= prop_copy_disk && code <= prop_copy_disk_new_sign) ||
         (code >= prop_copy_mbr && code <= prop_copy_mbr_new_sign);
}

} }  // namespace boot_restore_cpp

da_api_boot_restore_impl::da_api_boot_restore_impl() : m_object(kiv::CreateBootRestore()) {}

da_api_boot_restore_impl::~da_api_boot_restore_impl() = default;

void da_api_boot_restore_impl::CollectOperations() {
  unsigned int replacement = 0;
  unsigned int deleted = 0;
  boot_restore_cpp::Write(prop_op_mode, 1);
  for (boot_restore_cpp::Write(prop_op_next, 0); boot_restore_cpp::Get(prop_op_next); boot_restore_cpp::Write(prop_op_next, 1)) {
    const unsigned long long code = boot_restore_cpp::Get(prop_op_code);
    boot_restore_cpp::Write(prop_op_part, 0);
    boot_restore_cpp::Write(prop_op_merge, 0);
    if (code == prop_context) {
      if (const unsigned int id = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_id))) {
        m_sourcePartitions.insert(id);
        m_targetPartitions.insert(id);
        boot_restore_cpp::NoteRecordDisk(m_sourceDisks);
        boot_restore_cpp::NoteRecordDisk(m_targetDisks);
      }
    } else if (code == prop_copy) {
      const unsigned int source = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_id));
      if (source) {
        m_sourcePartitions.insert(source);
        boot_restore_cpp::NoteRecordDisk(m_sourceDisks);
      }
      boot_restore_cpp::Write(prop_op_part, 1);
      const unsigned int target = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_id));
      if (target) {
        m_targetPartitions.insert(target);
        boot_restore_cpp::NoteRecordDisk(m_targetDisks);
      }
      boot_restore_cpp::Write(prop_op_part, 0);
      if (replacement && source == replacement) {
        m_replacedIds.push_back({deleted, target});
        replacement = deleted = 0;
      }
    } else if (code == prop_delete) {
      const unsigned int id = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_id));
      if (id) {
        m_sourcePartitions.insert(id);
        boot_restore_cpp::NoteRecordDisk(m_sourceDisks);
      }
      if (const unsigned int value = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_parameter))) {
        replacement = value;
        deleted = id;
      }
    } else if (boot_restore_cpp::IsDiskCopy(code)) {
      if (const unsigned int disk = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_disk))) m_sourceDisks.insert(disk);
      boot_restore_cpp::Write(prop_op_part, 1);
      if (const unsigned int disk = boot_restore_cpp::Id(boot_restore_cpp::Get(prop_disk))) m_targetDisks.insert(disk);
      boot_restore_cpp::Write(prop_op_part, 0);
    }
  }
  boot_restore_cpp::Write(prop_op_mode, 0);
}

void da_api_boot_restore_impl::CollectIdentifiers() {
  kiv::da1_object_creator& creator = kiv::GetDa1ObjectCreator();
  boot_restore_cpp::DisksOfPartitions(m_sourcePartitions, m_sourceDisks);
  for (unsigned int computer : boot_restore_cpp::ComputersOfDisks(m_sourceDisks))
    m_sourceComputers.push_back(creator.CreateComputerIdentifier(computer));
  for (const auto& [computer, pit] : boot_restore_cpp::PitsOfDisks(m_sourceDisks))
    m_sourcePits.push_back(creator.CreatePitIdentifier(computer, pit));
  boot_restore_cpp::DisksOfPartitions(m_targetPartitions, m_targetDisks);
  for (unsigned int computer : boot_restore_cpp::ComputersOfDisks(m_targetDisks))
    m_targetComputers.push_back(creator.CreateComputerIdentifier(computer));
  for (const auto& [before, after] : m_replacedIds)
    m_replaced.emplace_back(creator.CreatePartitionIdentifier(before), creator.CreatePartitionIdentifier(after));
}

void da_api_boot_restore_impl::Before() {
  boot_restore_cpp::SavedSelection saved;
  CollectOperations();
  CollectIdentifiers();
  // The object looks at the disks as they are: everything pending is
  // undone around its call, and redone however the call ends.
  boot_restore_cpp::Write(prop_discard_redo, 0);
  DaUndo(false, true, 0);
  boot_restore_cpp::Write(prop_tmp, 1);
  struct Redo {
    ~Redo() {
      DaUndo(true, true, 0);
      boot_restore_cpp::Write(prop_tmp, 1);
    }
  } redo;
  std::unique_ptr<kiv::computers> workspace = kiv::GetDa1Computers();
  m_object->Before(workspace.get(), m_sourceComputers, m_sourcePits, m_targetComputers);
}

void da_api_boot_restore_impl::After() {
  std::unique_ptr<kiv::computers> workspace = kiv::GetDa1Computers();
  m_object->After(workspace.get(), m_targetComputers, m_replaced);
}

Common::Error da_api_boot_restore_impl::GetWarning() const { return m_object->GetRepairWarning(); }
