#pragma once

// The hive registry interface: one object per key of one open hive file.
// Opening a subkey gives a new object over the same hive; every object of a
// hive shares its block layer, which writes back when Flush is called or the
// last object goes.

#include <memory>

#include "common/error.h"

class ri_dir;

namespace Common {

class ri_reg {
 public:
  virtual ~ri_reg() = default;
  virtual std::shared_ptr<ri_reg> OpenKeyI(const WString& path) = 0;
  // `length` in: the buffer's size; out: the value's data length.
  virtual bool ReadBinaryEntry(const WString& name, void* buffer, unsigned int& length) = 0;
  virtual bool ReadBinaryEntry(const WString& name, void* buffer, unsigned int& length, unsigned int& type) = 0;
  virtual WString ReadStringEntry(const WString& name, const WString& fallback) = 0;
  virtual int ReadIntEntry(const WString& name, int fallback) = 0;
  virtual WString GetKeyName() = 0;
  virtual unsigned int GetSubkeyCount() = 0;
  virtual WString GetSubkeyByIndex(unsigned int index) = 0;
  virtual unsigned int GetValueCount() = 0;
  virtual WString GetValueByIndex(unsigned int index) = 0;
};

class ro_reg {
 public:
  virtual ~ro_reg() = default;
  // Creates missing keys of the path.
  virtual std::shared_ptr<ro_reg> OpenKeyO(const WString& path) = 0;
  virtual bool DeleteKey(const WString& name) = 0;
  virtual bool WriteBinaryEntry(const WString& name, const void* data, unsigned int length) = 0;
  virtual bool WriteBinaryEntry(const WString& name, const void* data, unsigned int length, unsigned int type) = 0;
  virtual bool WriteStringEntry(const WString& name, const WString& text, bool expandable) = 0;
  virtual bool WriteIntEntry(const WString& name, int value) = 0;
  virtual bool DeleteEntry(const WString& name) = 0;
};

class rio_reg : public ri_reg, public ro_reg {
 public:
  // Creates missing keys of the path.
  virtual std::shared_ptr<rio_reg> OpenKeyIO(const WString& path) = 0;
  // Writes what is pending to the hive file; the first error.
  virtual Error Flush() = 0;

  // The root key of the hive file `name` in `dir`; empty with `error` set when
  // the file cannot be opened or fails the checks.
  static std::shared_ptr<rio_reg> OpenHive(ri_dir* dir, const WString& name, bool readOnly, Error& error);
};

}  // namespace Common
