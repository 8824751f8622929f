#include "fdisk/letters.h"

#include "fdisk/chs.h"
#include "fdisk/computer.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/os_letter_setter.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_computer.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/stddisk.h"

namespace letters_cpp { namespace {

constexpr char kFirstLetter = 'C';
constexpr char kLastLetter = 'Z';

bool IsDriveLetter(char c) { return c >= kFirstLetter && c <= kLastLetter; }

bool Alternative(const da_computer* computer) {
  return computer && (computer->GetStartupFlags() & kStartupAltDiskOrder) != 0;
}

void InsertSorted(disksort_list& list, stddisk* disk, DiskSortFn sort, bool alternative) {
  auto* item = new disksort_item;
  item->disk = disk;
  for (disksort_item* it = list.GetFirst(); it; it = it->next) {
    if (sort(disk, it->disk, alternative)) {
      list.AddAfter(it->prev, item);
      return;
    }
  }
  list.AddLast(item);
}

void Append(disksort_list& list, stddisk* disk) {
  auto* item = new disksort_item;
  item->disk = disk;
  list.AddLast(item);
}

bool TakesType(letter_order order, unsigned char type) {
  switch (order) {
    case letter_order_1:
    case letter_order_2: return IsTypeMsdos5(type);
    case letter_order_3: return IsTypeMsdos71(type);
    case letter_order_4: return IsTypeOs2(type);
    case letter_order_6: return IsTypeWinnt3(type);
    case letter_order_7: return IsTypeWinnt4(type);
    default: return false;
  }
}

bool HasActivePass(letter_order order) {
  return order == letter_order_2 || order == letter_order_3 || order == letter_order_6 || order == letter_order_7;
}
bool FollowsLbaChains(letter_order order) { return order == letter_order_3 || order == letter_order_7; }
bool HasLastPass(letter_order order) { return HasActivePass(order); }

} }  // namespace letters_cpp

char FindFirstFreeLetter(unsigned int bitmap) {
  for (unsigned int n = 0; n < 24; ++n)
    if (bitmap & (1u << n)) return static_cast<char>(letters_cpp::kFirstLetter + n);
  return 0;
}

char CorrectLetter(const unsigned int& bitmap, char letter) {
  if (bitmap == 0) return 0;
  if (letter >= 'c' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  if (!letters_cpp::IsDriveLetter(letter)) return letter;
  if (bitmap & (1u << (letter - letters_cpp::kFirstLetter))) return letter;
  return FindFirstFreeLetter(bitmap);
}

unsigned int GetIfaceWeight(const stddisk* disk, bool alternative) {
  switch (disk ? disk->GetIfaceType() : 0) {
    case 1: return alternative ? 2 : 0;
    case 3: return alternative ? 0 : 1;
    case 8: return alternative ? 1 : 2;
    case 4: return 3;
    case 7: return 4;
    default: return 5;
  }
}

bool SortIface(const stddisk* a, const stddisk* b, bool alternative) {
  const unsigned int wa = GetIfaceWeight(a, alternative);
  const unsigned int wb = GetIfaceWeight(b, alternative);
  if (wa != wb) return wa < wb;
  if (a->GetIfaceHost() != b->GetIfaceHost()) return a->GetIfaceHost() < b->GetIfaceHost();
  if (a->GetIfaceBus() != b->GetIfaceBus()) return a->GetIfaceBus() < b->GetIfaceBus();
  return a->GetIfaceTarget() <= b->GetIfaceTarget();
}

bool SortBios(const stddisk* a, const stddisk* b, bool) { return a->GetBiosNumber() < b->GetBiosNumber(); }

bool SortWin(const stddisk* a, const stddisk* b, bool alternative) {
  const bool ha = a->HasBiosNumber();
  const bool hb = b->HasBiosNumber();
  if (ha && hb) return a->GetBiosNumber() < b->GetBiosNumber();
  if (ha != hb) return ha;
  return SortIface(a, b, alternative);
}

// ---- disksort_list ----

unsigned int disksort_item::GetOrdinal() const {
  unsigned int n = 1;
  for (const disksort_item* it = prev; it; it = it->prev) ++n;
  return n;
}

bool disksort_list::Contains(const disksort_item* item) const {
  for (const disksort_item* it = m_head; it; it = it->next)
    if (it == item) return true;
  return false;
}

void disksort_list::AddFirst(disksort_item* item) { AddAfter(nullptr, item); }
void disksort_list::AddLast(disksort_item* item) { AddAfter(m_tail, item); }

void disksort_list::AddAfter(disksort_item* after, disksort_item* item) {
  if (!item) return;
  item->prev = after;
  item->next = after ? after->next : m_head;
  if (item->next) {
    item->next->prev = item;
  } else {
    m_tail = item;
  }
  if (after) {
    after->next = item;
  } else {
    m_head = item;
  }
}

void disksort_list::Remove(disksort_item* item) {
  if (!item || !Contains(item)) return;
  if (item->prev) {
    item->prev->next = item->next;
  } else {
    m_head = item->next;
  }
  if (item->next) {
    item->next->prev = item->prev;
  } else {
    m_tail = item->prev;
  }
  item->next = item->prev = nullptr;
}

void disksort_list::Clear() {
  // The chain is taken off the list first and freed front to back, each
  // next link read before its item goes.
  disksort_item* item = m_head;
  m_head = m_tail = nullptr;
  while (item) {
    disksort_item* next = item->next;
    delete item;
    item = next;
  }
}

unsigned int disksort_list::GetLen() const {
  unsigned int n = 0;
  for (const disksort_item* it = m_head; it; it = it->next) ++n;
  return n;
}

disksort_item* disksort_list::GetByOrdinal(unsigned int n) const {
  if (n == 0) return nullptr;
  disksort_item* it = m_head;
  while (it && --n > 0) it = it->next;
  return it;
}

void DuplicateDiskSortList(disksort_list& to, const disksort_list& from) {
  for (const disksort_item* it = from.GetFirst(); it; it = it->next) letters_cpp::Append(to, it->disk);
}

// ---- disk sort lists ----

void GenerateDiskSortList(disksort_list& list, const da_computer* computer, bool withBios, DiskSortFn sort) {
  if (!computer) return;
  const bool alternative = letters_cpp::Alternative(computer);
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent() || d->HasBiosNumber() != withBios) continue;
    letters_cpp::InsertSorted(list, d, sort, alternative);
  }
}

