#include "resizer/hfsplus/rollback_log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "resizer/errors.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace resizer::hfsplus {

namespace rollback_log_cpp { namespace {
constexpr const char kCannotKeep[] = "Internal error: the sectors a resize overwrites cannot be kept";
constexpr const char kCannotRollBack[] = "Internal error: the overwritten sectors cannot be read back";
constexpr unsigned long long kBufferBytes = 1u << 20;

// The keep file's failure: a full file system (or one past its largest
// file) is a full disk, with the system's reason; anything else a write
// error with it.
[[noreturn]] void ThrowKeepFailure(int error) {
  if (error == ENOSPC || error == EFBIG || error == EDQUOT) {
    DiskFull full(COMMON_LOCATION);
    full.AddPosixError(error);
    throw full;
  }
  WriteError failure(COMMON_LOCATION);
  if (error != 0) failure.AddPosixError(error);
  throw failure;
}

// Whole transfers at an offset of the keep file; false with errno set.
bool WriteAt(int fd, const unsigned char* data, unsigned long long bytes, unsigned long long offset) {
  while (bytes > 0) {
    const ssize_t n = pwrite(fd, data, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    data += n;
    bytes -= static_cast<unsigned long long>(n);
    offset += static_cast<unsigned long long>(n);
  }
  return true;
}

bool ReadAt(int fd, unsigned char* data, unsigned long long bytes, unsigned long long offset) {
  while (bytes > 0) {
    const ssize_t n = pread(fd, data, bytes, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    bytes -= static_cast<unsigned long long>(n);
    offset += static_cast<unsigned long long>(n);
  }
  return true;
}
} }  // namespace rollback_log_cpp

RollbackLog::RollbackLog(HFSPlusProcessor& s) : source(s) {}

RollbackLog::~RollbackLog() {
  if (file != nullptr) std::fclose(file);
}

void RollbackLog::Keep(const HFSPlusProcessor& writer, unsigned long long sector, unsigned long long count) {
  if (count == 0 || writer.disk == nullptr || writer.disk != source.disk) return;
  if (writer.GetSectorSize() != source.GetSectorSize()) return;
  const unsigned long long first = writer.GetFirstSector() + sector, end = first + count;
  const unsigned long long sFirst = source.GetFirstSector(), sEnd = sFirst + source.GetPartitionSectors();
  const unsigned long long lo = std::max(first, sFirst), hi = std::min(end, sEnd);
  if (lo >= hi) return;
  // Source-relative from here.
  unsigned long long pos = lo - sFirst;
  const unsigned long long stop = hi - sFirst;
  auto it = kept.upper_bound(pos);
  if (it != kept.begin()) {
    const auto before = std::prev(it);
    if (before->second > pos) pos = before->second;
  }
  while (pos < stop) {
    it = kept.lower_bound(pos);
    const unsigned long long gapEnd = it == kept.end() ? stop : std::min(stop, it->first);
    if (gapEnd > pos) Save(pos, gapEnd - pos);
    if (it == kept.end() || it->first >= stop) break;
    pos = it->second;
  }
  Mark(lo - sFirst, stop);
}

void RollbackLog::Save(unsigned long long sector, unsigned long long count) {
  const unsigned long long ss = source.GetSectorSize();
  if (ss == 0) ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotKeep);
  if (file == nullptr) {
    errno = 0;
    file = std::tmpfile();
    if (file == nullptr) rollback_log_cpp::ThrowKeepFailure(errno);
    bufferSectors = std::max<unsigned long long>(1, rollback_log_cpp::kBufferBytes / ss);
    buffer.Allocate(bufferSectors * ss, std::max<unsigned long long>(ss, 8));
  }
  // Written through the descriptor, unbuffered: a failure shows at the
  // piece it hits, before the write it guards, and every piece listed is
  // in the file whole, for a rollback to put back whatever came later.
  for (unsigned long long done = 0; done < count;) {
    const unsigned long long n = std::min(bufferSectors, count - done);
    source.Read(sector + done, n, buffer.Data());
    if (!rollback_log_cpp::WriteAt(fileno(file), buffer.Data(), n * ss, fileBytes + done * ss))
      rollback_log_cpp::ThrowKeepFailure(errno);
    done += n;
  }
  pieces.push_back({sector, count, fileBytes});
  fileBytes += count * ss;
  keptSectors += count;
}

void RollbackLog::Mark(unsigned long long first, unsigned long long end) {
  auto it = kept.lower_bound(first);
  if (it != kept.begin()) {
    const auto before = std::prev(it);
    if (before->second >= first) {
      first = before->first;
      end = std::max(end, before->second);
      it = kept.erase(before);
    }
  }
  while (it != kept.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = kept.erase(it);
  }
  kept.emplace(first, end);
}

void RollbackLog::Rollback() {
  if (file == nullptr) return;
  const unsigned long long ss = source.GetSectorSize();
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    for (unsigned long long done = 0; done < piece->count;) {
      const unsigned long long n = std::min(bufferSectors, piece->count - done);
      if (!rollback_log_cpp::ReadAt(fileno(file), buffer.Data(), n * ss, piece->offset + done * ss))
        ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotRollBack);
      source.Write(piece->sector + done, n, buffer.Data());
      done += n;
    }
  }
}

}  // namespace resizer::hfsplus
