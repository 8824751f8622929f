#pragma once

// A backup place: the Safenook partition of a computer, named by the
// disk-administration id of its partition. This is the part the archive
// kinds need (making the partition current, its mounted directory, copies);
// the place browser, the mounting and the protection entries come with the
// Safenook. Until then no place is ever found (GetBackupPlace answers none)
// and a place has no directory.

#include "file/file.h"
#include "processor/browser.h"
#include "processor/refs.h"

struct ComputerIdentifier;

namespace DaProcessor {

class BackupPlace : public Processor::BrowserItem {
 public:
  PROCESSOR_INTERFACE("DaProcessor::BackupPlace", 0x9D248210, Processor::BrowserItem);

  explicit BackupPlace(unsigned int id) : m_id(id) {}

  unsigned int GetPartitionId() const { return m_id; }
  // Makes the place's partition the engine's current object; true.
  bool MakeCurrent() const;
  // The place's mounted directory, kept by the place; null when it cannot
  // be mounted.
  virtual rio_dir* GetRIODir() const { return nullptr; }

  // Places compare by their partition.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;

  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<BackupPlace>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<BackupPlace>(this, id);
  }

 protected:
  ~BackupPlace() override = default;

 private:
  unsigned int m_id;
};

// The first backup place of the computer (null: the local one); none when
// it has none.
Processor::AutoRef<BackupPlace> GetBackupPlace(const ComputerIdentifier* computer);

}  // namespace DaProcessor
