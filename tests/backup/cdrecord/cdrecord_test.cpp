// The recording-program runner with its transcript and scanner, the
// scanners of the drive's reports over scripted outputs of the fake
// recorder, and the recorder listing with its caches.

#include "backup/cdrecord/cdrecord.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "backup/cdrecord/cdr_writer.h"
#include "backup/cdrecord/cdrecord_list.h"
#include "backup/cdrecord/remote_api.h"
#include "backup/tape_drive.h"
#include "linex/cdrom.h"
#include "tests/backup/cdrecord/fake_drive.h"

namespace cdrecord_test {

using backupmedia::CDRecord;

class Runner : public CDRecord {
 public:
  using CDRecord::m_cursor;
};

TEST(CDRecordRunner, ReportsStatusesAndTheTranscript) {
  Runner runner;
  bool ok = true;
  // A program that does not exist: the child's exec fails with 127.
  EXPECT_TRUE(runner.Execute({"/nonexistent/cdrecord", "-prcap"}, ok));
  EXPECT_FALSE(ok);
  EXPECT_NE(runner.Transcript().find("$ /nonexistent/cdrecord -prcap\n/nonexistent/cdrecord: No such file or directory\n"),
            std::string::npos);
  EXPECT_NE(runner.Transcript().find("Process terminated with status 0x7F00\n"), std::string::npos);
  // Quiet, the failure leaves no words, only its status.
  const std::size_t said = runner.Transcript().size();
  EXPECT_TRUE(runner.Execute({"/nonexistent/cdrecord"}, ok, CDRecord::kQuiet));
  EXPECT_FALSE(ok);
  EXPECT_EQ(runner.Transcript().find("No such file", said), std::string::npos);

  // Status 1 after a report: started, not ok, and the report is scanned.
  EXPECT_TRUE(runner.Execute({"/bin/sh", "-c", "echo 'first line'; printf 'track 12\\r\\n'; exit 1"}, ok));
  EXPECT_FALSE(ok);
  ASSERT_TRUE(runner.NextLine());
  EXPECT_EQ(runner.TakeLine(), "first line");
  ASSERT_TRUE(runner.NextLine());
  EXPECT_EQ(runner.NumberFromToken(), 12u);
  EXPECT_EQ(runner.TakeLine(), "track 12");
  std::vector<std::string> rest;
  while (runner.NextLine()) rest.push_back(runner.TakeLine());
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back(), "Process terminated with status 0x100");

  EXPECT_TRUE(runner.Execute({"/bin/true"}, ok));
  EXPECT_TRUE(ok);

  // A quiet run keeps exactly the bytes the program wrote.
  const std::size_t before = runner.Transcript().size();
  EXPECT_TRUE(runner.Execute({"/bin/sh", "-c", "printf 'a\\000\\001\\r\\n\\377' ; echo noise >&2"}, ok,
                             CDRecord::kQuiet));
  EXPECT_TRUE(ok);
  const std::string added = runner.Transcript().substr(before);
  const std::string echo = "$ /bin/sh -c printf 'a\\000\\001\\r\\n\\377' ; echo noise >&2\n";
  ASSERT_EQ(added.substr(0, echo.size()), echo);
  EXPECT_EQ(added.substr(echo.size()), std::string("a\0\1\r\n\377", 6));
  EXPECT_EQ(runner.m_cursor, before + echo.size());
}

