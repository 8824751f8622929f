#include "processor/diskadm/mounter.h"

#include <memory>

#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "file/file_name.h"
#include "file/filesys/mount_function.h"
#include "processor/diskadm/browser.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"

namespace DaProcessor {

namespace mounter_cpp { namespace {

constexpr unsigned int kLetters = 26;

// The partition's letter in upper case; 0 for none.
unsigned char UpperLetter(const Partition& partition) {
  return static_cast<unsigned char>(static_cast<unsigned char>(partition.GetLetter()) & ~0x20u);
}

std::string LetterName(unsigned int index) { return std::string(1, static_cast<char>('A' + index)) + ":"; }

} }  // namespace mounter_cpp

int GetPartitionList(const Holder& holder, PartitionList& list) {
  const CurrentSection section;
  holder.MakeCurrent();
  const Processor::AutoRef<DaBrowser> browser = Processor::MakeRef<DaBrowser>();
  auto it = browser->GetIterator(const_cast<Holder*>(&holder));
  int count = 0;
  for (; it && it->valid(); it->next()) {
    const Processor::AutoRef<Processor::BrowserItem> child = *it;
    if (const Processor::AutoRef<Disk> disk = child.QueryInterface<Disk>()) {
      count += GetPartitionList(*disk, list);
    } else if (Processor::AutoRef<Partition> partition = child.QueryInterface<Partition>()) {
      list.push_back(partition);
      ++count;
    }
  }
  return count;
}

Mounter* MountPartitions(const Holder& holder, bool letters) {
  PartitionList partitions;
  if (GetPartitionList(holder, partitions) == 0) return nullptr;
  if (letters) return new DaMounterImpl<PartMounter>(new PartMounter(partitions));
  return new DaMounterImpl<LinuxPartMounter>(new LinuxPartMounter(partitions));
}

// --- PartHandler ---

PartHandler::PartHandler(const Processor::AutoRef<Partition>& partition) : m_partition(partition) {
  if (!m_partition) Processor::RaiseNullReferenceException();
}

PartHandler::~PartHandler() { delete m_root; }

rio_dir* PartHandler::OpenDir(const Common::WString& path) {
  const std::lock_guard<std::mutex> lock(m_mutex);
  if (m_root == nullptr) {
    m_root = MountFileSystemFunction::Default().Mount(static_cast<unsigned int>(m_partition->GetId()), 0u);
    if (m_root == nullptr) return nullptr;
  }
  if (m_root->IsErrorPending()) return nullptr;
  return m_root->OpenDir(path.c_str());
}

unsigned int PartHandler::GetPartitionID() const { return static_cast<unsigned int>(m_partition->GetId()); }

// --- PartMounter ---

PartMounter::PartMounter(const PartitionList& partitions) {
  PartitionList pending;
  for (const Processor::AutoRef<Partition>& partition : partitions) {
    if (!partition) Processor::RaiseNullReferenceException();
    const unsigned int slot = static_cast<unsigned int>(mounter_cpp::UpperLetter(*partition)) - 'A';
    if (slot < kLetters && Handler(slot) == nullptr) {
      SetHandler(static_cast<unsigned short>('A' + slot), new PartHandler(partition));
    } else {
      pending.push_back(partition);
    }
  }
  // A and B are never given out: they stand for floppy drives.
  for (unsigned int slot = 2; slot < kLetters && !pending.empty(); ++slot) {
    if (Handler(slot) != nullptr) continue;
    SetHandler(static_cast<unsigned short>('A' + slot), new PartHandler(pending.front()));
    pending.pop_front();
  }
}

void PartMounter::Destroy() {
  Shutdown();
  delete this;
}

// --- LinuxPartMounter ---

LinuxPartMounter::LinuxPartMounter(const PartitionList& partitions) {
  bool free[mounter_cpp::kLetters];
  for (bool& letter : free) letter = true;
  PartitionList pending;
  for (const Processor::AutoRef<Partition>& partition : partitions) {
    if (!partition) Processor::RaiseNullReferenceException();
    const unsigned char letter = mounter_cpp::UpperLetter(*partition);
    if (letter == 0) {
      const holder* classic = GetOrigHolderById(static_cast<unsigned int>(partition->GetId()));
      if (classic == nullptr) continue;
      const unsigned short* system = classic->GetVolSysName();
      if (system != nullptr && *system != 0) {
        AddToVolumesMap(ConvertFileNameToAscii(system) + ":", pending, partition);
      } else {
        pending.push_back(partition);
      }
      continue;
    }
    const unsigned int index = static_cast<unsigned int>(letter) - 'A';
    if (index < mounter_cpp::kLetters && free[index]) {
      if (AddToVolumesMap(mounter_cpp::LetterName(index), pending, partition)) free[index] = false;
    } else {
      pending.push_back(partition);
    }
  }
  // A letter whose name a volume took already is passed over like a taken
  // letter: giving it away would hide the partition shown under it.
  for (unsigned int index = 2; index < mounter_cpp::kLetters && !pending.empty(); ++index) {
    if (!free[index] || Find(mounter_cpp::LetterName(index)) != nullptr) continue;
    AddDrive(mounter_cpp::LetterName(index), new PartHandler(pending.front()));
    pending.pop_front();
    free[index] = false;
  }
  for (unsigned int index = 0; index < mounter_cpp::kLetters; ++index)
    if (free[index]) freeLetters |= 1u << index;
}

bool LinuxPartMounter::AddToVolumesMap(const std::string& name, PartitionList& pending,
                                       const Processor::AutoRef<Partition>& partition) {
  if (Find(name) != nullptr || !IsValidDriveName(name)) {
    pending.push_back(partition);
    return false;
  }
  AddDrive(name, new PartHandler(partition));
  return true;
}

void LinuxPartMounter::Destroy() {
  Shutdown();
  delete this;
}

}  // namespace DaProcessor
