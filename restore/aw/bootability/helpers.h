#pragma once

// The small helpers every Linux fix-up after a restore shares: the message
// formatter family through which they all report, the GRUB device text of a
// partition, a fresh file-system label, the all-zero UUID test, the kernel
// version comparison and the narrow string split.
//
// Errors of this layer are of module 29; trace events go out with module 29
// and code 0 (level 1 debug, 2 information, 3 warning).

#include <string>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "common/trace.h"
#include "fdisk/ver2c/format_message.h"

namespace RestoreAnywhere {

constexpr unsigned int kModule = 29;
constexpr unsigned int Code(unsigned int number) { return Common::CreateMessageCode(kModule, number); }

// The partition's place as GRUB names it.
struct PartitionLocation {
  unsigned int disk = 0;       // BIOS number - 0x80
  unsigned int partition = 0;  // counted from 0
  bool flag = false;           // the disk's number was given out by the mapper
  // "(hd<disk>,<partition>)"; the flag is not shown.
  std::string ToString() const;
};

namespace Detail {

// One argument as UTF-16 text: integers in decimal, narrow text widened byte
// for byte (no decoding), UTF-16 text as it is.
inline Common::WString ArgumentText(int value) { return Common::Utf8ToWString(std::to_string(value)); }
inline Common::WString ArgumentText(unsigned int value) { return Common::Utf8ToWString(std::to_string(value)); }
Common::WString ArgumentText(const std::string& value);
Common::WString ArgumentText(const char* value);
inline Common::WString ArgumentText(const Common::WString& value) { return value; }
Common::WString ArgumentText(const unsigned short* value);

}  // namespace Detail

// The template with placeholder i ("{i}", or a sub-format "{i,choice,...}")
// replaced by argument i. An argument without a placeholder is ignored.
template <class... Args>
Common::WString DoFormat(const Common::WString& templateText, const Args&... args) {
  static_assert(sizeof...(Args) >= 1 && sizeof...(Args) <= 5, "one to five arguments");
  Fdisk::FormatMessage message(templateText.c_str());
  (message << ... << Detail::ArgumentText(args));
  return message.Text();
}

template <class... Args>
Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const Args&... args) {
  return Common::Error(location, code, DoFormat(templateText, args...).c_str());
}

struct DebugMessage {
  // A level 1 event of module 29, code 0. The narrow template is widened
  // byte for byte.
  template <class... Args>
  static void Log(const char* templateText, const Args&... args) {
    Common::WString text = DoFormat(Detail::ArgumentText(templateText), args...);
    Common::Event(Common::kEventDebug, kModule, 0, text.c_str());
  }
};

// The first 15 characters of a fresh random GUID's upper-case text
// ("XXXXXXXX-XXXX-X"), or empty when no GUID could be made.
Common::WString GenerateLabelForPartition();

// True when the text, without its "-", holds only "0" (also when empty).
bool IsZeroUUID(const std::string& uuid);

// True when version `a` (a kernel release such as 2.6.18-8.el5) is equal to
// or later than `b` (three plain numbers such as 2.6.18). Unreadable text
// gives false.
bool CompareKernelVersion(const std::string& a, const std::string& b);

// Every `from` of `text` replaced by `to` (from must not be empty).
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to);

}  // namespace RestoreAnywhere

namespace Common {

// Appends to `out` the pieces of `text` between the occurrences of `c`;
// n delimiters give n + 1 pieces, empty ones kept.
void Split(const std::string& text, char c, std::vector<std::string>& out);

}  // namespace Common
