#pragma once

// The process-wide code-page converters: the OEM (DOS) code page and the
// host's default ("Linux") code page.
//
// An ICU converter carries conversion state and must never be used by two
// threads at once. The shared converters are therefore never handed out:
// every caller gets its own clone, which it owns (ConverterPtr closes it).
// A clone starts like a freshly opened converter (substituting callbacks).
//
// ICU's headers stay out of here; include "icu_supp/converters.h" for the
// ICU API together with these declarations.

#include <memory>
#include <string>

struct UConverter;

namespace Common {

struct UConverterCloser {
  void operator()(UConverter* converter) const noexcept;
};
using ConverterPtr = std::unique_ptr<UConverter, UConverterCloser>;

// The OEM code page used when neither a configured code page nor the message
// table's TEXT_DEFAULT_DOS_CODE_PAGE names one that opens.
constexpr const char* kFallbackDosCodePage = "ibm-437";

// Opens the OEM converter the way the shared one is opened: `configured`
// first, then `tableName`, then kFallbackDosCodePage; an empty or null name,
// or one ICU cannot open, is skipped. `chosen` (optional) receives the name
// that opened. Null only when even the fallback cannot be opened.
ConverterPtr OpenDosConverter(const char* configured, const unsigned short* tableName,
                              std::string* chosen);

// Name of the code page the shared OEM converter was opened with; empty when
// none could be opened.
std::string GetDefaultDosCodePageName();

}  // namespace Common

// A new clone of the shared OEM converter, owned by the caller; null when no
// OEM converter could be opened or cloned.
Common::ConverterPtr GetDefaultDosConverter();
// A new clone of ICU's default converter (the host's code page), owned by the
// caller; null on failure.
Common::ConverterPtr GetDefaultLinuxConverter();
