#include "grub_parser/uefi/bootvars/boot_entries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "common/endian.h"
#include "common/latin_text.h"
#include "common/numbers.h"
#include "common/text_table.h"
#include "fdisk/ver2c/ps_driver.h"

namespace Uefi {

namespace boot_entries_cpp { namespace {

Common::Error NotFound(unsigned long long location) {
  return Common::Error(location, kUefiVariableAbsent, TEXT_UEFI_BOOT_ENTRY_NOT_FOUND);
}

// The first 16-bit number of a BootNext or BootCurrent value.
Common::Error ReadNumber(const std::shared_ptr<Variable>& variable, BootEntryPtr& out) {
  void* bytes = nullptr;
  unsigned long size = 0;
  if (Common::Error e = variable->Get(bytes, size); e.Failed()) return e;
  if (size < 2) return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_SHORT_BOOT_NUMBER);
  return BootEntry::Obtain(Common::LoadLE16(static_cast<const unsigned char*>(bytes)), out);
}

// A LoadOptionsImpl with the content of `options`; the nodes of another
// LoadOptionsImpl are shared, any other implementation is rebuilt from
// what its getters answer.
std::shared_ptr<LoadOptionsImpl> CopyOf(const LoadOptionsPtr& options) {
  if (const auto* impl = dynamic_cast<const LoadOptionsImpl*>(options.get()))
    return std::make_shared<LoadOptionsImpl>(*impl);
  auto copy = std::make_shared<LoadOptionsImpl>();
  if (!options) return copy;
  Common::WString text;
  if (options->GetDescription(text).IsSuccess()) (void)copy->SetDescription(text);
  if (options->GetPath(text).IsSuccess()) (void)copy->SetPath(text);
  LoadOptionsPtr templ = options;
  (void)copy->FixHardDriveDevicePathFromTemplate(templ);
  return copy;
}

} }  // namespace boot_entries_cpp

Common::WString BootEntryName(unsigned short id, bool upperCase) {
  unsigned short digits[8] = {};
  HexNumberToText(digits, id, static_cast<unsigned char>(kNumberHexSuffix | kNumberTerminate));
  Common::WString name = Common::LatinToWString("Boot");
  // "0", four digits, "h": the digits are units 1 to 4.
  for (int i = 1; i <= 4; ++i) {
    unsigned short unit = digits[i];
    if (!upperCase && unit >= 'A' && unit <= 'F') unit = static_cast<unsigned short>(unit - 'A' + 'a');
    name.push_back(unit);
  }
  return name;
}

// ---- BootEntry

Common::Error BootEntry::Obtain(unsigned short id, BootEntryPtr& out) {
  out = std::make_shared<BootEntryImpl>(id);
  return Common::Error::Success();
}

BootEntryImpl::BootEntryImpl(unsigned short id) : m_options(std::make_shared<LoadOptionsImpl>()), m_id(id) {}

Common::Error BootEntryImpl::Obtain() {
  void* bytes = nullptr;
  unsigned long size = 0;
  bool read = false;
  if (!m_variable) {
    m_variable = Variable::Construct(GlobalVariableGuid(), BootEntryName(m_id), false, kBootVariableAttributes);
    Common::Error e = m_variable->Get(bytes, size);
    const Common::WString lower = BootEntryName(m_id, false);
    if (e.GetCode() == kUefiVariableAbsent && lower != m_variable->GetName()) {
      // Some firmware stores the digits in lower case.
      m_variable = Variable::Construct(GlobalVariableGuid(), lower, false, kBootVariableAttributes);
      e = m_variable->Get(bytes, size);
    }
    if (e.Failed()) return e;
    read = true;
  }
  const auto* impl = dynamic_cast<const LoadOptionsImpl*>(m_options.get());
  if (!m_parsed && (!m_options || (impl && impl->IsEmpty()))) {
    if (!read) {
      if (Common::Error e = m_variable->Get(bytes, size); e.Failed()) return e;
    }
    auto parsed = std::make_shared<LoadOptionsImpl>();
    Parser parser(bytes, static_cast<int>(size));
    if (Common::Error e = parsed->Fill(parser); e.Failed()) return e;
    m_options = parsed;
    m_optionsSet = false;
    m_parsed = true;
    m_additional.insert(m_additional.end(), parser.Position(), parser.Position() + parser.Left());
  }
  return Common::Error::Success();
}

