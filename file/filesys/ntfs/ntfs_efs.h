#pragma once

// The $EFS stream of an encrypted file: the header with its DDF and DRF
// arrays of key entries. Nothing here decrypts: no entry ever yields a
// key, so a plain read of encrypted data ends in access denied once the
// stream has been found sound. Every length, offset and count taken from
// the stream is kept inside the stream's bytes; a value larger than the
// 64 KiB that $AttrDef allows the logged utility stream is refused before
// anything is allocated for it.

#include <cstdint>
#include <memory>
#include <vector>

#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_objects.h"

namespace ntfs {

constexpr std::uint32_t kEfsValueLimit = 65536;
// The attribute's name, "$EFS".
extern const char16_t kEfsStreamName[4];

// A file encryption key as the EFS code hands it on.
struct CryptKey {
  std::uint32_t algorithm = 0;
  std::vector<unsigned char> key;
};

class EFSData {
 public:
  virtual ~EFSData();
  // The user's key: 0x4000D for a damaged stream, 0x40014 when no entry
  // gives one (always, here).
  virtual CryptKey GetUserFek() = 0;
};

// Over the file's $EFS attribute, which the object holds open; 0x4000D
// when the record has none.
std::unique_ptr<EFSData> CreateEFSData(BaseFileRecord& record);

// The checks of GetUserFek on a value already read: 0x4000D unless the
// header, both arrays, every entry and every field it points at lie
// inside `value`. Answers false (no key) for a sound value.
bool GetUserFekFromValue(const unsigned char* value, std::uint32_t size, CryptKey& key);

}  // namespace ntfs
