#include "fdisk/ver2c/ldm/record.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/guid.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace record_cpp { namespace {

template <std::size_t N>
bool AnyByte(const unsigned char (&bytes)[N]) {
  return std::any_of(bytes, bytes + N, [](unsigned char b) { return b != 0; });
}
template <std::size_t N>
bool AnyByte(const char (&bytes)[N]) {
  return std::any_of(bytes, bytes + N, [](char b) { return b != 0; });
}

// The stream position after `length` data bytes.
unsigned long long EndOfData(unsigned long long length) {
  constexpr unsigned long long first = kLdmFragmentSize - kLdmRecordDataStart;
  constexpr unsigned long long further = kLdmFragmentSize - kLdmFragmentHeader;
  if (length < first) return kLdmRecordDataStart + length;
  const unsigned long long rest = length - first;
  return kLdmFragmentSize * (1 + rest / further) + kLdmFragmentHeader + rest % further;
}

} }  // namespace record_cpp

void LdmGuidToText(char* text, const unsigned char* g) {
  Common::GuidBytesToText(text, g, Common::GuidByteOrder::kGroupsLittleEndian, Common::GuidTextCase::kLower);
}

void LdmRecordGuidToText(char* text, const unsigned char* g) {
  Common::GuidBytesToText(text, g, Common::GuidByteOrder::kAsText, Common::GuidTextCase::kLower);
}

LdmRecord::LdmRecord() : luid(GenerateLuid()) {}

LdmRecord::LdmRecord(unsigned int fragments) : LdmRecord() {
  blocks.assign(static_cast<std::size_t>(fragments) * kLdmFragmentSize, 0);
  blockCount = fragments;
}

LdmRecord::LdmRecord(const LdmRecord* source) : LdmRecord(*source) {
  next = parent = diskParent = firstChild = nextSibling = nextDiskSibling = nullptr;
  childCount = 0;
  rollback = false;
}

void LdmRecord::AddChild(LdmRecord* child) {
  child->parent = this;
  child->nextSibling = firstChild;
  firstChild = child;
}

void LdmRecord::AddChildIncNum(LdmRecord* child) {
  AddChild(child);
  ++childCount;
}

void LdmRecord::AddChildDisk(LdmRecord* subdisk) {
  subdisk->diskParent = this;
  subdisk->nextDiskSibling = firstChild;
  firstChild = subdisk;
}

void LdmRecord::AddChildDiskIncNum(LdmRecord* subdisk) {
  AddChildDisk(subdisk);
  ++childCount;
}

LdmRecord* LdmRecord::FindChildByRid(unsigned long long id) const {
  for (LdmRecord* c = firstChild; c != nullptr; c = c->nextSibling)
    if (c->rid == id) return c;
  return nullptr;
}

void LdmRecord::UpdateNumberOfChilds() {
  unsigned int n = 0;
  for (const LdmRecord* c = firstChild; c != nullptr; c = c->nextSibling) ++n;
  childCount = n;
  if (kind == LdmRecordVolume) plexCount = n;
  if (kind == LdmRecordPlex) subdiskCount = n;
}

unsigned int LdmRecord::GetPlexVolIndex() const {
  if (kind != LdmRecordPlex) return 0;
  const char* dash = static_cast<const char*>(std::memchr(name, '-', sizeof(name)));
  if (dash == nullptr) return 0;
  unsigned int n = 0;
  for (const char* p = dash + 1; p < name + sizeof(name) && *p != 0; ++p)
    if (*p >= '0' && *p <= '9') n = n * 10 + static_cast<unsigned int>(*p - '0');
  return n;
}

void LdmRecord::SetDriveHint(const char* text) {
  if (kind != LdmRecordVolume) return;
  std::memset(driveHint, 0, sizeof(driveHint));
  if (text != nullptr) std::strncpy(driveHint, text, sizeof(driveHint) - 1);
}

void LdmRecord::SetEmptyDriveHint() {
  if (kind != LdmRecordVolume) return;
  std::memset(driveHint, 0, sizeof(driveHint));
  driveHint[0] = ' ';
}

void LdmRecord::SetMountPointFlag() {
  if (kind != LdmRecordVolume) return;
  std::memset(comment, 0, sizeof(comment));
  std::memcpy(comment, "8000000000000000", 16);
}

// --- the stream walk ---

void LdmRecord::IncPos() {
  ++m_position;
  if (m_position % kLdmFragmentSize < kLdmFragmentHeader) m_position += kLdmFragmentHeader;
}

