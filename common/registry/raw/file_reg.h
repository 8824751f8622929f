#pragma once

// file_reg: the hive registry object over the cells of a hive file. Cells are
// read whole (bounded by their bins) and decoded from those bytes only, so a
// damaged count, length or offset makes the operation fail, never read past
// a cell. Subkey indexes are one leaf, or one index root over leaves: no walk
// goes deeper, whatever the hive says.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <vector>

#include "common/registry/raw/hive_provider.h"
#include "common/registry/raw/reg_raw.h"

namespace Common {

namespace Hive {
using Bytes = std::vector<unsigned char>;

constexpr std::uint16_t kSigNk = 0x6B6E;
constexpr std::uint16_t kSigVk = 0x6B76;
constexpr std::uint16_t kSigSk = 0x6B73;
constexpr std::uint16_t kSigLi = 0x696C;
constexpr std::uint16_t kSigRi = 0x6972;
constexpr std::uint16_t kSigLf = 0x666C;
constexpr std::uint16_t kSigLh = 0x686C;
constexpr std::uint16_t kSigDb = 0x6264;
constexpr std::uint32_t kKeyFixed = 76;    // sizeof(CM_KEY_NODE)
constexpr std::uint32_t kValueFixed = 20;  // sizeof(CM_KEY_VALUE)
// The most entries one new leaf holds (one block's worth); more are split
// over two leaves under an index root.
constexpr std::uint32_t kFastLeafLimit = 505;
constexpr std::uint32_t kIndexLeafLimit = 1012;
// Values longer than this are big-data cells in hives of minor version 4 on.
constexpr std::uint32_t kBigDataSegment = 16344;

std::uint32_t Calc2kHash(const WString& name);
std::uint32_t CalcXpHash(const WString& name);
// True when `a` comes after `b` in the name order of subkey indexes.
bool IsKeyNameGreater(const WString& a, const WString& b);
}  // namespace Hive

// What the hive check found and mended.
struct RegistryErrorStatistics {
  std::uint32_t volatileResets = 0;  // key cells whose volatile subkey fields were reset
  std::uint32_t valueListResets = 0;  // key cells whose value list was reset
  std::uint32_t subkeyResets = 0;     // key cells whose subkey index was reset
  // kCheck* flags of what was seen.
  std::uint32_t flags = 0;
  std::uint32_t binOffsetResets = 0;  // bins whose offset field was set to their place
};

namespace Hive {
constexpr std::uint32_t kCheckStrayBlock = 0x1;   // a block neither base block nor bin, or a bin of impossible size
constexpr std::uint32_t kCheckBinPastEnd = 0x2;   // a bin reaching past the hive's end
constexpr std::uint32_t kCheckBinOffset = 0x4;    // a bin whose offset field does not match its place
constexpr std::uint32_t kCheckCellPastBin = 0x8;  // a cell reaching past its bin (or of size 0)
constexpr std::uint32_t kCheckValueList = 0x10;   // a value list cell too small for its entries
}  // namespace Hive

// Installs the hive reader behind Fdisk::SetHiveOpener (once); true.
bool InstallHiveReader();

class file_reg : public rio_reg, public std::enable_shared_from_this<file_reg> {
 public:
  static std::shared_ptr<file_reg> Create(ri_dir* dir, const WString& name, bool readOnly, Error& error);
  // Opens a hive for CheckRegistry only: its bins are not checked first, so
  // a hive whose bins the check is to count still opens. Nothing but the
  // check works on the object.
  static std::shared_ptr<file_reg> OpenForCheck(ri_dir* dir, const WString& name, bool readOnly, Error& error);
  file_reg(std::shared_ptr<hive_provider> provider, std::uint32_t cell);

  std::shared_ptr<ri_reg> OpenKeyI(const WString& path) override;
  bool ReadBinaryEntry(const WString& name, void* buffer, unsigned int& length) override;
  bool ReadBinaryEntry(const WString& name, void* buffer, unsigned int& length, unsigned int& type) override;
  WString ReadStringEntry(const WString& name, const WString& fallback) override;
  int ReadIntEntry(const WString& name, int fallback) override;
  WString GetKeyName() override;
  unsigned int GetSubkeyCount() override;
  WString GetSubkeyByIndex(unsigned int index) override;
  unsigned int GetValueCount() override;
  WString GetValueByIndex(unsigned int index) override;

