#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "file/filesys/hfsplus/hfsplus_keys.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/file/filesys/hfsplus/hfsplus_raw_volume.h"

namespace hfsplus_catalog_test {

using namespace HfsEngineTest;
using hfsplus::CatalogFileCaseInsensitiveKey;
using hfsplus::HFSPlusString;
using hfsplus::HostString;
using Testing::Quote;

std::string Utf8Of(const std::u16string& s) { return Utf8(std::vector<unsigned short>(s.begin(), s.end())); }

// The folders of the source tree and their names, composed as a host types them.
const std::map<std::string, std::vector<std::u16string>>& SourceNames() {
  static const std::map<std::string, std::vector<std::u16string>> names = {
      {"latin", {u"Zebra", u"apple", u"MiXeD.Case", u"\u00C4rger", u"\u00E4pfel", u"\u00E9", u"\u00C5", u"\u00FFx",
                 u"\u0152uvre", u"\u00DFtrasse", u"Caf\u00E9 noir", u"a b", u"ab", u"A"}},
      {"cyrillic", {u"\u044F" u"a", u"\u042F" u"b", u"\u044F\u0431\u043B\u043E\u043A\u043E",
                    u"\u042F\u0431\u043B\u043E\u043A\u043E" u"2", u"\u0401\u0436", u"\u0451\u043B\u043A\u0430",
                    u"\u0419\u043E\u0434", u"\u0439"}},
      {"greek", {u"\u03A9mega", u"\u03C9mega2", u"\u03B1\u03B2\u03B3", u"\u0386\u03BB\u03C6\u03B1",
                 u"\u03A3\u03AF\u03C3\u03C5\u03C6\u03BF\u03C2", u"\u03C2"}},
  };
  return names;
}

// xorriso's HFS+ partition, cut out at the APM entry it reports.
std::string MakeXorrisoVolume(const Testing::TempDir& dir, unsigned int blockSize) {
  const std::string src = dir.Join("src");
  for (const auto& [folder, names] : SourceNames()) {
    std::filesystem::create_directories(src + "/" + folder);
    for (const auto& n : names) std::ofstream(src + "/" + folder + "/" + Utf8Of(n)) << "x";
  }
  const std::string iso = dir.Join("v.iso");
  int status = 0;
  std::string out = Testing::Capture("xorriso -as mkisofs -hfsplus -hfsplus-block-size " + std::to_string(blockSize) +
                                         " -R -V LABEL -o " + Quote(iso) + " " + Quote(src) + " 2>&1",
                                     &status);
  EXPECT_EQ(status, 0) << "xorriso (package xorriso): " << out;
  out = Testing::Capture("xorriso -indev " + Quote(iso) + " -report_system_area plain 2>&1");
  std::smatch m;
  const std::regex apm(R"(APM start and size :\s+2\s+(\d+)\s+(\d+))");
  EXPECT_TRUE(std::regex_search(out, m, apm)) << out;
  const std::string image = dir.Join("v.img");
  if (!m.empty()) {
    EXPECT_EQ(Testing::RunShell("dd if=" + Quote(iso) + " of=" + Quote(image) + " bs=512 skip=" + m[1].str() +
                                " count=" + m[2].str() + " status=none"),
              0);
  }
  return image;
}

// The catalog's leaves ascend strictly in the folded order, every folder
// lists in grub's order, and the names the host typed composed are stored
// as HFSPlusString makes them.
TEST(HfsEngineCatalogs, XorrisoCatalogsAscendInTheFoldedOrder) {
  for (unsigned int blockSize : {512u, 2048u}) {
    SCOPED_TRACE(blockSize);
    Testing::TempDir dir;
    const RawVolume v = OpenRaw(MakeXorrisoVolume(dir, blockSize));
    const auto records = CatalogLeafRecords(v);
    ASSERT_GT(records.size(), 60u);
    for (std::size_t i = 1; i < records.size(); ++i)
      EXPECT_LT(CatalogFileCaseInsensitiveKey(records[i - 1].key), CatalogFileCaseInsensitiveKey(records[i].key))
          << "record " << i << ": " << Utf8(records[i - 1].name) << " / " << Utf8(records[i].name);

    std::map<unsigned int, std::string> folderIds;  // id -> name, for the root's folders
    for (const auto& r : records) {
      if (r.type == hfsplus::kFolderRecord && r.key.ParentId() == hfsplus::kRootFolderId) folderIds[r.id] = Utf8(r.name);
    }
    ASSERT_EQ(folderIds.size(), SourceNames().size());
    for (const auto& [id, folder] : folderIds) {
      SCOPED_TRACE(folder);
      std::string listed;
      std::set<std::vector<unsigned short>> stored;
      for (const auto& r : records) {
        if (r.key.ParentId() != id || r.name.empty()) continue;
        listed += Utf8(r.name) + (r.type == hfsplus::kFolderRecord ? "/ " : " ");
        stored.insert(r.name);
      }
      int status = 0;
      const std::string grub = Testing::Capture("grub-fstest " + Quote(v.image) + " ls /" + folder, &status);
      EXPECT_EQ(status, 0) << "grub-fstest (package grub-common)";
      EXPECT_EQ(grub.substr(0, grub.find('\n')), listed);
      // xorriso writes Greek tonos as U+030D; the kernel's volumes show
      // the Greek names (the guest tests).
      if (folder == "greek") continue;
      for (const auto& host : SourceNames().at(folder)) {
        const HFSPlusString name{HostString(host.begin(), host.end())};
        std::vector<unsigned short> units;
        for (unsigned int i = 0; i < name.Length(); ++i) units.push_back(name.Record().unicode[i].Get());
        EXPECT_TRUE(stored.count(units)) << Utf8Of(host) << " is not stored as HFSPlusString makes it";
      }
    }
  }
}

TEST(HfsEngineCodec, JournalRecordsAndChecksum) {
  EXPECT_EQ(hfsplus::JournalChecksum({}), 0xFFFFFFFFu);
  const unsigned char one[] = {1};
  // s = (0 << 8) ^ (0 + 1) = 1, complemented.
  EXPECT_EQ(hfsplus::JournalChecksum(one), ~1u);
  const unsigned char two[] = {1, 2};
  // s = (1 << 8) ^ (1 + 2) = 0x103.
  EXPECT_EQ(hfsplus::JournalChecksum(two), ~0x103u);

  hfsplus::tJournalHeader header{};
  header.magic.Set(hfsplus::kJournalHeaderMagic);
  header.endian.Set(hfsplus::kJournalEndianMark);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&header);
  // Little-endian on disk: "xLNJ" then 78 56 34 12.
  EXPECT_EQ(bytes[0], 0x78);
  EXPECT_EQ(bytes[3], 0x4A);
  EXPECT_EQ(bytes[4], 0x78);
  EXPECT_EQ(bytes[7], 0x12);
  hfsplus::tJournalInfoBlock info{};
  info.offset.Set(0x1000);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&info)[43], 0x00);
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(&info)[42], 0x10);
}

}  // namespace
