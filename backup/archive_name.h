#pragma once

// Volume file names: with base name name.ext, volume k is namek.ext (the first
// volume is name.ext or name1.ext); a base name without an extension takes the
// number at its end. A dot inside a directory part never counts as the
// extension's.

#include <cstddef>
#include <memory>

#include "file/file.h"

namespace backupmedia {

class ArchiveNameGenerator {
 public:
  explicit ArchiveNameGenerator(const unsigned short* name);
  // The copy holds the source's base name (no number part).
  ArchiveNameGenerator(const ArchiveNameGenerator& other);
  ArchiveNameGenerator& operator=(const ArchiveNameGenerator& other);
  virtual ~ArchiveNameGenerator();

  void SetBaseName(const unsigned short* name);
  // The name for `number` (0: the base name; 0xFFFFFFFF "$1", 0xFFFFFFFE
  // "$2", 0xFFFFFFFD cuts the name before the extension). Owned by the
  // generator, valid until it next changes; null without a buffer.
  unsigned short* GetName(unsigned int number);
  // The text of `number` as narrow characters into `text` (11 bytes at
  // least); returns its length.
  std::size_t PrepareNumberPart(unsigned int number, char* text) const;
  void SetNumberLen(std::size_t length);
  // When the base name ends in `number` (and something that is not a path
  // separator of `dir` stands before it), that number becomes the number part,
  // so GetName(0) gives the name without it.
  bool StripOutIndex(unsigned int number, const i_dir* dir);

 private:
  void CopyBaseFrom(const ArchiveNameGenerator& other);

  std::unique_ptr<unsigned short[]> m_buffer;
  std::size_t m_capacity = 0;
  std::size_t m_prefixLength = 0;
  std::size_t m_numberLength = 0;
  std::size_t m_suffixLength = 0;  // from the extension's dot, terminator included
};

}  // namespace backupmedia
