#include "products/kiv/cfg_os/registry_fix.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "common/guid.h"
#include "common/numbers.h"
#include "common/registry/raw/file_reg.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/filesys/mount_function.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/kiv_api/trace.h"
#include "products/kiv/kiv_da/iteration.h"
#include "products/kiv/kiv_da/supp.h"
#include "products/kiv/os_enum/reg_utils.h"
#include "products/kiv/os_enum/trace_description.h"

namespace kiv {

const char kVolumeClassGuidText[] = "{71A27CDD-812A-11D0-BEC7-08002BE2092F}";

namespace registry_fix_cpp { namespace {

using Bytes = std::vector<unsigned char>;
using Fdisk::NamedVars::FdiskNamedVarsVarT;
using Fdisk::NamedVars::Var;

constexpr char kLdmPrefix[] = "1&3735c57b&0&LDM#";
constexpr std::size_t kLdmPrefixLength = sizeof kLdmPrefix - 1;
constexpr unsigned int kLastClassSubkey = 9999;
// The two bytes of the boot status file that the restore sets, and the
// least size of a file that has them.
constexpr long long kBootstatPatchOffset = 10;
constexpr long long kBootstatMinimumSize = 12;
constexpr unsigned char kPartitionSchemeBasic = 'B';

wstring Wide(const std::string& text) { return Common::Utf8ToWString(text); }
std::string Narrow(const wstring& text) { return Common::WStringToUtf8(text); }

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

unsigned int SectorSizeOf(const disk_info* disk) {
  const unsigned int size = disk ? disk->GetSectorSize() : 0;
  return size ? size : 512;
}

std::size_t FindIgnoreCase(const std::string& text, const char* needle, std::size_t from) {
  const std::string lowerText = Lower(text);
  return lowerText.find(Lower(needle), from);
}

template <class T>
Var MakeVar(const char* tag, T value) {
  return Var(std::make_unique<FdiskNamedVarsVarT<T>>(tag, 0, std::move(value)));
}

bool WriteBytes(Fdisk::RegValue* value, const std::string& data) {
  return value && value->SetValue(MakeVar("BNR", Bytes(data.begin(), data.end())));
}

// The bytes of a value; a value whose data claims bytes and is not is
// passed over, as a value of another kind, with a trace line.
bool ReadValueBytes(Fdisk::RegValue* value, std::string& out) {
  std::vector<char> bytes;
  try {
    ReadBinaryKey(value, bytes);
  } catch (const Fdisk::NamedVars::Error&) {
    DebugTrace("The registry value %s holds no bytes; passed over", Narrow(value->GetName()).c_str());
    return false;
  }
  out.assign(bytes.begin(), bytes.end());
  return true;
}

// Opens or creates every key of a backslash-separated path.
RegKeyPtr CreateSubkeyPath(Fdisk::RegKey* key, const std::string& path) {
  RegKeyPtr current;
  std::size_t from = 0;
  while (from <= path.size()) {
    const std::size_t end = std::min(path.find('\\', from), path.size());
    const std::string part = path.substr(from, end - from);
    from = end + 1;
    if (part.empty()) continue;
    Fdisk::RegKey* parent = current ? current.get() : key;
    RegKeyPtr next = parent ? parent->CreateSubkey(Wide(part).c_str(), 0) : nullptr;
    if (!next) return nullptr;
    current = std::move(next);
  }
  return current;
}

bool ValueExists(Fdisk::RegValue* value) { return value && !value->GetValue(false).Get().Name().empty(); }

WindowsInstallationLister& Lister() {
  static WindowsInstallationLister lister;
  return lister;
}

// ---- MountedDevices value processors ----

class DosDeviceKeyProcessor {
 public:
  virtual ~DosDeviceKeyProcessor() = default;
  virtual std::unique_ptr<partition_info> FindBeforePart(const computer_info* before,
                                                         const pit_identifier* pit) const = 0;
  // True when the value was rewritten.
  virtual bool FixKey(const partition_info* partition) = 0;
};

// A basic MBR volume: disk signature and byte offset.
class SignatureProcessor : public DosDeviceKeyProcessor {
 public:
  SignatureProcessor(Fdisk::RegValue* value, unsigned int signature, unsigned long long offset)
      : m_value(value), m_signature(signature), m_offset(offset) {}

