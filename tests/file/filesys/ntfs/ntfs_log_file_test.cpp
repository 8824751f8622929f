// The log file's restart pages over mkntfs volumes: hand-built pages are
// written into $LogFile, and the first change of a mount must leave every
// NTFS client without LSNs, mark the volume dirty when the log held work,
// and pass over pages that are not valid.

#include "file/filesys/ntfs/ntfs_log_file.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/filesys/mount_handler.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"

namespace ntfs_log_file_test {

using ntfs::NTFSDriver;

constexpr std::uint32_t kPage = 4096;

struct Client {
  const char* name;
  std::uint64_t oldest;
  std::uint64_t restart;
};

struct PageShape {
  std::uint32_t magic = lfs::kRestartMagic;
  std::int16_t major = 1;
  std::int16_t minor = 0;
  std::uint32_t systemPage = kPage;
  std::uint32_t logPage = kPage;
  std::uint16_t flags = lfs::kRestartVolumeIsClean;
  std::uint64_t currentLsn = 0x50000;
  std::vector<Client> clients;
  bool looping = false;  // the last client points back at the first
};

unsigned int SignificantBits(std::uint64_t v) {
  unsigned int n = 0;
  for (; v != 0; v >>= 1) ++n;
  return n;
}

// A restart page in disk form, as the log of a Windows mount holds it.
std::vector<unsigned char> BuildPage(const PageShape& s, std::uint64_t logSize) {
  const std::uint32_t size = std::min<std::uint32_t>(s.systemPage, 65536 * 2);
  std::vector<unsigned char> page(size, 0);
  unsigned char* p = page.data();
  const bool v11 = s.major == 1 && s.minor != 0;
  const std::uint32_t area = 0x30;
  const std::uint32_t array = v11 ? 0x30 : 0x28;
  const auto n = static_cast<std::uint16_t>(s.clients.size());
  Common::StoreLE32(p + 0x00, s.magic);
  Common::StoreLE16(p + 0x04, 0x1E);
  Common::StoreLE16(p + 0x06, static_cast<std::uint16_t>(s.systemPage / 512 + 1));
  Common::StoreLE32(p + 0x10, s.systemPage);
  Common::StoreLE32(p + 0x14, s.logPage);
  Common::StoreLE16(p + 0x18, area);
  Common::StoreLE16(p + 0x1A, static_cast<std::uint16_t>(s.minor));
  Common::StoreLE16(p + 0x1C, static_cast<std::uint16_t>(s.major));
  Common::StoreLE16(p + 0x1E, 7);  // the update sequence number before the write
  unsigned char* a = p + area;
  Common::StoreLE64(a + 0x00, s.currentLsn);
  Common::StoreLE16(a + 0x08, n);
  Common::StoreLE16(a + 0x0A, 0xFFFF);
  Common::StoreLE16(a + 0x0C, n == 0 ? 0xFFFF : 0);
  Common::StoreLE16(a + 0x0E, s.flags);
  Common::StoreLE32(a + 0x10, 67 - SignificantBits(logSize));
  Common::StoreLE16(a + 0x14, static_cast<std::uint16_t>(array + 160 * n));
  Common::StoreLE16(a + 0x16, v11 ? array : 0);
  Common::StoreLE64(a + 0x18, logSize);
  Common::StoreLE16(a + 0x24, 0x28);
  Common::StoreLE16(a + 0x26, 0x40);
  for (std::uint16_t i = 0; i < n; ++i) {
    unsigned char* c = a + array + 160u * i;
    Common::StoreLE64(c + 0x00, s.clients[i].oldest);
    Common::StoreLE64(c + 0x08, s.clients[i].restart);
    Common::StoreLE16(c + 0x10, i == 0 ? 0xFFFF : static_cast<std::uint16_t>(i - 1));
    Common::StoreLE16(c + 0x12, i + 1 < n ? static_cast<std::uint16_t>(i + 1) : (s.looping ? 0 : 0xFFFF));
    const std::string name = s.clients[i].name;
    Common::StoreLE32(c + 0x1C, static_cast<std::uint32_t>(2 * name.size()));
    for (std::size_t k = 0; k < name.size(); ++k) c[0x20 + 2 * k] = static_cast<unsigned char>(name[k]);
  }
  if (s.systemPage <= 65536) {
    EXPECT_TRUE(ntfs::PackStructure(*reinterpret_cast<resizer::NTFSStructHeader*>(p), size));
  }
  return page;
}

// A restart page read back from the image, in memory form.
struct ReadBack {
  std::vector<unsigned char> bytes;
  const unsigned char* Area() const { return bytes.data() + Common::LoadLE16(bytes.data() + 0x18); }
  std::uint64_t CurrentLsn() const { return Common::LoadLE64(Area()); }
  const unsigned char* ClientAt(int i) const {
    const bool v11 = Common::LoadLE16(bytes.data() + 0x1C) == 1 && Common::LoadLE16(bytes.data() + 0x1A) != 0;
    return Area() + (v11 ? Common::LoadLE16(Area() + 0x16) : 0x28) + 160 * i;
  }
  std::uint64_t Oldest(int i) const { return Common::LoadLE64(ClientAt(i)); }
  std::uint64_t Restart(int i) const { return Common::LoadLE64(ClientAt(i) + 8); }
};

struct SeenEvent {
  std::u16string text;
  unsigned long long partition = ~0ull;
};
std::vector<SeenEvent> g_events;

void RecordEvent(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text,
                 const Common::EventField* fields, int count) {
  if (level != Common::kEventWarning) return;
  SeenEvent seen;
  for (const unsigned short* t = text; t != nullptr && *t != 0; ++t) seen.text += static_cast<char16_t>(*t);
  for (int i = 0; i < count; ++i)
    if (std::string(fields[i].name) == "partition_id") seen.partition = fields[i].value.value.ulongLongValue;
  g_events.push_back(seen);
}

class NtfsLogFile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir();
    s_made = Testing::MissingPrograms({"mkntfs", "ntfsinfo", "ntfsfix", "ntfs-3g"});
    if (!s_made.empty()) return;
    s_clean = s_dir->Join("clean.img");
    if (Testing::RunShell("truncate -s 16M " + s_clean + " && mkntfs -q -F -Q -s 512 -c 4096 -L Original " + s_clean +
                          " >/dev/null 2>&1") != 0)
      s_made = "mkntfs failed";
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(s_made, "");
    image = s_dir->Join(std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".img");
    ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
    // Where $LogFile's bytes lie, 512 at a time, and its size.
    Mount();
    ntfs::BaseFileRecordImpl& log = driver->GetFileRecordsManager().Open(resizer::kRecordLogFile);
    {
      std::unique_ptr<ntfs::BaseFileRecord, ntfs::file_record_eliminator_t> hold(&log,
                                                                                  ntfs::file_record_eliminator_t{driver.get()});
      ntfs::attribute_t data(log.Find(resizer::kAttrData, nullptr, 0), ntfs::attribute_eliminator_t{&log});
      ASSERT_TRUE(data);
      logSize = data->Size();
      for (std::uint64_t at = 0; at < 4 * kPage; at += 512) sectors.push_back(data->GetSector(at));
    }
    Unmount();
  }

  void Mount() {
    disk = Testing::FileDisk::Open(image, 512);
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0);
  }
  void Unmount() {
    driver.reset();
    disk.reset();
  }

  void WriteLog(std::uint64_t offset, const std::vector<unsigned char>& bytes) {
    for (std::size_t done = 0; done < bytes.size(); done += 512) {
      const std::vector<unsigned char> piece(bytes.begin() + static_cast<std::ptrdiff_t>(done),
                                             bytes.begin() + static_cast<std::ptrdiff_t>(done + 512));
      Testing::WriteFile(image, static_cast<std::size_t>(sectors.at((offset + done) / 512) * 512), piece);
    }
  }
  std::vector<unsigned char> LogBytes(std::uint64_t offset, std::uint32_t length) {
    std::vector<unsigned char> out;
    for (std::uint32_t done = 0; done < length; done += 512) {
      const auto piece = Testing::ReadFile(image, static_cast<std::size_t>(sectors.at((offset + done) / 512) * 512), 512);
      out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
  }
  ReadBack Page(std::uint64_t offset) {
    ReadBack page{LogBytes(offset, kPage)};
    EXPECT_TRUE(ntfs::UnpackStructure(*reinterpret_cast<resizer::NTFSStructHeader*>(page.bytes.data()), kPage, 0x1E));
    return page;
  }

  // One change of the mount: the label's first unit, written through the
  // MFT as every record write is.
  void Change(char first) {
    ntfs::Mft& mft = driver->GetMft();
    resizer::NTFSFileRecord& volume = mft.Open(resizer::kRecordVolume);
    const resizer::NTFSAttrHeader* name =
        ntfs::FindUnnamedAttribute(volume, driver->MftRecordSize(), resizer::kAttrVolumeName);
    ASSERT_NE(name, nullptr);
    Common::StoreLE16(const_cast<unsigned char*>(resizer::ResidentValue(*name)), static_cast<unsigned char>(first));
    mft.Flush(resizer::kRecordVolume);
    mft.Close(resizer::kRecordVolume);
    driver->Flush();
  }

  // $VOLUME_INFORMATION's flags as ntfsinfo shows them; ~0 when absent.
  // (A dirty volume is shown only with --force.)
  unsigned long VolumeFlags() {
    const std::string info = Testing::Capture("ntfsinfo --force -m " + image + " 2>/dev/null");
    const auto at = info.find("Volume Flags: 0x");
    return at == std::string::npos ? ~0ul : std::stoul(info.substr(at + 16, 4), nullptr, 16);
  }

  static Testing::TempDir* s_dir;
  static std::string s_clean;
  static std::string s_made;
  std::string image;
  std::uint64_t logSize = 0;
  std::vector<std::uint64_t> sectors;  // of the first 16 KiB of the log
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
};

