#pragma once

// GRUB 2 for BIOS as it lies on disk: the boot image in sector 0, the first
// core sector with its block list, and the header of the core image that
// holds the install fields (boot partition and, in old images, the prefix).
//
// All of it is read from disks that may be damaged or crafted: the block
// list stays inside its sector, and a core image must fit the real-mode
// memory it loads into before any of it is read.

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "products/kiv/cfg_os/grub_supp/grub_layout.h"
#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

// The core image is loaded below 640 KiB of real-mode memory.
constexpr unsigned long long kCoreMemoryEnd = 0xA0000;
constexpr unsigned int kCoreSectorSize = 512;

namespace Grub2 {

// Sector 0 of the boot device as GRUB 2's boot.img leaves it.
struct MBR {
  std::array<unsigned char, 512> bytes{};

  static constexpr unsigned int kKernelAddress = 0x5A;
  static constexpr unsigned int kKernelSector = 0x5C;
  static constexpr unsigned int kBootDrive = 0x64;
  static constexpr unsigned int kCodeBegin = 0x65;
  static constexpr unsigned int kCodeEnd = 0x1BE;  // exclusive
  static constexpr unsigned int kSignature = 0x1FE;
  // The boot image's own bytes: the disk signature and table follow.
  static constexpr unsigned int kImageEnd = 0x1B8;

  unsigned int BootDrive() const { return bytes[kBootDrive]; }
  unsigned int KernelAddress() const;
  unsigned long long KernelSector() const;
  void SetBootDrive(unsigned int drive) { bytes[kBootDrive] = static_cast<unsigned char>(drive); }
  void SetKernelAddress(unsigned int address);
  void SetKernelSector(unsigned long long sector);
  // Signature, jump EB 63 90, and "GRUB " inside the boot code.
  bool Check() const;
};
static_assert(sizeof(MBR) == 512);

}  // namespace Grub2

// One block-list entry of the first core sector: 12 bytes, start (8),
// len (2), segment (2). Start and len count 512-byte units on every disk,
// 4096-byte-sector ones too, as the boot image's kernel sector does.
struct DiskBootBlock {
  unsigned long long start = 0;
  unsigned short len = 0;
  unsigned short segment = 0;

  static constexpr unsigned int kSize = 12;
  // Entry 1 lies at the end of the sector, the others below it; the lowest
  // possible entry is at 0x008.
  static constexpr unsigned int kFirstEntry = 0x1F4;
  static constexpr unsigned int kSlots = 42;

  static DiskBootBlock Decode(const unsigned char* p);
  void Encode(unsigned char* p) const;
  bool IsLast() const { return len == 0; }
  bool IsUnused() const { return start == 0 && len == 0 && segment == 0; }
  friend bool operator==(const DiskBootBlock& a, const DiskBootBlock& b) {
    return a.start == b.start && a.len == b.len && a.segment == b.segment;
  }
};

namespace Grub2 {

// The install fields of a core image, over the bytes of its second sector.
// Version 1 (GRUB 1.9x, jump behind a 64-byte prefix field) keeps the
// prefix; version 2 (jump at 0x20 to 0x5B) has the boot partition only.
// GRUB 2.00 and later jump to 0x1C: their 0x14 is a length, 0x18 the boot
// device and 0x1C code, so they have no field this system may set.
class BootInformation {
 public:
  enum class Kind { kVersion1, kVersion2, kGrub200 };

  virtual ~BootInformation() = default;
  virtual int GetBootPartition() const = 0;
  virtual void SetBootPartition(const int& partition) = 0;
  virtual void SetBootPrefix(const std::string& prefix) = 0;
  virtual std::string GetBootPrefix() const = 0;
  virtual Kind GetKind() const = 0;

  // 1 for version 2, 0 for version 1, 2 for GRUB 2.00 and later. Throws
  // TEXT_KIV_GRUB2_INVALID_CORE_FILE for bytes that are no core header.
  static int CheckVersion(const unsigned char* header);
  // With `copy` the object keeps its own bytes; without, its setters change
  // the caller's buffer. Throws.
  static std::shared_ptr<BootInformation> Create(unsigned char* header, size_t length, bool copy);

  unsigned char* Get() const { return m_header; }

 protected:
  BootInformation(unsigned char* header, size_t length, bool copy, size_t minimum);

