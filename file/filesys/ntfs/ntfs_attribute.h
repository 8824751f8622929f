#pragma once

// ntfs::Attribute: the one way to an attribute's value, whether it sits in
// the FILE record (ntfs::ResAttribute) or in clusters. Attribute::Create
// picks the class from the attribute record's flags alone.
//
// Plain non-resident values open as ntfs::NonresAttribute, which reads
// and writes them; compressed or sparse ones as ntfs::CompressedAttribute
// (reads; writes into sparse values and a restore's compressed units) and
// encrypted ones as ntfs::EncryptedAttribute, which knows its size and
// runs but refuses its data, so that the records holding them still open
// and list.

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_runlist.h"
#include "common/fs_formats/ntfs_format.h"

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
  // The number of the MFT record the attribute lives in, for its damage.
  std::uint64_t RecordNumber() const;
  // The byte of the volume where that record starts.
  unsigned long long RecordByte() const;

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
  // 0 makes the value plain; a sparse value grows by a hole; any other
  // size 0x4000C.
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  std::uint64_t GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) override;
  resizer::NTFSAttrHeader* Header() override;
  void SetIndexed() override;
  void Update(resizer::NTFSAttrHeader* header) override;

  std::uint64_t IncreaseSize(std::uint64_t size, bool makeRoom);
  std::uint64_t DecreaseSize(std::uint64_t size);
  // Gives an empty value the non-resident form of a compressed or sparse
  // one with no clusters yet (`flags` the attribute flags, `unitExponent`
  // the compression unit), which then answers as Converted(). Null when
  // the value is not empty or the record made its room by moving the
  // value out as a plain one.
  Attribute* MakeShaped(std::uint16_t flags, unsigned char unitExponent);
  // The attribute that took the value over, or null while it is resident.
  Attribute* Converted() const { return m_converted.get(); }

 private:
  resizer::NTFSResidentAttr& Resident() const { return *reinterpret_cast<resizer::NTFSResidentAttr*>(m_header); }
  std::uint32_t ValueLength() const { return Resident().valueLength.Get(); }
  unsigned char* Value() const { return resizer::ResidentValue(*m_header); }
  const AttrDefinition& Definition() const;

  std::unique_ptr<Attribute> m_converted;
};

class EFSData;

// A resident value flagged encrypted: its bytes are ciphertext, as the
// clusters of its non-resident kind are, and are refused the same way. A
// plain read opens the file's $EFS stream once, checks it and ends in
// 0x40014 (0x4000D for a damaged or missing stream), every time; ReadSectors
// serves the stored bytes for the raw backup; writes raise 0x4000E. Once
// the value leaves the record, its non-resident kind answers.
class EncryptedResAttribute : public ResAttribute {
 public:
  EncryptedResAttribute(NTFSDriver& driver, BaseFileRecord& record, const BaseFileRecord::private_func_t& functions,
                        resizer::NTFSAttrHeader* header);
  ~EncryptedResAttribute() override;

  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) override;
  std::uint64_t Write(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) override;
  // The $EFS data once a plain read has opened it, else null.
  EFSData* Efs() const { return m_efs.get(); }

 private:
  std::unique_ptr<EFSData> m_efs;
  // Set while ReadSectors reads the stored bytes.
  bool m_raw = false;
};

// A value in clusters. One object per extent (attribute record with a VCN
// range); the extents of one value are chained, the first one (lowest VCN
// 0) holding the value's sizes. Holes read as zeros; a write into a hole
// raises 0x4000E before anything changes. Growing takes clusters from the
// volume bitmap and lengthens the run list in place, as far as the record
// lets the attribute record grow; more extents, and dropping extents, wait
// for extension records (0x4000E).
class NonresAttribute : public Attribute {
 public:
  // 0x4000D for damaged mapping pairs, and for a first extent whose sizes
  // are out of order (initialized <= data <= allocated must hold).
  NonresAttribute(NTFSDriver& driver, BaseFileRecord& record, const BaseFileRecord::private_func_t& functions,
                  resizer::NTFSAttrHeader* header);
  ~NonresAttribute() override;

  // Where the cluster writer starts: the position, the run holding it and
  // the end of the runs; `keep` when the value holds data past the write,
  // so a partly written last cluster is read first.
  struct write_destination_t {
    std::uint64_t position;
    const RunList::const_iterator& run;
    const RunList::const_iterator& end;
    bool keep;
  };
  // Writes through the block cache into the runs; a null source writes
  // zeros. The bytes written (fewer when the runs end first).
  static std::uint64_t Write(NTFSDriver& driver, const write_destination_t& destination, const void* source,
                             std::uint64_t length);

