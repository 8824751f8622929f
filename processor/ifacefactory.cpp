#include "processor/ifacefactory.h"

#include <atomic>

namespace Processor {

namespace ifacefactory_cpp { namespace {
std::atomic<IfaceFactory*> g_ifaceFactory{nullptr};
} }  // namespace ifacefactory_cpp

IfaceFactory* IfaceFactory::GetInstance() noexcept {
  return ifacefactory_cpp::g_ifaceFactory.load(std::memory_order_acquire);
}

IfaceFactory* IfaceFactory::Install(IfaceFactory* factory) noexcept {
  return ifacefactory_cpp::g_ifaceFactory.exchange(factory, std::memory_order_acq_rel);
}

}  // namespace Processor
