// The two layouts of an error record, the file-error fallback texts, and the
// bounds that keep a long chain read from outside from running away.

#include "processor/error_format.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"

namespace error_format_test {

using Processor::String;

std::string Utf8(const String& text) { return text.ToUtf8(); }

Common::Error FieldError(unsigned long long location, unsigned int code, const char16_t* text, const char* list,
                         std::vector<Common::ErrorFieldValue> fields) {
  const Common::WString wide = Common::ToWString(text);
  return Common::MakeFieldError(location, code, std::basic_string_view<unsigned short>(wide), list, fields.data(),
                                fields.size());
}

Common::ErrorFieldValue Narrow(const char* name, const char* value) {
  Common::ErrorFieldValue f;
  f.name = name;
  f.type = Common::ErrorFieldType::Narrow;
  f.narrow = value;
  return f;
}

Common::ErrorFieldValue Number(const char* name, unsigned long long value) {
  Common::ErrorFieldValue f;
  f.name = name;
  f.number = value;
  return f;
}

TEST(ErrorFormat, TheFullLayoutOfOneRecord) {
  const Common::Error open = FieldError(0x1234, 0x40007, u"Cannot open", "$module", {});
  EXPECT_EQ(Utf8(Processor::DoErrorFormat(open)),
            "Cannot open\n\n    Error code: 0x40007\n    $module = \n    Tag: 0x1234");

  // An enumeration error: 8-bit fields quoted, a comma after all but the last.
  const Common::Error enumeration =
      FieldError(7, 0xF0004, u"Bad value", "ErrorValue,EnumTypeName,$module",
                 {Narrow("ErrorValue", "abc"), Narrow("EnumTypeName", "Type")});
  EXPECT_EQ(Utf8(Processor::DoErrorFormat(enumeration)),
            "Bad value\n\n    Error code: 0xF0004\n    ErrorValue = \"abc\",\n    EnumTypeName = \"Type\",\n"
            "    $module = \n    Tag: 0x7");

  // A number field, and a name the record does not know.
  const Common::Error numbers = FieldError(0, 0x70003, u"", "sector,missing", {Number("sector", 255)});
  EXPECT_EQ(Utf8(Processor::DoErrorFormat(numbers)),
            "\n\n    Error code: 0x70003\n    sector = 255 (0xFF),\n    missing = 0 (0x0)\n    Tag: 0x0");

  // The empty error: no text, code 0, tag 0, no fields.
  EXPECT_EQ(Utf8(Processor::DoErrorFormat(Common::Error())), "\n\n    Error code: 0x0\n    Tag: 0x0");
}

TEST(ErrorFormat, CausesFollowInBothLayouts) {
  Common::Error outer = FieldError(0x10, 0x70003, u"Outer", "$module", {});
  outer.AddSuberror(FieldError(0x20, 0x40015, u"Inner", "$module", {}));
  EXPECT_EQ(Utf8(Processor::DoErrorFormat(outer)),
            "Outer\n\n    Error code: 0x70003\n    $module = \n    Tag: 0x10\n"
            "Inner\n\n    Error code: 0x40015\n    $module = \n    Tag: 0x20");
  EXPECT_EQ(Utf8(Processor::DoErrorPlainFormat(outer)),
            "Outer\n\n    Error code: 0x70003\nInner\n\n    Error code: 0x40015");

  // The plain layout leaves its output alone for success and says so.
  String out(u"kept");
  std::unique_ptr<Processor::ErrorFormat> plain = Processor::CreateErrorPlainFormat();
  EXPECT_EQ(plain->Format(out, Common::Error()), 1);
  EXPECT_EQ(Utf8(out), "kept");
  EXPECT_EQ(plain->Format(out, outer), 0);
  EXPECT_EQ(Utf8(out), Utf8(Processor::DoErrorPlainFormat(outer)));
  EXPECT_EQ(Utf8(Processor::DoErrorPlainFormat(Common::Error())), "");

  // The full layout replaces its output and gives the length.
  std::unique_ptr<Processor::ErrorFormat> full(Processor::CreateErrorFormat());
  EXPECT_EQ(full->Format(out, outer), Processor::DoErrorFormat(outer).length());
  Processor::ErrorFormat base;
  EXPECT_EQ(base.Format(out, outer), 0);
}

TEST(ErrorFormat, ALongChainIsCutAfterItsBoundInBothLayouts) {
  Common::Error chain;
  for (int i = 0; i < 1000; ++i) {
    Common::Error next(static_cast<unsigned long long>(i), 0x70003);
    next.AddSuberror(chain);
    chain = next;
  }
  const std::string full = Utf8(Processor::DoErrorFormat(chain));
  const std::string plain = Utf8(Processor::DoErrorPlainFormat(chain));
  auto count = [](const std::string& text, const std::string& word) {
    std::size_t n = 0;
    for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(full, "Error code:"), Processor::kMaxShownCauses + 1);
  EXPECT_EQ(count(plain, "Error code:"), Processor::kMaxShownCauses + 1);
  const std::string cut = Utf8(String(TEXT_ERROR_CHAIN_CUT));
  EXPECT_EQ(full.substr(full.size() - cut.size()), cut);
  EXPECT_EQ(plain.substr(plain.size() - cut.size()), cut);
}

TEST(ErrorFormat, FileErrorsWithoutTextGetTheirStandardMessage) {
  struct Row {
    unsigned int code;
    const unsigned short* text;
  };
  // Every code from 0x40001 to 0x4001A but the reserved 0x40018.
  const Row rows[] = {
      {0x40001, TEXT_PROCESSOR_FILE_READ_ERROR},     {0x40002, TEXT_PROCESSOR_FILE_EOF},
      {0x40003, TEXT_PROCESSOR_FILE_WRITE_ERROR},    {0x40004, TEXT_PROCESSOR_FILE_DISK_FULL},
      {0x40005, TEXT_PROCESSOR_FILE_SEEK_ERROR},     {0x40006, TEXT_PROCESSOR_FILE_OUT_OF_MEMORY},
      {0x40007, TEXT_PROCESSOR_FILE_OPEN_ERROR},     {0x40008, TEXT_PROCESSOR_FILE_REMOVE_ERROR},
      {0x40009, TEXT_PROCESSOR_FILE_RENAME_ERROR},   {0x4000a, TEXT_PROCESSOR_FILE_CREATE_ERROR},
      {0x4000b, TEXT_PROCESSOR_FILE_NOT_READY},      {0x4000c, TEXT_PROCESSOR_FILE_READONLY},
      {0x4000d, TEXT_PROCESSOR_FILE_CORRUPTED},      {0x4000e, TEXT_PROCESSOR_FILE_UNSUPPORTED},
      {0x4000f, TEXT_PROCESSOR_FILE_CANCELED},       {0x40010, TEXT_PROCESSOR_FILE_DEVICE_BUSY},
      {0x40011, TEXT_PROCESSOR_FILE_NOT_FOUND},      {0x40012, TEXT_PROCESSOR_FILE_NOT_LAST_VOLUME},
      {0x40013, TEXT_PROCESSOR_FILE_ALREADY_EXIST},  {0x40014, TEXT_PROCESSOR_FILE_ACCESS_DENIED},
      {0x40015, TEXT_PROCESSOR_FILE_NETWORK_ERROR},  {0x40016, TEXT_PROCESSOR_FILE_NETWORK_TIMEOUT},
      {0x40017, TEXT_PROCESSOR_FILE_LOCK_ERROR},     {0x40019, TEXT_PROCESSOR_FILE_BACKUP_ERROR},
      {0x4001a, TEXT_PROCESSOR_FILE_RESTORE_ERROR},
  };
  std::set<std::string> distinct;
  for (const Row& row : rows) distinct.insert(Utf8(String(row.text)));
  EXPECT_EQ(distinct.size(), std::size(rows));  // no two codes share a text
  for (const Row& row : rows) {
    SCOPED_TRACE(row.code);
    const Common::Error bare(COMMON_LOCATION, row.code);
    EXPECT_FALSE(String(row.text).isEmpty());
    EXPECT_EQ(Utf8(Processor::GetFileErrorText(bare)), Utf8(String(row.text)));
    EXPECT_EQ(Utf8(Processor::GetErrorText(bare)), Utf8(String(row.text)));
    EXPECT_EQ(Utf8(Processor::DoErrorFormat(bare)).rfind(Utf8(String(row.text)), 0), 0u);
  }
  // The reserved code and codes past the table have none; an own text wins.
  EXPECT_EQ(Utf8(Processor::GetFileErrorText(Common::Error(COMMON_LOCATION, 0x40018))), "");
  EXPECT_EQ(Utf8(Processor::GetFileErrorText(Common::Error(COMMON_LOCATION, 0x4001b))), "");
  EXPECT_EQ(Utf8(Processor::GetErrorText(Common::Error(COMMON_LOCATION, 0x70007))), "");
  const Common::Error own = FieldError(0, 0x40007, u"Own words", "$module", {});
  EXPECT_EQ(Utf8(Processor::GetFileErrorText(own)), "Own words");
  EXPECT_EQ(Utf8(Processor::GetErrorText(Common::Error())), "");
}

TEST(ErrorFormat, EightBitFieldsAreReadAsUtf8WhenTheyAreUtf8) {
  EXPECT_EQ(Utf8(Processor::NarrowToString("caf\xC3\xA9", 5)), "caf\xC3\xA9");
  EXPECT_EQ(Utf8(Processor::NarrowToString("", 0)), "");
  // Bytes that are no UTF-8 still give text, never a stray byte.
  const std::string other = Utf8(Processor::NarrowToString("a\xE9z", 3));
  EXPECT_EQ(other.front(), 'a');
  EXPECT_EQ(other.back(), 'z');
}

}  // namespace
