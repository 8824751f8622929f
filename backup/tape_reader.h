#pragma once

// An archive on tape read back as one random-access file: the bytes of its
// volumes one after another. The tape in the drive when it is opened must
// be the archive's last volume; its last valid trailer tells the number,
// sizes and random values of all volumes, and every other volume is asked
// for through the caller's volume callback when a read needs it.

#include <cstdint>
#include <memory>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/tape_drive.h"

namespace backupmedia {

class TapeArchiveReader : public ri_file, private virtual TapeDrive {
 public:
  // Takes over `callback` (may be null). A failure stays as the reader's
  // error.
  TapeArchiveReader(const RecorderInfo& recorder, ArchiveCallback* callback);
  ~TapeArchiveReader() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  long long Size() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  // "GFTM", "STNF", "SPDG", "STNB"; the drive's requests otherwise.
  void IOCTL(ioctl_argument& request) override;

  // The bytes of the last volume between the end of the archive's data and
  // the block after its last file mark.
  std::uint32_t GetPadding() const;
  // The volume index of an archive offset (the count at or past the end).
  std::uint32_t FindVolume(long long offset) const;
  const std::vector<long long>& Boundaries() const { return m_boundaries; }
  std::uint32_t BlockSize() const { return m_blockSize; }
  // What a writer that continues the archive needs: its id, the volumes'
  // random values and start offsets (one more than the volumes: the end),
  // and the block after the last file mark of the last volume.
  std::uint64_t ArchiveId() const { return m_archiveId; }
  std::uint32_t VolumeCount() const { return m_volumeCount; }
  const std::vector<std::uint32_t>& RandomValues() const { return m_randomValues; }
  const std::vector<long long>& VolumeStarts() const { return m_volumeStart; }
  std::uint64_t EndBlock() const { return m_endBlock; }
  // The tape byte of the last volume's logical offset 0: its header's
  // offset field, 32 but for an older header form.
  std::uint32_t HeaderOffset() const { return m_headerOffset; }

 private:
  void Scan();
  void OpenVolume(std::uint32_t volume);
  void GenerateReadCallback(std::uint32_t volume);
  // Makes `volume` current, asking for it until it is in the drive.
  bool GetVolume(std::uint32_t volume);
  unsigned long DoRead(unsigned char* buffer, long long offset, unsigned long size);
  void AdjustPosition();
  // 0x40011 in place of a read failure, keeping its cause.
  void NotFoundForReadFailure();

  std::unique_ptr<ArchiveCallback> m_callback;
  std::uint32_t m_blockSize = 0;
  std::uint64_t m_archiveId = 0;
  long long m_position = 0;
  std::uint32_t m_volumeCount = 0;
  std::vector<long long> m_volumeStart;
  std::vector<std::uint32_t> m_randomValues;
  std::int32_t m_current = -1;
  std::uint32_t m_headerSize = 0;
  std::uint32_t m_headerOffset = 0;
  std::int64_t m_tapeBlock = -1;
  std::int64_t m_cachedBlock = -1;
  std::vector<unsigned char> m_blockCache;
  std::uint64_t m_endBlock = 0;
  std::vector<long long> m_boundaries;
};

// The reader over the tape in `recorder`, owned by the caller, or null with
// `error` set; `callback` is taken over in every case.
ri_file* OpenTapeArchive(const RecorderInfo& recorder, ArchiveCallback* callback, Common::Error& error);

// "GFTM" answers in a volume_ioctl (format 0 in `first`, the archive id in
// `second`); "STNB" reads the low byte of its `first`: nonzero goes to the
// first boundary. "STNF" and "SPDG" carry no fields.
constexpr unsigned long long kIoctlSkipToNextFileMark = IoctlCode("STNF");
constexpr unsigned long long kIoctlSkipPadding = IoctlCode("SPDG");
constexpr unsigned long long kIoctlSkipToNextBoundary = IoctlCode("STNB");

}  // namespace backupmedia
