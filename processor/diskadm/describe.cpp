#include "processor/diskadm/describe.h"

#include <algorithm>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_property.h"
#include "fdisk/fs_types.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace describe_cpp { namespace {

using Processor::String;
using Processor::Variant;

enum class Family { kTitle, kDisk, kPartition, kMerge, kSplit };

const unsigned short* Pick(bool volume, const unsigned short* partition, const unsigned short* vol) {
  return volume ? vol : partition;
}

bool IsCopyOrMove(unsigned int code) { return code == prop_context || code == prop_copy || code == prop_clone; }

// Restore: the source lies in an archive and the target is no emulated
// computer; a copy from an archive onto an emulated computer stays a copy.
bool IsRestore(const OperationRecord& r) { return r.slots[0].inArchive && !r.slots[1].emulated; }

const unsigned short* CopyName(const OperationRecord& r) {
  if (r.mergePartnerIsPartition) return TEXT_OP_COPY_MERGE;
  const bool fromVolume = r.slots[0].volume;
  const bool toVolume = r.slots[1].volume;
  const bool sbs = r.slots[1].fs == FsType::kNone;
  // [from volume][to volume][restore][sector by sector]
  const unsigned short* const names[2][2][2][2] = {
      {{{TEXT_OP_COPY_PART, TEXT_OP_COPY_PART_SBS}, {TEXT_OP_RESTORE_PART, TEXT_OP_RESTORE_PART_SBS}},
       {{TEXT_OP_COPY_PART_TO_VOL, TEXT_OP_COPY_PART_TO_VOL_SBS},
        {TEXT_OP_RESTORE_PART_TO_VOL, TEXT_OP_RESTORE_PART_TO_VOL_SBS}}},
      {{{TEXT_OP_COPY_VOL_TO_PART, TEXT_OP_COPY_VOL_TO_PART_SBS},
        {TEXT_OP_RESTORE_VOL_TO_PART, TEXT_OP_RESTORE_VOL_TO_PART_SBS}},
       {{TEXT_OP_COPY_VOL, TEXT_OP_COPY_VOL_SBS}, {TEXT_OP_RESTORE_VOL, TEXT_OP_RESTORE_VOL_SBS}}}};
  return names[fromVolume][toVolume][IsRestore(r)][sbs];
}

const unsigned short* MoveName(const OperationRecord& r) {
  const OperationSlot& s0 = r.slots[0];
  const OperationSlot& s1 = r.slots[1];
  const bool volume = s0.volume;
  const bool kindChange = s1.primary != s0.primary;
  auto first = [kindChange](const OperationSlot& s) {
    return kindChange && s.firstCylinder == 0 ? 1ull : s.firstCylinder;
  };
  const unsigned long long first0 = first(s0);
  const unsigned long long first1 = first(s1);
  const bool resized = s0.cylinderBytes == s1.cylinderBytes
                           ? (s0.lastCylinder - first0) != (s1.lastCylinder - first1)
                           : s0.size != s1.size;
  const bool inPlace = s0.disk == s1.disk && (first0 == first1 || s0.lastCylinder == s1.lastCylinder);
  auto parameterRule = [&]() {
    if (kindChange) return Pick(volume, TEXT_OP_CONVERT, TEXT_OP_CONVERT_VOL);
    if (s0.blockSize == s1.blockSize) return Pick(volume, TEXT_OP_CHANGE_PARAMS, TEXT_OP_CHANGE_PARAMS_VOL);
    if (IsFsMicrosoft(s0.fs)) return Pick(volume, TEXT_OP_RESIZE_CLUSTERS, TEXT_OP_RESIZE_CLUSTERS_VOL);
    return Pick(volume, TEXT_OP_RESIZE_BLOCKS, TEXT_OP_RESIZE_BLOCKS_VOL);
  };
  if (inPlace) {
    if (s1.fs == FsType::kNone) return parameterRule();
    if (s1.fs == s0.fs) {
      if (resized) return kindChange ? TEXT_OP_CONVERT_RESIZE : TEXT_OP_RESIZE;
      return parameterRule();
    }
    return resized ? TEXT_OP_CONVERT_RESIZE : Pick(volume, TEXT_OP_CONVERT, TEXT_OP_CONVERT_VOL);
  }
  if (s1.fs == FsType::kNone) return TEXT_OP_MOVE_SBS;
  if (s1.fs == s0.fs) return resized ? TEXT_OP_MOVE_RESIZE : TEXT_OP_MOVE;
  return TEXT_OP_MOVE_CONVERT;
}

