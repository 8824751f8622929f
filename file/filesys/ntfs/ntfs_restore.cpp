// The NTFS restore objects: the dispatching list, the fixed-size kinds, the
// Win32 backup stream parser with its record handlers, and the plain data
// of kind 4.

#include "file/filesys/ntfs/ntfs_restore.h"

#include <algorithm>
#include <cstring>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"
#include "file/backup/chunk_records.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_backup.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_storages.h"
#include "common/fs_formats/ntfs_format.h"

namespace ntfs {

namespace ntfs_restore_cpp { namespace {

[[noreturn]] void ThrowCode(unsigned long long location, unsigned int code) {
  throw Common::Error(location, code, File::ErrorText(code));
}

constexpr std::uint32_t kStreamIdData = 1;
constexpr std::uint32_t kStreamIdSecurity = 3;
constexpr std::uint32_t kStreamIdAlternateData = 4;
constexpr std::uint32_t kStreamIdReparse = 8;
constexpr std::uint32_t kStreamIdSparseBlock = 9;
// Tag, data length and reserved word before the reparse data proper.
constexpr std::uint64_t kReparseHeaderBytes = 8;

// Copies what the record still wants into `to`; returns the count.
std::uint64_t Collect(unsigned char* to, std::uint32_t& held, std::uint32_t wanted, const unsigned char* data,
                      std::uint64_t size) {
  const std::uint64_t n = std::min<std::uint64_t>(wanted - held, size);
  std::memcpy(to + held, data, static_cast<std::size_t>(n));
  held += static_cast<std::uint32_t>(n);
  return n;
}

// The record of a variable-length handler: its size bounded by `limit`
// before the buffer is made, then filled as bytes arrive. True once whole.
// Findings in a restore stream are the archive's bytes of one file, handed in
// pieces: no byte of the volume and no archive position reach them here.
bool CollectRecord(std::vector<unsigned char>& buffer, bool& started, std::uint64_t recordSize,
                   std::uint64_t minimum, std::uint64_t limit, std::uint64_t offset, const unsigned char* data,
                   std::uint64_t size, std::uint64_t& taken) {
  if (!started) {
    if (recordSize < minimum || recordSize > limit)
      File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "a record of %llu bytes, outside %llu to %llu", static_cast<unsigned long long>(recordSize), static_cast<unsigned long long>(minimum), static_cast<unsigned long long>(limit));
    buffer.clear();
    buffer.reserve(static_cast<std::size_t>(recordSize));
    started = true;
  }
  if (offset != buffer.size())
    File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "bytes at %llu of a record holding %zu", static_cast<unsigned long long>(offset), buffer.size());
  taken = std::min<std::uint64_t>(recordSize - buffer.size(), size);
  buffer.insert(buffer.end(), data, data + taken);
  return buffer.size() == recordSize;
}

attribute_t Hold(NTFSFileObject& file, Attribute* attribute) {
  return attribute_t(attribute, attribute_eliminator_t{&file.Record()});
}

// The name the file is known by, for the warnings that name it: its
// first name other than a DOS one.
std::u16string NameForWarning(NTFSFileObject& file) {
  BaseFileRecordImpl& record = file.Record();
  std::u16string found;
  for (Attribute* attribute = record.Next(nullptr); attribute != nullptr;) {
    attribute_t held = Hold(file, attribute);
    const resizer::NTFSAttrHeader* header = attribute->Header();
    if (header->attrType.Get() == resizer::kAttrFileName && header->nonResident == 0 &&
        resizer::ResidentLength(*header) >= resizer::kFileNameHeaderSize) {
      const auto& name = *reinterpret_cast<const resizer::NTFSFileName*>(resizer::ResidentValue(*header));
      if (resizer::kFileNameHeaderSize + 2u * name.nameLength <= resizer::ResidentLength(*header) &&
          (found.empty() || name.nameSpace != resizer::kNamespaceDos))
        found = NameOf(name);
    }
    attribute = record.Next(attribute);
  }
  if (found.empty()) found = u"#" + [&] {
    std::u16string digits;
    for (std::uint64_t n = record.RecordNumber(); digits.empty() || n != 0; n /= 10)
      digits.insert(digits.begin(), static_cast<char16_t>(u'0' + n % 10));
    return digits;
  }();
  return found;
}

} }  // namespace ntfs_restore_cpp

