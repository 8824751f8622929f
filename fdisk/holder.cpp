#include "fdisk/holder.h"

#include <cstring>

#include "fdisk/chs.h"
#include "fdisk/computer.h"
#include "fdisk/ver2c/aligned_buffer.h"
#include "fdisk/plain_disk.h"
#include "fdisk/stddisk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

// ---- holder ----

holder::holder(stddisk* disk, unsigned long long start, unsigned long long size, unsigned int slot,
               holder* parent)
    : m_start(start), m_size(size), m_slot(slot), m_parent(parent), m_disk(disk) {}

holder::holder(const holder* source) {
  if (!source) return;
  m_start = source->m_start;
  m_size = source->m_size;
  m_slot = source->m_slot;
  m_disk = source->m_disk;
}

holder::holder(stddisk* disk, const holder* source, holder* parent) : m_parent(parent), m_disk(disk) {
  if (!source) return;
  m_start = source->m_start;
  m_size = source->m_size;
  m_slot = source->m_slot;
  m_flags = source->m_flags;
  if (source->m_disk == disk && source->m_volHandler) {
    m_volHandler = source->m_volHandler;
    m_volHandler->AddRef();
  }
}

holder::~holder() {
  // A list must never keep a deleted holder.
  if (auto* list = holder_list::OwnerOf(this)) list->Remove(this);
  holder::SetVolHandler(nullptr);
}

void holder::AssignFirstPrimaryLetters(letter_order, char&) {}
void holder::CloneEvData(bool) {}
holder* holder::Clone() const { return nullptr; }
holder* holder::CloneForDisk(stddisk*, DiskPS&, holder*) const { return nullptr; }

Common::Error holder::CopyDiskSignatures(unsigned int, stddisk&, bool, const DiskPSAndSignaturesState*) {
  return Common::Error();
}

holder* holder::CreatePartition(unsigned long long, unsigned long long, unsigned long long,
                                create_part_params&, bool) {
  return nullptr;
}

bool holder::Delete(unsigned int, create_part_params*) { return false; }
Common::Error holder::DestroyPS(InitPSData*) { return Common::Error(); }
bool holder::Fill(ExtraPartitionParameters&) const { return false; }
Common::Error holder::FixPSSize(bool) { return Common::Error(); }
std::unique_ptr<Fdisk::SimpleDisk> holder::GetArchiveRawFS() const { return nullptr; }

std::unique_ptr<DiskPSAndSignaturesState> holder::GetDiskPSAndSignaturesState() const { return nullptr; }

unsigned long long holder::GetGptAttributes() const { return 0; }
const FdiskGuid* holder::GetGptDiskGuid() const { return nullptr; }
const FdiskGuid* holder::GetGptPartitionType() const { return nullptr; }
unsigned int holder::GetId() const { return 0; }
Fdisk::SimpleDisk* holder::GetIoDisk() const { return m_disk; }
char holder::GetLetter(letter_order) const { return ' '; }
unsigned int holder::GetLetterFlags(letter_order) const { return 0; }
char holder::GetMigratedLetter() const { return 0; }
char holder::GetMountLetter() const { return 0; }
unsigned int holder::GetNumber(number_order) const { return 0; }
MbrTableEntry* holder::GetPartitionTable() { return nullptr; }
unsigned char holder::GetPartitionType() const { return 0; }
const FdiskGuid* holder::GetPartVolGuid() const { return nullptr; }
bool holder::GetPrelockedFlag() const { return false; }
unsigned int holder::GetRestoredId() const { return 0; }
std::shared_ptr<user_holder_data> holder::GetUserData() const { return nullptr; }
char holder::GetVolLetter() const { return 0; }

void holder::GetVolLocations(unsigned int& count, const vol_location*& locations) const {
  count = 0;
  locations = nullptr;
}

const unsigned short* holder::GetVolSysName() const {
  if (!m_volHandler) return nullptr;
  const unsigned short* name = nullptr;
  (void)m_volHandler->GetSysName(name);
  return name;
}