void GenerateDiskSortListBios(disksort_list& list, const da_computer* computer) {
  if (!computer) return;
  if (!letters_cpp::Alternative(computer)) {
    GenerateDiskSortList(list, computer, true, SortBios);
    return;
  }
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    if (!d->HasBiosNumber()) break;
    letters_cpp::Append(list, d);
  }
}

void GenerateDiskSortListNt(disksort_list& list, const da_computer* computer, const disksort_list& biosList) {
  DuplicateDiskSortList(list, biosList);
  if (!computer) return;
  if (letters_cpp::Alternative(computer)) {
    GenerateDiskSortList(list, computer, false, SortWin);
    return;
  }
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
    if (d->IsPresent() && !d->HasBiosNumber()) letters_cpp::Append(list, d);
}

void GenerateDiskSortList9x(disksort_list& list, const da_computer* computer, const disksort_list& biosList) {
  if (computer && letters_cpp::Alternative(computer)) {
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
      if (d->IsPresent()) letters_cpp::Append(list, d);
    return;
  }
  DuplicateDiskSortList(list, biosList);
  GenerateDiskSortList(list, computer, false, SortWin);
}

// ---- MS-style letters ----

bool ProcessEntry(holder* table, unsigned int index, letter_order order, char& letter, bool activeOnly,
                  unsigned int& flags, bool lbaChain) {
  if (!table || order == letter_order_0 || order == letter_order_5 || order > letter_order_7 || index >= kMbrSlots)
    return false;
  MbrTableEntry* entries = table->GetPartitionTable();
  if (!entries) return false;
  const MbrTableEntry& entry = entries[index];
  if (entry.hiddenMode != hidden_none || !letters_cpp::TakesType(order, entry.type)) return false;
  if (activeOnly && !(entry.bootIndicator & 0x80)) return false;
  holder* partition = entry.child;
  if (!partition || letters_cpp::IsDriveLetter(partition->GetLetter(order))) return false;

  unsigned int f = flags;
  if (f & kLetterFlagCyl1024Rules) {
    if (IsTypeLba(entry.type)) {
      if (!table->IsMbr()) {
        flags |= kLetterFlagBeyondCyl1024;
        f |= kLetterFlagBeyondCyl1024;
      }
    } else if (!lbaChain && partition->GetDisk() &&
               partition->GetEnd() > GetMaxCyl1024AbsSector(partition->GetDisk())) {
      f |= kLetterFlagBeyondCyl1024;
    }
  }
  partition->SetLetter(order, letter, f);
  return order == letter_order_2 || order == letter_order_3 || order == letter_order_4;
}

