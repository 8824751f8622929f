// NTFSFileObject: the view of one record, its standard information, its
// names with their index entries and its security descriptor; the
// creation of records under a name and the deletion of unnamed ones.

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/time.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "file/filesys/ntfs/ntfs_storages.h"

namespace ntfs {

namespace ntfs_file_object_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

// Times and attributes of the standard information.
constexpr std::uint32_t kSiCreation = 0x00;
constexpr std::uint32_t kSiModification = 0x08;
constexpr std::uint32_t kSiChange = 0x10;
constexpr std::uint32_t kSiAccess = 0x18;
constexpr std::uint32_t kSiAttributes = 0x20;

// The same fields of a $FILE_NAME value.
constexpr std::uint32_t kFnCreation = 0x08;
constexpr std::uint32_t kFnModification = 0x10;
constexpr std::uint32_t kFnChange = 0x18;
constexpr std::uint32_t kFnAccess = 0x20;
constexpr std::uint32_t kFnAllocated = 0x28;
constexpr std::uint32_t kFnDataSize = 0x30;
constexpr std::uint32_t kFnAttributes = 0x38;
constexpr std::uint32_t kFnReparseTag = 0x3C;

bool Store64(unsigned char* at, const std::uint64_t* value) {
  if (value == nullptr || Common::LoadLE64(at) == *value) return false;
  Common::StoreLE64(at, *value);
  return true;
}

bool Store32(unsigned char* at, const std::uint32_t* value) {
  if (value == nullptr || Common::LoadLE32(at) == *value) return false;
  Common::StoreLE32(at, *value);
  return true;
}

// The attribute word rule: with masking only the settable bits change.
bool StoreAttributes(unsigned char* at, const std::uint32_t* value, bool masking) {
  if (value == nullptr) return false;
  const std::uint32_t stored = Common::LoadLE32(at);
  if (*value == stored) return false;
  const std::uint32_t word =
      masking ? (*value & kSettableAttributes) | (stored & ~kSettableAttributes) : *value;
  if (word == stored) return false;
  Common::StoreLE32(at, word);
  return true;
}

struct AttributeCloser {
  BaseFileRecordImpl& record;
  attribute_t Hold(Attribute* attribute) const { return attribute_t(attribute, attribute_eliminator_t{&record}); }
};

} }  // namespace ntfs_file_object_cpp

const unsigned char kDefaultSecurityDescriptor[100] = {
    // revision 1, control 0x8004: self-relative, DACL present
    0x01, 0x00, 0x04, 0x80,
    // owner 0x14, group 0x24, no SACL, DACL 0x30
    0x14, 0x00, 0x00, 0x00, 0x24, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x30, 0x00, 0x00, 0x00,
    // owner S-1-5-32-544
    0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00, 0x00, 0x00, 0x20, 0x02, 0x00, 0x00,
    // group S-1-5-18
    0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00, 0x00, 0x00,
    // ACL: revision 2, size 0x34, 2 entries
    0x02, 0x00, 0x34, 0x00, 0x02, 0x00, 0x00, 0x00,
    // allowed, size 0x14, mask 0x001F01FF, S-1-5-18
    0x00, 0x00, 0x14, 0x00, 0xFF, 0x01, 0x1F, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x12, 0x00,
    0x00, 0x00,
    // allowed, size 0x18, mask 0x001F01FF, S-1-5-32-544
    0x00, 0x00, 0x18, 0x00, 0xFF, 0x01, 0x1F, 0x00, 0x01, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x20, 0x00,
    0x00, 0x00, 0x20, 0x02, 0x00, 0x00};

std::uint64_t NtfsNow() { return resizer::NTFSTimeFromMilliseconds(CurrentTime()); }

std::uint64_t ReferenceValue(const resizer::NTFSFileReference& reference) {
  return static_cast<std::uint64_t>(reference.recordLow.Get()) |
         static_cast<std::uint64_t>(reference.recordHigh.Get()) << 32 |
         static_cast<std::uint64_t>(reference.sequence.Get()) << 48;
}

resizer::NTFSFileReference ReferenceFrom(std::uint64_t value) {
  resizer::NTFSFileReference reference{};
  reference.recordLow.Set(static_cast<std::uint32_t>(value));
  reference.recordHigh.Set(static_cast<std::uint16_t>(value >> 32));
  reference.sequence.Set(static_cast<std::uint16_t>(value >> 48));
  return reference;
}

