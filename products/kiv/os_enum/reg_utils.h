#pragma once

// Small helpers over the partition engine's registry interface for the code
// that reads or repairs an offline Windows installation: opening its hives,
// keys and values with one uniform error, typed reads and writes, the current
// control set, editable multi-string values, and the names and data of the
// values of a SYSTEM hive's MountedDevices key.
//
// Every failure is one Common::Error (module 0x39) with one trace line that
// names the key or value. The only exception that passes through is the
// engine's named-value cast error (0x100802), thrown when a value's data is
// not of the kind its tag claims.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "fdisk/ver2c/registry_raw.h"
#include "products/kiv/kiv_da/kiv_da.h"

class rio_dir;

namespace kiv {

constexpr unsigned int kKivRegKeyNotOpened = 0x390000;
constexpr unsigned int kKivRegValueNotOpened = 0x390001;
constexpr unsigned int kKivRegValueNotDesired = 0x390002;
constexpr unsigned int kKivRegValueNotWritten = 0x390003;

// Indexes of the registry kinds of the engine's named values.
enum RegKind : int {
  kRegKindSz = 0,
  kRegKindMsz = 1,
  kRegKindEsz = 2,
  kRegKindDw = 3,
  kRegKindQw = 4,
  kRegKindBnr = 5
};
// The tag of a kind index; empty for an index out of range.
const char* RegKindTag(int kind);

using RegKeyPtr = std::unique_ptr<Fdisk::RegKey>;
using RegValuePtr = std::unique_ptr<Fdisk::RegValue>;

// The name of the entry of `dir` equal to `name` without regard to case, as
// the directory spells it; empty when there is none.
wstring FindEntryIgnoringCase(rio_dir* dir, const wstring& name);
// The directory at a path of parts separated by either separator; a part
// that does not open as written is looked up without regard to case (as
// Windows names them), so a layer that tells cases apart works too.
std::unique_ptr<rio_dir> OpenDirPath(rio_dir* root, const wstring& path);
// The installation's "SYSTEM32\CONFIG" directory under its system root;
// null when either cannot be opened.
std::unique_ptr<rio_dir> OpenRegistryDir(rio_dir* root, const wstring& systemRoot);
// The root key of a hive file in `folder` (its name matched without regard
// to case); null when the folder or the name is null or the file does not
// open as a hive.
RegKeyPtr OpenRegistryKey(rio_dir* folder, const unsigned short* hiveName, bool readOnly);
// The same, with the reason of a failure.
RegKeyPtr OpenRegistryKey(rio_dir* folder, const unsigned short* hiveName, bool readOnly, Common::Error& error);

// The subkey at a backslash-separated path (0x390000 when it is missing).
Common::Error OpenSubkey(Fdisk::RegKey* key, const wstring& path, RegKeyPtr& out);
// The value `name` in the subkey at `path` (kept in keyOut) or, with an
// empty path, in `key` itself (keyOut emptied). 0x390001 when it is missing.
Common::Error OpenValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, RegKeyPtr& keyOut,
                        RegValuePtr& valueOut);

// The kind check of a value read as `var`: 0x390001 for a missing value,
// 0x390002 for another kind (a string kind accepts "MSZ" and "ESZ" too).
Common::Error CheckRegType(Fdisk::RegValue* value, const Fdisk::NamedVars::Var& var, int wanted);

Common::Error ReadStringValue(Fdisk::RegValue* value, wstring& out);
Common::Error ReadStringValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, wstring& out);
Common::Error ReadDwordValue(Fdisk::RegValue* value, unsigned int& out);
Common::Error ReadDwordValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, unsigned int& out);
// The value's present kind is not checked; a missing value is created.
Common::Error WriteStringValue(Fdisk::RegValue* value, const wstring& text, int kind);
Common::Error WriteStringValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, const wstring& text,
                               int kind);
Common::Error WriteDwordValue(Fdisk::RegValue* value, unsigned int number);
Common::Error WriteDwordValue(Fdisk::RegKey* key, const wstring& path, const wstring& name, unsigned int number);

// "ControlSet%03d" of Select\Current.
Common::Error OpenCurrentControlSetKey(Fdisk::RegKey* systemRoot, RegKeyPtr& out);

// A GUID text (8-4-4-4-12, with or without braces) stands at `position`.
bool IsGuid(const wstring& text, std::size_t position, bool braces);
bool IsGuid(const wstring& text, std::size_t position, bool braces, GUID& out);

// MountedDevices value names.
wstring GetDosDeviceName(char letter);
bool IsDosDeviceName(const wstring& name, char& letter);
wstring GetVolumeGuidDeviceName(const GUID& guid);
bool IsVolumeGuidDeviceName(const wstring& name, GUID& out);

// MountedDevices value data: 12 bytes of signature and byte offset of a
// basic MBR volume; 24 bytes "DMIO:ID:" + GUID of a GPT or dynamic volume.
std::string GetMbrDeviceValue(unsigned int signature, unsigned long long offset);
bool IsMbrDeviceValue(const std::string& data, unsigned int& signature, unsigned long long& offset);
std::string GetDmIoGuidDeviceValue(const GUID& guid);
bool IsDmIoGuidDeviceValue(const std::string& data, GUID& out);

// An editable list of the strings of a multi-string value, searched without
// regard to case (units below 256 through the C library's tolower).
class MultiSzValueHelper {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  MultiSzValueHelper() = default;
  explicit MultiSzValueHelper(const wstring& packed) { Init(packed); }

  void Init(const wstring& packed);
  void Insert(const wstring& text, std::size_t index);
  void Erase(std::size_t index, std::size_t count);
  std::size_t Find(const wstring& text, std::size_t start) const;
  std::size_t FindSubstr(const wstring& text, std::size_t& position, std::size_t start) const;
  // Each string with its zero, and one zero more.
  wstring GetValue() const;
  const std::vector<wstring>& Strings() const { return m_strings; }

 private:
  std::vector<wstring> m_strings;
  std::vector<wstring> m_lower;
};

}  // namespace kiv