Testing::TempDir* NtfsLogFile::s_dir = nullptr;
std::string NtfsLogFile::s_clean;
std::string NtfsLogFile::s_made;

// A log that holds no restart page yet (mkntfs leaves it all ones): the
// first change goes through and the log is not touched.
TEST_F(NtfsLogFile, AFreshLogHasNothingToClearAndTheChangeGoesThrough) {
  const std::vector<unsigned char> before = LogBytes(0, 4 * kPage);
  Mount();
  Change('R');
  EXPECT_TRUE(driver->RestartAreasCleared());
  Unmount();
  EXPECT_EQ(LogBytes(0, 4 * kPage), before);
  const std::string info = Testing::Capture("ntfsinfo -m " + image + " 2>/dev/null");
  EXPECT_NE(info.find("Volume Name: Rriginal"), std::string::npos) << info;
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
}

// Both restart pages in both layouts, with 1 to 3 clients: every NTFS
// client loses its LSNs, current_lsn takes the smaller nonzero one, other
// clients keep theirs, and a second change leaves the log alone.
TEST_F(NtfsLogFile, TheFirstChangeClearsEveryNtfsClientOfBothPagesOnce) {
  struct Case {
    const char* what;
    std::int16_t minor;
    std::vector<Client> clients;
    std::uint64_t expectedLsn;
  };
  const Case cases[] = {
      {"1.0, one client", 0, {{"NTFS", 0x61000, 0x62000}}, 0x61000},
      {"1.1, one client", 1, {{"NTFS", 0x72000, 0x71000}}, 0x71000},
      {"1.1, two clients", 1, {{"LOGR", 0x10, 0x20}, {"NTFS", 0x83000, 0x84000}}, 0x83000},
      // Only one LSN set: the smaller is 0 and current_lsn stays.
      {"1.0, three clients", 0, {{"NTFS", 0, 0x93000}, {"LOGR", 0x10, 0x20}, {"NTFS", 0x95000, 0x96000}}, 0x95000},
      {"1.1, an NTFS client with one LSN", 1, {{"NTFS", 0, 0x93000}}, 0x50000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
    PageShape shape;
    shape.minor = c.minor;
    shape.clients = c.clients;
    WriteLog(0, BuildPage(shape, logSize));
    WriteLog(kPage, BuildPage(shape, logSize));
    const unsigned long flagsBefore = VolumeFlags();
    Mount();
    Change('R');
    driver->Flush();
    const std::vector<unsigned char> once = LogBytes(0, 2 * kPage);
    Change('S');
    Unmount();
    EXPECT_EQ(LogBytes(0, 2 * kPage), once) << "the second change touched the log";
    for (const std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{kPage}}) {
      const ReadBack page = Page(offset);
      EXPECT_EQ(page.CurrentLsn(), c.expectedLsn) << offset;
      for (std::size_t i = 0; i < c.clients.size(); ++i) {
        const bool ntfs = std::string(c.clients[i].name) == "NTFS";
        EXPECT_EQ(page.Oldest(static_cast<int>(i)), ntfs ? 0 : c.clients[i].oldest) << offset << " client " << i;
        EXPECT_EQ(page.Restart(static_cast<int>(i)), ntfs ? 0 : c.clients[i].restart) << offset << " client " << i;
      }
    }
    // A clean log keeps the volume's flags as they were.
    EXPECT_EQ(VolumeFlags(), flagsBefore);
    EXPECT_EQ(Testing::NtfsAccountingFault(image), "");
  }
}

