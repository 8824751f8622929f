#include "backup/volume_format.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "common/adler32.h"
#include "common/random.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace backupmedia {

void EncodeVolumeHeader(const TapeBackupVolumeHeader& header, unsigned char out[32]) {
  StoreLE32(out + 0, header.magic);
  StoreLE16(out + 4, header.headerSize);
  StoreLE16(out + 6, header.reserved);
  StoreLE64(out + 8, header.archiveId);
  StoreLE32(out + 16, header.volumeId);
  StoreLE32(out + 20, header.volumeNumber);
  StoreLE32(out + 24, header.checksum);
  StoreLE32(out + 28, header.dataOffset);
}

void DecodeVolumeHeader(const unsigned char in[32], TapeBackupVolumeHeader& header) {
  header.magic = LoadLE32(in + 0);
  header.headerSize = LoadLE16(in + 4);
  header.reserved = LoadLE16(in + 6);
  header.archiveId = LoadLE64(in + 8);
  header.volumeId = LoadLE32(in + 16);
  header.volumeNumber = LoadLE32(in + 20);
  header.checksum = LoadLE32(in + 24);
  header.dataOffset = LoadLE32(in + 28);
}

void EncodeVolumeLink(const BackupVolumeLink& link, unsigned char out[12]) {
  StoreLE32(out, link.volumeId);
  StoreLE64(out + 4, link.dataSize);
}

BackupVolumeLink DecodeVolumeLink(const unsigned char in[12]) {
  BackupVolumeLink link;
  link.volumeId = LoadLE32(in);
  link.dataSize = LoadLE64(in + 4);
  return link;
}

void TBVHWrapper::Initialize(TapeBackupVolumeHeader& header) {
  std::memset(&header, 0, sizeof header);
  header.magic = kVolumeMagic;
  header.headerSize = kVolumeHeaderSize;
}

TBVHWrapper::TBVHWrapper(const unsigned long long& archiveId, unsigned int volumeNumber,
                         unsigned int extra) {
  Initialize(m_header);
  Set(archiveId, volumeNumber, extra);
}

void TBVHWrapper::Set(const unsigned long long& archiveId, unsigned int volumeNumber,
                      unsigned int extra) {
  m_header.archiveId = archiveId;
  m_header.volumeNumber = volumeNumber;
  m_header.dataOffset = m_header.headerSize + extra;
  m_header.volumeId = RandomNonZero<std::uint32_t>();
}

void TBVHWrapper::CalculateChecksum() {
  m_header.checksum = 0;
  if (m_header.headerSize > kVolumeHeaderSize) m_header.headerSize = kVolumeHeaderSize;
  unsigned char raw[32];
  EncodeVolumeHeader(m_header, raw);
  m_header.checksum = Common::Adler32(raw, m_header.headerSize);
}

namespace volume_format_cpp { namespace {

Common::Error Corrupted() {
  return Common::Error(COMMON_LOCATION, File::kCorrupted, TEXT_FILE_CORRUPTED);
}

Common::Error ShortRead() { return Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF); }

// Reads exactly n bytes; the file's error (taken out of it) or 0x40002.
Common::Error ReadExact(i_file* file, void* buffer, unsigned long n) {
  unsigned long got = 0;
  file->Read(buffer, n, got);
  if (file->IsErrorPending()) return file->GetError();
  if (got != n) return ShortRead();
  return Common::Error();
}

// Moves to `delta` from the end (delta <= 0).
Common::Error SeekFromEnd(ri_file* file, long long delta) {
  const long long position = file->SeekEnd(delta);
  if (file->IsErrorPending()) return file->GetError();
  if (position < 0) return Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  return Common::Error();
}

Common::Error FileSize(ri_file* file, long long& size) {
  size = file->SeekEnd(0);
  if (file->IsErrorPending()) return file->GetError();
  if (size < 0) return Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR);
  return Common::Error();
}

