#include "da_api/mover.h"

#include "da_api/da_callbacks.h"

namespace mover_cpp { namespace {

DaMoverFactory& Factory() {
  static DaMoverFactory factory;
  return factory;
}

} }  // namespace mover_cpp

DaMoverFactory SetDaMoverFactory(const DaMoverFactory& factory) {
  const DaMoverFactory previous = mover_cpp::Factory();
  mover_cpp::Factory() = factory;
  return previous;
}

parter_operation::MergeMover* DaCreateMerge() {
  return mover_cpp::Factory().CreateMerge ? mover_cpp::Factory().CreateMerge(DaGetResizerCallBack()) : nullptr;
}

parter_operation::SplitMover* DaCreateSplit() {
  return mover_cpp::Factory().CreateSplit ? mover_cpp::Factory().CreateSplit(DaGetResizerCallBack()) : nullptr;
}