const unsigned short* MergeName(const OperationRecord& r) {
  const OperationSlot& s0 = r.slots[0];
  const OperationSlot& s1 = r.slots[1];
  const OperationSlot& s2 = r.slots[2];
  const unsigned long long low = std::min(s0.firstCylinder, s2.firstCylinder);
  const unsigned long long high = std::max(s0.lastCylinder, s2.lastCylinder);
  if (s0.blockSize != s2.blockSize) return TEXT_OP_MERGE_RESIZE_CLUSTERS;
  if (!(s0.disk == s1.disk && s1.disk == s2.disk) || !(s1.firstCylinder == low || s1.lastCylinder == high))
    return TEXT_OP_MERGE_MOVE;
  if (!(s0.fs == s1.fs && s1.fs == s2.fs)) return TEXT_OP_MERGE_CONVERT;
  const unsigned long long gap = std::max(s0.firstCylinder, s2.firstCylinder) -
                                 std::min(s0.lastCylinder, s2.lastCylinder);
  if (!(s0.cylinderBytes == s1.cylinderBytes && s1.cylinderBytes == s2.cylinderBytes) ||
      s1.lastCylinder - s1.firstCylinder != high - low || gap > 1)
    return TEXT_OP_MERGE_RESIZE;
  if (s0.primary == s2.primary && s1.primary != s0.primary) return TEXT_OP_MERGE_CONVERT;
  return TEXT_OP_MERGE;
}

struct Choice {
  String name;
  Family family = Family::kPartition;
};

Choice Choose(const OperationRecord& r) {
  const OperationSlot& s0 = r.slots[0];
  const OperationSlot& s1 = r.slots[1];
  const bool volume = s0.volume;
  const bool restore = IsRestore(r);
  switch (r.code) {
    case prop_active:
      return {TEXT_OP_ACTIVE, Family::kPartition};
    case prop_archive_check:
      return {TEXT_OP_ARCHIVE_CHECK, Family::kTitle};
    case prop_context:
      if (r.mergePartnerIsPartition) return {MergeName(r), Family::kMerge};
      return {MoveName(r), Family::kPartition};
    case prop_copy:
    case prop_clone:
      return {CopyName(r), r.mergePartnerIsPartition ? Family::kMerge : Family::kPartition};
    case prop_copy_create:
    case prop_create:
      return {TEXT_OP_CREATE, Family::kPartition};
    case prop_delete:
      return {TEXT_OP_DELETE, Family::kPartition};
    case prop_file_start:
      return {TEXT_OP_FILE_START, Family::kTitle};
    case prop_clear_disk:
      return {r.parameter ? TEXT_OP_WIPE_DISK : TEXT_OP_CLEAR_DISK, Family::kDisk};
    case prop_copy_disk:
      return {restore ? TEXT_OP_RESTORE_DISK : TEXT_OP_COPY_DISK, Family::kDisk};
    case prop_copy_mbr:
      return {restore ? TEXT_OP_RESTORE_MBR : TEXT_OP_COPY_MBR, Family::kDisk};
    case prop_deploy:
      return {TEXT_OP_DEPLOY, Family::kDisk};
    case prop_hidden:
      return {s1.hidden == 2 ? TEXT_OP_HIDE_NT : s1.hidden == 0 ? TEXT_OP_UNHIDE : TEXT_OP_HIDE, Family::kPartition};
    case prop_label:
      return {Pick(volume, TEXT_OP_LABEL, TEXT_OP_LABEL_VOL), Family::kPartition};
    case prop_lba_flag:
      return {s1.type ? TEXT_OP_LBA_SET : TEXT_OP_LBA_CLEAR, Family::kDisk};
    case prop_letter:
      return {Pick(volume, TEXT_OP_LETTER, TEXT_OP_LETTER_VOL), Family::kPartition};
    case prop_split_start:
      return {TEXT_OP_SPLIT, Family::kSplit};
    case prop_type:
      return {TEXT_OP_TYPE, Family::kPartition};
    case prop_user_op: {
      // The parameter is the address of the engine's copy of the caller's
      // zero-terminated name.
      const auto* text = reinterpret_cast<const unsigned short*>(r.parameter);
      return {text ? String(text) : String(), Family::kTitle};
    }
    case prop_vol_system_restore:
      return {r.parameter ? TEXT_OP_SYSTEM_RESTORE_ON : TEXT_OP_SYSTEM_RESTORE_OFF, Family::kPartition};
    case prop_wipe:
      return {s0.type ? TEXT_OP_WIPE_PARTITION : TEXT_OP_WIPE_FREE, Family::kPartition};
    case prop_index:
      return {TEXT_OP_INDEX, Family::kPartition};
    case prop_format:
      return {Pick(volume, TEXT_OP_FORMAT, TEXT_OP_FORMAT_VOL), Family::kPartition};
    case prop_undelete:
      return {TEXT_OP_UNDELETE, Family::kPartition};
    case prop_backup_disk:
      return {TEXT_OP_BACKUP_DISK, Family::kDisk};
    case prop_backup_part:
      return {Pick(volume, TEXT_OP_BACKUP_PART, TEXT_OP_BACKUP_PART_VOL), Family::kPartition};
    default:
      return {String(), Family::kPartition};
  }
}