  std::shared_ptr<ro_reg> OpenKeyO(const WString& path) override;
  bool DeleteKey(const WString& name) override;
  bool WriteBinaryEntry(const WString& name, const void* data, unsigned int length) override;
  bool WriteBinaryEntry(const WString& name, const void* data, unsigned int length, unsigned int type) override;
  bool WriteStringEntry(const WString& name, const WString& text, bool expandable) override;
  bool WriteIntEntry(const WString& name, int value) override;
  bool DeleteEntry(const WString& name) override;

  std::shared_ptr<rio_reg> OpenKeyIO(const WString& path) override;
  Error Flush() override;

  // 0xFFFFFFFF when no value matches or the key cannot be read.
  std::uint32_t GetValueIndex(const WString& name);
  // The data of the value at `index` with 8 zero bytes behind; null when it
  // cannot be read.
  std::unique_ptr<unsigned char[]> ReadBinaryEntryByIndex(std::uint32_t index, unsigned int& length,
                                                          unsigned int& type);

  // Walks the whole hive file block by block and counts what is wrong;
  // key cells whose volatile, value-list or subkey fields point nowhere, and
  // bins whose offset field does not name their place, are mended in the
  // file (not on a read-only hive). Edits still pending are
  // written first; when that fails, nothing is mended. `statistics` may be
  // null. The number of problems found.
  int CheckRegistry(RegistryErrorStatistics* statistics);
  int CheckHbinBlock(RegistryErrorStatistics& statistics, std::uint64_t offset, std::uint32_t size);
  // Writes the place of the bin at file offset `position` into its header.
  void MendBinOffset(RegistryErrorStatistics& statistics, std::uint64_t position);
  // `key`: the key cell's data at file offset `offset`; mended in place.
  // 1 when its value list is wrong in a way not mended here.
  int CheckKeyNode(RegistryErrorStatistics& statistics, std::uint64_t offset, Hive::Bytes& key);

  // --- cell layer ---
  // A key or value cell: its signature, and its name inside the cell.
  bool ReadNode(std::uint32_t cell, std::uint16_t signature, std::uint32_t fixed, std::uint32_t nameLengthAt,
                Hive::Bytes& out);
  bool GetKeyNode(std::uint32_t cell, Hive::Bytes& out);
  bool GetKeyValue(std::uint32_t cell, Hive::Bytes& out);
  bool GetSecurityNode(std::uint32_t cell, Hive::Bytes& out);
  bool GetLeafNode(std::uint32_t cell, Hive::Bytes& out);
  bool SetKeyNode(std::uint32_t cell, const Hive::Bytes& node);
  bool SetKeyValue(std::uint32_t cell, const Hive::Bytes& node);
  bool SetSecurityNode(std::uint32_t cell, const Hive::Bytes& node);
  // The key cell of entry `position` of a leaf read by GetLeafNode.
  static std::uint32_t GetKeyIndexFromLeaf(const Hive::Bytes& leaf, std::uint32_t position);
  static WString ExtractName(const Hive::Bytes& node);
  // A stored UTF-16 name of `storedLength` units against the sought one,
  // under full Unicode case folding.
  static bool CompareNames(const WString& sought, const WString& stored, std::uint32_t storedLength);
  // The value cell at `position` of a key cell's value list; 0 when none.
  std::uint32_t FetchValueFromKeyNodeByIndex(const Hive::Bytes& key, std::uint32_t position);
  // A new value cell (and its data cell) not yet listed; 0 on failure.
  std::uint32_t CreateKeyValue(const WString& name, const unsigned char* data, std::uint32_t length,
                               std::uint32_t type);
  // A new leaf cell of `kind` for `count` entries (filled by SetLeafNode);
  // 0 on failure.
  std::uint32_t CreateLeafNode(std::uint16_t kind, std::uint32_t count);
  bool SetLeafNode(std::uint32_t cell, std::uint16_t kind, const std::vector<std::uint32_t>& keys,
                   const std::vector<std::uint32_t>& hints);
  // A new "li" leaf for `count` entries; 0 on failure.
  std::uint32_t CreateIndexLeafNode(std::uint32_t count);
  // A new "li" leaf holding `keys` with `keyCell` inserted at `position`;
  // 0 on failure.
  std::uint32_t AddKeyNodeToIndexLeaf(std::uint32_t keyCell, const std::vector<std::uint32_t>& keys,
                                      std::size_t position);
  // Subkey lookups in the index at `indexCell`; 0 when none.
  std::uint32_t RetrieveKeyNodeFromLeaf(std::uint32_t indexCell, const WString& name);
  std::uint32_t FetchSubkeyFromLeafByIndex(std::uint32_t indexCell, std::uint32_t position);
  // Within one leaf (not a root); 0 when none.
  std::uint32_t DoRetrieveKeyNodeFromLeaf(std::uint32_t leafCell, const WString& name);
  // Entry `position` counted over the leaves of an index root.
  std::uint32_t FetchSubkeyFromIndexRootByIndex(const std::vector<std::uint32_t>& leaves, std::uint32_t position);
  // A new key cell below this key, not yet listed; null on failure.
  unsigned char* CreateKeyNode(const WString& name, std::uint32_t& cell);
  bool AddKeyNodeToLeaf(const WString& name, std::uint32_t keyCell);
  bool AddKeyNodeToIndexRoot(const WString& name, std::uint32_t keyCell);
  // A private copy of a security cell: its index, 0 when the cell cannot be
  // read, 0xFFFFFFFF when no room.
  std::uint32_t CopySecurityNode(std::uint32_t cell);

