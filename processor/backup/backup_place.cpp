#include "common/endian.h"
#include "processor/backup/backup_place.h"

#include <algorithm>
#include <cstring>

#include "common/text_table.h"
#include "file/filesys/mount_function.h"
#include "processor/converter.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/texts.h"
#include "processor/message.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace backup_place_cpp { namespace {

const char16_t kSafenookLabel[] = u"KESTROM NK";
const char16_t kOemServiceLabel[] = u"KESTROM SVC";
constexpr unsigned long long kSafenookType = 0xBC;
// With this start-up flag partitions are checked lazily; the label is read
// from a fully checked file system.
constexpr unsigned int kStartupFastCheck = 0x400;

// The file in a place's root that holds its protection entries.
const unsigned short kProtectionFile[] = {u'8', u'A', u'5', u'E', u'4', u'3', u'8', u'2', u'_', u'A', u'3', u'1',
                                          u'9', u'_', u'2', u'5', u'1', u'4', u'_', u'F', u'5', u'D', u'3', u'_',
                                          u'4', u'0', u'D', u'3', u'4', u'3', u'9', u'7', u'D', u'3', u'B', u'4',
                                          0};
// A protection file holds three short lines; anything larger is no such
// file and is not read whole into memory.
constexpr long long kLargestProtectionFile = 64 * 1024;

bool LabelIs(const char16_t* expected) {
  Processor::String label;
  GetPartitionLabel(label);
  const Processor::String wanted(expected);
  return !label.isBogus() && label.length() == wanted.length() && label.compare(wanted) == 0;
}

// The protection file's text, empty when it cannot be read.
Processor::String ReadProtectionText(rio_dir* dir) {
  if (!dir) return Processor::String();
  std::unique_ptr<ri_file> file(dir->OpenI(kProtectionFile, true));
  dir->ClearError();
  if (!file) return Processor::String();
  const long long size = file->Size();
  if (size <= 0 || size > kLargestProtectionFile) return Processor::String();
  std::vector<unsigned char> bytes(static_cast<std::size_t>(size) + 2, 0);
  std::size_t done = 0;
  while (done < static_cast<std::size_t>(size)) {
    unsigned long got = 0;
    file->Read(bytes.data() + done, static_cast<unsigned long>(static_cast<std::size_t>(size) - done), got);
    if (file->IsErrorPending() || got == 0) break;
    done += got;
  }
  Processor::String text;
  // A short read ends the text where it stopped; an odd last byte pairs
  // with the zero after it.
  for (std::size_t at = 0; at < done; at += 2) {
    const char16_t unit = static_cast<char16_t>(Common::LoadLE16(bytes.data() + at));
    if (unit == 0) break;
    text.append(unit);
  }
  std::fill(bytes.begin(), bytes.end(), 0);
  return text;
}

} }  // namespace backup_place_cpp

// ---------------------------------------------------------------------------
// A place.

BackupPlace::BackupPlace(unsigned int id, const PlacePartitionInfo* info)
    : m_id(id), m_placeDir(std::make_shared<_PlaceDir>()) {
  if (info) m_info = std::make_unique<PlacePartitionInfo>(*info);
}

BackupPlace::BackupPlace(const BackupPlace& other)
    : Processor::RefObject(), Processor::CompareTree(), Processor::BrowserItem(),
      m_kind(other.m_kind), m_name(other.m_name), m_id(other.m_id), m_placeDir(other.m_placeDir) {
  if (other.m_info) m_info = std::make_unique<PlacePartitionInfo>(*other.m_info);
}

bool BackupPlace::MakeCurrent() const {
  DaSet(prop_id, m_id);
  return true;
}

unsigned long long BackupPlace::GetSize() const {
  if (m_info) return m_info->size;
  const CurrentSection section;
  MakeCurrent();
  return DaGet(prop_size) * DaGet(prop_sector_size);
}

unsigned long long BackupPlace::GetFreeSpace() const {
  if (m_info) return m_info->freeSpace;
  const CurrentSection section;
  MakeCurrent();
  return DaGet(prop_free) * DaGet(prop_sector_size);
}

