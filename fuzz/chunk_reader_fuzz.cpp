// The file archive's chunk reader over any bytes as the archive file,
// through the read cache: chunk after chunk from NextChunk, each read whole
// once as the reference, then read again under seeks, Size, SeekRel,
// SeekEnd and Rewind that the input chooses, optionally by a second reader
// over the same cache at the same time. What a chunk delivers never differs
// from its reference; a size learnt is the reference's length; every
// failure is a file error or the archive's compression error.
//
// Input: a mode byte (bits 0-3: volume size for the source's "GVBN" answer,
// 0 for a source without volumes; bit 4: a second reader interleaves), an
// operation count n (at most 32), n operation bytes, then the archive file.

#include <algorithm>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "archive/errors.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "backup/volume_ioctl.h"
#include "common/error.h"
#include "file/file_error.h"
#include "fuzz/archive_errors.h"
#include "fuzz/fuzz.h"
#include "testing/memory_file.h"

namespace {

// Content past this is not compared: a tiny input can inflate a thousandfold.
constexpr std::size_t kMaxContent = 1 << 22;
constexpr int kMaxChunks = 64;

// A memory file that answers "GVBN" with fixed-size volumes.
class VolumeFile : public Testing::MemoryFile {
 public:
  VolumeFile(std::string bytes, long long volume) : Testing::MemoryFile(std::move(bytes)), m_volume(volume) {}
  void IOCTL(ioctl_argument& request) override {
    if (m_volume <= 0 || request.code != backupmedia::kIoctlVolumeBounds) return Testing::MemoryFile::IOCTL(request);
    auto& r = static_cast<backupmedia::volume_ioctl&>(request);
    const long long size = static_cast<long long>(Data().size());
    if (Position() >= size) {
      SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
      return;
    }
    const long long start = Position() / m_volume * m_volume;
    r.first = static_cast<std::uint64_t>(start);
    r.second = static_cast<std::uint64_t>(std::min(m_volume, size - start));
  }

 private:
  long long m_volume;
};

bool ChainAllowed(const Common::Error& error) { return Fuzz::ArchiveChainAllowed(error, false); }

// Reads the whole content; false when it failed or grew too long.
bool ReadWhole(ri_file& stream, std::string& out) {
  std::string buffer(65536, '\0');
  for (;;) {
    unsigned long got = 0;
    stream.Read(buffer.data(), 65536, got);
    FUZZ_CHECK(got <= 65536);
    out.append(buffer.data(), got);
    if (stream.IsErrorPending()) return false;
    if (got == 0) return true;
    if (out.size() > kMaxContent) return false;
  }
}

// One operation on a chunk stream whose content is `reference`; `position`
// follows what the stream must stand at.
void Operate(Archive::ChunkReader& s, unsigned op, const std::string& reference, long long& position) {
  const long long size = static_cast<long long>(reference.size());
  const long long amount = static_cast<long long>((op >> 3) * 4099 % 300000);
  long long result = 0;
  switch (op % 7) {
    case 0:
    case 6: {
      std::string buffer(static_cast<std::size_t>(amount) + 1, '\0');
      unsigned long got = 0;
      s.Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
      if (s.IsErrorPending()) break;
      const long long expected = std::min<long long>(static_cast<long long>(buffer.size()), size - position);
      FUZZ_CHECK(static_cast<long long>(got) == std::max<long long>(expected, 0));
      FUZZ_CHECK(reference.compare(static_cast<std::size_t>(std::min(position, size)), got, buffer.data(), got) == 0);
      position += static_cast<long long>(got);
      return;
    }
    case 1:
      result = s.Seek(amount);
      if (!s.IsErrorPending()) position = std::min(amount, size);
      break;
    case 2:
      result = s.Size();
      if (!s.IsErrorPending()) FUZZ_CHECK(result == size);
      return;
    case 3:
      result = s.SeekRel(-amount / 3);
      if (!s.IsErrorPending()) position = position - amount / 3;
      break;
    case 4:
      result = s.SeekEnd(-amount / 5);
      if (!s.IsErrorPending()) position = size - amount / 5;
      break;
    case 5:
      result = s.Rewind();
      if (!s.IsErrorPending()) position = 0;
      break;
  }
  if (!s.IsErrorPending()) {
    FUZZ_CHECK(result == position);
    FUZZ_CHECK(position >= 0 && position <= size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input input(data, size);
  const unsigned mode = input.Byte();
  const unsigned count = std::min(input.Byte(), std::uint8_t{32});
  const std::string ops = input.Take(count);
  const long long volume = static_cast<long long>(mode & 15) * 977;
  VolumeFile file(input.Rest(), volume);
  auto cache = std::make_unique<Archive::CachedFile>(&file, nullptr);

  auto first = cache->OpenStream(Archive::ComplexOffset(0, 0));
  std::unique_ptr<Archive::Reader> second;
  for (int n = 0; n < kMaxChunks; ++n) {
    const long long at = first->GetPos().first;
    FUZZ_CHECK(at >= 0 && at <= static_cast<long long>(file.Data().size()));
    char id = 0;
    std::unique_ptr<ri_file> stream(first->NextChunk(id));
    if (!stream) {
      const Common::Error error = first->GetError();
      FUZZ_CHECK(error.Failed());
      FUZZ_CHECK(ChainAllowed(error));
      break;
    }
    auto* chunk = dynamic_cast<Archive::ChunkReader*>(stream.get());
    FUZZ_CHECK(chunk && chunk->StreamStart() == at + 1);
    std::string reference;
    const bool whole = ReadWhole(*stream, reference);
    if (!whole) {
      FUZZ_CHECK(ChainAllowed(stream->GetError()));
      continue;  // the next NextChunk reports the chunk's failure
    }

    // The same chunk through a second reader at the same time.
    std::unique_ptr<ri_file> other;
    if (mode & 16) {
      if (!second) second = cache->OpenStream(Archive::ComplexOffset(at, 0));
      second->Seek(Archive::ComplexOffset(at, 0));
      char otherId = 0;
      other.reset(second->NextChunk(otherId));
      FUZZ_CHECK(!other || otherId == id);
      if (!other) FUZZ_CHECK(ChainAllowed(second->GetError()));
    }

    FUZZ_CHECK(chunk->Rewind() == 0 || ChainAllowed(stream->GetError()));
    long long position = 0;
    long long otherPosition = 0;
    auto* otherChunk = dynamic_cast<Archive::ChunkReader*>(other.get());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      const auto op = static_cast<unsigned char>(ops[i]);
      if (!stream->IsErrorPending()) Operate(*chunk, op, reference, position);
      if (otherChunk && !otherChunk->IsErrorPending()) Operate(*otherChunk, op ^ 0x5A, reference, otherPosition);
    }
    FUZZ_CHECK(ChainAllowed(stream->PeekError()));
    if (otherChunk) FUZZ_CHECK(ChainAllowed(otherChunk->PeekError()));
    other.reset();
    if (second) FUZZ_CHECK(ChainAllowed(second->GetError()));
    // A chunk read whole and closed puts the reader right behind it.
    if (!stream->IsErrorPending()) {
      chunk->Close();
      if (!stream->IsErrorPending()) FUZZ_CHECK(first->GetPos().first > at);
    }
    (void)stream->GetError();  // seen above; the reader goes on
  }
  if (second) cache->ReturnStream(std::move(second));
  cache->ReturnStream(std::move(first));
  return 0;
}