  std::uint64_t GetSector(std::uint64_t position) override;
  std::uint64_t GetStartSector() override;
  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) override;
  std::uint64_t Write(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) override;
  // 0 makes the value plain; a sparse value grows by a hole; any other
  // size 0x4000C.
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom) override;
  std::uint64_t Size() override;
  std::uint64_t SizeOnDisk() override;
  resizer::NTFSAttrHeader* Header() override { return m_header; }
  void SetIndexed() override {}
  void Update(resizer::NTFSAttrHeader* header) override;
  // The object of the next extent, or null.
  virtual NonresAttribute* GetNextAttribute();

  std::uint64_t InitedSize();
  std::uint64_t IncreaseSize(std::uint64_t size, bool makeRoom);
  std::uint64_t DecreaseSize(std::uint64_t size);
  // Takes clusters for `bytes` more from the volume and appends their runs
  // to the last extent; fewer (or none) on a full volume. Runs that need
  // an extent of their own raise 0x4000E (given back first) until
  // extension records land.
  void AddAllocation(std::uint64_t bytes, bool makeRoom);
  // Records runs that continue the value at its end (their VCNs start
  // where its last extent ends; holes among them): in the last extent as
  // far as its record lets it grow, the rest in further extents. Clusters
  // of runs not recorded when this throws go back to the volume. A
  // compressed or sparse value counts the allocated ones in its
  // compressed size.
  void RecordRuns(const RunList& added, bool makeRoom);
  // This extent's runs replaced by `runs` (the same VCNs), the record
  // grown for their pairs first; 0x40004 when it cannot grow, nothing
  // changed then.
  void ReplaceRuns(const RunList& runs);
  // Gives the clusters of the last `bytes` back. Dropping whole extents
  // raises 0x4000E before anything changes, until attribute placement.
  void RemoveAllocation(std::uint64_t bytes);
  // The non-resident form of a resident attribute record, its value
  // written into newly taken clusters (0x40004 when too few are free,
  // nothing kept then). The buffer is the record's length long.
  static std::unique_ptr<unsigned char[]> Convert(NTFSDriver& driver, const resizer::NTFSResidentAttr& resident);
  // Gives back the clusters of a non-resident form that was not used.
  static void FreeClusters(NTFSDriver& driver, const resizer::NTFSAttrHeader& form);
  const RunList& Runs() const { return m_runs; }
  NonresAttribute* Previous() const { return m_previous; }

 protected:
  // The code a data read raises, and a data write; 0 for none.
  virtual unsigned int ReadRefusal() const;
  virtual unsigned int WriteRefusal() const;
  [[noreturn]] void Refuse(unsigned int code) const;
  // The first extent's header; 0x4000D when its lowest VCN is not 0.
  resizer::NTFSNonresAttr& First();
  // The extent whose VCN range holds `vcn`, from this one on, or null.
  NonresAttribute* ExtentFor(std::uint64_t vcn);

 private:
  resizer::NTFSNonresAttr& Nonres() const { return *reinterpret_cast<resizer::NTFSNonresAttr*>(m_header); }
  void DecodeRuns();
  NonresAttribute& LastExtent();
  // The record length the runs need at this extent's mapping-pairs offset.
  std::uint32_t LengthFor(const RunList& runs) const;
  // One try of RecordRuns; false, with nothing recorded, when room-making
  // cut the last extent.
  bool RecordRunsOnce(const RunList& added, bool makeRoom);
  // 0x4000E when a cluster of [position, position + length) lies in a
  // hole, 0x4000D when no run covers one below the allocation.
  void CheckWritable(std::uint64_t position, std::uint64_t length);
  // Gap filling and growth before a write; the length that fits.
  std::uint64_t PrepareWrite(std::uint64_t position, std::uint64_t length, std::uint64_t& dataSize);
  void RaiseInitialized(std::uint64_t end);

  RunList m_runs;
  NonresAttribute* m_next = nullptr;
  NonresAttribute* m_previous = nullptr;
};