bool LdmRecord::ParseByte(unsigned char& out) {
  if (m_position >= m_end || m_position >= blocks.size()) return false;
  out = blocks[m_position];
  IncPos();
  return true;
}

bool LdmRecord::ParseSRid(unsigned long long& out) {
  unsigned char n = 0;
  if (!ParseByte(n)) return false;
  return ParseFixed(n, out);
}

bool LdmRecord::ParseSRid32(unsigned int& out) {
  unsigned long long v = 0;
  if (!ParseSRid(v)) return false;
  out = static_cast<unsigned int>(v);
  return true;
}

bool LdmRecord::ParseFixed(unsigned char width, unsigned long long& out) {
  // A number wider than 64 bits is no number the database holds; its bytes
  // may also straddle a fragment's header, so they are gathered first.
  if (width > 8) return false;
  unsigned char bytes[8] = {};
  for (unsigned int i = 0; i < width; ++i)
    if (!ParseByte(bytes[i])) return false;
  out = Common::LoadBE(bytes, width);
  return true;
}

bool LdmRecord::ParseFixed32(unsigned char width, unsigned int& out) {
  unsigned long long v = 0;
  if (!ParseFixed(width, v)) return false;
  out = static_cast<unsigned int>(v);
  return true;
}

bool LdmRecord::ParseSStr(unsigned int capacity, char* out) {
  unsigned char n = 0;
  if (!ParseByte(n)) return false;
  std::memset(out, 0, capacity);
  for (unsigned int i = 0; i < n; ++i) {
    unsigned char b = 0;
    if (!ParseByte(b)) return false;
    if (i + 1 < capacity) out[i] = static_cast<char>(b);
  }
  return true;
}

bool LdmRecord::ParseFixStr(unsigned int width, unsigned char* out) {
  for (unsigned int i = 0; i < width; ++i)
    if (!ParseByte(out[i])) return false;
  return true;
}

void LdmRecord::Put(unsigned char v) {
  if (!m_sizing) {
    if (blocks.size() <= m_position) blocks.resize((m_position / kLdmFragmentSize + 1) * kLdmFragmentSize, 0);
    blocks[m_position] = v;
  }
  IncPos();
}

void LdmRecord::PackByte(unsigned char v) { Put(v); }

void LdmRecord::PackRid(unsigned long long v) {
  unsigned char n = 0;
  for (unsigned long long t = v; t != 0; t >>= 8) ++n;
  Put(n);
  for (unsigned int i = n; i-- > 0;) Put(static_cast<unsigned char>(v >> (8 * i)));
}

void LdmRecord::PackFixed(unsigned char width, unsigned long long v) {
  for (unsigned int i = width; i-- > 0;) Put(static_cast<unsigned char>(i < 8 ? v >> (8 * i) : 0));
}

void LdmRecord::PackString(const char* text, std::size_t maxLength) {
  const std::size_t n = std::min<std::size_t>(strnlen(text, maxLength), 255);
  Put(static_cast<unsigned char>(n));
  for (std::size_t i = 0; i < n; ++i) Put(static_cast<unsigned char>(text[i]));
}

void LdmRecord::PackFixedStr(unsigned int width, const unsigned char* bytes) {
  for (unsigned int i = 0; i < width; ++i) Put(bytes[i]);
}

void LdmRecord::PackUnicode(const unsigned short* text) {
  if (m_position < kLdmRecordDataStart) m_position = kLdmRecordDataStart;
  std::size_t units = 0;
  while (text[units] != 0 && units < 127) ++units;
  Put(static_cast<unsigned char>(units * 2));
  for (std::size_t i = 0; i < units; ++i) {
    Put(static_cast<unsigned char>(text[i] >> 8));
    Put(static_cast<unsigned char>(text[i]));
  }
}

unsigned int LdmRecord::GetPackSizeSignRid(unsigned long long value) {
  if (value == 0) return 1;
  unsigned int n = 1;
  while (n < 9 && (value >> (8 * n - 1)) != 0) ++n;
  return 1 + n;
}

// --- decoding ---

