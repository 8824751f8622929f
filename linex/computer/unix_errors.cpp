#include "linex/computer/unix_errors.h"

#include "fdisk/ver2c/format_message.h"

namespace UnixError {

Common::Error Formatted(unsigned long long location, unsigned int code, const unsigned short* message,
                        const std::string& value) {
  Fdisk::FormatMessage format(message);
  format << value;
  return Common::Error(location, code, format.Text().c_str());
}

Common::Error Formatted(unsigned long long location, unsigned int code, const unsigned short* message,
                        unsigned long long value) {
  Fdisk::FormatMessage format(message);
  format << value;
  return Common::Error(location, code, format.Text().c_str());
}

}  // namespace UnixError

namespace unix_errors_cpp { namespace {

std::basic_string_view<unsigned short> View(const unsigned short* message) {
  std::size_t n = 0;
  while (message && message[n]) ++n;
  return {message, n};
}

} }  // namespace unix_errors_cpp

Common::Error ErrorImplOpNumber(unsigned long long location, unsigned int code, const unsigned short* message,
                                unsigned long long token1) {
  Common::ErrorFieldValue field;
  field.name = "token1";
  field.type = Common::ErrorFieldType::Number;
  field.number = token1;
  return Common::MakeFieldError(location, code, unix_errors_cpp::View(message), "token1,$module", &field, 1);
}

Common::Error ErrorImplOpString(unsigned long long location, unsigned int code, const unsigned short* message,
                                const std::string& token1) {
  Common::ErrorFieldValue field;
  field.name = "token1";
  field.type = Common::ErrorFieldType::Narrow;
  field.narrow = token1;
  return Common::MakeFieldError(location, code, unix_errors_cpp::View(message), "token1,$module", &field, 1);
}

Common::Error ErrorImplMajorMinor(unsigned long long location, unsigned int code, const unsigned short* message,
                                  unsigned int major, unsigned int minor) {
  Common::ErrorFieldValue fields[2];
  fields[0].name = "token1";
  fields[0].number = major;
  fields[1].name = "token2";
  fields[1].number = minor;
  return Common::MakeFieldError(location, code, unix_errors_cpp::View(message), "token1,token2,$module", fields, 2);
}
