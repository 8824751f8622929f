#pragma once

// An archive written onto tapes as one output file: the stream is gathered
// in a 128 KiB cache and written in whole blocks, every tape starts with a
// volume header, and every flush ends with a trailer listing all volumes
// and one file mark. A full tape ends its volume where the tape ended; the
// next one is asked for through the caller's volume callback, checked
// (blank, foreign, an earlier volume of this archive, unrecognised data)
// and written.

#include <cstdint>
#include <memory>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/tape_drive.h"
#include "backup/tape_layout.h"
#include "backup/volume_format.h"

namespace backupmedia {

class TapeArchiveReader;

class TapeArchiveWriter : public o_file, private virtual TapeDrive {
 public:
  static constexpr std::uint32_t kCacheSize = 131072;

  // Takes over `callback` (may be null). A failure stays as the writer's
  // error. Nothing touches the tape before the first block goes out.
  TapeArchiveWriter(const RecorderInfo& recorder, ArchiveCallback* callback, bool silentFirstVolume);
  ~TapeArchiveWriter() override;

  void Write(const void* data, unsigned long size, unsigned long& written) override;
  // Everything cached, the trailer and one file mark; nothing when nothing
  // was written since the last flush.
  void Flush() override;
  // "GMHD", "SMHD", "SPLT", "WPAD"; the drive's requests otherwise.
  void IOCTL(ioctl_argument& request) override;

  // Continues the archive the reader found on the tape in the drive, after
  // its last file mark.
  void SetReader(const TapeArchiveReader& reader);
  // The bytes the last flush added past the data, which the caller collects
  // before it writes again.
  std::uint32_t ResetPadding();

  std::uint32_t BlockSize() const { return m_blockSize; }

 private:
  // Writes the whole blocks the cache holds, starting a volume first when
  // none is under way. `previous` is the error that ended the last attempt,
  // shown with the next volume request.
  void FlushCache(const Common::Error& previous);
  // The volume request, the tape check and the block size: what a volume
  // needs before its first block.
  void PrepareVolume(const Common::Error& previous);
  bool WriteExtra(const void* data, std::uint32_t size, const Common::Error& previous);
  void CheckInsertedTape();
  void GenerateTapeRewriteCallback(std::uint64_t archiveId, std::uint32_t random, std::uint32_t volume);
  void PrepareForNextVolume();
  // Sends one request; false without a callback.
  bool Ask(unsigned int type, bool prompt, std::uint64_t volume, std::uint32_t random, std::uint64_t archiveId,
           const Common::Error& error);
  // After a request whose answer 1 cancels: the callback's error, or
  // 0x4000F when it left none, and the writer stops.
  void Stop();
  void NewHeader(std::uint64_t archiveId, std::uint32_t volume);

  std::unique_ptr<ArchiveCallback> m_callback;
  std::uint32_t m_blockSize = kTapeDefaultBlockSize;
  std::vector<BackupVolumeLink> m_links;
  TapeBackupVolumeHeader m_header{};
  std::unique_ptr<unsigned char[]> m_cache;
  std::uint32_t m_cacheFill = 0;
  std::uint64_t m_volumeBytes = 0;
  // The tape byte of the current volume's logical offset 0: the header this
  // writer puts in block 0, or the older, shorter one of a volume it
  // continues.
  std::uint32_t m_dataStart = kTapeHeaderSize;
  std::uint32_t m_resumeBlock = 0;
  bool m_silentFirstVolume = false;
  bool m_stopped = false;
  std::uint64_t m_padding = 0;
  bool m_foreignHeaders = false;
  // The volume request was answered, the tape checked and the block size
  // set: the next flush writes the first block.
  bool m_volumeReady = false;
  // The last flush's trailer is out and nothing was written since.
  bool m_trailerWritten = false;
  // The first block of a tape the user chose to write over, with what it
  // held: a second reading of the same block confirms the choice.
  std::vector<unsigned char> m_keptBlock;
  std::uint64_t m_keptArchiveId = 0;
  std::uint32_t m_keptRandom = 0;
  std::uint32_t m_keptVolume = 0;
};

// A new writer onto the tapes of `recorder`, or null when its cache cannot
// be had; `callback` is taken over in every case.
o_file* CreateTapeArchive(const RecorderInfo& recorder, ArchiveCallback* callback, bool silentFirstVolume);

// "GMHD": the current volume header, at most 32 bytes and at most `size`
// into `buffer`; `size` is set to the bytes copied. "SMHD": every tape
// with a volume header counts as foreign from now on (no fields).
struct media_header_ioctl : ioctl_argument {
  void* buffer = nullptr;
  std::uint32_t size = 0;
};
constexpr unsigned long long kIoctlGetMediaHeader = IoctlCode("GMHD");
constexpr unsigned long long kIoctlSetMediaHeaderForeign = IoctlCode("SMHD");

}  // namespace backupmedia
