#pragma once

// A scripted NT boot database for the tests of the boot code: entries are
// rows, each with three devices whose data may be present or absent, and
// setters that may be refused by name. Every setter that succeeds changes
// the row and notes itself in the database's call list ("SetPartitionNumber
// 0/os 2": entry index, device, value), so a test sees exactly what the
// code under test wrote. CreateNewBootEntry appends a row when allowed,
// with both devices holding a zero signature and begin (a new partition
// device), else answers 0x390017. Header-only.

#include <cstdio>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/guid.h"
#include "common/text.h"
#include "products/kiv/cfg_os/nt_boot.h"

namespace Testing {

struct ScriptedBootDevice {
  bool present = true;  // false: every getter and setter of it answers false
  bool onBoot = false;
  std::optional<unsigned int> biosNumber;
  std::optional<unsigned int> ntSerial;
  std::optional<unsigned long long> partitionBegin;
  std::optional<unsigned int> partitionNumber;
  std::optional<kiv::GUID> diskGuid;
  std::optional<kiv::GUID> partitionGuid;
  // Setters answering false, by name ("SetDiskNtSerial", ...).
  std::set<std::string> refused;
};

struct ScriptedBootEntry {
  std::string key;
  kiv::wstring name;
  kiv::wstring systemRoot;
  ScriptedBootDevice devices[3];
  std::optional<kiv::BootType> loaderType;
  bool loaderRefused = false;
  bool anyPossible = true;
  bool ntKernel = true;
  bool bootsector = false;
  bool ntldr = false;             // the entry starts NTLDR
  kiv::wstring bootsectorFile;    // of a boot-sector entry, with its drive letter
};

struct ScriptedBootDatabase {
  std::vector<ScriptedBootEntry> entries;
  number_order order = static_cast<number_order>(2);
  bool noIterator = false;
  bool canCreate = false;
  std::vector<std::string> calls;
  int live = 0;  // parsers, iterators and entries not yet deleted

  // A device the entry does not have.
  static ScriptedBootDevice Absent() {
    ScriptedBootDevice d;
    d.present = false;
    return d;
  }
};

namespace nt_boot_script_detail {

using DatabasePtr = std::shared_ptr<ScriptedBootDatabase>;

inline const char* DeviceName(kiv::partition_data_type type) {
  switch (type) {
    case kiv::os_device:
      return "os";
    case kiv::application_device:
      return "app";
    case kiv::ramdisk_sdi_device:
      return "sdi";
  }
  return "?";
}

inline std::string GuidText(const kiv::GUID& guid) { return Common::Guid2Text(guid); }

class Counted {
 public:
  explicit Counted(DatabasePtr db) : m_db(std::move(db)) { ++m_db->live; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;
  ~Counted() { --m_db->live; }
  ScriptedBootDatabase& Db() const { return *m_db; }
  const DatabasePtr& Ptr() const { return m_db; }

 private:
  DatabasePtr m_db;
};

class Entry : public kiv::nt_boot_entry, private Counted {
 public:
  Entry(DatabasePtr db, std::size_t index) : Counted(std::move(db)), m_index(index) {}

  ScriptedBootEntry& Row() const { return Db().entries.at(m_index); }
  std::size_t Index() const { return m_index; }

