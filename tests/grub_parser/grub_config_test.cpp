// The configuration model: the tokeniser, creators, searches, copies,
// adding and rendering, independent of any file.

#include "grub_parser/grub_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grub_parser/grub_error.h"
#include "grub_parser/grub_parser.h"
#include "tests/grub_parser/grub_dump.h"
#include "tests/grub_parser/grub_test_files.h"

namespace grub_config_test {

using Grub::Command;
using Grub::Config;
using Grub::StrTok;
using GrubTest::Dump;

TEST(GrubStrTok, WordsAndDelimiters) {
  {
    StrTok tok("  kernel \t /vmlinuz   ro");
    std::string t;
    ASSERT_TRUE(tok.NextOneOf(" \t", t).IsSuccess());
    EXPECT_EQ(t, "kernel");
    ASSERT_TRUE(tok.NextOneOf(" \t", t).IsSuccess());
    EXPECT_EQ(t, "/vmlinuz");
    EXPECT_EQ(tok.NextOneOf(" \t", t).GetCode(), Grub::kNotFound);
    EXPECT_EQ(t, "ro");
    EXPECT_EQ(tok.NextOneOf(" \t", t).GetCode(), Grub::kNotFound);
    EXPECT_EQ(t, "");
  }
  {
    StrTok tok("    ");
    std::string t = "x";
    EXPECT_EQ(tok.NextOneOf(" \t", t).GetCode(), Grub::kNotFound);
    EXPECT_EQ(t, "");
  }
  {
    StrTok tok("name=a=b");
    std::string t;
    ASSERT_TRUE(tok.Next("=", t).IsSuccess());
    EXPECT_EQ(t, "name");
    ASSERT_TRUE(tok.GetRestOfString(t).IsSuccess());
    EXPECT_EQ(t, "a=b");
    ASSERT_TRUE(tok.GetRestOfString(t).IsSuccess());  // the position did not move
    EXPECT_EQ(t, "a=b");
  }
  {
    StrTok tok("x=");
    std::string t;
    ASSERT_TRUE(tok.Next("=", t).IsSuccess());
    EXPECT_EQ(tok.GetRestOfString(t).GetCode(), Grub::kNotFound);
  }
}

TEST(GrubModel, CreatorsTakeLeadingValues) {
  struct Case {
    std::string a, b, c;
    std::vector<std::string> values;
  };
  for (const Case& c : std::vector<Case>{{"", "x", "y", {}},
                                         {"a", "", "c", {"a"}},
                                         {"a", "b", "", {"a", "b"}},
                                         {"a", "b", "c", {"a", "b", "c"}}}) {
    std::vector<std::string> values;
    ASSERT_TRUE(Command::Create(Command::CmdKernel, c.a, c.b, c.c)->GetValues(values).IsSuccess());
    EXPECT_EQ(values, c.values);
    ASSERT_TRUE(Command::Create("insmod", c.a, c.b, c.c)->GetValues(values).IsSuccess());
    EXPECT_EQ(values, c.values);
  }
  auto variable = Command::CreateVariable("default", "");
  std::vector<std::string> values;
  ASSERT_TRUE(variable->GetValues(values).IsSuccess());
  EXPECT_EQ(values, std::vector<std::string>{""});

  auto menu = std::static_pointer_cast<Grub::MenuEntryImpl>(Grub::MenuEntry::Create("Linux"));
  EXPECT_EQ(Dump(menu->Entries()), "C4(?:Linux,\",)");  // no grammar yet: no name
}

TEST(GrubModel, WithoutGrammar) {
  std::string text;
  ASSERT_TRUE(Grub::StringEntry::Create("# comment")->ToString(text).IsSuccess());
  EXPECT_EQ(text, "# comment");
  Grub::CommandImpl held("kernel /v", true, "kernel", {"/v"});
  EXPECT_EQ(held.ToString(text).GetCode(), Grub::kNoGrammar);
  EXPECT_EQ(Grub::MenuEntry::Create("x")->ToString(text).GetCode(), Grub::kNoGrammar);
  EXPECT_EQ(held.Validate().GetCode(), Grub::kNoGrammar);
  auto config = Config::Create(static_cast<Grub::GrubVersion>(7));
  EXPECT_EQ(config->ToString(text).GetCode(), Grub::kNoGrammar);
  EXPECT_EQ(config->GetVersion(), Grub::GrubLegacy);
}

TEST(GrubModel, SearchesStartAtTheFirstEntryAndStayInTheirList) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("set default=0\nmenuentry 'a' {\n\tlinux16 /memtest\n\tinitrd /i\n}\ntimeout 5\n",
                            Grub::Grub2, config)
                  .IsSuccess());
  Grub::EntryIterator found = config->End();
  EXPECT_EQ(config->FindCommand(Command::CmdKernel, found).GetCode(), Grub::kNotFound);
  EXPECT_TRUE(found == config->End());
  ASSERT_TRUE(config->FindCommand("default", found).IsSuccess());
  EXPECT_TRUE(found == config->Begin());
  ASSERT_TRUE(config->FindCommand(Command::CmdTimeout, found).IsSuccess());
  auto& menu = static_cast<Grub::MenuEntryImpl&>(**std::next(config->Begin()));
  // kernel falls back to linux16; linux16 never finds linux
  ASSERT_TRUE(menu.FindCommand(Command::CmdKernel, found).IsSuccess());
  EXPECT_EQ(static_cast<Command&>(**found).GetCommandType(), Command::CmdLinux16);
  ASSERT_TRUE(menu.FindCommand("initrd", found).IsSuccess());

  std::shared_ptr<Config> other;
  ASSERT_TRUE(Config::Parse("menuentry 'a' {\n\tlinux /v\n}\n", Grub::Grub2, other).IsSuccess());
  auto& linuxMenu = static_cast<Grub::MenuEntryImpl&>(**other->Begin());
  EXPECT_EQ(linuxMenu.FindCommand(Command::CmdLinux16, found).GetCode(), Grub::kNotFound);
}

