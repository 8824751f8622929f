// The walk of the engine's queued operations: each is read slot by slot,
// named and described, and appended to the pending list; then the total is
// written into the titles, the progress shared out by expected durations
// and the cursor placed.

#include <cstddef>
#include <memory>

#include "common/text_table.h"
#include "da_api/da_property.h"
#include "fdisk/chs.h"
#include "fdisk/vol_location.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/describe.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/texts.h"
#include "processor/diskadm/user_operation.h"
#include "processor/message_format.h"
#include "processor/number_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"

namespace DaProcessor {

extern unsigned int g_pendingCount;
extern unsigned int g_pendingTotalWeight;
extern unsigned int g_pendingTotalAddon;
extern bool g_pendingCleanupNeeded;

namespace walk_cpp { namespace {

using Processor::String;

MessageFormatFactory g_formatFactory = nullptr;

Processor::MessageFormat* CreateWalkFormatter() {
  return g_formatFactory ? g_formatFactory() : Processor::CreateMessageFormat();
}

// The engine hands out its own array of location records: a disk handle,
// then the disk's number, in records of 24 bytes.
static_assert(sizeof(vol_location) == 24);
static_assert(offsetof(vol_location, diskId) == 0);
static_assert(offsetof(vol_location, platformDiskNumber) == 4);
// More locations than any volume spans: a count beyond it is not believed.
constexpr unsigned long long kMaxLocations = 1024;

String DecimalOrQuestion(unsigned long long n, Processor::NumberFormat& decimal) {
  if (n == 0) return String(u"?");
  String out;
  decimal.Format(out, Processor::Variant(n), 0);
  return out;
}

String Decimal(unsigned long long n, Processor::NumberFormat& decimal) {
  String out;
  decimal.Format(out, Processor::Variant(n), 0);
  return out;
}

String DiskText(unsigned long long slotDisk, Processor::NumberFormat& decimal) {
  if (DaGet(prop_id) == 0) return Decimal(DaGet(prop_disk_num), decimal);
  const unsigned long long count = DaGet(prop_vol_location_cnt);
  const auto* records = reinterpret_cast<const vol_location*>(DaGet(prop_vol_locations));
  if (count == 0 || !records || count > kMaxLocations) return String(u"*");
  String text;
  for (unsigned long long i = 0; i < count; ++i) {
    const unsigned int handle = records[i].diskId;
    unsigned long long number = records[i].platformDiskNumber;
    if (handle != 0) {
      DaSet(prop_cur_disk, handle);
      if (const unsigned long long current = DaGet(prop_disk_num)) number = current;
    }
    if (i != 0) text.append(u", ");
    text.append(DecimalOrQuestion(number, decimal));
  }
  DaSet(prop_cur_disk, slotDisk);
  return text;
}

void ReadSlot(OperationSlot& slot, Processor::SizeFormat& sizes, Processor::SizeUnit& unit,
              Processor::NumberFormat& decimal) {
  slot.disk = DaGet(prop_disk);
  DaSet(prop_cur_disk, slot.disk);
  slot.inArchive = DaGet(prop_computer_archive) != 0;
  slot.emulated = DaGet(prop_computer_emulated) != 0;
  slot.fs = static_cast<fs_type>(DaGet(prop_fs));
  slot.primary = DaGet(prop_primary);

  const unsigned long long maxCyl = DaGet(prop_max_cyl);
  const auto maxHead = static_cast<unsigned char>(DaGet(prop_max_head));
  const auto maxSect = static_cast<unsigned char>(DaGet(prop_max_sect));
  const auto sectorSize = static_cast<unsigned int>(DaGet(prop_sector_size));
  slot.cylinderBytes = (static_cast<unsigned int>(maxHead) + 1) * maxSect * sectorSize;
  const unsigned long long begin = DaGet(prop_begin);
  const unsigned long long size = DaGet(prop_size);
  slot.firstCylinder = 0;
  slot.lastCylinder = 0;
  if (maxSect != 0) {
    const Fdisk::Locus geometry{maxSect, maxHead, maxCyl};
    Fdisk::Locus at;
    DecalcSector(at, begin, geometry);
    slot.firstCylinder = at.cylinder;
    DecalcSector(at, size ? begin + size - 1 : begin, geometry);
    slot.lastCylinder = at.cylinder;
  }
  slot.hidden = DaGet(prop_hidden);
  slot.type = static_cast<unsigned char>(DaGet(prop_type));
  GetTypeText(slot.typeText, slot.type);
  slot.diskText = DiskText(slot.disk, decimal);

  const unsigned long long letter = DaGet(prop_letter);
  if (letter >= 'C' && letter <= 'Z') {
    slot.letter = static_cast<unsigned short>(letter);
    slot.letterText.remove();
    slot.letterText.append(static_cast<char16_t>(letter));
    slot.letterText.append(u':');
  } else {
    slot.letter = 0;
    slot.letterText = String(u"-");
  }
  slot.systemName.remove();
  GetPartitionSignature(slot.systemName, ps_system, 0);
  slot.systemNameComputer = IsSystemNameComputer();
  slot.fsText = String(GetFsText(slot.fs, 16));
  GetPartitionLabel(slot.label);
  slot.size = static_cast<double>(size) * sectorSize;
  unit = sizes.GetUnit(slot.size, unit);
  slot.blockSize = static_cast<double>(DaGet(prop_block)) * sectorSize;
  slot.fats = static_cast<unsigned int>(DaGet(prop_fats));
  slot.inodeBytes = static_cast<unsigned int>(DaGet(prop_inode_bytes));
  slot.rootEntries = static_cast<unsigned int>(DaGet(prop_root_entries));
  slot.volume = DaGet(prop_easy_vol_disk) != 0;
}

void SelectSlot(int n) {
  if (n < 2) {
    DaSet(prop_op_part, static_cast<unsigned long long>(n));
    DaSet(prop_op_merge, 0);
  } else {
    DaSet(prop_op_merge, 1);
  }
}

// Leaves the engine's listing on every way out of the walk: a formatter
// that throws must not leave the engine listing with its relock switch
// pushed, nor the next walk with this one's addon.
class ListingScope {
 public:
  explicit ListingScope(bool backupMode) : m_backupMode(backupMode) {
    if (m_backupMode) {
      DaSet(prop_backup_op_mode, 1);
    } else {
      DaSet(prop_push, prop_no_relock);
      DaSet(prop_no_relock, 0);
      DaSet(prop_op_mode, 1);
    }
  }
  ~ListingScope() {
    if (m_backupMode) {
      DaSet(prop_backup_op_mode, 0);
    } else {
      DaSet(prop_op_mode, 0);
      DaSet(prop_pop, prop_no_relock);
    }
    g_pendingTotalAddon = 0;
  }
  ListingScope(const ListingScope&) = delete;
  ListingScope& operator=(const ListingScope&) = delete;

