#include "backup/multi_reader.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <new>

#include "backup/archive_lock.h"
#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "common/text_table.h"
#include "common/trace.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"

namespace backupmedia {

namespace multi_reader_cpp { namespace {

// The two ways a list's data size can miss where its data ends: the words
// of the damage, and what `OwnSizeMismatch` answers.
constexpr char kSizePastItsData[] = "a size past the end of its data";
constexpr char kSizeShortOfItsData[] = "a size short of its data";

const unsigned short kDot[] = {u'.', 0};

Common::WString NameText(const unsigned short* name) { return name != nullptr ? Common::WString(name) : Common::WString(); }

Common::Error MakeError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

unsigned int CodeOf(const file_object& object) { return object.PeekError().GetCode(); }

// Whether a volume of drive kind `type` lies on a medium the user changes
// (the Unix tree's floppy, removable and disc kinds), where the next volume
// of a chain may still be inserted. A folder of any other kind holds every
// volume it will ever hold.
bool RemovableMedium(unsigned int type) {
  return type == FILE_TYPE_FLOPPY_DRIVE || type == FILE_TYPE_REMOVABLE_DRIVE || type == FILE_TYPE_CDROM_DRIVE;
}

// Whether the last bytes of the volume `file`, whose header is `header`,
// are its trailer's copy of that header with only the magic at its very
// end wrong: a trailer damaged in place, not a volume cut short.
bool TrailerMarkDamaged(ri_file* file, const TapeBackupVolumeHeader& header) {
  const long long size = file->SeekEnd(0);
  if (file->IsErrorPending() || size < static_cast<long long>(kVolumeHeaderSize) * 2) {
    file->ClearError();
    return false;
  }
  unsigned char raw[kVolumeHeaderSize] = {};
  unsigned long got = 0;
  file->Seek(size - static_cast<long long>(sizeof raw));
  if (!file->IsErrorPending()) file->Read(raw, sizeof raw, got);
  file->ClearError();
  if (got != sizeof raw) return false;
  std::reverse(raw, raw + sizeof raw);
  TapeBackupVolumeHeader copy{};
  DecodeVolumeHeader(raw, copy);
  return copy.archiveId == header.archiveId && copy.volumeId == header.volumeId &&
         copy.volumeNumber == header.volumeNumber;
}

// Whether the data of the volume in `file`, under a footer of `links`
// links, ends where `dataSize` says: the writer pads a volume's data to its
// footer with zeros, and no archive's stream ends in a zero byte.
bool DataEndsAt(ri_file& file, const TapeBackupVolumeHeader& header, unsigned long long dataSize, std::size_t links) {
  const long long size = file.Size();
  file.ClearError();
  const unsigned long long footer = static_cast<unsigned long long>(kVolumeLinkSize) * links + header.headerSize;
  if (size <= 0 || static_cast<unsigned long long>(size) < footer + header.dataOffset) return false;
  const unsigned long long listAt = static_cast<unsigned long long>(size) - footer;
  if (dataSize > listAt - header.dataOffset) return false;
  const unsigned long long end = header.dataOffset + dataSize;
  if (end == 0 || listAt - end > 0x100000u) return false;
  std::vector<unsigned char> bytes(static_cast<std::size_t>(listAt - end + 1));
  file.Seek(static_cast<long long>(end - 1));
  unsigned long got = 0;
  if (!file.IsErrorPending()) file.Read(bytes.data(), static_cast<unsigned long>(bytes.size()), got);
  file.ClearError();
  if (got != bytes.size() || bytes[0] == 0) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i)
    if (bytes[i] != 0) return false;
  return true;
}

// Where the trailer of the volume `file` ends when bytes follow it (a
// volume written to after it was closed, not one cut short): the byte past
// the trailer's copy of `header`, the last 32 bytes a whole volume ends
// with. Only the volume's last kTrailerSearch bytes are searched, and only
// to name the damage; -1 when no copy lies there.
constexpr long long kTrailerSearch = 64ll << 20;

long long TrailerEndBefore(ri_file* file, const TapeBackupVolumeHeader& header, long long size) {
  if (header.magic != kVolumeMagic || header.headerSize != kVolumeHeaderSize ||
      size < static_cast<long long>(kVolumeHeaderSize) * 2)
    return -1;
  unsigned char mark[kVolumeHeaderSize];
  EncodeVolumeHeader(header, mark);
  std::reverse(mark, mark + sizeof mark);
  constexpr long long kBlock = 1 << 20;
  std::vector<unsigned char> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(kBlock + sizeof mark));
  } catch (const std::bad_alloc&) {
    return -1;
  }
  // Blocks from the end backwards, each reaching a mark's length less one
  // into the block after it, so that no copy is split between two. A copy
  // ending at the very end would be a whole trailer, not this case.
  const long long floor = std::max(static_cast<long long>(kVolumeHeaderSize), size - kTrailerSearch);
  for (long long end = size - 1; end > floor;) {
    const long long begin = std::max(floor, end - kBlock);
    const long long length = std::min(end + static_cast<long long>(sizeof mark) - 1, size - 1) - begin;
    unsigned long got = 0;
    file->Seek(begin);
    if (!file->IsErrorPending()) file->Read(bytes.data(), static_cast<unsigned long>(length), got);
    file->ClearError();
    if (got != static_cast<unsigned long>(length)) return -1;
    const auto last = bytes.begin() + length;
    const auto found = std::find_end(bytes.begin(), last, mark, mark + sizeof mark);
    if (found != last) return begin + (found - bytes.begin()) + static_cast<long long>(sizeof mark);
    end = begin;
  }
  return -1;
}

} }  // namespace multi_reader_cpp

Common::Error VolumeDamage(unsigned long long location, unsigned int volumeNumber, unsigned long long offset,
                           std::string_view reason) {
  std::basic_string<unsigned short> text;
  try {
    text = volumeNumber != 0 ? Common::FillDamageText(File::ErrorText(File::kCorrupted), "volume", volumeNumber, reason)
                             : Common::FillDamageText(File::ErrorText(File::kCorrupted), "last volume",
                                                      Common::kNoDamageNumber, reason);
  } catch (...) {
    return Common::OutOfMemoryError();
  }
  return Common::MakeDamageError(location, File::kCorrupted, std::basic_string_view<unsigned short>(text), {},
                                 kVolumeDamageVolumeField, volumeNumber, offset, reason);
}

// Damage of the header of the volume file `name`, whose number the header
// that is damaged cannot be trusted to give.
static Common::Error VolumeHeaderFaultAt(unsigned long long location, const Common::WString& name, unsigned long long at,
                                         std::string_view reason) {
  std::basic_string<unsigned short> text;
  try {
    text = Common::FillDamageText(File::ErrorText(File::kCorrupted), "volume " + Common::WStringToUtf8(name),
                                  Common::kNoDamageNumber, reason);
  } catch (...) {
    return Common::OutOfMemoryError();
  }
  return Common::MakeDamageError(location, File::kCorrupted, std::basic_string_view<unsigned short>(text), {},
                                 kVolumeDamageVolumeField, Common::kNoDamageNumber, at, reason);
}

namespace multi_reader_cpp { namespace {

// A damage error over one volume, by its name and number, in `textId`'s
// words.
Common::Error NamedVolumeDamage(unsigned long long location, const unsigned short* textId, const Common::WString& name,
                                unsigned int volumeNumber) {
  Common::ErrorFieldValue fields[2];
  fields[0].name = kLastVolumeNameField;
  fields[0].type = Common::ErrorFieldType::Wide;
  fields[0].wide = std::basic_string_view<unsigned short>(name.data(), name.size());
  fields[1].name = kVolumeDamageVolumeField;
  fields[1].number = volumeNumber;
  const Common::WString text = WithArgument(textId, name);
  return Common::MakeFieldError(location, File::kCorrupted,
                                std::basic_string_view<unsigned short>(text.data(), text.size()),
                                "name,volume,$module", fields, 2);
}

} }  // namespace multi_reader_cpp

Common::Error LastVolumeDamaged(unsigned long long location, const Common::WString& name, unsigned int volumeNumber) {
  return multi_reader_cpp::NamedVolumeDamage(location, TEXT_FILE_LAST_VOLUME_DAMAGED, name, volumeNumber);
}

