#pragma once

// The list side of a merge or split: MoverListImpl walks the source tree
// and enters every object to move into a mover list, then runs the move one
// step at a time; the mover lists classify each object as it is added, keep
// it in a MoverContainer, hand out one mover at a time and turn each mover's
// answer into the state of the whole operation.
//
// The walk keeps its own stack (no recursion, however deep the tree), and a
// directory is entered after everything below it.

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "da_api/merge_split/mounter.h"
#include "da_api/merge_split/mover.h"
#include "da_api/merge_split/mover_container.h"
#include "da_api/merge_split/movers.h"
#include "da_api/merge_split/updater_object.h"

namespace parter_operation {

class SimpleMoverList {
 public:
  using Handle = UpdaterObject<SimpleMoverList, MoverObjectBase>;

  SimpleMoverList(Mounter& source, Mounter& target);
  SimpleMoverList(const SimpleMoverList&) = delete;
  SimpleMoverList& operator=(const SimpleMoverList&) = delete;
  virtual ~SimpleMoverList();

  virtual unsigned int GetNumberSparse() { return m_container.GetNumberSparse(); }
  virtual unsigned int GetNumberSymlinks() { return m_container.GetNumberSymlinks(); }
  virtual unsigned int GetNumberCrypted() { return m_container.GetNumberCrypted(); }
  virtual unsigned int GetNumberCompressed() { return m_container.GetNumberCompressed(); }
  virtual unsigned int GetNumberUnaccessed() { return m_container.GetNumberUnaccessed(); }
  virtual ObjectsList* GetObjectsList() { return m_container.GetObjectsList(); }
  virtual unsigned int GetBadObjectCount() { return m_container.GetBadObjectCount(); }
  virtual unsigned int GetFinishObjectCount() { return m_container.GetFinishObjectCount(); }
  virtual unsigned int GetTotalObjectCount() { return m_container.GetTotalObjectCount(); }
  // The sum of the objects' sizes on disk, as listed.
  virtual unsigned long long GetTotalFileSize() { return m_totalFileSize; }
  virtual unsigned long long GetTotalFileSizeOnDisk() = 0;
  virtual unsigned long long GetTotalFileUsedAsSizeOnDisk() = 0;
  virtual unsigned long long GetFinishFileSizeOnDisk() { return m_finishedBytes + m_currentBytes; }
  virtual unsigned long long GetSizeNotFree() = 0;
  virtual unsigned long long GetUsedAsSizeNotFree() = 0;
  virtual bool IsMoveSecurityAttribute() { return false; }
  virtual bool IsLooseCompress() { return true; }
  // The mover of one object; null when the object is gone.
  virtual std::unique_ptr<MoverObjectBase> CreateMover(MoverObject& object) = 0;

  // Classifies one object and enters it into the container.
  void AddObject(const Common::WString& sourceFolder, const Common::WString& name,
                 const Common::WString& targetFolder, const Common::WString& targetName);
  // The mover for the next step, or null when every object has had its
  // turn (the list then stands at state 6 or 7).
  std::unique_ptr<Handle> GetQueuedMover();
  // Accounts for one step of the current mover.
  void UpdaterCall(MoverObjectBase& mover);

  bool NeedCall() const noexcept { return m_needCall; }
  StateOperation RecomendedState() const noexcept { return m_recommended; }
  void SetState(StateOperation state, bool needCall) noexcept {
    m_recommended = state;
    m_needCall = needCall;
  }
  // Lets the container go of the current object (its counts follow) and
  // deletes the current mover.
  void FreeAll();

  MoverContainer& Container() noexcept { return m_container; }
  // Why the list stopped at kStateFileSplit; empty otherwise.
  const Common::Error& GetError() const noexcept { return m_error; }

 protected:
  Mounter& m_source;
  Mounter& m_target;
  MoverContainer m_container;

