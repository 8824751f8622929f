#include "archive/verifier.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "archive/block_reader.h"
#include "archive/errors.h"
#include "archive/facade.h"
#include "archive/hash_item_cache.h"
#include "archive/header_manager.h"
#include "archive/layout.h"
#include "archive/read_cache.h"
#include "archive/reader.h"
#include "backup/crypt/crypt_ioctl.h"
#include "backup/crypt/file_crypt.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace verifier_cpp { namespace {


// A read that failed at archive byte `at` fails the check as damage there,
// the failure as its cause.
Common::Error Unreadable(unsigned long long location, ri_file& file, long long at, const Common::Error& cause) {
  return DamageAt(location, file, at, "archive", "it could not be read", cause);
}
Common::Error ReadFailed(unsigned long long location, const Common::Error& cause) {
  if (cause.IsSuccess()) return Common::Error(location, File::kReadError, TEXT_FILE_READ_ERROR);
  return WrapError(location, File::kReadError, TEXT_FILE_READ_ERROR, cause);
}
Common::Error Canceled(unsigned long long location) {
  return Common::Error(location, File::kCanceled, TEXT_FILE_CANCELED);
}
Common::Error InvalidUsage(unsigned long long location, const Common::Error& cause) {
  if (cause.IsSuccess()) return Common::Error(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  return WrapError(location, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE, cause);
}

bool Selected(const std::vector<unsigned int>& pits, unsigned int number) {
  return pits.empty() || std::find(pits.begin(), pits.end(), number) != pits.end();
}

// The point's title, or an error for a point that cannot be had.
Common::Error GetTitle(const EssenceImpl& essence, unsigned int number, const Header::Title*& title) {
  title = nullptr;
  const PitImpl* pit = nullptr;
  Common::Error error = essence.GetPitImpl(number, pit);
  if (error.Failed()) return error;
  if (!pit || !pit->GetHeader() || !pit->GetHeader()->GetTitle())
    return Damage(COMMON_LOCATION, "title", DamageReason("point %u has none", number + 1));
  title = pit->GetHeader()->GetTitle();
  return Common::Error();
}

// Where point `number` ends: the next point's start, or the file's end for
// the newest.
Common::Error PitEnd(const EssenceImpl& essence, unsigned int number, unsigned int count, long long size,
                     long long& end) {
  end = size;
  if (number + 1 >= count) return Common::Error();
  const Header::Title* next = nullptr;
  Common::Error error = GetTitle(essence, number + 1, next);
  if (error.Failed()) return error;
  end = next->GetOffset();
  return Common::Error();
}

// A point's 12-byte tail must end with the signature and name the header
// position its title gives, inside the point, or the chain of points the
// depository walks from the end is broken.
Common::Error CheckTail(ri_file& file, const unsigned char (&bytes)[Tail::kSize], const Header::Title& title,
                        long long tailAt) {
  const Tail tail = Tail::DecodeFrom(bytes);
  if (!tail.IsValid())
    return DamageAt(COMMON_LOCATION, file, tailAt, "tail",
                    DamageReason("signature 0x%08x, expected 0x%08x", tail.signature, Signature::kValue));
  const unsigned long long header = tail.headerOffset;
  const long long pitStart = title.GetOffset();
  if (pitStart < 0 || header < static_cast<unsigned long long>(pitStart) ||
      header >= static_cast<unsigned long long>(tailAt) ||
      header != static_cast<unsigned long long>(title.GetHeaderOffset()))
    return DamageAt(COMMON_LOCATION, file, tailAt, "tail",
                    DamageReason("it names the header at archive byte %llu, the title of point %u the one at %lld in a "
                            "point from byte %lld",
                            header, title.GetNumber() + 1, title.GetHeaderOffset(), pitStart));
  return Common::Error();
}

// Copies `size` bytes at `position` out of the cache.
bool ReadCached(CachedFile& cache, long long position, unsigned char* out, std::size_t size) {
  while (size > 0) {
    unsigned long available = 0;
    const unsigned char* p = cache.Read(position, available);
    if (!p || available == 0) return false;
    const std::size_t take = std::min<std::size_t>(size, available);
    std::memcpy(out, p, take);
    out += take;
    size -= take;
    position += static_cast<long long>(take);
  }
  return true;
}

// Reads `chunk` to its end in reads of the buffer's size. An error other
// than the end of the chunk comes back as `failure` with it as cause.
template <class Report>
Common::Error ReadToEnd(ri_file& chunk, std::vector<unsigned char>& buffer, unsigned int failure,
                        const unsigned short* failureText, const Activity& activity, Report report) {
  for (;;) {
    chunk.Read(buffer.data(), static_cast<unsigned long>(buffer.size()));
    report();
    if (chunk.IsErrorPending()) {
      Common::Error error = chunk.GetError();
      if (error.Contains(File::kEof)) return Common::Error();
      return WrapError(COMMON_LOCATION, failure, failureText, error);
    }
    if (activity.IsCanceled()) return Canceled(COMMON_LOCATION);
  }
}

} }  // namespace verifier_cpp

