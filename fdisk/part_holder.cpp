#include "fdisk/part_holder.h"

#include "fdisk/computer.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"
#include "fdisk/tree_op.h"
#include "fdisk/vol_handler.h"

letter_order FilterLetterOrder(const holder* h, letter_order order) {
  if (order < letter_order_default) return order;
  if (!h || !h->GetDisk() || !h->GetDisk()->GetComputer()) return letter_order_default;
  const da_computer* computer = h->GetDisk()->GetComputer();
  if (computer->GetStartupFlags() & kStartupNoDefaultLetterOrder) return letter_order_default;
  const unsigned int def = computer->GetDefaultLetterOrder();
  return def <= letter_order_default ? static_cast<letter_order>(def) : letter_order_default;
}

BasePartitionHolder::BasePartitionHolder(stddisk* disk, const holder* source) : m_locationCount(1) {
  m_locations = new vol_location[1];
  const bool sameDisk = source && source->GetDisk() == disk;
  m_id = sameDisk ? source->GetId() : GeneratePartitionIdNew();
  m_restoredId = sameDisk ? source->GetRestoredId() : 0;
  CompleteConstructor();
  if (source) m_letters[8] = source->GetVolLetter();
}

BasePartitionHolder::BasePartitionHolder(unsigned int id) : m_locationCount(1), m_id(id) {
  m_locations = new vol_location[1];
  CompleteConstructor();
}

BasePartitionHolder::BasePartitionHolder(const holder* source) : holder(source) {
  m_id = source ? source->GetId() : 0;
  m_restoredId = source ? source->GetRestoredId() : 0;
  CompleteConstructor();
  if (!source) return;
  unsigned int count = 0;
  const vol_location* locations = nullptr;
  source->GetVolLocations(count, locations);
  if (count > 0 && locations) {
    m_locations = new vol_location[count];
    for (unsigned int i = 0; i < count; ++i) m_locations[i] = locations[i];
    m_locationCount = count;
  }
  for (unsigned int order = 0; order < kLetterOrders; ++order) {
    m_letters[order] = source->GetLetter(static_cast<letter_order>(order));
    m_letterFlags[order] = source->GetLetterFlags(static_cast<letter_order>(order));
  }
  for (unsigned int order = 0; order < kNumberOrders; ++order) {
    m_numbers[order] = source->GetNumber(static_cast<number_order>(order));
  }
}

BasePartitionHolder::~BasePartitionHolder() {
  delete[] m_locations;
  holder::SetVolHandler(nullptr);
}

void BasePartitionHolder::CompleteConstructor() {
  if (m_locations && m_locationCount > 0) {
    m_locations[0].diskId = GetDisk() ? GetDisk()->GetDiskId() : 0;
    m_locations[0].platformDiskNumber = 0;
    m_locations[0].first = GetStart();
    m_locations[0].count = GetSize();
  }
  BasePartitionHolder::ResetLetters();
  m_letters[8] = kNoLetter;
  m_letterFlags[8] = 0;
  m_numbers[0] = 0;
}

void BasePartitionHolder::SetVolLocations(unsigned int count, vol_location* locations) {
  delete[] m_locations;
  m_locations = locations;
  m_locationCount = locations ? count : 0;
}

holder* BasePartitionHolder::Clone() const { return new BasePartitionHolder(static_cast<const holder*>(this)); }

char BasePartitionHolder::GetLetter(letter_order order) const {
  const letter_order p = FilterLetterOrder(this, order);
  // A letter carried over from a migrated system is what the default order shows.
  if ((order >= letter_order_default || p == letter_order_default) && m_migratedLetter != 0) {
    return m_migratedLetter;
  }
  return m_letters[p];
}

unsigned int BasePartitionHolder::GetLetterFlags(letter_order order) const {
  return m_letterFlags[FilterLetterOrder(this, order)];
}

unsigned int BasePartitionHolder::GetNumber(number_order order) const {
  return order < kNumberOrders ? m_numbers[order] : kNoNumber;
}

void BasePartitionHolder::GetVolLocations(unsigned int& count, const vol_location*& locations) const {
  count = m_locationCount;
  locations = m_locations;
}

void BasePartitionHolder::SetId(unsigned int id) {
  m_id = id;
  if (GetVolHandler()) (void)GetVolHandler()->SetPartitionId(id);
}

