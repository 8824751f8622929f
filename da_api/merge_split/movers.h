#pragma once

// The movers of merge and split: each moves one object from the source file
// system to the target file system, both reached through a Mounter, one
// step per Execute, and reports through its answer (MoverObjectError).
//
// A regular file is copied forward chunk by chunk. When the target lacks
// room the mover asks for it (answer 3); when even both partitions' free
// space together is smaller than the file, the file moves from its end,
// piece by piece, the source shrinking behind each piece (tail mode), and the
// pieces, which arrive in reverse order, are then put in order inside the
// target (the rearrangement). A failure in tail mode puts the pieces back
// into the source; one that cannot be undone, or one in the rearrangement,
// answers kMoverFileSplit with an error naming the file, and keeps both
// parts and the rearrangement position.
//
// The copy is made under a name of its own beside the target name (the
// target name with ".kestrom-part", numbered when that is taken) and takes
// the target name only once it is whole; only then does a forward copy's
// source go. A failure, or a mover that ends early, removes the copy as
// long as the source still holds every byte, and never touches a file that
// was there before; what tail mode has moved stays under the copy's name,
// which the error names.

#include <memory>

#include "common/error.h"
#include "common/text.h"
#include "da_api/merge_split/mover.h"
#include "da_api/merge_split/mounter.h"
#include "file/file.h"

namespace parter_operation {

enum MoverObjectError : unsigned int {
  kMoverWorking = 0,  // call again
  kMoverNotStarted = 1,
  kMoverInPlace = 2,  // attributes still to be set
  kMoverRoomNeeded = 3,
  kMoverMoved = 10,
  kMoverNoRoom = 11,
  kMoverTargetAttributes = 20,  // the target entry could not be opened to set its attributes
  kMoverSourceError = 22,
  kMoverTargetError = 23,
  kMoverSourceFolder = 24,
  kMoverTargetFolder = 25,
  kMoverNoLinks = 29,  // the target file system has no links of this kind
  kMoverShortIO = 30,
  // The file lies partly on both file systems, or half rearranged in the
  // target, and could not be put back: the whole list stops.
  kMoverFileSplit = 31,
};

// The chunk of forward copying, tail mode and rearrangement, and the size of
// each of the two process-wide buffers.
constexpr unsigned long long kMoverChunk = 7ull * 1024 * 1024;

// The two process-wide buffers (only one merge or split runs at a time):
// allocated on first use; `release` frees and answers null.
unsigned char* GetBuffer0(bool release = false);
unsigned char* GetBuffer1(bool release = false);
void FreeMoverBuffer();

// What an object keeps besides its data: times, DOS attributes, Unix
// permissions and, when asked, its security data. Errors of the requests
// that carry them over are dropped: they never fail a move.
class MoverAttribute {
 public:
  MoverAttribute() = default;
  MoverAttribute(const MoverAttribute&) = delete;
  MoverAttribute& operator=(const MoverAttribute&) = delete;

  void MoveSecurity(bool move) noexcept { m_moveSecurity = move; }

  // Keeps the entry's attributes and makes the source writable (its
  // read-only bit cleared) so that it can be truncated and removed.
  void Save(rio_dir& folder, i_dir::iterator& entry, const Common::WString& name);
  // On the new target entry before any data is written: encryption and
  // compression.
  void RestoreBefore(rio_dir& folder, i_dir::iterator& entry, const Common::WString& name);
  // Once the object is complete.
  void RestoreAfter(rio_dir& folder, i_dir::iterator& entry, const Common::WString& name);
  // Sets the read-only bit back on a source that Save made writable.
  void RestoreSourceReadOnly(rio_dir& folder, const Common::WString& name);

  bool ClearedReadOnly() const noexcept { return m_clearedReadOnly; }
  unsigned int DosAttributes() const noexcept { return m_dos; }

 private:
  void SetSecurity(rio_dir& folder, const Common::WString& name);

  bool m_moveSecurity = false;
  long long m_modification = 0;
  long long m_creation = 0;
  long long m_access = 0;
  unsigned int m_dos = 0xFFFFFFFFu;
  unsigned int m_unix = 0xFFFFFFFFu;
  std::unique_ptr<unsigned char[]> m_security;
  unsigned int m_securityLength = 0;
  bool m_clearedReadOnly = false;
};

class MoverObjectBase : public virtual Mover {
 public:
  MoverObjectBase(Mounter& source, Mounter& target, Common::WString sourceFolder, Common::WString name,
                  Common::WString targetFolder, Common::WString targetName);
  // A source that Save made writable gets its read-only bit back unless the
  // object arrived.
  ~MoverObjectBase() override;

  double GetPercent() override { return m_percent; }
  void SetPercent(double percent) override { m_percent = percent; }
  bool Prepare() override;
  bool Execute() override;
  unsigned int ProgressTotal() override;
  unsigned int ProgressCurrent() override;

  virtual bool BeforeExecute();
  virtual bool AfterExecute();
  virtual MoverObjectError Error() const { return m_answer; }
  virtual void SetError(MoverObjectError answer);

  // Bytes, not cut to 32 bits (0 for every kind but files).
  virtual unsigned long long ProgressTotalBytes() const { return 0; }
  virtual unsigned long long ProgressCurrentBytes() const { return 0; }

  void MoveSecurity(bool move) noexcept { m_attributes.MoveSecurity(move); }
  void ClearErrorChanged() noexcept { m_answerChanged = false; }
  bool ErrorChanged() noexcept {
    const bool changed = m_answerChanged;
    m_answerChanged = false;
    return changed;
  }
  bool RestoreAttribute(bool before);
  // The same on the target entry named `name`.
  bool RestoreAttribute(bool before, const Common::WString& name);

