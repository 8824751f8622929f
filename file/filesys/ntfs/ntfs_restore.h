#pragma once

// The file-level restore of one NTFS file or directory: the framework
// pushes the chunks of its per-file backup stream in blocks of any size,
// and an ordered list of sub-objects takes the kinds each one knows: 1 the
// attribute word, 5 the times, 2 the Win32 backup stream (parsed record by
// record, surviving any split of its input), 3 refused (raw encrypted data
// cannot be restored), 4 plain bytes of the unnamed stream (files only).
//
// Every size the stream carries is bounded before anything is allocated:
// a record name of at most 1 KiB, a security descriptor within one $SDS
// block, reparse data of at most 16 KiB, sparse blocks of at least their
// 8-byte offset. Else 0x4000D.
//
// Restore flags: 0x1 security records skipped; 0x2 the backed-up times are
// dropped and each write to the unnamed stream stamps the current time.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "file/file_backup_stream.h"
#include "file/filesys/driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"

namespace ntfs {

constexpr unsigned int kRestoreNoSecurity = 0x1;
constexpr unsigned int kRestoreKeepTimes = 0x2;

// Bounds on what a restore stream may make the driver allocate.
constexpr std::uint32_t kMaxRestoreNameBytes = 1024;
constexpr std::uint64_t kMaxRestoreSecurityBytes = 256 * 1024;
constexpr std::uint64_t kMaxRestoreReparseBytes = 16384;

class RestoreSubObject {
 public:
  virtual ~RestoreSubObject();
  // Takes what it knows of the input and returns the bytes taken.
  virtual std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) = 0;
  // The stream has ended.
  virtual void Finish() {}
};

class RestoreObject : public FileSystemDriver::RestoreObject, public RestoreSubObject {
 public:
  ~RestoreObject() override;
  void Write(unsigned int kind, const void* data, unsigned long size) override;
  void Finish() override;
  // Offers the input to the sub-objects from the current one on, each at
  // most once; the one that took the last byte becomes the current one.
  std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) override;
  void Append(std::unique_ptr<RestoreSubObject> sub);

 private:
  std::vector<std::unique_ptr<RestoreSubObject>> m_list;
  std::size_t m_current = 0;
};

// A copy of the file object, owned for the life of its sub-object.
class FileObjectHolder {
 protected:
  explicit FileObjectHolder(NTFSFileObject& file) : m_file(std::make_unique<NTFSFileObject>(file)) {}
  NTFSFileObject& File() { return *m_file; }

 private:
  std::unique_ptr<NTFSFileObject> m_file;
};

// The attribute word as the stream holds it, before the volume's rules
// mask it: its compressed bit decides how the data streams come back.
struct RestoreMarks {
  std::uint32_t attributes = 0;
  bool known = false;
};

class RestoreAttributes : public RestoreSubObject, private FileObjectHolder {
 public:
  RestoreAttributes(NTFSFileObject& file, std::shared_ptr<RestoreMarks> marks)
      : FileObjectHolder(file), m_marks(std::move(marks)) {}
  std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) override;

 private:
  unsigned char m_buffer[4] = {};
  std::uint32_t m_held = 0;
  std::shared_ptr<RestoreMarks> m_marks;
};

class CompressedAttribute;

// Writes a data stream that was stored compressed or sparse in that form:
// its holes stay holes (no cluster, no zeros written for them) and, for a
// file whose attribute word says compressed, its units are packed with
// LZNT1, as far as the volume allows (compression needs clusters of at
// most 4 KiB, holes NTFS 3.0). What the volume cannot hold comes back
// plain, with a counted warning naming the file. Data is gathered a unit
// at a time as it arrives in rising offsets; a block behind a unit already
// written goes into the sparse value in place (its hole split), and is
// refused (0x4000E) for packed units.
class RestoreDataShaper {
 public:
  RestoreDataShaper(NTFSFileObject& file, std::shared_ptr<const RestoreMarks> marks, unsigned int flags);
  ~RestoreDataShaper();
  // A data stream record starts (`sparse`: its header's sparse mark).
  void Begin(const std::u16string& stream, bool sparse);
  // Whether writes to `stream` go through here rather than plain.
  bool Shapes(const std::u16string& stream) const { return m_active && stream == m_stream; }
  bool Begun(const std::u16string& stream) const { return m_begun && stream == m_stream; }
  void Write(std::uint64_t offset, const unsigned char* data, std::uint64_t size);
  // The stream ends at `size`.
  void End(std::uint64_t size);
  // The stream ends where its last data does, unless it has ended.
  void EndOpen();

 private:
  void FlushUnit();
  void Warn();

