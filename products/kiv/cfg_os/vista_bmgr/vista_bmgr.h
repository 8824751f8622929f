#pragma once

// The BCD store, the boot database of the Windows boot manager, as an
// nt_boot_parser: a registry hive ("Boot\BCD" beside the boot manager) read
// and written through the engine's registry keys. Objects are the subkeys of
// "Objects", named by their GUID in braces; an object's elements are the
// subkeys of its "Elements" key, named by the element type in eight
// upper-case hexadecimal digits, each holding its data in the value
// "Element". The restorable default and timeout keep the previous value in
// "KestromElement" of the same element, so a restore in a later run still
// finds it.
//
// The store is outside input. A value of an unexpected kind or content
// answers false or empty; no exception leaves an operation. Every operation
// of the database interface that changes the store ends with the hive's
// Flush, and a failed flush fails the operation.

#include <memory>
#include <string>
#include <vector>

#include "fdisk/ver2c/registry_raw.h"
#include "products/kiv/cfg_os/nt_boot.h"
#include "products/kiv/cfg_os/vista_bmgr/device_key.h"

class rio_dir;

namespace kiv {

// Element types.
constexpr unsigned int kBcdApplicationDevice = 0x11000001;
constexpr unsigned int kBcdApplicationPath = 0x12000002;
constexpr unsigned int kBcdDescription = 0x12000004;
constexpr unsigned int kBcdOsDevice = 0x21000001;
constexpr unsigned int kBcdSystemRoot = 0x22000002;
constexpr unsigned int kBcdDefaultObject = 0x23000003;
constexpr unsigned int kBcdDisplayOrder = 0x24000001;
constexpr unsigned int kBcdBootSequence = 0x24000002;
constexpr unsigned int kBcdTimeout = 0x25000004;
constexpr unsigned int kBcdRamdiskSdiDevice = 0x31000003;
constexpr unsigned int kBcdRelativeApplicationPath = 0x42000002;
// The object type of an operating-system loader.
constexpr unsigned int kBcdOsLoaderType = 0x10200003;

// The boot manager's object identifier.
extern const char kBcdBootmgrId[];

// The key name of an element type: eight upper-case hexadecimal digits.
wstring BcdElementName(unsigned int type);
// The element type a key name gives: eight hexadecimal digits exactly,
// either case; any other name answers false.
bool BcdElementType(const wstring& name, unsigned int& type);
// "{" + the GUID in lower case + "}".
wstring BcdObjectId(const GUID& guid);

class vista_bmgr_entry_impl : public nt_boot_entry {
 public:
  enum AccessType { element_read = 0, element_write = 1, element_create = 2 };

  // `elements` may be null: the entry then answers nothing and changes nothing.
  vista_bmgr_entry_impl(wstring id, std::unique_ptr<Fdisk::RegKey> elements);
  ~vista_bmgr_entry_impl() override;

  const wstring& GetId() const { return m_id; }

  // ---- element access; none of it flushes the hive ----
  std::unique_ptr<Fdisk::RegKey> CreateElement(unsigned int type);
  std::unique_ptr<Fdisk::RegKey> FindElement(unsigned int type) const;
  void DeleteElement(unsigned int type, const wstring& valueName);
  // An empty value name means "Element". A read replaces var's kind and
  // content; a write stores var with the registry type its kind names.
  bool AccessToElement(unsigned int type, Fdisk::NamedVars::Var& var, AccessType access,
                       const wstring& valueName = wstring()) const;
  // Copies value `from` of the element to value `to`; the write's result.
  bool CloneElement(unsigned int type, const wstring& from, const wstring& to);
  wstring GetStringElement(unsigned int type) const;
  bool SetStringElement(unsigned int type, const wstring& text);
  std::vector<unsigned char> GetBinaryElement(unsigned int type) const;
  bool SetBinaryElement(unsigned int type, const std::vector<unsigned char>& bytes, AccessType access);
  template <class Key>
  bool SetData(unsigned int type, const Key& key) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&key);
    return SetBinaryElement(type, std::vector<unsigned char>(bytes, bytes + sizeof key), element_create);
  }
  // Appends one string to an existing multi-string "Element".
  bool AppendToMultiSizeString(unsigned int type, const wstring& text);

  // ---- device keys ----
  static unsigned int GetIdByPartitionData(partition_data_type type);
  bool GetPartitionBinaryKey(unsigned int type, partition_binary_key& key) const;
  bool SetPartitionBinaryKey(unsigned int type, const partition_binary_key& key);
  static bool ConvertToMbr(partition_binary_key& key);
  static bool ConvertToGpt(partition_binary_key& key);
  bool IsRecoveryEntry() const;

  // ---- strings ----
  wstring GetAppPath() const;
  wstring GetRelAppPath() const;
  bool IsAppPath(const wstring& tail) const;
  bool GetLoaderExtension(wstring& extension) const;
  bool SetLoaderExtension(const wstring& extension);

  // ---- the boot manager's settings; each flushes ----
  bool SetDefault(const nt_boot_entry* entry);
  bool SetDefaultOnce(const nt_boot_entry* entry);
  bool SetTimeout(unsigned int seconds);
  // The restorable forms and their restores, on element 0x23000003 or
  // 0x25000004.
  bool SaveElement(unsigned int type);
  bool RestoreElement(unsigned int type);

  // Writes what is pending in the hive to its file.
  Common::Error Flush();

  // ---- nt_boot_entry ----
  wstring GetName() const override;
  bool IsPartitionOnBoot(partition_data_type type) const override;
  bool GetDiskBiosNumber(partition_data_type, unsigned int&) const override { return false; }
  bool SetDiskBiosNumber(partition_data_type, unsigned int) override { return false; }
  bool GetDiskNtSerial(partition_data_type type, unsigned int& serial) const override;
  bool SetDiskNtSerial(partition_data_type type, unsigned int serial) override;
  bool GetPartitionBegin(partition_data_type type, unsigned long long& begin) const override;
  bool SetPartitionBegin(partition_data_type type, unsigned long long begin) override;
  bool GetPartitionNumber(partition_data_type type, unsigned int& number) const override;
  bool SetPartitionNumber(partition_data_type type, unsigned int number) override;
  bool GetPartitionGuid(partition_data_type type, GUID& guid) const override;
  bool SetPartitionGuid(partition_data_type type, const GUID& guid) override;
  bool GetDiskGuid(partition_data_type type, GUID& guid) const override;
  bool SetDiskGuid(partition_data_type type, const GUID& guid) override;
  bool GetLoaderType(BootType& type) const override;
  bool SetLoaderType(BootType type) override;
  std::string GetSystemRootIdentifier() const override;
  wstring GetSystemRoot() const override;
  wstring GetBootsectorFile() const override { return wstring(); }
  bool IsNtKernelEntry() const override;
  bool IsNtldrEntry() const override;
  bool IsBootsectorEntry() const override { return false; }
  bool IsAnyPossibleBootEntry() const override;
  // Every element of another BCD entry but its devices and its loader's
  // path (which name the source's partitions and firmware) replaces this
  // entry's; the store is flushed. No entry changes nothing; another
  // database's entry is refused.
  Common::Error MergeEntry(std::shared_ptr<nt_boot_entry>& other) override;

 private:
  // Reads the key of the device, lets `change` edit it, stores it and
  // flushes; false when any step refuses.
  template <class Change>
  bool ChangeKey(partition_data_type type, Change change);
  bool Committed(bool written);

  wstring m_id;
  std::unique_ptr<Fdisk::RegKey> m_elements;
};

