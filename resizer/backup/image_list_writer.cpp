#include "resizer/backup/image_list_writer.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/endian.h"
#include "common/text_table.h"
#include "resizer/backup/image_list_format.h"
#include "resizer/errors.h"
#include "resizer/generic/image_parameters.h"
#include "resizer/library/store.h"

namespace resizer {

namespace R = ImageListRecords;

ImageListWriter::ImageListWriter(o_file* archive, bool& ok) : m_stream(std::make_unique<StreamWrapper>(archive, ok)) {}

ImageListWriter::~ImageListWriter() = default;

void ImageListWriter::SetDescription(const unsigned short* text) {
  description.clear();
  if (text != nullptr) description = text;
  ownsDescription = true;
}

Common::Error ImageListWriter::SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) {
  NewHandler handler;
  try {
    std::vector<unsigned char> key;
    std::vector<unsigned char> information;
    Common::Error error = Crypto::GenerateKey(parameters, key, information);
    if (error.Failed()) {
      Common::Error wrapped = EncryptionError(COMMON_LOCATION);
      wrapped.AddSuberror(error);
      return wrapped;
    }
    keyInformation = information;
    m_stream->Encrypt(key);
    std::fill(key.begin(), key.end(), 0);
  } catch (const Common::Error& e) {
    return e;
  }
  return Common::Error();
}

void ImageListWriter::SaveImageList() {
  if (GetFirst() == nullptr) ThrowInternal(COMMON_LOCATION, "Internal error: can't create empty archive");
  StreamWrapper& stream = *m_stream;
  stream.WritePadding();
  listStart = stream.GetPosition();
  listLength = 0;
  stream.ReportHeaderType(kDataHeader);

  unsigned int latestType = 0;
  unsigned int latestTime = 0;
  unsigned int latestFoldedBias = 0;
  unsigned char latestId[16] = {};
  bool sectorBySector = false;
  for (const ImageItem* item = GetFirst(); item != nullptr; item = item->next) {
    const bool first = item == GetFirst();
    StoreBuilder builder;
    EncodeImageItem(*item, first, builder);
    if (item->type == kItemPointInTime) {
      const PointInTimeBody& p = item->pointInTime;
      latestType = first ? 0 : p.type;
      latestTime = p.time;
      latestFoldedBias = FoldBias(p.bias);
      std::memcpy(latestId, p.uniqueId, sizeof latestId);
      lastSizes = p.sizes;
      sectorBySector = false;
    } else if (item->type == kItemPartition && item->partition.extra.HighBackupLevel) {
      sectorBySector = true;
    }
    if (item->next == nullptr) {
      // The list must end on a multiple of the layer's granularity, so that
      // closing the cipher adds nothing behind it.
      const unsigned long long g = stream.GetPaddingGranularity();
      const unsigned long long c = (stream.GetPosition() + builder.GetSize() + 2) & (g - 1);
      if (c != 0) {
        unsigned long long value = (0 - c - 3) & (g - 1);
        if (value >= 128) {
          // A value this long takes the 4-byte record header.
          value = (0 - c - 4) & (g - 1);
          while (value < 128) value += g;
        }
        std::vector<unsigned char> fill(value, 0xFF);
        builder.Add(R::kPadding, fill.data(), fill.size(), true);
      }
    }
    if (builder.GetSize() > kMaxItemRecords)
      ThrowInternal(COMMON_LOCATION, "Internal error: image item is too large");
    std::vector<unsigned char> bytes(2 + builder.GetSize());
    Common::StoreLE16(bytes.data(), static_cast<std::uint16_t>(bytes.size()));
    builder.Get(bytes.data() + 2);
    stream.Write(bytes.data(), static_cast<unsigned long>(bytes.size()), kDataHeader);
    listLength += bytes.size();
  }
  if (stream.FlushEncryption() != 0) ThrowInternal(COMMON_LOCATION, "Internal error: padding miscalculated");

  StoreBuilder tail;
  tail.AddU64(R::kListStart, listStart, true);
  tail.AddU64(R::kListLength, listLength, true);
  // The tail is never encrypted: an encrypted archive's description stays
  // in its (encrypted) items.
  if (keyInformation.empty()) EncodeDescription(description, tail);
  EncodeSizes(lastSizes, tail);
  if (!keyInformation.empty()) {
    tail.Add(R::kKeyInformation, keyInformation.data(), keyInformation.size(), true);
    tail.Add(R::kUniqueId, latestId, sizeof latestId);
    SetTypeFlags(latestType, tail);
    tail.AddU32(R::kTime, latestTime, true);
    tail.AddU32(R::kBias, latestFoldedBias);
    if (sectorBySector) tail.AddFlag(R::kSectorBySector);
  }
  if (hybrid) tail.AddFlag(R::kHybrid);
  tail.AddU32(R::kBlockSize, blockSize, true);
  if (value157 != 0x7FFFFFFF) tail.AddU32(R::kValue157, static_cast<std::uint32_t>(value157), true);
  {
    const std::vector<unsigned char> records = tail.Export();
    const StoreReader stored(records.data(), static_cast<unsigned int>(records.size()));
    tail.AddU64(R::kItemCheck, R::ItemCheck(stored), true);
  }
  std::vector<unsigned char> bytes(tail.GetSize() + 8);
  tail.Get(bytes.data());
  Common::StoreLE32(bytes.data() + tail.GetSize(), tail.GetSize());
  Common::StoreLE32(bytes.data() + tail.GetSize() + 4, kImageListMagic);
  stream.WritePlain(bytes.data(), static_cast<unsigned long>(bytes.size()));
  lastType = latestType;
  lastTime = latestTime;
  lastBias = UnfoldBias(latestFoldedBias);
  std::memcpy(lastUniqueId, latestId, sizeof lastUniqueId);
  hasLastUniqueId = true;
  lastSectorBySector = sectorBySector;
  stream.Flush();
}

}  // namespace resizer
