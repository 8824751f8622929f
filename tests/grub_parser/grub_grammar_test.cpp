// The two grammars and the version choice over tables of lines: each case
// gives the model it must read and, parsed and written back unchanged, the
// same bytes.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grub_parser/grub_error.h"
#include "grub_parser/grub_parser.h"
#include "tests/grub_parser/grub_dump.h"

namespace grub_grammar_test {

using Grub::Config;
using GrubTest::Dump;

struct GrammarCase {
  const char* name;
  std::string text;
  std::string model;
};

void CheckCases(Grub::GrubVersion version, const std::vector<GrammarCase>& cases) {
  for (const GrammarCase& c : cases) {
    std::shared_ptr<Config> config;
    Common::Error e = Config::Parse(c.text, version, config);
    ASSERT_TRUE(e.IsSuccess()) << c.name << ": " << std::hex << e.GetCode();
    EXPECT_EQ(Dump(*config), c.model) << c.name;
    std::string back;
    ASSERT_TRUE(config->ToString(back).IsSuccess()) << c.name;
    EXPECT_EQ(back, c.text) << c.name;
  }
}

TEST(GrubGrammar, Grub2Lines) {
  CheckCases(Grub::Grub2, {
      {"header, options, block", "menuentry 'Linux' --class os {\n\tlinux /vmlinuz ro\n}\n",
       "M{C4(menuentry:Linux,', --class os ) C0(linux:/vmlinuz,ro) C8(}\n:)}"},
      {"double-quoted title with an apostrophe", "menuentry \"Bob's Linux\" {\nlinux /v\n}",
       "M{C4(menuentry:Bob's Linux,', ) C0(linux:/v) C8(}\n:)}"},
      {"escaped apostrophe", "menuentry 'Tim'\\''s Fedora' {\nlinux /v\n}",
       "M{C4(menuentry:Tim's Fedora,', ) C0(linux:/v) C8(}\n:)}"},
      {"escapes in double quotes", "menuentry \"a\\\"b\\$c\\d\" {\n}", "M{C4(menuentry:a\"b$c\\d,', ) C8(}\n:)}"},
      {"unquoted title is text", "menuentry Plain {\nlinux /v\n}\n",
       "T(menuentry Plain {) C0(linux:/v) T(})"},
      {"one-line entry is text", "menuentry 'a' { linux /a; }\nlinux /b", "T(menuentry 'a' { linux /a; }) C0(linux:/b)"},
      {"open quote: a lone header command", "menuentry 'a {\nlinux /v", "C4(menuentry:'a,{) C0(linux:/v)"},
      {"brace on the next line", "menuentry 'a'\n{\nlinux /a\n}", "M{C4(menuentry:a,',) T({) C0(linux:/a) C8(}\n:)}"},
      {"closing brace with a comment closes", "menuentry 'a' {\nlinux /a\n} # end\nlinux /b\n",
       "M{C4(menuentry:a,', ) C0(linux:/a) C8(}\n:)} C0(linux:/b)"},
      {"indented closing brace", "menuentry 'a' {\n \t }\n", "M{C4(menuentry:a,', ) C8(}\n:)}"},
      {"nested entries", "menuentry 'a' {\n\tmenuentry 'b' {\n\t\tlinux /b\n\t}\n\tlinux /a\n}\n",
       "M{C4(menuentry:a,', ) M{C4(menuentry:b,', ) C0(linux:/b) C8(}\n:)} C0(linux:/a) C8(}\n:)}"},
      {"variables", "set default=0\nset root='hd0,gpt2'\nset a =1\nset b=\nset timeout=5\n",
       "C6(default:0) C5(root:'hd0,gpt2') C6(a :1) C6(b:) C6(timeout:5)"},
      {"set without = and set alone are text", "set x\nset\nset  \n", "T(set x) T(set) T(set  )"},
      {"keywords and words", "linux16 /memtest\nlinux \nlinux\nLinux /x\ninsmod gzio\n# linux /x\n#linux /x\n",
       "C10(linux16:/memtest) C0(linux:) T(linux) T(Linux /x) T(insmod gzio) T(# linux /x) T(#linux /x)"},
      {"top-level closing brace is text", "}\n} x\n", "T(}) T(} x)"},
      {"search, chainloader, initrd", "search --set=root x\nchainloader +1\ninitrd\t/i  /j\n",
       "C3(search:--set=root,x) C2(chainloader:+1) C1(initrd:/i,/j)"},
  });
}

TEST(GrubGrammar, LegacyLines) {
  CheckCases(Grub::GrubLegacy, {
      {"entry ended by a blank line", "title Linux\nroot (hd0,0)\nkernel /vmlinuz ro\ninitrd /initrd\n\ndefault 0\n",
       "M{C4(title:Linux,\",) C5(root:(hd0,0)) C0(kernel:/vmlinuz,ro) C1(initrd:/initrd) C8(:)} C7(default:0)"},
      {"title keeps its blanks", "title Linux  \nkernel /v\n", "M{C4(title:Linux  ,\",) C0(kernel:/v) E}"},
      {"tab after title", "title\tLinux\nkernel /v", "M{C4(title:Linux,\",) C0(kernel:/v) E}"},
      {"blank line inside ends the entry", "title a\nkernel /a\n\ninitrd /b\n",
       "M{C4(title:a,\",) C0(kernel:/a) C8(:)} C1(initrd:/b)"},
      {"a line of blanks stays inside", "title a\n \t\nkernel /a\n", "M{C4(title:a,\",) T( \t) C0(kernel:/a) E}"},
      {"adjacent entries stay adjacent", "title a\nkernel /a\ntitle b\nkernel /b\n",
       "M{C4(title:a,\",) C0(kernel:/a) E} M{C4(title:b,\",) C0(kernel:/b) E}"},
      {"rootnoverify", "rootnoverify (hd0,0)\n", "C5(root:(hd0,0))"},
      {"title alone and title with blanks are text", "title\ntitle   \nkernel /v\n", "T(title) T(title   ) C0(kernel:/v)"},
      {"default with = is text", "default=0\nfind /boot/grub/stage1\n", "T(default=0) C3(find:/boot/grub/stage1)"},
      {"GRUB 2 words are text here", "menuentry 'a' {\nlinux /v\n}\n", "T(menuentry 'a' {) T(linux /v) T(})"},
  });
}

TEST(GrubGrammar, CrLfFilesStayCrLf) {
  const std::string text = "title a\r\nkernel /a ro\r\n\r\ndefault 0\r\n";
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse(text, config).IsSuccess());
  std::string back;
  ASSERT_TRUE(config->ToString(back).IsSuccess());
  EXPECT_EQ(back, text);
  Grub::EntryIterator found;
  ASSERT_TRUE(config->FindCommand(Grub::Command::CmdDefault, found).IsSuccess());
  ASSERT_TRUE(static_cast<Grub::Command&>(**found).SetValues({"1"}).IsSuccess());
  ASSERT_TRUE(config->ToString(back).IsSuccess());
  EXPECT_EQ(back, "title a\r\nkernel /a ro\r\n\r\ndefault 1\r\n");
}

