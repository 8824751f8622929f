#include "processor/diskadm/partition.h"

#include <cstdio>
#include <memory>

#include "common/text_table.h"
#include "fdisk/fs_types.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/texts.h"
#include "processor/number_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace {

using Processor::String;

constexpr unsigned long long kComputerOsLinux = 3;
// The high half of `useful`; the property has no name of its own.
constexpr da_property kUsefulHigh = static_cast<da_property>(353);

unsigned short DriveLetter(unsigned long long value) {
  return value >= 'A' && value <= 'Z' ? static_cast<unsigned short>(value) : 0;
}

String EngineString(da_property property) {
  const auto* text = reinterpret_cast<const unsigned short*>(DaGet(property));
  return text ? String(text) : String();
}

void Number(String& text, const Processor::Variant& value) {
  const std::unique_ptr<Processor::NumberFormat> format(Processor::CreateNumberFormat(Processor::fmt_icu));
  String out;
  if (format) format->Format(out, value, 0);
  text = out;
}

bool Emptied(String& text) {
  text.remove();
  return false;
}

}  // namespace

bool LetterChangeText(String& text, unsigned short original, unsigned short current) {
  if (original == 0 && current == 0) return Emptied(text);
  String out;
  if (original == current) {
    out.append(static_cast<char16_t>(current));
  } else {
    out.append(original ? static_cast<char16_t>(original) : u'-');
    out.append(u" -> ");
    out.append(current ? static_cast<char16_t>(current) : u'-');
  }
  text = out;
  return true;
}

void SignatureChangeText(String& text, const String& original, const String& current) {
  if (original.isEmpty() || original == current) {
    text = current;
    return;
  }
  String out(original);
  out.append(u" -> ");
  out.append(current);
  text = out;
}

void PercentText(String& text, double part, double whole) {
  const double share = whole == 0 ? 0 : part / whole * 100;
  const auto value = share > 0 ? static_cast<unsigned long long>(share) : 0ULL;
  if (value == 0) {
    text = String(u"<1");
    return;
  }
  Number(text, Processor::Variant(static_cast<unsigned int>(value)));
}

void TypeByteText(String& text, unsigned char type) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%X", static_cast<unsigned int>(type));
  String out;
  if (digits[0] >= 'A' && digits[0] <= 'F') out.append(u'0');
  for (const char* p = digits; *p; ++p) out.append(static_cast<char16_t>(*p));
  out.append(u'h');
  text = out;
}

PartitionImpl::PartitionImpl(int partitionId) : DiskSpaceImpl(0, 0, 0), m_id(partitionId) {
  const CurrentSection section;
  MakeCurrent();
  SetIdentity(static_cast<int>(DaGet(prop_computer)), static_cast<int>(DaGet(prop_cur_disk)), DaGet(prop_begin));
  Init();
}

PartitionImpl::PartitionImpl(int computerId, int diskId, unsigned long long begin, int partitionId)
    : DiskSpaceImpl(computerId, diskId, begin), m_id(partitionId) {}

bool PartitionImpl::MakeCurrent() const {
  // A stale id must not leave another holder current for a write that
  // follows.
  if (DaSet(prop_id, IdValue(m_id)) == 0) return false;
  return IsCurrent();
}

bool PartitionImpl::IsCurrent() const { return DaGet(prop_id) == IdValue(m_id); }

