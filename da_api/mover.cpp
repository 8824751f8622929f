#include "da_api/mover.h"

#include "da_api/da_callbacks.h"

namespace {

DaMoverFactory& Factory() {
  static DaMoverFactory factory;
  return factory;
}

}  // namespace

DaMoverFactory SetDaMoverFactory(const DaMoverFactory& factory) {
  const DaMoverFactory previous = Factory();
  Factory() = factory;
  return previous;
}

parter_operation::MergeMover* DaCreateMerge() {
  return Factory().CreateMerge ? Factory().CreateMerge(DaGetResizerCallBack()) : nullptr;
}

parter_operation::SplitMover* DaCreateSplit() {
  return Factory().CreateSplit ? Factory().CreateSplit(DaGetResizerCallBack()) : nullptr;
}
