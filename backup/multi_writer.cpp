#include "backup/multi_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "common/random.h"
#include "common/sync.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace backupmedia {

namespace multi_writer_cpp { namespace {

Common::Error MakeError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

unsigned int CacheSizeFor(ExtendedFileSpace* space, long long chunk) {
  const unsigned long long size = static_cast<unsigned long long>(space->GetSectorSize()) + 31 +
                                  static_cast<unsigned long long>(std::max(0ll, chunk));
  return static_cast<unsigned int>(std::min<unsigned long long>(size, 0xF0000000ull));
}

long long RoundUp(long long value, unsigned int sector) {
  const long long s = sector;
  return (value + s - 1) / s * s;
}

} }  // namespace multi_writer_cpp

MultiFileArchiveWriter::MultiFileArchiveWriter(ExtendedFileSpace* space,
                                               const unsigned short* baseName,
                                               ArchiveCallback* callback, bool firstVolumeFlag,
                                               long long chunkSize,
                                               const ArchiveCache::Options& cacheOptions)
    : ArchiveNameGenerator(baseName),
      m_space(space),
      m_callback(callback),
      m_sectorSize(std::max(1u, space->GetSectorSize())),
      m_chunkSize(chunkSize),
      m_cacheLimit(chunkSize),
      m_cache(multi_writer_cpp::CacheSizeFor(space, chunkSize), cacheOptions),
      m_skipNextMediumRequest(firstVolumeFlag) {
  m_archiveId = RandomNonZero<unsigned long long>();
  if (!GetName(0) || m_cache.Capacity() == 0)
    SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
}

MultiFileArchiveWriter::~MultiFileArchiveWriter() {
  // Whatever was not completed by a successful Flush is discarded.
  if (m_volume) {
    m_space->Close(m_volume);
    m_volume = nullptr;
    m_space->Remove(GetName(m_volumeIndex));
    m_space->ClearError();
  }
  for (const Common::WString& path : m_closedPaths) {
    const unsigned short* name = path.c_str();
    m_space->OpenDirOfFile(name);
    if (!m_space->IsErrorPending()) m_space->Remove(name);
    m_space->ClearError();
  }
  if (m_sessionOpen) m_space->Finalize();
  if (m_ejectRequested) m_space->Eject();
  m_callback.reset();
  m_space.reset();
}

long long MultiFileArchiveWriter::GetCacheSizeToRemove(long long written, long long) {
  return written;
}

unsigned int MultiFileArchiveWriter::CacheFree() const {
  const long long room = m_cacheLimit - static_cast<long long>(m_cache.HeldSize());
  if (room <= 0) return 0;
  return static_cast<unsigned int>(std::min({room, m_chunkSize, 0xFFFFFFFFll}));
}

const BackupVolumeLink* MultiFileArchiveWriter::LinkOfPath(const Common::WString& path) const {
  auto it = m_closedPathLinks.find(path);
  return it == m_closedPathLinks.end() || it->second >= m_links.size() ? nullptr : &m_links[it->second];
}

void MultiFileArchiveWriter::SetLastVolumeSize(long long size) {
  if (!m_links.empty()) m_links.back().dataSize = static_cast<unsigned long long>(std::max(0ll, size));
}

bool MultiFileArchiveWriter::BuildHeader() {
  if (m_header) return true;
  m_header.reset(new (std::nothrow) TBVHWrapper(m_archiveId, m_closedCount + 1, 0));
  if (!m_header) {
    SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
    return false;
  }
  m_header->CalculateChecksum();
  return true;
}