Common::Error ReadBackupVolumeFooter(ri_file* file, unsigned int volumeNumber,
                                     std::vector<BackupVolumeLink>& links) {
  const unsigned long long n = volumeNumber;
  if (n > kMaxFooterVolumes) return Corrupted();
  long long size = 0;
  if (Common::Error e = FileSize(file, size); e.Failed()) return e;
  const long long table = static_cast<long long>(8 * n + 4);
  if (size - table < static_cast<long long>(kOldVolumeHeaderSize)) return Corrupted();
  if (Common::Error e = SeekFromEnd(file, -table); e.Failed()) return e;
  std::vector<unsigned char> raw;
  try {
    raw.assign(static_cast<std::size_t>(8 * n), 0);
    links.assign(static_cast<std::size_t>(n), BackupVolumeLink());
  } catch (const std::bad_alloc&) {
    return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  }
  if (n != 0) {
    if (Common::Error e = ReadExact(file, raw.data(), static_cast<unsigned long>(raw.size()));
        e.Failed())
      return e;
  }
  for (std::size_t i = 0; i < links.size(); ++i) links[i].dataSize = LoadLE64(raw.data() + 8 * i);
  return Common::Error();
}

Common::Error ReadTapeBackupVolumeFooter(ri_file* file, const unsigned long long& archiveId,
                                         unsigned int volumeId, unsigned int volumeNumber,
                                         std::vector<BackupVolumeLink>& links) {
  unsigned char sizeBytes[2];
  if (Common::Error e = SeekFromEnd(file, -6); e.Failed()) return e;
  if (Common::Error e = ReadExact(file, sizeBytes, 2); e.Failed()) return e;
  // Stored big-endian, as the whole header is reversed. The checksum
  // covers at most the 32 bytes a header has, so a larger size would pass
  // it unseen: such a footer is damaged.
  if (Common::LoadBE16(sizeBytes) > kVolumeHeaderSize) return Corrupted();
  const unsigned int w = Common::LoadBE16(sizeBytes);

  unsigned char raw[32] = {};
  if (Common::Error e = SeekFromEnd(file, -static_cast<long long>(w)); e.Failed()) return e;
  if (w != 0) {
    if (Common::Error e = ReadExact(file, raw, w); e.Failed()) return e;
  }
  std::reverse(raw, raw + w);
  TapeBackupVolumeHeader copy;
  DecodeVolumeHeader(raw, copy);
  if (Common::Error e = CheckVolumeHeader(copy); e.Failed()) return e;
  if (copy.archiveId != archiveId || copy.volumeId != volumeId ||
      copy.volumeNumber != volumeNumber)
    return Corrupted();

  // The count sizes an allocation: it must fit the file and stay sane, or a
  // crafted last volume would make us reserve gigabytes.
  const unsigned long long n = copy.volumeNumber;
  long long size = 0;
  if (Common::Error e = FileSize(file, size); e.Failed()) return e;
  if (n > kMaxFooterVolumes || size < static_cast<long long>(w) ||
      n > static_cast<unsigned long long>(size - w) / kVolumeLinkSize)
    return Corrupted();

  std::vector<unsigned char> table;
  try {
    table.assign(static_cast<std::size_t>(kVolumeLinkSize * n), 0);
    links.assign(static_cast<std::size_t>(n), BackupVolumeLink());
  } catch (const std::bad_alloc&) {
    return Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  }
  if (Common::Error e = SeekFromEnd(file, -static_cast<long long>(w + kVolumeLinkSize * n));
      e.Failed())
    return e;
  if (Common::Error e = ReadExact(file, table.data(), static_cast<unsigned long>(table.size()));
      e.Failed())
    return e;
  for (std::size_t i = 0; i < links.size(); ++i)
    links[i] = DecodeVolumeLink(table.data() + kVolumeLinkSize * i);
  return Common::Error();
}

} }  // namespace volume_format_cpp

