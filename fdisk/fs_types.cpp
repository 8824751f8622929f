#include "fdisk/fs_types.h"

#include <cstddef>

#include "fdisk/part_types.h"
#include "fdisk/ver2c/shared_codes.h"

namespace fs_types_cpp { namespace {

bool g_resizerEnabled = false;

enum FsFlag : unsigned int {
  kFormattable = 1u << 0,
  kFreeKnown = 1u << 1,
  kCluSizeChanged = 1u << 2,
  kCluSizeFormat = 1u << 3,
  kNoFit = 1u << 4,
  kLinux = 1u << 5,
  kMicrosoft = 1u << 6,
  kExt2Based = 1u << 7,
  kFat = 1u << 8,
  kJournal = 1u << 9,
  kInode = 1u << 10,
  kHardlink = 1u << 11,
  kDirectlyAccessed = 1u << 12,
  kDetectEnoughForFree = 1u << 13,
  kDetectEnoughForLabel = 1u << 14,
};

// How a type may be resized: into itself only, within the ext2 family,
// within the FAT family, or never.
enum class ResizeRule { kSame, kExt, kFat, kNever };

struct FsRow {
  unsigned int flags;
  unsigned int labelSize;
  unsigned int sernumSize;
  ResizeRule resize;
  // The MBR type byte a partition of the type carries (0: none, or the FAT
  // types, which depend on size and addressing).
  unsigned char typeByte;
};

// Indexed by fs_type. Row 14 is a number without a file system.
constexpr FsRow kRows[16] = {
    /* none */ {kFormattable, 0, 0, ResizeRule::kSame, 0xBB},
    /* reiser4 */ {kFreeKnown | kLinux | kJournal | kHardlink, 16, 16, ResizeRule::kNever, 0x83},
    /* reiser */
    {kFormattable | kFreeKnown | kNoFit | kLinux | kJournal | kHardlink | kDetectEnoughForFree |
         kDetectEnoughForLabel,
     16, 16, ResizeRule::kSame, 0x83},
    /* jfs */
    {kFormattable | kFreeKnown | kLinux | kJournal | kInode | kHardlink | kDetectEnoughForLabel, 16, 16,
     ResizeRule::kSame, 0x83},
    /* ext4 */
    {kFreeKnown | kCluSizeFormat | kLinux | kExt2Based | kJournal | kInode | kHardlink | kDetectEnoughForFree |
         kDetectEnoughForLabel,
     16, 16, ResizeRule::kSame, 0x83},
    /* ext3 */
    {kFormattable | kFreeKnown | kCluSizeFormat | kLinux | kExt2Based | kJournal | kInode | kHardlink |
         kDirectlyAccessed | kDetectEnoughForFree | kDetectEnoughForLabel,
     16, 16, ResizeRule::kExt, 0x83},
    /* ext2 */
    {kFormattable | kFreeKnown | kCluSizeFormat | kLinux | kExt2Based | kInode | kHardlink | kDirectlyAccessed |
         kDetectEnoughForFree | kDetectEnoughForLabel,
     16, 16, ResizeRule::kExt, 0x83},
    /* hfs+ */
    {kFormattable | kFreeKnown | kJournal | kHardlink | kDetectEnoughForFree, 32, 8, ResizeRule::kSame, 0xAF},
    /* hfsx */
    {kFormattable | kFreeKnown | kJournal | kHardlink | kDetectEnoughForFree, 32, 8, ResizeRule::kSame, 0xAF},
    /* xfs */ {kFreeKnown | kLinux | kJournal | kInode | kHardlink, 12, 16, ResizeRule::kNever, 0x83},
    /* ntfs */
    {kFormattable | kFreeKnown | kCluSizeChanged | kCluSizeFormat | kNoFit | kMicrosoft | kJournal | kInode |
         kHardlink | kDirectlyAccessed,
     32, 8, ResizeRule::kSame, 0x07},
    /* hpfs */ {kMicrosoft, 11, 4, ResizeRule::kNever, 0x07},
    /* fat16 */
    {kFormattable | kFreeKnown | kCluSizeChanged | kCluSizeFormat | kNoFit | kMicrosoft | kFat |
         kDirectlyAccessed,
     11, 4, ResizeRule::kFat, 0},
    /* fat32 */
    {kFormattable | kFreeKnown | kCluSizeChanged | kCluSizeFormat | kNoFit | kMicrosoft | kFat |
         kDirectlyAccessed,
     11, 4, ResizeRule::kFat, 0},
    /* 14 */ {0, 0, 0, ResizeRule::kNever, 0},
    /* lswap */ {kFormattable, 16, 16, ResizeRule::kSame, 0x82},
};

const FsRow* Row(fs_type fs) {
  const int v = static_cast<int>(fs);
  if (v < 0 || static_cast<std::size_t>(v) >= sizeof kRows / sizeof kRows[0]) return nullptr;
  return &kRows[v];
}

bool Has(fs_type fs, unsigned int flag) {
  const FsRow* row = Row(fs);
  return row && (row->flags & flag) != 0;
}

int Value(fs_type fs) { return static_cast<int>(fs); }

bool IsExtFamily(fs_type fs) { return Value(fs) >= 4 && Value(fs) <= 6; }
bool IsFatFamily(fs_type fs) { return Value(fs) == 12 || Value(fs) == 13; }

} }  // namespace fs_types_cpp

