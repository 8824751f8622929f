// The editable (random-access) streams of sector images
// (resizer/backup/random_access_stream.h): a stream header, its block tree
// and its chunks in an archive made of the input, opened read-only as the
// image reader opens them. Every header, map block and chunk gives data or
// a damaged-image (or read) error: never a read outside the archive, a
// buffer sized beyond what the archive holds, or a walk that does not end.
//
// Input: a byte choosing the storage block (512 << (b % 4)), two bytes of
// the header's block number, two bytes of the stream's sector count
// (little-endian), then the archive. With FUZZ_SHOW set, each input's
// outcome is printed.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/random_access_stream.h"
#include "resizer/errors.h"
#include "testing/scripted_archive_file.h"

namespace {

bool IsStreamError(unsigned int code) {
  return code == resizer::CorruptImage::kCode || code == resizer::ReadError::kCode ||
         code == resizer::UnsupportedImageVersion::kCode || code == resizer::DedupInvalid::kCode;
}

// Chunks looked at one by one; the sectors are read whole.
constexpr unsigned long long kChunksLooked = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned int blockBytes = 512u << (in.Byte() % 4);
  const unsigned long long headerBlock = in.Word();
  const unsigned long long sectors = in.Word();
  Testing::ScriptedArchiveFile file(in.Rest());
  const unsigned long long archive = file.Data().size();
  const unsigned long long position = headerBlock * blockBytes;
  if (position >= archive) return 0;
  const resizer::PositionAndSize where{position, std::min<unsigned long long>(256, archive - position)};
  resizer::BlockStorage storage(static_cast<ri_file*>(&file));
  storage.SetBlockSize(blockBytes);
  const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  try {
    std::unique_ptr<resizer::ImageStream> stream(
        resizer::ImageStream::OpenStream(&file, &storage, where, sectors, false, nullptr));
    auto* editable = dynamic_cast<resizer::RandomAccessStream*>(stream.get());
    if (editable == nullptr) return 0;  // a sequential map: the chunk-map target's
    if (show) std::printf("%llu chunks of %u entries\n", editable->GetChunkCount(), editable->GetEntriesPerChunk());
    const unsigned int ss = stream->GetSectorSize();
    if (sectors != 0) {
      std::vector<unsigned char> buffer(static_cast<std::size_t>(sectors) * ss);
      const Common::Error e = stream->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), sectors);
      if (show && e.Failed()) std::printf("read: 0x%x\n", e.GetCode());
      FUZZ_CHECK(!e.Failed() || IsStreamError(e.GetCode()));
    }
    const unsigned long long chunks = std::min(stream->GetChunkCount(), kChunksLooked);
    for (unsigned long long c = 0; c < chunks; ++c) {
      try {
        const unsigned int stored = stream->GetChunkSize(c);
        if (stored == 0) continue;
        std::vector<unsigned char> bytes(stored);
        FUZZ_CHECK(stream->ReadChunk(c, bytes.data()) == stored);
        (void)stream->ReadRawChunk(c);
      } catch (const Common::Error& e) {
        if (show) std::printf("chunk %llu: 0x%x\n", c, e.GetCode());
        FUZZ_CHECK(IsStreamError(e.GetCode()));
      }
    }
    // The prefetch visits every chunk of the map: only for maps this small.
    if (stream->GetChunkCount() <= 4096) stream->PreloadRegion();
  } catch (const Common::Error& e) {
    if (show) std::printf("refused: 0x%x\n", e.GetCode());
    FUZZ_CHECK(IsStreamError(e.GetCode()));
  }
  return 0;
}
