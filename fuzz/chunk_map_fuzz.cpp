// The chunk-map readers of sector images (resizer/backup/image_opener.h):
// the sequential, hybrid and disk maps over a map area at the end of an
// archive made of the input. Any area gives a map or a damaged-image error,
// never a read outside the archive or more items than the compressed bytes
// can hold; every stored chunk of a map lies inside the archive.
//
// Input: a kind byte (modulo 3: sequential, hybrid, disk), two bytes of the
// map's position (little-endian: zeros stand for the chunks before it), then
// the map area. With FUZZ_SHOW set, each input's
// outcome is printed.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "resizer/backup/image_opener.h"
#include "resizer/errors.h"
#include "testing/scripted_archive_file.h"

namespace {

using Opener = resizer::BackupImageOpener;

bool IsMapError(const Common::Error& e) {
  return e.GetCode() == resizer::CorruptImage::kCode || e.GetCode() == resizer::UnsupportedImageVersion::kCode;
}

template <class Map>
void Check(const Map& map, unsigned long long archive) {
  if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("%llu items\n", map.Count());
  for (unsigned long long i = 0; i < map.Count(); ++i) {
    const auto& item = map.Item(i);
    if (item.size == 0) continue;
    FUZZ_CHECK(item.offset <= archive && item.size <= archive - item.offset);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned int kind = in.Byte() % 3;
  const unsigned long long position = in.Word();
  const std::string map = in.Rest();
  Testing::ScriptedArchiveFile file(std::string(static_cast<std::size_t>(position), '\0') + map);
  const unsigned long long archive = position + map.size();
  const resizer::PositionAndSize where{position, map.size()};
  // A disk whose map area is empty has no sectors saved: its reader is not
  // opened (opening one is the internal error).
  if (kind == 2 && map.empty()) return 0;
  try {
    if (kind == 0) {
      const Opener::SequentialChunkMap m(&file, where);
      FUZZ_CHECK(m.Count() * sizeof(resizer::ChunkMapItem) <= map.size() * 1032 + 64);
      Check(m, archive);
    } else if (kind == 1) {
      const Opener::HybridChunkMap m(&file, where);
      FUZZ_CHECK(m.Count() * sizeof(resizer::ExChunkMapItem) <= map.size() * 1032 + 64);
      Check(m, archive);
    } else {
      const Opener::DiskChunkMap m(&file, where);
      FUZZ_CHECK(m.Count() * sizeof(resizer::ExChunkMapItem) <= map.size() * 1032 + 64);
      Check(m, archive);
    }
  } catch (const Common::Error& e) {
    if (std::getenv("FUZZ_SHOW") != nullptr) std::printf("refused: 0x%x\n", e.GetCode());
    FUZZ_CHECK(IsMapError(e));
  }
  return 0;
}