// ---------------------------------------------------------------------------
// VerifySlider

VerifySlider::VerifySlider(Progress* sink, std::atomic<long long>& total, const EssenceImpl& archive,
                           const std::vector<unsigned int>& pits)
    : Slider(nullptr, sink, total) {
  if (pits.empty()) return;
  unsigned int count = 0;
  if (archive.GetPitNumber(&count).Failed()) return;
  std::vector<long long> starts;
  for (unsigned int i = 0; i < count; ++i) {
    const Header::Title* title = nullptr;
    if (verifier_cpp::GetTitle(archive, i, title).Failed()) break;
    starts.push_back(title->GetOffset());
  }
  Exclude(total, starts, pits, starts.size() == count);
}

VerifySlider::VerifySlider(Progress* sink, std::atomic<long long>& total, const std::vector<long long>& pitStarts,
                           const std::vector<unsigned int>& pits)
    : Slider(nullptr, sink, total) {
  if (!pits.empty()) Exclude(total, pitStarts, pits, true);
}

void VerifySlider::Exclude(std::atomic<long long>& total, const std::vector<long long>& pitStarts,
                           const std::vector<unsigned int>& pits, bool complete) {
  const long long size = total;
  long long remaining = size;
  for (std::size_t i = 0; i < pitStarts.size(); ++i) {
    // Without the next point's start a point's length is unknown: the
    // list ends before it.
    if (!complete && i + 1 == pitStarts.size()) break;
    if (verifier_cpp::Selected(pits, static_cast<unsigned int>(i))) continue;
    const long long start = pitStarts[i];
    const long long end = i + 1 < pitStarts.size() ? pitStarts[i + 1] : size;
    const long long length = end > start ? end - start : 0;
    remaining -= length;
    m_excluded.emplace_back(start, length);
  }
  total = remaining;
}

void VerifySlider::SetCurrentPos(long long pos) {
  long long adjusted = pos;
  for (const Range& range : m_excluded) {
    if (pos <= range.first) break;
    if (range.first + range.second < pos)
      adjusted -= range.second;
    else
      adjusted -= pos - range.first;
  }
  Slider::SetCurrentPos(adjusted);
}

// ---------------------------------------------------------------------------
// ArchiveVerifier

ArchiveVerifier::ArchiveVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                                 const std::vector<unsigned int>& pits)
    : m_essence(essence), m_file(file), m_pits(pits), m_progress(progress) {}

Common::Error ArchiveVerifier::Start(long long& size) {
  m_file.Seek(0);
  size = m_file.Size();
  m_total = size;
  SetContext(std::make_unique<VerifySlider>(m_progress, m_total, m_essence, m_pits));
  if (m_file.IsErrorPending()) return verifier_cpp::Unreadable(COMMON_LOCATION, m_file, 0, m_file.GetError());
  if (size <= static_cast<long long>(Signature::Size()))
    return DamageAt(COMMON_LOCATION, m_file, 0, "archive", DamageReason("%lld bytes, too short for a signature", size));
  return Common::Error();
}

