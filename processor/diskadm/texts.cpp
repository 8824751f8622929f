#include "processor/diskadm/texts.h"

#include <memory>
#include <optional>

#include "common/text_table.h"
#include "da_api/da_property.h"
#include "fdisk/fs_types.h"
#include "fdisk/part_types.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/message_format.h"
#include "processor/number_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace {

using Processor::String;

constexpr unsigned long long kComputerOsLinux = 3;

// Opens a section and selects the partition for a non-zero id.
class PartitionSelection {
 public:
  explicit PartitionSelection(unsigned int id) {
    if (id == 0) return;
    m_section.emplace();
    DaSet(prop_id, id);
  }

 private:
  std::optional<CurrentSection> m_section;
};

String Decimal(unsigned long long value) {
  // Plain digits: these texts name devices and numbers, not amounts.
  static const std::unique_ptr<Processor::NumberFormat> format(Processor::CreateNumberFormat(Processor::fmt_simple));
  String out;
  format->Format(out, Processor::Variant(value), 0);
  return out;
}

String EngineText(da_property property) {
  const auto* text = reinterpret_cast<const unsigned short*>(DaGet(property));
  return text ? String(text) : String();
}

// The partition's number, 0 when it has none.
unsigned long long PartitionNumber() {
  const unsigned long long n = DaGet(prop_number);
  return n == 0xFFFF ? 0 : n;
}

bool SystemSignature(String& out) {
  if (IsSystemNameComputer()) {
    const String volume = EngineText(prop_vol_sysname);
    if (!volume.isEmpty()) {
      out = volume;
      return true;
    }
  }
  const unsigned long long number = PartitionNumber();
  if (number == 0) return true;
  String disk = EngineText(prop_disk_sysname);
  if (disk.isEmpty()) {
    const unsigned long long iface = DaGet(prop_disk_iface_type);
    if (iface == 2 || iface == 3) {
      const unsigned long long bus = DaGet(prop_disk_iface_bus);
      const unsigned long long target = DaGet(prop_disk_iface_target);
      const unsigned long long host = DaGet(prop_disk_iface_host);
      disk = String(u"hd");
      if (bus < 2 && host == 0 && target < 2)
        disk.append(static_cast<char16_t>(u'a' + 2 * bus + target));
      else
        disk.append(u'?');
    } else {
      disk = String(u"sd?");
    }
  }
  out = disk;
  out.append(Decimal(number));
  return true;
}

bool BiosSignature(String& out) {
  const unsigned long long number = PartitionNumber();
  if (number == 0) return true;
  out = String(u"d(");
  if (DaGet(prop_disk_has_bios_num) != 0)
    out.append(Decimal(DaGet(prop_disk_bios_num) - 0x80));
  else
    out.append(u'?');
  out.append(u")p(");
  out.append(Decimal(number));
  out.append(u')');
  return true;
}

}  // namespace

bool IsSystemNameComputer() { return DaGet(prop_computer_os) == kComputerOsLinux; }

const unsigned short* GetFsText(fs_type fs, unsigned int subtype) {
  switch (static_cast<int>(fs)) {
    case 0:
      return TEXT_FS_NONE;
    case 1:
      return TEXT_FS_REISER4;
    case 2:
      return TEXT_FS_REISERFS;
    case 3:
      return TEXT_FS_JFS;
    case 4:
      return TEXT_FS_EXT4FS;
    case 5:
      return TEXT_FS_EXT3;
    case 6:
      return TEXT_FS_EXT2;
    case 9:
      return TEXT_FS_XFS;
    case 10:
      return TEXT_FS_NTFS;
    case 11:
      return TEXT_FS_HPFS;
    case 12:
      return subtype == 12 ? TEXT_FS_FAT12 : TEXT_FS_FAT16;
    case 13:
      return TEXT_FS_FAT32;
    case 15:
      return TEXT_FS_LINUX_SWAP;
    default:
      return TEXT_FS_UNKNOWN;
  }
}

int GetTypeText(String& out, unsigned char type) {
  static const std::unique_ptr<Processor::NumberFormat> hex(Processor::CreateNumberFormat(Processor::fmt_hex));
  String digits;
  hex->Format(digits, Processor::Variant(static_cast<unsigned int>(type)), 0);
  out = String(u"0x");
  out.append(digits);
  const unsigned short* name = ::GetTypeText(type);
  const String text = name ? String(name) : String(TEXT_PART_TYPE_UNKNOWN);
  if (!text.isEmpty()) {
    out.append(u" (");
    out.append(text);
    out.append(u')');
  }
  return out.length();
}

