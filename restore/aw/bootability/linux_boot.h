#pragma once

// The GRUB menu of a restored Linux system as boot entries, one per menu
// entry that boots a Linux kernel ("linux", "linux16" or legacy "kernel"),
// and a view of it that keeps only the entries booting one given source
// system. An entry's root is its GRUB root device ("set root=", legacy
// "root") or, without one, the volume its GRUB 2 search finds; an entry
// that boots a kernel but cannot be read so is named in a warning.
//
// Edits go into the parsed configuration; Save writes the configuration's
// rendering only when it differs from the one last read or written, so a
// menu no entry edited is never written, even when the file's own text
// differs from its rendering. Writing never goes over the old file (see
// replace_file.h). The file is read read-only and closed at once; a
// configuration reached through a link is read and replaced at the link's
// target, which is resolved inside the directory it was opened from.
//
// Errors are of module 29: 0x1D0262 reading (also a file above 16 MiB),
// 0x1D0329 an invalid entry (only traced), 0x1D032A writing.

#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"
#include "grub_parser/grub_config.h"
#include "restore/aw/bootability/helpers.h"

namespace RestoreAnywhere {

constexpr unsigned int kLinuxErrorBootloader = Code(610);      // 0x1D0262
constexpr unsigned int kLinuxInvalidBootEntry = Code(809);     // 0x1D0329
constexpr unsigned int kLinuxErrorSavingBootloader = Code(810);  // 0x1D032A
constexpr long long kMaxGrubConfigSize = 16ll << 20;
// Links followed while a path is resolved inside a root.
constexpr unsigned int kMaxLinksFollowed = 40;

// How GRUB 2 finds the volume an entry reads its kernel from when the entry
// names no GRUB root device: a search that sets root, by the volume's
// file-system UUID, its label, or a file on it.
struct RootSearch {
  enum Kind {
    kNone,     // the line sets no root
    kUuid,
    kLabel,
    kFile,
    kUnknown,  // sets root, but how cannot be told (no kind given, a $variable)
  };
  Kind kind = kNone;
  std::string key;  // the UUID, label or file path searched for
};

class BootEntry {
 public:
  virtual ~BootEntry() = default;
  virtual Common::WString GetTitle() const = 0;
  // Paths relative to the partition that holds them.
  virtual std::string GetKernelFileName() const = 0;
  virtual std::string GetRamdiskFileName() const = 0;
  // Partitions counted from 0, the flag always 0. An entry whose root is
  // found by a search answers disk and partition with all bits set.
  virtual PartitionLocation GetLocation() const = 0;
  // The search that finds the entry's root volume; kind kNone for an entry
  // with a GRUB root device.
  virtual RootSearch GetRootSearch() const = 0;
  // The text after the kernel's "root=" / "resume=", or empty.
  virtual std::string GetRoot() const = 0;
  virtual std::string GetResumePath() const = 0;
  // A prefix test over the kernel arguments.
  virtual bool IsKernelOption(const std::string& name) const = 0;
  // Replace an existing argument only; nothing is added.
  virtual void SetRoot(const std::string& root) = 0;
  virtual void SetResumePath(const std::string& resume) = 0;
  // Writes "(hdD,P)" (P in the configuration's own numbering), which both
  // GRUB versions read.
  virtual void SetLocation(const PartitionLocation& location) = 0;
  // Makes the entry's root searches look for `key` (a UUID or label) instead
  // of the one they look for; false when a search line could not be
  // rewritten (it is left as it is).
  virtual bool SetRootSearchKey(const std::string& key) = 0;
  // Removes every argument the name is a prefix of.
  virtual void DeleteKernelOption(const std::string& name) = 0;
};

template <class T>
class ValuesIterator {
 public:
  virtual ~ValuesIterator() = default;
  virtual bool IsValid() const = 0;
  virtual T Current() const = 0;
  virtual void Next() = 0;
};

using BootEntriesIterator = ValuesIterator<std::shared_ptr<BootEntry>>;

// What the caller knows of a source system; it outlives the view made over it.
class LinuxSources {
 public:
  virtual ~LinuxSources() = default;
  virtual ri_dir& GetRootDirectory() const = 0;
  virtual rio_dir& GetBootDirectory() const = 0;
  virtual std::string GetLabel() const = 0;
  // Without "/dev/".
  virtual std::string GetDevice() const = 0;
  virtual std::string GetUuid() const = 0;
};

class LinuxBoot {
 public:
  virtual ~LinuxBoot() = default;
  // Entries built anew from the configuration at every call. Throws 0x1D0262.
  virtual std::unique_ptr<BootEntriesIterator> GetBootEntries() const = 0;
  // 0x1D032A over the failing step's error; nothing written after a failed
  // read or rendering.
  virtual Common::Error Save() = 0;

  // The configuration at the relative `path` under `directory` (which must
  // outlive the object). Throws 0x1D0262 over the reason.
  static std::unique_ptr<LinuxBoot> Create(rio_dir& directory, const Common::WString& path);
  // The view over the GRUB configuration found in the sources' boot
  // directory, keeping the entries whose root= names the source system.
  static std::unique_ptr<LinuxBoot> Create(const LinuxSources& sources);
};

// Helpers, public for their tests.
std::string StripQuotes(const std::string& text);
// "(hdD,P)", "(hdD,msdosP)", also without the parentheses ("hd0,msdos1", as
// grub-mkconfig writes it); text after ')' is ignored.
bool ParseLocation(const std::string& text, PartitionLocation& location);
// The words of a GRUB 2 script line as the shell splits them: quotes group
// and are removed, a backslash outside single quotes escapes, "#" at the
// start of a word ends the line.
std::vector<std::string> GrubWords(const std::string& line);
// What a line's words (GrubWords) search when the line sets root: "search"
// with --fs-uuid/-u, --label/-l or --file/-f and --set[=root]/-s [root],
// other options (--no-floppy, --hint...) passed over; "search.fs_uuid",
// "search.fs_label" and "search.file" with the key and, optionally, root.
RootSearch ReadRootSearch(const std::vector<std::string>& words);
bool CheckIfSourcesRoot(const LinuxSources& sources, const std::string& root);
bool CheckIfSourcesBootEntry(const LinuxSources& sources, const std::shared_ptr<BootEntry>& entry);
// `path` resolved inside `root` as the system would (absolute or relative to
// the root), every link followed, ".." stopping at the root: the absolute
// path ("/a/b") within the root. Empty when more than kMaxLinksFollowed links
// are met (a cycle) or the path is empty.
std::string PickForSymlink(ri_dir& root, const std::string& path);

}  // namespace RestoreAnywhere