// ---------------------------------------------------------------------------
// NonEncryptedArchiveVerifier

NonEncryptedArchiveVerifier::NonEncryptedArchiveVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                                                         const std::vector<unsigned int>& pits,
                                                         std::unique_ptr<RaderidaVedavid::HashChecker> checker)
    : ArchiveVerifier(essence, file, progress, pits), m_checker(std::move(checker)) {}

NonEncryptedArchiveVerifier::~NonEncryptedArchiveVerifier() = default;

Common::Error NonEncryptedArchiveVerifier::VerifyHashes(const std::vector<Crypto::Hash>& hashes) {
  std::vector<bool> present;
  Common::Error error;
  try {
    error = m_checker ? m_checker->CheckHashes(hashes, present)
                      : Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  } catch (const Common::Error& thrown) {
    error = thrown.Failed() ? thrown : Damage(COMMON_LOCATION, "block store", "its check of the blocks failed");
  }
  if (error.Failed()) return Damage(COMMON_LOCATION, "block store", "its check of the blocks failed", error);
  // An answer that leaves hashes out vouches for none of them.
  if (present.size() != hashes.size())
    return Damage(COMMON_LOCATION, "block store",
                  DamageReason("it answered for %zu of %zu blocks", present.size(), hashes.size()));
  for (std::size_t i = 0; i < present.size(); ++i)
    if (!present[i])
      return Damage(COMMON_LOCATION, "block store",
                    DamageReason("it lacks block %zu of a batch of %zu the archive names", i + 1, hashes.size()));
  return Common::Error();
}

Common::Error NonEncryptedArchiveVerifier::CheckBlockPositions(const ChunkData& data, long long listAt) {
  for (const auto& stream : data.streams)
    for (const auto& block : stream.second.blocks)
      if (block.second.position >= listAt)
        return Damage(COMMON_LOCATION, "block list",
                      DamageReason("a block at archive byte %lld, not before the list at %lld",
                                            block.second.position, listAt));
  return Common::Error();
}

Common::Error NonEncryptedArchiveVerifier::VerifyHashesFromMap(const ChunkData& data) {
  std::vector<Crypto::Hash> batch;
  batch.reserve(kHashBatch);
  for (const auto& stream : data.streams) {
    for (const auto& block : stream.second.blocks) {
      batch.push_back(block.second.hash);
      if (batch.size() == kHashBatch) {
        Common::Error error = VerifyHashes(batch);
        if (error.Failed()) return error;
        batch.clear();
      }
    }
  }
  if (batch.empty()) return Common::Error();
  return VerifyHashes(batch);
}

