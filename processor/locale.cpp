#include "processor/locale.h"

#include "common/text_table.h"

namespace Processor {

const icu::Locale& GetSystemLocale() {
  static const icu::Locale locale(TEXT_SYSTEM_LOCALE);
  return locale;
}

}  // namespace Processor
