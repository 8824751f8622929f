#include "fdisk/fs_state.h"

#include <cstring>
#include <new>

#include "fdisk/computer_list.h"
#include "fdisk/da_services.h"
#include "fdisk/gpt_table.h"
#include "fdisk/holder_lookup.h"
#include "fdisk/part_types.h"
#include "fdisk/vol_handler.h"

namespace fs_state_cpp { namespace {

unsigned int HolderId(const holder* h) { return h ? h->GetId() : 0; }

// The range of a record is taken one sector past its last sector on purpose:
// an area that merely touches a record still invalidates it.
bool Crosses(const real_fs* r, Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
  if (r->Disk != disk || size == 0) return false;
  return r->FirstSector <= begin + size - 1 && begin <= r->FirstSector + r->Size + 1;
}

} }  // namespace fs_state_cpp

// ---------------------------------------------------------------------------
// The registry.

real_fs_list& GetRealFsList() {
  static real_fs_list list;
  return list;
}

// ---------------------------------------------------------------------------
// real_fs

real_fs::real_fs() = default;

real_fs::~real_fs() {
  if (auto* list = real_fs_list::OwnerOf(this)) list->Remove(this);
}

unsigned int real_fs::GetOrdinal() const {
  unsigned int n = 1;
  for (const real_fs* p = GetPrev(); p; p = p->GetPrev()) ++n;
  return n;
}

real_fs* real_fs::Find(real_fs* r) { return GetRealFsList().Contains(r) ? r : nullptr; }

real_fs* real_fs::Find(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
  for (real_fs* r = GetRealFsList().GetFirst(); r; r = r->GetNext())
    if (r->Disk == disk && r->FirstSector == begin && r->Size <= size && !r->m_link) return r;
  return nullptr;
}

real_fs* real_fs::Find(const holder* h) {
  return h ? Find(h->GetIoDisk(), h->GetStart(), h->GetSize()) : nullptr;
}

real_fs* real_fs::FindCrossing(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
  if (!disk) return nullptr;
  for (real_fs* r = GetRealFsList().GetFirst(); r; r = r->GetNext())
    if (fs_state_cpp::Crosses(r, disk, begin, size)) return r;
  return nullptr;
}

void real_fs::DeleteCrossing(Fdisk::SimpleDisk* disk, unsigned long long begin, unsigned long long size) {
  if (!disk) return;
  for (real_fs* r = GetRealFsList().GetFirst(); r;) {
    real_fs* next = r->GetNext();
    if (fs_state_cpp::Crosses(r, disk, begin, size)) delete r;
    r = next;
  }
}

void real_fs::DeleteUnlinked() {
  for (real_fs* r = GetRealFsList().GetFirst(); r;) {
    real_fs* next = r->GetNext();
    if (!r->m_link) delete r;
    r = next;
  }
}

void real_fs::ForgetDisk(const Fdisk::SimpleDisk* disk) {
  if (!disk) return;
  for (real_fs* r = GetRealFsList().GetFirst(); r; r = r->GetNext())
    if (r->Disk == disk) {
      r->Disk = nullptr;
      // Its holders lay on that disk: they are gone with it.
      r->m_link = nullptr;
    }
}

void real_fs::ClearLinkFlags() {
  for (real_fs* r = GetRealFsList().GetFirst(); r; r = r->GetNext()) r->m_link = nullptr;
}

void real_fs::ClearSvldFlags() {
  for (real_fs* r = GetRealFsList().GetFirst(); r; r = r->GetNext()) r->m_checkRequest = 0;
  for (da_computer* c = GetNextComputer(nullptr, &IsComputerArchive); c; c = GetNextComputer(c, &IsComputerArchive))
    for (holder* h = GetNextHolder(nullptr, c); h; h = GetNextHolder(h, c))
      if (std::shared_ptr<virt_fs> v = GetVirtFs(h))
        if (real_fs* r = v->GetRealFs()) r->m_checkRequest = 0;
}

void real_fs::SetOrigInfo() {
  if (!m_link) return;
  m_saved.diskId = GetDiskId(m_link);
  for (unsigned int i = 0; i < 9; ++i) {
    m_saved.letters[i] = static_cast<unsigned char>(m_link->GetLetter(static_cast<letter_order>(i)));
    m_saved.letterFlags[i] = m_link->GetLetterFlags(static_cast<letter_order>(i));
  }
  for (unsigned int i = 0; i < 3; ++i) m_saved.numbers[i] = m_link->GetNumber(static_cast<number_order>(i));
}

void real_fs::CheckPerformedToCheckLevel() {
  m_checkLevel = UsefulInformation ? kCheckLevelFull : kCheckLevelFast;
}

