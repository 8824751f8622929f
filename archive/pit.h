#pragma once

// A point in time of an opened archive: its header manager, owned, and the
// depository it belongs to.

#include <list>
#include <memory>

#include "archive/header_manager.h"
#include "archive/title.h"

namespace Archive {

class Depository;

class PitImpl {
 public:
  PitImpl(std::unique_ptr<Header::Manager> header, Depository* depository);
  virtual ~PitImpl();
  PitImpl(const PitImpl&) = delete;
  PitImpl& operator=(const PitImpl&) = delete;

  Header::Manager* GetHeader() { return m_header.get(); }
  const Header::Manager* GetHeader() const { return m_header.get(); }
  Depository* GetDepository() const { return m_depository; }
  unsigned int GetNumber() const { return m_header->GetNumber(); }
  Header::Title::Guid GetID() const { return m_header->GetTitle()->GetID(); }

 private:
  std::unique_ptr<Header::Manager> m_header;
  Depository* m_depository;
};

// The identifier of the point in time that `number` of `type` depends on,
// looked up in `pits` (ascending by number); all zero when there is none.
Header::Title::Guid GetParentPitID(unsigned int number, IncrementType type, const std::list<PitImpl*>* pits);

}  // namespace Archive
