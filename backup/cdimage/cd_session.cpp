// Whole sessions: the boot images, the plan and the writing of a session
// (BurnEx), the data of files and boot images, the end of a session whose
// archive was streamed into it, and image files.

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "backup/cdimage/cd_image.h"
#include "backup/cdimage/iso9660.h"
#include "backup/cdimage/sector_out.h"
#include "backup/cdimage/udf.h"
#include "common/endian.h"
#include "common/md5.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace cd_session_cpp { namespace {

constexpr std::uint32_t kSector = CdImage::kSectorSize;
constexpr std::size_t kChunk = 65536;

std::uint64_t SectorsFor(long long bytes) {
  return bytes <= 0 ? 0 : (static_cast<std::uint64_t>(bytes) + kSector - 1) / kSector;
}

std::uint64_t RoundUp32(std::uint64_t n) { return (n + 31) & ~std::uint64_t{31}; }

Common::Error FileError(unsigned long long location, unsigned int code, const unsigned short* text) {
  return Common::Error(location, code, text);
}

// Reads exactly `size` bytes; a short read without an error is the end of
// the file, put on the file. False with the error left on `file`.
bool ReadWhole(si_file& file, void* buffer, unsigned long size) {
  unsigned long done = 0;
  file.Read(buffer, size, done);
  if (done < size && !file.IsErrorPending())
    file.SetError(FileError(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
  return !file.IsErrorPending();
}

// Copies `size` bytes of `source` in chunks of at most 64 KiB, each padded
// to whole sectors.
Common::Error CopySource(si_file& source, long long size, o_file* out, MD5Context& digest) {
  if (size <= 0) return Common::Error();
  std::unique_ptr<unsigned char[]> owned(new (std::nothrow) unsigned char[kChunk + kSector - 1]);
  if (!owned) return FileError(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
  unsigned char* chunk = owned.get() + ((kSector - reinterpret_cast<std::uintptr_t>(owned.get()) % kSector) % kSector);
  for (long long left = size; left > 0;) {
    const unsigned long take = static_cast<unsigned long>(std::min<long long>(left, kChunk));
    if (!ReadWhole(source, chunk, take)) return source.GetError();
    const unsigned long padded = static_cast<unsigned long>(SectorsFor(take) * kSector);
    std::memset(chunk + take, 0, padded - take);
    unsigned long done = 0;
    out->Write(chunk, padded, done);
    if (done < padded && !out->IsErrorPending())
      out->SetError(FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    if (out->IsErrorPending()) return out->GetError();
    digest.Update(chunk, static_cast<unsigned>(padded));
    left -= take;
  }
  return Common::Error();
}

} }  // namespace cd_session_cpp

// ---------------------------------------------------------------------------
// Boot images

void CDImageBuilderISO::AddMSBootCode(si_file* file) {
  std::unique_ptr<si_file> owned(file);
  if (IsErrorPending()) return;
  if (boot_image || !owned) return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  const long long length = owned->Size();
  if (owned->IsErrorPending()) return SetError(owned->GetError());
  if (length != 2048 && length != 4096)
    return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  boot_image = std::make_unique<CDImageNormalFile>(Common::WString(), owned.release());
  boot_image->size = length;
  boot_load_sectors = static_cast<std::uint32_t>(length / 512);
  modified = true;
}

void CDImageBuilderISO::AddBootCode(si_file* loader, si_file* image) {
  std::unique_ptr<si_file> ownedLoader(loader), ownedImage(image);
  if (IsErrorPending()) return;
  if (boot_image || !ownedLoader || !ownedImage)
    return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  const long long loaderLength = ownedLoader->Size();
  if (ownedLoader->IsErrorPending()) return SetError(ownedLoader->GetError());
  const long long imageLength = ownedImage->Size();
  if (ownedImage->IsErrorPending()) return SetError(ownedImage->GetError());
  if (loaderLength <= 0 || loaderLength % 2048 != 0 || loaderLength > UINT32_MAX || imageLength <= 0 ||
      imageLength % 512 != 0)
    return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  auto boot = std::make_unique<CDImageBoot>(ownedImage.release(), ownedLoader.release(),
                                            static_cast<std::uint32_t>(loaderLength));
  boot->size = imageLength + loaderLength;
  boot_image = std::move(boot);
  boot_load_sectors = 4;  // the loader's first 2048 bytes
  modified = true;
}

void CDImageBuilderISO::AddEfiBootCode(si_file* file) {
  std::unique_ptr<si_file> owned(file);
  if (IsErrorPending()) return;
  if (efi_boot_image || !owned) return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  const long long length = owned->Size();
  if (owned->IsErrorPending()) return SetError(owned->GetError());
  if (length <= 0 || length % 512 != 0)
    return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  efi_boot_image = std::make_unique<CDImageNormalFile>(Common::WString(), owned.release());
  efi_boot_image->size = length;
  modified = true;
}

// ---------------------------------------------------------------------------
// Data

Common::Error CDImageNormalFile::WriteData(o_file* out, MD5Context& digest) {
  if (size == 0) return Common::Error();
  if (!source) return cd_session_cpp::FileError(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  return cd_session_cpp::CopySource(*source, size, out, digest);
}

Common::Error CDImageBoot::WriteData(o_file* out, MD5Context& digest) {
  if (loader_size >= cd_session_cpp::kSector) {
    unsigned char s[cd_session_cpp::kSector];
    for (std::uint32_t i = 0; i < loader_size / cd_session_cpp::kSector; ++i) {
      if (!cd_session_cpp::ReadWhole(*loader, s, cd_session_cpp::kSector)) return loader->GetError();
      // The loader finds the image through its own first sector.
      if (i == 0) Common::StoreLE32(s + 12, sector);
      if (!CdImage::WriteSector(out, s, digest)) return out->GetError();
    }
  }
  return cd_session_cpp::CopySource(*source, size - loader_size, out, digest);
}

// ---------------------------------------------------------------------------
// The session

void CDImageBuilderISO::BurnEx(o_file* out, std::uint32_t sessionStart, std::uint32_t discEnd,
                               std::uint32_t fixedEnd) {
  std::memset(image_md5, 0, sizeof image_md5);
  if (IsErrorPending()) return;
  disc_end = discEnd;
  if (out == nullptr) return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kWriteError, TEXT_FILE_WRITE_ERROR));
  if (out->IsErrorPending()) return SetError(out->GetError());
  const std::uint64_t S = sessionStart;
  if (discEnd < S + 608) return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  if ((boot_image || efi_boot_image) && sessionStart != 0)
    return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kCreateError, TEXT_FILE_CREATE_ERROR));
  CDImageDir* top = root.get();
  SortDirectories(top);

  // The plan.
  const std::uint32_t isoTable = static_cast<std::uint32_t>(Iso9660::PathTableSize(top, false));
  const std::uint32_t isoTableSectors = static_cast<std::uint32_t>(cd_session_cpp::SectorsFor(isoTable));
  std::uint64_t next = S + 32 + 2 * isoTableSectors;
  for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_iso) {
    dir->iso_dir_sector = static_cast<std::uint32_t>(next);
    next += dir->iso_dir_size / cd_session_cpp::kSector;
  }
  const std::uint32_t jolietTableSector = static_cast<std::uint32_t>(next);
  const std::uint32_t jolietTable = static_cast<std::uint32_t>(Iso9660::PathTableSize(top, true));
  const std::uint32_t jolietTableSectors = static_cast<std::uint32_t>(cd_session_cpp::SectorsFor(jolietTable));
  next += 2 * jolietTableSectors;
  for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_joliet) {
    dir->sector = static_cast<std::uint32_t>(next);
    next += static_cast<std::uint64_t>(dir->size) / cd_session_cpp::kSector;
  }
  const std::uint64_t M = next;
  std::uint64_t reserve = 0;
  if (special_file != nullptr) {
    special_file->metadata_end = static_cast<std::uint32_t>(M);
    // Room kept for a further session without UDF, more after a first one.
    if (!with_udf) reserve = std::max<std::uint64_t>(608, cd_session_cpp::RoundUp32(M - S + 160)) + 6902 + (S == 0 ? 4500 : 0);
  }
  if (boot_image || efi_boot_image) {
    boot_catalog_sector = static_cast<std::uint32_t>(next++);
    for (CDImageNormalFile* image : {boot_image.get(), efi_boot_image.get()}) {
      if (image == nullptr) continue;
      image->sector = static_cast<std::uint32_t>(next);
      next += cd_session_cpp::SectorsFor(image->size);
    }
  }
  // A UDF session whose layout is known now (no archive streamed into it
  // of a length not fixed yet) keeps its sector 256 for the first anchor,
  // and its files' data start after it. A streamed one cannot say there
  // where its UDF area will be; as the disc's first session it still keeps
  // its data past that sector, so that the partition of every session can
  // start there, clear of the recognition sequence and the anchor.
  const std::uint64_t beforeData = next;
  const std::uint64_t firstAnchor = S + Udf::kFirstAnchor;
  const bool anchorFirst = with_udf && fixedEnd == 0 && beforeData <= firstAnchor &&
                           (special_file == nullptr || special_file->InJoliet());
  if (anchorFirst || (with_udf && fixedEnd == 0 && S == 0 && beforeData <= firstAnchor)) next = firstAnchor + 1;
  const std::uint64_t dataStart = next;
  for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_joliet)
    next = dir->AssignDataSectors(static_cast<std::uint32_t>(next));
  const std::uint64_t E = next;
  std::uint64_t U = 0, N = E;
  if (with_udf && fixedEnd == 0) {
    for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_joliet)
      next = dir->AssignUdfSectors(static_cast<std::uint32_t>(next));
    U = next;
    N = U + 131;
  }
  udf_data_end = 0;
  udf_first_anchor = anchorFirst;
  const std::uint64_t L = S + ((discEnd - S) & ~std::uint64_t{31}) - 160;
  if (N > L) return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  if (special_file != nullptr) {
    long long threshold = 0;
    if (with_udf || discEnd >= S + std::max<std::uint64_t>(608, cd_session_cpp::RoundUp32(N - S + 160)) + reserve) {
      const long long room = static_cast<long long>(L) - static_cast<long long>(N) - static_cast<long long>(reserve);
      threshold = room < 0 ? LLONG_MAX : room * cd_session_cpp::kSector + 1;
    }
    special_file->padding_threshold = threshold;
    const long long planned = std::min<long long>(special_file->size, static_cast<long long>((L - N) * cd_session_cpp::kSector));
    if (planned < special_file->min_size)
      return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    special_file->size = planned;
    special_file->sector = static_cast<std::uint32_t>(E);
    N += cd_session_cpp::SectorsFor(planned);
    if (anchorFirst) {
      U += cd_session_cpp::SectorsFor(planned);
      udf_data_end = static_cast<std::uint32_t>(E + cd_session_cpp::SectorsFor(planned));
    }
  }
  if (fixedEnd == 0) {
    session_sectors = static_cast<std::uint32_t>(std::max<std::uint64_t>(608, cd_session_cpp::RoundUp32(N - S + 160)));
  } else if (N > fixedEnd) {
    return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
  }

  // The writing; every sector up to the file data goes into the digest.
  auto failed = [&] {
    if (!out->IsErrorPending()) return false;
    SetError(out->GetError());
    return true;
  };
  MD5Context digest;
  unsigned char sector[cd_session_cpp::kSector] = {};
  auto zeros = [&](std::uint64_t count) {
    std::memset(sector, 0, cd_session_cpp::kSector);
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!CdImage::WriteSector(out, sector, digest)) return false;
    }
    return true;
  };
  if (!zeros(16)) return (void)failed();
  const Iso9660::VolumeLayout layout{sessionStart,     session_sectors,   isoTable,          isoTableSectors,
                                     jolietTable,      jolietTableSector, jolietTableSectors};
  Iso9660::BuildPrimaryDescriptor(sector, *this, layout);
  if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
  if (boot_catalog_sector != 0) {
    Iso9660::BuildBootRecord(sector, boot_catalog_sector);
    if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
  }
  Iso9660::BuildJolietDescriptor(sector, *this, layout);
  if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
  Iso9660::BuildTerminator(sector);
  if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
  if (with_udf) {
    for (const char* id : {"BEA01", "NSR02", "TEA01"}) {
      Iso9660::BuildRecognition(sector, id);
      if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
    }
  }
  if (!zeros(13 - (boot_catalog_sector != 0 ? 1 : 0) - (with_udf ? 3 : 0))) return (void)failed();
  Common::Error tables = Iso9660::WritePathTables(out, digest, top, false);
  if (tables.Failed()) return SetError(tables);
  if (failed()) return;
  for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_iso) {
    dir->WriteAsciiDirectory(out, digest);
    if (failed()) return;
  }
  tables = Iso9660::WritePathTables(out, digest, top, true);
  if (tables.Failed()) return SetError(tables);
  if (failed()) return;
  for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_joliet) {
    dir->WriteJolietDirectory(out, digest);
    if (failed()) return;
  }
  if (boot_image || efi_boot_image) {
    Iso9660::BuildBootCatalog(sector, *this);
    if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
    // Written once: a later session carries no boot images.
    for (std::unique_ptr<CDImageNormalFile>* image : {&boot_image, &efi_boot_image}) {
      if (!*image) continue;
      Common::Error error = (*image)->WriteData(out, digest);
      if (error.Failed()) return SetError(error);
      image->reset();
    }
  }
  if (dataStart > beforeData) {
    if (!zeros(firstAnchor - beforeData)) return (void)failed();
    std::memset(sector, 0, sizeof sector);
    if (anchorFirst) Udf::BuildAnchor(sector, static_cast<std::uint32_t>(firstAnchor), static_cast<std::uint32_t>(U));
    if (!CdImage::WriteSector(out, sector, digest)) return (void)failed();
  }
  for (CDImageDir* dir = top; dir != nullptr; dir = dir->next_joliet) {
    Common::Error error = dir->WriteData(out, digest);
    if (error.Failed()) return SetError(error);
  }
  if (fixedEnd > N && !zeros(fixedEnd - N)) return (void)failed();
  digest.Final(image_md5);

  if (special_file != nullptr) {
    session_sectors = static_cast<std::uint32_t>(E - S);
    special_file->target = out;
    special_file->rewritable = false;
    return;
  }
  if (fixedEnd == 0) {
    if (with_udf) {
      WriteUdfStructures(out, sessionStart, static_cast<std::uint32_t>(U));
      if (IsErrorPending() || failed()) return;
    } else {
      session_sectors = WritePadding(out, static_cast<std::uint32_t>(E - S));
      if (failed()) return;
    }
  }
  out->Flush();
  if (failed()) return;
  modified = false;
}

