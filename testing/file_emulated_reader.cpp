#include "testing/file_emulated_reader.h"

namespace Testing {

EmulatedImageDevice::EmulatedImageDevice(const std::string& path, unsigned int sectorSize, std::vector<Call>* log,
                                         std::mutex* logMutex)
    : m_file(FileDisk::Open(path, sectorSize)), m_log(log), m_logMutex(logMutex) {
  m_sectorSize = m_file->GetSectorSize();
  m_maxAbsSector = m_file->GetMaxAbsSector();
  m_maxLocus = m_file->GetMaxLocus();
}

EmulatedImageDevice::~EmulatedImageDevice() = default;

Common::Error EmulatedImageDevice::IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer,
                                        unsigned long long count) {
  if (m_log) {
    std::unique_lock<std::mutex> lock;
    if (m_logMutex) lock = std::unique_lock<std::mutex>(*m_logMutex);
    m_log->push_back({static_cast<int>(op), start, count, buffer != nullptr});
  }
  if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) return Common::Error();
  if (op == Fdisk::DiskOpRead && m_failing) {
    if (const auto it = m_failing->find(m_index);
        it != m_failing->end() && it->second >= start && it->second - start < count)
      return FdiskInjectedError();
  }
  if (op == Fdisk::DiskOpWrite && m_failingWrites) {
    if (const auto it = m_failingWrites->find(m_index);
        it != m_failingWrites->end() && it->second >= start && it->second - start < count)
      return FdiskInjectedError();
  }
  return m_file->IoOp(op, start, buffer, count);
}

FileEmulatedComputerReader::State::State() = default;
FileEmulatedComputerReader::State::~State() = default;

FileEmulatedComputerReader::~FileEmulatedComputerReader() { m_state->deleted = true; }

void FileEmulatedComputerReader::SignalChange() {
  if (m_state->handler) m_state->handler->Process();
}

unsigned int FileEmulatedComputerReader::GetDisksCount() { return static_cast<unsigned int>(m_images.size()); }

Common::Error FileEmulatedComputerReader::GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  ++m_state->deviceCalls[index];
  if (!Known(index)) return FdiskInjectedError();
  if (m_state->failDevice[index]) return FdiskInjectedError();
  if (m_state->noDevice[index]) {
    disk.reset();
    return Common::Error();
  }
  auto device = std::make_unique<EmulatedImageDevice>(m_images[index - 1], m_options.sectorSize, &m_state->transfers,
                                                       &m_state->transfersMutex);
  if (const auto it = m_state->reportedSectorSize.find(index); it != m_state->reportedSectorSize.end())
    device->ReportSectorSize(it->second);
  device->FailReads(m_state->failReadSector, index);
  device->FailWrites(m_state->failWriteSector);
  disk = std::move(device);
  return Common::Error();
}

Common::Error FileEmulatedComputerReader::GetDiskById(unsigned long long id, std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  return GetDisk(IndexOf(id), disk);
}

Common::Error FileEmulatedComputerReader::GetDiskByStrId(const std::string& id,
                                                         std::unique_ptr<Fdisk::SimpleDisk>& disk) {
  return GetDisk(IndexOfStrId(id), disk);
}

Common::Error FileEmulatedComputerReader::GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) {
  ++m_state->parameterCalls[index];
  if (!Known(index) || m_state->failParameters[index]) return FdiskInjectedError();
  Fill(index, parameters);
  return Common::Error();
}

Common::Error FileEmulatedComputerReader::GetDiskParametersById(unsigned long long id,
                                                                EmulatedDiskParameters& parameters) {
  const unsigned int index = IndexOf(id);
  ++m_state->parameterByIdCalls[index];
  if (!Known(index) || m_state->failParametersById[index]) return FdiskInjectedError();
  Fill(index, parameters);
  return Common::Error();
}

Common::Error FileEmulatedComputerReader::GetDiskParametersByStrId(const std::string& id,
                                                                   EmulatedDiskParameters& parameters) {
  return GetDiskParameters(IndexOfStrId(id), parameters);
}

Common::Error FileEmulatedComputerReader::IsUefi(bool& uefi) {
  ++m_state->uefiCalls;
  if (m_state->failUefi) return FdiskInjectedError();
  uefi = m_options.uefi;
  return Common::Error();
}

std::string FileEmulatedComputerReader::Id() { return m_options.id; }

void FileEmulatedComputerReader::RegisterHandler(RefreshHandler* handler) { m_state->handler = handler; }

void FileEmulatedComputerReader::UnregisterHandler(RefreshHandler* handler) {
  if (m_state->handler == handler) m_state->handler = nullptr;
}

unsigned int FileEmulatedComputerReader::IndexOfStrId(const std::string& id) const {
  for (unsigned int n = 1; n <= m_images.size(); ++n)
    if (id == "vnt" + std::to_string(n)) return n;
  return 0;
}

void FileEmulatedComputerReader::Fill(unsigned int index, EmulatedDiskParameters& parameters) const {
  parameters = EmulatedDiskParameters{};
  parameters.id = IdOf(index);
  const std::string strId = "vnt" + std::to_string(index);
  strId.copy(parameters.strId, sizeof(parameters.strId) - 1);
  const auto bios = m_state->biosNumber.find(index);
  parameters.biosNumber =
      bios != m_state->biosNumber.end() ? bios->second : static_cast<unsigned char>(0x80 + index - 1);
  parameters.ifaceType = 0;
  parameters.ifaceHost = 1;
  parameters.ifaceBus = 1;
  parameters.ifaceTarget = index;
  const std::string model = "Kestrom image " + std::to_string(index);
  model.copy(parameters.model, sizeof(parameters.model) - 1);
}

}  // namespace Testing