RestoreSubObject::~RestoreSubObject() = default;
RestoreObject::~RestoreObject() = default;
RestoreWinStream::~RestoreWinStream() = default;
RestoreWinStreams::~RestoreWinStreams() {
  try {
    m_shaper->EndOpen();
  } catch (...) {
    // Nobody is left to tell; a caller that wants to hear calls Finish.
  }
}

void RestoreWinStreams::Finish() { m_shaper->EndOpen(); }
RestorePlainStreams::~RestorePlainStreams() = default;

// --- the list ---

void RestoreObject::Write(unsigned int kind, const void* data, unsigned long size) {
  Process(kind, static_cast<const unsigned char*>(data), size);
}

std::uint64_t RestoreObject::Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) {
  if (m_list.empty()) return 0;
  const std::size_t start = m_current < m_list.size() ? m_current : 0;
  std::size_t at = start;
  std::uint64_t taken = 0;
  do {
    taken += m_list[at]->Process(kind, data + taken, size - taken);
    if (taken == size) {
      m_current = at;
      return size;
    }
    at = (at + 1) % m_list.size();
  } while (at != start);
  return taken;
}

void RestoreObject::Append(std::unique_ptr<RestoreSubObject> sub) { m_list.push_back(std::move(sub)); }

void RestoreObject::Finish() {
  for (const auto& sub : m_list) sub->Finish();
}

// --- the fixed-size kinds ---

std::uint64_t RestoreAttributes::Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) {
  if (kind != static_cast<std::uint32_t>(FileBackup::kChunkDosAttributes) || m_held == sizeof m_buffer) return 0;
  const std::uint64_t n = ntfs_restore_cpp::Collect(m_buffer, m_held, sizeof m_buffer, data, size);
  if (m_held == sizeof m_buffer) {
    m_marks->attributes = Common::LoadLE32(m_buffer);
    m_marks->known = true;
    File().SetDOSAttributes(m_marks->attributes);
  }
  return n;
}

std::uint64_t RestoreFileTimes::Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) {
  if (kind != static_cast<std::uint32_t>(FileBackup::kChunkTimes) || m_held == sizeof m_buffer) return 0;
  const std::uint64_t n = ntfs_restore_cpp::Collect(m_buffer, m_held, sizeof m_buffer, data, size);
  if (m_held == sizeof m_buffer && !m_skip) {
    // The backup wrote signed milliseconds: times before 1970 come back.
    const FileBackup::Times times = FileBackup::Times::DecodeFrom(m_buffer);
    const std::uint64_t written = resizer::NTFSTimeFromMilliseconds(times.modification);
    // The stream carries no access time: the last write stands for it.
    File().SetTime(written, resizer::NTFSTimeFromMilliseconds(times.creation), written);
  }
  return n;
}

// --- the Win32 backup stream ---

RestoreWinStreams::RestoreWinStreams(NTFSFileObject& file, unsigned int flags,
                                     std::shared_ptr<const RestoreMarks> marks)
    : FileObjectHolder(file), m_shaper(std::make_unique<RestoreDataShaper>(File(), std::move(marks), flags)) {
  m_handlers[ntfs_restore_cpp::kStreamIdData] = std::make_unique<RestorePlainData>(File(), m_header, flags, *m_shaper);
  m_handlers[ntfs_restore_cpp::kStreamIdAlternateData] = std::make_unique<RestorePlainData>(File(), m_header, flags, *m_shaper);
  m_handlers[ntfs_restore_cpp::kStreamIdSparseBlock] = std::make_unique<RestoreSparseData>(File(), m_header, flags, *m_shaper);
  if ((flags & kRestoreNoSecurity) == 0) m_handlers[ntfs_restore_cpp::kStreamIdSecurity] = std::make_unique<RestoreSecurity>(File(), m_header);
  m_handlers[ntfs_restore_cpp::kStreamIdReparse] = std::make_unique<RestoreReparse>(File(), m_header);
}