void CheckName(const std::u16string& name) {
  if (name.empty() || name.size() > kMaxNameUnits) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kCreateError);
}

std::vector<unsigned char> FileNameValue(const resizer::NTFSFileReference& parent, const std::u16string& name,
                                         unsigned char nameSpace) {
  CheckName(name);
  std::vector<unsigned char> value(resizer::kFileNameHeaderSize + 2 * name.size(), 0);
  std::memcpy(value.data(), &parent, sizeof parent);
  value[0x40] = static_cast<unsigned char>(name.size());
  value[0x41] = nameSpace;
  for (std::size_t i = 0; i < name.size(); ++i)
    Common::StoreLE16(value.data() + resizer::kFileNameHeaderSize + 2 * i, name[i]);
  return value;
}

std::u16string NameOf(const resizer::NTFSFileName& key) {
  const auto* units = reinterpret_cast<const unsigned char*>(&key) + resizer::kFileNameHeaderSize;
  std::u16string name(key.nameLength, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(Common::LoadLE16(units + 2 * i));
  return name;
}

std::u16string ToU16(const FileSystemDriver::ustring& name) { return std::u16string(name.begin(), name.end()); }

FileSystemDriver::ustring ToUstring(const std::u16string& name) {
  return FileSystemDriver::ustring(name.begin(), name.end());
}

// --- construction ---

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, const BaseFileRecord& record)
    : m_ntfs(&driver),
      m_record(&driver.GetFileRecordsManager().Open(record.Reference().recordLow.Get()),
               file_record_eliminator_t{&driver}) {}

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, std::uint64_t record)
    : m_ntfs(&driver), m_record(&driver.GetFileRecordsManager().Open(record), file_record_eliminator_t{&driver}) {}

NTFSFileObject::NTFSFileObject(const NTFSFileObject& other)
    : m_ntfs(other.m_ntfs),
      m_record(&other.m_ntfs->GetFileRecordsManager().Open(other.FileReference().recordLow.Get()),
               file_record_eliminator_t{other.m_ntfs}),
      m_timeStamping(other.m_timeStamping) {}

NTFSFileObject::NTFSFileObject(NTFSDriver& driver, NTFSDirectory& parent, const std::u16string& name,
                               bool directory)
    : m_ntfs(&driver), m_record(nullptr, file_record_eliminator_t{&driver}) {
  // Refused before anything is written.
  CheckName(name);
  resizer::NTFSFileReference reference{};
  m_record.reset(&driver.GetFileRecordsManager().Create(reference));
  bool linked = false;
  try {
    BaseFileRecordImpl& record = *m_record;
    ntfs_file_object_cpp::AttributeCloser closer{record};
    const std::uint64_t now = NtfsNow();
    const std::uint32_t attributes = directory ? resizer::kFileAttrDirectory : 0;
    {
      attribute_t info = closer.Hold(record.Insert(resizer::kAttrStandardInformation, nullptr, 0, true));
      if (!info) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
      unsigned char value[kStdInfoLong] = {};
      for (std::uint32_t at : {ntfs_file_object_cpp::kSiCreation, ntfs_file_object_cpp::kSiModification, ntfs_file_object_cpp::kSiChange, ntfs_file_object_cpp::kSiAccess}) Common::StoreLE64(value + at, now);
      Common::StoreLE32(value + ntfs_file_object_cpp::kSiAttributes, attributes);
      std::uint32_t security = 0;
      try {
        security = parent.SecurityDescriptorId();
      } catch (const Common::Error&) {
        security = 0;
      }
      Common::StoreLE32(value + kStdInfoSecurityId, security);
      const std::uint32_t length = driver.Version() > 0x02FF ? kStdInfoLong : kStdInfoShort;
      if (info->Write(0, length, value) != length) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    }
    std::vector<unsigned char> fn = FileNameValue(parent.FileReference(), name, resizer::kNamespacePosix);
    for (std::uint32_t at : {ntfs_file_object_cpp::kFnCreation, ntfs_file_object_cpp::kFnModification, ntfs_file_object_cpp::kFnChange, ntfs_file_object_cpp::kFnAccess}) Common::StoreLE64(fn.data() + at, now);
    Common::StoreLE32(fn.data() + ntfs_file_object_cpp::kFnAttributes, attributes);
    const auto* key = reinterpret_cast<const resizer::NTFSFileName*>(fn.data());
    const auto size = static_cast<std::uint16_t>(fn.size());
    parent.CreateLink(record.Reference(), key, size);
    linked = true;
    try {
      record.CreateLink(key, size);
    } catch (const Common::Error&) {
      parent.DeleteLink(key);
      linked = false;
      throw;
    }
    record.Flush();
  } catch (...) {
    // A record that holds no name is nobody's: it goes, and the caller
    // sees the error that stopped the creation.
    if (!linked) {
      try {
        DeleteRecord(driver, *m_record);
      } catch (const Common::Error&) {
      }
    }
    m_record.reset();
    throw;
  }
}