void* holder::GetWriteBuffer() const { return nullptr; }
bool holder::GetWriteFlag() const { return false; }
bool holder::IsActive() const { return false; }
bool holder::IsEasyVol() const { return false; }
bool holder::IsFree() const { return true; }
hidden_mode holder::IsHidden() const { return hidden_none; }
bool holder::IsMbr() const { return false; }
bool holder::IsPartition() const { return false; }
bool holder::IsPartOfDiskPSCopy() const { return false; }
bool holder::IsPrimary() const { return false; }
bool holder::IsPSDwordLimited() const { return false; }
bool holder::IsTable() const { return false; }
bool holder::IsVer2c() const { return false; }
void holder::SetActive(bool) {}
void holder::SetBackupLevel(unsigned int level) { m_backupLevel = level; }
void holder::SetDiskCreatableFlagsAccordingToPartitionTable() {}
void holder::SetHidden(hidden_mode, bool) {}
void holder::SetId(unsigned int) {}
void holder::SetLba(bool, bool) {}
void holder::SetLetter(letter_order, char&, unsigned int) {}
void holder::SetLetterInt(letter_order, char, unsigned int) {}
void holder::SetMigratedLetter(char) {}
void holder::SetMountLetter(char) {}
void holder::SetPartitionType(const FdiskGuid*, unsigned char, bool) {}
void holder::SetPrelockedFlag(bool) {}
void holder::SetRestoredId(unsigned int) {}
void holder::SetSkip(bool) {}
void holder::SetSuperIndex(unsigned int, bool) {}
void holder::SetUserData(std::shared_ptr<user_holder_data>) {}

void holder::SetVolHandler(vol_handler* handler) {
  if (m_volHandler) {
    vol_handler* old = m_volHandler;
    m_volHandler = nullptr;
    old->Release();
  }
  m_volHandler = handler;
  if (handler) (void)handler->SetPartitionId(GetId());
}

vol_handler* holder::DetachVolHandler() {
  vol_handler* handler = m_volHandler;
  m_volHandler = nullptr;
  return handler;
}

void holder::SetVolLetter(char) {}
void holder::SetVolLetterOrig(char letter) { SetVolLetter(letter); }
void holder::SetWriteFlag(bool) {}
void holder::SetWriteBuffer(void*) {}
bool holder::SkipSorting() const { return false; }
void holder::VolClose() { SetVolHandler(nullptr); }
Common::Error holder::VolCreate(bool, vol_handler*, char) { return Common::Error(); }
void holder::VolSetLetter(char, bool) {}
Common::Error holder::DirectPartitionRemove() { return Common::Error(); }
Common::Error holder::CompleteDelete(unsigned int, create_part_params*) { return Common::Error(); }
void holder::ResetLetters() {}
void holder::SetNumber(number_order, unsigned int) {}
void holder::SetNumber(number_order, unsigned int*) {}

da_computer* holder::GetComputer() const { return m_disk ? m_disk->GetComputer() : nullptr; }

bool holder::IsCreatable(unsigned int kind, const PartitionAlignmentEx& alignment) const {
  if (!IsFree() || !m_disk || !m_disk->IsCreatable(kind, alignment)) return false;
  if (m_size == 0) return false;
  unsigned long long first = m_start;
  unsigned long long last = m_start + m_size - 1;
  if (kind == 2) {
    if (!AbsSectorOp(cd_raise_to_track_start, first, *m_disk, alignment)) return false;
  } else {
    if (!AbsSectorOp(kind == 0 ? cd_raise_to_cyl_start : cd_raise_to_cyl_start_3, first, *m_disk, alignment))
      return false;
    if (!AbsSectorOp(cd_next_track, first, *m_disk, alignment)) return false;
  }
  if (!AbsSectorOp(cd_lower_to_cyl_end, last, *m_disk, alignment)) return false;
  if (first > last) return false;
  if (kind == 2 && alignment.unit == 0 && alignment.mode == 1) {
    const Fdisk::Locus& max = m_disk->GetMaxLocus();
    return last - first + 1 >= static_cast<unsigned long long>(max.sector) * max.head;
  }
  return true;
}

bool holder::IsCreatable(unsigned int kind, unsigned int mode) const {
  PartitionAlignmentEx alignment;
  alignment.mode = mode;
  return IsCreatable(kind, alignment);
}

