#pragma once

#include <cstddef>
#include <initializer_list>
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
// The whole file; empty when it cannot be opened.
std::string ReadWholeFile(const std::string& path);
std::vector<unsigned char> ReadWholeFileBytes(const std::string& path);
// Writes `bytes` over the file at `offset`; the file must exist.
void WriteFile(const std::string& path, std::size_t offset, const std::vector<unsigned char>& bytes);

// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);

// Empty when every one of `programs` is on PATH; otherwise names the first
// missing one and the Debian package scripts/install-deps should bring it
// from, so a test asserts `EXPECT/ASSERT_EQ(MissingPrograms({...}), "")` and a
// missing oracle fails the test instead of silently passing it.
std::string MissingPrograms(std::initializer_list<const char*> programs);

// The Debian package that installs `program` (the name itself when the
// table does not know it).
std::string PackageOf(const std::string& program);

// ntfs-3g's cluster accounting of an NTFS volume image: empty when
// `ntfsresize --info --force` accepts it (exit 0), otherwise its output.
// `ntfsresize --check` does no accounting, so it cannot stand in for this.
std::string NtfsAccountingFault(const std::string& image);

}  // namespace Testing
