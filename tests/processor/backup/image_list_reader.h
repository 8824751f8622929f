#pragma once

// A sector-image reader double over a scripted image list: point-in-time
// items with their GUID and time, partition items with their parent image.
// It records the restore, fix and key calls it gets, and fails those the
// test names. Built on the delegate with nothing wrapped, so only what is
// scripted here may be called.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/guid.h"
#include "common/text_table.h"
#include "processor/backup/snap_restore_reader.h"

namespace ProcessorBackupTest {

using Guid = Common::GuidTemplate<Common::LittleEndian>;

inline Guid GuidOf(unsigned char tag) {
  unsigned char bytes[16] = {};
  for (unsigned int i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(tag + i);
  return Guid::FromBytes(bytes);
}

struct ScriptedImage {
  unsigned int type = 0;  // 1 point in time, 4 partition
  Guid guid;              // of a point
  unsigned int time = 0;  // of a point
  unsigned int parent = 0;  // of a partition
};

inline ScriptedImage Pit(unsigned char tag, unsigned int time) { return {1, GuidOf(tag), time, 0}; }
inline ScriptedImage Part(unsigned int parent) { return {4, Guid(), 0, parent}; }

inline Common::Error ScriptedFailure() {
  return Common::Error(COMMON_LOCATION, 0x70099, TEXT_FILE_UNSUPPORTED);
}

class ImageListReader : public BackupImageReaderDelegate {
 public:
  explicit ImageListReader(std::vector<ScriptedImage> images)
      : BackupImageReaderDelegate(nullptr, false), m_images(std::move(images)) {}

  // Calls in order: "one 5", "two 5 3", "fix 5", "key 3" (the key's size).
  std::vector<std::string> calls;
  std::set<unsigned int> failParameters;
  std::set<unsigned int> failRestore;
  std::set<unsigned int> failFix;
  bool refuseKeys = false;

  unsigned int GetImagesCount() const override { return static_cast<unsigned int>(m_images.size()); }
  unsigned int GetImageType(unsigned int index) const override {
    return index < m_images.size() ? m_images[index].type : 0;
  }
  const unsigned char* GetImageUniqueID(unsigned int index) const override {
    return index < m_images.size() && m_images[index].type == 1 ? m_images[index].guid.Bytes() : nullptr;
  }
  unsigned int GetImageTime(unsigned int index) override {
    return index < m_images.size() ? m_images[index].time : 0;
  }
  Common::Error GetImageParameters(unsigned int index, PartitionParameters&, ExtraPartitionParameters& extra) override {
    if (index >= m_images.size() || failParameters.count(index)) return ScriptedFailure();
    extra.ParentIndex = m_images[index].parent;
    return Common::Error();
  }
  Common::Error RestorePartitionChanges(unsigned int index, const PartitionParameters&,
                                        const FormatParameters&) override {
    calls.push_back("one " + std::to_string(index));
    return failRestore.count(index) ? ScriptedFailure() : Common::Error();
  }
  Common::Error RestorePartitionChanges(unsigned int index, unsigned int base, const PartitionParameters&,
                                        const FormatParameters&) override {
    calls.push_back("two " + std::to_string(index) + " " + std::to_string(base));
    return failRestore.count(index) ? ScriptedFailure() : Common::Error();
  }
  Common::Error FixPartitionAfterRestoreChanges(unsigned int index, const PartitionParameters&,
                                                const FormatParameters&) override {
    calls.push_back("fix " + std::to_string(index));
    return failFix.count(index) ? ScriptedFailure() : Common::Error();
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override {
    calls.push_back("key " + std::to_string(key.size()));
    return refuseKeys ? ScriptedFailure() : Common::Error();
  }

  void SetGuid(unsigned int index, const Guid& guid) { m_images.at(index).guid = guid; }

 private:
  std::vector<ScriptedImage> m_images;
};

// The list of the incremental restore's examples: A (0), partition 1, B (2),
// partition 3 of parent 1, C (4), partition 5 of parent 3.
inline std::vector<ScriptedImage> ThreePointList() {
  return {Pit(0xA0, 1000), Part(0), Pit(0xB0, 2000), Part(1), Pit(0xC0, 3000), Part(3)};
}

}  // namespace ProcessorBackupTest
