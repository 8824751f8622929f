// The readers of boot files, the loader kind of a partition's boot sector,
// and the adding of records without duplicates.

#include "products/kiv/os_detect/file_readers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "products/kiv/cfg_os/os_loader.h"
#include "products/kiv/os_detect/os_iterator.h"
#include "testing/boot_model.h"
#include "testing/mount_standin.h"
#include "testing/recording_trace_sink.h"
#include "tests/products/kiv/os_detect/detect_fixture.h"

namespace readers_test {

using namespace kiv::os_detect_detail;
using DetectTest::Spit;
using DetectTest::W;
using Testing::MountStandin;
using Testing::MountStandinVolume;

std::vector<std::string> Lines(const std::string& data) {
  std::vector<std::string> out;
  std::string line;
  unsigned int position = 0;
  while (GetLine(line, data.data(), position, static_cast<unsigned int>(data.size()))) out.push_back(line);
  EXPECT_EQ(line, "");
  return out;
}

TEST(FileReaders, LinesSectionsAndCommands) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Lines(std::string("a\r\nb")), (V{"a", "b"}));
  EXPECT_EQ(Lines(std::string("a\n\nb\n")), (V{"a", "", "b"}));
  EXPECT_EQ(Lines(std::string("a\r")), (V{"a"}));
  EXPECT_EQ(Lines(std::string("\r\n")), (V{""}));
  EXPECT_EQ(Lines(std::string("x\r\r\ny")), (V{"x\r", "y"}));  // one CR only
  EXPECT_EQ(Lines(std::string()), V{});

  struct Section {
    const char* line;
    bool header;
    const char* name;
  };
  const Section sections[] = {{"[Paths]", true, "Paths"},         {"  [ Paths ]  ", true, "Paths"},
                              {"\t[Options", true, "Options"},    {"[]", true, ""},
                              {"[  ]", true, ""},                 {"Paths]", false, ""},
                              {"x [Paths]", false, ""},           {"", false, ""}};
  for (const Section& s : sections) {
    std::string name = "stale";
    EXPECT_EQ(GetSectionName(name, s.line), s.header) << s.line;
    EXPECT_EQ(name, s.name) << s.line;
  }

  struct Command {
    const char* line;
    const char* command;
    const char* value;
  };
  const Command commands[] = {{"WinDir=C:\\WINDOWS", "WinDir", "C:\\WINDOWS"},
                              {"  windir  =  C:\\WIN 98  \t", "windir", "C:\\WIN 98"},
                              {"BootGUI=1", "BootGUI", "1"},
                              {"Network", "Network", ""},
                              {"=value", "", "value"},
                              {"key==x", "key", "=x"},
                              {"   ", "", ""},
                              {"", "", ""}};
  for (const Command& c : commands) {
    std::string command = "stale", value = "stale";
    GetCommandAndValue(command, value, c.line);
    EXPECT_EQ(command, c.command) << c.line;
    EXPECT_EQ(value, c.value) << c.line;
  }

  const char text[] = "  ab  ";
  unsigned int at = 0;
  SkipSpacesFor(text, at);
  EXPECT_EQ(at, 2u);
  SkipCommandFor(text, at);
  EXPECT_EQ(at, 4u);
  unsigned int end = 6;
  SkipSpacesBack(text, end);
  EXPECT_EQ(end, 4u);
  end = 2;
  SkipSpacesBack(text, end);
  EXPECT_EQ(end, 0u);
}

struct StandinVolume {
  Testing::TempDir dir;
  MountStandin standin;
  std::shared_ptr<MountStandinVolume> volume;
  std::unique_ptr<rio_dir> root;
  StandinVolume() {
    volume = standin.Add(1, MountStandinVolume::Kind::kOwnDriver, dir.Path());
    root.reset(standin.Mount(1, 0));
  }
};

