#pragma once

// The item tree of a point in time as a read-only directory, so that code
// written against directories browses an archive: it lists entries, opens
// an entry's stored data as a file, reads the attributes that only the
// stored per-file stream holds, copies a stored entry's stream into another
// backup without unpacking it ("BKUP") and restores one entry into a folder
// of the machine ("ARSF"). Nothing in the archive changes through it.
//
// A directory stands on one item of the tree (the tree's root for the
// first one); its listings walk the item store in path order, one
// directory at a time (Pit::kInDir) or every later item (any other type).
// Removed items never appear. The tree comes from outside, so an item is
// shown and opened only under a name that is one clean path piece ("." and
// "..", an empty name, '/' and NUL are not) equal to the last piece of its
// path, in a path with no "." or ".." piece; any other item is passed over
// with a warning naming its path, and asking for it by name gives 0x40011.
// Nothing here recurses by the tree's depth, and a link is resolved once.
//
// A directory and its iterators are used by one thread at a time; they
// refer to their point in time (and its depository and item store) by
// plain pointers, so the point in time outlives them.

#include <memory>
#include <utility>

#include "archive/header_item.h"
#include "archive/item_store.h"
#include "archive/pit.h"
#include "common/error.h"
#include "file/dir_ioctl.h"
#include "file/file.h"
#include "file/file_backup_stream.h"
#include "file/per_file_backup.h"

struct restore_file_attributes;

namespace Archive {

// "ARSF": restores one entry of the directory, under its own name, into a
// folder of the Unix namespace.
constexpr unsigned long long kIoctlArchiveRestoreFile = IoctlCode("ARSF");
struct ioctl_archive_restore_file : ioctl_argument {
  const unsigned short* name;    // an entry of the directory
  const unsigned short* target;  // the folder's full path
};
static_assert(kIoctlArchiveRestoreFile == 0x46535241ull);

// The identifier a point-in-time directory's iterators give: the item.
class PitDirFileIdentifier : public file_identifier {
 public:
  explicit PitDirFileIdentifier(std::shared_ptr<Header::Item> item) : m_item(std::move(item)) {}
  file_identifier* Clone() const override { return new PitDirFileIdentifier(m_item); }

  const std::shared_ptr<Header::Item>& GetArchiveItem() const { return m_item; }
  // The item's name; empty for an identifier on no item.
  const Common::WString& GetValue() const;
  // The two names compared unit by unit: negative, 0 or positive.
  int CompareWith(const PitDirFileIdentifier& other) const;

 private:
  std::shared_ptr<Header::Item> m_item;
};

class PitDirIterator : public i_dir::iterator {
 public:
  using Position = Header::DataBaseTreeHolder::Iterator;

  // Stands on `start`, or the first shown entry after it; 0x40002 at once
  // when there is none. A listing of one folder (Pit::kInDir) lists the
  // folder `folder` names (its full path), or without one the folder of
  // the start's item.
  PitDirIterator(const PitImpl* pit, Position start, Position end, Pit::IteratorType type,
                 const Common::WString* folder = nullptr);
  ~PitDirIterator() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  // The name; with Pit::kFlat the full path.
  const unsigned short* FileName() override;
  const unsigned short* ShortName() override;
  const unsigned short* DisplayName() override;
  long long Size() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long StatusChangeTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  unsigned int DOSAttributes() override;
  unsigned int UnixPermissions() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  unsigned int HardLinkCount() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  bool HasSubdirectories() override;
  unsigned long long InodeId() override;
  const unsigned short* SymbolicLinkTarget() override;

  Position GetCurrent() const { return m_position; }
  // The current item, fetched once per position; none past the end.
  std::shared_ptr<Header::Item> GetItem();
  bool IsCurrentRemoved();
  // What the item's stored stream says of `what`; the defaults (and no
  // error anywhere) when it cannot be opened.
  std::unique_ptr<restore_file_attributes> GetFileAttributes(unsigned int what);
  const restore_file_attributes& GetUnixAttributes();

 private:
  // One step of the listing's kind; false when it ended (the error kept).
  bool Step();
  // The entry is one a listing passes over (removed; of a folder the tree
  // lacks inside the listed one; not shown under its name, with a warning
  // then).
  bool Skipped();
  // Whether the item stands in the listed folder: its folder's path, or,
  // where the tree lacks folders, no folder item on either side.
  bool InFolder(const Header::Item& item, bool& failed);

