// Object ids, reparse points and security descriptors over their indexes.

#include "file/filesys/ntfs/ntfs_storages.h"

#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_driver.h"

namespace ntfs {

namespace ntfs_storages_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint64_t kExtendRecord = 11;
constexpr std::uint64_t kSecureRecord = 9;

file_record_t Open(NTFSDriver& driver, std::uint64_t number) {
  return file_record_t(&driver.GetFileRecordsManager().Open(number), file_record_eliminator_t{&driver});
}

} }  // namespace ntfs_storages_cpp

file_record_t OpenExtendFile(NTFSDriver& driver, const std::u16string& name) {
  file_record_t extend = ntfs_storages_cpp::Open(driver, ntfs_storages_cpp::kExtendRecord);
  NamesCollator names(driver.GetUpcaseTable());
  DirectoryIndex index(driver, *extend, u"$I30", FileNamesCollator(names));
  auto found = FindName(index, name.data(), static_cast<std::uint32_t>(name.size()));
  if (!found) return file_record_t(nullptr, file_record_eliminator_t{&driver});
  const std::uint64_t reference = Common::LoadLE64(found->Bytes());
  return ntfs_storages_cpp::Open(driver, reference & 0xFFFFFFFFull);
}

// --- ObjIdStorage ---

ObjIdStorage::ObjIdStorage(NTFSDriver& driver) : m_record(OpenExtendFile(driver, u"$ObjId")) {
  if (m_record) m_tree = std::make_unique<ObjIdIndex>(driver, *m_record, u"$O", ObjectIdCollator{});
}

ObjIdStorage::~ObjIdStorage() { m_tree.reset(); }

std::optional<std::uint64_t> ObjIdStorage::Find(const NTFSObjectID& id) {
  if (!m_tree) return std::nullopt;
  auto it = m_tree->Find(id.id, sizeof id.id);
  if (!it) return std::nullopt;
  // The data begins with the file's reference.
  const std::uint32_t data = Common::LoadLE16(it->Bytes());
  if (data < 16 + sizeof(NTFSObjectID) || data + 8u > it->Length())
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_record->RecordNumber(), m_record->RecordByte(), "$O: an object id entry's data at byte %u of %u", static_cast<unsigned int>(data), static_cast<unsigned int>(it->Length()));
  return Common::LoadLE64(it->Bytes() + data);
}

void ObjIdStorage::RemoveObjId(const NTFSObjectID& id) {
  if (!m_tree) return;
  auto it = m_tree->Find(id.id, sizeof id.id);
  if (it) m_tree->Delete(std::move(it));
}

// --- ReparsePointStorage ---

namespace ntfs_storages_cpp { namespace {

std::vector<unsigned char> ReparseKey(std::uint32_t tag, std::uint64_t file) {
  std::vector<unsigned char> key(sizeof(NTFSReparsePoint));
  Common::StoreLE32(key.data(), tag);
  Common::StoreLE64(key.data() + 4, file);
  return key;
}

} }  // namespace ntfs_storages_cpp

ReparsePointStorage::ReparsePointStorage(NTFSDriver& driver) : m_record(OpenExtendFile(driver, u"$Reparse")) {
  if (m_record) m_tree = std::make_unique<ReparseIndex>(driver, *m_record, u"$R", ReparsePointCollator{});
}

ReparsePointStorage::~ReparsePointStorage() { m_tree.reset(); }

bool ReparsePointStorage::Find(std::uint32_t tag, std::uint64_t file) {
  if (!m_tree) return false;
  const auto key = ntfs_storages_cpp::ReparseKey(tag, file);
  return m_tree->Find(key.data(), static_cast<std::uint32_t>(key.size())) != nullptr;
}

void ReparsePointStorage::Register(std::uint32_t tag, std::uint64_t file) {
  if (!m_tree || Find(tag, file)) return;
  std::vector<unsigned char> entry(32, 0);
  Common::StoreLE16(entry.data(), 28);
  Common::StoreLE16(entry.data() + 8, 32);
  Common::StoreLE16(entry.data() + 10, 12);
  const auto key = ntfs_storages_cpp::ReparseKey(tag, file);
  std::memcpy(entry.data() + 16, key.data(), key.size());
  (void)m_tree->Insert(entry.data(), static_cast<std::uint32_t>(entry.size()));
}

void ReparsePointStorage::Unregister(std::uint32_t tag, std::uint64_t file) {
  if (!m_tree) return;
  const auto key = ntfs_storages_cpp::ReparseKey(tag, file);
  auto it = m_tree->Find(key.data(), static_cast<std::uint32_t>(key.size()));
  if (it) m_tree->Delete(std::move(it));
}

// --- SecureStorage ---

