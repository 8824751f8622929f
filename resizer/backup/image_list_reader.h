#pragma once

// Reads the image list of an archive: the trailer and tail from the end of
// the archive file, then the items, through a decrypting wrapper once the
// key is known. An encrypted archive whose key the caller must recover
// waits (IsEncrypted) until SetRecoveredKey; meanwhile the tail answers
// for its last point in time.
//
// Every length and position the tail names is checked against the archive
// size before anything is read or allocated from it.

#include <memory>
#include <vector>

#include "backup/crypt/genkey.h"
#include "file/file.h"
#include "resizer/backup/image_list.h"

namespace resizer {

class ImageListReader : public Crypto::EncryptedObjectOpener, public virtual ImageStreamInfo {
 public:
  // The archive file stays the caller's (DeleteStream deletes it).
  explicit ImageListReader(ri_file* archive);
  // Shares `other`'s streams.
  ImageListReader(const ImageListReader& other, unsigned long long archiveSize);
  ~ImageListReader() override;

  // Throws.
  void LoadImageList();
  // False when the items cannot be parsed at either position.
  bool LoadHeader();

  bool IsEncrypted() const override { return !m_recoveryResult.empty(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& keyInformation) const override;
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override;
  // Recovers the key with a password and opens the items; a wrong password
  // is 0x70027 with the cause, and the reader keeps waiting.
  Common::Error SetPassword(const Common::WString& password);
  virtual void InitEncryption(const std::vector<unsigned char>& key);

  // MD5 of the seed, the two values and the current item count.
  void GenerateUniqueID(unsigned char* out, unsigned long long seed, unsigned int value1,
                        unsigned int value2) const;
  void DeleteStream();

  unsigned long long GetArchiveSize() const { return m_archiveSize; }
  ri_file* GetInputStream() const { return m_current; }
  // The archive file itself, below any decrypting layer.
  ri_file* GetArchiveFile() const { return m_base; }

 private:
  void SetKey(const std::vector<unsigned char>& key);
  bool DoLoadHeader(unsigned long long length);
  // The items of a framed list read at `position` of the archive; damage
  // names the record (ImageDamage).
  void ParseItems(const unsigned char* data, std::size_t length, unsigned long long position, unsigned long long time,
                  unsigned long long seed);
  // `record` and `recordAt` follow the record being parsed.
  void ParseRecords(const unsigned char* data, std::size_t length, unsigned long long time, unsigned long long seed,
                    unsigned int& record, std::size_t& recordAt);

  ri_file* m_current;
  ri_file* m_base;
  unsigned long long m_itemsStart = 0;
  unsigned long long m_itemsLength = 0;
  long long m_startFromEnd = -1;
  // Where the items being parsed begin in the archive stream.
  unsigned long long m_itemsAt = 0;
  Common::Error m_deferred;
  // Where the last list that did not frame failed (ImageDamage).
  Common::Error m_framingFault;
  std::vector<unsigned char> m_recoveryResult;
  unsigned long long m_archiveSize = 0;
  // The tail's size, and whether it carried its check record.
  unsigned int m_tailSize = 0;
  bool m_tailChecked = false;
  bool m_borrowed = false;
};

}  // namespace resizer
