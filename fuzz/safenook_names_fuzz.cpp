// Volume names read from a Safenook's root: any list of names, as UTF-16
// units split at zero units, parses without a fault; a name that parses
// gives a name that parses back to the same volume; and the index built
// from them walks every archive once and finds bounds within its volumes.

#include <cstdint>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fuzz/fuzz.h"
#include "processor/backup/servpart.h"
#include "processor/backup/servpart_names.h"

namespace {

class SafenookNamesIndex : public DaProcessor::ServicePartitionRO {
 public:
  SafenookNamesIndex() : ServicePartitionRO(nullptr) {}
  void Add(const DaProcessor::VolumeInfo& info) { Storage(info.type)->AddVolumeInfo(info); }
  void Check() {
    UpdateLastArchiveIndexes();
    for (unsigned int type = 0; type < 2; ++type) {
      DaProcessor::ArchiveStorage& storage = *Storage(type);
      FUZZ_CHECK(NewestArchiveIndex(type) < DaProcessor::VolumeInfo::kMaxArchiveCount);
      DaProcessor::ArchiveIndexesExtractor extractor;
      FUZZ_CHECK(storage.ForEachArchive(extractor, NewestArchiveIndex(type) + 1));
      FUZZ_CHECK(extractor.handles.size() == storage.ArchiveCount());
      for (const auto& handle : extractor.handles) {
        unsigned int first = 0, last = 0;
        if (!GetIncrementBounds(storage, *handle, first, last)) continue;
        FUZZ_CHECK(first <= 1 && first <= last);
        FUZZ_CHECK(storage.GetVolumeInfo(handle->ArchiveIndex(), first) != nullptr);
        FUZZ_CHECK(storage.GetVolumeInfo(handle->ArchiveIndex(), last) != nullptr);
      }
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  SafenookNamesIndex index;
  std::vector<unsigned short> name;
  auto parse = [&] {
    name.push_back(0);
    if (const auto info = DaProcessor::VolumeInfo::Create(name.data())) {
      const Common::WString again = info->GetName();
      const auto back = DaProcessor::VolumeInfo::Create(again.c_str());
      FUZZ_CHECK(back && back->type == info->type && back->archiveIndex == info->archiveIndex &&
                 back->volume == info->volume);
      index.Add(*info);
    }
    name.clear();
  };
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    const unsigned short unit = Common::LoadLE16(data + i);
    if (unit == 0)
      parse();
    else
      name.push_back(unit);
  }
  parse();
  index.Check();
  return 0;
}
