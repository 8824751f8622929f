#pragma once

// Queued operations on single files inside a volume: a file is deleted and,
// optionally, another file of the same volume takes its name. The property
// writes file_delete and file_rename fill one process-wide list, which the
// file_start action later carries out; DaAddFileRename turns two paths of
// the local machine into those writes.

#include "common/intrusive_list.h"
#include "common/text.h"
#include "da_api/da_property.h"

class FileOpItem {
 public:
  FileOpItem(unsigned int partitionId, const unsigned short* name);
  // Leaves whichever list holds the item first.
  ~FileOpItem();
  FileOpItem(const FileOpItem&) = delete;
  FileOpItem& operator=(const FileOpItem&) = delete;

  // file_delete appends a new item for the current partition; file_rename
  // names the file that takes the last item's place, when that item has
  // none yet. Other properties, a null text and a rename without an item
  // to complete change nothing. The text is copied.
  static void Store(da_property property, const unsigned short* text);

  unsigned int GetPartitionId() const { return m_partitionId; }
  // The file to delete, relative to the volume's root.
  const Common::WString& GetName() const { return m_name; }
  // The file renamed into its place; empty for none.
  const Common::WString& GetNewName() const { return m_newName; }
  void SetNewName(const unsigned short* name);

  FileOpItem* GetNext() const { return m_link.Next(); }
  FileOpItem* GetPrev() const { return m_link.Prev(); }
  // 1-based place in the list holding it, 0 when it is in none.
  unsigned int GetOrdinal() const;

  Common::IntrusiveLink<FileOpItem> m_link;

 private:
  unsigned int m_partitionId;
  Common::WString m_name;
  Common::WString m_newName;
};

// Items are linked through their own fields; Clear() destroys them from the
// last to the first, the other operations never allocate or free.
class FileOpItem_list : public Common::IntrusiveList<FileOpItem, &FileOpItem::m_link> {
 public:
  ~FileOpItem_list() { Clear(); }
};

// The process-wide list of queued file operations.
FileOpItem_list& GetFileOpItemList();
// Destroys every queued file operation.
void CleanupFileOpItemList();

// A new zero-terminated copy (array new, the receiver owns it); null for a
// null or empty text. The second form copies the first `length` units.
unsigned short* CloneStr(const unsigned short* text);
unsigned short* CloneStr(const unsigned short* text, std::size_t length);

// The local volume that holds `path` (`length` code units, no terminator
// needed). `last` becomes the rightmost separator; `path` the separator
// where the volume-relative part begins (the deepest cut that still belongs
// to the full path's volume), null when there is no separator. 0 without a
// volume, for a null or empty path and without a local computer (the path
// then becomes null).
unsigned int GetVolIndexAndParse(const unsigned short*& path, const unsigned short*& last, std::size_t length);

// The property write DaAddFileRename goes through (DaSetProperty once the
// property engine installs it). It owns the texts handed to it whether or
// not it accepts the write. Answers the writer in force before.
using DaPropertyWriter = unsigned int (*)(da_property property, unsigned long long value);
DaPropertyWriter SetFileRenamePropertyWriter(DaPropertyWriter writer);

// Queues the deletion of `to` and the rename of `from` into its name, on
// the local volume that holds them: writes id (that volume's partition),
// file_delete and file_rename. When only one of the two lies on a volume,
// the other is a name in that one's directory. False when nothing was
// queued: a null text, no volume, two different volumes, no partition for
// the volume, or no writer installed.
bool DaAddFileRename(const unsigned short* from, const unsigned short* to);