String Kilobytes(Processor::SizeFormat& sizes, double bytes) {
  String out;
  sizes.Format(out, bytes, Processor::su_kb, -1);
  return out;
}

String Bytes(Processor::SizeFormat& sizes, double bytes) {
  String out;
  sizes.Format(out, bytes, Processor::su_bytes, -1);
  return out;
}

String Format(Processor::MessageFormat& formatter, const unsigned short* pattern, const std::vector<Variant>& args) {
  String out;
  formatter.Format(out, String(pattern), args.data(), static_cast<int>(args.size()));
  return out;
}

bool ThreeDiffer(const String& a0, const String& a1, const String& a2) { return a1 != a0 || a1 != a2; }

template <typename T>
bool ThreeDiffer(T a0, T a1, T a2) {
  return a1 != a0 || a1 != a2;
}

// {0} to {3}: the ordinal, the total's stand-in, the reboot flag, the name.
std::vector<Variant> Title(const OperationRecord& r, const String& name) {
  return {Variant(r.ordinal), Variant(String(kTotalPlaceholder)), Variant(r.rebootBefore), Variant(name)};
}

void DescribeDisk(const OperationRecord& r, bool passesShown, Processor::MessageFormat& formatter,
                  OperationTexts& texts) {
  const OperationSlot& s0 = r.slots[0];
  const OperationSlot& s1 = r.slots[1];
  const bool diskChanged = s1.diskText != s0.diskText && !s0.inArchive;
  std::vector<Variant> args = Title(r, texts.name);
  args.insert(args.end(), {Variant(s0.diskText), Variant(diskChanged), Variant(r.parameter), Variant(passesShown),
                           Variant(s1.diskText)});
  texts.fullText = Format(formatter, TEXT_FORM_OP_DISK, args);
  texts.itemText =
      Format(formatter, TEXT_FORM_OP_DISK_ITEM, {Variant(diskChanged), Variant(s0.diskText), Variant(s1.diskText)});
}