// A regenerated header quotes the title in single quotes; an unchanged one
// is the line read.
TEST(GrubGrammar, HeaderIsRegeneratedOnlyWhenChanged) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("menuentry \"Bob's Linux\"  --class os{\nlinux /v\n}\n", Grub::Grub2, config).IsSuccess());
  auto& menu = static_cast<Grub::MenuEntryImpl&>(**config->Begin());
  auto& header = static_cast<Grub::Command&>(**menu.Begin());
  std::vector<std::string> values;
  ASSERT_TRUE(header.GetValues(values).IsSuccess());
  ASSERT_TRUE(header.SetValues(values).IsSuccess());
  std::string text;
  ASSERT_TRUE(config->ToString(text).IsSuccess());
  EXPECT_EQ(text, "menuentry 'Bob'\\''s Linux'  --class os {\nlinux /v\n}\n");

  ASSERT_TRUE(Config::Parse("title  Old  \nkernel /v\n", Grub::GrubLegacy, config).IsSuccess());
  auto& legacy = static_cast<Grub::MenuEntryImpl&>(**config->Begin());
  ASSERT_TRUE(static_cast<Grub::Command&>(**legacy.Begin()).SetValues({"New"}).IsSuccess());
  ASSERT_TRUE(config->ToString(text).IsSuccess());
  EXPECT_EQ(text, "title New\nkernel /v\n");
}

