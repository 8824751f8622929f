#include "fdisk/stddisk.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "common/text_table.h"
#include "common/time.h"
#include "fdisk/bridge.h"
#include "fdisk/callbacks.h"
#include "fdisk/chs.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer.h"
#include "fdisk/fs_state.h"
#include "fdisk/vol_handler.h"
#include "fdisk/ver2c/computer.h"

namespace stddisk_cpp { namespace {

// Disks of any computer take their ids here, from any thread.
std::atomic<unsigned int> g_lastDiskId{0};

std::optional<Common::WString> CopyText(const unsigned short* text) {
  if (!text) return std::nullopt;
  return Common::WString(text);
}

std::optional<std::string> CopyNarrow(const char* text) {
  if (!text) return std::nullopt;
  return std::string(text);
}

} }  // namespace stddisk_cpp

// ---- DiskPS ----

void DiskPS::Reset() {
  loadError = Common::Error();
  mbr = nullptr;
  main = nullptr;
  type = 0;
  unsupCode = 0;
  advBoot.Clear();
  mbrExt = 0;
  guid = FdiskGuid();
}

void DiskPS::CloneData(const DiskPS& from) {
  loadError = from.loadError;
  type = from.type;
  unsupCode = from.unsupCode;
  advBoot = from.advBoot;
  mbrExt = from.mbrExt;
  guid = from.guid;
}

bool DiskPS::IsEquData(const DiskPS& other) const {
  return type == other.type && std::memcmp(&guid, &other.guid, sizeof(guid)) == 0;
}

// ---- smart_op_disk ----

smart_op_disk::smart_op_disk() = default;

smart_op_disk::~smart_op_disk() = default;

Common::Error smart_op_disk::GetDevName(const unsigned short*& text) const {
  text = m_devName ? m_devName->c_str() : nullptr;
  return Common::Error();
}

Common::Error smart_op_disk::GetSysName(const unsigned short*& text) const {
  text = m_sysName ? m_sysName->c_str() : nullptr;
  return Common::Error();
}

void smart_op_disk::SetDevName(const unsigned short* name) {
  m_devName = stddisk_cpp::CopyText(name);
}

void smart_op_disk::SetSysName(const unsigned short* name) {
  m_sysName = stddisk_cpp::CopyText(name);
}

long long smart_op_disk::GetHandle() const { return 0; }
unsigned int smart_op_disk::GetIndex() const { return 0; }
unsigned int smart_op_disk::GetPartitionId() const { return 0; }

Common::Error smart_op_disk::IsPartOfComposite(bool& part) const {
  part = false;
  return Common::Error();
}

bool smart_op_disk::IsRemoved() const { return false; }

void smart_op_disk::NotifyFsChanges(unsigned long long begin, unsigned long long size) {
  da_computer* computer = GetComputer();
  if (!computer) computer = GetLocalComputer();
  if (!computer) return;
  if (dynamic_cast<vol_handler*>(this)) {
    (void)computer->SbNotifyVolume(GetIndex());
  } else {
    (void)computer->SbNotifyDisk(GetIndex(), begin, size);
  }
}

Common::Error smart_op_disk::OpInt(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) {
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseOpInt,
                       TEXT_FDISK_ERROR_LEGACY_BASE_SMART_OP_DISK_OP_INT);
}

Common::Error smart_op_disk::OpSmart(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                     unsigned long long count) {
  Common::Error whole = OpInt(op, sector, buffer, count);
  if (whole.IsSuccess()) return whole;
  if (op == kDiskOpSync) return whole;
  if (whole.Contains(kSectorNotInImageCode)) return whole;

  const unsigned int sectorSize = GetSectorSize();
  unsigned char* bytes = static_cast<unsigned char*>(buffer);
  for (unsigned long long i = 0; i < count;) {
    unsigned char* part = bytes ? bytes + i * sectorSize : nullptr;
    if (op == Fdisk::DiskOpRead && part) std::memset(part, 0, sectorSize);
    if (m_removed || IsRemoved()) {
      m_removed = 1;
      return Common::Error(COMMON_LOCATION, ClassicError::kDiskRemoved, TEXT_FDISK_ERROR_LEGACY_DISK_REMOVED);
    }
    m_removed = 0;
    Common::Error error = OpInt(op, sector + i, part, 1);
    if (error.Failed() && !m_ignoreAll) {
      const fdisk_error_callback_reply reply =
          CallFdiskErrorCallBack(GetDiskId(), op, GetDiskBegin() + sector + i, GetPartitionId(), error);
      if (reply == fdisk_reply_abort) return error;
      if (reply == fdisk_reply_retry) continue;
      if (reply == fdisk_reply_ignore_all) m_ignoreAll = 1;
    }
    ++i;
  }
  return Common::Error();
}

