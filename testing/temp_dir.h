#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Testing {

// A fresh directory under $TMPDIR (or /tmp), removed with its content when
// the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return m_path; }
  // Path() + "/" + name.
  std::string Join(const std::string& name) const;

 private:
  std::string m_path;
};

// Runs a shell command line (fixed test recipes only) and returns its exit
// status, or -1 when it could not be run.
int RunShell(const std::string& command);

// The standard output of a shell command line (fixed test recipes only);
// with `status`, the exit status too (-1 when it could not be run).
std::string Capture(const std::string& command, int* status = nullptr);

// `size` bytes of the file at `offset` (zeros past its end).
std::vector<unsigned char> ReadFile(const std::string& path, std::size_t offset, std::size_t size);
// Writes `bytes` over the file at `offset`; the file must exist.
void WriteFile(const std::string& path, std::size_t offset, const std::vector<unsigned char>& bytes);

// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);

}  // namespace Testing
