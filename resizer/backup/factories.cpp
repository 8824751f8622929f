// The factories that choose a derived kind: which stream reads an image,
// and the builder and appender an archive is written with. They live here
// so that the base classes never include the kinds derived from them.

#include "resizer/backup/backup_image_builder.h"
#include "resizer/backup/block_storage.h"
#include "resizer/backup/hybrid_image_appender.h"
#include "resizer/backup/hybrid_image_builder.h"
#include "resizer/backup/hybrid_image_stream.h"
#include "resizer/backup/image_stream.h"
#include "resizer/backup/random_access_format.h"
#include "resizer/backup/random_access_stream.h"
#include "resizer/errors.h"
#include "resizer/library/store.h"

namespace resizer {

ImageStream* ImageStream::OpenStream(ri_file* file, BlockStorage* storage, const PositionAndSize& where,
                                     unsigned long long sectors, bool hybrid,
                                     Deduplication::DiskRestoreDedupCallback* dedup) {
  // Deduplicated streams have a reader of their own; editable streams
  // (record 155) open read-only over the reader's block storage.
  if (hybrid) return new HybridImageStream(file, where, sectors);
  {
    std::unique_ptr<StoreRecord> store = OpenStoreReader(file, where);
    if (store->reader->Has(RandomAccessRecords::kRandomAccess)) {
      // Without a storage block size from the archive no block can be read.
      // Named by the opener, which knows the image (OpenImageStream, CloneHelper).
      if (storage == nullptr || storage->GetBlockSize() == 0)
        ThrowDamage<CorruptImage>(COMMON_LOCATION, "block storage", kDamageSingle, kDamageNoOffset,
                                  "no block size for a random-access map");
      auto stream = std::make_unique<RandomAccessStream>(file, storage, nullptr, sectors, nullptr, nullptr);
      stream->InitializeFromStore(store->reader.get());
      store->reader->Done();
      stream->InheritImage();
      return stream.release();
    }
  }
  return new SequentialImageStream(file, where, sectors, dedup);
}

namespace factories_cpp { namespace {

// A file handed over with an error pending is closed; its error becomes the
// cause of `error`.
template <class File>
Common::Error RefuseFile(File* file, Common::Error error) {
  Common::Error cause = file->GetError();
  delete file;
  error.AddSuberror(cause);
  return error;
}

} }  // namespace factories_cpp

}  // namespace resizer

Common::Error BackupImageBuilder::Create(o_file* file, BackupImageBuilder*& builder) {
  builder = nullptr;
  resizer::NewHandler handler;
  if (file == nullptr) return resizer::WriteError(COMMON_LOCATION);
  if (file->IsErrorPending()) return resizer::factories_cpp::RefuseFile(file, resizer::WriteError(COMMON_LOCATION));
  try {
    bool ok = false;
    // Deduplicating or not is decided at the commit, by the parameters.
    auto* made = new resizer::HybridImageBuilder(file, ok);
    if (!ok) {
      delete made;
      return resizer::WriteError(COMMON_LOCATION);
    }
    builder = made;
  } catch (const Common::Error& error) {
    return error;
  } catch (const std::bad_alloc&) {
    return resizer::NotEnoughMemory(COMMON_LOCATION);
  }
  return Common::Error();
}

Common::Error BackupImageBuilder::Append(rio_file* file, BackupImageBuilder*& builder) {
  builder = nullptr;
  resizer::NewHandler handler;
  if (file == nullptr) return resizer::ReadError(COMMON_LOCATION);
  if (file->IsErrorPending()) return resizer::factories_cpp::RefuseFile(file, resizer::ReadError(COMMON_LOCATION));
  bool owned = false;
  try {
    // Continues the archive in its own mode, deduplicating or not.
    builder = new resizer::HybridImageAppender(file, owned);
  } catch (const Common::Error& error) {
    if (!owned) delete file;
    return error;
  } catch (const std::bad_alloc&) {
    if (!owned) delete file;
    return resizer::NotEnoughMemory(COMMON_LOCATION);
  }
  return Common::Error();
}
