// An item stored by blocks over any bytes: Archive::ReadBlockItem from the
// item's node start (headers only or whole), then the item through
// OpenFileReader (DataReaderByBlocks): every chunk read whole, a data
// stream and an NT backup stream rebuilt from block lists among them, then
// read again from its start; then the item again after Rewind. Failures
// are file errors or the archive's own; what reads without a failure
// reads the same the second time; nothing held passes its bounds.
//
// Input: a mode byte (bit 0: strict; bit 1: deduplicated, with a store
// that holds nothing, bit 2: which answers with empty items; bit 3:
// ReadBlockItem with headers only), a 16-bit node start, then the archive.

#include <memory>
#include <string>
#include <vector>

#include "archive/block_reader.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/read_cache.h"
#include "common/error.h"
#include "file/file_error.h"
#include "fuzz/archive_errors.h"
#include "fuzz/fuzz.h"
#include "testing/dedup_store_standin.h"
#include "testing/memory_file.h"

namespace {

// Content past this is not read: a stream may be up to 2^62 bytes of zeros.
constexpr std::size_t kMaxContent = 1 << 22;
constexpr int kMaxChunks = 64;

bool ChainAllowed(const Common::Error& error) { return Fuzz::ArchiveChainAllowed(error, true); }

// Reads `chunk` from where it stands; false when it failed.
bool ReadWhole(ri_file& chunk, std::string& out) {
  std::string buffer(65536, '\0');
  for (;;) {
    unsigned long got = 0;
    chunk.Read(buffer.data(), 65536, got);
    FUZZ_CHECK(got <= 65536);
    out.append(buffer.data(), got);
    if (got == 0 || chunk.IsErrorPending() || out.size() > kMaxContent) break;
  }
  if (!chunk.IsErrorPending()) return true;
  FUZZ_CHECK(ChainAllowed(chunk.GetError()));
  return false;
}

struct Seen {
  char id;
  std::string content;
  bool operator==(const Seen&) const = default;
};

bool ReadItem(file_backup_reader& reader, std::vector<Seen>& out) {
  bool clean = true;
  for (int n = 0; n < kMaxChunks; ++n) {
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
    if (!chunk) break;
    FUZZ_CHECK(static_cast<unsigned char>(id) <= Archive::kLastStreamChunk);
    Seen seen{id, {}};
    const bool read = ReadWhole(*chunk, seen.content);
    clean = clean && read;
    if (read && seen.content.size() <= kMaxContent) {
      // From the start again: the same bytes.
      chunk->Seek(0);
      std::string again;
      if (ReadWhole(*chunk, again)) FUZZ_CHECK(again == seen.content);
    }
    out.push_back(std::move(seen));
  }
  const Common::Error end = reader.GetError();
  FUZZ_CHECK(ChainAllowed(end));
  return clean && end.IsSuccess();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input input(data, size);
  const unsigned mode = input.Byte();
  const long long node = input.Word();
  Testing::MemoryFile file(input.Rest());

  {
    Archive::CachedFile cache(&file, nullptr);
    std::unique_ptr<Archive::Reader> reader = cache.OpenStream(Archive::ComplexOffset(node, 0));
    if (reader) {
      std::list<Archive::ChunkData> chunks;
      const Common::Error err = Archive::ReadBlockItem(reader.get(), chunks, (mode & 8) != 0, false);
      FUZZ_CHECK(ChainAllowed(err));
      std::size_t held = 0;
      for (const Archive::ChunkData& c : chunks) {
        FUZZ_CHECK(c.bytes.size() <= Archive::kMaxHeldChunkBytes);
        held += c.bytes.size();
        if (mode & 8) FUZZ_CHECK(c.bytes.empty());
        for (const auto& [name, stream] : c.streams) {
          FUZZ_CHECK(stream.length >= 0 && stream.length < Archive::kMaxStreamBytes);
          for (const auto& [offset, block] : stream.blocks)
            FUZZ_CHECK(offset >= 0 && offset <= stream.length && block.position >= 0);
        }
      }
      FUZZ_CHECK(held <= Archive::kMaxHeldItemBytes);
      cache.ReturnStream(std::move(reader));
    }
  }

  Testing::MemoryDedupStore store;
  store.emptyForUnknown = (mode & 4) != 0;
  std::unique_ptr<Archive::HashToDataProcessor> processor;
  const bool deduplicated = (mode & 2) != 0;
  if (deduplicated) {
    processor = Archive::CreateHashToDataProcessor(1);
    processor->SetDedupFactory(store);
  }
  auto item = std::make_shared<Archive::Header::Item>(std::make_shared<Archive::Header::ItemData>());
  item->GetData()->offset = node;
  item->GetData()->flags = Archive::Header::kFlagBackupedByBlocks;
  item->GetData()->deduplicated = deduplicated;
  Common::Error error;
  std::unique_ptr<file_backup_reader> reader = Archive::OpenFileReader(
      &file, item, nullptr, error, processor.get(), Archive::MakeVersion(5, 2), (mode & 1) != 0);
  if (!reader) {
    FUZZ_CHECK(error.GetCode() == Archive::kItemDataUnavailable);
    FUZZ_CHECK(ChainAllowed(error));
    return 0;
  }
  auto* wrapper = static_cast<Archive::BackupReaderWrapper*>(reader.get());
  std::vector<Seen> first;
  const bool clean = ReadItem(*reader, first);
  wrapper->GetDataReader()->Rewind();
  std::vector<Seen> second;
  const bool cleanAgain = ReadItem(*reader, second);
  if (clean) {
    FUZZ_CHECK(cleanAgain);
    FUZZ_CHECK(first == second);
  }
  return 0;
}
