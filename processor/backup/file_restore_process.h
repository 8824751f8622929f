#pragma once

// File restores: chosen files and folders of one point in time copied into
// a destination folder. The restore operation makes one process in its
// preparation, sets it up, runs Restore in its execution and may Cancel it
// from another thread meanwhile.
//
// FileRestoreProcessFromFileArchive restores from a file archive: the
// archive's reader does the copying. FileRestoreProcessFromImage restores
// from the mounted partitions of a disk image through the directory copiers
// (Archive::CopyDirs), set up by its own restore flags.
//
// Both are the filter that their selection and the restore engine ask about
// every entry: the items left out and the entries matching an excluding
// mask stay behind. Masks: every backslash becomes a slash; a mask with a
// "/" after its first character is a path mask, which always excludes and
// is matched against full paths; any other mask is a name mask. The mask
// mode says what name masks do: 1 exclude, 2 name existing destination
// files to keep (PreserveFilterer), anything else nothing.

#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "archive/callback.h"
#include "archive/copier.h"
#include "common/error.h"
#include "file/file.h"
#include "processor/backup/arch_progress.h"
#include "processor/diskadm/support.h"
#include "processor/operation.h"
#include "processor/progress.h"
#include "processor/refs.h"
#include "processor/string.h"

namespace DaProcessor {

class FileBackupReader;

using Processor::String;

// Code of a restore that finds nothing to copy (module 4, "not found").
constexpr unsigned int kNothingToRestoreCode = 0x40011;
// The most single folders the common-root descent goes down.
constexpr unsigned int kMaxCommonRootSteps = 4096;

class FileRestoreProcess : public Archive::FileFilterer {
 public:
  // How name masks act.
  static constexpr unsigned int kMasksDoNothing = 0;
  static constexpr unsigned int kMasksExclude = 1;
  static constexpr unsigned int kMasksPreserve = 2;

  // `source`: the root of the point in time (may be none); `operation`:
  // the restore operation that made the process, kept for its lifetime
  // (may be none).
  FileRestoreProcess(std::unique_ptr<i_dir> source, Processor::AutoRef<Processor::Operation> operation);
  ~FileRestoreProcess() override;
  FileRestoreProcess(const FileRestoreProcess&) = delete;
  FileRestoreProcess& operator=(const FileRestoreProcess&) = delete;

  // False for a folder left out and, by the masks, for a folder whose name
  // (mask mode 1) or full path matches.
  bool ResolveDir(unsigned int partition, i_dir* dir, i_dir::iterator* entry, const unsigned short* path,
                  const unsigned short* name) const override;
  // False for a file left out and, by the masks, for a file whose name
  // (mask mode 1) or `path` followed by its name matches.
  bool ResolveFile(unsigned int partition, i_dir* dir, file_identifier* id, i_dir::iterator* entry,
                   const unsigned short* path) const override;
  // Always true.
  bool MatchMask(i_dir* dir, const unsigned short* name, const unsigned short* mask) const override;

  // Takes the items (archive paths) to restore and to leave out, sorts the
  // masks, resolves the items left out below the source (one error event
  // for each that is not there) and opens or creates the destination
  // (ResolveDestinationForFileRestore), whose error is the answer. The
  // resolver stays the caller's and must outlive the process.
  [[nodiscard]] virtual Common::Error Init(const String& destination, const String& user, const String& password,
                                           const std::list<String>& items, const std::list<String>& leftOut,
                                           unsigned int maskMode, const std::list<String>& masks,
                                           RestorerResolver* resolver,
                                           Processor::AutoRef<Processor::RenameScheduler> scheduler);
  // Once, on the operation's thread; none on success.
  [[nodiscard]] virtual Common::Error Restore(Processor::ProgressCommit* progress) = 0;
  // From any thread, while Restore runs.
  virtual void Cancel() = 0;
  // Nothing here asks for a restart: both stay false.
  virtual bool NeedReboot() const { return m_needReboot; }
  virtual bool Rebooting() const { return m_needReboot || m_rebootPending; }

  // With `on`, Init swaps a named destination for its confined view
  // (kIoctlConfinedView): no link met below it is followed, one that stood
  // there before or one made while the restore runs. A destination that
  // cannot give one is refused.
  void SetConfinedDestination(bool on) { m_confined = on; }

  unsigned int MaskMode() const { return m_maskMode; }
  const std::list<String>& NameMasks() const { return m_nameMasks; }
  const std::list<String>& PathMasks() const { return m_pathMasks; }
  const std::list<DirAndIdent>& LeftOutPairs() const { return m_leftOutPairs; }
  rio_dir* Destination() const { return m_destination.get(); }
  Processor::Operation* RestoreOperation() const { return m_operation.get(); }

 protected:
  // A counted handle on the caller's resolver for one restore callback,
  // which owns what it is given; none without a resolver.
  std::unique_ptr<RestorerResolver> BorrowResolver() const;
  bool NameMaskMatches(const String& name, i_dir* dir) const;
  bool PathMaskMatches(const String& path, i_dir* dir) const;

