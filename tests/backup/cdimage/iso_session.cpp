#include "tests/backup/cdimage/iso_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "backup/cdimage/iso9660.h"
#include "common/md5.h"
#include "common/text.h"
#include "file/unix/posix_file.h"
#include "tests/backup/cdimage/udf_session.h"

namespace CdImageTest {

namespace {

constexpr std::uint32_t kSector = 2048;

std::uint32_t SectorsOf(std::size_t bytes) { return static_cast<std::uint32_t>((bytes + kSector - 1) / kSector); }

// Copies the data regions of `path` to `at` in the image; holes stay holes.
void CopyData(int image, const std::string& path, off_t at) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  std::vector<char> buffer(1 << 20);
  off_t data = 0;
  while ((data = ::lseek(fd, data, SEEK_DATA)) >= 0) {
    const off_t hole = ::lseek(fd, data, SEEK_HOLE);
    for (off_t p = data; p < hole;) {
      const ssize_t got = ::pread(fd, buffer.data(), std::min<off_t>(buffer.size(), hole - p), p);
      if (got <= 0 || ::pwrite(image, buffer.data(), got, at + p) != got) {
        ::close(fd);
        throw std::runtime_error("cannot copy " + path);
      }
      p += got;
    }
    data = hole;
  }
  ::close(fd);
}

void Require(bool condition, const char* what) {
  if (!condition) throw std::runtime_error(what);
}

}  // namespace

void AddTreeThroughBuilder(CDImageBuilderISO& builder, const std::string& path,
                           std::map<const CDImageFile*, std::string>& sources) {
  ForEachSourceFile(builder, path, [&](const std::filesystem::path& entry, const std::string& relative) {
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    Require(fd >= 0, "cannot open a source");
    const Common::WString wide = Common::Utf8ToWString(relative);
    builder.AddFile(new posix_file(fd, false), wide.c_str());
    Require(!builder.IsErrorPending(), "AddFile failed");
    Common::WString name;
    CDImageDir* dir = FindDir(builder.root.get(), wide.c_str(), false, name);
    Require(dir != nullptr, "the added file's directory is missing");
    CDImageFile* added = dir->Find(name);
    Require(added != nullptr, "the added file is missing");
    sources[added] = entry.string();
  });
}

IsoSession LayOutIsoSession(CDImageBuilderISO& builder, const std::string& image,
                            const std::map<const CDImageFile*, std::string>& sources) {
  CDImageDir* root = builder.root.get();
  SortDirectories(root);
  IsoSession session{};
  session.iso_table_size = static_cast<std::uint32_t>(Iso9660::PathTableSize(root, false));
  session.joliet_table_size = static_cast<std::uint32_t>(Iso9660::PathTableSize(root, true));
  const std::uint32_t isoTableSectors = SectorsOf(session.iso_table_size);
  const std::uint32_t jolietTableSectors = SectorsOf(session.joliet_table_size);
  std::uint32_t next = 32 + 2 * isoTableSectors;
  for (CDImageDir* dir = root; dir; dir = dir->next_iso) {
    dir->iso_dir_sector = next;
    next += dir->iso_dir_size / kSector;
  }
  const std::uint32_t jolietTable = next;
  next += 2 * jolietTableSectors;
  for (CDImageDir* dir = root; dir; dir = dir->next_joliet) {
    dir->sector = next;
    next += static_cast<std::uint32_t>(dir->size / kSector);
  }
  const std::uint32_t metadataEnd = next;
  for (CDImageDir* dir = root; dir; dir = dir->next_joliet) next = dir->AssignDataSectors(next);
  session.sectors = std::max<std::uint32_t>(608, (next + 191) & ~31u);
  builder.session_sectors = session.sectors;

  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  Require(fd >= 0, "cannot create the image");
  Iso9660::VolumeLayout layout{0, session.sectors, session.iso_table_size, isoTableSectors,
                               session.joliet_table_size, jolietTable, jolietTableSectors};
  unsigned char sector[kSector];
  SectorWriter descriptors(fd, 16);
  Iso9660::BuildPrimaryDescriptor(sector, builder, layout);
  unsigned long done = 0;
  descriptors.Write(sector, kSector, done);
  Iso9660::BuildJolietDescriptor(sector, builder, layout);
  descriptors.Write(sector, kSector, done);
  Iso9660::BuildTerminator(sector);
  descriptors.Write(sector, kSector, done);

  MD5Context digest;
  SectorWriter out(fd, 32);
  Require(!Iso9660::WritePathTables(&out, digest, root, false).Failed(), "the ISO 9660 path tables");
  for (CDImageDir* dir = root; dir; dir = dir->next_iso) dir->WriteAsciiDirectory(&out, digest);
  Require(out.Sector() == jolietTable && !out.IsErrorPending(), "the ISO 9660 directories do not end where planned");
  Require(!Iso9660::WritePathTables(&out, digest, root, true).Failed(), "the Joliet path tables");
  for (CDImageDir* dir = root; dir; dir = dir->next_joliet) dir->WriteJolietDirectory(&out, digest);
  Require(out.Sector() == metadataEnd && !out.IsErrorPending(), "the Joliet directories do not end where planned");

  for (const auto& [entry, path] : sources)
    CopyData(fd, path, static_cast<off_t>(entry->sector) * kSector);
  SectorWriter padding(fd, next);
  Require(WritePadding(&padding, next) == session.sectors, "the padding does not end the session");
  ::close(fd);
  return session;
}

}  // namespace CdImageTest