  std::unique_ptr<partition_info> FindBeforePart(const computer_info* before,
                                                 const pit_identifier* pit) const override {
    if (!before) return nullptr;
    const std::unique_ptr<disk_info> disk = before->GetDiskByNtSerial(m_signature, pit);
    if (!disk) return nullptr;
    const unsigned int sectorSize = SectorSizeOf(disk.get());
    if (m_offset % sectorSize) return nullptr;
    return disk->GetPartitionByBegin(m_offset / sectorSize);
  }
  bool FixKey(const partition_info* partition) override {
    const std::unique_ptr<disk_info> disk = partition ? partition->GetOwner() : nullptr;
    if (!disk) return false;
    const unsigned long long offset = partition->GetBegin() * SectorSizeOf(disk.get());
    if (disk->GetNtSerial() == m_signature && offset == m_offset) return false;
    m_signature = disk->GetNtSerial();
    m_offset = offset;
    if (!WriteBytes(m_value, GetMbrDeviceValue(m_signature, m_offset)))
      DebugTrace("Unable to write %s registry value", Narrow(m_value->GetName()).c_str());
    return true;
  }

 private:
  Fdisk::RegValue* m_value;
  unsigned int m_signature;
  unsigned long long m_offset;
};

// A GPT or dynamic volume: "DMIO:ID:" and the GUID.
class GuidProcessor : public DosDeviceKeyProcessor {
 public:
  GuidProcessor(Fdisk::RegValue* value, const GUID& guid) : m_value(value), m_guid(guid) {}

  std::unique_ptr<partition_info> FindBeforePart(const computer_info* before,
                                                 const pit_identifier* pit) const override {
    return before ? before->GetPartitionByGuid(m_guid, pit) : nullptr;
  }
  bool FixKey(const partition_info* partition) override {
    if (!partition || partition->GetGuid() == m_guid) return false;
    m_guid = partition->GetGuid();
    if (!WriteBytes(m_value, GetDmIoGuidDeviceValue(m_guid)))
      DebugTrace("Unable to write %s registry value", Narrow(m_value->GetName()).c_str());
    return true;
  }