Common::Error VolumeHeaderDamaged(unsigned long long location, const Common::WString& name) {
  Common::ErrorFieldValue field;
  field.name = kLastVolumeNameField;
  field.type = Common::ErrorFieldType::Wide;
  field.wide = std::basic_string_view<unsigned short>(name.data(), name.size());
  const Common::WString text = WithArgument(TEXT_FILE_VOLUME_HEADER_DAMAGED, name);
  return Common::MakeFieldError(location, File::kCorrupted,
                                std::basic_string_view<unsigned short>(text.data(), text.size()), "name,$module",
                                &field, 1);
}

Common::Error VolumeForeign(unsigned long long location, const Common::WString& name, unsigned int volumeNumber) {
  return multi_reader_cpp::NamedVolumeDamage(location, TEXT_FILE_VOLUME_FOREIGN, name, volumeNumber);
}

Common::Error VolumesForeign(unsigned long long location, const Common::WString& first, const Common::WString& last,
                             const Common::WString& named, unsigned int firstNumber) {
  const Common::WString values[] = {first, last, named};
  // One pass over the words: a name that holds "{1}" stays as it is.
  const Common::WString words(TEXT_FILE_VOLUMES_FOREIGN);
  Common::WString text;
  for (std::size_t at = 0; at < words.size(); ++at) {
    const std::size_t i = at + 2 < words.size() && words[at] == '{' && words[at + 2] == '}' ? words[at + 1] - '0' : 9;
    if (i < std::size(values)) {
      text += values[i];
      at += 2;
    } else {
      text += words[at];
    }
  }
  Common::ErrorFieldValue fields[2];
  fields[0].name = kLastVolumeNameField;
  fields[0].type = Common::ErrorFieldType::Wide;
  fields[0].wide = std::basic_string_view<unsigned short>(first.data(), first.size());
  fields[1].name = kVolumeDamageVolumeField;
  fields[1].number = firstNumber;
  return Common::MakeFieldError(location, File::kCorrupted,
                                std::basic_string_view<unsigned short>(text.data(), text.size()),
                                "name,volume,$module", fields, 2);
}

Common::Error VolumeCut(unsigned long long location, const Common::WString& name, unsigned int volumeNumber,
                        unsigned long long size) {
  std::string reason;
  try {
    reason = "the archive is cut: " + Common::WStringToUtf8(name) + " ends at byte " + std::to_string(size) +
             " without the trailer that closes the archive";
  } catch (...) {
    return Common::OutOfMemoryError();
  }
  return VolumeDamage(location, volumeNumber, size, reason);
}

Common::Error VolumeTrailerNotAtEnd(unsigned long long location, const Common::WString& name, unsigned int volumeNumber,
                                    unsigned long long trailerEnd, unsigned long long size) {
  std::string reason;
  try {
    reason = Common::WStringToUtf8(name) + " has " + std::to_string(size - trailerEnd) +
             " bytes after the trailer that closes the archive at byte " + std::to_string(trailerEnd) +
             ": the volume was written to after it was closed";
  } catch (...) {
    return Common::OutOfMemoryError();
  }
  return VolumeDamage(location, volumeNumber, trailerEnd, reason);
}

Common::Error VolumeMissing(unsigned long long location, const Common::WString& name, unsigned int volumeNumber) {
  Common::Error error = multi_reader_cpp::NamedVolumeDamage(location, TEXT_FILE_VOLUME_MISSING, name, volumeNumber);
  error.AddSuberror(multi_reader_cpp::MakeError(location, File::kNotFound));
  return error;
}

// ---------------------------------------------------------------------------

ReaderFileSpace::ReaderFileSpace(ri_dir* root) : m_root(root) {}

ReaderFileSpace::~ReaderFileSpace() {
  m_current.reset();
  m_root.reset();
}

void ReaderFileSpace::OpenDirOfFile(const unsigned short*& name) {
  if (!m_root) {
    SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kNotFound));
    return;
  }
  std::unique_ptr<ri_dir> dir(m_root->OpenDirOfFile(name));
  SetError(m_root->GetError());
  if (!dir) return;
  if (m_current && m_current->CompareDir(dir.get()) == DIR_COMPARE_SAME) {
    m_current->ClearError();
    return;
  }
  m_current = std::move(dir);
  m_driveType = m_current->DriveType();
  m_current->ClearError();
}

ReaderFileSpace* CreateReaderFileSpace(ri_dir* dir, const unsigned short*& name,
                                       Common::Error& error) {
  error = Common::Error();
  if (!dir) {
    error = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  std::unique_ptr<ri_dir> root(dir->OpenDir(multi_reader_cpp::kDot));
  if (!root) {
    error = dir->GetError();
    if (error.IsSuccess()) error = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOpenError);
    return nullptr;
  }
  dir->ClearError();
  std::unique_ptr<ReaderFileSpace> space(new (std::nothrow) ReaderFileSpace(root.get()));
  if (!space) {
    error = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  (void)root.release();  // the space owns it now
  const unsigned short* dot = multi_reader_cpp::kDot;
  space->OpenDirOfFile(dot);
  if (!space->IsErrorPending()) space->OpenDirOfFile(name);
  if (space->IsErrorPending()) {
    error = space->GetError();
    return nullptr;
  }
  return space.release();
}

// ---------------------------------------------------------------------------

MultiFileArchiveReader::MultiFileArchiveReader(ReaderFileSpace* space,
                                               const unsigned short* baseName,
                                               ArchiveCallback* callback)
    : ArchiveNameGenerator(baseName), m_space(space), m_callback(callback) {}

MultiFileArchiveReader::~MultiFileArchiveReader() {
  CloseVolumes();
  m_space.reset();
  m_callback.reset();
}

std::unique_ptr<ri_file> MultiFileArchiveReader::OpenVolumeFile(const unsigned short* name) {
  ri_dir* dir = m_space ? m_space->Current() : nullptr;
  if (!dir || !name) {
    SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kNotFound));
    return nullptr;
  }
  std::unique_ptr<ri_file> file(dir->OpenI(name, false));
  if (!file) {
    Common::Error e = dir->GetError();
    if (e.IsSuccess()) e = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOpenError);
    SetError(e);
    return nullptr;
  }
  dir->ClearError();
  ClearError();
  return file;
}

bool MultiFileArchiveReader::EnterVolume(unsigned int index, const TapeBackupVolumeHeader& header,
                                         std::unique_ptr<ri_file> file, const unsigned short* name) {
  try {
    VolumeData& data = m_volumes[index];
    data.header = header;
    data.name = multi_reader_cpp::NameText(name);
    data.file = std::move(file);
    const unsigned int type = m_space->CurrentDriveType();
    data.removable = type != FILE_TYPE_LOCAL_DRIVE && type != FILE_TYPE_PROXY_DRIVE;
    data.driveType = type;
  } catch (const std::bad_alloc&) {
    SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
    return false;
  }
  return true;
}

bool MultiFileArchiveReader::OpenInitialVolume(const unsigned short* name,
                                               TapeBackupVolumeHeader& header) {
  std::unique_ptr<ri_file> file = OpenVolumeFile(name);
  if (!file) return false;
  if (Common::Error e = ReadVolumeHeader(file.get(), header); e.Failed()) {
    // A header that does not decode is damage of that volume, named; so is
    // one that the volume's magic begins and its end cuts short.
    std::string reason;
    const long long at = VolumeHeaderFault(file.get(), reason);
    if (e.GetCode() == File::kCorrupted || e.GetCode() == File::kUnsupported || (e.GetCode() == File::kEof && at >= 0)) {
      const Common::WString volume(name != nullptr ? name : multi_reader_cpp::kDot);
      Common::Error damaged = VolumeHeaderDamaged(COMMON_LOCATION, volume);
      if (at >= 0) {
        damaged.AddSuberror(VolumeHeaderFaultAt(COMMON_LOCATION, volume, static_cast<unsigned long long>(at), reason));
      } else {
        damaged.AddSuberror(e);
      }
      e = damaged;
    }
    SetError(e);
    return false;
  }
  m_archiveId = header.archiveId;
  return EnterVolume(header.volumeNumber - 1, header, std::move(file), name);
}

