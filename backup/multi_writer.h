#pragma once

// One append-only archive stream written as a series of volume files in a
// file space. All data is staged in a write cache and written to the current
// volume in whole sectors, each volume starting with its header; a short
// write ends the volume. Flush appends the trailer (padding, links, reversed
// header) to the last volume. A writer destroyed without a successful Flush
// removes every volume file it wrote.

#include <map>
#include <memory>
#include <set>
#include <vector>

#include "backup/archive_cache.h"
#include "backup/archive_callback.h"
#include "backup/archive_name.h"
#include "backup/file_space.h"
#include "backup/volume_format.h"
#include "file/file.h"

class Mutex;

namespace backupmedia {

class MultiFileArchiveReader;

class MultiFileArchiveWriter : public o_file, private ArchiveNameGenerator {
 public:
  static constexpr long long kChunkSize = 0x400000;
  static constexpr long long kBufferedChunkSize = 0x800000;
  // Writes from this size on skip the copy into the cache: their whole
  // sectors go straight from the caller's buffer to the volume once the
  // cache's bytes are out, when the buffer lies in memory as the "DWPL"
  // request says. Only the bytes that complete the cache's last sector, a
  // new volume's first sectors and the tail go through the cache.
  static constexpr unsigned long kDirectWriteMinimum = 0x100000;

  // Owns `space` and `callback` (may be null). The error is 0x40006 when the
  // base name yields no name.
  MultiFileArchiveWriter(ExtendedFileSpace* space, const unsigned short* baseName,
                         ArchiveCallback* callback, bool firstVolumeFlag, long long chunkSize,
                         const ArchiveCache::Options& cacheOptions = ArchiveCache::Options());
  ~MultiFileArchiveWriter() override;

  void Write(const void* buffer, unsigned long length, unsigned long& written) override;
  void Flush() override;
  // "GSYP", "WPAD", "SWLK", "EJCT", "SPLT", "DWPL"; anything else goes to
  // the file space.
  void IOCTL(ioctl_argument& request) override;

  // Continue the archive the reader has open.
  void SetReader(MultiFileArchiveReader* reader);
  void SetLastVolumeSize(long long size);
  void SetCacheFlushedSize(long long position) { m_flushedPosition = position; }
  const std::set<Common::WString>& GetPrevVolumes() const { return m_closedPaths; }
  // The path of the volume closed most recently.
  const Common::WString& LastClosedPath() const { return m_lastClosedPath; }
  // The link of a closed volume path, or null.
  const BackupVolumeLink* LinkOfPath(const Common::WString& path) const;
  // Stream position at which the first of the closed volume paths begins.
  long long ClosedPathsBase() const { return m_closedPathsBase; }
  ArchiveCache& GetCache() { return m_cache; }
  unsigned int CacheFree() const;

  unsigned int ClosedVolumeCount() const { return m_closedCount; }
  // Stream bytes written from callers' buffers past the cache (tests).
  unsigned long long DirectlyWrittenBytes() const { return m_directBytes; }
  const std::vector<BackupVolumeLink>& VolumeLinks() const { return m_links; }
  unsigned long long ArchiveId() const { return m_archiveId; }

 protected:
  virtual void PrepareVolumeCreation() {}
  virtual long long GetCacheSizeToRemove(long long written, long long flushedPosition);
  virtual bool WriteErrorIsFatal() const { return m_space->WriteErrorIsFatal(); }
  // Whether the cache keeps bytes after they were written (then every byte
  // must pass through it).
  virtual bool KeepsWrittenBytes() const { return false; }

  long long FlushedPosition() const { return m_flushedPosition; }

 private:
  void TakeErrorFrom(file_object* other) { SetError(other->GetError()); }
  bool BuildHeader();
  bool WriteExtra(const void* data, unsigned int length, const Common::Error& pending,
                  bool& keepGoing);
  bool FlushCache(bool final, const Common::Error& pending);
  // What FlushCache does once `w` bytes (`h` of them the volume header)
  // went to the current volume; the same return.
  bool VolumeWritten(bool final, long long h, long long w, bool close, bool allWritten);
  // Whether large writes can pass the cache at all: it does not defer a
  // volume's creation nor keep written bytes, and whole sectors are
  // aligned buffers.
  bool DirectWritesPossible() const;
  // And now: a volume under way.
  bool CanWriteDirect() const;
  unsigned int BufferAlignment() const;
  bool IsAligned(const unsigned char* p) const;
  // Where in its volume file the next stream byte lands (the header of a
  // volume still to begin counted).
  long long NextVolumeOffset() const;
  // Writes up to one chunk of whole sectors from `data` straight to the
  // current volume, the cache being empty; `taken` counts the bytes the
  // volume took. Returns as FlushCache does.
  bool WriteDirect(const unsigned char* data, unsigned long length, unsigned long& taken);
  bool CreateVolume(bool final, const Common::Error& pending);
  bool CloseVolume();
  void RenameFirstVolume();
  // Tells the callback that the current volume is closed (with the name the
  // next one will take, when `withNextName`): false when it cancels.
  bool ReportVolumeClosed(bool withNextName);
  void ProcessCallback();
  bool CallbackCancelled();
  void WritePadding(write_padding_ioctl& request);

  std::unique_ptr<ExtendedFileSpace> m_space;
  std::unique_ptr<ArchiveCallback> m_callback;
  Mutex* m_writeLock = nullptr;
  o_file* m_volume = nullptr;
  unsigned int m_closedCount = 0;
  unsigned int m_volumeIndex = 1;
  long long m_volumeBytes = 0;
  long long m_flushedPosition = 0;
  std::vector<BackupVolumeLink> m_links;
  unsigned long long m_archiveId = 0;
  std::unique_ptr<TBVHWrapper> m_header;
  unsigned int m_minimumVolumeSize = 1024;
  long long m_finalVolumeSize = kUnlimitedSize;
  unsigned int m_sectorSize = 1;
  long long m_chunkSize;
  long long m_cacheLimit;
  ArchiveCache m_cache;
  bool m_ejectRequested = false;
  bool m_sessionOpen = false;
  bool m_skipNextMediumRequest;
  std::set<Common::WString> m_closedPaths;
  // Every volume file this writer created (directory and name): the only
  // files it ever removes to make room for a name.
  std::set<Common::WString> m_createdPaths;
  Common::WString m_lastClosedPath;
  std::map<Common::WString, std::size_t> m_closedPathLinks;
  long long m_closedPathsBase = 0;
  unsigned long long m_directBytes = 0;
  // A volume begun early for a large write that could not be had, or any
  // failure still pending when a Write returned: its failure, for the next
  // request, and no early beginning until one is under way.
  Common::Error m_earlyPending;
  bool m_earlyBeginRefused = false;
};

}  // namespace backupmedia
