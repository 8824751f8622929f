// The disc image builder's read of a previous session: a medium made of the
// input (fuzz/volume_image.h, its sector size unused) read back into a new
// builder from its UDF file system or its Joliet directories. Any medium
// gives a tree or a file error (module 4), never a crash, a hang, a huge
// allocation or a read outside the medium; a tree that was read holds only
// named entries, a directory's children of distinct names; with option bit
// 1 the next session is planned and written after it, which fails with a
// file error or reads back as the same tree. With option bit 2 the medium is
// first asked where its next session starts, as a medium whose sessions
// are emulated in one track is.
//
// Input: an option byte (bit 0: the builder writes UDF; bit 1: write the
// next session; bit 2: ask for the next session's start), a byte that places the session at 16 times that sector of
// the medium, then the medium.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "backup/cdimage/cd_image.h"
#include "file/file_error.h"
#include "fuzz/fuzz.h"
#include "fuzz/volume_image.h"

namespace {

// The medium, read-only, over the image's bytes without a copy.
class MediumFile : public ri_file {
 public:
  MediumFile(const unsigned char* data, std::size_t size) : m_data(data), m_size(size) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending() || m_at >= m_size) return;
    done = static_cast<unsigned long>(std::min<std::size_t>(size, m_size - m_at));
    std::memcpy(buffer, m_data + m_at, done);
    m_at += done;
  }
  long long Seek(long long position) override {
    if (position < 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
      return -1;
    }
    m_at = static_cast<std::size_t>(position);
    return position;
  }
  long long SeekRel(long long delta) override { return Seek(static_cast<long long>(m_at) + delta); }
  long long SeekEnd(long long delta) override { return Seek(static_cast<long long>(m_size) + delta); }

 private:
  const unsigned char* m_data;
  std::size_t m_size;
  std::size_t m_at = 0;
};

// Keeps what is written, up to a bound past which it is a full disk.
class SessionOut : public ro_file {
 public:
  static constexpr std::size_t kLimit = 16u << 20;
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (m_at > kLimit || size > kLimit - m_at) return;  // short: full
    if (m_at + size > bytes.size()) bytes.resize(m_at + size);
    std::memcpy(bytes.data() + m_at, data, size);
    m_at += size;
    done = size;
  }
  long long Seek(long long position) override { return static_cast<long long>(m_at = static_cast<std::size_t>(position)); }
  long long SeekRel(long long delta) override { return Seek(static_cast<long long>(m_at) + delta); }
  long long SeekEnd(long long delta) override { return Seek(static_cast<long long>(bytes.size()) + delta); }
  void Truncate(long long size) override { bytes.resize(static_cast<std::size_t>(size)); }

  std::vector<unsigned char> bytes;

 private:
  std::size_t m_at = 0;
};

// The medium grown by a session written at byte `at`: the medium's bytes
// below it (zeros past the medium's end), the session's from there.
class GrownMedium : public ri_file {
 public:
  GrownMedium(const unsigned char* old, std::size_t oldSize, std::size_t at, const std::vector<unsigned char>& session)
      : m_old(old), m_oldSize(oldSize), m_start(at), m_session(session) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    auto* out = static_cast<unsigned char*>(buffer);
    while (done < size && m_at < m_start + m_session.size()) {
      const std::size_t n = std::min<std::size_t>(size - done, (m_at < m_start ? m_start : m_start + m_session.size()) - m_at);
      if (m_at >= m_start)
        std::memcpy(out + done, m_session.data() + (m_at - m_start), n);
      else if (m_at >= m_oldSize)
        std::memset(out + done, 0, n);
      else {
        const std::size_t kept = std::min(n, m_oldSize - m_at);
        std::memcpy(out + done, m_old + m_at, kept);
        std::memset(out + done + kept, 0, n - kept);
      }
      done += static_cast<unsigned long>(n);
      m_at += n;
    }
  }
  long long Seek(long long position) override {
    if (position < 0) {
      SetError(Common::Error(COMMON_LOCATION, File::kSeekError, TEXT_FILE_SEEK_ERROR));
      return -1;
    }
    m_at = static_cast<std::size_t>(position);
    return position;
  }
  long long SeekRel(long long delta) override { return Seek(static_cast<long long>(m_at) + delta); }
  long long SeekEnd(long long delta) override { return Seek(static_cast<long long>(m_start + m_session.size()) + delta); }

 private:
  const unsigned char* m_old;
  std::size_t m_oldSize;
  std::size_t m_start;
  const std::vector<unsigned char>& m_session;
  std::size_t m_at = 0;
};