 private:
  std::unique_ptr<MoverContainer::Handle> m_current;
  std::unique_ptr<MoverObjectBase> m_mover;
  unsigned int m_moverAnswer = kMoverNotStarted;
  bool m_needCall = true;
  StateOperation m_recommended = kStateReady;
  unsigned long long m_finishedBytes = 0;
  unsigned long long m_currentBytes = 0;
  unsigned long long m_totalFileSize = 0;
  bool m_sourceOnOwnDriver = false;
  Common::Error m_error;
};

class MoverListImpl : public MoverList {
 public:
  // Handed to the mover list by reference.
  struct Attributes {
    unsigned char looseCompress = 0;  // the target keeps no compression
    unsigned char hardLinks = 0;      // both file systems keep hard links
    unsigned char moveSecurity = 0;   // security data goes with each object
  };

  MoverListImpl(Mounter& source, Mounter& target) : m_source(&source), m_target(&target) {}
  ~MoverListImpl() override;

  double GetPercent() override { return 3.0; }
  void SetPercent(double) override {}
  // Builds the mover list from the added paths (or the whole source).
  bool Prepare() override;
  // One step of the move; false when the list has stopped.
  bool Execute() override;
  // In 512-byte units.
  unsigned int ProgressTotal() override;
  unsigned int ProgressCurrent() override;
  void AddPath(const Common::WString& path) override { m_added.push_back(path); }
  void RemovePath(const Common::WString& path) override { m_excluded.push_back(path); }
  StateOperation GetStateOperation() override { return m_state; }

  virtual bool IsAllPartition() { return false; }
  void SetStateOperation(StateOperation state) noexcept { m_state = state; }
  void SetToPath(const Common::WString& path) { m_targetFolder = path; }
  void ReloadList();
  void UmountAll();
  Mounter* GetRootIn() const noexcept { return m_source; }
  Mounter* GetRootOut() const noexcept { return m_target; }
  SimpleMoverList* GetMoverList() const noexcept { return m_list.get(); }
  Attributes& GetAttributes() noexcept { return m_attributes; }
  // Why the move stopped at kStateFileSplit; empty otherwise.
  Common::Error GetError() const { return m_list ? m_list->GetError() : Common::Error(); }

 protected:
  void FillRecursivelyRoot();
  // `sourcePath` ends with the separator.
  void FillRecursively(const Common::WString& sourcePath, const Common::WString& targetFolder);

 private:
  bool IsExcluded(const Common::WString& sourcePath) const;

  StateOperation m_state = kStateNew;
  std::unique_ptr<SimpleMoverList> m_list;
  Mounter* m_source;
  Mounter* m_target;
  Attributes m_attributes;
  std::vector<Common::WString> m_added;
  std::vector<Common::WString> m_excluded;
  Common::WString m_targetFolder;
};

class SimpleMoverListCheckFlags : public SimpleMoverList {
 public:
  SimpleMoverListCheckFlags(Mounter& source, Mounter& target, const MoverListImpl::Attributes& attributes)
      : SimpleMoverList(source, target), m_attributes(attributes) {}
  bool IsMoveSecurityAttribute() override { return m_attributes.moveSecurity != 0; }
  bool IsLooseCompress() override { return m_attributes.looseCompress != 0; }

 private:
  const MoverListImpl::Attributes& m_attributes;
};

// Every name is moved as a file of its own.
class SimpleMoverListWithoutHardLink : public SimpleMoverListCheckFlags {
 public:
  using SimpleMoverListCheckFlags::SimpleMoverListCheckFlags;
  unsigned long long GetTotalFileSizeOnDisk() override;
  unsigned long long GetTotalFileUsedAsSizeOnDisk() override;
  unsigned long long GetSizeNotFree() override;
  unsigned long long GetUsedAsSizeNotFree() override;
  std::unique_ptr<MoverObjectBase> CreateMover(MoverObject& object) override;
};

// Later names of an inode become hard links to its first moved name.
class SimpleMoverListWithHardLink : public SimpleMoverListCheckFlags {
 public:
  using SimpleMoverListCheckFlags::SimpleMoverListCheckFlags;
  unsigned long long GetTotalFileSizeOnDisk() override;
  unsigned long long GetTotalFileUsedAsSizeOnDisk() override;
  unsigned long long GetSizeNotFree() override;
  unsigned long long GetUsedAsSizeNotFree() override;
  std::unique_ptr<MoverObjectBase> CreateMover(MoverObject& object) override;

 private:
  std::map<unsigned long long, Common::WString> m_firstTargetPaths;
};

}  // namespace parter_operation