// A copy of an unchanged entry is written back as the original; adding to
// a parsed entry puts the new command inside its block.
TEST(GrubModel, CopiesAndAdding) {
  const std::string text = "menuentry 'Deb' --class os {\n\tlinux /v\n\tmenuentry 'in' {\n\t}\n}";
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse(text, Grub::Grub2, config).IsSuccess());
  auto& menu = static_cast<Grub::MenuEntryImpl&>(**config->Begin());
  std::unique_ptr<Grub::StringEntry> copy = menu.Clone();
  std::string a, b;
  ASSERT_TRUE(menu.ToString(a).IsSuccess());
  ASSERT_TRUE(copy->ToString(b).IsSuccess());
  EXPECT_EQ(a, b);
  EXPECT_EQ(Dump(static_cast<Grub::MenuEntryImpl&>(*copy).Entries()), Dump(menu.Entries()));

  ASSERT_TRUE(menu.AddLast(*Command::Create(Command::CmdInitrd, "/initrd.img", "", "")).IsSuccess());
  ASSERT_TRUE(config->Add(config->End(), *copy).IsSuccess());
  std::string out;
  ASSERT_TRUE(config->ToString(out).IsSuccess());
  EXPECT_EQ(out, "menuentry 'Deb' --class os {\n\tlinux /v\n\tmenuentry 'in' {\n\t}\ninitrd /initrd.img\n}\n" + text);

  // The caller's entry is never stored: changing it changes nothing inside.
  auto mine = Command::Create(Command::CmdKernel, "/a", "", "");
  ASSERT_TRUE(config->Add(config->Begin(), *mine).IsSuccess());
  ASSERT_TRUE(mine->SetValues({"/b"}).IsSuccess());
  ASSERT_TRUE(config->ToString(out).IsSuccess());
  EXPECT_EQ(out.substr(0, 9), "linux /a\n");
}