std::uint64_t RestoreWinStreams::Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) {
  if (kind != static_cast<std::uint32_t>(FileBackup::kChunkWin32Stream) || size == 0) return 0;
  std::uint64_t at = 0;
  for (;;) {
    if (m_headerHeld < sizeof m_headerBytes) {
      at += ntfs_restore_cpp::Collect(m_headerBytes, m_headerHeld, sizeof m_headerBytes, data + at, size - at);
      if (m_headerHeld < sizeof m_headerBytes) break;
    }
    if (!m_haveName) {
      m_header = FileBackup::Win32StreamHeader::DecodeFrom(m_headerBytes);
      // 255 units with ":" and ":$DATA" fit well within this.
      if (m_header.nameSize > kMaxRestoreNameBytes)
        File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "a stream name of %u bytes", static_cast<unsigned int>(m_header.nameSize));
      m_name.assign(m_header.nameSize, 0);
      m_nameHeld = 0;
      m_haveName = true;
    }
    if (m_nameHeld < m_header.nameSize) {
      at += ntfs_restore_cpp::Collect(m_name.data(), m_nameHeld, m_header.nameSize, data + at, size - at);
      if (m_nameHeld < m_header.nameSize) break;
    }
    // A record of no data completes at once; any other waits for bytes.
    if (at == size && m_passed < m_header.size) break;
    const auto found = m_handlers.find(m_header.id);
    RestoreWinStream* handler = found == m_handlers.end() ? nullptr : found->second.get();
    const std::uint64_t offer = std::min(size - at, m_header.size - m_passed);
    std::uint64_t took = offer;
    if (handler != nullptr) {
      std::u16string name(m_header.nameSize / 2, u'\0');
      for (std::size_t i = 0; i < name.size(); ++i) name[i] = static_cast<char16_t>(Common::LoadLE16(&m_name[2 * i]));
      took = handler->Process(name, m_passed, data + at, offer);
    }
    at += took;
    m_passed += took;
    if (took < offer && m_passed < m_header.size) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
    if (m_passed == m_header.size) {
      if (handler != nullptr) handler->Reset();
      m_headerHeld = 0;
      m_haveName = false;
      m_name.clear();
      m_passed = 0;
    }
    if (at == size) break;
  }
  return size;
}

std::u16string RestorePlainData::ExtractDataStreamName(const std::u16string& name) {
  if (name.empty()) return name;
  static const std::u16string kSuffix = u"$DATA";
  const std::size_t second = name.size() > 1 ? name.find(u':', 1) : std::u16string::npos;
  if (name[0] != u':' || second == std::u16string::npos || name.compare(second + 1, std::u16string::npos, kSuffix) != 0)
    File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "a data stream name of %zu units not of the form :name:$DATA", name.size());
  std::u16string out = name.substr(1, second - 1);
  if (out.size() > kMaxNameUnits) File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "a data stream name of %zu units", out.size());
  return out;
}

std::uint64_t RestorePlainData::WriteStream(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                                            std::uint64_t size, std::uint64_t extendTo) {
  const std::u16string stream = ExtractDataStreamName(name);
  // A plain copy can never be larger than the volume.
  const std::uint64_t volumeBytes = m_file.Ntfs().TotalSectors() * m_file.Ntfs().SectorSize();
  if (offset > volumeBytes || size > volumeBytes - offset || extendTo > volumeBytes)
    ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  BaseFileRecordImpl& record = m_file.Record();
  const char16_t* streamName = stream.empty() ? nullptr : stream.data();
  const auto nameLength = static_cast<std::uint32_t>(stream.size());
  attribute_t attribute = ntfs_restore_cpp::Hold(m_file, record.Find(resizer::kAttrData, streamName, nameLength));
  if (!attribute) attribute = ntfs_restore_cpp::Hold(m_file, record.Insert(resizer::kAttrData, streamName, nameLength, true));
  if (!attribute) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  const std::uint64_t count = size == 0 ? 0 : attribute->Write(offset, size, data);
  bool changed = count != 0;
  if (extendTo > attribute->Size()) {
    attribute->SetSize(extendTo, true);
    changed = true;
  }
  if (changed) record.Flush();
  if (changed && stream.empty()) {
    const std::uint64_t dataSize = attribute->Size();
    const std::uint64_t allocated = attribute->SizeOnDisk();
    const std::uint64_t now = NtfsNow();
    NTFSFileObject::std_info_t info;
    info.dataSize = &dataSize;
    info.allocatedSize = &allocated;
    if ((m_flags & kRestoreKeepTimes) != 0) {
      info.modification = &now;
      info.access = &now;
    }
    m_file.SetStdInfo(info, true);
    m_file.SetFileNameInfo(info, true);
  }
  return count;
}

