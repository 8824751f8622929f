// The attribute factory, the services every attribute shares, resident
// values and the placeholders of the non-resident classes.

#include "file/filesys/ntfs/ntfs_attribute.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

}  // namespace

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
  if (header->nonResident == 0)
    made = new (std::nothrow) ResAttribute(driver, record, functions, header);
  // Encryption is asked first: an encrypted value that is also compressed
  // or sparse holds ciphertext, which must never pass for its content.
  else if ((flags & resizer::kAttrFlagEncrypted) != 0)
    made = new (std::nothrow) EncryptedAttribute(driver, record, functions, header);
  else if ((flags & resizer::kAttrFlagCompressedSize) != 0)
    made = new (std::nothrow) CompressedAttribute(driver, record, functions, header);
  else
    made = new (std::nothrow) NonresAttribute(driver, record, functions, header);
  if (made == nullptr) ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  return std::unique_ptr<Attribute>(made);
}

std::uint32_t Attribute::SectorSize() const { return m_driver.SectorSize(); }

std::uint32_t Attribute::ClusterSize() const { return m_driver.ClusterSize(); }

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
  if (!block) ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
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
  if (resize == nullptr) ThrowCode(COMMON_LOCATION, File::kUnsupported);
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
      ThrowCode(COMMON_LOCATION, File::kDiskFull);
  }
}

// --- ResAttribute ---

ResAttribute::~ResAttribute() = default;

const AttrDefinition& ResAttribute::Definition() const {
  const AttrDefinition* definition = m_driver.FindAttrDef(m_header->attrType.Get());
  if (definition == nullptr) ThrowCode(COMMON_LOCATION, File::kUnsupported);
  return *definition;
}

std::uint64_t ResAttribute::GetSector(std::uint64_t position) {
  if (m_converted) return m_converted->GetSector(position);
  // A resident value has no sector of its own.
  ThrowCode(COMMON_LOCATION, File::kUnsupported);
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
  if (position % SectorSize() != 0 || length % SectorSize() != 0) ThrowCode(COMMON_LOCATION, File::kReadError);
  return Read(position, length, buffer);
}

std::uint64_t ResAttribute::ReadSectors(std::uint64_t position, std::uint64_t length, void* buffer, bool uncached) {
  if (m_converted) return m_converted->ReadSectors(position, length, buffer, uncached);
  return Attribute::ReadSectors(position, length, buffer, uncached);
}

std::uint64_t ResAttribute::Write(std::uint64_t position, std::uint64_t length, const void* source) {
  if (m_converted) return m_converted->Write(position, length, source);
  if (length > ~0ull - position) ThrowCode(COMMON_LOCATION, File::kSeekError);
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
    ThrowCode(COMMON_LOCATION, File::kWriteError);
  if (length > ~0ull - position) ThrowCode(COMMON_LOCATION, File::kSeekError);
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
  if ((definition.flags & AttrDefinition::kMustBeResident) != 0) ThrowCode(COMMON_LOCATION, File::kDiskFull);
  // Moving the value out needs the non-resident writer, which is not
  // built yet; the value stays as it is.
  ThrowCode(COMMON_LOCATION, File::kUnsupported);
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

// --- the non-resident placeholders ---

NonresAttribute::NonresAttribute(NTFSDriver& driver, BaseFileRecord& record,
                                 const BaseFileRecord::private_func_t& functions, resizer::NTFSAttrHeader* header)
    : Attribute(driver, record, functions, header) {
  DecodeRuns();
}

void NonresAttribute::DecodeRuns() {
  const resizer::NTFSNonresAttr& non = Nonres();
  const std::uint32_t length = m_header->attrLength.Get();
  if (length < resizer::NonresHeaderSize(*m_header) || non.runsOffset.Get() >= length)
    ThrowCode(COMMON_LOCATION, File::kCorrupted);
  m_runs = RunList(reinterpret_cast<const unsigned char*>(m_header) + non.runsOffset.Get(),
                   length - non.runsOffset.Get(), non.startVcn.Get(), non.lastVcn.Get(), m_driver.ClusterCount());
}

void NonresAttribute::Update(resizer::NTFSAttrHeader* header) {
  m_header = header;
  DecodeRuns();
}

unsigned int NonresAttribute::ReadRefusal() const { return File::kUnsupported; }

unsigned int NonresAttribute::WriteRefusal() const { return File::kUnsupported; }

void NonresAttribute::Refuse(unsigned int code) const { ThrowCode(COMMON_LOCATION, code); }

std::uint64_t NonresAttribute::GetSector(std::uint64_t) { Refuse(ReadRefusal()); }

std::uint64_t NonresAttribute::GetStartSector() {
  for (const Run& run : m_runs)
    if (!run.IsSparse()) return run.lcn * m_driver.SectorsPerCluster();
  return 0;
}

std::uint64_t NonresAttribute::Read(std::uint64_t, std::uint64_t, void*) { Refuse(ReadRefusal()); }

std::uint64_t NonresAttribute::ReadNoCache(std::uint64_t, std::uint64_t, void*) { Refuse(ReadRefusal()); }

std::uint64_t NonresAttribute::ReadSectors(std::uint64_t, std::uint64_t, void*, bool) { Refuse(ReadRefusal()); }

std::uint64_t NonresAttribute::Write(std::uint64_t, std::uint64_t, const void*) { Refuse(WriteRefusal()); }

std::uint64_t NonresAttribute::WriteNoCache(std::uint64_t, std::uint64_t, const void*) { Refuse(WriteRefusal()); }

std::uint64_t NonresAttribute::SetSize(std::uint64_t, bool) { Refuse(WriteRefusal()); }

std::uint64_t NonresAttribute::Size() { return Nonres().dataSize.Get(); }

std::uint64_t NonresAttribute::SizeOnDisk() {
  // Compressed and sparse values keep their clusters' count apart.
  if ((m_header->attrFlags.Get() & resizer::kAttrFlagCompressedSize) != 0) return Nonres().compressedSize.Get();
  return Nonres().allocatedSize.Get();
}

std::uint64_t CompressedAttribute::GetAllocationMap(std::uint64_t, std::uint64_t, AllocationMap& map) {
  // Which ranges hold data is the compressed reader's to say.
  map.clear();
  Refuse(ReadRefusal());
}

unsigned int CompressedAttribute::WriteRefusal() const { return File::kWriteError; }

unsigned int EncryptedAttribute::ReadRefusal() const { return File::kAccessDenied; }

unsigned int EncryptedAttribute::WriteRefusal() const { return File::kWriteError; }

}  // namespace ntfs
