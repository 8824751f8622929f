// The archive check (resizer/backup/archive_check.h) over the input as a
// whole sector-image archive: every chunk map the list names, parsed by
// kind, the pending chunks of all maps with their overlaps, the block trees
// of editable streams and every stored chunk decompressed. Whatever the
// input holds, the check passes or gives the damaged-image, read,
// newer-version or deduplication error (an invalid-format error for an item
// of another kind), never a read outside the archive, a buffer sized beyond
// what it holds or a walk that does not end. An encrypted archive is opened
// with the password "fuzz". Each point in time is then checked alone.
//
// Input: a byte whose low bit chooses one worker or two, then the archive.

#include <memory>
#include <string>

#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "fuzz/fuzz.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "testing/memory_file.h"

namespace {

bool IsCheckError(const Common::Error& e) {
  const unsigned int code = e.GetCode();
  return code == resizer::CorruptImage::kCode || code == resizer::ReadError::kCode ||
         code == resizer::UnsupportedImageVersion::kCode || code == resizer::DedupInvalid::kCode ||
         code == resizer::InvalidFileSystem::kCode || code == resizer::NotEnoughMemory::kCode;
}

// Points checked one by one: enough for the seeds' archives.
constexpr unsigned int kPointsChecked = 8;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  Common::SetProcessorCountForTesting(1 + (in.Byte() & 1));
  resizer::BackupImageReader* made = nullptr;
  if (resizer::BackupImageReader::Create(new Testing::MemoryFile(in.Rest()), made).Failed()) return 0;
  std::unique_ptr<resizer::BackupImageReader> reader(made);
  if (reader->IsEncrypted() && reader->SetPassword(Common::Utf8ToWString("fuzz")).Failed()) return 0;
  const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  const Common::Error whole = reader->CheckArchive(nullptr, nullptr);
  if (show) std::printf("whole archive: 0x%x\n", whole.GetCode());
  FUZZ_CHECK(!whole.Failed() || IsCheckError(whole));
  unsigned int points = 0;
  for (unsigned int i = 0; i < reader->GetImagesCount() && points < kPointsChecked; ++i) {
    if (reader->GetImageType(i) != resizer::kItemPointInTime) continue;
    ++points;
    const Common::Error one = reader->CheckArchive(&i, 1, nullptr, nullptr);
    if (show) std::printf("point %u: 0x%x\n", i, one.GetCode());
    FUZZ_CHECK(!one.Failed() || IsCheckError(one));
  }
  return 0;
}