void DescribePartition(const OperationRecord& r, Processor::SizeFormat& sizes, Processor::MessageFormat& formatter,
                       OperationTexts& texts) {
  const OperationSlot& s0 = r.slots[0];
  const OperationSlot& s1 = r.slots[1];
  const Variant zero(0);
  const bool lettersShown = !s1.systemNameComputer && (IsFsMicrosoft(s0.fs) || s0.letter || s1.letter);
  std::vector<Variant> args = Title(r, texts.name);
  args.reserve(50);
  args.insert(args.end(), {
                              Variant(s0.diskText),                                                  // 4
                              Variant(s1.diskText != s0.diskText && !s0.inArchive),                  // 5
                              Variant(r.parameter),                                                  // 6
                              Variant(r.code == prop_wipe),                                          // 7
                              Variant(s1.diskText),                                                  // 8
                              zero,                                                                  // 9
                              Variant(s0.typeText),                                                  // 10
                              zero,                                                                  // 11
                              zero,                                                                  // 12
                              Variant(s1.typeText),                                                  // 13
                              zero,                                                                  // 14
                              Variant(s1.type != s0.type),                                           // 15
                              Variant(s0.fsText),                                                    // 16
                              Variant(s1.fsText),                                                    // 17
                              Variant(s1.fs != FsType::kNone && s1.fsText != s0.fsText),             // 18
                              Variant(s0.label),                                                     // 19
                              Variant(s1.label),                                                     // 20
                              Variant(s1.label != s0.label),                                         // 21
                              Variant(lettersShown),                                                 // 22
                              Variant(s0.type != 0 && !(IsFsAutoType(s1.fs, s1.type) &&              // 23
                                                        IsFsAutoType(s0.fs, s0.type))),              //
                              Variant(GetFsLabelSize(s1.fs) != 0 || GetFsLabelSize(s0.fs) != 0),     // 24
                              Variant(s0.sizeText),                                                  // 25
                              Variant(s1.sizeText),                                                  // 26
                              Variant(s1.sizeText != s0.sizeText),                                   // 27
                              Variant(Kilobytes(sizes, s0.blockSize)),                               // 28
                              Variant(Kilobytes(sizes, s1.blockSize)),                               // 29
                              Variant(IsFsMicrosoft(s1.fs)),                                         // 30
                              Variant(s0.fs == s1.fs && IsFsCluSizeFormat(s1.fs) &&                  // 31
                                      s0.blockSize != s1.blockSize),                                 //
                              Variant(static_cast<unsigned long long>(s0.fats)),                     // 32
                              Variant(static_cast<unsigned long long>(s1.fats)),                     // 33
                              Variant(IsFsFat(s0.fs) && IsFsFat(s1.fs) && s0.fats != s1.fats),       // 34
                              Variant(Bytes(sizes, s0.inodeBytes)),                                  // 35
                              Variant(Bytes(sizes, s1.inodeBytes)),                                  // 36
                              Variant(IsFsExt2Based(s0.fs) && IsFsExt2Based(s1.fs) &&                // 37
                                      s0.inodeBytes != s1.inodeBytes),                               //
                              Variant(static_cast<unsigned long long>(s0.rootEntries)),              // 38
                              Variant(static_cast<unsigned long long>(s1.rootEntries)),              // 39
                              Variant(s0.fs == s1.fs && s0.rootEntries != s1.rootEntries),           // 40
                              Variant(s0.type != 0),                                                 // 41
                              Variant(s0.letterText),                                                // 42
                              Variant(s1.letterText),                                                // 43
                              Variant(s1.letter != s0.letter),                                       // 44
                              Variant(s1.systemNameComputer && !s0.systemName.isEmpty()),            // 45
                              Variant(s0.systemName),                                                // 46
                              Variant(s1.systemName != s0.systemName),                               // 47
                              Variant(s1.systemName),                                                // 48
                              Variant(s1.systemNameComputer),                                        // 49
                          });
  texts.fullText = Format(formatter, TEXT_FORM_OP, args);
  const bool itemChanged = s1.label != s0.label || (lettersShown && s1.letter != s0.letter);
  texts.itemText = Format(formatter, TEXT_FORM_OP_ITEM,
                          {Variant(itemChanged), Variant(s0.label), Variant(s1.label), Variant(lettersShown),
                           Variant(s0.letterText), Variant(s1.letterText)});
}