class vista_bmgr_parser_base : public nt_boot_parser {
 public:
  explicit vista_bmgr_parser_base(std::unique_ptr<Fdisk::RegKey> root);
  ~vista_bmgr_parser_base() override;
  vista_bmgr_parser_base(const vista_bmgr_parser_base&) = delete;
  vista_bmgr_parser_base& operator=(const vista_bmgr_parser_base&) = delete;

  std::shared_ptr<nt_boot_entry> GetDefault() override;
  std::shared_ptr<nt_boot_entry> GetBootmanagerEntry() override;
  bool SetDefault(const nt_boot_entry* entry) override;
  bool SetDefaultRestorable(const nt_boot_entry* entry) override;
  bool SetDefaultOnce(const nt_boot_entry* entry) override;
  bool RestoreDefault() override;
  bool SetTimeout(unsigned int seconds) override;
  bool SetTimeoutRestorable(unsigned int seconds) override;
  bool RestoreTimeout() override;
  std::unique_ptr<nt_boot_iterator> GetIterator() override;
  Common::Error CreateNewBootEntry(const wstring& name, std::shared_ptr<nt_boot_entry>& entry) override;
  // The first operating-system loader whose OS device names the partition:
  // by partition GUID on a GPT disk, by disk signature and byte offset on
  // an MBR disk. Success with an empty entry when none does.
  Common::Error FindEntry(const partition_info& partition, std::shared_ptr<nt_boot_entry>& entry) override;
  number_order GetNumberOrder() override { return static_cast<number_order>(2); }

  // The object whose key name is the GUID in lower case in braces, exactly.
  std::shared_ptr<nt_boot_entry> FindEntryByGuid(const GUID& guid);
  Fdisk::RegKey* Root() const { return m_root.get(); }
  // The firmware the store's boot manager runs under, which names the
  // loader a new entry starts: winload.exe under BIOS, winload.efi under
  // UEFI (also when unknown).
  void SetFirmware(BootType type) { m_firmware = type; }

 protected:
  void SetRoot(std::unique_ptr<Fdisk::RegKey> root);

 private:
  std::shared_ptr<vista_bmgr_entry_impl> FindEntryById(const wstring& id);
  std::shared_ptr<vista_bmgr_entry_impl> Bootmanager();

  std::unique_ptr<Fdisk::RegKey> m_root;
  BootType m_firmware = BootTypeUefi;
};

// The store of a hive file. The directory handle goes before the hive.
class vista_bmgr_parser_raw : public vista_bmgr_parser_base {
 public:
  // `path` is relative to `directory` ("Boot/BCD"); the root key is null
  // when the hive cannot be opened, and the parser then is an empty store.
  vista_bmgr_parser_raw(rio_dir* directory, const wstring& path, bool readOnly);
  ~vista_bmgr_parser_raw() override;

 private:
  // The folder that holds the hive file.
  std::unique_ptr<rio_dir> m_directory;
};

// A store the running system holds open. This platform cannot reach one:
// no entries, no default, setters false, no new entry.
class vista_bmgr_parser_win32 : public vista_bmgr_parser_base {
 public:
  explicit vista_bmgr_parser_win32(bool readOnly);
  ~vista_bmgr_parser_win32() override;
};

// The store beside the boot manager in `directory`: BIOS ("bootmgr" in it)
// or UEFI ("Boot/bootmgfw.efi" below it), with "Boot/BCD". Null when the
// boot manager or the store is not there; the live-registry variant when
// the store's open is refused as access denied.
std::unique_ptr<nt_boot_parser> OpenVistaBootmgr(rio_dir* directory, BootType type, bool readOnly);

}  // namespace kiv
