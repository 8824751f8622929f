// Labels and the check flag of existing volumes, compared with fatlabel and
// mlabel.

#include <gtest/gtest.h>

#include <cstring>

#include "common/icu_converters.h"
#include "common/text.h"
#include "resizer/errors.h"
#include "resizer/factory.h"
#include "resizer/fat/boot_code.h"
#include "resizer/fat/fat16_processor.h"
#include "tests/resizer/error_text.h"
#include "tests/resizer/fat/fat_fixture.h"

namespace fat_label_test {

struct Enabled {
  Enabled() {
    EnableFAT16();
    EnableFAT32();
  }
};
const Enabled g_enabled;

FormatParameters LabelRequest(const char16_t* text) {
  FormatParameters f;
  f.SetVolumeLabel = true;
  const Common::WString w = Common::ToWString(text);
  std::copy(w.begin(), w.end(), f.VolumeLabel);
  return f;
}

std::string Fatlabel(const std::string& image) { return Testing::Capture("fatlabel '" + image + "' 2>&1"); }
// mlabel's report without the padding.
std::string Mlabel(const std::string& image) {
  std::string out = Testing::Capture("MTOOLS_SKIP_CHECK=1 mlabel -s -i '" + image + "' :: 2>&1");
  while (out.size() >= 2 && out[out.size() - 2] == ' ') out.erase(out.size() - 2, 1);
  return out;
}

// The offsets at which two files differ.
std::vector<unsigned long long> Differences(const std::string& a, const std::string& b) {
  std::vector<unsigned long long> out;
  std::istringstream lines(Testing::Capture("cmp -l '" + a + "' '" + b + "'"));
  unsigned long long at = 0;
  unsigned int x = 0, y = 0;
  while (lines >> at >> x >> y) out.push_back(at - 1);
  return out;
}

class FATLabelTest : public ::testing::TestWithParam<int> {
 protected:
  std::string Make(const Testing::TempDir& dir) {
    const int bits = GetParam();
    const std::string image = FATTest::MakeImage(
        dir, "l.img", FATTest::Layout{bits, 512, 1, 2, bits == 32 ? 65536u : bits == 16 ? 8192u : 2048u});
    FATTest::Populate(dir, image);
    return image;
  }
  Common::Error SetLabel(const std::string& image, const FormatParameters& f, PartitionParameters* out = nullptr) {
    auto disk = Testing::FileDisk::Open(image, 512);
    PartitionParameters p;
    p.Disk = disk.get();
    p.SectorSize = 512;
    p.Size = disk->GetMaxAbsSector() + 1;
    p.CandidateTypes = ~0u;
    bool changed = false;
    const Common::Error e = p.SetLabel(f, changed);
    if (out != nullptr) *out = p;
    return e;
  }
};

TEST_P(FATLabelTest, LabelsAsTheToolsRead) {
  // Labels are converted through the process's OEM code page.
  ASSERT_EQ(Common::GetDefaultDosCodePageName(), "ibm-437");
  Testing::TempDir dir;
  const std::string image = Make(dir);
  struct Case {
    const char16_t* label;
    const char* expected;
  } cases[] = {
      {u"NEW LABEL", "NEW LABEL"},
      {u"ABCDEFGHIJKL", "ABCDEFGHIJK"},        // twelve characters: cut to eleven bytes
      {u"\u03c3BACKUP", "xBACKUP"},            // σ is 0xE5 in code page 437
      {u"\u03c3ABCDEFGHIJKL", "xABCDEFGHIJ"},  // after the drop ten bytes fit behind the x
      {u"\u00c9T\u00c9", "\xc3\x89T\xc3\x89"},  // É is 0x90 (fsck.fat takes only ASCII labels)
  };
  for (const Case& c : cases) {
    PartitionParameters p;
    const Common::Error e = SetLabel(image, LabelRequest(c.label), &p);
    ASSERT_FALSE(e.Failed()) << ResizerTest::TextOf(e);
    EXPECT_EQ(Fatlabel(image), std::string(c.expected) + "\n") << c.expected;
    EXPECT_EQ(Mlabel(image), std::string(" Volume label is ") + c.expected + "\n");
    if (static_cast<unsigned char>(c.expected[0]) < 0x80) {
      EXPECT_EQ(FATTest::FsckStatus(image), 0);
    }
    // The stored label is the one written, as UTF-16.
    Common::WString stored(p.VolumeLabel);
    EXPECT_EQ(Common::WStringToUtf8(stored), c.expected);
  }
  // A label that does not convert leaves the volume's label as it was.
  ASSERT_FALSE(SetLabel(image, LabelRequest(u"EURO\u20ac")).Failed());
  EXPECT_EQ(Fatlabel(image), "\xc3\x89T\xc3\x89\n");
  // An empty label removes it.
  ASSERT_FALSE(SetLabel(image, LabelRequest(u"")).Failed());
  EXPECT_EQ(Mlabel(image), " Volume has no label\n");
  EXPECT_EQ(FATTest::FsckStatus(image), 0);
}

// The check flag alone changes that bit and the backup boot sector, nothing
// else.
TEST_P(FATLabelTest, CheckFlagAloneChangesOnlyItsBit) {
  Testing::TempDir dir;
  const std::string image = Make(dir);
  ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + dir.Join("before.img") + "'"), 0);
  FormatParameters f;
  f.ForceCheck = true;
  ASSERT_FALSE(SetLabel(image, f).Failed());
  const unsigned long long flag = GetParam() == 32 ? 65 : 37;
  std::vector<unsigned long long> expected = {flag};
  if (GetParam() == 32) expected.push_back(6 * 512 + flag);
  EXPECT_EQ(Differences(dir.Join("before.img"), image), expected);
  EXPECT_EQ(Testing::ReadFile(image, flag, 1)[0] & 1, 1);
}