bool BootEntryImpl::VariableAbsent() { return m_variable && !m_variable->IsExist(); }

Common::Error BootEntryImpl::InitForWrite() {
  Common::Error e = Obtain();
  if (e.Failed() && VariableAbsent()) return Common::Error::Success();
  return e;
}

bool BootEntryImpl::IsExist() {
  (void)Obtain();
  return m_variable && m_variable->IsExist();
}

Common::Error BootEntryImpl::GetAdditionalInfo(Bytes& out) {
  if (Common::Error e = InitForRead(); e.Failed()) return e;
  out = m_additional;
  return Common::Error::Success();
}

Common::Error BootEntryImpl::SetAdditionalInfo(const Bytes& bytes) {
  if (Common::Error e = InitForWrite(); e.Failed()) return e;
  m_additional = bytes;
  return Common::Error::Success();
}

Common::Error BootEntryImpl::GetLoadOptions(LoadOptionsPtr& out) {
  Common::Error e = InitForRead();
  if (e.Failed()) {
    if (!VariableAbsent()) return e;
    // A new entry: what was set in memory is what it holds.
    if (!m_optionsSet) m_options = std::make_shared<LoadOptionsImpl>();
  }
  out = m_options;
  return Common::Error::Success();
}

void BootEntryImpl::KeepCopyOf(const LoadOptionsPtr& options) {
  m_options = boot_entries_cpp::CopyOf(options);
  m_optionsSet = true;
}

Common::Error BootEntryImpl::SetLoadOptions(const LoadOptionsPtr& options) {
  if (Common::Error e = InitForWrite(); e.Failed()) return e;
  KeepCopyOf(options);
  return Common::Error::Success();
}

Common::Error BootEntryImpl::Remove() {
  if (Common::Error e = Obtain(); e.Failed()) return e;
  return m_variable->Clear();
}

Common::Error BootEntryImpl::Commit() {
  Common::Error e = Obtain();
  const bool absent = VariableAbsent();
  if (e.Failed() && !absent) return e;
  std::shared_ptr<LoadOptionsImpl> impl = std::dynamic_pointer_cast<LoadOptionsImpl>(m_options);
  if (!impl) impl = boot_entries_cpp::CopyOf(m_options);
  if (Common::Error v = impl->Verify(); v.Failed())
    return Common::Error(COMMON_LOCATION, kUefiBadLoadOption, TEXT_UEFI_INVALID_LOAD_OPTION).AddSuberror(v);
  if (!m_variable || absent)
    m_variable = Variable::Construct(GlobalVariableGuid(), BootEntryName(m_id), false, kBootVariableAttributes);
  Constructor out;
  if (Common::Error w = impl->ToArray(out); w.Failed()) return w;
  out.Add(m_additional.data(), m_additional.size());
  return m_variable->Set(out.Data().data(), out.Size());
}

Common::Error BootEntryImpl::CloneData(const BootEntryPtr& target) {
  auto* other = dynamic_cast<BootEntryImpl*>(target.get());
  if (!other || InitForRead().Failed() || other->InitForWrite().Failed())
    return Common::Error(COMMON_LOCATION, kUefiCannotClone, TEXT_UEFI_CANNOT_CLONE_ENTRY);
  other->KeepCopyOf(m_options);
  other->m_additional = m_additional;
  return Common::Error::Success();
}

// ---- enumerators

