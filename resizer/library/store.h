#pragma once

// Blocks of tagged records, the form of all sector-image metadata: a sequence
// of (16-bit id, length, value) triples in strictly ascending id order.
//
//   id       2 bytes, little-endian
//   length   1 byte below 128; else 2 bytes, 0x80 | bits 14..8, then bits 7..0
//   value    `length` bytes, trailing zero bytes cut
//
// Ids from 0x8000 up are optional: a reader that does not know them ignores
// them. A reader must understand every id below 0x8000 it finds, otherwise
// the block was written by a newer version (`Done` says so). Integers are
// little-endian, so a narrower stored value is zero-extended and a wider one
// than the reader's field means a newer version too.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace resizer {

constexpr unsigned int kMaxRecordId = 0xFFFF;
constexpr unsigned int kMaxRecordLength = 0x7FFF;
// Records from this id up may be ignored by readers that do not know them.
constexpr unsigned int kOptionalRecord = 0x8000;

class StoreBuilder {
 public:
  StoreBuilder() = default;

  // Appends a record with the value's trailing zero bytes cut. An all-zero
  // value is stored as an empty record when `keepEmpty`, else not at all.
  // Duplicates are found by Get. A failure leaves the builder unchanged.
  void Add(unsigned int id, const void* value, unsigned long long size, bool keepEmpty = false);
  // A record of length 0: its presence is the information.
  void AddFlag(unsigned int id) { Add(id, nullptr, 0, true); }
  void AddU8(unsigned int id, std::uint8_t value, bool keepEmpty = false);
  void AddU16(unsigned int id, std::uint16_t value, bool keepEmpty = false);
  void AddU32(unsigned int id, std::uint32_t value, bool keepEmpty = false);
  void AddU64(unsigned int id, unsigned long long value, bool keepEmpty = false);

  // The size of the encoded block.
  unsigned int GetSize() const { return m_used; }
  unsigned int GetCount() const { return m_count; }
  // Writes the block, sorted by id, to `destination` (GetSize() bytes).
  // Two records with one id are the internal error.
  void Get(void* destination) const;
  std::vector<unsigned char> Export() const;

 private:
  std::vector<unsigned char> m_buffer;
  unsigned int m_count = 0;
  unsigned int m_used = 0;
};

// Parses a block in the caller's buffer (which must outlive the reader) and
// looks records up by id; every lookup marks its record understood.
class StoreReader {
 public:
  // Throws CorruptImage for a malformed block.
  StoreReader(const void* data, unsigned int size);
  StoreReader(const StoreReader&) = delete;
  StoreReader& operator=(const StoreReader&) = delete;

  bool GetPtr(unsigned int id, const unsigned char*& value, unsigned int& size);
  // Copies the value into a field of `size` bytes, zero-filling the rest; a
  // missing record zero-fills the field and gives false; a value longer than
  // the field is UnsupportedImageVersion. Get(id, nullptr, 0) tests a flag.
  bool Get(unsigned int id, void* destination, unsigned int size);
  bool Has(unsigned int id) { return Get(id, nullptr, 0); }
  // Little-endian integers read into fields of their own width.
  bool GetU8(unsigned int id, std::uint8_t& value);
  bool GetU16(unsigned int id, std::uint16_t& value);
  bool GetU32(unsigned int id, std::uint32_t& value);
  bool GetU64(unsigned int id, unsigned long long& value);

  // The record at `index` in id order, without marking it.
  void GetValueAndSize(unsigned int index, const unsigned char*& value, unsigned int& size) const;
  unsigned int GetId(unsigned int index) const;
  unsigned int GetCount() const { return static_cast<unsigned int>(m_records.size()); }

  // UnsupportedImageVersion when a record below 0x8000 was not read.
  void Done() const;

  class Iterator {
   public:
    explicit Iterator(const StoreReader& reader) : m_reader(reader) {}
    bool IsValid() const { return m_index < m_reader.GetCount(); }
    void Next() { ++m_index; }
    // Does not mark the record understood.
    void GetCurrent(unsigned int& id, const unsigned char*& value, unsigned int& size) const;

   private:
    const StoreReader& m_reader;
    unsigned int m_index = 0;
  };

 private:
  int Find(unsigned int id) const;

  std::vector<const unsigned char*> m_records;
  std::vector<bool> m_understood;
};

}  // namespace resizer
