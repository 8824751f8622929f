#include "archive/header_item.h"

#include <cstring>
#include <vector>

#include "archive/errors.h"
#include "archive/utility.h"
#include "common/endian.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"

namespace Archive::Header {

namespace header_item_cpp { namespace {

Common::WString Text(const unsigned short* text) {
  Common::WString out;
  if (text)
    for (const unsigned short* p = text; *p; ++p) out.push_back(*p);
  return out;
}

// The largest record the store keeps; no extended value can be longer.
constexpr unsigned long long kMaxRecordBytes = 0xFFFF;
// The change stamp after a record's known fields: change time, file number.
constexpr long long kChangeStampSize = 16;

bool WriteRaw(o_file* file, const void* data, unsigned long size) {
  if (file->IsErrorPending()) return false;
  unsigned long done = 0;
  file->Write(data, size, done);
  if (done != size && !file->IsErrorPending())
    file->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  return !file->IsErrorPending();
}

template <class T>
bool WriteNumber(o_file* file, T value, int bytes) {
  unsigned char out[8];
  const unsigned long long v = static_cast<unsigned long long>(value);
  for (int i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return WriteRaw(file, out, static_cast<unsigned long>(bytes));
}

bool ReadRaw(i_file* file, void* data, unsigned long size) {
  if (file->IsErrorPending()) return false;
  file->Read(data, size);
  return !file->IsErrorPending();
}

template <class T>
bool ReadNumber(i_file* file, T& value, int bytes) {
  unsigned char in[8] = {};
  if (!ReadRaw(file, in, static_cast<unsigned long>(bytes))) return false;
  value = static_cast<T>(Common::LoadLE(in, static_cast<unsigned int>(bytes)));
  return true;
}

void MalformedValue() {
  Common::Event(Common::kEventError,
                Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
}

} }  // namespace header_item_cpp

ItemData::ItemData(const unsigned short* name_, const unsigned short* displayName_,
                   const long long& modificationTime_, unsigned int modificationCrc_, long long offset_,
                   long long unpackedOffset_, file_type type, long long size_, long long sizeOnDisk_,
                   unsigned int status_, unsigned int flags_, const unsigned short* shortName_)
    : modificationTime(modificationTime_),
      modificationCrc(modificationCrc_),
      size(size_),
      sizeOnDisk(sizeOnDisk_),
      fileType(type),
      offset(offset_),
      unpackedOffset(unpackedOffset_),
      status(status_),
      flags(flags_),
      displayName(header_item_cpp::Text(displayName_)),
      name(header_item_cpp::Text(name_)),
      shortName(header_item_cpp::Text(shortName_)) {}

Item::Item(file_type type) : m_data(std::make_shared<ItemData>(type)) {}

Item::Item(const unsigned short* name, const unsigned short* displayName, const long long& modificationTime,
           unsigned int modificationCrc, long long offset, long long unpackedOffset, file_type type, long long size,
           long long sizeOnDisk, unsigned int status, unsigned int flags, const unsigned short* shortName)
    : m_data(std::make_shared<ItemData>(name, displayName, modificationTime, modificationCrc, offset, unpackedOffset,
                                        type, size, sizeOnDisk, status, flags, shortName)) {}

Item::Item(std::shared_ptr<ItemData> data) : m_data(data ? std::move(data) : std::make_shared<ItemData>()) {}

void Item::SetName(const unsigned short* name) { Set(m_data->name, header_item_cpp::Text(name)); }
void Item::SetName(const Common::WString& name) { Set(m_data->name, name); }
void Item::SetDisplayName(const unsigned short* name) { Set(m_data->displayName, header_item_cpp::Text(name)); }
void Item::SetShortName(const unsigned short* name) { Set(m_data->shortName, header_item_cpp::Text(name)); }
void Item::SetTarget(const Common::WString& target) { Set(m_data->target, target); }
void Item::SetFileType(file_type type) { Set(m_data->fileType, type); }
void Item::SetSize(const long long& size) { Set(m_data->size, size); }
void Item::SetSizeOnDisk(const long long& size) { Set(m_data->sizeOnDisk, size); }
void Item::SetModificationTime(const long long& time) { Set(m_data->modificationTime, time); }
void Item::SetModificationCrc(unsigned int crc) { Set(m_data->modificationCrc, crc); }
void Item::SetOffset(const long long& offset) { Set(m_data->offset, offset); }
void Item::SetStatus(unsigned int status) { Set(m_data->status, status); }
void Item::SetDeduplicated(bool on) { Set(m_data->deduplicated, on); }
void Item::SetVisited(bool on) {
  if (m_data->visited == on) return;
  m_data->visited = on;
  m_data->markMoved = true;
}
void Item::SetInodeId(unsigned int id) { Set(m_data->inodeId, id); }

void Item::SetChangeStamp(long long changeTime, unsigned long long fileNumber) {
  const bool known = changeTime != 0 || fileNumber != 0;
  Set(m_data->hasChangeStamp, known);
  Set(m_data->changeTime, known ? changeTime : 0);
  Set(m_data->fileNumber, known ? fileNumber : 0);
}
void Item::SetArchiverId(std::string id) { Set(m_data->archiverId, id); }
void Item::SetContentItemPath(const Common::WString& path) { Set(m_data->contentItem, path); }

void Item::SetContentItem(const std::shared_ptr<Item>& item) {
  SetContentItemPath(item ? item->GetFullPath() : Common::WString());
}

void Item::IncreaseOffset(long long delta) {
  if (delta == 0) return;
  m_data->offset = static_cast<long long>(static_cast<unsigned long long>(m_data->offset) +
                                          static_cast<unsigned long long>(delta));
  m_data->modified = true;
}

void Item::SetFlag(unsigned int flag, bool on) {
  Set(m_data->flags, on ? (m_data->flags | flag) : (m_data->flags & ~flag));
}
void Item::SetBackuped(bool on) { SetFlag(kFlagBackuped, on); }
void Item::SetBackupedByBlocks(bool on) { SetFlag(kFlagBackupedByBlocks, on); }
void Item::SetRestoreBase(bool on) { SetFlag(kFlagRestoreBase, on); }

void Item::SetPrelHardLinkInfo(const PrelHardLinkInfo& info) {
  m_data->prelHardLinkInfo = info;
  m_data->markMoved = true;
}

void Item::PrepareBufferWithExtendedAttributes(const Common::WString& displayName,
                                               std::basic_string<unsigned short>& buffer) const {
  const Common::WString& shortName = m_data->shortName;
  buffer.clear();
  buffer.reserve(displayName.size() + shortName.size() + 6);
  buffer += displayName;
  buffer.push_back(0);
  buffer.push_back(static_cast<unsigned short>(m_data->flags & 0xFFFF));
  buffer.push_back(static_cast<unsigned short>(m_data->flags >> 16));
  const unsigned int s = static_cast<unsigned int>(shortName.size());
  buffer.push_back(static_cast<unsigned short>(s & 0xFFFF));
  buffer.push_back(static_cast<unsigned short>(s >> 16));
  buffer += shortName;
  buffer.push_back(0);
}

bool Item::ReadValueWithExtendedAttributes(i_file* file, Common::WString& displayName,
                                           const unsigned long long& version) {
  unsigned int length = 0;
  if (!header_item_cpp::ReadNumber(file, length, 4)) return false;
  const bool plain = version <= kLastPlainDisplayNameVersion;
  if (length == 0) {
    if (plain) return true;
    header_item_cpp::MalformedValue();
    return false;
  }
  // The count comes from the record: it must fit what a record can hold and
  // what the file still has before it sizes anything.
  const unsigned long long bytes = 2ull * length;
  bool fits = bytes <= header_item_cpp::kMaxRecordBytes;
  if (auto* sized = dynamic_cast<raccess_file*>(file)) {
    const long long at = sized->SeekRel(0);
    const long long size = sized->Size();
    fits = fits && at >= 0 && size >= at && bytes <= static_cast<unsigned long long>(size - at);
  }
  if (!fits) {
    header_item_cpp::MalformedValue();
    return false;
  }
  std::vector<unsigned char> raw(static_cast<std::size_t>(bytes));
  if (!header_item_cpp::ReadRaw(file, raw.data(), static_cast<unsigned long>(bytes))) return false;
  std::basic_string<unsigned short> units(length, 0);
  for (unsigned int i = 0; i < length; ++i)
    units[i] = Common::LoadLE16(raw.data() + 2 * i);
  if (plain) {
    displayName = units;
    return true;
  }
  const std::size_t zero = units.find(static_cast<unsigned short>(0));
  if (zero == std::basic_string<unsigned short>::npos) {
    header_item_cpp::MalformedValue();
    return false;
  }
  displayName = units.substr(0, zero);
  std::size_t at = zero + 1;
  if (units.size() - at < 2) {
    header_item_cpp::MalformedValue();
    return false;
  }
  m_data->flags = Common::LoadLE32(raw.data() + 2 * at);
  at += 2;
  if (units.size() - at < 2) {
    header_item_cpp::MalformedValue();
    return false;
  }
  const unsigned int s = Common::LoadLE32(raw.data() + 2 * at);
  at += 2;
  if (units.size() - at < s) {
    header_item_cpp::MalformedValue();
    return false;
  }
  m_data->shortName = units.substr(at, s);
  return true;
}

namespace header_item_cpp { namespace {

void PutNumber(std::string& out, unsigned long long value, int bytes) {
  char raw[8];
  for (int i = 0; i < bytes; ++i) raw[i] = static_cast<char>(value >> (8 * i));
  out.append(raw, static_cast<std::size_t>(bytes));
}

void PutUnits(std::string& out, const Common::WString& text) {
  const std::size_t at = out.size();
  out.resize(at + 2 * text.size());
  auto* bytes = reinterpret_cast<unsigned char*>(&out[at]);
  for (std::size_t i = 0; i < text.size(); ++i) Common::StoreLE16(bytes + 2 * i, text[i]);
}

// A counted string as Utility::WriteStringToFile writes it.
void PutText(std::string& out, const Common::WString& text) {
  PutNumber(out, text.size(), 4);
  PutUnits(out, text);
}

void PutBytes(std::string& out, const std::string& bytes) {
  PutNumber(out, bytes.size(), 4);
  out.append(bytes);
}

} }  // namespace header_item_cpp

bool Item::Encode(std::string& out, bool archiveForm, bool visited, long long at) const {
  using header_item_cpp::PutNumber;
  const ItemData& d = *m_data;
  constexpr std::size_t kMostCounted = 0xFFFFFFFFu;
  const std::size_t value = d.displayName.size() + d.shortName.size() + 6;
  for (std::size_t size : {d.name.size(), value, d.contentItem.size(), d.archiverId.size(), d.target.size()})
    if (size > kMostCounted) return false;
  const std::size_t start = out.size();
  header_item_cpp::PutText(out, d.name);
  // The extended value, as PrepareBufferWithExtendedAttributes lays it out.
  PutNumber(out, value, 4);
  header_item_cpp::PutUnits(out, d.displayName);
  PutNumber(out, 0, 2);
  PutNumber(out, d.flags & 0xFFFF, 2);
  PutNumber(out, d.flags >> 16, 2);
  const unsigned int shortUnits = static_cast<unsigned int>(d.shortName.size());
  PutNumber(out, shortUnits & 0xFFFF, 2);
  PutNumber(out, shortUnits >> 16, 2);
  header_item_cpp::PutUnits(out, d.shortName);
  PutNumber(out, 0, 2);
  PutNumber(out, static_cast<unsigned long long>(d.modificationTime), 8);
  PutNumber(out, d.modificationCrc, 4);
  PutNumber(out, static_cast<unsigned long long>(d.size), 8);
  PutNumber(out, static_cast<unsigned long long>(d.sizeOnDisk), 8);
  PutNumber(out, static_cast<unsigned long long>(d.offset), 8);
  PutNumber(out, static_cast<unsigned int>(d.fileType), 4);
  PutNumber(out, static_cast<unsigned long long>(d.offset), 8);
  PutNumber(out, d.status & 0xF, 4);
  PutNumber(out, 0, 4);
  header_item_cpp::PutText(out, d.contentItem);
  PutNumber(out, d.inodeId, 4);
  header_item_cpp::PutBytes(out, d.archiverId);
  PutNumber(out, d.deduplicated ? 1 : 0, 1);
  PutNumber(out, visited ? 1 : 0, 1);
  header_item_cpp::PutText(out, d.target);
  if (!archiveForm) PutNumber(out, static_cast<unsigned long long>(d.unpackedOffset), 8);
  // After every field an older reader knows: it reads its fields and leaves
  // the rest of the record alone. A record the stamp would push past the
  // largest frame goes without it (and so by the other fields).
  const long long end = at + static_cast<long long>(out.size() - start);
  if (d.hasChangeStamp && at != -1 && end + header_item_cpp::kChangeStampSize < 2ll * kMaxFrameUnits) {
    PutNumber(out, static_cast<unsigned long long>(d.changeTime), 8);
    PutNumber(out, d.fileNumber, 8);
  }
  return true;
}

bool Item::WriteToStream(o_file* file, bool archiveForm, bool visited) const {
  if (!file) return false;
  // The record is put together first and written at once: a write per
  // field costs more than the record's bytes.
  auto* placed = dynamic_cast<raccess_file*>(file);
  const long long at = placed ? placed->SeekRel(0) : -1;
  std::string record;
  if (!Encode(record, archiveForm, visited, at)) {
    file->SetErrorIfNone(Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE));
    return false;
  }
  if (!header_item_cpp::WriteRaw(file, record.data(), static_cast<unsigned long>(record.size()))) return false;
  return !file->IsErrorPending();
}

bool Item::ReadFromStream(i_file* file, const unsigned long long& version, bool archiveForm) {
  ItemData& d = *m_data;
  d.modified = true;
  if (!Utility::ReadStringFromFile(file, d.name) || file->IsErrorPending()) return false;
  if (!ReadValueWithExtendedAttributes(file, d.displayName, version)) return false;
  long long firstOffset = 0;
  unsigned int type = 0;
  unsigned int status = 0;
  unsigned int reserved = 0;
  if (!header_item_cpp::ReadNumber(file, d.modificationTime, 8) || !header_item_cpp::ReadNumber(file, d.modificationCrc, 4) ||
      !header_item_cpp::ReadNumber(file, d.size, 8) || !header_item_cpp::ReadNumber(file, d.sizeOnDisk, 8) || !header_item_cpp::ReadNumber(file, firstOffset, 8) ||
      !header_item_cpp::ReadNumber(file, type, 4) || !header_item_cpp::ReadNumber(file, d.offset, 8) || !header_item_cpp::ReadNumber(file, status, 4) ||
      !header_item_cpp::ReadNumber(file, reserved, 4))
    return false;
  d.fileType = static_cast<file_type>(type);
  d.status = status & 0xF;
  if (!Utility::ReadStringFromFile(file, d.contentItem) || file->IsErrorPending()) return false;
  if (!header_item_cpp::ReadNumber(file, d.inodeId, 4)) return false;
  if (!Utility::ReadStringFromFile(file, d.archiverId) || file->IsErrorPending()) return false;
  unsigned char deduplicated = 0;
  unsigned char visited = 0;
  if (!header_item_cpp::ReadNumber(file, deduplicated, 1) || !header_item_cpp::ReadNumber(file, visited, 1)) return false;
  SetDeduplicated(deduplicated != 0);
  SetVisited(visited != 0);
  if (!Utility::ReadStringFromFile(file, d.target) || file->IsErrorPending()) return false;
  if (!archiveForm && !header_item_cpp::ReadNumber(file, d.unpackedOffset, 8)) return false;
  // The change stamp, when the record holds one: exactly its two numbers
  // follow. Anything else after the known fields is left alone, as older
  // readers leave the stamp.
  d.hasChangeStamp = false;
  d.changeTime = 0;
  d.fileNumber = 0;
  // A record of an odd length is framed with one zero byte more.
  unsigned char stamp[header_item_cpp::kChangeStampSize + 2];
  unsigned long got = 0;
  file->Read(stamp, sizeof stamp, got);
  if (file->IsErrorPending()) return false;
  if (got == header_item_cpp::kChangeStampSize ||
      (got == header_item_cpp::kChangeStampSize + 1 && stamp[header_item_cpp::kChangeStampSize] == 0)) {
    d.changeTime = static_cast<long long>(Common::LoadLE64(stamp));
    d.fileNumber = Common::LoadLE64(stamp + 8);
    d.hasChangeStamp = d.changeTime != 0 || d.fileNumber != 0;
  }
  return true;
}

std::shared_ptr<Item> Item::CloneSingleItem() const {
  const ItemData& d = *m_data;
  auto clone = std::make_shared<Item>(d.name.c_str(), d.displayName.c_str(), d.modificationTime, d.modificationCrc,
                                      d.offset, d.unpackedOffset, d.fileType, d.size, d.sizeOnDisk, d.status,
                                      d.flags, d.shortName.c_str());
  // A detached item's content path names nothing it can be resolved in.
  clone->SetContentItemPath(m_store ? d.contentItem : Common::WString());
  clone->SetInodeId(d.inodeId);
  clone->SetPrelHardLinkInfo(d.prelHardLinkInfo);
  clone->SetDeduplicated(d.deduplicated);
  clone->SetVisited(d.visited);
  clone->SetFullPath(m_path);
  clone->SetTarget(d.target);
  clone->SetArchiverId(d.archiverId);
  if (d.hasChangeStamp) clone->SetChangeStamp(d.changeTime, d.fileNumber);
  return clone;
}

namespace header_item_cpp { namespace {

// Where a record's fields lie, found without decoding it; every step
// checks that what it reads lies within the record. Only records in the
// form WriteToStream gives are laid out: anything the item would write
// otherwise (or could not read) is not.
struct Layout {
  std::size_t nameAt = 0;
  std::uint32_t nameUnits = 0;
  unsigned int flags = 0;
  // Where the flags' low unit, the status and the visited byte lie.
  std::size_t flagsAt = 0;
  std::size_t statusAt = 0;
  std::size_t visitedAt = 0;
  bool hasContent = false;
  unsigned char visited = 0;
  // Where the target ends: the unpacked offset of the temporary form, or
  // the stamp of the archive form.
  std::size_t targetEnd = 0;
  // The other fields, for a record read straight from its bytes: the
  // display name's and the short name's units, the 56 fixed bytes, the
  // content item's units and the inode number after them, the archiver id,
  // the target's units.
  std::size_t displayAt = 0;
  std::size_t displayUnits = 0;
  std::size_t shortAt = 0;
  std::size_t shortUnits = 0;
  std::size_t fixedAt = 0;
  std::size_t contentAt = 0;
  std::size_t contentUnits = 0;
  std::size_t archiverAt = 0;
  std::size_t archiverBytes = 0;
  std::size_t targetAt = 0;
  std::size_t targetUnits = 0;
};

bool LayOut(std::string_view record, Layout& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  const std::size_t size = record.size();
  std::size_t at = 0;
  auto count = [&](std::uint32_t& n) {
    if (size - at < 4) return false;
    n = Common::LoadLE32(bytes + at);
    at += 4;
    return true;
  };
  auto skip = [&](unsigned long long n) {
    if (size - at < n) return false;
    at += static_cast<std::size_t>(n);
    return true;
  };
  if (!count(out.nameUnits)) return false;
  out.nameAt = at;
  if (!skip(2ull * out.nameUnits)) return false;
  // The extended value exactly as PrepareBufferWithExtendedAttributes
  // makes it: display name, 0, flags, short name's length, short name, 0.
  std::uint32_t units = 0;
  if (!count(units) || 2ull * units > kMaxRecordBytes || size - at < 2ull * units) return false;
  const unsigned char* value = bytes + at;
  std::size_t zero = 0;
  while (zero < units && Common::LoadLE16(value + 2 * zero) != 0) ++zero;
  if (units - zero < 6) return false;
  out.flagsAt = at + 2 * (zero + 1);
  out.flags = Common::LoadLE16(value + 2 * (zero + 1)) |
              (static_cast<unsigned int>(Common::LoadLE16(value + 2 * (zero + 2))) << 16);
  const unsigned long long shortName = Common::LoadLE16(value + 2 * (zero + 3)) |
                                       (static_cast<unsigned long long>(Common::LoadLE16(value + 2 * (zero + 4))) << 16);
  if (units - zero - 6 != shortName || Common::LoadLE16(value + 2 * (units - 1)) != 0) return false;
  out.displayAt = at;
  out.displayUnits = zero;
  out.shortAt = at + 2 * (zero + 5);
  out.shortUnits = static_cast<std::size_t>(shortName);
  at += 2ull * units;
  // Times, sizes, offsets, type and status, as the item writes them: the
  // offset twice, 4 status bits, 0 reserved.
  if (size - at < 56) return false;
  const unsigned char* fixed = bytes + at;
  if (std::memcmp(fixed + 28, fixed + 40, 8) != 0 || Common::LoadLE32(fixed + 48) > 0xF ||
      Common::LoadLE32(fixed + 52) != 0)
    return false;
  out.fixedAt = at;
  out.statusAt = at + 48;
  at += 56;
  std::uint32_t content = 0;
  if (!count(content)) return false;
  out.contentAt = at;
  out.contentUnits = content;
  if (!skip(2ull * content) || !skip(4)) return false;
  out.hasContent = content != 0;
  std::uint32_t archiver = 0;
  if (!count(archiver)) return false;
  out.archiverAt = at;
  out.archiverBytes = archiver;
  if (!skip(archiver) || size - at < 2 || bytes[at] > 1 || bytes[at + 1] > 1) return false;
  out.visited = bytes[at + 1];
  out.visitedAt = at + 1;
  at += 2;
  std::uint32_t target = 0;
  if (!count(target)) return false;
  out.targetAt = at;
  out.targetUnits = target;
  if (!skip(2ull * target)) return false;
  out.targetEnd = at;
  return true;
}

// A change stamp as a record's tail holds it: its 16 bytes, not all zero.
bool IsStamp(const unsigned char* tail) {
  for (long long i = 0; i < kChangeStampSize; ++i)
    if (tail[i] != 0) return true;
  return false;
}

} }  // namespace header_item_cpp

bool Item::ArchivedTemporaryForm(std::string_view archived, std::string& out, bool presentAsUnchanged) {
  header_item_cpp::Layout layout;
  if (!header_item_cpp::LayOut(archived, layout)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(archived.data());
  const std::size_t end = layout.targetEnd;
  const std::size_t tail = archived.size() - end;
  constexpr std::size_t kStamp = static_cast<std::size_t>(header_item_cpp::kChangeStampSize);
  // What ReadFromStream takes for the stamp: exactly its bytes, or those
  // and the framing zero; the temporary form, 8 bytes longer, must have
  // room for it still. A record without one may carry the framing zero.
  bool stamp = false;
  if (tail == kStamp || (tail == kStamp + 1 && bytes[archived.size() - 1] == 0)) {
    if (!header_item_cpp::IsStamp(bytes + end) || end + 8 + kStamp >= 2ull * kMaxFrameUnits) return false;
    stamp = true;
  } else if (tail > 1 || (tail == 1 && bytes[end] != 0)) {
    return false;
  }
  out.assign(archived.substr(0, end));
  out.append(8, '\0');
  if (stamp) out.append(archived.substr(end, kStamp));
  if (presentAsUnchanged && IsItemPresentInSlice(Common::LoadLE32(bytes + layout.statusAt)))
    Common::StoreLE32(reinterpret_cast<unsigned char*>(out.data()) + layout.statusAt, kStatusUnchanged);
  return true;
}

namespace header_item_cpp { namespace {

Common::WString UnitsAt(const unsigned char* bytes, std::size_t units) {
  Common::WString out(units, 0);
  for (std::size_t i = 0; i < units; ++i) out[i] = Common::LoadLE16(bytes + 2 * i);
  return out;
}

} }  // namespace header_item_cpp

bool Item::ReadTemporaryForm(std::string_view temporary) {
  header_item_cpp::Layout layout;
  if (!header_item_cpp::LayOut(temporary, layout)) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(temporary.data());
  const std::size_t size = temporary.size();
  // The unpacked offset follows the target in this form.
  if (size - layout.targetEnd < 8) return false;
  ItemData& d = *m_data;
  d.modified = true;
  d.name = header_item_cpp::UnitsAt(bytes + layout.nameAt, layout.nameUnits);
  d.displayName = header_item_cpp::UnitsAt(bytes + layout.displayAt, layout.displayUnits);
  d.flags = layout.flags;
  d.shortName = header_item_cpp::UnitsAt(bytes + layout.shortAt, layout.shortUnits);
  const unsigned char* fixed = bytes + layout.fixedAt;
  d.modificationTime = static_cast<long long>(Common::LoadLE64(fixed));
  d.modificationCrc = Common::LoadLE32(fixed + 8);
  d.size = static_cast<long long>(Common::LoadLE64(fixed + 12));
  d.sizeOnDisk = static_cast<long long>(Common::LoadLE64(fixed + 20));
  d.fileType = static_cast<file_type>(Common::LoadLE32(fixed + 36));
  d.offset = static_cast<long long>(Common::LoadLE64(fixed + 40));
  d.status = Common::LoadLE32(fixed + 48) & 0xF;
  d.contentItem = header_item_cpp::UnitsAt(bytes + layout.contentAt, layout.contentUnits);
  d.inodeId = Common::LoadLE32(bytes + layout.contentAt + 2 * layout.contentUnits);
  d.archiverId.assign(temporary.substr(layout.archiverAt, layout.archiverBytes));
  d.deduplicated = bytes[layout.visitedAt - 1] != 0;
  SetVisited(layout.visited != 0);
  d.target = header_item_cpp::UnitsAt(bytes + layout.targetAt, layout.targetUnits);
  d.unpackedOffset = static_cast<long long>(Common::LoadLE64(bytes + layout.targetEnd));
  // The stamp as ReadFromStream takes it: exactly its bytes, or those and
  // the framing zero; any other tail is left alone.
  const std::size_t tail = size - layout.targetEnd - 8;
  const unsigned char* stamp = bytes + layout.targetEnd + 8;
  constexpr std::size_t kStamp = static_cast<std::size_t>(header_item_cpp::kChangeStampSize);
  d.hasChangeStamp = false;
  d.changeTime = 0;
  d.fileNumber = 0;
  if (tail == kStamp || (tail == kStamp + 1 && stamp[kStamp] == 0)) {
    d.changeTime = static_cast<long long>(Common::LoadLE64(stamp));
    d.fileNumber = Common::LoadLE64(stamp + 8);
    d.hasChangeStamp = d.changeTime != 0 || d.fileNumber != 0;
  }
  return true;
}

namespace header_item_cpp { namespace {

// The archive form of a laid-out record of the temporary form: the same
// bytes without the unpacked offset. False for one whose stamp found room
// only in the shorter form, or whose tail is no stamp.
bool ArchiveFormOf(std::string_view temporary, const Layout& layout, std::string& out) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(temporary.data());
  const std::size_t unpacked = layout.targetEnd;
  if (temporary.size() - unpacked < 8) return false;
  const std::size_t tail = temporary.size() - unpacked - 8;
  // The change stamp, when there is one, is what follows; the archive form
  // has it too, as it is 8 bytes shorter. A record without one must not be
  // one whose stamp found no room only in the longer form.
  constexpr std::size_t kStamp = static_cast<std::size_t>(kChangeStampSize);
  if (tail == kStamp) {
    if (!IsStamp(bytes + unpacked + 8)) return false;
  } else if (tail != 0 || unpacked + 8 + kStamp >= 2ull * kMaxFrameUnits) {
    return false;
  }
  out.assign(temporary.substr(0, unpacked));
  out.append(temporary.substr(unpacked + 8));
  return true;
}

bool NamesItself(std::string_view record, const Layout& layout, const Common::WString& name) {
  if (layout.nameUnits != name.size()) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(record.data());
  for (std::size_t i = 0; i < name.size(); ++i)
    if (Common::LoadLE16(bytes + layout.nameAt + 2 * i) != name[i]) return false;
  return true;
}

} }  // namespace header_item_cpp

bool Item::SettledArchiveForm(std::string_view temporary, const Common::WString& name, std::string& out) {
  header_item_cpp::Layout layout;
  if (!header_item_cpp::LayOut(temporary, layout)) return false;
  if ((layout.flags & kFlagBackuped) || layout.hasContent || layout.visited) return false;
  if (!header_item_cpp::NamesItself(temporary, layout, name)) return false;
  return header_item_cpp::ArchiveFormOf(temporary, layout, out);
}

bool Item::SettleRecord(std::string_view temporary, const Common::WString& name, bool visited, std::string& settled,
                        std::string& archived) {
  header_item_cpp::Layout layout;
  if (!header_item_cpp::LayOut(temporary, layout)) return false;
  visited = visited || layout.visited;
  // A visited hard link takes its content item's values.
  if ((visited && layout.hasContent) || !header_item_cpp::NamesItself(temporary, layout, name)) return false;
  // The fields SettleStatus changes, changed in place.
  settled.assign(temporary);
  auto* bytes = reinterpret_cast<unsigned char*>(settled.data());
  Common::StoreLE16(bytes + layout.flagsAt, static_cast<unsigned short>(layout.flags & 0xFFFF & ~kFlagBackuped));
  bytes[layout.visitedAt] = 0;
  if (!visited) {
    const unsigned int status = Common::LoadLE32(bytes + layout.statusAt);
    Common::StoreLE32(bytes + layout.statusAt, status == kStatusRemoved || status == kStatusRemovedEarlier
                                                   ? kStatusRemovedEarlier
                                                   : kStatusRemoved);
  }
  return header_item_cpp::ArchiveFormOf(settled, layout, archived);
}

void Item::SettleStatus(const Item* content) {
  SetBackuped(false);
  if (IsVisited()) {
    SetVisited(false);
    if (HasContentItem() && content) {
      SetOffset(content->GetOffset());
      SetBackupedByBlocks(content->IsBackupedByBlocks());
      SetDeduplicated(content->IsDeduplicated());
      SetStatus(content->GetStatus());
    }
  } else {
    const unsigned int status = GetStatus();
    SetStatus(status == kStatusRemoved || status == kStatusRemovedEarlier ? kStatusRemovedEarlier
                                                                          : kStatusRemoved);
  }
}

Common::Error Item::ReadRecord(i_file& file, unsigned short* buffer, unsigned int& count) {
  count = 0;
  if (!buffer) return Common::Error(COMMON_LOCATION, File::kInvalidUsage, TEXT_FILE_INVALID_USAGE);
  auto failed = [&file](unsigned long long location) {
    return WrapError(location, File::kReadError, TEXT_FILE_READ_ERROR, file.GetError());
  };
  if (file.IsErrorPending()) return failed(COMMON_LOCATION);
  unsigned int n = 0;
  if (!header_item_cpp::ReadNumber(&file, n, 4)) return failed(COMMON_LOCATION);
  if (n > kMaxFrameUnits)
    return DamageIn(COMMON_LOCATION, file, "item tree",
                    DamageReason("a record of %u units, more than the %u allowed", n,
                                 static_cast<unsigned int>(kMaxFrameUnits)));
  // The little-endian units are read into the buffer itself and turned
  // into units where they lie (each unit from its own two bytes): a tree
  // is two records an item, and a copy of each was an allocation apiece.
  auto* raw = reinterpret_cast<unsigned char*>(buffer);
  if (n && !header_item_cpp::ReadRaw(&file, raw, 2ul * n)) return failed(COMMON_LOCATION);
  for (unsigned int i = 0; i < n; ++i) buffer[i] = Common::LoadLE16(raw + 2 * i);
  count = n;
  return Common::Error();
}

}  // namespace Archive::Header
