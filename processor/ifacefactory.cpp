#include "processor/ifacefactory.h"

#include <atomic>

namespace Processor {

namespace {
std::atomic<IfaceFactory*> g_ifaceFactory{nullptr};
}  // namespace

IfaceFactory* IfaceFactory::GetInstance() noexcept {
  return g_ifaceFactory.load(std::memory_order_acquire);
}

IfaceFactory* IfaceFactory::Install(IfaceFactory* factory) noexcept {
  return g_ifaceFactory.exchange(factory, std::memory_order_acq_rel);
}

}  // namespace Processor