bool holder::UpdateCrossing(unsigned int flags) {
  m_flags &= ~kHolderCrossed;
  if ((flags & 0x8) || !m_disk || !m_disk->GetHolderList().GetFirst()) return false;
  bool table = false;
  for (holder* h = m_disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (!AreCrossed(this, h)) continue;
    h->m_flags |= kHolderCrossed;
    m_flags |= kHolderCrossed;
    if (h->IsTable()) table = true;
  }
  return table;
}

void holder::MarkCrossingsDamaged() {
  if (!m_disk || IsFree()) return;
  for (holder* h = m_disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    if (h == this || h->IsFree() || !AreCrossed(this, h)) continue;
    h->m_flags |= kHolderDamaged;
    m_flags |= kHolderDamaged;
  }
}

void holder::UpdateDiskHolderList(unsigned int flags) {
  if (!(flags & 0x4) && ((flags & 0x8) || m_skip != 0)) return;
  if (!m_disk) return;
  holder_list& list = m_disk->GetHolderList();
  // A holder reached twice in one walk (a damaged chain) is listed once.
  if (list.Contains(this)) return;
  holder* after = list.GetLast();
  while (after && after->m_start > m_start) after = after->GetPrev();
  list.AddAfter(after, this);
}

Common::Error holder::CompleteCreate(bool mark, create_part_params& params, holder* created) {
  if (!created || !created->m_disk) return Common::Error();
  stddisk* disk = created->m_disk;
  bool create = false;
  if (mark) {
    if (created->m_parent) created->m_parent->SetWriteFlag(true);
    TreeOperation(disk->GetComputer(), true, disk, tree_operation_collapse);
    disk->SetSyncPending(true);
    create = params.keepVolume == 0;
  } else {
    TreeOperation(disk->GetComputer(), false, disk, tree_operation_collapse);
  }
  created->SetRestoredId(params.restoredId);
  vol_handler* handler = params.volHandler;
  params.volHandler = nullptr;
  return created->VolCreate(create, handler, params.letter);
}

Common::Error holder::ClearDiskSector(unsigned long long sector) {
  if (!m_disk) return Common::Error();
  Fdisk::AlignedBuffer buffer;
  const unsigned int size = m_disk->GetSectorSize();
  buffer.Create(size, size);
  std::memset(buffer.GetData(), 0, size);
  return m_disk->IoOp(Fdisk::DiskOpWrite, sector, buffer.GetData(), 1);
}

bool holder::IsPartOfComposite() const {
  if (!m_volHandler) return false;
  bool part = false;
  if (m_volHandler->IsPartOfComposite(part).Failed()) return false;
  return part;
}

unsigned int holder::IsVolLocked() const { return m_volHandler ? m_volHandler->GetLockFlags() : 2; }

bool holder::TreeRefresh(da_computer* computer, unsigned int code) {
  return TreeOperation(computer, false, nullptr, code);
}

unsigned int holder::GetOrdinal() const {
  unsigned int n = 1;
  for (const holder* h = GetPrev(); h; h = h->GetPrev()) ++n;
  return n;
}

bool AreCrossed(const holder* a, const holder* b) {
  if (!a || !b || a->GetDisk() != b->GetDisk()) return false;
  return AreCrossed(a, b->GetStart(), b->GetSize());
}

bool AreCrossed(const holder* h, unsigned long long start, unsigned long long count) {
  if (!h || h->GetSize() == 0 || count == 0) return false;
  const unsigned long long hEnd = h->GetStart() + h->GetSize() - 1;
  const unsigned long long end = start + count - 1;
  return h->GetStart() <= end && start <= hEnd;
}

// ---- BaseMetaHolder ----

BaseMetaHolder::BaseMetaHolder(stddisk* disk, unsigned long long start, unsigned int slot, holder* parent)
    : holder(disk, start, 1, slot, parent) {}

BaseMetaHolder::BaseMetaHolder(const holder* source)
    : holder(source), m_writeFlag(source && source->GetWriteFlag() ? 1 : 0) {}

BaseMetaHolder::~BaseMetaHolder() { holder::SetVolHandler(nullptr); }