void MultiFileArchiveWriter::Write(const void* buffer, unsigned long length,
                                   unsigned long& written) {
  written = 0;
  if (IsErrorPending()) return;
  if (m_finalVolumeSize != kUnlimitedSize) {
    SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kUnsupported));
    return;
  }
  const unsigned char* data = static_cast<const unsigned char*>(buffer);
  // The failure of a volume begun early for the last call's large write is
  // told with the next request for that volume, as if the cache had filled.
  Common::Error pending = m_earlyPending;
  m_earlyPending = Common::Error();
  bool pendingFromEarly = pending.Failed();
  const bool large = length >= kDirectWriteMinimum;
  while (length > 0) {
    if (large && static_cast<long long>(length) >= m_sectorSize && DirectWritesPossible()) {
      const long long unwritten = static_cast<long long>(m_cache.EndPosition()) - m_flushedPosition;
      if (CanWriteDirect()) m_earlyBeginRefused = false;
      if (CanWriteDirect() && unwritten == 0 && m_cache.HeldSize() == 0 && IsAligned(data)) {
        unsigned long taken = 0;
        const bool goOn = WriteDirect(data, length, taken);
        data += taken;
        written += taken;
        length -= taken;
        if (!goOn) return;
        pending = GetError();
        pendingFromEarly = false;
        continue;
      }
      // The cache's bytes go first, in whole sectors: its last sector is
      // completed from the caller's data. A volume not yet begun gets its
      // header and at least its minimum size that way, so that a volume
      // that cannot even take that is refused as full as before.
      const bool fresh = m_volume == nullptr || m_volumeBytes == 0;
      const long long h = fresh ? kVolumeHeaderSize : 0;
      const long long s = m_sectorSize;
      long long top = (s - (unwritten + h) % s) % s;
      if (fresh)
        while (unwritten + h + top < static_cast<long long>(m_minimumVolumeSize)) top += s;
      // A volume that could not be begun early is not asked for early again
      // before one is under way: the cache then fills as it always did.
      const bool flushFirst = fresh ? !m_earlyBeginRefused : unwritten > 0;
      if (flushFirst && top < static_cast<long long>(CacheFree()) && top < static_cast<long long>(length) &&
          IsAligned(data + top)) {
        if (top > 0 && !m_cache.Append(data, static_cast<unsigned int>(top))) {
          SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
          return;
        }
        data += top;
        written += static_cast<unsigned long>(top);
        length -= static_cast<unsigned long>(top);
        if (!FlushCache(false, pending)) return;
        pending = GetError();
        pendingFromEarly = fresh;
        if (fresh && !(m_volume != nullptr && m_volumeBytes > 0)) m_earlyBeginRefused = true;
        continue;
      }
    }
    const unsigned int k = CacheFree();
    if (k > 0) {
      const unsigned int c = static_cast<unsigned int>(std::min<unsigned long>(k, length));
      if (!m_cache.Append(data, c)) {
        SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
        return;
      }
      data += c;
      written += c;
      length -= c;
      continue;
    }
    if (!FlushCache(false, pending)) return;
    pending = GetError();
    pendingFromEarly = false;
  }
  // A failure still pending when the caller's bytes are all taken (the
  // rest fitted the cache) is told with the next request for a volume,
  // with its own code: dropped here, that request would say nothing.
  if (pendingFromEarly || pending.Failed()) m_earlyPending = pending;
}

bool MultiFileArchiveWriter::DirectWritesPossible() const {
  const unsigned int a = BufferAlignment();
  return m_cacheLimit == m_chunkSize && m_chunkSize >= m_sectorSize && !KeepsWrittenBytes() &&
         m_sectorSize % a == 0 && m_chunkSize % m_sectorSize == 0;
}

bool MultiFileArchiveWriter::CanWriteDirect() const {
  return m_volume != nullptr && m_volumeBytes > 0 && DirectWritesPossible();
}

unsigned int MultiFileArchiveWriter::BufferAlignment() const { return std::max(1u, m_space->GetBufferAlignment()); }

bool MultiFileArchiveWriter::IsAligned(const unsigned char* p) const {
  return reinterpret_cast<std::uintptr_t>(p) % BufferAlignment() == 0;
}

long long MultiFileArchiveWriter::NextVolumeOffset() const {
  const long long unwritten = static_cast<long long>(m_cache.EndPosition()) - m_flushedPosition;
  return m_volumeBytes + (m_volumeBytes == 0 ? kVolumeHeaderSize : 0) + unwritten;
}