void AssignLettersForList(letter_order order, char& letter, disksort_list& list, bool cylinderRules) {
  unsigned int flags = cylinderRules ? kLetterFlagCyl1024Rules : 0;

  // Primaries: the active one (or ones) first where the order asks for it.
  for (disksort_item* it = list.GetFirst(); it; it = it->next) {
    stddisk* disk = it->disk;
    holder* mbr = disk->GetMbr(kPSCurrent);
    bool done = false;
    if (letters_cpp::HasActivePass(order)) {
      for (unsigned int i = 0; i < kMbrSlots && !done; ++i)
        done = ProcessEntry(mbr, i, order, letter, true, flags, false);
    }
    for (unsigned int i = 0; i < kMbrSlots && !done; ++i)
      done = ProcessEntry(mbr, i, order, letter, false, flags, false);
    if (holder* mainHolder = disk->GetMainPSHolder(kPSCurrent)) mainHolder->AssignFirstPrimaryLetters(order, letter);
  }

  // Logical drives, chain by chain.
  bool lastIncomplete = false;
  for (disksort_item* it = list.GetFirst(); it; it = it->next) {
    stddisk* disk = it->disk;
    holder* table = disk->GetMbr(kPSCurrent);
    if (disk->GetUnsupPartStruc() != 0 || !table) continue;
    const unsigned long long limit = GetMaxCyl1024AbsSector(disk);
    bool lba = false;
    for (unsigned int depth = 0; table && depth < kMaxChainTables; ++depth) {
      MbrTableEntry* entries = table->GetPartitionTable();
      if (!entries) break;
      const MbrTableEntry* link = nullptr;
      for (unsigned int i = 0; i < kMbrSlots && !link; ++i) {
        const MbrTableEntry& e = entries[i];
        if (e.hiddenMode == hidden_none && IsTypeExtended(e.type) && (letters_cpp::FollowsLbaChains(order) || !IsTypeLba(e.type)))
          link = &e;
      }
      if (!link) break;
      if (IsTypeLba(link->type)) {
        if (table->IsMbr()) {
          lba = true;
        } else if (flags & kLetterFlagCyl1024Rules) {
          flags |= kLetterFlagBeyondCyl1024;
        }
      }
      holder* next = link->child;
      if (!next) break;
      if (cylinderRules && !lba) {
        if (next->GetStart() > limit) {
          lastIncomplete = true;
          break;
        }
        Fdisk::Locus chs;
        DecalcSector(chs, next->GetStart(), disk->GetMaxLocus());
        if ((chs.sector != 1 || chs.head != 0) && (flags & kLetterFlagCyl1024Rules))
          flags |= kLetterFlagBeyondCyl1024;
      }
      bool got = false;
      for (unsigned int i = 0; i < kMbrSlots && !got; ++i) got = ProcessEntry(next, i, order, letter, false, flags, lba);
      lastIncomplete = !got;
      table = next;
    }
  }

  // The primaries left.
  if (!letters_cpp::HasLastPass(order)) return;
  if (lastIncomplete && (flags & kLetterFlagCyl1024Rules)) flags |= kLetterFlagBeyondCyl1024;
  for (disksort_item* it = list.GetFirst(); it; it = it->next) {
    holder* mbr = it->disk->GetMbr(kPSCurrent);
    for (unsigned int i = 0; i < kMbrSlots; ++i) (void)ProcessEntry(mbr, i, order, letter, false, flags, false);
  }
}

void AssignMsStyleLetters(da_computer* computer, disksort_list& biosList) {
  if (!computer) return;
  disksort_list single;
  auto* item = new disksort_item;
  single.AddLast(item);
  disksort_list nt;
  GenerateDiskSortListNt(nt, computer, biosList);
  disksort_list nineX;
  GenerateDiskSortList9x(nineX, computer, biosList);

  for (letter_order order :
       {letter_order_1, letter_order_2, letter_order_3, letter_order_4, letter_order_6, letter_order_7}) {
    const bool rules = order <= letter_order_4;
    const bool ninetyFive = order == letter_order_2 || order == letter_order_3;
    char letter = letters_cpp::kFirstLetter;
    AssignLettersForList(order, letter, rules ? biosList : nt, rules);
    if (ninetyFive) {
      for (disksort_item* it = nineX.GetFirst(); it; it = it->next) {
        item->disk = it->disk;
        AssignLettersForList(order, letter, single, false);
      }
    }
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
      if (!d->GetMigratedFlag()) continue;
      for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) h->SetLetterInt(order, kNoLetter, 0);
      item->disk = d;
      char own = letters_cpp::kFirstLetter;
      AssignLettersForList(order, own, single, rules);
      if (ninetyFive) AssignLettersForList(order, own, single, false);
    }
  }
}