// ---- stddisk ----

stddisk::stddisk() {
  m_maxLocus.sector = 63;
  m_maxLocus.head = 15;
  m_maxLocus.cylinder = 0;
  m_maxAbsSector = 0;
  (void)SetSectorSize(512);
  m_diskId = ++stddisk_cpp::g_lastDiskId;
}

stddisk::~stddisk() {
  if (m_computer) m_computer->RemoveDisk(this);
  // A list must never keep a deleted disk.
  if (auto* list = stddisk_list::OwnerOf(this)) list->Remove(this);
  real_fs::ForgetDisk(this);
  // The last id given is given again only when this disk took it.
  unsigned int id = m_diskId;
  stddisk_cpp::g_lastDiskId.compare_exchange_strong(id, id - 1);
  m_origHolders.Clear();
  m_holders.Clear();
}

Common::Error stddisk::IoOp(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                            unsigned long long count) {
  if (sector == 0 && GetEzbiosFlag()) {
    SetEzbiosFlag(false);
    Common::Error result;
    if (count != 0) {
      result = IoOp(op, 1, buffer, 1);
      if (result.IsSuccess() && count >= 2) {
        unsigned char* rest = buffer ? static_cast<unsigned char*>(buffer) + GetSectorSize() : nullptr;
        result = IoOp(op, 1, rest, count - 1);
      }
    }
    SetEzbiosFlag(true);
    return result;
  }
  if (op == Fdisk::DiskOpRead) m_sectorsSinceStart += count;
  return OpSmart(op, sector, buffer, count);
}

Common::Error stddisk::Close() { return Common::Error(); }
void stddisk::CommitPartStrucData() {}
void stddisk::CompressHolderList() {}
void stddisk::DestroyHolderList() {}
Common::Error stddisk::Disable() { return Common::Error(); }
void stddisk::DiscardPartStrucData() {}
Common::Error stddisk::FixPSSize(bool) { return Common::Error(); }
const unsigned char* stddisk::GetBiosHddParams() const { return nullptr; }
const unsigned char* stddisk::GetBiosExtParams() const { return nullptr; }
const unsigned char* stddisk::GetBiosEddParams() const { return nullptr; }
const DiskPS* stddisk::GetDiskPS(unsigned int) const { return nullptr; }
DiskPS* stddisk::GetDiskPS(unsigned int) { return nullptr; }
const char* stddisk::GetEmulatedId() const { return nullptr; }
bool stddisk::GetEzbiosFlag() const { return false; }

const FdiskGuid* stddisk::GetGptGuid(unsigned int selector) const {
  const DiskPS* ps = GetDiskPS(selector);
  if (ps) {
    static const FdiskGuid kZero;
    if (std::memcmp(&ps->guid, &kZero, sizeof(kZero)) != 0) return &ps->guid;
  }
  holder* mainHolder = GetMainPSHolder(selector);
  return mainHolder ? mainHolder->GetGptDiskGuid() : nullptr;
}

const void* stddisk::GetLinuxIdeParams() const { return nullptr; }
holder* stddisk::GetMainPSHolder(unsigned int) const { return nullptr; }
unsigned long long stddisk::GetMaxMsdosAbsSectorInt() const { return 0; }
holder* stddisk::GetMbr(unsigned int) const { return nullptr; }
adv_boot* stddisk::GetMbrExt() { return nullptr; }
bool stddisk::GetMigratedFlag() const { return false; }
unsigned int stddisk::GetNtSerial() const { return 0; }

unsigned int stddisk::GetNumber() const {
  unsigned int n = 1;
  for (const stddisk* d = GetPrev(); d; d = d->GetPrev()) ++n;
  return n;
}