  bool m_needReboot = false;
  bool m_rebootPending = false;
  std::list<String> m_items;
  std::list<String> m_leftOut;
  std::list<DirAndIdent> m_leftOutPairs;
  unsigned int m_maskMode = 0;
  std::list<String> m_nameMasks;
  std::list<String> m_pathMasks;
  std::unique_ptr<rio_dir> m_destination;
  std::unique_ptr<i_dir> m_source;
  Processor::AutoRef<Processor::RenameScheduler> m_scheduler;
  Processor::AutoRef<Processor::Operation> m_operation;
  RestorerResolver* m_resolver = nullptr;
  bool m_confined = false;
};

class FileRestoreProcessFromFileArchive : public FileRestoreProcess {
 public:
  // `reader` stays the caller's and must outlive the process; `source` is
  // its point's root as the caller found it (may be none).
  FileRestoreProcessFromFileArchive(FileBackupReader* reader, std::unique_ptr<i_dir> source,
                                    Processor::AutoRef<Processor::Operation> operation);
  ~FileRestoreProcessFromFileArchive() override;

  // The whole point when nothing narrows it (no item or only "/", nothing
  // left out, no excluding mask); otherwise the chosen items (all of the
  // point when none is chosen) through a selection this process filters.
  [[nodiscard]] Common::Error Restore(Processor::ProgressCommit* progress) override;
  // The reader's cancel.
  void Cancel() override;

 private:
  FileBackupReader* m_reader;
};

class FileRestoreProcessFromImage : public FileRestoreProcess {
 public:
  // Restore flags, handed to the copiers unchanged.
  static constexpr unsigned int kOriginalLocation = 0x0001;
  static constexpr unsigned int kNoSecurity = 0x0002;
  static constexpr unsigned int kTouchRestored = 0x0004;
  static constexpr unsigned int kKeepNewer = 0x0008;
  static constexpr unsigned int kNeverOverwrite = 0x0010;
  static constexpr unsigned int kOverwriteCheck = 0x0020;
  static constexpr unsigned int kKeepHidden = 0x0040;
  static constexpr unsigned int kKeepSystem = 0x0080;
  static constexpr unsigned int kCommonRoot = 0x0100;
  static constexpr unsigned int kMountPointContent = 0x0400;
  static constexpr unsigned int kSequential = 0x0800;
  static constexpr unsigned int kDontRenameUntilReboot = 0x1000;
  static constexpr unsigned int kOptimizedForSlowInput = 0x2000;
  static constexpr unsigned int kOverwriteBits = 0x00F8;

  // `source`: the mounted contents of the image (may be none).
  FileRestoreProcessFromImage(std::unique_ptr<i_dir> source, Processor::AutoRef<Processor::Operation> operation);
  ~FileRestoreProcessFromImage() override;

  virtual void SetProcessSecurity(bool on) { SetFlag(kNoSecurity, !on); }
  virtual void SetIsOriginalLocation(bool on) { SetFlag(kOriginalLocation, on); }
  virtual void SetTouchRestored(bool on) { SetFlag(kTouchRestored, on); }
  virtual void SetUseCommonRoot(bool on) { SetFlag(kCommonRoot, on); }
  virtual void SetUseOptimizedRestoreForSlowInput(bool on) { SetFlag(kOptimizedForSlowInput, on); }
  virtual void SetUseSequentialRestore(bool on) { SetFlag(kSequential, on); }
  // Mode 2 clears the bits 0x08 to 0x80 (overwrite always), 1 clears them
  // and sets 0x08 (keep newer), 0 clears them and sets 0x10 (never
  // overwrite), any other mode leaves them; then each true switch sets its
  // bit: per-file checks 0x20, keep hidden 0x40, keep system 0x80.
  virtual void SetOverwriteMode(unsigned int mode, bool check, bool keepHidden, bool keepSystem);
  virtual void SetRestoreMountpointContent(bool on) { SetFlag(kMountPointContent, on); }
  virtual void SetDontRenameUntilReboot(bool on) { SetFlag(kDontRenameUntilReboot, on); }
  unsigned int RestoreFlags() const { return m_flags; }

  // Gives up the source (a second Restore has none), selects the chosen
  // items below it, goes down to their common root when asked and copies.
  [[nodiscard]] Common::Error Restore(Processor::ProgressCommit* progress) override;
  // Stops the running copy; nothing when none runs.
  void Cancel() override;

 private:
  void SetFlag(unsigned int bit, bool on) { m_flags = on ? (m_flags | bit) : (m_flags & ~bit); }
  // Down from `selection` through single folders; `root` gets the folder
  // reached (left empty when no step was taken).
  Common::Error DescendToCommonRoot(i_dir* selection, const std::set<String>& selected,
                                    std::unique_ptr<i_dir>& root) const;

  std::mutex m_mutex;
  std::unique_ptr<Archive::CopierBase> m_job;  // under m_mutex
  unsigned int m_flags = 0;
};

}  // namespace DaProcessor