// A log whose restart area is not marked clean held work that is now
// lost: the same preparation marks the volume dirty and says so.
TEST_F(NtfsLogFile, PendingWorkMarksTheVolumeDirtyAndIsReported) {
  PageShape shape;
  shape.minor = 1;
  shape.flags = 0;
  shape.clients = {{"NTFS", 0x41000, 0x42000}};
  WriteLog(0, BuildPage(shape, logSize));
  WriteLog(kPage, BuildPage(shape, logSize));
  EXPECT_EQ(VolumeFlags(), 0u);
  // The fixture is what ntfs-3g refuses to mount as unclean.
  // (ntfs-3g writes to the log as it refuses: it gets a copy.)
  const std::string mnt = s_dir->Join("mnt");
  const std::string probe = s_dir->Join("probe.img");
  const std::string refused = Testing::Capture("cp " + image + " " + probe + " && mkdir -p " + mnt + " && ntfs-3g " +
                                               probe + " " + mnt + " 2>&1; echo rc=$?; umount " + mnt + " 2>/dev/null");
  ASSERT_NE(refused.find("unclean"), std::string::npos) << refused;
  Mount();
  ASSERT_TRUE(FileSystemMountHandler::Register(driver.get(), 4712));
  g_events.clear();
  ASSERT_TRUE(Common::AddEventFunc(&RecordEvent));
  Change('R');
  Common::RemoveEventFunc(&RecordEvent);
  // The registry holds the driver now: its last release unmounts.
  driver.release()->Release();
  Unmount();
  EXPECT_EQ(VolumeFlags(), 1u) << "the volume is marked dirty";
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].partition, 4712u);
  EXPECT_EQ(g_events[0].text, std::u16string(reinterpret_cast<const char16_t*>(TEXT_FILESYS_NTFS_LOG_NOT_REPLAYED)));
  EXPECT_EQ(VolumeFlags(), 1u) << "the volume is marked dirty";
  EXPECT_EQ(Page(0).Oldest(0), 0u);
  EXPECT_EQ(Page(kPage).Restart(0), 0u);
}