void PartitionImpl::_Init() {
  DiskSpaceImpl::_Init();
  SetSectorSize(static_cast<unsigned int>(DaGet(prop_vol_sector_size)));
  m_kind = DaGet(prop_easy_vol_disk) != 0 ? 2 : (DaGet(prop_primary) != 0 ? 0 : 1);
  m_number = static_cast<int>(DaGet(prop_current));
  m_order = static_cast<int>(DaGet(prop_number));
  m_type = static_cast<unsigned char>(DaGet(prop_type));
  m_fs = static_cast<fs_type>(DaGet(prop_fs));
  m_letter = static_cast<char>(DriveLetter(DaGet(prop_letter)));
  m_free = DaGet(prop_free);
  m_canMount = DaGet(prop_can_mount) != 0;
  m_active = DaGet(prop_active) != 0;
  m_hidden = DaGet(prop_hidden) != 0;
  m_freeKnown = DaGet(prop_is_free_known) != 0;
  m_unusableFs = DaGet(prop_unusable_fs) != 0;
  GetPartitionLabel(m_label);
  m_fsError = static_cast<int>(DaGet(prop_fs_error));
  m_usedHigh = static_cast<unsigned int>(DaGet(kUsefulHigh));
  m_usedLow = static_cast<unsigned int>(DaGet(prop_useful));
  m_formatted = DaGet(prop_format) != 0;
  m_canSetLetter = DaGet(prop_can_set_letter) != 0;
  if (DaGet(prop_is_context) != 0) SetArea(DaGet(prop_full_begin), DaGet(prop_full_size));
  m_mountPath = EngineString(prop_path);
  m_systemName = EngineString(prop_vol_sysname);

  DaSet(prop_sort_numbers, 2);
  DaSet(prop_original, 1);
  GetPartitionSignature(m_originalBiosSignature, ps_bios, 0);
  DaSet(prop_original, 0);
  GetPartitionSignature(m_biosSignature, ps_bios, 0);
  DaSet(prop_sort_numbers, 0);
  DaSet(prop_original, 1);
  GetPartitionSignature(m_originalDeviceSignature, ps_system, 0);
  DaSet(prop_original, 0);
  GetPartitionSignature(m_deviceSignature, ps_system, 0);

  DaSet(prop_sort_letters, 2);
  DaSet(prop_original, 1);
  m_originalLetter95 = DriveLetter(DaGet(prop_letter));
  DaSet(prop_original, 0);
  m_letter95 = DriveLetter(DaGet(prop_letter));
  DaSet(prop_sort_letters, 3);
  DaSet(prop_original, 1);
  m_originalLetter9x = DriveLetter(DaGet(prop_letter));
  DaSet(prop_original, 0);
  m_letter9x = DriveLetter(DaGet(prop_letter));

  m_volumeLdm = false;
  m_volumeGpt = false;
  if (IsVolume()) {
    const CurrentSection section;
    const unsigned long long count = DaGet(prop_vol_location_cnt);
    const auto* locations = reinterpret_cast<const int*>(DaGet(prop_vol_locations));
    if (count != 0 && locations) {
      DaSet(prop_cur_disk, IdValue(locations[0]));
      DaGet(prop_disk_object);
      const unsigned long long unsupported = DaGet(prop_disk_unsup);
      m_volumeLdm = unsupported == 0x42;
      m_volumeGpt = unsupported == 0xEE;
    }
  }
}

ItemTypes::type_t PartitionImpl::GetItemType() const {
  if (IsVolume()) return ItemTypes::kVolume;
  return IsPrimary() ? ItemTypes::kPrimary : ItemTypes::kLogical;
}

int PartitionImpl::_GetColorId() const {
  if (IsVolume()) return 4;
  return IsPrimary() ? 0 : 1;
}

int PartitionImpl::_GetIconId(int variant) const {
  if (variant == 1) return _GetOverlayCount() == 1 ? 11 : 12;
  if (IsServicePartition()) return 10;
  if (IsPrimary()) return m_hidden ? 5 : (m_active ? 4 : 3);
  return m_hidden ? 7 : 6;
}

bool PartitionImpl::IsResizable() const {
  if (m_fs == FsType::kNone || m_fs == FsType::kLswap) return false;
  if (IsFsFat(m_fs) && !IsFsAutoType(m_fs, m_type)) return false;
  return m_fsError == 0;
}

bool PartitionImpl::IsBrowsableFs() {
  if (!IsCurrent()) return false;
  if (const unsigned long long volume = DaGet(prop_is_volume); volume != 0) {
    const bool accessible = volume == 2 ? DaGet(prop_os_unlocked) != 0 : DaGet(prop_lock) == 0;
    if (!accessible) {
      DaSet(prop_push, prop_id);
      DaSet(prop_op_mode, 1);
      DaSet(prop_op_mode, 0);
      DaSet(prop_pop, 0);
      if (DaGet(prop_discard_redo) == 0) return false;
    }
  }
  if (!IsFsDirectlyAccessed(m_fs)) return false;
  return !IsServicePartition();
}

bool PartitionImpl::Lock() {
  if (!MakeCurrent()) return false;
  return DaSet(prop_lock, 1) != 0;
}

int PartitionImpl::Compare(Processor::Interface* other) const {
  if (!other) return 0;
  const auto p = Processor::InterfaceCast<Partition>(other);
  if (!p) return 0;
  const bool same = p->GetId() == GetId() && p->GetFree() == GetFree() && p->GetFreeCapacity() == GetFreeCapacity() &&
                    p->GetFs() == GetFs() && p->GetFsError() == GetFsError() && p->GetLabel() == GetLabel() &&
                    p->GetMountPath() == GetMountPath() && p->GetLetter() == GetLetter() &&
                    p->GetLetter95() == GetLetter95() && p->GetLetter9x() == GetLetter9x() &&
                    p->GetNumber() == GetNumber() && p->GetOrder() == GetOrder() &&
                    p->GetPartitionType() == GetPartitionType() && p->CanMount() == CanMount() &&
                    p->CanSetLetter() == CanSetLetter() && p->IsActive() == IsActive() &&
                    p->IsFormatted() == IsFormatted() && p->IsFreeKnown() == IsFreeKnown() &&
                    p->IsHidden() == IsHidden() && p->IsPrimary() == IsPrimary() &&
                    p->IsResizable() == IsResizable() && p->IsServicePartition() == IsServicePartition() &&
                    p->IsVolume() == IsVolume() && p->IsUnusableFs() == IsUnusableFs();
  return same ? 1 : 0;
}

