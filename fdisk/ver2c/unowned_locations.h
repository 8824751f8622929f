#pragma once

// Locations that belong to no partition-table driver, the recognition of
// flagged schemes from sector 0, and the placeholder of a missing disk.

#include <memory>
#include <vector>

#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/portion.h"

namespace Fdisk {

// Scheme codes of sector 0.
namespace SchemeCode {
constexpr unsigned int kNone = 0;
constexpr unsigned int kDynamic = 1;  // type 0x42
constexpr unsigned int kType44 = 2;
constexpr unsigned int kType54 = 3;
constexpr unsigned int kType55 = 4;
constexpr unsigned int kGpt = 5;    // type 0xEE
constexpr unsigned int kApple = 6;  // "ER" driver descriptor
}  // namespace SchemeCode

// Reads sector 0 and answers its scheme code. A failing read, or a sector
// size that cannot be used, is thrown.
unsigned int Recognize(SimpleDisk* disk);

class RawLocation : public PSPortion::Location {
 public:
  // Recognises the disk's scheme; a failure to read it fails construction.
  RawLocation(unsigned int diskId, SimpleDisk* disk);

  void Accept(LocationVisitor* visitor) override { visitor->ProcessRaw(this); }
  std::unique_ptr<PSPortion::Location> Clone() const override;
  SimpleDisk* GetSimpleDisk() const override { return m_disk; }

  unsigned int GetDiskId() const { return m_diskId; }
  unsigned int GetPStype() const { return m_scheme; }
  unsigned long long GetSize() const { return m_disk->GetMaxAbsSector() + 1; }

 private:
  RawLocation(const RawLocation&) = default;

  unsigned int m_diskId;
  SimpleDisk* m_disk;  // borrowed
  unsigned int m_scheme;
};

class SFLocation : public PSPortion::Location {
 public:
  SFLocation(unsigned int diskId, SimpleDisk* disk) : m_diskId(diskId), m_disk(disk) {}

  void Accept(LocationVisitor* visitor) override { visitor->ProcessSF(this); }
  std::unique_ptr<PSPortion::Location> Clone() const override {
    return std::make_unique<SFLocation>(m_diskId, m_disk);
  }
  SimpleDisk* GetSimpleDisk() const override { return m_disk; }
  unsigned int GetDiskId() const { return m_diskId; }

 private:
  unsigned int m_diskId;
  SimpleDisk* m_disk;  // borrowed
};

class UnsupportedLocation : public PSPortion::Location {
 public:
  struct Chip {
    unsigned int diskId = 0;
    unsigned long long first = 0;
    unsigned long long second = 0;
  };

  UnsupportedLocation(unsigned int type, const std::vector<Chip>& chips) : m_type(type), m_chips(chips) {}

  void Accept(LocationVisitor* visitor) override { visitor->ProcessUnsupported(this); }
  std::unique_ptr<PSPortion::Location> Clone() const override {
    return std::make_unique<UnsupportedLocation>(m_type, m_chips);
  }
  SimpleDisk* GetSimpleDisk() const override { return nullptr; }
  unsigned int GetType() const { return m_type; }
  const std::vector<Chip>& GetChipList() const { return m_chips; }

 private:
  unsigned int m_type;
  std::vector<Chip> m_chips;
};

// Extracts disk id and size from a raw location; leaves every field alone
// for other kinds.
class GetRawLocationVisitor : public LocationVisitor {
 public:
  void ProcessRaw(RawLocation* location) override {
    size = location->GetSize();
    diskId = location->GetDiskId();
    found = true;
  }

  unsigned long long size = 0;
  unsigned int diskId = 0;
  bool found = false;
};

// Placeholder for an expected member disk that is not present: its sector
// interface is off-line and reports sector size 0.
class DiskMissing : public Disk {
 public:
  DiskMissing();

  void Accept(DiskVisitor* visitor) override { visitor->ProcessMissing(this); }
  SimpleDisk* GetSimpleDisk() const override { return m_disk.get(); }
  [[nodiscard]] Common::Error Lock() override { return Common::Error(); }
  [[nodiscard]] Common::Error Unlock() override { return Common::Error(); }

 private:
  std::unique_ptr<SimpleDiskRestricted> m_disk;
};

}  // namespace Fdisk