INSTANTIATE_TEST_SUITE_P(Widths, FATLabelTest, ::testing::Values(12, 16, 32),
                         [](const auto& param) { return "fat" + std::to_string(param.param); });

// A FAT16 root without a free entry refuses a label and the volume stays as
// it was.
TEST(FATLabel, FullRootIsResizeImpossible) {
  Testing::TempDir dir;
  const std::string image = dir.Join("full.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + image + "' && mkfs.fat -F 16 -s 1 -r 16 '" + image +
                              "' >/dev/null && head -c 100 /dev/urandom > '" + dir.Join("f") + "'"),
            0);
  std::string script;
  for (int i = 0; i < 16; ++i) script += "mcopy -i %I '" + dir.Join("f") + "' ::/F" + std::to_string(i) + "\n";
  FATTest::Mtools(image, script);
  ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + dir.Join("before.img") + "'"), 0);
  {
    FATTest::Opened o = FATTest::Open(image, 512, 16);
    o.processor->ReadSuperblock();
    try {
      o.processor->SetVolumeLabel(LabelRequest(u"WONT FIT"));
      ADD_FAILURE() << "no error";
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), resizer::ResizeImpossible::kCode);
      EXPECT_EQ(ResizerTest::TextOf(e), "Resize impossible");
    }
  }
  EXPECT_EQ(Testing::RunShell("cmp -s '" + image + "' '" + dir.Join("before.img") + "'"), 0);
}

// The 11-byte form takes 0 bytes as spaces.
TEST(FATLabel, OemBytesWithZeros) {
  resizer::FAT16Processor p;
  const unsigned char bytes[11] = {'A', 'B', 0, 'C', 0, 0, 0, 0, 0, 0, 0};
  p.NewLabel(bytes);
  EXPECT_EQ(std::string(p.GetVolumeLabel()), "AB C       ");
  EXPECT_EQ(Common::WString(p.GetLabel()), Common::ToWString(u"AB C"));
}

TEST(FATBootCode, FindSubstring) {
  const unsigned char text[] = "xxNTLDxNTLDR  ";
  auto find = [&](const char* pattern, unsigned int length) {
    const unsigned char* at = resizer::FindSubstring(text, length, reinterpret_cast<const unsigned char*>(pattern),
                                                     static_cast<unsigned int>(std::strlen(pattern)));
    return at == nullptr ? -1 : static_cast<int>(at - text);
  };
  EXPECT_EQ(find("NTLDR", 14), 7);
  EXPECT_EQ(find("NTLDR", 11), -1);  // would run past the end
  EXPECT_EQ(find("NTLDR", 12), 7);
  EXPECT_EQ(find("x", 14), 0);
  EXPECT_EQ(find("BOOTMGR", 14), -1);
  EXPECT_EQ(find("", 14), 0);
}

}  // namespace
