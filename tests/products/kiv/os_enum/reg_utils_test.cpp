#include "products/kiv/os_enum/reg_utils.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>

#include "common/guid.h"
#include "common/registry/hive_access.h"
#include "common/text.h"
#include "testing/memory_hive.h"
#include "testing/temp_dir.h"

namespace reg_utils_test {

using Common::WString;
using kiv::RegKeyPtr;
using kiv::RegValuePtr;
using Testing::MemoryHiveKey;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::vector<unsigned char> Utf16(const std::string& text, bool zero) {
  std::vector<unsigned char> out;
  for (char c : text) {
    out.push_back(static_cast<unsigned char>(c));
    out.push_back(0);
  }
  if (zero) out.insert(out.end(), {0, 0});
  return out;
}

// A SYSTEM hive made by hivexsh, read into memory and opened through the
// engine's registry interface.
class RegUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"hivexsh"}), "");
    const std::string hive = m_dir.Join("system");
    ASSERT_TRUE(Testing::WriteMinimalHive(hive));
    std::ofstream(m_dir.Join("script")) << "add Select\ncd Select\nsetval 1\nCurrent\ndword:0x1\ncd ..\n"
                                        << "add ControlSet001\ncd ControlSet001\nsetval 4\n"
                                        << "Text\nstring:plain\nExpanded\nexpandstring:%SystemRoot%\n"
                                        << "Big\nqword:0x100000000\nNumber\ndword:0x2a\n"
                                        << "add Sub\ncd ..\ncd ..\nadd ControlSet012\ncommit\n";
    ASSERT_EQ(Testing::RunShell("hivexsh -w " + hive + " < " + m_dir.Join("script") + " > /dev/null"), 0);
    m_root = Testing::LoadHiveFile(hive);
    ASSERT_TRUE(m_root);
    m_previous = Fdisk::SetHiveOpener([this](ri_dir*, const WString&, bool, Common::Error&) {
      return std::shared_ptr<Fdisk::HiveKeyHandle>(m_root);
    });
    m_key = Fdisk::CreateRegistryRaw(nullptr, W("system").c_str(), false);
    ASSERT_TRUE(m_key);
  }
  void TearDown() override {
    m_key.reset();
    Fdisk::SetHiveOpener(m_previous);
  }

  Testing::TempDir m_dir;
  std::shared_ptr<MemoryHiveKey> m_root;
  Fdisk::HiveOpener m_previous;
  RegKeyPtr m_key;
};

TEST_F(RegUtils, TypedReadsCheckTheKindAndWritesCreateValues) {
  WString text;
  EXPECT_TRUE(kiv::ReadStringValue(m_key.get(), W("ControlSet001"), W("Text"), text).IsSuccess());
  EXPECT_EQ(text, W("plain"));
  // An expandable string reads as a string.
  EXPECT_TRUE(kiv::ReadStringValue(m_key.get(), W("ControlSet001"), W("Expanded"), text).IsSuccess());
  EXPECT_EQ(text, W("%SystemRoot%"));
  unsigned int number = 7;
  EXPECT_EQ(kiv::ReadDwordValue(m_key.get(), W("ControlSet001"), W("Big"), number).GetCode(), 0x390002u);
  EXPECT_EQ(number, 7u);
  EXPECT_EQ(kiv::ReadDwordValue(m_key.get(), W("ControlSet001"), W("Missing"), number).GetCode(), 0x390001u);
  EXPECT_EQ(kiv::ReadDwordValue(m_key.get(), W("NoSuchKey"), W("Number"), number).GetCode(), 0x390000u);
  EXPECT_EQ(kiv::ReadStringValue(m_key.get(), W("ControlSet001"), W("Number"), text).GetCode(), 0x390002u);
  EXPECT_TRUE(kiv::ReadDwordValue(m_key.get(), W("ControlSet001"), W("Number"), number).IsSuccess());
  EXPECT_EQ(number, 42u);

  // Writes create and replace, with the kind asked.
  EXPECT_TRUE(kiv::WriteDwordValue(m_key.get(), W("ControlSet001\\Sub"), W("Made"), 5).IsSuccess());
  EXPECT_TRUE(
      kiv::WriteStringValue(m_key.get(), W("ControlSet001\\Sub"), W("Name"), W("x"), kiv::kRegKindEsz).IsSuccess());
  EXPECT_TRUE(
      kiv::WriteStringValue(m_key.get(), W("ControlSet001\\Sub"), W("Name"), W("y"), kiv::kRegKindSz).IsSuccess());
  const auto sub = m_root->Find(W("ControlSet001"))->Find(W("Sub"));
  ASSERT_EQ(sub->Values().size(), 2u);
  EXPECT_EQ(sub->Values()[0].type, 4u);
  EXPECT_EQ(sub->Values()[0].data, (std::vector<unsigned char>{5, 0, 0, 0}));
  EXPECT_EQ(sub->Values()[1].type, 1u);
  EXPECT_EQ(sub->Values()[1].data, Utf16("y", true));
}

