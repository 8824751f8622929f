// boot.ini edits compared byte for byte with the file they leave, over a
// mounted stand-in volume: line ends, sections and commands in any case,
// comments, entries with and without quotes and switches, boot-sector
// entries, blank lines, the restorable default and timeout, and a volume
// that fills up during the write.

#include "products/kiv/cfg_os/bootini/bootini.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "products/kiv/cfg_os/nt_boot_db_fix.h"
#include "products/kiv/cfg_os/winboot.h"
#include "products/kiv/os_enum/common.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/temp_dir.h"

namespace bootini_test {

using Testing::MountStandin;
using Testing::MountStandinVolume;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
void Spit(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// A volume with boot.ini (and, when given, ntldr) in its root.
struct Volume {
  Testing::TempDir dir;
  MountStandin standin;
  std::shared_ptr<MountStandinVolume> volume;
  std::unique_ptr<rio_dir> root;

  explicit Volume(const std::string& bootini, const std::string& ntldr = "junk OS Loader V5.01 junk") {
    Spit(dir.Join("boot.ini"), bootini);
    if (!ntldr.empty()) Spit(dir.Join("ntldr"), ntldr);
    volume = standin.Add(1, MountStandinVolume::Kind::kOwnDriver, dir.Path());
    root.reset(standin.Mount(1, 0));
  }
  std::string Text() { return Slurp(dir.Join("boot.ini")); }
};

// The n-th entry of the walk, or null.
std::unique_ptr<kiv::nt_boot_entry> EntryAt(kiv::nt_boot_parser& parser, unsigned int n) {
  std::unique_ptr<kiv::nt_boot_iterator> it = parser.GetIterator();
  for (unsigned int i = 0; it && it->Valid(); ++i, it->Next())
    if (i == n) return it->GetEntry();
  return nullptr;
}

bool SetNumber(kiv::nt_boot_parser& p, unsigned int entry, unsigned int number) {
  std::unique_ptr<kiv::nt_boot_entry> e = EntryAt(p, entry);
  return e && e->SetPartitionNumber(kiv::os_device, number);
}

const char kXpCrLf[] =
    "[boot loader]\r\n"
    "timeout=30\r\n"
    "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n"
    "[operating systems]\r\n"
    "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n";

struct EditCase {
  const char* what;
  std::string before;
  std::function<bool(kiv::nt_boot_parser&)> edit;
  bool answer;
  std::string after;
};

TEST(Bootini, EditsByteForByte) {
  const std::string xpLf =
      "[boot loader]\n"
      "timeout=30\n"
      "default=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\n"
      "[operating systems]\n"
      "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\" /fastdetect\n";
  const EditCase cases[] = {
      {"CR LF kept", kXpCrLf, [](kiv::nt_boot_parser& p) { return p.SetTimeout(5); }, true,
       "[boot loader]\r\ntimeout=5\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
       "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n"},
      {"LF kept", xpLf, [](kiv::nt_boot_parser& p) { return p.SetTimeout(5); }, true,
       "[boot loader]\ntimeout=5\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\n[operating systems]\n"
       "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\" /fastdetect\n"},
      {"a last line without line end stays so", "[boot loader]\r\ntimeout=30\r\n[operating systems]\r\nc:\\=\"DOS\"",
       [](kiv::nt_boot_parser& p) { return p.SetTimeout(10); }, true,
       "[boot loader]\r\ntimeout=10\r\n[operating systems]\r\nc:\\=\"DOS\""},
      {"TIMEOUT=30 under [Boot Loader]", "[ Boot Loader ]\r\nTIMEOUT=30\r\n",
       [](kiv::nt_boot_parser& p) { return p.SetTimeout(7); }, true, "[ Boot Loader ]\r\nTIMEOUT=7\r\n"},
      {"two timeout lines both change; another section's stays",
       "[boot loader]\ntimeout=30\ntimeout = 10 \n[other]\ntimeout=99\n",
       [](kiv::nt_boot_parser& p) { return p.SetTimeout(5); }, true,
       "[boot loader]\ntimeout=5\ntimeout = 5 \n[other]\ntimeout=99\n"},
      {"the value already there: nothing written", "[boot loader]\ntimeout=5\n",
       [](kiv::nt_boot_parser& p) { return p.SetTimeout(5); }, false, "[boot loader]\ntimeout=5\n"},
      {"a comment ;default=x is neither read nor changed",
       "[boot loader]\n;default=x\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\n[operating systems]\n"
       "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\n",
       [](kiv::nt_boot_parser& p) { return SetNumber(p, 0, 2); }, true,
       "[boot loader]\n;default=x\ndefault=multi(0)disk(0)rdisk(0)partition(2)\\windows\n[operating systems]\n"
       "multi(0)disk(0)rdisk(0)partition(2)\\windows=\"XP\"\n"},
      {"an entry without quotes is rewritten whole",
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=Windows XP\r\n",
       [](kiv::nt_boot_parser& p) { return SetNumber(p, 0, 2); }, true,
       "[operating systems]\r\nmulti(0)disk(0)rdisk(0)partition(2)\\windows=\"Windows XP\"\r\n"},
      {"switches after the last quote stay, the default follows", kXpCrLf,
       [](kiv::nt_boot_parser& p) { return SetNumber(p, 0, 12); }, true,
       "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(12)\\windows\r\n[operating systems]\r\n"
       "multi(0)disk(0)rdisk(0)partition(12)\\windows=\"Microsoft Windows XP Professional\" /fastdetect\r\n"},
      {"a signature is written as eight hexadecimal digits",
       "[operating systems]\nsignature(8b467c12)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\" /noexecute=optin\n",
       [](kiv::nt_boot_parser& p) {
         std::unique_ptr<kiv::nt_boot_entry> e = EntryAt(p, 0);
         return e && e->SetDiskNtSerial(kiv::os_device, 0x1C);
       },
       true, "[operating systems]\nsignature(0000001C)disk(0)rdisk(0)partition(1)\\windows=\"XP\" /noexecute=optin\n"},
      {"c:\\ and c:\\cmdcons\\bootsect.dat hold no partition",
       "[operating systems]\nC:\\=\"DOS\"\nC:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\n",
       [](kiv::nt_boot_parser& p) { return SetNumber(p, 0, 2) || SetNumber(p, 1, 2); }, false,
       "[operating systems]\nC:\\=\"DOS\"\nC:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\n"},
      {"a blank entry line stays; the entry after it changes",
       "[operating systems]\n\nmulti(0)disk(0)rdisk(1)partition(1)\\WINNT=\"2000\"\n",
       [](kiv::nt_boot_parser& p) { return SetNumber(p, 1, 3); }, true,
       "[operating systems]\n\nmulti(0)disk(0)rdisk(1)partition(3)\\winnt=\"2000\"\n"},
      {"a clone of a last line without line end starts a line of its own", "[boot loader]\r\ntimeout=30",
       [](kiv::nt_boot_parser& p) { return p.SetTimeoutRestorable(0); }, true,
       "[boot loader]\r\ntimeout=0\r\nkestromtimeout=30"},
      {"restorable timeout without a timeout line", "[boot loader]\ndefault=c:\\\n",
       [](kiv::nt_boot_parser& p) { return p.SetTimeoutRestorable(3); }, false, "[boot loader]\ndefault=c:\\\n"},
      {"restore without a saved default", "[boot loader]\ndefault=c:\\\n",
       [](kiv::nt_boot_parser& p) { return p.RestoreDefault() || p.RestoreTimeout(); }, false,
       "[boot loader]\ndefault=c:\\\n"},
      {"restorable default, then restored", kXpCrLf,
       [](kiv::nt_boot_parser& p) {
         std::shared_ptr<kiv::nt_boot_entry> boot = p.GetDefault();
         std::unique_ptr<kiv::nt_boot_entry> e = EntryAt(p, 0);
         return boot && e && !p.SetDefaultOnce(e.get()) && p.SetDefaultRestorable(e.get()) &&
                p.RestoreDefault();
       },
       true, kXpCrLf},
  };
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.what);
    Volume v(c.before);
    std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(v.root.get());
    ASSERT_TRUE(parser);
    EXPECT_EQ(c.edit(*parser), c.answer);
    EXPECT_EQ(v.Text(), c.after);
    EXPECT_FALSE(kiv::IsFileExist(*v.root, Common::ToWString(u"bootini.ktm")));
  }
}

