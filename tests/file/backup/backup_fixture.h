#pragma once

// Shared helpers of the per-file stream tests: local directories, one
// entry backed up through BackupFile into the recording writer, chunk
// dumps for the independent Python reader, and the views of coreutils.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/backup/backup_file.h"
#include "file/backup/restore_file.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/data_dir.h"
#include "testing/per_file_stream_standins.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace FileBackupTest {

inline Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

// The local directory with its own per-file routines declined: "BKUP" and
// "RSTR" leave every entry to the common writer and processor these tests
// are about (the local routines add chunks 7 and 8; their tests are in
// tests/file/unix/).
class CommonOnlyDir : public rio_dir_delegate {
 public:
  explicit CommonOnlyDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlBackupFile || request.code == kIoctlRestoreFile)
      return SetError(Common::Error(COMMON_LOCATION, File::kUnsupported));
    rio_dir_delegate::IOCTL(request);
  }
};

inline std::unique_ptr<rio_dir> Dir(const std::string& path) { return std::make_unique<CommonOnlyDir>(path); }

// Backs up the entry `name` of `dir` into `writer` through BackupFile.
inline Common::Error BackUp(i_dir& dir, const std::string& name, file_backup_writer& writer, unsigned int flags = 0,
                            backup_callback* callback = nullptr) {
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(W(name).c_str()));
  if (!entry || entry->IsErrorPending()) return Common::Error(COMMON_LOCATION, 0x40011);
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  return BackupFile(&dir, id.get(), {&writer, callback, flags});
}

// Restores `chunks` as `name` into `dir`; the temporary-name form unless
// `direct`.
inline Common::Error Restore(ro_dir& dir, const std::string& name, std::vector<Testing::StreamChunk> chunks,
                             backup_callback* callback = nullptr, unsigned int flags = 0, bool direct = false) {
  Testing::ListChunkReader reader(std::move(chunks));
  const Common::WString wide = W(name);
  if (direct) return RestoreFile(&dir, wide.c_str(), {&reader, callback, flags});
  bool pending = false;
  Common::Error result = RestoreFile(&dir, wide.c_str(), {&reader, callback, flags}, true, pending);
  EXPECT_FALSE(pending);
  return result;
}

// The dump the Python reader takes: per chunk the kind byte, the length
// (32-bit little-endian) and the payload.
inline std::string DumpChunks(const std::vector<Testing::StreamChunk>& chunks) {
  std::string out;
  for (const Testing::StreamChunk& c : chunks) {
    out.push_back(c.kind);
    const auto n = static_cast<unsigned int>(c.bytes.size());
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    out += c.bytes;
  }
  return out;
}

// What the Python reader decodes of a dump, key by key.
inline std::map<std::string, std::string> PythonRead(const Testing::TempDir& temp,
                                                     const std::vector<Testing::StreamChunk>& chunks) {
  const std::string dump = temp.Join("chunks.dump");
  {
    FILE* f = std::fopen(dump.c_str(), "wb");
    const std::string bytes = DumpChunks(chunks);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  int status = -1;
  const std::string text =
      Testing::Capture("python3 " + Testing::Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/read_chunks.py")) + " " +
                           Testing::Quote(dump),
                       &status);
  EXPECT_EQ(status, 0) << text;
  std::map<std::string, std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) out[line.substr(0, space)] = line.substr(space + 1);
    at = end + 1;
  }
  return out;
}

// `stat -c FORMAT` of the entry `name` of `dir`, the name shown relative.
inline std::string Stat(const std::string& dir, const std::string& name, const std::string& format) {
  return Testing::Capture("cd " + Testing::Quote(dir) + " && stat -c " + Testing::Quote(format) + " " +
                          Testing::Quote(name));
}

inline bool Exists(const std::string& path) { return Testing::RunShell("test -e " + Testing::Quote(path) + " || test -L " + Testing::Quote(path)) == 0; }

inline unsigned int Code(const Common::Error& error) { return error.GetCode(); }

// Set in a child: the test does the child's part and nothing else.
constexpr char kChild[] = "KESTROM_FILE_BACKUP_CHILD";
inline bool InChild() { return std::getenv(kChild) != nullptr; }

// Runs the current test once more in a child, as its child part, with
// `prefix` (environment assignments or a wrapper such as "env -u NAME")
// before the program; answers what it printed on both streams.
inline std::string RunChild(const std::string& prefix, int* status = nullptr) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = std::string(test->test_suite_name()) + "." + test->name();
  std::string self = Testing::Capture("readlink /proc/" + std::to_string(getpid()) + "/exe");
  if (!self.empty() && self.back() == '\n') self.pop_back();
  return Testing::Capture(std::string(kChild) + "=1 " + prefix + " " + Testing::Quote(self) + " --gtest_filter=" + name +
                              " 2>&1",
                          status);
}

}  // namespace FileBackupTest