real_fs* real_fs::Detect(const holder* h, bool volatile* cancel, bool fast, Fdisk::SimpleDisk* disk,
                         unsigned long long begin, unsigned long long size) {
  if (!disk) {
    if (!h) return nullptr;
    disk = h->GetIoDisk();
    begin = h->GetStart();
    size = h->GetSize();
  }
  real_fs* r = nullptr;
  // A record this holder already shows is its record: a second detection in
  // the same pass must neither make a twin nor detect again.
  if (h)
    for (real_fs* p = GetRealFsList().GetFirst(); p && !r; p = p->GetNext())
      if (p->m_link == h && p->Disk == disk && p->FirstSector == begin && p->Size <= size) r = p;
  if (!r) r = Find(disk, begin, size);
  const bool created = r == nullptr;
  if (created) {
    r = new (std::nothrow) real_fs;
    if (!r) return nullptr;
    SetArea(r, disk, begin, size);
    GetRealFsList().AddFirst(r);
  }
  if (h) r->SetLinkHolder(h);
  if (created) {
    r->SetOrigInfo();
    // A holder the table describes impossibly (cut at the disk's end, or
    // overlapping another) is kept as bare sectors: a file-system processor
    // would read past what the holder covers.
    const bool damaged = h && h->IsDamaged();
    r->FSType = h && !damaged ? GetFsByType(h->GetPartitionType()) : FsType::kNone;
    r->CandidateTypes = damaged ? 0 : 0xFFFFFFFF;
    if (!damaged) (void)r->SmartFastCheck(false);
  }
  bool checked = false;
  if (fast && r->NeedFastCheckInt()) {
    (void)r->SmartFastCheck(true);
    checked = true;
  }
  r->CancelFlag = cancel;
  unsigned long long counter = 0;
  if ((created || checked) && r->IsWriteCounterChanged(&counter)) r->StoreWriteCounter(counter);
  return r;
}

bool real_fs::NeedFastCheckInt() const {
  if (Error.Failed() || FSType == FsType::kNone || m_checkLevel > kCheckLevelDetected) return false;
  return !(IsFsDetectEnoughForFree(FSType) && IsFsDetectEnoughForLabel(FSType));
}

bool real_fs::NeedFastCheck(const holder* h, bool fast, real_fs*& out) {
  if (!h) return false;
  out = Find(h);
  if (!out) return true;
  if (!fast) return false;
  return out->NeedFastCheckInt();
}

bool real_fs::IsFullCheck(unsigned int flags) const {
  if (DaIsFullCheck() || (flags & kCheckModeFull)) return true;
  if (flags & kCheckModeReuseFull) return (m_checkRequest & kFullCheckAsked) != 0;
  return false;
}

bool real_fs::IsWriteCounterChanged(unsigned long long* out) const {
  if (!m_link) return false;
  vol_handler* volume = m_link->GetVolHandler();
  if (!volume || volume->GetHandle() == 0) return false;
  unsigned long long counter = 0;
  if (volume->VolGetWriteCounter(counter).Failed() || counter == WriteCounter) return false;
  if (out) *out = counter;
  return true;
}

bool real_fs::NeedCheck(unsigned int flags) {
  const bool need = !Error.Failed() && m_checkLevel < (IsFullCheck(flags) ? kCheckLevelFull : kCheckLevelFast);
  unsigned long long counter = 0;
  if (IsWriteCounterChanged(&counter)) {
    // A change made while this system holds the volume is its own writing.
    if (m_lockCounter == 0 && !need && !(flags & kCheckModeLockedToo) &&
        (!m_link || (m_link->IsVolLocked() & (kVolLockOperation | kVolLockChange)) != 0))
      return false;
  } else if (m_lockCounter != 0) {
    counter = m_lockCounter;
  } else {
    return need;
  }
  if (flags & kCheckModeTakeCounter) {
    StoreWriteCounter(counter);
    m_lockCounter = 0;
    UsefulInformation = 0;
    m_checkLevel = kCheckLevelDetected;
  }
  return true;
}

void real_fs::BeforeLock() {
  if (DaGetProgressMode() != 0) return;
  m_lockCounter = 0;
  (void)IsWriteCounterChanged(&m_lockCounter);
}

void real_fs::AfterUnlock() {
  if (DaGetProgressMode() != 0) return;
  m_lockCounter = 0;
}

Common::Error real_fs::SmartFastCheck(bool fast) {
  vol_handler* volume = m_link ? m_link->GetVolHandler() : nullptr;
  if (!IsResizerEnabled()) fast = false;
  // No remote computer registers its own checks, so the local ones run.
  Common::Error result = LocalFsCheckFast(*this, volume, fast);
  // A cancelled check left the record as it was; it must not count as done.
  if (result.GetCode() != kDaCancelledCode) m_checkLevel = fast ? kCheckLevelFast : kCheckLevelDetected;
  return result;
}

