// The attribute factory, the services every attribute shares, resident
// values and the placeholders of the non-resident classes.

#include "file/filesys/ntfs/ntfs_attribute.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <new>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_mft.h"
#include "file/filesys/ntfs/ntfs_efs.h"
#include "file/filesys/ntfs/ntfs_tables.h"
#include "common/fs_formats/ntfs_lznt1.h"

namespace ntfs {

namespace ntfs_attribute_cpp { namespace {

// The number of the record an attribute lives in, for its damage.
unsigned long long RecordOf(const BaseFileRecord& record) { return record.Reference().recordLow.Get(); }

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

} }  // namespace ntfs_attribute_cpp

// --- Attribute ---

Attribute::Attribute(NTFSDriver& driver, BaseFileRecord& record, const BaseFileRecord::private_func_t& functions,
                     resizer::NTFSAttrHeader* header)
    : m_driver(driver), m_record(record), m_functions(functions), m_header(header) {}

Attribute::~Attribute() = default;

std::unique_ptr<Attribute> Attribute::Create(NTFSDriver& driver, BaseFileRecord& record,
                                             const BaseFileRecord::private_func_t& functions,
                                             resizer::NTFSAttrHeader* header) {
  Attribute* made = nullptr;
  const std::uint16_t flags = header->attrFlags.Get();
  // Encryption is asked first: an encrypted value, resident or not, also
  // compressed or sparse or not, holds ciphertext, which must never pass
  // for its content.
  if (header->nonResident == 0 && (flags & resizer::kAttrFlagEncrypted) != 0)
    made = new (std::nothrow) EncryptedResAttribute(driver, record, functions, header);
  else if (header->nonResident == 0)
    made = new (std::nothrow) ResAttribute(driver, record, functions, header);
  else if ((flags & resizer::kAttrFlagEncrypted) != 0)
    made = new (std::nothrow) EncryptedAttribute(driver, record, functions, header);
  else if ((flags & resizer::kAttrFlagCompressedSize) != 0)
    made = new (std::nothrow) CompressedAttribute(driver, record, functions, header);
  else
    made = new (std::nothrow) NonresAttribute(driver, record, functions, header);
  if (made == nullptr) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  return std::unique_ptr<Attribute>(made);
}

std::uint32_t Attribute::SectorSize() const { return m_driver.SectorSize(); }

std::uint32_t Attribute::ClusterSize() const { return m_driver.ClusterSize(); }
std::uint64_t Attribute::RecordNumber() const { return ntfs_attribute_cpp::RecordOf(m_record); }

unsigned long long Attribute::RecordByte() const { return m_driver.RecordByte(RecordNumber()); }

std::uint64_t Attribute::ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) {
  const std::uint64_t size = Size();
  const std::uint32_t sector = SectorSize();
  bool partial = false;
  if (position > size || length > size - position) {
    const std::uint64_t whole = size / sector * sector;
    length = whole > position ? whole - position : 0;
    partial = true;
  }
  const std::uint64_t n = uncached ? ReadNoCache(position, length, buffer) : Read(position, length, buffer);
  if (!partial) return n;
  // The sector that holds the value's end comes whole, as on the disk. It
  // is read into an aligned block of its own: a caller's address that is
  // not aligned would make the read cache a whole cluster, which may
  // overlap sectors the cache already holds one by one.
  const std::uint64_t last = GetSector(position + length);
  std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[2 * static_cast<std::size_t>(sector)]);
  if (!block) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  const auto address = reinterpret_cast<std::uintptr_t>(block.get());
  unsigned char* aligned = block.get() + (sector - address % sector) % sector;
  m_driver.ReadNoCache(aligned, last, 1, m_driver.SectorsPerCluster(), 0);
  std::memcpy(static_cast<unsigned char*>(buffer) + n, aligned, sector);
  return n + sector;
}

std::uint64_t Attribute::GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) {
  map.clear();
  const std::uint64_t size = Size();
  if (start > size) return 0;
  const std::uint64_t run = std::min(length, size - start);
  map[start] = run;
  return run;
}

bool Attribute::ResizeRecord(std::uint32_t length, bool makeRoom) {
  const auto resize = m_functions.ResizeAttributeRecord;
  if (resize == nullptr) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  return (m_record.*resize)(m_header, length, makeRoom);
}

template <typename Stop>
bool Attribute::ResizeRecordUntilDone(std::uint32_t length, bool makeRoom, Stop stop) {
  const std::uint32_t recordSize = m_record.RecordSize();
  std::vector<unsigned char> before(recordSize);
  for (;;) {
    std::memcpy(before.data(), m_record.RecordBytes(), recordSize);
    const resizer::NTFSAttrHeader* header = m_header;
    if (ResizeRecord(length, makeRoom)) return true;
    if (stop()) return false;
    // A no after which nothing moved would come again at every call.
    if (header == m_header && std::memcmp(before.data(), m_record.RecordBytes(), recordSize) == 0)
      ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
}

// --- ResAttribute ---

ResAttribute::~ResAttribute() = default;

const AttrDefinition& ResAttribute::Definition() const {
  const AttrDefinition* definition = m_driver.FindAttrDef(m_header->attrType.Get());
  if (definition == nullptr) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  return *definition;
}

std::uint64_t ResAttribute::GetSector(std::uint64_t position) {
  if (m_converted) return m_converted->GetSector(position);
  // A resident value has no sector of its own.
  ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
}

std::uint64_t ResAttribute::GetStartSector() { return m_converted ? m_converted->GetStartSector() : 0; }

std::uint64_t ResAttribute::Read(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (m_converted) return m_converted->Read(position, length, buffer);
  const std::uint32_t value = ValueLength();
  if (buffer == nullptr || length == 0 || position >= value) return 0;
  const std::uint64_t n = std::min<std::uint64_t>(length, value - position);
  std::memcpy(buffer, Value() + position, n);
  return n;
}

std::uint64_t ResAttribute::ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (m_converted) return m_converted->ReadNoCache(position, length, buffer);
  if (position % SectorSize() != 0 || length % SectorSize() != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  return Read(position, length, buffer);
}

std::uint64_t ResAttribute::ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) {
  if (m_converted) return m_converted->ReadSectors(position, length, buffer, uncached);
  return Attribute::ReadSectors(position, length, buffer, uncached);
}

std::uint64_t ResAttribute::Write(std::uint64_t position, std::uint64_t length, const void* source) {
  if (m_converted) return m_converted->Write(position, length, source);
  if (length > ~0ull - position) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  if (position + length > ValueLength()) {
    const std::uint64_t size = SetSize(position + length, true);
    if (size < position + length) length = size > position ? size - position : 0;
    if (m_converted) return m_converted->Write(position, length, source);
  }
  const std::uint32_t value = ValueLength();
  const std::uint64_t n = position >= value ? 0 : std::min<std::uint64_t>(length, value - position);
  if (source != nullptr)
    std::memcpy(Value() + position, source, n);
  else
    std::memset(Value() + position, 0, n);
  m_record.Flush();
  return n;
}

std::uint64_t ResAttribute::WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) {
  if (m_converted) return m_converted->WriteNoCache(position, length, source);
  const std::uint32_t sector = SectorSize();
  if (position % sector != 0 || length % sector != 0 || reinterpret_cast<std::uintptr_t>(source) % sector != 0)
    ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  if (length > ~0ull - position) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  if (position + length > ValueLength()) {
    const std::uint64_t size = SetSize(position + length, true);
    if (size < position + length) length = size > position ? size - position : 0;
    if (m_converted) return m_converted->WriteNoCache(position, length, source);
  }
  return Write(position, length, source);
}

std::uint64_t ResAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  if (m_converted) return m_converted->SetSize(size, makeRoom);
  const std::uint32_t value = ValueLength();
  if (size < value) return DecreaseSize(size);
  if (size > value) return IncreaseSize(size, makeRoom);
  return value;
}

std::uint64_t ResAttribute::DecreaseSize(std::uint64_t size) {
  const AttrDefinition& definition = Definition();
  // Never below the type's minimum, and a value already below it is not
  // grown by a call that shrinks: the record would not hold it.
  size = std::min<std::uint64_t>(std::max(size, definition.minimumSize), ValueLength());
  const std::uint32_t length = (Resident().valueOffset.Get() + static_cast<std::uint32_t>(size) + 7u) & ~7u;
  // Giving bytes back always succeeds: the answer says nothing here.
  (void)ResizeRecord(length, false);
  Resident().valueLength.Set(static_cast<std::uint32_t>(size));
  m_record.Flush();
  return ValueLength();
}

