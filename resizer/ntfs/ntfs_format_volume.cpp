// A new version 1.2 NTFS volume: the choice of its sizes and fixed layout,
// and the writing of the boot area, the MFT and its mirror, $UpCase,
// $AttrDef, $LogFile, $Bitmap and the root directory's index buffer.
//
// The layout, in clusters from 0: $Boot, the MFT bitmap, $MFT, $UpCase,
// $AttrDef, the root's index buffer, $MFTMirr (its last cluster ends the
// system area), $LogFile, $Bitmap, then free space. The boot sector's copy
// lies in the partition's last sector, outside the clusters.

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "common/int_math.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "resizer/text_helpers.h"

namespace resizer {

namespace ntfs_format_volume_cpp { namespace {

constexpr unsigned long long kUpCaseBytes = 0x20000;
constexpr unsigned long long kAttrDefBytes = 36000;
constexpr unsigned int kMirrorRecords = 4;
constexpr unsigned int kLeadingRecords = 16;
constexpr unsigned long long kWriteBatchBytes = 4ull << 20;

std::uint32_t NTFSAlign8(std::uint32_t value) { return (value + 7u) & ~7u; }

// ---- Boot area ---------------------------------------------------------------

// The loader area of a new volume is this system's own: its first sector
// only tells that no loader is installed and halts; its second sector begins
// with the counted name of the loader (5, "NTLDR"), by which a cluster-size
// change recognises the area.
constexpr unsigned int kBootTemplateBytes = 3362;
constexpr unsigned int kBootCodeOffset = 0x54;

// Real-mode code that prints the zero-terminated text at SI and halts. SI's
// operand is patched in.
constexpr unsigned char kNTFSPrintAndHalt[] = {
    0xFA,              // cli
    0x31, 0xC0,        // xor ax, ax
    0x8E, 0xD8,        // mov ds, ax
    0x8E, 0xD0,        // mov ss, ax
    0xBC, 0x00, 0x7C,  // mov sp, 0x7C00
    0xFB,              // sti
    0xBE, 0x00, 0x00,  // mov si, text
    0xFC,              // cld
    0xAC,              // print: lodsb
    0x84, 0xC0,        // test al, al
    0x74, 0x09,        // jz halt
    0xB4, 0x0E,        // mov ah, 0x0E
    0xBB, 0x07, 0x00,  // mov bx, 7
    0xCD, 0x10,        // int 0x10
    0xEB, 0xF2,        // jmp print
    0xFA,              // halt: cli
    0xF4,              // hlt
    0xEB, 0xFD,        // jmp hlt
};
constexpr unsigned int kNTFSTextOperand = 12;
constexpr char kNTFSMissing[] = "\r\nNTLDR is missing\r\nPress Ctrl+Alt+Del to restart\r\n";
// The loader's other texts, kept with it.
constexpr const char* kNTFSBootTexts[] = {"A disk read error occurred", "NTLDR is compressed"};

void NTFSBootTemplate(unsigned char* out) {
  std::memset(out, 0, kBootTemplateBytes);
  static constexpr unsigned char kJump[3] = {0xEB, 0x52, 0x90};
  std::memcpy(out, kJump, 3);
  std::memcpy(out + 3, "NTFS    ", 8);
  out[0x15] = 0xF8;
  static constexpr unsigned char kDrive[4] = {0x80, 0x00, 0x80, 0x00};
  std::memcpy(out + 0x24, kDrive, 4);
  std::memcpy(out + kBootCodeOffset, kNTFSPrintAndHalt, sizeof kNTFSPrintAndHalt);
  unsigned int at = kBootCodeOffset + sizeof kNTFSPrintAndHalt;
  Common::StoreLE16(out + kBootCodeOffset + kNTFSTextOperand, static_cast<std::uint16_t>(0x7C00 + at));
  std::memcpy(out + at, kNTFSMissing, sizeof kNTFSMissing);
  at += sizeof kNTFSMissing;
  for (const char* text : kNTFSBootTexts) {
    const std::size_t length = std::strlen(text) + 1;
    std::memcpy(out + at, text, length);
    at += static_cast<unsigned int>(length);
  }
  Common::StoreLE16(out + 0x1FE, 0xAA55);
  // The loader sector: the counted name, then the same halting code.
  Common::StoreLE16(out + 0x200, 5);
  for (unsigned int i = 0; i < 5; ++i) Common::StoreLE16(out + 0x202 + 2 * i, static_cast<std::uint16_t>("NTLDR"[i]));
  std::memcpy(out + 0x210, kNTFSPrintAndHalt, sizeof kNTFSPrintAndHalt);
}

// ---- Security descriptors and $AttrDef ---------------------------------------

// A SID of authority `authority` and up to two sub-authorities.
unsigned int NTFSPutSid(unsigned char* out, unsigned char authority, std::initializer_list<std::uint32_t> subs) {
  out[0] = 1;
  out[1] = static_cast<unsigned char>(subs.size());
  std::memset(out + 2, 0, 6);
  out[7] = authority;
  unsigned int at = 8;
  for (std::uint32_t sub : subs) {
    Common::StoreLE32(out + at, sub);
    at += 4;
  }
  return at;
}

// The self-relative descriptor of record n: owner and group the
// Administrators, and a DACL of revision 2 right after the header.
std::vector<unsigned char> NTFSSecurityDescriptor(unsigned long long n) {
  const bool root = n == kRecordRoot;
  const bool system = n <= 2 || n == 4 || n == 6 || n == 7 || n == 8 || n == 10;
  std::vector<unsigned char> sd(root ? 80 : 104, 0);
  unsigned char* p = sd.data();
  p[0] = 1;
  Common::StoreLE16(p + 2, 0x8004);
  unsigned int at = 20 + 8;
  auto ace = [&](unsigned char flags, std::uint32_t mask, unsigned char authority,
                 std::initializer_list<std::uint32_t> subs) {
    unsigned char* a = p + at;
    a[0] = 0;  // access allowed
    a[1] = flags;
    Common::StoreLE32(a + 4, mask);
    const unsigned int size = 8 + NTFSPutSid(a + 8, authority, subs);
    Common::StoreLE16(a + 2, static_cast<std::uint16_t>(size));
    at += size;
  };
  unsigned int aces = 0;
  if (root) {
    ace(0x03, 0x1F01FF, 1, {0});
    aces = 1;
  } else {
    const std::uint32_t mask = system ? 0x120089 : 0x12019F;
    ace(0, mask, 5, {18});
    ace(0, mask, 5, {32, 544});
    aces = 2;
  }
  p[20] = 2;
  Common::StoreLE16(p + 22, static_cast<std::uint16_t>(at - 20));
  Common::StoreLE16(p + 24, static_cast<std::uint16_t>(aces));
  Common::StoreLE32(p + 16, 20);
  Common::StoreLE32(p + 4, at);
  at += NTFSPutSid(p + at, 5, {32, 544});
  Common::StoreLE32(p + 8, at);
  NTFSPutSid(p + at, 5, {32, 544});
  return sd;
}

struct NTFSAttrDefEntry {
  const char* name;
  std::uint32_t type;
  std::uint32_t flags;
  std::uint64_t minimum;
  std::uint64_t maximum;
};
constexpr NTFSAttrDefEntry kNTFSAttrDefs[14] = {
    {"$STANDARD_INFORMATION", kAttrStandardInformation, 0x40, 48, 48},
    {"$ATTRIBUTE_LIST", kAttrAttributeList, 0x80, 0, ~0ull},
    {"$FILE_NAME", kAttrFileName, 0x42, 68, 578},
    {"$VOLUME_VERSION", kAttrVolumeVersion, 0x40, 8, 8},
    {"$SECURITY_DESCRIPTOR", kAttrSecurityDescriptor, 0x80, 0, ~0ull},
    {"$VOLUME_NAME", kAttrVolumeName, 0x40, 2, 256},
    {"$VOLUME_INFORMATION", kAttrVolumeInformation, 0x40, 12, 12},
    {"$DATA", kAttrData, 0x00, 0, ~0ull},
    {"$INDEX_ROOT", kAttrIndexRoot, 0x40, 0, ~0ull},
    {"$INDEX_ALLOCATION", kAttrIndexAllocation, 0x80, 0, ~0ull},
    {"$BITMAP", kAttrBitmap, 0x80, 0, ~0ull},
    {"$SYMBOLIC_LINK", kAttrSymbolicLink, 0x80, 0, ~0ull},
    {"$EA_INFORMATION", kAttrEaInformation, 0x40, 8, 8},
    {"$EA", kAttrEa, 0x00, 0, 65536},
};

void NTFSAttrDefTable(unsigned char* out) {
  std::memset(out, 0, kAttrDefBytes);
  for (unsigned int i = 0; i < 14; ++i) {
    auto& entry = *reinterpret_cast<NTFSAttrDefRecord*>(out + i * sizeof(NTFSAttrDefRecord));
    const NTFSAttrDefEntry& def = kNTFSAttrDefs[i];
    for (unsigned int k = 0; def.name[k] != 0; ++k) entry.name[k].Set(static_cast<unsigned char>(def.name[k]));
    entry.type.Set(def.type);
    entry.flags.Set(def.flags);
    entry.minimumSize.Set(def.minimum);
    entry.maximumSize.Set(def.maximum);
  }
}

// The system file names of records 0 to 10.
constexpr const char* kNTFSSystemNames[11] = {"$MFT",  "$MFTMirr", "$LogFile", "$Volume", "$AttrDef", ".",
                                              "$Bitmap", "$Boot", "$BadClus", "$Quota", "$UpCase"};
// The root index's entries, sorted by name.
constexpr unsigned long long kNTFSRootOrder[11] = {kRecordAttrDef, kRecordBadClus, kRecordBitmap, kRecordBoot,
                                                   kRecordLogFile, kRecordMFT,    kRecordMFTMirr, kRecordQuota,
                                                   kRecordUpCase,  kRecordVolume, kRecordRoot};

} }  // namespace ntfs_format_volume_cpp

// ---- Sizes and layout --------------------------------------------------------

void NTFSProcessor::CalculateFormatParameters(const FormatParameters& format) {
  const unsigned long long s = sectorSize;
  if (s < 512) throw FormatImpossible(COMMON_LOCATION);
  const std::uint32_t a = ValidBlockSize(format.FileRecordSize) ? format.FileRecordSize : 1;
  unsigned long long c;
  if (format.BlockSize != 0) {
    if (!ValidBlockSize(format.BlockSize)) throw FormatImpossible(COMMON_LOCATION);
    c = format.BlockSize;
  } else {
    c = format.MinimizeSize ? 1 : 4095 / s + 1;
  }
  // No more than one sector per cluster for each 256 MiB of 512-byte sectors.
  const unsigned long long m = std::max(1ull, partitionSectors >> 19);
  while (c > m) c /= 2;
  c = std::max<unsigned long long>(c, a);
  const std::uint32_t fit = a <= c ? a : 1;
  blockSectors = static_cast<unsigned int>(c);
  m_recordSectors = std::max<std::uint32_t>(static_cast<std::uint32_t>(1024 / s), fit);
  m_indexSectors = std::max<std::uint32_t>(static_cast<std::uint32_t>(4096 / s), fit);
  m_firstRunRecords = ntfs_format_volume_cpp::kLeadingRecords;
  m_mirrorRecordCount = ntfs_format_volume_cpp::kMirrorRecords;
  m_mftRecordCount = Common::CeilDiv(ntfs_format_volume_cpp::kLeadingRecords * m_recordSectors, c) * c / m_recordSectors;
  // The layouts with clusters 2^k times larger, down to the chosen one.
  unsigned int top = 0;
  while ((c << (top + 1)) <= 128) ++top;
  std::fill(std::begin(m_systemAreaEnd), std::end(m_systemAreaEnd), 0);
  for (int k = static_cast<int>(top); k >= 0; --k) {
    const unsigned long long cc = c << k;
    m_bootClusters = static_cast<unsigned int>(8191 / (cc * s) + 1);
    m_mftLcn = m_bootClusters + 1;
    m_mirrorLcn = m_mftRecordCount * m_recordSectors / cc + 131071 / cc / s + (m_indexSectors - 1) / cc + m_mftLcn +
                  3 + 35999 / cc / s;
    m_systemAreaEnd[k] = m_mirrorLcn + (ntfs_format_volume_cpp::kMirrorRecords * m_recordSectors - 1) / cc;
  }
  // A new volume carries its system area without the MFT bitmap's cluster:
  // clusters 0 to the system-area end, one fewer. These are the clusters it
  // needs at each cluster class, as a source's carried counts are.
  std::copy(std::begin(m_systemAreaEnd), std::end(m_systemAreaEnd), std::begin(m_reqBlocks));
}

void NTFSProcessor::SetNewVolume(unsigned long long clusters, unsigned long long logClusters,
                                 unsigned long long freeClusters, unsigned int hiddenSectors,
                                 const unsigned short* volumeLabel, bool forceCheck) {
  blockCount = clusters;
  m_totalSectors = clusters * blockSectors;
  m_logClusters = logClusters;
  freeBlocks = freeClusters;
  m_hiddenSectors = hiddenSectors;
  m_forceCheck = forceCheck;
  std::memset(label, 0, sizeof label);
  if (volumeLabel != nullptr) std::copy(volumeLabel, volumeLabel + LabelLength(volumeLabel) / 2, label);
}

unsigned long long NTFSProcessor::GetNTTime() {
  if (m_ntTime == 0) m_ntTime = NTFSTimeFromUnix(CurrentTime());
  return m_ntTime;
}

unsigned long long NTFSProcessor::FileSize(unsigned long long record) const {
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  switch (record) {
    case kRecordMFT:
      return m_mftRecordCount * RecordBytes();
    case kRecordMFTMirr:
      return static_cast<unsigned long long>(ntfs_format_volume_cpp::kMirrorRecords) * RecordBytes();
    case kRecordLogFile:
      return m_logClusters * clusterBytes;
    case kRecordAttrDef:
      return ntfs_format_volume_cpp::kAttrDefBytes;
    case kRecordBitmap:
      return Common::CeilDiv(blockCount, 64) * 8;
    case kRecordBoot:
      return static_cast<unsigned long long>(m_bootClusters) * clusterBytes;
    case kRecordUpCase:
      return ntfs_format_volume_cpp::kUpCaseBytes;
    default:
      return 0;
  }
}

unsigned long long NTFSProcessor::FileFirstBlock(unsigned long long record) const {
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long mftEnd = m_mftLcn + m_mftRecordCount * m_recordSectors / blockSectors;
  switch (record) {
    case kRecordMFT:
      return m_mftLcn;
    case kRecordMFTMirr:
      return m_mirrorLcn;
    case kRecordLogFile:
      return m_systemAreaEnd[0] + 1;
    case kRecordAttrDef:
      return mftEnd + Common::CeilDiv(ntfs_format_volume_cpp::kUpCaseBytes, clusterBytes);
    case kRecordBitmap:
      return m_systemAreaEnd[0] + 1 + m_logClusters;
    case kRecordBoot:
      return 0;
    case kRecordUpCase:
      return mftEnd;
    default:
      ThrowInternal(COMMON_LOCATION, "Internal error: invalid FILE record number in FileFirstBlock");
  }
}

std::uint32_t NTFSProcessor::GetFileNameStream(unsigned long long record, void* destination) {
  if (record > kRecordUpCase) ThrowInternal(COMMON_LOCATION, "Internal error: invalid FILE record number in GetFileNameStream");
  const char* name = ntfs_format_volume_cpp::kNTFSSystemNames[record];
  const std::uint32_t units = static_cast<std::uint32_t>(std::strlen(name));
  const std::uint32_t length = kFileNameHeaderSize + 2 * units;
  if (destination == nullptr) return length;
  auto* out = static_cast<unsigned char*>(destination);
  std::memset(out, 0, length);
  auto& value = *reinterpret_cast<NTFSFileName*>(out);
  Set(value.parent, kRecordRoot, static_cast<std::uint16_t>(kRecordRoot));
  const unsigned long long now = GetNTTime();
  value.creationTime.Set(now);
  value.modificationTime.Set(now);
  value.mftChangeTime.Set(now);
  value.accessTime.Set(now);
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  const unsigned long long size = FileSize(record);
  value.allocatedSize.Set(Common::CeilDiv(size, clusterBytes) * clusterBytes);
  value.dataSize.Set(size);
  value.fileAttributes.Set(record == kRecordRoot ? kFileAttrDirectory | kFileAttrHidden | kFileAttrSystem
                                                 : kFileAttrHidden | kFileAttrSystem);
  value.nameLength = static_cast<unsigned char>(units);
  value.nameSpace = kNamespaceWin32AndDos;
  for (std::uint32_t i = 0; i < units; ++i)
    Common::StoreLE16(out + kFileNameHeaderSize + 2 * i, static_cast<std::uint16_t>(name[i]));
  return length;
}

// ---- Records -------------------------------------------------------------------

void NTFSProcessor::AddResidentAttr(FileRecord& record, NTFSAttrHeader*& position, std::uint32_t type,
                                    const char* name, const void* value, std::uint32_t length,
                                    unsigned char residentFlags) {
  const std::uint32_t units = name != nullptr ? static_cast<std::uint32_t>(std::strlen(name)) : 0;
  const std::uint32_t valueOffset = kResidentHeaderSize + ntfs_format_volume_cpp::NTFSAlign8(2 * units);
  NTFSAttrHeader* attr = record.ResizeAttribute(position, valueOffset + length, true);
  auto& resident = reinterpret_cast<NTFSResidentAttr&>(*attr);
  NTFSFileRecord& header = record.Header();
  attr->attrType.Set(type);
  attr->nonResident = 0;
  attr->nameLength = static_cast<unsigned char>(units);
  attr->nameOffset.Set(static_cast<std::uint16_t>(units != 0 ? kResidentHeaderSize : 0));
  attr->attrFlags.Set(0);
  attr->attrId.Set(header.nextAttrId.Get());
  header.nextAttrId.Set(static_cast<std::uint16_t>(header.nextAttrId.Get() + 1));
  resident.valueLength.Set(length);
  resident.valueOffset.Set(static_cast<std::uint16_t>(valueOffset));
  resident.residentFlags = residentFlags;
  auto* bytes = reinterpret_cast<unsigned char*>(attr);
  for (std::uint32_t i = 0; i < units; ++i)
    Common::StoreLE16(bytes + kResidentHeaderSize + 2 * i, static_cast<std::uint16_t>(name[i]));
  if (length != 0) std::memcpy(bytes + valueOffset, value, length);
  position = FileRecord::Next(attr);
}

void NTFSProcessor::InsertNonresAttr(FileRecord& record, NTFSAttrHeader*& position, std::uint32_t type,
                                     const char* name, unsigned long long lcn, unsigned long long clusters,
                                     unsigned long long dataSize, unsigned long long initializedSize) {
  const std::uint32_t units = name != nullptr ? static_cast<std::uint32_t>(std::strlen(name)) : 0;
  RunlistBuilder runs(~0u);
  runs.Add(lcn, clusters);
  const std::uint32_t runBytes = runs.Size();
  const std::uint32_t runsOffset = kNonresHeaderSize + ntfs_format_volume_cpp::NTFSAlign8(2 * units);
  NTFSAttrHeader* attr = record.ResizeAttribute(position, runsOffset + runBytes, true);
  auto& non = reinterpret_cast<NTFSNonresAttr&>(*attr);
  NTFSFileRecord& header = record.Header();
  attr->attrType.Set(type);
  attr->nonResident = 1;
  attr->nameLength = static_cast<unsigned char>(units);
  attr->nameOffset.Set(static_cast<std::uint16_t>(kNonresHeaderSize));
  attr->attrFlags.Set(0);
  attr->attrId.Set(header.nextAttrId.Get());
  header.nextAttrId.Set(static_cast<std::uint16_t>(header.nextAttrId.Get() + 1));
  non.startVcn.Set(0);
  non.lastVcn.Set(clusters - 1);
  non.runsOffset.Set(static_cast<std::uint16_t>(runsOffset));
  non.compressionUnit = 0;
  non.allocatedSize.Set(clusters * blockSectors * sectorSize);
  non.dataSize.Set(dataSize);
  non.initializedSize.Set(initializedSize);
  auto* bytes = reinterpret_cast<unsigned char*>(attr);
  for (std::uint32_t i = 0; i < units; ++i)
    Common::StoreLE16(bytes + kNonresHeaderSize + 2 * i, static_cast<std::uint16_t>(name[i]));
  std::memcpy(bytes + runsOffset, runs.Data(), runBytes);
  position = FileRecord::Next(attr);
}

void NTFSProcessor::CreateNonresAttr(FileRecord& record, NTFSAttrHeader*& position, std::uint32_t type,
                                     const char* name, unsigned long long lcn, unsigned long long size) {
  if (size == 0) ThrowInternal(COMMON_LOCATION, "Internal error: non-resident attribute can't have zero size");
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  InsertNonresAttr(record, position, type, name, lcn, Common::CeilDiv(size, clusterBytes), size, size);
}

void NTFSProcessor::InitFileRecord(FileRecord& record) {
  if (record.IsExpandable()) ThrowInternal(COMMON_LOCATION, "Internal error: init called for expandable record");
  if (!record.IsLoaded() || !record.InUse() || Get(record.Header().baseRecord) != 0 ||
      record.Attributes()->attrType.Get() != kAttrEnd)
    ThrowInternal(COMMON_LOCATION, "Internal error: record not initialized");
  const unsigned long long n = record.Number();
  NTFSAttrHeader* position = record.Attributes();

  unsigned char info[sizeof(NTFSStandardInformation)] = {};
  auto& si = *reinterpret_cast<NTFSStandardInformation*>(info);
  const unsigned long long now = GetNTTime();
  si.creationTime.Set(now);
  si.modificationTime.Set(now);
  si.mftChangeTime.Set(now);
  si.accessTime.Set(now);
  si.fileAttributes.Set(n == kRecordRoot ? kFileAttrDirectory | kFileAttrHidden | kFileAttrSystem
                                         : kFileAttrHidden | kFileAttrSystem);
  AddResidentAttr(record, position, kAttrStandardInformation, nullptr, info, sizeof info, 0);
  if (n >= kFirstUserRecord) {
    NTFSFileRecord& header = record.Header();
    header.recordFlags.Set(static_cast<std::uint16_t>(header.recordFlags.Get() & ~kRecordInUse));
    return;
  }

  if (n <= kRecordUpCase) {
    record.Header().linkCount.Set(1);
    unsigned char name[kFileNameHeaderSize + 2 * 16];
    const std::uint32_t length = GetFileNameStream(n, name);
    AddResidentAttr(record, position, kAttrFileName, nullptr, name, length, 0x01);
  }
  const std::vector<unsigned char> sd = ntfs_format_volume_cpp::NTFSSecurityDescriptor(n);
  AddResidentAttr(record, position, kAttrSecurityDescriptor, nullptr, sd.data(),
                  static_cast<std::uint32_t>(sd.size()), 0);

  if (n == kRecordVolume) {
    unsigned char text[64];
    // LabelLength stops at 32 units; the bound is said here as well, where
    // the compiler sees the buffer.
    const std::uint32_t bytes = std::min<std::uint32_t>(LabelLength(label), sizeof text);
    for (std::uint32_t i = 0; i < bytes / 2; ++i) Common::StoreLE16(text + 2 * i, label[i]);
    AddResidentAttr(record, position, kAttrVolumeName, nullptr, text, bytes, 0);
    unsigned char version[sizeof(NTFSVolumeInformation)] = {};
    auto& vi = *reinterpret_cast<NTFSVolumeInformation*>(version);
    vi.majorVersion = 1;
    vi.minorVersion = 2;
    vi.volumeFlags.Set(m_forceCheck ? kVolumeDirty : 0);
    AddResidentAttr(record, position, kAttrVolumeInformation, nullptr, version, sizeof version, 0);
  }

  switch (n) {
    case kRecordMFT:
    case kRecordMFTMirr:
    case kRecordLogFile:
    case kRecordAttrDef:
    case kRecordBitmap:
    case kRecordBoot:
    case kRecordUpCase:
      CreateNonresAttr(record, position, kAttrData, nullptr, FileFirstBlock(n), FileSize(n));
      break;
    case kRecordRoot:
      break;
    default:
      AddResidentAttr(record, position, kAttrData, nullptr, nullptr, 0, 0);
      break;
  }

  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  if (n == kRecordBadClus) {
    // Every cluster, as one hole: the bad clusters are none so far.
    InsertNonresAttr(record, position, kAttrData, "$Bad", kNone, blockCount, blockCount * clusterBytes, 0);
  }
  if (n == kRecordRoot) {
    const std::uint32_t indexBytes = m_indexSectors * sectorSize;
    unsigned char root[56] = {};
    auto& head = *reinterpret_cast<NTFSIndexRoot*>(root);
    head.indexedType.Set(kAttrFileName);
    head.collationRule.Set(1);
    head.indexBlockSize.Set(indexBytes);
    head.indexBlockClusters = static_cast<unsigned char>(IndexClusters(indexBytes));
    head.node.entriesOffset.Set(16);
    head.node.indexLength.Set(40);
    head.node.indexAllocated.Set(40);
    head.node.nodeFlags = kIndexNodeHasChildren;
    // The end entry, pointing to index buffer 0.
    auto& end = *reinterpret_cast<NTFSIndexRecord*>(root + sizeof(NTFSIndexRoot));
    end.entryLength.Set(24);
    end.entryFlags.Set(kIndexEntryHasChild | kIndexEntryLast);
    AddResidentAttr(record, position, kAttrIndexRoot, "$I30", root, sizeof root, 0);
    const unsigned long long indexClusters = Common::CeilDiv(indexBytes, clusterBytes);
    CreateNonresAttr(record, position, kAttrIndexAllocation, "$I30", m_mirrorLcn - indexClusters, indexBytes);
    const unsigned char used[8] = {1};
    AddResidentAttr(record, position, kAttrBitmap, "$I30", used, sizeof used, 0);
    NTFSFileRecord& header = record.Header();
    header.recordFlags.Set(static_cast<std::uint16_t>(header.recordFlags.Get() | kRecordDirectory));
  }
  if (n == kRecordMFT) CreateNonresAttr(record, position, kAttrBitmap, nullptr, m_mftLcn - 1, Common::CeilDiv(m_mftRecordCount, 64) * 8);
}

// ---- Format --------------------------------------------------------------------

void NTFSProcessor::WriteBootArea() {
  const unsigned long long sectors = static_cast<unsigned long long>(m_bootClusters) * blockSectors;
  AlignedBuffer buffer;
  buffer.Allocate(static_cast<std::size_t>(std::max<unsigned long long>(sectors * sectorSize, ntfs_format_volume_cpp::kBootTemplateBytes)),
                  std::max(sectorSize, 8u));
  std::memset(buffer.Data(), 0, buffer.Size());
  ntfs_format_volume_cpp::NTFSBootTemplate(buffer.Data());
  auto& boot = *reinterpret_cast<NTFSBootSector*>(buffer.Data());
  boot.bytesPerSector.Set(static_cast<std::uint16_t>(sectorSize));
  boot.sectorsPerCluster = static_cast<unsigned char>(blockSectors);
  Common::StoreLE32(buffer.Data() + 0x18, GetGeometry());
  boot.hiddenSectors.Set(m_hiddenSectors);
  boot.totalSectors.Set(blockCount * blockSectors);
  boot.mftLcn.Set(m_mftLcn);
  boot.mftMirrLcn.Set(m_mirrorLcn);
  boot.recordSizeCode = EncodeSectorsCount(m_recordSectors);
  boot.indexSizeCode = EncodeSectorsCount(m_indexSectors);
  std::memcpy(&boot.serialNumber, volumeId, sizeof boot.serialNumber);
  Write(0, sectors, buffer.Data());
  Write(partitionSectors - 1, 1, buffer.Data());
}

void NTFSProcessor::WriteRootIndex() {
  const std::uint32_t bytes = m_indexSectors * sectorSize;
  AlignedBuffer buffer;
  buffer.Allocate(bytes, std::max(sectorSize, 8u));
  unsigned char* data = buffer.Data();
  std::memset(data, 0, bytes);
  auto& head = *reinterpret_cast<NTFSIndexHeader*>(data);
  head.header.magic.Set(kNTFSIndexMagic);
  head.header.usaOffset.Set(0x28);
  const std::uint32_t count = bytes / kNTFSStride + 1;
  head.header.usaCount.Set(static_cast<std::uint16_t>(count));
  head.vcn.Set(0);
  const std::uint32_t first = ntfs_format_volume_cpp::NTFSAlign8(0x28 + 2 * count);
  std::uint32_t at = first;
  auto room = [&](std::uint32_t length) {
    if (at + length > bytes) ThrowInternal(COMMON_LOCATION, "Internal error: root directory overflowed");
  };
  for (unsigned long long n : ntfs_format_volume_cpp::kNTFSRootOrder) {
    const std::uint32_t key = GetFileNameStream(n, nullptr);
    const std::uint32_t length = kIndexEntryHeaderSize + ntfs_format_volume_cpp::NTFSAlign8(key);
    room(length);
    auto& entry = *reinterpret_cast<NTFSIndexRecord*>(data + at);
    Set(entry.fileRef, n, static_cast<std::uint16_t>(n == kRecordMFT ? 1 : n));
    entry.entryLength.Set(static_cast<std::uint16_t>(length));
    entry.keyLength.Set(static_cast<std::uint16_t>(key));
    GetFileNameStream(n, data + at + kIndexEntryHeaderSize);
    at += length;
  }
  room(kIndexEntryHeaderSize);
  auto& last = *reinterpret_cast<NTFSIndexRecord*>(data + at);
  last.entryLength.Set(kIndexEntryHeaderSize);
  last.entryFlags.Set(kIndexEntryLast);
  at += kIndexEntryHeaderSize;
  const std::uint32_t node = offsetof(NTFSIndexHeader, node);
  head.node.entriesOffset.Set(first - node);
  head.node.indexLength.Set(at - node);
  head.node.indexAllocated.Set(bytes - node);
  if (!PatchRecord(data, bytes)) ThrowInternal(COMMON_LOCATION, "Internal error: root directory overflowed");
  const unsigned long long clusterBytes = static_cast<unsigned long long>(blockSectors) * sectorSize;
  Write((m_mirrorLcn - Common::CeilDiv(bytes, clusterBytes)) * blockSectors, m_indexSectors, data);
}

void NTFSProcessor::Format() {
  const unsigned long long c = blockSectors;
  const unsigned long long s = sectorSize;
  const unsigned long long clusterBytes = c * s;
  const unsigned long long recordBytes = RecordBytes();
  const unsigned long long mftClusters = m_mftRecordCount * m_recordSectors / c;
  const unsigned long long mirrorSectors = ntfs_format_volume_cpp::kMirrorRecords * m_recordSectors;
  const unsigned long long indexSectors = m_indexSectors;
  const unsigned long long upcaseSectors = ntfs_format_volume_cpp::kUpCaseBytes / s;
  // The sectors of each piece's last cluster that nothing is written to.
  const unsigned long long unused = Common::CeilDiv(mirrorSectors, c) * c - mirrorSectors +
                                    Common::CeilDiv(upcaseSectors, c) * c - upcaseSectors +
                                    Common::CeilDiv(indexSectors, c) * c - indexSectors;
  if (blockCount < freeBlocks || m_logClusters == 0)
    ThrowInternal(COMMON_LOCATION, "Internal error: format parameters not calculated");
  const unsigned long long total = (blockCount - freeBlocks) * c - unused + 1;
  sectorsToCopy = sectorsWritten + total;
  progress.Init(total, sectorSize);
  m_mftRunlist.Clear();
  m_mftRunlist.Add(0, m_mftLcn, mftClusters);

  WriteBootArea();
  UpdateProgress();

  {
    AlignedBuffer bitmap;
    bitmap.Allocate(static_cast<std::size_t>(clusterBytes), std::max(sectorSize, 8u));
    std::memset(bitmap.Data(), 0, bitmap.Size());
    Common::StoreLE32(bitmap.Data(), 0x0000FFFF);
    Write((m_mftLcn - 1) * c, c, bitmap.Data());
    UpdateProgress();
  }

  {
    AlignedBuffer image;
    image.Allocate(static_cast<std::size_t>(m_mftRecordCount * recordBytes), std::max(sectorSize, 8u));
    FileRecord record(*this);
    for (unsigned long long n = 0; n < m_mftRecordCount; ++n) {
      record.Create(n);
      InitFileRecord(record);
      record.Save(image.Data() + n * recordBytes);
    }
    Write(m_mftLcn * c, m_mftRecordCount * m_recordSectors, image.Data());
    Write(m_mirrorLcn * c, mirrorSectors, image.Data());
    UpdateProgress();
  }

  {
    AlignedBuffer upcase;
    upcase.Allocate(static_cast<std::size_t>(ntfs_format_volume_cpp::kUpCaseBytes), std::max(sectorSize, 8u));
    std::vector<unsigned short> table(0x10000);
    InitUpperCaseTable(table.data());
    for (unsigned int i = 0; i < 0x10000; ++i) Common::StoreLE16(upcase.Data() + 2 * i, table[i]);
    Write(FileFirstBlock(kRecordUpCase) * c, upcaseSectors, upcase.Data());
    UpdateProgress();
  }

  {
    const unsigned long long clusters = Common::CeilDiv(ntfs_format_volume_cpp::kAttrDefBytes, clusterBytes);
    AlignedBuffer attrdef;
    attrdef.Allocate(static_cast<std::size_t>(clusters * clusterBytes), std::max(sectorSize, 8u));
    std::memset(attrdef.Data(), 0, attrdef.Size());
    ntfs_format_volume_cpp::NTFSAttrDefTable(attrdef.Data());
    Write(FileFirstBlock(kRecordAttrDef) * c, clusters * c, attrdef.Data());
    UpdateProgress();
  }

  {
    // $LogFile all 0xFF; $Bitmap's bits set up to its own end, clear to the
    // last cluster, and set again beyond it.
    const unsigned long long first = m_systemAreaEnd[0] + 1;
    const unsigned long long bitmapClusters = Common::CeilDiv(blockCount, 8 * clusterBytes);
    const unsigned long long end = first + m_logClusters + bitmapClusters;
    const unsigned long long bitmapStart = (first + m_logClusters) * clusterBytes;
    const unsigned long long batch = std::max(1ull, ntfs_format_volume_cpp::kWriteBatchBytes / clusterBytes);
    AlignedBuffer buffer;
    buffer.Allocate(static_cast<std::size_t>(std::min(batch, end - first) * clusterBytes), std::max(sectorSize, 8u));
    for (unsigned long long lcn = first; lcn < end; lcn += batch) {
      const unsigned long long count = std::min(batch, end - lcn);
      unsigned char* data = buffer.Data();
      std::memset(data, 0xFF, static_cast<std::size_t>(count * clusterBytes));
      // Bytes [from, to) of the volume in this batch hold $Bitmap bits.
      const unsigned long long from = std::max(lcn * clusterBytes, bitmapStart);
      const unsigned long long to = (lcn + count) * clusterBytes;
      for (unsigned long long byte = from; byte < to; ++byte) {
        const unsigned long long bit = (byte - bitmapStart) * 8;
        if (bit + 8 <= end || bit >= blockCount) continue;
        if (bit >= end && bit + 8 <= blockCount) {
          data[byte - lcn * clusterBytes] = 0;
          continue;
        }
        unsigned char value = 0xFF;
        for (unsigned int i = 0; i < 8; ++i)
          if (bit + i >= end && bit + i < blockCount) value = static_cast<unsigned char>(value & ~(1u << i));
        data[byte - lcn * clusterBytes] = value;
      }
      Write(lcn * c, count * c, data);
    }
    UpdateProgress();
  }

  WriteRootIndex();
  UpdateProgress();
  CheckSectorsCopied();
}

void NTFSProcessor::BootAreaTemplate(unsigned char* out) { ntfs_format_volume_cpp::NTFSBootTemplate(out); }

std::uint32_t NTFSProcessor::BootAreaTemplateBytes() { return ntfs_format_volume_cpp::kBootTemplateBytes; }

}  // namespace resizer