NTFSFileObject::~NTFSFileObject() = default;

// --- reading ---

attribute_t NTFSFileObject::StandardInformation() {
  attribute_t info(m_record->Find(resizer::kAttrStandardInformation, nullptr, 0),
                   attribute_eliminator_t{m_record.get()});
  if (!info) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "no $STANDARD_INFORMATION");
  return info;
}

std::uint32_t NTFSFileObject::DOSAttributes() {
  attribute_t info = StandardInformation();
  unsigned char value[kStdInfoShort];
  if (info->Read(0, sizeof value, value) < sizeof value) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "$STANDARD_INFORMATION cut short");
  return Common::LoadLE32(value + ntfs_file_object_cpp::kSiAttributes);
}

bool NTFSFileObject::IsEncrypted() {
  static const char16_t kEfs[] = u"$EFS";
  attribute_t efs(m_record->Find(resizer::kAttrLoggedUtilityStream, kEfs, 4), attribute_eliminator_t{m_record.get()});
  return efs != nullptr;
}

std::uint32_t NTFSFileObject::SecurityDescriptorId() {
  attribute_t info = StandardInformation();
  if (info->Size() < kStdInfoLong) return 0;
  unsigned char value[kStdInfoLong];
  if (info->Read(0, sizeof value, value) < sizeof value) return 0;
  return Common::LoadLE32(value + kStdInfoSecurityId);
}

std::uint32_t NTFSFileObject::SecurityDescriptor(void*& out) {
  out = nullptr;
  const std::uint32_t id = SecurityDescriptorId();
  if (id != 0) {
    std::vector<unsigned char> bytes = m_ntfs->GetSecureStorage().ReadSecurityDescriptor(id);
    auto* copy = new unsigned char[std::max<std::size_t>(bytes.size(), 1)];
    if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
    out = copy;
    return static_cast<std::uint32_t>(bytes.size());
  }
  attribute_t own(m_record->Find(resizer::kAttrSecurityDescriptor, nullptr, 0), attribute_eliminator_t{m_record.get()});
  if (own) {
    const std::uint64_t size = own->Size();
    // A descriptor's offsets are 32-bit; a larger value is damage.
    if (size > 0xFFFFFFFFull) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "a security descriptor of %llu bytes", static_cast<unsigned long long>(size));
    std::unique_ptr<unsigned char[]> copy(new unsigned char[std::max<std::uint64_t>(size, 1)]);
    if (size != 0 && own->Read(0, size, copy.get()) != size) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
    out = copy.release();
    return static_cast<std::uint32_t>(size);
  }
  auto* copy = new unsigned char[sizeof kDefaultSecurityDescriptor];
  std::memcpy(copy, kDefaultSecurityDescriptor, sizeof kDefaultSecurityDescriptor);
  out = copy;
  return sizeof kDefaultSecurityDescriptor;
}

// --- writing ---

