#pragma once

// The storage of the emulated registry: a tree of items that the node tree
// walks and presents as keys and values.
//
// - MemItem: the fixed root mapping (registry names down to the
//   directories that hold key files); read-only.
// - CommonDirItem: one directory; each file in it is one top-level key.
// - FileItem: one key file, loaded into an element tree, changed in memory
//   and written back (merged with what other processes wrote meanwhile) by
//   Save().
// - TagItem: one "key" or "value" element of a loaded key file.
//
// Between processes a key file is coordinated only by a lock on its first
// byte: shared while it is read, exclusive while it is read again, merged
// and replaced. A key file is never rewritten in place: the new content goes
// to a temporary file in the same directory, which is renamed over the key
// file while the lock is held, so a failed write leaves the old file whole.
// A key name never changes which path is opened: names that are not a plain
// file name are refused.
//
// The items hold no in-process lock; the node tree serialises their use
// (one lock per node). The modified flag of a key file is shared by every
// element item of it, which may be in use under different node locks.

#include <atomic>
#include <memory>
#include <variant>
#include <vector>

#include "common/error.h"
#include "file/file.h"
#include "xml/xml_parser.h"

namespace Common::RegLinux {

// Kind of a sub-item.
enum class Sort { kKey = 0, kValue = 1 };

class ItemIterator;
class ItemProps;

class Item {
 public:
  Item() = default;
  Item(const Item&) = delete;
  Item& operator=(const Item&) = delete;
  virtual ~Item();

  virtual std::unique_ptr<ItemIterator> GetIterator() = 0;
  // None for items without properties.
  virtual std::unique_ptr<ItemProps> GetProps();
  // The key is being removed: its content is never written again.
  virtual void MarkDeleted();
  [[nodiscard]] virtual Error CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) = 0;
  // Writes what is unsaved. Items with nothing of their own to store answer
  // success.
  [[nodiscard]] virtual Error Save();
};

class ItemIterator {
 public:
  ItemIterator() = default;
  ItemIterator(const ItemIterator&) = delete;
  ItemIterator& operator=(const ItemIterator&) = delete;
  virtual ~ItemIterator();

  virtual void Next() = 0;
  virtual bool Valid() = 0;
  virtual WString GetName() = 0;
  virtual Sort GetSort();  // key
  [[nodiscard]] virtual Error Open(std::unique_ptr<Item>& out) = 0;
  [[nodiscard]] virtual Error Delete() = 0;
};

class ItemProps {
 public:
  ItemProps() = default;
  ItemProps(const ItemProps&) = delete;
  ItemProps& operator=(const ItemProps&) = delete;
  virtual ~ItemProps();

  virtual WString Get(const WString& name) = 0;
  virtual void Set(const WString& name, const WString& value) = 0;
  virtual WString GetData() = 0;
  virtual void SetData(const WString& data) = 0;
};

// Maps key names to file names: prefix + name + suffix.
struct Mask {
  Mask() = default;
  Mask(WString prefixText, WString suffixText) : prefix(std::move(prefixText)), suffix(std::move(suffixText)) {}

  // Carries both the prefix and the suffix (exact code units).
  bool Match(const WString& name) const;
  // The part between prefix and suffix when Match, else `name` unchanged.
  WString Strip(const WString& name) const;
  WString Impose(const WString& name) const;

  WString prefix;
  WString suffix;
};

class ItemFab {
 public:
  // A leaf of the root mapping: a '/'-separated directory path below the
  // fab's root (empty components are skipped) and the file-name mask.
  struct ArgType {
    WString path;
    Mask mask;
  };

  ItemFab() = default;
  ItemFab(const ItemFab&) = delete;
  ItemFab& operator=(const ItemFab&) = delete;
  virtual ~ItemFab();
  [[nodiscard]] virtual Error Create(const ArgType& arg, std::unique_ptr<Item>& out) = 0;
};

// A node of the root mapping: a branch with children, or a leaf.
struct Composite {
  WString name;
  std::variant<std::vector<Composite>, ItemFab::ArgType> payload;
};

// Opens one key file. Every file handed out is locked on its first byte
// (shared for reading, exclusive for reading and writing) and is, once the
// lock is granted, still the file that the key's name names.
class FileAccessor {
 public:
  FileAccessor() = default;
  FileAccessor(const FileAccessor&) = delete;
  FileAccessor& operator=(const FileAccessor&) = delete;

  [[nodiscard]] virtual Error OpenI(std::unique_ptr<ri_file>& out) = 0;
  [[nodiscard]] virtual Error OpenIO(std::unique_ptr<rio_file>& out) = 0;
  // Creates the file when there is none; an existing file is left as it is
  // and answers 0x40013 (the caller opens it instead).
  [[nodiscard]] virtual Error CreateIO(std::unique_ptr<rio_file>& out) = 0;
  // Replaces the key file by one holding `root`. The caller holds the
  // exclusive lock of the current file (from OpenIO or CreateIO).
  [[nodiscard]] virtual Error Replace(const xml_parser::tag& root) = 0;
  virtual ~FileAccessor();
};