bool LdmRecord::UnpackRecord() {
  LdmLogFast("  Unpack Record");
  if (blocks.size() < kLdmFragmentSize) return false;
  kind = blocks[0x13] & 0x0F;
  LdmLogFast("  Record type = %u", kind);
  version = blocks[0x13] >> 4;
  flags = blocks[0x12];
  dataLength = Common::LoadBE32(blocks.data() + 0x14);
  m_end = static_cast<unsigned int>(std::min<unsigned long long>(record_cpp::EndOfData(dataLength), blocks.size()));
  const std::size_t fragments = blocks.size() / kLdmFragmentSize;
  const unsigned long long capacity =
      fragments == 0 ? 0
                     : (kLdmFragmentSize - kLdmRecordDataStart) + (fragments - 1) * (kLdmFragmentSize - kLdmFragmentHeader);
  if (dataLength > capacity) {
    LdmLogFast("  Record data length %x past its %zu fragments", dataLength, blocks.size() / kLdmFragmentSize);
    return false;
  }
  m_position = kLdmRecordDataStart;
  if (kind == 0 || kind > LdmRecordDiskGroup) return false;
  if (!ParseSRid(rid) || !ParseSStr(sizeof(name), name)) return false;
  switch (kind) {
    case LdmRecordVolume: LdmLogFast("  Unpack Volume"); return UnpackVolumeRecord();
    case LdmRecordPlex: LdmLogFast("  Unpack Plex"); return UnpackPlexRecord();
    case LdmRecordSubdisk: LdmLogFast("  Unpack Subdisk"); return UnpackSdRecord();
    case LdmRecordDisk: LdmLogFast("  Unpack Disk"); return UnpackDiskRecord();
    default: LdmLogFast("  Unpack Dg"); return UnpackDgRecord();
  }
}

bool LdmRecord::UnpackVolumeRecord() {
  if (version < 3 || version > 5) return false;
  bool ok = ParseSStr(sizeof(volumeTypeText), volumeTypeText) && ParseSStr(sizeof(comment), comment) &&
            ParseFixStr(sizeof(volumeState), volumeState) && ParseByte(volumeType) && ParseSRid32(volumeNumber) &&
            ParseFixed32(4, volumeFlags) && ParseSRid32(plexCount) && ParseFixed(8, commitId) &&
            ParseFixed(8, secondId) && ParseSRid(volumeSize) && ParseSRid(drlSize);
  if (ok && version >= 4) ok = ParseFixed32(4, partitionType);
  if (ok && version == 5) ok = ParseFixStr(16, volumeGuid);
  if (ok && (flags & 0x08)) ok = ParseSRid(prefer);
  if (ok && (flags & 0x20)) ok = ParseSRid(logRid);
  if (ok && (flags & 0x40)) ok = ParseSRid(subVolumeSize);
  if (ok && (flags & 0x80)) ok = ParseSRid(checkpoint);
  if (ok && (flags & 0x10)) ok = ParseFixed32(4, recoverSequence);
  if (ok && (flags & 0x02)) ok = ParseSStr(sizeof(driveHint), driveHint);
  if (ok && (flags & 0x01)) ok = ParseFixStr(16, volumeExtra);
  return ok;
}

bool LdmRecord::UnpackPlexRecord() {
  if (version != 3) return false;
  bool ok = ParseSStr(sizeof(plexState), plexState) && ParseByte(layout) && ParseFixed32(4, plexFlags) &&
            ParseSRid32(subdiskCount) && ParseFixed(8, commitId) && ParseFixed(8, plexUnknown) &&
            ParseSRid(parentRid) && ParseSRid(logPart);
  if (ok && (flags & 0x10)) ok = ParseSRid(stripeSize) && ParseSRid32(columnCount);
  if (ok && (flags & 0x20)) ok = ParseSRid(snapshotId);
  if (ok && (flags & 0x40)) ok = ParseFixStr(16, plexExtra);
  if (ok && (flags & 0x80)) ok = ParseSRid(dcoPlex);
  return ok;
}

bool LdmRecord::UnpackSdRecord() {
  if (version != 3) return false;
  bool ok = ParseFixed32(4, subdiskFlags) && ParseFixed(8, commitId) && ParseFixed(8, start) &&
            ParseFixed(8, volumeOffset) && ParseSRid(size) && ParseSRid(plexRid) && ParseSRid(diskRid);
  if (!ok) return false;
  LdmLogFast("    Unpack: sd flags       = %x", subdiskFlags);
  LdmLogFast("    Unpack: log commit id  = %llx", commitId);
  LdmLogFast("    Unpack: subdisk start  = %llx", start);
  LdmLogFast("    Unpack: volume offset  = %llx", volumeOffset);
  LdmLogFast("    Unpack: size           = %llx", size);
  LdmLogFast("    Unpack: parent RID     = %llx", plexRid);
  LdmLogFast("    Unpack: disk   RID     = %llx", diskRid);
  if (flags & 0x08) {
    ok = ParseSRid32(column);
    LdmLogFast("    Unpack:   plex index    = %x", column);
  } else {
    LdmLogFast("    NoUnpack: plex index    = %x", column);
  }
  if (ok && (flags & 0x10)) ok = ParseFixed(8, deatach);
  if (ok && (flags & 0x20)) ok = ParseFixed(8, detach);
  if (ok && (flags & 0x40)) ok = ParseSRid32(minor);
  if (ok && (flags & 0x02)) ok = ParseSRid(hiddenSectors);
  if (ok && (flags & 0x80)) ok = ParseSRid(originalRid) && ParseFixed(8, originalParent);
  return ok;
}