std::uint64_t ResAttribute::IncreaseSize(std::uint64_t size, bool makeRoom) {
  const AttrDefinition& definition = Definition();
  const std::uint64_t target = std::min(size, definition.maximumSize);
  if (target <= ValueLength()) return ValueLength();
  const std::uint64_t length = (Resident().valueOffset.Get() + target + 7u) & ~7ull;
  if (length <= m_record.MaxAttributeRecordSize()) {
    const bool resized =
        ResizeRecordUntilDone(static_cast<std::uint32_t>(length), makeRoom, [this] { return m_converted != nullptr; });
    // The record made its room by moving this very value out.
    if (!resized) return m_converted->SetSize(size, makeRoom);
    const std::uint32_t old = ValueLength();
    std::memset(Value() + old, 0, static_cast<std::size_t>(target - old));
    Resident().valueLength.Set(static_cast<std::uint32_t>(target));
    m_record.Flush();
    return ValueLength();
  }
  if ((definition.flags & AttrDefinition::kMustBeResident) != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  // The value leaves the record: its clusters are written first, then the
  // record takes the new form in place of the old one.
  std::unique_ptr<unsigned char[]> form = NonresAttribute::Convert(m_driver, Resident());
  const auto& head = *reinterpret_cast<const resizer::NTFSAttrHeader*>(form.get());
  bool resized = false;
  try {
    resized = ResizeRecordUntilDone(head.attrLength.Get(), makeRoom, [this] { return m_converted != nullptr; });
  } catch (...) {
    NonresAttribute::FreeClusters(m_driver, head);
    throw;
  }
  if (!resized) {
    NonresAttribute::FreeClusters(m_driver, head);
    return m_converted->SetSize(size, makeRoom);
  }
  std::memcpy(m_header, form.get(), head.attrLength.Get());
  m_converted = Create(m_driver, m_record, m_functions, m_header);
  m_record.Flush();
  return m_converted->SetSize(size, makeRoom);
}

Attribute* ResAttribute::MakeShaped(std::uint16_t flags, unsigned char unitExponent) {
  if (m_converted || ValueLength() != 0) return nullptr;
  const resizer::NTFSAttrHeader& head = *m_header;
  const std::uint32_t pairsAt = (resizer::kNonresCompressedHeaderSize + 2u * head.nameLength + 7u) & ~7u;
  // One terminator byte for no runs at all.
  const std::uint32_t length = pairsAt + 8u;
  std::vector<unsigned char> form(length, 0);
  auto& non = *reinterpret_cast<resizer::NTFSNonresAttr*>(form.data());
  non.header.attrType.Set(head.attrType.Get());
  non.header.attrLength.Set(length);
  non.header.nonResident = 1;
  non.header.nameLength = head.nameLength;
  non.header.nameOffset.Set(static_cast<std::uint16_t>(resizer::kNonresCompressedHeaderSize));
  non.header.attrFlags.Set(flags);
  non.header.attrId.Set(head.attrId.Get());
  non.startVcn.Set(0);
  non.lastVcn.Set(~0ull);
  non.runsOffset.Set(static_cast<std::uint16_t>(pairsAt));
  non.compressionUnit = unitExponent;
  std::memcpy(form.data() + resizer::kNonresCompressedHeaderSize, resizer::AttrName(head), 2u * head.nameLength);
  if (!ResizeRecordUntilDone(length, true, [this] { return m_converted != nullptr; })) return nullptr;
  std::memcpy(m_header, form.data(), length);
  m_converted = Create(m_driver, m_record, m_functions, m_header);
  m_record.Flush();
  return m_converted.get();
}

std::uint64_t ResAttribute::Size() { return m_converted ? m_converted->Size() : ValueLength(); }

std::uint64_t ResAttribute::SizeOnDisk() {
  if (m_converted) return m_converted->SizeOnDisk();
  return m_header->attrLength.Get() - Resident().valueOffset.Get();
}

std::uint64_t ResAttribute::GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) {
  if (m_converted) return m_converted->GetAllocationMap(start, length, map);
  return Attribute::GetAllocationMap(start, length, map);
}

resizer::NTFSAttrHeader* ResAttribute::Header() { return m_converted ? m_converted->Header() : m_header; }

void ResAttribute::SetIndexed() {
  if (m_converted) {
    m_converted->SetIndexed();
    return;
  }
  Common::StoreLE16(reinterpret_cast<unsigned char*>(m_header) + 22, 1);
}

void ResAttribute::Update(resizer::NTFSAttrHeader* header) {
  if (m_converted) {
    m_converted->Update(header);
    return;
  }
  if (header->nonResident != 0) {
    // The record moved the value out: the new form serves it from now on.
    m_converted = Create(m_driver, m_record, m_functions, header);
    return;
  }
  m_header = header;
}

// --- NonresAttribute ---

NonresAttribute::NonresAttribute(NTFSDriver& driver, BaseFileRecord& record,
                                 const BaseFileRecord::private_func_t& functions, resizer::NTFSAttrHeader* header)
    : Attribute(driver, record, functions, header) {
  DecodeRuns();
  const resizer::NTFSNonresAttr& non = Nonres();
  if (non.startVcn.Get() == 0 &&
      (non.initializedSize.Get() > non.dataSize.Get() || non.dataSize.Get() > non.allocatedSize.Get())) {
    // The first extent may lie in an extension record: that record is the
    // one to name, with the attribute's place in it.
    const BaseFileRecord::Holding holder = m_record.HolderOf(m_header);
    const unsigned long long recordByte = m_driver.RecordByte(holder.number);
    const unsigned long long attributeByte =
        recordByte != Common::kNoDamageOffset && holder.bytes != nullptr
            ? recordByte + static_cast<unsigned long long>(reinterpret_cast<const unsigned char*>(m_header) - holder.bytes)
            : recordByte;
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", holder.number, attributeByte,
                           "attribute 0x%x sizes %llu, %llu, %llu (initialized, data, allocated)",
                           static_cast<unsigned int>(header->attrType.Get()),
                           static_cast<unsigned long long>(non.initializedSize.Get()),
                           static_cast<unsigned long long>(non.dataSize.Get()),
                           static_cast<unsigned long long>(non.allocatedSize.Get()));
  }
}

NonresAttribute::~NonresAttribute() {
  if (m_next != nullptr) {
    m_next->m_previous = nullptr;
    m_record.Close(m_next);
  }
  if (m_previous != nullptr && m_previous->m_next == this) m_previous->m_next = nullptr;
}

void NonresAttribute::DecodeRuns() {
  const resizer::NTFSNonresAttr& non = Nonres();
  const std::uint32_t length = m_header->attrLength.Get();
  const unsigned int type = m_header->attrType.Get();
  // A later extent may lie in an extension record: its damage is named by
  // the record that holds it, the one a checker is sent to.
  const BaseFileRecord::Holding holder = m_record.HolderOf(m_header);
  const unsigned long long recordByte = m_driver.RecordByte(holder.number);
  if (length < resizer::NonresHeaderSize(*m_header) || non.runsOffset.Get() >= length)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", holder.number, recordByte,
                           "attribute 0x%x of %u bytes with its runs at %u", type, length,
                           static_cast<unsigned int>(non.runsOffset.Get()));
  const auto* header = reinterpret_cast<const unsigned char*>(m_header);
  const unsigned long long pairsByte =
      recordByte != Common::kNoDamageOffset && holder.bytes != nullptr
          ? recordByte + static_cast<unsigned long long>(header - holder.bytes) + non.runsOffset.Get()
          : Common::kNoDamageOffset;
  try {
    m_runs = RunList(header + non.runsOffset.Get(), length - non.runsOffset.Get(), non.startVcn.Get(),
                     non.lastVcn.Get(), m_driver.ClusterCount(), pairsByte);
  } catch (const Common::Error& error) {
    if (error.GetCode() != File::kCorrupted) throw;
    throw File::Within(error, "MFT record", holder.number, recordByte);
  }
}

void NonresAttribute::Update(resizer::NTFSAttrHeader* header) {
  m_header = header;
  DecodeRuns();
}

unsigned int NonresAttribute::ReadRefusal() const { return 0; }

unsigned int NonresAttribute::WriteRefusal() const { return 0; }

void NonresAttribute::Refuse(unsigned int code) const { ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, code); }

resizer::NTFSNonresAttr& NonresAttribute::First() {
  NonresAttribute* first = this;
  while (first->m_previous != nullptr) first = first->m_previous;
  if (first->Nonres().startVcn.Get() != 0) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: its first extent starts at VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(first->Nonres().startVcn.Get()));
  return first->Nonres();
}

std::uint64_t NonresAttribute::Size() { return First().dataSize.Get(); }

std::uint64_t NonresAttribute::InitedSize() { return First().initializedSize.Get(); }

std::uint64_t NonresAttribute::SizeOnDisk() {
  resizer::NTFSNonresAttr& first = First();
  // Compressed and sparse values keep their clusters' count apart.
  if ((first.header.attrFlags.Get() & resizer::kAttrFlagCompressedSize) != 0) return first.compressedSize.Get();
  return first.allocatedSize.Get();
}