bool BackupPlace::GetSTRID(Processor::String& text) const {
  if (m_kind != 0) return false;
  const CurrentSection section;
  MakeCurrent();
  // The engine hands the text over to its reader.
  const std::unique_ptr<unsigned short[]> strid(reinterpret_cast<unsigned short*>(DaGet(prop_strid)));
  if (!strid) return false;
  text.append(Processor::String(strid.get()));
  return true;
}

rio_dir* BackupPlace::GetRIODir() const {
  if (!m_placeDir->dir) {
    // Through the system only: the place is written while the system may
    // have it mounted, and two writers of one FAT must never meet.
    m_placeDir->dir.reset(MountFileSystemFunction::Default().Mount(m_id, MountFileSystemFunction::MountMode::NativeOnly));
  }
  return m_placeDir->dir.get();
}

void BackupPlace::Unmount() const { m_placeDir->dir.reset(); }

bool BackupPlace::IsOemServicePartition() const {
  MakeCurrent();
  return backup_place_cpp::LabelIs(backup_place_cpp::kOemServiceLabel);
}

Processor::String BackupPlace::GetPlaceEntry(unsigned int entry) const {
  const Processor::String text = backup_place_cpp::ReadProtectionText(GetRIODir());
  const int32_t first = text.indexOf(u'\n');
  const int32_t second = first < 0 ? -1 : text.indexOf(u'\n', first + 1);
  Processor::String line;
  if (entry == 1) {
    line = first < 0 ? text : Processor::String(text, 0, first);
  } else if (entry == 2) {
    if (first >= 0) line = second < 0 ? Processor::String(text, first + 1) : Processor::String(text, first + 1, second - first - 1);
  } else if (entry == 3) {
    if (second >= 0) line = Processor::String(text, second + 1);
  }
  if (line.isEmpty()) return Processor::String();
  Processor::String decoded;
  Processor::Decode(decoded, line);
  return decoded;
}

Processor::String BackupPlace::GetReminderQuestion() const { return GetPlaceEntry(2); }

bool BackupPlace::CheckReminder(const Processor::String& answer) const {
  const Processor::String expected = GetPlaceEntry(3);
  return !expected.isEmpty() && expected == answer;
}

bool BackupPlace::CheckPassword(const Processor::String& password) const {
  const Processor::String expected = GetPlaceEntry(1);
  return expected.isEmpty() || expected == password;
}

int BackupPlace::Compare(Processor::Interface* other) const {
  if (!other) return 0;
  const Processor::AutoRef<BackupPlace> place(other->_QueryInterface(InterfaceId));
  if (!place) return 0;
  if (place->m_name != m_name) return 0;
  return place->m_kind == 0 && m_kind == 0 && place->m_id == m_id ? kEqual : 0;
}

Processor::AutoRef<Processor::BrowserItem> BackupPlace::Clone() const {
  return Processor::AutoRef<Processor::BrowserItem>(new BackupPlace(*this));
}

// ---------------------------------------------------------------------------
// The browser.

Processor::AutoRef<Processor::BrowserItem> _PlaceIterator::GetItem() const {
  if (!valid()) return nullptr;
  return Processor::AutoRef<Processor::BrowserItem>(m_places[m_at]);
}

PlaceBrowser::PlaceBrowser(const ComputerIdentifier* computer) : m_computer(computer) {}

void PlaceBrowser::AppendPlace(unsigned int id) { m_places.emplace_back(new BackupPlace(id)); }

void PlaceBrowser::AppendPlace(unsigned int id, const PlacePartitionInfo& info) {
  m_places.emplace_back(new BackupPlace(id, &info));
}

void PlaceBrowser::RemovePlace(BackupPlace* place) {
  for (auto it = m_places.begin(); it != m_places.end(); ++it) {
    if ((*it)->Compare(place) == Processor::CompareTree::kEqual) {
      m_places.erase(it);
      return;
    }
  }
}