int GetTypeTextEx(String& out, unsigned char type, fs_type fs) {
  // 0xBC is the type of the backup-safe partition; it always shows its
  // file system.
  if (IsFsAutoType(fs, type) || type == 0xBC) {
    out = String(GetFsText(fs, 16));
    if (IsTypeLba(type)) out.append(u" (LBA)");
    return out.length();
  }
  if (fs == FsType::kNone && GetFsByType(type) == FsType::kNone) return GetTypeText(out, type);
  String typeText;
  GetTypeText(typeText, type);
  const Processor::Variant args[] = {Processor::Variant(GetFsText(fs, 16)), Processor::Variant(typeText)};
  const std::unique_ptr<Processor::MessageFormat> formatter(Processor::CreateMessageFormat());
  out.remove();
  formatter->Format(out, String(TEXT_FIELD_TYPE_FORM), args, 2);
  return out.length();
}

void GetPartitionLabel(String& out) { out = EngineText(prop_label); }

unsigned long long SetPartitionLabel(const String& label) {
  const int length = label.length();
  auto* copy = new unsigned short[static_cast<std::size_t>(length) + 1];
  label.ExtractTo(copy, length + 1);
  copy[length] = 0;
  // The engine takes the buffer over.
  return DaSet(prop_label, reinterpret_cast<unsigned long long>(copy));
}

unsigned short GetPartitionLetter(unsigned int id) {
  PartitionSelection selection(id);
  const unsigned long long letter = DaGet(prop_letter);
  return letter >= 'A' && letter <= 'Z' ? static_cast<unsigned short>(letter) : 0;
}

bool GetPartitionString(String& out, unsigned int id) {
  PartitionSelection selection(id);
  if (IsSystemNameComputer()) return GetPartitionSignature(out, ps_system, 0);
  if (const unsigned short letter = GetPartitionLetter(0)) {
    out.remove();
    out.append(static_cast<char16_t>(letter));
    out.append(u':');
    return true;
  }
  out = Decimal(DaGet(prop_disk_num));
  out.append(u'-');
  out.append(Decimal(DaGet(prop_number)));
  return true;
}

bool GetPartitionSignature(String& out, parition_signature kind, unsigned int id) {
  PartitionSelection selection(id);
  switch (kind) {
    case ps_platform:
      if (IsSystemNameComputer()) return SystemSignature(out);
      return GetPartitionString(out, 0);
    case ps_bios:
      return BiosSignature(out);
    case ps_system:
      return SystemSignature(out);
  }
  return false;
}

int GetLDMDisplayName(String& out) {
  out = String(TEXT_LDM_DISPLAY_NAME);
  return out.length();
}

int GetDiskDisplayName(String& out, unsigned int diskNumber) {
  if (IsSystemNameComputer()) {
    const String name = EngineText(prop_disk_sysname);
    if (!name.isEmpty()) {
      out = name;
      return out.length();
    }
  }
  if (diskNumber == 0) diskNumber = static_cast<unsigned int>(DaGet(prop_disk_num));
  const Processor::Variant args[] = {Processor::Variant(diskNumber)};
  const std::unique_ptr<Processor::MessageFormat> formatter(Processor::CreateMessageFormat());
  out.remove();
  formatter->Format(out, String(TEXT_DISK_NUMBER), args, 1);
  return out.length();
}

int GetPartitionDisplayName(String& out, const String& label, const String& partitionText, const String& fsText) {
  String bracket;
  if (IsSystemNameComputer()) {
    out.remove();
    GetPartitionSignature(out, ps_system, 0);
    bracket = label;
    if (bracket.isEmpty()) GetPartitionLabel(bracket);
  } else {
    out = label;
    if (out.isEmpty()) GetPartitionLabel(out);
    if (out.isEmpty()) out = fsText.isEmpty() ? String(GetFsText(static_cast<fs_type>(DaGet(prop_fs)), 16)) : fsText;
    bracket = partitionText;
    if (bracket.isEmpty()) GetPartitionString(bracket, 0);
  }
  if (bracket.isEmpty()) return out.length();
  out.append(u" (");
  out.append(bracket);
  out.append(u')');
  return out.length();
}

}  // namespace DaProcessor
