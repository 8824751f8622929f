// Any bytes as the data of the older archive generation: compressed runs
// read through the legacy reader from the position and unpacked offset the
// input names, every chunk read whole, in pieces the input chooses. The
// chunk ids and contents never change when the same chunks are read again
// from their recorded starts, and every failure is a file error.
//
// Input: a piece byte (read size 1 + byte), u16 starting run position,
// u16 unpacked offset, then the archive file.

#include <memory>
#include <string>
#include <vector>

#include "archive/legacy_reader.h"
#include "common/error.h"
#include "file/file_error.h"
#include "fuzz/fuzz.h"
#include "testing/memory_file.h"

namespace {

constexpr int kMaxChunks = 64;
constexpr std::size_t kMaxContent = 1 << 20;

bool Allowed(Common::Error error) {
  for (; error.Failed(); error = error.GetSuberror())
    if (!File::IsFileErrorCode(error.GetCode())) return false;
  return true;
}

struct Seen {
  Archive::ComplexOffset at;
  char id;
  std::string content;
};

std::vector<Seen> ReadAll(Archive::Reader& reader, std::size_t piece, bool record) {
  std::vector<Seen> out;
  std::string buffer(piece, '\0');
  for (int i = 0; i < kMaxChunks; ++i) {
    const Archive::ComplexOffset at = reader.GetPos();
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
    FUZZ_CHECK(Allowed(reader.PeekError()));
    if (!chunk) break;
    Seen seen{at, id, {}};
    while (seen.content.size() < kMaxContent) {
      unsigned long got = 0;
      chunk->Read(buffer.data(), static_cast<unsigned long>(piece), got);
      FUZZ_CHECK(got <= piece);
      seen.content.append(buffer.data(), got);
      if (got == 0 || chunk->IsErrorPending()) break;
    }
    FUZZ_CHECK(Allowed(chunk->PeekError()));
    // Only chunks read to their end without failure are read again.
    if (chunk->IsErrorPending() || seen.content.size() >= kMaxContent) break;
    if (record) out.push_back(std::move(seen));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input input(data, size);
  const std::size_t piece = 1 + input.Byte();
  const long long position = input.Word();
  const long long offset = input.Word();
  Testing::MemoryFile file(input.Take(input.Left()));
  Archive::QM91CachedFile cache(&file, nullptr);
  std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(position, offset));
  const std::vector<Seen> first = ReadAll(*reader, piece, true);
  // Each chunk found again from where it started reads the same.
  for (const Seen& seen : first) {
    reader->Seek(seen.at);
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
    FUZZ_CHECK(chunk != nullptr);
    FUZZ_CHECK(id == seen.id);
    std::string again;
    std::string buffer(4096, '\0');
    while (again.size() < seen.content.size()) {
      unsigned long got = 0;
      chunk->Read(buffer.data(), 4096, got);
      again.append(buffer.data(), got);
      if (got == 0 || chunk->IsErrorPending()) break;
    }
    FUZZ_CHECK(again.compare(0, seen.content.size(), seen.content) == 0 || chunk->IsErrorPending());
  }
  return 0;
}