Common::Error NonEncryptedArchiveVerifier::Execute() {
  long long size = 0;
  if (Common::Error failure = Start(size); failure.Failed()) return failure;
  VerifySlider& slider = *GetContext();

  // The newest point's tail ends the file; a file that ends otherwise was
  // cut or overwritten, whether or not the read of it failed.
  const Signature signature(&m_file);
  if (m_file.IsErrorPending())
    return verifier_cpp::Unreadable(COMMON_LOCATION, m_file, size - static_cast<long long>(Signature::Size()),
                                    m_file.GetError());
  if (!signature.IsValid())
    return DamageAt(COMMON_LOCATION, m_file, size - static_cast<long long>(Signature::Size()), "signature",
                    DamageReason("0x%08x, expected 0x%08x: the archive was cut or overwritten", signature.Value(),
                                          Signature::kValue));

  unsigned int count = 0;
  Common::Error error = m_essence.GetPitNumber(&count);
  if (error.Failed()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);

  std::vector<unsigned char> buffer(kBufferSize, 0);
  CachedFile cache(&m_file, nullptr);
  std::unique_ptr<Reader> reader = cache.OpenStream(ComplexOffset(m_file.SeekRel(0), 0));
  if (!reader) return verifier_cpp::Unreadable(COMMON_LOCATION, m_file, m_file.SeekRel(0), cache.GetError());
  // Inside a chunk the reader stands past what was inflated, up to the end
  // of a cache block; what is shown never moves back.
  long long shown = 0;
  auto report = [&] {
    shown = std::max(shown, reader->GetPos().first);
    slider.SetCurrentPos(shown);
  };

  for (unsigned int i = 0;; ++i) {
    if (reader->GetPos().first >= size) return Common::Error();
    // A chain of points longer than the archive counts is damage: every
    // point is counted by the depository from the tails.
    if (i >= count)
      return DamageAt(COMMON_LOCATION, m_file, reader->GetPos().first, "point",
                      DamageReason("a point after the last of the %u the tails count", count));
    const Header::Title* title = nullptr;
    if (!verifier_cpp::Selected(m_pits, i)) {
      if (i + 1 >= count) return Common::Error();
      error = verifier_cpp::GetTitle(m_essence, i + 1, title);
      if (error.Failed()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);
      reader->Seek(ComplexOffset(title->GetOffset() + title->GetDataOffsetFromStartOfPit(), 0));
      report();
      continue;
    }
    error = verifier_cpp::GetTitle(m_essence, i, title);
    if (error.Failed()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);
    // A medium that aligns points writes padding before a point's data,
    // which its title steps over; read as chunks it would be damage.
    const long long dataStart = title->GetOffset() + title->GetDataOffsetFromStartOfPit();
    const long long at = reader->GetPos().first;
    if (at >= title->GetOffset() && at < dataStart) reader->Seek(ComplexOffset(dataStart, 0));

    std::vector<Crypto::Hash> batch;
    batch.reserve(kHashBatch);
    for (char id = 0; id != ChunkId::kArchiveHeader && id != ChunkId::kHeaderEnd;) {
      if (IsCanceled()) return verifier_cpp::Canceled(COMMON_LOCATION);
      const long long chunkAt = reader->GetPos().first;
      std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
      if (chunk && id == ChunkId::kHash) {
        if (!m_checker) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
        Crypto::Hash hash;
        error = ReadHashChunk(chunk.get(), &hash);
        if (error.Failed())
          return DamageAt(COMMON_LOCATION, m_file, chunkAt, "chunk", "its hash does not read", error);
        batch.push_back(std::move(hash));
        if (batch.size() == kHashBatch) {
          error = VerifyHashes(batch);
          if (error.Failed()) return error;
          batch.clear();
        }
        continue;
      }
      if (chunk && id == ChunkId::kBlockList && !chunk->IsErrorPending()) {
        // A list is read as the restore reads it, so one whose counts,
        // sizes or digests no restore could use is damage here too. Its
        // blocks were placed before it; in a store they are asked for. The
        // tail is read below like any chunk's content, which checks it.
        ChunkData data;
        error = ReadBlockMapChunk(chunk.get(), data, true);
        if (error.IsSuccess()) error = m_checker ? VerifyHashesFromMap(data) : CheckBlockPositions(data, chunkAt);
        if (error.Failed()) {
          reader.reset();
          return DamageAt(COMMON_LOCATION, m_file, chunkAt, "block list", "it fails its check",
                                          error);
        }
      }
      if (!chunk) {
        Common::Error cause = reader->GetError();
        if (cause.IsSuccess()) cause = cache.GetError();
        return DamageAt(COMMON_LOCATION, m_file, chunkAt, "chunk", "no chunk starts there", cause);
      }
      if (chunk->IsErrorPending())
        return DamageAt(COMMON_LOCATION, m_file, chunkAt, "chunk", "its header does not read",
                                        chunk->GetError());
      error = verifier_cpp::ReadToEnd(*chunk, buffer, File::kSeekError, TEXT_FILE_SEEK_ERROR, *this, report);
      if (error.Failed()) {
        // Closing the chunk would inflate the rest of it to find its end.
        reader.reset();
        return error;
      }
    }
    if (!batch.empty()) {
      error = VerifyHashes(batch);
      if (error.Failed()) return error;
    }

    const long long tailAt = reader->GetPos().first;
    if (m_file.IsErrorPending()) return verifier_cpp::Unreadable(COMMON_LOCATION, m_file, tailAt, m_file.GetError());
    if (size < tailAt + static_cast<long long>(Tail::kSize))
      return DamageAt(COMMON_LOCATION, m_file, tailAt, "tail",
                      DamageReason("the archive ends %lld bytes after the point's last chunk, before its tail",
                                            size - tailAt));
    unsigned char tail[Tail::kSize] = {};
    if (!verifier_cpp::ReadCached(cache, tailAt, tail, sizeof tail))
      return verifier_cpp::Unreadable(COMMON_LOCATION, m_file, tailAt, cache.GetError());
    error = verifier_cpp::CheckTail(m_file, tail, *title, tailAt);
    if (error.Failed()) return error;
    reader->Seek(ComplexOffset(tailAt + static_cast<long long>(Tail::kSize), 0));

    if (reader->GetPos().first < size) {
      // A volume or tape reader moves to where the next point begins; a
      // plain file does not know the request.
      ioctl_argument request{::kIoctlStartNextFile};
      m_file.IOCTL(request);
      error = m_file.GetError();
      if (error.IsSuccess())
        reader->Seek(ComplexOffset(m_file.SeekRel(0), 0));
      else if (!error.Contains(File::kUnsupported))
        return verifier_cpp::InvalidUsage(COMMON_LOCATION, error);
    }
    report();
  }
}

