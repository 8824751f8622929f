#pragma once

// The single writer of a sector-image archive's bytes: a thin layer over the
// archive's output file that keeps the archive offset of the next byte,
// counts the bytes handed to the files, switches encryption on by wrapping
// the file, and talks to the layers below through control requests: the
// kind of data that follows ("HDCH"), padding before each unit of data
// ("WPAD"), closing the cipher's last block ("FLEN"), a new point in time
// ("PTNF") and the target recorder ("GTRI"). Any lower-layer failure is
// thrown as the write error with the file's error as its cause; a short
// write is DiskFull.
//
// One thread writes; only the bytes-written counter is read from others.

#include <memory>
#include <vector>

#include "common/sync.h"
#include "file/file.h"

namespace resizer {

// What the bytes that follow are, as announced to the layers below.
enum StreamDataType : int {
  kDataChunk = 0,          // chunk data; also the state between units
  kDataMetadataChunk = 1,  // file-system metadata chunks, filter bitmaps
  kDataMap = 2,            // chunk maps and their side tables
  kDataHeader = 3,         // image-list items, tail, trailer, metadata text
};

class StreamWrapper {
 public:
  // Takes ownership of `file`; sets `ok`.
  StreamWrapper(o_file* file, bool& ok);
  ~StreamWrapper();
  StreamWrapper(const StreamWrapper&) = delete;
  StreamWrapper& operator=(const StreamWrapper&) = delete;

  // Through the encryption when it is on. Needs a WritePadding since the
  // last Flush.
  void Write(const void* data, unsigned long size, int type);
  // Never encrypted (the image-list tail and trailer, plain padding).
  void WritePlain(const void* data, unsigned long size);
  void WritePadding();
  // Plain bytes up to the next multiple of `unit`: zeros, or random bytes
  // when the archive is encrypted.
  void WritePlainPadding(unsigned int unit);
  // `baseUniqueId` may be null.
  void WritePitInfo(const unsigned char* uniqueId, const unsigned char* baseUniqueId);
  // Where a large plain write should lie in memory so that the archive can
  // write it without copying it (an address equal to `residue` modulo
  // `alignment`); false when the layers below cannot say or copy anyway
  // (encryption). A hint: any placement is written the same.
  bool DirectPlacement(unsigned int& alignment, unsigned int& residue);
  // False on a target that takes only one flush (an optical recorder).
  bool MultipleFlushSupported();
  void ReportHeaderType(int type);
  // Encrypts everything Write sends from now on with the key blob.
  void Encrypt(const std::vector<unsigned char>& key);
  // The bytes the cipher added to complete its last block; 0 without
  // encryption.
  unsigned long long FlushEncryption();
  void Flush();
  unsigned long long GetBytesWritten() const;
  // Gives the archive file back; the wrapper holds no file afterwards.
  o_file* ReleaseStream();

  unsigned long long GetPosition() const { return m_position; }
  // For appending: the archive's size.
  void SetPosition(unsigned long long position) { m_position = position; }
  // The unit the lower layer pads to (1 when it reported none).
  unsigned int GetPaddingGranularity() const { return m_granularity; }
  // The archive file underneath (never the encrypting wrapper); null after
  // ReleaseStream.
  o_file* GetFile() const { return m_base.get(); }
  // The layer below pads before each unit of data (write-padding mode).
  bool IsPadding() const { return m_paddingState == 1; }
  bool IsEncrypted() const { return m_current != nullptr && m_current != m_base.get(); }

 private:
  void AddWritten(unsigned long long bytes);
  // Throws the file's error as the write error; 0x4000E only when `strict`.
  void TakeError(file_object& file, bool strict);
  void DoWrite(o_file& file, const void* data, unsigned long size);
  void DeleteEncryptor();

  unsigned long long m_position = 0;
  std::unique_ptr<o_file> m_base;
  o_file* m_current = nullptr;  // m_base, or the owned encrypting wrapper
  unsigned int m_paddingState = 0;
  unsigned int m_granularity = 1;
  unsigned long long m_bytesWritten = 0;
  mutable Mutex m_mutex;
  int m_lastType = kDataChunk;
};

}  // namespace resizer
