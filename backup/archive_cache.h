#pragma once

// The tail of an archive stream between the moment the multi-volume writer
// accepts it and the moment it may be forgotten: a window on the byte range
// [begin, begin + held). Bytes are appended at the end, dropped from the
// beginning once written (or old enough), and withdrawn from the end when a
// trailer must be recomputed. What does not fit into the fixed memory buffer
// goes to a spill file in whole blocks of its alignment and is loaded back on
// demand; the spill file is unlinked right after it is created.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/error.h"
#include "file/file.h"

namespace backupmedia {

class ArchiveCache {
 public:
  struct Fragment {
    unsigned long long spillPosition = 0;
    unsigned long long length = 0;
  };

  // Where the spill file goes and the block size of its transfers (a power
  // of two). The defaults are the system's temporary directory and 1.
  struct Options {
    std::string tempDirectory = "/tmp";
    unsigned int alignment = 1;
    // An anonymous file (O_TMPFILE) where the file system makes one; false
    // goes straight to an exclusively created name that is unlinked at once.
    bool anonymousFile = true;
  };

  explicit ArchiveCache(unsigned int size);
  ArchiveCache(unsigned int size, const Options& options);
  ~ArchiveCache();
  ArchiveCache(const ArchiveCache&) = delete;
  ArchiveCache& operator=(const ArchiveCache&) = delete;

  bool Append(const void* data, unsigned int n);
  bool AppendPadding(unsigned int n);
  // n writable bytes at the end of the held range, or null.
  unsigned char* PrepareToAppend(unsigned int n);
  // A view P aligned to `align` with P + before = the byte at `position`;
  // the `before` bytes in front are scratch. From `position` on at least
  // min(end, position + maximum view, position rounded down to the alignment
  // + aligned span) - position bytes are contiguous. Valid until the cache
  // next changes; null when saved bytes cannot be loaded.
  unsigned char* Get(unsigned long long position, unsigned int before, unsigned int align);
  void RemoveFromBegin(unsigned long long n);
  void RemoveFromEnd(unsigned long long n);
  // Moves an empty cache on by n bytes that went past it (written straight
  // to their volume); false, doing nothing, while the cache holds bytes.
  bool SkipEmpty(unsigned long long n);

  // The temporary directory is not a directory object here: requests are
  // answered as unsupported.
  Common::Error IOCTL(ioctl_argument& request);
  bool Validate() const { return true; }

  unsigned long long BeginPosition() const { return m_begin; }
  unsigned long long EndPosition() const { return m_begin + m_held; }
  unsigned long long HeldSize() const { return m_held; }
  unsigned int Capacity() const { return m_capacity; }
  unsigned int Alignment() const { return m_alignment; }
  // For tests: the spill file's used length and whether it was created.
  unsigned long long SpillEnd() const { return m_spillEnd; }
  bool HasSpillFile() const { return m_spillFd >= 0; }
  // The error of the last failed spill transfer.
  const Common::Error& SpillError() const { return m_spillError; }

 private:
  unsigned long long AlignDown(unsigned long long v) const { return v & ~(std::uint64_t{m_alignment} - 1); }
  unsigned long long AlignUp(unsigned long long v) const { return AlignDown(v + m_alignment - 1); }
  unsigned long long WindowEnd() const { return m_windowPosition + m_windowLength; }
  void ResetWindow(unsigned long long position);
  void DropWindowFront(unsigned long long upTo);
  // Offset of the first alignment boundary of the buffer.
  std::size_t AlignedStart() const;
  unsigned long long MaximumView(unsigned int before, unsigned int align) const;

  bool SaveToDisk(unsigned long long position);
  bool LoadFromDisk(unsigned char* to, unsigned long long position, unsigned long long n);
  bool Read(unsigned char* to, unsigned long long spillPosition, unsigned long long n);
  bool Write(const unsigned char* from, unsigned long long spillPosition, unsigned long long n);
  unsigned long long DiskAllocate(unsigned long long n, unsigned long long& spillPosition);
  void MarkAsFree(unsigned long long spillPosition, unsigned long long n);
  void DiskRemoveFromBegin(unsigned long long position);
  void DiskRemoveFromEnd(unsigned long long position);
  bool CreateSpillFile();

  Options m_options;
  unsigned int m_capacity = 0;  // usable bytes of the buffer
  unsigned int m_alignment = 1;
  std::unique_ptr<unsigned char[]> m_storage;
  unsigned char* m_buffer = nullptr;
  std::size_t m_bufferSize = 0;  // bytes behind m_buffer, slack included
  int m_spillFd = -1;
  bool m_spillTried = false;
  Common::Error m_spillError;
  unsigned long long m_begin = 0;
  unsigned long long m_held = 0;
  unsigned long long m_windowPosition = 0;
  unsigned long long m_savedEnd = 0;
  unsigned long long m_spillEnd = 0;
  unsigned long long m_alignedSpan = 0;
  std::size_t m_windowOffset = 0;
  unsigned long long m_windowLength = 0;
  std::map<unsigned long long, Fragment> m_fragments;
  std::map<unsigned long long, unsigned long long> m_freeExtents;
};

}  // namespace backupmedia