 private:
  Fdisk::RegValue* m_value;
  GUID m_guid;
};

// The processor of an existing value, by its size alone (the prefix of a
// 24-byte value is not compared).
std::unique_ptr<DosDeviceKeyProcessor> GetDosDeviceProcessor(Fdisk::RegValue* value) {
  std::string data;
  if (!ReadValueBytes(value, data)) return nullptr;
  unsigned int signature = 0;
  unsigned long long offset = 0;
  if (IsMbrDeviceValue(data, signature, offset)) return std::make_unique<SignatureProcessor>(value, signature, offset);
  if (data.size() == 24) return std::make_unique<GuidProcessor>(value, GUID::FromBytes(data.data() + 8));
  return nullptr;
}

// The processor that fits a partition, from a zeroed value: it writes
// whenever it is asked to fix.
std::unique_ptr<DosDeviceKeyProcessor> GetDosDeviceProcessor(const partition_info* partition, Fdisk::RegValue* value) {
  if (partition->GetGuid().IsNull()) return std::make_unique<SignatureProcessor>(value, 0, 0);
  return std::make_unique<GuidProcessor>(value, GUID());
}

// The first failure of a hive write, wrapped with the hive's name.
Common::Error FlushHive(Fdisk::RegKey* hive, const char* name) {
  Common::Error error = hive->Flush();
  if (!error.Failed()) return Common::Error();
  DebugTrace("The %s hive could not be written back", name);
  Common::Error wrapped =
      MakeFormattedError(COMMON_LOCATION, kKivRegValueNotWritten, TEXT_KIV_REG_HIVE_NOT_WRITTEN, std::string(name));
  wrapped.AddSuberror(error);
  return wrapped;
}

} }  // namespace registry_fix_cpp

WindowsInstallationLister SetWindowsInstallationLister(WindowsInstallationLister lister) {
  return std::exchange(registry_fix_cpp::Lister(), std::move(lister));
}

void ReadBinaryKey(Fdisk::RegValue* value, std::vector<char>& out) {
  if (!value) return;
  const registry_fix_cpp::Var var = value->GetValue(false);
  if (var.Get().Name() != "BNR") return;
  const registry_fix_cpp::Bytes& bytes = Fdisk::NamedVars::CheckedValue<registry_fix_cpp::Bytes>(var.Get());
  out.assign(bytes.begin(), bytes.end());
}

// ---- keys ----

void CopyRegKey(Fdisk::RegKey* source, Fdisk::RegKey* target, bool recursive) {
  if (!source || !target) return;
  std::unique_ptr<Fdisk::RegKey::ValueIterator> values = source->GetValues();
  for (; values && values->Valid(); values->Next()) {
    const RegValuePtr value = values->GetValue();
    if (!value) continue;
    const RegValuePtr copy = target->CreateValue(value->GetName().c_str());
    if (!copy || !copy->SetValue(value->GetValue(false)))
      DebugTrace("Unable to write %s registry value", registry_fix_cpp::Narrow(value->GetName()).c_str());
  }
  if (!recursive) return;
  std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = source->GetSubkeys();
  for (; keys && keys->Valid(); keys->Next()) {
    const RegKeyPtr key = keys->GetKey();
    if (!key) continue;
    const RegKeyPtr copy = target->CreateSubkey(key->GetName().c_str(), 0);
    if (copy) CopyRegKey(key.get(), copy.get(), true);
  }
}

bool CopyRegKey(Fdisk::RegKey* parent, const std::string& sourceName, const std::string& targetName, bool recursive) {
  if (!parent) return false;
  const RegKeyPtr source = parent->OpenSubkey(registry_fix_cpp::Wide(sourceName).c_str());
  if (!source) return false;
  const RegKeyPtr target = parent->CreateSubkey(registry_fix_cpp::Wide(targetName).c_str(), 0);
  if (!target) return false;
  CopyRegKey(source.get(), target.get(), recursive);
  return true;
}

bool FindSubkey(Fdisk::RegKey* key, const std::string& name) {
  std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = key ? key->GetSubkeys() : nullptr;
  for (; keys && keys->Valid(); keys->Next()) {
    const RegKeyPtr sub = keys->GetKey();
    if (sub && CompareIgnoreCase(sub->GetName(), registry_fix_cpp::Wide(name))) return true;
  }
  return false;
}

std::string GetVolumeSubkeysFish(Fdisk::RegKey* volumeEnum) {
  std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = volumeEnum ? volumeEnum->GetSubkeys() : nullptr;
  if (!keys || !keys->Valid()) return std::string();
  const RegKeyPtr first = keys->GetKey();
  return first ? registry_fix_cpp::Narrow(first->GetName()) : std::string();
}

wstring CreateNextSubkeyInClassKey(Fdisk::RegKey* classKey) {
  std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = classKey ? classKey->GetSubkeys() : nullptr;
  if (!keys) return wstring();
  unsigned int highest = 0;
  for (; keys->Valid(); keys->Next()) {
    const RegKeyPtr sub = keys->GetKey();
    if (!sub) continue;
    unsigned long long number = 0;
    if (::TextToNumber(number, sub->GetName().c_str(), 10))
      highest = static_cast<unsigned int>(
          std::min<unsigned long long>(std::max<unsigned long long>(highest, number), 0xFFFF));
  }
  // Four digits name a class subkey; past them no key is made.
  if (highest >= registry_fix_cpp::kLastClassSubkey) {
    DebugTrace("The volume class has no free subkey number");
    return wstring();
  }
  char next[8];
  std::snprintf(next, sizeof next, "%04u", highest + 1);
  if (!CopyRegKey(classKey, "0000", next, false)) {
    DebugTrace("The volume class has no subkey 0000 to copy");
    return wstring();
  }
  return registry_fix_cpp::Wide(std::string(kVolumeClassGuidText) + "\\" + next);
}

void AddVolumeSubkey(Fdisk::RegKey* classKey, Fdisk::RegKey* volumeEnum, const std::string& sourceName,
                     const std::string& newName) {
  const wstring driver = CreateNextSubkeyInClassKey(classKey);
  if (driver.empty()) return;
  if (!CopyRegKey(volumeEnum, sourceName, newName, false)) return;
  RegKeyPtr instance;
  RegValuePtr value;
  if (OpenValue(volumeEnum, registry_fix_cpp::Wide(newName), registry_fix_cpp::Wide("Driver"), instance, value).Failed() || !registry_fix_cpp::ValueExists(value.get()))
    return;
  (void)WriteStringValue(value.get(), driver, kRegKindSz);
}

// ---- volume instance names ----

void GetVolumeParameterLimit(const std::string& text, const char* keyword, const char* next, std::size_t& start,
                             std::size_t& length) {
  start = length = 0;
  const std::size_t pos = registry_fix_cpp::FindIgnoreCase(text, keyword, 0);
  if (pos == std::string::npos) return;
  const std::size_t from = pos + std::strlen(keyword);
  std::size_t end = text.size();
  if (next) {
    end = registry_fix_cpp::FindIgnoreCase(text, next, from);
    if (end == std::string::npos) return;
  }
  start = from;
  length = end - from;
}

std::string GetVolumeParameter(const std::string& text, const char* keyword, const char* next) {
  std::size_t start = 0, length = 0;
  GetVolumeParameterLimit(text, keyword, next, start, length);
  return length ? text.substr(start, length) : std::string();
}

void SetVolumeParameter(std::string& text, const char* keyword, const char* next, const std::string& value) {
  std::size_t start = 0, length = 0;
  GetVolumeParameterLimit(text, keyword, next, start, length);
  if (!length) return;
  text.replace(start, length, value);
}

namespace registry_fix_cpp { namespace {
unsigned long long HexNumber(const std::string& text) {
  unsigned long long number = 0;
  return !text.empty() && ::TextToNumber(number, text.c_str(), 16) ? number : 0;
}
std::string Hex(unsigned long long number) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%llX", number);
  return buffer;
}
} }  // namespace registry_fix_cpp

