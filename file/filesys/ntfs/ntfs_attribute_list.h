#pragma once

// ntfs::attribute_list_t: the in-memory $ATTRIBUTE_LIST of a file whose
// attributes span several FILE records. Each entry says in which record an
// attribute record (or one extent of it) lies. Entries are kept by type in
// load or insert order; the serialised form sorts each type by name (folded
// through the volume's upcase table, then exact) and first VCN.

#include <cstdint>
#include <map>
#include <vector>

#include "common/error.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

class UpcaseTable;

// The name order of the volume's name indexes: units folded through the
// upcase table unless the comparison is case-sensitive; on an equal common
// prefix the shorter name comes first.
class NamesCollator {
 public:
  explicit NamesCollator(const UpcaseTable& upcase) : m_upcase(upcase) {}
  int Compare(const char16_t* a, std::uint32_t aLength, const char16_t* b, std::uint32_t bLength,
              bool caseSensitive) const;

 private:
  const UpcaseTable& m_upcase;
};

// Attribute names: folded first, then exact.
class AttributeNamesCollator {
 public:
  explicit AttributeNamesCollator(const UpcaseTable& upcase) : m_names(upcase) {}
  int Compare(const char16_t* a, std::uint32_t aLength, const char16_t* b, std::uint32_t bLength) const;

 private:
  NamesCollator m_names;
};

class attribute_list_t {
 public:
  using Entry = std::vector<unsigned char>;  // one NTFSAttrListRecord, its own length
  using Types = std::map<std::uint32_t, std::vector<Entry>>;

  class const_iterator {
   public:
    const_iterator() = default;
    const resizer::NTFSAttrListRecord& operator*() const;
    const resizer::NTFSAttrListRecord* operator->() const { return &**this; }
    const_iterator& operator++();
    bool operator==(const const_iterator& other) const;
    bool operator!=(const const_iterator& other) const { return !(*this == other); }

   private:
    friend class attribute_list_t;
    const attribute_list_t* m_list = nullptr;
    Types::const_iterator m_type;
    std::size_t m_index = 0;
  };

  // Fills `entry` (26 + 2 x name length bytes) for the attribute record
  // lying in the record named by `reference`.
  static resizer::NTFSAttrListRecord* initialize_record(resizer::NTFSAttrListRecord* entry,
                                                       const resizer::NTFSFileReference& reference,
                                                       const resizer::NTFSAttrHeader* header);

  // Reads the list's value. Each entry must be at least 26 bytes long, lie
  // inside the value and hold its name, and no two entries of a type may
  // name the same record and instance; 0x4000D otherwise, and the list is
  // left as it was. An entry of type 0xFFFFFFFF ends the list. `valueByte`
  // is the byte of the volume where the value starts, for a value that lies
  // in one piece there (a resident list); damage is placed from it.
  void load(const unsigned char* data, std::uint32_t size,
            unsigned long long valueByte = Common::kNoDamageOffset);
  // Appends a copy of the entry (its own length) to its type.
  void insert(const resizer::NTFSAttrListRecord* entry);
  bool remove(const const_iterator& at);
  void clear() { m_types.clear(); }
  bool empty() const { return m_types.empty(); }

  const_iterator begin() const;
  const_iterator end() const;
  // By type, the record's full reference and the attribute instance.
  const_iterator find(std::uint32_t type, const resizer::NTFSFileReference& reference, std::uint16_t instance) const;
  // By type, exact name and first VCN; with a reference, its 64 bits and
  // the instance must match too.
  const_iterator find(std::uint32_t type, const char16_t* name, std::uint32_t nameLength, std::uint64_t lowestVcn,
                      const resizer::NTFSFileReference* reference, const std::uint16_t* instance) const;

  // The serialised size and form: every entry rounded up to 8 bytes, the
  // padding zeroed, each type sorted in place first.
  std::uint32_t data_size() const;
  void data(unsigned char* buffer, const AttributeNamesCollator& collator);

 private:
  Types m_types;
};

}  // namespace ntfs
