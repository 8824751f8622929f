#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/registry/raw/file_reg.h"
#include "testing/mount_standin.h"
#include "tests/common/registry/raw/hive_fixture.h"

namespace hive_check_test {

using namespace HiveTest;
using Common::LoadLE32;
using Common::RegistryErrorStatistics;

class HiveCheckTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return m_dir.Join(name); }
  std::string Md5(const std::string& name) const { return Testing::Capture("md5sum < " + Path(name)); }

  // Writes a little-endian 32-bit number into the file, as a damage recipe
  // on the command line would.
  void Patch(const std::string& name, std::uint64_t offset, std::uint32_t value) {
    char bytes[64];
    std::snprintf(bytes, sizeof bytes, "\\%03o\\%03o\\%03o\\%03o", value & 0xFF, (value >> 8) & 0xFF,
                  (value >> 16) & 0xFF, value >> 24);
    RunTool("printf '" + std::string(bytes) + "' | dd of=" + Path(name) + " bs=1 seek=" + std::to_string(offset) +
            " conv=notrunc status=none");
  }

  int Check(const std::string& name, RegistryErrorStatistics& s, bool readOnly = false) {
    Common::Error error;
    auto hive = Common::file_reg::OpenForCheck(&m_posix, W(name), readOnly, error);
    EXPECT_TRUE(hive) << std::hex << error.GetCode();
    return hive ? hive->CheckRegistry(&s) : -1;
  }

  void ExpectToolsRead(const std::string& name, const std::string& what) {
    int status = -1;
    Testing::Capture("hivexml " + Path(name) + " > /dev/null 2>&1", &status);
    EXPECT_EQ(status, 0) << what << ": hivexml refuses the checked hive";
    ASSERT_TRUE(Testing::HaveProgram("reged")) << "reged missing: install chntpw";
    const std::string log =
        Testing::Capture("reged -x " + Path(name) + " HKLM '\\' " + Path(name + ".reged") + " 2>&1", &status);
    EXPECT_EQ(status, 0) << what << ": " << log;
  }

  // File offsets of the bins.
  static std::vector<std::uint64_t> Bins(const Bytes& hive) {
    std::vector<std::uint64_t> bins;
    for (std::uint64_t at = 0x1000; at + 32 <= hive.size() && bins.size() < 64;) {
      const std::uint32_t size = LoadLE32(&hive[at + 8]);
      if (size == 0) break;
      bins.push_back(at);
      at += size;
    }
    return bins;
  }
  // Calls `each` with the file offset of every cell's size field.
  static void Cells(const Bytes& hive, const std::function<void(std::uint64_t, std::int32_t)>& each) {
    for (std::uint64_t bin : Bins(hive)) {
      const std::uint64_t end = bin + LoadLE32(&hive[bin + 8]);
      for (std::uint64_t at = bin + 32; at + 8 <= end;) {
        const std::int32_t size = static_cast<std::int32_t>(LoadLE32(&hive[at]));
        const std::uint64_t whole = size < 0 ? -static_cast<std::int64_t>(size) : size;
        if (whole < 8) break;
        each(at, size);
        at += whole;
      }
    }
  }
  // File offset of the data of the key cell named `key`.
  static std::uint64_t KeyCell(const Bytes& hive, const std::string& key) {
    std::uint64_t found = 0;
    Cells(hive, [&](std::uint64_t at, std::int32_t size) {
      if (size < 0 && std::memcmp(&hive[at + 4], "nk", 2) == 0 &&
          Common::LoadLE16(&hive[at + 4 + 72]) == key.size() &&
          std::memcmp(&hive[at + 4 + 76], key.data(), key.size()) == 0)
        found = at + 4;
    });
    EXPECT_NE(found, 0u) << "no key " << key;
    return found;
  }
  // File offset of the largest free cell (its size field).
  static std::uint64_t LargestFreeCell(const Bytes& hive) {
    std::uint64_t found = 0;
    std::int32_t largest = 0;
    Cells(hive, [&](std::uint64_t at, std::int32_t size) {
      if (size > largest) {
        largest = size;
        found = at;
      }
    });
    return found;
  }

  Testing::TempDir m_dir;
  posix_dir m_posix{m_dir.Path()};
};