unsigned long long GetVolumeSize(const std::string& text, unsigned int sectorSize) {
  return registry_fix_cpp::HexNumber(GetVolumeParameter(text, "Length", nullptr)) / (sectorSize ? sectorSize : 512);
}
unsigned long long GetVolumeBegin(const std::string& text, unsigned int sectorSize) {
  return registry_fix_cpp::HexNumber(GetVolumeParameter(text, "Offset", "Length")) / (sectorSize ? sectorSize : 512);
}
unsigned int GetVolumeSignature(const std::string& text) {
  return static_cast<unsigned int>(registry_fix_cpp::HexNumber(GetVolumeParameter(text, "Signature", "Offset")));
}
void SetVolumeSize(std::string& text, unsigned long long sectors, unsigned int sectorSize) {
  SetVolumeParameter(text, "Length", nullptr, registry_fix_cpp::Hex(sectors * (sectorSize ? sectorSize : 512)));
}
void SetVolumeBegin(std::string& text, unsigned long long sectors, unsigned int sectorSize) {
  SetVolumeParameter(text, "Offset", "Length", registry_fix_cpp::Hex(sectors * (sectorSize ? sectorSize : 512)));
}
void SetVolumeSignature(std::string& text, unsigned int signature) {
  SetVolumeParameter(text, "Signature", "Offset", registry_fix_cpp::Hex(signature));
}

bool GetVolumeGuid(const std::string& name, GUID& guid) {
  if (name.size() <= 52 || name.compare(0, registry_fix_cpp::kLdmPrefixLength, registry_fix_cpp::kLdmPrefix) != 0) return false;
  return Common::Text2Guid(guid, registry_fix_cpp::Lower(name.substr(registry_fix_cpp::kLdmPrefixLength + 1, 36)).c_str());
}

std::string GenerateNewVolume(const GUID& guid) {
  return std::string(registry_fix_cpp::kLdmPrefix) + "{" + registry_fix_cpp::Lower(Common::Guid2Text(guid)) + "}";
}

// ---- the members of the boot restore ----