  const PitImpl* m_pit;
  unsigned int m_dosAttributes = 0xFFFFFFFFu;
  Position m_position;
  std::shared_ptr<Header::Item> m_item;
  Position m_end;
  Pit::IteratorType m_type;
  Common::WString m_folder;
  bool m_folderKnown = false;
  std::unique_ptr<restore_file_attributes> m_unix;
  long long m_creationTime = 0;
};

class PitDir : public ri_dir {
 public:
  PitDir(const PitImpl* pit, std::shared_ptr<Header::Item> item, Pit::IteratorType type);
  ~PitDir() override;

  ri_file* OpenI(const unsigned short* name, bool shared) override;
  ri_file* OpenI(iterator* entry, bool shared) override;
  ri_file* OpenI(const file_identifier* id, bool shared) override;
  // "." this directory again, ".." its parent (GetParentDir); a name is
  // looked up under this directory's path; "/" names the tree's root when
  // the tree has no item of that path.
  ri_dir* OpenDir(const unsigned short* name) override;
  ri_dir* OpenDir(iterator* entry) override;
  ri_dir* OpenDir(const file_identifier* id) override;
  // `name` is the full path of an entry in this directory's subtree; the
  // result holds it and `name` is advanced to its last piece.
  ri_dir* OpenDirOfFile(const unsigned short*& name) override;

  iterator* GetIterator() override;
  // The entry, then the entries after it; not with Pit::kFlat.
  iterator* GetIterator(const unsigned short* name) override;
  iterator* GetIterator(const file_identifier* id) override;
  // The directory's own item, then what follows it; null for the root.
  iterator* GetSelfIterator() override;

  // The item's full path (empty for the tree's root).
  const unsigned short* FullPath() override;
  // 0 the same item or path, 1 when the other lies below this one (its path
  // goes on with '/' right after this one's), 2 otherwise.
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;
  unsigned short PathSeparator() const override { return u'/'; }
  // "ARSF" and "BKUP"; everything else 0x4000E.
  void IOCTL(ioctl_argument& request) override;
  // A folder with items is itself; one without is what its link target
  // names, looked up once (a relative target from the link's folder).
  std::pair<i_dir*, file_identifier*> ResolveSymLinks(const file_identifier* id, unsigned int flags) override;

  // The folder that holds this one: the tree's root for a top-level item;
  // 0x40011 for the root itself.
  ri_dir* GetParentDir();

  const std::shared_ptr<Header::Item>& GetItem() const { return m_item; }
  Pit::IteratorType GetType() const { return m_type; }

  // The path of `name` in the directory of `path`.
  static Common::WString MakePath(const Common::WString& path, const Common::WString& name);

 private:
  Header::DataBaseTreeHolder* Store() const { return m_item ? m_item->GetStore() : nullptr; }
  // The item under `path`; none with 0x40011 (the store's reason as cause)
  // kept here, also for an item that is removed or not shown under its
  // name.
  std::shared_ptr<Header::Item> Find(const Common::WString& path);
  // A new directory on `item`, refused (0x40011) as Find refuses.
  PitDir* NewDir(const std::shared_ptr<Header::Item>& item);
  PitDirIterator* NewIterator(Header::DataBaseTreeHolder::Iterator start, const Common::WString* folder = nullptr);
  ri_file* OpenItem(const std::shared_ptr<Header::Item>& item);
  void RestoreEntry(ioctl_archive_restore_file& request);
  void BackupEntry(ioctl_backup_file& request);

  Pit::IteratorType m_type;
  std::shared_ptr<Header::Item> m_item;
  const PitImpl* m_pit;
  Common::WString m_path;
};

// Copies the per-file stream of `reader` into the writer of `params`
// chunk by chunk, unchanged, except that flag 0x8 keeps only the data
// (chunks 4, and the data records of NT backup stream chunks 2) and flag
// 0x4 leaves the data out (chunks 4, and those records). 0x40001 for a
// failing reader or chunk, 0x40003 for a failing writer or stream, 0x40019
// for a failing filter, each with the failure as cause.
[[nodiscard]] Common::Error DoBackupArchiveRead(std::unique_ptr<file_backup_reader> reader,
                                                const backup_file_params& params);

// Whether the tree's item is one a directory shows: a clean last piece
// equal to its name, no "." or ".." piece, no NUL; the root-only paths
// ("/", "C:", "smb://host/share") under their own name.
bool IsShownItem(const Header::Item& item);

}  // namespace Archive
