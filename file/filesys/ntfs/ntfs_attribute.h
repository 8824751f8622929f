#pragma once

// ntfs::Attribute: the one way to an attribute's value, whether it sits in
// the FILE record (ntfs::ResAttribute) or in clusters. Attribute::Create
// picks the class from the attribute record's flags alone.
//
// Non-resident values are not read yet: plain ones open as
// ntfs::NonresAttribute, compressed or sparse ones as
// ntfs::CompressedAttribute, encrypted ones as ntfs::EncryptedAttribute,
// all of which know their size and runs but refuse their data, so that the
// records that hold them still open and list.

#include <cstdint>
#include <map>
#include <memory>

#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_runlist.h"
#include "resizer/ntfs/ntfs_format.h"

namespace ntfs {

class NTFSDriver;
struct AttrDefinition;

// File offset -> length in bytes of a range that holds data.
using AllocationMap = std::map<std::uint64_t, std::uint64_t>;

class Attribute {
 public:
  Attribute(NTFSDriver& driver, BaseFileRecord& record, const BaseFileRecord::private_func_t& functions,
            resizer::NTFSAttrHeader* header);
  Attribute(const Attribute&) = delete;
  Attribute& operator=(const Attribute&) = delete;

  // The object for one attribute record. An attribute with the encrypted
  // flag never reads as plain content, whatever else its flags say.
  static std::unique_ptr<Attribute> Create(NTFSDriver& driver, BaseFileRecord& record,
                                           const BaseFileRecord::private_func_t& functions,
                                           resizer::NTFSAttrHeader* header);

  // Positions and lengths in bytes.
  virtual std::uint64_t GetSector(std::uint64_t position) = 0;
  virtual std::uint64_t GetStartSector() = 0;
  virtual std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) = 0;
  virtual std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) = 0;
  // Whole sectors; a range passing the value's end ends with the sector
  // that holds the end, whole, as it lies on the disk.
  virtual std::uint64_t ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached);
  // A null source writes zeros.
  virtual std::uint64_t Write(std::uint64_t position, std::uint64_t length, const void* source) = 0;
  virtual std::uint64_t WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) = 0;
  virtual std::uint64_t SetSize(std::uint64_t size, bool makeRoom) = 0;
  virtual std::uint64_t Size() = 0;
  virtual std::uint64_t SizeOnDisk() = 0;
  // The whole value counts as data.
  virtual std::uint64_t GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map);
  virtual resizer::NTFSAttrHeader* Header() = 0;
  virtual void SetIndexed() = 0;
  virtual ~Attribute();
  // The attribute record moved or changed form.
  virtual void Update(resizer::NTFSAttrHeader* header) = 0;

  std::uint32_t SectorSize() const;
  std::uint32_t ClusterSize() const;

 protected:
  // Asks the record for a new length of this attribute's record until it
  // says yes. A no that left the record exactly as it was would be asked
  // forever: that ends the wait with 0x40004. `stop` ends it early (the
  // record converted this attribute meanwhile).
  bool ResizeRecord(std::uint32_t length, bool makeRoom);
  template <typename Stop>
  bool ResizeRecordUntilDone(std::uint32_t length, bool makeRoom, Stop stop);

  NTFSDriver& m_driver;
  BaseFileRecord& m_record;
  BaseFileRecord::private_func_t m_functions;
  resizer::NTFSAttrHeader* m_header;
};

// A value inside the FILE record. Once the value has left the record, the
// object forwards every operation to the attribute that took it over.
class ResAttribute : public Attribute {
 public:
  using Attribute::Attribute;
  ~ResAttribute() override;

  std::uint64_t GetSector(std::uint64_t position) override;
  std::uint64_t GetStartSector() override;
  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) override;
  std::uint64_t Write(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  std::uint64_t GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) override;
  resizer::NTFSAttrHeader* Header() override;
  void SetIndexed() override;
  void Update(resizer::NTFSAttrHeader* header) override;

  std::uint64_t IncreaseSize(std::uint64_t size, bool makeRoom);
  std::uint64_t DecreaseSize(std::uint64_t size);
  // The attribute that took the value over, or null while it is resident.
  Attribute* Converted() const { return m_converted.get(); }

 private:
  resizer::NTFSResidentAttr& Resident() const { return *reinterpret_cast<resizer::NTFSResidentAttr*>(m_header); }
  std::uint32_t ValueLength() const { return Resident().valueLength.Get(); }
  unsigned char* Value() const { return resizer::ResidentValue(*m_header); }
  const AttrDefinition& Definition() const;

  std::unique_ptr<Attribute> m_converted;
};

// A non-resident value whose data this engine cannot serve yet: its size,
// runs and start sector answer, its data reads raise the class's code.
class NonresAttribute : public Attribute {
 public:
  NonresAttribute(NTFSDriver& driver, BaseFileRecord& record, const BaseFileRecord::private_func_t& functions,
                  resizer::NTFSAttrHeader* header);

  std::uint64_t GetSector(std::uint64_t position) override;
  std::uint64_t GetStartSector() override;
  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) override;
  std::uint64_t Write(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  resizer::NTFSAttrHeader* Header() override { return m_header; }
  void SetIndexed() override {}
  void Update(resizer::NTFSAttrHeader* header) override;

  const RunList& Runs() const { return m_runs; }

 protected:
  // The code a data read raises, and a data write.
  virtual unsigned int ReadRefusal() const;
  virtual unsigned int WriteRefusal() const;
  [[noreturn]] void Refuse(unsigned int code) const;

 private:
  const resizer::NTFSNonresAttr& Nonres() const { return *reinterpret_cast<const resizer::NTFSNonresAttr*>(m_header); }
  void DecodeRuns();

  RunList m_runs;
};

// Compressed or sparse: data reads raise 0x4000E until the compressed
// reader lands; such data is never written.
class CompressedAttribute : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;
  std::uint64_t GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) override;

 protected:
  unsigned int WriteRefusal() const override;
};

// Encrypted (alone or with compression or sparseness): the clusters hold
// ciphertext, so plain reads raise 0x40014 and writes 0x40003.
class EncryptedAttribute : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;

 protected:
  unsigned int ReadRefusal() const override;
  unsigned int WriteRefusal() const override;
};

}  // namespace ntfs