TEST(GrubModel, NewEntriesRenderInTheirGrammar) {
  for (Grub::GrubVersion version : {Grub::Grub2, Grub::GrubLegacy}) {
    auto config = Config::Create(version);
    auto menu = Grub::MenuEntry::Create("Bob's \"system\"");
    ASSERT_TRUE(menu->Add(menu->End(), *Command::Create(Command::CmdKernel, "/vmlinuz", "ro", "")).IsSuccess());
    ASSERT_TRUE(menu->Add(menu->End(), *Command::Create(Command::CmdInitrd, "/initrd", "", "")).IsSuccess());
    ASSERT_TRUE(config->Add(config->End(), *menu).IsSuccess());
    ASSERT_TRUE(config->Add(config->End(), *Command::CreateVariable("default", "0")).IsSuccess());
    std::string out;
    Common::Error e = config->ToString(out);
    if (version == Grub::Grub2) {
      ASSERT_TRUE(e.IsSuccess());
      EXPECT_EQ(out, "menuentry 'Bob'\\''s \"system\"' {\nlinux /vmlinuz ro\ninitrd /initrd\n}\n\nset default=0");
    } else {
      ASSERT_TRUE(e.IsSuccess());
      // legacy has no assignments: the variable is written as a command
      EXPECT_EQ(out, "title Bob's \"system\"\nkernel /vmlinuz ro\ninitrd /initrd\n\ndefault 0");
    }
  }
}

// Trees deeper than the parser reads are refused, so nothing that walks
// the model recurses without bound.
TEST(GrubModel, DeepTreesAreRefused) {
  std::shared_ptr<Grub::MenuEntry> inner = Grub::MenuEntry::Create("0");
  for (std::size_t depth = 1; depth < Grub::kMaxNesting; ++depth) {
    auto outer = Grub::MenuEntry::Create(std::to_string(depth));
    ASSERT_TRUE(outer->Add(outer->End(), *inner).IsSuccess()) << depth;
    inner = outer;
  }
  auto config = Config::Create(Grub::Grub2);
  ASSERT_TRUE(config->Add(config->End(), *inner).IsSuccess());
  auto deeper = Grub::MenuEntry::Create("x");
  ASSERT_TRUE(deeper->Add(deeper->End(), *inner).IsSuccess());
  Common::Error e = config->Add(config->End(), *deeper);
  EXPECT_EQ(e.GetCode(), Grub::kTooLarge);
  auto deepest = Grub::MenuEntry::Create("y");
  EXPECT_EQ(deepest->Add(deepest->End(), *deeper).GetCode(), Grub::kTooLarge);
}

TEST(GrubModel, ConvertToBindsOnlyLaterEntries) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("title a\nkernel /a\n\n", config).IsSuccess());
  ASSERT_EQ(config->GetVersion(), Grub::GrubLegacy);
  auto& menu = static_cast<Grub::MenuEntryImpl&>(**config->Begin());
  ASSERT_TRUE(static_cast<Command&>(**std::next(menu.Begin())).SetValues({"/b"}).IsSuccess());
  ASSERT_TRUE(config->ConvertTo(static_cast<Grub::GrubVersion>(5)).IsSuccess());
  EXPECT_EQ(config->GetVersion(), Grub::GrubLegacy);
  ASSERT_TRUE(config->ConvertTo(Grub::Grub2).IsSuccess());
  EXPECT_EQ(config->GetVersion(), Grub::Grub2);
  ASSERT_TRUE(config->Add(config->End(), *Command::Create(Command::CmdKernel, "/c", "", "")).IsSuccess());
  std::string out;
  ASSERT_TRUE(config->ToString(out).IsSuccess());
  EXPECT_EQ(out, "title a\nkernel /b\n\nlinux /c\n");
}