unsigned int stddisk::GetPSType(unsigned int) const { return 0; }
unsigned int stddisk::GetRefreshFlags() const { return 0; }
unsigned int stddisk::GetRestoredId() const { return m_restoredId; }
bool stddisk::GetSkippedVolFlag() const { return false; }
unsigned int stddisk::GetUnsupPartStruc() const { return 0; }
unsigned char stddisk::GetUnderlayeredLDMPartStruc() const { return 0; }
unsigned char stddisk::GetUserLbaFlag() const { return 0; }
bool stddisk::IsBiosExt() const { return true; }
bool stddisk::IsCopied() const { return false; }
bool stddisk::IsEasyVol() const { return false; }
bool stddisk::IsCreatable(unsigned int, unsigned int) const { return false; }
bool stddisk::IsLogicalPreferred() const { return false; }
bool stddisk::IsMbrExt() const { return false; }
bool stddisk::IsPsChangable() const { return IsReadWrite(); }
bool stddisk::IsReadWriteInt() const { return false; }
bool stddisk::IsRemovable() const { return false; }
bool stddisk::AreUnsupPartStrucsEq() const { return false; }
Common::Error stddisk::Lock(const unsigned short*&, bool&) { return Common::Error(); }
void stddisk::SetEzbiosFlag(bool) {}
bool stddisk::FixMaxAbsSector(unsigned long long) { return false; }
void stddisk::SetCreatable(unsigned int, unsigned int, bool) {}
void stddisk::SetLogicalPreferred(bool) {}
void stddisk::SetMbrExtFlag(bool) {}
void stddisk::SetMigratedFlag(bool) {}
void stddisk::SetNtSerial(unsigned int) {}
void stddisk::SetRefreshFlags(unsigned int) {}
void stddisk::SetRestoredId(unsigned int id) { m_restoredId = id; }
void stddisk::SetSkippedVolFlag(bool) {}
void stddisk::SetUnsupPartStruc(unsigned int) {}
void stddisk::SetUnderlayeredLDMPartStruc(unsigned char) {}
void stddisk::SetUserLbaFlag(unsigned char) {}
Common::Error stddisk::Unlock() { return Common::Error(); }

Common::Error stddisk::VolSetLetter(unsigned long long, unsigned long long, char, bool& changed) {
  changed = false;
  return Common::Error();
}

Common::Error stddisk::InitializeInt() { return Common::Error(); }
Common::Error stddisk::Await() { return Common::Error(); }
Common::Error stddisk::Deploy(Fdisk::PS::Type, DiskGroupParameters*) { return Common::Error(); }
void stddisk::ReleaseResources() {}

bool stddisk::IsReadWrite() const { return IsReadWriteInt() && m_computer && m_computer->IsReadWrite(); }

bool stddisk::IsCreatable(unsigned int kind, const PartitionAlignmentEx& alignment) const {
  return IsCreatable(kind, alignment.unit == 0 ? alignment.mode : 0u);
}

Common::Error stddisk::SetSectorSize(unsigned int size) {
  if (size == 0) {
    return Common::Error(COMMON_LOCATION, ClassicError::kZeroSectorSize, TEXT_FDISK_ERROR_LEGACY_SECTOR_SIZE_ZERO);
  }
  if ((size & (size - 1)) != 0) {
    return Common::Error(COMMON_LOCATION, ClassicError::kSectorSizeNotPowerOf2,
                         TEXT_FDISK_ERROR_LEGACY_SECTOR_SIZE_NOT_POWER_OF_2);
  }
  m_sectorSize = size;
  return Common::Error();
}

void stddisk::SetGeometry(unsigned int sectorsPerTrack, unsigned int lastHead) {
  if (sectorsPerTrack == 0 || sectorsPerTrack > 0xFF || lastHead > 0xFF) return;
  m_maxLocus.sector = static_cast<unsigned char>(sectorsPerTrack);
  m_maxLocus.head = static_cast<unsigned char>(lastHead);
  m_maxLocus.cylinder = m_maxAbsSector / (lastHead + 1ull) / sectorsPerTrack;
}

void stddisk::SetIface(unsigned int type, unsigned int host, unsigned int bus, unsigned int target) {
  m_ifaceType = type < 13 ? type : 0;
  m_ifaceHost = host;
  m_ifaceBus = bus;
  m_ifaceTarget = target;
}

