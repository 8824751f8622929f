#pragma once

// The volume-wide tables the driver loads at mount: the attribute
// definitions of $AttrDef, the upcase table of $UpCase, and ntfs::Bitmap,
// an allocation bitmap kept in an attribute, with the cluster allocator
// over the volume bitmap ($Bitmap) built on it.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_runlist.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

class Attribute;
class BaseFileRecordImpl;

// $AttrDef by type. The table is read whole at mount: it must be a whole
// number of 160-byte records and at most 64 KiB, else 0x4000D.
class AttrDefTable final : public AttrDefinitions {
 public:
  static constexpr std::uint64_t kMaxBytes = 65536;
  explicit AttrDefTable(NTFSDriver& driver);
  const AttrDefinition* Find(std::uint32_t type) const override;
  const std::map<std::uint32_t, resizer::NTFSAttrDefRecord>& Records() const { return m_records; }

 private:
  std::map<std::uint32_t, resizer::NTFSAttrDefRecord> m_records;
  std::map<std::uint32_t, AttrDefinition> m_definitions;
};

// $UpCase: entry c is the upper-case form of unit c. Checked at mount:
// not empty, of even length and at most 128 KiB; every upper-case unit maps
// to itself; the ASCII range maps as toupper does; only unit 0 maps to 0.
class UpcaseTable {
 public:
  static constexpr std::uint64_t kMaxBytes = 131072;
  explicit UpcaseTable(NTFSDriver& driver);
  // A table from units already read (the same checks).
  explicit UpcaseTable(std::vector<char16_t> units);

  char16_t Upcase(char16_t c) const { return c < m_table.size() ? m_table[c] : c; }
  std::uint32_t Length() const { return static_cast<std::uint32_t>(m_table.size()); }

 private:
  // `at`: the byte of $UpCase's record, for the words of its damage.
  void Check(unsigned long long at = Common::kNoDamageOffset) const;
  std::vector<char16_t> m_table;
};

// An allocation bitmap in an attribute: bit n is bit n mod 8 of byte n / 8,
// set when used. Allocation is first fit from a cursor before which no
// free, allocatable bit lies.
class Bitmap {
 public:
  using Extent = std::pair<std::uint64_t, std::uint32_t>;  // first bit, bits
  static constexpr std::uint32_t kChunk = 2048;

  // The attribute `type`/`name` of the record, which this object opens
  // through the file-records manager and closes at the end.
  Bitmap(NTFSDriver& driver, std::uint64_t record, std::uint32_t type, std::u16string name);
  // An attribute the caller keeps open; 0x4000D for null.
  explicit Bitmap(Attribute* attribute);
  virtual ~Bitmap();
  Bitmap(const Bitmap&) = delete;
  Bitmap& operator=(const Bitmap&) = delete;

  virtual void Free(const std::vector<Extent>& extents);
  // Never raises: a bitmap that cannot be written keeps the bits set.
  virtual void Free(std::uint64_t first, std::uint32_t length);
  virtual void FreeBlocksDetected(std::uint64_t first, std::uint64_t length);
  virtual bool Reserved(std::uint64_t bit) const;

  std::uint64_t CountFreeBlocks();
  std::uint64_t Available();
  // Up to `count` bits in increasing order; `grow` extends the bitmap by 8
  // bytes at a time while bits are missing.
  std::vector<Extent> Allocate(std::uint32_t count, std::uint32_t* obtained, bool grow);
  std::uint64_t CursorBit() const { return (m_base + m_index) * 8 + m_bit; }

 protected:
  // The bits past which nothing is counted or handed out.
  virtual std::uint64_t BitLimit(std::uint64_t bits) const { return bits; }
  void Load();

 private:
  void ResetCursor(std::uint64_t bits);
  std::vector<Extent> Search(std::uint32_t& remaining, std::uint64_t limit);

  NTFSDriver* m_driver = nullptr;
  BaseFileRecordImpl* m_record = nullptr;  // opened and closed here
  Attribute* m_attribute = nullptr;
  bool m_ownsAttribute = false;
  std::uint64_t m_recordNumber = 0;
  std::uint32_t m_type = 0;
  std::u16string m_name;
  std::uint64_t m_base = 0;
  std::uint32_t m_index = 0;
  unsigned char m_bit = 0;
  std::uint64_t m_free = 0;  // 0: not counted yet
};

// The volume's clusters: the unnamed $DATA of $Bitmap, limited to the
// clusters the volume has (the bitmap's last bytes may reach past them).
class ClusterAllocator final : public Bitmap, public ClusterFreer {
 public:
  explicit ClusterAllocator(NTFSDriver& driver);
  using Bitmap::Free;
  void Free(std::uint64_t lcn, std::uint64_t length) override;
  // Freed clusters leave the block cache too.
  void Free(std::uint64_t first, std::uint32_t length) override;

 protected:
  std::uint64_t BitLimit(std::uint64_t bits) const override;

 private:
  NTFSDriver& m_volume;
  std::uint64_t m_clusters;
};

}  // namespace ntfs