TEST(Bootini, TwoRestorableSetsThenARestore) {
  Volume v("[boot loader]\r\ntimeout=30\r\ndefault=c:\\\r\n[operating systems]\r\nc:\\=\"DOS\"\r\n");
  std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(v.root.get());
  ASSERT_TRUE(parser);
  const std::string tail = "default=c:\\\r\n[operating systems]\r\nc:\\=\"DOS\"\r\n";
  EXPECT_TRUE(parser->SetTimeoutRestorable(0));
  EXPECT_EQ(v.Text(), "[boot loader]\r\ntimeout=0\r\nkestromtimeout=30\r\n" + tail);
  EXPECT_TRUE(parser->SetTimeoutRestorable(5));
  EXPECT_EQ(v.Text(), "[boot loader]\r\ntimeout=5\r\nkestromtimeout=0\r\n" + tail);
  EXPECT_TRUE(parser->RestoreTimeout());
  EXPECT_EQ(v.Text(), "[boot loader]\r\ntimeout=0\r\n" + tail);
  EXPECT_FALSE(parser->RestoreTimeout());

  // The default the same way, read back by a second parser (the saved
  // value lives in the file).
  std::unique_ptr<kiv::nt_boot_entry> dos = EntryAt(*parser, 0);
  ASSERT_TRUE(dos);
  {
    Volume w("[boot loader]\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\n[operating systems]\n"
             "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\nc:\\=\"DOS\"\n");
    std::unique_ptr<kiv::nt_boot_parser> p = kiv::OpenBootini(w.root.get());
    std::unique_ptr<kiv::nt_boot_entry> second = EntryAt(*p, 1);
    ASSERT_TRUE(second);
    EXPECT_TRUE(p->SetDefaultRestorable(second.get()));
    EXPECT_EQ(w.Text(), "[boot loader]\ndefault=c:\\\nkestromdefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\n"
                        "[operating systems]\nmulti(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\nc:\\=\"DOS\"\n");
    p.reset();
    std::unique_ptr<kiv::nt_boot_parser> again = kiv::OpenBootini(w.root.get());
    std::shared_ptr<kiv::nt_boot_entry> current = again->GetDefault();
    ASSERT_TRUE(current);
    EXPECT_EQ(current->GetSystemRootIdentifier(), "c:\\");
    EXPECT_TRUE(again->RestoreDefault());
    EXPECT_EQ(w.Text(), "[boot loader]\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\n[operating systems]\n"
                        "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\nc:\\=\"DOS\"\n");
  }
}

