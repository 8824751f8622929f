#pragma once

#include <string>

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

// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);

}  // namespace Testing