void boot_restore_impl::FixMountedDevices(const computer_info* after, const computer_info* before,
                                          const pit_identifier* pit, const partition_info* system,
                                          const disk_info* systemDisk, bool self, Fdisk::RegKey* mountedDevices) {
  (void)after;
  if (!mountedDevices) return;
  std::unique_ptr<Fdisk::RegKey::ValueIterator> values = mountedDevices->GetValues();
  for (; values && values->Valid(); values->Next()) {
    const RegValuePtr value = values->GetValue();
    if (!value) continue;
    const std::unique_ptr<registry_fix_cpp::DosDeviceKeyProcessor> processor = registry_fix_cpp::GetDosDeviceProcessor(value.get());
    if (!processor) continue;
    const std::unique_ptr<partition_info> old = processor->FindBeforePart(before, pit);
    if (!old) continue;
    const std::unique_ptr<partition_info> target = GetTargetPartition(old.get(), system, systemDisk, self);
    if (!target) continue;
    const std::unique_ptr<registry_fix_cpp::DosDeviceKeyProcessor> fitting = registry_fix_cpp::GetDosDeviceProcessor(target.get(), value.get());
    if (fitting->FixKey(target.get()))
      DebugTrace("MountedDevices value %s now names %s", registry_fix_cpp::Narrow(value->GetName()).c_str(),
                 GetPartitionTraceDescription(target.get()).c_str());
  }
}

void boot_restore_impl::FixLetters(const computer_info* after, Fdisk::RegKey* mountedDevices) {
  if (!after || !mountedDevices) return;
  std::set<char> letters;
  std::unique_ptr<disk_iterator> disks = after->GetIterator();
  for (; disks && disks->IsValid(); disks->Next()) {
    const std::shared_ptr<disk_info> disk = disks->GetObject();
    std::unique_ptr<partition_iterator> parts = disk ? disk->GetIterator() : nullptr;
    for (; parts && parts->IsValid(); parts->Next())
      if (const std::shared_ptr<partition_info> partition = parts->GetObject())
        letters.insert(static_cast<char>(std::toupper(static_cast<unsigned char>(partition->GetAssignedLetter()))));
  }
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const wstring name = GetDosDeviceName(letter);
    RegValuePtr value = mountedDevices->OpenValue(name.c_str());
    std::string data;
    const bool exists = registry_fix_cpp::ValueExists(value.get()) && registry_fix_cpp::ReadValueBytes(value.get(), data);
    unsigned int signature = 0;
    unsigned long long offset = 0;
    if (!letters.count(letter)) {
      if (exists && IsMbrDeviceValue(data, signature, offset) && after->GetDiskByNtSerial(signature, nullptr))
        mountedDevices->DeleteValue(name.c_str());
      continue;
    }
    if (!registry_fix_cpp::ValueExists(value.get())) {
      value = mountedDevices->CreateValue(name.c_str());
      if (!value) continue;
    } else if (!exists || !IsMbrDeviceValue(data, signature, offset)) {
      continue;
    }
    const std::unique_ptr<partition_info> partition = after->GetPartitionByAssignedLetter(letter);
    const std::unique_ptr<disk_info> disk = partition ? partition->GetOwner() : nullptr;
    if (!disk) continue;
    const unsigned long long begin = partition->GetBegin() * registry_fix_cpp::SectorSizeOf(disk.get());
    if (disk->GetNtSerial() != signature || begin != offset)
      if (!registry_fix_cpp::WriteBytes(value.get(), GetMbrDeviceValue(disk->GetNtSerial(), begin)))
        DebugTrace("Unable to write %s registry value", registry_fix_cpp::Narrow(name).c_str());
  }
}