  kiv::wstring GetName() const override { return Row().name; }
  bool IsPartitionOnBoot(kiv::partition_data_type t) const override {
    const ScriptedBootDevice* d = Device(t);
    return d && d->onBoot;
  }
  bool GetDiskBiosNumber(kiv::partition_data_type t, unsigned int& v) const override {
    return Get(t, &ScriptedBootDevice::biosNumber, v);
  }
  bool SetDiskBiosNumber(kiv::partition_data_type t, unsigned int v) override {
    return Set(t, "SetDiskBiosNumber", &ScriptedBootDevice::biosNumber, v, Hex(v));
  }
  bool GetDiskNtSerial(kiv::partition_data_type t, unsigned int& v) const override {
    return Get(t, &ScriptedBootDevice::ntSerial, v);
  }
  bool SetDiskNtSerial(kiv::partition_data_type t, unsigned int v) override {
    return Set(t, "SetDiskNtSerial", &ScriptedBootDevice::ntSerial, v, Hex(v));
  }
  bool GetPartitionBegin(kiv::partition_data_type t, unsigned long long& v) const override {
    return Get(t, &ScriptedBootDevice::partitionBegin, v);
  }
  bool SetPartitionBegin(kiv::partition_data_type t, unsigned long long v) override {
    return Set(t, "SetPartitionBegin", &ScriptedBootDevice::partitionBegin, v, std::to_string(v));
  }
  bool GetPartitionNumber(kiv::partition_data_type t, unsigned int& v) const override {
    return Get(t, &ScriptedBootDevice::partitionNumber, v);
  }
  bool SetPartitionNumber(kiv::partition_data_type t, unsigned int v) override {
    return Set(t, "SetPartitionNumber", &ScriptedBootDevice::partitionNumber, v, std::to_string(v));
  }
  bool GetPartitionGuid(kiv::partition_data_type t, kiv::GUID& v) const override {
    return Get(t, &ScriptedBootDevice::partitionGuid, v);
  }
  bool SetPartitionGuid(kiv::partition_data_type t, const kiv::GUID& v) override {
    return Set(t, "SetPartitionGuid", &ScriptedBootDevice::partitionGuid, v, GuidText(v));
  }
  bool GetDiskGuid(kiv::partition_data_type t, kiv::GUID& v) const override {
    return Get(t, &ScriptedBootDevice::diskGuid, v);
  }
  bool SetDiskGuid(kiv::partition_data_type t, const kiv::GUID& v) override {
    return Set(t, "SetDiskGuid", &ScriptedBootDevice::diskGuid, v, GuidText(v));
  }
  bool GetLoaderType(kiv::BootType& type) const override {
    if (!Row().loaderType) return false;
    type = *Row().loaderType;
    return true;
  }
  bool SetLoaderType(kiv::BootType type) override {
    if (Row().loaderRefused) return false;
    Row().loaderType = type;
    Note("SetLoaderType", std::to_string(static_cast<int>(type)));
    return true;
  }
  std::string GetSystemRootIdentifier() const override { return Row().key; }
  kiv::wstring GetSystemRoot() const override { return Row().systemRoot; }
  kiv::wstring GetBootsectorFile() const override { return Row().bootsectorFile; }
  bool IsNtKernelEntry() const override { return Row().ntKernel; }
  bool IsNtldrEntry() const override { return Row().ntldr; }
  bool IsBootsectorEntry() const override { return Row().bootsector; }
  bool IsAnyPossibleBootEntry() const override { return Row().anyPossible; }
  Common::Error MergeEntry(std::shared_ptr<kiv::nt_boot_entry>& other) override {
    Db().calls.push_back(std::to_string(m_index) + " MergeEntry " + (other ? other->GetSystemRootIdentifier() : ""));
    return Common::Error();
  }

 private:
  const ScriptedBootDevice* Device(kiv::partition_data_type t) const {
    if (t < 0 || t > 2) return nullptr;
    const ScriptedBootDevice& d = Row().devices[t];
    return d.present ? &d : nullptr;
  }
  template <class T>
  bool Get(kiv::partition_data_type t, std::optional<T> ScriptedBootDevice::*field, T& out) const {
    const ScriptedBootDevice* d = Device(t);
    if (!d || d->onBoot || !(d->*field)) return false;
    out = *(d->*field);
    return true;
  }
  template <class T>
  bool Set(kiv::partition_data_type t, const char* what, std::optional<T> ScriptedBootDevice::*field, const T& v,
           const std::string& text) {
    const ScriptedBootDevice* d = Device(t);
    if (!d || d->refused.count(what)) return false;
    Row().devices[t].*field = v;
    Note(what, std::string(DeviceName(t)) + " " + text);
    return true;
  }
  void Note(const char* what, const std::string& text) {
    Db().calls.push_back(std::to_string(m_index) + " " + what + " " + text);
  }
  static std::string Hex(unsigned int v) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "%X", v);
    return buffer;
  }

