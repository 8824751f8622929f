#pragma once

// A host reader of an emulated computer over raw image files, for tests of
// the emulated computer and of what is built on it: disk n (from 1) is the
// n-th image, with 512- or 4096-byte sectors, a reader id of 0x1000 + n,
// string id "vnt<n>", BIOS number 0x80 + n - 1, interface (0, 1, 1, n) and
// a model text naming the image. The refresh handler the computer registers
// is kept, so a test can signal a change; parameter and device failures can
// be injected per disk, and every call is counted.
// Header-only, so that the testing library needs nothing of the disk model.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "da_api/emulated_reader.h"
#include "testing/fdisk_disks.h"

namespace Testing {

// The device handed out for a disk: the image file, with every call that
// reaches it logged. Transfers other than reads and writes (verify, flush)
// succeed without touching the file.
class EmulatedImageDevice : public Fdisk::SimpleDisk {
 public:
  struct Call {
    int op;
    unsigned long long sector;
    unsigned long long count;
    bool buffer;
  };

  EmulatedImageDevice(const std::string& path, unsigned int sectorSize, std::vector<Call>* log)
      : m_file(FileDisk::Open(path, sectorSize)), m_log(log) {
    m_sectorSize = m_file->GetSectorSize();
    m_maxAbsSector = m_file->GetMaxAbsSector();
    m_maxLocus = m_file->GetMaxLocus();
  }
  // A device that reports a sector size of its own (the file is still
  // read in its real sectors).
  void ReportSectorSize(unsigned int size) { m_sectorSize = size; }
  // Reads touching the sector that `failing` holds for `index` fail, from
  // whenever the test puts it there.
  void FailReads(std::shared_ptr<const std::map<unsigned int, unsigned long long>> failing, unsigned int index) {
    m_failing = std::move(failing);
    m_index = index;
  }
  // The same for writes.
  void FailWrites(std::shared_ptr<const std::map<unsigned int, unsigned long long>> failing) {
    m_failingWrites = std::move(failing);
  }

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (m_log) m_log->push_back({static_cast<int>(op), start, count, buffer != nullptr});
    if (op != Fdisk::DiskOpRead && op != Fdisk::DiskOpWrite) return Common::Error();
    if (op == Fdisk::DiskOpRead && m_failing) {
      if (const auto it = m_failing->find(m_index); it != m_failing->end() && it->second >= start &&
                                                     it->second - start < count)
        return FdiskInjectedError();
    }
    if (op == Fdisk::DiskOpWrite && m_failingWrites) {
      if (const auto it = m_failingWrites->find(m_index); it != m_failingWrites->end() && it->second >= start &&
                                                          it->second - start < count)
        return FdiskInjectedError();
    }
    return m_file->IoOp(op, start, buffer, count);
  }

 private:
  std::shared_ptr<const std::map<unsigned int, unsigned long long>> m_failing;
  std::shared_ptr<const std::map<unsigned int, unsigned long long>> m_failingWrites;
  unsigned int m_index = 0;
  std::unique_ptr<FileDisk> m_file;
  std::vector<Call>* m_log;
};

class FileEmulatedComputerReader : public EmulatedComputerReader {
 public:
  static constexpr unsigned long long kIdBase = 0x1000;

  struct Options {
    unsigned int sectorSize = 512;
    bool uefi = false;
    std::string id = "Kestrom test emulated computer";
  };

  // What the test changes and reads; it outlives the reader (the computer
  // deletes the reader when it goes).
  struct State {
    // Disk index -> failing calls.
    std::map<unsigned int, bool> failParameters;      // GetDiskParameters
    std::map<unsigned int, bool> failParametersById;  // GetDiskParametersById
    std::map<unsigned int, bool> failDevice;          // GetDiskById answers an error
    std::map<unsigned int, bool> noDevice;            // GetDiskById answers success and no device
    std::map<unsigned int, unsigned int> reportedSectorSize;
    std::map<unsigned int, unsigned char> biosNumber;  // in place of 0x80 + n - 1
    // Disk index -> a sector whose reads fail (shared with the devices,
    // which may outlive the reader).
    std::shared_ptr<std::map<unsigned int, unsigned long long>> failReadSector =
        std::make_shared<std::map<unsigned int, unsigned long long>>();
    // Disk index -> a sector whose writes fail.
    std::shared_ptr<std::map<unsigned int, unsigned long long>> failWriteSector =
        std::make_shared<std::map<unsigned int, unsigned long long>>();
    bool failUefi = false;
    // Counts of calls.
    std::map<unsigned int, unsigned int> parameterCalls;
    std::map<unsigned int, unsigned int> parameterByIdCalls;
    std::map<unsigned int, unsigned int> deviceCalls;
    unsigned int uefiCalls = 0;
    // Every transfer that reached any device of this reader.
    std::vector<EmulatedImageDevice::Call> transfers;
    RefreshHandler* handler = nullptr;
    bool deleted = false;
  };