TEST(Bootini, EntriesAnswerWhatTheirKeysName) {
  Volume v(
      "[boot loader]\ntimeout=30\ndefault=multi(0)disk(0)rdisk(1)partition(2)\\WINNT\n[operating systems]\n"
      "; a comment between entries\n"
      "multi(0)disk(0)rdisk(1)partition(2)\\WINNT=\"Windows 2000\" /fastdetect\n"
      "signature(8b467c12)disk(0)rdisk(0)partition(1)\\WINDOWS=\"XP\"\n"
      "C:\\=\"DOS\"\n"
      "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\n"
      "\n");
  std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(v.root.get());
  ASSERT_TRUE(parser);
  std::vector<std::unique_ptr<kiv::nt_boot_entry>> entries;
  std::unique_ptr<kiv::nt_boot_iterator> it = parser->GetIterator();
  for (; it->Valid(); it->Next()) entries.push_back(it->GetEntry());
  EXPECT_EQ(it->GetEntry(), nullptr);
  ASSERT_EQ(entries.size(), 5u);

  unsigned int n = 0;
  EXPECT_TRUE(entries[0]->GetDiskBiosNumber(kiv::os_device, n));
  EXPECT_EQ(n, 0x81u);
  EXPECT_TRUE(entries[0]->GetPartitionNumber(kiv::os_device, n));
  EXPECT_EQ(n, 2u);
  EXPECT_EQ(entries[0]->GetSystemRoot(), Common::ToWString(u"winnt"));
  EXPECT_EQ(entries[0]->GetName(), Common::ToWString(u"Windows 2000"));
  EXPECT_TRUE(entries[0]->IsNtKernelEntry());
  n = 77;
  EXPECT_FALSE(entries[0]->GetDiskNtSerial(kiv::os_device, n));
  EXPECT_EQ(n, 77u);  // a getter that answers false leaves its argument
  for (kiv::partition_data_type other : {kiv::application_device, kiv::ramdisk_sdi_device}) {
    EXPECT_FALSE(entries[0]->GetDiskBiosNumber(other, n));
    EXPECT_FALSE(entries[0]->GetPartitionNumber(other, n));
    EXPECT_FALSE(entries[0]->SetPartitionNumber(other, 3));
  }

  // A signature() entry names its disk by the signature alone.
  EXPECT_FALSE(entries[1]->GetDiskBiosNumber(kiv::os_device, n));
  EXPECT_TRUE(entries[1]->GetDiskNtSerial(kiv::os_device, n));
  EXPECT_EQ(n, 0x8b467c12u);
  EXPECT_TRUE(entries[1]->IsNtKernelEntry());

  EXPECT_TRUE(entries[2]->IsBootsectorEntry());
  EXPECT_FALSE(entries[2]->IsNtKernelEntry());
  EXPECT_EQ(entries[2]->GetBootsectorFile(), Common::ToWString(u"c:\\bootsect.dos"));
  EXPECT_FALSE(entries[2]->SetDiskBiosNumber(kiv::os_device, 0x80));  // no rdisk(
  EXPECT_TRUE(entries[3]->IsBootsectorEntry());
  EXPECT_EQ(entries[3]->GetBootsectorFile(), Common::ToWString(u"c:\\cmdcons\\bootsect.dat"));

  EXPECT_EQ(entries[4]->GetSystemRootIdentifier(), "");
  EXPECT_FALSE(entries[4]->IsAnyPossibleBootEntry());
  EXPECT_TRUE(entries[0]->IsAnyPossibleBootEntry());

  std::shared_ptr<kiv::nt_boot_entry> def = parser->GetDefault();
  ASSERT_TRUE(def);
  EXPECT_EQ(def->GetName(), Common::ToWString(u"Windows 2000"));
  EXPECT_FALSE(parser->GetBootmanagerEntry());
  std::shared_ptr<kiv::nt_boot_entry> none;
  EXPECT_EQ(parser->CreateNewBootEntry(Common::ToWString(u"Windows"), none).GetCode(), kiv::kKivNtBootUnsupported);
  EXPECT_EQ(entries[0]->MergeEntry(def).GetCode(), kiv::kKivNtBootUnsupported);
  EXPECT_FALSE(none);

  // Entries held while others change keep their places.
  EXPECT_TRUE(entries[0]->SetPartitionNumber(kiv::os_device, 123));
  EXPECT_TRUE(entries[1]->SetPartitionNumber(kiv::os_device, 4));
  EXPECT_EQ(v.Text(),
            "[boot loader]\ntimeout=30\ndefault=multi(0)disk(0)rdisk(1)partition(123)\\winnt\n[operating systems]\n"
            "; a comment between entries\n"
            "multi(0)disk(0)rdisk(1)partition(123)\\winnt=\"Windows 2000\" /fastdetect\n"
            "signature(8b467c12)disk(0)rdisk(0)partition(4)\\windows=\"XP\"\n"
            "C:\\=\"DOS\"\n"
            "C:\\CMDCONS\\BOOTSECT.DAT=\"Recovery Console\" /cmdcons\n"
            "\n");
}