bool MultiFileArchiveWriter::WriteDirect(const unsigned char* data, unsigned long length, unsigned long& taken) {
  taken = 0;
  const long long s = m_sectorSize;
  // At least one sector (CanWriteDirect and the caller see to it).
  const long long c = std::min(static_cast<long long>(length), m_chunkSize) / s * s;
  unsigned long done = 0;
  if (m_writeLock) m_writeLock->Lock();
  m_volume->Write(data, static_cast<unsigned long>(c), done);
  if (m_writeLock) m_writeLock->Unlock();
  TakeErrorFrom(m_volume);
  const long long w = std::min(static_cast<long long>(done), c);
  m_directBytes += static_cast<unsigned long long>(w);
  // The bytes went past the cache: its positions follow the stream.
  m_cache.SkipEmpty(static_cast<unsigned long long>(w));
  taken = static_cast<unsigned long>(w);
  // A short write ends the volume as it does from the cache; the caller's
  // remaining bytes then take the usual way into the next one.
  const bool close = !IsErrorPending() && w < c;
  return VolumeWritten(false, 0, w, close, true);
}

bool MultiFileArchiveWriter::FlushCache(bool final, const Common::Error& pending) {
  if (!m_volume) {
    if (!CreateVolume(final, pending)) return false;
    if (IsErrorPending() || !m_volume) return true;
  }
  const long long h = m_volumeBytes == 0 ? kVolumeHeaderSize : 0;
  const long long s = m_sectorSize;
  const long long unwritten =
      static_cast<long long>(m_cache.EndPosition()) - m_flushedPosition + h;
  long long n = unwritten / s * s;
  long long w = 0;
  bool close = final;
  const unsigned int alignment = m_space->GetBufferAlignment();
  while (n > 0) {
    const long long c = std::min(n, m_chunkSize);
    unsigned char* view =
        w == 0 ? m_cache.Get(static_cast<unsigned long long>(m_flushedPosition), static_cast<unsigned int>(h), alignment)
               : m_cache.Get(static_cast<unsigned long long>(m_flushedPosition + w - h), 0, alignment);
    if (!view) {
      SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
      break;
    }
    if (h != 0 && w == 0) EncodeVolumeHeader(m_header->Get(), view);
    unsigned long done = 0;
    if (m_writeLock) m_writeLock->Lock();
    m_volume->Write(view, static_cast<unsigned long>(c), done);
    if (m_writeLock) m_writeLock->Unlock();
    TakeErrorFrom(m_volume);
    w += static_cast<long long>(std::min<unsigned long>(done, static_cast<unsigned long>(c)));
    if (IsErrorPending()) break;
    if (static_cast<long long>(done) < c) {
      if (m_volumeBytes == 0 && w < m_minimumVolumeSize) {
        SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kDiskFull));
        break;
      }
      close = true;
      break;
    }
    n -= c;
  }
  // Only an archive that really ends in its first volume takes the plain
  // base name: a first volume cut short while the trailer was written is
  // followed by more.
  const bool allWritten =
      m_flushedPosition + (w - h) == static_cast<long long>(m_cache.EndPosition());
  return VolumeWritten(final, h, w, close, allWritten);
}

bool MultiFileArchiveWriter::VolumeWritten(bool final, long long h, long long w, bool close, bool allWritten) {
  if (!IsErrorPending() && final && allWritten && m_volumeIndex == 1 && m_space->RenameBeforeClose())
    RenameFirstVolume();
  if (!IsErrorPending() && close) {
    m_volume->Flush();
    TakeErrorFrom(m_volume);
  }
  if (IsErrorPending() && m_volumeBytes == 0) {
    // Nothing of this volume was kept: discard it and attempt the same
    // volume again with the cached data.
    m_space->Close(m_volume);
    m_volume = nullptr;
    m_space->Remove(GetName(m_volumeIndex));
    m_space->ClearError();
    return true;
  }
  if (w >= h && w > 0) {
    m_volumeBytes += w;
    m_flushedPosition += w - h;
    m_cache.RemoveFromBegin(static_cast<unsigned long long>(
        std::max(0ll, GetCacheSizeToRemove(w - h, m_flushedPosition))));
  }
  if (IsErrorPending() && WriteErrorIsFatal()) return false;
  if (IsErrorPending() || close) {
    if (!CloseVolume()) return false;
    if (!IsErrorPending() && final && allWritten && m_volumeIndex == 1 && !m_space->RenameIsExpensive()) {
      RenameFirstVolume();
      if (m_callback && !IsErrorPending() && !ReportVolumeClosed(false)) return false;
    }
    m_header.reset();
    ++m_closedCount;
    m_volumeBytes = 0;
    m_volumeIndex = m_closedCount + 1;
    m_cacheLimit = m_chunkSize;
    if (!m_skipNextMediumRequest && !final) {
      m_space->CloseSession();
      if (!IsErrorPending()) TakeErrorFrom(m_space.get());
      if (IsErrorPending()) return !WriteErrorIsFatal();
    }
  }
  return true;
}

