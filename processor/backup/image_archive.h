#pragma once

// The image archive an archive operation writes or reads: a file archive
// (type 0) or a sector image (type 1), opened by the operation that is its
// own archive. This is the part the operation cycle needs: construction for
// a computer, closing, the type, where the archive lies, and the archive
// computer the engine works on. Selecting, opening and the storage kinds
// come with the archive's opening; until then an archive is never open and
// every location test answers false.

#include <memory>

#include "backup/deviceid.h"
#include "da_api/da_property.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/engine.h"
#include "processor/interface.h"
#include "processor/string.h"

struct ComputerIdentifier;

namespace Places {
class Place;
}

namespace DaProcessor {

class ImageArchive : public virtual Processor::Interface {
 public:
  static constexpr unsigned int kFileArchive = 0;
  static constexpr unsigned int kSectorImage = 1;
  static constexpr unsigned int kNotOpened = 2;

  // The identifier names the computer the archive belongs to; it is passed
  // through untouched and may be null. A class that derives from an archive
  // operation constructs this virtual base itself.
  explicit ImageArchive(ComputerIdentifier* computer = nullptr) : m_computerIdentifier(computer) {}

  virtual void Close() {
    m_type = kNotOpened;
    m_computer = 0;
  }
  // kFileArchive or kSectorImage once opened, kNotOpened before.
  virtual unsigned int GetArchiveType() const { return m_type; }

  virtual bool IsArchiveOnUnknownDrive() const { return false; }
  virtual bool IsArchiveOnFixedDrive() const { return false; }
  virtual bool IsArchiveOnRemovable() const { return false; }
  virtual bool IsArchiveOnNetwork() const { return false; }
  virtual bool IsArchiveOnFtp() const { return false; }
  virtual bool IsArchiveOnDevice() const { return false; }
  virtual bool IsArchiveOnTape() const { return false; }
  virtual bool IsArchiveOnCDRecorder() const { return false; }
  virtual bool IsArchiveOnHidden() const { return false; }
  virtual bool GetArchivePath(Processor::String&) const { return false; }
  virtual bool GetArchiveFileName(Processor::String&) const { return false; }
  // Copies the record of the device that holds the archive; false when the
  // archive lies on none.
  virtual bool GetArchiveDeviceInfo(RecorderInfo*) const { return false; }
  virtual std::shared_ptr<Places::Place> GetArchivePlace() const { return nullptr; }

  // Makes sure the archive's engine computer is an archive computer again
  // (a commit may have replaced the selection); the caller's selection is
  // kept.
  void _ValidateArchiveComputer() {
    if (m_computer == 0) return;
    CurrentSection section;
    DaSet(prop_computer, m_computer);
    if (DaGet(prop_computer_archive) != 0) return;
    if (const unsigned long long reopened = _SelectArchiveComputer()) m_computer = reopened;
  }

  // With the flag set, the operation's end leaves the archive open.
  void SetKeepArchiveOpen(bool keep) { m_keepOpen = keep; }
  bool GetKeepArchiveOpen() const { return m_keepOpen; }

  ComputerIdentifier* GetComputerIdentifier() const { return m_computerIdentifier; }
  // The engine's handle of the archive computer; 0 when there is none.
  unsigned long long GetArchiveComputer() const { return m_computer; }

 protected:
  ~ImageArchive() override = default;

  // For the code that opens the archive.
  void _SetArchiveType(unsigned int type) { m_type = type; }
  void _SetArchiveComputer(unsigned long long handle) { m_computer = handle; }
  // Selects the archive computer anew and answers its handle (0: none).
  virtual unsigned long long _SelectArchiveComputer() { return 0; }

 private:
  ComputerIdentifier* m_computerIdentifier;
  unsigned int m_type = kNotOpened;
  unsigned long long m_computer = 0;
  bool m_keepOpen = false;
};

}  // namespace DaProcessor
