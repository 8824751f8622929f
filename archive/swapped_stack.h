#pragma once

// The pending renames of a restore: one record per file restored under a
// temporary name, kept until the commit or the rollback. A restore may hold
// millions of them, so SwappedStack keeps only the newest `capacity` in
// memory and writes older ones to a swap file in whole blocks, reading one
// block back when memory runs empty.
//
// A record on disk: four strings (u32 byte length, then UTF-16LE units, no
// terminator: dirPath, tempName, targetName, shortName), u32 ext2Flags and
// i64 position, little-endian, 28 bytes plus twice the units. A block is
// `capacity` records, oldest first, then the u64 offset at which the block
// begins, so the file's last 8 bytes always point at its last block.
//
// The swap file is created exclusively (O_CREAT|O_EXCL|O_NOFOLLOW, 0600) in
// the process's private 0700 temporary directory (archive/temp_file.h), so
// nothing another user planted is opened or truncated; it is removed by
// Clear, by the destructor and when an emptied one gives way to a new one.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "file/file.h"

namespace Archive {

// The stack is empty (no text). Ends a commit's or a rollback's loop.
constexpr unsigned int kRenameStackEmpty = 0x170013;

// The longest string a record read back may hold, in bytes; anything longer
// (or an odd length) is a damaged swap file, 0x4000D.
constexpr unsigned int kMaxSerializedStringBytes = 1u << 20;

class SerializableItem {
 public:
  virtual ~SerializableItem();
  // At the file's position. A short write is 0x40004, reported as 0x40003
  // with it as cause.
  [[nodiscard]] virtual Common::Error Serialize(o_file* file) const = 0;
  // Reads exactly what Serialize wrote. A short read is 0x40002, reported
  // as 0x40001 with it as cause; fields read so far keep their values.
  [[nodiscard]] virtual Common::Error Deserialize(i_file* file) = 0;
};

class TempFileRec : public SerializableItem {
 public:
  TempFileRec() = default;
  TempFileRec(Common::WString dir, Common::WString temp, Common::WString target, Common::WString shortened,
              unsigned int flags, long long at)
      : dirPath(std::move(dir)),
        tempName(std::move(temp)),
        targetName(std::move(target)),
        shortName(std::move(shortened)),
        ext2Flags(flags),
        position(at) {}

  [[nodiscard]] Common::Error Serialize(o_file* file) const override;
  [[nodiscard]] Common::Error Deserialize(i_file* file) override;
  // The bytes Serialize writes, appended to `out`.
  void AppendTo(std::vector<unsigned char>& out) const;
  std::size_t SerializedSize() const {
    return 28 + 2 * (dirPath.size() + tempName.size() + targetName.size() + shortName.size());
  }

  Common::WString dirPath;     // FullPath() of the directory, ending in its separator
  Common::WString tempName;    // the name the file was restored under
  Common::WString targetName;  // the name it must finally have
  Common::WString shortName;   // empty: none
  unsigned int ext2Flags = 0;  // inode flags to give the target; 0: none
  long long position = 0;      // progress position when the file's data began
};

// The file half of the stack, shared by every record type.
class SwapFile {
 public:
  SwapFile() = default;
  ~SwapFile();
  SwapFile(const SwapFile&) = delete;
  SwapFile& operator=(const SwapFile&) = delete;

  bool IsOpen() const { return m_file != nullptr; }
  // The swap file's path (UTF-8), empty when none is open.
  const std::string& Path() const { return m_path; }
  // Closes and removes the file; nothing when none is open.
  void Cleanup();

  // Writes one block: `serialize(out)` appends each record's bytes. A new
  // file is started when `fresh` (an emptied one is removed first). On
  // failure the file is cut back to where the block began.
  template <class Items>
  [[nodiscard]] Common::Error WriteBlock(const Items& items, bool fresh) {
    if (Common::Error error = BeginBlock(fresh); error.Failed()) return error;
    for (const auto& item : items) {
      item.AppendTo(m_buffer);
      if (m_buffer.size() >= kBufferBytes) {
        if (Common::Error error = FlushBuffer(); error.Failed()) return AbortBlock(error);
      }
    }
    return EndBlock();
  }