void SetResizerEnabled(bool enabled) { fs_types_cpp::g_resizerEnabled = enabled; }
bool IsResizerEnabled() { return fs_types_cpp::g_resizerEnabled; }

bool IsFsFormattable(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kFormattable); }
bool IsFsFreeKnown(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kFreeKnown); }
bool IsFsCluSizeChanged(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kCluSizeChanged); }
bool IsFsCluSizeFormat(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kCluSizeFormat); }
bool IsFsNoFit(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kNoFit); }
bool IsFsLinux(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kLinux); }
bool IsFsMicrosoft(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kMicrosoft); }
bool IsFsExt2Based(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kExt2Based); }
bool IsFsFat(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kFat); }
bool IsFsJournal(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kJournal); }
bool IsFsInode(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kInode); }
bool IsFsHardlink(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kHardlink); }
bool IsFsDirectlyAccessed(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kDirectlyAccessed); }
bool IsFsDetectEnoughForFree(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kDetectEnoughForFree); }
bool IsFsDetectEnoughForLabel(fs_type fs) { return fs_types_cpp::Has(fs, fs_types_cpp::kDetectEnoughForLabel); }

unsigned int GetFsLabelSize(fs_type fs) {
  const fs_types_cpp::FsRow* row = fs_types_cpp::Row(fs);
  return row ? row->labelSize : 0;
}

unsigned int GetFsSernumSize(fs_type fs) {
  const fs_types_cpp::FsRow* row = fs_types_cpp::Row(fs);
  return row ? row->sernumSize : 0;
}

bool IsFsResizable(fs_type fs, fs_type target) {
  const fs_types_cpp::FsRow* row = fs_types_cpp::Row(fs);
  if (!row) return false;
  switch (row->resize) {
    case fs_types_cpp::ResizeRule::kSame:
      return fs == target;
    case fs_types_cpp::ResizeRule::kExt:
      return fs_types_cpp::IsExtFamily(target);
    case fs_types_cpp::ResizeRule::kFat:
      return fs_types_cpp::IsFatFamily(target);
    case fs_types_cpp::ResizeRule::kNever:
      break;
  }
  return false;
}

bool IsFsMergeable(fs_type a, fs_type b, fs_type c) { return fs_types_cpp::IsFatFamily(a) && fs_types_cpp::IsFatFamily(b) && fs_types_cpp::IsFatFamily(c); }

fs_type GetFsByType(unsigned char type) {
  if (!fs_types_cpp::g_resizerEnabled) return FsType::kNone;
  switch (type) {
    case 0x01:
    case 0x04:
    case 0x06:
    case 0x0E:
    case 0x12:
      return FsType::kFat16;
    case 0x07:
      return FsType::kNtfs;
    case 0x0B:
    case 0x0C:
    case 0xBC:
    case 0xEF:
      return FsType::kFat32;
    case 0x82:
      return FsType::kLswap;
    case 0x83:
      return FsType::kExt2;
    case 0xAF:
      return FsType::kHfsPlus;
    default:
      return FsType::kNone;
  }
}

unsigned char GetTypeByFs(fs_type fs, bool lba, unsigned long long size, unsigned int fatFlags) {
  switch (fs_types_cpp::Value(fs)) {
    case 12:
      if (lba) return 0x0E;
      if (fatFlags & 0x1) return 0x01;
      return size < 0x10000 ? 0x04 : 0x06;
    case 13:
      return lba ? 0x0C : 0x0B;
    default: {
      const fs_types_cpp::FsRow* row = fs_types_cpp::Row(fs);
      return row ? row->typeByte : 0;
    }
  }
}

bool IsFsAutoType(fs_type fs, unsigned char type) {
  if (!fs_types_cpp::g_resizerEnabled) return false;
  switch (fs_types_cpp::Value(fs)) {
    case 0:
      return !IsValidPartitionType(type, true) || type == 0xBB;
    case 12:
      return IsTypeFat16(type) || type == 0xEF;
    case 13:
      return IsTypeFat32(type) || type == 0xBC || type == 0xEF;
    default: {
      const fs_types_cpp::FsRow* row = fs_types_cpp::Row(fs);
      return row && row->typeByte != 0 && type == row->typeByte;
    }
  }
}