void boot_restore_impl::AddExistingVolumeKeys(const computer_info* after, const computer_info* before,
                                              const pit_identifier* pit, const partition_info* system,
                                              const disk_info* systemDisk, bool self, Fdisk::RegKey* classKey,
                                              Fdisk::RegKey* volumeEnum) {
  (void)after;
  if (!before || !volumeEnum) return;
  std::vector<std::string> names;
  std::unique_ptr<Fdisk::RegKey::KeyIterator> keys = volumeEnum->GetSubkeys();
  for (; keys && keys->Valid(); keys->Next())
    if (const RegKeyPtr key = keys->GetKey()) names.push_back(registry_fix_cpp::Narrow(key->GetName()));
  keys.reset();
  for (const std::string& name : names) {
    GUID guid;
    if (GetVolumeGuid(name, guid)) {
      const std::unique_ptr<partition_info> old = before->GetPartitionByGuid(guid, pit);
      const std::unique_ptr<partition_info> target =
          old ? GetTargetPartition(old.get(), system, systemDisk, self) : nullptr;
      if (!target) continue;
      const std::string newName = GenerateNewVolume(target->GetGuid());
      if (newName != name) AddVolumeSubkey(classKey, volumeEnum, name, newName);
      continue;
    }
    const std::unique_ptr<disk_info> oldDisk = before->GetDiskByNtSerial(GetVolumeSignature(name), pit);
    if (!oldDisk) continue;
    const unsigned int oldSectorSize = registry_fix_cpp::SectorSizeOf(oldDisk.get());
    const std::unique_ptr<partition_info> old = oldDisk->GetPartitionByBegin(GetVolumeBegin(name, oldSectorSize));
    if (!old || old->GetSize() != GetVolumeSize(name, oldSectorSize)) continue;
    const std::unique_ptr<partition_info> target = GetTargetPartition(old.get(), system, systemDisk, self);
    const std::unique_ptr<disk_info> newDisk = target ? target->GetOwner() : nullptr;
    if (!newDisk || newDisk->GetNtSerial() == 0) continue;
    const unsigned int newSectorSize = registry_fix_cpp::SectorSizeOf(newDisk.get());
    std::string newName = name;
    if (newDisk->GetNtSerial() != GetVolumeSignature(name)) SetVolumeSignature(newName, newDisk->GetNtSerial());
    if (target->GetBegin() * newSectorSize != GetVolumeBegin(name, 1))
      SetVolumeBegin(newName, target->GetBegin(), newSectorSize);
    if (target->GetSize() * newSectorSize != GetVolumeSize(name, 1))
      SetVolumeSize(newName, target->GetSize(), newSectorSize);
    if (newName != name) AddVolumeSubkey(classKey, volumeEnum, name, newName);
  }
}

void boot_restore_impl::AddNewVolumeKeys(const computer_info* after, const computer_info* before,
                                         Fdisk::RegKey* classKey, Fdisk::RegKey* volumeEnum) {
  (void)before;
  if (!after) return;
  const std::string fish = GetVolumeSubkeysFish(volumeEnum);
  if (fish.empty()) return;
  std::string name = fish;
  std::unique_ptr<disk_iterator> disks = after->GetIterator();
  for (; disks && disks->IsValid(); disks->Next()) {
    const std::shared_ptr<disk_info> disk = disks->GetObject();
    if (!disk || disk->GetNtSerial() == 0) continue;
    const unsigned int sectorSize = registry_fix_cpp::SectorSizeOf(disk.get());
    SetVolumeSignature(name, disk->GetNtSerial());
    std::unique_ptr<partition_iterator> parts = disk->GetIterator();
    for (; parts && parts->IsValid(); parts->Next()) {
      const std::shared_ptr<partition_info> partition = parts->GetObject();
      if (!partition) continue;
      SetVolumeBegin(name, partition->GetBegin(), sectorSize);
      SetVolumeSize(name, partition->GetSize(), sectorSize);
      if (!FindSubkey(volumeEnum, name)) AddVolumeSubkey(classKey, volumeEnum, fish, name);
    }
  }
}

void boot_restore_impl::FixPrimaryGroup(const computer_info* after, Fdisk::RegKey* controlSet, bool basic) {
  if (!after || !controlSet) return;
  const GUID group = after->GetPrimaryGroupId();
  const std::string groupName = after->GetPrimaryGroupName();
  if (group.IsNull() || groupName.empty()) return;
  const RegKeyPtr key = registry_fix_cpp::CreateSubkeyPath(controlSet, "Services\\dmio\\Boot Info\\Primary Disk Group");
  if (!key) return;
  const RegValuePtr id = key->CreateValue(registry_fix_cpp::Wide("ID").c_str());
  const RegValuePtr name = key->CreateValue(registry_fix_cpp::Wide("Name").c_str());
  if (id) (void)WriteStringValue(id.get(), registry_fix_cpp::Wide(registry_fix_cpp::Lower(Common::Guid2Text(group))), kRegKindSz);
  if (name) (void)WriteStringValue(name.get(), registry_fix_cpp::Wide(groupName), kRegKindSz);
  if (!basic) return;
  RegKeyPtr dmboot;
  RegValuePtr start;
  if (OpenValue(controlSet, registry_fix_cpp::Wide("Services\\dmboot"), registry_fix_cpp::Wide("Start"), dmboot, start).Failed() ||
      !registry_fix_cpp::ValueExists(start.get()))
    return;
  (void)WriteDwordValue(start.get(), 0);
}