  Mounter* GetRootInput() const noexcept { return &m_source; }
  Mounter* GetRootOutput() const noexcept { return &m_target; }
  Common::WString GetPathInput();
  Common::WString GetPathOutput();
  const Common::WString& GetNameInput() const noexcept { return m_name; }
  const Common::WString& GetNameOutput() const noexcept { return m_targetName; }
  // Set with kMoverFileSplit: names the file and what was kept.
  const Common::Error& FatalError() const noexcept { return m_fatal; }

 protected:
  // The kind's work of one step.
  virtual bool ExecuteStep() = 0;
  void SetFatal(Common::Error error) { m_fatal = std::move(error); }
  // The source and the target folder; false (answer 24 or 25) when one
  // cannot be opened.
  bool OpenFolders(std::unique_ptr<rio_dir>& source, std::unique_ptr<rio_dir>& target);

  MoverAttribute m_attributes;
  Mounter& m_source;
  Mounter& m_target;
  Common::WString m_sourceFolder;
  Common::WString m_name;
  Common::WString m_targetFolder;
  Common::WString m_targetName;

 private:
  double m_percent = 3.0;
  MoverObjectError m_answer = kMoverNotStarted;
  bool m_answerChanged = false;
  Common::Error m_fatal;
};

class MoverFile : public MoverObjectBase {
 public:
  using MoverObjectBase::MoverObjectBase;
  // A copy that the source still holds whole goes.
  ~MoverFile() override;

  bool BeforeExecute() override;
  unsigned long long ProgressTotalBytes() const override { return m_size; }
  unsigned long long ProgressCurrentBytes() const override { return m_done < m_size ? m_done : m_size; }

  bool InTailMode() const noexcept { return m_tail; }
  bool InRearrangement() const noexcept { return m_rearrange; }
  unsigned long long RearrangementPosition() const noexcept { return m_position; }
  // The name the copy is made under until it is whole (empty before the
  // first step).
  const Common::WString& CopyName() const noexcept { return m_copyName; }

 protected:
  bool ExecuteStep() override;

 private:
  bool ForwardStep(rio_dir& sourceFolder, rio_dir& targetFolder, std::unique_ptr<rio_file>& source,
                   std::unique_ptr<rio_file>& target);
  bool TailStep(rio_dir& sourceFolder, rio_dir& targetFolder, std::unique_ptr<rio_file>& source,
                rio_file& target);
  // Ends the object with `failure`; once pieces have moved in tail mode it
  // puts them back first (UndoTail), and in the rearrangement it answers
  // kMoverFileSplit.
  bool Fail(MoverObjectError failure, rio_dir* sourceFolder, rio_dir* targetFolder, rio_file* source,
            rio_file* target);
  bool RearrangeStep(rio_file& target);
  // Ends a failed tail phase: puts the pieces back into the source, or,
  // when that fails, answers kMoverFileSplit.
  bool UndoTail(rio_dir* sourceFolder, rio_dir* targetFolder, rio_file* source, rio_file* target,
                MoverObjectError failure);
  bool Split(const char* phase);
  // A free name for the copy beside the target name; empty when none.
  Common::WString FreeCopyName();
  // The entry the target's bytes are in now.
  const Common::WString& TargetEntry() const noexcept { return m_published ? m_targetName : m_copyName; }
  // Whether the source still holds every byte, so that the copy may go.
  bool SourceWhole() const noexcept { return !m_tailStarted && !m_rearrange && !m_published; }
  // Gives the whole copy the target name.
  bool Publish(rio_dir& targetFolder);
  // Removes the copy while the source still holds every byte.
  void DropCopy(rio_dir& targetFolder);

  unsigned long long m_done = 0;
  unsigned long long m_size = 0;
  bool m_tail = false;
  bool m_tailStarted = false;  // a piece has left the source
  bool m_rearrange = false;
  bool m_removeTarget = false;  // at the end of the step, once closed
  bool m_publish = false;       // the copy is whole: named at the end of the step
  bool m_removeSource = false;  // once the copy has its name
  bool m_published = false;
  unsigned long long m_position = 0;
  Common::WString m_copyName;
};

class MoverDirectory : public MoverObjectBase {
 public:
  using MoverObjectBase::MoverObjectBase;
  bool BeforeExecute() override;

 protected:
  bool ExecuteStep() override;
};

class MoverHardLink : public MoverObjectBase {
 public:
  MoverHardLink(Mounter& source, Mounter& target, Common::WString sourceFolder, Common::WString name,
                Common::WString targetFolder, Common::WString targetName, Common::WString firstTargetPath)
      : MoverObjectBase(source, target, std::move(sourceFolder), std::move(name), std::move(targetFolder),
                        std::move(targetName)),
        m_firstTargetPath(std::move(firstTargetPath)) {}

 protected:
  bool ExecuteStep() override;

 private:
  Common::WString m_firstTargetPath;
};

class MoverSymbolicLink : public MoverObjectBase {
 public:
  using MoverObjectBase::MoverObjectBase;

 protected:
  bool ExecuteStep() override;
};

// The mover for one object by its kind; null when it is gone from the source.
std::unique_ptr<MoverObjectBase> CreateMoverSimple(Mounter& source, Mounter& target,
                                                   const Common::WString& sourceFolder, const Common::WString& name,
                                                   const Common::WString& targetFolder,
                                                   const Common::WString& targetName);
// A further name of an inode whose first name went to `firstTargetPath`.
std::unique_ptr<MoverObjectBase> CreateMoverHard(Mounter& source, Mounter& target,
                                                 const Common::WString& sourceFolder, const Common::WString& name,
                                                 const Common::WString& targetFolder, const Common::WString& targetName,
                                                 const Common::WString& firstTargetPath);

}  // namespace parter_operation