void MultiFileArchiveReader::InitArchive(bool findLast) {
  if (IsErrorPending()) return;
  TapeBackupVolumeHeader header{};
  Common::WString initialName = multi_reader_cpp::NameText(GetName(0));
  if (!OpenInitialVolume(GetName(0), header)) {
    if (multi_reader_cpp::CodeOf(*this) != File::kNotFound) return;
    const Common::Error notFound = GetError();
    TapeBackupVolumeHeader first{};
    if (OpenInitialVolume(GetName(1), first) && first.volumeNumber == 1) {
      header = first;
      initialName = multi_reader_cpp::NameText(GetName(1));
    } else {
      if (!IsErrorPending()) CloseVolume(first.volumeNumber - 1);
      SetError(notFound);
      return;
    }
  }

  const unsigned int index = header.volumeNumber - 1;
  m_generation1 = header.magic == kVolumeMagicGen1;
  bool theirFirst = false;
  if (const unsigned int last =
          !m_generation1 && index == 0 && m_space ? ForeignVolumesBeside(m_space->Current(), theirFirst) : 0;
      last != 0) {
    // Reading on would hand out the other archive's points as this one's.
    // Where that archive is whole beside, its volumes are the strangers to
    // the one the user named; else the first volume took its first one's
    // name.
    if (theirFirst) {
      SetError(VolumesForeign(COMMON_LOCATION, multi_reader_cpp::NameText(GetName(1)),
                              multi_reader_cpp::NameText(GetName(last)), initialName, 1));
    } else {
      SetError(VolumeForeign(COMMON_LOCATION, initialName, 1));
    }
    CloseVolumes();
    return;
  }
  std::vector<BackupVolumeLink> links;
  if (m_generation1) {
    if (!InitGeneration1(index, links)) return;
  } else {
    if (index != 0) StripOutIndex(index + 1, m_space->Current());
    if (findLast)
      FindLastVolume(links);
    else
      OpenAndCheckLastVolume(index, &links);
    if (!links.empty()) ClearError();
    if (findLast && !links.empty()) CheckTail(m_lastWhole);
  }
  if (IsErrorPending()) return;
  CalculateVolumesPositions(links);
  // A newest volume whose list disagrees with the volumes leaves the points
  // the volumes before it end, for a reader that takes them.
  if (IsErrorPending() && !m_generation1 && links.size() >= 2 && m_lastWhole + 1 == links.size()) {
    const Common::Error why = GetError();
    if (!FallBackBefore(m_lastWhole, why)) SetError(why);
  }
  if (IsErrorPending()) return;
  for (auto it = m_volumes.begin(); it != m_volumes.end();) {
    if (it->first >= m_volumeCount)
      it = m_volumes.erase(it);
    else
      ++it;
  }
}

bool MultiFileArchiveReader::InitGeneration1(unsigned int index,
                                             std::vector<BackupVolumeLink>& links) {
  const VolumeData& initial = m_volumes.at(index);
  Common::Error e = CheckLastVolume(initial.file.get(), m_archiveId, initial.header.volumeId,
                                    index + 1, links);
  if (e.Failed()) {
    if (!StripOutIndex(index + 1, m_space->Current())) {
      SetError(e);
      return false;
    }
    ClearError();
    std::unique_ptr<ri_file> file = OpenVolumeFile(GetName(0));
    if (!file) {
      if (multi_reader_cpp::CodeOf(*this) == File::kNotFound) {
        Common::Error notLast = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kNotLastVolume);
        notLast.AddSuberror(GetError());
        SetError(notLast);
      }
      return false;
    }
    TapeBackupVolumeHeader last{};
    if (Common::Error he = ReadVolumeHeader(file.get(), last); he.Failed()) {
      SetError(he);
      return false;
    }
    if (last.magic != kVolumeMagicGen1 || last.archiveId != m_archiveId ||
        last.volumeNumber <= index + 1) {
      // The unnumbered volume's header names another archive or a volume
      // before the one that sent us to it.
      SetError(VolumeDamage(COMMON_LOCATION, 0, 0, "its header names another archive or a volume before the one that led to it"));
      return false;
    }
    ri_file* const lastFile = file.get();
    if (!EnterVolume(last.volumeNumber - 1, last, std::move(file), GetName(0))) return false;
    e = CheckLastVolume(lastFile, m_archiveId, last.volumeId, last.volumeNumber, links);
    if (e.Failed()) {
      SetError(e);
      return false;
    }
  }
  if (ri_dir* dir = m_space->Current()) {
    std::unique_ptr<i_dir::iterator> entry(dir->GetIterator(GetName(0)));
    if (entry && !entry->IsErrorPending())
      m_archiveTime = static_cast<unsigned long long>(entry->ModificationTime());
    dir->ClearError();
  }
  ClearError();
  return true;
}

void MultiFileArchiveReader::OpenAndCheckLastVolume(unsigned int index,
                                                    std::vector<BackupVolumeLink>* links) {
  ClearError();
  OpenVolume(index);
  if (IsErrorPending() && index == 1 && StripOutIndex(1, m_space->Current())) {
    ClearError();
    OpenVolume(1);
  }
  if (IsErrorPending()) return;
  const VolumeData& volume = m_volumes.at(index);
  std::vector<BackupVolumeLink> local;
  Common::Error e = CheckLastVolume(volume.file.get(), m_archiveId, volume.header.volumeId,
                                    volume.header.volumeNumber, local);
  SetError(e);
  if (e.IsSuccess() && links) {
    if (local.empty())
      SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
    else
      *links = std::move(local);
  }
}

void MultiFileArchiveReader::FindLastVolume(std::vector<BackupVolumeLink>& links) {
  links.clear();
  if (m_volumes.empty()) return;
  const unsigned int initial = m_volumes.rbegin()->first;
  unsigned int k = initial;
  Common::Error previous;  // outcome of the attempt before the current one
  Common::Error current;
  // What the search reports when it went past a damaged volume and no later
  // one carries the footer either.
  Common::Error skipped;
  unsigned int skippedAt = initial;  // the volume that gave `skipped`
  unsigned int last = initial;  // the volume whose footer `links` holds
  for (;;) {
    std::vector<BackupVolumeLink> local;
    OpenAndCheckLastVolume(k, &local);
    previous = current;
    current = PeekError();
    const unsigned int code = current.GetCode();
    if (code == 0) {
      links = std::move(local);
      last = k;
    }
    // A volume's data may end in bytes that read as a footer of another
    // archive (an archive of archives): such a volume is no last volume when
    // a later one carries the footer, so the search goes on past it.
    if (code == File::kCorrupted && skipped.IsSuccess()) {
      skipped = previous.GetCode() == File::kNotLastVolume ? previous : current;
      skippedAt = previous.GetCode() == File::kNotLastVolume ? k - 1 : k;
    }
    if (code == 0 || code == File::kNotLastVolume || code == File::kCorrupted) {
      if (k == 0xFFFFFFFEu) break;
      ++k;
      continue;
    }
    if (code == File::kCanceled) return;
    break;
  }
  if (previous.GetCode() == File::kNotLastVolume) SetError(previous);
  if (links.empty() && skipped.Failed()) SetError(NamedFooterDamage(skippedAt, skipped));
  if (!links.empty()) {
    ClearError();
    m_lastWhole = last;
    return;
  }
  for (unsigned int j = initial; j-- > 0;) {
    std::vector<BackupVolumeLink> local;
    OpenAndCheckLastVolume(j, &local);
    if (!IsErrorPending()) {
      links = std::move(local);
      ClearError();
      m_lastWhole = j;
      return;
    }
    if (multi_reader_cpp::CodeOf(*this) != File::kNotLastVolume) return;
  }
  if (k > initial) NameCut(k);
}

Common::Error MultiFileArchiveReader::NamedFooterDamage(unsigned int index, const Common::Error& error) {
  // A footer that ends the volume but does not decode: named by its byte,
  // as a damaged header is, with the plain finding as the cause.
  const auto held = m_volumes.find(index);
  if (error.GetCode() != File::kCorrupted || error.GetSuberror().Failed() || held == m_volumes.end() ||
      !held->second.file)
    return error;
  std::string reason;
  const long long at = VolumeFooterFault(held->second.file.get(), m_archiveId, held->second.header.volumeId,
                                         held->second.header.volumeNumber, reason);
  held->second.file->ClearError();
  if (at < 0) return error;
  Common::Error named = VolumeDamage(COMMON_LOCATION, index + 1, static_cast<unsigned long long>(at), reason);
  named.AddSuberror(error);
  return named;
}