void stddisk::SetModel(const char* text, unsigned int length) {
  m_model.reset();
  if (length == 0 || !text) return;
  std::string out;
  bool blank = false;
  for (unsigned int i = 0; i < length; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c > 0x20) {
      if (blank && !out.empty()) out.push_back(' ');
      blank = false;
      out.push_back(static_cast<char>(c));
    } else {
      blank = true;
    }
  }
  if (!out.empty()) m_model = std::move(out);
}

void stddisk::SetControllerDesc(const char* text) {
  m_controllerDesc = stddisk_cpp::CopyNarrow(text);
}

void stddisk::SetHwSerial(const char* text) {
  m_hwSerial = stddisk_cpp::CopyNarrow(text);
}

bool stddisk::OverridePhysicalSectorParams(unsigned int offset, unsigned int size) {
  if (size == 0 || (offset == m_logicalSectorOffset && size == m_physicalSectorSize)) {
    m_override = 0;
    m_overrideLogicalSectorOffset = 0;
    m_overridePhysicalSectorSize = 0;
    return false;
  }
  m_override = 1;
  m_overrideLogicalSectorOffset = offset;
  m_overridePhysicalSectorSize = size;
  return true;
}

bool stddisk::StopParamOverriding() {
  const bool was = m_override != 0;
  m_override = 0;
  m_overrideLogicalSectorOffset = 0;
  m_overridePhysicalSectorSize = 0;
  return was;
}

unsigned int stddisk::GetLogicalSectorOffset() const {
  return m_override ? m_overrideLogicalSectorOffset : m_logicalSectorOffset;
}

unsigned int stddisk::GetPhysicalSectorSize() const {
  return m_override ? m_overridePhysicalSectorSize : m_physicalSectorSize;
}

void stddisk::SetReportedPhysicalSectorParams(unsigned int offset, unsigned int size) {
  m_logicalSectorOffset = offset;
  m_physicalSectorSize = size;
}

bool stddisk::HasBiosNumber() const { return m_biosEmuActive ? m_hasBiosNumEmu != 0 : m_hasBiosNum != 0; }
unsigned char stddisk::GetBiosNumber() const { return m_biosEmuActive ? m_biosNumEmu : m_biosNum; }

void stddisk::SetBiosNumber(unsigned char number) { SetBiosNumber(number, true); }

void stddisk::SetBiosNumber(unsigned char number, bool present) {
  m_biosNum = number;
  m_hasBiosNum = present ? 1 : 0;
}

void stddisk::SetEmulatedBiosNumber(unsigned char number, bool active) {
  m_biosNumEmu = number;
  m_hasBiosNumEmu = 1;
  m_biosEmuActive = active ? 1 : 0;
}

Common::Error stddisk::SmartLock(const unsigned short*& owner, bool& ownerAllocated) {
  if (m_lockCount == 0) {
    Common::Error error = Lock(owner, ownerAllocated);
    if (error.Failed()) return error;
  }
  ++m_lockCount;
  return Common::Error();
}

void stddisk::SmartUnlock() {
  if (m_lockCount <= 0) return;
  if (--m_lockCount == 0) (void)Unlock();
}

Common::Error stddisk::AutoLock(const unsigned short*& owner, bool& ownerAllocated) {
  if (m_autoLocked) return Common::Error();
  Common::Error error = SmartLock(owner, ownerAllocated);
  if (error.IsSuccess()) m_autoLocked = 1;
  return error;
}

void stddisk::AutoUnlock() {
  if (!m_autoLocked) return;
  SmartUnlock();
  m_autoLocked = 0;
}

Common::Error stddisk::Sync() {
  if (!m_syncPending) return Common::Error();
  Common::Error error = IoOp(kDiskOpSync, 0, nullptr, 1);
  m_syncPending = error.Failed() ? 1 : 0;
  if (error.Failed()) {
    Common::Error reported(COMMON_LOCATION, ClassicError::kDiskSync, TEXT_FDISK_ERROR_DISK_SYNC);
    reported.AddSuberror(error);
    return reported;
  }
  return error;
}