  std::size_t m_index;
};

class Iterator : public kiv::nt_boot_iterator, private Counted {
 public:
  explicit Iterator(DatabasePtr db) : Counted(std::move(db)) {}
  void Prev() override {}
  void Next() override {
    if (Valid()) ++m_at;
  }
  bool Valid() const override { return m_at < Db().entries.size(); }
  std::unique_ptr<kiv::nt_boot_entry> GetEntry() override {
    if (!Valid()) return nullptr;
    return std::make_unique<Entry>(Ptr(), m_at);
  }

 private:
  std::size_t m_at = 0;
};

class Parser : public kiv::nt_boot_parser, private Counted {
 public:
  explicit Parser(DatabasePtr db) : Counted(std::move(db)) {}
  std::shared_ptr<kiv::nt_boot_entry> GetDefault() override { return nullptr; }
  std::shared_ptr<kiv::nt_boot_entry> GetBootmanagerEntry() override { return nullptr; }
  // A database that can add entries can also name its default.
  bool SetDefault(const kiv::nt_boot_entry* entry) override {
    const auto* ours = dynamic_cast<const Entry*>(entry);
    if (!Db().canCreate || !ours) return Refuse("SetDefault");
    Db().calls.push_back("SetDefault " + Common::WStringToUtf8(ours->GetName()));
    return true;
  }
  bool SetDefaultRestorable(const kiv::nt_boot_entry*) override { return Refuse("SetDefaultRestorable"); }
  bool SetDefaultOnce(const kiv::nt_boot_entry*) override { return Refuse("SetDefaultOnce"); }
  bool RestoreDefault() override { return Refuse("RestoreDefault"); }
  bool SetTimeout(unsigned int) override { return Refuse("SetTimeout"); }
  bool SetTimeoutRestorable(unsigned int) override { return Refuse("SetTimeoutRestorable"); }
  bool RestoreTimeout() override { return Refuse("RestoreTimeout"); }
  std::unique_ptr<kiv::nt_boot_iterator> GetIterator() override {
    if (Db().noIterator) return nullptr;
    return std::make_unique<Iterator>(Ptr());
  }
  Common::Error CreateNewBootEntry(const kiv::wstring& name, std::shared_ptr<kiv::nt_boot_entry>& entry) override {
    if (!Db().canCreate) return kiv::MakeNtBootError(COMMON_LOCATION, kiv::kKivNtBootUnsupported);
    ScriptedBootEntry row;
    row.key = "new";
    row.name = name;
    for (ScriptedBootDevice& d : row.devices) {
      d.ntSerial = 0;
      d.partitionBegin = 0;
    }
    row.devices[2].present = false;
    Db().entries.push_back(row);
    Db().calls.push_back("CreateNewBootEntry");
    entry = std::make_shared<Entry>(Ptr(), Db().entries.size() - 1);
    return Common::Error();
  }
  Common::Error FindEntry(const kiv::partition_info&, std::shared_ptr<kiv::nt_boot_entry>&) override {
    return kiv::MakeNtBootError(COMMON_LOCATION, kiv::kKivNtBootUnsupported);
  }
  number_order GetNumberOrder() override { return Db().order; }

 private:
  bool Refuse(const char* what) {
    Db().calls.push_back(std::string("parser ") + what);
    return false;
  }
};

}  // namespace nt_boot_script_detail

// A new parser over the database; the test keeps the database.
inline std::unique_ptr<kiv::nt_boot_parser> OpenScriptedBootDatabase(std::shared_ptr<ScriptedBootDatabase> db) {
  return std::make_unique<nt_boot_script_detail::Parser>(std::move(db));
}

// The row of an entry handed out by the scripted parser (tests that hold
// the entry object).
inline ScriptedBootEntry* ScriptedRowOf(kiv::nt_boot_entry* entry) {
  auto* scripted = dynamic_cast<nt_boot_script_detail::Entry*>(entry);
  return scripted ? &scripted->Row() : nullptr;
}

}  // namespace Testing