bool MultiFileArchiveWriter::CallbackCancelled() {
  if (m_callback->answer != ArchiveCallback::kCancel) return false;
  if (m_callback->error.Failed())
    SetError(m_callback->error);
  else
    SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kCanceled));
  return true;
}

bool MultiFileArchiveWriter::CreateVolume(bool final, const Common::Error& pending) {
  if (!BuildHeader()) return false;
  const bool skip = m_skipNextMediumRequest;
  m_skipNextMediumRequest = false;
  if (!skip) {
    m_space->Eject();
    m_space->ClearError();
    m_sessionOpen = false;
    SetError(pending);
    if (m_callback) {
      ArchiveCallback& cb = *m_callback;
      cb.Reset();
      cb.kind = ArchiveCallback::kVolumeNeeded;
      cb.error = PeekError();
      cb.volumeRequest = true;
      cb.volumeNumber = m_closedCount + 1ull;
      cb.volumeId = m_header->Get().volumeId;
      cb.archiveId = m_header->Get().archiveId;
      cb.Process();
      if (CallbackCancelled()) return false;
      if (cb.answer == ArchiveCallback::kFormat) {
        m_sessionOpen = true;
        m_space->FormatDisk();
        TakeErrorFrom(m_space.get());
      } else if (cb.answer == ArchiveCallback::kGoOn) {
        ClearError();
      }
      const unsigned int sector = m_sectorSize;
      ProcessCallback();
      if (IsErrorPending() || sector != m_sectorSize) return true;
    }
    if (IsErrorPending()) return false;
  }
  PrepareVolumeCreation();
  // Data lost on the target that the cache no longer holds cannot be written
  // again: asking once more would not help.
  if (PeekError().GetCode() == File::kWriteError) return false;
  if (IsErrorPending()) return true;
  m_sessionOpen = true;
  m_space->OpenSession();
  TakeErrorFrom(m_space.get());
  if (IsErrorPending()) return true;

  long long maximum = m_finalVolumeSize;
  long long size = m_minimumVolumeSize;
  const long long m = m_space->MaxFileSize(GetName(m_volumeIndex), final);
  TakeErrorFrom(m_space.get());
  if (IsErrorPending()) return true;
  if (m != kUnlimitedSize) {
    size = std::min(m, m_finalVolumeSize);
    if (size < m_minimumVolumeSize) {
      SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kDiskFull));
      return true;
    }
    maximum = size;
    if (!final) {
      // The volume is created only once the cache holds a whole volume's
      // data, and the medium is not asked for a second time.
      const long long need = size + m_sectorSize - kVolumeHeaderSize;
      if (static_cast<long long>(m_cache.HeldSize()) < need) {
        m_cacheLimit = need;
        m_skipNextMediumRequest = true;
        return true;
      }
    } else if (m_closedCount == 0) {
      m_volumeIndex = 0;
    }
  }
  // The first volume may carry either name: a volume this writer left under
  // the other one would be taken for part of this archive. A file it did
  // not create in this run is never removed: it is no volume of this
  // archive (an unrelated file, another archive's volume), and the
  // exclusive create below refuses a name that is taken.
  const unsigned short* other = GetName(m_volumeIndex == 0 ? 1 : 0);
  if (m_closedCount == 0 && other != nullptr && m_createdPaths.count(Common::WString(m_space->GetPath()) + other) != 0) {
    m_space->Remove(other);
    Common::Error removed = m_space->GetError();
    if (removed.GetCode() == File::kRemoveError) {
      Common::Error e = multi_writer_cpp::MakeError(COMMON_LOCATION, File::kCreateError);
      e.AddSuberror(removed);
      SetError(e);
      return true;
    }
    // A directory that cannot remove files (a host's storage) says so; the
    // clean-up is optional there.
    if (removed.Failed() && removed.GetCode() != File::kNotFound &&
        removed.GetCode() != File::kUnsupported) {
      SetError(removed);
      return true;
    }
  }
  m_volume = m_space->Create(GetName(m_volumeIndex), size, maximum);
  if (!m_volume) {
    TakeErrorFrom(m_space.get());
    return true;
  }
  m_createdPaths.insert(Common::WString(m_space->GetPath()) + GetName(m_volumeIndex));
  // A volume is synced when it is closed: its bytes start on their way to
  // the disk as they are written, or that sync waited for all of them (a
  // quarter of a disk backup's time without compression). A volume that
  // cannot is written as before; the request leaves no error of its own.
  if (!m_volume->IsErrorPending()) {
    ioctl_write_behind behind{};
    behind.code = kIoctlWriteBehind;
    m_volume->IOCTL(behind);
    if (m_volume->IsErrorPending()) m_volume->ClearError();
  }
  return true;
}

