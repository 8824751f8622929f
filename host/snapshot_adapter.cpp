#include "host/snapshot_adapter.h"

#include "host/da_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "fdisk/stddisk.h"
#include "file/file_error.h"

namespace snapshot_adapter_cpp { namespace {

// The host's codes live in the error code space already; only the record is
// new.
Common::Error FromHost(int code) {
  if (code == 0) return Common::Error();
  return Common::Error(COMMON_LOCATION, static_cast<unsigned int>(code));
}

// The one "not this disk" answer of the computer.
Common::Error NoSuchDisk() { return Common::Error(COMMON_LOCATION, 1u); }

void UnknownStrId() {
  std::printf("strId not equal to '%s'\n", VantorellEmulatedComputer::kDiskStrId);
  std::fflush(stdout);
}

} }  // namespace snapshot_adapter_cpp

SnapshotAdapter::SnapshotAdapter(Vantorell::Backup::ISnapshot* snapshot) : m_snapshot(snapshot) {
  m_sectorSize = snapshot->GetSectorSize();
  m_maxAbsSector = snapshot->GetMaxAbsSector();
  m_maxLocus = snapshot->GetMaxLocus();
}

SnapshotAdapter::~SnapshotAdapter() = default;

unsigned int SnapshotAdapter::GetSectorSize() const { return m_snapshot->GetSectorSize(); }
unsigned long long SnapshotAdapter::GetMaxAbsSector() const { return m_snapshot->GetMaxAbsSector(); }
const Fdisk::Locus& SnapshotAdapter::GetMaxLocus() const { return m_snapshot->GetMaxLocus(); }

Common::Error SnapshotAdapter::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                    unsigned long long count) {
  // The engine's workers call this: a host snapshot that reads another
  // backup through the library may do so meanwhile (host/da_engine.h).
  const int code = [&] {
    const Host::HostCallout callout;
    return m_snapshot->IoOp(op, start, buffer, count);
  }();
  if (code == 0) return Common::Error();
  // The host's code, in a record that names the sectors: whoever logs the
  // failure can tell the host which sector its snapshot could not give.
  const unsigned short* known = File::ErrorText(static_cast<unsigned int>(code));
  std::string cause;
  if (known != nullptr)
    for (; *known != 0; ++known) cause.push_back(static_cast<char>(*known < 0x80 ? *known : '?'));
  char text[256];
  const char* what = op == Fdisk::DiskOpRead ? "reading" : op == Fdisk::DiskOpWrite ? "writing" : "accessing";
  // A sync names no sectors: it puts every written one on the disk.
  if (op == kDiskOpSync)
    std::snprintf(text, sizeof text, "The host's snapshot could not put its written sectors on its disk: %s",
                  cause.empty() ? "host error" : cause.c_str());
  else if (count == 1)
    std::snprintf(text, sizeof text, "The host's snapshot failed %s sector %llu: %s", what, start,
                  cause.empty() ? "host error" : cause.c_str());
  else
    std::snprintf(text, sizeof text, "The host's snapshot failed %s sectors %llu to %llu: %s", what, start,
                  start + count - 1, cause.empty() ? "host error" : cause.c_str());
  return Common::Error(COMMON_LOCATION, static_cast<unsigned int>(code), text);
}

Common::Error SnapshotAdapter::Control(unsigned int code) { return snapshot_adapter_cpp::FromHost(m_snapshot->Control(code)); }

Common::Error SnapshotAdapter::SetBitmap(unsigned int kind, unsigned int blockSize, unsigned long long count,
                                         const void* bitmap) {
  return snapshot_adapter_cpp::FromHost(m_snapshot->SetBitmap(kind, blockSize, count, bitmap));
}

Common::Error SnapshotAdapter::GetNextSector(Fdisk::SnapshotVolume*& volume, unsigned long long& sector) {
  return snapshot_adapter_cpp::FromHost(m_snapshot->GetNextSector(volume, sector));
}

Common::Error SnapshotAdapter::GetWriteCounter(unsigned long long& counter) const {
  return snapshot_adapter_cpp::FromHost(m_snapshot->GetWriteCounter(counter));
}

bool SnapshotAdapter::IsFullyLocked() const { return m_snapshot->IsFullyLocked(); }
bool SnapshotAdapter::HonorsBitmap() const { return m_snapshot->HonorsBitmap(); }
unsigned int SnapshotAdapter::GetBlockSize() const { return m_snapshot->GetBlockSize(); }
unsigned long SnapshotAdapter::MaxSharedMemory() const { return m_snapshot->MaxSharedMemory(); }

Common::Error SnapshotAdapter::AllocateSharedMemory(void*& memory, unsigned long size) {
  return snapshot_adapter_cpp::FromHost(m_snapshot->AllocateSharedMemory(memory, size));
}

Common::Error SnapshotAdapter::GetOpenFiles(unsigned long long*& ids, unsigned int& count) {
  return snapshot_adapter_cpp::FromHost(m_snapshot->GetOpenFiles(ids, count));
}

