// The message table as a caller outside the library sees it: every entry is
// an exported symbol of libkestrom.so, and every text is a real message (never
// its own symbol name) whose placeholders are all closed.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "common/text_table.h"

namespace message_table_test {

struct TableRow {
  const char* name;
  const unsigned short* wide;  // null for an 8-bit entry
  const char* narrow;          // null for a UTF-16 entry
};

#define KESTROM_TEXT(name, text) {#name, name, nullptr},
#define KESTROM_TEXT8(name, text) {#name, nullptr, name},
const TableRow kRows[] = {
#include "common/text_table.def"
};
#undef KESTROM_TEXT
#undef KESTROM_TEXT8

// The entries that hold 8-bit texts: their users read them as bytes.
const std::set<std::string> kNarrowEntries = {"TEXT_DEFAULT_CODE_PAGE", "TEXT_DEFAULT_LINUX_CODE_PAGE",
                                              "TEXT_LANGUAGE_NUMBER", "TEXT_SYSTEM_LOCALE"};

std::u16string Units(const TableRow& row) {
  std::u16string out;
  if (row.wide)
    for (const unsigned short* p = row.wide; *p; ++p) out.push_back(static_cast<char16_t>(*p));
  else
    for (const char* p = row.narrow; *p; ++p) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
  return out;
}

std::string Ascii(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

// Empty when every '{' of the template is closed by its own '}' (placeholders
// nest; U+F800 quotes text the formatter must not read as syntax). Otherwise
// what is wrong.
std::string PlaceholderFault(const std::u16string& text) {
  int depth = 0;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (c == 0xF800) {
      quoted = !quoted;
    } else if (quoted) {
      continue;
    } else if (c == u'{') {
      ++depth;
    } else if (c == u'}' && depth > 0) {
      --depth;
    }
  }
  if (quoted) return "a quote is never closed";
  if (depth != 0) return "a placeholder is never closed";
  return "";
}

// The dynamic symbols of the library that holds the table.
std::set<std::string> ExportedData() {
  Dl_info info{};
  EXPECT_NE(dladdr(static_cast<const void*>(&TEXT_FILE_OPEN_ERROR), &info), 0);
  std::set<std::string> names;
  if (info.dli_fname == nullptr) return names;
  const std::string command = std::string("nm -D --defined-only '") + info.dli_fname + "' 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr) << command;
  if (pipe == nullptr) return names;
  char line[1024];
  while (std::fgets(line, sizeof(line), pipe)) {
    char kind = 0;
    char name[900];
    if (std::sscanf(line, "%*s %c %899s", &kind, name) == 2 && (kind == 'D' || kind == 'R' || kind == 'B'))
      names.insert(name);
  }
  EXPECT_EQ(pclose(pipe), 0) << "nm (package binutils) is needed: " << command;
  return names;
}

TEST(MessageTable, EveryEntryIsExportedAndIsARealMessageWithClosedPlaceholders) {
  const std::set<std::string> exported = ExportedData();
  ASSERT_FALSE(exported.empty());
  EXPECT_TRUE(exported.count("_ErrorModuleName"));
  std::set<std::string> seen;
  for (const TableRow& row : kRows) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(seen.insert(row.name).second) << "listed twice";
    EXPECT_TRUE(exported.count(row.name)) << "not exported by libkestrom.so";
    const std::u16string text = Units(row);
    EXPECT_FALSE(text.empty()) << "an entry code raises must carry a message";
    EXPECT_NE(Ascii(text), row.name) << "the text is its own symbol name";
    EXPECT_EQ(Ascii(text).find("TEXT_"), std::string::npos) << "the text names a symbol";
    EXPECT_EQ(PlaceholderFault(text), "");
    EXPECT_EQ(row.narrow != nullptr, kNarrowEntries.count(row.name) == 1) << "8-bit entries stay 8-bit";
  }
}

TEST(MessageTable, TheTextsTheFormattersAndConvertersRelyOn) {
  auto wide = [](const unsigned short* p) {
    std::u16string out;
    while (*p) out.push_back(static_cast<char16_t>(*p++));
    return out;
  };
  EXPECT_EQ(wide(TEXT_DEFAULT_DOS_CODE_PAGE), u"ibm-437");
  EXPECT_STREQ(TEXT_SYSTEM_LOCALE, "en_US");
  EXPECT_STREQ(TEXT_LANGUAGE_NUMBER, "1");
  EXPECT_STREQ(_ErrorModuleName, "");
  EXPECT_NE(wide(TEXT_FILE_OPEN_ERROR), u"");
  EXPECT_NE(wide(TEXT_PROCESSOR_FILE_OPEN_ERROR), u"");
}

TEST(MessageTable, ThePlaceholderCheckFindsUnclosedOnes) {
  EXPECT_EQ(PlaceholderFault(u"Copy {0} of {1}"), "");
  EXPECT_EQ(PlaceholderFault(u"{2, choice, 0#N/A|0<{2, date_time, short}}"), "");
  EXPECT_EQ(PlaceholderFault(u"a}b"), "");
  EXPECT_EQ(PlaceholderFault(u"\uF800{\uF800"), "");
  EXPECT_NE(PlaceholderFault(u"Copy {0 of {1}"), "");
  EXPECT_NE(PlaceholderFault(u"{0, choice, 0#|0<{0}"), "");
}

}  // namespace
