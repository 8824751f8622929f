// The extended-attribute chunk of the local per-file restore: the input is
// one chunk's payload, read record by record as the restore does before it
// sets anything. The reader succeeds or fails with a file error (module 4);
// every record it gives has a name without NUL bytes and no more value
// bytes, all records together, than the input held.

#include <memory>
#include <vector>

#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/unix/posix_backup.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<Common::MemoryFile> chunk(Common::CreateMemoryFile());
  unsigned long done = 0;
  if (size != 0) chunk->Write(data, static_cast<unsigned long>(size), done);
  chunk->Seek(0);
  std::vector<PosixRestoreChunkProcessor::XAttrRecord> records;
  const unsigned short shown[] = {'x', 0};
  const Common::Error result = PosixRestoreChunkProcessor::ReadXAttrChunk(*chunk, records, nullptr, shown);
  const unsigned int code = result.GetCode();
  FUZZ_CHECK(code == 0 || (code >> 16) == File::kModule);
  std::size_t values = 0;
  for (const auto& record : records) {
    FUZZ_CHECK(!record.name.empty() && record.name.find('\0') == std::string::npos);
    FUZZ_CHECK(!record.tooLong || record.value.empty());
    values += record.value.size();
  }
  FUZZ_CHECK(values <= size);
  return 0;
}