class CommonFileAccessor : public FileAccessor {
 public:
  CommonFileAccessor(std::unique_ptr<rio_dir> dir, WString fileName);
  ~CommonFileAccessor() override;

  Error OpenI(std::unique_ptr<ri_file>& out) override;
  Error OpenIO(std::unique_ptr<rio_file>& out) override;
  Error CreateIO(std::unique_ptr<rio_file>& out) override;
  Error Replace(const xml_parser::tag& root) override;

  // The temporary file of a key file's replacement.
  static WString TemporaryName(const WString& fileName);
  static bool IsTemporaryName(const WString& fileName);

 private:
  std::unique_ptr<rio_dir> m_dir;
  WString m_fileName;
};

// Success when `name` can be a key file's name part: not empty, not "." or
// "..", no '/' and no NUL. Otherwise kLxInvalidKeyName.
[[nodiscard]] Error CheckKeyFileName(const WString& name);

class MemItem : public Item {
 public:
  class Iterator;
  // `node` must be a branch; neither it nor `fab` is owned.
  MemItem(const Composite& node, ItemFab& fab) : m_node(node), m_fab(fab) {}

  std::unique_ptr<ItemIterator> GetIterator() override;
  Error CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) override;

 private:
  const Composite& m_node;
  ItemFab& m_fab;
};

class TagItem : public Item {
 public:
  class Iterator;
  class Props;
  // `element` belongs to the tree of a FileItem; `modified` is that file's
  // flag, set by every change made through this item or any made from it.
  TagItem(xml_parser::tag& element, std::atomic<bool>& modified) : m_element(element), m_modified(modified) {}

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override;
  // Appends a "key" or "value" element; names holding NUL are refused.
  Error CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) override;

  xml_parser::tag& Element() const noexcept { return m_element; }

 private:
  xml_parser::tag& m_element;
  std::atomic<bool>& m_modified;
};

class FileItem : public Item {
 public:
  // Loads the key file. A missing or empty file is a new, empty key (to be
  // written by Save). A file that cannot be read, does not parse or nests
  // deeper than the registry allows is an error, and nothing will write it.
  [[nodiscard]] static Error Open(std::unique_ptr<FileAccessor> accessor, const WString& name,
                                  std::unique_ptr<Item>& out);
  // Saves what is still unsaved; a failure is logged, since nobody is left
  // to report it to.
  ~FileItem() override;

  std::unique_ptr<ItemIterator> GetIterator() override;
  std::unique_ptr<ItemProps> GetProps() override;
  void MarkDeleted() override;
  Error CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) override;
  // Merges this item's changes with the file's current content and replaces
  // the file. Nothing to do when unchanged or deleted. On failure the file
  // is as it was and the changes stay unsaved.
  Error Save() override;

  bool IsModified() const noexcept { return m_modified; }

 private:
  FileItem(std::unique_ptr<FileAccessor> accessor, WString name);
  Error SaveLocked(rio_file& file);

  WString m_name;
  std::unique_ptr<FileAccessor> m_accessor;
  // What this process last read or wrote: the base of the next merge.
  std::unique_ptr<xml_parser::tag> m_base;
  std::unique_ptr<xml_parser::tag> m_working;
  std::unique_ptr<TagItem> m_root;
  bool m_deleted = false;
  std::atomic<bool> m_modified{false};
};

class CommonDirItem : public Item {
 public:
  class Iterator;
  CommonDirItem(std::unique_ptr<rio_dir> dir, Mask mask) : m_dir(std::move(dir)), m_mask(std::move(mask)) {}

  // Lists the key files: every entry except directories and the temporary
  // files of replacements in progress.
  std::unique_ptr<ItemIterator> GetIterator() override;
  // A key: the FileItem of the file named by the mask (nothing is written
  // until it is saved). Values cannot live in a directory.
  Error CreateSubitem(Sort sort, const WString& name, std::unique_ptr<Item>& out) override;

 private:
  friend class Iterator;
  Error OpenFileItem(const WString& fileName, const WString& keyName, std::unique_ptr<Item>& out);

  std::unique_ptr<rio_dir> m_dir;
  Mask m_mask;
};

class CommonDirItemFab : public ItemFab {
 public:
  explicit CommonDirItemFab(std::unique_ptr<rio_dir> root) : m_root(std::move(root)) {}
  Error Create(const ArgType& arg, std::unique_ptr<Item>& out) override;

 private:
  std::unique_ptr<rio_dir> m_root;
};

}  // namespace Common::RegLinux
