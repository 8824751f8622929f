#pragma once

// What a backup leaves out: files and folders by name and path masks, and
// by their hidden and system attributes. The same rules serve the file road
// (the archive's selection directory and the restore engine ask a
// FileFilterer) and the disk-image road (the imaging processors ask a
// DiskFileFilter about every file of a volume).
//
// A mask that contains a path separator of the local file system ("/") is
// a path mask, matched against paths; any other mask is a name mask. Both
// texts have every backslash turned into a slash, then match case-blind
// with backslash as an ordinary character (Processor::FileMatch).

#include <list>
#include <map>

#include "archive/callback.h"
#include "file/backup_file_filter.h"
#include "processor/string.h"

namespace DaProcessor {

using Processor::String;

class FileFilterer : public Archive::FileFilterer {
 public:
  FileFilterer() = default;
  ~FileFilterer() override = default;

  // Sorts each mask into the name or the path masks (appending). A mask
  // whose only separators are backslashes stays a name mask, which no name
  // can match as a path: one warning names it.
  void SetMasks(const std::list<String>& masks);
  void SetExcludeHidden(bool exclude) { m_excludeHidden = exclude; }
  void SetExcludeSystem(bool exclude) { m_excludeSystem = exclude; }

  // Whether some name mask matches `name` / some path mask matches `path`.
  bool MatchMask(const String& name, i_dir* dir) const;
  bool MatchCompositeMask(const String& path, i_dir* dir) const;
  // The switches' verdict on the entry; false without one. Attributes of
  // all bits set (-1) mean none.
  bool NeedExcludeAsSystemOrHidden(i_dir::iterator* entry) const;

  // True when the folder stays in: neither switch, nor a name mask on
  // `name`, nor a path mask on `path` (the full path) excludes it.
  bool ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                  const unsigned short* name) const override;
  // True when the file stays in: neither switch, nor a name mask on the
  // entry's name, nor a path mask on `path` or on `path` followed by the
  // name excludes it.
  bool ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override;
  // One name against one mask under the filter's rule.
  bool MatchMask(i_dir* dir, const unsigned short* name, const unsigned short* mask) const override;

  const std::list<String>& NameMasks() const noexcept { return m_nameMasks; }
  const std::list<String>& PathMasks() const noexcept { return m_pathMasks; }

 private:
  std::list<String> m_nameMasks;
  std::list<String> m_pathMasks;
  bool m_excludeHidden = false;
  bool m_excludeSystem = false;
};

// The filter of the disk-image road. Paths of partitions that hold a drive
// letter get the letter and a colon in front ("C:/dir/"); folders' paths
// end in the separator.
class DiskFileFilter : public BackupFileFilter, public FileFilterer {
 public:
  // The drive letters of the local computer's partitions, from the
  // disk-administration model (which must be started).
  DiskFileFilter();
  // The drive prefixes given, by partition id.
  explicit DiskFileFilter(std::map<unsigned int, String> prefixes);

  // kIncludeAndAsk (1) to back the entry up, kExclude (3) to leave it out,
  // kAbort (5) without an entry.
  Result Filter(BackupFileInfo* file) override;

  // The path the masks see: the processor's path with local separators,
  // the partition's drive prefix in front, a folder's ending in the
  // separator.
  String PathOf(BackupFileInfo* file) const;

  const std::map<unsigned int, String>& DrivePrefixes() const noexcept { return m_prefixes; }

 private:
  unsigned short m_separator;
  std::map<unsigned int, String> m_prefixes;
};

// The masks as given; what the backup operation hands to SetMasks.
std::list<String> ConvertMasks(const std::list<String>& masks);
// The filter's rule: backslashes become slashes in both, then a case-blind
// match in which backslash escapes nothing.
bool NormalizedFileMatch(const String& name, const String& mask, i_dir* dir);
// Every separator of the local file system written as its own separator.
String ConvertPathSeparators(const String& path);

}  // namespace DaProcessor