SecureStorage::SecureStorage(NTFSDriver& driver)
    : m_record(ntfs_storages_cpp::Open(driver, ntfs_storages_cpp::kSecureRecord)),
      m_sds(m_record->Find(resizer::kAttrData, u"$SDS", 4), attribute_eliminator_t{m_record.get()}) {
  if (!m_sds) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_storages_cpp::kSecureRecord, m_record->RecordByte(), "no $SDS stream");
  m_sii = std::make_unique<SecurityIdIndex>(driver, *m_record, u"$SII", SecurityIdCollator{});
  m_sdh = std::make_unique<SecurityHashIndex>(driver, *m_record, u"$SDH", SecurityHashCollator{});
  if (auto last = m_sii->Last()) {
    const std::uint32_t id = Common::LoadLE32(last->Key());
    if (id == 0xFFFFFFFFu) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_storages_cpp::kSecureRecord, m_record->RecordByte(), "$SII: security id 0x%08x", static_cast<unsigned int>(id));
    m_nextId = std::max(kFirstId, id + 1);
  }
}

SecureStorage::~SecureStorage() {
  m_sdh.reset();
  m_sii.reset();
  m_sds.reset();
}

std::uint32_t SecureStorage::CountSecurityDescriptorHash(const unsigned char* data, std::uint32_t length) {
  std::uint32_t hash = 0;
  for (std::uint32_t at = 0; at + 4 <= length; at += 4) {
    hash = ((hash << 3) | (hash >> 29)) + Common::LoadLE32(data + at);
  }
  return hash;
}

// The location an index entry gives is outside input: the data must hold
// a whole header, the length must cover it, and the entry must lie inside
// $SDS and inside its 256 KiB block.
NTFSSecurityDescriptorHeader SecureStorage::Located(const IndexIterator& entry) const {
  const std::uint32_t data = Common::LoadLE16(entry.Bytes());
  const std::uint32_t dataLength = Common::LoadLE16(entry.Bytes() + 2);
  if (dataLength < sizeof(NTFSSecurityDescriptorHeader) || data < 16 + entry.KeyLength() ||
      data + sizeof(NTFSSecurityDescriptorHeader) > entry.Length()) {
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", ntfs_storages_cpp::kSecureRecord, m_record->RecordByte(), "an index entry's data of %u bytes at byte %u of %u", static_cast<unsigned int>(dataLength), static_cast<unsigned int>(data), static_cast<unsigned int>(entry.Length()));
  }
  NTFSSecurityDescriptorHeader header;
  std::memcpy(&header, entry.Bytes() + data, sizeof header);
  const std::uint64_t offset = header.offset.Get();
  const std::uint64_t length = header.length.Get();
  const std::uint64_t size = m_sds->Size();
  if (length < sizeof header || offset > size || length > size - offset || offset % kBlock + length > kBlock) {
    // The header that lies is the index entry's copy, in $Secure's index.
    File::ThrowCorruptedAt(COMMON_LOCATION, "security descriptor", header.id.Get(), m_record->RecordByte(), "%llu bytes at $SDS offset 0x%llx past its %llu bytes or its block", static_cast<unsigned long long>(length), static_cast<unsigned long long>(offset), static_cast<unsigned long long>(size));
  }
  return header;
}

unsigned long long SecureStorage::SdsByte(std::uint64_t offset) const {
  try {
    return static_cast<unsigned long long>(m_sds->GetSector(offset)) * m_sds->SectorSize();
  } catch (const Common::Error&) {
    // A byte the runs do not place (or a resident $SDS) is named without it.
    return Common::kNoDamageOffset;
  }
}

std::vector<unsigned char> SecureStorage::ReadSecurityDescriptor(std::uint32_t id) {
  unsigned char key[4];
  Common::StoreLE32(key, id);
  auto it = m_sii->Find(key, 4);
  if (!it) ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kNotFound);
  const NTFSSecurityDescriptorHeader header = Located(*it);
  if (header.id.Get() != id) File::ThrowCorruptedAt(COMMON_LOCATION, "security descriptor", id, SdsByte(header.offset.Get()), "$SII points at descriptor %u", static_cast<unsigned int>(header.id.Get()));
  std::vector<unsigned char> stored(header.length.Get());
  if (m_sds->Read(header.offset.Get(), stored.size(), stored.data()) != stored.size() ||
      std::memcmp(stored.data(), &header, sizeof header) != 0) {
    File::ThrowCorruptedAt(COMMON_LOCATION, "security descriptor", id, SdsByte(header.offset.Get()), "$SDS at offset 0x%llx does not hold its index entry's header", static_cast<unsigned long long>(header.offset.Get()));
  }
  return {stored.begin() + sizeof header, stored.end()};
}

