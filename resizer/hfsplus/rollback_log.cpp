#include "resizer/hfsplus/rollback_log.h"

#include <algorithm>
#include <iterator>

#include "resizer/errors.h"
#include "resizer/hfsplus/fs_hfsplus.h"

namespace resizer::hfsplus {

namespace rollback_log_cpp { namespace {
constexpr const char kCannotKeep[] = "Internal error: the sectors a resize overwrites cannot be kept";
constexpr const char kCannotRollBack[] = "Internal error: the overwritten sectors cannot be read back";
constexpr unsigned long long kBufferBytes = 1u << 20;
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
    file = std::tmpfile();
    if (file == nullptr) ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotKeep);
    bufferSectors = std::max<unsigned long long>(1, rollback_log_cpp::kBufferBytes / ss);
    buffer.Allocate(bufferSectors * ss, std::max<unsigned long long>(ss, 8));
  }
  pieces.push_back({sector, count, fileBytes});
  for (unsigned long long done = 0; done < count;) {
    const unsigned long long n = std::min(bufferSectors, count - done);
    source.Read(sector + done, n, buffer.Data());
    if (std::fwrite(buffer.Data(), ss, n, file) != n) ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotKeep);
    done += n;
  }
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
  if (std::fflush(file) != 0) ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotRollBack);
  for (auto piece = pieces.rbegin(); piece != pieces.rend(); ++piece) {
    if (std::fseek(file, static_cast<long>(piece->offset), SEEK_SET) != 0)
      ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotRollBack);
    for (unsigned long long done = 0; done < piece->count;) {
      const unsigned long long n = std::min(bufferSectors, piece->count - done);
      if (std::fread(buffer.Data(), ss, n, file) != n) ThrowInternal(COMMON_LOCATION, rollback_log_cpp::kCannotRollBack);
      source.Write(piece->sector + done, n, buffer.Data());
      done += n;
    }
  }
}

}  // namespace resizer::hfsplus