bool MultiFileArchiveWriter::CloseVolume() {
  m_skipNextMediumRequest = m_space->Close(m_volume);
  m_volume = nullptr;
  m_links.push_back(BackupVolumeLink{m_header->Get().volumeId,
                                     static_cast<unsigned long long>(m_volumeBytes - kVolumeHeaderSize)});
  Common::WString path(m_space->GetPath());
  path += GetName(m_volumeIndex);
  m_closedPaths.insert(path);
  m_closedPathLinks[path] = m_links.size() - 1;
  m_lastClosedPath = path;
  if (!m_callback) return true;
  return ReportVolumeClosed(true);
}

bool MultiFileArchiveWriter::ReportVolumeClosed(bool withNextName) {
  ArchiveCallback& cb = *m_callback;
  cb.Reset();
  cb.kind = ArchiveCallback::kVolumeClosed;
  cb.error = PeekError();
  cb.volumeNumber = m_closedCount + 1ull;
  cb.volumeId = m_header->Get().volumeId;
  cb.archiveId = m_header->Get().archiveId;
  cb.volumeName = GetName(m_volumeIndex);
  if (withNextName) cb.nextVolumeName = GetName(m_volumeIndex + 1);
  cb.volumeSize = static_cast<unsigned long long>(m_volumeBytes);
  cb.Process();
  ProcessCallback();
  return !CallbackCancelled();
}

void MultiFileArchiveWriter::RenameFirstVolume() {
  ArchiveNameGenerator names(static_cast<const ArchiveNameGenerator&>(*this));
  const unsigned short* base = names.GetName(0);
  if (!base) return;
  m_space->Rename(GetName(1), base);
  TakeErrorFrom(m_space.get());
  const unsigned int code = PeekError().GetCode();
  if (code == 0)
    m_volumeIndex = 0;
  else if (code == File::kDiskFull || code == File::kUnsupported)
    ClearError();  // the archive keeps its numbered name
}

void MultiFileArchiveWriter::ProcessCallback() {
  if (!m_callback || m_callback->nextVolumeName.empty()) return;
  const Common::WString path = m_callback->nextVolumeName;
  if (!m_callback->userName.empty() || !m_callback->password.empty()) {
    set_password_ioctl request;
    request.code = kIoctlSetPassword;
    request.userName = m_callback->userName.empty() ? nullptr : m_callback->userName.c_str();
    request.password = m_callback->password.empty() ? nullptr : m_callback->password.c_str();
    request.path = path.c_str();
    m_space->SetCredentials(request);
    // Optional: a space that cannot use credentials just says so.
    m_space->ClearError();
  }
  const unsigned short* next = GetName(m_volumeIndex + 1);
  if (next && path == next) return;
  if (m_volume) {
    m_space->Close(m_volume);
    m_volume = nullptr;
  }
  const unsigned short* name = path.c_str();
  m_space->OpenDirOfFile(name);
  if (!m_space->IsErrorPending()) {
    m_sectorSize = std::max(1u, m_space->GetSectorSize());
    SetBaseName(name);
    m_volumeIndex = 0;
  } else {
    TakeErrorFrom(m_space.get());
  }
}