// Compressed or sparse, read unit by unit: a unit (2^n clusters, n from
// the first extent) whose first run is a hole reads as zeros, one of full
// data clusters as stored, and one of fewer data clusters followed by a
// hole is an LZNT1 stream, expanded. Only an attribute with compression
// method bits has such units; a sparse-only one reads its runs as stored
// and its holes as zeros, cluster by cluster, whatever its unit field says.
// A sparse-only value takes writes anywhere, its holes split around the
// clusters written; compressed data is written only as a restore writes
// it, growing at its end (AppendData, FinishAppend), any other write
// refused. Truncation to 0 makes the value plain, and from then on it is
// an ordinary non-resident value.
class CompressedAttribute : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;

  std::uint64_t GetSector(std::uint64_t position) override;
  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override;
  // Whole sectors only (0x40001), then as Read.
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override;
  // A sparse-only value takes writes anywhere: a hole the write reaches
  // is split, only its clusters under the write taken (zeroed, then
  // written), and a write past the end lengthens the value with a hole
  // first. 0x40004 when clusters or the record's room run out (what was
  // written before stays). A compressing value refuses (0x40003).
  std::uint64_t Write(std::uint64_t position, std::uint64_t length, const void* source) override;
  std::uint64_t WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) override;
  // 0 makes the value plain; a sparse value grows by a hole; any other
  // size 0x4000C.
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom) override;
  // The stored and compressed units, or for a sparse-only value its data
  // runs, clipped to the request.
  std::uint64_t GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) override;

  // Clusters per compression unit; 0 for a sparse-only or plain value.
  // 0x4000D for a compressed value whose unit is over 16 clusters or over
  // 64 KiB.
  std::uint32_t GetCompressedUnitSizeC();
  // The runs covering the unit at `vcn` (U clusters), the first one cut to
  // start at `vcn`; the data clusters of a compressed unit, or U or more
  // for a stored one. The answer means nothing when the first run is a
  // hole. 0x4000D when the runs end before the unit does.
  std::uint64_t BuildCompressionUnitRuns(std::vector<Run>& runs, std::uint64_t vcn, std::uint32_t unit);
  bool IsPlain() const { return m_plain; }

  // The first VCN past the value's runs.
  std::uint64_t EndVcn();
  // Adds data behind the runs: a hole up to `vcn` (which must not lie
  // below EndVcn()), then `length` bytes. A compressing value takes one
  // unit at a time (`vcn` at a unit's start, `length` at most a unit):
  // zeros become a hole, data that LZNT1 packs into fewer clusters is
  // stored so and the rest of the unit left out, other data stored whole.
  // A sparse-only value stores the bytes in whole clusters. 0x40004 when
  // the volume has too few free clusters (nothing is recorded then); a
  // value that has become plain, or a `vcn` below the runs' end, 0x4000E.
  // The sizes cover the runs until FinishAppend.
  void AppendData(std::uint64_t vcn, const unsigned char* data, std::uint64_t length, bool makeRoom);
  // Ends the value at `size` (not below the data): a hole up to it, whole
  // units for a compressing value, and the data, initialized and allocated
  // sizes set.
  void FinishAppend(std::uint64_t size, bool makeRoom);

 protected:
  unsigned int WriteRefusal() const override;

 private:
  bool Compressing() const;
  // The unit's data clusters, in VCN order, into `out`.
  void ReadUnitClusters(const std::vector<Run>& runs, std::uint64_t clusters, unsigned char* out);
  // Appends a hole of `clusters` to `runs`, from `vcn` on.
  static void AddHole(RunList::Runs& runs, std::uint64_t vcn, std::uint64_t clusters);
  // Gives clusters, zeroed, to every hole cluster of [first, last].
  void FillHoles(std::uint64_t first, std::uint64_t last);

  bool m_plain = false;
};

class EFSData;
struct CryptKey;

// Encrypted (alone or with compression or sparseness): the clusters hold
// ciphertext, which nothing here decrypts. ReadSectors serves the stored
// sectors as they are (holes as zeros) for the raw backup; a plain read
// opens the file's $EFS stream once, checks it and ends in 0x40014 (0x4000D
// for a damaged or missing stream), every time. Writes raise 0x4000E; the
// size may change as for a plain value.
class EncryptedAttribute : public NonresAttribute {
 public:
  EncryptedAttribute(NTFSDriver& driver, BaseFileRecord& record, const BaseFileRecord::private_func_t& functions,
                     resizer::NTFSAttrHeader* header);
  ~EncryptedAttribute() override;

  std::uint64_t Read(std::uint64_t position, std::uint64_t length, void* buffer) override;
  // Whole sectors only (0x40001), then as Read.
  std::uint64_t ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) override;
  std::uint64_t ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) override;
  std::uint64_t SetSize(std::uint64_t size, bool makeRoom) override;
  // A sparse value's data runs; else the whole value.
  std::uint64_t GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) override;

  // The steps of a plain read, each ending in an error here.
  void LazyInit();
  void LazyInitFek(const CryptKey& key);
  void DecryptData(std::uint64_t position, void* data, std::uint64_t length);
  // The $EFS data once a plain read has opened it, else null.
  EFSData* Efs() const { return m_efs.get(); }

 protected:
  unsigned int ReadRefusal() const override;
  unsigned int WriteRefusal() const override;

 private:
  std::uint64_t ReadData(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached);

  std::unique_ptr<EFSData> m_efs;
  bool m_keyReady = false;
  // Set while ReadSectors reads the stored bytes.
  bool m_raw = false;
};

}  // namespace ntfs
