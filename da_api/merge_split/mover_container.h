#pragma once

// The objects a merge or split is to move: stored compactly (folder texts
// interned), counted and summed for the free-space checks and the file-check
// report, put into the order in which they are moved, and handed out one at
// a time. Folder indexes, link counts and listed-name counts are 32-bit, so
// that no count of folders or names makes two of them share an index.

#include <map>
#include <memory>
#include <vector>

#include "common/text.h"
#include "da_api/merge_split/updater_object.h"

namespace parter_operation {

class MoverObject {
 public:
  enum TypeObject : unsigned int {
    kTypeFile = 1,
    kTypeCharDevice = 2,
    kTypeBlockDevice = 4,
    kTypeOther = 8,
    kTypeSymlink = 16,  // also reparse points
    kTypeDirectory = 128,
  };
  enum TypeAttribs : unsigned int {
    kAttribUnaccessible = 0x1,
    kAttribRead = 0x20,
    kAttribSparse = 0x200,
    kAttribCompressed = 0x800,
    kAttribEncrypted = 0x4000,
  };
  enum MoverState : unsigned int {
    kStateQueued = 0,
    kStateMoved = 1,
    kStateCopyFailed = 4,
    kStateTargetCannotHold = 5,
    kStateGone = 6,
    kStateObjectNoRoom = 7,  // kStateNoRoom is the whole operation's (mover.h)
    kStateSourceUnreadable = 8,
    kStateTargetUnwritable = 9,
    kStateMoving = 11,
  };

  struct ObjectInfo {
    unsigned long long usedAsSize = 0;
    unsigned long long sizeOnDisk = 0;
    unsigned long long inodeId = 0;  // 0 when the file system gives none
    unsigned int linkCount = 0;      // names the file system reports
    TypeObject kind = kTypeFile;
    unsigned int attributes = 0;  // TypeAttribs bits
  };

  // 2 to 10.
  static bool IsBadState(unsigned int state) noexcept { return state >= 2 && state <= 10; }
  // 1 and 3 to 9.
  static bool IsFinishState(unsigned int state) noexcept { return state == 1 || (state >= 3 && state <= 9); }
  // 0, 2, 10, 11 and 12.
  static bool IsQueueableState(unsigned int state) noexcept {
    return state == 0 || state == 2 || state == 10 || state == 11 || state == 12;
  }

  MoverObject(Common::WString sourceFolder, Common::WString sourceName, Common::WString targetFolder,
              Common::WString targetName, const ObjectInfo& info, unsigned int state)
      : m_sourceFolder(std::move(sourceFolder)),
        m_sourceName(std::move(sourceName)),
        m_targetFolder(std::move(targetFolder)),
        m_targetName(std::move(targetName)),
        m_info(info),
        m_state(state) {}

  const Common::WString& SourceFolder() const noexcept { return m_sourceFolder; }
  const Common::WString& SourceName() const noexcept { return m_sourceName; }
  const Common::WString& TargetFolder() const noexcept { return m_targetFolder; }
  const Common::WString& TargetName() const noexcept { return m_targetName; }
  const ObjectInfo& Info() const noexcept { return m_info; }

  unsigned int GetState() const noexcept { return m_state; }
  void SetState(unsigned int state) noexcept { m_state = state; }
  // 11 or 12 → 1; 10 → 3; others unchanged.
  void SetStateDone() noexcept;
  // 11 or 12 → 9; 10 → 4; others unchanged.
  void SetStateCant() noexcept;

 private:
  Common::WString m_sourceFolder;
  Common::WString m_sourceName;
  Common::WString m_targetFolder;
  Common::WString m_targetName;
  ObjectInfo m_info;
  unsigned int m_state;
};

class ObjectsList {
 public:
  // Kinds in the high half, attribute bits in the low half (kind << 16 |
  // attributes, as an object's key).
  using FilterList = unsigned int;

  ObjectsList() = default;
  ObjectsList(const ObjectsList&) = delete;
  ObjectsList& operator=(const ObjectsList&) = delete;
  virtual ~ObjectsList();

  // Lists the objects whose key shares with the filter a kind bit and an
  // attribute bit, or one of the kinds 2, 4, 8 and 16. The list is taken
  // now; later changes show after the filter changes.
  virtual void SetFilter(FilterList filter) = 0;
  virtual unsigned int GetNumObjects() = 0;
  // Index out of range: empty texts and key 0.
  virtual Common::WString GetPath(unsigned int index) = 0;
  virtual Common::WString GetName(unsigned int index) = 0;
  virtual Common::WString GetFullPath(unsigned int index) = 0;
  virtual unsigned int GetAttributes(unsigned int index) = 0;
};

class MoverContainer;

class MoverContainerObjectsList : public virtual ObjectsList {
 public:
  explicit MoverContainerObjectsList(MoverContainer& container) : m_container(container) {}

  void SetFilter(FilterList filter) override;
  unsigned int GetNumObjects() override;
  Common::WString GetPath(unsigned int index) override;
  Common::WString GetName(unsigned int index) override;
  Common::WString GetFullPath(unsigned int index) override;
  unsigned int GetAttributes(unsigned int index) override;

 private:
  MoverContainer& m_container;
  FilterList m_filter = 0;
  std::vector<unsigned int> m_index;  // queue positions
};

class MoverContainer {
 public:
  using Handle = UpdaterObject<MoverContainer, MoverObject>;