bool MultiFileArchiveWriter::WriteExtra(const void* data, unsigned int length,
                                        const Common::Error& pending, bool& keepGoing) {
  if (IsErrorPending()) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  do {
    const unsigned int k = CacheFree();
    if (k > 0) {
      if (length == 0) return true;
      const unsigned int c = std::min(k, length);
      const bool ok = p ? m_cache.Append(p, c) : m_cache.AppendPadding(c);
      if (!ok) {
        SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
        keepGoing = false;
        return false;
      }
      if (CacheFree() > 0) return true;
      length -= c;
      if (p) p += c;
    }
    keepGoing = FlushCache(false, pending);
  } while (!IsErrorPending() && m_volume);
  return false;
}

void MultiFileArchiveWriter::Flush() {
  if (IsErrorPending() || m_finalVolumeSize != kUnlimitedSize) return;
  // Taken out below as the first pass's pending error.
  if (m_earlyPending.Failed()) SetError(m_earlyPending);
  m_earlyPending = Common::Error();
  for (;;) {
    const Common::Error pending = GetError();
    // A measuring writer may move the flushed position back before the next
    // volume; the trailer is computed after that.
    if (!m_volume) {
      PrepareVolumeCreation();
      if (IsErrorPending()) return;
    }
    const unsigned int count0 = m_closedCount;
    const long long unwritten = static_cast<long long>(m_cache.EndPosition()) - m_flushedPosition;
    const long long d = m_volumeBytes + unwritten + (m_volumeBytes == 0 ? kVolumeHeaderSize : 0);
    const long long t = d + static_cast<long long>(kVolumeLinkSize) * (m_closedCount + 1ll) +
                        kVolumeHeaderSize;
    m_finalVolumeSize = multi_writer_cpp::RoundUp(t, m_sectorSize);
    if (m_volume)
      m_finalVolumeSize += m_space->PaddingSizeAtEOF(
          static_cast<unsigned int>(std::min<long long>(m_finalVolumeSize - m_volumeBytes, 0xFFFFFFFFll)));
    m_minimumVolumeSize =
        d < 1024 ? static_cast<unsigned int>(std::min<long long>(m_finalVolumeSize, 0xFFFFFFFFll)) : 1024;

    bool keepGoing = true;
    bool ok = WriteExtra(nullptr, static_cast<unsigned int>(m_finalVolumeSize - t), pending, keepGoing);
    if (ok && !m_links.empty()) {
      std::vector<unsigned char> table(m_links.size() * kVolumeLinkSize);
      for (std::size_t i = 0; i < m_links.size(); ++i)
        EncodeVolumeLink(m_links[i], table.data() + i * kVolumeLinkSize);
      ok = WriteExtra(table.data(), static_cast<unsigned int>(table.size()), pending, keepGoing);
    }
    if (!BuildHeader()) break;
    long long s = d - kVolumeHeaderSize;
    bool done = false;
    if (ok) {
      unsigned char link[kVolumeLinkSize];
      EncodeVolumeLink(BackupVolumeLink{m_header->Get().volumeId, static_cast<unsigned long long>(s)}, link);
      ok = WriteExtra(link, kVolumeLinkSize, pending, keepGoing);
      if (ok) {
        unsigned char reversed[kVolumeHeaderSize];
        EncodeVolumeHeader(m_header->Get(), reversed);
        std::reverse(reversed, reversed + kVolumeHeaderSize);
        done = WriteExtra(reversed, kVolumeHeaderSize, pending, keepGoing);
        if (done) {
          keepGoing = FlushCache(true, pending);
          done = !IsErrorPending() &&
                 m_flushedPosition == static_cast<long long>(m_cache.EndPosition());
        }
      }
    }
    if (!keepGoing) return;
    if (m_closedCount != count0 && count0 < m_links.size()) {
      // The volume closed in this pass holds trailer bytes behind its data;
      // its link counts only the data.
      BackupVolumeLink& closed = m_links[count0];
      if (s < static_cast<long long>(closed.dataSize)) {
        const long long kept = std::max(0ll, s);
        const long long trailerBytes = static_cast<long long>(closed.dataSize) - kept;
        closed.dataSize = static_cast<unsigned long long>(kept);
        s = 0;
        // The trailer bytes written into that volume are no stream data: a
        // cache that still holds them (to write them again) forgets them.
        const long long dataEnd = std::max(m_flushedPosition - trailerBytes,
                                           static_cast<long long>(m_cache.BeginPosition()));
        if (dataEnd < m_flushedPosition) {
          m_cache.RemoveFromEnd(m_cache.EndPosition() - static_cast<unsigned long long>(dataEnd));
          m_flushedPosition = dataEnd;
        }
      } else {
        s -= static_cast<long long>(closed.dataSize);
      }
    }
    const long long beyond = static_cast<long long>(m_cache.EndPosition()) - m_flushedPosition;
    if (beyond > s) m_cache.RemoveFromEnd(static_cast<unsigned long long>(beyond - s));
    if (done) break;
  }
  if (!IsErrorPending()) {
    m_space->CloseSession();
    TakeErrorFrom(m_space.get());
    if (!IsErrorPending()) {
      m_closedPaths.clear();
      m_closedPathLinks.clear();
      m_closedPathsBase = m_flushedPosition;
      m_minimumVolumeSize = 1024;
      m_finalVolumeSize = kUnlimitedSize;
    }
  }
}

