#pragma once

// The two wrappers through which the rest of the program holds a driver's
// files and directory cursors: FileReference is a rio_file with a position
// over a shared FileObject, IteratorReference an i_dir::iterator over a
// cursor. Every call into the driver runs under the driver's operation mutex
// and inside a NewHandler scope; a failure is stored in the wrapper (never
// thrown), and once an error is stored the wrapper does nothing more until
// the holder takes it with GetError(). Both keep one reference on the
// driver, so the volume stays mounted while they live.

#include "file/filesys/driver.h"

class FileSystemDriver::FileReference : public rio_file {
 public:
  // Made by FileSystemDriver::ConvertFile, which holds the operation mutex.
  // Throws 0x40007 on a sharing conflict (nothing changed then).
  FileReference(FileSystemDriver* driver, FileObject* file, bool write, bool shareWrite);
  ~FileReference() override;

  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  // Writes every file open for writing and every dirty buffer of the volume.
  void Flush() override;
  long long Seek(long long position) override;
  long long SeekRel(long long delta) override;
  long long SeekEnd(long long delta) override;
  long long Size() override;
  void Truncate(long long size) override;
  // "GSEC"; "DFRG" and "SFTM" need an open for writing (0x4000C otherwise);
  // the rest goes to the file object.
  void IOCTL(ioctl_argument& request) override;

  long long Position() const noexcept { return m_position; }
  FileObject* Object() const noexcept { return m_file; }

 private:
  template <class Call>
  bool Wrapped(Call&& call);

  FileSystemDriver* m_driver;
  FileObject* m_file;
  bool m_write;
  bool m_shareWrite;
  long long m_position = 0;
};

class FileSystemDriver::IteratorReference : public i_dir::iterator {
 public:
  // Takes the cursor; a null cursor is an empty listing (0x40002 at once).
  IteratorReference(FileSystemDriver* driver, IteratorObject* cursor);
  ~IteratorReference() override;

  void Next() override;
  file_identifier* GetIdentifier() override;
  const unsigned short* FileName() override;
  const unsigned short* ShortName() override;
  long long Size() override;
  long long SizeOnDisk() override;
  file_type FileType() override;
  long long ModificationTime() override;
  long long StatusChangeTime() override;
  long long CreationTime() override;
  long long AccessTime() override;
  unsigned int DOSAttributes() override;
  unsigned int UnixPermissions() override;
  bool IsHidden() override;
  unsigned int OwnerID() override;
  unsigned int GroupID() override;
  unsigned int HardLinkCount() override;
  unsigned int DeviceMajor() override;
  unsigned int DeviceMinor() override;
  unsigned long long InodeId() override;
  const unsigned short* SymbolicLinkTarget() override;
  // "GRSQ" only: a copy of the entry's security bytes made with new[], which
  // the sender frees; anything else stores 0x4000E.
  void IOCTL(ioctl_argument& request) override;

  // The cursor (operation mutex held by the caller); throws 0x40002 when
  // the listing has ended.
  IteratorObject* GetObject() const;
  // Drops the cursor early; stores nothing.
  void DeleteObject();
  FileSystemDriver* Driver() const noexcept { return m_driver; }

 private:
  // Answers `fallback` when an error is stored, there is no cursor (0x40002
  // is stored then) or the cursor fails (its error is stored).
  template <class Result, class Call>
  Result Ask(Result fallback, Call&& call);

  FileSystemDriver* m_driver;
  IteratorObject* m_cursor;
};