TEST_F(RegUtils, OpenValueWithAnEmptyPathDropsTheKeyItHeld) {
  RegKeyPtr held;
  RegValuePtr value;
  ASSERT_TRUE(kiv::OpenValue(m_key.get(), W("ControlSet001"), W("Text"), held, value).IsSuccess());
  EXPECT_TRUE(held);
  RegKeyPtr set;
  ASSERT_TRUE(kiv::OpenSubkey(m_key.get(), W("ControlSet001"), set).IsSuccess());
  ASSERT_TRUE(kiv::OpenValue(set.get(), WString(), W("Text"), held, value).IsSuccess());
  EXPECT_FALSE(held);
  EXPECT_EQ(value->GetName(), W("Text"));
}

TEST_F(RegUtils, TheCurrentControlSetFollowsSelectCurrent) {
  RegKeyPtr set;
  ASSERT_TRUE(kiv::OpenCurrentControlSetKey(m_key.get(), set).IsSuccess());
  EXPECT_EQ(set->GetName(), W("ControlSet001"));
  ASSERT_TRUE(kiv::WriteDwordValue(m_key.get(), W("Select"), W("Current"), 12).IsSuccess());
  ASSERT_TRUE(kiv::OpenCurrentControlSetKey(m_key.get(), set).IsSuccess());
  EXPECT_EQ(set->GetName(), W("ControlSet012"));
  ASSERT_TRUE(kiv::WriteDwordValue(m_key.get(), W("Select"), W("Current"), 3).IsSuccess());
  set.reset();
  EXPECT_EQ(kiv::OpenCurrentControlSetKey(m_key.get(), set).GetCode(), 0x390000u);
  EXPECT_FALSE(set);
}

TEST(MountedDeviceNames, DriveLettersAndVolumeNames) {
  EXPECT_EQ(kiv::GetDosDeviceName('c'), W("\\DosDevices\\C:"));
  char letter = 0;
  EXPECT_TRUE(kiv::IsDosDeviceName(W("\\dosdevices\\c:"), letter));
  EXPECT_EQ(letter, 'C');
  EXPECT_FALSE(kiv::IsDosDeviceName(W("\\DosDevices\\C:x"), letter));
  EXPECT_FALSE(kiv::IsDosDeviceName(W("\\DosDevicesX\\C"), letter));

  kiv::GUID guid;
  ASSERT_TRUE(Common::Text2Guid(guid, "01234567-89AB-CDEF-0123-456789ABCDEF"));
  const WString name = kiv::GetVolumeGuidDeviceName(guid);
  EXPECT_EQ(name, W("\\??\\Volume{01234567-89AB-CDEF-0123-456789ABCDEF}"));
  kiv::GUID upper, lower;
  EXPECT_TRUE(kiv::IsVolumeGuidDeviceName(name, upper));
  EXPECT_TRUE(kiv::IsVolumeGuidDeviceName(W("\\??\\volume{01234567-89ab-cdef-0123-456789abcdef}"), lower));
  EXPECT_EQ(upper, guid);
  EXPECT_EQ(lower, guid);
  EXPECT_FALSE(kiv::IsVolumeGuidDeviceName(name + W("x"), upper));
  EXPECT_FALSE(kiv::IsGuid(W("{01234567-89AB-CDEF-0123-456789ABCDE}"), 0, true));
  EXPECT_TRUE(kiv::IsGuid(W("x01234567-89AB-CDEF-0123-456789ABCDEF"), 1, false));
}