Common::Error real_fs::SmartCheck(unsigned int flags, bool& performed) {
  const bool full = IsFullCheck(flags);
  m_checkRequest |= full ? (kCheckAsked | kFullCheckAsked) : kCheckAsked;
  performed = false;
  if (!NeedCheck(flags | kCheckModeTakeCounter)) return Common::Error();

  CheckCallBackState* state = GetCheckCallBackState();
  if (state->total == 0) {
    state->done = 0;
    state->total = 1;
  }
  const unsigned int id = fs_state_cpp::HolderId(m_link);
  DaCallCheckCallBack(id, false, state->done, state->total);

  Common::Error result;
  if (resizer::BackupImageReader* reader = GetBackupImageReader(m_link)) {
    result = DaCheckImagePartition(reader, GetBackupImageIndex(m_link), *this);
    if (result.GetCode() != kDaCancelledCode) CheckPerformedToCheckLevel();
  } else if (full) {
    const bool locked = IsRealLock(m_link);
    result = LocalFsCheckFull(*this, m_link ? m_link->GetVolHandler() : nullptr, locked);
    if (result.GetCode() != kDaCancelledCode) CheckPerformedToCheckLevel();
  } else {
    result = SmartFastCheck(true);
  }

  if (++state->done >= state->total) {
    DaCallCheckCallBack(0, false, state->total, state->total);
    state->done = state->total = 0;
  }
  performed = true;
  if (result.Failed() && result.GetCode() != kDaCancelledCode && !(flags & kCheckModeQuiet))
    DaCallErrorCallBack(0, id, kDaPropertyCheck, result, (flags & kCheckModeReport) != 0);
  return result;
}

// ---------------------------------------------------------------------------
// virt_fs

virt_fs::virt_fs() = default;

virt_fs::virt_fs(const virt_fs& source)
    : user_holder_data(source),
      PartitionParameters(source),
      format(source.format),
      bigend(source.bigend),
      full(source.full),
      retain(source.retain),
      desiredGptType(source.desiredGptType),
      desiredMbrType(source.desiredMbrType),
      advBoot(source.advBoot),
      userData(source.userData),
      unusableFs(source.unusableFs),
      migratedLetter(source.migratedLetter),
      fullBegin(source.fullBegin),
      fullSize(source.fullSize),
      alignCustom(source.alignCustom),
      alignMode(source.alignMode),
      wantedLetter(source.wantedLetter),
      letterFixed(source.letterFixed),
      m_real(source.m_real) {}

virt_fs::~virt_fs() = default;

void virt_fs::BeforeLock() {
  if (m_real) m_real->BeforeLock();
}

void virt_fs::AfterUnlock() {
  if (m_real) m_real->AfterUnlock();
}

std::shared_ptr<user_holder_data> virt_fs::Clone() const {
  return std::shared_ptr<virt_fs>(new virt_fs(*this));
}

void virt_fs::LoadFromReal() {
  if (m_real) DoCopyParams(this, m_real);
}

void virt_fs::SyncLabel() {
  if (format.SetVolumeLabel) std::memcpy(VolumeLabel, format.VolumeLabel, sizeof VolumeLabel);
}

void virt_fs::InitDesiredTypes(const holder* h) {
  if (!h) return;
  const unsigned char t = h->GetPartitionType();
  // A user's type that differs from what the file system would get is what
  // a later format keeps.
  if (IsValidPartitionType(t, true) && GetTypeByFs(FSType, IsTypeLba(t), h->GetSize(), FSOptions) != t)
    desiredMbrType = t;
  const FdiskGuid* gpt = h->GetGptPartitionType();
  if (gpt && IsGptTypeValid(*gpt) && !IsGptTypeGeneral(*gpt)) desiredGptType = *gpt;
}

Common::Error virt_fs::SmartCheck(unsigned int flags, bool* performed) {
  if (!m_real) return Common::Error();
  bool p = false;
  Common::Error result = m_real->SmartCheck(flags, p);
  if (p) {
    LoadFromReal();
    SyncLabel();
  }
  if (performed) *performed = p;
  return result;
}

std::shared_ptr<virt_fs> GetVirtFs(const holder* h) {
  return h ? std::dynamic_pointer_cast<virt_fs>(h->GetUserData()) : nullptr;
}

void SetVirtFs(holder* h, const std::shared_ptr<virt_fs>& fs) {
  if (h) h->SetUserData(fs);
}