std::uint64_t RestorePlainData::Process(const std::u16string& name, std::uint64_t offset, const unsigned char* data,
                                        std::uint64_t size) {
  const std::uint64_t n = std::min(m_header.size, size);
  const std::u16string stream = ExtractDataStreamName(name);
  if (offset == 0) {
    // The record's first bytes (or its only call, for one of no data).
    m_shaper.Begin(stream, (m_header.attributes & kStreamSparse) != 0);
    m_recordName = stream;
  }
  if (m_shaper.Shapes(stream)) {
    m_shaper.Write(offset, data, n);
    return n;
  }
  return WriteStream(name, offset, data, n, 0);
}

void RestorePlainData::Reset() {
  // A plain record holds the whole stream; a sparse one only announces
  // the blocks that follow.
  // One of no data announces blocks as well, whatever its mark says.
  if ((m_header.attributes & kStreamSparse) == 0 && m_header.size != 0 && m_shaper.Shapes(m_recordName))
    m_shaper.End(m_header.size);
  m_recordName.clear();
}

std::uint64_t RestoreSparseData::Process(const std::u16string& name, std::uint64_t, const unsigned char* data,
                                         std::uint64_t size) {
  const std::u16string stream = ExtractDataStreamName(name);
  if (!m_shaper.Begun(stream)) m_shaper.Begin(stream, true);
  std::uint64_t taken = 0;
  if (m_held < sizeof m_offsetBytes) {
    // A block shorter than its offset would take its offset from the next.
    if (m_header.size < sizeof m_offsetBytes)
      File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "a sparse block of %llu bytes, shorter than its offset", static_cast<unsigned long long>(m_header.size));
    taken = ntfs_restore_cpp::Collect(m_offsetBytes, m_held, sizeof m_offsetBytes, data, size);
    if (m_held < sizeof m_offsetBytes) return taken;
    m_position = Common::LoadLE64(m_offsetBytes);
    // The closing block carries no bytes: it gives the stream its length.
    if (m_header.size == sizeof m_offsetBytes) {
      if (m_shaper.Shapes(stream))
        m_shaper.End(m_position);
      else
        WriteStream(name, m_position, nullptr, 0, m_position);
      return taken;
    }
  }
  if (m_shaper.Shapes(stream)) {
    m_shaper.Write(m_position, data + taken, size - taken);
    m_position += size - taken;
    return size;
  }
  const std::uint64_t written = WriteStream(name, m_position, data + taken, size - taken, 0);
  m_position += written;
  return taken + written;
}

std::uint64_t RestoreSecurity::Process(const std::u16string&, std::uint64_t offset, const unsigned char* data,
                                       std::uint64_t size) {
  std::uint64_t taken = 0;
  if (m_applied) return size;
  if (ntfs_restore_cpp::CollectRecord(m_buffer, m_started, m_header.size, 0, kMaxRestoreSecurityBytes, offset, data, size, taken)) {
    if (!m_buffer.empty()) m_file.SetSecurityDescriptor(m_buffer.data(), static_cast<std::uint32_t>(m_buffer.size()));
    m_applied = true;
  }
  return taken;
}

std::uint64_t RestoreReparse::Process(const std::u16string&, std::uint64_t offset, const unsigned char* data,
                                      std::uint64_t size) {
  std::uint64_t taken = 0;
  if (m_applied) return size;
  if (ntfs_restore_cpp::CollectRecord(m_buffer, m_started, m_header.size, ntfs_restore_cpp::kReparseHeaderBytes, kMaxRestoreReparseBytes, offset, data,
                    size, taken)) {
    Apply();
    m_applied = true;
  }
  return taken;
}

void RestoreReparse::Apply() {
  ReparsePointStorage* storage = m_file.Ntfs().GetReparsePointStorage();
  if (storage == nullptr || !storage->Present()) return;
  BaseFileRecordImpl& record = m_file.Record();
  attribute_t reparse = ntfs_restore_cpp::Hold(m_file, record.Find(resizer::kAttrReparsePoint, nullptr, 0));
  if (!reparse) reparse = ntfs_restore_cpp::Hold(m_file, record.Insert(resizer::kAttrReparsePoint, nullptr, 0, true));
  if (!reparse) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  const auto size = static_cast<std::uint64_t>(m_buffer.size());
  if (reparse->Write(0, size, m_buffer.data()) != size) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kWriteError);
  if (reparse->Size() != size) reparse->SetSize(size, true);
  record.Flush();
  const std::uint32_t tag = Common::LoadLE32(m_buffer.data());
  storage->Register(tag, ReferenceValue(m_file.FileReference()));
  const std::uint32_t attributes = m_file.DOSAttributes() | resizer::kFileAttrReparsePoint;
  NTFSFileObject::std_info_t info;
  info.attributes = &attributes;
  m_file.SetStdInfo(info, false);
  info.reparseTag = &tag;
  m_file.SetFileNameInfo(info, false);
}