void stddisk::MeasureBegin() {
  m_measureStart = GetTime();
  m_sectorsSinceStart = 0;
  m_measuring = 1;
}

bool stddisk::MeasureEnd(bool stop) {
  if (!m_measuring) return true;
  const unsigned int elapsed = GetTime() - m_measureStart;
  if (stop) m_measuring = 0;
  if (elapsed <= 549 || m_sectorsSinceStart < 100) return false;
  m_measuredSectors += m_sectorsSinceStart;
  m_measuredMs += elapsed;
  m_speed = CalcSpeed(m_measuredSectors, m_measuredMs);
  return true;
}

unsigned int stddisk::CalcSpeed(unsigned long long sectors, unsigned int milliseconds) const {
  if (milliseconds == 0) return m_speed;
  return static_cast<unsigned int>(static_cast<unsigned long long>(GetSectorSize()) * sectors * 1000ull /
                                   milliseconds);
}

unsigned long long stddisk::GetMaxMsdosAbsSector() const {
  const unsigned long long own = GetMaxMsdosAbsSectorInt();
  return own != 0 ? own : GetMaxCyl1024AbsSector(this);
}

void stddisk::SetChangeError(const Common::Error& error) {
  if (m_changeError.IsSuccess()) m_changeError = error;
}

// ---- disk_easy_vol ----

Common::Error disk_easy_vol::IoOp(Fdisk::DiskOp op, unsigned long long, void*, unsigned long long) {
  if (op == kDiskOpSync) return Common::Error();
  return Common::Error(COMMON_LOCATION, ClassicError::kEasyVolAccess, TEXT_FDISK_ERROR_LEGACY_EASY_VOL_ACCESS);
}

// ---- process-wide helpers ----

Common::AlignedBuffer NewSectorBuffer(const stddisk& disk, unsigned long long sectors) {
  Common::AlignedBuffer buffer;
  const unsigned int size = disk.GetSectorSize();
  // Table sectors are never read in pieces smaller than the 512 bytes
  // every partition table sector carries.
  const unsigned long long bytes = sectors * (size < 512 ? 512 : size);
  if (size == 0 || sectors == 0 || sectors > (~0ull >> 1) / (size < 512 ? 512 : size)) return buffer;
  if (buffer.Allocate(static_cast<std::size_t>(bytes), size) != Common::AlignedBuffer::Result::kDone) buffer.Release();
  return buffer;
}
void SetDiskNewID(unsigned int id) { stddisk_cpp::g_lastDiskId = id; }

unsigned int GetTime() { return static_cast<unsigned int>(Common::SteadyMilliseconds()); }

stddisk* GetDiskByBiosNum(const da_computer* computer, unsigned char n) {
  if (!computer) return nullptr;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (d->HasBiosNumber() && d->GetBiosNumber() == n) return d;
  }
  return nullptr;
}

stddisk* GetBiosBootDisk(stddisk* disk) {
  if (!disk || !disk->HasBiosNumber()) return nullptr;
  return GetDiskByBiosNum(disk->GetComputer(), 0x80);
}

unsigned int GetComputerId(const stddisk* disk) {
  if (!disk || !disk->GetComputer()) return 0;
  return disk->GetComputer()->GetId();
}

bool IsNtSignatureInvalid(stddisk* disk, unsigned int signature) {
  if (!disk || !disk->IsPsChangable() || !disk->GetMbr(kPSOriginal)) return false;
  if (signature == 0) return true;
  da_computer* computer = disk->GetComputer();
  if (!computer) return false;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (d != disk && d->GetNtSerial() == signature) return true;
  }
  return false;
}

void CloneEvData(da_computer* computer, bool restore) {
  if (!computer || !computer->GetEasyVolDisk()) return;
  for (holder* h = computer->GetEasyVolDisk()->GetHolderList().GetFirst(); h; h = h->GetNext()) {
    h->CloneEvData(restore);
  }
}

void RefreshFDiskVer2Disks(da_computer* computer) {
  if (!computer) return;
  if (Fdisk::Computer* couple = computer->GetCoupleComputer()) couple->Refresh();
}

Common::Error Deploy(stddisk* disk, Fdisk::PS::Type type, DiskGroupParameters* params) {
  return Bridge::Deploy(disk, type, params);
}
