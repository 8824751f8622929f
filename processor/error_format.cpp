#include "processor/error_format.h"

#include <unicode/ucnv.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/icu_converters.h"
#include "common/text.h"
#include "common/text_table.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace Processor {

namespace error_format_cpp { namespace {

constexpr unsigned int kFileErrorModule = 4;

struct FileMessageRow {
  unsigned int code;
  const unsigned short* const* text;
};

// The standard messages of the file error codes; 0x40018 has none.
const FileMessageRow kFileMessages[] = {
    {0x40001, &TEXT_PROCESSOR_FILE_READ_ERROR},     {0x40002, &TEXT_PROCESSOR_FILE_EOF},
    {0x40003, &TEXT_PROCESSOR_FILE_WRITE_ERROR},    {0x40004, &TEXT_PROCESSOR_FILE_DISK_FULL},
    {0x40005, &TEXT_PROCESSOR_FILE_SEEK_ERROR},     {0x40006, &TEXT_PROCESSOR_FILE_OUT_OF_MEMORY},
    {0x40007, &TEXT_PROCESSOR_FILE_OPEN_ERROR},     {0x40008, &TEXT_PROCESSOR_FILE_REMOVE_ERROR},
    {0x40009, &TEXT_PROCESSOR_FILE_RENAME_ERROR},   {0x4000a, &TEXT_PROCESSOR_FILE_CREATE_ERROR},
    {0x4000b, &TEXT_PROCESSOR_FILE_NOT_READY},      {0x4000c, &TEXT_PROCESSOR_FILE_READONLY},
    {0x4000d, &TEXT_PROCESSOR_FILE_CORRUPTED},      {0x4000e, &TEXT_PROCESSOR_FILE_UNSUPPORTED},
    {0x4000f, &TEXT_PROCESSOR_FILE_CANCELED},       {0x40010, &TEXT_PROCESSOR_FILE_DEVICE_BUSY},
    {0x40011, &TEXT_PROCESSOR_FILE_NOT_FOUND},      {0x40012, &TEXT_PROCESSOR_FILE_NOT_LAST_VOLUME},
    {0x40013, &TEXT_PROCESSOR_FILE_ALREADY_EXIST},  {0x40014, &TEXT_PROCESSOR_FILE_ACCESS_DENIED},
    {0x40015, &TEXT_PROCESSOR_FILE_NETWORK_ERROR},  {0x40016, &TEXT_PROCESSOR_FILE_NETWORK_TIMEOUT},
    {0x40017, &TEXT_PROCESSOR_FILE_LOCK_ERROR},     {0x40019, &TEXT_PROCESSOR_FILE_BACKUP_ERROR},
    {0x4001a, &TEXT_PROCESSOR_FILE_RESTORE_ERROR},
};

String Units(const Common::WString& text) {
  return String(reinterpret_cast<const char16_t*>(text.data()), static_cast<int32_t>(text.size()));
}

void AppendDecimal(String& out, unsigned long long value) {
  char buffer[20];
  int n = 0;
  do {
    buffer[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) out.append(static_cast<char16_t>(buffer[--n]));
}

void AppendAscii(String& out, std::string_view text) {
  for (char c : text) out.append(static_cast<char16_t>(static_cast<unsigned char>(c)));
}

// Names of the record's field list, in order.
std::vector<std::string> FieldNames(const Common::Error& error) {
  std::vector<std::string> names;
  const char* list = error.GetFieldList();
  if (list == nullptr || *list == 0) return names;
  std::string_view rest(list);
  for (;;) {
    const std::size_t comma = rest.find(',');
    names.emplace_back(rest.substr(0, comma));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return names;
}

} }  // namespace error_format_cpp

void AppendHex(String& out, unsigned long long value) {
  static const char kDigits[] = "0123456789ABCDEF";
  char buffer[16];
  int n = 0;
  do {
    buffer[n++] = kDigits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  while (n > 0) out.append(static_cast<char16_t>(buffer[--n]));
}

void AppendErrorField(String& out, const Common::Error& error, const char* name, bool quoted) {
  if (error.GetData() == nullptr) {
    out.append(u'0');
    return;
  }
  String value;
  bool text = false;
  if (const unsigned short* wide = error.GetWString(name)) {
    value = String(wide);
    text = true;
  } else if (const char* narrow = error.GetAString(name)) {
    value = NarrowToString(narrow, std::char_traits<char>::length(narrow));
    text = true;
  }
  if (text) {
    if (value.isEmpty()) return;
    if (quoted) out.append(u'"');
    out.append(value);
    if (quoted) out.append(u'"');
    return;
  }
  const unsigned long long number = error.GetNumber(name);
  error_format_cpp::AppendDecimal(out, number);
  out.append(u" (0x");
  AppendHex(out, number);
  out.append(u')');
}

namespace error_format_cpp { namespace {

void AppendTextAndCode(String& out, const Common::Error& error) {
  out.append(GetErrorDisplayText(error));
  out.append(u"\n\n    ");
  out.append(String(TEXT_ERROR_CODE));
  out.append(u"0x");
  AppendHex(out, error.GetCode());
}

// One record of the full layout, without its causes.
void AppendFullRecord(String& out, const Common::Error& error) {
  AppendTextAndCode(out, error);
  const std::vector<std::string> names = FieldNames(error);
  for (std::size_t i = 0; i < names.size(); ++i) {
    out.append(u"\n    ");
    AppendAscii(out, names[i]);
    out.append(u" = ");
    AppendErrorField(out, error, names[i].c_str(), true);
    if (i + 1 < names.size()) out.append(u',');
  }
  out.append(u"\n    ");
  out.append(String(TEXT_ERROR_LOCATION_TAG));
  out.append(u"0x");
  AppendHex(out, error.GetLocation());
}

bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    unsigned int cp = 0;
    unsigned int min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      extra = 1, cp = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      extra = 2, cp = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      extra = 3, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

} }  // namespace error_format_cpp

int ErrorFormat::Format(String&, const Common::Error&) { return 0; }

int ErrorFormat::Format(String&, unsigned long) { return 0; }

int ErrorFormatImpl::Format(String& out, const Common::Error& error) {
  out.remove();
  error_format_cpp::AppendFullRecord(out, error);
  const unsigned int success = Common::Error::Success().GetCode();
  Common::Error current = error.GetSuberror();
  for (unsigned int depth = 0; current.GetData() != nullptr && current.GetCode() != success; ++depth) {
    out.append(u'\n');
    if (depth == kMaxShownCauses) {
      out.append(String(TEXT_ERROR_CHAIN_CUT));
      break;
    }
    error_format_cpp::AppendFullRecord(out, current);
    current = current.GetSuberror();
  }
  return out.length();
}

int ErrorPlainFormatImpl::Format(String& out, const Common::Error& error) {
  if (error.GetData() == nullptr || error.GetCode() == 0) return 1;
  out.remove();
  Common::Error current = error;
  for (unsigned int depth = 0;; ++depth) {
    error_format_cpp::AppendTextAndCode(out, current);
    Common::Error next = current.GetSuberror();
    if (next.GetData() == nullptr || next.GetCode() == 0) break;
    out.append(u'\n');
    if (depth + 1 == kMaxShownCauses + 1) {
      out.append(String(TEXT_ERROR_CHAIN_CUT));
      break;
    }
    current = std::move(next);
  }
  return 0;
}

ErrorFormat* CreateErrorFormat() { return new ErrorFormatImpl(); }

std::unique_ptr<ErrorFormat> CreateErrorPlainFormat() { return std::make_unique<ErrorPlainFormatImpl>(); }

String DoErrorFormat(const Common::Error& error) {
  std::unique_ptr<ErrorFormat> format(CreateErrorFormat());
  String out;
  format->Format(out, error);
  return out;
}

String DoErrorPlainFormat(const Common::Error& error) {
  ErrorPlainFormatImpl format;
  String out;
  format.Format(out, error);
  return out;
}

String GetFileErrorText(const Common::Error& error) {
  String text = error.GetData() ? error_format_cpp::Units(error.GetText()) : String();
  if (!text.isEmpty() || Common::GetModuleCode(error.GetCode()) != error_format_cpp::kFileErrorModule) return text;
  for (const error_format_cpp::FileMessageRow& row : error_format_cpp::kFileMessages)
    if (row.code == error.GetCode()) return String(*row.text);
  return String();
}

String GetErrorText(const Common::Error& error) {
  if (error.GetData() == nullptr) return String();
  String text = error_format_cpp::Units(error.GetText());
  if (text.isEmpty() && Common::GetModuleCode(error.GetCode()) == error_format_cpp::kFileErrorModule)
    return GetFileErrorText(error);
  return text;
}

String GetErrorDisplayText(const Common::Error& error) {
  const String text = GetErrorText(error);
  if (text.indexOf(u'{') < 0) return text;
  const std::vector<std::string> names = error_format_cpp::FieldNames(error);
  std::vector<Variant> args;
  args.reserve(names.size());
  try {
    for (const std::string& name : names) args.push_back(GetErrorField(error, name.c_str()));
    MessageFormatImpl format;
    format.SetOutputLimit(kMaxDisplayTextUnits);
    String out;
    format.Format(out, text, args.data(), static_cast<int>(args.size()));
    if (out.length() > kMaxDisplayTextUnits) {
      out.truncate(kMaxDisplayTextUnits);
      out.append(u"...");
    }
    return out;
  } catch (const Common::Error&) {
    // A stored template may ask a subformat for more than its field holds
    // (a size of a text that is no number): the template is shown as it
    // stands rather than failing the one who shows it.
    return text;
  }
}

Variant GetErrorField(const Common::Error& error, const char* name) {
  if (error.GetData() == nullptr) return Variant(0ull);
  if (const unsigned short* wide = error.GetWString(name)) return Variant(wide);
  if (const char* narrow = error.GetAString(name)) return Variant(narrow);
  return Variant(error.GetNumber(name));
}

String NarrowToString(const char* text, std::size_t length) {
  if (text == nullptr || length == 0) return String();
  const std::string_view view(text, length);
  if (error_format_cpp::IsValidUtf8(view)) return String::FromUtf8(std::string(view));
  Common::ConverterPtr converter = GetDefaultLinuxConverter();
  if (converter) {
    UErrorCode status = U_ZERO_ERROR;
    String out(view.data(), static_cast<int32_t>(view.size()), converter.get(), status);
    if (U_SUCCESS(status)) return out;
  }
  // Without a converter every byte stands for itself.
  String out;
  error_format_cpp::AppendAscii(out, view);
  return out;
}

}  // namespace Processor