TEST(GrubGrammar, ChangedCommandsKeepTheirIndent) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("menuentry 'a' {\n\tlinux\t/v ro\n\tset root='x'\n}", Grub::Grub2, config).IsSuccess());
  auto& menu = static_cast<Grub::MenuEntryImpl&>(**config->Begin());
  Grub::EntryIterator it;
  ASSERT_TRUE(menu.FindCommand(Grub::Command::CmdKernel, it).IsSuccess());
  ASSERT_TRUE(static_cast<Grub::Command&>(**it).SetValues({"/w", "ro", "quiet"}).IsSuccess());
  ASSERT_TRUE(menu.FindCommand(Grub::Command::CmdRoot, it).IsSuccess());
  ASSERT_TRUE(static_cast<Grub::Command&>(**it).SetValues({"'hd1,gpt1'"}).IsSuccess());
  std::string text;
  ASSERT_TRUE(config->ToString(text).IsSuccess());
  EXPECT_EQ(text, "menuentry 'a' {\n\tlinux /w ro quiet\n\tset root='hd1,gpt1'\n}");
}

TEST(GrubGrammar, VersionChoice) {
  struct Case {
    const char* name;
    std::string text;
    Grub::GrubVersion version;
  };
  const std::vector<Case> cases = {
      {"empty", "", Grub::GrubLegacy},
      {"grub.cfg", "set timeout=5\nmenuentry 'a' {\nlinux /v\n}\n", Grub::Grub2},
      {"menu.lst", "timeout 5\ntitle a\nroot (hd0,0)\nkernel /v\n", Grub::GrubLegacy},
      // legacy leaves all five lines as text, GRUB 2 two
      {"fewer text lines for GRUB 2", "set a=1\nset b=2\nset c=3\nx y\nz w\n", Grub::Grub2},
      {"a tie", "x y\nz w\n", Grub::GrubLegacy},
      {"unquoted titles do not stop the choice", "set x\nmenuentry Plain {\nlinux /v\n}\nset a=b\n", Grub::Grub2},
      {"empty legacy title does not stop the choice", "title  \ntitle a\nkernel /v\n", Grub::GrubLegacy},
  };
  for (const Case& c : cases) {
    std::shared_ptr<Config> config;
    Common::Error e = Config::Parse(c.text, config);
    ASSERT_TRUE(e.IsSuccess()) << c.name << std::hex << e.GetCode();
    EXPECT_EQ(config->GetVersion(), c.version) << c.name;
    std::string back;
    ASSERT_TRUE(config->ToString(back).IsSuccess());
    EXPECT_EQ(back, c.text) << c.name;
  }
}

TEST(GrubGrammar, EntryAtTheEndOfTheFileGetsItsEnd) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("menuentry 'a' {\nlinux /a", Grub::Grub2, config).IsSuccess());
  std::string text;
  ASSERT_TRUE(config->ToString(text).IsSuccess());
  EXPECT_EQ(text, "menuentry 'a' {\nlinux /a\n}\n");
  ASSERT_TRUE(Config::Parse("title a\nkernel /a", Grub::GrubLegacy, config).IsSuccess());
  ASSERT_TRUE(config->ToString(text).IsSuccess());
  EXPECT_EQ(text, "title a\nkernel /a");
}