std::uint32_t SecureStorage::WriteSecurityDescriptor(const unsigned char* data, std::uint32_t length) {
  if (data == nullptr || length == 0) return 0;
  const std::uint32_t hash = CountSecurityDescriptorHash(data, length);
  unsigned char key[8];
  Common::StoreLE32(key, hash);
  Common::StoreLE32(key + 4, 0);
  for (auto it = m_sdh->LowerBound(key, 8); it && Common::LoadLE32(it->Key()) == hash;
       it = m_sdh->Next(*it) ? std::move(it) : nullptr) {
    const NTFSSecurityDescriptorHeader header = Located(*it);
    if (header.length.Get() != length + sizeof header) continue;
    std::vector<unsigned char> stored(header.length.Get());
    if (m_sds->Read(header.offset.Get(), stored.size(), stored.data()) != stored.size() ||
        std::memcmp(stored.data(), &header, sizeof header) != 0) {
      File::ThrowCorruptedAt(COMMON_LOCATION, "security descriptor", header.id.Get(), SdsByte(header.offset.Get()), "$SDS at offset 0x%llx does not hold its index entry's header", static_cast<unsigned long long>(header.offset.Get()));
    }
    if (std::memcmp(stored.data() + sizeof header, data, length) == 0) return Common::LoadLE32(it->Key() + 4);
  }
  // Placement works on 32-bit offsets.
  if (m_sds->Size() >= 0x100000000ull) ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
  const std::uint64_t entryLength = std::uint64_t{length} + sizeof(NTFSSecurityDescriptorHeader);
  // An entry must fit a block with the 20 bytes kept free at its end.
  if (entryLength + sizeof(NTFSSecurityDescriptorHeader) > kBlock) ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  if (m_nextId == 0) ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  const std::uint32_t id = m_nextId++;

  // The end of the data in the current primary block, and the entry's place.
  const auto d = static_cast<std::uint32_t>(m_sds->Size()) & ~static_cast<std::uint32_t>(kBlock);
  std::uint64_t o = (std::uint64_t{d} + 15) & ~15ull;
  std::uint64_t gapEnd = o;
  if (o % kBlock + entryLength + sizeof(NTFSSecurityDescriptorHeader) > kBlock) {
    const std::uint64_t block = (std::uint64_t{d} + 15) & ~(kBlock - 1);
    o = block + 2 * kBlock;
    gapEnd = block + kBlock;
  }
  const std::uint64_t size = o + kBlock + entryLength;
  if (size >= 0x100000000ull) ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  if (m_sds->Size() < size && m_sds->SetSize(size, true) != size) ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  if (gapEnd > d) {
    const std::uint64_t gap = gapEnd - d;
    if (m_sds->Write(d, gap, nullptr) != gap || m_sds->Write(d + kBlock, gap, nullptr) != gap)
      ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  }
  NTFSSecurityDescriptorHeader header{};
  header.hash.Set(hash);
  header.id.Set(id);
  header.offset.Set(o);
  header.length.Set(static_cast<std::uint32_t>(entryLength));
  std::vector<unsigned char> stored(static_cast<std::size_t>(entryLength));
  std::memcpy(stored.data(), &header, sizeof header);
  std::memcpy(stored.data() + sizeof header, data, length);
  if (m_sds->Write(o, stored.size(), stored.data()) != stored.size() ||
      m_sds->Write(o + kBlock, stored.size(), stored.data()) != stored.size()) {
    ntfs_storages_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  }

  std::vector<unsigned char> sii(40, 0);
  Common::StoreLE16(sii.data(), 20);
  Common::StoreLE16(sii.data() + 2, sizeof header);
  Common::StoreLE16(sii.data() + 8, 40);
  Common::StoreLE16(sii.data() + 10, 4);
  Common::StoreLE32(sii.data() + 16, id);
  std::memcpy(sii.data() + 20, &header, sizeof header);
  (void)m_sii->Insert(sii.data(), static_cast<std::uint32_t>(sii.size()));

  std::vector<unsigned char> sdh(48, 0);
  Common::StoreLE16(sdh.data(), 24);
  Common::StoreLE16(sdh.data() + 2, sizeof header);
  Common::StoreLE16(sdh.data() + 8, 48);
  Common::StoreLE16(sdh.data() + 10, 8);
  Common::StoreLE32(sdh.data() + 16, hash);
  Common::StoreLE32(sdh.data() + 20, id);
  std::memcpy(sdh.data() + 24, &header, sizeof header);
  (void)m_sdh->Insert(sdh.data(), static_cast<std::uint32_t>(sdh.size()));
  return id;
}

}  // namespace ntfs
