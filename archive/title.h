#pragma once

// The title of a point in time: which one it is, when it was made, what it
// depends on, how and where it was stored. Written as version 5.2 into a
// title chunk 'e'; read back in every version from 1.0, and from the older
// archive header chunk 'd'. A title read from a chunk keeps that chunk's
// bytes and is written back exactly as read.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "archive/zlib_strategy.h"
#include "common/error.h"
#include "common/guid.h"
#include "file/file.h"

namespace Archive {

class Writer;

// Which earlier point in time one depends on; any other value has no
// parent, like kFull.
enum IncrementType : unsigned int { kIncremental = 0, kDifferential = 1, kFull = 2 };

namespace Header {

class Title {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;
  using Information = std::map<Common::WString, Common::WString>;

  // Longest title chunk read: far above any title written here, so a chunk
  // that inflates beyond it is damage rather than something to hold.
  static constexpr unsigned long long kMaxChunkBytes = 16ull << 20;
  static constexpr unsigned long kReadPiece = 16384;

  // A title for a new point in time (version 5.2, chunk 'e').
  Title(const Common::WString& description, unsigned int passwordCrc, long long offset, unsigned int number,
        IncrementType type, CompressionLevel level, const std::vector<unsigned char>* keyInformation,
        const Information& additional);
  // Reads the content of a title chunk ('d' chunk's tail when `old`). The
  // file's error says whether the title is usable; on an error every field
  // keeps its default.
  Title(i_file* file, long long headerOffset, bool old);

  void InitFromStream(i_file* file);
  void InitFromOldStreamVersion(i_file* file);

  // Writes the title chunk: the stored bytes when the title was read from
  // one, else the 5.2 record. 0x40003 with the cause on failure.
  bool Save(Writer* writer, Common::Error& error) const;
  // The 5.2 record as Save writes it when no bytes are stored.
  std::string Encode() const;

  const unsigned long long& GetVersion() const { return m_version; }
  IncrementType GetBackupType() const { return m_backupType; }
  CompressionLevel GetCompressionLevel() const { return m_compressionLevel; }
  unsigned int GetPasswordCrc() const { return m_passwordCrc; }
  unsigned int GetNumber() const { return m_number; }
  const Common::WString& GetDescription() const { return m_description; }
  const long long& GetHeaderOffset() const { return m_headerOffset; }
  void SetHeaderOffset(const long long& offset) { m_headerOffset = offset; }
  const long long& GetOffset() const { return m_offset; }
  const long long& GetTime() const { return m_time; }
  void SetTime(const long long& time) { m_time = time; }
  bool HasKeyInformation() const { return m_hasKeyInformation; }
  const std::vector<unsigned char>& GetKeyInformation() const { return m_keyInformation; }
  long long GetTreeOffset() const { return m_treeOffset; }
  void SetTreeOffset(long long offset) { m_treeOffset = offset; }
  long long GetDataOffsetFromStartOfPit() const { return m_dataOffset; }
  void SetDataOffsetFromStartOfPit(long long offset) { m_dataOffset = offset; }
  unsigned long long GetBackupedDataSize() const { return m_backupedSize; }
  void SetBackupedDataSize(unsigned long long size) { m_backupedSize = size; }
  unsigned long long GetUnchangedDataSize() const { return m_unchangedSize; }
  void SetUnchangedDataSize(unsigned long long size) { m_unchangedSize = size; }
  unsigned long long GetCompressedDataSize() const { return m_compressedSize; }
  void SetCompressedDataSize(unsigned long long size) { m_compressedSize = size; }
  const Guid& GetID() const { return m_id; }
  void SetID(const Guid& id) { m_id = id; }
  const Information& GetAdditionalInformation() const { return m_additional; }
  void SetLinuxNative(bool on) {
    m_linuxNative = on;
    m_linuxNativeRecorded = true;
  }
  bool IsLinuxNative(bool& recorded) const {
    recorded = m_linuxNativeRecorded;
    return m_linuxNative;
  }
  char GetChunkId() const { return m_chunkId; }
  const std::string& GetStoredBytes() const { return m_stored; }

  // The CRC-32 of the password's UTF-16LE units equals the stored one.
  bool CheckPassword(const Common::WString& password) const;
  static unsigned int PasswordCrc(const Common::WString& password);
  // The identifier of a title that stores none: its time, then the time's
  // complement.
  static Guid IdFromTime(long long time);

 private:
  unsigned long long m_version;
  IncrementType m_backupType = kIncremental;
  CompressionLevel m_compressionLevel = 2;
  unsigned int m_passwordCrc = 0;
  unsigned int m_number = 0;
  Common::WString m_description;
  long long m_headerOffset = 0;
  long long m_offset = 0;
  long long m_time = 0;
  bool m_hasKeyInformation = false;
  std::vector<unsigned char> m_keyInformation;
  long long m_treeOffset = 0;
  long long m_dataOffset = 0;
  unsigned long long m_backupedSize = 0;
  unsigned long long m_unchangedSize = 0;
  unsigned long long m_compressedSize = 0;
  Guid m_id;
  Information m_additional;
  char m_chunkId = 'e';
  std::string m_stored;
  bool m_linuxNative = false;
  bool m_linuxNativeRecorded = false;
};

}  // namespace Header
}  // namespace Archive
