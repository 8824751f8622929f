#pragma once

// A host reader of an emulated computer over raw image files, for tests of
// the emulated computer and of what is built on it: disk n (from 1) is the
// n-th image, with 512- or 4096-byte sectors, a reader id of 0x1000 + n,
// string id "vnt<n>", BIOS number 0x80 + n - 1, interface (0, 1, 1, n) and
// a model text naming the image. The refresh handler the computer registers
// is kept, so a test can signal a change; parameter and device failures can
// be injected per disk, and every call is counted. Defined in the testing
// library (file_emulated_reader.cpp), since dozens of test objects use it.

#include <map>
#include <memory>
#include <string>
#include <mutex>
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

  // `log` (may be null) takes every call under `logMutex` (may be null
  // where one thread alone reaches the device): a disk's reads and an
  // archive's writes onto another of its partitions come from two threads.
  EmulatedImageDevice(const std::string& path, unsigned int sectorSize, std::vector<Call>* log,
                      std::mutex* logMutex = nullptr);
  ~EmulatedImageDevice() override;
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

  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override;

 private:
  std::shared_ptr<const std::map<unsigned int, unsigned long long>> m_failing;
  std::shared_ptr<const std::map<unsigned int, unsigned long long>> m_failingWrites;
  unsigned int m_index = 0;
  std::unique_ptr<FileDisk> m_file;
  std::vector<Call>* m_log;
  std::mutex* m_logMutex;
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
    State();
    ~State();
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
    // Every transfer that reached any device of this reader, taken under
    // the mutex (read it once the transfers are done).
    std::vector<EmulatedImageDevice::Call> transfers;
    std::mutex transfersMutex;
    RefreshHandler* handler = nullptr;
    bool deleted = false;
  };

  FileEmulatedComputerReader(std::vector<std::string> images, Options options,
                             std::shared_ptr<State> state = std::make_shared<State>())
      : m_images(std::move(images)), m_options(std::move(options)), m_state(std::move(state)) {}
  ~FileEmulatedComputerReader() override;

  const std::shared_ptr<State>& GetState() const { return m_state; }
  // The change notification a host sends when its disks changed.
  void SignalChange();
  static unsigned long long IdOf(unsigned int index) { return kIdBase + index; }

  unsigned int GetDisksCount() override;
  Common::Error GetDisk(unsigned int index, std::unique_ptr<Fdisk::SimpleDisk>& disk) override;
  Common::Error GetDiskById(unsigned long long id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override;
  Common::Error GetDiskByStrId(const std::string& id, std::unique_ptr<Fdisk::SimpleDisk>& disk) override;
  Common::Error GetDiskParameters(unsigned int index, EmulatedDiskParameters& parameters) override;
  Common::Error GetDiskParametersById(unsigned long long id, EmulatedDiskParameters& parameters) override;
  Common::Error GetDiskParametersByStrId(const std::string& id, EmulatedDiskParameters& parameters) override;
  Common::Error IsUefi(bool& uefi) override;
  std::string Id() override;
  void RegisterHandler(RefreshHandler* handler) override;
  void UnregisterHandler(RefreshHandler* handler) override;

 private:
  bool Known(unsigned int index) const { return index >= 1 && index <= m_images.size(); }
  static unsigned int IndexOf(unsigned long long id) {
    return id > kIdBase && id - kIdBase <= 0xFFFFFFFFull ? static_cast<unsigned int>(id - kIdBase) : 0;
  }
  unsigned int IndexOfStrId(const std::string& id) const;
  void Fill(unsigned int index, EmulatedDiskParameters& parameters) const;

  std::vector<std::string> m_images;
  Options m_options;
  std::shared_ptr<State> m_state;
};

}  // namespace Testing
