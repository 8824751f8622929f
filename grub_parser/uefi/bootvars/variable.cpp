#include "grub_parser/uefi/bootvars/variable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/endian.h"
#include "common/text.h"
#include "common/text_table.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"
#include "linex/fd_io.h"

namespace Uefi {

namespace variable_cpp { namespace {

std::mutex& StoreMutex() {
  static std::mutex m;
  return m;
}

std::string& StorePath() {
  static std::string path = kDefaultVariablesDirectory;
  return path;
}

Common::Error Posix(Common::Error e, int error) {
  e.AddPosixError(error);
  return e;
}

Common::Error CheckDirectory(const std::string& directory) {
  struct stat st{};
  if (::stat(directory.c_str(), &st) != 0)
    return Posix(Common::Error(COMMON_LOCATION, kUefiNoVariablesDirectory, TEXT_UEFI_NO_VARIABLES_DIRECTORY), errno);
  if (!S_ISDIR(st.st_mode))
    return Common::Error(COMMON_LOCATION, kUefiNoVariablesDirectory, TEXT_UEFI_NO_VARIABLES_DIRECTORY);
  return Common::Error::Success();
}

// Closes on every path out; the close's own failure is reported by Close().
class VariableFile {
 public:
  explicit VariableFile(int fd) : m_fd(fd) {}
  ~VariableFile() {
    if (m_fd >= 0) ::close(m_fd);
  }
  VariableFile(const VariableFile&) = delete;
  VariableFile& operator=(const VariableFile&) = delete;
  int Fd() const { return m_fd; }
  int Close() {
    const int fd = m_fd;
    m_fd = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int m_fd;
};

} }  // namespace variable_cpp

const GUID& GlobalVariableGuid() {
  static const GUID guid = [] {
    GUID g;
    const bool ok = Common::Text2Guid(g, "8be4df61-93ca-11d2-aa0d-00e098032b8c");
    (void)ok;  // a fixed, valid text
    return g;
  }();
  return guid;
}

Common::Error Convert(const GUID& guid, EFI_GUID& efiGuid) {
  efiGuid.Data1 = guid.GetData1();
  efiGuid.Data2 = guid.GetData2();
  efiGuid.Data3 = guid.GetData3();
  std::memcpy(efiGuid.Data4, guid.GetData4(), 8);
  return Common::Error::Success();
}

void SetVariablesDirectory(const std::string& path) {
  std::lock_guard<std::mutex> lock(variable_cpp::StoreMutex());
  variable_cpp::StorePath() = path;
}

std::string GetVariablesDirectory() {
  std::lock_guard<std::mutex> lock(variable_cpp::StoreMutex());
  return variable_cpp::StorePath();
}

// ---- Variable

std::shared_ptr<Variable> Variable::Construct(const GUID& guid, const Common::WString& name, bool flag,
                                              std::uint64_t attributes) {
  (void)flag;  // chooses nothing on Linux: there is one kind of store
  return ConstructReal(guid, name, attributes);
}

std::shared_ptr<Variable> Variable::ConstructReal(const GUID& guid, const Common::WString& name,
                                                  std::uint64_t attributes) {
  return std::make_shared<LinuxVariable>(guid, name, attributes, GetVariablesDirectory());
}

Common::Error Variable::Get(void*& bytes, unsigned long& size) {
  if (Common::Error e = Obtain(); e.Failed()) return e;
  bytes = data.data();
  size = data.size();
  return Common::Error::Success();
}

Common::Error Variable::Set(const void* bytes, unsigned long size) {
  // No bytes with a size would otherwise read as an empty value: a deletion.
  if (!bytes && size != 0) return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_SIZE);
  std::vector<unsigned char> previous = std::move(data);
  const bool wasLoaded = loaded;
  const auto* p = static_cast<const unsigned char*>(bytes);
  data.assign(p, p + size);
  loaded = true;
  Common::Error e = Save();
  if (e.Failed()) {
    data = std::move(previous);
    loaded = wasLoaded;
  }
  return e;
}

Common::Error Variable::Clear() { return Set(nullptr, 0); }

bool Variable::IsExist() { return Obtain().GetCode() != kUefiVariableAbsent; }

// ---- LinuxVariable

Common::Error LinuxVariable::FileName(std::string& out) const {
  if (name.size() > kMaxNameUnits)
    return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_SIZE);
  for (unsigned short unit : name) {
    if (unit == 0 || unit == '/')
      return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_NAME);
  }
  std::string utf8;
  if (!Common::ConvertToUtf8(utf8, name.c_str(), name.size()))
    return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_NAME);
  std::string guidText = Common::Guid2Text(guid);
  for (char& c : guidText) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  out = utf8 + "-" + guidText;
  return Common::Error::Success();
}

