#pragma once

// Assembles a UDF-only session image from a builder's tree, the way a disc
// holds it: the three volume-recognition sectors at the session's sector
// 16, the first anchor at its sector 256, the data of every normal file
// from the sector after it, then the builder's UDF area. A later session
// goes behind the earlier one in the same image file.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "backup/cdimage/cd_image.h"
#include "file/file.h"

namespace CdImageTest {

// Writes 2048-byte sectors into a file descriptor from `sector` on; after
// `limit` sectors (when set) every write is short, as on a full medium.
class SectorWriter : public o_file {
 public:
  SectorWriter(int fd, std::uint32_t sector, long long limit = -1) : m_fd(fd), m_sector(sector), m_limit(limit) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override;
  std::uint32_t Sector() const { return m_sector; }

 private:
  int m_fd;
  std::uint32_t m_sector;
  long long m_limit;
};

struct Session {
  std::uint32_t start;
  std::uint32_t first_entry;  // the root's File Entry
  std::uint32_t fsd;          // U
  std::uint32_t end;          // one past the last sector
};

// Writes the session at `start` into the image open at `fd`. The Joliet
// chain is laid out breadth first. Zero blocks of a source are skipped, so
// sparse sources stay sparse in the image.
Session WriteSession(CDImageBuilderISO& builder, int fd, std::uint32_t start);

// Every file of the tree becomes an old entry whose File Entry is on the
// disc, as after writing a session.
void MakeOld(CDImageDir& dir);

// Walks the local tree below `path` in sorted order: each directory is made
// in the builder's tree (std::runtime_error when refused), and `file` is
// called with every other entry and its path relative to `path`.
void ForEachSourceFile(CDImageBuilderISO& builder, const std::string& path,
                       const std::function<void(const std::filesystem::path&, const std::string&)>& file);

// Adds the local tree below `path` (directories and regular files, sources
// opened for reading) to the builder's root; names in sorted order.
void AddTree(CDImageBuilderISO& builder, const std::string& path);

}  // namespace CdImageTest