 private:
  bool m_backupMode;
};

PendingOperationList* ReadUserOperation(const OperationRecord& record, Processor::MessageFormat& formatter) {
  String name;
  String shortName;
  const auto found = UserOperation::Find(static_cast<unsigned int>(record.slots[1].userProperty));
  if (found != UserOperation::List().end()) {
    (*found)->GetOperationName(name);
    String candidate;
    if ((*found)->GetShortOperationName(candidate) != 0) shortName = candidate;
  }
  const unsigned long long duration = DaGet(prop_op_duration);
  const Processor::Variant args[] = {Processor::Variant(record.ordinal), Processor::Variant(String(kTotalPlaceholder)),
                                     Processor::Variant(false), Processor::Variant(name)};
  String full;
  formatter.Format(full, String(TEXT_FORM_OP_COMMON_TITLE), args, 4);
  return new PendingOperationList(record.code, duration, full, shortName, String());
}

} }  // namespace walk_cpp

MessageFormatFactory SetWalkMessageFormatFactory(MessageFormatFactory factory) {
  const MessageFormatFactory previous = walk_cpp::g_formatFactory;
  walk_cpp::g_formatFactory = factory;
  return previous;
}
MessageFormatFactory GetWalkMessageFormatFactory() { return walk_cpp::g_formatFactory; }

void PendingOperationList::Startup(unsigned int n, bool backupMode) {
  PendingOperationList_list& list = PendingOperations();
  if (g_pendingCleanupNeeded) list.Clear();
  // Reading the slots selects their disks; the caller's selection comes
  // back when the walk ends.
  const CurrentSection section;
  walk_cpp::ListingScope listing(backupMode);
  DaSet(prop_op_next, 0);
  g_pendingCount = 0;
  const std::unique_ptr<Processor::NumberFormat> decimal(Processor::CreateNumberFormat(Processor::fmt_simple));
  const std::unique_ptr<Processor::MessageFormat> formatter(walk_cpp::CreateWalkFormatter());
  if (!decimal || !formatter) return;
  unsigned int ordinal = 0;
  unsigned long long totalDuration = 0;
  while (DaGet(prop_op_next) != 0) {
    ++g_pendingCount;
    const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
    OperationRecord record;
    record.code = static_cast<unsigned int>(DaGet(prop_op_code));
    Processor::SizeUnit unit = Processor::su_bytes;
    for (int s = 0; s < 3; ++s) {
      walk_cpp::SelectSlot(s);
      OperationSlot& slot = record.slots[s];
      if (record.code != prop_user_property) {
        walk_cpp::ReadSlot(slot, *sizes, unit, *decimal);
        if (s == 2) record.mergePartnerIsPartition = DaGet(prop_is_partition) != 0;
      }
      slot.userProperty = DaGet(prop_user_property);
    }
    if (record.code != prop_user_property)
      for (OperationSlot& slot : record.slots) sizes->Format(slot.sizeText, slot.size, unit, -1);
    record.ordinal = ++ordinal;

    PendingOperationList* item = nullptr;
    if (record.code == prop_user_property) {
      // A user operation's duration is its own affair: it does not count
      // towards the total that scales the weights.
      item = walk_cpp::ReadUserOperation(record, *formatter);
    } else {
      record.parameter = DaGet(prop_parameter);
      record.rebootBefore = DaGet(prop_need_reboot_before) != 0;
      const unsigned long long duration = DaGet(prop_op_duration);
      totalDuration += duration;
      OperationTexts texts;
      DescribePendingOperation(record, *sizes, *formatter, texts);
      item = new PendingOperationList(record.code, duration, texts.fullText, texts.name, texts.itemText);
    }
    list.AddLast(item);
    DaSet(prop_op_next, 1);
  }

  const unsigned long long divisor = totalDuration > 1000 ? (totalDuration >> 3) / 125 : 1;
  const walk_cpp::String total = walk_cpp::Decimal(static_cast<unsigned long long>(g_pendingCount) + g_pendingTotalAddon, *decimal);
  g_pendingTotalWeight = 0;
  for (PendingOperationList* item = list.GetHead(); item; item = item->next) {
    // Only the title's stand-in: a label or a name may hold the same three
    // characters, and they are the user's.
    const int32_t at = item->fullText.indexOf(walk_cpp::String(kTotalPlaceholder));
    if (at >= 0) item->fullText.replace(at, walk_cpp::String(kTotalPlaceholder).length(), total);
    item->weight = static_cast<unsigned int>(item->duration / divisor);
    g_pendingTotalWeight += item->weight;
  }
  SetCurrentNum(n);
}

}  // namespace DaProcessor