void MultiFileArchiveReader::NameCut(unsigned int k) {
  // The search ran out of volumes after volume `k`, one without the
  // trailer: on a file system no later volume will come, so the archive is
  // cut there. On removable media the next one may yet be inserted.
  if (multi_reader_cpp::CodeOf(*this) != File::kNotLastVolume || k == 0) return;
  const auto ended = m_volumes.find(k - 1);
  if (ended == m_volumes.end() || multi_reader_cpp::RemovableMedium(ended->second.driveType) || !ended->second.file)
    return;
  VolumeData& volume = ended->second;
  std::string reason;
  const long long at = multi_reader_cpp::TrailerMarkDamaged(volume.file.get(), volume.header)
                           ? VolumeFooterFault(volume.file.get(), m_archiveId, volume.header.volumeId, k, reason)
                           : -1;
  const long long size = volume.file->SeekEnd(0);
  volume.file->ClearError();
  const long long closed =
      at < 0 && size >= 0 ? multi_reader_cpp::TrailerEndBefore(volume.file.get(), volume.header, size) : -1;
  if (at >= 0) {
    ClearError();
    SetError(VolumeDamage(COMMON_LOCATION, k, static_cast<unsigned long long>(at), reason));
  } else if (closed >= 0) {
    ClearError();
    SetError(VolumeTrailerNotAtEnd(COMMON_LOCATION, volume.name, k, static_cast<unsigned long long>(closed),
                                   static_cast<unsigned long long>(size)));
  } else if (size >= 0) {
    ClearError();
    SetError(VolumeCut(COMMON_LOCATION, volume.name, k, static_cast<unsigned long long>(size)));
  }
}

void MultiFileArchiveReader::CheckTail(unsigned int last) {
  // The highest volume with a valid footer ends the archive only when no
  // volume follows it. One that follows and is cut, emptied, damaged or
  // another archive's volume of that number was the newest point's: the
  // archive is not whole, and reading it at an earlier point in silence
  // would hand out other data than asked for.
  ri_dir* dir = m_space ? m_space->Current() : nullptr;
  if (dir == nullptr || last >= 0xFFFFFFFEu) return;
  const unsigned int number = last + 2;
  const Common::WString base(GetName(0));
  const Common::WString name(GetName(number));
  std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
  dir->ClearError();
  if (!file) {
    if (VolumeWentMissing(dir, number)) TailBroken(VolumeMissing(COMMON_LOCATION, name, number));
    return;
  }
  TapeBackupVolumeHeader header{};
  const Common::Error read = ReadVolumeHeader(file.get(), header);
  // Another archive's first volume under the next name is another archive.
  if (read.IsSuccess() && header.volumeNumber == 1 && header.archiveId != m_archiveId) return;
  // An append under way, or one that was killed, owns the volumes past the
  // ones that were whole when it began: the archive is what it was before.
  if (const unsigned int whole = PendingAppendVolumes(dir, base.c_str()); whole != 0 && number > whole) return;
  Common::Error damaged = LastVolumeDamaged(COMMON_LOCATION, name, number);
  Common::Error cause =
      read.Failed() ? read : VolumeDamage(COMMON_LOCATION, number, 0, "its header does not follow the volumes before it");
  if (read.IsSuccess() && header.volumeNumber == number && header.archiveId != m_archiveId) {
    // Two volumes that disagree on their archive, with nothing beside them
    // (a lock file, more volumes) to say which is the stranger: both are
    // named, and only what the first one holds is read.
    const Common::WString before = m_volumes.count(0) != 0 ? m_volumes.at(0).name : Common::WString(GetName(0));
    const Common::WString after(GetName(number + 1));
    std::unique_ptr<i_file> next(dir->OpenI(after.c_str(), true));
    dir->ClearError();
    TapeBackupVolumeHeader nextHeader{};
    const bool outvoted = PublishedVolumes(dir, base.c_str(), m_archiveId) != 0 ||
                          (next && ReadVolumeHeader(next.get(), nextHeader).IsSuccess() &&
                           nextHeader.archiveId == m_archiveId && nextHeader.volumeNumber == number + 1);
    cause = VolumeDamage(COMMON_LOCATION, number, 8,
                         outvoted ? "its header's archive id at byte 8 is not that of the archive: it belongs to "
                                    "another archive"
                                  : "its header's archive id at byte 8 is not that of " + Common::WStringToUtf8(before) +
                                        ": one of the two belongs to another archive");
  }
  if (read.GetCode() == File::kEof) {
    // It ends before its header does: cut (or emptied) where it ends.
    file.reset();
    std::unique_ptr<ri_file> again(dir->OpenI(name.c_str(), false));
    dir->ClearError();
    const long long size = again ? again->SeekEnd(0) : -1;
    if (again) again->ClearError();
    if (size >= 0) cause = VolumeCut(COMMON_LOCATION, name, number, static_cast<unsigned long long>(size));
  } else if (read.GetCode() == File::kCorrupted || read.GetCode() == File::kUnsupported ||
             (read.IsSuccess() && header.archiveId == m_archiveId && header.volumeNumber == number)) {
    // Named by the header's byte that is wrong, or, under a sound header
    // of the volume that follows, by its footer's.
    file.reset();
    std::unique_ptr<ri_file> again(dir->OpenI(name.c_str(), false));
    dir->ClearError();
    std::string reason;
    const long long at = !again          ? -1
                         : read.Failed() ? VolumeHeaderFault(again.get(), reason)
                                         : VolumeFooterFault(again.get(), m_archiveId, header.volumeId, number, reason);
    std::vector<BackupVolumeLink> ignored;
    const long long size = again ? again->SeekEnd(0) : -1;
    if (again) again->ClearError();
    if (size >= 0 && read.IsSuccess() &&
        CheckLastVolume(again.get(), m_archiveId, header.volumeId, number, ignored).GetCode() == File::kNotLastVolume &&
        !multi_reader_cpp::TrailerMarkDamaged(again.get(), header)) {
      // No trailer at its end at all: the volume was cut, not damaged, or
      // written to after its trailer.
      const long long closed = multi_reader_cpp::TrailerEndBefore(again.get(), header, size);
      cause = closed >= 0
                  ? VolumeTrailerNotAtEnd(COMMON_LOCATION, name, number, static_cast<unsigned long long>(closed),
                                          static_cast<unsigned long long>(size))
                  : VolumeCut(COMMON_LOCATION, name, number, static_cast<unsigned long long>(size));
    } else if (at >= 0) {
      cause = VolumeDamage(COMMON_LOCATION, number, static_cast<unsigned long long>(at), reason);
      if (read.Failed()) cause.AddSuberror(read);
    } else if (read.IsSuccess()) {
      cause = VolumeDamage(COMMON_LOCATION, number, 0, "it carries no footer that ends the archive");
    }
  }
  damaged.AddSuberror(cause);
  TailBroken(damaged);
}

unsigned int MultiFileArchiveReader::ForeignVolumesBeside(ri_dir* dir, bool& theirFirst) {
  theirFirst = false;
  if (dir == nullptr) return 0;
  const auto headerOf = [this, dir](unsigned int number, TapeBackupVolumeHeader& header) {
    const Common::WString name = multi_reader_cpp::NameText(GetName(number));
    if (name.empty()) return false;
    std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
    dir->ClearError();
    return file && ReadVolumeHeader(file.get(), header).IsSuccess() && header.volumeNumber == number;
  };
  TapeBackupVolumeHeader second{};
  if (!headerOf(2, second) || second.archiveId == m_archiveId) return 0;
  const Common::WString base = multi_reader_cpp::NameText(GetName(0));
  if (PublishedVolumes(dir, base.c_str(), m_archiveId) != 0) return 0;
  // The lock file names the later volumes' archive: they are another
  // archive's whatever follows them.
  const bool published = PublishedVolumes(dir, base.c_str(), second.archiveId) != 0;
  // One later volume alone may as well be the stranger; the chain of the
  // others outvotes the first.
  unsigned int last = 2;
  for (unsigned int number = 3; number < 0xFFFFFFFEu; ++number) {
    TapeBackupVolumeHeader header{};
    if (!headerOf(number, header)) break;
    if (header.archiveId == m_archiveId && !published) return 0;
    if (header.archiveId != second.archiveId) break;
    last = number;
  }
  if (!published && last < 3) return 0;
  TapeBackupVolumeHeader first{};
  theirFirst = headerOf(1, first) && first.archiveId == second.archiveId;
  return last;
}