// The tree the next session lists is the one imported: the same names,
// kinds, sizes and data sectors, directory by directory.
void CheckSameTree(const CDImageDir& written, const CDImageDir& read) {
  std::vector<std::pair<const CDImageDir*, const CDImageDir*>> dirs{{&written, &read}};
  while (!dirs.empty()) {
    const auto [w, r] = dirs.back();
    dirs.pop_back();
    FUZZ_CHECK(w->children.size() == r->children.size());
    for (const auto& child : w->children) {
      const CDImageFile* found = r->Find(child->name);
      FUZZ_CHECK(found != nullptr);
      FUZZ_CHECK(found->IsDir() == child->IsDir());
      if (child->IsDir()) {
        dirs.emplace_back(static_cast<const CDImageDir*>(child.get()), static_cast<const CDImageDir*>(found));
        continue;
      }
      FUZZ_CHECK(found->size == child->size);
      if (child->size != 0) FUZZ_CHECK(found->sector == child->sector);
    }
  }
}

// The number of entries of the tree.
std::size_t CheckTree(const CDImageDir& root) {
  std::size_t entries = 0;
  std::vector<const CDImageDir*> dirs{&root};
  while (!dirs.empty()) {
    const CDImageDir* dir = dirs.back();
    dirs.pop_back();
    std::set<Common::WString> names;
    for (const auto& child : dir->children) {
      FUZZ_CHECK(!child->name.empty());
      FUZZ_CHECK(child->name.find(static_cast<unsigned short>(0)) == Common::WString::npos);
      FUZZ_CHECK(names.insert(child->name).second);
      ++entries;
      if (child->IsDir()) dirs.push_back(static_cast<const CDImageDir*>(child.get()));
    }
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fuzz::VolumeImage image;
  Fuzz::Input in(data, size);
  const unsigned options = in.Byte();
  const std::size_t start = std::size_t{in.Byte()} * 16 * 2048;
  image.Make(in);
  if (start > image.size) return 0;

  MediumFile medium(image.Data(), image.size);
  if ((options & 4) != 0) {
    unsigned next = 0;
    const Common::Error asked = CDImageBuilderISO::GetEmulatedSessionSize(&medium, next);
    FUZZ_CHECK(asked.IsSuccess() || asked.GetCode() >> 16 == 4);
    FUZZ_CHECK(next % 32 == 0);
    medium.ClearError();
  }

  CDImageBuilderISO builder((options & 1) != 0);
  medium.Seek(static_cast<long long>(start));
  builder.LoadPreviousSession(&medium);
  const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (builder.IsErrorPending()) {
    if (show) std::printf("refused: %x\n", builder.PeekError().GetCode());
    FUZZ_CHECK(builder.PeekError().GetCode() >> 16 == 4);
    return 0;
  }
  const std::size_t entries = CheckTree(*builder.root);
  if (show) std::printf("entries: %zu, udf root %u\n", entries, builder.root->udf_sector);
  if ((options & 2) == 0) return 0;

  const std::uint32_t next = static_cast<std::uint32_t>((image.size / 2048 + 15) / 16 * 16);
  SessionOut out;
  builder.BurnEx(&out, next, next + 100000, 0);
  if (builder.IsErrorPending()) {
    FUZZ_CHECK(builder.PeekError().GetCode() >> 16 == 4);
    return 0;
  }
  GrownMedium grown(image.Data(), image.size, std::size_t{next} * 2048, out.bytes);
  grown.Seek(static_cast<long long>(next) * 2048);
  CDImageBuilderISO again((options & 1) != 0);
  again.LoadPreviousSession(&grown);
  if (show && again.IsErrorPending()) std::printf("the next session refused: %x\n", again.PeekError().GetCode());
  FUZZ_CHECK(!again.IsErrorPending());
  CheckSameTree(*builder.root, *again.root);
  return 0;
}