  std::vector<unsigned char> m_copy;
  unsigned char* m_header = nullptr;
};

class BootInformationVer1 : public BootInformation {
 public:
  static constexpr size_t kMinimum = 92;
  static constexpr unsigned int kPrefix = 0x1C;
  static constexpr unsigned int kPrefixSize = 64;
  BootInformationVer1(unsigned char* header, size_t length, bool copy)
      : BootInformation(header, length, copy, kMinimum) {}
  int GetBootPartition() const override;
  void SetBootPartition(const int& partition) override;
  // A prefix that does not fit the field with its NUL is refused
  // (TEXT_KIV_GRUB2_INVALID_PARTITION); nothing is written past it.
  void SetBootPrefix(const std::string& prefix) override;
  // Stops at the end of the field when it holds no NUL.
  std::string GetBootPrefix() const override;
  Kind GetKind() const override { return Kind::kVersion1; }
};

class BootInformationVer2 : public BootInformation {
 public:
  static constexpr size_t kMinimum = 32;
  BootInformationVer2(unsigned char* header, size_t length, bool copy)
      : BootInformation(header, length, copy, kMinimum) {}
  int GetBootPartition() const override;
  void SetBootPartition(const int& partition) override;
  void SetBootPrefix(const std::string&) override {}
  std::string GetBootPrefix() const override { return std::string(); }
  Kind GetKind() const override { return Kind::kVersion2; }
};

// GRUB 2.00 and later: the boot partition is unknown (-1), and setting it
// throws TEXT_KIV_GRUB2_NOT_REINSTALLED, since the bytes are not fields.
class BootInformationGrub200 : public BootInformation {
 public:
  static constexpr size_t kMinimum = 32;
  BootInformationGrub200(unsigned char* header, size_t length, bool copy)
      : BootInformation(header, length, copy, kMinimum) {}
  int GetBootPartition() const override { return -1; }
  void SetBootPartition(const int& partition) override;
  void SetBootPrefix(const std::string& prefix) override;
  std::string GetBootPrefix() const override { return std::string(); }
  Kind GetKind() const override { return Kind::kGrub200; }
};

// A GRUB 2 core image on a disk: its runs in load order, the bytes read
// from them, and the working copy that activation changes.
class DiskBoot {
 public:
  // The core image the boot image names on `disk`, with the block list of
  // its first sector. Throws.
  DiskBoot(const MBR& boot, std::unique_ptr<disk_info> disk);
  DiskBoot(const DiskBoot&) = delete;
  DiskBoot& operator=(const DiskBoot&) = delete;

  // A core image to be placed in `runs`; nothing is read or written yet.
  // Throws TEXT_KIV_GRUB2_INVALID_CORE_FILE for data beyond the memory it
  // loads into.
  static std::unique_ptr<DiskBoot> CreateFromData(disk_info& disk, const std::vector<DiskHelper::Chunk>& runs,
                                                  const std::vector<unsigned char>& data);

  // Reads the runs into `content` (and `cache`) when they are empty. Throws.
  void ObtainCacheIfNeeded() const;
  // Writes blocks 1 onwards into the block list of the cache's first
  // sector. Throws TEXT_KIV_GRUB2_INVALID_CORE_LOCATION without room.
  void AffectBootLocation();
  // The header of the core image as it is on disk (a copy). Throws.
  std::shared_ptr<BootInformation> GetGrub2HeaderImpl() const;

  disk_info& GetDisk() const { return *m_disk; }
  const std::vector<DiskBootBlock>& GetBlocks() const { return m_blocks; }
  const std::vector<unsigned char>& GetContent() const { return m_content; }
  std::vector<unsigned char>& GetCache() { return m_cache; }
  // The runs of `blocks` in the disk's sectors, blocks that follow one
  // another joined. Throws TEXT_KIV_GRUB2_INVALID_CORE_FILE for a run off
  // the disk or one that does not start a sector of it, or (but the last)
  // end one; the last is read to the end of its sector.
  std::vector<DiskHelper::Chunk> GetRuns() const;
  void SetContent(const std::vector<unsigned char>& content) { m_content = content; }

  // Slots free for a block list in a first core sector (512 bytes): from
  // entry 1 down to the first slot after the terminator that is in use.
  static unsigned int BlockListRoom(const unsigned char* first);

 private:
  explicit DiskBoot(std::unique_ptr<disk_info> disk) : m_disk(std::move(disk)) {}
  // Throws TEXT_KIV_GRUB2_INVALID_CORE_FILE when a run would load past
  // kCoreMemoryEnd or off the disk.
  void CheckBlocks() const;

  std::unique_ptr<disk_info> m_disk;
  std::vector<DiskBootBlock> m_blocks;
  mutable std::vector<unsigned char> m_content;
  mutable std::vector<unsigned char> m_cache;
};

// Where a boot image's core image lies.
class BootLocation {
 public:
  BootLocation(const MBR& boot, GrubLayout& layout) : m_boot(boot), m_layout(&layout) {}
  // Whether the first core sector lies inside the area the system can
  // rewrite: the BIOS boot partition of the layout, or else track 0. Throws.
  bool IsSupported() const;
  // Looks it up by the boot drive on first use. Throws
  // TEXT_KIV_GRUB2_INVALID_DISK.
  disk_info& GetBootDisk() const;
  std::unique_ptr<disk_info> TakeBootDisk();

 private:
  const MBR& m_boot;
  GrubLayout* m_layout;
  mutable std::unique_ptr<disk_info> m_bootDisk;
};

}  // namespace Grub2
}  // namespace kiv
