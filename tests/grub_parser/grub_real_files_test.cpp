// Real configurations: the samples Debian's GRUB packages ship (committed,
// fetched by data/fetch-examples), grub-menulst2cfg's conversion of the
// legacy sample, and a grub-mkconfig-style grub.cfg. Each is parsed, written
// back byte for byte (also as a CR LF copy), and edited: the edited grub.cfg
// passes grub-script-check and differs from the input only in the lines
// edited and added. Then the hostile inputs.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "grub_parser/grub_error.h"
#include "grub_parser/grub_parser.h"
#include "testing/data_dir.h"
#include "testing/temp_dir.h"
#include "tests/grub_parser/grub_test_files.h"

namespace grub_real_files_test {

using Grub::Command;
using Grub::Config;

std::string DataPath(const std::string& name) {
  return Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/data/" + name;
}

void WriteAll(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string ToCrLf(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

struct Sample {
  std::string name;
  std::string text;
  Grub::GrubVersion version;
};

std::vector<Sample> Samples(const Testing::TempDir& dir) {
  EXPECT_EQ(Testing::MissingPrograms({"grub-menulst2cfg", "grub-script-check"}), "");
  const std::string converted = dir.Join("menulst2cfg.cfg");
  EXPECT_EQ(Testing::RunShell("grub-menulst2cfg '" + DataPath("grub-legacy-example.lst") + "' '" + converted + "'"),
            0);
  std::vector<Sample> samples = {
      {"grub-common example", Testing::ReadWholeFile(DataPath("grub-common-example.cfg")), Grub::Grub2},
      {"grub-mkconfig style", Testing::ReadWholeFile(DataPath("debian-mkconfig.cfg")), Grub::Grub2},
      {"grub-menulst2cfg output", Testing::ReadWholeFile(converted), Grub::Grub2},
      {"grub-legacy example", Testing::ReadWholeFile(DataPath("grub-legacy-example.lst")), Grub::GrubLegacy},
  };
  for (std::size_t i = 0, n = samples.size(); i < n; ++i)
    samples.push_back({samples[i].name + " (CR LF)", ToCrLf(samples[i].text), samples[i].version});
  for (const Sample& s : samples) EXPECT_GT(s.text.size(), 500u) << s.name;
  return samples;
}

// The first command of `type` anywhere in the list (menu entries included).
Command* FindDeep(Grub::EntryList::iterator first, Grub::EntryList::iterator last, Command::CommandType type) {
  for (auto it = first; it != last; ++it) {
    if ((*it)->GetType() == Grub::kEntryCommand) {
      auto& c = static_cast<Command&>(**it);
      if (c.GetCommandType() == type) return &c;
    } else if ((*it)->GetType() == Grub::kEntryMenu) {
      auto& m = static_cast<Grub::MenuEntry&>(**it);
      if (Command* c = FindDeep(m.Begin(), m.End(), type)) return c;
    }
  }
  return nullptr;
}

TEST(GrubRealFiles, VersionAndByteForByteRoundTrip) {
  Testing::TempDir dir;
  for (const Sample& s : Samples(dir)) {
    std::shared_ptr<Config> config;
    Common::Error e = Config::Parse(s.text, config);
    ASSERT_TRUE(e.IsSuccess()) << s.name << " " << std::hex << e.GetCode();
    EXPECT_EQ(config->GetVersion(), s.version) << s.name;
    std::string back;
    ASSERT_TRUE(config->ToString(back).IsSuccess()) << s.name;
    EXPECT_EQ(back, s.text) << s.name;
  }
}

TEST(GrubRealFiles, EditsTouchOnlyTheirLines) {
  Testing::TempDir dir;
  for (const Sample& s : Samples(dir)) {
    SCOPED_TRACE(s.name);
    std::shared_ptr<Config> config;
    ASSERT_TRUE(Config::Parse(s.text, config).IsSuccess());
    const bool grub2 = s.version == Grub::Grub2;
    // One kernel line and one initrd line; where a file lacks them (the
    // legacy sample has no initrd, grub-menulst2cfg writes legacy_kernel),
    // the root or chainloader line.
    const std::vector<std::pair<Command::CommandType, std::vector<std::string>>> choices = {
        {Command::CmdKernel, {grub2 ? "/boot/vmlinuz-restored" : "/vmlinuz-restored", "root=/dev/vdb2", "ro"}},
        {Command::CmdInitrd, {"/boot/initrd.img-restored"}},
        {Command::CmdRoot, {grub2 ? "'hd1,msdos2'" : "(hd1,1)"}},
        {Command::CmdChainloader, {"+1"}},
    };
    std::vector<std::pair<Command*, std::vector<std::string>>> edits;
    for (const auto& [type, values] : choices) {
      if (edits.size() == 2) break;
      Command* found = FindDeep(config->Begin(), config->End(), type);
      if (found && (type != Command::CmdKernel || found->GetCommandType() == Command::CmdKernel))
        edits.push_back({found, values});
    }
    ASSERT_EQ(edits.size(), 2u);
    std::vector<std::string> edited;
    for (auto& [command, values] : edits) {
      ASSERT_TRUE(command->SetValues(values).IsSuccess());
      std::string line;
      ASSERT_TRUE(command->ToString(line).IsSuccess());
      edited.push_back(line);
    }
    auto added = Grub::MenuEntry::Create("Restored system's Linux");
    ASSERT_TRUE(added->Add(added->End(), *Command::Create(Command::CmdKernel, "/vmlinuz", "root=/dev/vdb2", "ro"))
                    .IsSuccess());
    ASSERT_TRUE(added->Add(added->End(), *Command::Create(Command::CmdInitrd, "/initrd.img", "", "")).IsSuccess());
    ASSERT_TRUE(config->Add(config->End(), *added).IsSuccess());

    std::string out;
    ASSERT_TRUE(config->ToString(out).IsSuccess());
    const std::string in = dir.Join("in.cfg"), edit = dir.Join("out.cfg");
    WriteAll(in, s.text);
    WriteAll(edit, out);
    if (grub2 && s.name.find("CR LF") == std::string::npos) {
      int status = -1;
      const std::string check = Testing::Capture("grub-script-check '" + edit + "' 2>&1", &status);
      EXPECT_EQ(status, 0) << check;
    }
    // What diff sees: the old lines of the two edits go, their new lines and
    // the added entry come.
    const std::string diff = Testing::Capture("diff --old-line-format='-%L' --new-line-format='+%L' "
                                              "--unchanged-line-format='' '" + in + "' '" + edit + "'");
    std::vector<std::string> removed, inserted;
    std::istringstream lines(diff);
    for (std::string l; std::getline(lines, l);) {
      if (!l.empty() && l.back() == '\r') l.pop_back();
      (l[0] == '-' ? removed : inserted).push_back(l.substr(1));
    }
    EXPECT_EQ(removed.size(), 2u) << diff;
    std::vector<std::string> expected = edited;
    if (grub2) {
      for (const char* l : {"menuentry 'Restored system'\\''s Linux' {", "linux /vmlinuz root=/dev/vdb2 ro",
                            "initrd /initrd.img", "}", ""})
        expected.push_back(l);
    } else {
      for (const char* l :
           {"title Restored system's Linux", "kernel /vmlinuz root=/dev/vdb2 ro", "initrd /initrd.img", ""})
        expected.push_back(l);
    }
    // diff may pair a closing brace of the input with the added one: the
    // lines count, not where diff puts them.
    std::sort(inserted.begin(), inserted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(inserted, expected) << diff;
  }
}

// A read failing at any one call fails the parse: never a shorter
// configuration that a fix-up would then write back.
TEST(GrubHostileInput, ReadFailingAtTheNthCall) {
  const std::string text = Testing::ReadWholeFile(DataPath("debian-mkconfig.cfg"));
  GrubTest::FailingReadFile counting(text, 0);
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse(counting, config).IsSuccess());
  const unsigned reads = counting.Reads();
  ASSERT_GT(reads, 100u);
  for (unsigned n = 1; n <= reads; n += (n < 40 ? 1 : 37)) {
    GrubTest::FailingReadFile file(text, n);
    std::shared_ptr<Config> partial;
    Common::Error e = Config::Parse(file, partial);
    EXPECT_EQ(e.GetCode(), Grub::kReadError) << "read " << n;
    EXPECT_TRUE(e.Contains(File::kReadError)) << "read " << n;
  }
  GrubTest::FailingReadFile last(text, reads);
  EXPECT_EQ(Config::Parse(last, config).GetCode(), Grub::kReadError);
}

TEST(GrubHostileInput, DeepNestingEndsInAClearError) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "menuentry 'n' {\n";
  std::shared_ptr<Config> config;
  Common::Error e = Config::Parse(text, config);
  EXPECT_EQ(e.GetCode(), Grub::kTooLarge);
  EXPECT_EQ(e.GetText(), Common::WString(reinterpret_cast<const unsigned short*>(TEXT_GRUB_TOO_DEEP)));
  e = Config::Parse(text, Grub::Grub2, config);
  EXPECT_EQ(e.GetCode(), Grub::kTooLarge);

  // 64 levels are read, and written back as they were.
  std::string deep;
  for (std::size_t i = 0; i < Grub::kMaxNesting; ++i) deep += "menuentry 'n' {\n";
  for (std::size_t i = 0; i < Grub::kMaxNesting; ++i) deep += "}\n";
  ASSERT_TRUE(Config::Parse(deep, config).IsSuccess());
  std::string back;
  ASSERT_TRUE(config->ToString(back).IsSuccess());
  EXPECT_EQ(back, deep);
}

TEST(GrubHostileInput, ManyLegacyEntriesWithoutBlankLines) {
  std::string text;
  for (int i = 0; i < 100000; ++i) text += "title t" + std::to_string(i) + "\nkernel /vmlinuz-" + std::to_string(i) + "\n";
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse(text, config).IsSuccess());
  EXPECT_EQ(config->GetVersion(), Grub::GrubLegacy);
  EXPECT_EQ(std::distance(config->Begin(), config->End()), 100000);
  std::string back;
  ASSERT_TRUE(config->ToString(back).IsSuccess());
  EXPECT_EQ(back, text);
}

TEST(GrubHostileInput, HugeInputIsRefusedBeforeItIsRead) {
  GrubTest::GeneratedFile file(100ll << 20, 'x');
  std::shared_ptr<Config> config;
  EXPECT_EQ(Config::Parse(file, config).GetCode(), Grub::kTooLarge);
  EXPECT_EQ(Config::Parse(file, Grub::Grub2, config).GetCode(), Grub::kTooLarge);
  EXPECT_EQ(file.BytesRead(), 0);
  const std::string text(static_cast<std::size_t>(Grub::kMaxConfigSize) + 1, '#');
  EXPECT_EQ(Config::Parse(text, config).GetCode(), Grub::kTooLarge);
}

TEST(GrubHostileInput, UnbalancedQuotesAndBraces) {
  const std::string text = "menuentry 'a\nmenuentry \"b {\n}\n}}\n{\nmenuentry 'c' {\n\"\n'\n";
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse(text, config).IsSuccess());
  std::string back;
  ASSERT_TRUE(config->ToString(back).IsSuccess());
  // The last entry had no closing brace: one is written.
  EXPECT_EQ(back, text + "}\n\n");
}

}  // namespace
