#include "archive/clone.h"

#include <algorithm>
#include <cstdio>
#include <string>

#include "archive/async_writer.h"
#include "archive/block_reader.h"
#include "archive/buffer_usurer.h"
#include "archive/completion.h"
#include "archive/data_reader.h"
#include "archive/dedup_store.h"
#include "archive/errors.h"
#include "archive/hash_to_data.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/incremental_writer.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/pit.h"
#include "archive/title.h"
#include "archive/utility.h"
#include "backup/crypt/file_crypt.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "common/sync.h"
#include "common/text_table.h"
#include "file/backup/backup_file.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "file/nt_backup_stream.h"
#include "file/per_file_backup.h"

namespace Archive {

namespace clone_cpp { namespace {

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text,
                        const Common::Error& cause) {
  Common::Error error(location, code, text);
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

Common::Error ReadFailure(unsigned long long location, const Common::Error& cause) {
  return FileError(location, File::kReadError, TEXT_FILE_READ_ERROR, cause);
}
Common::Error WriteFailure(unsigned long long location, const Common::Error& cause) {
  return FileError(location, File::kWriteError, TEXT_FILE_WRITE_ERROR, cause);
}
Common::Error CreateFailure(unsigned long long location, const Common::Error& cause) {
  return FileError(location, File::kCreateError, TEXT_FILE_CREATE_ERROR, cause);
}
// What a chunk with id `id` at the reader is, for a damage report.
std::string ChunkFound(const ri_file* chunk, char id, const char* expected) {
  if (chunk == nullptr) return std::string("no chunk where ") + expected + " should be";
  char text[96];
  std::snprintf(text, sizeof text, "id 0x%02x where %s should be", static_cast<unsigned char>(id), expected);
  return text;
}
Common::Error CloneFailed(unsigned long long location, const Common::Error& cause) {
  return WithCause(MakeError(location, kCloneFailed), cause);
}
Common::Error CloneDataFailed(unsigned long long location, const Common::Error& cause) {
  return WithCause(MakeErrorWithMessageAndPath(location, kCloneFailed, TEXT_ARCHIVE_CLONE_UNABLE_CLONE_DATA, {}),
                   cause);
}
Common::Error ItemFailed(unsigned long long location, const Header::Item& item, const Common::Error& cause) {
  return WithCause(MakeErrorWithPath(location, kCloneFailed, item.GetFullPath()), cause);
}
// A size limit below the data: the code alone, as callers test for it.
Common::Error SizeLimitReached() { return Common::Error(COMMON_LOCATION, kCloneSizeLimit); }

// A chunk of a block item as read back: a block list or a plain chunk.
struct ItemChunk {
  ChunkData data;
  bool list = false;
};

// The item's chunks at the reader, from its 'f' on, up to the first chunk
// that is no part of it. Only lists and small chunks are held, bounded as
// the block reader bounds them.
Common::Error GatherBlockItem(Reader& reader, std::list<ItemChunk>& out) {
  char id = 0;
  long long at = reader.GetPos().first;
  std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
  if (!chunk || reader.IsErrorPending() || id != ChunkId::kNodeStart)
    return DamageAt(COMMON_LOCATION, reader, at, "chunk", ChunkFound(chunk.get(), id, "an item's node start"),
                    reader.GetError());
  std::size_t held = 0;
  for (;;) {
    at = reader.GetPos().first;
    chunk.reset(reader.NextChunk(id));
    if (!chunk || reader.IsErrorPending())
      return DamageAt(COMMON_LOCATION, reader, at, "chunk", "no chunk where the item's next one should be",
                      reader.GetError());
    if (!IsDataChunk(id)) {
      chunk.reset();
      reader.ClearError();
      return Common::Error();
    }
    const std::size_t room = std::min(kMaxHeldChunkBytes, kMaxHeldItemBytes - held);
    ItemChunk& entry = out.emplace_back();
    Common::Error error;
    if (id == ChunkId::kBlockList) {
      entry.list = true;
      error = ReadBlockMapChunk(chunk.get(), entry.data, false, room);
    } else {
      entry.data.id = id;
      if (!LoadBuffer(chunk.get(), entry.data.bytes, error, room) && error.IsSuccess())
        error = DamageAt(COMMON_LOCATION, reader, at, "chunk", "it holds more than an item's chunk may");
    }
    if (error.Failed()) return error;
    held += entry.data.bytes.size();
  }
}

// Waits until the writer placed the chunk whose setter signals `event`, or
// until the writer failed, whose error is then the answer: a failed writer
// drops the chunks it still held, and their setters never run.
Common::Error WaitPlaced(Event& event, Writer& writer) {
  auto* async = dynamic_cast<WriterAsyncImpl*>(&writer);
  for (;;) {
    if (event.Wait(20)) return Common::Error();
    if (async) {
      Common::Error failed = async->Failure();
      if (failed.Failed()) return WriteFailure(COMMON_LOCATION, failed);
    } else {
      // A writer that places chunks synchronously has placed it or failed.
      return event.Wait(0) ? Common::Error() : WriteFailure(COMMON_LOCATION, Common::Error());
    }
  }
}

} }  // namespace clone_cpp

// ---------------------------------------------------------------------------
// Chunk copies and hash chunks

Caches::Caches() : writer(std::make_unique<Deduplication::HashingWriter>(CreateBufferUsurer(), true)) {}
Caches::~Caches() = default;

Common::Error RelocateChunkData(FileWriter* chunk, ri_file* content, const Activity& activity) {
  for (;;) {
    std::unique_ptr<file_backup_raw_data_factory::raw_data> buffer =
        chunk->CreateRawData(file_backup_raw_data_factory::kDefaultSize);
    if (!buffer || chunk->IsErrorPending()) {
      if (buffer) chunk->TidyRawData(std::move(buffer));
      return clone_cpp::FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY, chunk->GetError());
    }
    unsigned long done = 0;
    const unsigned long room = static_cast<unsigned long>(std::min<std::uint64_t>(buffer->capacity, 1u << 30));
    content->Read(buffer->buffer.get(), room, done);
    if (content->IsErrorPending()) {
      chunk->TidyRawData(std::move(buffer));
      return clone_cpp::ReadFailure(COMMON_LOCATION, content->GetError());
    }
    if (done == 0) {
      chunk->TidyRawData(std::move(buffer));
      return Common::Error();
    }
    buffer->offset = 0;
    buffer->length = done;
    chunk->Write(std::move(buffer));
    if (chunk->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, chunk->GetError());
    if (activity.IsCanceled()) return Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
  }
}

