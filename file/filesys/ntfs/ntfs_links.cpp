// Junctions and the targets of junctions and symbolic links: mount-point
// reparse data written into a new directory and registered in $R, and
// link targets read back from the reparse data of any entry.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_objects.h"
#include "file/filesys/ntfs/ntfs_storages.h"

namespace ntfs {

namespace ntfs_links_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint32_t kTagMountPoint = 0xA0000003;
constexpr std::uint32_t kTagSymbolicLink = 0xA000000C;
constexpr std::uint32_t kSymlinkRelative = 0x1;
constexpr std::size_t kMaxReparseBytes = 16384;
constexpr std::size_t kReparseNamesAt = 16;
constexpr std::size_t kSymlinkNamesAt = 20;
const std::u16string kNtPrefix = u"\\??\\";

bool IsDrive(const std::u16string& text) {
  return text.size() == 2 && text[1] == u':' &&
         ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

void Put16(std::vector<unsigned char>& out, std::size_t at, std::uint16_t value) { Common::StoreLE16(&out[at], value); }

} }  // namespace ntfs_links_cpp

std::vector<unsigned char> MountPointReparseData(const std::u16string& target) {
  const std::u16string substitute = ntfs_links_cpp::kNtPrefix + target;
  const std::size_t total = 2 * (substitute.size() + target.size()) + 20;
  if (total > ntfs_links_cpp::kMaxReparseBytes) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kCreateError);
  std::vector<unsigned char> data(total, 0);
  Common::StoreLE32(data.data(), ntfs_links_cpp::kTagMountPoint);
  ntfs_links_cpp::Put16(data, 4, static_cast<std::uint16_t>(total - 8));
  ntfs_links_cpp::Put16(data, 8, 0);
  ntfs_links_cpp::Put16(data, 10, static_cast<std::uint16_t>(2 * substitute.size()));
  ntfs_links_cpp::Put16(data, 12, static_cast<std::uint16_t>(2 * substitute.size() + 2));
  ntfs_links_cpp::Put16(data, 14, static_cast<std::uint16_t>(2 * target.size()));
  std::size_t at = ntfs_links_cpp::kReparseNamesAt;
  for (char16_t c : substitute) ntfs_links_cpp::Put16(data, (at += 2) - 2, c);
  at += 2;
  for (char16_t c : target) ntfs_links_cpp::Put16(data, (at += 2) - 2, c);
  return data;
}

void NTFSDirectory::CreateSymLink(const ustring& name, const ustring& target) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  const std::u16string text = ToU16(name);
  CheckName(text);
  // Everything that can refuse the link is checked before the directory
  // exists.
  const std::vector<unsigned char> data = MountPointReparseData(ToU16(target));
  ReparsePointStorage* storage = driver->GetReparsePointStorage();
  if (storage == nullptr || !storage->Present()) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kCreateError);
  CreateDir(name);
  try {
    std::unique_ptr<NTFSFileObject> view(OpenAsObject(text, nullptr));
    BaseFileRecordImpl& record = view->Record();
    {
      attribute_t reparse(record.Insert(resizer::kAttrReparsePoint, nullptr, 0, true), attribute_eliminator_t{&record});
      if (!reparse) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kCreateError);
      if (reparse->Write(0, data.size(), data.data()) != data.size()) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
      record.Flush();
    }
    storage->Register(ntfs_links_cpp::kTagMountPoint, ReferenceValue(view->FileReference()));
    const std::uint32_t attributes = view->DOSAttributes() | resizer::kFileAttrReparsePoint;
    const std::uint32_t tag = ntfs_links_cpp::kTagMountPoint;
    NTFSFileObject::std_info_t info;
    info.attributes = &attributes;
    view->SetStdInfo(info, false);
    info.reparseTag = &tag;
    view->SetFileNameInfo(info, false);
  } catch (const Common::Error&) {
    // A junction half made is no junction: the directory goes again (its
    // reparse point leaves $R with it).
    try {
      RemoveDir(name);
    } catch (const Common::Error&) {
    }
    throw;
  }
}