// Pages that are not valid are passed over whole: the log is unchanged
// and the change goes through. A "CHKD" page is skipped, and the search
// goes on behind it.
TEST_F(NtfsLogFile, PagesThatAreNotValidArePassedOver) {
  struct Case {
    const char* what;
    PageShape shape;
  };
  std::vector<Case> cases;
  {
    Case c{"a looping client list", {}};
    c.shape.clients = {{"NTFS", 0x1000, 0x2000}, {"NTFS", 0x3000, 0x4000}};
    c.shape.looping = true;
    cases.push_back(c);
  }
  {
    Case c{"major_ver 2", {}};
    c.shape.major = 2;
    c.shape.clients = {{"NTFS", 0x1000, 0x2000}};
    cases.push_back(c);
  }
  {
    Case c{"a system page of 2^20", {}};
    c.shape.systemPage = 1u << 20;
    c.shape.clients = {{"NTFS", 0x1000, 0x2000}};
    cases.push_back(c);
  }
  {
    Case c{"a log page of 4,000", {}};
    c.shape.logPage = 4000;
    c.shape.clients = {{"NTFS", 0x1000, 0x2000}};
    cases.push_back(c);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
    std::vector<unsigned char> page = BuildPage(c.shape, logSize);
    page.resize(kPage);
    WriteLog(0, page);
    WriteLog(kPage, page);
    const std::vector<unsigned char> before = LogBytes(0, 4 * kPage);
    Mount();
    Change('R');
    EXPECT_TRUE(driver->RestartAreasCleared());
    Unmount();
    EXPECT_EQ(LogBytes(0, 4 * kPage), before);
  }
  // A disk check's page first: skipped, and the second page is cleared.
  ASSERT_EQ(Testing::RunShell("cp " + s_clean + " " + image), 0);
  PageShape checked;
  checked.magic = lfs::kCheckedMagic;
  checked.clients = {{"NTFS", 0x1000, 0x2000}};
  PageShape restart;
  restart.clients = {{"NTFS", 0x5000, 0x6000}};
  WriteLog(0, BuildPage(checked, logSize));
  WriteLog(kPage, BuildPage(restart, logSize));
  const std::vector<unsigned char> first = LogBytes(0, kPage);
  Mount();
  Change('R');
  Unmount();
  EXPECT_EQ(LogBytes(0, kPage), first);
  EXPECT_EQ(Page(kPage).Oldest(0), 0u);
  EXPECT_EQ(Page(kPage).CurrentLsn(), 0x5000u);
}

