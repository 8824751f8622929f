#pragma once

// Recorders: the CD/DVD recorders and tape drives that can hold an archive,
// and the text id that names one of them in an archive path, so that it is
// found again after device paths or the order of devices changed.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/text.h"

// One recorder, copied by value. It begins with the kind, as the "GTRI"
// description does.
struct RecorderInfo {
  std::uint32_t kind;            // a file_type: 128, 133, 134 or 135
  char device[256];              // CD/DVD: "-dev=" and the path; tape: the path
  unsigned short name[50];       // the drive's directory (CD/DVD); empty for tapes
  std::uint8_t name_not_in_id;   // nonzero: name is neither written nor compared
  char vendor[9];
  char product[22];              // 16 characters used
  char revision[5];
};
static_assert(sizeof(RecorderInfo) == 400);
static_assert(offsetof(RecorderInfo, device) == 4);
static_assert(offsetof(RecorderInfo, name) == 260);
static_assert(offsetof(RecorderInfo, name_not_in_id) == 360);
static_assert(offsetof(RecorderInfo, vendor) == 361);
static_assert(offsetof(RecorderInfo, product) == 370);
static_assert(offsetof(RecorderInfo, revision) == 392);

// In discovery order.
using RecorderList = std::vector<RecorderInfo>;

constexpr std::uint32_t kRecorderVaultrel = 128;
constexpr std::uint32_t kRecorderOpticalReader = 133;
constexpr std::uint32_t kRecorderOptical = 134;
constexpr std::uint32_t kRecorderTape = 135;

// Room for every id, terminator included.
constexpr std::size_t kRecorderIdUnits = 512;

// The id: the kind's prefix, the device, "|", the name (unless
// name_not_in_id), "|", the full model, "|". Empty for a kind without a
// prefix. `buffer` holds kRecorderIdUnits units.
void GetRecorderID(unsigned short* buffer, const RecorderInfo& info);
// The first record that matches the id at `id` best, or null when none
// matches at all. On success `id` moves past the id, to the rest of the
// path; with fewer than three "|" it stops at the text's end.
const RecorderInfo* FindRecorderByID(const unsigned short*& id, const RecorderList& list);

// A fixed field of a drive's INQUIRY answer (vendor, product, revision),
// whether the kernel or the recorder program reported it, as text: the
// trailing bytes up to 0x20 (blanks, zero bytes, control bytes) dropped, the
// other bytes below 0x20 made blanks, then a zero byte. `destination` holds
// size + 1. Every route must give one drive the same text: the model is
// part of the id an archive path keeps.
void InquiryFieldText(char* destination, const unsigned char* source, std::size_t size);
// A narrow field as UTF-16, one unit per byte, "|" turned into "_".
Common::WString GetString(const char* text, std::size_t size);
// The vendor, a backslash, the product, and " " and the revision when there
// is one.
Common::WString GetFullModel(const RecorderInfo& info);
// Moves `id` past its third "|"; false (and `id` at the end) with fewer.
bool SkipRecorderID(const unsigned short*& id);
// 0 when the prefix is not the kind's; else 1, plus 3 for the device, 8 for
// the name and 4 for the model.
int CompareRecorderID(const RecorderInfo& info, const unsigned short* id);