TEST(Bootini, NumberOrderByTheLoadersVersion) {
  struct Case {
    const char* ntldr;
    unsigned int order;
  };
  const Case cases[] = {{"..OS Loader V3.51..", 1}, {"x os loader v4.00", 2}, {"OS Loader V5.1", 2},
                        {"OS Loader V6", 3}, {"", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ntldr);
    Volume v("[boot loader]\n", c.ntldr);
    std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(v.root.get());
    ASSERT_TRUE(parser);
    EXPECT_EQ(static_cast<unsigned int>(parser->GetNumberOrder()), c.order);
  }
}

TEST(Bootini, OpenAndTooLarge) {
  EXPECT_EQ(kiv::OpenBootini(nullptr), nullptr);
  Testing::TempDir dir;
  MountStandin standin;
  standin.Add(1, MountStandinVolume::Kind::kOwnDriver, dir.Path());
  std::unique_ptr<rio_dir> root(standin.Mount(1, 0));
  EXPECT_EQ(kiv::OpenBootini(root.get()), nullptr);  // no boot.ini

  std::string big = "[boot loader]\ntimeout=30\n";
  big.resize(static_cast<std::size_t>(kiv::kBootiniMaxSize) + 1, ' ');
  Spit(dir.Join("boot.ini"), big);
  std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(root.get());
  ASSERT_TRUE(parser);
  EXPECT_FALSE(parser->SetTimeout(5));  // an empty database
  EXPECT_FALSE(parser->GetIterator()->Valid());
  EXPECT_EQ(Slurp(dir.Join("boot.ini")), big);
}

