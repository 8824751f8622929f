// File versions and platforms of PE files that mingw's windres and gcc
// build at run time, checked against objdump; damaged and crafted files;
// the NTLDR version digit.

#include "products/kiv/cfg_os/pe_info.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "file/unix/posix_dir.h"
#include "products/kiv/cfg_os/nt_version.h"
#include "products/kiv/cfg_os/platform.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace pe_info_test {

Common::WString W(const std::string& text) { return Common::Utf8ToWString(text); }

struct PeFixture {
  std::string path;
  std::string bytes;
  std::string objdumpP;
  std::string objdumpF;
};

std::string PeShell(const std::string& command) {
  int status = -1;
  std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command;
  return out;
}

std::string PeSlurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A console program with a version resource. `named`: the resource's name is
// a string (the first level of the directory is a named entry).
PeFixture PeBuild(const Testing::TempDir& dir, const std::string& prefix, const std::string& name, int major,
                  int minor, bool named) {
  const std::string rc = dir.Join(name + ".rc");
  std::ofstream(rc) << (named ? "KESTROMVERSION" : "1") << " VERSIONINFO\n"
                    << "FILEVERSION " << major << "," << minor << ",7601,17514\n"
                    << "PRODUCTVERSION 9,8,0,0\n"
                    << "BEGIN\n  BLOCK \"StringFileInfo\"\n  BEGIN\n    BLOCK \"040904b0\"\n    BEGIN\n"
                    << "      VALUE \"FileVersion\", \"" << major << "." << minor << "\"\n    END\n  END\n"
                    << "  BLOCK \"VarFileInfo\"\n  BEGIN\n    VALUE \"Translation\", 0x409, 1200\n  END\nEND\n";
  const std::string c = dir.Join(name + ".c");
  std::ofstream(c) << "int main(void) { return 0; }\n";
  PeFixture f;
  f.path = dir.Join(name + ".exe");
  PeShell(prefix + "-windres " + rc + " -O coff -o " + dir.Join(name + ".o") + " && " + prefix + "-gcc -o " + f.path +
          " " + c + " " + dir.Join(name + ".o"));
  f.bytes = PeSlurp(f.path);
  f.objdumpP = PeShell(prefix + "-objdump -p " + f.path);
  f.objdumpF = PeShell(prefix + "-objdump -f " + f.path);
  return f;
}

unsigned long long PeHexAfter(const std::string& text, const std::string& key) {
  const auto at = text.find(key);
  if (at == std::string::npos) return ~0ull;
  return std::stoull(text.substr(at + key.size()), nullptr, 16);
}