void MultiFileArchiveReader::TailBroken(const Common::Error& error) {
  if (m_acceptDamagedTail)
    m_tailDamage = error;
  else
    SetError(error);
}

bool MultiFileArchiveReader::VolumeWentMissing(ri_dir* dir, unsigned int number) {
  // The archive was published with more volumes than are here.
  const Common::WString base(GetName(0));
  if (PublishedVolumes(dir, base.c_str(), m_archiveId) >= number) return true;
  // A volume of this archive after the gap (the lock file may be gone, or
  // the archive copied without it).
  const Common::WString after(GetName(number + 1));
  std::unique_ptr<i_file> file(dir->OpenI(after.c_str(), true));
  dir->ClearError();
  if (!file) return false;
  TapeBackupVolumeHeader header{};
  return ReadVolumeHeader(file.get(), header).IsSuccess() && header.archiveId == m_archiveId &&
         header.volumeNumber == number + 1;
}

void MultiFileArchiveReader::CalculateVolumesPositions(const std::vector<BackupVolumeLink>& links) {
  if (links.empty()) {
    SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kCorrupted));
    return;
  }
  const std::size_t count = links.size();
  try {
    m_volumeStarts.assign(count + 1, 0);
    m_volumeIds.assign(count, 0);
  } catch (const std::bad_alloc&) {
    SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory));
    return;
  }
  // The list lies in the last volume's footer, one link per volume before
  // the header's reversed copy; unlike the headers it carries no checksum,
  // so a disagreement is named where the list holds it.
  const unsigned int last = static_cast<unsigned int>(count);
  long long listAt = -1;
  if (auto holder = m_volumes.find(last - 1); holder != m_volumes.end() && holder->second.file) {
    const long long size = holder->second.file->Size();
    holder->second.file->ClearError();
    const unsigned long long footer = static_cast<unsigned long long>(kVolumeLinkSize) * count + kVolumeHeaderSize;
    if (size > 0 && static_cast<unsigned long long>(size) >= footer) listAt = size - static_cast<long long>(footer);
  }
  const auto listDamage = [&](std::size_t i, const char* what) {
    const unsigned long long at = listAt >= 0 ? static_cast<unsigned long long>(listAt) + kVolumeLinkSize * i : 0;
    char reason[160];
    std::snprintf(reason, sizeof reason, "its list of the volumes, at byte %llu, gives volume %u %s", at,
                  static_cast<unsigned int>(i) + 1, what);
    SetError(VolumeDamage(COMMON_LOCATION, last, at, reason));
  };
  // The stream is addressed with signed 64-bit positions: the sizes must
  // add up below that.
  unsigned long long total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    auto open = m_volumes.find(static_cast<unsigned int>(i));
    if (open != m_volumes.end() && open->second.header.volumeId != links[i].volumeId) {
      // The header of an open volume disagrees with the footer's list.
      listDamage(i, "an id its header does not carry");
      return;
    }
    m_volumeIds[i] = links[i].volumeId;
    if (links[i].dataSize > 0x7FFFFFFFFFFFFFFFull - total) {
      listDamage(i, "a size the archive's positions cannot hold");
      return;
    }
    total += links[i].dataSize;
    m_volumeStarts[i + 1] = total;
  }
  // The volume before the last ended the archive once: its own list must
  // be the start of the last one's. It is looked at only when it is there,
  // never asked for.
  if (ri_dir* dir = m_space ? m_space->Current() : nullptr; !m_generation1 && dir != nullptr && count >= 2) {
    const Common::WString name = multi_reader_cpp::NameText(GetName(last - 1));
    std::unique_ptr<ri_file> file(name.empty() ? nullptr : dir->OpenI(name.c_str(), false));
    dir->ClearError();
    TapeBackupVolumeHeader header{};
    std::vector<BackupVolumeLink> own;
    if (file && ReadVolumeHeader(file.get(), header).IsSuccess() && header.archiveId == m_archiveId &&
        header.volumeNumber == last - 1 &&
        CheckLastVolume(file.get(), m_archiveId, header.volumeId, header.volumeNumber, own).IsSuccess() &&
        own.size() == count - 1) {
      // Damage of this list, which nothing reads past this check, is
      // warned about where it lies, and the archive reads on.
      const auto olderListDamage = [&](std::size_t i, const char* what) {
        const long long beforeSize = file->Size();
        file->ClearError();
        const unsigned long long beforeFooter =
            static_cast<unsigned long long>(kVolumeLinkSize) * (count - 1) + kVolumeHeaderSize;
        const unsigned long long at = beforeSize > 0 && static_cast<unsigned long long>(beforeSize) >= beforeFooter
                                          ? static_cast<unsigned long long>(beforeSize) - beforeFooter + kVolumeLinkSize * i
                                          : 0;
        char reason[160];
        std::snprintf(reason, sizeof reason, "its list of the volumes, at byte %llu, gives volume %u %s", at,
                      static_cast<unsigned int>(i) + 1, what);
        Common::Event(Common::kEventWarning, VolumeDamage(COMMON_LOCATION, last - 1, at, reason));
      };
      for (std::size_t i = 0; i + 1 < count; ++i) {
        if (own[i].volumeId != links[i].volumeId) {
          // The volume's own header tells which list holds the damage.
          bool lastBorneOut = m_volumes.count(static_cast<unsigned int>(i)) != 0;  // checked against it above
          if (!lastBorneOut) {
            TapeBackupVolumeHeader named{};
            const Common::WString volumeName =
                multi_reader_cpp::NameText(GetName(i == 0 ? 0 : static_cast<unsigned int>(i) + 1));
            std::unique_ptr<ri_file> volume(volumeName.empty() ? nullptr : dir->OpenI(volumeName.c_str(), false));
            dir->ClearError();
            lastBorneOut = volume && ReadVolumeHeader(volume.get(), named).IsSuccess() &&
                           named.archiveId == m_archiveId && named.volumeNumber == i + 1 &&
                           named.volumeId == links[i].volumeId;
          }
          if (lastBorneOut) {
            olderListDamage(i, "an id its header does not carry");
            break;
          }
          listDamage(i, "an id the list of the volume before it does not give");
          return;
        }
        if (own[i].dataSize != links[i].dataSize) {
          // The volume's own bytes tell which size is its own, as its
          // header tells the id.
          TapeBackupVolumeHeader named{};
          const Common::WString volumeName =
              multi_reader_cpp::NameText(GetName(i == 0 ? 0 : static_cast<unsigned int>(i) + 1));
          std::unique_ptr<ri_file> volume(volumeName.empty() ? nullptr : dir->OpenI(volumeName.c_str(), false));
          dir->ClearError();
          if (volume && ReadVolumeHeader(volume.get(), named).IsSuccess() && named.archiveId == m_archiveId &&
              named.volumeNumber == i + 1 && multi_reader_cpp::DataEndsAt(*volume, named, links[i].dataSize, i + 1) &&
              !multi_reader_cpp::DataEndsAt(*volume, named, own[i].dataSize, i + 1)) {
            olderListDamage(i, "a size its data does not end at");
            break;
          }
          listDamage(i, "a size the list of the volume before it does not give");
          return;
        }
      }
    }
  }
  // The last volume's data ends before its footer.
  // (Its header and the footer's copy of it are as long as each other.)
  if (auto holder = m_volumes.find(last - 1);
      !m_generation1 && holder != m_volumes.end() && holder->second.file &&
      DataEndsPastFooter(*holder->second.file, holder->second.header, links[count - 1], count)) {
    listDamage(count - 1, multi_reader_cpp::kSizePastItsData);
    return;
  }
  // Nor short of it: the writer pads the data to the footer with zeros
  // only, so a byte that is not zero past the end the list gives is data
  // the size leaves out. Read to that end, the stream would end inside
  // itself. (A stream may end in zeros: the end's own byte tells nothing.)
  if (auto holder = m_volumes.find(last - 1);
      !m_generation1 && holder != m_volumes.end() && holder->second.file &&
      OwnSizeMismatch(last - 1, links[count - 1], count) == multi_reader_cpp::kSizeShortOfItsData) {
    listDamage(count - 1, multi_reader_cpp::kSizeShortOfItsData);
    return;
  }
  m_volumeCount = static_cast<unsigned int>(count);
}