// The volume fills up while the new text is written: the old boot.ini stays
// whole, the setter answers false, and the text in memory is the old one.
TEST(Bootini, AVolumeThatFillsUpLeavesTheOldFile) {
  Volume v(kXpCrLf);
  v.volume->shortWrites["bootini.ktm"] = {1, 2};
  std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(v.root.get());
  ASSERT_TRUE(parser);
  EXPECT_FALSE(SetNumber(*parser, 0, 2));
  EXPECT_EQ(v.Text(), kXpCrLf);
  EXPECT_FALSE(kiv::IsFileExist(*v.root, Common::ToWString(u"bootini.ktm")));
  // A command line counts only once it is written.
  EXPECT_FALSE(parser->SetTimeout(9));
  EXPECT_EQ(v.Text(), kXpCrLf);
  // The next write goes through, from the text as it was.
  v.volume->shortWrites.clear();
  EXPECT_TRUE(parser->SetTimeout(9));
  EXPECT_EQ(v.Text(),
            "[boot loader]\r\ntimeout=9\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS=\"Microsoft Windows XP Professional\" /fastdetect\r\n");
  // Two timeout lines: two writes.
  Volume two("[boot loader]\ntimeout=1\ntimeout=2\n");
  std::unique_ptr<kiv::nt_boot_parser> p = kiv::OpenBootini(two.root.get());
  EXPECT_TRUE(p->SetTimeout(3));
  EXPECT_EQ(two.volume->writes["bootini.ktm"], 2);
}

// The entry line is written, but the "default" line that should follow it
// is not: the setter answers false.
TEST(Bootini, AnEntrySetterWhoseDefaultLineFailsAnswersFalse) {
  Volume v(kXpCrLf);
  v.volume->shortWrites["bootini.ktm"] = {2};
  std::unique_ptr<kiv::nt_boot_parser> parser = kiv::OpenBootini(v.root.get());
  ASSERT_TRUE(parser);
  EXPECT_FALSE(SetNumber(*parser, 0, 2));
  EXPECT_EQ(v.Text(),
            "[boot loader]\r\ntimeout=30\r\ndefault=multi(0)disk(0)rdisk(0)partition(1)\\WINDOWS\r\n[operating systems]\r\n"
            "multi(0)disk(0)rdisk(0)partition(2)\\windows=\"Microsoft Windows XP Professional\" /fastdetect\r\n");
}

TEST(Bootini, AddEntryIsRefusedByBootini) {
  Volume v(kXpCrLf);
  kiv::boot_restore_impl restore;
  std::shared_ptr<kiv::partition_info> none;
  kiv::NtBootDBFix fix(restore, kiv::OpenBootini(v.root.get()), none);
  std::shared_ptr<kiv::nt_boot_entry> entry;
  Testing::BootModel model({Testing::BootModelComputer{}});
  model.Computers()[0].disks.push_back(Testing::BootModelDisk{});
  model.Computers()[0].disks[0].partitions.push_back(Testing::BootModelPartition{});
  const Common::Error error = fix.AddEntry(*model.Partition(0, 0, 0), entry);
  EXPECT_EQ(error.GetCode(), kiv::kKivNtBootEntryNotAdded);
  EXPECT_EQ(error.GetSuberror().GetCode(), kiv::kKivNtBootUnsupported);
  EXPECT_FALSE(entry);
  EXPECT_EQ(v.Text(), kXpCrLf);
}

}  // namespace