bool LdmRecord::UnpackDiskRecord() {
  bool ok = false;
  if (version == 3) {
    ok = ParseSStr(64, diskGuid);
  } else if (version == 4) {
    ok = ParseFixStr(16, diskGuidBinary) && ParseFixStr(16, diskGuidSecond);
    if (ok) UnpackVer4();
  }
  return ok && ParseSStr(sizeof(altName), altName) && ParseFixed32(4, diskFlags) && ParseFixed(8, logId);
}

bool LdmRecord::UnpackDgRecord() {
  bool ok = false;
  if (version == 3) {
    ok = ParseSStr(64, groupGuid);
  } else if (version == 4) {
    ok = ParseFixStr(16, groupGuidBinary) && ParseFixStr(16, groupGuidSecond);
    if (ok) UnpackVer4();
  }
  ok = ok && ParseFixed32(4, groupFlags) && ParseFixed(8, logId);
  if (ok && (flags & 0x08)) ok = ParseSRid32(copies1) && ParseSRid32(copies2);
  if (ok && (flags & 0x20)) ok = ParseFixed32(4, groupVersion);
  if (ok && (flags & 0x01)) ok = ParseFixed32(4, groupBaseMinor);
  return ok;
}

void LdmRecord::UnpackVer4() {
  LdmLogFast("Version 4 structure unpack");
  if (kind == LdmRecordDisk) {
    std::memset(diskGuid, 0, sizeof(diskGuid));
    LdmRecordGuidToText(diskGuid, diskGuidBinary);
  } else if (kind == LdmRecordDiskGroup) {
    std::memset(groupGuid, 0, sizeof(groupGuid));
    LdmRecordGuidToText(groupGuid, groupGuidBinary);
  }
}

// --- encoding ---

void LdmRecord::PromoteFlags() {
  switch (kind) {
    case LdmRecordVolume:
      if (partitionType != 0 && version <= 3) version = 4;
      if (record_cpp::AnyByte(volumeGuid) && version <= 4) version = 5;
      if (prefer != 0) flags |= 0x08;
      if (logRid != 0) flags |= 0x20;
      if (subVolumeSize != 0) flags |= 0x40;
      if (checkpoint != 0) flags |= 0x80;
      if (recoverSequence != 0) flags |= 0x10;
      if (record_cpp::AnyByte(driveHint)) flags |= 0x02;
      if (record_cpp::AnyByte(volumeExtra)) flags |= 0x01;
      break;
    case LdmRecordPlex:
      if (stripeSize != 0 || columnCount != 0) flags |= 0x10;
      if (snapshotId != 0) flags |= 0x20;
      if (record_cpp::AnyByte(plexExtra)) flags |= 0x40;
      if (dcoPlex != 0) flags |= 0x80;
      break;
    case LdmRecordSubdisk:
      if (column != 0) flags |= 0x08;
      if (deatach != 0) flags |= 0x10;
      if (detach != 0) flags |= 0x20;
      if (minor != 0) flags |= 0x40;
      if (hiddenSectors != 0) flags |= 0x02;
      if (originalRid != 0 || originalParent != 0) flags |= 0x80;
      break;
    case LdmRecordDiskGroup:
      if (copies1 != 0 || copies2 != 0) flags |= 0x08;
      if (groupVersion != 0) flags |= 0x20;
      if (groupBaseMinor != 0) flags |= 0x01;
      break;
    default:
      break;
  }
}

