#pragma once

// The library's own locale: the one named by TEXT_SYSTEM_LOCALE.
//
// Every formatter, calendar and break iterator of the library is made with
// it explicitly. ICU's process-wide default locale is left alone: the
// library runs inside the host's process, and neither may the host's
// environment change our dates and numbers nor we change the host's.

#include <unicode/locid.h>

namespace Processor {

const icu::Locale& GetSystemLocale();

}  // namespace Processor