bool MultiFileArchiveReader::DataEndsPastFooter(ri_file& file, const TapeBackupVolumeHeader& header,
                                                const BackupVolumeLink& link, std::size_t count) {
  const long long size = file.Size();
  file.ClearError();
  const unsigned long long footer = static_cast<unsigned long long>(kVolumeLinkSize) * count + header.headerSize;
  if (size <= 0 || static_cast<unsigned long long>(size) < footer + header.dataOffset) return false;
  return link.dataSize > static_cast<unsigned long long>(size) - footer - header.dataOffset;
}

std::string MultiFileArchiveReader::OwnSizeMismatch(unsigned int newest, const BackupVolumeLink& link,
                                                    std::size_t count) {
  auto holder = m_volumes.find(newest);
  if (holder == m_volumes.end() || !holder->second.file) return std::string();
  ri_file* file = holder->second.file.get();
  const long long size = file->Size();
  file->ClearError();
  const TapeBackupVolumeHeader& header = holder->second.header;
  const unsigned long long footer = static_cast<unsigned long long>(kVolumeLinkSize) * count + header.headerSize;
  if (size <= 0 || static_cast<unsigned long long>(size) < footer + header.dataOffset) return std::string();
  const unsigned long long listAt = static_cast<unsigned long long>(size) - footer;
  const unsigned long long end = header.dataOffset + link.dataSize;
  if (end == 0 || end > listAt || listAt - end > 0x100000u) return std::string();
  // The writer pads a volume's data to its footer with zeros, and no
  // archive's stream ends in a zero byte: an end inside the data or inside
  // the padding is the link's fault, not the data's.
  std::vector<unsigned char> bytes(static_cast<std::size_t>(listAt - end + 1));
  file->Seek(static_cast<long long>(end - 1));
  unsigned long got = 0;
  if (!file->IsErrorPending()) file->Read(bytes.data(), static_cast<unsigned long>(bytes.size()), got);
  file->ClearError();
  if (got != bytes.size()) return std::string();
  // Data past the end tells more than the end's own byte: a stream may
  // hold zeros inside it.
  for (std::size_t i = 1; i < bytes.size(); ++i)
    if (bytes[i] != 0) return multi_reader_cpp::kSizeShortOfItsData;
  if (bytes[0] == 0) return multi_reader_cpp::kSizePastItsData;
  return std::string();
}

bool MultiFileArchiveReader::FallBackBefore(unsigned int newest, const Common::Error& why) {
  if (!m_acceptDamagedTail || m_generation1 || newest == 0 || newest == 0xFFFFFFFFu) return false;
  const unsigned int before = newest - 1;
  std::vector<BackupVolumeLink> links;
  ClearError();
  OpenAndCheckLastVolume(before, &links);
  if (IsErrorPending() || links.size() != before + 1) {
    ClearError();
    return false;
  }
  const unsigned int keepCount = m_volumeCount;
  const std::vector<unsigned long long> keepStarts = m_volumeStarts;
  const std::vector<unsigned int> keepIds = m_volumeIds;
  CalculateVolumesPositions(links);
  if (IsErrorPending()) {
    ClearError();
    m_volumeCount = keepCount;
    m_volumeStarts = keepStarts;
    m_volumeIds = keepIds;
    return false;
  }
  for (auto it = m_volumes.begin(); it != m_volumes.end();) {
    if (it->first >= m_volumeCount)
      it = m_volumes.erase(it);
    else
      ++it;
  }
  m_lastWhole = before;
  m_position = 0;
  const Common::WString name(GetName(newest + 1));
  Common::Error damaged = LastVolumeDamaged(COMMON_LOCATION, name, newest + 1);
  damaged.AddSuberror(why);
  m_tailDamage = damaged;
  return true;
}

bool MultiFileArchiveReader::DropNewestVolume(const Common::Error& why) {
  if (!m_acceptDamagedTail || m_generation1 || m_volumeCount < 2 || m_lastWhole + 1 != m_volumeCount) return false;
  const unsigned int newest = m_volumeCount - 1;
  Common::Error cause = why;
  if (m_volumeStarts.size() == m_volumeCount + 1) {
    BackupVolumeLink own{};
    own.volumeId = m_volumeIds[newest];
    own.dataSize = m_volumeStarts[newest + 1] - m_volumeStarts[newest];
    // Opened here, if it was not yet, to look at its padding.
    const bool wasOpen = IsOpen(newest);
    if (!wasOpen) OpenVolume(newest);
    ClearError();
    const std::string reason = OwnSizeMismatch(newest, own, m_volumeCount);
    if (!reason.empty()) {
      const unsigned long long footer =
          static_cast<unsigned long long>(kVolumeLinkSize) * m_volumeCount +
          (m_volumes.count(newest) ? m_volumes.at(newest).header.headerSize : kVolumeHeaderSize);
      const long long size = m_volumes.count(newest) ? m_volumes.at(newest).file->Size() : 0;
      const unsigned long long at = static_cast<unsigned long long>(size) - footer + kVolumeLinkSize * newest;
      char text[160];
      std::snprintf(text, sizeof text, "its list of the volumes, at byte %llu, gives volume %u %s", at, newest + 1,
                    reason.c_str());
      cause = VolumeDamage(COMMON_LOCATION, newest + 1, at, text);
      cause.AddSuberror(why);
    }
  }
  return FallBackBefore(newest, cause);
}

unsigned int MultiFileArchiveReader::FindVolume(unsigned long long p) const {
  if (m_volumeStarts.size() < 2) return m_volumeCount;
  if (p >= m_volumeStarts.back()) return m_volumeCount;
  // The number of starts after the first that are not above p.
  auto it = std::upper_bound(m_volumeStarts.begin() + 1, m_volumeStarts.end(), p);
  return static_cast<unsigned int>(it - (m_volumeStarts.begin() + 1));
}

MultiFileArchiveReader::OpenResult MultiFileArchiveReader::TryOpenVolume(unsigned int index,
                                                                         unsigned int number) {
  std::unique_ptr<ri_file> file = OpenVolumeFile(GetName(number));
  if (!file) return OpenResult::kMissing;
  TapeBackupVolumeHeader header{};
  if (Common::Error e = ReadVolumeHeader(file.get(), header); e.Failed()) {
    if (e.GetCode() == File::kCorrupted || e.GetCode() == File::kUnsupported) {
      std::string reason;
      const long long at = VolumeHeaderFault(file.get(), reason);
      Common::Error named = at >= 0 ? VolumeDamage(COMMON_LOCATION, index + 1, static_cast<unsigned long long>(at), reason)
                                    : VolumeDamage(COMMON_LOCATION, index + 1, 0, "its header at byte 0 does not decode");
      named.AddSuberror(e);
      e = named;
    }
    SetError(e);
    return OpenResult::kHeaderError;
  }
  if (header.volumeNumber == index + 1 && header.archiveId == m_archiveId) {
    return EnterVolume(index, header, std::move(file), GetName(number)) ? OpenResult::kOpened : OpenResult::kHeaderError;
  }
  // Where the share folds case, the name as this command spells it may
  // reach another file than the volume: beside a stranger's A2.KFA the
  // server gives that file for "A2.KFA" and "a2.KFA" alike, and the
  // archive's a2.kfa only for its own spelling.
  file.reset();
  Common::WString spelled;
  ri_dir* dir = m_space ? m_space->Current() : nullptr;
  if (std::unique_ptr<ri_file> own = OwnVolumeSpelledOtherwise(dir, Common::WString(GetName(number)), index + 1, header,
                                                               spelled)) {
    ClearError();
    return EnterVolume(index, header, std::move(own), spelled.c_str()) ? OpenResult::kOpened
                                                                        : OpenResult::kHeaderError;
  }
  // Still missing (a removable medium's caller is asked for it), but a
  // volume of another archive under its name is said to be one: "does not
  // exist" sent the user looking for a file that is there.
  Common::Error missing = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kNotFound);
  if (header.archiveId != m_archiveId) missing.AddSuberror(VolumeForeign(COMMON_LOCATION, GetName(number), index + 1));
  SetError(missing);
  return OpenResult::kMissing;
}

