#pragma once

// windows_dir: the base of directories whose names follow Windows path rules
// (drive letters, '\' or '/' separators, UNC names, the long-path prefix,
// trailing dots and spaces that Windows ignores, alternate data streams after
// a colon). It holds the directory's full path in normalised form and turns
// any name given to it into one normalised absolute path; the subclass maps
// that path onto its own structures.
//
// Normalised form: an absolute path ending in '\' ("C:\dir\", "\\srv\share\"),
// or the empty path above every root.

#include <list>

#include "common/text.h"
#include "file/file.h"

class windows_dir : public rio_dir {
 public:
  class root_iterator;

  ~windows_dir() override;

  // `id` must be a the_identifier; its name is opened. None: 0x40007.
  rio_dir* OpenDir(const file_identifier* id) override;
  using rio_dir::OpenDir;
  // Opens the directory part of `name` (up to its last '\', '/' or ':') and
  // advances `name` past it; without such a character opens ".".
  rio_dir* OpenDirOfFile(const unsigned short*& name) override;
  const unsigned short* FullPath() override;

  // With `drive_only`: a letter and ':' exactly. Otherwise a name that holds
  // none of the characters a Windows name may not contain and something else
  // than spaces and dots.
  static bool IsPlainFileName(const unsigned short* name, bool drive_only);
  // The normalised absolute path of `name` seen from `root` (normalised).
  // False, with `out` untouched, for a name that Windows would refuse.
  static bool GetPath(const Common::WString& root, Common::WString& out, const unsigned short* name,
                      bool allow_stream);
  bool GetPath(Common::WString& out, const unsigned short* name, bool allow_stream) const;

 protected:
  explicit windows_dir(Common::WString full_path) : m_fullPath(std::move(full_path)) {}

 private:
  Common::WString m_fullPath;
};

// The listing of a root that shows drives before any drive exists: one entry
// without a name, of type 138.
class windows_dir::root_iterator : public i_dir::iterator {
 public:
  ~root_iterator() override;
  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  long long Size() override;
  file_type FileType() override;
};

// The programs that hold the entry open; this platform names none.
void FindFileLockers(const i_dir::dir_and_ident& entry, std::list<Common::WString>& lockers);