Common::Error CheckVolumeHeader(const TapeBackupVolumeHeader& header) {
  if (header.magic != kVolumeMagicGen1 && header.magic != kVolumeMagicGen2 &&
      header.magic != kVolumeMagic)
    return volume_format_cpp::Corrupted();
  if (header.volumeNumber == 0) return volume_format_cpp::Corrupted();
  if (header.archiveId == 0) return volume_format_cpp::Corrupted();
  if (header.magic == kVolumeMagic && header.headerSize > 24) {
    TBVHWrapper copy(header);
    copy.CalculateChecksum();
    if (copy.Get().checksum != header.checksum) return volume_format_cpp::Corrupted();
  }
  return Common::Error();
}

Common::Error ReadVolumeHeader(i_file* file, TapeBackupVolumeHeader& header) {
  std::memset(&header, 0, sizeof header);
  unsigned char raw[32] = {};
  if (Common::Error e = volume_format_cpp::ReadExact(file, raw, 4); e.Failed()) return e;
  const std::uint32_t magic = LoadLE32(raw);
  if (magic == kVolumeMagicGen1 || magic == kVolumeMagicGen2) {
    unsigned char rest[8];
    if (Common::Error e = volume_format_cpp::ReadExact(file, rest, 8); e.Failed()) return e;
    header.magic = magic;
    header.archiveId = LoadLE32(rest);
    header.volumeNumber = LoadLE32(rest + 4);
    header.dataOffset = kOldVolumeHeaderSize;
  } else if (magic == kVolumeMagic) {
    if (Common::Error e = volume_format_cpp::ReadExact(file, raw + 4, 2); e.Failed()) return e;
    const unsigned short size = LoadLE16(raw + 4);
    if (!TBVHWrapper::IsSuitableSize(size))
      return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
    if (Common::Error e = volume_format_cpp::ReadExact(file, raw + 6, size - 6u); e.Failed()) return e;
    DecodeVolumeHeader(raw, header);
    if (header.dataOffset == 0) header.dataOffset = header.headerSize;
  } else {
    header.magic = magic;
  }
  return CheckVolumeHeader(header);
}

long long VolumeHeaderFault(ri_file* file, std::string& reason) {
  unsigned char raw[32] = {};
  unsigned long got = 0;
  file->Seek(0);
  if (!file->IsErrorPending()) file->Read(raw, sizeof raw, got);
  file->ClearError();
  if (got < 4) {
    // Too short to hold the magic that would say which header it is: cut,
    // where the file ends there (not where the bytes could not be read).
    const long long size = file->SeekEnd(0);
    file->ClearError();
    reason = "its header is cut short";
    if (size != static_cast<long long>(got)) return -1;
    reason = "its header is cut at byte " + std::to_string(got);
    return size;
  }
  TapeBackupVolumeHeader header{};
  DecodeVolumeHeader(raw, header);
  char text[160];
  long long at = 0;
  if (header.magic != kVolumeMagic && header.magic != kVolumeMagicGen1 && header.magic != kVolumeMagicGen2) {
    std::snprintf(text, sizeof text, "its header's magic at byte 0 is 0x%08x", header.magic);
  } else if (header.magic != kVolumeMagic) {
    // The two older forms: the archive id at byte 4, the number at byte 8.
    at = got < 12 ? static_cast<long long>(got) : LoadLE32(raw + 4) == 0 ? 4 : 8;
    if (got < 12)
      std::snprintf(text, sizeof text, "its header is cut at byte %lld", at);
    else
      std::snprintf(text, sizeof text, "its header's %s at byte %lld is 0", at == 4 ? "archive id" : "volume number", at);
  } else if (got < 6 || !TBVHWrapper::IsSuitableSize(header.headerSize)) {
    at = 4;
    std::snprintf(text, sizeof text, "its header's size at byte 4 is %u, not 24 to 32", header.headerSize);
  } else if (got < header.headerSize) {
    at = got;
    std::snprintf(text, sizeof text, "its header of %u bytes is cut at byte %lu", header.headerSize, got);
  } else if (header.archiveId == 0) {
    at = 8;
    std::snprintf(text, sizeof text, "its header's archive id at byte 8 is 0");
  } else if (header.volumeNumber == 0) {
    at = 20;
    std::snprintf(text, sizeof text, "its header's volume number at byte 20 is 0");
  } else {
    // Any of its bytes may be the wrong one: the header is named whole.
    std::snprintf(text, sizeof text, "its header at byte 0 does not match its checksum at byte 24");
  }
  reason = text;
  return at;
}

