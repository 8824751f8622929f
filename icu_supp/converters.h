#pragma once

// The shared code-page converters with ICU's converter API, for code that
// converts with ICU itself. The holder lives in common/ (common's own OEM
// conversions use it); this header adds ICU's declarations. Every
// GetDefault*Converter() call returns a clone the caller owns: never share
// one converter between threads.

#include <unicode/ucnv.h>

#include "common/icu_converters.h"