void NTFSFileObject::SetSecurityDescriptor(const void* data, std::uint32_t size) {
  BaseFileRecordImpl& record = *m_record;
  ntfs_file_object_cpp::AttributeCloser closer{record};
  attribute_t own = closer.Hold(record.Find(resizer::kAttrSecurityDescriptor, nullptr, 0));
  if (!own && m_ntfs->Version() == 0x0102)
    own = closer.Hold(record.Insert(resizer::kAttrSecurityDescriptor, nullptr, 0, true));
  if (own) {
    if (size != 0 && own->Write(0, size, data) != size) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    own->SetSize(size, true);
    record.Flush();
    return;
  }
  unsigned char value[kStdInfoLong] = {};
  attribute_t info = StandardInformation();
  const std::uint64_t had = std::min<std::uint64_t>(info->Size(), kStdInfoLong);
  if (info->Read(0, had, value) != had) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  const std::uint32_t id =
      m_ntfs->GetSecureStorage().WriteSecurityDescriptor(static_cast<const unsigned char*>(data), size);
  Common::StoreLE32(value + kStdInfoSecurityId, id);
  if (info->Write(0, kStdInfoLong, value) != kStdInfoLong) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  record.Flush();
}

void NTFSFileObject::SetStdInfo(const std_info_t& info, bool masking) {
  attribute_t si = StandardInformation();
  unsigned char value[kStdInfoShort];
  if (si->Read(0, sizeof value, value) < sizeof value) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  bool changed = false;
  if (m_timeStamping) {
    changed |= ntfs_file_object_cpp::Store64(value + ntfs_file_object_cpp::kSiCreation, info.creation);
    changed |= ntfs_file_object_cpp::Store64(value + ntfs_file_object_cpp::kSiModification, info.modification);
    changed |= ntfs_file_object_cpp::Store64(value + ntfs_file_object_cpp::kSiChange, info.modification);
    changed |= ntfs_file_object_cpp::Store64(value + ntfs_file_object_cpp::kSiAccess, info.access);
  }
  changed |= ntfs_file_object_cpp::StoreAttributes(value + ntfs_file_object_cpp::kSiAttributes, info.attributes, masking);
  if (!changed) return;
  if (si->Write(0, sizeof value, value) < sizeof value) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
}

void NTFSFileObject::SetFileNameInfo(Attribute& name, const filename_info_t& info, bool masking) {
  const std::uint64_t size = name.Size();
  if (size < resizer::kFileNameHeaderSize || size > resizer::kFileNameHeaderSize + 2 * kMaxNameUnits)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "a file name of %llu bytes", static_cast<unsigned long long>(size));
  std::vector<unsigned char> value(static_cast<std::size_t>(size));
  if (name.Read(0, size, value.data()) != size) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  if (resizer::kFileNameHeaderSize + 2u * value[0x40] > size) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "a file name longer than its value");
  resizer::NTFSFileReference parentRef{};
  std::memcpy(&parentRef, value.data(), sizeof parentRef);
  auto* parent = static_cast<NTFSDirectory*>(m_ntfs->GetDirectoryObject(NTFSDirectory::GetDirId(parentRef)));
  bool changed = false;
  if (m_timeStamping) {
    changed |= ntfs_file_object_cpp::Store64(value.data() + ntfs_file_object_cpp::kFnCreation, info.creation);
    changed |= ntfs_file_object_cpp::Store64(value.data() + ntfs_file_object_cpp::kFnModification, info.modification);
    changed |= ntfs_file_object_cpp::Store64(value.data() + ntfs_file_object_cpp::kFnChange, info.modification);
    changed |= ntfs_file_object_cpp::Store64(value.data() + ntfs_file_object_cpp::kFnAccess, info.access);
  }
  changed |= ntfs_file_object_cpp::StoreAttributes(value.data() + ntfs_file_object_cpp::kFnAttributes, info.attributes, masking);
  changed |= ntfs_file_object_cpp::Store64(value.data() + ntfs_file_object_cpp::kFnDataSize, info.dataSize);
  changed |= ntfs_file_object_cpp::Store64(value.data() + ntfs_file_object_cpp::kFnAllocated, info.allocatedSize);
  changed |= ntfs_file_object_cpp::Store32(value.data() + ntfs_file_object_cpp::kFnReparseTag, info.reparseTag);
  if (changed) {
    if (name.Write(0, size, value.data()) != size) ntfs_file_object_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    m_record->Flush();
  }
  parent->UpdateEntry(reinterpret_cast<const resizer::NTFSFileName*>(value.data()));
}