void BasePartitionHolder::SetLetterInt(letter_order order, char letter, unsigned int flags) {
  if (order >= kLetterOrders) return;
  m_letters[order] = letter;
  m_letterFlags[order] = flags;
}

void BasePartitionHolder::SetLetter(letter_order order, char& next, unsigned int flags) {
  const char limit = order == letter_order_0 ? 'X' : 'Z';
  if (next <= limit) {
    SetLetterInt(order, next, flags);
    ++next;
  } else {
    SetLetterInt(order, kNoLetter, flags);
  }
}

void BasePartitionHolder::ResetLetters() {
  for (unsigned int order = 0; order < 8; ++order) {
    m_letters[order] = kNoLetter;
    m_letterFlags[order] = 0;
  }
  for (unsigned int& n : m_numbers) n = kNoNumber;
}

void BasePartitionHolder::SetVolLetter(char letter) {
  m_letters[8] = letter;
  m_letterFlags[8] = 0;
}

void BasePartitionHolder::SetNumber(number_order order, unsigned int number) {
  if (order < kNumberOrders) m_numbers[order] = number;
}

void BasePartitionHolder::SetNumber(number_order order, unsigned int* counters) {
  if (order >= kNumberOrders || !counters) return;
  m_numbers[order] = counters[order];
  counters[order] += 1;
}

holder* BasePartitionHolder::Create(unsigned long long start, unsigned long long offset, unsigned long long size,
                                    stddisk* disk, create_part_params& params, bool mark) {
  if (!disk) return nullptr;
  holder* mainHolder = disk->GetMainPSHolder(kPSCurrent);
  if (!mainHolder) return nullptr;
  return mainHolder->CreatePartition(start, offset, size, params, mark);
}

Common::Error BasePartitionHolder::VolCreate(bool create, vol_handler* handler, char letter) {
  da_computer* computer = GetComputer();
  if (!handler && computer) handler = computer->CreateVolHandler();
  if (!handler) return Common::Error();
  SetVolHandler(handler);
  SetVolLetter(letter);
  if (!create) return Common::Error();
  if (computer && (computer->GetStartupFlags() & kStartupHiddenOnSystem) && IsHidden() == hidden_zero_type) {
    return Common::Error();
  }
  (void)GetVolHandler()->VolCreate(this);
  return Common::Error();
}

void BasePartitionHolder::VolSetLetter(char letter, bool apply) {
  da_computer* computer = GetComputer();
  vol_handler* handler = GetVolHandler();
  if (!computer || !handler) return;
  const char wanted = letter >= 'C' && letter <= 'Z' ? letter : 0;
  if (wanted == GetVolLetter()) return;
  SetVolLetter(wanted);
  TreeRefresh(computer, tree_operation_plain);
  if (!apply) return;
  bool changed = true;
  if (handler->GetHandle() != 0) {
    (void)handler->VolSetLetter(wanted, changed);
  } else if (GetDisk()) {
    (void)GetDisk()->VolSetLetter(GetStart(), GetSize(), wanted, changed);
  }
  if (changed) computer->SetNeedRebootAfter(true);
}

Common::Error BasePartitionHolder::CompleteDelete(unsigned int flags, create_part_params* saved) {
  stddisk* disk = GetDisk();
  da_computer* computer = disk ? disk->GetComputer() : nullptr;
  if (flags & 0x1) {
    if (GetParent()) GetParent()->SetWriteFlag(true);
    TreeOperation(computer, true, disk, tree_operation_collapse);
    if (disk) disk->SetSyncPending(true);
  } else {
    TreeOperation(computer, false, disk, tree_operation_collapse);
  }

  Common::Error result;
  vol_handler* handler = GetVolHandler();
  if ((flags & 0x3) && handler && (!saved || saved->keepVolume == 0)) {
    // The volume goes only once it is locked; a volume that could not be
    // locked stays, and the caller hears why.
    Common::Error lock = handler->SmartLock(kVolLockChange, GetId(), false);
    if (lock.Failed()) {
      result = lock;
    } else {
      (void)handler->VolDelete();
    }
    if (result.Failed() && disk) disk->SetChangeError(result);
  }

  if (saved) {
    if (saved->volHandler) saved->volHandler->Release();
    saved->volHandler = DetachVolHandler();
    saved->partitionId = GetId();
    saved->restoredId = GetRestoredId();
  }
  delete this;
  return result;
}