  struct Object {
    unsigned int sourceFolder = 0;
    unsigned int targetFolder = 0;
    Common::WString name;  // the target name is the source name
    MoverObject::ObjectInfo info;
    unsigned int state = 0;
  };

  struct AccumulateInodeId {
    unsigned int namesListed = 0;
    unsigned int linkCount = 0;  // of the first listed name
  };

  // A byte sum kept over sizes on disk and over used-as sizes.
  struct Sizes {
    unsigned long long onDisk = 0;
    unsigned long long usedAs = 0;
    void Add(const MoverObject::ObjectInfo& info) noexcept {
      onDisk += info.sizeOnDisk;
      usedAs += info.usedAsSize;
    }
  };

  using HashFunction = unsigned int (*)(const Common::WString& text);

  MoverContainer() = default;
  MoverContainer(const MoverContainer&) = delete;
  MoverContainer& operator=(const MoverContainer&) = delete;
  ~MoverContainer();

  // Stores one object; its target name is taken to be its name.
  void AddObject(const Common::WString& sourceFolder, const Common::WString& name,
                 const Common::WString& targetFolder, const Common::WString& targetName,
                 const MoverObject::ObjectInfo& info, unsigned int state);

  // The next queueable object in move order, or null at the end. The handle
  // stands for the worked object; release it before asking for the next.
  // The argument is not used.
  std::unique_ptr<Handle> GetQueuedObject(unsigned long long availableBytes);
  // Stores the object's state at the cursor and adjusts the counts.
  void UpdaterCall(MoverObject& object);

  MoverObject* GetWorkedObject() const noexcept { return m_worked.get(); }
  void SetWorkedObject(std::unique_ptr<MoverObject> object) { m_worked = std::move(object); }

  unsigned int GetNumberSparse() const noexcept { return m_sparse; }
  unsigned int GetNumberSymlinks() const noexcept { return m_symlinks; }
  unsigned int GetNumberCrypted() const noexcept { return m_encrypted; }
  unsigned int GetNumberCompressed() const noexcept { return m_compressedCount; }
  unsigned int GetNumberUnaccessed() const noexcept { return m_unaccessible; }
  unsigned int GetBadObjectCount() const noexcept { return m_bad; }
  unsigned int GetFinishObjectCount() const noexcept { return m_finished; }
  unsigned int GetTotalObjectCount() const noexcept { return m_total; }

  // Every object.
  const Sizes& GetSizeAll() const noexcept { return m_all; }
  // Every object that is not hard-linked.
  const Sizes& GetSizeSingle() const noexcept { return m_single; }
  // Objects whose link count is not 1 and that have no inode id.
  const Sizes& GetSizeLinkedWithoutInode() const noexcept { return m_linkedWithoutInode; }
  // Every hard-linked inode once (prepares the list first).
  const Sizes& GetSizePerInode();
  // Every hard-linked inode with names outside the list, once (prepares the
  // list first).
  const Sizes& GetSizeIncompleteInodes();

  ObjectsList* GetObjectsList();

  const Common::WString& GetDirectoryStringByIndex(unsigned int index) const;
  unsigned int GetIndexDirectoryString(const Common::WString& text);
  // MD5 of the UTF-16 little-endian code units, its four little-endian
  // words combined by XOR.
  static unsigned int ComputeHash(const Common::WString& text);
  // Tests force collisions through this.
  void SetHashFunction(HashFunction hash) noexcept { m_hash = hash; }

  // Sorts the hard-linked objects by inode (complete inodes first) and sums
  // each inode once; nothing to do unless objects were added since.
  void PrepareList();

  // Queue order: compressed, plain, hard-linked, directories.
  unsigned int GetMaximalIndex() const noexcept;
  const Object* GetObjectByIndex(unsigned int position) const noexcept;
  unsigned int Cursor() const noexcept { return m_cursor; }

  bool IsHardLinked(const MoverObject::ObjectInfo& info) const noexcept {
    return info.linkCount != 1 && info.inodeId != 0;
  }
  bool IsInodeComplete(unsigned long long inodeId) const;

 private:
  Object* MutableObjectByIndex(unsigned int position) noexcept;

  std::unique_ptr<MoverObject> m_worked;
  std::unique_ptr<MoverContainerObjectsList> m_objectsList;
  std::map<unsigned long long, AccumulateInodeId> m_inodes;
  std::multimap<unsigned int, unsigned int> m_folderMap;  // hash → folder index
  std::vector<Common::WString> m_folders;
  HashFunction m_hash = &MoverContainer::ComputeHash;

  std::vector<Object> m_compressedObjects;
  std::vector<Object> m_plainObjects;
  std::vector<Object> m_hardLinkedObjects;
  std::vector<Object> m_directoryObjects;

  unsigned int m_sparse = 0;
  unsigned int m_symlinks = 0;
  unsigned int m_encrypted = 0;
  unsigned int m_compressedCount = 0;
  unsigned int m_unaccessible = 0;
  unsigned int m_bad = 0;
  unsigned int m_finished = 0;
  unsigned int m_total = 0;
  bool m_dirty = false;

  Sizes m_all;
  Sizes m_single;
  Sizes m_perInode;
  Sizes m_linkedWithoutInode;
  Sizes m_incompleteInodes;

  unsigned int m_cursor = 0;
};

}  // namespace parter_operation