bool NTFSDirectory::GetSymlinkTarget(const IndexIterator& entry, std::u16string& target) {
  auto* driver = static_cast<NTFSDriver*>(Driver());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(entry.Entry().fileRef.recordLow.Get()));
  BaseFileRecordImpl& record = view.Record();
  attribute_t reparse(record.Find(resizer::kAttrReparsePoint, nullptr, 0), attribute_eliminator_t{&record});
  if (!reparse || reparse->Size() > ntfs_links_cpp::kMaxReparseBytes) return false;
  std::vector<unsigned char> value(static_cast<std::size_t>(reparse->Size()));
  if (reparse->Read(0, value.size(), value.data()) != value.size()) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  // A resident value is placed field by field; one in clusters is named by
  // its record.
  const unsigned long long valueByte = record.ResidentValueByte(reparse->Header());
  const auto byteOf = [&](std::size_t at) {
    return valueByte == Common::kNoDamageOffset ? record.RecordByte() : valueByte + at;
  };
  if (value.size() < ntfs_links_cpp::kReparseNamesAt) File::ThrowCorruptedAt(COMMON_LOCATION, "reparse point", File::kSingle, byteOf(0), "%zu bytes", value.size());
  const std::uint32_t tag = Common::LoadLE32(value.data());
  std::size_t base = ntfs_links_cpp::kReparseNamesAt;
  bool relative = false;
  if (tag == ntfs_links_cpp::kTagSymbolicLink) {
    if (value.size() < ntfs_links_cpp::kSymlinkNamesAt) File::ThrowCorruptedAt(COMMON_LOCATION, "reparse point", File::kSingle, byteOf(0), "a symbolic link of %zu bytes", value.size());
    relative = (Common::LoadLE32(&value[16]) & ntfs_links_cpp::kSymlinkRelative) != 0;
    base = ntfs_links_cpp::kSymlinkNamesAt;
  } else if (tag != ntfs_links_cpp::kTagMountPoint) {
    ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kOpenError);
  }
  const std::size_t offset = Common::LoadLE16(&value[8]);
  const std::size_t length = Common::LoadLE16(&value[10]);
  // The substitute name must lie inside the value.
  if (length % 2 != 0 || base + offset + length > value.size()) File::ThrowCorruptedAt(COMMON_LOCATION, "reparse point", File::kSingle, byteOf(8), "a name of %u bytes at %u past its %zu bytes", static_cast<unsigned int>(length), static_cast<unsigned int>(offset), value.size());
  std::u16string name(length / 2, u'\0');
  for (std::size_t i = 0; i < name.size(); ++i)
    name[i] = static_cast<char16_t>(Common::LoadLE16(&value[base + offset + 2 * i]));
  if (relative) {
    target = name;
    return true;
  }
  if (name.compare(0, ntfs_links_cpp::kNtPrefix.size(), ntfs_links_cpp::kNtPrefix) != 0) {
    target.clear();
    ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kOpenError);
  }
  name.erase(0, ntfs_links_cpp::kNtPrefix.size());
  if (ntfs_links_cpp::IsDrive(name)) name += u'\\';
  const std::size_t slash = name.find(u'\\');
  if (!ntfs_links_cpp::IsDrive(name.substr(0, slash))) name.insert(0, u"\\\\?\\");
  target = name;
  return true;
}

}  // namespace ntfs

