#include "archive/pit.h"

namespace Archive {

PitImpl::PitImpl(std::unique_ptr<Header::Manager> header, Depository* depository)
    : m_header(std::move(header)), m_depository(depository) {}

PitImpl::~PitImpl() = default;

Header::Title::Guid GetParentPitID(unsigned int number, IncrementType type, const std::list<PitImpl*>* pits) {
  if (!pits) return {};
  unsigned int parent = 0;
  if (type == kIncremental) {
    if (number == 0) return {};
    parent = number - 1;
  } else if (type == kDifferential) {
    parent = 0;
  } else {
    return {};
  }
  for (const PitImpl* pit : *pits) {
    if (!pit) continue;
    if (pit->GetNumber() == parent) return pit->GetID();
    if (pit->GetNumber() > parent) break;
  }
  return {};
}

}  // namespace Archive