// --- kinds 3 and 4 ---

std::uint64_t RestoreEFSStreams::Process(std::uint32_t kind, const unsigned char*, std::uint64_t) {
  if (kind == static_cast<std::uint32_t>(FileBackup::kChunkRawEncrypted)) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDecryptError);
  return 0;
}

RestorePlainStreams::RestorePlainStreams(NTFSFileObject& file)
    : FileObjectHolder(file), m_data(ntfs_restore_cpp::Hold(File(), File().Record().Find(resizer::kAttrData, nullptr, 0))) {
  if (!m_data) File::ThrowCorruptedAt(COMMON_LOCATION, "MFT record", File().Record().RecordNumber(), File().Record().RecordByte(), "no unnamed $DATA");
}

std::uint64_t RestorePlainStreams::Process(std::uint32_t kind, const unsigned char* data, std::uint64_t size) {
  if (kind != static_cast<std::uint32_t>(FileBackup::kChunkData)) return 0;
  if (size == 0) return 0;
  if (m_data->Write(m_written, size, data) != size) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  m_written += size;
  File().Record().Flush();
  const std::uint64_t dataSize = m_data->Size();
  const std::uint64_t allocated = m_data->SizeOnDisk();
  NTFSFileObject::std_info_t info;
  info.dataSize = &dataSize;
  info.allocatedSize = &allocated;
  File().SetStdInfo(info, true);
  File().SetFileNameInfo(info, true);
  return size;
}

// --- compressed and sparse data ---

namespace ntfs_restore_cpp { namespace {

constexpr std::uint16_t kAttrCompressedLznt1 = 0x0001;
// 16 clusters per unit, as Windows and ntfs-3g write them.
constexpr unsigned char kUnitExponent = 4;
constexpr std::uint32_t kMaxCompressionCluster = 4096;
// A sparse-only stream is gathered this far before it is written.
constexpr std::uint64_t kSparseBatchBytes = 65536;

} }  // namespace ntfs_restore_cpp

RestoreDataShaper::RestoreDataShaper(NTFSFileObject& file, std::shared_ptr<const RestoreMarks> marks,
                                     unsigned int flags)
    : m_file(file), m_marks(std::move(marks)), m_flags(flags) {}

RestoreDataShaper::~RestoreDataShaper() = default;

void RestoreDataShaper::Warn() {
  if (m_warned) return;
  m_warned = true;
  m_file.Ntfs().NoteRestoredPlain(ntfs_restore_cpp::NameForWarning(m_file));
}

void RestoreDataShaper::EndOpen() {
  if (m_active) End(m_highest);
}