namespace ntfs {

namespace ntfs_links_cpp { namespace {

// At most eight characters, then optionally a dot and at most three; no
// lower case, none of the characters DOS names exclude.
bool IsDosName(const std::u16string& name) {
  static const std::u16string kExcluded = u"\"*+,/:;<=>?[\\]| .";
  const std::size_t dot = name.find(u'.');
  const std::u16string base = name.substr(0, dot);
  const std::u16string extension = dot == std::u16string::npos ? std::u16string() : name.substr(dot + 1);
  if (base.empty() || base.size() > 8 || extension.size() > 3) return false;
  if (dot != std::u16string::npos && extension.empty()) return false;
  for (const std::u16string* part : {&base, &extension}) {
    for (char16_t c : *part) {
      if (c < 0x20 || c >= 0x7F || (c >= u'a' && c <= u'z') || kExcluded.find(c) != std::u16string::npos)
        return false;
    }
  }
  return true;
}

} }  // namespace ntfs_links_cpp

void NTFSDirectory::SetShortName(const ustring& name, const unsigned short* shortName) {
  const std::u16string dos = shortName == nullptr ? std::u16string() : ToU16(ustring(shortName));
  // Lengths first (the value keeps its length in one byte), then the DOS
  // rules; nothing has changed yet.
  CheckName(dos);
  if (!ntfs_links_cpp::IsDosName(dos)) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kRenameError);
  try {
    FindFile(dos);
    ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kRenameError);
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kNotFound) throw;
  }
  auto found = FindFile(ToU16(name));
  const resizer::NTFSFileReference reference = found->Entry().fileRef;
  const std::vector<unsigned char> longKey(found->Key(), found->Key() + found->KeyLength());
  found.reset();
  if (longKey.size() < resizer::kFileNameHeaderSize) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "a long name key of %zu bytes", longKey.size());
  const auto& longName = *reinterpret_cast<const resizer::NTFSFileName*>(longKey.data());
  const std::u16string longText = NameOf(longName);

  auto* driver = static_cast<NTFSDriver*>(Driver());
  NTFSFileObject view(*driver, static_cast<std::uint64_t>(reference.recordLow.Get()));
  BaseFileRecordImpl& record = view.Record();
  const std::uint64_t self = ReferenceValue(FileReference());
  bool win32Here = false;
  std::vector<unsigned char> longValue;
  std::vector<unsigned char> oldDos;
  auto hold = [&record](Attribute* a) { return attribute_t(a, attribute_eliminator_t{&record}); };
  for (attribute_t a = hold(record.Find(resizer::kAttrFileName, nullptr, 0));
       a && a->Header()->attrType.Get() == resizer::kAttrFileName; a = hold(record.Next(a.get()))) {
    const std::uint64_t size = a->Size();
    if (size < resizer::kFileNameHeaderSize || size > resizer::kFileNameHeaderSize + 2 * kMaxNameUnits)
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", record.RecordNumber(), record.RecordByte(), "a file name of %llu bytes", static_cast<unsigned long long>(size));
    std::vector<unsigned char> value(static_cast<std::size_t>(size));
    if (a->Read(0, size, value.data()) != size) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
    const auto& fn = *reinterpret_cast<const resizer::NTFSFileName*>(value.data());
    if (resizer::kFileNameHeaderSize + 2u * fn.nameLength > size) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->Reference().recordLow.Get(), m_record->RecordByte(), "a file name longer than its value");
    if (ReferenceValue(fn.parent) != self) continue;
    if ((fn.nameSpace & 1) != 0) {
      if (longName.nameSpace == resizer::kNamespacePosix) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kRenameError);
      win32Here = true;
    }
    if (fn.nameSpace == resizer::kNamespaceDos) {
      oldDos = value;
    } else if (longName.nameSpace != resizer::kNamespaceWin32 && NameOf(fn) == longText) {
      longValue = value;
    }
  }

  std::vector<unsigned char> value = FileNameValue(FileReference(), dos, resizer::kNamespaceDos);
  std::memcpy(value.data() + 8, longKey.data() + 8, 0x40 - 8);
  if (!win32Here && longValue.empty()) value[0x41] = resizer::kNamespaceWin32AndDos;
  const auto* key = reinterpret_cast<const resizer::NTFSFileName*>(value.data());
  const auto size = static_cast<std::uint16_t>(value.size());
  CreateLink(reference, key, size);
  try {
    record.CreateLink(key, size);
    record.Flush();
  } catch (const Common::Error&) {
    DeleteLink(key);
    throw;
  }
  if (!longValue.empty()) {
    // The long name becomes the Win32 partner of the new DOS name.
    for (attribute_t a = hold(record.Find(resizer::kAttrFileName, nullptr, 0));
         a && a->Header()->attrType.Get() == resizer::kAttrFileName; a = hold(record.Next(a.get()))) {
      std::vector<unsigned char> current(static_cast<std::size_t>(a->Size()));
      if (current.size() != longValue.size() || a->Read(0, current.size(), current.data()) != current.size() ||
          current != longValue)
        continue;
      current[0x41] = resizer::kNamespaceWin32;
      if (a->Write(0, current.size(), current.data()) != current.size()) ntfs_links_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
      record.Flush();
      UpdateEntry(reinterpret_cast<const resizer::NTFSFileName*>(current.data()));
      break;
    }
  }
  if (!oldDos.empty()) {
    for (attribute_t a = hold(record.Find(resizer::kAttrFileName, nullptr, 0));
         a && a->Header()->attrType.Get() == resizer::kAttrFileName; a = hold(record.Next(a.get()))) {
      std::vector<unsigned char> current(static_cast<std::size_t>(a->Size()));
      if (current.size() != oldDos.size() || a->Read(0, current.size(), current.data()) != current.size() ||
          current != oldDos)
        continue;
      record.DeleteLink(a);
      record.Flush();
      DeleteLink(reinterpret_cast<const resizer::NTFSFileName*>(oldDos.data()));
      break;
    }
  }
}

}  // namespace ntfs