namespace boot_entries_cpp { namespace {

Common::Error FirstFreeNumber(const std::set<unsigned short>& used, BootEntryPtr& out) {
  unsigned int number = 0;
  while (number <= 0xFFFF && used.count(static_cast<unsigned short>(number))) ++number;
  if (number > 0xFFFF)
    return Common::Error(COMMON_LOCATION, kUefiCannotChooseNumber, TEXT_UEFI_CANNOT_LIST_ENTRIES);
  return BootEntry::Obtain(static_cast<unsigned short>(number), out);
}

// The number of a store file "Boot####-<guid>": the four characters after
// "Boot", hexadecimal, blanks allowed after the digits.
bool EntryNumberOf(const char* fileName, unsigned short& number) {
  if (std::strncmp(fileName, "Boot", 4) != 0) return false;
  char digits[5] = {};
  for (int i = 0; i < 4 && fileName[4 + i]; ++i) digits[i] = fileName[4 + i];
  unsigned long long value = 0;
  if (!TextToNumber(value, digits, 16) || value > 0xFFFF) return false;
  number = static_cast<unsigned short>(value);
  return true;
}

class DirCloser {
 public:
  explicit DirCloser(DIR* dir) : m_dir(dir) {}
  ~DirCloser() { ::closedir(m_dir); }
  DirCloser(const DirCloser&) = delete;
  DirCloser& operator=(const DirCloser&) = delete;

 private:
  DIR* m_dir;
};

} }  // namespace boot_entries_cpp

Common::Error BootEntriesEnumerator::Obtain(std::shared_ptr<BootEntriesEnumerator>& out) {
  auto made = std::make_shared<BootEntriesEnumeratorLinux>();
  out = made;
  return made->Obtain();
}

Common::Error BootEntriesEnumeratorImpl::CreateNew(BootEntryPtr& out) {
  if (Common::Error e = Obtain(); e.Failed())
    return Common::Error(COMMON_LOCATION, kUefiCannotChooseNumber, TEXT_UEFI_CANNOT_LIST_ENTRIES).AddSuberror(e);
  std::set<unsigned short> used;
  for (const BootEntryPtr& entry : m_entries) used.insert(entry->GetId());
  return boot_entries_cpp::FirstFreeNumber(used, out);
}

