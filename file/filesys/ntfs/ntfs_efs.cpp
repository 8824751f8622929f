// The $EFS stream and the search for a key in its arrays.

#include "file/filesys/ntfs/ntfs_efs.h"

#include <new>

#include "common/endian.h"
#include "common/error.h"
#include "common/int_math.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"

namespace ntfs {

const char16_t kEfsStreamName[4] = {u'$', u'E', u'F', u'S'};

namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint32_t kHeaderSize = 0x48;
constexpr std::uint32_t kDdfOffset = 0x40;
constexpr std::uint32_t kDrfOffset = 0x44;
constexpr std::uint32_t kEntryFixed = 0x10;
constexpr std::uint32_t kCredentialType3 = 3;
constexpr std::uint32_t kCredentialFixed = 0x14;
constexpr std::uint32_t kKeyInfoHeader = 8;

// A finding of the walk over the value read whole, whose fields are met by
// offsets from several places; GetUserFek names the record holding it.
void Check(bool sound) {
  if (!sound) File::ThrowCorrupted(COMMON_LOCATION, "$EFS stream", File::kSingle, "a field outside the stream");
}

// This system holds no private key, so no FEK is ever decrypted.
bool DecryptFek(const std::vector<unsigned char>&, const std::vector<unsigned char>&, CryptKey&) { return false; }

// One array at `at`: every entry must lie inside the value, and every
// field of an entry inside the entry.
bool GetUserFekFromDfArray(const unsigned char* value, std::uint32_t size, std::uint32_t at, CryptKey& key) {
  Check(Common::RangeInside(at, 4, size));
  const std::uint32_t count = Common::LoadLE32(value + at);
  std::uint64_t entry = std::uint64_t{at} + 4;
  // Each entry takes at least its fixed part: a count that the bytes left
  // cannot hold is damage, found before walking.
  Check(count <= (size - entry) / kEntryFixed);
  for (std::uint32_t i = 0; i < count; ++i) {
    Check(Common::RangeInside(entry, kEntryFixed, size));
    const unsigned char* e = value + entry;
    const std::uint32_t length = Common::LoadLE32(e);
    Check(length >= kEntryFixed && Common::RangeInside(entry, length, size));
    const std::uint32_t credential = Common::LoadLE32(e + 4);
    const std::uint32_t fekLength = Common::LoadLE32(e + 8);
    const std::uint32_t fekOffset = Common::LoadLE32(e + 12);
    Check(Common::RangeInside(fekOffset, fekLength, length));
    Check(Common::RangeInside(credential, kCredentialFixed, length));
    const std::vector<unsigned char> fek(e + fekOffset, e + fekOffset + fekLength);
    const unsigned char* c = e + credential;
    if (Common::LoadLE32(c + 8) == kCredentialType3) {
      const std::uint64_t info = std::uint64_t{credential} + Common::LoadLE32(c + 0x10);
      Check(Common::RangeInside(info, kKeyInfoHeader, length));
      const std::uint64_t id = info + Common::LoadLE32(e + info);
      const std::uint32_t idLength = Common::LoadLE32(e + info + 4);
      Check(Common::RangeInside(id, idLength, length));
      const std::vector<unsigned char> keyId(e + id, e + id + idLength);
      if (DecryptFek(fek, keyId, key)) return true;
    }
    entry += length;
  }
  return false;
}

class EFSDataImpl : public EFSData {
 public:
  explicit EFSDataImpl(attribute_t stream) : m_stream(std::move(stream)) {}
  CryptKey GetUserFek() override {
    const std::uint64_t size = m_stream->Size();
    CryptKey key;
    try {
      Check(size <= kEfsValueLimit);
      std::vector<unsigned char> value(static_cast<std::size_t>(size));
      if (size != 0 && m_stream->Read(0, size, value.data()) != size)
        File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", m_stream->RecordNumber(), m_stream->RecordByte(), "$EFS shorter than its %llu bytes", static_cast<unsigned long long>(size));
      if (GetUserFekFromValue(value.data(), static_cast<std::uint32_t>(size), key)) return key;
    } catch (const Common::Error& error) {
      throw File::Within(error, "MFT record", m_stream->RecordNumber(), m_stream->RecordByte());
    }
    ThrowCode(COMMON_LOCATION, File::kAccessDenied);
  }

 private:
  attribute_t m_stream;
};

}  // namespace

EFSData::~EFSData() = default;

bool GetUserFekFromValue(const unsigned char* value, std::uint32_t size, CryptKey& key) {
  Check(size >= kHeaderSize && Common::LoadLE32(value) == size);
  const std::uint32_t ddf = Common::LoadLE32(value + kDdfOffset);
  const std::uint32_t drf = Common::LoadLE32(value + kDrfOffset);
  Check((ddf != 0 || drf != 0) && ddf < size && drf < size);
  if (ddf != 0 && GetUserFekFromDfArray(value, size, ddf, key)) return true;
  if (drf != 0 && GetUserFekFromDfArray(value, size, drf, key)) return true;
  return false;
}

std::unique_ptr<EFSData> CreateEFSData(BaseFileRecord& record) {
  // A record that cannot be searched has no $EFS to find.
  auto* impl = dynamic_cast<BaseFileRecordImpl*>(&record);
  // A record of another kind of object, not a byte of the volume.
  if (impl == nullptr) File::ThrowCorrupted(COMMON_LOCATION, "MFT record", record.Reference().recordLow.Get(), "a record that cannot be searched for $EFS");
  attribute_t stream(impl->Find(resizer::kAttrLoggedUtilityStream, kEfsStreamName, 4), attribute_eliminator_t{&record});
  if (!stream) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", impl->RecordNumber(), impl->RecordByte(), "an encrypted file without $EFS");
  // The stream holds the keys of the file's values, so it is never
  // encrypted itself: read as such, it would ask for its own keys again.
  if ((stream->Header()->attrFlags.Get() & resizer::kAttrFlagEncrypted) != 0)
    File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", impl->RecordNumber(), impl->RecordByte(), "an encrypted $EFS");
  std::unique_ptr<EFSData> made(new (std::nothrow) EFSDataImpl(std::move(stream)));
  if (!made) ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  return made;
}

}  // namespace ntfs
