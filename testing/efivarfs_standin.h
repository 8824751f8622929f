#pragma once

// A stand-in for efivarfs: a temporary directory in its layout (one file per
// variable, "Name-<lower-case GUID>", 4 little-endian attribute bytes and
// then the value) that can hold damaged files and refuse writes the way
// efivarfs does, through the immutable flag it sets on variables it
// protects. No test reaches /sys/firmware.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace Testing {

class EfivarfsStandin {
 public:
  static constexpr const char* kGlobalGuidText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

  ~EfivarfsStandin() {
    for (const auto& name : m_refused) SetImmutable(name, false);
  }

  const std::string& Path() const { return m_dir.Path(); }
  static std::string FileName(const std::string& name, const std::string& guid = kGlobalGuidText) {
    return name + "-" + guid;
  }

  // A variable file with these attributes and value.
  void Put(const std::string& fileName, unsigned int attributes, const std::vector<unsigned char>& value) {
    std::vector<unsigned char> bytes = {static_cast<unsigned char>(attributes), static_cast<unsigned char>(attributes >> 8),
                                        static_cast<unsigned char>(attributes >> 16),
                                        static_cast<unsigned char>(attributes >> 24)};
    bytes.insert(bytes.end(), value.begin(), value.end());
    PutRaw(fileName, bytes);
  }
  // A file of exactly these bytes (a damaged variable, say).
  void PutRaw(const std::string& fileName, const std::vector<unsigned char>& bytes) {
    std::ofstream out(m_dir.Join(fileName), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << fileName;
  }
  std::string Join(const std::string& fileName) const { return m_dir.Join(fileName); }
  bool Exists(const std::string& fileName) const { return ::access(m_dir.Join(fileName).c_str(), F_OK) == 0; }
  std::vector<unsigned char> Content(const std::string& fileName) const {
    std::ifstream in(m_dir.Join(fileName), std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
  }
  // Makes the variable refuse writes and deletion, as efivarfs does for the
  // variables it protects. The test fails when the file system here cannot
  // set the flag.
  void Refuse(const std::string& fileName) {
    if (SetImmutable(fileName, true)) m_refused.insert(fileName);
  }

 private:
  bool SetImmutable(const std::string& fileName, bool on) {
    const int fd = ::open(m_dir.Join(fileName).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      ADD_FAILURE() << "cannot open " << fileName << ": " << std::strerror(errno);
      return false;
    }
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    if (!ok)
      ADD_FAILURE() << "the temporary directory's file system cannot set the immutable flag (needs root and "
                       "ext4, xfs or tmpfs): "
                    << std::strerror(errno);
    ::close(fd);
    return ok;
  }

  TempDir m_dir;
  std::set<std::string> m_refused;
};

}  // namespace Testing