Common::Error BootEntriesEnumeratorLinux::Obtain() const {
  if (!IsUefiEnabled())
    return Common::Error(COMMON_LOCATION, kUefiNoVariablesDirectory, TEXT_UEFI_NO_VARIABLES_DIRECTORY);
  m_entries.clear();
  const std::string directory = GetVariablesDirectory();
  DIR* dir = ::opendir(directory.c_str());
  if (!dir) {
    Common::Error e(COMMON_LOCATION, kUefiNoVariablesDirectory, TEXT_UEFI_NO_VARIABLES_DIRECTORY);
    e.AddPosixError(errno);
    return e;
  }
  const boot_entries_cpp::DirCloser closer(dir);
  for (;;) {
    errno = 0;
    const dirent* item = ::readdir(dir);
    if (!item) {
      // The end and a failed listing both answer null; errno tells them apart.
      if (errno == 0) break;
      Common::Error e(COMMON_LOCATION, kUefiCannotOpen, TEXT_UEFI_CANNOT_LIST_ENTRIES);
      e.AddPosixError(errno);
      m_entries.clear();
      return e;
    }
    unsigned short number = 0;
    if (!boot_entries_cpp::EntryNumberOf(item->d_name, number)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    BootEntryPtr entry;
    if (BootEntry::Obtain(number, entry).Failed() || !entry->IsExist()) continue;
    m_entries.push_back(entry);
  }
  return Common::Error::Success();
}

// ---- BootOrder

Common::Error BootOrder::Obtain(std::shared_ptr<BootOrder>& out) {
  auto order = std::make_shared<BootOrderImpl>();
  out = order;
  return order->Obtain();
}

Common::Error BootOrderImpl::Obtain() {
  if (m_obtained) return Common::Error::Success();
  if (!m_variable) m_variable = Variable::Construct(GlobalVariableGuid(), Common::LatinToWString("BootOrder"), false, 0);
  void* bytes = nullptr;
  unsigned long size = 0;
  Common::Error e = m_variable->Get(bytes, size);
  if (e.GetCode() == kUefiVariableAbsent) {
    m_obtained = true;
    return Common::Error::Success();
  }
  if (e.Failed()) return e;
  const auto* p = static_cast<const unsigned char*>(bytes);
  for (unsigned long i = 0; i + 2 <= size; i += 2) {
    BootEntryPtr entry;
    (void)BootEntry::Obtain(Common::LoadLE16(p + i), entry);
    m_entries.push_back(entry);
  }
  m_obtained = true;
  return Common::Error::Success();
}

Common::Error BootOrderImpl::CreateNew(BootEntryPtr& out) {
  if (Common::Error e = Obtain(); e.Failed())
    return Common::Error(COMMON_LOCATION, kUefiCannotChooseNumber, TEXT_UEFI_CANNOT_LIST_ENTRIES).AddSuberror(e);
  std::set<unsigned short> used;
  for (const BootEntryPtr& entry : m_entries) used.insert(entry->GetId());
  return boot_entries_cpp::FirstFreeNumber(used, out);
}

BootEntryList::iterator BootOrderImpl::Erase(BootEntryList::iterator position) { return m_entries.erase(position); }

Common::Error BootOrderImpl::Add(BootEntryList::iterator position, const BootEntryPtr& entry) {
  if (!entry) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  const auto added = m_entries.insert(position, entry);
  for (auto it = m_entries.begin(); it != m_entries.end();) {
    if (it != added && (*it)->GetId() == entry->GetId()) it = m_entries.erase(it);
    else ++it;
  }
  return Save();
}

Common::Error BootOrderImpl::Erase(const BootEntryPtr& entry) {
  (void)Obtain();
  if (!entry) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  const std::size_t before = m_entries.size();
  m_entries.remove_if([&](const BootEntryPtr& e) { return e->GetId() == entry->GetId(); });
  // An order that does not list the entry is not written again.
  if (m_entries.size() == before) return Common::Error::Success();
  return Save();
}

Common::Error BootOrderImpl::Save() {
  if (!m_variable || !m_variable->IsExist())
    m_variable = Variable::Construct(GlobalVariableGuid(), Common::LatinToWString("BootOrder"), false, kBootVariableAttributes);
  Bytes value;
  for (const BootEntryPtr& entry : m_entries) {
    value.push_back(static_cast<unsigned char>(entry->GetId()));
    value.push_back(static_cast<unsigned char>(entry->GetId() >> 8));
  }
  return m_variable->Set(value.data(), value.size());
}

// ---- BootNext and BootCurrent

Common::Error BootNext::Obtain(std::shared_ptr<BootNext>& out, int type) {
  if (type == 0) out = std::make_shared<BootNextFakeImpl>();
  else out = std::make_shared<BootNextImpl>();
  return Common::Error::Success();
}

Common::Error BootNextImpl::Get(BootEntryPtr& out) {
  // A fresh handle: the variable is read at every call.
  return boot_entries_cpp::ReadNumber(Variable::Construct(GlobalVariableGuid(), Common::LatinToWString("BootNext"), false, kBootVariableAttributes), out);
}

Common::Error BootNextImpl::Set(const BootEntryPtr& entry) {
  if (!entry) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  if (!m_variable)
    m_variable = Variable::Construct(GlobalVariableGuid(), Common::LatinToWString("BootNext"), false, kBootVariableAttributes);
  const unsigned char value[2] = {static_cast<unsigned char>(entry->GetId()),
                                  static_cast<unsigned char>(entry->GetId() >> 8)};
  return m_variable->Set(value, sizeof value);
}

namespace boot_entries_cpp { namespace {
Bytes FakeTag() { return Bytes(kFakeBootNextTag, kFakeBootNextTag + std::strlen(kFakeBootNextTag)); }
} }  // namespace boot_entries_cpp

Common::Error BootNextFakeImpl::Get(BootEntryPtr& out) { return FindBootEntryByAdditionalInfo(boot_entries_cpp::FakeTag(), out); }

Common::Error BootNextFakeImpl::Release() {
  BootEntryPtr tagged;
  Common::Error e = FindBootEntryByAdditionalInfo(boot_entries_cpp::FakeTag(), tagged);
  if (e.GetCode() == kUefiVariableAbsent) return Common::Error::Success();
  if (e.Failed()) return e;
  return RemoveEntry(tagged);
}

Common::Error BootNextFakeImpl::Set(const BootEntryPtr& entry) {
  if (!entry) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  if (Common::Error e = Release(); e.Failed()) return e;
  Bytes additional;
  if (Common::Error e = entry->GetAdditionalInfo(additional); e.Failed()) return e;
  const Bytes tag = boot_entries_cpp::FakeTag();
  additional.insert(additional.end(), tag.begin(), tag.end());
  if (Common::Error e = entry->SetAdditionalInfo(additional); e.Failed()) return e;
  if (Common::Error e = entry->Commit(); e.Failed()) return e;
  std::shared_ptr<BootOrder> order;
  if (Common::Error e = BootOrder::Obtain(order); e.Failed()) return e;
  return order->Add(order->Begin(), entry);
}

Common::Error BootCurrent::Obtain(std::shared_ptr<BootCurrent>& out) {
  out = std::make_shared<BootCurrentImpl>();
  return Common::Error::Success();
}

Common::Error BootCurrentImpl::Get(BootEntryPtr& out) {
  return boot_entries_cpp::ReadNumber(Variable::Construct(GlobalVariableGuid(), Common::LatinToWString("BootCurrent"), false, 0), out);
}

bool IsUefiEnabled() {
  std::shared_ptr<BootOrder> order;
  return BootOrder::Obtain(order).IsSuccess();
}

// ---- matching and searches

bool MatchTemplate(const LoadOptions& options, const LoadOptions& templ) {
  bool pathMatched = false;
  Common::WString templPath;
  Common::Error e = templ.GetPath(templPath);
  if (e.IsSuccess()) {
    Common::WString path;
    if (options.GetPath(path).Failed() || path != templPath) return false;
    pathMatched = true;
  } else if (e.GetCode() != kUefiNoDevicePath) {
    return false;
  }
  Fdisk::PS::Type templType = Fdisk::PS::Unknown;
  e = templ.GetDiskType(templType);
  if (e.GetCode() == kUefiNoDevicePath) return pathMatched;
  if (e.Failed()) return false;
  Fdisk::PS::Type type = Fdisk::PS::Unknown;
  if (options.GetDiskType(type).Failed() || type != templType) return false;
  if (type == Fdisk::PS::Mbr) {
    unsigned int a = 0, b = 0;
    if (options.GetNtSignature(a).Failed() || templ.GetNtSignature(b).Failed() || a != b) return false;
    if (options.GetPartitionNumber(a).Failed() || templ.GetPartitionNumber(b).Failed() || a != b) return false;
    return true;
  }
  if (type == Fdisk::PS::Gpt) {
    GUID a, b;
    if (options.GetPartitionGUID(a).Failed() || templ.GetPartitionGUID(b).Failed()) return false;
    return std::memcmp(a.Bytes(), b.Bytes(), 16) == 0;
  }
  return false;
}

bool operator==(const LoadOptions& a, const LoadOptions& b) {
  Common::WString path;
  Fdisk::PS::Type type = Fdisk::PS::Unknown;
  if (b.GetPath(path).Failed() || b.GetDiskType(type).Failed()) return false;
  return MatchTemplate(a, b);
}

Common::Error FindBootEntryByLoadOptions(const LoadOptionsPtr& options, BootEntryPtr& entry) {
  std::shared_ptr<BootEntriesEnumerator> entries;
  if (Common::Error e = BootEntriesEnumerator::Obtain(entries); e.Failed())
    return boot_entries_cpp::NotFound(COMMON_LOCATION).AddSuberror(e);
  if (!options) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  for (auto it = entries->Begin(); it != entries->End(); ++it) {
    LoadOptionsPtr own;
    if ((*it)->GetLoadOptions(own).Failed() || !own) continue;
    if (*own == *options) {
      entry = *it;
      return Common::Error::Success();
    }
  }
  return boot_entries_cpp::NotFound(COMMON_LOCATION);
}

Common::Error FindBootEntriesByLoadOptionsTemplate(const LoadOptionsPtr& templ, std::vector<BootEntryPtr>& found) {
  std::shared_ptr<BootEntriesEnumerator> entries;
  if (Common::Error e = BootEntriesEnumerator::Obtain(entries); e.Failed())
    return boot_entries_cpp::NotFound(COMMON_LOCATION).AddSuberror(e);
  if (!templ) return Common::Error::Success();
  for (auto it = entries->Begin(); it != entries->End(); ++it) {
    LoadOptionsPtr own;
    if ((*it)->GetLoadOptions(own).Failed() || !own) continue;
    if (MatchTemplate(*own, *templ)) found.push_back(*it);
  }
  return Common::Error::Success();
}

Common::Error FindBootEntryByAdditionalInfo(const Bytes& bytes, BootEntryPtr& entry) {
  std::shared_ptr<BootOrder> order;
  if (Common::Error e = BootOrder::Obtain(order); e.Failed()) return e;
  for (auto it = order->Begin(); it != order->End(); ++it) {
    Bytes additional;
    if ((*it)->GetAdditionalInfo(additional).Failed() || additional.empty()) continue;
    if (std::search(additional.begin(), additional.end(), bytes.begin(), bytes.end()) != additional.end()) {
      entry = *it;
      return Common::Error::Success();
    }
  }
  return boot_entries_cpp::NotFound(COMMON_LOCATION);
}

Common::Error RemoveEntry(const BootEntryPtr& entry) {
  if (!entry) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  std::shared_ptr<BootOrder> order;
  if (Common::Error e = BootOrder::Obtain(order); e.Failed()) return e;
  // An order that could not be saved would name a deleted entry: the
  // variable then stays.
  if (Common::Error e = order->Erase(entry); e.Failed()) return e;
  return entry->Remove();
}

Common::Error TouchAllEntries() {
  std::shared_ptr<BootOrder> order;
  if (Common::Error e = BootOrder::Obtain(order); e.Failed()) return e;
  for (auto it = order->Begin(); it != order->End(); ++it) {
    if (Common::Error e = (*it)->Commit(); e.Failed()) return e;
  }
  return Common::Error::Success();
}

// ---- text forms

namespace boot_entries_cpp { namespace {

const char kLineEnd[] = "\r\n";

void AddNumber(Common::WString& text, unsigned long long value) { text += Common::NumberToText(value, 0); }

} }  // namespace boot_entries_cpp

Common::Error ToString(const LoadOptionsPtr& options, Common::WString& text) {
  const Common::WString unknown = Common::LatinToWString("Unknown");
  Common::WString value;
  text += Common::LatinToWString("Description: ");
  text += options && options->GetDescription(value).IsSuccess() ? value : unknown;
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString("Path: ");
  text += options && options->GetPath(value).IsSuccess() ? value : unknown;
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString("GUID: ");
  GUID guid;
  text += options && options->GetPartitionGUID(guid).IsSuccess() ? Common::LatinToWString(Common::Guid2Text(guid).c_str()) : unknown;
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString("Partition number: ");
  unsigned int number = 0;
  if (options && options->GetPartitionNumber(number).IsSuccess()) boot_entries_cpp::AddNumber(text, static_cast<unsigned short>(number));
  else text += unknown;
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  unsigned long long big = 0;
  text += Common::LatinToWString("Begin: ");
  if (options && options->GetPartitionStart(big).IsSuccess()) boot_entries_cpp::AddNumber(text, big);
  else text += unknown;
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString("Partition Size: ");
  if (options && options->GetPartitionSize(big).IsSuccess()) boot_entries_cpp::AddNumber(text, big);
  else text += unknown;
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString("----------------");
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  return Common::Error::Success();
}

Common::Error ToString(const BootEntryPtr& entry, Common::WString& text) {
  if (!entry) return boot_entries_cpp::NotFound(COMMON_LOCATION);
  text += Common::LatinToWString("---- ");
  boot_entries_cpp::AddNumber(text, entry->GetId());
  text += Common::LatinToWString(" ----");
  text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  LoadOptionsPtr options;
  if (Common::Error e = entry->GetLoadOptions(options); e.Failed()) return e;
  Common::WString part;
  if (Common::Error e = ToString(options, part); e.Failed()) return e;
  text += part;
  Bytes additional;
  if (Common::Error e = entry->GetAdditionalInfo(additional); e.Failed()) return e;
  if (!additional.empty()) {
    text += Common::LatinToWString("Additional data:");
    text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
    for (unsigned char byte : additional) {
      unsigned short digits[8] = {};
      HexNumberToText(digits, static_cast<unsigned short>(byte),
                      static_cast<unsigned char>(kNumberHexSuffix | kNumberTerminate));
      text += digits;
      text.push_back(' ');
    }
    text += Common::LatinToWString(boot_entries_cpp::kLineEnd);
  }
  return Common::Error::Success();
}

}  // namespace Uefi