void NTFSFileObject::SetFileNameInfo(const filename_info_t& info, bool masking) {
  BaseFileRecordImpl& record = *m_record;
  ntfs_file_object_cpp::AttributeCloser closer{record};
  attribute_t name = closer.Hold(record.Find(resizer::kAttrFileName, nullptr, 0));
  if (!name) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.Reference().recordLow.Get(), record.RecordByte(), "no $FILE_NAME");
  while (name && name->Header()->attrType.Get() == resizer::kAttrFileName) {
    try {
      SetFileNameInfo(*name, info, masking);
    } catch (const Common::Error&) {
      // One name that cannot be brought up to date does not stop the rest.
    }
    name = closer.Hold(record.Next(name.get()));
  }
}

void NTFSFileObject::SetTime(std::uint64_t modification, std::uint64_t creation, std::uint64_t access) {
  m_timeStamping = true;
  std_info_t info;
  info.modification = &modification;
  info.creation = &creation;
  info.access = &access;
  try {
    SetStdInfo(info, true);
    SetFileNameInfo(info, true);
  } catch (...) {
    m_timeStamping = false;
    throw;
  }
  m_timeStamping = false;
}

void NTFSFileObject::SetDOSAttributes(std::uint32_t attributes) {
  std_info_t info;
  const std::uint64_t now = NtfsNow();
  if (m_timeStamping) {
    info.modification = &now;
    info.access = &now;
  }
  info.attributes = &attributes;
  SetStdInfo(info, true);
  SetFileNameInfo(info, true);
}

// --- deletion ---

void PrepareRecordDeletion(NTFSDriver& driver, BaseFileRecordImpl& record) {
  ntfs_file_object_cpp::AttributeCloser closer{record};
  const resizer::NTFSFileReference reference = record.Reference();
  if (attribute_t reparse = closer.Hold(record.Find(resizer::kAttrReparsePoint, nullptr, 0))) {
    unsigned char tag[4];
    if (reparse->Size() >= 4 && reparse->Read(0, 4, tag) == 4) {
      if (ReparsePointStorage* storage = driver.GetReparsePointStorage();
          storage != nullptr && storage->Present())
        storage->Unregister(Common::LoadLE32(tag), ReferenceValue(reference));
    }
  }
  if (attribute_t objectId = closer.Hold(record.Find(resizer::kAttrObjectId, nullptr, 0))) {
    NTFSObjectID id{};
    if (objectId->Size() >= sizeof id && objectId->Read(0, sizeof id, &id) == sizeof id) {
      if (ObjIdStorage* storage = driver.GetObjIdStorage(); storage != nullptr && storage->Present())
        storage->RemoveObjId(id);
    }
  }
}

void DeleteRecord(NTFSDriver& driver, BaseFileRecordImpl& record) {
  // Every extent's clusters, then the extension records the list names,
  // then the base record (at its last close).
  std::vector<std::uint64_t> extensions;
  if (const attribute_list_t* list = record.GetAttributeList()) {
    for (auto entry = list->begin(); entry != list->end(); ++entry) {
      const std::uint32_t n = entry->reference.recordLow.Get();
      if (n != record.RecordNumber() && std::find(extensions.begin(), extensions.end(), n) == extensions.end())
        extensions.push_back(n);
    }
  }
  ntfs_file_object_cpp::AttributeCloser closer{record};
  for (attribute_t a = closer.Hold(record.Next(nullptr)); a; a = closer.Hold(record.Next(a.get()))) {
    const resizer::NTFSAttrHeader* header = a->Header();
    if (header->nonResident != 0) NonresAttribute::FreeClusters(driver, *header);
  }
  // The list names no entry for itself, so the walk above never meets it;
  // one that went non-resident (a file of many names or fragments) holds
  // clusters of its own.
  if (resizer::NTFSAttrHeader* list = BaseFileRecordImpl::Find(record.Record(), record.RecordSize(),
                                                               resizer::kAttrAttributeList, nullptr, 0, 0, nullptr,
                                                               record.RecordByte());
      list != nullptr && list->nonResident != 0)
    NonresAttribute::FreeClusters(driver, *list);
  Mft& mft = driver.GetMft();
  for (std::uint64_t n : extensions) {
    resizer::NTFSFileReference ext{};
    ext.recordLow.Set(static_cast<std::uint32_t>(n));
    mft.Delete(ext);
  }
  mft.Delete(record.Reference());
}

}  // namespace ntfs
