// The plain-chunk item data reader over any bytes as an item's chunk run,
// through OpenFileReader: chunk after chunk from NextChunk, each read whole
// (a merger of a hash chunk too, its data served by a store that answers
// every hash), then the run again after Rewind. What a run gives without a
// failure comes again, chunk for chunk, after the rewind; every failure is
// a file error or one of the archive's own.
//
// Input: a mode byte (bit 0: strict; bit 1: a hash processor; bit 2: its
// store has data for every hash), then the run.

#include <memory>
#include <string>
#include <vector>

#include "archive/data_reader.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "common/error.h"
#include "file/file_error.h"
#include "fuzz/archive_errors.h"
#include "fuzz/fuzz.h"
#include "testing/memory_file.h"

namespace {

// Content past this is not read: a tiny input can inflate a thousandfold.
constexpr std::size_t kMaxContent = 1 << 22;
constexpr int kMaxChunks = 64;

class AnyHashStore : public Deduplication::FileRestoreDedupCallback {
 public:
  std::unique_ptr<ri_file> OpenDataStream(const Crypto::Hash& hash) override {
    return std::make_unique<Testing::MemoryFile>(std::string(1000 + hash.digest.size(), 'd'));
  }
};

bool ChainAllowed(const Common::Error& error) { return Fuzz::ArchiveChainAllowed(error, true); }

struct Seen {
  char id;
  std::string content;
  bool operator==(const Seen&) const = default;
};

// The run's chunks, each read whole; false when anything failed.
bool ReadRun(file_backup_reader& reader, std::vector<Seen>& out) {
  bool clean = true;
  std::string buffer(65536, '\0');
  for (int n = 0; n < kMaxChunks; ++n) {
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
    if (!chunk) break;
    FUZZ_CHECK(static_cast<unsigned char>(id) <= Archive::kLastStreamChunk);
    Seen seen{id, {}};
    for (;;) {
      unsigned long got = 0;
      chunk->Read(buffer.data(), 65536, got);
      FUZZ_CHECK(got <= 65536);
      seen.content.append(buffer.data(), got);
      if (got == 0 || chunk->IsErrorPending() || seen.content.size() > kMaxContent) break;
    }
    if (chunk->IsErrorPending()) {
      clean = false;
      FUZZ_CHECK(ChainAllowed(chunk->GetError()));
    }
    out.push_back(std::move(seen));
  }
  const Common::Error end = reader.GetError();
  FUZZ_CHECK(ChainAllowed(end));
  return clean && end.IsSuccess();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static AnyHashStore store;
  static Archive::HashToDataProcessorImpl* fetching = [] {
    auto* p = new Archive::HashToDataProcessorImpl(1);  // kept to the process's end
    p->SetFileRestoreDedupCallback(store);
    return p;
  }();
  static Archive::HashToDataProcessorImpl* idle = new Archive::HashToDataProcessorImpl(1);

  Fuzz::Input input(data, size);
  const unsigned mode = input.Byte();
  Testing::MemoryFile file(input.Rest());
  Archive::HashToDataProcessor* processor = (mode & 2) ? ((mode & 4) ? fetching : idle) : nullptr;

  auto item = std::make_shared<Archive::Header::Item>(std::make_shared<Archive::Header::ItemData>());
  Common::Error error;
  std::unique_ptr<file_backup_reader> reader =
      Archive::OpenFileReader(&file, item, nullptr, error, processor, Archive::MakeVersion(5, 2), mode & 1);
  if (!reader) {
    FUZZ_CHECK(error.GetCode() == Archive::kItemDataUnavailable);
    FUZZ_CHECK(ChainAllowed(error));
    return 0;
  }
  FUZZ_CHECK(error.IsSuccess());
  auto* wrapper = static_cast<Archive::BackupReaderWrapper*>(reader.get());
  std::vector<Seen> first;
  const bool clean = ReadRun(*reader, first);
  wrapper->GetDataReader()->Rewind();
  std::vector<Seen> second;
  const bool cleanAgain = ReadRun(*reader, second);
  if (clean) {
    FUZZ_CHECK(cleanAgain);
    FUZZ_CHECK(first == second);
  }
  return 0;
}
