#pragma once

// A mount-point reader for the tests of the OS records: installed as the
// records' reader factory for its lifetime, it records every Init (the
// system partition's begin and the system root) and every retrieval, and
// answers each partition of the computer with a scripted mount point
// (by the partition's begin; partitions not listed are left out).
// Header-only.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "products/kiv/os_enum/os_info.h"

namespace Testing {

struct MountPointScript {
  std::map<unsigned long long, kiv::wstring> mountPoints;  // by partition begin
  std::vector<std::pair<unsigned long long, kiv::wstring>> inits;
  int readers = 0;  // made by the factory
  int retrievals = 0;
};

class RecordingMountPointReader : public kiv::MountPointReader {
 public:
  explicit RecordingMountPointReader(std::shared_ptr<MountPointScript> script) : m_script(std::move(script)) {}

  void Init(kiv::partition_info& systemPartition, const kiv::wstring& systemRoot) override {
    m_initialized = true;
    m_script->inits.emplace_back(systemPartition.GetBegin(), systemRoot);
  }
  kiv::mounted_partition_list RetrieveMountPoints(kiv::computer_info& computer) override {
    ++m_script->retrievals;
    kiv::mounted_partition_list out;
    for (std::unique_ptr<kiv::disk_iterator> disks = computer.GetIterator(); disks && disks->IsValid(); disks->Next()) {
      std::unique_ptr<kiv::disk_info> disk = disks->GetObject();
      if (!disk) continue;
      for (std::unique_ptr<kiv::partition_iterator> parts = disk->GetIterator(); parts && parts->IsValid();
           parts->Next()) {
        std::shared_ptr<kiv::partition_info> partition = parts->GetObject();
        if (!partition) continue;
        auto found = m_script->mountPoints.find(partition->GetBegin());
        if (found != m_script->mountPoints.end())
          out.push_back(std::make_shared<kiv::MountedPartition>(partition, found->second));
      }
    }
    return out;
  }

 private:
  std::shared_ptr<MountPointScript> m_script;
};

// Installs the recording reader for new records while it lives.
class RecordingMountPointReaders {
 public:
  RecordingMountPointReaders() : script(std::make_shared<MountPointScript>()) {
    std::shared_ptr<MountPointScript> s = script;
    m_before = kiv::SetMountPointReaderFactory([s] {
      ++s->readers;
      return std::make_unique<RecordingMountPointReader>(s);
    });
  }
  ~RecordingMountPointReaders() { kiv::SetMountPointReaderFactory(m_before); }
  RecordingMountPointReaders(const RecordingMountPointReaders&) = delete;
  RecordingMountPointReaders& operator=(const RecordingMountPointReaders&) = delete;

  std::shared_ptr<MountPointScript> script;

 private:
  kiv::MountPointReaderFactory m_before;
};

}  // namespace Testing
