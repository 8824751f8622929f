#include "backup/tape_layout.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "common/int_math.h"

namespace backupmedia {

namespace tape_layout_cpp { namespace {

constexpr std::uint32_t kReversedMagic = 0xCE24B9A2;  // the header magic 0xA2B924CE, bytes reversed

} }  // namespace tape_layout_cpp

std::uint32_t TrailerPadding(std::uint64_t dataSize, std::uint32_t volumes, std::uint32_t blockSize,
                             std::uint32_t dataStart) {
  const std::uint64_t used = dataSize + std::uint64_t{kTapeLinkSize} * volumes + dataStart + kTapeHeaderSize;
  return static_cast<std::uint32_t>((blockSize - used % blockSize) % blockSize);
}

std::uint64_t LogicalLengthAfterMark(std::uint64_t markBlock, std::uint32_t blockSize) {
  return (markBlock + 1) * blockSize - kTapeHeaderSize;
}

std::uint64_t TrailerBlocks(std::uint64_t volumes, std::uint32_t blockSize, std::uint32_t headerSize) {
  return Common::CeilDiv(kTapeLinkSize * volumes + headerSize, blockSize);
}

TapeLinks CheckTapeLinks(const std::vector<BackupVolumeLink>& links, std::uint64_t endBlock, std::uint32_t blockSize,
                         std::uint32_t dataStart, std::uint32_t footerSize) {
  if (links.empty()) return TapeLinks::kBadSize;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < links.size(); ++i) {
    const std::uint64_t size = links[i].dataSize;
    const std::uint64_t blocks = Common::CeilDiv(size, blockSize);
    if ((blocks < 1 && (i + 1 != links.size() || links.size() == 1)) || blocks > 0xFFFFFFFFull ||
        size > static_cast<std::uint64_t>(INT64_MAX) - total)
      return TapeLinks::kBadSize;
    total += size;
  }
  // Every size is below 2^48 here: the sum cannot wrap.
  const std::uint64_t used =
      links.back().dataSize + std::uint64_t{kTapeLinkSize} * links.size() + dataStart + std::uint64_t{footerSize};
  return Common::CeilDiv(used, blockSize) == endBlock ? TapeLinks::kSound : TapeLinks::kWrongEnd;
}

std::vector<unsigned char> BuildTapeTrailer(std::uint64_t dataSize, const std::vector<BackupVolumeLink>& links,
                                            const TapeBackupVolumeHeader& current, std::uint32_t blockSize) {
  const std::uint32_t padding = TrailerPadding(dataSize, static_cast<std::uint32_t>(links.size()), blockSize);
  std::vector<unsigned char> trailer(padding + kTapeLinkSize * links.size() + kTapeHeaderSize, 0);
  unsigned char* at = trailer.data() + padding;
  for (const BackupVolumeLink& link : links) {
    EncodeVolumeLink(link, at);
    at += kTapeLinkSize;
  }
  EncodeVolumeHeader(current, at);
  std::reverse(at, at + kTapeHeaderSize);
  return trailer;
}

bool CheckTapeTrailer(const unsigned char* end, std::uint64_t length, const TapeBackupVolumeHeader& first,
                      std::uint64_t endBlock, std::uint32_t blockSize, std::vector<BackupVolumeLink>& links) {
  links.clear();
  if (length < kTapeHeaderSize || !IsTapeBlockSize(blockSize)) return false;
  const unsigned char* footer = end + length - kTapeHeaderSize;
  if (Common::LoadLE32(footer + kTapeHeaderSize - 4) != tape_layout_cpp::kReversedMagic) return false;
  unsigned char header[kTapeHeaderSize];
  std::reverse_copy(footer, footer + kTapeHeaderSize, header);
  TapeBackupVolumeHeader last{};
  DecodeVolumeHeader(header, last);
  if (CheckVolumeHeader(last).Failed() || last.archiveId != first.archiveId || last.volumeId != first.volumeId ||
      last.volumeNumber != first.volumeNumber)
    return false;
  // The links must lie in the bytes before the footer.
  const std::uint64_t count = last.volumeNumber;
  if (count == 0 || count > (length - kTapeHeaderSize) / kTapeLinkSize) return false;
  const unsigned char* at = footer - count * kTapeLinkSize;
  links.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i, at += kTapeLinkSize) links.push_back(DecodeVolumeLink(at));
  if (CheckTapeLinks(links, endBlock, blockSize) != TapeLinks::kSound) {
    links.clear();
    return false;
  }
  return true;
}

}  // namespace backupmedia
