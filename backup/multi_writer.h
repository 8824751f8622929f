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

  // Owns `space` and `callback` (may be null). The error is 0x40006 when the
  // base name yields no name.
  MultiFileArchiveWriter(ExtendedFileSpace* space, const unsigned short* baseName,
                         ArchiveCallback* callback, bool firstVolumeFlag, long long chunkSize,
                         const ArchiveCache::Options& cacheOptions = ArchiveCache::Options());
  ~MultiFileArchiveWriter() override;

  void Write(const void* buffer, unsigned long length, unsigned long& written) override;
  void Flush() override;
  // "GSYP", "WPAD", "SWLK", "EJCT", "SPLT"; anything else goes to the file
  // space.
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
  const std::vector<BackupVolumeLink>& VolumeLinks() const { return m_links; }
  unsigned long long ArchiveId() const { return m_archiveId; }

 protected:
  virtual void PrepareVolumeCreation() {}
  virtual long long GetCacheSizeToRemove(long long written, long long flushedPosition);
  virtual bool WriteErrorIsFatal() const { return m_space->WriteErrorIsFatal(); }

  long long FlushedPosition() const { return m_flushedPosition; }

 private:
  void TakeErrorFrom(file_object* other) { SetError(other->GetError()); }
  bool BuildHeader();
  bool WriteExtra(const void* data, unsigned int length, const Common::Error& pending,
                  bool& keepGoing);
  bool FlushCache(bool final, const Common::Error& pending);
  bool CreateVolume(bool final, const Common::Error& pending);
  bool CloseVolume();
  void RenameFirstVolume();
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
  Common::WString m_lastClosedPath;
  std::map<Common::WString, std::size_t> m_closedPathLinks;
  long long m_closedPathsBase = 0;
};

}  // namespace backupmedia
