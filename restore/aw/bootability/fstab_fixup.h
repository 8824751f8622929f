#pragma once

// The fstab of a restored Linux system made to name the restored
// partitions: each record's first field becomes the identifier of the
// restored partition that now holds its file system, and a record whose
// partition cannot be found has its boot-time check switched off. Nothing
// is written when no record changes.

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "file/file.h"
#include "restore/aw/bootability/fstab_config.h"
#include "restore/aw/bootability/partition_mapping.h"

namespace RestoreAnywhere {

constexpr unsigned int kFstabMissed = Code(803);          // 0x1D0323
constexpr unsigned int kFsSpecUnknown = Code(804);        // 0x1D0324
constexpr unsigned int kUnknownDevice = Code(805);        // 0x1D0325
constexpr unsigned int kFailedProcessFstab = Code(811);   // 0x1D032B
constexpr unsigned int kReadOnlyLeft = Code(826);         // 0x1D033A
constexpr unsigned int kReadOnlyNeeded = Code(827);       // 0x1D033B
constexpr unsigned int kSwapByDevice = Code(828);         // 0x1D033C
constexpr unsigned int kFileChanged = Code(829);          // 0x1D033D

// What the edits of one file come to: whether any is needed for the
// system to start (a name that no longer names the volume it named, a
// check switched off), the first such name, and each edit in words.
struct RewriteNeed {
  bool needed = false;
  std::string name;
  std::vector<std::string> changes;
  void Note(const std::string& what) {
    if (!needed) name = what;
    needed = true;
  }
  void Changed(const Common::WString& what) { changes.push_back(Common::WStringToUtf8(what)); }
};

// A file of the restored system that was written: one boot-repair warning
// naming the file, its volume, and each edit and why. Nothing for a file
// the repair did not change.
void ReportChangedFile(const std::string& file, const std::string& volume, const RewriteNeed& need);

// A file of a restored system's volume could not be written. A read-only
// volume (ext4 with metadata checksums, say) that stops only edits which
// are not needed is a boot-repair warning naming the file, and the result
// is success; where an edit is needed, the answer is an error naming the
// file and why. Any other failure is `failure` as it stands.
Common::Error ReadOnlyOutcome(const Common::Error& failure, const std::string& file, const std::string& volume,
                              const RewriteNeed& need);

// Empty on success (also when nothing changed), else 0x1D032B over the
// cause. `volume` names the system's volume in messages ("/dev/sda1").
// Throws nothing.
Common::Error FixFstabBootability(rio_dir& root, const PartitionMapping& mapping,
                                  const std::string& volume = std::string());

// True when the record changed and must be written back. `swaps` is
// consumed front first by the swap records not found by their spec;
// `need` learns whether the change is needed.
bool FixRecord(rio_dir& root, const PartitionMapping& mapping, FstabConfig::Record& record,
               std::list<PartitionMapping::Info>& swaps, RewriteNeed* need = nullptr);

}  // namespace RestoreAnywhere
