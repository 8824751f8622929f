#pragma once

// The partial bases every model implementation derives from: they answer
// the searches that the other operations of the same object can answer by
// walking its iterators, and give fixed answers to the optional queries, so
// an implementation writes only what it supports (and overrides a search it
// can answer faster). They hold no data.
//
// Also the binary identifiers: identifiers over an opaque byte string,
// equal only to a binary identifier of the same bytes.

#include <vector>

#include "products/kiv/kiv_da/kiv_da.h"

namespace kiv {

class computers_workspace_base : public computers_workspace {
 public:
  // The first computer of GetIterator whose IsLocal is true.
  std::unique_ptr<computer_info> GetLocalComputer() const override;
  void PushState() override {}
  void PopState() override {}
  void SetTmpMode() override {}
  bool IsUseBareMetal() const override { return false; }
};

class computer_info_base : public computer_info {
 public:
  bool IsOffline() const override { return false; }
  // Letters compare without regard to case, over every disk (no point in
  // time restriction).
  std::unique_ptr<partition_info> GetPartitionByLetter(char letter, letter_order order) const override;
  std::unique_ptr<partition_info> GetPartitionByAssignedLetter(char letter) const override;
  // These four walk the disks of a ComputerInfoHelper over this computer and
  // the point in time.
  std::unique_ptr<partition_info> GetPartitionByGuid(const GUID& guid, const pit_identifier* pit) const override;
  std::unique_ptr<disk_info> GetDiskByGuid(const GUID& guid, const pit_identifier* pit) const override;
  std::unique_ptr<disk_info> GetDiskByBiosNumber(unsigned int number, const pit_identifier* pit) const override;
  std::unique_ptr<disk_info> GetDiskByNtSerial(unsigned int serial, const pit_identifier* pit) const override;
};

class disk_info_base : public disk_info {
 public:
  std::unique_ptr<partition_info> GetPartitionByBegin(unsigned long long sector) const override;
  // The partition with GetBegin() <= sector < GetBegin() + GetSize().
  std::unique_ptr<partition_info> GetPartitionBySector(unsigned long long sector) const override;
  std::unique_ptr<partition_info> GetPartitionByNumber(number_order order, unsigned int number) const override;
  unsigned char GetPartitionSchemeType() const override { return 0; }
  unsigned int GetInterface() const override { return 0; }
  unsigned int GetHost() const override { return 0; }
  unsigned int GetBus() const override { return 0; }
  unsigned int GetTarget() const override { return 0; }
};

class partition_info_base : public partition_info {
 public:
  // From GetFsType and the FAT geometry: reserved sectors, the FATs and,
  // on FAT16, the root directory.
  unsigned long long GetFsStartSector() const override;
  volume_location_list GetLocations() const override { return {}; }
  bool IsPrimary() const override { return false; }
  bool IsActive() const override { return false; }
  unsigned int GetIndex() const override { return 0; }
  Common::Error SetLabel(const wstring&) override { return Common::Error(); }
};

class volume_location_base : public volume_location {};

// The typed comparisons answer false here; a concrete identifier overrides
// the one of its own family.
class computer_identifier_base : public computer_identifier {};
class disk_identifier_base : public disk_identifier {};
class partition_identifier_base : public partition_identifier {};
class pit_identifier_base : public pit_identifier {};

class bin_computer_identifier : public computer_identifier_base {
 public:
  bin_computer_identifier(const void* bytes, unsigned int size);
  std::unique_ptr<computer_identifier> Clone() const override;
  bool IsEqu(const computer_identifier* other) const override;
  bool IsEquBin(const bin_computer_identifier* other) const override;
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

class bin_disk_identifier : public disk_identifier_base {
 public:
  bin_disk_identifier(const void* bytes, unsigned int size);
  std::unique_ptr<disk_identifier> Clone() const override;
  bool IsEqu(const disk_identifier* other) const override;
  bool IsEquBin(const bin_disk_identifier* other) const override;
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

class bin_partition_identifier : public partition_identifier_base {
 public:
  bin_partition_identifier(const void* bytes, unsigned int size);
  std::unique_ptr<partition_identifier> Clone() const override;
  bool IsEqu(const partition_identifier* other) const override;
  bool IsEquBin(const bin_partition_identifier* other) const override;
  const std::vector<unsigned char>& Bytes() const { return m_bytes; }

 private:
  std::vector<unsigned char> m_bytes;
};

}  // namespace kiv