void DescribeMergeOrSplit(const OperationRecord& r, bool merge, Processor::SizeFormat& sizes,
                          Processor::MessageFormat& formatter, OperationTexts& texts) {
  const OperationSlot& s0 = r.slots[0];
  const OperationSlot& s1 = r.slots[1];
  const OperationSlot& s2 = r.slots[2];
  const Variant zero(0);
  const bool allAuto = IsFsAutoType(s0.fs, s0.type) && IsFsAutoType(s1.fs, s1.type) && IsFsAutoType(s2.fs, s2.type);
  const bool typesEqual = s0.type == s1.type && s1.type == s2.type;
  std::vector<Variant> first = Title(r, texts.name);
  first.insert(first.end(), {
                                Variant(s0.diskText),                                             // 4
                                Variant(s2.diskText),                                             // 5
                                Variant(s1.diskText),                                             // 6
                                Variant(ThreeDiffer(s0.diskText, s1.diskText, s2.diskText)),      // 7
                                Variant(s0.letterText),                                           // 8
                                Variant(s2.letterText),                                           // 9
                                Variant(s1.letterText),                                           // 10
                                Variant(IsFsMicrosoft(s0.fs) || s0.letter || s1.letter || s2.letter),  // 11
                                zero,                                                             // 12
                                Variant(s0.typeText),                                             // 13
                                zero,                                                             // 14
                                zero,                                                             // 15
                                Variant(s2.typeText),                                             // 16
                                zero,                                                             // 17
                                zero,                                                             // 18
                                Variant(s1.typeText),                                             // 19
                                zero,                                                             // 20
                                Variant(!allAuto && !typesEqual),                                 // 21
                                Variant(s0.fsText),                                               // 22
                                Variant(s2.fsText),                                               // 23
                                Variant(s1.fsText),                                               // 24
                                Variant(ThreeDiffer(s0.fsText, s1.fsText, s2.fsText)),            // 25
                            });
  const bool fsEqual = s0.fs == s1.fs && s1.fs == s2.fs;
  const std::vector<Variant> second = {
      Variant(s0.label),                                                                          // 0
      Variant(s2.label),                                                                          // 1
      Variant(s1.label),                                                                          // 2
      Variant(ThreeDiffer(s0.label, s1.label, s2.label)),                                         // 3
      Variant(GetFsLabelSize(s1.fs) != 0 || GetFsLabelSize(s0.fs) != 0 || GetFsLabelSize(s2.fs) != 0),  // 4
      Variant(s0.sizeText),                                                                       // 5
      Variant(s2.sizeText),                                                                       // 6
      Variant(s1.sizeText),                                                                       // 7
      Variant(Kilobytes(sizes, s0.blockSize)),                                                    // 8
      Variant(Kilobytes(sizes, s2.blockSize)),                                                    // 9
      Variant(Kilobytes(sizes, s1.blockSize)),                                                    // 10
      Variant(IsFsMicrosoft(s1.fs)),                                                              // 11
      Variant(merge && fsEqual && (s0.blockSize != s1.blockSize || s2.blockSize != s1.blockSize)),  // 12
      Variant(static_cast<unsigned long long>(s0.fats)),                                          // 13
      Variant(static_cast<unsigned long long>(s2.fats)),                                          // 14
      Variant(static_cast<unsigned long long>(s1.fats)),                                          // 15
      Variant(merge && IsFsFat(s0.fs) && IsFsFat(s1.fs) && IsFsFat(s2.fs) &&                      // 16
              !(s0.fats == s1.fats && s1.fats == s2.fats)),                                       //
      Variant(Bytes(sizes, s0.inodeBytes)),                                                       // 17
      Variant(Bytes(sizes, s2.inodeBytes)),                                                       // 18
      Variant(Bytes(sizes, s1.inodeBytes)),                                                       // 19
      Variant(merge && IsFsExt2Based(s0.fs) && IsFsExt2Based(s1.fs) && IsFsExt2Based(s2.fs) &&    // 20
              !(s0.inodeBytes == s1.inodeBytes && s1.inodeBytes == s2.inodeBytes)),               //
      Variant(static_cast<unsigned long long>(s0.rootEntries)),                                   // 21
      Variant(static_cast<unsigned long long>(s2.rootEntries)),                                   // 22
      Variant(static_cast<unsigned long long>(s1.rootEntries)),                                   // 23
      Variant(merge && s0.fs == FsType::kFat16 && s1.fs == FsType::kFat16 && s2.fs == FsType::kFat16 &&  // 24
              (s0.rootEntries != s1.rootEntries || s0.rootEntries != s2.rootEntries)),
  };
  texts.fullText = Format(formatter, merge ? TEXT_FORM_OP_MERGE1 : TEXT_FORM_OP_SPLIT1, first);
  texts.fullText.append(Format(formatter, merge ? TEXT_FORM_OP_MERGE2 : TEXT_FORM_OP_SPLIT2, second));
  texts.itemText.remove();
}

} }  // namespace describe_cpp

describe_cpp::String OperationName(const OperationRecord& record) { return describe_cpp::Choose(record).name; }

void DescribePendingOperation(OperationRecord& r, Processor::SizeFormat& sizes, Processor::MessageFormat& formatter,
                              OperationTexts& texts) {
  const describe_cpp::Choice choice = describe_cpp::Choose(r);
  texts.name = choice.name;
  texts.fullText.remove();
  texts.itemText.remove();
  // A copy or move onto no file system shows the file system it carries.
  if (describe_cpp::IsCopyOrMove(r.code) && r.slots[1].fs == FsType::kNone) {
    r.slots[1].fs = r.slots[0].fs;
    r.slots[1].fsText = r.slots[0].fsText;
    r.slots[1].label = r.slots[0].label;
  }
  switch (choice.family) {
    case describe_cpp::Family::kTitle:
      texts.fullText = describe_cpp::Format(formatter, TEXT_FORM_OP_COMMON_TITLE, describe_cpp::Title(r, texts.name));
      break;
    case describe_cpp::Family::kDisk:
      describe_cpp::DescribeDisk(r, r.code == prop_clear_disk && r.parameter != 0, formatter, texts);
      break;
    case describe_cpp::Family::kPartition:
      describe_cpp::DescribePartition(r, sizes, formatter, texts);
      break;
    case describe_cpp::Family::kMerge:
      describe_cpp::DescribeMergeOrSplit(r, true, sizes, formatter, texts);
      break;
    case describe_cpp::Family::kSplit:
      describe_cpp::DescribeMergeOrSplit(r, false, sizes, formatter, texts);
      break;
  }
}

}  // namespace DaProcessor
