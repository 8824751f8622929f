#include "processor/backup/backup_place.h"

#include "processor/diskadm/engine.h"

namespace DaProcessor {

bool BackupPlace::MakeCurrent() const {
  DaSet(prop_id, m_id);
  return true;
}

int BackupPlace::Compare(Processor::Interface* other) const {
  if (!other) return 0;
  const Processor::AutoRef<BackupPlace> place(other->_QueryInterface(InterfaceId));
  return place && place->m_id == m_id ? kEqual : 0;
}

Processor::AutoRef<Processor::BrowserItem> BackupPlace::Clone() const {
  return Processor::AutoRef<Processor::BrowserItem>(new BackupPlace(m_id));
}

Processor::AutoRef<BackupPlace> GetBackupPlace(const ComputerIdentifier*) { return nullptr; }

}  // namespace DaProcessor
