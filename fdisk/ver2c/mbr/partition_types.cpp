#include "fdisk/ver2c/mbr/partition_types.h"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <iterator>

#include "common/text_table.h"

namespace Fdisk {
namespace partition_types_cpp { namespace {

constexpr bool InSet(unsigned int type, std::initializer_list<unsigned int> set) {
  for (unsigned int v : set) {
    if (v == type) return true;
  }
  return false;
}

// The display names are the message table's, so they are translated with
// the other texts.
const PartitionTypeName kTypeNames[] = {
    {0x00, &TEXT_FDISK_PART_TYPE_00},
    {0x01, &TEXT_FDISK_PART_TYPE_01},
    {0x02, &TEXT_FDISK_PART_TYPE_02},
    {0x03, &TEXT_FDISK_PART_TYPE_03},
    {0x04, &TEXT_FDISK_PART_TYPE_04},
    {0x05, &TEXT_FDISK_PART_TYPE_05},
    {0x06, &TEXT_FDISK_PART_TYPE_06},
    {0x07, &TEXT_FDISK_PART_TYPE_07},
    {0x08, &TEXT_FDISK_PART_TYPE_08},
    {0x09, &TEXT_FDISK_PART_TYPE_09},
    {0x0A, &TEXT_FDISK_PART_TYPE_0A},
    {0x0B, &TEXT_FDISK_PART_TYPE_0B},
    {0x0C, &TEXT_FDISK_PART_TYPE_0C},
    {0x0E, &TEXT_FDISK_PART_TYPE_0E},
    {0x0F, &TEXT_FDISK_PART_TYPE_0F},
    {0x10, &TEXT_FDISK_PART_TYPE_10},
    {0x11, &TEXT_FDISK_PART_TYPE_11},
    {0x12, &TEXT_FDISK_PART_TYPE_12},
    {0x13, &TEXT_FDISK_PART_TYPE_13},
    {0x14, &TEXT_FDISK_PART_TYPE_14},
    {0x16, &TEXT_FDISK_PART_TYPE_16},
    {0x17, &TEXT_FDISK_PART_TYPE_17},
    {0x18, &TEXT_FDISK_PART_TYPE_18},
    {0x19, &TEXT_FDISK_PART_TYPE_19},
    {0x1B, &TEXT_FDISK_PART_TYPE_1B},
    {0x1C, &TEXT_FDISK_PART_TYPE_1C},
    {0x1E, &TEXT_FDISK_PART_TYPE_1E},
    {0x20, &TEXT_FDISK_PART_TYPE_20},
    {0x21, &TEXT_FDISK_PART_TYPE_21},
    {0x22, &TEXT_FDISK_PART_TYPE_22},
    {0x24, &TEXT_FDISK_PART_TYPE_24},
    {0x27, &TEXT_FDISK_PART_TYPE_27},
    {0x2A, &TEXT_FDISK_PART_TYPE_2A},
    {0x2B, &TEXT_FDISK_PART_TYPE_2B},
    {0x32, &TEXT_FDISK_PART_TYPE_32},
    {0x35, &TEXT_FDISK_PART_TYPE_35},
    {0x38, &TEXT_FDISK_PART_TYPE_38},
    {0x39, &TEXT_FDISK_PART_TYPE_39},
    {0x3A, &TEXT_FDISK_PART_TYPE_3A},
    {0x3B, &TEXT_FDISK_PART_TYPE_3B},
    {0x3C, &TEXT_FDISK_PART_TYPE_3C},
    {0x3D, &TEXT_FDISK_PART_TYPE_3D},
    {0x40, &TEXT_FDISK_PART_TYPE_40},
    {0x41, &TEXT_FDISK_PART_TYPE_41},
    {0x42, &TEXT_FDISK_PART_TYPE_42},
    {0x43, &TEXT_FDISK_PART_TYPE_43},
    {0x44, &TEXT_FDISK_PART_TYPE_44},
    {0x45, &TEXT_FDISK_PART_TYPE_45},
    {0x46, &TEXT_FDISK_PART_TYPE_46},
    {0x47, &TEXT_FDISK_PART_TYPE_47},
    {0x48, &TEXT_FDISK_PART_TYPE_48},
    {0x4A, &TEXT_FDISK_PART_TYPE_4A},
    {0x4C, &TEXT_FDISK_PART_TYPE_4C},
    {0x4D, &TEXT_FDISK_PART_TYPE_4D},
    {0x4E, &TEXT_FDISK_PART_TYPE_4E},
    {0x4F, &TEXT_FDISK_PART_TYPE_4F},
    {0x50, &TEXT_FDISK_PART_TYPE_50},
    {0x51, &TEXT_FDISK_PART_TYPE_51},
    {0x52, &TEXT_FDISK_PART_TYPE_52},
    {0x53, &TEXT_FDISK_PART_TYPE_53},
    {0x54, &TEXT_FDISK_PART_TYPE_54},
    {0x55, &TEXT_FDISK_PART_TYPE_55},
    {0x56, &TEXT_FDISK_PART_TYPE_56},
    {0x57, &TEXT_FDISK_PART_TYPE_57},
    {0x5C, &TEXT_FDISK_PART_TYPE_5C},
    {0x61, &TEXT_FDISK_PART_TYPE_61},
    {0x63, &TEXT_FDISK_PART_TYPE_63},
    {0x64, &TEXT_FDISK_PART_TYPE_64},
    {0x65, &TEXT_FDISK_PART_TYPE_65},
    {0x66, &TEXT_FDISK_PART_TYPE_66},
    {0x67, &TEXT_FDISK_PART_TYPE_67},
    {0x68, &TEXT_FDISK_PART_TYPE_68},
    {0x69, &TEXT_FDISK_PART_TYPE_69},
    {0x70, &TEXT_FDISK_PART_TYPE_70},
    {0x72, &TEXT_FDISK_PART_TYPE_72},
    {0x74, &TEXT_FDISK_PART_TYPE_74},
    {0x75, &TEXT_FDISK_PART_TYPE_75},
    {0x77, &TEXT_FDISK_PART_TYPE_77},
    {0x78, &TEXT_FDISK_PART_TYPE_78},
    {0x7E, &TEXT_FDISK_PART_TYPE_7E},
    {0x7F, &TEXT_FDISK_PART_TYPE_7F},
    {0x80, &TEXT_FDISK_PART_TYPE_80},
    {0x81, &TEXT_FDISK_PART_TYPE_81},
    {0x82, &TEXT_FDISK_PART_TYPE_82},
    {0x83, &TEXT_FDISK_PART_TYPE_83},
    {0x84, &TEXT_FDISK_PART_TYPE_84},
    {0x85, &TEXT_FDISK_PART_TYPE_85},
    {0x86, &TEXT_FDISK_PART_TYPE_86},
    {0x87, &TEXT_FDISK_PART_TYPE_87},
    {0x88, &TEXT_FDISK_PART_TYPE_88},
    {0x8A, &TEXT_FDISK_PART_TYPE_8A},
    {0x8B, &TEXT_FDISK_PART_TYPE_8B},
    {0x8C, &TEXT_FDISK_PART_TYPE_8C},
    {0x8D, &TEXT_FDISK_PART_TYPE_8D},
    {0x8E, &TEXT_FDISK_PART_TYPE_8E},
    {0x90, &TEXT_FDISK_PART_TYPE_90},
    {0x91, &TEXT_FDISK_PART_TYPE_91},
    {0x92, &TEXT_FDISK_PART_TYPE_92},
    {0x93, &TEXT_FDISK_PART_TYPE_93},
    {0x94, &TEXT_FDISK_PART_TYPE_94},
    {0x95, &TEXT_FDISK_PART_TYPE_95},
    {0x96, &TEXT_FDISK_PART_TYPE_96},
    {0x97, &TEXT_FDISK_PART_TYPE_97},
    {0x98, &TEXT_FDISK_PART_TYPE_98},
    {0x99, &TEXT_FDISK_PART_TYPE_99},
    {0x9A, &TEXT_FDISK_PART_TYPE_9A},
    {0x9B, &TEXT_FDISK_PART_TYPE_9B},
    {0x9E, &TEXT_FDISK_PART_TYPE_9E},
    {0x9F, &TEXT_FDISK_PART_TYPE_9F},
    {0xA0, &TEXT_FDISK_PART_TYPE_A0},
    {0xA1, &TEXT_FDISK_PART_TYPE_A1},
    {0xA5, &TEXT_FDISK_PART_TYPE_A5},
    {0xA6, &TEXT_FDISK_PART_TYPE_A6},
    {0xA7, &TEXT_FDISK_PART_TYPE_A7},
    {0xA8, &TEXT_FDISK_PART_TYPE_A8},
    {0xA9, &TEXT_FDISK_PART_TYPE_A9},
    {0xAA, &TEXT_FDISK_PART_TYPE_AA},
    {0xAB, &TEXT_FDISK_PART_TYPE_AB},
    {0xAE, &TEXT_FDISK_PART_TYPE_AE},
    {0xAF, &TEXT_FDISK_PART_TYPE_AF},
    {0xB0, &TEXT_FDISK_PART_TYPE_B0},
    {0xB7, &TEXT_FDISK_PART_TYPE_B7},
    {0xB8, &TEXT_FDISK_PART_TYPE_B8},
    {0xBB, &TEXT_FDISK_PART_TYPE_BB},
    {0xBC, &TEXT_FDISK_PART_TYPE_BC},
    {0xBE, &TEXT_FDISK_PART_TYPE_BE},
    {0xBF, &TEXT_FDISK_PART_TYPE_BF},
    {0xC0, &TEXT_FDISK_PART_TYPE_C0},
    {0xC1, &TEXT_FDISK_PART_TYPE_C1},
    {0xC2, &TEXT_FDISK_PART_TYPE_C2},
    {0xC3, &TEXT_FDISK_PART_TYPE_C3},
    {0xC4, &TEXT_FDISK_PART_TYPE_C4},
    {0xC6, &TEXT_FDISK_PART_TYPE_C6},
    {0xC7, &TEXT_FDISK_PART_TYPE_C7},
    {0xCB, &TEXT_FDISK_PART_TYPE_CB},
    {0xCC, &TEXT_FDISK_PART_TYPE_CC},
    {0xCD, &TEXT_FDISK_PART_TYPE_CD},
    {0xCE, &TEXT_FDISK_PART_TYPE_CE},
    {0xCF, &TEXT_FDISK_PART_TYPE_CF},
    {0xD0, &TEXT_FDISK_PART_TYPE_D0},
    {0xD1, &TEXT_FDISK_PART_TYPE_D1},
    {0xD4, &TEXT_FDISK_PART_TYPE_D4},
    {0xD5, &TEXT_FDISK_PART_TYPE_D5},
    {0xD6, &TEXT_FDISK_PART_TYPE_D6},
    {0xD8, &TEXT_FDISK_PART_TYPE_D8},
    {0xDA, &TEXT_FDISK_PART_TYPE_DA},
    {0xDB, &TEXT_FDISK_PART_TYPE_DB},
    {0xDD, &TEXT_FDISK_PART_TYPE_DD},
    {0xDE, &TEXT_FDISK_PART_TYPE_DE},
    {0xDF, &TEXT_FDISK_PART_TYPE_DF},
    {0xE0, &TEXT_FDISK_PART_TYPE_E0},
    {0xE1, &TEXT_FDISK_PART_TYPE_E1},
    {0xE3, &TEXT_FDISK_PART_TYPE_E3},
    {0xE4, &TEXT_FDISK_PART_TYPE_E4},
    {0xE5, &TEXT_FDISK_PART_TYPE_E5},
    {0xE8, &TEXT_FDISK_PART_TYPE_E8},
    {0xEB, &TEXT_FDISK_PART_TYPE_EB},
    {0xEC, &TEXT_FDISK_PART_TYPE_EC},
    {0xED, &TEXT_FDISK_PART_TYPE_ED},
    {0xEE, &TEXT_FDISK_PART_TYPE_EE},
    {0xEF, &TEXT_FDISK_PART_TYPE_EF},
    {0xF0, &TEXT_FDISK_PART_TYPE_F0},
    {0xF1, &TEXT_FDISK_PART_TYPE_F1},
    {0xF2, &TEXT_FDISK_PART_TYPE_F2},
    {0xF4, &TEXT_FDISK_PART_TYPE_F4},
    {0xF5, &TEXT_FDISK_PART_TYPE_F5},
    {0xF7, &TEXT_FDISK_PART_TYPE_F7},
    {0xF9, &TEXT_FDISK_PART_TYPE_F9},
    {0xFA, &TEXT_FDISK_PART_TYPE_FA},
    {0xFB, &TEXT_FDISK_PART_TYPE_FB},
    {0xFC, &TEXT_FDISK_PART_TYPE_FC},
    {0xFD, &TEXT_FDISK_PART_TYPE_FD},
    {0xFE, &TEXT_FDISK_PART_TYPE_FE},
    {0xFF, &TEXT_FDISK_PART_TYPE_FF},
};
static_assert(std::size(kTypeNames) == 174);


} }  // namespace partition_types_cpp

bool IsPartitionTypeExtended(unsigned int type) { return partition_types_cpp::InSet(type, {0x05, 0x0F, 0x85}); }
bool IsPartitionTypeFat32(unsigned int type) { return partition_types_cpp::InSet(type, {0x0B, 0x0C}); }
bool IsPartitionTypeLba(unsigned int type) { return partition_types_cpp::InSet(type, {0x0C, 0x0E, 0x0F}); }
bool IsPartitionTypeLdmAware(unsigned int type) {
  return partition_types_cpp::InSet(type, {0x05, 0x0F, 0x12, 0x84, 0xA0, 0xDE, 0xFE});
}
bool IsPartitionTypeMsdos5(unsigned int type) { return partition_types_cpp::InSet(type, {0x01, 0x04, 0x06}); }
bool IsPartitionTypeFat16(unsigned int type) { return IsPartitionTypeMsdos5(type) || type == 0x0E; }
bool IsPartitionTypeMsdos71(unsigned int type) {
  return IsPartitionTypeFat16(type) || IsPartitionTypeFat32(type);
}
bool IsPartitionTypeHidable(unsigned int type) { return IsPartitionTypeMsdos71(type) || type == 0x07; }
bool IsPartitionTypeOs2(unsigned int type) { return IsPartitionTypeMsdos5(type) || type == 0x07; }
bool IsPartitionTypeWinnt3(unsigned int type) { return IsPartitionTypeOs2(type); }
bool IsPartitionTypeWinnt4(unsigned int type) { return IsPartitionTypeMsdos71(type) || type == 0x07; }
bool IsPartitionTypeQnx(unsigned int type) { return partition_types_cpp::InSet(type, {0x4D, 0x4E, 0x4F}); }
bool IsPartitionTypeUnsup(unsigned int type) { return partition_types_cpp::InSet(type, {0x42, 0x44, 0x54, 0x55, 0xEE}); }
bool IsPartitionTypeEasyVol(unsigned int type) { return partition_types_cpp::InSet(type, {0x42, 0xEE}); }

bool ArePartitionTypesEqual(unsigned int a, unsigned int b) {
  return a == b || (IsPartitionTypeFat16(a) && IsPartitionTypeFat16(b)) ||
         (IsPartitionTypeFat32(a) && IsPartitionTypeFat32(b));
}

bool ArePartitionTypesSimilar(unsigned int a, unsigned int b) {
  return a == b || (IsPartitionTypeMsdos71(a) && IsPartitionTypeMsdos71(b));
}

bool IsPartitionTypeValid(unsigned int type, bool strict) {
  if (type == 0 || IsPartitionTypeExtended(type)) return false;
  return !strict || !IsPartitionTypeUnsup(type);
}

const unsigned short* GetPartitionTypeText(unsigned int type) {
  if (type > 0xFF) return nullptr;
  // The rows ascend by type.
  const PartitionTypeName* end = partition_types_cpp::kTypeNames + std::size(partition_types_cpp::kTypeNames);
  const PartitionTypeName* row = std::lower_bound(
      partition_types_cpp::kTypeNames, end, type, [](const PartitionTypeName& r, unsigned int t) { return r.type < t; });
  return row != end && row->type == type ? *row->text : nullptr;
}

const PartitionTypeName* GetPartitionTypeTable(unsigned int& count) {
  count = static_cast<unsigned int>(std::size(partition_types_cpp::kTypeNames));
  return partition_types_cpp::kTypeNames;
}

}  // namespace Fdisk
