#pragma once

// Encrypted archive streams as file decorators, chosen by the key blob
// (backup/crypt/genkey.h): blob types 1 (AES) and 3 (GOST) wrap the file,
// types 0 and 2 (password check only) leave it as it is. The wrapped file
// stays the caller's: destroy the wrapper first, the wrapped file afterwards.
//
// The stream form (WrapForEncryption / WrapForDecryption) keeps positions:
// plaintext lands at the position it would have had unencrypted; each segment
// ("WPAD" ... "FLEN", see crypt_ioctl.h) is aligned to the cipher block,
// starts with one encrypted random block and is CBC-chained, so any byte can
// be decrypted from its block and the one before. There is no integrity
// protection: a wrong key or damaged bytes give wrong plaintext.
//
// The block-access form encrypts fixed-size blocks in place, each chained
// from its own position, for files rewritten block by block.

#include <vector>

#include "backup/crypt/crypt_ioctl.h"
#include "common/error.h"
#include "file/file.h"

namespace Crypto {

Common::Error WrapForEncryption(o_file*& file, const std::vector<unsigned char>& keyBlob);
Common::Error WrapForDecryption(ri_file*& file, const std::vector<unsigned char>& keyBlob);

// Read only (the write side answers 0x4000E).
Common::Error WrapForBlockAccess(ri_file*& file, const std::vector<unsigned char>& keyBlob);
Common::Error WrapForBlockAccess(rio_file*& file, const std::vector<unsigned char>& keyBlob);

// Sets the storage block size of a file that WrapForBlockAccess wrapped
// (a positive multiple of the cipher block).
Common::Error SetEncryptionBlockSize(ri_file* file, unsigned int size);

}  // namespace Crypto

// The block-access file: a rio_file with a block size.
class BlockAccessWrapper : public rio_file {
 public:
  ~BlockAccessWrapper() override;
  virtual void SetBlockSize(unsigned int size) = 0;
};