// ---------------------------------------------------------------------------
// EncryptedArchiveVerifier

EncryptedArchiveVerifier::EncryptedArchiveVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                                                   const std::vector<unsigned int>& pits)
    : ArchiveVerifier(essence, file, progress, pits) {}

EncryptedArchiveVerifier::~EncryptedArchiveVerifier() = default;

Common::Error EncryptedArchiveVerifier::Execute() {
  long long size = 0;
  if (Common::Error failure = Start(size); failure.Failed()) return failure;
  VerifySlider& slider = *GetContext();

  unsigned int count = 0;
  Common::Error error = m_essence.GetPitNumber(&count);
  if (error.Failed()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);
  if (count == 0) return DamageAt(COMMON_LOCATION, m_file, size - static_cast<long long>(Tail::kSize), "tail", "it leads to no point");
  const PitImpl* newest = nullptr;
  error = m_essence.GetPitImpl(count - 1, newest);
  if (error.Failed() || !newest || !newest->GetHeader()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);
  const std::vector<unsigned char> key = newest->GetHeader()->GetCryptoKey();
  std::vector<unsigned char> buffer(kBufferSize, 0);
  long long shown = 0;

  for (unsigned int i = 0; i < count; ++i) {
    if (!verifier_cpp::Selected(m_pits, i)) continue;
    const Header::Title* title = nullptr;
    error = verifier_cpp::GetTitle(m_essence, i, title);
    if (error.Failed()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);
    long long pitEnd = size;
    error = verifier_cpp::PitEnd(m_essence, i, count, size, pitEnd);
    if (error.Failed()) return verifier_cpp::ReadFailed(COMMON_LOCATION, error);

    {
      ri_file* decrypting = &m_file;
      error = Crypto::WrapForDecryption(decrypting, key);
      std::unique_ptr<ri_file> wrapper(decrypting != &m_file ? decrypting : nullptr);
      if (error.Failed()) return verifier_cpp::InvalidUsage(COMMON_LOCATION, error);
      CachedFile cache(decrypting, nullptr);
      if (cache.IsErrorPending()) return verifier_cpp::InvalidUsage(COMMON_LOCATION, cache.GetError());
      const long long data = title->GetOffset() + title->GetDataOffsetFromStartOfPit();
      m_file.Seek(data);
      std::unique_ptr<Reader> reader = cache.OpenStream(ComplexOffset(data, 0));
      if (!reader) return verifier_cpp::InvalidUsage(COMMON_LOCATION, cache.GetError());
      auto report = [&] {
        shown = std::max(shown, reader->GetPos().first);
        slider.SetCurrentPos(shown);
      };

      // The data up to the first tree marker, then the tree from its own
      // offset up to the second.
      for (int phase = 0; phase < 2; ++phase) {
        if (phase == 1) reader->Seek(ComplexOffset(title->GetTreeOffset(), 0));
        bool first = true;
        for (char id = 0; id != ChunkId::kTreeMarker; first = false) {
          std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
          const long long chunkAt = reader->GetPos().first;
          if (!chunk) {
            Common::Error cause = reader->GetError();
            if (cause.IsSuccess()) cause = cache.GetError();
            return DamageAt(COMMON_LOCATION, m_file, chunkAt, "chunk", "no chunk starts there", cause);
          }
          if (chunk->IsErrorPending()) {
            if (phase == 0)
              return DamageAt(COMMON_LOCATION, m_file, chunkAt, "chunk", "its header does not read",
                                              chunk->GetError());
            return verifier_cpp::ReadFailed(COMMON_LOCATION, chunk->GetError());
          }
          if (IsCanceled()) return verifier_cpp::Canceled(COMMON_LOCATION);
          if (phase == 1 && first && id != ChunkId::kItemTree)
            return DamageAt(COMMON_LOCATION, m_file, chunkAt, "chunk",
                            DamageReason("id 0x%02x where the title places the item tree",
                                                  static_cast<unsigned char>(id)));
          error = verifier_cpp::ReadToEnd(*chunk, buffer, File::kReadError, TEXT_FILE_READ_ERROR, *this, report);
          if (error.Failed()) {
            reader.reset();
            return error;
          }
        }
      }
    }

    // The tail lies outside the encrypted part.
    const long long tailAt = pitEnd - static_cast<long long>(Tail::kSize);
    if (tailAt < title->GetOffset())
      return DamageAt(COMMON_LOCATION, m_file, title->GetOffset(), "point",
                      DamageReason("it ends at archive byte %lld, before its tail's room", pitEnd));
    unsigned char tail[Tail::kSize] = {};
    m_file.Seek(tailAt);
    m_file.Read(tail, sizeof tail);
    if (m_file.IsErrorPending()) return verifier_cpp::Unreadable(COMMON_LOCATION, m_file, tailAt, m_file.GetError());
    error = verifier_cpp::CheckTail(m_file, tail, *title, tailAt);
    if (error.Failed()) return error;
  }
  slider.SetCurrentPos(size);
  return Common::Error();
}

// ---------------------------------------------------------------------------

std::unique_ptr<Activity> GetVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                                      const std::vector<unsigned int>& pits, Common::Error& error,
                                      std::unique_ptr<RaderidaVedavid::HashChecker> checker) {
  error = Common::Error();
  if (file.IsErrorPending()) {
    error = WithCause(Damage(COMMON_LOCATION, "archive", "it could not be read"), file.GetError());
    return nullptr;
  }
  if (!essence.IsValid()) {
    error = Damage(COMMON_LOCATION, "archive", "its points could not be read");
    return nullptr;
  }
  if (essence.IsEncrypted()) {
    error = Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
    return nullptr;
  }
  if (essence.HasKeyInformation()) return std::make_unique<EncryptedArchiveVerifier>(essence, file, progress, pits);
  return std::make_unique<NonEncryptedArchiveVerifier>(essence, file, progress, pits, std::move(checker));
}

}  // namespace Archive