// The search and the checks on their own, through the log file object.
TEST_F(NtfsLogFile, TheSearchFindsPagesWhereTheyLieAndWritesThemBack) {
  PageShape shape;
  shape.clients = {{"NTFS", 0x1000, 0x2000}};
  // Nothing at 0 (another signature): the page at 4,096 is found.
  WriteLog(kPage, BuildPage(shape, logSize));
  Mount();
  {
    ntfs::LogFile file(*driver);
    EXPECT_EQ(static_cast<std::uint64_t>(file.Size()), logSize);
    lfs::LogFileT log(file);
    lfs::RestartPage page;
    std::uint64_t offset = 0;
    ASSERT_TRUE(log.ReadRestart(page, offset));
    EXPECT_EQ(offset, kPage);
    EXPECT_EQ(page.size, kPage);
    offset = 2 * kPage;
    EXPECT_FALSE(log.ReadRestart(page, offset)) << "nothing after the second page's place";
    // Reading at the very end gives nothing; past it keeps 0x40002.
    unsigned long done = 1;
    unsigned char byte = 0;
    file.Seek(static_cast<long long>(logSize));
    file.Read(&byte, 1, done);
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(file.IsErrorPending());
    file.Seek(static_cast<long long>(logSize + 1));
    file.Read(&byte, 1, done);
    EXPECT_EQ(file.GetError().GetCode(), File::kEof);
    // A page without clients in use is not written back; one of 4,000
    // bytes neither.
    std::vector<unsigned char> empty = BuildPage(PageShape{}, logSize);
    ASSERT_TRUE(ntfs::UnpackStructure(*reinterpret_cast<resizer::NTFSStructHeader*>(empty.data()), kPage, 0x1E));
    EXPECT_FALSE(log.WriteRestart(empty.data(), kPage, 0));
    EXPECT_FALSE(log.WriteRestart(empty.data(), 4000, 0));
    // A CHKD first sector goes back as it is, at a 512-aligned place only.
    PageShape checked;
    checked.magic = lfs::kCheckedMagic;
    std::vector<unsigned char> chkd = BuildPage(checked, logSize);
    EXPECT_FALSE(log.WriteRestart(chkd.data(), 512, 100));
    EXPECT_TRUE(log.WriteRestart(chkd.data(), 512, 0));
    driver->Flush();
  }
  Unmount();
  PageShape checked;
  checked.magic = lfs::kCheckedMagic;
  const std::vector<unsigned char> chkd = BuildPage(checked, logSize);
  EXPECT_EQ(LogBytes(0, 512), std::vector<unsigned char>(chkd.begin(), chkd.begin() + 512));
}

}  // namespace
