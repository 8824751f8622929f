#include "common/pipeline/write_memory.h"

#include "common/thread.h"

namespace Common {

std::uint32_t CalculateMaxMemory(unsigned long long totalPhysical) {
  const unsigned long long share = totalPhysical / 20;
  if (share > kMaxMemoryLimit) return kMaxMemoryLimit;
  if (share >= kMinMemoryLimit) return static_cast<std::uint32_t>(share);
  return kMinMemoryLimit;
}

std::uint32_t CalculateMaxMemory() {
  MemoryInfo info;
  GetMemoryInfo(info);
  return CalculateMaxMemory(info.totalPhysical);
}

}  // namespace Common