constexpr const char* kRecipe = "add A\ncd A\nsetval 2\nv\ndword:1\nw\nstring:x\nadd B\ncd B\nadd C\n";

TEST_F(HiveCheckTest, DamagedCopiesAreCountedMendedAndStillReadByTheTools) {
  NeedTools();
  MakeHive(Path("base.hiv"), 3, kRecipe);
  const Bytes base = Slurp(Path("base.hiv"));
  const std::vector<std::uint64_t> bins = Bins(base);
  ASSERT_FALSE(bins.empty());
  const std::uint64_t last = bins.back();
  const std::uint64_t a = KeyCell(base, "A");
  const std::uint64_t list = 0x1000 + LoadLE32(&base[a + 40]);
  const std::uint64_t free = LargestFreeCell(base);
  ASSERT_TRUE(a && free);
  const std::uint32_t freeSize = LoadLE32(&base[free]);
  ASSERT_GT(freeSize, 32u);
  struct Case {
    const char* what;
    std::function<void(const std::string&)> damage;
    std::uint32_t flags;
    int problems;  // -1: at least one
    RegistryErrorStatistics resets;
    bool toolsRead;  // the hive is whole for hivex after the check
  };
  const Case cases[] = {
      {"wrong bin offset", [&](const std::string& f) { Patch(f, 0x1004, 0x1000); }, 0x4, 1, {0, 0, 0, 0, 1}, true},
      {"bin past the end", [&](const std::string& f) { Patch(f, last + 8, 0x2000); }, 0x2, 1, {}, false},
      {"bin size 0", [&](const std::string& f) { Patch(f, 0x1008, 0); }, 0x1, 1, {}, false},
      {"bin size not whole blocks", [&](const std::string& f) { Patch(f, 0x1008, 0x1800); }, 0x1, 1, {}, false},
      {"cell past its bin", [&](const std::string& f) { Patch(f, free, 0x100000); }, 0x8, 1, {}, false},
      {"stray block", [&](const std::string& f) { Patch(f, 0x1000, 0x58585858); }, 0x1, 1, {}, false},
      {"subkey index beyond the hive", [&](const std::string& f) { Patch(f, a + 28, 0x7FFF0000); }, 0, 0,
       {0, 0, 1, 0}, true},
      {"no subkey index", [&](const std::string& f) { Patch(f, a + 28, 0xFFFFFFFF); }, 0, 0, {0, 0, 1, 0}, true},
      {"value list beyond the hive", [&](const std::string& f) { Patch(f, a + 40, 0x7FFF0000); }, 0, 0,
       {0, 1, 0, 0}, true},
      {"value entry beyond the hive", [&](const std::string& f) { Patch(f, list + 8, 0x7FFF0000); }, 0, 0,
       {0, 1, 0, 0}, true},
      {"volatile subkeys", [&](const std::string& f) { Patch(f, a + 24, 3); }, 0, 0, {1, 0, 0, 0}, true},
      {"a value list without values", [&](const std::string& f) { Patch(f, a + 36, 0); }, 0, 1, {}, true},
      {"value list too small",
       [&](const std::string& f) {
         // Three entries in an 8-byte cell: the first names A's first
         // value, the next two read the free cell behind it.
         const std::uint32_t v0 = LoadLE32(&base[list + 4]);
         Patch(f, free, static_cast<std::uint32_t>(-8));
         Patch(f, free + 4, v0);
         Patch(f, free + 8, freeSize - 8);
         Patch(f, free + 12, v0);
         Patch(f, a + 36, 3);
         Patch(f, a + 40, static_cast<std::uint32_t>(free - 0x1000));
       },
       0x10, 1, {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Spill(Path("d.hiv"), base);
    c.damage("d.hiv");
    int before = -1;
    Testing::Capture("hivexml " + Path("d.hiv") + " > /dev/null 2>&1", &before);
    RegistryErrorStatistics s;
    const int problems = Check("d.hiv", s);
    EXPECT_EQ(s.flags, c.flags);
    if (c.problems < 0) {
      EXPECT_GT(problems, 0);
    } else {
      EXPECT_EQ(problems, c.problems);
    }
    EXPECT_EQ(s.volatileResets, c.resets.volatileResets);
    EXPECT_EQ(s.valueListResets, c.resets.valueListResets);
    EXPECT_EQ(s.subkeyResets, c.resets.subkeyResets);
    EXPECT_EQ(s.binOffsetResets, c.resets.binOffsetResets);
    // What hivex read before the check it reads after it; what the check
    // mends it reads now.
    if (before == 0 || c.toolsRead) ExpectToolsRead("d.hiv", c.what);
    if (!c.toolsRead) continue;
    // Repaired, then checked again: nothing left to mend.
    RegistryErrorStatistics again;
    const std::string md5 = Md5("d.hiv");
    EXPECT_EQ(Check("d.hiv", again), 0);
    EXPECT_EQ(again.volatileResets + again.valueListResets + again.subkeyResets + again.binOffsetResets, 0u);
    EXPECT_EQ(again.flags, 0u);
    EXPECT_EQ(Md5("d.hiv"), md5);
    EXPECT_TRUE(Open(m_dir.Path(), "d.hiv", true)) << "the mended hive opens";
  }
}

TEST_F(HiveCheckTest, SoundAndReadOnlyHivesAreLeftAsTheyAre) {
  NeedTools();
  MakeHive(Path("sound.hiv"), 5, kRecipe);
  const std::string md5 = Md5("sound.hiv");
  RegistryErrorStatistics s;
  s.flags = 0xFF;  // filled afresh
  EXPECT_EQ(Check("sound.hiv", s), 0);
  EXPECT_EQ(s.flags, 0u);
  EXPECT_EQ(Md5("sound.hiv"), md5);
  {
    // Through a normally opened hive, with no counters asked for.
    auto hive = Open(m_dir.Path(), "sound.hiv", false);
    ASSERT_TRUE(hive);
    EXPECT_EQ(hive->CheckRegistry(nullptr), 0);
  }
  EXPECT_EQ(Md5("sound.hiv"), md5);

  const Bytes base = Slurp(Path("sound.hiv"));
  Patch("sound.hiv", KeyCell(base, "A") + 28, 0x7FFF0000);
  const std::string damaged = Md5("sound.hiv");
  RegistryErrorStatistics r;
  EXPECT_EQ(Check("sound.hiv", r, true), 0);
  EXPECT_EQ(r.subkeyResets, 1u) << "examined";
  EXPECT_EQ(Md5("sound.hiv"), damaged) << "but not written";
}

TEST_F(HiveCheckTest, EditsPendingInTheHiveAreWrittenBeforeTheCheck) {
  NeedTools();
  MakeHive(Path("p.hiv"), 3, kRecipe);
  {
    auto hive = Open(m_dir.Path(), "p.hiv", false);
    ASSERT_TRUE(hive);
    ASSERT_TRUE(hive->OpenKeyIO(W("New\\Key")));
    EXPECT_EQ(hive->CheckRegistry(nullptr), 0);
  }
  EXPECT_EQ(Testing::Capture("printf 'cd \\\\New\\nls\\n' | hivexsh " + Path("p.hiv")), "Key\n");
}

TEST_F(HiveCheckTest, AShortReadMakesTheCheckWriteNothing) {
  NeedTools();
  MakeHive(Path("s.hiv"), 3, kRecipe);
  const Bytes base = Slurp(Path("s.hiv"));
  Patch("s.hiv", KeyCell(base, "A") + 28, 0x7FFF0000);
  const std::string md5 = Md5("s.hiv");
  Testing::MountStandin standin;
  auto volume = standin.Add(1, Testing::MountStandinVolume::Kind::kSystem, m_dir.Path());
  std::unique_ptr<rio_dir> mounted(standin.Mount(1, 0));
  Common::Error error;
  auto hive = Common::file_reg::OpenForCheck(mounted.get(), W("s.hiv"), false, error);
  ASSERT_TRUE(hive);
  // Every read from here on moves half of what was asked.
  const int opened = volume->reads["s.hiv"];
  for (int n = opened + 1; n <= opened + 50; ++n) volume->shortReads["s.hiv"].insert(n);
  RegistryErrorStatistics s;
  EXPECT_GT(hive->CheckRegistry(&s), 0) << "the failed reads are problems";
  EXPECT_EQ(s.subkeyResets, 0u) << "nothing is judged from a buffer a read did not fill";
  hive.reset();
  EXPECT_EQ(Md5("s.hiv"), md5);
}

}  // namespace