Common::Error LinuxVariable::ReadFile(const std::string& path, std::vector<unsigned char>& content) const {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT)
      return Common::Error(COMMON_LOCATION, kUefiVariableAbsent, TEXT_UEFI_VARIABLE_NOT_FOUND);
    return variable_cpp::Posix(Common::Error(COMMON_LOCATION, kUefiCannotOpen, TEXT_UEFI_CANNOT_OPEN_VARIABLE), error);
  }
  variable_cpp::VariableFile file(fd);
  // One byte past the bound so that a longer file is noticed.
  content.assign(kMaxVariableFileSize + 1, 0);
  const std::size_t got = LinuxEx::ReadAll(fd, content.data(), content.size());
  if (got < content.size() && errno != 0)
    return variable_cpp::Posix(Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_SIZE), errno);
  if (got < kAttributesSize || got > kMaxVariableFileSize)
    return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_SIZE);
  content.resize(got);
  return Common::Error::Success();
}

Common::Error LinuxVariable::Obtain() {
  if (loaded) return Common::Error::Success();
  std::string fileName;
  if (Common::Error e = FileName(fileName); e.Failed()) return e;
  if (Common::Error e = variable_cpp::CheckDirectory(m_directory); e.Failed()) return e;
  std::vector<unsigned char> content;
  if (Common::Error e = ReadFile(m_directory + "/" + fileName, content); e.Failed()) return e;
  m_readAttributes = Common::LoadLE32(content.data());
  m_haveAttributes = true;
  data.assign(content.begin() + kAttributesSize, content.end());
  loaded = true;
  return Common::Error::Success();
}

Common::Error LinuxVariable::Save() {
  if (!loaded) return Common::Error(COMMON_LOCATION, kUefiNotLoaded, TEXT_UEFI_NOT_LOADED);
  std::string fileName;
  if (Common::Error e = FileName(fileName); e.Failed()) return e;
  if (Common::Error e = variable_cpp::CheckDirectory(m_directory); e.Failed()) return e;
  const std::string path = m_directory + "/" + fileName;

  if (data.empty()) {
    // Deleting an absent variable has nothing to do.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return variable_cpp::Posix(Common::Error(COMMON_LOCATION, kUefiCannotOpen, TEXT_UEFI_CANNOT_OPEN_VARIABLE), errno);
    m_haveAttributes = false;
    return Common::Error::Success();
  }
  if (data.size() > kMaxVariableFileSize - kAttributesSize)
    return Common::Error(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_SIZE);

  // An existing variable keeps its attributes: the firmware refuses a
  // rewrite with others. When this object never read it, they come from the
  // file now.
  bool exists = m_haveAttributes;
  std::uint32_t attrs = m_readAttributes;
  if (!exists) {
    std::vector<unsigned char> content;
    Common::Error e = ReadFile(path, content);
    if (e.IsSuccess()) {
      exists = true;
      attrs = Common::LoadLE32(content.data());
    } else if (e.GetCode() == kUefiVariableAbsent) {
      attrs = static_cast<std::uint32_t>(attributes);
    } else {
      return e;
    }
  }

  std::vector<unsigned char> record(kAttributesSize + data.size());
  Common::StoreLE32(record.data(), attrs);
  std::memcpy(record.data() + kAttributesSize, data.data(), data.size());

  const int flags = O_WRONLY | O_CLOEXEC | O_NOFOLLOW | (exists ? 0 : O_CREAT | O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0)
    return variable_cpp::Posix(Common::Error(COMMON_LOCATION, kUefiCannotOpen, TEXT_UEFI_CANNOT_OPEN_VARIABLE), errno);
  variable_cpp::VariableFile file(fd);
  // One write: efivarfs takes a variable's attributes and value as one
  // request and replaces the whole variable with it.
  const ssize_t n = ::write(fd, record.data(), record.size());
  int error = n < 0 ? errno : 0;
  if (n == static_cast<ssize_t>(record.size())) {
    // A plain directory keeps the old tail of a longer value; efivarfs
    // already reports the new size.
    struct stat st{};
    if (::fstat(fd, &st) != 0) error = errno;
    else if (static_cast<std::size_t>(st.st_size) > record.size() &&
             ::ftruncate(fd, static_cast<off_t>(record.size())) != 0)
      error = errno;
    if (error == 0) error = file.Close();
  }
  if (n != static_cast<ssize_t>(record.size()) || error != 0) {
    // A file this call created must not stay behind half written.
    if (!exists) ::unlink(path.c_str());
    Common::Error e(COMMON_LOCATION, kUefiBadSize, TEXT_UEFI_VARIABLE_WRITE);
    return error ? variable_cpp::Posix(e, error) : e;
  }
  m_haveAttributes = true;
  m_readAttributes = attrs;
  return Common::Error::Success();
}

}  // namespace Uefi