void RestoreDataShaper::Begin(const std::u16string& stream, bool sparse) {
  // A sparse stream need not close with a block of no data: the next
  // stream ends it.
  EndOpen();
  m_highest = 0;
  m_attribute.reset();
  m_value = nullptr;
  m_stream = stream;
  m_begun = true;
  m_active = false;
  m_pending = false;
  m_doneEnd = 0;
  const bool known = m_marks && m_marks->known;
  const bool wantCompressed = known && (m_marks->attributes & resizer::kFileAttrCompressed) != 0;
  // A file marked sparse is sparse even where it holds no hole; a
  // compressed one keeps its holes as units without that mark.
  const bool markedSparse = known && (m_marks->attributes & resizer::kFileAttrSparse) != 0;
  if (!wantCompressed && !sparse && !markedSparse) return;
  NTFSDriver& ntfs = m_file.Ntfs();
  const bool compress = wantCompressed && ntfs.ClusterSize() <= ntfs_restore_cpp::kMaxCompressionCluster;
  const bool wantHoles = markedSparse || (sparse && !compress);
  const bool holes = wantHoles && ntfs.Version() >= 0x0300;
  if (!compress && !holes) {
    Warn();
    return;
  }
  BaseFileRecordImpl& record = m_file.Record();
  const char16_t* name = stream.empty() ? nullptr : stream.data();
  const auto nameLength = static_cast<std::uint32_t>(stream.size());
  attribute_t attribute = ntfs_restore_cpp::Hold(m_file, record.Find(resizer::kAttrData, name, nameLength));
  if (!attribute) attribute = ntfs_restore_cpp::Hold(m_file, record.Insert(resizer::kAttrData, name, nameLength, true));
  if (!attribute) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  // Only an empty resident value takes the new form (a new file's, or one
  // a restore emptied); one that others still hold is written plain.
  auto* resident = dynamic_cast<ResAttribute*>(attribute.get());
  Attribute* shaped = nullptr;
  if (resident != nullptr && resident->Converted() == nullptr && resident->Size() == 0) {
    const auto flags =
        static_cast<std::uint16_t>((compress ? ntfs_restore_cpp::kAttrCompressedLznt1 : 0) | (holes ? resizer::kAttrFlagSparse : 0));
    shaped = resident->MakeShaped(flags, compress ? ntfs_restore_cpp::kUnitExponent : 0);
  }
  m_value = dynamic_cast<CompressedAttribute*>(shaped);
  if (m_value == nullptr) {
    Warn();
    return;
  }
  if (wantCompressed != compress || wantHoles != holes) Warn();
  m_compressed = compress;
  m_sparse = holes;
  m_attribute = std::move(attribute);
  const std::uint32_t cluster = ntfs.ClusterSize();
  m_unitBytes = compress ? (std::uint64_t{1} << ntfs_restore_cpp::kUnitExponent) * cluster
                         : std::max<std::uint64_t>(cluster, ntfs_restore_cpp::kSparseBatchBytes / cluster * cluster);
  try {
    m_unit.assign(static_cast<std::size_t>(m_unitBytes), 0);
    m_touched.assign(static_cast<std::size_t>(m_unitBytes / cluster), false);
  } catch (const std::bad_alloc&) {
    ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kOutOfMemory);
  }
  m_active = true;
}

void RestoreDataShaper::Write(std::uint64_t offset, const unsigned char* data, std::uint64_t size) {
  if (!m_active) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kInvalidUsage);
  if (size > ~0ull - offset)
    File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "%llu bytes at offset %llu past 2^64", static_cast<unsigned long long>(size), static_cast<unsigned long long>(offset));
  const std::uint32_t cluster = m_file.Ntfs().ClusterSize();
  while (size != 0) {
    const std::uint64_t unitStart = offset / m_unitBytes * m_unitBytes;
    if (m_pending && unitStart != m_unitStart) FlushUnit();
    if (!m_pending && unitStart < m_doneEnd) {
      // A block behind what was written: a sparse value takes it in
      // place, splitting its hole; packed units cannot be rewritten.
      if (m_compressed) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kUnsupported);
      const std::uint64_t n = std::min(size, unitStart + m_unitBytes - offset);
      if (m_value->Write(offset, n, data) != n) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
      m_highest = std::max(m_highest, offset + n);
      offset += n;
      data += n;
      size -= n;
      continue;
    }
    if (!m_pending) {
      std::fill(m_unit.begin(), m_unit.end(), 0);
      std::fill(m_touched.begin(), m_touched.end(), false);
      m_unitStart = unitStart;
      m_unitHigh = 0;
      m_pending = true;
    }
    const std::uint64_t within = offset - unitStart;
    const std::uint64_t n = std::min(size, m_unitBytes - within);
    m_highest = std::max(m_highest, offset + n);
    std::memcpy(m_unit.data() + within, data, static_cast<std::size_t>(n));
    for (std::uint64_t c = within / cluster; c <= (within + n - 1) / cluster; ++c) m_touched[c] = true;
    m_unitHigh = std::max(m_unitHigh, within + n);
    offset += n;
    data += n;
    size -= n;
  }
}