void MultiFileArchiveWriter::SetReader(MultiFileArchiveReader* reader) {
  if (IsErrorPending() || !reader) return;
  const auto& open = reader->OpenVolumes();
  if (!open.empty() && open.begin()->second.header.magic == kVolumeMagicGen1) {
    SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kUnsupported));
    return;
  }
  static_cast<ArchiveNameGenerator&>(*this) = reader->Names();
  m_closedCount = reader->VolumeCount();
  m_volumeIndex = m_closedCount + 1;
  m_archiveId = reader->ArchiveId();
  m_header.reset();
  m_links.clear();
  const auto& starts = reader->VolumeStarts();
  const auto& ids = reader->VolumeIds();
  for (unsigned int i = 0; i < m_closedCount; ++i)
    m_links.push_back(BackupVolumeLink{ids[i], starts[i + 1] - starts[i]});
}

void MultiFileArchiveWriter::WritePadding(write_padding_ioctl& request) {
  if (!m_space->NeedPadding()) {
    SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kUnsupported));
    return;
  }
  request.paddingWritten = 0;
  request.granularity = 1;
  request.padded = true;
  if (m_finalVolumeSize != kUnlimitedSize || !m_volume) return;
  const unsigned int p = m_space->PaddingSize();
  if (p == 0) return;
  unsigned int r = p;
  do {
    const unsigned int k = std::min(r, CacheFree());
    if (!m_cache.AppendPadding(k)) {
      SetError(multi_writer_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
      break;
    }
    FlushCache(false, Common::Error());
    r -= k;
  } while (!IsErrorPending() && r > 0 && m_volume);
  const unsigned long long a = p - r;
  const unsigned long long u =
      std::min<unsigned long long>(a, m_cache.EndPosition() - static_cast<unsigned long long>(m_flushedPosition));
  m_cache.RemoveFromEnd(u);
  request.paddingWritten = static_cast<long long>(a - u);
}

void MultiFileArchiveWriter::IOCTL(ioctl_argument& request) {
  const unsigned long long code = request.code;
  if (code == kIoctlDirectPlacement) {
    // Asking changes nothing, the stored error included.
    auto& placement = static_cast<direct_placement_ioctl&>(request);
    placement.answered = false;
    if (IsErrorPending() || m_finalVolumeSize != kUnlimitedSize || !DirectWritesPossible()) return;
    const unsigned int a = BufferAlignment();
    placement.alignment = a;
    placement.residue = static_cast<std::uint32_t>(static_cast<unsigned long long>(NextVolumeOffset()) % a);
    placement.answered = true;
    return;
  }
  if (code == kIoctlWriteLock) {
    m_writeLock = static_cast<write_lock_ioctl&>(request).lock;
    return;
  }
  if (code == kIoctlEject) {
    m_ejectRequested = true;
    return;
  }
  if (code == kIoctlSplit) {
    m_skipNextMediumRequest = static_cast<split_ioctl&>(request).parameters.firstVolumeFlag;
    m_space->IOCTL(request);
    return;
  }
  if (IsErrorPending()) return;
  if (code == kIoctlWritePadding) {
    WritePadding(static_cast<write_padding_ioctl&>(request));
    return;
  }
  m_space->IOCTL(request);
  TakeErrorFrom(m_space.get());
  if (code == kIoctlPhysicalLocation && PeekError().GetCode() == File::kUnsupported)
    SetError(m_cache.IOCTL(request));
}

}  // namespace backupmedia
