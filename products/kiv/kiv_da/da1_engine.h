#pragma once

// The property calls of the da1_ family (internal to products/kiv/kiv_da).

#include "da_api/da_interface.h"
#include "da_api/da_property.h"

namespace kiv {
namespace da1_engine {

inline unsigned long long Get(da_property property) { return DaGetProperty(property); }
inline void Set(da_property property, unsigned long long value) { (void)DaSetProperty(property, value); }
inline void Set(da_property property, da_property value) {
  (void)DaSetProperty(property, static_cast<unsigned long long>(value));
}

}  // namespace da1_engine
}  // namespace kiv