void CDImageBuilderISO::Flush() {
  if (IsErrorPending() || special_file == nullptr || special_file->target == nullptr) return;
  CDImageSpecialFile* special = special_file;
  o_file* target = special->target;
  const bool listed = special->InJoliet();
  if (with_udf ? listed || special->rewritable : special->written == special->size) modified = false;
  const std::uint32_t start = special->sector - session_sectors;
  const std::uint32_t metadataEnd = special->metadata_end;
  const bool rewritable = special->rewritable;

  special->size = special->written;
  if (special->written % cd_session_cpp::kSector != 0) {
    static const unsigned char kZero[cd_session_cpp::kSector] = {};
    const unsigned long pad = static_cast<unsigned long>(cd_session_cpp::kSector - special->written % cd_session_cpp::kSector);
    unsigned long done = 0;
    target->Write(kZero, pad, done);
    if (done < pad && !target->IsErrorPending())
      target->SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    if (target->IsErrorPending()) return SetError(target->GetError());
  }
  session_sectors += static_cast<std::uint32_t>(cd_session_cpp::SectorsFor(special->size));

  // The archive is on the disc now: an old entry without a UDF File Entry.
  auto* old = new CDImageOldFile(special->name);
  old->SetSize(special->size);
  old->sector = special->sector;
  old->udf_sector = special->udf_sector;
  old->time = special->time;
  CDImageDir* parent = special->parent;
  parent->Append(old);
  parent->Remove(special);
  special_file = nullptr;

  if (with_udf) {
    // The first anchor told where the UDF area starts: an archive that came
    // out shorter than its fixed length is followed by zeros up to there.
    static const unsigned char kBlank[cd_session_cpp::kSector] = {};
    for (; start + session_sectors < udf_data_end; ++session_sectors) {
      if (!CdImage::WriteSector(target, kBlank)) return SetError(target->GetError());
    }
    std::uint32_t next = start + session_sectors;
    const std::uint32_t dataEnd = next;
    for (CDImageDir* dir = root.get(); dir != nullptr; dir = dir->next_joliet) next = dir->AssignUdfSectors(next);
    WriteUdfStructures(target, start, next);
    if (modified) {
      // The closing session repeats this one's metadata with the archive
      // listed; where it would not fit, the archive stays in UDF only.
      const std::uint64_t closing = std::max<std::uint64_t>(
          608, cd_session_cpp::RoundUp32(std::uint64_t{metadataEnd - start} + (next - dataEnd) + 64 + 131 + 288 + 160));
      const std::uint64_t gap = session_gaps ? 6902 + (start == 0 ? 4500 : 0) : 0;
      const std::uint64_t after = (std::uint64_t{start} + session_sectors + 15) & ~std::uint64_t{15};
      if (after + gap + closing + 32 > disc_end) modified = false;
    }
  } else {
    session_sectors = WritePadding(target, session_sectors);
  }
  if (IsErrorPending()) return;
  if (target->IsErrorPending()) return SetError(target->GetError());

  if (rewritable && modified) {
    // An image file whose archive came out shorter: its descriptors and
    // directories are written again with the final sizes.
    auto* seekable = dynamic_cast<raccess_file*>(target);
    if (seekable == nullptr) return SetError(cd_session_cpp::FileError(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
    seekable->Seek(0);
    if (target->IsErrorPending()) return SetError(target->GetError());
    BurnEx(target, 0, 0xFFFFFFFF, metadataEnd);
    return;
  }
  target->Flush();
  if (target->IsErrorPending()) SetError(target->GetError());
}

void CDImageBuilderISO::WriteImage(ro_file* out, std::uint32_t discEnd) {
  BurnEx(out, 0, discEnd, 0);
  if (special_file != nullptr) special_file->rewritable = true;
}
