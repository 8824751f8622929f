#pragma once

// The block and inode allocators of a mounted ext volume: one next-fit
// rotor each over the per-group bitmaps, one cached bitmap block, and the
// group descriptors kept up to date through the driver. A set bit is used.
// Bitmaps of uninitialised groups are built on first use, as the kernel and
// libext2fs build them.

#include <cstdint>

#include "file/filesys/extfs/extfs_driver.h"

namespace extfs {

class ExtfsObjectAllocator {
 public:
  ExtfsObjectAllocator(unsigned int groups, unsigned int perGroup, unsigned long long limit, unsigned long long first,
                       unsigned long long minimum, const unsigned short* fullText);
  virtual ~ExtfsObjectAllocator();
  ExtfsObjectAllocator(const ExtfsObjectAllocator&) = delete;
  ExtfsObjectAllocator& operator=(const ExtfsObjectAllocator&) = delete;

  // A free object, now marked used; 0x40004 when none is left, in the
  // words of `fullText`.
  virtual unsigned long long Allocate(file_type type);
  // 0x4000D for an object outside the range or already free.
  virtual void Free(unsigned long long object, file_type type);

  unsigned long long GroupBegin(unsigned int group) const {
    return static_cast<unsigned long long>(group) * m_perGroup + m_first;
  }
  // Whether the object's bit is set; 0x4000D outside the range.
  bool IsUsed(unsigned long long object);
  // The group's bitmap block (held as the cached one).
  FileSystemDriver::Buffer GetBitmap(unsigned int group);
  bool Full() const { return m_full; }
  unsigned long long Cursor() const { return m_cursor; }
  void SetCursor(unsigned long long cursor) { m_cursor = cursor; }

 protected:
  virtual FileSystemDriver::Buffer ReadBitmap(unsigned int group) = 0;
  // The byte of the volume where the group's bitmap lies, for the words of
  // its damage.
  virtual unsigned long long BitmapByte(unsigned int group) const = 0;
  virtual void UpdateGroupInfo(unsigned int group, bool allocated, unsigned int freeCount, unsigned int bit,
                               file_type type) = 0;
  unsigned int UsableBits(unsigned int group) const;

  unsigned int m_groups;
  unsigned int m_perGroup;
  unsigned long long m_limit;
  unsigned long long m_first;
  unsigned long long m_minimum;
  unsigned long long m_cursor;
  unsigned int m_cachedGroup = 0xFFFFFFFFu;
  unsigned int m_cachedFree = 0;
  FileSystemDriver::Buffer m_bitmap;
  const unsigned short* m_fullText;
  bool m_full = false;
};

class ExtfsBlockAllocator : public ExtfsObjectAllocator {
 public:
  explicit ExtfsBlockAllocator(ExtfsDriver& driver);
  // Also forgets the freed block's cached buffer, so stale contents are
  // never written back.
  void Free(unsigned long long object, file_type type) override;
  // The bitmap an uninitialised group starts with: its superblock copy,
  // descriptor and reserved descriptor blocks, and its own bitmaps and
  // inode table where they lie inside it, used; the bits past the group's
  // blocks used; everything else free. `out` has one block.
  void SynthesizeBitmap(unsigned int group, unsigned char* out) const;

 protected:
  FileSystemDriver::Buffer ReadBitmap(unsigned int group) override;
  unsigned long long BitmapByte(unsigned int group) const override;
  void UpdateGroupInfo(unsigned int group, bool allocated, unsigned int freeCount, unsigned int bit,
                       file_type type) override;

 private:
  ExtfsDriver& m_driver;
};

class ExtfsInodeAllocator : public ExtfsObjectAllocator {
 public:
  explicit ExtfsInodeAllocator(ExtfsDriver& driver);

 protected:
  FileSystemDriver::Buffer ReadBitmap(unsigned int group) override;
  unsigned long long BitmapByte(unsigned int group) const override;
  void UpdateGroupInfo(unsigned int group, bool allocated, unsigned int freeCount, unsigned int bit,
                       file_type type) override;

 private:
  ExtfsDriver& m_driver;
};

}  // namespace extfs
