#pragma once

// the_identifier: the general-purpose entry key. A UTF-16 name and an optional
// key of raw bytes whose meaning belongs to the issuing directory kind, kept in
// one shared, reference-counted record; clones share the record and never copy
// the name or key again. The key's length is not stored: the issuer knows it
// from the key itself.

#include <atomic>

#include "file/file.h"

class the_identifier : public file_identifier {
 public:
  // A null name counts as empty; a key pointer given with length 0 is ignored.
  // An empty name without a key shares one static record and allocates none.
  the_identifier(const unsigned short* name, const void* key, unsigned int key_length);
  ~the_identifier() override;
  file_identifier* Clone() const override;

  // Never null, possibly empty.
  const unsigned short* Name() const noexcept { return m_record->name; }
  // Null when the identifier has no key.
  const unsigned char* Key() const noexcept { return m_record->key; }

  struct Record {
    std::atomic<long long> refs;
    const unsigned char* key;
    unsigned short name[1];  // followed by the rest of the name, its zero and the key
  };
  // For tests: the record this identifier shares.
  const Record* GetRecord() const noexcept { return m_record; }
  static const Record* EmptyRecord() noexcept;

 private:
  explicit the_identifier(Record* shared) noexcept;
  Record* m_record;
};