Common::Error SnapshotAdapter::GetOpenFileNames(unsigned short*& names) {
  return snapshot_adapter_cpp::FromHost(m_snapshot->GetOpenFileNames(names));
}

VantorellEmulatedComputer::VantorellEmulatedComputer(Vantorell::Backup::ISnapshot* snapshot) {
  m_snapshots[0] = snapshot;
}

VantorellEmulatedComputer::VantorellEmulatedComputer(Vantorell::Backup::ISnapshot* const* snapshots,
                                                     unsigned int count)
    : m_disks(0) {
  for (unsigned int i = 0; snapshots != nullptr && i < count && i < kMostDisks && snapshots[i] != nullptr; ++i)
    m_snapshots[m_disks++] = snapshots[i];
}

unsigned int VantorellEmulatedComputer::IndexOfStrId(const std::string& id) const {
  for (unsigned int index = 1; index <= m_disks; ++index)
    if (id == "vnt" + std::to_string(index)) return index;
  return 0;
}

VantorellEmulatedComputer::~VantorellEmulatedComputer() = default;

unsigned int VantorellEmulatedComputer::GetDisksCount() { return m_disks; }

std::unique_ptr<Fdisk::SimpleDisk> VantorellEmulatedComputer::GetDisk(unsigned int index) {
  Vantorell::Backup::ISnapshot* snapshot = Snapshot(index);
  if (snapshot == nullptr) return nullptr;
  return std::make_unique<SnapshotAdapter>(snapshot);
}

std::unique_ptr<Fdisk::SimpleDisk> VantorellEmulatedComputer::GetDiskById(unsigned long long id) {
  return GetDisk(static_cast<unsigned int>(id));
}

std::unique_ptr<Fdisk::SimpleDisk> VantorellEmulatedComputer::GetDiskByStrId(const std::string& id) {
  const unsigned int index = IndexOfStrId(id);
  if (index == 0) {
    snapshot_adapter_cpp::UnknownStrId();
    return nullptr;
  }
  return GetDisk(index);
}

namespace snapshot_adapter_cpp { namespace {

Common::Error Hand(std::unique_ptr<Fdisk::SimpleDisk> found, std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  const bool none = found == nullptr;
  disk = std::move(found);
  return none ? NoSuchDisk() : Common::Error();
}

} }  // namespace snapshot_adapter_cpp

Common::Error VantorellEmulatedComputer::GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  return snapshot_adapter_cpp::Hand(GetDisk(index), disk);
}

Common::Error VantorellEmulatedComputer::GetDiskById(unsigned long long id,
                                                     std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  return snapshot_adapter_cpp::Hand(GetDiskById(id), disk);
}

Common::Error VantorellEmulatedComputer::GetDiskByStrId(const std::string& id,
                                                        std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  return snapshot_adapter_cpp::Hand(GetDiskByStrId(id), disk);
}

Common::Error VantorellEmulatedComputer::GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) {
  Vantorell::Backup::ISnapshot* snapshot = Snapshot(index);
  if (snapshot == nullptr) return snapshot_adapter_cpp::NoSuchDisk();
  std::memset(&parameters, 0, sizeof parameters);
  parameters.id = index;
  std::snprintf(parameters.strId, sizeof parameters.strId, "vnt%u", index);
  parameters.biosNumber = static_cast<unsigned char>(0x7F + index);
  parameters.ifaceType = 0;
  parameters.ifaceHost = 1;
  parameters.ifaceBus = 1;
  parameters.ifaceTarget = index;
  if (const char* name = snapshot->GetDiskName()) {
    // At most 63 bytes, so that the model stays NUL-terminated.
    std::strncpy(parameters.model, name, sizeof parameters.model - 1);
  }
  return Common::Error();
}

Common::Error VantorellEmulatedComputer::GetDiskParametersById(unsigned long long id,
                                                               EmulatedDiskParameters& parameters) {
  return GetDiskParameters(static_cast<unsigned int>(id), parameters);
}

Common::Error VantorellEmulatedComputer::GetDiskParametersByStrId(const std::string& id,
                                                                  EmulatedDiskParameters& parameters) {
  const unsigned int index = IndexOfStrId(id);
  if (index == 0) {
    snapshot_adapter_cpp::UnknownStrId();
    return snapshot_adapter_cpp::NoSuchDisk();
  }
  return GetDiskParameters(index, parameters);
}

Common::Error VantorellEmulatedComputer::IsUefi(bool& uefi) {
  uefi = false;
  return Common::Error();
}

std::string VantorellEmulatedComputer::Id() { return "Vantorell test emulated computer"; }

void VantorellEmulatedComputer::RegisterHandler(RefreshHandler* handler) { m_handler = handler; }

void VantorellEmulatedComputer::UnregisterHandler(RefreshHandler* handler) {
  if (m_handler == handler) m_handler = nullptr;
}

extern "C" EmulatedComputerReader* Backup_CreateEmulatedComputer(Vantorell::Backup::ISnapshot* snapshot) {
  try {
    return new VantorellEmulatedComputer(snapshot);
  } catch (...) {
    // Exported calls do not throw; out of memory is a missing computer.
    return nullptr;
  }
}
