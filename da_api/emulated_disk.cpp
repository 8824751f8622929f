#include "da_api/emulated_disk.h"

#include <cstring>
#include <new>

#include "common/text_table.h"
#include "da_api/da_errors.h"
#include "da_api/emulated_computer.h"
#include "da_api/emulated_reader.h"
#include "fdisk/stddisk.h"

emulated_disk::emulated_disk(emulated_computer* computer, unsigned int index, bool& ok)
    : m_record(new (std::nothrow) Record) {
  ok = false;
  if (!m_record) return;
  m_record->index = index;
  SetUp(computer, ok);
}

emulated_disk::~emulated_disk() = default;

void emulated_disk::SetUp(emulated_computer* computer, bool& ok) {
  if (!computer) return;
  SetComputer(computer);
  m_record->diskId = computer->GetDiskIdByIndex(m_record->index);
  if (m_record->diskId == ~0ull) return;
  EmulatedComputerReader* reader = computer->GetEmulatedComputerReader();
  if (!reader) return;

  EmulatedDiskParameters parameters;
  std::memset(&parameters, 0, sizeof(parameters));
  if (Common::Error e = reader->GetDiskParametersById(m_record->diskId, parameters); e.Failed()) {
    computer->SetCommonError(DaError::Wrapped(COMMON_LOCATION, DaError::kEmuOpenDiskParams,
                                              TEXT_FDISK_ERROR_LEGACY_COMPUTER_EMU_OPEN_DSK_GET_PARAMS, e));
    return;
  }
  if (Common::Error e = reader->GetDiskById(m_record->diskId, m_record->device); e.Failed()) {
    m_record->device.reset();
    computer->SetCommonError(
        DaError::Wrapped(COMMON_LOCATION, DaError::kEmuDiskNoDevice, TEXT_FDISK_ERROR_LEGACY_DISK_EMU_OP_NO_DISK, e));
    return;
  }
  Fdisk::SimpleDisk* device = m_record->device.get();
  if (!device) {
    computer->SetCommonError(
        Common::Error(COMMON_LOCATION, DaError::kEmuDiskNoDevice, TEXT_FDISK_ERROR_LEGACY_DISK_EMU_OP_NO_DISK));
    return;
  }

  // A sector size the model refuses would have the device read as 512-byte
  // sectors: such a disk is not set up at all.
  const unsigned int sectorSize = device->GetSectorSize();
  if (Common::Error e = SetSectorSize(sectorSize); e.Failed()) {
    Common::Error error = DaError::WithSize(COMMON_LOCATION, DaError::kEmuDiskSectorSize,
                                            TEXT_FDISK_ERROR_LEGACY_DISK_EMU_SECTOR_SIZE, sectorSize);
    error.AddSuberror(e);
    computer->SetCommonError(error);
    m_record->device.reset();
    return;
  }
  SetMaxAbsSector(device->GetMaxAbsSector());
  MaxLocus() = device->GetMaxLocus();

  SetBiosNumber(parameters.biosNumber, (parameters.biosNumber & 0x80) != 0);
  SetIface(parameters.ifaceType, parameters.ifaceHost, parameters.ifaceBus, parameters.ifaceTarget);
  SetModel(parameters.model, static_cast<unsigned int>(strnlen(parameters.model, sizeof(parameters.model))));
  m_record->emulatedId.assign(parameters.strId, strnlen(parameters.strId, sizeof(parameters.strId)));

  SetPresent(true);
  m_record->removed = 0;
  ok = true;
}

unsigned int emulated_disk::GetIndex() const { return m_record ? m_record->index : 0; }

bool emulated_disk::IsRemoved() const { return !m_record || m_record->removed != 0; }

void emulated_disk::SetAsRemoved() {
  if (m_record) m_record->removed = 1;
}

const char* emulated_disk::GetEmulatedId() const { return m_record ? m_record->emulatedId.c_str() : nullptr; }

unsigned long long emulated_disk::GetEmulatedDiskId() const { return m_record ? m_record->diskId : ~0ull; }

Fdisk::SimpleDisk* emulated_disk::GetDevice() const { return m_record ? m_record->device.get() : nullptr; }

bool emulated_disk::FixMaxAbsSector(unsigned long long sector) {
  SetMaxAbsSector(sector);
  return true;
}

Common::Error emulated_disk::Disable() { return Common::Error(); }

Common::Error emulated_disk::Deploy(Fdisk::PS::Type type, DiskGroupParameters* params) {
  return ::Deploy(this, type, params);
}

Common::Error emulated_disk::OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                                   unsigned long long count) {
  if (!buffer && (op == Fdisk::DiskOpRead || op == Fdisk::DiskOpWrite))
    return Common::Error(COMMON_LOCATION, DaError::kEmuDiskNoBuffer, TEXT_FDISK_ERROR_LEGACY_DISK_EMU_OP_NO_BUFF);
  if (Fdisk::SimpleDisk* device = GetDevice()) return device->IoOp(op, sector, buffer, count);
  return Common::Error(COMMON_LOCATION, DaError::kEmuDiskNoDevice, TEXT_FDISK_ERROR_LEGACY_DISK_EMU_OP_NO_DISK);
}

emulated_disk* AsEmulatedDisk(stddisk* disk) { return dynamic_cast<emulated_disk*>(disk); }
const emulated_disk* AsEmulatedDisk(const stddisk* disk) { return dynamic_cast<const emulated_disk*>(disk); }