  FileEmulatedComputerReader(std::vector<std::string> images, Options options,
                             std::shared_ptr<State> state = std::make_shared<State>())
      : m_images(std::move(images)), m_options(std::move(options)), m_state(std::move(state)) {}
  ~FileEmulatedComputerReader() override { m_state->deleted = true; }

  const std::shared_ptr<State>& GetState() const { return m_state; }
  // The change notification a host sends when its disks changed.
  void SignalChange() {
    if (m_state->handler) m_state->handler->Process();
  }
  static unsigned long long IdOf(unsigned int index) { return kIdBase + index; }

  unsigned int GetDisksCount() override { return static_cast<unsigned int>(m_images.size()); }

  Common::Error GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) override {
    ++m_state->deviceCalls[index];
    if (!Known(index)) return FdiskInjectedError();
    if (m_state->failDevice[index]) return FdiskInjectedError();
    if (m_state->noDevice[index]) {
      disk.reset();
      return Common::Error();
    }
    auto device = std::make_unique<EmulatedImageDevice>(m_images[index - 1], m_options.sectorSize, &m_state->transfers);
    if (const auto it = m_state->reportedSectorSize.find(index); it != m_state->reportedSectorSize.end())
      device->ReportSectorSize(it->second);
    device->FailReads(m_state->failReadSector, index);
    device->FailWrites(m_state->failWriteSector);
    disk = std::move(device);
    return Common::Error();
  }
  Common::Error GetDiskById(unsigned long long id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override {
    return GetDisk(IndexOf(id), disk);
  }
  Common::Error GetDiskByStrId(const std::string& id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override {
    return GetDisk(IndexOfStrId(id), disk);
  }

  Common::Error GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) override {
    ++m_state->parameterCalls[index];
    if (!Known(index) || m_state->failParameters[index]) return FdiskInjectedError();
    Fill(index, parameters);
    return Common::Error();
  }
  Common::Error GetDiskParametersById(unsigned long long id, EmulatedDiskParameters& parameters) override {
    const unsigned int index = IndexOf(id);
    ++m_state->parameterByIdCalls[index];
    if (!Known(index) || m_state->failParametersById[index]) return FdiskInjectedError();
    Fill(index, parameters);
    return Common::Error();
  }
  Common::Error GetDiskParametersByStrId(const std::string& id, EmulatedDiskParameters& parameters) override {
    return GetDiskParameters(IndexOfStrId(id), parameters);
  }
  Common::Error IsUefi(bool& uefi) override {
    ++m_state->uefiCalls;
    if (m_state->failUefi) return FdiskInjectedError();
    uefi = m_options.uefi;
    return Common::Error();
  }
  std::string Id() override { return m_options.id; }
  void RegisterHandler(RefreshHandler* handler) override { m_state->handler = handler; }
  void UnregisterHandler(RefreshHandler* handler) override {
    if (m_state->handler == handler) m_state->handler = nullptr;
  }

 private:
  bool Known(unsigned int index) const { return index >= 1 && index <= m_images.size(); }
  static unsigned int IndexOf(unsigned long long id) {
    return id > kIdBase && id - kIdBase <= 0xFFFFFFFFull ? static_cast<unsigned int>(id - kIdBase) : 0;
  }
  unsigned int IndexOfStrId(const std::string& id) const {
    for (unsigned int n = 1; n <= m_images.size(); ++n)
      if (id == "vnt" + std::to_string(n)) return n;
    return 0;
  }
  void Fill(unsigned int index, EmulatedDiskParameters& parameters) const {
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

  std::vector<std::string> m_images;
  Options m_options;
  std::shared_ptr<State> m_state;
};

}  // namespace Testing
