#pragma once

// The disk of an emulated computer: a classic plain disk whose sectors come
// from the sector device that the host's reader hands out for it, and whose
// identity, BIOS number, interface and model come from the reader's
// description of the disk.

#include <memory>
#include <string>

#include "common/error.h"
#include "fdisk/plain_disk.h"

class emulated_computer;

class emulated_disk : public plain_disk {
 public:
  // Sets the disk up for the computer's disk index; ok tells whether it
  // was. Failures are kept as the computer's last error, never thrown. A
  // disk that was not set up stays removed and has no device.
  emulated_disk(emulated_computer* computer, unsigned int index, bool& ok);
  ~emulated_disk() override;

  unsigned int GetIndex() const override;
  // Reads and writes need a buffer; everything else goes to the device as
  // asked.
  Common::Error OpInt(Fdisk::DiskOp op, unsigned long long sector, void* buffer,
                      unsigned long long count) override;
  bool IsRemoved() const override;
  Common::Error Disable() override;
  // The disk's string id as the host gave it.
  const char* GetEmulatedId() const override;
  bool FixMaxAbsSector(unsigned long long sector) override;
  Common::Error Deploy(Fdisk::PS::Type type, DiskGroupParameters* params) override;

  // The computer marks a disk removed when a refresh no longer finds it.
  void SetAsRemoved();
  // The reader's id of the disk; all ones when the computer had none.
  unsigned long long GetEmulatedDiskId() const;
  // The sector device, null until it was obtained.
  Fdisk::SimpleDisk* GetDevice() const;

 private:
  struct Record {
    unsigned long long diskId = ~0ull;
    unsigned int index = 0;
    unsigned char removed = 1;
    std::unique_ptr<Fdisk::SimpleDisk> device;
    std::string emulatedId;
  };

  void SetUp(emulated_computer* computer, bool& ok);

  std::unique_ptr<Record> m_record;
};

// The emulated disk behind a classic disk, or null.
emulated_disk* AsEmulatedDisk(stddisk* disk);
const emulated_disk* AsEmulatedDisk(const stddisk* disk);
