#pragma once

// One firmware variable, named by its vendor GUID and its name, that can be
// read, written, created and deleted. On Linux the store is efivarfs: one
// file per variable, "Name-<lower-case GUID>", holding 4 little-endian
// attribute bytes and then the value. The store's directory is settable so
// that tests (and the host tool's test option) point it at a stand-in.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/guid.h"

namespace Uefi {

using GUID = Common::GuidTemplate<Common::LittleEndian>;

// The UEFI global-variable GUID 8be4df61-93ca-11d2-aa0d-00e098032b8c, under
// which Boot####, BootOrder, BootNext and BootCurrent live.
const GUID& GlobalVariableGuid();

// The EFI_GUID form: a 32-bit and two 16-bit fields, then 8 bytes.
struct EFI_GUID {
  std::uint32_t Data1 = 0;
  std::uint16_t Data2 = 0;
  std::uint16_t Data3 = 0;
  unsigned char Data4[8] = {};
};
Common::Error Convert(const GUID& guid, EFI_GUID& efiGuid);

// The default store and its bounds.
inline constexpr const char* kDefaultVariablesDirectory = "/sys/firmware/efi/efivars";
// A variable file (attributes and value) is read whole up to this size.
constexpr std::size_t kMaxVariableFileSize = 64 * 1024;
constexpr std::size_t kAttributesSize = 4;
constexpr std::size_t kMaxNameUnits = 511;

// The store every variable object made after the call uses.
void SetVariablesDirectory(const std::string& path);
std::string GetVariablesDirectory();

class Variable {
 public:
  virtual ~Variable() = default;

  // The platform's variable object; the flag has no effect on Linux.
  static std::shared_ptr<Variable> Construct(const GUID& guid, const Common::WString& name, bool flag,
                                             std::uint64_t attributes);
  static std::shared_ptr<Variable> ConstructReal(const GUID& guid, const Common::WString& name,
                                                 std::uint64_t attributes);

  // Reads the value (once; later calls answer the bytes held) and points
  // `bytes` at it until the next Set, Clear or the object's end.
  Common::Error Get(void*& bytes, unsigned long& size);
  // Replace the value and save it; a failed save leaves the object as it was.
  Common::Error Set(const void* bytes, unsigned long size);
  // Empties the value and saves it, which deletes the variable.
  Common::Error Clear();
  // False only when the variable does not exist.
  bool IsExist();

  const GUID& GetGuid() const { return guid; }
  const Common::WString& GetName() const { return name; }

 protected:
  Variable(const GUID& g, const Common::WString& n, std::uint64_t a) : guid(g), name(n), attributes(a) {}
  virtual Common::Error Obtain() = 0;
  virtual Common::Error Save() = 0;

  bool loaded = false;
  std::vector<unsigned char> data;
  GUID guid;
  Common::WString name;
  std::uint64_t attributes = 0;
};

class LinuxVariable : public Variable {
 public:
  LinuxVariable(const GUID& g, const Common::WString& n, std::uint64_t a, std::string directory)
      : Variable(g, n, a), m_directory(std::move(directory)) {}

  // The file name "Name-<lower-case GUID>"; fails for a name the store
  // cannot hold ('/' or NUL, or over 511 units).
  Common::Error FileName(std::string& out) const;

 protected:
  Common::Error Obtain() override;
  Common::Error Save() override;

 private:
  Common::Error ReadFile(const std::string& path, std::vector<unsigned char>& content) const;

  std::string m_directory;
  // The attributes the variable was read with; kept when it is rewritten.
  bool m_haveAttributes = false;
  std::uint32_t m_readAttributes = 0;
};

}  // namespace Uefi