TEST(GrubGrammar, KeywordNames) {
  Grub::Grub2Factory grub2;
  Grub::GrubLegacyFactory legacy;
  struct Case {
    Grub::CommandTypeInternal type;
    const char* grub2;
    const char* legacy;
  };
  const std::vector<Case> cases = {
      {Grub::CmdKernel, "linux", "kernel"},   {Grub::CmdFind, "search", "find"},
      {Grub::CmdEntryEnd, "}\n", ""},         {Grub::CmdRoot, "root", "root"},
      {Grub::CmdTitle, "menuentry", "title"}, {Grub::CmdChainloader, "chainloader", "chainloader"},
      {Grub::CmdTimeout, "timeout", "timeout"},
  };
  for (const Case& c : cases) {
    std::string name;
    ASSERT_TRUE(grub2.TypeToName(c.type, name).IsSuccess());
    EXPECT_EQ(name, c.grub2);
    ASSERT_TRUE(legacy.TypeToName(c.type, name).IsSuccess());
    EXPECT_EQ(name, c.legacy);
  }
  std::string name = "unchanged";
  EXPECT_EQ(legacy.TypeToName(Grub::CmdLinux16, name).GetCode(), Grub::kUnknownKeyword);
  EXPECT_EQ(grub2.TypeToName(Grub::CmdNamed, name).GetCode(), Grub::kUnknownKeyword);
  EXPECT_EQ(name, "unchanged");
  Grub::CommandTypeInternal type = Grub::CmdNamed;
  EXPECT_EQ(grub2.NameToType("kernel", type).GetCode(), Grub::kUnknownKeyword);
  ASSERT_TRUE(legacy.NameToType("rootnoverify", type).IsSuccess());
  EXPECT_EQ(type, Grub::CmdRoot);
}

// Rendering writes what the detectors would call unbootable (multiboot,
// kfreebsd, linuxefi entries); Validate still tells them apart.
TEST(GrubGrammar, RenderingDoesNotValidate) {
  const std::string text =
      "menuentry 'Hurd' {\n\tmultiboot /boot/gnumach.gz\n}\nmenuentry 'Fedora' {\n\tlinuxefi /vmlinuz\n}\n"
      "menuentry 'Win' {\n\tchainloader +1\n}";
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse(text, config).IsSuccess());
  std::string back;
  ASSERT_TRUE(config->ToString(back).IsSuccess());
  EXPECT_EQ(back, text);
  std::vector<unsigned> codes;
  for (auto it = config->Begin(); it != config->End(); ++it)
    codes.push_back(static_cast<Grub::MenuEntryImpl&>(**it).Validate().GetCode());
  EXPECT_EQ(codes, (std::vector<unsigned>{Grub::kInvalidMenu, Grub::kInvalidMenu, 0}));
}

TEST(GrubGrammar, ShortHeadersAndVariablesAreRefusedWhole) {
  std::shared_ptr<Config> config;
  ASSERT_TRUE(Config::Parse("set a=1\nmenuentry 'a' {\n}\n", Grub::Grub2, config).IsSuccess());
  auto& variable = static_cast<Grub::Command&>(**config->Begin());
  ASSERT_TRUE(variable.SetValues({}).IsSuccess());
  std::string text = "stale";
  EXPECT_EQ(config->ToString(text).GetCode(), Grub::kInvalidMenu);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(variable.SetValues({"2"}).IsSuccess());
  auto& menu = static_cast<Grub::MenuEntryImpl&>(**std::next(config->Begin()));
  ASSERT_TRUE(static_cast<Grub::Command&>(**menu.Begin()).SetValues({"only title"}).IsSuccess());
  EXPECT_EQ(config->ToString(text).GetCode(), Grub::kInvalidMenu);
  EXPECT_EQ(text, "");
  ASSERT_TRUE(static_cast<Grub::Command&>(**menu.Begin()).SetValues({"t", "'", ""}).IsSuccess());
  ASSERT_TRUE(config->ToString(text).IsSuccess());
  EXPECT_EQ(text, "set a=2\nmenuentry 't' {\n}\n");
}

}  // namespace