Processor::AutoRef<Processor::BrowserItem> PartitionImpl::Clone() const {
  return Processor::MakeRef<PartitionImpl>(GetComputer(), GetDisk(), GetBegin(), m_id);
}

void PartitionImpl::Name(String& text, unsigned int flags) const {
  if (IsServicePartition()) {
    text = String(TEXT_KESTROM_SECURITY_ZONE_NAME);
    return;
  }
  String out;
  if (DaGet(prop_computer_os) == kComputerOsLinux) {
    _GetText(30, out, flags);
    if (!m_label.isEmpty()) out.append(u" (").append(m_label).append(u")");
  } else {
    if (!m_label.isEmpty())
      out = m_label;
    else
      _GetText(18, out, flags);
    if (m_letter != 0) out.append(u" (").append(static_cast<char16_t>(m_letter)).append(u":)");
  }
  text = out;
}

bool PartitionImpl::_GetText(unsigned int kind, String& text, unsigned int flags) const {
  switch (kind) {
    case 0:
      Name(text, flags);
      return true;
    case 5:
    case 6:
    case 7:
      if (!HasHolder()) return _GetText(18, text, flags);
      GetTypeTextEx(text, m_type, m_fs);
      return true;
    case 8:
      FormatCapacity(text, GetCapacity());
      return true;
    case 9:
      if (m_number == 0) return Emptied(text);
      Number(text, Processor::Variant(m_number));
      return true;
    case 10:
      text = m_systemName;
      return true;
    case 15:
      text = m_label;
      return true;
    case 16:
      if (m_letter == 0) return Emptied(text);
      text = String(static_cast<char16_t>(m_letter));
      return true;
    case 17:
      TypeByteText(text, m_type);
      return true;
    case 18: {
      const unsigned short* name = GetFsText(m_fs, 16);
      text = name ? String(name) : String();
      return true;
    }
    case 19: {
      String out;
      auto add = [&out](const unsigned short* flag) {
        if (!out.isEmpty()) out.append(u',');
        out.append(String(flag));
      };
      if (IsPrimary()) add(TEXT_PARTITION_FLAGS_PRIMARY);
      if (m_active) add(TEXT_PARTITION_FLAGS_ACTIVE);
      if (m_hidden) add(TEXT_PARTITION_FLAGS_HIDDEN);
      text = out;
      return true;
    }
    case 20:
      if (!m_freeKnown) return Emptied(text);
      FormatCapacity(text, GetFreeCapacity());
      return true;
    case 21:
      if (!m_freeKnown) return Emptied(text);
      PercentText(text, GetFreeCapacity(), GetCapacity());
      return true;
    case 22:
      if (!m_freeKnown) return Emptied(text);
      FormatCapacity(text, GetCapacity() - GetFreeCapacity());
      return true;
    case 23:
      if (!m_freeKnown) return Emptied(text);
      PercentText(text, GetCapacity() - GetFreeCapacity(), GetCapacity());
      return true;
    case 24:
      Number(text, Processor::Variant(GetBegin()));
      return true;
    case 25:
      Number(text, Processor::Variant(GetBegin() + GetSize() - 1));
      return true;
    case 26:
      return LetterChangeText(text, m_originalLetter95, m_letter95);
    case 27:
      return LetterChangeText(text, m_originalLetter9x, m_letter9x);
    case 28:
      SignatureChangeText(text, m_originalBiosSignature, m_biosSignature);
      return true;
    case 29:
      if (m_biosSignature.isEmpty()) return Emptied(text);
      text = m_biosSignature;
      return true;
    case 30:
      SignatureChangeText(text, m_originalDeviceSignature, m_deviceSignature);
      return true;
    case 31:
      if (m_deviceSignature.isEmpty()) return _GetText(24, text, flags);
      text = m_deviceSignature;
      return true;
    case 33:
      FormatCapacity(text, static_cast<double>(GetUsedSize()));
      return true;
    case 34:
      text = m_mountPath;
      return true;
    default:
      return Emptied(text);
  }
}

Processor::InterfaceResult PartitionImpl::_QueryInterfaceUnconst(unsigned long id) {
  if (id == Partition::InterfaceId) {
    Init();
    return ViewOf<Partition>(this);
  }
  return DiskSpaceImpl::_QueryInterfaceUnconst(id);
}

Processor::InterfaceResult PartitionImpl::_QueryPlain(unsigned long id) const {
  return Processor::QueryInterfaces<Partition>(static_cast<const Partition*>(this), id);
}

}  // namespace DaProcessor