  // Reads the last block back into `items` (exactly `count` records, file
  // order) and cuts the file where that block began.
  template <class Item>
  [[nodiscard]] Common::Error ReadLastBlock(std::vector<Item>& items, unsigned int count) {
    long long start = 0;
    std::unique_ptr<i_file> reader;
    if (Common::Error error = OpenLastBlock(start, reader); error.Failed()) return error;
    items.reserve(count);
    for (unsigned int i = 0; i < count; ++i) {
      Item item;
      if (Common::Error error = item.Deserialize(reader.get()); error.Failed()) return RestoreError(error);
      items.push_back(std::move(item));
    }
    return CutAt(start);
  }

 private:
  static constexpr std::size_t kBufferBytes = 1u << 20;

  [[nodiscard]] Common::Error BeginBlock(bool fresh);
  [[nodiscard]] Common::Error FlushBuffer();
  [[nodiscard]] Common::Error AbortBlock(const Common::Error& error);
  [[nodiscard]] Common::Error EndBlock();
  [[nodiscard]] Common::Error OpenLastBlock(long long& start, std::unique_ptr<i_file>& reader);
  [[nodiscard]] Common::Error CutAt(long long start);
  static Common::Error RestoreError(const Common::Error& cause);

  std::unique_ptr<rio_file> m_file;
  std::string m_path;
  long long m_blockStart = 0;
  std::vector<unsigned char> m_buffer;
};

// Last in, first out. Not thread-safe: the restore context locks around it.
template <class Item>
class SwappedStack {
 public:
  explicit SwappedStack(unsigned int capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}
  ~SwappedStack() = default;
  SwappedStack(const SwappedStack&) = delete;
  SwappedStack& operator=(const SwappedStack&) = delete;

  // A failed push adds nothing and leaves the stack as it was.
  [[nodiscard]] Common::Error Push(const Item& item) {
    if (m_items.size() >= m_capacity) {
      if (Common::Error error = m_swap.WriteBlock(m_items, m_swappedBlocks == 0); error.Failed()) return error;
      m_items.clear();
      ++m_swappedBlocks;
    }
    m_items.push_back(item);
    return Common::Error();
  }

  // An empty stack answers kRenameStackEmpty and leaves `item` as it was.
  [[nodiscard]] Common::Error Pop(Item& item);

  void SwapCleanup() { m_swap.Cleanup(); }
  void Clear() {
    SwapCleanup();
    m_swappedBlocks = 0;
    m_items.clear();
  }

  bool Empty() const { return m_items.empty() && m_swappedBlocks == 0; }
  unsigned int Capacity() const { return m_capacity; }
  unsigned int SwappedBlocks() const { return m_swappedBlocks; }
  std::size_t InMemory() const { return m_items.size(); }
  // The current swap file (UTF-8), empty when there is none.
  const std::string& SwapFilePath() const { return m_swap.Path(); }

 private:
  unsigned int m_capacity;
  unsigned int m_swappedBlocks = 0;
  std::vector<Item> m_items;  // oldest first
  SwapFile m_swap;
};

Common::Error MakeRenameStackEmpty(unsigned long long location);

template <class Item>
Common::Error SwappedStack<Item>::Pop(Item& item) {
  if (m_items.empty()) {
    if (m_swappedBlocks == 0) return MakeRenameStackEmpty(COMMON_LOCATION);
    std::vector<Item> loaded;
    if (Common::Error error = m_swap.ReadLastBlock(loaded, m_capacity); error.Failed()) return error;
    m_items = std::move(loaded);
    --m_swappedBlocks;
  }
  item = std::move(m_items.back());
  m_items.pop_back();
  return Common::Error();
}

}  // namespace Archive