// The file version as objdump sees it: its resource listing names the
// version leaf's RVA, its section dump gives the bytes there, and the fixed
// file information follows the signature.
bool PeObjdumpVersion(const std::string& prefix, const PeFixture& f, unsigned int& major, unsigned int& minor) {
  const unsigned long long leaf = PeHexAfter(f.objdumpP, "Leaf: Addr: 0x");
  const unsigned long long base = PeHexAfter(f.objdumpP, "ImageBase\t\t");
  if (leaf == ~0ull || base == ~0ull) return false;
  std::map<unsigned long long, unsigned char> bytes;
  std::istringstream dump(PeShell(prefix + "-objdump -s -j .rsrc " + f.path));
  std::string line;
  while (std::getline(dump, line)) {
    std::istringstream fields(line);
    std::string address;
    if (!(fields >> address) || address.find_first_not_of("0123456789abcdef") != std::string::npos) continue;
    unsigned long long at = std::stoull(address, nullptr, 16);
    for (int word = 0; word < 4; ++word) {
      std::string hex;
      if (!(fields >> hex) || hex.size() % 2 || hex.find_first_not_of("0123456789abcdef") != std::string::npos) break;
      for (std::size_t i = 0; i < hex.size(); i += 2) bytes[at++] = static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
  }
  auto byteAt = [&](unsigned long long va) { return bytes.count(va) ? bytes[va] : 0; };
  auto dwordAt = [&](unsigned long long va) {
    return static_cast<unsigned int>(byteAt(va)) | static_cast<unsigned int>(byteAt(va + 1)) << 8 |
           static_cast<unsigned int>(byteAt(va + 2)) << 16 | static_cast<unsigned int>(byteAt(va + 3)) << 24;
  };
  for (unsigned long long at = base + leaf; at < base + leaf + 200; at += 4) {
    if (dwordAt(at) != 0xFEEF04BD) continue;
    const unsigned int ms = dwordAt(at + 8);
    major = ms >> 16;
    minor = ms & 0xFFFF;
    return true;
  }
  return false;
}

bool PeVersionOf(const std::string& bytes, unsigned int& major, unsigned int& minor) {
  Testing::MemoryFile file(bytes);
  return GetPeVer(&file, major, minor);
}

int PePlatformOf(const std::string& bytes) {
  Testing::MemoryFile file(bytes);
  return GetSystemPlatformOfFile(&file);
}

void PePut32(std::string& bytes, std::size_t at, unsigned int value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

unsigned int PeGet32(const std::string& bytes, std::size_t at) {
  return Common::LoadLE32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}

class PeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir();
    s_missing = Testing::MissingPrograms({"x86_64-w64-mingw32-gcc", "x86_64-w64-mingw32-windres",
                                          "x86_64-w64-mingw32-objdump", "i686-w64-mingw32-gcc",
                                          "i686-w64-mingw32-windres", "i686-w64-mingw32-objdump"});
    if (!s_missing.empty()) return;
    s_fixtures = new std::map<std::string, PeFixture>();
    (*s_fixtures)["pe32plus-named"] = PeBuild(*s_dir, "x86_64-w64-mingw32", "pe32plus-named", 6, 1, true);
    (*s_fixtures)["pe32plus-id"] = PeBuild(*s_dir, "x86_64-w64-mingw32", "pe32plus-id", 10, 0, false);
    (*s_fixtures)["pe32-named"] = PeBuild(*s_dir, "i686-w64-mingw32", "pe32-named", 10, 0, true);
    (*s_fixtures)["pe32-id"] = PeBuild(*s_dir, "i686-w64-mingw32", "pe32-id", 6, 1, false);
  }
  static void TearDownTestSuite() {
    delete s_fixtures;
    s_fixtures = nullptr;
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override { ASSERT_EQ(s_missing, ""); }
  static const PeFixture& Fixture(const std::string& name) { return s_fixtures->at(name); }

  static Testing::TempDir* s_dir;
  static std::string s_missing;
  static std::map<std::string, PeFixture>* s_fixtures;
};

Testing::TempDir* PeFiles::s_dir = nullptr;
std::string PeFiles::s_missing;
std::map<std::string, PeFixture>* PeFiles::s_fixtures = nullptr;

TEST_F(PeFiles, VersionsAsObjdumpShowsThem) {
  struct Case {
    const char* name;
    const char* prefix;
    unsigned int major, minor;
    int platform;
    const char* architecture;
  };
  const std::vector<Case> cases = {
      {"pe32plus-named", "x86_64-w64-mingw32", 6, 1, kPlatformX64, "architecture: i386:x86-64,"},
      {"pe32plus-id", "x86_64-w64-mingw32", 10, 0, kPlatformX64, "architecture: i386:x86-64,"},
      {"pe32-named", "i686-w64-mingw32", 10, 0, kPlatformX86, "architecture: i386,"},
      {"pe32-id", "i686-w64-mingw32", 6, 1, kPlatformX86, "architecture: i386,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PeFixture& f = Fixture(c.name);
    unsigned int oracleMajor = 0, oracleMinor = 0;
    ASSERT_TRUE(PeObjdumpVersion(c.prefix, f, oracleMajor, oracleMinor));
    EXPECT_EQ(oracleMajor, c.major);
    EXPECT_EQ(oracleMinor, c.minor);
    unsigned int major = 0, minor = 0;
    ASSERT_TRUE(PeVersionOf(f.bytes, major, minor));
    EXPECT_EQ(major, oracleMajor);
    EXPECT_EQ(minor, oracleMinor);
    // PE32 or PE32+ as objdump names the format, and the machine it names.
    EXPECT_NE(f.objdumpF.find(c.architecture), std::string::npos) << f.objdumpF;
    EXPECT_EQ(PePlatformOf(f.bytes), c.platform);
  }
  // The folder forms open the file by name.
  const std::string folder = s_dir->Join("");
  posix_dir dir(folder);
  unsigned int major = 0, minor = 0;
  EXPECT_TRUE(GetPeVer(&dir, W("pe32plus-named.exe"), major, minor));
  EXPECT_FALSE(GetPeVer(&dir, W("missing.exe"), major, minor));
  EXPECT_FALSE(dir.IsErrorPending());
  int order = 7;
  EXPECT_TRUE(ComparePeVer(&dir, W("pe32plus-named.exe"), &dir, W("pe32plus-id.exe"), order));
  EXPECT_EQ(order, -1);
  EXPECT_TRUE(ComparePeVer(&dir, W("pe32-named.exe"), &dir, W("pe32-id.exe"), order));
  EXPECT_EQ(order, 1);
  EXPECT_TRUE(ComparePeVer(&dir, W("pe32-named.exe"), &dir, W("pe32plus-id.exe"), order));
  EXPECT_EQ(order, 0);
  EXPECT_FALSE(ComparePeVer(&dir, W("pe32-named.exe"), &dir, W("missing.exe"), order));
}

TEST_F(PeFiles, WindowsFolderLayout) {
  // <root>/WINDOWS/system32/ntoskrnl.exe and System32/ntdll.dll.
  Testing::TempDir root;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + root.Join("WINDOWS/system32") + " " + root.Join("WINDOWS/System32") +
                              " && cp " + Fixture("pe32plus-id").path + " " + root.Join("WINDOWS/system32/ntoskrnl.exe") +
                              " && cp " + Fixture("pe32-id").path + " " + root.Join("WINDOWS/System32/ntdll.dll")),
            0);
  posix_dir dir(root.Join(""));
  unsigned int major = 0, minor = 0;
  EXPECT_TRUE(GetWinntVer(&dir, W("WINDOWS"), major, minor));
  EXPECT_EQ(major, 10u);
  EXPECT_EQ(minor, 0u);
  EXPECT_FALSE(GetWinntVer(&dir, W("WINNT"), major, minor));
  const Common::WString windows = W("WINDOWS");
  EXPECT_EQ(GetSystemPlatform(&dir, windows.c_str()), kPlatformX86);
  const Common::WString missing = W("WINNT");
  EXPECT_EQ(GetSystemPlatform(&dir, missing.c_str()), kPlatformUnknown);
}