TEST(CDRecordRunner, FeedsARunningProgramAndSurvivesOneThatDied) {
  backupmedia::CDRecord runner;
  ASSERT_TRUE(runner.Open({"/bin/sh", "-c", "wc -c"}));
  // A second start while one runs starts nothing.
  bool ok = true;
  const std::size_t before = runner.Transcript().size();
  EXPECT_FALSE(runner.Execute({"/bin/echo", "x"}, ok));
  EXPECT_FALSE(ok);
  EXPECT_FALSE(runner.Open({"/bin/echo", "x"}));
  const std::string data(100000, 'z');
  EXPECT_TRUE(runner.Write(data.data(), data.size()));
  EXPECT_TRUE(runner.Close());
  EXPECT_EQ(before, runner.Transcript().find("100000"));
  EXPECT_FALSE(runner.Close());

  // The program is gone before its input: Write answers false, and this
  // process goes on (SIGPIPE is ignored).
  ASSERT_TRUE(runner.Open({"/bin/true"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  bool written = true;
  for (int i = 0; i < 20 && written; ++i) written = runner.Write(data.data(), data.size());
  EXPECT_FALSE(written);
  EXPECT_TRUE(runner.Close());
  EXPECT_EQ(::kill(::getpid(), 0), 0);
}

// The drive's report scanners over what the fake prints when told to.
TEST(CDRecordReports, ScriptedOutputsGiveTheDiscsValues) {
  struct Case {
    const char* name;
    const char* atip;
    std::uint32_t size;
  };
  const Case sizes[] = {
      {"lead-out 359,999 is capped", "  ATIP start of lead out: 359999 (79:59/74)\n", 358248},
      {"lead-out 152 is no disc", "ATIP start of lead out: 152 (00:02:02)\n", 0},
      {"lead-out 153", "ATIP start of lead out: 153 (00:02:03)\n", 1},
      {"no known line", "nothing of use\n", 332848},
      {"no disc", "cdrecord: No disk / Wrong disk!\n", 0},
      {"a DVD by its driver", "Using driver mmc_mdvd\n", 0xFFFFFFFF},
      {"a DVD by its media", "Found DVD+RW media.\n", 0xFFFFFFFF},
      {"a DVD by its lead-in", "  ATIP start of lead in:  -150 (00:00/00)\n", 0xFFFFFFFF},
      {"the first match decides", "Found DVD-R media\n  ATIP start of lead out: 359999 (79:59/74)\n", 0xFFFFFFFF},
  };
  for (const Case& c : sizes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(backupmedia::reports::DiscSize(c.atip), c.size);
  }
  // Through the drive: the fake prints the scripted report.
  Testing::FakeDrive drive(R"({"reports": {"-atip": "  ATIP start of lead out: 359999 (79:59/74)\n"}})");
  backupmedia::CDRWriter writer(drive.Recorder());
  EXPECT_EQ(writer.GetDiscSize(), 358248u);

  std::uint32_t last = 1, leadOut = 1;
  backupmedia::reports::TrackInfo(
      "track:  1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1\n"
      "track:  2 lba:     16000 (    64000) 03:35:25 adr: 1 control: 4 mode: 1\n"
      "track:lout lba:     20000 (    80000) 04:28:50 adr: 1 control: 4 mode: -1\n",
      last, leadOut);
  EXPECT_EQ(last, 16000u);
  EXPECT_EQ(leadOut, 20000u);
  backupmedia::reports::TrackInfo("cdrecord: Cannot read TOC header\n", last, leadOut);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(leadOut, 0u);
  backupmedia::reports::TrackInfo("track:lout lba:         0 (0) 00:00:00\n", last, leadOut);
  EXPECT_EQ(leadOut, 0xFFFF0000u);

  std::uint32_t previous = 0, next = 0, lastAddress = 0, capacity = 0, mode = 0;
  EXPECT_FALSE(backupmedia::reports::MultisessionLine("12,34 ", previous, next));
  EXPECT_TRUE(backupmedia::reports::MultisessionLine("0,27562", previous, next));
  EXPECT_EQ(next, 27562u);
  for (const char* line : {"Emulating multiple sessions on rewritable media", "Total disc capacity: 2295104",
                           "Next session start: 4096", "Previous session start: 16", "Last recorded address: 4095",
                           "Next session start: 12x"}) {
    backupmedia::reports::DVDInformationLine(line, previous, lastAddress, next, capacity, mode);
  }
  EXPECT_EQ(mode, 2u);
  EXPECT_EQ(capacity, 2292809u);
  EXPECT_EQ(next, 4096u);
  EXPECT_EQ(previous, 16u);
  EXPECT_EQ(lastAddress, 4095u);
}

TEST(CDRecordListing, RecorderReportsDecideWhichDrivesWrite) {
  struct Case {
    const char* name;
    const char* report;
    bool writes;
    const char* vendor;
  };
  const Case cases[] = {
      {"a generic driver only", "Vendor_info    : 'ABC     '\nDevice seems to be: Generic mmc2 DVD-ROM.\n", false,
       "ABC"},
      {"writes DVD media", "Vendor_info : 'TSSTcorp'\n  Does write DVD-R media\n", true, "TSSTcorp"},
      {"a named driver", "Device seems to be: mmc_cdr\n", true, ""},
      {"no media word", "  Does write CD-R\n", false, ""},
      {"a field of another length", "Vendor_info    : 'ABCD'\nDoes write CD-RW media\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecorderInfo info{};
    bool writes = false;
    std::string report = c.report;
    std::size_t at = 0;
    while (at < report.size()) {
      const std::size_t end = report.find('\n', at);
      backupmedia::CDRecordDeviceList::ScanReportLine(report.substr(at, end - at), info, writes);
      at = end + 1;
    }
    EXPECT_EQ(writes, c.writes);
    EXPECT_STREQ(info.vendor, c.vendor);
  }
  char field[17];
  backupmedia::CDRecordDeviceList::CopyField(field, std::string("X: 'a\0b    \0'", 13), 8);
  EXPECT_STREQ(field, "a b");
}

// The kernel's INQUIRY answer and the recorder program's report name one
// drive: both must give it the same model, which an archive's recorder id
// keeps.
TEST(CDRecordListing, TheKernelsAnswerAndTheReportGiveADriveOneVendor) {
  struct Case {
    const char* name;
    std::string bytes;  // the vendor field, 8 bytes
    const char* vendor;
  };
  const Case cases[] = {
      {"blank padded", "ACME    ", "ACME"},
      {"zero padded", std::string("ACME\0\0\0\0", 8), "ACME"},
      {"a control byte before the padding", "ACME\x01   ", "ACME"},
      {"a tab inside", "AC\tME   ", "AC ME"},
      {"a zero byte inside", std::string("A\0B     ", 8), "A B"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.bytes.size(), 8u);
    std::vector<LinuxEx::CdromDrive> drives(1);
    drives[0].path = "/dev/sr0";
    drives[0].capabilities = 0x2000;  // DVD-R
    drives[0].inquired = true;
    std::memcpy(drives[0].inquiry + 8, c.bytes.data(), 8);
    std::memcpy(drives[0].inquiry + 16, "BurnMaster 9000 1.02", 20);
    LinuxEx::SetCdromDrivesForTesting(&drives);
    RecorderList list;
    backupmedia::GetCDROMList(list);
    LinuxEx::SetCdromDrivesForTesting(nullptr);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_STREQ(list[0].vendor, c.vendor);

    RecorderInfo reported{};
    bool writes = false;
    EXPECT_TRUE(backupmedia::CDRecordDeviceList::ScanReportLine("Vendor_info    : '" + c.bytes + "'", reported, writes));
    EXPECT_STREQ(reported.vendor, c.vendor);
  }
}

TEST(CDRecordListing, TheLocalListIsProbedOncePerProcessUntilDiscarded) {
  Testing::FakeDrive fake;
  // Two drives: one the kernel says writes, one whose report must decide.
  std::vector<LinuxEx::CdromDrive> drives(2);
  drives[0].path = "/dev/sr0";
  drives[0].realNode = "/dev/sr0";
  drives[0].capabilities = 0x2000;  // DVD-R
  drives[0].inquired = true;
  std::memcpy(drives[0].inquiry + 8, "ACME    BurnMaster 9000 1.02", 28);
  drives[1].path = fake.Drive();
  drives[1].realNode = "/dev/sr7";
  LinuxEx::SetCdromDrivesForTesting(&drives);
  backupmedia::DiscardRemoteRecordersList(nullptr);

  RecorderList first;
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderOptical, first);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_STREQ(first[0].device, "-dev=/dev/sr0");
  EXPECT_STREQ(first[0].vendor, "ACME");
  EXPECT_STREQ(first[0].product, "BurnMaster 9000");
  EXPECT_STREQ(first[0].revision, "1.02");
  EXPECT_EQ(first[0].name_not_in_id, 1u);
  EXPECT_EQ(Common::WString(first[0].name), Common::ToWString(u"CDRW0:/"));
  EXPECT_EQ(first[1].kind, kRecorderOptical);
  EXPECT_STREQ(first[1].vendor, "FAKE");
  EXPECT_STREQ(first[1].product, "Recorder 9000");
  EXPECT_EQ(Common::WString(first[1].name), Common::ToWString(u"CD0:/"));
  EXPECT_EQ(backupmedia::GetCDRealDev(fake.Drive()), "/dev/sr7");
  EXPECT_EQ(backupmedia::GetCDRealDev("/dev/other"), "/dev/other");
  const std::string runs = fake.Runs();
  EXPECT_NE(runs.find("-prcap"), std::string::npos);

  // The second listing runs nothing and gives the same records.
  RecorderList second;
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderOptical, second);
  EXPECT_EQ(fake.Runs(), runs);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(std::memcmp(&second[1], &first[1], sizeof first[1]), 0);
  RecorderList none;
  backupmedia::GetRemoteRecordersList(nullptr, 77, none);
  EXPECT_TRUE(none.empty());

  // After the discard the drives are probed again.
  backupmedia::DiscardRemoteRecordersList(nullptr);
  RecorderList third;
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderOptical, third);
  EXPECT_EQ(third.size(), 2u);
  EXPECT_GT(fake.Runs().size(), runs.size());

  // A report that names no writing leaves the drive out.
  fake.SetState(R"({"reports": {"-prcap": "Device seems to be: Generic mmc2 DVD-ROM.\n"}})");
  backupmedia::DiscardRemoteRecordersList(nullptr);
  RecorderList fourth;
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderOptical, fourth);
  EXPECT_EQ(fourth.size(), 1u);

  // Tapes: the drives the tape discovery finds, also asked once.
  const std::string tapes = fake.Join("tapes");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Testing::Quote(tapes) + " && mknod " + Testing::Quote(tapes + "/nst0") +
                              " c 9 128"),
            0);
  static int inquiries = 0;
  backupmedia::TapeDiscovery where;
  where.directories.clear();
  where.nodes = {tapes + "/nst0"};
  where.inquiry = [](const char*, unsigned char* answer) {
    ++inquiries;
    std::memset(answer, ' ', 36);
    answer[4] = 31;
    std::memcpy(answer + 8, "TAPECO  LTO-9           ", 24);
    return true;
  };
  backupmedia::SetTapeDiscoveryForTesting(&where);
  RecorderList tapeList, again;
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderTape, tapeList);
  backupmedia::GetRemoteRecordersList(nullptr, kRecorderTape, again);
  ASSERT_EQ(tapeList.size(), 1u);
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(tapeList[0].kind, kRecorderTape);
  EXPECT_STREQ(tapeList[0].vendor, "TAPECO");
  EXPECT_EQ(inquiries, 1);

  backupmedia::SetTapeDiscoveryForTesting(nullptr);
  LinuxEx::SetCdromDrivesForTesting(nullptr);
  backupmedia::DiscardRemoteRecordersList(nullptr);
}

}  // namespace cdrecord_test
