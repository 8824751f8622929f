#include "restore/aw/bootability/kernel_version.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>

#include "common/endian.h"
#include "file/file_error.h"
#include "restore/aw/bootability/helpers.h"
#include "testing/data_dir.h"
#include "testing/guest_vm.h"
#include "testing/memory_file.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace kernel_version_test {

using RestoreAnywhere::GetKernelVersion;
using RestoreAnywhere::KernelVersion;
using Testing::MemoryFile;

// Plain fields only (the text a view of a literal or of a string that
// outlives the case), so that a table of cases is a plain array.
struct SetupHeader {
  unsigned protocol = 0x020A;
  std::string_view text = "2.6.18-8.el5 (mockbuild@builder) #1 SMP";
  const char* magic = "HdrS";
  unsigned flag = 0xAA55;
  unsigned pointer = 0x100;
  std::size_t size = 4096;
};

std::string MakeImage(const SetupHeader& h) {
  std::string bytes(std::max<std::size_t>(h.size, 0x200 + h.pointer + h.text.size()), '\0');
  auto* p = reinterpret_cast<unsigned char*>(bytes.data());
  Common::StoreLE16(p + 0x1FE, static_cast<std::uint16_t>(h.flag));
  std::memcpy(p + 0x202, h.magic, 4);
  Common::StoreLE16(p + 0x206, static_cast<std::uint16_t>(h.protocol));
  Common::StoreLE16(p + 0x20E, static_cast<std::uint16_t>(h.pointer));
  std::memcpy(p + 0x200 + h.pointer, h.text.data(), h.text.size());
  bytes.resize(h.size);
  return bytes;
}

std::string FileSays(const std::string& path) { return Testing::Capture("file -b " + Testing::Quote(path)); }

// The version `file` prints, up to its first blank; empty when it prints none.
std::string FileVersion(const std::string& said) {
  std::smatch m;
  return std::regex_search(said, m, std::regex("version ([^ ,]+)")) ? m[1].str() : std::string();
}

TEST(KernelVersion, SyntheticSetupHeadersAgainstFile) {
  ASSERT_EQ(Testing::MissingPrograms({"file"}), "");
  const std::string noBlank(600, 'A');
  struct Case {
    const char* name;
    SetupHeader header;
    const char* expected;
    // What `file` says: the version (for protocols from 0x200), no kernel,
    // or nothing to compare. `file` takes an image without the boot flag,
    // or one that ends inside the setup header, for a kernel still; the
    // loader needs both, so such a file is none here.
    enum Oracle { kVersion, kNoKernel, kNoVersion, kNone } oracle;
  } cases[] = {
      {"protocol 0x20A", {}, "2.6.18-8.el5", Case::kVersion},
      {"protocol 0x1FF is read", {.protocol = 0x01FF}, "2.6.18-8.el5", Case::kNoVersion},
      {"protocol 0x1FE is old", {.protocol = 0x01FE}, "Unknown", Case::kNoVersion},
      {"no HdrS", {.magic = "HdrX"}, "", Case::kNoKernel},
      {"no boot flag", {.flag = 0x55AA}, "", Case::kNone},
      {"no blank in the window", {.text = noBlank}, "Unknown", Case::kNone},
      {"300-byte file", {.size = 300}, "", Case::kNoKernel},
      {"file ends in the header", {.size = 0x211}, "", Case::kNone},
      {"window cut by the end, blank inside", {.text = "5.10.0-9-amd64 x", .size = 0x300 + 16}, "5.10.0-9-amd64", Case::kVersion},
      {"window cut by the end, no blank", {.text = "5.10.0-9-amd64", .size = 0x300 + 14}, "Unknown", Case::kNone},
      {"pointer past the end", {.pointer = 0xFFFF, .size = 4096}, "Unknown", Case::kNone},
  };
  Testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = MakeImage(c.header);
    MemoryFile file(image);
    EXPECT_EQ(GetKernelVersion(file), c.expected);
    const std::string path = dir.Join("k");
    std::ofstream(path, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    const std::string said = FileSays(path);
    if (c.oracle == Case::kVersion) {
      EXPECT_EQ(FileVersion(said), c.expected) << said;
    } else if (c.oracle == Case::kNoKernel) {
      EXPECT_EQ(said.find("Linux kernel"), std::string::npos) << said;
    } else if (c.oracle == Case::kNoVersion) {
      EXPECT_NE(said.find("Linux kernel"), std::string::npos) << said;
      EXPECT_EQ(FileVersion(said), "") << said;
    }
  }
}

// A file whose reads fail from the `failAt`-th on.
class FailingReadFile : public MemoryFile {
 public:
  FailingReadFile(std::string content, int failAt) : MemoryFile(std::move(content)), m_failAt(failAt) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    if (++m_reads >= m_failAt) {
      done = 0;
      SetError(Common::Error(COMMON_LOCATION, File::kReadError));
      return;
    }
    MemoryFile::Read(buffer, size, done);
  }
  using i_file::Read;

 private:
  int m_failAt;
  int m_reads = 0;
};

TEST(KernelVersion, OnlyReadErrorsAreThrown) {
  for (int failAt : {1, 2}) {
    FailingReadFile file(MakeImage({}), failAt);
    try {
      (void)GetKernelVersion(file);
      ADD_FAILURE() << "read " << failAt << " failed and nothing was thrown";
    } catch (const Common::Error& error) {
      EXPECT_EQ(error.GetCode(), File::kReadError);
      EXPECT_FALSE(file.IsErrorPending());  // taken by CheckFile
    }
  }
}

TEST(KernelVersion, Packings) {
  struct Case {
    const char* text;
    unsigned value;
    const char* printed;
  } cases[] = {
      {"2.6.32-71", 132640, "2.6.32"}, {"2.6.32.5", 132640, "2.6.32"}, {"3.0", 0, "0.0.0"},
      {"2.6", 0, "0.0.0"},             {"6.1.0-18-amd64", 0x060100, "6.1.0"}, {"", 0, "0.0.0"},
      {"2.6.300", 2 * 65536 + 6 * 256 + 300, "2.7.44"},  // not masked: spills into the minor
      {"2..1", 1, "0.0.1"},
  };
  for (const Case& c : cases) {
    KernelVersion v(c.text);
    EXPECT_EQ(v.Value(), c.value) << c.text;
    EXPECT_EQ(v.ToString(), c.printed) << c.text;
  }
}

// Debian's own kernel, as testing/guest-vm.sh unpacks it.
TEST(KernelVersion, DebianKernelAgainstFile) {
  ASSERT_EQ(Testing::MissingPrograms({"file", "dpkg-deb", "apt-get"}), "");
  const std::string dir = Testing::GuestVm::CacheDir();
  ASSERT_EQ(Testing::RunShell(Testing::Quote(Testing::SourcePath("testing/guest-vm.sh")) + " prepare " +
                              Testing::Quote(dir) + " >/dev/null"),
            0);
  const std::string path = dir + "/vmlinuz";
  std::ifstream in(path, std::ios::binary);
  std::ostringstream read;
  read << in.rdbuf();
  const std::string bytes = read.str();
  MemoryFile file(bytes);
  const std::string version = GetKernelVersion(file);
  EXPECT_EQ(version, FileVersion(FileSays(path)));
  EXPECT_TRUE(RestoreAnywhere::CompareKernelVersion(version, "2.6.18")) << version;
}

}  // namespace
