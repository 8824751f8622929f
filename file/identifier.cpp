#include "file/identifier.h"

#include <cstddef>
#include <cstring>
#include <new>

namespace identifier_cpp { namespace {

// Its count starts at 1 and never drops to 0, so it is never freed.
the_identifier::Record g_identifierEmptyRecord{{1}, nullptr, {0}};

} }  // namespace identifier_cpp

const the_identifier::Record* the_identifier::EmptyRecord() noexcept {
  return &identifier_cpp::g_identifierEmptyRecord;
}

the_identifier::the_identifier(const unsigned short* name, const void* key,
                               unsigned int key_length) {
  static const unsigned short kEmpty[] = {0};
  if (!name) name = kEmpty;
  std::size_t n = 0;
  while (name[n]) ++n;
  if (n == 0 && key_length == 0) {
    identifier_cpp::g_identifierEmptyRecord.refs.fetch_add(1, std::memory_order_relaxed);
    m_record = &identifier_cpp::g_identifierEmptyRecord;
    return;
  }
  const std::size_t nameBytes = (n + 1) * sizeof(unsigned short);
  const std::size_t bytes = offsetof(Record, name) + nameBytes + key_length;
  void* block = ::operator new(bytes);  // throws std::bad_alloc: no identifier is made
  Record* record = new (block) Record{{1}, nullptr, {0}};
  std::memcpy(record->name, name, nameBytes);
  if (key_length != 0) {
    unsigned char* keyBytes = reinterpret_cast<unsigned char*>(record->name) + nameBytes;
    std::memcpy(keyBytes, key, key_length);
    record->key = keyBytes;
  }
  m_record = record;
}

the_identifier::the_identifier(Record* shared) noexcept : m_record(shared) {
  m_record->refs.fetch_add(1, std::memory_order_relaxed);
}

the_identifier::~the_identifier() {
  if (m_record->refs.fetch_sub(1, std::memory_order_acq_rel) == 1 &&
      m_record != &identifier_cpp::g_identifierEmptyRecord) {
    m_record->~Record();
    ::operator delete(m_record);
  }
}

file_identifier* the_identifier::Clone() const { return new the_identifier(m_record); }
