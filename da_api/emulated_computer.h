#pragma once

// Emulated computers: classic computers whose disks a host hands in through
// an EmulatedComputerReader (the snapshot disks of a virtual machine being
// backed up, or its target disks during a restore). The computer maps the
// model's disk indexes to the reader's disk ids, opens each disk as an
// emulated_disk, keeps the letters of its volumes only as a bit set, and
// turns the reader's change notifications into a refresh of the model.

#include <map>
#include <memory>
#include <vector>

#include "common/error.h"
#include "fdisk/plain_computer.h"
#include "fdisk/vol_handler.h"

class EmulatedComputerReader;
class RefreshHandler;
class emulated_computer;

// A volume of an emulated computer: it reads through the disk it was
// created on.
class EmulatedVolHandler : public vol_handler {
 public:
  explicit EmulatedVolHandler(emulated_computer* computer);
  ~EmulatedVolHandler() override;

  da_computer* GetComputer() const override;
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override;
  Common::Error VolDelete() override;
  Common::Error VolGetFlags(unsigned int& flags) const override;
  Common::Error VolSetLetter(char letter, bool& changed) override;
  Common::Error VolUmount() override;
  Common::Error VolCreateInt(smart_op_disk* disk, unsigned long long begin, unsigned long long size,
                             char letter) override;

  smart_op_disk* GetVolumeDisk() const { return m_disk; }

 private:
  void TakeLetter(char letter);

  emulated_computer* m_computer;
  smart_op_disk* m_disk = nullptr;
};

class emulated_computer : public plain_computer {
 public:
  // Takes the reader (may be null).
  explicit emulated_computer(EmulatedComputerReader* reader);
  ~emulated_computer() override;

  // Unregisters the refresh handler, then destroys as a plain computer.
  void Destroy() override;

  vol_handler* CreateVolHandler() override;
  // Disks whose reader no longer describes them are marked removed; then
  // the platform's disk set is refreshed.
  bool PlatformRefresh(unsigned int flags) override;
  // The reader's UEFI answer sets or clears startup flag 0x40000.
  Common::Error RefreshStartupFlagsEx(unsigned int flags) override;
  Common::Error RefreshStartupFlags(unsigned int flags) override;
  bool RefreshVolumes() override;
  Common::Error SbGetDiskCnt(unsigned int& count) override;
  Common::Error SbOpenDisk(unsigned int index, stddisk*& disk) override;
  Common::Error SbGetFreeLetters(unsigned long& bitmap) override;
  // An emulated machine offers no UEFI boot entries: 0x100401.
  Common::Error GetUefiBootVariables(const holder& h, std::vector<BootEntryInformation>& entries) override;
  Common::Error SetUefiBootVariables(holder& h, const std::vector<BootEntryInformation>& entries) override;
  bool IsEmulated() const override { return true; }
  void StopNotifications() override {}

  EmulatedComputerReader* GetEmulatedComputerReader() const { return m_reader.get(); }
  // Null leaves the reader as it is; another reader replaces (and deletes)
  // the old one.
  void SetEmulatedComputerReader(EmulatedComputerReader* reader);
  // The reader's id of the disk index; all ones when the index is not mapped.
  unsigned long long GetDiskIdByIndex(unsigned int index) const;
  void RemoveIndex(unsigned int index);

  // What the reader's change notification does: the disks are marked
  // changed and the refresh callback is run or owed.
  void Refresh();
  bool RefreshEmulatedComputer(unsigned int flags);

  // The failure of the last startup-flag read (the reader's UEFI answer).
  const Common::Error& GetStartupError() const { return m_startupError; }

 private:
  class Handler;

  std::unique_ptr<EmulatedComputerReader> m_reader;
  std::map<unsigned int, unsigned long long> m_diskIds;
  std::unique_ptr<Handler> m_handler;
  bool m_registered = false;
  Common::Error m_startupError;

  friend emulated_computer* LoadEmulatedComputer(EmulatedComputerReader* reader, unsigned int flags,
                                                 Common::Error* error);
};

// Creates the computer over the reader (taking it) and loads its disks.
// Every disk the reader offers must open: when one does not, the computer
// is destroyed (with the reader) and null is returned, with the failure in
// `error`. A null reader gives an empty computer.
emulated_computer* LoadEmulatedComputer(EmulatedComputerReader* reader, unsigned int flags,
                                        Common::Error* error = nullptr);
bool IsComputerEmulated(const da_computer* computer);
// The emulated computer's reader, null for any other computer.
EmulatedComputerReader* GetEmulatedComputerReader(const da_computer* computer);