void boot_restore_impl::MadeBareMetalForWindows(Fdisk::RegKey* softwareRoot) {
  RegKeyPtr schedule;
  if (OpenSubkey(softwareRoot, registry_fix_cpp::Wide("Kestrom\\Schedule2"), schedule).Failed() &&
      OpenSubkey(softwareRoot, registry_fix_cpp::Wide("Wow6432Node\\Kestrom\\Schedule2"), schedule).Failed())
    return;
  const RegValuePtr value = schedule->CreateValue(registry_fix_cpp::Wide("BareMetal").c_str());
  if (value) (void)WriteDwordValue(value.get(), 1);
}

bool boot_restore_impl::IsCurrentStartingWindows(rio_dir* root, const wstring& windowsDirectory) {
  const std::unique_ptr<rio_dir> config = OpenRegistryDir(root, windowsDirectory);
  if (!config) return false;
  if (!OpenRegistryKey(config.get(), registry_fix_cpp::Wide("software").c_str(), true)) return true;
  if (!OpenRegistryKey(config.get(), registry_fix_cpp::Wide("system").c_str(), true)) return true;
  return false;
}

void boot_restore_impl::PatchBootstat(rio_dir* root, const wstring& windowsDirectory) {
  const std::unique_ptr<rio_dir> windows = OpenDirPath(root, windowsDirectory);
  if (!windows) return;
  const wstring name = registry_fix_cpp::Wide("bootstat.dat");
  std::unique_ptr<rio_file> file(windows->OpenIO(name.c_str(), false));
  if (!file) {
    (void)windows->GetError();
    const wstring spelled = FindEntryIgnoringCase(windows.get(), name);
    if (!spelled.empty() && spelled != name) file.reset(windows->OpenIO(spelled.c_str(), false));
    if (!file) {
      (void)windows->GetError();
      return;
    }
  }
  // A file too short to hold the two bytes is not the boot status file
  // Windows keeps; growing it would make one up.
  const long long size = file->Size();
  if (file->IsErrorPending() || size < registry_fix_cpp::kBootstatMinimumSize) {
    (void)file->GetError();
    DebugTrace("bootstat.dat is too short to patch (%lld bytes)", size);
    return;
  }
  static const unsigned char kBytes[2] = {1, 1};
  unsigned long done = 0;
  file->Seek(registry_fix_cpp::kBootstatPatchOffset);
  if (!file->IsErrorPending()) file->Write(kBytes, sizeof kBytes, done);
  Common::Error error = file->GetError();
  if (error.IsSuccess() && done < sizeof kBytes)
    error = Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL);
  if (error.Failed()) DebugTrace("bootstat.dat could not be patched");
}

void boot_restore_impl::FixRegistry(const computer_info* after, const computer_info* before, const pit_identifier* pit,
                                    const partition_info* system, const disk_info* systemDisk, bool self,
                                    Fdisk::RegKey* systemHive, bool fixLetters) {
  RegKeyPtr controlSet;
  if (OpenCurrentControlSetKey(systemHive, controlSet).Failed()) return;
  RegKeyPtr volumeEnum;
  RegKeyPtr classKey;
  if (OpenSubkey(controlSet.get(), registry_fix_cpp::Wide("Enum\\STORAGE\\Volume"), volumeEnum).IsSuccess() &&
      OpenSubkey(controlSet.get(), registry_fix_cpp::Wide(std::string("Control\\Class\\") + kVolumeClassGuidText), classKey)
          .IsSuccess()) {
    AddExistingVolumeKeys(after, before, pit, system, systemDisk, self, classKey.get(), volumeEnum.get());
    AddNewVolumeKeys(after, before, classKey.get(), volumeEnum.get());
  }
  const std::unique_ptr<disk_info> owner = system ? system->GetOwner() : nullptr;
  const bool basic = owner && owner->GetPartitionSchemeType() == registry_fix_cpp::kPartitionSchemeBasic;
  FixPrimaryGroup(after, controlSet.get(), basic);
  RegKeyPtr mounted;
  if (OpenSubkey(systemHive, registry_fix_cpp::Wide("MountedDevices"), mounted).Failed()) return;
  FixMountedDevices(after, before, pit, system, systemDisk, self, mounted.get());
  if (!fixLetters) return;
  RegKeyPtr second;
  if (OpenSubkey(systemHive, registry_fix_cpp::Wide("MountedDevices"), second).IsSuccess()) FixLetters(after, second.get());
}

