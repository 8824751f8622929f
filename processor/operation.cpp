#include "processor/operation.h"

#include "processor/string.h"

namespace Processor {

int Operation::GetShortOperationName(String& text) const { return text.length(); }

int Operation::GetSummaryText(String& text) const { return text.length(); }

}  // namespace Processor
