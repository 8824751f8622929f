#pragma once

// The version of a Linux x86 kernel image (bzImage), read from the setup
// header of its boot protocol, and a version packed into one number.

#include <string>

#include "file/file.h"

namespace RestoreAnywhere {

extern const char* const kUnknownKernelVersion;  // "Unknown"

// Reads from the file's current position, which must be its start. Answers
// the version text (up to its first blank), "Unknown" for an image of an old
// boot protocol or a version text without a blank, or "" for a file that is
// no kernel image (including one that ends before the setup header). Only a
// read or seek error is thrown, as the file's own Common::Error.
std::string GetKernelVersion(ri_file& file);

// Throws the file's pending error (taking it); does nothing without one.
void CheckFile(file_object& file);

// Major, minor and patch in bits 16-23, 8-15 and 0-7.
class KernelVersion {
 public:
  explicit KernelVersion(const std::string& text);
  unsigned int Value() const { return m_value; }
  std::string ToString() const;

 private:
  unsigned int m_value = 0;
};

}  // namespace RestoreAnywhere