  std::uint32_t Cell() const { return m_cell; }
  const std::shared_ptr<hive_provider>& Provider() const { return m_provider; }

 private:
  // The key at `path` below this one; with `create` the missing keys on the
  // way are made.
  std::shared_ptr<file_reg> OpenKeyIOWorker(const WString& path, bool create);
  std::shared_ptr<file_reg> OpenExistingKeyIOWorker(const WString& path);
  std::shared_ptr<file_reg> OpenNewKeyIOWorker(const WString& path);
  bool NameMatches(const Hive::Bytes& node, const WString& name, bool value) const;
  std::uint32_t RetrieveValueFromKeyNode(const Hive::Bytes& key, const WString& name, Hive::Bytes* value,
                                         std::uint32_t* position);
  bool ReadValueData(const Hive::Bytes& value, Hive::Bytes& data);
  bool WriteNewBinaryEntry(const WString& name, const unsigned char* data, std::uint32_t length, std::uint32_t type);
  bool WriteExistingBinaryEntry(std::uint32_t valueCell, Hive::Bytes& value, const unsigned char* data,
                                std::uint32_t length, std::uint32_t type);
  bool AddValueToKeyNode(const WString& name, std::uint32_t length, std::uint32_t valueCell);
  // Whether data of `length` bytes is kept as big data in this hive.
  bool IsBigData(std::uint32_t length) const;
  // The data (more than 4 bytes) in a new data cell, or in new segments under
  // a big-data cell; the cell the value names, 0 on failure.
  std::uint32_t WriteData(const unsigned char* data, std::uint32_t length);
  // Frees the data cells a value cell names.
  void FreeValueData(const Hive::Bytes& value);
  // Frees a deleted key's cells: values, their data and lists, the key.
  void FreeKeyCells(std::uint32_t keyCell, const Hive::Bytes& key);
  // Entries of a leaf (key cells) with their hint or hash; false when the
  // cell is no leaf.
  bool LeafEntries(std::uint32_t cell, std::uint16_t& kind, std::vector<std::uint32_t>& keys,
                   std::vector<std::uint32_t>& hints);
  std::uint32_t WriteLeaf(std::uint16_t kind, const std::vector<std::uint32_t>& keys,
                          const std::vector<std::uint32_t>& hints);
  // The place of `name` in a leaf's entries; throws the node-not-found error.
  long FindPlaceInIndexRoot(const WString& name, const std::vector<std::uint32_t>& keys);
  // Puts the new key into a leaf's entries at its place in name order, with
  // its hint or hash; throws the node-not-found error.
  void InsertEntry(std::uint16_t kind, std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& hints,
                   const WString& name, std::uint32_t keyCell);
  // The entries as one new leaf, or as two when one leaf cannot hold them;
  // empty on failure.
  std::vector<std::uint32_t> WriteLeaves(std::uint16_t kind, const std::vector<std::uint32_t>& keys,
                                         const std::vector<std::uint32_t>& hints);
  // A new index root over `leaves`; 0 on failure.
  std::uint32_t WriteIndexRoot(const std::vector<std::uint32_t>& leaves);
  void FreeCells(std::initializer_list<std::uint32_t> cells);
  bool UpdateParentAfterInsert(const WString& name, std::uint32_t newIndex, bool setIndex);
  bool KeyName(std::uint32_t cell, WString& name);

  std::shared_ptr<hive_provider> m_provider;
  std::uint32_t m_cell;
  // Whether the running check may write its repairs.
  bool m_checkMayWrite = false;
};

}  // namespace Common
