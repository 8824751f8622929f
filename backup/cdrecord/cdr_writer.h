#pragma once

// One CD/DVD recorder as the disc archive writer sees it: the disc's
// capacity, sessions and tracks, blanking and ejecting, the start of a
// session's writing, and sectors read back. Every operation runs one of
// the recording programs and scans its report; before any program starts,
// the drive's volume is unmounted from the Unix tree.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "backup/cdrecord/cdrecord.h"
#include "backup/deviceid.h"
#include "file/file.h"

namespace backupmedia {

// How a DVD takes further sessions.
enum RewriteMode : std::uint32_t {
  kTrueMultisession = 0,           // or a blank disc
  kEmulatedPseudoOverwrite = 1,    // emulated on pseudo-overwrite media
  kEmulatedRewritable = 2,         // emulated on rewritable media
};

// GetDiscSize: no usable disc, and the disc is a DVD.
constexpr std::uint32_t kNoDisc = 0;
constexpr std::uint32_t kDiscIsDvd = 0xFFFFFFFF;
constexpr std::uint32_t kSectorSize = 2048;

class CDRWriter : public CDRecord, protected i_file {
 public:
  explicit CDRWriter(const RecorderInfo& recorder);
  ~CDRWriter() override;

  // Unmounts the drive's volume ("DMNT" to its directory); true at once
  // without a directory.
  bool Lock();
  void Unlock() {}

  bool BlankDisc();
  void GetMultisessionInfo(std::uint32_t& previousStart, std::uint32_t& nextStart);
  bool Eject();
  // 0, kDiscIsDvd, or a CD's capacity in sectors.
  std::uint32_t GetDiscSize();
  void GetTrackInfo(std::uint32_t& lastTrackStart, std::uint32_t& leadOut);
  bool GetDvdDevice(std::string& text);
  bool GetDVDInformation(std::uint32_t& previousStart, std::uint32_t& lastAddress, std::uint32_t& nextStart,
                         std::uint32_t& capacity, std::uint32_t& mode, bool format);

  // Start the writing of a session, fed through Write and ended by Close.
  bool OpenForWriting(std::uint32_t trackSize);
  // No `trackSize` when the session's length is not known yet: the
  // program then records until its input ends.
  bool OpenDVDForWriting(std::uint32_t seek, std::optional<std::uint32_t> trackSize, bool emulated);

  // Reads at the read position, which must be on a sector: exactly the
  // bytes asked for, short only at the disc's end.
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  void SetReadPosition(std::uint64_t position) { m_position = position; }
  std::uint64_t ReadPosition() const { return m_position; }
  i_file& AsFile() { return *this; }
  using file_object::ClearError;
  using file_object::GetError;
  using file_object::IsErrorPending;
  using file_object::PeekError;

  const RecorderInfo& Recorder() const { return m_recorder; }

 protected:
  bool DoOpen() override;

 private:
  std::string Device() const;
  // Runs the sector reader for `count` sectors from `first`; the bytes in
  // `out` when it exited with status 0 and gave exactly them.
  bool ReadSectors(std::uint32_t first, std::uint32_t count, std::string& out, bool& started);

  RecorderInfo m_recorder;
  std::unique_ptr<rio_dir> m_directory;
  std::uint64_t m_position = 0;
};

// The recorder's directory in the Unix tree (its mounted volume), opened
// through GUIFiles(); tests put a stand-in in its place (null: the tree
// again). Null when there is none.
rio_dir* OpenRecorderDirectory(const unsigned short* name);
using RecorderDirectoryOpener = rio_dir* (*)(const unsigned short* name);
void SetRecorderDirectoryOpenerForTesting(RecorderDirectoryOpener opener);

// The report scanners, one line or one report at a time.
namespace reports {
// The capacity report's verdict (GetDiscSize).
std::uint32_t DiscSize(const std::string& report);
// "track:" and "track:lout lba:" lines.
void TrackInfo(const std::string& report, std::uint32_t& lastTrackStart, std::uint32_t& leadOut);
bool MultisessionLine(const std::string& line, std::uint32_t& previousStart, std::uint32_t& nextStart);
void DVDInformationLine(const std::string& line, std::uint32_t& previousStart, std::uint32_t& lastAddress,
                        std::uint32_t& nextStart, std::uint32_t& capacity, std::uint32_t& mode);
}  // namespace reports

}  // namespace backupmedia