  NTFSFileObject& m_file;
  std::shared_ptr<const RestoreMarks> m_marks;
  unsigned int m_flags;
  std::u16string m_stream;
  bool m_begun = false;
  bool m_active = false;
  bool m_compressed = false;
  bool m_sparse = false;
  bool m_warned = false;
  attribute_t m_attribute;
  CompressedAttribute* m_value = nullptr;
  std::uint64_t m_unitBytes = 0;
  std::vector<unsigned char> m_unit;
  std::vector<bool> m_touched;  // per cluster of the unit
  std::uint64_t m_unitStart = 0;
  std::uint64_t m_unitHigh = 0;  // bytes of the unit up to the last one written
  std::uint64_t m_doneEnd = 0;   // nothing may be written below this any more
  std::uint64_t m_highest = 0;   // the end of the data written so far
  bool m_pending = false;
};

class RestoreFileTimes : public RestoreSubObject, private FileObjectHolder {
 public:
  RestoreFileTimes(NTFSFileObject& file, unsigned int flags)
      : FileObjectHolder(file), m_skip((flags & kRestoreKeepTimes) != 0) {}
  std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) override;

 private:
  bool m_skip;
  unsigned char m_buffer[16] = {};
  std::uint32_t m_held = 0;
};

// One kind of Win32 stream record.
class RestoreWinStream {
 public:
  RestoreWinStream(NTFSFileObject& file, const FileBackup::Win32StreamHeader& header)
      : m_file(file), m_header(header) {}
  virtual ~RestoreWinStream();
  // `offset`: the record's data bytes already taken.
  virtual std::uint64_t Process(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                                std::uint64_t size) = 0;
  virtual void Reset() {}

 protected:
  NTFSFileObject& m_file;
  const FileBackup::Win32StreamHeader& m_header;
};

class RestorePlainData : public RestoreWinStream {
 public:
  RestorePlainData(NTFSFileObject& file, const FileBackup::Win32StreamHeader& header, unsigned int flags,
                   RestoreDataShaper& shaper)
      : RestoreWinStream(file, header), m_flags(flags), m_shaper(shaper) {}
  std::uint64_t Process(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                        std::uint64_t size) override;
  void Reset() override;
  // "" for "", "x" for ":x:$DATA"; any other form 0x4000D.
  static std::u16string ExtractDataStreamName(const std::u16string& name);

 protected:
  // Writes at `offset` and, with `extendTo` above the stream's size, makes
  // the stream that long.
  std::uint64_t WriteStream(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                            std::uint64_t size, std::uint64_t extendTo);

  unsigned int m_flags;
  RestoreDataShaper& m_shaper;
  std::u16string m_recordName;
};

class RestoreSparseData : public RestorePlainData {
 public:
  using RestorePlainData::RestorePlainData;
  std::uint64_t Process(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                        std::uint64_t size) override;
  void Reset() override { m_held = 0; }

 private:
  unsigned char m_offsetBytes[8] = {};
  std::uint32_t m_held = 0;
  std::uint64_t m_position = 0;
};

class RestoreSecurity : public RestoreWinStream {
 public:
  using RestoreWinStream::RestoreWinStream;
  std::uint64_t Process(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                        std::uint64_t size) override;

 private:
  std::vector<unsigned char> m_buffer;
  bool m_started = false;
  bool m_applied = false;
};

class RestoreReparse : public RestoreWinStream {
 public:
  using RestoreWinStream::RestoreWinStream;
  std::uint64_t Process(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                        std::uint64_t size) override;
  void Reset() override {
    m_buffer.clear();
    m_started = false;
    m_applied = false;
  }

 private:
  void Apply();
  std::vector<unsigned char> m_buffer;
  bool m_started = false;
  bool m_applied = false;
};

class RestoreWinStreams : public RestoreSubObject, private FileObjectHolder {
 public:
  RestoreWinStreams(NTFSFileObject& file, unsigned int flags, std::shared_ptr<const RestoreMarks> marks);
  // Ends a shaped stream still open, as Finish would; a failure then only
  // leaves the stream's sizes covering its runs.
  ~RestoreWinStreams() override;
  std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) override;
  void Finish() override;

 private:
  unsigned char m_headerBytes[FileBackup::kWin32StreamHeaderSize] = {};
  std::uint32_t m_headerHeld = 0;
  FileBackup::Win32StreamHeader m_header;
  bool m_haveName = false;
  std::vector<unsigned char> m_name;
  std::uint32_t m_nameHeld = 0;
  std::unique_ptr<RestoreDataShaper> m_shaper;
  std::map<std::uint32_t, std::unique_ptr<RestoreWinStream>> m_handlers;
  std::uint64_t m_passed = 0;
};

class RestoreEFSStreams : public RestoreSubObject {
 public:
  std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) override;
};

class RestorePlainStreams : public RestoreSubObject, private FileObjectHolder {
 public:
  // 0x4000D when the file has no unnamed $DATA.
  explicit RestorePlainStreams(NTFSFileObject& file);
  ~RestorePlainStreams() override;
  std::uint64_t Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) override;

 private:
  std::uint64_t m_written = 0;
  attribute_t m_data;
};

}  // namespace ntfs