bool PlaceBrowser::Empty() {
  const std::unique_ptr<Iterator> it = GetIterator(nullptr);
  return it && it->valid();
}

bool PlaceBrowser::_Load() {
  if (!m_loaded) {
    _EnumiratePartitions();
    m_loaded = true;
  }
  return !m_places.empty();
}

Processor::Browser::Iterator* PlaceBrowser::_CreateIterator(Processor::Interface*) {
  if (!_Load()) return nullptr;
  return new _PlaceIterator(m_places);
}

bool PlaceBrowser::_EnumiratePartitions() {
  const CurrentSection section;
  // A mark of its own, so the walk's selections go however it ends.
  DaSet(prop_push, prop_stack_mark);
  if (m_computer)
    DaSet(prop_computer_remote, reinterpret_cast<unsigned long long>(m_computer));
  else
    DaSet(prop_computer_local, 0);
  const unsigned long long computer = DaGet(prop_computer);
  if (computer == 0) {
    const Processor::Variant args[] = {Processor::Variant(Processor::String(u"Computer was not opened!")),
                                       Processor::Variant(0u), Processor::Variant(Processor::String())};
    Processor::MessageEx(Common::kEventError, 11, 508, Processor::String(TEXT_ERROR_INTERNAL_ERROR), args, 3);
    DaSet(prop_pop, prop_stack_mark);
    return false;
  }
  DaSet(prop_sort_computer, computer);
  DaSet(prop_sort_disk, 0);
  DaSet(prop_current, 0);
  const bool fastCheck = (CurrentEngine().startupFlags() & backup_place_cpp::kStartupFastCheck) != 0;
  for (;;) {
    DaSet(prop_next_sort, 0);
    if (DaGet(prop_holder) == 0) break;
    if (DaGet(prop_is_partition) == 0 || DaGet(prop_type) != backup_place_cpp::kSafenookType) continue;
    if (fastCheck) DaSet(prop_fast_check, 0);
    if (backup_place_cpp::LabelIs(backup_place_cpp::kSafenookLabel)) AppendPlace(static_cast<unsigned int>(DaGet(prop_id)));
  }
  DaSet(prop_pop, prop_stack_mark);
  return true;
}

// ---------------------------------------------------------------------------
// Free functions.

bool IsServicePartition(unsigned int id) {
  const CurrentSection section;
  if (id != 0) DaSet(prop_id, id);
  return DaGet(prop_type) == backup_place_cpp::kSafenookType && backup_place_cpp::LabelIs(backup_place_cpp::kSafenookLabel);
}

bool HaveServicePartition(const ComputerIdentifier* computer) {
  const Processor::AutoRef<PlaceBrowser> browser(new PlaceBrowser(computer));
  const std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(nullptr);
  return it && it->valid();
}

Processor::AutoRef<BackupPlace> GetKestromSafenook(const ComputerIdentifier* computer) {
  const Processor::AutoRef<PlaceBrowser> browser(new PlaceBrowser(computer));
  const std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(nullptr);
  for (; it && it->valid(); it->next()) {
    const Processor::AutoRef<Processor::BrowserItem> item = it->GetItem();
    const Processor::AutoRef<BackupPlace> place = item.QueryInterface<BackupPlace>();
    if (place && IsServicePartition(place->GetPartitionId()))
      return Processor::AutoRef<BackupPlace>(place->Clone().QueryInterface<BackupPlace>());
  }
  return nullptr;
}

Processor::AutoRef<BackupPlace> GetBackupPlace(const ComputerIdentifier* computer) {
  const Processor::AutoRef<PlaceBrowser> browser(new PlaceBrowser(computer));
  const std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(nullptr);
  if (!it || !it->valid()) return nullptr;
  const Processor::AutoRef<Processor::BrowserItem> item = it->GetItem();
  if (!item) return nullptr;
  return Processor::AutoRef<BackupPlace>(item->Clone().QueryInterface<BackupPlace>());
}

}  // namespace DaProcessor