void RestoreDataShaper::FlushUnit() {
  if (!m_pending) return;
  m_pending = false;
  const std::uint32_t cluster = m_file.Ntfs().ClusterSize();
  const std::uint64_t unitVcn = m_unitStart / cluster;
  if (m_compressed) {
    m_value->AppendData(unitVcn, m_unit.data(), m_unitHigh, true);
  } else {
    // Only the clusters the stream wrote get clusters; the others stay
    // holes.
    const std::size_t count = m_touched.size();
    for (std::size_t c = 0; c < count;) {
      if (!m_touched[c]) {
        ++c;
        continue;
      }
      std::size_t e = c;
      while (e < count && m_touched[e]) ++e;
      const std::uint64_t from = static_cast<std::uint64_t>(c) * cluster;
      const std::uint64_t to = std::min<std::uint64_t>(static_cast<std::uint64_t>(e) * cluster, m_unitHigh);
      m_value->AppendData(unitVcn + c, m_unit.data() + from, to - from, true);
      c = e;
    }
  }
  m_doneEnd = m_unitStart + m_unitBytes;
}

void RestoreDataShaper::End(std::uint64_t size) {
  if (!m_active) return;
  // Once, whatever happens: a failure is not retried at destruction.
  m_active = false;
  if (size < m_highest)
    File::ThrowCorrupted(COMMON_LOCATION, "restore stream", File::kSingle, "a stream of %llu bytes with data up to %llu", static_cast<unsigned long long>(size), static_cast<unsigned long long>(m_highest));
  FlushUnit();
  m_value->FinishAppend(size, true);
  m_file.Record().Flush();
  std::uint32_t attributes = m_file.DOSAttributes();
  if (m_compressed) attributes |= resizer::kFileAttrCompressed;
  if (m_sparse) attributes |= resizer::kFileAttrSparse;
  const std::uint64_t dataSize = m_value->Size();
  const std::uint64_t allocated = m_value->SizeOnDisk();
  const std::uint64_t now = NtfsNow();
  NTFSFileObject::std_info_t info;
  info.attributes = &attributes;
  if ((m_flags & kRestoreKeepTimes) != 0) {
    info.modification = &now;
    info.access = &now;
  }
  m_file.SetStdInfo(info, false);
  if (m_stream.empty()) {
    info.dataSize = &dataSize;
    info.allocatedSize = &allocated;
  }
  m_file.SetFileNameInfo(info, false);
  m_attribute.reset();
  m_value = nullptr;
}

// --- the objects that answer Restore ---

std::unique_ptr<RestoreObject> NTFSFileObject::RestoreBase(unsigned int flags) {
  // The times come from the stream unless the caller keeps the new ones.
  if ((flags & kRestoreKeepTimes) == 0) m_timeStamping = false;
  auto object = std::make_unique<RestoreObject>();
  auto marks = std::make_shared<RestoreMarks>();
  object->Append(std::make_unique<RestoreAttributes>(*this, marks));
  object->Append(std::make_unique<RestoreFileTimes>(*this, flags));
  object->Append(std::make_unique<RestoreWinStreams>(*this, flags, marks));
  object->Append(std::make_unique<RestoreEFSStreams>());
  return object;
}

void NTFSFile::ResetEmptyData() {
  const resizer::NTFSAttrHeader* header = m_data->Header();
  if (header->nonResident == 0 || m_data->Size() != 0 || m_data->SizeOnDisk() != 0) return;
  if (reinterpret_cast<const resizer::NTFSNonresAttr*>(header)->lastVcn.Get() != ~0ull) return;
  BaseFileRecordImpl& record = *m_record;
  Attribute* held = m_data.release();
  if (Attribute* kept = record.Remove(held, true)) {
    m_data = attribute_t(kept, attribute_eliminator_t{&record});
    return;
  }
  m_data = attribute_t(record.Insert(resizer::kAttrData, nullptr, 0, true), attribute_eliminator_t{&record});
  if (!m_data) ntfs_restore_cpp::ThrowCode(COMMON_LOCATION, File::kDiskFull);
  record.Flush();
}

FileSystemDriver::RestoreObject* NTFSFile::Restore(unsigned int flags) {
  // The stream replaces the data: a longer old content must not outlive
  // it behind the restored bytes.
  if (InitializeData() != 0) Truncate(0);
  ResetEmptyData();
  std::unique_ptr<RestoreObject> object = RestoreBase(flags);
  object->Append(std::make_unique<RestorePlainStreams>(*this));
  return object.release();
}

FileSystemDriver::RestoreObject* NTFSDirectory::Restore(unsigned int flags) { return RestoreBase(flags).release(); }

}  // namespace ntfs
