#include "da_api/emulated_computer.h"

#include <cstring>
#include <new>

#include "common/text_table.h"
#include "da_api/da_errors.h"
#include "da_api/emulated_disk.h"
#include "da_api/emulated_reader.h"
#include "fdisk/part_id.h"
#include "fdisk/plain_disk.h"

namespace emulated_computer_cpp { namespace {

constexpr unsigned int kAllLettersFree = 0xFFFFFFFFu;

} }  // namespace emulated_computer_cpp

// ---- the refresh handler ----

class emulated_computer::Handler : public RefreshHandler {
 public:
  explicit Handler(emulated_computer* computer) : m_computer(computer) {}
  void Process() override { m_computer->Refresh(); }

 private:
  emulated_computer* m_computer;
};

// ---- EmulatedVolHandler ----

EmulatedVolHandler::EmulatedVolHandler(emulated_computer* computer)
    : vol_handler(kVolLockChange), m_computer(computer) {}

EmulatedVolHandler::~EmulatedVolHandler() = default;

da_computer* EmulatedVolHandler::GetComputer() const { return m_computer; }

Common::Error EmulatedVolHandler::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                        unsigned long long count) {
  if (m_disk) return m_disk->OpInt(op, sector + GetDiskBegin(), buffer, count);
  return smart_op_disk::OpInt(op, sector, buffer, count);
}

void EmulatedVolHandler::TakeLetter(char letter) {
  if (!m_computer || letter < 'C' || letter > 'Z') return;
  const unsigned int bit = 1u << (letter - 'C');
  const unsigned int free = m_computer->GetCurrentFreeLetters();
  if (free & bit) m_computer->SetCurrentFreeLetters(free & ~bit);
}

Common::Error EmulatedVolHandler::VolCreateInt(smart_op_disk* disk, unsigned long long, unsigned long long,
                                               char letter) {
  m_disk = disk;
  TakeLetter(letter);
  return Common::Error();
}

Common::Error EmulatedVolHandler::VolSetLetter(char letter, bool& changed) {
  TakeLetter(letter);
  changed = false;
  return Common::Error();
}

Common::Error EmulatedVolHandler::VolDelete() {
  m_disk = nullptr;
  return Common::Error();
}

Common::Error EmulatedVolHandler::VolGetFlags(unsigned int& flags) const {
  flags = 0;
  return Common::Error();
}

Common::Error EmulatedVolHandler::VolUmount() { return Common::Error(); }

// ---- emulated_computer ----

emulated_computer::emulated_computer(EmulatedComputerReader* reader)
    : m_reader(reader), m_handler(std::make_unique<Handler>(this)) {}

emulated_computer::~emulated_computer() {
  if (m_reader && m_registered) m_reader->UnregisterHandler(m_handler.get());
  m_registered = false;
  m_reader.reset();
  m_handler.reset();
  m_diskIds.clear();
}

void emulated_computer::Destroy() {
  if (m_reader && m_handler && m_registered) {
    m_reader->UnregisterHandler(m_handler.get());
    m_registered = false;
  }
  plain_computer::Destroy();
}

void emulated_computer::SetEmulatedComputerReader(EmulatedComputerReader* reader) {
  if (!reader || reader == m_reader.get()) return;
  const bool registered = m_registered;
  if (m_reader && registered) m_reader->UnregisterHandler(m_handler.get());
  m_reader.reset(reader);
  // A handler registered with the old reader hears the new one.
  if (registered) m_reader->RegisterHandler(m_handler.get());
}

unsigned long long emulated_computer::GetDiskIdByIndex(unsigned int index) const {
  const auto it = m_diskIds.find(index);
  return it == m_diskIds.end() ? ~0ull : it->second;
}

void emulated_computer::RemoveIndex(unsigned int index) { m_diskIds.erase(index); }

vol_handler* emulated_computer::CreateVolHandler() { return new EmulatedVolHandler(this); }

Common::Error emulated_computer::SbGetDiskCnt(unsigned int& count) {
  if (!m_reader) {
    count = 0;
    return Common::Error(COMMON_LOCATION, DaError::kEmuDiskCount, TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_GET_DSK_CNT);
  }
  count = m_reader->GetDisksCount();
  return Common::Error();
}

Common::Error emulated_computer::SbGetFreeLetters(unsigned long& bitmap) {
  bitmap = GetCurrentFreeLetters();
  return Common::Error();
}

Common::Error emulated_computer::SbOpenDisk(unsigned int index, stddisk*& disk) {
  disk = nullptr;
  // Every failure to open a disk is kept as the computer's last error: a
  // computer must never be taken as whole while one of its disks is missing.
  if (m_diskIds.find(index) == m_diskIds.end()) {
    EmulatedDiskParameters parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    Common::Error read = m_reader ? m_reader->GetDiskParameters(index, parameters)
                                  : Common::Error(COMMON_LOCATION, DaError::kEmuDiskCount,
                                                  TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_GET_DSK_CNT);
    if (read.Failed()) {
      Common::Error error = DaError::Wrapped(COMMON_LOCATION, DaError::kEmuOpenDiskParams,
                                             TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_OPEN_DSK_GET_PARAMS, read);
      SetCommonError(error);
      return error;
    }
    m_diskIds[index] = parameters.id;
  }

  const Common::Error before = GetCommonError();
  bool ok = false;
  auto* opened = new (std::nothrow) emulated_disk(this, index, ok);
  if (!opened) {
    Common::Error error(COMMON_LOCATION, DaError::kEmuOpenDiskMemory, TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_OPEN_DSK_MEMORY);
    SetCommonError(error);
    return error;
  }
  if (!ok) {
    // The disk kept what went wrong as the computer's last error.
    const Common::Error& kept = GetCommonError();
    Common::Error cause = kept.GetData() != before.GetData() ? kept : Common::Error();
    delete opened;
    Common::Error error = DaError::Wrapped(COMMON_LOCATION, DaError::kEmuOpenDiskConstruct,
                                           TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_OPEN_DSK_CONSTRUCT, cause);
    SetCommonError(error);
    return error;
  }
  // The disk comes with its partition structure read, as a platform's do.
  opened->SetComputer(this);
  LoadDiskPs(opened);
  disk = opened;
  return Common::Error();
}

