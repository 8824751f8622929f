#pragma once

// What the offline registry needs of a hive reader and writer: a key handle
// with the operations below, and a way to open a hive file's root key. The
// engine's registry over a hive file (fdisk/ver2c/registry_raw.h) opens
// hives through it; the hive file reader (common/registry/raw/) installs
// itself with SetHiveOpener when it is loaded. Until then no hive can be
// opened. The seam lies below both, so neither includes the other.

#include <functional>
#include <memory>

#include "common/error.h"

class ri_dir;

namespace Fdisk {

class HiveKeyHandle {
 public:
  virtual ~HiveKeyHandle() = default;

  virtual Common::WString GetKeyName() const = 0;
  virtual int GetSubkeyCount() const = 0;
  virtual int GetValueCount() const = 0;
  // The name of the i-th subkey or value; empty when out of range.
  virtual Common::WString GetSubkeyByIndex(int index) const = 0;
  virtual Common::WString GetValueByIndex(int index) const = 0;
  // -1 when there is no value of that name.
  virtual int GetValueIndex(const Common::WString& name) const = 0;
  // The raw data of the i-th value with its size and registry type; null when
  // it cannot be read.
  virtual std::unique_ptr<unsigned char[]> ReadBinaryEntryByIndex(int index, unsigned int& size,
                                                                  unsigned int& type) const = 0;
  // A read handle on a subkey; empty when absent.
  virtual std::shared_ptr<HiveKeyHandle> OpenKeyI(const Common::WString& name) = 0;
  // A read-write handle on a subkey, created when absent; empty on failure.
  virtual std::shared_ptr<HiveKeyHandle> OpenKeyIO(const Common::WString& name) = 0;
  virtual bool DeleteKey(const Common::WString& name) = 0;
  virtual bool DeleteEntry(const Common::WString& name) = 0;
  virtual bool WriteIntEntry(const Common::WString& name, unsigned int value) = 0;
  virtual bool WriteStringEntry(const Common::WString& name, const Common::WString& text, bool flag) = 0;
  virtual bool WriteBinaryEntry(const Common::WString& name, const unsigned char* data, unsigned int size,
                                unsigned int type) = 0;
  // Writes what is pending to the hive file; the first error. Handles that
  // keep nothing pending (test doubles) succeed.
  virtual Common::Error Flush() { return Common::Error(); }
};

// Opens the hive file `name` in `dir` and answers its root key, or an empty
// handle with the reason in `error`; `flag` is the reader's access flag.
using HiveOpener = std::function<std::shared_ptr<HiveKeyHandle>(ri_dir* dir, const Common::WString& name,
                                                                bool flag, Common::Error& error)>;

// Installs the hive reader (an empty function removes it); answers the
// previous one.
HiveOpener SetHiveOpener(HiveOpener opener);
// The reader installed now (an empty function when none is).
const HiveOpener& InstalledHiveOpener();

}  // namespace Fdisk