TEST(MountedDeviceValues, MbrAndGuidLayouts) {
  const std::string mbr = kiv::GetMbrDeviceValue(0x12345678, 0x7E00);
  EXPECT_EQ(mbr, std::string("\x78\x56\x34\x12\x00\x7E\x00\x00\x00\x00\x00\x00", 12));
  unsigned int signature = 0;
  unsigned long long offset = 0;
  EXPECT_TRUE(kiv::IsMbrDeviceValue(mbr, signature, offset));
  EXPECT_EQ(signature, 0x12345678u);
  EXPECT_EQ(offset, 0x7E00u);
  EXPECT_FALSE(kiv::IsMbrDeviceValue(mbr + "x", signature, offset));

  kiv::GUID guid, out;
  ASSERT_TRUE(Common::Text2Guid(guid, "01234567-89AB-CDEF-0123-456789ABCDEF"));
  const std::string dmio = kiv::GetDmIoGuidDeviceValue(guid);
  ASSERT_EQ(dmio.size(), 24u);
  EXPECT_EQ(dmio.substr(0, 12), std::string("DMIO:ID:\x67\x45\x23\x01"));
  EXPECT_TRUE(kiv::IsDmIoGuidDeviceValue(dmio, out));
  EXPECT_EQ(out, guid);
  std::string other = dmio;
  other[7] = '-';
  EXPECT_FALSE(kiv::IsDmIoGuidDeviceValue(other, out));
  EXPECT_FALSE(kiv::IsDmIoGuidDeviceValue(dmio.substr(0, 23), out));
}

TEST(MultiSzValueHelper, EditsAndSearchesWithoutRegardToCase) {
  WString packed = W("a");
  packed.push_back(0);
  packed += W("B");
  packed.push_back(0);
  packed.push_back(0);
  kiv::MultiSzValueHelper list(packed);
  EXPECT_EQ(list.Find(W("b"), 0), 1u);
  EXPECT_EQ(list.Find(W("a"), 1), kiv::MultiSzValueHelper::npos);
  EXPECT_EQ(list.Find(W("a"), 9), kiv::MultiSzValueHelper::npos);
  list.Insert(W("c"), 99);
  WString expected = W("a");
  for (const char* s : {"B", "c"}) {
    expected.push_back(0);
    expected += W(s);
  }
  expected.push_back(0);
  expected.push_back(0);
  EXPECT_EQ(list.GetValue(), expected);
  list.Erase(1, 5);
  EXPECT_EQ(list.Strings(), std::vector<WString>{W("a")});
  list.Erase(0, 0);
  list.Erase(4, 1);
  EXPECT_EQ(list.Strings().size(), 1u);
  list.Erase(0, 1);
  EXPECT_EQ(list.GetValue(), WString(1, 0));

  WString two = W("abc");
  two.push_back(0);
  two += W("wXy");
  kiv::MultiSzValueHelper search(two);
  size_t position = 0;
  EXPECT_EQ(search.FindSubstr(W("x"), position, 0), 1u);
  EXPECT_EQ(position, 1u);
  position = 2;
  EXPECT_EQ(search.FindSubstr(W("x"), position, 0), kiv::MultiSzValueHelper::npos);
}

}  // namespace