bool IsRIFileEmpty(ri_file& file, Common::Error& error) {
  unsigned char byte = 0;
  unsigned long done = 0;
  file.Read(&byte, 1, done);
  if (!file.IsErrorPending() && done == 0) file.SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  if (!file.IsErrorPending()) {
    file.SeekRel(-1);
    if (!file.IsErrorPending()) {
      error = Common::Error();
      return false;
    }
    error = file.GetError();
    return true;
  }
  error = file.GetError();
  if (error.Contains(File::kEof)) error = Common::Error();
  return true;
}

Common::Error WriteFullHashChunk(Writer& writer, const Crypto::Hash& hash) {
  std::unique_ptr<FileWriter> chunk;
  Common::Error error = writer.CreateChunk(chunk, ChunkId::kHash, OffsetSetter());
  if (error.Failed() || !chunk) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  unsigned char head[3];
  head[0] = static_cast<unsigned char>(static_cast<unsigned int>(hash.algorithm) & 0xFF);
  Common::StoreLE16(head + 1, static_cast<std::uint16_t>(hash.digest.size() & 0xFFFF));
  const std::pair<const unsigned char*, std::size_t> fields[] = {
      {head, 1}, {head + 1, 2}, {hash.digest.data(), hash.digest.size() & 0xFFFF}};
  for (const auto& [data, size] : fields) {
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block = chunk->CreateRawData(size);
    if (!block || chunk->IsErrorPending()) {
      if (block) chunk->TidyRawData(std::move(block));
      return clone_cpp::WriteFailure(COMMON_LOCATION, chunk->GetError());
    }
    if (size) std::copy(data, data + size, block->Data());
    block->length = size;
    chunk->Write(std::move(block));
    if (chunk->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, chunk->GetError());
  }
  error = chunk->Close();
  if (error.Failed()) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error FinalizeHashes(Writer& writer, Caches& caches) {
  caches.writer->GetResultHash(caches.fullHash);
  if (caches.writer->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, caches.writer->GetError());
  caches.writer->GetResultQuickHash(caches.quickHash);
  if (caches.writer->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, caches.writer->GetError());
  const Common::Error error = WriteFullHashChunk(writer, caches.fullHash);
  if (error.Failed()) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error DedupChunkData(Writer& writer, std::unique_ptr<ri_file> source, ItemDedupReceiver* receiver,
                             Caches& caches, long long& total) {
  total = 0;
  std::unique_ptr<file_backup_stream> hashing = caches.writer->CreateChunk(4);
  if (!hashing) return clone_cpp::CloneFailed(COMMON_LOCATION, caches.writer->GetError());
  backup_file_params params;
  params.writer = caches.writer.get();
  Common::Error error = BackupHelpers::BackupPlainStream(source.get(), hashing.get(), params);
  if (error.Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  source->Seek(0);
  if (source->IsErrorPending())
    return clone_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, source->GetError());
  if ((error = FinalizeHashes(writer, caches)).Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  total = static_cast<long long>(caches.writer->GetReadSize());
  error = receiver->ReceiveItem(false, source.get(), caches.fullHash, caches.quickHash, nullptr);
  if (error.Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error DedupChunkWinnt(Writer& writer, std::unique_ptr<ri_file> source, ItemDedupReceiver* receiver,
                              const Activity& activity, Caches& caches, long long& total) {
  total = 0;
  std::unique_ptr<file_backup_stream> hashing = caches.writer->CreateChunk(2);
  if (!hashing) return clone_cpp::CloneFailed(COMMON_LOCATION, caches.writer->GetError());
  Common::Error error = ChunkNTBackupStream(hashing.get(), nullptr, *source, nullptr);
  if (error.Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  source->Seek(0);
  if (source->IsErrorPending())
    return clone_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, source->GetError());
  total = static_cast<long long>(caches.writer->GetReadSize());
  if (total == 0) {
    // No file data in the stream: nothing to deduplicate, it is copied.
    std::unique_ptr<FileWriter> chunk;
    error = writer.CreateChunk(chunk, 2, OffsetSetter());
    if (error.Failed() || !chunk) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
    if (chunk->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, chunk->GetError());
    return RelocateChunkData(chunk.get(), source.get(), activity);
  }
  if ((error = FinalizeHashes(writer, caches)).Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  std::unique_ptr<FileWriter> chunk;
  error = writer.CreateChunk(chunk, 2, OffsetSetter());
  if (error.Failed() || !chunk) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  error = receiver->ReceiveItem(true, source.get(), caches.fullHash, caches.quickHash, chunk.get());
  if (error.Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  error = chunk->Close();
  if (error.Failed()) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

void GetDataRange(const PitImpl& pit, DataRange& range) {
  const Header::Title* title = pit.GetHeader()->GetTitle();
  range.first = ComplexOffset(title->GetOffset(), 0);
  range.second = ComplexOffset(title->GetHeaderOffset(), 0);
}

std::unique_ptr<BackupCallback> CreateDefaultBackupCallback() { return std::make_unique<DefaultBackupCallback>(); }

// ---------------------------------------------------------------------------
// The operation

namespace clone_cpp { namespace {

Common::Error SeparatePits(Depository& depository, const std::vector<unsigned int>& ids, std::list<PitImpl*>& all,
                           std::list<PitImpl*>& chosen, std::list<PitImpl*>& others) {
  std::vector<unsigned int> sorted(ids);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  const unsigned int count = depository.GetPitNumber();
  if (sorted.empty() || sorted.back() >= count) return MakeError(COMMON_LOCATION, kNoPitsChosen);
  std::list<PitImpl*> pickedChosen, pickedOthers;
  for (unsigned int i = 0; i < count; ++i) {
    Common::Error error;
    PitImpl* pit = depository.GetPit(i, error);
    if (!pit || error.Failed()) return ReadFailure(COMMON_LOCATION, error);
    (std::binary_search(sorted.begin(), sorted.end(), i) ? pickedChosen : pickedOthers).push_back(pit);
  }
  all = depository.GetPits();
  chosen.swap(pickedChosen);
  others.swap(pickedOthers);
  return Common::Error();
}

Common::Error ResolveClonablePits(const std::list<PitImpl*>& chosen, std::vector<ResolvedPit>& resolved) {
  std::vector<ResolvedPit> built;
  built.reserve(chosen.size());
  for (PitImpl* pit : chosen) {
    ResolvedPit& entry = built.emplace_back();
    entry.pit = pit;
    GetDataRange(*pit, entry.range);
    Common::Error error;
    entry.tree = pit->GetHeader()->GetTree(error);
    if (error.Failed() || !entry.tree) return ReadFailure(COMMON_LOCATION, error);
  }
  resolved.swap(built);
  return Common::Error();
}

long long CalcTotalCapacity(const std::vector<ResolvedPit>& resolved) {
  long long total = 0;
  for (const ResolvedPit& pit : resolved) total += static_cast<long long>(pit.pit->GetHeader()->GetSizeOnDisk());
  return total;
}

long long RangeBytes(const DataRange& range) { return range.second.first - range.first.first; }

// The callback's decision about a failed point: an empty answer with
// `retry`, an empty answer (the point's error stands), or the error to end
// with.
Common::Error CloneErrorController(BackupCallback* callback, const Common::Error& error, bool& retry) {
  retry = false;
  if (error.IsSuccess()) return Common::Error();
  if (error.Contains(kCloneAborted)) return error;
  if (error.GetCode() == 0) return Common::Error();
  const Common::Error reported = CloneFailed(COMMON_LOCATION, error);
  const int answer = callback->OnError(i_dir::dir_and_ident(), reported);
  if (answer == kOnErrorRetry) {
    retry = true;
    return Common::Error();
  }
  if (answer != kOnErrorFail) return Common::Error();
  return WithCause(MakeError(COMMON_LOCATION, kCloneAborted), error);
}

std::unique_ptr<Header::Manager> CreateNewHeader(Header::Manager& source, long long start, unsigned int index,
                                                 CompressionLevel level,
                                                 const std::vector<unsigned char>* keyInformation,
                                                 Common::Error& error, const std::list<PitImpl*>* cloned) {
  const Header::Title* from = source.GetTitle();
  bool linuxKnown = false;
  const bool linux = from->IsLinuxNative(linuxKnown);
  const IncrementType type = index == 0 ? kFull : from->GetBackupType();
  auto title = std::make_unique<Header::Title>(from->GetDescription(), 0, start, index, type, level, keyInformation,
                                               from->GetAdditionalInformation());
  title->SetTime(from->GetTime());
  title->SetID(from->GetID());
  if (linuxKnown) title->SetLinuxNative(linux);
  return std::make_unique<Header::Manager>(std::move(title), error, cloned);
}

} }  // namespace clone_cpp

CloneOp::CloneOp(Depository& depository, ri_file& source, o_file& target, CompressionLevel level,
                 const std::vector<unsigned char>* sourceKey, const Crypto::EncryptionParameters& encryption,
                 const std::vector<unsigned int>& pits, BackupCallback* callback, ItemDedupReceiver* receiver,
                 bool restampTime, HashToDataProcessor* hashProcessor, long long sizeLimit, bool byBlocks,
                 RaderidaVedavid::StorageWriter* storage)
    : m_depository(depository),
      m_source(source),
      m_target(target),
      m_level(level),
      m_sourceKey(sourceKey),
      m_encryption(encryption),
      m_encrypt(false),
      m_pitIds(pits),
      m_callback(callback),
      m_receiver(receiver),
      m_restampTime(restampTime),
      m_hashProcessor(hashProcessor && hashProcessor->HasDedupCallback() ? hashProcessor : nullptr),
      m_decompressor(ZlibStrategy::kZlibBlockData),
      m_sizeLimit(sizeLimit),
      m_byBlocks(byBlocks),
      m_storage(storage),
      m_allocator(StorageServer::CreateSizedByteArrayAllocator(0)) {
  // Any recipient that brings a password or a certificate asks for a
  // protected clone; one without either opens nothing and is left out.
  Crypto::EncryptionParameters used;
  used.algorithm = encryption.algorithm;
  for (const Crypto::Recipient& recipient : encryption.recipients)
    if (!recipient.password.empty() || !recipient.certificate.empty()) used.recipients.push_back(recipient);
  m_encrypt = !used.recipients.empty();
  m_encryption = std::move(used);
  if (!m_callback) {
    m_ownCallback = CreateDefaultBackupCallback();
    m_callback = m_ownCallback.get();
  }
}

CloneOp::~CloneOp() = default;

bool CloneOp::CanFlushEachPit() {
  backupmedia::target_recorder_ioctl request{};
  request.code = backupmedia::kIoctlTargetRecorderInfo;
  m_target.IOCTL(request);
  const Common::Error error = m_target.GetError();
  if (error.Contains(File::kUnsupported)) return true;
  if (error.IsSuccess() && request.recorder && request.recorder->kind == kRecorderKindOptical) return false;
  return true;
}

Common::Error CloneOp::PutTargetBack(long long start) {
  // Every offset of the point assumes it begins at `start`: a retry that
  // went on behind the failed attempt's bytes would write a corrupt clone.
  auto* file = dynamic_cast<ro_file*>(&m_target);
  if (!file) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  (void)m_target.GetError();  // the failed attempt's error was reported already
  file->Truncate(start);
  if (file->IsErrorPending()) return file->GetError();
  file->Seek(start);
  if (file->IsErrorPending()) return file->GetError();
  return Common::Error();
}

Common::Error CloneOp::Execute() {
  if (m_byBlocks ? m_receiver != nullptr : m_storage != nullptr)
    return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  m_allPits.clear();
  m_chosenPits.clear();
  m_otherPits.clear();
  m_copiedData.clear();
  Common::Error error = clone_cpp::SeparatePits(m_depository, m_pitIds, m_allPits, m_chosenPits, m_otherPits);
  if (error.Failed()) return clone_cpp::ReadFailure(COMMON_LOCATION, error);
  std::vector<ResolvedPit> resolved;
  if ((error = clone_cpp::ResolveClonablePits(m_chosenPits, resolved)).Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, error);
  m_total = clone_cpp::CalcTotalCapacity(resolved);
  long long remaining = 0;
  for (const ResolvedPit& pit : resolved) remaining += clone_cpp::RangeBytes(pit.range);
  if (m_sizeLimit != 0 && m_sizeLimit < remaining) return clone_cpp::SizeLimitReached();
  SetContext(std::make_unique<Slider>(nullptr, static_cast<Progress*>(m_callback), m_total));
  if (IsCanceled()) GetContext()->Cancel();

  ri_file* source = &m_source;
  std::unique_ptr<ri_file> decrypting;
  if (m_sourceKey) {
    error = Crypto::WrapForDecryption(source, *m_sourceKey);
    if (error.Failed()) return clone_cpp::CreateFailure(COMMON_LOCATION, error);
    if (source != &m_source) decrypting.reset(source);
  }
  struct CacheRelease {
    std::unique_ptr<CachedFile>& cache;
    ~CacheRelease() { cache.reset(); }  // before the decrypting view it reads
  } release{m_cache};
  m_cache = std::make_unique<CachedFile>(source, nullptr);
  if (m_cache->IsErrorPending()) return clone_cpp::CreateFailure(COMMON_LOCATION, m_cache->GetError());
  if (m_encrypt) {
    error = Crypto::GenerateKey(m_encryption, m_keyBlob, m_keyInformation);
    if (error.IsSuccess() && m_keyInformation.empty())
      error = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
    if (error.Failed()) return clone_cpp::CreateFailure(COMMON_LOCATION, error);
  }
  std::unique_ptr<Caches> caches;
  if (m_receiver) caches = std::make_unique<Caches>();
  const bool flushEach = CanFlushEachPit();
  ShiftMap shiftMap;
  std::list<PitImpl*> cloned;
  long long progress = 0;
  for (unsigned int i = 0; i < resolved.size(); ++i) {
    ResolvedPit& pit = resolved[i];
    Common::Error pitError;
    const long long start = m_writtenSize;
    for (;;) {
      pitError = ProcessResolvedPit(i, pit, progress, resolved, caches.get(), shiftMap, cloned);
      // A cancel is not asked about: a retry would only meet it again.
      if (pitError.Failed() && IsCanceled()) return WithCause(MakeError(COMMON_LOCATION, kCloneAborted), pitError);
      bool retry = false;
      const Common::Error decision = clone_cpp::CloneErrorController(m_callback, pitError, retry);
      if (decision.Failed()) return decision;
      if (!retry) break;
      const Common::Error back = PutTargetBack(start);
      if (back.Failed()) {
        // Nowhere to start again from: the retry becomes a stop.
        return WithCause(MakeError(COMMON_LOCATION, kCloneAborted), WithCause(pitError, back));
      }
    }
    if (pitError.IsSuccess()) {
      remaining -= clone_cpp::RangeBytes(pit.range);
      if (m_sizeLimit != 0 && m_sizeLimit < remaining + m_writtenSize) return clone_cpp::SizeLimitReached();
      cloned.push_back(pit.newPit.get());
    }
    if (flushEach && pitError.IsSuccess()) {
      m_target.Flush();
      if (m_target.IsErrorPending()) pitError = clone_cpp::WriteFailure(COMMON_LOCATION, m_target.GetError());
    }
    if (pitError.Failed()) return clone_cpp::CloneFailed(COMMON_LOCATION, pitError);
  }
  if (!flushEach) {
    m_target.Flush();
    if (m_target.IsErrorPending())
      return clone_cpp::CloneFailed(COMMON_LOCATION, clone_cpp::WriteFailure(COMMON_LOCATION, m_target.GetError()));
  }
  GetContext()->SetCurrentPos(m_total);
  return Common::Error();
}

// What one attempt at a point in time holds while it runs.
struct CloneOp::PitRun {
  unsigned int index = 0;
  ResolvedPit* resolved = nullptr;
  long long* progress = nullptr;
  std::vector<ResolvedPit>* all = nullptr;
  Caches* caches = nullptr;
  ShiftMap* shiftMap = nullptr;
  std::list<PitImpl*>* cloned = nullptr;

  long long start = 0;
  long long padding = 0;
  long long dataStart = 0;
  o_file* output = nullptr;
  std::unique_ptr<o_file> wrapper;
  std::unique_ptr<Header::Manager> header;
  std::unique_ptr<Writer> writer;
  std::unique_ptr<Reader> reader;
  std::shared_ptr<Header::Item> newTree;
  unsigned long long backed = 0;
  unsigned long long unchanged = 0;
  Event event{false, false};
  // Source data offset → this attempt's copy; kept only when it succeeds.
  std::map<ComplexOffset, std::shared_ptr<Header::Item>> copied;
};

Common::Error CloneOp::ProcessResolvedPit(unsigned int index, ResolvedPit& resolved, long long& progress,
                                          std::vector<ResolvedPit>& all, Caches* caches, ShiftMap& shiftMap,
                                          std::list<PitImpl*>& cloned) {
  PitRun run;
  run.index = index;
  run.resolved = &resolved;
  run.progress = &progress;
  run.all = &all;
  run.caches = caches;
  run.shiftMap = &shiftMap;
  run.cloned = &cloned;
  Common::Error error = RunPit(run);
  if (error.Failed()) {
    // The writer goes before the encryptor it writes through.
    run.writer.reset();
    run.wrapper.reset();
    return error;
  }
  for (auto& [offset, item] : run.copied) m_copiedData[offset] = item;
  return Common::Error();
}

Common::Error CloneOp::RunPit(PitRun& run) {
  if (m_target.IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, m_target.GetError());
  run.start = m_writtenSize;
  run.output = &m_target;
  raccess_file* placed = nullptr;
  if (m_encrypt) {
    placed = dynamic_cast<raccess_file*>(&m_target);
    const Common::Error wrapped = Crypto::WrapForEncryption(run.output, m_keyBlob);
    if (wrapped.Failed()) return clone_cpp::CreateFailure(COMMON_LOCATION, wrapped);
    if (run.output != &m_target) run.wrapper.reset(run.output);
  }
  Common::Error error;
  run.header = clone_cpp::CreateNewHeader(*run.resolved->pit->GetHeader(), run.start, run.index, m_level,
                               m_encrypt ? &m_keyInformation : nullptr, error, run.cloned);
  if (error.Failed() || !run.header) return clone_cpp::CreateFailure(COMMON_LOCATION, error);
  if (m_encrypt) run.header->SetCryptoKey(m_keyBlob);
  Header::Title* title = run.header->GetTitle();
  if ((error = SetCurrentPitInfo(run.output, title->GetID(), run.header->GetParentPitID())).Failed())
    return clone_cpp::CreateFailure(COMMON_LOCATION, error);
  if ((error = WritePadding(run.output, run.start, run.padding)).Failed())
    return clone_cpp::CreateFailure(COMMON_LOCATION, error);
  title->SetDataOffsetFromStartOfPit(run.padding);
  run.dataStart = run.start + run.padding;
  run.writer = CreateAsyncWriter(run.output, nullptr, m_level, placed);
  if (!run.writer) return clone_cpp::CreateFailure(COMMON_LOCATION, Common::Error());
  run.reader = CreateReader(m_cache.get(), 0);
  if (!run.reader) return clone_cpp::CreateFailure(COMMON_LOCATION, Common::Error());
  run.newTree = run.header->GetTree(error);
  if (error.Failed() || !run.newTree) return clone_cpp::CreateFailure(COMMON_LOCATION, error);

  Header::DataBaseTreeHolder* store = run.resolved->tree->GetStore();
  if (!store) return clone_cpp::ReadFailure(COMMON_LOCATION, Damage(COMMON_LOCATION, "item tree", "the point has none"));
  Header::ItemIterator it = store->Begin();
  while (it.IsValid()) {
    std::shared_ptr<Header::Item> item = *it;
    if (!item) return clone_cpp::ReadFailure(COMMON_LOCATION, store->GetError());
    bool skipSubitems = false;
    if ((error = ProcessItem(run, item, skipSubitems)).Failed()) return error;
    if (skipSubitems) it.DoNextSkipSubitems();
    else ++it;
  }
  if (store->IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, store->GetError());
  title->SetBackupedDataSize(run.backed);
  title->SetUnchangedDataSize(run.unchanged);

  long long written = 0;
  run.reader.reset();
  error = CompleteProcessResolvedPit(std::move(run.writer), &m_target, m_encrypt, std::move(run.wrapper), *run.header,
                                     run.dataStart, m_level, m_restampTime, m_callback, written);
  if (error.Failed()) return clone_cpp::CloneDataFailed(COMMON_LOCATION, error);
  if (m_storage && (error = m_storage->Finish()).Failed()) return clone_cpp::CloneDataFailed(COMMON_LOCATION, error);
  m_writtenSize += run.padding + written;
  run.resolved->newPit = std::make_shared<PitImpl>(std::move(run.header), nullptr);
  return Common::Error();
}

Common::Error CloneOp::ProcessItem(PitRun& run, const std::shared_ptr<Header::Item>& item, bool& skipSubitems) {
  Slider* slider = GetContext();
  long long& progress = *run.progress;
  Common::Error error;
  if (item->GetStatus() == Header::kStatusRemoved || item->GetStatus() == Header::kStatusRemovedEarlier) {
    // Only the item itself is left out: a folder the walk no longer passed
    // through (the backup's top moved) is removed while items below it are
    // not, and every removed item below it is removed itself.
    progress += item->GetSizeOnDisk();
    slider->SetCurrentPos(progress);
    skipSubitems = false;
    return Common::Error();
  }
  Header::DataBaseTreeHolder* newStore = run.newTree->GetStore();
  const Common::WString& path = item->GetFullPath();
  const ComplexOffset offset(item->GetOffset(), item->GetUnpackedOffset());
  std::shared_ptr<Header::Item> copy = item->CloneSingleItem();
  copy->SetVisited(true);
  // Folders and links carry no data range of their own; only items with
  // data are tested against the point's extent.
  const bool hasData = !item->HasContentItem();
  if (hasData && !Inside(offset, run.resolved->range)) {
    if (offset > run.resolved->range.second || item->GetStatus() != Header::kStatusUnchanged)
      return WithCause(MakeError(COMMON_LOCATION, kArchiveCorrupted),
                       ItemDamage(path, offset > run.resolved->range.second
                                            ? "its data lies past the end of its point"
                                            : "its data lies outside its point, and it is no unchanged item"));
    // Unchanged: referenced where an earlier cloned point holds the very
    // data it stands for. A path alone could name an older version of the
    // file, when the point that holds this one was left out.
    auto found = m_copiedData.find(offset);
    if (found != m_copiedData.end()) {
      const Header::Item& earlier = *found->second;
      copy->SetStatus(Header::kStatusUnchanged);
      copy->SetOffset(earlier.GetOffset());
      copy->SetBackupedByBlocks(earlier.IsBackupedByBlocks());
      copy->SetDeduplicated(earlier.IsDeduplicated());
      if (!newStore->InsertItem(path, copy) || newStore->IsErrorPending())
        return clone_cpp::WriteFailure(COMMON_LOCATION, newStore->GetError());
      progress += copy->GetSizeOnDisk();
      run.unchanged += static_cast<unsigned long long>(copy->GetSizeOnDisk());
      slider->SetCurrentPos(progress);
      return Common::Error();
    }
    // Not cloned earlier: the data comes into this point.
  }
  if (!hasData) {
    progress += copy->GetSizeOnDisk();
    run.backed += static_cast<unsigned long long>(copy->GetSizeOnDisk());
    slider->SetCurrentPos(progress);
  } else {
    copy->SetStatus(Header::kStatusChanged);
    run.reader->Seek(offset);
    if (run.reader->IsErrorPending())
      return clone_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR, run.reader->GetError());
    const OffsetSetter setter(std::static_pointer_cast<OffsetReceiver>(copy), &run.event);
    if (!copy->IsBackupedByBlocks()) {
      error = RelocateItemData(copy, *run.reader, *run.writer, setter, progress, run.caches, run.backed, run.dataStart);
    } else {
      copy->SetOffset(run.dataStart);
      error = RelocateBlockItemData(copy, *run.reader, *run.writer, setter, progress, run.caches, run.backed,
                                    run.dataStart, *run.resolved, *run.all, *run.shiftMap, *run.writer);
    }
    if (error.Failed()) return clone_cpp::ItemFailed(COMMON_LOCATION, *item, error);
    if ((error = clone_cpp::WaitPlaced(run.event, *run.writer)).Failed()) return clone_cpp::ItemFailed(COMMON_LOCATION, *item, error);
    run.copied[offset] = copy->CloneSingleItem();
  }
  if (!newStore->InsertItem(path, copy) || newStore->IsErrorPending())
    return clone_cpp::WriteFailure(COMMON_LOCATION, newStore->GetError());
  return Common::Error();
}

void CloneOp::FinishItemProgress(const Header::Item& item, Writer& writer, long long& progress,
                                 unsigned long long& backed) {
  backed += static_cast<unsigned long long>(item.GetSizeOnDisk());
  progress += item.GetSizeOnDisk();
  Slider* slider = GetContext();
  slider->SetCurrentPos(progress);
  if (FileWriter* raw = writer.GetRawTarget()) slider->SetBytesSaved(raw->GetWriteCount());
}

Common::Error CloneOp::RelocateItemData(const std::shared_ptr<Header::Item>& item, Reader& reader, Writer& target,
                                        const OffsetSetter& setter, long long& progress, Caches* caches,
                                        unsigned long long& backed, long long dataStart) {
  std::unique_ptr<DataReader> dataReader;
  if (m_hashProcessor && item->IsDeduplicated()) {
    dataReader = CreateDataReaderForItem(m_cache.get(), item, m_hashProcessor, true);
    if (!dataReader) return MakeError(COMMON_LOCATION, kItemDataUnavailable);
    if (dataReader->IsErrorPending())
      return WithCause(MakeError(COMMON_LOCATION, kItemDataUnavailable), dataReader->GetError());
    item->SetDeduplicated(false);
  }
  Writer* writer = &target;
  std::unique_ptr<Writer> byBlocks;
  if (m_byBlocks) {
    std::list<ChunkData> none;
    byBlocks = CreateIncrementalForFileWriter(&target, none, dataStart, m_storage, m_allocator.get());
    if (!byBlocks) return clone_cpp::CreateFailure(COMMON_LOCATION, Common::Error());
    writer = byBlocks.get();
    item->SetBackupedByBlocks(true);
    if (m_storage) item->SetDeduplicated(true);
  }
  item->SetOffset(dataStart);
  const bool dedup = m_receiver && caches && item->GetSize() >= kDedupThreshold && !item->IsDeduplicated();

  char id = 0;
  const long long at = reader.GetPos().first;
  std::unique_ptr<ri_file> chunk(reader.NextChunk(id));
  if (!chunk || reader.IsErrorPending())
    return DamageAt(COMMON_LOCATION, reader, at, "chunk", clone_cpp::ChunkFound(nullptr, id, "an item's node start"),
                    reader.GetError());
  if (chunk->IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, chunk->GetError());
  if (id != ChunkId::kNodeStart)
    return DamageAt(COMMON_LOCATION, reader, at, "chunk", clone_cpp::ChunkFound(chunk.get(), id, "an item's node start"));
  bool setterUsed = false;
  bool fromDataReader = false;
  while (chunk && (static_cast<unsigned char>(id) <= 100 || (id == ChunkId::kNodeStart && !setterUsed) ||
                   id == ChunkId::kHash)) {
    if (chunk->IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, chunk->GetError());
    Common::Error emptyError;
    const bool dataChunk = id == 2 || id == 4;
    const bool empty = dedup && dataChunk ? IsRIFileEmpty(*chunk, emptyError) : false;
    if (dedup && dataChunk && static_cast<unsigned int>(item->GetFileType()) <= 0x7F && !empty) {
      long long total = 0;
      Common::Error error = id == 2 ? DedupChunkWinnt(*writer, std::move(chunk), m_receiver, *this, *caches, total)
                                    : DedupChunkData(*writer, std::move(chunk), m_receiver, *caches, total);
      if (error.Failed()) return clone_cpp::CloneDataFailed(COMMON_LOCATION, error);
      if (total != 0) item->SetDeduplicated(true);
    } else {
      if (emptyError.Failed()) return clone_cpp::ReadFailure(COMMON_LOCATION, emptyError);
      if (chunk->IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, chunk->GetError());
      std::unique_ptr<FileWriter> out;
      Common::Error error = writer->CreateChunk(out, id, setterUsed ? OffsetSetter() : setter);
      setterUsed = true;
      if (error.Failed() || !out) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
      if (out->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, out->GetError());
      if ((error = RelocateChunkData(out.get(), chunk.get(), *this)).Failed())
        return clone_cpp::ItemFailed(COMMON_LOCATION, *item, error);
      if ((error = out->Close()).Failed()) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
      out.reset();
      if (id == ChunkId::kNodeStart && dataReader) fromDataReader = true;
    }
    chunk.reset();
    file_backup_reader& next = fromDataReader ? static_cast<file_backup_reader&>(*dataReader) : reader;
    chunk.reset(next.NextChunk(id));
    if (!chunk) {
      // The end of the data reader's chunks ends the item; a reader that
      // failed fails it.
      Common::Error failed = next.GetError();
      if (failed.Failed() && !failed.Contains(File::kEof)) return clone_cpp::ReadFailure(COMMON_LOCATION, failed);
    }
  }
  chunk.reset();
  reader.ClearError();
  FinishItemProgress(*item, target, progress, backed);
  if (byBlocks) {
    Common::Error error = byBlocks->Close();
    if (error.IsSuccess()) error = byBlocks->Flush(true);
    if (error.Failed()) return clone_cpp::ItemFailed(COMMON_LOCATION, *item, error);
  }
  return Common::Error();
}

Common::Error CloneOp::RelocateBlockItemData(const std::shared_ptr<Header::Item>& item, Reader& reader,
                                             Writer& writer, const OffsetSetter& setter, long long& progress,
                                             Caches*, unsigned long long& backed, long long dataStart,
                                             ResolvedPit& resolved, std::vector<ResolvedPit>& all,
                                             ShiftMap& shiftMap, Writer& placing) {
  std::list<clone_cpp::ItemChunk> chunks;
  Common::Error error = clone_cpp::GatherBlockItem(reader, chunks);
  if (error.Failed()) return error;
  const bool wasDeduplicated = item->IsDeduplicated();
  if (m_hashProcessor) item->SetDeduplicated(false);
  if (m_storage) {
    if (m_receiver) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
    item->SetDeduplicated(true);
  } else if (m_receiver) {
    item->SetDeduplicated(true);
  }
  bool wrote = false;
  for (clone_cpp::ItemChunk& entry : chunks) {
    if (!entry.list) continue;
    for (auto& [name, stream] : entry.data.streams) {
      for (auto& [at, block] : stream.blocks) {
        if (block.hash.algorithm == static_cast<Crypto::HashAlgorithm>(kZeroBlockAlgorithm)) continue;
        if (!wasDeduplicated) {
          const long long old = block.position;
          const ComplexOffset where(old, 0);
          const ResolvedPit* owner = nullptr;
          for (const ResolvedPit& candidate : all)
            if (Inside(where, candidate.range)) {
              owner = &candidate;
              break;
            }
          if (owner && owner != &resolved) {
            if (m_storage) {
              block.position = 0;
            } else if ((error = shiftMap.Search(old, block.position)).Failed()) {
              return error;
            }
            continue;
          }
          if ((error = RelocateBlockDataChunk(item, reader, writer, dataStart, old, block, shiftMap)).Failed())
            return error;
          wrote = true;
        } else if (m_hashProcessor) {
          if ((error = WriteBlockDataChunkByHash(item, dataStart, writer, block)).Failed()) return error;
          wrote = true;
        }
      }
    }
  }
  if (wrote && !m_storage) {
    // Every block position set above is final once the signal is placed.
    long long signal = 0;
    Event placed(false, false);
    if (!WriteSignalChunk(&writer, ChunkId::kSignal, OffsetSetter(&signal, &placed), error)) return error;
    if ((error = clone_cpp::WaitPlaced(placed, placing)).Failed()) return error;
  }
  if (!WriteSignalChunk(&writer, ChunkId::kNodeStart, setter, error)) return error;
  for (clone_cpp::ItemChunk& entry : chunks) {
    const bool ok = entry.list ? WriteChunkWithBlocks(&writer, entry.data, nullptr, error)
                               : WriteSimpleCachedChunk(&writer, entry.data, nullptr, error);
    if (!ok) return error;
  }
  FinishItemProgress(*item, writer, progress, backed);
  return Common::Error();
}

Common::Error CloneOp::RelocateBlockDataChunk(const std::shared_ptr<Header::Item>& item, Reader& reader,
                                              Writer& writer, long long dataStart, long long old, BlockInfo& block,
                                              ShiftMap& shiftMap) {
  reader.Seek(ComplexOffset(old, 0));
  char id = 0;
  std::unique_ptr<ri_file> content(reader.NextChunk(id));
  if (!content || reader.IsErrorPending())
    return DamageAt(COMMON_LOCATION, reader, old, "chunk", clone_cpp::ChunkFound(nullptr, id, "a block of the item"),
                    reader.GetError());
  if (content->IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, content->GetError());
  if (id != ChunkId::kBlockData && id != ChunkId::kSignal)
    return DamageAt(COMMON_LOCATION, reader, old, "chunk", clone_cpp::ChunkFound(content.get(), id, "a block of the item"));
  if (m_storage) return RelocateBlockDataChunkWithDedup(*content, block);
  block.position = dataStart;
  std::unique_ptr<FileWriter> out;
  Common::Error error = writer.CreateChunk(out, id, OffsetSetter(&block.position, &shiftMap, old, nullptr));
  if (error.Failed() || !out) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  if (out->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, out->GetError());
  if ((error = RelocateChunkData(out.get(), content.get(), *this)).Failed())
    return clone_cpp::ItemFailed(COMMON_LOCATION, *item, error);
  if ((error = out->Close()).Failed()) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error CloneOp::WriteBlockDataChunkByHash(const std::shared_ptr<Header::Item>& item, long long offset,
                                                 Writer& writer, BlockInfo& block) {
  Common::Error error;
  std::shared_ptr<RaderidaVedavid::Item> stored = m_hashProcessor->GetItemByHash(block.hash, error);
  if (error.Failed() || !stored || stored->data.Empty()) return clone_cpp::ReadFailure(COMMON_LOCATION, error);
  if (m_storage) {
    RaderidaVedavid::ItemList list{stored};
    return m_storage->Put(list);
  }
  SizedByteArray unpacked(m_allocator.get());
  const SizedByteArray* bytes = &stored->data;
  {
    Common::ScopedLock<Mutex> guard(stored->unpackLock);
    if (stored->flag != 0) {
      m_decompressor.Reset();
      if ((error = m_decompressor.DecompressBlock(stored->data, unpacked)).Failed())
        return clone_cpp::ReadFailure(COMMON_LOCATION, error);
      bytes = &unpacked;
    }
  }
  buf_ifile<unsigned char> memory(bytes->Data(), static_cast<long long>(bytes->Size()));
  block.position = offset;
  std::unique_ptr<FileWriter> out;
  error = writer.CreateChunk(out, ChunkId::kBlockData, OffsetSetter(&block.position, nullptr));
  if (error.Failed() || !out) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  if (out->IsErrorPending()) return clone_cpp::WriteFailure(COMMON_LOCATION, out->GetError());
  if ((error = RelocateChunkData(out.get(), &memory, *this)).Failed())
    return clone_cpp::ItemFailed(COMMON_LOCATION, *item, error);
  if ((error = out->Close()).Failed()) return clone_cpp::WriteFailure(COMMON_LOCATION, error);
  return Common::Error();
}

Common::Error CloneOp::RelocateBlockDataChunkWithDedup(ri_file& chunk, BlockInfo& block) {
  const long long size = chunk.Size();
  if (chunk.IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, chunk.GetError());
  // The size comes from the archive; no stored block holds more than a
  // block, as the readers and the store's decompressor already insist.
  if (size < 0 || size > static_cast<long long>(kBlockSize))
    return Damage(COMMON_LOCATION, "block chunk",
                  std::to_string(size) + " bytes, more than the " + std::to_string(kBlockSize) + " of a block");
  auto stored = std::make_shared<RaderidaVedavid::Item>();
  stored->data = SizedByteArray(m_allocator.get());
  stored->data.Reserve(AlignUp<std::size_t>(static_cast<std::size_t>(size), 8));
  stored->data.Resize(static_cast<std::size_t>(size));
  chunk.Seek(0);
  unsigned long done = 0;
  if (size > 0) chunk.Read(stored->data.Data(), static_cast<unsigned long>(size), done);
  if (chunk.IsErrorPending()) return clone_cpp::ReadFailure(COMMON_LOCATION, chunk.GetError());
  if (static_cast<long long>(done) != size)
    return clone_cpp::ReadFailure(COMMON_LOCATION,
                                  Damage(COMMON_LOCATION, "block chunk",
                                         std::to_string(done) + " of its " + std::to_string(size) + " bytes read"));
  Crypto::Hash hash;
  Common::Error error = CalculateHash(stored->data, hash);
  if (error.Failed()) return error;
  block.hash = hash;
  block.position = 0;
  stored->hash = hash;
  stored->flag = 0;
  stored->size = size;
  RaderidaVedavid::ItemList list{stored};
  return m_storage->Put(list);
}

std::unique_ptr<Activity> CreateCloneOperation(Depository& depository, ri_file& source, o_file& target,
                                               CompressionLevel level, const std::vector<unsigned char>* sourceKey,
                                               const Crypto::EncryptionParameters& encryption,
                                               const std::vector<unsigned int>& pits, Common::Error& error,
                                               BackupCallback* callback, ItemDedupReceiver* receiver,
                                               bool restampTime, HashToDataProcessor* hashProcessor,
                                               long long sizeLimit, bool byBlocks,
                                               RaderidaVedavid::StorageWriter* storage) {
  error = Common::Error();
  return std::make_unique<CloneOp>(depository, source, target, level, sourceKey, encryption, pits, callback, receiver,
                                   restampTime, hashProcessor, sizeLimit, byBlocks, storage);
}

}  // namespace Archive
