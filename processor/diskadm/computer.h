#pragma once

// A computer of the engine (the local machine, an emulated computer, an
// archive opened as a computer) and one point in time of an archive
// computer, as browsable objects. Making either current leaves no disk or
// holder current, so a walk of disks starts at the computer's first.

#include "processor/diskadm/holder.h"

namespace DaProcessor {

class Computer : public virtual Holder {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Computer", 0xa1278464, Holder);

  // The engine's computer handle.
  virtual unsigned int GetId() const = 0;

 protected:
  ~Computer() override = default;
};

class Archive : public virtual Computer {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Archive", 0xa8a0c064, Computer);

  // The point in time as the engine numbers it (archive_pit_cur).
  virtual unsigned int GetPit() const = 0;

 protected:
  ~Archive() override = default;
};

class ComputerImpl : public HolderImpl, public virtual Computer {
 public:
  explicit ComputerImpl(int computerId) : m_computerId(computerId) {}

  // False when the engine refuses the computer (it does not read back).
  bool MakeCurrent() const override;
  bool IsCurrent() const override;
  // 1 for any computer object of the same computer, an archive's point in
  // time included; 0 otherwise.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  bool IsFolder() const override { return true; }
  ItemTypes::type_t GetItemType() const override { return ItemTypes::kComputer; }
  unsigned int GetId() const override { return static_cast<unsigned int>(m_computerId); }

  // 0 the native name, 1, 6 and 7 "My Computer", 5 the computer's type;
  // other kinds leave the text as it was.
  bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const override;
  int _GetIconId(int) const override { return 0; }
  int _GetOverlayCount() const override { return 0; }
  int _GetColorId() const override { return 3; }

  Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id) override;

 protected:
  Processor::InterfaceResult _QueryPlain(unsigned long id) const override;
  // Selects the computer; false when it does not read back.
  bool SelectComputer() const;

 private:
  int m_computerId;
};

class ArchiveImpl : public ComputerImpl, public virtual Archive {
 public:
  ArchiveImpl(int computerId, int pit) : ComputerImpl(computerId), m_pit(pit) {}

  // Selects the computer and the point in time; false when either does not
  // read back.
  bool MakeCurrent() const override;
  // 1 only for the same computer and point in time.
  int Compare(Processor::Interface* other) const override;
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  unsigned int GetPit() const override { return static_cast<unsigned int>(m_pit); }

  Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id) override;

 protected:
  Processor::InterfaceResult _QueryPlain(unsigned long id) const override;

 private:
  int m_pit;
};

}  // namespace DaProcessor