// Every prefix of a real file answers false (or a version only once the
// version data is whole), never reads outside what it was given.
TEST_F(PeFiles, TruncatedFilesAnswerFalse) {
  for (const char* name : {"pe32plus-named", "pe32-id"}) {
    const std::string& bytes = Fixture(name).bytes;
    unsigned int major = 0, minor = 0;
    for (std::size_t size = 0; size < bytes.size(); size += size < 4096 ? 7 : 509) {
      const std::string cut = bytes.substr(0, size);
      if (PeVersionOf(cut, major, minor)) {
        EXPECT_GT(size, 0x400u) << name;
      }
      const int platform = PePlatformOf(cut);
      if (size < PeGet32(bytes, 0x3C) + 6) {
        EXPECT_EQ(platform, kPlatformUnknown) << size;
      }
    }
  }
}

TEST_F(PeFiles, CraftedHeadersAnswerFalse) {
  const std::string good = Fixture("pe32plus-named").bytes;
  const unsigned int p = PeGet32(good, 0x3C);
  const unsigned int sections = Common::LoadLE16(reinterpret_cast<const unsigned char*>(good.data()) + p + 6);
  const unsigned int optional = Common::LoadLE16(reinterpret_cast<const unsigned char*>(good.data()) + p + 0x14);
  const std::size_t table = p + 0x18 + optional;
  const unsigned int rsrcRva = PeGet32(good, p + 0x98);
  std::size_t rsrc = 0;
  for (unsigned int i = 0; i < sections; ++i)
    if (good.compare(table + 40 * i, 5, ".rsrc") == 0) rsrc = table + 40 * i;
  ASSERT_NE(rsrc, 0u);
  ASSERT_EQ(PeGet32(good, rsrc + 12), rsrcRva);

  struct Case {
    const char* what;
    std::size_t at;
    unsigned int value;
  };
  const std::vector<Case> cases = {
      {"PE offset 32", 0x3C, 32},
      {"PE offset 0x7FFFFFF0", 0x3C, 0x7FFFFFF0},
      {"PE offset 0xFFFFFFFF", 0x3C, 0xFFFFFFFF},
      // Size + address wraps 32 bits: a wrap would let any RVA match.
      {"virtual size that wraps", rsrc + 8, 0xFFFFFFF0},
      {"raw pointer near 4 GiB", rsrc + 20, 0xFFFFFF00},
      {"raw size that wraps the window", rsrc + 16, 0xFFFFFFFF},
      {"resource RVA past every section", p + 0x98, 0x7FFFFFF0},
      {"resource RVA 0", p + 0x98, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bad = good;
    PePut32(bad, c.at, c.value);
    unsigned int major = 0, minor = 0;
    const bool read = PeVersionOf(bad, major, minor);
    if (std::string(c.what) == "virtual size that wraps" || std::string(c.what) == "raw size that wraps the window") {
      // The resource still lies in its section; reading it is no fault, but
      // nothing outside the file is touched.
      if (read) {
        EXPECT_EQ(major, 6u);
      }
    } else {
      EXPECT_FALSE(read);
    }
    if (c.at == 0x3C) {
      EXPECT_EQ(PePlatformOf(bad), kPlatformUnknown);
    }
  }
  // Counts of resource entries far larger than the section.
  const std::size_t rsrcRaw = PeGet32(good, rsrc + 20);
  std::string many = good;
  many[rsrcRaw + 12] = static_cast<char>(0xFF);
  many[rsrcRaw + 13] = static_cast<char>(0xFF);
  many[rsrcRaw + 14] = static_cast<char>(0xFF);
  many[rsrcRaw + 15] = static_cast<char>(0xFF);
  unsigned int major = 0, minor = 0;
  EXPECT_FALSE(PeVersionOf(many, major, minor));
  // A subdirectory entry that points back at the root: no loop.
  std::string loop = good;
  PePut32(loop, rsrcRaw + 20, 0x80000000u);
  EXPECT_FALSE(PeVersionOf(loop, major, minor));
  EXPECT_EQ(PePlatformOf(std::string("MZ")), kPlatformUnknown);
  EXPECT_EQ(PePlatformOf(std::string()), kPlatformUnknown);
}

TEST(NtldrVersion, FoundAtTheEndAndInALargeFile) {
  Testing::TempDir root;
  posix_dir dir(root.Join(""));
  EXPECT_EQ(GetNtldrVersion(&dir), 0);  // no loader
  EXPECT_EQ(GetNtldrVersion(nullptr), 0);
  struct Case {
    const char* what;
    long long size;
    long long at;  // where the text goes; -1: nowhere
    std::string text;
    char expected;
  };
  const long long big = 64ll << 20;
  const std::vector<Case> cases = {
      {"at the very end", 4096, 4096 - 12, "OS Loader V5", '5'},
      {"in small letters", 4096, 100, "os loader v4.0", '4'},
      {"text without its digit at the end", 4096, 4096 - 11, "OS Loader V", 0},
      {"absent", 4096, -1, "", 0},
      {"empty file", 0, -1, "", 0},
      {"64 MiB, at the end", big, big - 12, "OS Loader V5", '5'},
      {"64 MiB, across a chunk boundary", big, (1ll << 20) - 5, "OS Loader V5", '5'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = root.Join("ntldr");
    ASSERT_EQ(Testing::RunShell("rm -f " + path + " && truncate -s " + std::to_string(c.size) + " " + path), 0);
    if (c.at >= 0) Testing::WriteFile(path, static_cast<std::size_t>(c.at), std::vector<unsigned char>(c.text.begin(), c.text.end()));
    EXPECT_EQ(GetNtldrVersion(&dir), c.expected);
  }
}

}  // namespace