void LdmRecord::PackFields() {
  m_position = kLdmRecordDataStart;
  if (kind == 0 || kind > LdmRecordDiskGroup) return;
  PackRid(rid);
  PackString(name, sizeof(name) - 1);
  switch (kind) {
    case LdmRecordVolume:
      PackString(volumeTypeText, sizeof(volumeTypeText) - 1);
      PackString(comment, sizeof(comment) - 1);
      PackFixedStr(sizeof(volumeState), volumeState);
      PackByte(volumeType);
      PackRid(volumeNumber);
      PackFixed(4, volumeFlags);
      PackRid(plexCount);
      PackFixed(8, commitId);
      PackFixed(8, secondId);
      PackRid(volumeSize);
      PackRid(drlSize);
      if (version >= 4) PackFixed(4, partitionType);
      if (version == 5) PackFixedStr(16, volumeGuid);
      if (flags & 0x08) PackRid(prefer);
      if (flags & 0x20) PackRid(logRid);
      if (flags & 0x40) PackRid(subVolumeSize);
      if (flags & 0x80) PackRid(checkpoint);
      if (flags & 0x10) PackFixed(4, recoverSequence);
      if (flags & 0x02) PackString(driveHint, sizeof(driveHint) - 1);
      if (flags & 0x01) PackFixedStr(16, volumeExtra);
      break;
    case LdmRecordPlex:
      PackString(plexState, sizeof(plexState) - 1);
      PackByte(layout);
      PackFixed(4, plexFlags);
      PackRid(subdiskCount);
      PackFixed(8, commitId);
      PackFixed(8, plexUnknown);
      PackRid(parentRid);
      PackRid(logPart);
      if (flags & 0x10) {
        PackRid(stripeSize);
        PackRid(columnCount);
      }
      if (flags & 0x20) PackRid(snapshotId);
      if (flags & 0x40) PackFixedStr(16, plexExtra);
      if (flags & 0x80) PackRid(dcoPlex);
      break;
    case LdmRecordSubdisk:
      PackFixed(4, subdiskFlags);
      PackFixed(8, commitId);
      PackFixed(8, start);
      PackFixed(8, volumeOffset);
      PackRid(size);
      PackRid(plexRid);
      PackRid(diskRid);
      if (flags & 0x08) PackRid(column);
      if (flags & 0x10) PackFixed(8, deatach);
      if (flags & 0x20) PackFixed(8, detach);
      if (flags & 0x40) PackRid(minor);
      if (flags & 0x02) PackRid(hiddenSectors);
      if (flags & 0x80) {
        PackRid(originalRid);
        PackFixed(8, originalParent);
      }
      break;
    case LdmRecordDisk:
      if (version == 4) {
        PackFixedStr(16, diskGuidBinary);
        PackFixedStr(16, diskGuidSecond);
      } else {
        PackString(diskGuid, 63);
      }
      PackString(altName, sizeof(altName) - 1);
      PackFixed(4, diskFlags);
      PackFixed(8, logId);
      break;
    default:
      if (version == 4) {
        PackFixedStr(16, groupGuidBinary);
        PackFixedStr(16, groupGuidSecond);
      } else {
        PackString(groupGuid, 63);
      }
      PackFixed(4, groupFlags);
      PackFixed(8, logId);
      if (flags & 0x08) {
        PackRid(copies1);
        PackRid(copies2);
      }
      if (flags & 0x20) PackFixed(4, groupVersion);
      if (flags & 0x01) PackFixed(4, groupBaseMinor);
      break;
  }
}

unsigned int LdmRecord::GetPackSizeRecord() {
  PromoteFlags();
  m_sizing = true;
  PackFields();
  m_sizing = false;
  return (m_position - 1 + kLdmFragmentSize - 1) / kLdmFragmentSize;
}

void LdmRecord::PackRecord() {
  const unsigned int fragments = GetPackSizeRecord();
  if (blocks.size() < fragments * kLdmFragmentSize) blocks.resize(fragments * kLdmFragmentSize, 0);
  PackFields();
  const unsigned int end = m_position;
  if (version == 4 && (kind == LdmRecordDisk || kind == LdmRecordDiskGroup)) LdmLogFast("Version 4 structure pack");
  Common::StoreBE16(blocks.data() + 0x10, 0);
  blocks[0x12] = static_cast<unsigned char>(flags);
  blocks[0x13] = static_cast<unsigned char>((version & 0x0F) << 4 | (kind & 0x0F));
  dataLength = end - kLdmFragmentHeader * (end / kLdmFragmentSize) - kLdmRecordDataStart;
  Common::StoreBE32(blocks.data() + 0x14, dataLength);
  blockCount = fragments;
}

}  // namespace Fdisk
