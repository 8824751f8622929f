#pragma once

// The recording programs and their command lines, all built here: the CD
// recorder program, the sector reader and the DVD recorder program. Every
// program runs with an argument vector, never through a shell.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace backupmedia {

// Where the programs are. The DVD program's path is the message
// TEXT_BACKUP_CDRECORD_LINUX_GROWISOFS_PATH unless `growisofs` is set.
struct RecordingPrograms {
  std::string cdrecord = "/usr/bin/cdrecord";
  std::string readcd = "/usr/bin/readcd";
  std::string growisofs;
};
RecordingPrograms GetRecordingPrograms();
void SetRecordingPrograms(const RecordingPrograms& programs);

// `dev` is a recorder's device text ("-dev=" and the path); `dvd` the real
// node followed by "=-".
namespace commands {
std::vector<std::string> RecorderReport(const std::string& dev);
std::vector<std::string> Blank(const std::string& dev);
std::vector<std::string> MultisessionInfo(const std::string& dev);
std::vector<std::string> Eject(const std::string& dev);
std::vector<std::string> DiscCapacity(const std::string& dev);
std::vector<std::string> TableOfContents(const std::string& dev);
std::vector<std::string> WriteCDSession(const std::string& dev);
// Sectors `first` to `end` − 1.
std::vector<std::string> ReadSectors(const std::string& dev, std::uint32_t first, std::uint32_t end);
// `fromStart`: the disc is to be written from its start ("-Z").
std::vector<std::string> DVDInformation(const std::string& dvd, bool fromStart);
// `seek` 0: a session from the disc's start; otherwise at `seek`, by
// "seek=" on an emulated multisession disc, by "-C 16,S -M" on others.
// Without `trackSize` the program is told no length: it records what its
// input brings until the input ends.
std::vector<std::string> WriteDVDSession(const std::string& dvd, std::optional<std::uint32_t> trackSize,
                                         std::uint32_t seek, bool emulated);
}  // namespace commands

}  // namespace backupmedia
