#include "tests/backup/cdimage/udf_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "backup/cdimage/udf.h"
#include "common/text.h"
#include "file/unix/posix_file.h"

namespace CdImageTest {

namespace {

constexpr std::size_t kSector = Udf::kSectorSize;

void PutSector(int fd, std::uint32_t sector, const unsigned char* data) {
  if (::pwrite(fd, data, kSector, static_cast<off_t>(sector) * kSector) != static_cast<ssize_t>(kSector))
    throw std::runtime_error("cannot write the image");
}

// A volume-recognition sector (ECMA-167 2/9.1): type 0, the identifier,
// version 1.
void PutRecognition(int fd, std::uint32_t sector, const char* identifier) {
  unsigned char data[kSector] = {};
  std::memcpy(data + 1, identifier, 5);
  data[6] = 1;
  PutSector(fd, sector, data);
}

// Copies the source from `sector` on; returns the sectors it takes.
std::uint32_t PutData(int fd, std::uint32_t sector, CDImageNormalFile& file) {
  std::vector<unsigned char> chunk(1 << 20);
  off_t at = static_cast<off_t>(sector) * kSector;
  long long left = file.size;
  while (left > 0) {
    unsigned long done = 0;
    const unsigned long want = static_cast<unsigned long>(std::min<long long>(left, chunk.size()));
    file.source->Read(chunk.data(), want, done);
    if (done == 0) throw std::runtime_error("the source ended early");
    if (!AllZero(chunk.data(), chunk.data() + done) &&
        ::pwrite(fd, chunk.data(), done, at) != static_cast<ssize_t>(done))
      throw std::runtime_error("cannot write the image");
    at += static_cast<off_t>(done);
    left -= static_cast<long long>(done);
  }
  return static_cast<std::uint32_t>((file.size + kSector - 1) / kSector);
}

}  // namespace

void SectorWriter::Write(const void* data, unsigned long size, unsigned long& done) {
  done = 0;
  if (m_limit >= 0 && m_limit < static_cast<long long>(size / kSector)) return;
  const ssize_t written = ::pwrite(m_fd, data, size, static_cast<off_t>(m_sector) * kSector);
  if (written < 0) return;
  done = static_cast<unsigned long>(written);
  m_sector += static_cast<std::uint32_t>(done / kSector);
  if (m_limit >= 0) m_limit -= static_cast<long long>(done / kSector);
}

Session WriteSession(CDImageBuilderISO& builder, int fd, std::uint32_t start) {
  Session session{};
  session.start = start;
  PutRecognition(fd, start + 16, "BEA01");
  PutRecognition(fd, start + 17, "NSR02");
  PutRecognition(fd, start + 18, "TEA01");

  // The Joliet chain, breadth first, and the data of every new file after
  // the session's sector 256, which holds the first anchor.
  std::uint32_t next = start + Udf::kFirstAnchor + 1;
  std::vector<CDImageDir*> dirs;
  std::deque<CDImageDir*> queue{builder.root.get()};
  while (!queue.empty()) {
    CDImageDir* dir = queue.front();
    queue.pop_front();
    if (!dirs.empty()) dirs.back()->next_joliet = dir;
    dirs.push_back(dir);
    dir->next_joliet = nullptr;
    for (const auto& child : dir->children) {
      if (child->IsDir()) {
        queue.push_back(static_cast<CDImageDir*>(child.get()));
      } else if (child->Type() == kCDImageNormalFile) {
        auto& file = static_cast<CDImageNormalFile&>(*child);
        file.sector = next;
        next += PutData(fd, next, file);
      }
    }
  }
  session.first_entry = next;
  for (CDImageDir* dir : dirs) next = dir->AssignUdfSectors(next);
  session.fsd = next;
  unsigned char anchor[kSector];
  Udf::BuildAnchor(anchor, start + Udf::kFirstAnchor, session.fsd);
  PutSector(fd, start + Udf::kFirstAnchor, anchor);
  builder.udf_first_anchor = true;
  SectorWriter out(fd, session.first_entry);
  builder.WriteUdfStructures(&out, start, session.fsd);
  if (out.IsErrorPending() || builder.IsErrorPending()) throw std::runtime_error("the UDF area was not written");
  session.end = start + builder.session_sectors;
  if (out.Sector() != session.end) throw std::runtime_error("the UDF area does not end the session");
  return session;
}

void MakeOld(CDImageDir& dir) {
  for (auto& child : dir.children) {
    if (child->IsDir()) {
      MakeOld(static_cast<CDImageDir&>(*child));
      continue;
    }
    if (child->Type() == kCDImageOldFile) continue;
    auto old = std::make_unique<CDImageOldFile>(child->name);
    old->iso_name = child->iso_name;
    old->size = child->size;
    old->sector = child->sector;
    old->udf_sector = child->udf_sector;
    old->time = child->time;
    old->has_udf_entry = true;
    child = std::move(old);
  }
}

void ForEachSourceFile(CDImageBuilderISO& builder, const std::string& path,
                       const std::function<void(const std::filesystem::path&, const std::string&)>& file) {
  namespace fs = std::filesystem;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::recursive_directory_iterator(path)) entries.push_back(entry.path());
  std::sort(entries.begin(), entries.end());
  for (const fs::path& entry : entries) {
    const std::string relative = fs::relative(entry, path).string();
    if (fs::is_directory(fs::symlink_status(entry))) {
      // The directory is made on the way to a name inside it.
      Common::WString name;
      const Common::WString inside = Common::Utf8ToWString(relative + "/x");
      if (!FindDir(builder.root.get(), inside.c_str(), true, name)) throw std::runtime_error("refused: " + relative);
      continue;
    }
    file(entry, relative);
  }
}

void AddTree(CDImageBuilderISO& builder, const std::string& path) {
  ForEachSourceFile(builder, path, [&](const std::filesystem::path& entry, const std::string& relative) {
    Common::WString name;
    const Common::WString wide = Common::Utf8ToWString(relative);
    CDImageDir* dir = FindDir(builder.root.get(), wide.c_str(), true, name);
    if (!dir) throw std::runtime_error("refused: " + relative);
    const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + entry.string());
    auto* file = new CDImageNormalFile(name, new posix_file(fd, false));
    file->SetSize(static_cast<long long>(std::filesystem::file_size(entry)));
    file->time = builder.root->time;
    dir->Append(file);
  });
}

}  // namespace CdImageTest
