#pragma once

// The in-memory copy of one disk's GUID partition table: loading with the
// choice between the two copies (and repair from the other one), a new empty
// table, the edits the GPT driver asks for, the free-space view, and the
// writing of both copies. The disk is read at Refresh and written at Commit
// only.

#include <memory>
#include <vector>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/gpt/gpt_format.h"
#include "fdisk/ver2c/simple_disk.h"

namespace Fdisk {
namespace Gpt {

class GptPartitions {
 public:
  // A length of 0xFFFFFFFF or more means "to the disk's last sector".
  GptPartitions(SimpleDisk* disk, unsigned long long start, unsigned long long length);
  GptPartitions(const GptPartitions& other) = default;
  GptPartitions& operator=(const GptPartitions& other) = default;
  virtual ~GptPartitions() = default;
  virtual std::unique_ptr<GptPartitions> Clone() const;
  void Swap(GptPartitions& other) noexcept;

  // Success, or 0x108801 when neither copy is usable.
  [[nodiscard]] Common::Error Refresh();
  // A new empty table; 0x108001 when the disk cannot hold one.
  [[nodiscard]] Common::Error Deploy();

  std::vector<SmartPartitionEntry> GetEntryesWithFreeSpaces() const;
  const std::vector<SmartPartitionEntry>& GetEntries() const { return m_entries; }
  const PartitionTableHeader& GetHeader() const { return m_header; }
  const PartitionTableHeader& GetAlternateAsRead() const { return m_alternateAsRead; }
  unsigned long long GetPrimaryHeaderOffset() const { return m_header.GetMyLBA(); }
  unsigned long long GetReserveHeaderOffset() const { return m_header.GetAlternateLBA(); }
  unsigned int GetDataBaseSize() const;
  SimpleDisk* GetDisk() const { return m_disk; }
  bool IsAlternateInUse() const { return m_alternateInUse; }
  bool IsDirty() const { return m_dirty; }
  unsigned long long GetOtherCopySector() const { return m_otherCopy; }
  unsigned long long GetFirstUsable() const { return m_firstUsable; }
  unsigned long long GetLastUsable() const { return m_lastUsable; }

  // Edits (throw Gpt::Error; nothing changes on failure).
  Guid Create(unsigned long long start, unsigned long long length, const Guid& type, const Common::WString& name);
  void Create(const SmartPartitionEntry& entry);
  void Delete(const Guid& unique);
  void Move(const Guid& unique, unsigned long long start, unsigned long long length);
  void SetName(const Guid& unique, const Common::WString& name);
  void SetType(const Guid& unique, const Guid& type);
  void SetNeedForSystemFlag(const Guid& unique, bool on);

  // Writes both copies when the table has changes; a failed write throws.
  virtual void Commit();

 protected:
  void WriteSectors(unsigned long long sector, const unsigned char* data, unsigned long long count);

 private:
  bool ValidateHeader(unsigned long long sector, PartitionTableHeader& header);
  bool LoadGptEntryArray(const PartitionTableHeader& header, std::vector<SmartPartitionEntry>& entries);
  std::size_t Find(const Guid& unique) const;
  std::vector<unsigned char> BuildArray() const;
  void StoreCopy(const PartitionTableHeader& header, const std::vector<unsigned char>& array);

  SimpleDisk* m_disk;
  unsigned long long m_start;
  unsigned long long m_length;
  PartitionTableHeader m_header;
  PartitionTableHeader m_alternateAsRead;
  bool m_alternateInUse = false;
  unsigned long long m_firstUsable = 0;
  unsigned long long m_lastUsable = 0;
  unsigned long long m_otherCopy = 0;
  std::vector<SmartPartitionEntry> m_entries;
  bool m_dirty = false;
};

// Writes, instead of the table, the wipe that removes it: a zeroed sector at
// each header's place.
class GptPartitionsRemover : public GptPartitions {
 public:
  explicit GptPartitionsRemover(const GptPartitions& table) : GptPartitions(table) {}
  std::unique_ptr<GptPartitions> Clone() const override;
  void Commit() override;
};

}  // namespace Gpt
}  // namespace Fdisk