bool emulated_computer::PlatformRefresh(unsigned int flags) {
  for (stddisk* d = GetDisks().GetFirst(); d; d = d->GetNext()) {
    emulated_disk* disk = AsEmulatedDisk(d);
    if (!disk || disk->IsRemoved()) continue;
    // Each disk is asked by its own index: the list need not be in index
    // order (startup flag 0x40 sorts it by interface).
    const unsigned int index = disk->GetIndex();
    EmulatedDiskParameters parameters;
    std::memset(&parameters, 0, sizeof(parameters));
    Common::Error read = m_reader ? m_reader->GetDiskParametersById(GetDiskIdByIndex(index), parameters)
                                  : Common::Error(COMMON_LOCATION, DaError::kEmuDiskCount,
                                                  TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_GET_DSK_CNT);
    if (read.IsSuccess()) continue;
    disk->SetAsRemoved();
    RemoveIndex(index);
    SetCommonError(DaError::Wrapped(COMMON_LOCATION, DaError::kEmuOpenDiskParams,
                                    TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_OPEN_DSK_GET_PARAMS, read));
  }
  return SbPlatformRefresh(flags);
}

Common::Error emulated_computer::RefreshStartupFlags(unsigned int) {
  SetOsKind(1);
  SetDefaultLetterOrder(7);
  if (GetPlatformState() == kPlatformStateUnread) SetPlatformState(kPlatformStateReady);
  return Common::Error();
}

Common::Error emulated_computer::RefreshStartupFlagsEx(unsigned int flags) {
  m_startupError = Common::Error();
  if (m_reader) {
    bool uefi = false;
    if (Common::Error e = m_reader->IsUefi(uefi); e.Failed()) {
      m_startupError = e;
      return e;
    }
    SetStartupFlags(uefi ? (GetStartupFlags() | kStartupUefi) : (GetStartupFlags() & ~kStartupUefi));
  }
  return RefreshStartupFlags(flags);
}

bool emulated_computer::RefreshVolumes() {
  SetCurrentFreeLetters(emulated_computer_cpp::kAllLettersFree);
  SetCommittedFreeLetters(emulated_computer_cpp::kAllLettersFree);
  return plain_computer::RefreshVolumes();
}

Common::Error emulated_computer::GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) {
  return da_computer::GetUefiBootVariables(h, entries);
}

Common::Error emulated_computer::SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) {
  return da_computer::SetUefiBootVariables(h, entries);
}

void emulated_computer::Refresh() {
  // The reader may call from its own thread: the change is recorded under
  // the refresh-notification mutex, as every platform notification is.
  {
    RefreshNotifyLock lock;
    LocalNotifyDisks();
  }
  RefreshNotifyProcess();
}

bool emulated_computer::RefreshEmulatedComputer(unsigned int) {
  if (GetAgentFlag()) return true;
  RefreshNotifyMutexOp(refresh_notify_mutex_lock);
  LocalNotifyDisks();
  RefreshNotifyMutexOp(refresh_notify_mutex_unlock);
  RefreshNotifyProcess();
  return true;
}

// ---- loading ----

emulated_computer* LoadEmulatedComputer(EmulatedComputerReader* reader, unsigned int flags, Common::Error* error) {
  if (error) *error = Common::Error();
  auto* computer = new emulated_computer(reader);
  if (computer->m_reader) {
    computer->m_reader->RegisterHandler(computer->m_handler.get());
    computer->m_registered = true;
    computer->StartCoupleComputer();
  }
  computer->Construct(flags);
  if (!computer->m_reader) return computer;

  Common::Error failure = computer->GetCommonError();
  if (failure.IsSuccess()) failure = computer->m_startupError;
  if (failure.IsSuccess()) {
    unsigned int opened = 0;
    for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext())
      if (const emulated_disk* e = AsEmulatedDisk(d); e && !e->IsRemoved()) ++opened;
    if (opened < computer->m_reader->GetDisksCount())
      failure = Common::Error(COMMON_LOCATION, DaError::kEmuOpenDiskConstruct,
                              TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_OPEN_DSK_CONSTRUCT);
  }
  if (failure.IsSuccess()) return computer;
  if (error) *error = failure;
  computer->Destroy();
  return nullptr;
}

bool IsComputerEmulated(const da_computer* computer) {
  return dynamic_cast<const emulated_computer*>(computer) != nullptr;
}

EmulatedComputerReader* GetEmulatedComputerReader(const da_computer* computer) {
  const auto* emulated = dynamic_cast<const emulated_computer*>(computer);
  return emulated ? emulated->GetEmulatedComputerReader() : nullptr;
}