namespace registry_fix_cpp { namespace {

// The library leaves the NTFS slot of the mount layer empty at load (the
// engine cannot yet serve compressed or sparse data, nor file-level backup).
// The registry repair reads and rewrites only plain system files (hives and
// bootstat.dat), which the engine's driver serves, so the slot is filled for
// the repair's length: detection and repair then see the restored NTFS
// system partition. A probe someone else installed is kept.
class NtfsProbeForTheRepair {
 public:
  NtfsProbeForTheRepair() {
    if (FileSystemProbes::GetProbe(FileSystemProbes::kNtfs)) return;
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
    m_installed = true;
  }
  ~NtfsProbeForTheRepair() {
    if (m_installed) FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, nullptr);
  }
  NtfsProbeForTheRepair(const NtfsProbeForTheRepair&) = delete;
  NtfsProbeForTheRepair& operator=(const NtfsProbeForTheRepair&) = delete;

 private:
  bool m_installed = false;
};

} }  // namespace registry_fix_cpp

Common::Error boot_restore_impl::FixRegistries(const computer_info* computer) {
  if (!computer) return Common::Error();
  // The hive reader is part of the library the registry repair runs in.
  Common::InstallHiveReader();
  const registry_fix_cpp::NtfsProbeForTheRepair ntfs;
  const WindowsInstallationLister& lister = registry_fix_cpp::Lister();
  if (!lister) return Common::Error();
  Common::Error first;
  for (const WindowsInstallation& installation : lister(*computer)) {
    const partition_info* system = installation.system.get();
    if (!system) continue;
    const std::unique_ptr<disk_info> systemDisk = system->GetOwner();
    bool self = false;
    std::unique_ptr<partition_info> source = GetBeforeSourcePartition(system);
    if (!source) {
      source = GetBeforeSelfPartition(system);
      self = true;
    }
    if (!source) continue;
    const std::unique_ptr<disk_info> sourceDisk = source->GetOwner();
    const std::unique_ptr<computer_info> before = sourceDisk ? sourceDisk->GetOwner() : nullptr;
    const std::unique_ptr<pit_identifier> pit = sourceDisk ? sourceDisk->GetPitIdentifier() : nullptr;
    std::unique_ptr<rio_dir> root = system->MountRootFolder();
    if (!root) {
      DebugTrace("The system partition %s could not be mounted", GetPartitionTraceDescription(system).c_str());
      continue;
    }
    const wstring& windir = installation.systemRoot;
    const bool starting = IsCurrentStartingWindows(root.get(), windir);
    if (starting)
      DebugTrace("The hives of %s could not be opened; its registry is left as it is", registry_fix_cpp::Narrow(windir).c_str());
    else
      PatchBootstat(root.get(), windir);
    std::unique_ptr<rio_dir> config = OpenRegistryDir(root.get(), windir);
    Common::Error error;
    if (config && !starting) {
      if (RegKeyPtr systemHive = OpenRegistryKey(config.get(), registry_fix_cpp::Wide("system").c_str(), false)) {
        FixRegistry(computer, before.get(), pit.get(), system, systemDisk.get(), self, systemHive.get(), false);
        error = registry_fix_cpp::FlushHive(systemHive.get(), "SYSTEM");
        systemHive.reset();
        if (RegKeyPtr software = OpenRegistryKey(config.get(), registry_fix_cpp::Wide("software").c_str(), false)) {
          const computers_workspace* workspace = GetAfterWorkspace();
          if (workspace && workspace->IsUseBareMetal()) {
            MadeBareMetalForWindows(software.get());
            Common::Error softwareError = registry_fix_cpp::FlushHive(software.get(), "SOFTWARE");
            if (error.IsSuccess()) error = std::move(softwareError);
          }
        }
      }
    }
    config.reset();
    ReleaseRootFolder(root);
    if (error.Failed() && first.IsSuccess()) first = std::move(error);
  }
  return first;
}

}  // namespace kiv
