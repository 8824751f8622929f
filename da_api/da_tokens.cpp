#include "da_api/da_tokens.h"

#include <cstring>

#include "fdisk/fs_types.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/jfs/fs_jfs.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/reiserfs/fs_reis.h"
#include "resizer/simple/simple_processors.h"

namespace da_tokens_cpp { namespace {

constexpr da_token kPropTokens[] = {
#define DA_PROPERTY(name, value) {#name, value},
#include "da_api/da_properties.def"
#undef DA_PROPERTY
    {nullptr, 0},
};

// 12 has two texts: the first is the one written, both are read.
constexpr da_token kFsTokens[] = {
    {"none", 0},  {"reiser4", 1}, {"reiser", 2}, {"ext2", 6},  {"ext3", 5},  {"ext4", 4},
    {"hfs+", 7},  {"hfsx", 8},    {"xfs", 9},    {"jfs", 3},   {"ntfs", 10}, {"hpfs", 11},
    {"fat16", 12}, {"fat", 12},   {"fat32", 13}, {"lswap", 15}, {nullptr, ~0ull},
};

} }  // namespace da_tokens_cpp

const da_token* DaGetPropTokens() { return da_tokens_cpp::kPropTokens; }
const da_token* DaGetFsTokens() { return da_tokens_cpp::kFsTokens; }

const char* DaGetTokenText(const da_token* table, unsigned long long value) {
  if (!table) return nullptr;
  for (const da_token* row = table; row->name; ++row)
    if (row->value == value) return row->name;
  return nullptr;
}

unsigned long long DaGetTokenValue(const da_token* table, const char* name) {
  if (!table) return 0;
  const da_token* row = table;
  for (; row->name; ++row)
    if (name && std::strcmp(row->name, name) == 0) return row->value;
  return row->value;
}

void DaEnableResizer() {
  EnableNONE();
  EnableEXT2FS();
  EnableEXT3FS();
  EnableEXT4FS();
  EnableFAT16();
  EnableFAT32();
  EnableHPFS();
  EnableLINUXSWAP();
  EnableNTFS();
  EnableREISERFS();
  EnableJFS();
  SetResizerEnabled(true);
}
