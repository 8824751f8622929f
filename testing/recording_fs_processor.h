#pragma once

// A file-system processor for tests of the layers that format and detect:
// registered in a creator slot, it records each format request (with the
// size it was placed on) and writes nothing; detection accepts or refuses
// as scripted. Header-only; tests that use it link the raw processor.

#include <vector>

#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/parameters.h"

namespace Testing {

struct FormatRecord {
  FormatParameters format;
  unsigned long long sectors = 0;
};

// What the processor of one slot saw, and how it answers detection.
struct RecordingProcessorScript {
  std::vector<FormatRecord> formats;
  unsigned int detections = 0;
  bool detectable = true;
};

template <int kType>
class RecordingFsProcessor : public resizer::NoFSProcessor {
 public:
  static RecordingProcessorScript& Script() {
    static RecordingProcessorScript script;
    return script;
  }
  // Registers the processor in its slot for the object's lifetime.
  class Installer {
   public:
    Installer() {
      Script() = RecordingProcessorScript();
      resizer::RegisterCreator(static_cast<fs_type>(kType), &resizer::Registrator<RecordingFsProcessor>::Create);
    }
    ~Installer() { resizer::RegisterCreator(static_cast<fs_type>(kType), nullptr); }
    Installer(const Installer&) = delete;
    Installer& operator=(const Installer&) = delete;
  };

  fs_type FSType() const override { return static_cast<fs_type>(kType); }
  // Reads the first sector, so that a disk that cannot be read fails the
  // detection instead of passing for a disk of another type.
  void ReadSuperblock() override {
    ++Script().detections;
    alignas(4096) unsigned char sector[4096];
    if (GetSectorSize() <= sizeof sector) Read(0, 1, sector);
    if (!Script().detectable) throw resizer::InvalidFileSystem(COMMON_LOCATION);
    NoFSProcessor::ReadSuperblock();
  }
  void CalculateParameters(const FormatParameters& format, resizer::FSProcessor*) override {
    FormatRecord record;
    record.format = format;
    record.format.MergeDirName = nullptr;  // owned by the caller
    record.sectors = GetPartitionSectors();
    Script().formats.push_back(record);
  }
  void Format() override {}
};

}  // namespace Testing