std::unique_ptr<ri_file> MultiFileArchiveReader::OwnVolumeSpelledOtherwise(ri_dir* dir, const Common::WString& name,
                                                                           unsigned int number,
                                                                           TapeBackupVolumeHeader& header,
                                                                           Common::WString& spelled) {
  if (dir == nullptr || name.empty()) return nullptr;
  // The spellings first, then the opens: the listing is not held open
  // across them.
  const Common::WString folded = CaseFoldedName(name.c_str());
  std::vector<Common::WString> others;
  try {
    std::unique_ptr<i_dir::iterator> it(dir->GetIterator());
    for (; it && !it->IsErrorPending(); it->Next()) {
      const unsigned short* entry = it->FileName();
      if (entry == nullptr || name == entry) continue;
      if (CaseFoldedName(entry) == folded) others.emplace_back(entry);
    }
  } catch (const std::bad_alloc&) {
    others.clear();
  }
  dir->ClearError();
  for (const Common::WString& other : others) {
    std::unique_ptr<ri_file> file(dir->OpenI(other.c_str(), false));
    dir->ClearError();
    TapeBackupVolumeHeader found{};
    if (!file || ReadVolumeHeader(file.get(), found).Failed() || found.archiveId != m_archiveId ||
        found.volumeNumber != number)
      continue;
    header = found;
    spelled = other;
    return file;
  }
  return nullptr;
}

void MultiFileArchiveReader::OpenVolume(unsigned int index) {
  if (IsErrorPending() || IsOpen(index)) return;
  unsigned int number = index + 1;
  if (number == 0) {
    SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kNotFound));
    return;
  }
  if (m_generation1 && number == m_volumeCount) number = 0;
  if (TryOpenVolume(index, number) != OpenResult::kMissing) return;
  if (number == 0 || m_generation1) return;
  ClearError();
  TryOpenVolume(index, 0);
}

void MultiFileArchiveReader::CloseVolume(unsigned int index) {
  m_volumes.erase(index);
  m_sequentialMark = 0;
}

void MultiFileArchiveReader::CloseVolumes() {
  m_volumes.clear();
  m_sequentialMark = 0;
}

void MultiFileArchiveReader::CloseRemovableVolumes() {
  for (auto it = m_volumes.begin(); it != m_volumes.end();) {
    if (it->second.removable)
      it = m_volumes.erase(it);
    else
      ++it;
  }
}

bool MultiFileArchiveReader::VolumeOpenErrorCallback(unsigned int index) {
  const unsigned int volumeId = index < m_volumeIds.size() ? m_volumeIds[index] : 0;
  ArchiveCallback& cb = *m_callback;
  cb.Reset();
  cb.kind = ArchiveCallback::kVolumeNeeded;
  cb.error = PeekError();
  cb.archiveId = m_archiveId;
  cb.volumeRequest = true;
  cb.volumeNumber = static_cast<unsigned long long>(index) + 1;
  cb.volumeId = volumeId;
  cb.readCount = m_readCount;
  cb.Process();
  if (cb.answer == ArchiveCallback::kCancel) {
    if (cb.error.Failed())
      SetError(cb.error);
    else
      SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kCanceled));
    return false;
  }
  ClearError();
  if (cb.nextVolumeName.empty()) return true;

  const Common::WString path = cb.nextVolumeName;
  if (!cb.userName.empty() || !cb.password.empty()) {
    set_password_ioctl request;
    request.code = kIoctlSetPassword;
    request.userName = cb.userName.empty() ? nullptr : cb.userName.c_str();
    request.password = cb.password.empty() ? nullptr : cb.password.c_str();
    request.path = path.c_str();
    if (ri_dir* root = m_space->Root()) {
      root->IOCTL(request);
      // Optional: a directory that cannot use credentials just says so.
      root->ClearError();
    }
  }
  const unsigned short* name = path.c_str();
  m_space->OpenDirOfFile(name);
  if (m_space->IsErrorPending()) {
    TakeErrorFrom(m_space.get());
    return false;
  }
  SetBaseName(name);
  return true;
}

unsigned long long MultiFileArchiveReader::DoRead(unsigned char* buffer, unsigned int index,
                                                  unsigned long long p, unsigned long long n) {
  VolumeData& volume = m_volumes.at(index);
  const unsigned long long start = m_volumeStarts[index];
  if (p == start || p != m_sequentialMark) {
    volume.file->Seek(static_cast<long long>(p - start + volume.header.dataOffset));
    if (volume.file->IsErrorPending()) {
      TakeErrorFrom(volume.file.get());
      return 0;
    }
  }
  unsigned long long done = 0;
  // One file call takes at most what unsigned long counts; loop for the rest.
  while (done < n) {
    unsigned long read = 0;
    volume.file->Read(buffer + done, static_cast<unsigned long>(n - done), read);
    done += read;
    if (volume.file->IsErrorPending() || read == 0) break;
  }
  m_sequentialMark = p + done;
  if (done != 0) ++m_readCount;
  if (volume.file->IsErrorPending())
    TakeErrorFrom(volume.file.get());
  else if (done < n) {  // shorter than its link says
    // The read may have begun past the end: the words give both places.
    const unsigned long long wanted = p + done - start + volume.header.dataOffset;
    const long long size = volume.file->Size();
    volume.file->ClearError();
    const unsigned long long end =
        size >= 0 && static_cast<unsigned long long>(size) < wanted ? static_cast<unsigned long long>(size) : wanted;
    try {
      SetError(VolumeDamage(COMMON_LOCATION, index + 1, end,
                            Common::WStringToUtf8(volume.name) + " ends at byte " + std::to_string(end) +
                                ", before the data at byte " + std::to_string(wanted) +
                                " its link in the list gives"));
    } catch (...) {
      SetError(Common::OutOfMemoryError());
    }
  }
  return done;
}

Common::Error MultiFileArchiveReader::OlderVolumeCut() {
  if (IsErrorPending()) return GetError();
  if (m_volumeCount < 2 || m_volumeStarts.size() <= m_volumeCount) return Common::Error();
  Common::Error cut;
  for (unsigned int index = 0; index + 1 < m_volumeCount && cut.IsSuccess(); ++index) {
    const bool wasOpen = IsOpen(index);
    OpenVolume(index);
    if (IsErrorPending() || !IsOpen(index)) {
      ClearError();
      continue;
    }
    VolumeData& volume = m_volumes.at(index);
    const long long size = volume.file->Size();
    const bool sized = !volume.file->IsErrorPending() && size >= 0;
    volume.file->ClearError();
    const unsigned long long length = m_volumeStarts[index + 1] - m_volumeStarts[index];
    const unsigned long long offset = volume.header.dataOffset;
    if (sized && length != 0 && (offset > ~0ull - length || static_cast<unsigned long long>(size) < offset + length)) {
      // Named by the last byte of its data, which the file lacks.
      const unsigned long long wanted = offset > ~0ull - length ? ~0ull : offset + length - 1;
      const unsigned long long end = static_cast<unsigned long long>(size);
      try {
        cut = VolumeDamage(COMMON_LOCATION, index + 1, end,
                           Common::WStringToUtf8(volume.name) + " ends at byte " + std::to_string(end) +
                               ", before the data at byte " + std::to_string(wanted) + " its link in the list gives");
      } catch (...) {
        cut = Common::OutOfMemoryError();
      }
    }
    if (!wasOpen) CloseVolume(index);
  }
  return cut;
}

