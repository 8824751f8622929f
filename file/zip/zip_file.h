#pragma once

// zip_file: a ZIP archive, stored in any random-access input file, as a
// read-only directory of one flat level. Each member is an entry named by its
// whole stored path; members open as sequential input files that deliver the
// stored or deflated data and check its CRC-32 in the read that delivers the
// last byte.
//
// Every length, offset and count the archive states is checked against the
// archive before it is used: a member whose data would reach past the start
// of the central directory, a header that does not fit in the central
// directory, or a name that is absolute, climbs with "..", or holds a NUL is
// reported as corrupted (0x4000D). Encrypted members and ZIP64 records are
// not supported (0x4000E).

#include <memory>

#include "file/file.h"

class zip_file : public si_dir {
 public:
  class iterator;
  class identifier;
  class member;

  // Opens the archive in `archive`, which must outlive the directory and
  // every member opened from it. A failure stays in the directory's error;
  // every later listing or opening then fails.
  explicit zip_file(ri_file* archive);
  // Shares the archive file, takes over the error and copies the central
  // directory.
  zip_file(const zip_file& other);
  zip_file& operator=(const zip_file&) = delete;
  ~zip_file() override;

  // `shared` is not used.
  si_file* OpenI(const unsigned short* name, bool shared) override;
  si_file* OpenI(i_dir::iterator* entry, bool shared) override;
  si_file* OpenI(const file_identifier* id, bool shared) override;
  // Only "." opens: a copy of this directory.
  si_dir* OpenDir(const unsigned short* name) override;
  si_dir* OpenDir(i_dir::iterator* entry) override;
  si_dir* OpenDir(const file_identifier* id) override;
  // A copy of this directory; the name stays whole.
  si_dir* OpenDirOfFile(const unsigned short*& name) override;
  i_dir::iterator* GetIterator() override;
  // The first entry whose stored name matches: ASCII letters in either case,
  // '\' in `name` as '/'.
  i_dir::iterator* GetIterator(const unsigned short* name) override;
  i_dir::iterator* GetIterator(const file_identifier* id) override;
  i_dir::iterator* GetSelfIterator() override;
  dir_compare CompareDir(i_dir* other) override;
  int CompareIDs(const file_identifier* a, const file_identifier* b) override;

  // The number of bytes in front of the archive proper (a program stub).
  virtual unsigned long long GetZipFileOffset() const;

 private:
  friend class member;
  friend class iterator;

  void Open();
  bool SearchCentralDir(unsigned long long& position);
  // Reads exactly `size` bytes at `position` of the archive; a failure is
  // returned as 0x40001 with the archive's own error as its cause.
  Common::Error ReadAt(unsigned long long position, void* buffer, unsigned long size);
  bool OwnsHeader(const unsigned char* header) const noexcept;
  si_file* OpenMember(const unsigned char* header);

  ri_file* m_archive;
  unsigned long long m_baseOffset = 0;
  unsigned int m_entryCount = 0;
  unsigned int m_centralSize = 0;
  std::unique_ptr<unsigned char[]> m_central;
  // Absolute position of the central directory: member data ends before it.
  unsigned long long m_centralStart = 0;
};
