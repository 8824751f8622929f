#include "fdisk/ver2c/ldm/ldm_disk.h"

#include <cstring>

#include "common/guid.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/disk_group.h"
#include "fdisk/ver2c/ldm/trace_log.h"

namespace Fdisk {
namespace ldm_disk_cpp { namespace {

constexpr unsigned long long kMbrHeaderSector = 6;
// Relative sectors of the four table-of-contents copies, in the order they
// are read and written.
constexpr unsigned long long kTocCopies[4] = {1, 2, 2046, 2045};

Guid TypeFromText(const char* text) {
  Guid g;
  Common::Text2Guid(g, text);
  return g;
}

void CopyText(char* to, std::size_t size, const std::string& text) {
  std::memset(to, 0, size);
  std::memcpy(to, text.data(), text.size() < size ? text.size() : size - 1);
}

Common::Error DiskIoError() { return MakeError(COMMON_LOCATION, ErrorCode::kLdmDiskIo); }
Common::Error CorruptedError() { return MakeError(COMMON_LOCATION, ErrorCode::kLdmDbCorrupted); }

} }  // namespace ldm_disk_cpp

const Guid& LdmGptReservedType() {
  static const Guid g = ldm_disk_cpp::TypeFromText("E3C9E316-0B5C-4DB8-817D-F92DF00215AE");
  return g;
}
const Guid& LdmGptBasicDataType() {
  static const Guid g = ldm_disk_cpp::TypeFromText("EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
  return g;
}
const Guid& LdmGptMetadataType() {
  static const Guid g = ldm_disk_cpp::TypeFromText("5808C8AA-7E8F-42E0-85D2-E1E90434CFB3");
  return g;
}
const Guid& LdmGptDataType() {
  static const Guid g = ldm_disk_cpp::TypeFromText("AF9B60A0-1431-4F62-BC68-3311714A69AD");
  return g;
}
const Guid& LdmGptEfiSystemType() {
  static const Guid g = ldm_disk_cpp::TypeFromText("C12A7328-F81F-11D2-BA4B-00A0C93EC93B");
  return g;
}
const Guid& LdmGptLegacyMbrType() {
  static const Guid g = ldm_disk_cpp::TypeFromText("024DEE41-33E7-11D3-9D69-0008C781F39F");
  return g;
}

const char* LdmDiskStateWord(unsigned int state) {
  switch (state) {
    case LdmDiskUnknown: return "unknown";
    case LdmDiskUninitialized: return "uninitialized";
    case LdmDiskBasic: return "basic";
    case LdmDiskDynamic: return "dynamic";
    case LdmDiskMissing: return "missing";
    case LdmDiskStalled: return "stalled";
    case LdmDiskUnsupportedVersion: return "veritas";
    case LdmDiskCorrupted: return "corrupted";
    default: return "internal error";
  }
}

const char* LdmDiskTypeText(unsigned int state) {
  switch (state) {
    case LdmDiskUnknown: return "Unknown (Undeterminated)";
    case LdmDiskUninitialized: return "Not initialized (no MBR)";
    case LdmDiskBasic: return "Basic";
    case LdmDiskDynamic: return "Dynamic";
    case LdmDiskNoName: return "Dynamic Foreign";
    case LdmDiskMissing: return "Dynamic Missing";
    case LdmDiskStalled: return "Dynamic Stalled";
    case LdmDiskUnsupportedVersion: return "Dynamic VERITAS VxVM (Incompatible)";
    case LdmDiskCorrupted: return "Dynamic Database corrupted";
    default: return "!!INVALID!! Internal Error";
  }
}

LdmLowerLayerVisitor::LdmLowerLayerVisitor(const PSPortion& source) : portion(source) {
  if (portion.GetLocation() != nullptr) portion.GetLocation()->Accept(this);
}

LdmDisk::LdmDisk() { m_sectorBuffer.Create(2048, 512); }

LdmDisk::LdmDisk(Disk* engineDisk, LdmComputer* owner) : LdmDisk() {
  disk = engineDisk;
  computer = owner;
  id = GenerateLuid();
}

LdmDisk::LdmDisk(LdmDgAccess* owner, const LdmRecord* diskRecord) : LdmDisk() {
  id = GenerateLuid();
  state = LdmDiskMissing;
  group = owner;
  if (owner != nullptr) {
    computer = owner->GetLocalLdmComputer();
    std::memcpy(hostGuid, owner->hostGuid, sizeof(hostGuid));
    std::memcpy(groupGuid, owner->groupGuid, sizeof(groupGuid));
    std::memcpy(groupName, owner->groupName, sizeof(groupName));
  }
  if (diskRecord != nullptr) {
    std::memcpy(diskGuid, diskRecord->diskGuid, sizeof(diskGuid));
    rid = diskRecord->rid;
  }
}

LdmDisk::LdmDisk(const LdmDisk* s) : LdmDisk() {
  id = GenerateLuid();
  disk = s->disk;
  rid = s->rid;
  std::memcpy(words, s->words, sizeof(words));
  state = s->state;
  std::memcpy(diskGuid, s->diskGuid, sizeof(diskGuid));
  std::memcpy(hostGuid, s->hostGuid, sizeof(hostGuid));
  std::memcpy(groupGuid, s->groupGuid, sizeof(groupGuid));
  std::memcpy(groupName, s->groupName, sizeof(groupName));
  number = s->number;
  mark = s->mark;
  gpt = s->gpt;
  privateStart = s->privateStart;
  privateLength = s->privateLength;
  publicStart = s->publicStart;
  publicLength = s->publicLength;
  databaseState = s->databaseState;
  databaseStamp = s->databaseStamp;
  configStart = s->configStart;
  configSize = s->configSize;
  if (s->header) header = std::make_unique<LdmPrivhead>(*s->header);
  groupWords[0] = s->groupWords[0];
  used = s->used;
  partSpaces.AssignInOrder(s->partSpaces);
  freeSpaces.AssignInOrder(s->freeSpaces);
  headerCopy[0] = s->headerCopy[0];
  headerCopy[1] = s->headerCopy[1];
  firstHeaderSector = s->firstHeaderSector;
  logStart = s->logStart;
  logSize = s->logSize;
  computer = s->computer;
}

LdmDisk::~LdmDisk() = default;

void LdmDisk::InternalReinit() {
  LdmDisk* keepNext = nextInComputer;
  Disk* keepDisk = disk;
  const unsigned int keepNumber = number;
  const bool keepGpt = gpt;
  LdmComputer* keepComputer = computer;
  const unsigned char keepMark = windowsMark;
  partSpaces.RemoveAll();
  freeSpaces.RemoveAll();
  nextInGroup = nullptr;
  rid = 0;
  std::memset(words, 0, sizeof(words));
  state = LdmDiskUnknown;
  std::memset(diskGuid, 0, sizeof(diskGuid));
  std::memset(hostGuid, 0, sizeof(hostGuid));
  std::memset(groupGuid, 0, sizeof(groupGuid));
  std::memset(groupName, 0, sizeof(groupName));
  group = nullptr;
  mark = 0;
  privateStart = privateLength = publicStart = publicLength = 0;
  databaseState = LdmDatabaseNotValidated;
  databaseStamp = 0;
  configStart = configSize = 0;
  header.reset();
  groupWords[0] = groupWords[1] = 0;
  used = false;
  headerCopy[0] = headerCopy[1] = 0;
  firstHeaderSector = 0;
  logStart = logSize = 0;
  m_sectorBuffer.Create(2048, 512);
  id = GenerateLuid();
  nextInComputer = keepNext;
  disk = keepDisk;
  number = keepNumber;
  gpt = keepGpt;
  computer = keepComputer;
  windowsMark = keepMark;
}

unsigned int LdmDisk::GetLuid() const { return disk != nullptr ? disk->GetID() : id; }

// The driver's saved copy must find its placeholders again by id, so the
// clone keeps the id the copy constructor renews.
LdmDisk* LdmDisk::InternalClone(LdmComputer* owner) const {
  auto* copy = new LdmDisk(this);
  copy->id = id;
  copy->groupWords[1] = groupWords[1];
  copy->computer = owner;
  return copy;
}

void LdmDisk::LogDiskType() const { LdmLogFast("    ** Disk Type: %s", LdmDiskTypeText(state)); }

SimpleDisk* LdmDisk::Device() const { return disk != nullptr ? disk->GetSimpleDisk() : nullptr; }

Common::Error LdmDisk::IoOp(DiskOp op, unsigned long long start, void* buffer, unsigned long long count) {
  SimpleDisk* device = Device();
  if (device == nullptr) return ldm_disk_cpp::DiskIoError();
  return device->IoOp(op, start, buffer, count);
}

namespace ldm_disk_cpp { namespace {

// The dynamic-disk structures are laid out in 512-byte sectors; a device of
// other sectors would be read at the wrong places.
bool SectorSizeRefused(SimpleDisk* device) {
  if (device != nullptr && device->GetSectorSize() == kLdmSectorSize) return false;
  LdmLogFast("Ldm disk of %u-byte sectors refused", device != nullptr ? device->GetSectorSize() : 0);
  return true;
}

} }  // namespace ldm_disk_cpp

Common::Error LdmDisk::Read(unsigned long long start, void* buffer, unsigned long long count) {
  SimpleDisk* device = Device();
  if (ldm_disk_cpp::SectorSizeRefused(device)) return ldm_disk_cpp::DiskIoError();
  if (count == 1) {
    // The caller's buffer is touched only by a read that succeeded.
    AlignedBuffer io;
    io.Create(2048, 512);
    Common::Error e = device->IoOp(DiskOpRead, start, io.GetData(), 1);
    if (e.IsSuccess()) std::memcpy(buffer, io.GetData(), kLdmSectorSize);
    return e;
  }
  Common::Error e = device->IoOp(DiskOpRead, start, buffer, count);
  if (e.IsSuccess()) return e;
  LdmLogFast("Error read Ldm Disk");
  return ldm_disk_cpp::DiskIoError().AddSuberror(e);
}

Common::Error LdmDisk::Write(unsigned long long start, void* buffer, unsigned long long count) {
  SimpleDisk* device = Device();
  if (ldm_disk_cpp::SectorSizeRefused(device)) return ldm_disk_cpp::DiskIoError();
  if (count == 1) {
    AlignedBuffer io;
    io.Create(2048, 512);
    std::memcpy(io.GetData(), buffer, kLdmSectorSize);
    return device->IoOp(DiskOpWrite, start, io.GetData(), 1);
  }
  Common::Error e = device->IoOp(DiskOpWrite, start, buffer, count);
  if (e.IsSuccess()) return e;
  LdmLogFast("Error read Ldm Disk");
  return ldm_disk_cpp::DiskIoError().AddSuberror(e);
}

Common::Error LdmDisk::LockDisk() {
  if (disk != nullptr) (void)disk->Lock();
  return Common::Error();
}

Common::Error LdmDisk::UnlockDisk() {
  if (disk != nullptr) (void)disk->Unlock();
  return Common::Error();
}

Common::Error LdmDisk::GetDiskType() {
  unsigned char* sector = GetDiskSectorBuffer();
  Common::Error e = Read(0, sector, 1);
  if (e.Failed()) return e;
  if (sector[510] != 0x55 || sector[511] != 0xAA) {
    LdmLogFast("Uninitialized disk");
    state = LdmDiskUninitialized;
    return Common::Error();
  }
  gpt = false;
  for (unsigned int at : {0x1C2u, 0x1D2u, 0x1E2u, 0x1F2u})
    if (sector[at] == 0xEE) gpt = true;
  if (gpt) {
    LdmLogFast("GPT disk");
    CheckIfGptDynamic();
    if (state == LdmDiskBasic) {
      LdmLogFast("GPT basic disk");
      return Common::Error();
    }
    LdmLogFast("Look like GPT Dynamic disk");
  } else {
    LdmLogFast("MBR disk");
    CheckIfMbrDynamic();
    if (state == LdmDiskBasic) {
      LdmLogFast("MBR Basic disk");
      return Common::Error();
    }
    LdmLogFast("Look like MBR Dynamic disk");
  }
  LdmLogFast("Look like dynamic disk");
  e = ReadPrivHead();
  if (e.Failed()) return e;
  state = LdmDiskDynamic;
  if (!header->VersionSupported()) {
    LdmLogFast("VERITAS LDM disk");
    state = LdmDiskUnsupportedVersion;
    return Common::Error();
  }
  ldm_disk_cpp::CopyText(diskGuid, sizeof(diskGuid), header->DiskGuid());
  ldm_disk_cpp::CopyText(hostGuid, sizeof(hostGuid), header->HostGuid());
  ldm_disk_cpp::CopyText(groupGuid, sizeof(groupGuid), header->GroupGuid());
  ldm_disk_cpp::CopyText(groupName, sizeof(groupName), header->GroupName());
  privateStart = header->PrivateStart();
  privateLength = header->PrivateLength();
  publicStart = header->PublicStart();
  publicLength = header->PublicLength();
  LdmLogFast("Disk Group = '%s'", groupName);
  LdmLogFast("Disk GUID  = '%s'", diskGuid);
  LdmLogFast("Dg   GUID  = '%s'", groupGuid);
  LdmLogFast("Host GUID  = '%s'", hostGuid);
  LdmLogFast("Priv Start = %llx", privateStart);
  LdmLogFast("Priv Len   = %llx", privateLength);
  LdmLogFast("Pub  Start = %llx", publicStart);
  LdmLogFast("Pub  Len   = %llx", publicLength);
  return Common::Error();
}

void LdmDisk::CheckIfMbrDynamic() {
  state = LdmDiskBasic;
  if (computer == nullptr) return;
  const unsigned int luid = GetLuid();
  for (const auto& entry : computer->portions) {
    LdmLowerLayerVisitor v(entry.second);
    if (v.isMbr && v.mbr->GetDiskId() == luid && !v.portion.IsEmpty() && v.mbr->GetType() == 0x42)
      state = LdmDiskDynamic;
  }
}

void LdmDisk::CheckIfGptDynamic() {
  state = LdmDiskBasic;
  if (computer == nullptr) return;
  const unsigned int luid = GetLuid();
  auto ofThisDisk = [luid](const LdmLowerLayerVisitor& v, const Guid& type) {
    return v.isGpt && v.gptLocation->GetDiskId() == luid && !v.portion.IsEmpty() &&
           v.gptLocation->GetPartitionType() == type;
  };
  for (const auto& entry : computer->portions) {
    if (!ofThisDisk(LdmLowerLayerVisitor(entry.second), LdmGptDataType())) continue;
    for (const auto& inner : computer->portions) {
      LdmLowerLayerVisitor m(inner.second);
      if (ofThisDisk(m, LdmGptMetadataType())) {
        privateStart = m.gptLocation->GetStart();
        privateLength = m.gptLocation->GetSize();
        state = LdmDiskDynamic;
        break;
      }
    }
    return;
  }
}

Common::Error LdmDisk::ReadPrivHead() {
  SimpleDisk* device = Device();
  const unsigned long long diskSectors = device != nullptr ? device->GetMaxAbsSector() + 1 : 0;
  firstHeaderSector = ldm_disk_cpp::kMbrHeaderSector;
  if (gpt) {
    if (privateLength == 0 || privateStart >= diskSectors || privateLength > diskSectors - privateStart) {
      LdmLogFast("ReadPrivHead: private area outside the disk");
      return ldm_disk_cpp::CorruptedError();
    }
    firstHeaderSector = privateStart + privateLength - 1;
  }
  auto first = std::make_unique<LdmPrivhead>();
  if (Read(firstHeaderSector, first->Bytes(), 1).Failed()) {
    LdmLogFast("ReadPrivHead: Load PRIVHEAD at sector 6 error");
    return ldm_disk_cpp::DiskIoError();
  }
  if (!first->HasSignature()) {
    LdmLogFast("ReadPrivHead: Sector 6 PRIVHEAD signature failed");
    return ldm_disk_cpp::CorruptedError();
  }
  // The header's own numbers place the second read: they must name a
  // sector of this disk.
  const unsigned long long start = first->PrivateStart(), length = first->PrivateLength();
  if (length == 0 || start >= diskSectors || length > diskSectors - start) {
    LdmLogFast("ReadPrivHead: private area outside the disk");
    return ldm_disk_cpp::CorruptedError();
  }
  auto last = std::make_unique<LdmPrivhead>();
  if (Read(start + length - 1, last->Bytes(), 1).Failed()) {
    LdmLogFast("ReadPrivHead: Load PRIVHEAD at end of DB error");
    return ldm_disk_cpp::DiskIoError();
  }
  if (!last->HasSignature()) {
    LdmLogFast("ReadPrivHead: End DB PRIVHEAD signature failed");
    return ldm_disk_cpp::CorruptedError();
  }
  headerCopy[0] = LdmPrivheadCopySector(false, start, length, first->FirstCopy(), first->SecondCopy(), 0);
  headerCopy[1] = LdmPrivheadCopySector(false, start, length, first->FirstCopy(), first->SecondCopy(), 1);
  header = std::move(last);
  LdmLogFast("ReadPrivHead: success");
  return Common::Error();
}

Common::Error LdmDisk::ValidateDB() {
  databaseState = LdmDatabaseInvalid;
  LdmLogFast("Validate Database for disk '%s'", diskGuid);
  SimpleDisk* device = Device();
  LdmDatabaseLayout layout;
  layout.diskSectors = device != nullptr ? device->GetMaxAbsSector() + 1 : 0;
  layout.privateStart = privateStart;
  layout.privateLength = privateLength;
  layout.publicStart = publicStart;
  layout.publicLength = publicLength;
  auto corrupted = [this](const char* line) {
    LdmLogFast("%s", line);
    state = LdmDiskCorrupted;
    return ldm_disk_cpp::CorruptedError();
  };

  LdmTocBlock copies[4];
  bool kept[4] = {};
  for (unsigned int i = 0; i < 4; ++i) {
    LdmLogFast("Private Start = %llx", privateStart);
    // A private area shorter than the fixed copy places holds no such copy.
    if (ldm_disk_cpp::kTocCopies[i] >= privateLength || privateStart >= layout.diskSectors ||
        ldm_disk_cpp::kTocCopies[i] >= layout.diskSectors - privateStart) {
      LdmLogFast("Read TOCBLOCK %u failed", i);
      continue;
    }
    if (Read(privateStart + ldm_disk_cpp::kTocCopies[i], copies[i].Bytes(), 1).Failed()) {
      LdmLogFast("Read TOCBLOCK %u failed", i);
      continue;
    }
    LdmDump("TOC", copies[i].Bytes(), kLdmSectorSize);
    if (!copies[i].HasSignature()) {
      LdmLogFast("TOCBLOCK signature %u failed", i);
      continue;
    }
    LdmLogFast("TOC %u preloaded", i);
    kept[i] = true;
  }
  LdmLogFast("Scanning database area");
  int primary = -1;
  unsigned long long best = 0;
  for (unsigned int i = 0; i < 4; ++i) {
    if (!kept[i]) continue;
    LdmLogFast("Sequence 2 = %llx", static_cast<unsigned long long>(copies[i].SequenceNumber()));
    if (copies[i].SequenceNumber() > best) {
      best = copies[i].SequenceNumber();
      primary = static_cast<int>(i);
    }
  }
  if (primary < 0) return corrupted("No primary TOC selected");
  LdmLogFast("TOC %d selected as primary", primary);
  bool logFound = false;
  for (unsigned int entry = 0; entry < LdmTocBlock::kRegions && !logFound; ++entry) {
    const LdmTocRegion region = copies[primary].Region(entry);
    if (region.name.compare(0, 6, "config") == 0) {
      layout.config = region;
    } else if (region.name.compare(0, 3, "log") == 0) {
      layout.log = region;
      logFound = true;
    }
  }
  if (!logFound) return corrupted("Error in primary TOC Block");

  // The regions come from the disk: check where they lie before the first
  // read goes there, then the slot numbers of the header.
  layout.slotSize = LdmVmdb::kSlotSize;
  layout.firstSlotOffset = LdmVmdb::kFirstSlotOffset;
  if (LdmCheckDatabaseLayout(layout).Failed()) return corrupted("Database regions outside the private area");
  configStart = privateStart + layout.config.start;
  configSize = layout.config.size;
  logStart = privateStart + layout.log.start;
  logSize = layout.log.size;

  LdmVmdb vmdb;
  if (Read(configStart, vmdb.Bytes(), 1).Failed()) return corrupted("Error read VMDB");
  if (!vmdb.HasSignature()) return corrupted("VMDB Signature failed");
  if (!vmdb.VersionSupported()) {
    LdmLogFast("VMDB database version mismatch");
    state = LdmDiskUnsupportedVersion;
    return MakeError(COMMON_LOCATION, ErrorCode::kLdmUnsupportedDbVersion);
  }
  layout.slotCount = vmdb.SlotCount();
  layout.slotSize = vmdb.SlotSize();
  layout.firstSlotOffset = vmdb.FirstSlotOffset();
  if (LdmCheckDatabaseLayout(layout).Failed()) return corrupted("VMDB slot layout rejected");
  databaseStamp = vmdb.TimeStamp();
  if (vmdb.Status() == 1) {
    databaseState = LdmDatabaseValid;
    LdmLogFast("Database is valid");
  } else {
    databaseState = LdmDatabaseInconsistent;
    LdmLogFast("VMDB is inconsistent");
  }
  return Common::Error();
}

unsigned long long LdmDisk::GetLocMBRPrivHead(unsigned char index) const {
  if (!gpt) return index > 1 ? ldm_disk_cpp::kMbrHeaderSector : headerCopy[index];
  return LdmPrivheadCopySector(true, privateStart, privateLength, 0, 0, index);
}

Common::Error LdmDisk::LoadPrivHead(unsigned char index, LdmPrivhead* out) {
  const unsigned long long sector = GetLocMBRPrivHead(index);
  if (sector == 0) {
    // Sector 0 is the partition table, never a header copy.
    LdmLogFast("ERROR RETRIVE PRIVHEAD LOCATION");
    return ldm_disk_cpp::CorruptedError();
  }
  if (Read(sector, out->Bytes(), 1).Failed()) return ldm_disk_cpp::DiskIoError();
  return Common::Error();
}

template <typename Sector, typename Change>
Common::Error LdmDisk::RewriteSector(unsigned long long at, const char* readFailure, const char* writeFailure,
                                     int index, Change change) {
  Sector sector;
  Common::Error e = Read(at, sector.Bytes(), 1);
  if (e.Failed()) {
    if (index >= 0) LdmLogFast(readFailure, index);
    else LdmLogFast("%s", readFailure);
    return ldm_disk_cpp::DiskIoError().AddSuberror(e);
  }
  change(sector);
  e = Write(at, sector.Bytes(), 1);
  if (e.Failed()) {
    if (index >= 0) LdmLogFast(writeFailure, index);
    else LdmLogFast("%s", writeFailure);
    return ldm_disk_cpp::DiskIoError().AddSuberror(e);
  }
  return Common::Error();
}

Common::Error LdmDisk::UpdateTOC(unsigned long long sequence) {
  Common::Error first;
  for (unsigned int i = 0; i < 4; ++i) {
    Common::Error e;
    if (ldm_disk_cpp::kTocCopies[i] >= privateLength) {
      e = ldm_disk_cpp::CorruptedError();
    } else {
      e = RewriteSector<LdmTocBlock>(privateStart + ldm_disk_cpp::kTocCopies[i], "Error read TOC %d", "Error write TOC %d",
                                     static_cast<int>(i), [sequence](LdmTocBlock& t) { t.Stamp(sequence); });
    }
    if (first.IsSuccess()) first = e;
  }
  return first;
}

Common::Error LdmDisk::ClearDBLog(unsigned long long commitId) {
  Common::Error first;
  for (unsigned long long i = 0; i < 2; ++i) {
    Common::Error e = i < logSize ? RewriteSector<LdmLogSector>(logStart + i, "Error read KLOG", "Error write KLOG", -1,
                                                                [commitId](LdmLogSector& s) { s.Clear(commitId); })
                                  : ldm_disk_cpp::CorruptedError();
    if (first.IsSuccess()) first = e;
  }
  return first;
}

Common::Error LdmDisk::ClearDBLog2(unsigned long long) {
  Common::Error first;
  for (unsigned long long i = 0; i < 2; ++i) {
    Common::Error e = i < logSize ? RewriteSector<LdmLogSector>(logStart + i, "Error read KLOG", "Error write KLOG", -1,
                                                                [](LdmLogSector& s) { s.Reset(); })
                                  : ldm_disk_cpp::CorruptedError();
    if (first.IsSuccess()) first = e;
  }
  return first;
}

// Defined here, beside the disk's own rewrites, which it shares.
Common::Error LdmDgAccess::UpdatePrivheadTimeStamp(LdmDisk* disk, unsigned long long timeStamp,
                                                   unsigned long long sequence) {
  const unsigned long long stamp = timeStamp != 0 ? timeStamp : LdmGetCurrentTimeStamp();
  const unsigned char copies = disk->IsGptDisk() ? 2 : 3;
  Common::Error first;
  for (unsigned char i = 0; i < copies; ++i) {
    const unsigned long long at = disk->GetLocMBRPrivHead(i);
    Common::Error e;
    if (at == 0) {
      LdmLogFast("Error read PRIVHEAD for update timestamp");
      e = ldm_disk_cpp::CorruptedError();
    } else {
      LdmPrivhead head;
      e = disk->Read(at, head.Bytes(), 1);
      if (e.Failed()) {
        LdmLogFast("Error read PRIVHEAD for update timestamp");
        e = ldm_disk_cpp::DiskIoError().AddSuberror(e);
      } else {
        head.Stamp(stamp, sequence);
        e = disk->Write(at, head.Bytes(), 1);
        if (e.Failed()) {
          LdmLogFast("Error write PRIVHEAD for update timestamp");
          e = ldm_disk_cpp::DiskIoError().AddSuberror(e);
        }
      }
    }
    if (first.IsSuccess()) first = e;
  }
  return first;
}

}  // namespace Fdisk