// A command read from a line keeps the line's own layout when its values
// change: the words that changed are replaced, and those taken out go with
// the blanks before them; the indentation, tabs and runs of blanks stay.
// A line that does not show each value as a word (a quoted title) is
// rendered anew, and so is a command left without values.
TEST(GrubModel, AnEditedCommandKeepsItsLine) {
  struct Case {
    const char* name;
    const char* line;
    std::vector<std::string> values;
    const char* expected;
  } cases[] = {
      {"one word", "\tlinux\t/vmlinuz  root=/dev/sda1\tro quiet", {"/vmlinuz", "root=UUID=ab-cd", "ro", "quiet"},
       "\tlinux\t/vmlinuz  root=UUID=ab-cd\tro quiet"},
      {"two words", "  linux /vmlinuz root=/dev/sda1 ro resume=/dev/sda2", {"/vmlinuz", "root=/dev/sdb1", "ro",
       "resume=/dev/sdb2"}, "  linux /vmlinuz root=/dev/sdb1 ro resume=/dev/sdb2"},
      {"a word that is also in another", "linux /ro ro root=ro", {"/ro", "ro", "root=rw"}, "linux /ro ro root=rw"},
      {"words taken out", "\tlinux\t/vmlinuz root=/dev/sda1  rd_NO_LVM ro\trd_LVM_LV=vg/lv", {"/vmlinuz",
       "root=/dev/sda1", "ro"}, "\tlinux\t/vmlinuz root=/dev/sda1 ro"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<Config> config;
    ASSERT_TRUE(Config::Parse(std::string("menuentry 'a' {\n") + c.line + "\n}\n", Grub::Grub2, config).IsSuccess());
    auto& entry = static_cast<Grub::MenuEntry&>(**config->Begin());
    Grub::EntryIterator found;
    ASSERT_TRUE(entry.FindCommand(Grub::Command::CmdKernel, found).IsSuccess());
    auto& command = static_cast<Command&>(**found);
    ASSERT_TRUE(command.SetValues(c.values).IsSuccess());
    std::string out;
    ASSERT_TRUE(config->ToString(out).IsSuccess());
    EXPECT_EQ(out, std::string("menuentry 'a' {\n") + c.expected + "\n}\n");
  }
}

TEST(GrubModel, RunsFailWhole) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("set a=1\nset b=2\nset c=3", Grub::Grub2, config).IsSuccess());
  auto& factory = *static_cast<Grub::ConfigImpl&>(*config).GetFactory();
  std::list<Grub::EntryPtr> run(config->Begin(), config->End());
  std::string out;
  ASSERT_TRUE(factory.ToString(run.cbegin(), run.cend(), out).IsSuccess());
  EXPECT_EQ(out, "set a=1\nset b=2\nset c=3");
  ASSERT_TRUE(factory.ToString(run.cbegin(), run.cbegin(), out).IsSuccess());
  EXPECT_EQ(out, "");
  ASSERT_TRUE(static_cast<Command&>(**std::next(run.begin())).SetValues({}).IsSuccess());
  EXPECT_EQ(factory.ToString(run.cbegin(), run.cend(), out).GetCode(), Grub::kInvalidMenu);
  EXPECT_EQ(out, "");
}

TEST(GrubModel, TextAndFileParseAlike) {
  const std::string text = "# c\r\ntimeout 3\r\ntitle x\r\nkernel /x\r\n";
  std::shared_ptr<Config> fromText, fromFile;
  ASSERT_TRUE(Config::Parse(text, fromText).IsSuccess());
  Testing::MemoryFile file(text);
  ASSERT_TRUE(file.Seek(7) == 7);  // the reader rewinds
  ASSERT_TRUE(Config::Parse(file, fromFile).IsSuccess());
  EXPECT_EQ(Dump(*fromText), Dump(*fromFile));
  std::string a, b;
  ASSERT_TRUE(fromText->ToString(a).IsSuccess());
  ASSERT_TRUE(fromFile->ToString(b).IsSuccess());
  EXPECT_EQ(a, text);
  EXPECT_EQ(b, text);
}

TEST(GrubModel, EveryCodeHasItsText) {
  std::size_t count = 0;
  const Grub::ErrorEntry* table = Grub::ErrorTable(count);
  ASSERT_EQ(count, 8u);
  for (std::size_t i = 0; i < count; ++i) {
    EXPECT_EQ(table[i].code, Grub::kNotFound + i);
    ASSERT_NE(table[i].text, nullptr);
    EXPECT_EQ(Common::GetModuleCode(table[i].code), Grub::kModule);
    EXPECT_FALSE(Grub::MakeError(COMMON_LOCATION, table[i].code).GetText().empty());
  }
}

}  // namespace