TEST(FileReaders, CommandValuesOfMsdosSys) {
  StandinVolume v;
  ASSERT_TRUE(v.root);
  struct Case {
    const char* what;
    std::string text;
    const char* value;
  };
  const Case cases[] = {
      {"plain", "[Paths]\r\nWinDir=C:\\WINDOWS\r\n", "C:\\WINDOWS"},
      {"lower case, blanks around =", "[paths]\r\nwindir = C:\\WINDOWS \r\n", "C:\\WINDOWS"},
      {"after other lines and sections", "[Options]\nBootGUI=1\n[Paths]\nWinBootDir=C:\\X\nWinDir=D:\\W98\n", "D:\\W98"},
      {"in another section", "[Options]\r\nWinDir=C:\\WINDOWS\r\n[Paths]\r\nHostWinBootDrv=C\r\n", ""},
      {"the section ends the search", "[Paths]\r\nUninstallDir=C:\\\r\n[Options]\r\nWinDir=C:\\WINDOWS\r\n", ""},
      {"no line end at all", "[Paths]\nWinDir=C:\\WINME", "C:\\WINME"},
      {"binary", std::string("\x00\xff[\x00Paths\x01\r\nWin\x00" "Dir=\xfe\n", 20), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    Spit(v.dir.Join("msdos.sys"), c.text);
    EXPECT_EQ(GetCommandValue(v.root.get(), W("msdos.sys"), "Paths", "WinDir"), c.value) << c.what;
  }
  EXPECT_EQ(GetCommandValue(v.root.get(), W("missing.sys"), "Paths", "WinDir"), "");
}

TEST(FileReaders, WholeFilesWithABoundAndNoShortReads) {
  StandinVolume v;
  ASSERT_TRUE(v.root);
  Testing::RecordingTraceSink trace;
  Spit(v.dir.Join("small"), "0123456789");
  std::unique_ptr<char[]> holder;
  ASSERT_EQ(ReadFile(v.root.get(), W("small"), holder), 10u);
  EXPECT_EQ(std::string(holder.get(), 10), "0123456789");
  EXPECT_EQ(GetFileSize(v.root.get(), W("small")), 10u);

  // Sizes at and above the bound, sparse so they cost nothing on disk.
  DetectTest::Tool("truncate -s 16777216 " + v.dir.Join("at-bound") + " && truncate -s 16777217 " +
                   v.dir.Join("above-bound") + " && truncate -s 1G " + v.dir.Join("huge") + " && : > " +
                   v.dir.Join("empty"));
  std::unique_ptr<char[]> big;
  EXPECT_EQ(ReadFile(v.root.get(), W("at-bound"), big), 16777216u);
  big.reset();
  const char* before = holder.get();
  for (const char* name : {"above-bound", "huge", "empty", "missing"}) {
    EXPECT_EQ(ReadFile(v.root.get(), W(name), holder), 0u) << name;
    EXPECT_EQ(holder.get(), before) << name;  // left as it was
  }
  EXPECT_EQ(GetFileSize(v.root.get(), W("huge")), 1ull << 30);
  EXPECT_EQ(GetFileSize(v.root.get(), W("missing")), 0u);
  bool traced = false;
  for (const Testing::RecordedEvent& e : trace.Events())
    traced = traced || e.text.find("huge is larger than 16777216 bytes") != std::string::npos;
  EXPECT_TRUE(traced);

  // A read that brings half of the file is a failed read, not a shorter file.
  v.volume->shortReads["small"] = {2};
  holder.reset();
  EXPECT_EQ(ReadFile(v.root.get(), W("small"), holder), 10u);  // read 1: whole
  EXPECT_EQ(ReadFile(v.root.get(), W("small"), holder), 0u);   // read 2: half
  EXPECT_EQ(holder, nullptr);
  v.volume->unreadable.insert("small");
  EXPECT_EQ(ReadFile(v.root.get(), W("small"), holder), 0u);

  // A relative path with either separator.
  DetectTest::Tool("mkdir -p " + v.dir.Join("WINDOWS/sub"));
  Spit(v.dir.Join("WINDOWS/sub/x.ini"), "abc");
  EXPECT_EQ(ReadFile(v.root.get(), W("WINDOWS\\sub\\x.ini"), holder), 3u);
  EXPECT_EQ(GetFileSize(v.root.get(), W("WINDOWS/sub/x.ini")), 3u);
}

// A model of one disk over an image: a FAT16 partition at 2048 whose boot
// sector names IO.SYS and MSDOS.SYS, and rows that cannot be read.
TEST(LoaderOfABootSector, ReadThroughThePartition) {
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.fat", "truncate", "sfdisk"}), "") << "install dosfstools, util-linux";
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  DetectTest::Tool("truncate -s 24M " + image + " && printf '2048,40960,6\\n' | sfdisk -q " + image +
                   " && mkfs.fat -F 16 --offset 2048 " + image + " 20480 >/dev/null 2>&1");
  DetectTest::Tool("printf 'IO      SYSMSDOS   SYS' | dd of=" + image +
                   " bs=1 seek=$((2048*512+0x1E0)) conv=notrunc status=none");
  Testing::BootModelComputer computer;
  computer.disks.push_back(Testing::DiskRowFromImage(image));
  ASSERT_EQ(computer.disks[0].partitions.size(), 1u);
  computer.disks[0].partitions[0].fs = 12;
  Testing::BootModelPartition beyond = computer.disks[0].partitions[0];
  beyond.size = 0;  // sector 0 is outside it: the read fails
  computer.disks[0].partitions.push_back(beyond);
  Testing::BootModel model({computer});
  std::unique_ptr<kiv::computer_info> c = model.Computer(0);
  kiv::os_iterator_impl it(c.get(), nullptr);
  Testing::RecordingTraceSink trace;

  EXPECT_EQ(it.DetectLoaderType(model.Partition(0, 0, 0).get()), kOsLoaderIoSys);
  model.Computers()[0].disks[0].partitions[0].fs = 10;  // the same sector read as NTFS
  EXPECT_EQ(it.DetectLoaderType(model.Partition(0, 0, 0).get()), kOsLoaderKivload);
  EXPECT_EQ(it.DetectLoaderType(model.Partition(0, 0, 1).get()), 12);
  model.Computers()[0].disks[0].sectorSize = 0;
  EXPECT_EQ(it.DetectLoaderType(model.Partition(0, 0, 0).get()), 12);
  std::vector<std::string> texts;
  for (const Testing::RecordedEvent& e : trace.Events()) texts.push_back(e.text);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Bootsector read error!"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "sectorSize is zero!"), texts.end());
}

TEST(OsList, DuplicatesByPartitionsAndExactSystemRoot) {
  Testing::BootModelComputer computer;
  Testing::BootModelDisk disk;
  for (unsigned int i = 0; i < 3; ++i) {
    Testing::BootModelPartition p;
    p.id = 101 + i;
    p.begin = 2048 * (i + 1);
    disk.partitions.push_back(p);
  }
  disk.partitions[2].id = 101;  // a second row with the first's identifier
  computer.disks.push_back(disk);
  Testing::BootModel model({computer});
  {
    std::unique_ptr<kiv::computer_info> c = model.Computer(0);
    kiv::os_iterator_impl it(c.get(), nullptr);
    EXPECT_FALSE(it.IsValid());
    auto record = [&](unsigned int type, const char* name, unsigned int boot, unsigned int system, const char* root) {
      kiv::os_info_impl r(static_cast<kiv_api::os_type>(type));
      r.SetName(W(name));
      r.SetBootPartition(*model.Partition(0, 0, boot));
      r.SetSystemPartition(*model.Partition(0, 0, system));
      r.SetSystemRoot(W(root));
      return r;
    };
    it.AddOs(record(23, "first", 0, 1, "\\Windows"));
    it.AddOs(record(22, "second, same system", 0, 1, "\\Windows"));
    it.AddOs(record(23, "root in capitals", 0, 1, "\\WINDOWS"));
    it.AddOs(record(23, "other system partition", 0, 0, "\\Windows"));
    it.AddOs(record(23, "same identifier on another row", 2, 1, "\\Windows"));
    using DetectTest::Found;
    const std::vector<Found> expected = {{"first", 23, 2048, 4096, "\\Windows"},
                                         {"root in capitals", 23, 2048, 4096, "\\WINDOWS"},
                                         {"other system partition", 23, 2048, 2048, "\\Windows"}};
    EXPECT_EQ(DetectTest::Records(it), expected);
  }
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
