#include "common/at_unload.h"

#include <cxxabi.h>

// The handle the C library knows this object by, made by the linker.
extern "C" void* __dso_handle __attribute__((visibility("hidden")));

namespace at_unload_cpp { namespace {

void Call(void* function) { reinterpret_cast<void (*)()>(function)(); }

} }  // namespace at_unload_cpp

bool Common::AtUnload(void (*function)()) {
  return abi::__cxa_atexit(&at_unload_cpp::Call, reinterpret_cast<void*>(function), &__dso_handle) == 0;
}