NonresAttribute* NonresAttribute::GetNextAttribute() {
  if (m_next != nullptr) return m_next;
  if (m_header->attrType.Get() == resizer::kAttrAttributeList) return nullptr;
  Attribute* found = m_record.FindNextNonres(&Nonres());
  if (found == nullptr) return nullptr;
  auto* next = dynamic_cast<NonresAttribute*>(found);
  if (found->Header() == m_header || next == nullptr || next->m_previous != nullptr) {
    m_record.Close(found);
    return nullptr;
  }
  m_next = next;
  next->m_previous = this;
  return next;
}

NonresAttribute* NonresAttribute::ExtentFor(std::uint64_t vcn) {
  for (NonresAttribute* extent = this; extent != nullptr; extent = extent->GetNextAttribute()) {
    const resizer::NTFSNonresAttr& non = extent->Nonres();
    if (vcn < non.startVcn.Get()) return nullptr;
    if (vcn <= non.lastVcn.Get()) return extent;
  }
  return nullptr;
}

std::uint64_t NonresAttribute::GetSector(std::uint64_t position) {
  if (const unsigned int code = ReadRefusal()) Refuse(code);
  if (position >= Size()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kEof);
  const std::uint64_t vcn = position / ClusterSize();
  NonresAttribute* extent = ExtentFor(vcn);
  if (extent == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no extent holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
  const auto run = extent->m_runs.find_for(vcn);
  if (run == extent->m_runs.end()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no run holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
  // A hole has no sector to name.
  if (run->IsSparse()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  return position / SectorSize() + static_cast<std::uint64_t>(m_driver.SectorsPerCluster()) * (run->lcn - run->vcn);
}

std::uint64_t NonresAttribute::GetStartSector() {
  for (const Run& run : m_runs)
    if (!run.IsSparse()) return run.lcn * m_driver.SectorsPerCluster();
  return 0;
}

std::uint64_t NonresAttribute::Read(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (const unsigned int code = ReadRefusal()) Refuse(code);
  if (length == 0 || buffer == nullptr) return 0;
  const std::uint64_t size = Size();
  if (position >= size) return 0;
  length = std::min(length, size - position);
  const std::uint64_t inited = InitedSize();
  const std::uint32_t cluster = ClusterSize();
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint64_t done = 0;
  NonresAttribute* extent = this;
  while (done < length) {
    const std::uint64_t at = position + done;
    const std::uint64_t vcn = at / cluster;
    extent = extent->ExtentFor(vcn);
    if (extent == nullptr) break;
    const auto run = extent->m_runs.find_for(vcn);
    if (run == extent->m_runs.end()) break;
    const std::uint64_t offset = at % cluster;
    const std::uint64_t n = std::min<std::uint64_t>(cluster - offset, length - done);
    const std::uint64_t data = at < inited ? std::min(n, inited - at) : 0;
    if (data != 0 && !run->IsSparse()) {
      const std::uint64_t sector = (run->lcn + (vcn - run->vcn)) * perCluster;
      try {
        FileSystemDriver::Buffer block = m_driver.GetBuffer(sector, perCluster, false);
        std::memcpy(out + done, block.Data() + offset, static_cast<std::size_t>(data));
      } catch (const Common::Error& error) {
        // The cache holds sectors of this cluster one by one (the MFT's
        // own): read around the cache, which serves those from memory.
        if (error.GetCode() != File::kInvalidUsage) throw;
        std::vector<unsigned char> whole(static_cast<std::size_t>(cluster) + SectorSize());
        const auto address = reinterpret_cast<std::uintptr_t>(whole.data());
        unsigned char* aligned = whole.data() + (SectorSize() - address % SectorSize()) % SectorSize();
        m_driver.ReadNoCache(aligned, sector, perCluster, perCluster, 0);
        std::memcpy(out + done, aligned + offset, static_cast<std::size_t>(data));
      }
    } else if (data != 0) {
      std::memset(out + done, 0, static_cast<std::size_t>(data));
    }
    std::memset(out + done + data, 0, static_cast<std::size_t>(n - data));
    done += n;
  }
  return done;
}

std::uint64_t NonresAttribute::ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (const unsigned int code = ReadRefusal()) Refuse(code);
  if (length == 0) return 0;
  const std::uint32_t sector = SectorSize();
  if (buffer == nullptr || position % sector != 0 || length % sector != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  const std::uint64_t size = Size();
  const std::uint64_t inited = InitedSize();
  const std::uint32_t cluster = ClusterSize();
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint64_t done = 0;
  NonresAttribute* extent = this;
  while (done < length) {
    const std::uint64_t at = position + done;
    const std::uint64_t vcn = at / cluster;
    extent = extent->ExtentFor(vcn);
    if (extent == nullptr) break;
    const auto run = extent->m_runs.find_for(vcn);
    if (run == extent->m_runs.end()) break;
    const std::uint64_t runEnd = run->End() * cluster;
    const std::uint64_t sectors = std::min((length - done) / sector, (runEnd - at) / sector);
    std::uint64_t wanted = 0;
    if (at < inited) wanted = std::min(sectors, (inited - at + sector - 1) / sector);
    if (wanted != 0 && !run->IsSparse()) {
      const std::uint64_t first = at / sector + static_cast<std::uint64_t>(perCluster) * (run->lcn - run->vcn);
      m_driver.ReadNoCache(out + done, first, wanted, perCluster, 0);
    } else {
      wanted = 0;
    }
    std::memset(out + done + wanted * sector, 0, static_cast<std::size_t>((sectors - wanted) * sector));
    // The bytes past the initialized size read as zeros, also inside the
    // sector that holds it.
    if (at < inited && inited < at + wanted * sector && !run->IsSparse())
      std::memset(out + done + (inited - at), 0, static_cast<std::size_t>(at + wanted * sector - inited));
    done += sectors * sector;
  }
  if (position >= size) return 0;
  return std::min(done, size - position);
}

std::uint64_t NonresAttribute::ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer,
                                           bool uncached) {
  if (const unsigned int code = ReadRefusal()) Refuse(code);
  return Attribute::ReadSectors(position, length, buffer, uncached);
}

std::uint64_t NonresAttribute::Write(NTFSDriver& driver, const write_destination_t& destination, const void* source,
                                     std::uint64_t length) {
  RunList::const_iterator run = destination.run;
  const RunList::const_iterator end = destination.end;
  if (run == end || length == 0) return 0;
  const std::uint32_t cluster = driver.ClusterSize();
  const unsigned int perCluster = driver.SectorsPerCluster();
  std::uint64_t position = destination.position;
  std::uint64_t vcn = position / cluster;
  if (vcn >= (end - 1)->End()) return 0;
  const auto* in = static_cast<const unsigned char*>(source);
  std::uint64_t done = 0;
  for (; run != end && done < length; ++run) {
    if (vcn < run->vcn || vcn >= run->End()) continue;
    // Holes have no clusters; the callers check before the first change.
    if (run->IsSparse()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
    while (vcn < run->End() && done < length) {
      const std::uint64_t offset = position - vcn * cluster;
      const std::uint64_t n = std::min<std::uint64_t>(cluster - offset, length - done);
      const bool fresh = offset == 0 && (n == cluster || !destination.keep);
      const std::uint64_t sector = (run->lcn + (vcn - run->vcn)) * perCluster;
      // The log file's step runs before any cached byte changes.
      driver.OnWrite();
      FileSystemDriver::Buffer block = driver.GetBuffer(sector, perCluster, fresh);
      block.MarkDirty();
      unsigned char* bytes = block.Data();
      if (fresh) std::memset(bytes + offset + n, 0, static_cast<std::size_t>(cluster - offset - n));
      if (in != nullptr)
        std::memcpy(bytes + offset, in + done, static_cast<std::size_t>(n));
      else
        std::memset(bytes + offset, 0, static_cast<std::size_t>(n));
      done += n;
      position += n;
      vcn = position / cluster;
    }
  }
  return done;
}

void NonresAttribute::CheckWritable(std::uint64_t position, std::uint64_t length) {
  if (length == 0) return;
  const std::uint32_t cluster = ClusterSize();
  const std::uint64_t last = (position + length - 1) / cluster;
  for (std::uint64_t vcn = position / cluster; vcn <= last;) {
    NonresAttribute* extent = ExtentFor(vcn);
    if (extent == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no extent holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
    const auto run = extent->m_runs.find_for(vcn);
    if (run == extent->m_runs.end()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no run holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
    if (run->IsSparse()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
    vcn = run->End();
  }
}

std::uint64_t NonresAttribute::PrepareWrite(std::uint64_t position, std::uint64_t length, std::uint64_t& dataSize) {
  if (length > ~0ull - position) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  const std::uint64_t inited = InitedSize();
  dataSize = Size();
  const std::uint64_t end = position + length;
  // Every cluster the value already has that the write or its gap filling
  // touches must exist: a hole is refused before anything changes.
  const std::uint64_t from = std::min(inited, position);
  const std::uint64_t to = std::min(end, First().allocatedSize.Get());
  if (to > from) CheckWritable(from, to - from);
  if (inited < position) Write(inited, position - inited, nullptr);
  if (end > Size()) {
    const std::uint64_t size = SetSize(end, true);
    if (size < end) length = size > position ? size - position : 0;
  }
  return length;
}

void NonresAttribute::RaiseInitialized(std::uint64_t end) {
  resizer::NTFSNonresAttr& first = First();
  if (end <= first.initializedSize.Get()) return;
  first.initializedSize.Set(std::min(end, first.dataSize.Get()));
  // The new initialized size must reach the disk with the data: bytes
  // past the old one would read as zeros otherwise.
  m_record.Flush();
}

std::uint64_t NonresAttribute::Write(std::uint64_t position, std::uint64_t length, const void* source) {
  if (const unsigned int code = WriteRefusal()) Refuse(code);
  std::uint64_t dataSize = 0;
  const std::uint64_t wanted = position + length;
  length = PrepareWrite(position, length, dataSize);
  if (length == 0) return 0;
  const std::uint32_t cluster = ClusterSize();
  const auto* in = static_cast<const unsigned char*>(source);
  std::uint64_t done = 0;
  for (NonresAttribute* extent = this; extent != nullptr && done < length; extent = extent->GetNextAttribute()) {
    const std::uint64_t vcn = (position + done) / cluster;
    const resizer::NTFSNonresAttr& non = extent->Nonres();
    if (vcn < non.startVcn.Get() || vcn > non.lastVcn.Get()) continue;
    const auto run = extent->m_runs.find_for(vcn);
    const auto end = extent->m_runs.end();
    const write_destination_t destination{position + done, run, end, dataSize >= wanted};
    done += Write(m_driver, destination, in != nullptr ? in + done : nullptr, length - done);
  }
  RaiseInitialized(position + done);
  return done;
}

std::uint64_t NonresAttribute::WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) {
  if (const unsigned int code = WriteRefusal()) Refuse(code);
  if (length == 0) return 0;
  const std::uint32_t sector = SectorSize();
  if (source == nullptr || position % sector != 0 || length % sector != 0 ||
      reinterpret_cast<std::uintptr_t>(source) % sector != 0)
    ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  std::uint64_t dataSize = 0;
  length = PrepareWrite(position, length, dataSize) / sector * sector;
  const std::uint32_t cluster = ClusterSize();
  const auto* in = static_cast<const unsigned char*>(source);
  std::uint64_t done = 0;
  bool prepared = false;
  while (done < length) {
    const std::uint64_t at = position + done;
    const std::uint64_t vcn = at / cluster;
    NonresAttribute* extent = ExtentFor(vcn);
    if (extent == nullptr) break;
    const auto run = extent->m_runs.find_for(vcn);
    if (run == extent->m_runs.end() || run->IsSparse()) break;
    const std::uint64_t sectors = std::min((length - done) / sector, (run->End() * cluster - at) / sector);
    if (!prepared) {
      m_driver.OnWrite();
      prepared = true;
    }
    m_driver.WriteNoCache(in + done, at / sector + static_cast<std::uint64_t>(m_driver.SectorsPerCluster()) *
                                                     (run->lcn - run->vcn),
                          sectors);
    done += sectors * sector;
  }
  RaiseInitialized(position + done);
  return done;
}

std::uint64_t NonresAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  if (const unsigned int code = WriteRefusal()) Refuse(code);
  const std::uint64_t data = Size();
  if (size < data) return DecreaseSize(size);
  if (size > data) return IncreaseSize(size, makeRoom);
  return size;
}

std::uint64_t NonresAttribute::IncreaseSize(std::uint64_t size, bool makeRoom) {
  const std::uint64_t cluster = ClusterSize();
  if (First().allocatedSize.Get() < size) {
    const std::uint64_t rounded = (size + cluster - 1) / cluster * cluster;
    AddAllocation(rounded - First().allocatedSize.Get(), makeRoom);
  }
  resizer::NTFSNonresAttr& first = First();
  first.dataSize.Set(std::min(size, first.allocatedSize.Get()));
  m_record.Flush();
  return first.dataSize.Get();
}

std::uint64_t NonresAttribute::DecreaseSize(std::uint64_t size) {
  const std::uint64_t cluster = ClusterSize();
  const std::uint64_t kept = (size + cluster - 1) / cluster * cluster;
  const std::uint64_t allocated = First().allocatedSize.Get();
  // Clusters go first: a refusal leaves the value as it was.
  if (allocated >= kept + cluster) RemoveAllocation(allocated - kept);
  resizer::NTFSNonresAttr& first = First();
  first.dataSize.Set(size);
  first.initializedSize.Set(std::min(first.initializedSize.Get(), size));
  m_record.Flush();
  return size;
}

NonresAttribute& NonresAttribute::LastExtent() {
  NonresAttribute* last = this;
  while (NonresAttribute* next = last->GetNextAttribute()) last = next;
  return *last;
}

std::uint32_t NonresAttribute::LengthFor(const RunList& runs) const {
  const std::uint64_t length = Nonres().runsOffset.Get() + runs.rep_size(runs.begin(), runs.end()) + 7ull;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(length & ~7ull, 0xFFFFFFF8u));
}

void NonresAttribute::AddAllocation(std::uint64_t bytes, bool makeRoom) {
  const std::uint64_t wanted = bytes / ClusterSize();
  if (wanted == 0) return;
  ClusterAllocator& clusters = m_driver.GetClusterAllocator();
  std::uint32_t obtained = 0;
  const std::vector<Bitmap::Extent> taken =
      clusters.Allocate(static_cast<std::uint32_t>(std::min<std::uint64_t>(wanted, 0x7FFFFFFFu)), &obtained, false);
  if (taken.empty()) return;
  const NonresAttribute& last = LastExtent();
  const std::uint64_t nextVcn = last.Nonres().lastVcn.Get() + 1;  // 0 for an empty value
  RecordRuns(RunList(taken, nextVcn), makeRoom);
}

namespace ntfs_attribute_cpp { namespace {

// The allocated clusters of [first, last).
std::uint64_t AllocatedClusters(RunList::const_iterator first, RunList::const_iterator last) {
  std::uint64_t n = 0;
  for (auto it = first; it != last; ++it)
    if (!it->IsSparse()) n += it->length;
  return n;
}

} }  // namespace ntfs_attribute_cpp

void NonresAttribute::RecordRuns(const RunList& added, bool makeRoom) {
  // Room-making may cut the last extent itself (the MFT keeps only its
  // first records' runs in record 0): the runs then go behind the new
  // last extent, so the step starts again.
  while (!RecordRunsOnce(added, makeRoom)) {
  }
}

bool NonresAttribute::RecordRunsOnce(const RunList& added, bool makeRoom) {
  if (added.empty()) return true;
  const std::uint32_t limit = m_record.MaxAttributeRecordSize();
  NonresAttribute& last = LastExtent();
  const std::uint64_t nextVcn = last.Nonres().lastVcn.Get() + 1;
  ClusterAllocator& clusters = m_driver.GetClusterAllocator();
  // What is not recorded in the end goes back to the volume.
  auto giveBack = [&](RunList::const_iterator from) {
    for (auto it = from; it != added.end(); ++it)
      if (!it->IsSparse()) clusters.Free(it->lcn, static_cast<std::uint64_t>(it->length));
  };
  // Compressed and sparse values count their clusters apart from their
  // VCN range.
  auto account = [&](RunList::const_iterator first, RunList::const_iterator end) {
    resizer::NTFSNonresAttr& head = First();
    if ((head.header.attrFlags.Get() & resizer::kAttrFlagCompressedSize) == 0) return;
    head.compressedSize.Set(head.compressedSize.Get() + ntfs_attribute_cpp::AllocatedClusters(first, end) * ClusterSize());
  };
  RunList copy = last.m_runs;
  std::uint32_t length = last.m_header->attrLength.Get();
  auto next = added.begin();
  while (next != added.end()) {
    const std::uint32_t k = limit > length ? (limit - length) / 17 : 0;
    if (k >= 2) {
      const auto count = std::min<std::ptrdiff_t>(k, added.end() - next);
      copy.add(next, next + count);
      next += count;
      length = last.LengthFor(copy);
      continue;
    }
    RunList trial = copy;
    trial.add(*next);
    const std::uint32_t measured = last.LengthFor(trial);
    if (measured > limit) break;
    copy = std::move(trial);
    ++next;
    length = measured;
  }
  if (length != last.m_header->attrLength.Get()) {
    bool cut = false;
    try {
      cut = !last.ResizeRecordUntilDone(length, makeRoom, [&] { return last.Nonres().lastVcn.Get() + 1 != nextVcn; });
    } catch (...) {
      giveBack(added.begin());
      throw;
    }
    if (cut) return false;
  }
  if (next != added.begin()) {
    resizer::NTFSNonresAttr& non = last.Nonres();
    auto* pairs = reinterpret_cast<unsigned char*>(last.m_header) + non.runsOffset.Get();
    const std::uint32_t room = last.m_header->attrLength.Get() - non.runsOffset.Get();
    std::memset(pairs, 0, room);
    copy.rep(pairs, copy.begin(), copy.end());
    const Run& end = copy[copy.size() - 1];
    non.lastVcn.Set(end.vcn + end.length - 1);
    last.DecodeRuns();
    First().allocatedSize.Set(static_cast<std::uint64_t>(ClusterSize()) * (non.lastVcn.Get() + 1));
    account(added.begin(), next);
    m_record.Flush();
  }
  if (next == added.end()) return true;
  // The rest goes into further extents, each in an extension record of
  // its own.
  const auto extend = m_functions.Extend;
  try {
    if (extend == nullptr) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
    while (next != added.end()) {
      const resizer::NTFSNonresAttr& from = LastExtent().Nonres();
      const std::uint32_t nameLength = from.header.nameLength;
      // A compressed or sparse extent has the longer header too.
      const std::uint32_t headerSize = resizer::NonresHeaderSize(from.header);
      const std::uint32_t runsOffset = (headerSize + 2u * nameLength + 7u) & ~7u;
      // The part counts its VCNs from 0; the extent starts where the value
      // has got to.
      const std::uint64_t startVcn = next->vcn;
      const auto partFirst = next;
      RunList part;
      std::uint32_t extentLength = 0;
      while (next != added.end()) {
        RunList trial = part;
        trial.add(*next);
        const std::uint32_t measured = (runsOffset + trial.rep_size(trial.begin(), trial.end()) + 7u) & ~7u;
        if (measured > limit) break;
        part = std::move(trial);
        extentLength = measured;
        ++next;
      }
      if (part.empty()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
      std::vector<unsigned char> record(extentLength, 0);
      auto& extent = *reinterpret_cast<resizer::NTFSNonresAttr*>(record.data());
      extent.header.attrType.Set(from.header.attrType.Get());
      extent.header.attrLength.Set(extentLength);
      extent.header.nonResident = 1;
      extent.header.nameLength = static_cast<unsigned char>(nameLength);
      extent.header.nameOffset.Set(static_cast<std::uint16_t>(headerSize));
      extent.header.attrFlags.Set(from.header.attrFlags.Get());
      extent.compressionUnit = from.compressionUnit;
      if (nameLength != 0) std::memcpy(record.data() + headerSize, resizer::AttrName(from.header), 2u * nameLength);
      extent.startVcn.Set(startVcn);
      extent.lastVcn.Set(startVcn + part[part.size() - 1].End() - 1);
      extent.runsOffset.Set(static_cast<std::uint16_t>(runsOffset));
      part.rep(record.data() + runsOffset, part.begin(), part.end());
      if (!(m_record.*extend)(&extent.header, 1)) {
        next = partFirst;
        ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
      }
      First().allocatedSize.Set(static_cast<std::uint64_t>(ClusterSize()) * (extent.lastVcn.Get() + 1));
      account(partFirst, next);
    }
  } catch (...) {
    giveBack(next);
    m_record.Flush();
    throw;
  }
  m_record.Flush();
  return true;
}

void NonresAttribute::ReplaceRuns(const RunList& runs) {
  const std::uint32_t length = LengthFor(runs);
  if (length > m_record.MaxAttributeRecordSize()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  if (length > m_header->attrLength.Get() && !ResizeRecordUntilDone(length, true, [] { return false; }))
    ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  resizer::NTFSNonresAttr& non = Nonres();
  auto* pairs = reinterpret_cast<unsigned char*>(m_header) + non.runsOffset.Get();
  const std::uint32_t room = m_header->attrLength.Get() - non.runsOffset.Get();
  std::memset(pairs, 0, room);
  runs.rep(pairs, runs.begin(), runs.end());
  DecodeRuns();
  m_record.Flush();
}

void NonresAttribute::RemoveAllocation(std::uint64_t bytes) {
  std::uint64_t n = bytes / ClusterSize();
  // Later extents that lose all their clusters go whole, with their
  // records; their clusters go back as the records are removed.
  for (;;) {
    NonresAttribute& tail = LastExtent();
    const resizer::NTFSNonresAttr& t = tail.Nonres();
    const std::uint64_t count = t.lastVcn.Get() == ~0ull ? 0 : t.lastVcn.Get() - t.startVcn.Get() + 1;
    if (&tail == this || tail.m_previous == nullptr || n < count) break;
    NonresAttribute* previous = tail.m_previous;
    previous->m_next = nullptr;
    tail.m_previous = nullptr;
    m_record.RemoveExtent(&tail);
    // The sizes never claim more than is allocated, or the first extent
    // would no longer pass as sound.
    resizer::NTFSNonresAttr& first = First();
    first.allocatedSize.Set(first.allocatedSize.Get() - count * ClusterSize());
    first.dataSize.Set(std::min(first.dataSize.Get(), first.allocatedSize.Get()));
    first.initializedSize.Set(std::min(first.initializedSize.Get(), first.dataSize.Get()));
    n -= count;
  }
  NonresAttribute& last = LastExtent();
  resizer::NTFSNonresAttr& non = last.Nonres();
  const std::uint64_t held = non.lastVcn.Get() == ~0ull ? 0 : non.lastVcn.Get() - non.startVcn.Get() + 1;
  // A later extent keeps at least one cluster here.
  if (&last != this && n >= held) n = held - 1;
  n = std::min(n, held);
  if (n == 0) return;
  const std::uint64_t newLast = non.lastVcn.Get() - n;  // ~0 when the first extent ends empty
  RunList cut = last.m_runs.shrink(newLast + 1);
  auto* pairs = reinterpret_cast<unsigned char*>(last.m_header) + non.runsOffset.Get();
  const std::uint32_t room = last.m_header->attrLength.Get() - non.runsOffset.Get();
  std::memset(pairs, 0, room);
  last.m_runs.rep(pairs, last.m_runs.begin(), last.m_runs.end());
  non.lastVcn.Set(newLast);
  // Shrinking the record never fails; a record that cannot move its end
  // marker keeps the zeroed bytes inside the attribute.
  (void)last.ResizeRecord(last.LengthFor(last.m_runs), false);
  last.DecodeRuns();
  resizer::NTFSNonresAttr& first = First();
  first.allocatedSize.Set(first.allocatedSize.Get() - n * ClusterSize());
  cut.free_on_disk(m_driver.GetClusterAllocator());
  m_record.Flush();
}

std::unique_ptr<unsigned char[]> NonresAttribute::Convert(NTFSDriver& driver,
                                                          const resizer::NTFSResidentAttr& resident) {
  const std::uint32_t cluster = driver.ClusterSize();
  const std::uint32_t value = resident.valueLength.Get();
  const std::uint64_t clusters = (static_cast<std::uint64_t>(value) + cluster - 1) / cluster;
  ClusterAllocator& allocator = driver.GetClusterAllocator();
  std::uint32_t obtained = 0;
  std::vector<Bitmap::Extent> taken;
  if (clusters != 0) taken = allocator.Allocate(static_cast<std::uint32_t>(clusters), &obtained, false);
  if (obtained < clusters) {
    allocator.Free(taken);
    ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
  RunList runs(taken, 0);
  try {
    const resizer::NTFSAttrHeader& head = resident.header;
    const std::uint32_t nameBytes = (2u * head.nameLength + 3u) & ~3u;
    const std::uint32_t pairsAt = resizer::kNonresHeaderSize + nameBytes;
    const std::uint32_t length = (pairsAt + runs.rep_size(runs.begin(), runs.end()) + 7u) & ~7u;
    std::unique_ptr<unsigned char[]> form(new (std::nothrow) unsigned char[length]);
    if (!form) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
    std::memset(form.get(), 0, length);
    auto& non = *reinterpret_cast<resizer::NTFSNonresAttr*>(form.get());
    non.header.attrType.Set(head.attrType.Get());
    non.header.attrLength.Set(length);
    non.header.nonResident = 1;
    non.header.nameLength = head.nameLength;
    non.header.nameOffset.Set(static_cast<std::uint16_t>(resizer::kNonresHeaderSize));
    non.header.attrId.Set(head.attrId.Get());
    non.startVcn.Set(0);
    non.lastVcn.Set(clusters - 1);  // all ones for an empty value
    non.runsOffset.Set(static_cast<std::uint16_t>(pairsAt));
    non.allocatedSize.Set(clusters * cluster);
    non.dataSize.Set(value);
    non.initializedSize.Set(value);
    std::memcpy(form.get() + resizer::kNonresHeaderSize, resizer::AttrName(head), 2u * head.nameLength);
    runs.rep(form.get() + pairsAt, runs.begin(), runs.end());
    const RunList::const_iterator first = runs.begin();
    const RunList::const_iterator end = runs.end();
    const write_destination_t destination{0, first, end, false};
    if (Write(driver, destination, resizer::ResidentValue(head), value) != value)
      ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    return form;
  } catch (...) {
    allocator.Free(taken);
    throw;
  }
}

void NonresAttribute::FreeClusters(NTFSDriver& driver, const resizer::NTFSAttrHeader& form) {
  const auto& non = reinterpret_cast<const resizer::NTFSNonresAttr&>(form);
  RunList runs(reinterpret_cast<const unsigned char*>(&form) + non.runsOffset.Get(),
               form.attrLength.Get() - non.runsOffset.Get(), non.startVcn.Get(), non.lastVcn.Get(),
               driver.ClusterCount());
  runs.free_on_disk(driver.GetClusterAllocator());
}

// --- CompressedAttribute ---

namespace ntfs_attribute_cpp { namespace {

// The largest unit Windows and ntfs-3g write: 16 clusters of at most 4 KiB.
constexpr unsigned int kMaxUnitExponent = 4;
constexpr std::uint64_t kMaxUnitBytes = 65536;

// Adds [from, to) to the map, joined to a range it touches.
void AddRange(AllocationMap& map, std::uint64_t from, std::uint64_t to) {
  if (to <= from) return;
  if (!map.empty()) {
    auto last = std::prev(map.end());
    if (last->first + last->second == from) {
      last->second += to - from;
      return;
    }
  }
  map[from] = to - from;
}

} }  // namespace ntfs_attribute_cpp

bool CompressedAttribute::Compressing() const {
  return !m_plain && (m_header->attrFlags.Get() & resizer::kAttrFlagCompressionMask) != 0;
}

unsigned int CompressedAttribute::WriteRefusal() const { return m_plain ? 0 : File::kWriteError; }

std::uint32_t CompressedAttribute::GetCompressedUnitSizeC() {
  if (!Compressing()) return 0;
  const unsigned int exponent = First().compressionUnit;
  if (exponent == 0) return 0;
  // The exponent comes from the disk: it sizes a shift and a buffer.
  if (exponent > ntfs_attribute_cpp::kMaxUnitExponent || (std::uint64_t{1} << exponent) * ClusterSize() > ntfs_attribute_cpp::kMaxUnitBytes)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: compression unit of 2^%u clusters", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned int>(exponent));
  return 1u << exponent;
}

std::uint64_t CompressedAttribute::BuildCompressionUnitRuns(std::vector<Run>& runs, std::uint64_t vcn,
                                                            std::uint32_t unit) {
  runs.clear();
  NonresAttribute* extent = ExtentFor(vcn);
  if (extent == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no extent holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
  auto run = extent->Runs().find_for(vcn);
  if (run == extent->Runs().end()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no run holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
  Run first = *run;
  first.length = static_cast<std::uint32_t>(run->End() - vcn);
  if (!first.IsSparse()) first.lcn += vcn - run->vcn;
  first.vcn = vcn;
  runs.push_back(first);
  std::uint64_t total = first.length;
  std::uint64_t next = first.End();
  while (total < unit && !runs.back().IsSparse()) {
    ++run;
    if (run == extent->Runs().end()) {
      extent = extent->GetNextAttribute();
      if (extent == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: runs end before VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(next));
      run = extent->Runs().begin();
      if (run == extent->Runs().end()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: an extent without runs at VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(next));
    }
    if (run->vcn != next) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: runs skip from VCN %llu to %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(next), static_cast<unsigned long long>(run->vcn));
    runs.push_back(*run);
    total += run->length;
    next = run->End();
  }
  return runs.back().IsSparse() ? total - runs.back().length : total;
}

void CompressedAttribute::ReadUnitClusters(const std::vector<Run>& runs, std::uint64_t clusters, unsigned char* out) {
  const std::uint32_t cluster = ClusterSize();
  const unsigned int perCluster = m_driver.SectorsPerCluster();
  std::uint64_t done = 0;
  for (const Run& run : runs) {
    if (run.IsSparse() || done == clusters) break;
    const std::uint64_t n = std::min<std::uint64_t>(run.length, clusters - done);
    const std::uint64_t sector = run.lcn * perCluster;
    try {
      FileSystemDriver::Buffer block = m_driver.GetBuffer(sector, static_cast<unsigned int>(n * perCluster), false);
      std::memcpy(out + done * cluster, block.Data(), static_cast<std::size_t>(n * cluster));
    } catch (const Common::Error& error) {
      // Sectors of these clusters are cached one by one: read around.
      if (error.GetCode() != File::kInvalidUsage) throw;
      std::vector<unsigned char> whole(static_cast<std::size_t>(n * cluster) + SectorSize());
      const auto address = reinterpret_cast<std::uintptr_t>(whole.data());
      unsigned char* aligned = whole.data() + (SectorSize() - address % SectorSize()) % SectorSize();
      m_driver.ReadNoCache(aligned, sector, static_cast<unsigned int>(n * perCluster), perCluster, 0);
      std::memcpy(out + done * cluster, aligned, static_cast<std::size_t>(n * cluster));
    }
    done += n;
  }
}

std::uint64_t CompressedAttribute::GetSector(std::uint64_t position) {
  // A compressed unit has no sector for its bytes.
  if (Compressing()) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  return NonresAttribute::GetSector(position);
}

std::uint64_t CompressedAttribute::Read(std::uint64_t position, std::uint64_t length, void* buffer) {
  const std::uint32_t unit = GetCompressedUnitSizeC();
  if (unit == 0) return NonresAttribute::Read(position, length, buffer);
  if (length == 0 || buffer == nullptr) return 0;
  const std::uint64_t size = Size();
  if (position >= size) return 0;
  length = std::min(length, size - position);
  const std::uint64_t inited = InitedSize();
  const std::uint32_t cluster = ClusterSize();
  const std::uint64_t unitBytes = static_cast<std::uint64_t>(unit) * cluster;
  // Scratch space exists only for compressed units: their stored clusters
  // and, for a unit wanted in part, its expansion.
  std::vector<unsigned char> stored;
  std::vector<unsigned char> expanded;
  std::vector<Run> runs;
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = position + done;
    const std::uint64_t unitStart = at / unitBytes * unitBytes;
    const std::uint64_t n = std::min(unitStart + unitBytes - at, length - done);
    const std::uint64_t data = BuildCompressionUnitRuns(runs, unitStart / cluster, unit);
    if (runs.front().IsSparse()) {
      std::memset(out + done, 0, static_cast<std::size_t>(n));
    } else if (data < unit) {
      try {
        if (stored.empty()) stored.resize(static_cast<std::size_t>(unitBytes));
        if (expanded.empty() && (at != unitStart || n != unitBytes)) expanded.resize(static_cast<std::size_t>(unitBytes));
      } catch (const std::bad_alloc&) {
        ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
      }
      ReadUnitClusters(runs, data, stored.data());
      unsigned char* target = (at == unitStart && n == unitBytes) ? out + done : expanded.data();
      if (resizer::Lznt1Decompress(stored.data(), static_cast<std::size_t>(data * cluster), target,
                                   static_cast<std::size_t>(unitBytes)) >= 0)
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: a compression unit at byte %llu does not decompress", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(unitStart));
      if (target != out + done) std::memcpy(out + done, target + (at - unitStart), static_cast<std::size_t>(n));
    } else if (NonresAttribute::Read(at, n, out + done) != n) {
      File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: %llu bytes at byte %llu not stored", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(n), static_cast<unsigned long long>(at));
    }
    // Past the initialized size the value reads as zeros, whatever is stored.
    if (at + n > inited) {
      const std::uint64_t from = std::max(at, inited);
      std::memset(out + done + (from - at), 0, static_cast<std::size_t>(at + n - from));
    }
    done += n;
  }
  return done;
}

std::uint64_t CompressedAttribute::ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (GetCompressedUnitSizeC() == 0) return NonresAttribute::ReadNoCache(position, length, buffer);
  const std::uint32_t sector = SectorSize();
  if (position % sector != 0 || length % sector != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  return Read(position, length, buffer);
}

void CompressedAttribute::FillHoles(std::uint64_t first, std::uint64_t last) {
  const std::uint32_t cluster = ClusterSize();
  ClusterAllocator& allocator = m_driver.GetClusterAllocator();
  for (std::uint64_t vcn = first; vcn <= last;) {
    NonresAttribute* extent = ExtentFor(vcn);
    if (extent == nullptr) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no extent holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
    const auto run = extent->Runs().find_for(vcn);
    if (run == extent->Runs().end()) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: no run holds VCN %llu", static_cast<unsigned int>(m_header->attrType.Get()), static_cast<unsigned long long>(vcn));
    if (!run->IsSparse()) {
      vcn = run->End();
      continue;
    }
    const std::uint64_t to = std::min<std::uint64_t>(run->End(), last + 1);
    const auto wanted = static_cast<std::uint32_t>(to - vcn);
    std::uint32_t obtained = 0;
    const std::vector<Bitmap::Extent> taken = allocator.Allocate(wanted, &obtained, false);
    if (obtained < wanted) {
      allocator.Free(taken);
      ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    }
    // The hole splits: what lies before and after the write stays a hole.
    RunList::Runs runs;
    for (auto it = extent->Runs().begin(); it != extent->Runs().end(); ++it) {
      if (it != run) {
        runs.push_back(*it);
        continue;
      }
      if (vcn > run->vcn) runs.push_back(Run{Run::kSparse, run->vcn, static_cast<std::uint32_t>(vcn - run->vcn)});
      std::uint64_t at = vcn;
      for (const Bitmap::Extent& piece : taken) {
        runs.push_back(Run{piece.first, at, piece.second});
        at += piece.second;
      }
      if (run->End() > to) runs.push_back(Run{Run::kSparse, to, static_cast<std::uint32_t>(run->End() - to)});
    }
    try {
      // A hole reads as zeros: its new clusters hold zeros before any
      // byte of the write lands in them.
      const RunList fresh(taken, vcn);
      const write_destination_t zeros{vcn * cluster, fresh.begin(), fresh.end(), false};
      NonresAttribute::Write(m_driver, zeros, nullptr, static_cast<std::uint64_t>(wanted) * cluster);
      extent->ReplaceRuns(RunList(std::move(runs)));
    } catch (...) {
      allocator.Free(taken);
      throw;
    }
    resizer::NTFSNonresAttr& head = First();
    head.compressedSize.Set(head.compressedSize.Get() + static_cast<std::uint64_t>(wanted) * cluster);
    m_record.Flush();
    vcn = to;
  }
}

std::uint64_t CompressedAttribute::Write(std::uint64_t position, std::uint64_t length, const void* source) {
  if (m_plain) return NonresAttribute::Write(position, length, source);
  if (Compressing()) throw Common::Error(COMMON_LOCATION, File::kWriteError, TEXT_FILESYS_NTFS_COMPRESSED_WRITE);
  if (length == 0) return 0;
  if (length > ~0ull - position) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kSeekError);
  const std::uint32_t cluster = ClusterSize();
  const std::uint64_t end = position + length;
  const std::uint64_t size = Size();
  const std::uint64_t inited = InitedSize();
  if (inited < size) {
    // Bytes past the initialized size read as zeros: before the value is
    // initialized to its end, its stored clusters there are zeroed (its
    // holes are zeros already).
    for (std::uint64_t at = inited; at < size;) {
      const std::uint64_t vcn = at / cluster;
      NonresAttribute* extent = ExtentFor(vcn);
      if (extent == nullptr) break;
      const auto run = extent->Runs().find_for(vcn);
      if (run == extent->Runs().end()) break;
      const std::uint64_t runEnd = std::min(run->End() * cluster, size);
      if (!run->IsSparse()) {
        const write_destination_t zeros{at, run, extent->Runs().end(), true};
        NonresAttribute::Write(m_driver, zeros, nullptr, runEnd - at);
      }
      at = runEnd;
    }
  }
  if (end > size) {
    // The value grows by a hole; the write then fills its part of it.
    FinishAppend(end, true);
  } else if (inited < size) {
    First().initializedSize.Set(size);
    m_record.Flush();
  }
  FillHoles(position / cluster, (end - 1) / cluster);
  const auto* in = static_cast<const unsigned char*>(source);
  std::uint64_t done = 0;
  while (done < length) {
    const std::uint64_t at = position + done;
    NonresAttribute* extent = ExtentFor(at / cluster);
    if (extent == nullptr) break;
    const auto run = extent->Runs().find_for(at / cluster);
    if (run == extent->Runs().end()) break;
    const write_destination_t destination{at, run, extent->Runs().end(), true};
    const std::uint64_t n = NonresAttribute::Write(m_driver, destination, in != nullptr ? in + done : nullptr, length - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

std::uint64_t CompressedAttribute::WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) {
  if (m_plain) return NonresAttribute::WriteNoCache(position, length, source);
  const std::uint32_t sector = SectorSize();
  if (source == nullptr || position % sector != 0 || length % sector != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  return Write(position, length, source);
}

std::uint64_t CompressedAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  if (m_plain) return NonresAttribute::SetSize(size, makeRoom);
  // A sparse value grows by a hole.
  if (size != 0 && size > Size() && !Compressing()) {
    FinishAppend(size, makeRoom);
    return size;
  }
  if (size != 0)
    throw Common::Error(COMMON_LOCATION, File::kReadOnly,
                        Compressing() ? TEXT_FILESYS_NTFS_COMPRESSED_WRITE : TEXT_FILESYS_NTFS_SPARSE_SHRINK);
  resizer::NTFSNonresAttr& first = First();
  const std::uint16_t flags = first.header.attrFlags.Get();
  m_plain = true;
  std::uint64_t result = 0;
  try {
    result = NonresAttribute::SetSize(0, makeRoom);
  } catch (...) {
    m_plain = false;
    throw;
  }
  // Nothing is left to compress or to leave out: the value is plain now.
  resizer::NTFSNonresAttr& after = First();
  after.compressionUnit = 0;
  after.compressedSize.Set(0);
  after.header.attrFlags.Set(static_cast<std::uint16_t>(flags & ~resizer::kAttrFlagCompressedSize));
  m_record.Flush();
  return result;
}

std::uint64_t CompressedAttribute::GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) {
  if (m_plain) return Attribute::GetAllocationMap(start, length, map);
  map.clear();
  const std::uint32_t cluster = ClusterSize();
  const std::uint64_t allocated = First().allocatedSize.Get();
  if (start >= allocated) return 0;
  const std::uint64_t end = start + std::min(length, allocated - start);
  const std::uint32_t unit = GetCompressedUnitSizeC();
  if (unit == 0) {
    // Sparse only: the data runs are the map.
    for (NonresAttribute* extent = this; extent != nullptr; extent = extent->GetNextAttribute()) {
      for (const Run& run : extent->Runs()) {
        if (run.IsSparse()) continue;
        const std::uint64_t from = std::max(start, run.vcn * cluster);
        const std::uint64_t to = std::min(end, run.End() * cluster);
        ntfs_attribute_cpp::AddRange(map, from, to);
      }
    }
    return end - start;
  }
  const std::uint64_t unitBytes = static_cast<std::uint64_t>(unit) * cluster;
  std::vector<Run> runs;
  for (std::uint64_t at = start; at < end;) {
    const std::uint64_t unitStart = at / unitBytes * unitBytes;
    const std::uint64_t n = std::min(unitStart + unitBytes, end) - at;
    BuildCompressionUnitRuns(runs, unitStart / cluster, unit);
    if (!runs.front().IsSparse()) ntfs_attribute_cpp::AddRange(map, at, at + n);
    at += n;
  }
  return end - start;
}

void CompressedAttribute::AddHole(RunList::Runs& runs, std::uint64_t vcn, std::uint64_t clusters) {
  // Holes longer than a run's 32-bit length take several runs.
  while (clusters != 0) {
    const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(clusters, 0x80000000u));
    if (!runs.empty() && runs.back().IsSparse() && runs.back().length <= 0xFFFFFFFFu - n) {
      runs.back().length += n;
    } else {
      runs.push_back(Run{Run::kSparse, vcn, n});
    }
    vcn += n;
    clusters -= n;
  }
}

std::uint64_t CompressedAttribute::EndVcn() {
  NonresAttribute* last = this;
  while (NonresAttribute* next = last->GetNextAttribute()) last = next;
  const resizer::NTFSNonresAttr& non = *reinterpret_cast<resizer::NTFSNonresAttr*>(last->Header());
  return non.lastVcn.Get() + 1;  // 0 for a value without runs
}

void CompressedAttribute::AppendData(std::uint64_t vcn, const unsigned char* data, std::uint64_t length,
                                     bool makeRoom) {
  if (m_plain) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  const std::uint64_t end = EndVcn();
  if (vcn < end) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  const std::uint32_t cluster = ClusterSize();
  const std::uint32_t unit = GetCompressedUnitSizeC();
  const std::uint64_t unitBytes = static_cast<std::uint64_t>(unit) * cluster;
  if (unit != 0 && (vcn % unit != 0 || length > unitBytes)) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  if (length == 0) return;
  const unsigned char* source = data;
  std::uint64_t stored = (length + cluster - 1) / cluster;
  std::vector<unsigned char> packed;
  if (unit != 0) {
    if (std::all_of(data, data + length, [](unsigned char b) { return b == 0; })) return;
    try {
      packed.resize(static_cast<std::size_t>(unitBytes - cluster));
    } catch (const std::bad_alloc&) {
      ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
    }
    const std::size_t n = resizer::Lznt1Compress(data, static_cast<std::size_t>(length), packed.data(), packed.size());
    if (n != 0) {
      // At least one cluster saved: the unit is stored compressed.
      source = packed.data();
      length = n;
      stored = (n + cluster - 1) / cluster;
    } else {
      // Stored whole: a unit of fewer data clusters would read as packed.
      stored = unit;
    }
  }
  ClusterAllocator& allocator = m_driver.GetClusterAllocator();
  std::uint32_t obtained = 0;
  const std::vector<Bitmap::Extent> taken = allocator.Allocate(static_cast<std::uint32_t>(stored), &obtained, false);
  if (obtained < stored) {
    allocator.Free(taken);
    ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
  RunList::Runs runs;
  AddHole(runs, end, vcn - end);
  std::uint64_t at = vcn;
  for (const Bitmap::Extent& extent : taken) {
    runs.push_back(Run{extent.first, at, extent.second});
    at += extent.second;
  }
  if (unit != 0 && stored < unit) AddHole(runs, at, unit - stored);
  const RunList added(std::move(runs));
  try {
    const RunList data_runs(taken, vcn);
    const write_destination_t destination{vcn * cluster, data_runs.begin(), data_runs.end(), false};
    if (NonresAttribute::Write(m_driver, destination, source, length) != length) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
    // Whole clusters are written: what the data leaves of the last one
    // is zeros, and so is a stored unit's part past the data.
    const std::uint64_t written = (length + cluster - 1) / cluster * cluster;
    if (written < stored * cluster) {
      const write_destination_t rest{vcn * cluster + written, data_runs.begin(), data_runs.end(), false};
      NonresAttribute::Write(m_driver, rest, nullptr, stored * cluster - written);
    }
  } catch (...) {
    allocator.Free(taken);
    throw;
  }
  RecordRuns(added, makeRoom);
  // The sizes follow the runs until the value gets its own length.
  resizer::NTFSNonresAttr& first = First();
  first.dataSize.Set(first.allocatedSize.Get());
  first.initializedSize.Set(first.allocatedSize.Get());
  m_record.Flush();
}

void CompressedAttribute::FinishAppend(std::uint64_t size, bool makeRoom) {
  if (m_plain) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  const std::uint32_t cluster = ClusterSize();
  const std::uint32_t unit = std::max<std::uint32_t>(GetCompressedUnitSizeC(), 1);
  const std::uint64_t end = EndVcn();
  const std::uint64_t clusters = (size + cluster - 1) / cluster;
  const std::uint64_t wanted = (clusters + unit - 1) / unit * unit;
  // Data past the size is damage in the stream, not a value to cut.
  if (wanted < end && clusters < end) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_attribute_cpp::RecordOf(m_record), m_driver.GetMft().RecordByte(ntfs_attribute_cpp::RecordOf(m_record)), "attribute 0x%x: clusters past its size", static_cast<unsigned int>(m_header->attrType.Get()));
  if (wanted > end) {
    RunList::Runs runs;
    AddHole(runs, end, wanted - end);
    RecordRuns(RunList(std::move(runs)), makeRoom);
  }
  resizer::NTFSNonresAttr& first = First();
  first.allocatedSize.Set(std::max(end, wanted) * cluster);
  first.dataSize.Set(size);
  first.initializedSize.Set(size);
  m_record.Flush();
}

// --- EncryptedResAttribute ---

EncryptedResAttribute::EncryptedResAttribute(NTFSDriver& driver, BaseFileRecord& record,
                                             const BaseFileRecord::private_func_t& functions,
                                             resizer::NTFSAttrHeader* header)
    : ResAttribute(driver, record, functions, header) {}

EncryptedResAttribute::~EncryptedResAttribute() { m_efs.reset(); }

std::uint64_t EncryptedResAttribute::Read(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (m_raw || Converted() != nullptr) return ResAttribute::Read(position, length, buffer);
  if (!m_efs) m_efs = CreateEFSData(m_record);
  (void)m_efs->GetUserFek();
  ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kAccessDenied);
}

std::uint64_t EncryptedResAttribute::ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (m_raw || Converted() != nullptr) return ResAttribute::ReadNoCache(position, length, buffer);
  const std::uint32_t sector = SectorSize();
  if (position % sector != 0 || length % sector != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  return Read(position, length, buffer);
}

std::uint64_t EncryptedResAttribute::ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer,
                                                 bool uncached) {
  if (Converted() != nullptr) return ResAttribute::ReadSectors(position, length, buffer, uncached);
  // The stored bytes in whole sectors, as the raw backup takes a
  // non-resident value's: the last one padded with zeros, since a resident
  // value has no sector on the disk to read it from.
  const std::uint64_t size = Size();
  const std::uint32_t sector = SectorSize();
  const std::uint64_t whole = (size + sector - 1) / sector * sector;
  if (buffer == nullptr || position >= whole) return 0;
  const std::uint64_t n = std::min(length, whole - position);
  auto* out = static_cast<unsigned char*>(buffer);
  std::memset(out, 0, static_cast<std::size_t>(n));
  struct Raw {
    bool& flag;
    explicit Raw(bool& f) : flag(f) { flag = true; }
    ~Raw() { flag = false; }
  } raw(m_raw);
  if (position < size) ResAttribute::Read(position, std::min(n, size - position), out);
  return n;
}

std::uint64_t EncryptedResAttribute::Write(std::uint64_t position, std::uint64_t length, const void* source) {
  if (Converted() != nullptr) return ResAttribute::Write(position, length, source);
  ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
}

std::uint64_t EncryptedResAttribute::WriteNoCache(std::uint64_t position, std::uint64_t length, const void* source) {
  if (Converted() != nullptr) return ResAttribute::WriteNoCache(position, length, source);
  ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
}

// --- EncryptedAttribute ---

EncryptedAttribute::EncryptedAttribute(NTFSDriver& driver, BaseFileRecord& record,
                                       const BaseFileRecord::private_func_t& functions,
                                       resizer::NTFSAttrHeader* header)
    : NonresAttribute(driver, record, functions, header) {}

// The $EFS data (and with it the $EFS attribute) goes before the extents.
EncryptedAttribute::~EncryptedAttribute() { m_efs.reset(); }

unsigned int EncryptedAttribute::ReadRefusal() const { return m_raw ? 0 : File::kAccessDenied; }

unsigned int EncryptedAttribute::WriteRefusal() const { return File::kUnsupported; }

std::uint64_t EncryptedAttribute::Read(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (m_raw) return NonresAttribute::Read(position, length, buffer);
  return ReadData(position, length, buffer, false);
}

std::uint64_t EncryptedAttribute::ReadNoCache(std::uint64_t position, std::uint64_t length, void* buffer) {
  if (m_raw) return NonresAttribute::ReadNoCache(position, length, buffer);
  const std::uint32_t sector = SectorSize();
  if (position % sector != 0 || length % sector != 0) ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kReadError);
  return ReadData(position, length, buffer, true);
}

std::uint64_t EncryptedAttribute::ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer,
                                              bool uncached) {
  struct Raw {
    bool& flag;
    explicit Raw(bool& f) : flag(f) { flag = true; }
    ~Raw() { flag = false; }
  } raw(m_raw);
  return Attribute::ReadSectors(position, length, buffer, uncached);
}

std::uint64_t EncryptedAttribute::SetSize(std::uint64_t size, bool makeRoom) {
  const std::uint64_t data = Size();
  if (size < data) return DecreaseSize(size);
  if (size > data) return IncreaseSize(size, makeRoom);
  return size;
}

std::uint64_t EncryptedAttribute::GetAllocationMap(std::uint64_t start, std::uint64_t length, AllocationMap& map) {
  // Compressed ciphertext is never expanded here: only a sparse value's
  // holes are left out, so that a raw backup never reads them.
  if ((First().header.attrFlags.Get() & resizer::kAttrFlagSparse) == 0 ||
      (First().header.attrFlags.Get() & 0x00FF) != 0)
    return Attribute::GetAllocationMap(start, length, map);
  map.clear();
  const std::uint64_t size = Size();
  if (start >= size) return 0;
  const std::uint64_t end = start + std::min(length, size - start);
  const std::uint64_t cluster = ClusterSize();
  for (NonresAttribute* extent = this; extent != nullptr; extent = extent->GetNextAttribute())
    for (const Run& run : extent->Runs())
      if (!run.IsSparse()) ntfs_attribute_cpp::AddRange(map, std::max(start, run.vcn * cluster), std::min(end, run.End() * cluster));
  return end - start;
}

std::uint64_t EncryptedAttribute::ReadData(std::uint64_t position, std::uint64_t length, void* buffer, bool) {
  LazyInit();
  DecryptData(position, buffer, length);
  return 0;
}

void EncryptedAttribute::LazyInit() {
  if (!m_efs) m_efs = CreateEFSData(m_record);
  if (!m_keyReady) LazyInitFek(m_efs->GetUserFek());
}

void EncryptedAttribute::LazyInitFek(const CryptKey&) { ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kAccessDenied); }

void EncryptedAttribute::DecryptData(std::uint64_t, void*, std::uint64_t) {
  ntfs_attribute_cpp::ThrowCode(COMMON_LOCATION, File::kAccessDenied);
}

}  // namespace ntfs