void AssignComputerLetters(da_computer* computer) {
  if (!computer) return;
  disksort_list biosList;
  GenerateDiskSortListBios(biosList, computer);
  char a = letters_cpp::kFirstLetter;
  char b = letters_cpp::kFirstLetter;
  for (disksort_item* it = biosList.GetFirst(); it; it = it->next) {
    AllPSHolderIterator walk(it->disk, kIterPlain, nullptr);
    do {
      if (walk.Do()) break;
      if (walk.GetType() != 0) walk.AssignNonMsStyleLetters(a, b);
    } while (walk.While(nullptr, nullptr));
  }
  AssignMsStyleLetters(computer, biosList);
}

void CreateLettersToHoldersIdsMapping(const da_computer* computer, LettersToHoldersIds& mapping) {
  mapping.clear();
  if (!computer) return;
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    for (const holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition()) mapping.emplace(h->GetId(), h->GetVolLetter());
  }
}

void CheckLettersToHoldersIdsMapping(const da_computer* computer, const LettersToHoldersIds& mapping,
                                     unsigned int& changes) {
  if ((changes & 0x1) || !computer) return;
  for (const stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    for (const holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      const auto it = mapping.find(h->GetId());
      if (it != mapping.end() && it->second != h->GetVolLetter()) {
        changes |= 0x3;
        return;
      }
    }
  }
}

void plain_computer::CreateLettersToHoldersIdsMapping() { ::CreateLettersToHoldersIdsMapping(this, m_lettersToIds); }

void plain_computer::CheckLettersToHoldersIdsMapping(unsigned int& changes) {
  ::CheckLettersToHoldersIdsMapping(this, m_lettersToIds, changes);
}

namespace letters_cpp { namespace {

constexpr unsigned char kLinuxType = 0x83;

// The Linux partitions of the computer's present disks that have a handler.
template <class Fn>
void ForEachLinuxVolume(da_computer* computer, Fn fn) {
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (!d->IsPresent()) continue;
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext())
      if (h->IsPartition() && h->GetPartitionType() == kLinuxType && h->GetVolHandler()) fn(h);
  }
}

void SetHandlerLetter(vol_handler* handler, char letter) {
  bool changed = true;
  (void)handler->VolSetLetter(letter, changed);
}

bool HandlerHasLetter(const vol_handler* handler) {
  char own = 0;
  return handler->VolGetLetter(own).IsSuccess() && IsDriveLetter(own);
}

} }  // namespace letters_cpp

void plain_computer::ResetCustomLetters(kiv::SingleOsLetterSetter* setter) {
  if (disk_easy_vol* easy = GetEasyVolDisk()) {
    for (holder* h = easy->GetOrigHolderList().GetFirst(); h; h = h->GetNext())
      if (vol_handler* handler = h->GetVolHandler()) letters_cpp::SetHandlerLetter(handler, 0);
  }
  letters_cpp::ForEachLinuxVolume(this, [](holder* h) { letters_cpp::SetHandlerLetter(h->GetVolHandler(), 0); });
  StoreFreeLetters(setter);
}

void plain_computer::SetupCustomLetters(kiv::SingleOsLetterSetter* setter) {
  // The platform's free letters are read again before every letter given,
  // so that each volume takes the lowest one still free.
  disk_easy_vol* easy = GetEasyVolDisk();
  if (easy) {
    for (holder* h = easy->GetOrigHolderList().GetFirst(); h; h = h->GetNext()) {
      vol_handler* handler = h->GetVolHandler();
      if (!handler || letters_cpp::HandlerHasLetter(handler)) continue;
      const char letter = FindFirstFreeLetter(ReadFreeLetters(setter));
      if (!letters_cpp::IsDriveLetter(letter)) continue;
      h->SetVolLetterOrig(letter);
      for (holder* c = easy->GetHolderList().GetFirst(); c; c = c->GetNext())
        if (c->GetId() == h->GetId()) c->SetVolLetterOrig(letter);
      letters_cpp::SetHandlerLetter(handler, letter);
    }
  }
  letters_cpp::ForEachLinuxVolume(this, [&](holder* h) {
    vol_handler* handler = h->GetVolHandler();
    if (letters_cpp::HandlerHasLetter(handler)) return;
    const char letter = FindFirstFreeLetter(ReadFreeLetters(setter));
    if (!letters_cpp::IsDriveLetter(letter)) return;
    h->SetVolLetterOrig(letter);
    letters_cpp::SetHandlerLetter(handler, letter);
  });
  StoreFreeLetters(setter);
}
