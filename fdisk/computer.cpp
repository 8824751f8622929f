#include "fdisk/computer.h"

#include <atomic>
#include <cstring>
#include <string>

#include "common/text_table.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer_list.h"
#include "fdisk/part_id.h"
#include "fdisk/refresh.h"
#include "fdisk/ver2c/computer.h"

namespace computer_cpp { namespace {

// Read from the host's threads (unmount timers, notifications) while a
// computer is made or closed on another.
std::atomic<unsigned int> g_lastComputerId{0};
std::atomic<da_computer*> g_localComputer{nullptr};
std::atomic<bool> g_changeSeen{false};

} }  // namespace computer_cpp

void fdisk_object::Destroy() {
  m_signature = kSignatureDestroying;
  delete this;
}

da_computer::da_computer() : m_id(++computer_cpp::g_lastComputerId) {}

void da_computer::Construct() {
  fdisk_object::Construct();
  GetLoadedComputers().AddLast(this);
}

void da_computer::Destroy() {
  if (!GetAgentFlag())
    for (stddisk* d = m_disks.GetFirst(); d; d = d->GetNext()) DestroyHolderLists(d);
  GetLoadedComputers().Remove(this);
  fdisk_object::Destroy();
}

da_computer::~da_computer() {
  da_computer* self = this;
  computer_cpp::g_localComputer.compare_exchange_strong(self, nullptr);
  m_invVols.Clear();
  // The pseudo-disk may stand in the disk list: it dies once, below.
  if (m_easyVol && m_disks.Contains(m_easyVol)) RemoveDisk(m_easyVol);
  // Disks unlink themselves from the computer while they die.
  while (stddisk* d = m_disks.GetLast()) delete d;
  while (stddisk* d = m_secondDisks.GetLast()) {
    m_secondDisks.Remove(d);
    delete d;
  }
  delete m_easyVol;
}

void da_computer::SetEasyVolDisk(disk_easy_vol* disk) {
  if (disk == m_easyVol) return;
  if (m_easyVol) {
    if (m_disks.Contains(m_easyVol)) RemoveDisk(m_easyVol);
    delete m_easyVol;
  }
  m_easyVol = disk;
}

Connection* da_computer::GetMainConnection() const { return nullptr; }
void da_computer::SetSnapshotStorage(const unsigned short*, unsigned long long) {}
const unsigned short* da_computer::GetSnapshotStoragePath() const { return nullptr; }
unsigned long long da_computer::GetSnapshotStorageSize() const { return 0; }
bool da_computer::PlatformRefresh(unsigned int) { return false; }
Common::Error da_computer::RefreshStartupFlagsEx(unsigned int flags) { return RefreshStartupFlags(flags); }
Common::Error da_computer::RefreshStartupFlags(unsigned int) { return Common::Error(); }
bool da_computer::RefreshVolumes() { return false; }
void da_computer::RefreshVer2VolumesInCoupleComputer() {}

Common::Error da_computer::SbGetVolIndexByDir(unsigned int, unsigned int, const unsigned short*,
                                              unsigned int& index) {
  index = 0;
  return Common::Error();
}

Common::Error da_computer::GetUefiBootVariables(const holder&, std::vector<BootEntryInformation>&) {
  return Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
}

Common::Error da_computer::SetUefiBootVariables(holder&, const std::vector<BootEntryInformation>&) {
  return Common::Error(COMMON_LOCATION, ClassicError::kNotImplemented, TEXT_FDISK_ERROR_COMMON_NOT_IMPLEMENTED);
}

Common::Error da_computer::DetectHookedVolHandlersLetters(unsigned int&) { return Common::Error(); }
unsigned int da_computer::SmartReceive(Connection*, unsigned int&, agent_pack_data&) { return 0; }
void da_computer::Startup() {}

Common::Error da_computer::CreatePartition(const void*, unsigned int, void** result, unsigned int& resultSize) {
  if (result) *result = nullptr;
  resultSize = 0;
  return Common::Error();
}

unsigned int da_computer::GetPlatformState() const { return 0; }

unsigned int da_computer::GetOrdinal() const { return GetComputerOrdinal(this); }

unsigned char* da_computer::GetPrimaryGroupGuid() const {
  // Read before the copy is made: a couple computer that has gone throws,
  // and nothing may be left allocated behind it.
  Fdisk::Guid guid;
  static_assert(sizeof(guid) == 16);
  if (const Fdisk::Computer* couple = GetCoupleComputer()) guid = Fdisk::GetPrimaryGroupGuid(couple);
  auto* copy = new unsigned char[16];
  std::memcpy(copy, &guid, 16);
  return copy;
}

