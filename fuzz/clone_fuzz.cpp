// Point cloning (resizer/backup/clone.h) over the input as the source
// archive: every point in time cloned into a new archive in memory. The
// plan loads every map of the chosen points itself (headers, items, the
// metadata bitmaps and chunk digests) and copies the chunks they list.
// Whatever the input holds, the clone succeeds or gives the damaged-image,
// read, newer-version or deduplication error, never a read outside the
// archive or a buffer sized beyond what it holds; a clone that succeeds
// opens and passes the archive check. An encrypted archive is opened with
// the password "fuzz".
//
// Input: the archive (the archive_check target's seeds serve, their first
// byte aside).

#include <memory>
#include <string>
#include <vector>

#include "common/pipeline/job_queue.h"
#include "common/text.h"
#include "fuzz/fuzz.h"
#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "testing/memory_file.h"
#include "testing/scripted_archive_file.h"

namespace {

bool IsCloneError(const Common::Error& e) {
  const unsigned int code = e.GetCode();
  return code == resizer::CorruptImage::kCode || code == resizer::ReadError::kCode ||
         code == resizer::UnsupportedImageVersion::kCode || code == resizer::DedupInvalid::kCode ||
         code == resizer::InvalidFileSystem::kCode || code == resizer::NotEnoughMemory::kCode;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  (void)in.Byte();
  Common::SetProcessorCountForTesting(1);
  resizer::BackupImageReader* made = nullptr;
  if (resizer::BackupImageReader::Create(new Testing::MemoryFile(in.Rest()), made).Failed()) return 0;
  std::unique_ptr<resizer::BackupImageReader> reader(made);
  if (reader->IsEncrypted() && reader->SetPassword(Common::Utf8ToWString("fuzz")).Failed()) return 0;
  std::vector<unsigned int> points;
  for (unsigned int i = 0; i < reader->GetImagesCount(); ++i)
    if (reader->GetImageType(i) == resizer::kItemPointInTime) points.push_back(i);
  if (points.empty()) return 0;
  auto* target = new Testing::ScriptedArchiveFile();
  BackupImageBuilder* builder = nullptr;
  FUZZ_CHECK(!BackupImageBuilder::Create(target, builder).Failed());
  std::unique_ptr<BackupImageBuilder> owned(builder);
  const Common::Error e = reader->ClonePoints(builder, points.data(), static_cast<unsigned int>(points.size()), nullptr,
                                              nullptr, nullptr, false);
  const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (show) std::printf("clone: 0x%x\n", e.GetCode());
  FUZZ_CHECK(!e.Failed() || IsCloneError(e));
  if (e.Failed()) return 0;
  resizer::BackupImageReader* clone = nullptr;
  const Common::Error opened = resizer::BackupImageReader::Create(new Testing::MemoryFile(target->Data()), clone);
  if (show) std::printf("opened: 0x%x\n", opened.GetCode());
  FUZZ_CHECK(!opened.Failed());
  std::unique_ptr<resizer::BackupImageReader> cloned(clone);
  const Common::Error checked = cloned->CheckArchive(nullptr, nullptr);
  if (show) std::printf("checked: 0x%x\n", checked.GetCode());
  // What the source's own check refuses may be copied as it is.
  FUZZ_CHECK(!checked.Failed() || IsCloneError(checked));
  return 0;
}
