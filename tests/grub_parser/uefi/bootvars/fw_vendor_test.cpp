// The firmware vendor from SMBIOS fixtures the test writes in three forms:
// the kernel's sysfs copy, a physical-memory image and dmidecode's dump;
// dmidecode reads the same vendor from the dump and the memory image.

#include "grub_parser/uefi/bootvars/fw_vendor_linux.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "common/text.h"
#include "testing/temp_dir.h"

namespace fw_vendor_test {

using Bytes = std::vector<unsigned char>;

void Put16(Bytes& b, std::size_t at, unsigned v) {
  b[at] = static_cast<unsigned char>(v);
  b[at + 1] = static_cast<unsigned char>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, unsigned long long v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<unsigned char>(v >> (8 * i));
}
unsigned char Checksum(const Bytes& b, std::size_t from, std::size_t n) {
  unsigned char s = 0;
  for (std::size_t i = from; i < from + n; ++i) s = static_cast<unsigned char>(s + b[i]);
  return static_cast<unsigned char>(-s);
}

// A BIOS-information structure (vendor string 1, or none for an empty
// vendor), a system structure and the end structure.
Bytes Table(const std::string& vendor) {
  const unsigned char first = vendor.empty() ? 1 : 2;
  Bytes t = {0x00, 0x12, 0x00, 0x00, static_cast<unsigned char>(first - 1), first, 0x00, 0xE0,
             static_cast<unsigned char>(first + 1), 0x00};
  t.resize(0x12, 0);
  t[10] = 0x80;  // characteristics: not supported
  if (!vendor.empty()) {
    t.insert(t.end(), vendor.begin(), vendor.end());
    t.push_back(0);
  }
  for (const char* s : {"1.0", "01/01/2026"}) {
    t.insert(t.end(), s, s + std::strlen(s));
    t.push_back(0);
  }
  t.push_back(0);
  const Bytes system = {0x01, 0x08, 0x01, 0x00, 1, 0, 0, 0};
  t.insert(t.end(), system.begin(), system.end());
  const char product[] = "Stand-in";
  t.insert(t.end(), product, product + sizeof product);
  t.push_back(0);
  const Bytes end = {0x7F, 0x04, 0x02, 0x00, 0x00, 0x00};
  t.insert(t.end(), end.begin(), end.end());
  return t;
}
constexpr unsigned kStructures = 3;

// The 31-byte "_SM_" entry point of a table at `address`.
Bytes Entry21(std::size_t tableLength, unsigned long long address) {
  Bytes e(31, 0);
  std::memcpy(e.data(), "_SM_", 4);
  e[5] = 31;
  e[6] = 2;
  e[7] = 8;
  Put16(e, 8, 0x40);
  std::memcpy(e.data() + 16, "_DMI_", 5);
  Put16(e, 22, static_cast<unsigned>(tableLength));
  Put32(e, 24, address);
  Put16(e, 28, kStructures);
  e[30] = 0x28;
  e[21] = Checksum(e, 16, 15);
  e[4] = Checksum(e, 0, 31);
  return e;
}

// The 24-byte "_SM3_" entry point.
Bytes Entry30(std::size_t tableLength, unsigned long long address) {
  Bytes e(24, 0);
  std::memcpy(e.data(), "_SM3_", 5);
  e[6] = 24;
  e[7] = 3;
  e[8] = 2;
  e[10] = 1;
  Put32(e, 12, tableLength);
  Put32(e, 16, address);
  e[5] = Checksum(e, 0, 24);
  return e;
}

void Write(const std::string& path, const Bytes& bytes, std::size_t at = 0) {
  std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
  if (!out) out.open(path, std::ios::binary | std::ios::out);
  out.seekp(static_cast<std::streamoff>(at));
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << path;
}

std::string Tool(const std::string& command) {
  int status = -1;
  std::string out = Testing::Capture(command, &status);
  EXPECT_EQ(status, 0) << command << "\n" << out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

class FirmwareVendorTest : public ::testing::Test {
 protected:
  void TearDown() override { Uefi::SetFirmwareTablePaths("", ""); }

  // The three forms of one table; `sm3` chooses the 3.0 entry point.
  void MakeFixtures(const std::string& vendor, bool sm3) {
    const Bytes table = Table(vendor);
    const std::string sysfs = m_dir.Join(sm3 ? "sysfs3" : "sysfs2");
    ASSERT_EQ(Testing::Capture("mkdir -p " + sysfs), "");
    m_sysfs = sysfs;
    Write(sysfs + "/smbios_entry_point", sm3 ? Entry30(table.size(), 0x7A000) : Entry21(table.size(), 0x7A000));
    Write(sysfs + "/DMI", table);
    // dmidecode's dump: the entry point pointing at offset 32, the table there.
    m_dump = m_dir.Join("dump.bin");
    std::remove(m_dump.c_str());
    Write(m_dump, sm3 ? Entry30(table.size(), 32) : Entry21(table.size(), 32));
    Write(m_dump, table, 32);
    // Physical memory: a 2.1 entry point in the BIOS area only.
    m_memory = m_dir.Join("mem.img");
    std::remove(m_memory.c_str());
    Write(m_memory, Bytes(0x100000, 0));
    if (!sm3) {
      Write(m_memory, Entry21(table.size(), 0x7A000), 0xF5A40);
      Write(m_memory, table, 0x7A000);
    }
  }
  std::string Vendor() { return Common::WStringToUtf8(Uefi::GetFirmwareVendor()); }

  Testing::TempDir m_dir;
  std::string m_sysfs, m_dump, m_memory;
};

TEST_F(FirmwareVendorTest, TheRuleOverFixturesDmidecodeReadsAlike) {
  ASSERT_EQ(Testing::MissingPrograms({"dmidecode"}), "");
  struct Row {
    const char* vendor;
    bool allowed;
  };
  const Row rows[] = {
      {"Hewlett-Packard", false},
      {"Hewlett-Packard Company", true},
      {"hewlett-packard", true},
      {"", true},
      {"American Megatrends Inc.", true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.vendor);
    MakeFixtures(row.vendor, false);
    const std::string shown = *row.vendor ? row.vendor : "Not Specified";
    EXPECT_EQ(Tool("dmidecode --from-dump " + m_dump + " -s bios-vendor"), shown);
    EXPECT_EQ(Tool("dmidecode -d " + m_memory + " -s bios-vendor"), shown);
    // Memory only.
    Uefi::SetFirmwareTablePaths(m_dir.Join("no-sysfs"), m_memory);
    EXPECT_EQ(Vendor(), row.vendor);
    EXPECT_EQ(Uefi::IsUsingBootVariablesAllowed(), row.allowed);
    // The sysfs copy first.
    Uefi::SetFirmwareTablePaths(m_sysfs, m_dir.Join("no-memory"));
    EXPECT_EQ(Vendor(), row.vendor);
    EXPECT_EQ(Uefi::IsUsingBootVariablesAllowed(), row.allowed);
  }
}

TEST_F(FirmwareVendorTest, TablesOnlyInSysfsAreRead) {
  ASSERT_EQ(Testing::MissingPrograms({"dmidecode"}), "");
  MakeFixtures("Hewlett-Packard", true);
  EXPECT_EQ(Tool("dmidecode --from-dump " + m_dump + " -s bios-vendor"), "Hewlett-Packard");
  // The memory scan finds nothing, as on a UEFI machine.
  Uefi::SetFirmwareTablePaths(m_dir.Join("no-sysfs"), m_memory);
  EXPECT_EQ(Vendor(), "");
  EXPECT_TRUE(Uefi::IsUsingBootVariablesAllowed());
  Uefi::SetFirmwareTablePaths(m_sysfs, m_memory);
  EXPECT_EQ(Vendor(), "Hewlett-Packard");
  EXPECT_FALSE(Uefi::IsUsingBootVariablesAllowed());
}

TEST_F(FirmwareVendorTest, DamagedTablesGiveNoVendor) {
  MakeFixtures("Hewlett-Packard", false);
  // A bad checksum, a table cut short and a table length past the memory.
  Bytes entry = Entry21(Table("Hewlett-Packard").size(), 0x7A000);
  entry[4] ^= 1;
  Write(m_sysfs + "/smbios_entry_point", entry);
  Uefi::SetFirmwareTablePaths(m_sysfs, m_dir.Join("no-memory"));
  EXPECT_EQ(Vendor(), "");
  Write(m_sysfs + "/smbios_entry_point", Entry21(Table("Hewlett-Packard").size(), 0x7A000));
  ASSERT_EQ(Testing::Capture("truncate -s 10 " + m_sysfs + "/DMI"), "");
  EXPECT_EQ(Vendor(), "");
  Write(m_memory, Entry21(0xFFFF, 0xFFFF0), 0xF5A40);
  Uefi::SetFirmwareTablePaths(m_dir.Join("no-sysfs"), m_memory);
  EXPECT_EQ(Vendor(), "");
  EXPECT_TRUE(Uefi::IsUsingBootVariablesAllowed());
}

}  // namespace