int da_computer::CompareNetId(const ComputerIdentifier* id) const { return id ? 1 : 0; }
vol_handler* da_computer::CreateVolHandler() { return nullptr; }
const ComputerIdentifier* da_computer::GetNetId() const { return nullptr; }

char* da_computer::GetPrimaryGroupName() const {
  std::string name;
  if (const Fdisk::Computer* couple = GetCoupleComputer()) name = Fdisk::GetPrimaryGroupName(couple);
  char* copy = new char[name.size() + 1];
  std::memcpy(copy, name.c_str(), name.size() + 1);
  return copy;
}

const ComputerIdentifier* GetComputerNetId(const da_computer* computer) {
  return computer ? computer->GetNetId() : nullptr;
}
bool da_computer::GetAgentFlag() const { return false; }
bool da_computer::IsPlain() const { return true; }
bool da_computer::IsReadWrite() const { return false; }

void da_computer::LocalNotifyDisks() {
  m_pendingNotifications |= 0x1;
  computer_cpp::g_changeSeen = true;
}

void da_computer::LocalNotifyVolumes() {
  m_pendingNotifications |= 0x2;
  computer_cpp::g_changeSeen = true;
}

void da_computer::LocalNotifyDisk(unsigned int disk) { LocalNotifyDisk(disk, 0, 1); }

void da_computer::LocalNotifyDisk(unsigned int disk, unsigned long long start, unsigned long long count) {
  (void)AddInvVol(m_invVols, disk, start, count);
  computer_cpp::g_changeSeen = true;
}

void da_computer::LocalNotifyVolume(unsigned int volume) {
  (void)AddInvVol(m_invVols, volume);
  computer_cpp::g_changeSeen = true;
}

Common::Error da_computer::SbGetDiskCnt(unsigned int& count) {
  count = 0;
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseSbGetDiskCnt,
                       TEXT_FDISK_ERROR_LEGACY_BASE_DA_COMPUTER_SB_GET_DISK_CNT);
}

Common::Error da_computer::SbOpenDisk(unsigned int, stddisk*& disk) {
  disk = nullptr;
  return Common::Error();
}

Common::Error da_computer::SbGetFreeLetters(unsigned long& bitmap) {
  bitmap = 0;
  return Common::Error();
}

Common::Error da_computer::SbGetVolumeCnt(unsigned int& count) {
  count = 0;
  return Common::Error(COMMON_LOCATION, ClassicError::kBaseSbGetVolumeCnt,
                       TEXT_FDISK_ERROR_LEGACY_BASE_DA_COMPUTER_SB_GET_VOLUME_CNT);
}

Common::Error da_computer::SbOpenVolume(unsigned int, vol_handler*& handler) {
  handler = nullptr;
  return Common::Error();
}

Common::Error da_computer::SbNotifyDisks() {
  LocalNotifyDisks();
  RefreshNotifyProcess();
  return Common::Error();
}

Common::Error da_computer::SbNotifyVolumes() {
  LocalNotifyVolumes();
  RefreshNotifyProcess();
  return Common::Error();
}

Common::Error da_computer::SbNotifyDisk(unsigned int disk) {
  LocalNotifyDisk(disk);
  RefreshNotifyProcess();
  return Common::Error();
}

Common::Error da_computer::SbNotifyDisk(unsigned int disk, unsigned long long start, unsigned long long count) {
  LocalNotifyDisk(disk, start, count);
  RefreshNotifyProcess();
  return Common::Error();
}

Common::Error da_computer::SbNotifyVolume(unsigned int volume) {
  LocalNotifyVolume(volume);
  RefreshNotifyProcess();
  return Common::Error();
}

Fdisk::Computer* da_computer::GetCoupleComputer() const { return nullptr; }
bool da_computer::IsEmulated() const { return false; }

void da_computer::AddDisk(stddisk* disk) {
  if (!disk || m_disks.Contains(disk)) return;
  m_disks.AddLast(disk);
  disk->SetComputer(this);
}

void da_computer::RemoveDisk(stddisk* disk) {
  if (!disk || !m_disks.Contains(disk)) return;
  m_disks.Remove(disk);
  disk->SetComputer(nullptr);
}

da_computer* GetLocalComputer() { return computer_cpp::g_localComputer; }
void SetLocalComputer(da_computer* computer) { computer_cpp::g_localComputer = computer; }
void SetComputerNewID(unsigned int id) { computer_cpp::g_lastComputerId = id; }
bool GetChangeSeenFlag() { return computer_cpp::g_changeSeen; }
void SetChangeSeenFlag(bool value) { computer_cpp::g_changeSeen = value; }