long long VolumeFooterFault(ri_file* file, unsigned long long archiveId, unsigned int volumeId,
                            unsigned int volumeNumber, std::string& reason) {
  long long size = 0;
  if (volume_format_cpp::FileSize(file, size).Failed() || size < static_cast<long long>(kVolumeHeaderSize) * 2) {
    file->ClearError();
    return -1;
  }
  unsigned char raw[32] = {};
  unsigned long got = 0;
  file->Seek(size - static_cast<long long>(sizeof raw));
  if (!file->IsErrorPending()) file->Read(raw, sizeof raw, got);
  file->ClearError();
  if (got != sizeof raw) return -1;
  std::reverse(raw, raw + sizeof raw);
  TapeBackupVolumeHeader copy{};
  DecodeVolumeHeader(raw, copy);
  char text[200];
  long long at = -1;
  // The copy is the header byte-reversed: its field at byte k of a header
  // stands at size - 1 - k and before.
  const auto place = [size](long long field, long long length) { return size - field - length; };
  if (copy.magic != kVolumeMagic) {
    at = place(0, 4);
    std::snprintf(text, sizeof text, "its footer's copy of its header, at byte %lld, has magic 0x%08x", at, copy.magic);
  } else if (!TBVHWrapper::IsSuitableSize(copy.headerSize)) {
    at = place(4, 2);
    std::snprintf(text, sizeof text, "its footer's copy of its header gives at byte %lld a size of %u, not 24 to 32", at,
                  copy.headerSize);
  } else if (CheckVolumeHeader(copy).Failed()) {
    at = size - copy.headerSize;
    std::snprintf(text, sizeof text, "its footer's copy of its header, at byte %lld, does not match its checksum", at);
  } else if (copy.archiveId != archiveId || copy.volumeId != volumeId || copy.volumeNumber != volumeNumber) {
    at = place(8, 4 + 4 + 8);
    std::snprintf(text, sizeof text, "its footer's copy of its header, at byte %lld, is not the header it carries", at);
  } else if (copy.volumeNumber > static_cast<unsigned long long>(size) / kVolumeLinkSize) {
    at = place(20, 4);
    std::snprintf(text, sizeof text, "its footer at byte %lld lists %u volumes, more than the volume holds", at,
                  copy.volumeNumber);
  } else {
    return -1;
  }
  reason = text;
  return at;
}

Common::Error CheckLastVolume(ri_file* file, const unsigned long long& archiveId,
                              unsigned int volumeId, unsigned int volumeNumber,
                              std::vector<BackupVolumeLink>& links) {
  links.clear();
  unsigned char tail[4];
  if (Common::Error e = volume_format_cpp::SeekFromEnd(file, -4); e.Failed()) return e;
  if (Common::Error e = volume_format_cpp::ReadExact(file, tail, 4); e.Failed()) return e;
  if (LoadLE32(tail) == kSizeListFooterTag) return volume_format_cpp::ReadBackupVolumeFooter(file, volumeNumber, links);
  const unsigned char reversed[4] = {tail[3], tail[2], tail[1], tail[0]};
  if (LoadLE32(reversed) == kVolumeMagic)
    return volume_format_cpp::ReadTapeBackupVolumeFooter(file, archiveId, volumeId, volumeNumber, links);
  return Common::Error(COMMON_LOCATION, File::kNotLastVolume, TEXT_FILE_NOT_LAST_VOLUME);
}

}  // namespace backupmedia