void MultiFileArchiveReader::Read(void* buffer, unsigned long size, unsigned long& got) {
  got = 0;
  if (IsErrorPending() || size == 0 || m_position < 0 || m_volumeStarts.empty()) return;
  const unsigned long long total = m_volumeStarts.back();
  const unsigned long long position0 = static_cast<unsigned long long>(m_position);
  if (position0 >= total) return;
  unsigned long long n = std::min<unsigned long long>(size, total - position0);
  unsigned int v = FindVolume(position0);
  unsigned char* out = static_cast<unsigned char*>(buffer);
  unsigned long long gotTotal = 0;
  auto advance = [&](unsigned long long k) {
    m_position += static_cast<long long>(k);
    gotTotal += k;
    out += k;
    n -= k;
  };

  std::uint32_t ahead = 0;  // volumes beyond v already read, bit i = v + i
  if (IsOpen(v) && position0 + n <= m_volumeStarts[v + 1]) {
    advance(DoRead(out, v, position0, n));
    if (!IsErrorPending()) {
      got = static_cast<unsigned long>(gotTotal);
      return;
    }
  } else {
    // First pass: read what the open volumes hold before asking for any
    // missing one.
    unsigned int w = v;
    unsigned long long p = position0;
    unsigned long long r = n;
    while (r > 0 && w - v <= 31) {
      const unsigned long long c = std::min<unsigned long long>(r, m_volumeStarts[w + 1] - p);
      if (IsOpen(w)) {
        const unsigned long long k =
            DoRead(static_cast<unsigned char*>(buffer) + (p - position0), w, p, c);
        if (w == v) {
          advance(k);
          if (!IsErrorPending()) v = w + 1;
        } else if (!IsErrorPending()) {
          ahead |= 1u << (w - v);
        }
        if (IsErrorPending()) break;
      }
      ++w;
      p += c;
      r -= c;
    }
  }

  // Second pass, in order.
  while (n > 0) {
    const unsigned long long position = static_cast<unsigned long long>(m_position);
    const unsigned long long c = std::min<unsigned long long>(n, m_volumeStarts[v + 1] - position);
    if (ahead & 1u) {
      advance(c);
      if (!IsErrorPending()) {
        ahead >>= 1;
        ++v;
      }
    } else if (!IsErrorPending()) {
      OpenVolume(v);
      if (!IsErrorPending()) {
        advance(DoRead(out, v, position, c));
        if (!IsErrorPending()) {
          ahead >>= 1;
          ++v;
        }
      }
    }
    if (IsErrorPending()) {
      CloseVolume(v);
      CloseRemovableVolumes();
      if (!m_callback || !VolumeOpenErrorCallback(v)) break;
    }
  }
  got = static_cast<unsigned long>(gotTotal);
}

long long MultiFileArchiveReader::Size() {
  return m_volumeStarts.empty() ? 0 : static_cast<long long>(m_volumeStarts.back());
}

long long MultiFileArchiveReader::Seek(long long position) {
  m_position = position;
  return m_position;
}

long long MultiFileArchiveReader::SeekRel(long long delta) {
  m_position += delta;
  return m_position;
}

long long MultiFileArchiveReader::SeekEnd(long long delta) {
  m_position = Size() + delta;
  return m_position;
}

void MultiFileArchiveReader::ArchiveFiles(std::vector<archive_file_identity>& files) {
  ri_dir* dir = m_space ? m_space->Current() : nullptr;
  if (dir == nullptr) return;
  const auto leaf = [](const unsigned short* name) {
    Common::WString text = name != nullptr ? Common::WString(name) : Common::WString();
    const std::size_t slash = text.find_last_of(u'/');
    return slash == Common::WString::npos ? text : text.substr(slash + 1);
  };
  const auto add = [&](const Common::WString& name) {
    if (name.empty()) return;
    for (const archive_file_identity& known : files)
      if (known.leaf == name) return;
    std::unique_ptr<i_file> file(dir->OpenI(name.c_str(), true));
    dir->ClearError();
    if (!file) return;
    unsigned long long device = 0, inode = 0;
    if (FileIdentity(file.get(), device, inode)) files.push_back({name, device, inode});
  };
  const Common::WString base = leaf(GetName(0));
  add(ArchiveLockName(base.c_str()));
  // Every volume the archive has, and those an append may have left past
  // them: names the reader would take for its own.
  for (unsigned int k = 0; k < m_volumeCount + 2 && k < 0xFFFFFFF0u; ++k) add(leaf(GetName(k)));
}

void MultiFileArchiveReader::IOCTL(ioctl_argument& request) {
  const unsigned long long code = request.code;
  if (code == kIoctlArchiveFiles) {
    ArchiveFiles(static_cast<archive_files_ioctl&>(request).files);
    return;
  }
  const bool known = code == kIoctlVolumeCount || code == kIoctlVolumeInfo ||
                     code == kIoctlVolumeBounds || code == kIoctlOpenVolumes ||
                     code == kIoctlArchiveTime || code == kIoctlDismount;
  if (!known) {
    file_object::IOCTL(request);
    return;
  }
  if (IsErrorPending()) return;
  if (code == kIoctlDismount) {
    CloseVolumes();
    return;
  }
  auto& r = static_cast<volume_ioctl&>(request);
  const long long total = Size();
  if (code == kIoctlVolumeCount) {
    r.first = m_volumeCount;
  } else if (code == kIoctlArchiveTime) {
    r.first = m_archiveTime;
    r.second = m_archiveId | (static_cast<unsigned long long>(kVolumeMagicGen2) << 32);
  } else if (code == kIoctlVolumeInfo) {
    long long position = r.third;
    if (position < 0) {
      if (r.fourth == 0xFFFFFFFFu) {
        position = m_position;
      } else if (r.fourth >= m_volumeCount) {
        SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kEof));
        return;
      } else {
        position = static_cast<long long>(m_volumeStarts[r.fourth]);
      }
    }
    if (position < 0 || position >= total) {
      SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kEof));
      return;
    }
    const unsigned int v = FindVolume(static_cast<unsigned long long>(position));
    r.fourth = v;
    r.first = m_volumeStarts[v];
    r.second = m_volumeStarts[v + 1] - m_volumeStarts[v];
  } else if (code == kIoctlVolumeBounds) {
    if (m_position < 0 || m_position >= total) {
      SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kEof));
      return;
    }
    const unsigned int v = FindVolume(static_cast<unsigned long long>(m_position));
    unsigned int low = v;
    while (low > 0 && IsOpen(low - 1)) --low;
    unsigned int high = v;
    while (high + 1 < m_volumeCount && IsOpen(high + 1)) ++high;
    r.first = m_volumeStarts[low];
    r.second = m_volumeStarts[high + 1] - m_volumeStarts[low];
  } else {  // "VNTD"
    const long long start = static_cast<long long>(r.first);
    const long long length = static_cast<long long>(r.second);
    if (length <= 0) return;
    if (start < 0 || start > total || length > total - start) {
      SetError(multi_reader_cpp::MakeError(COMMON_LOCATION, File::kEof));
      return;
    }
    const unsigned int last = FindVolume(static_cast<unsigned long long>(start + length - 1));
    for (unsigned int v = FindVolume(static_cast<unsigned long long>(start)); v <= last; ++v) {
      OpenVolume(v);
      if (multi_reader_cpp::CodeOf(*this) == File::kNotFound && m_callback && VolumeOpenErrorCallback(v))
        OpenVolume(v);
      if (IsErrorPending()) return;
    }
  }
}

// ---------------------------------------------------------------------------

MultiFileArchiveReader* OpenMultiFileArchive(ri_dir* dir, const unsigned short* name,
                                             ArchiveCallback* callback, Common::Error& error,
                                             bool findLast, bool acceptDamagedTail) {
  std::unique_ptr<ArchiveCallback> owned(callback);
  std::unique_ptr<ReaderFileSpace> space(CreateReaderFileSpace(dir, name, error));
  if (!space) return nullptr;
  std::unique_ptr<MultiFileArchiveReader> reader(
      new (std::nothrow) MultiFileArchiveReader(space.get(), name, owned.get()));
  if (!reader) {
    error = multi_reader_cpp::MakeError(COMMON_LOCATION, File::kOutOfMemory);
    return nullptr;
  }
  // The reader owns both now.
  (void)space.release();
  (void)owned.release();
  reader->AcceptDamagedTail(acceptDamagedTail);
  reader->InitArchive(findLast);
  if (reader->IsErrorPending()) {
    error = reader->GetError();
    return nullptr;
  }
  error = Common::Error();
  return reader.release();
}

}  // namespace backupmedia
