// The per-file backup stream's common restore over any chunks: the input is
// a flags byte, then chunks (a kind byte, a 16-bit length, the payload),
// restored as one entry directly or under a temporary name into a directory
// in memory whose files keep only what was written where (holes cost
// nothing, so far-out sparse offsets are safe to try). A restore succeeds or
// fails with a file error (module 4); a failed one leaves no entry but a
// directory; no file holds data past what the stream gave it.

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "file/backup/restore_file.h"
#include "file/file_error.h"
#include "fuzz/fuzz.h"
#include "testing/per_file_stream_standins.h"

namespace {

// Data bytes a file may hold; past them writes run short (a full disk).
constexpr long long kDataBudget = 1 << 20;

struct Stored {
  std::map<long long, std::string> pieces;  // offset -> bytes written there
  long long size = 0;
  long long data = 0;
};

class SparseFile : public ro_file {
 public:
  explicit SparseFile(Stored* stored) : m_stored(stored) {}
  void Write(const void* bytes, unsigned long size, unsigned long& done) override {
    done = 0;
    const long long room = kDataBudget - m_stored->data;
    const unsigned long n = static_cast<long long>(size) > room ? static_cast<unsigned long>(room) : size;
    if (n == 0) return;
    m_stored->pieces[m_position].assign(static_cast<const char*>(bytes), n);
    m_stored->data += n;
    m_position += n;
    if (m_position > m_stored->size) m_stored->size = m_position;
    done = n;
  }
  void Truncate(long long size) override { m_stored->size = size; }
  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position = WrappingAdd(m_position, delta); }
  long long SeekEnd(long long delta) override { return m_position = WrappingAdd(m_stored->size, delta); }

 private:
  Stored* m_stored;
  long long m_position = 0;
};

Common::Error Fail(unsigned int code) { return Common::Error(COMMON_LOCATION, code, File::ErrorText(code)); }

// A directory that only keeps what is made in it, by name and kind.
class RecordingDir : public ro_dir {
 public:
  std::map<Common::WString, int> kinds;
  std::map<Common::WString, Stored> files;

  ro_file* CreateO(const unsigned short* name, bool, const file_access_internals* access) override {
    const Common::WString key(name);
    const bool fresh = access != nullptr && (access->reserved & kFileAccessCreateNew) != 0;
    if (kinds.count(key) != 0 && (fresh || kinds[key] != FILE_TYPE_REGULAR)) {
      SetError(Fail(File::kAlreadyExist));
      return nullptr;
    }
    kinds[key] = FILE_TYPE_REGULAR;
    files[key] = Stored();
    ClearError();
    return new SparseFile(&files[key]);
  }
  ro_file* OpenO(const unsigned short*, bool) override { return Refuse<ro_file>(); }
  void Remove(const unsigned short* name) override {
    kinds.erase(Common::WString(name));
    files.erase(Common::WString(name));
    ClearError();
  }
  void Rename(const unsigned short* from, const unsigned short* to) override {
    const Common::WString a(from), b(to);
    if (kinds.count(a) == 0) return SetError(Fail(File::kNotFound));
    kinds[b] = kinds[a];
    kinds.erase(a);
    if (files.count(a) != 0) {
      files[b] = files[a];
      files.erase(a);
    }
    ClearError();
  }
  void CreateDir(const unsigned short* name, const file_access_internals*) override { Make(name, FILE_TYPE_DIRECTORY); }
  void RemoveDir(const unsigned short* name) override { Remove(name); }
  void CreateSymLink(const unsigned short* name, const unsigned short* target, file_type, const file_access_internals*) override {
    FUZZ_CHECK(target != nullptr);
    Make(name, FILE_TYPE_SYMLINK);
  }
  void CreateDeviceNode(const unsigned short* name, file_type kind, unsigned int, unsigned int, unsigned int) override {
    Make(name, static_cast<int>(kind));
  }
  ro_dir* OpenDirO(const unsigned short*) override { return Refuse<ro_dir>(); }
  ro_dir* OpenDirOfFileO(const unsigned short*&) override { return Refuse<ro_dir>(); }

 private:
  void Make(const unsigned short* name, int kind) {
    const Common::WString key(name);
    if (kinds.count(key) != 0) return SetError(Fail(File::kAlreadyExist));
    kinds[key] = kind;
    ClearError();
  }
  template <class T>
  T* Refuse() {
    SetError(Fail(File::kUnsupported));
    return nullptr;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned int flags = in.Byte();
  std::vector<Testing::StreamChunk> chunks;
  long long given = 0;  // payload bytes of the stream
  while (in.Left() > 0 && chunks.size() < 64) {
    Testing::StreamChunk chunk;
    chunk.kind = static_cast<char>(in.Byte());
    chunk.bytes = in.Take(in.Word());
    given += static_cast<long long>(chunk.bytes.size());
    chunks.push_back(std::move(chunk));
  }
  Testing::ListChunkReader reader(std::move(chunks));
  RecordingDir dir;
  const Common::WString name = Common::ToWString(u"x");
  Common::Error result;
  if ((flags & 0x80) != 0) {
    bool pending = false;
    result = RestoreFile(&dir, name.c_str(), {&reader, nullptr, flags & 0x7F}, true, pending);
    FUZZ_CHECK(!pending);
  } else {
    result = RestoreFile(&dir, name.c_str(), {&reader, nullptr, flags});
  }
  const unsigned int code = result.GetCode();
  FUZZ_CHECK(code == 0 || (code >> 16) == File::kModule);
  if (code == 0) {
    // Exactly the entry, nothing under another name.
    FUZZ_CHECK(dir.kinds.size() == 1 && dir.kinds.count(name) == 1);
  } else {
    for (const auto& entry : dir.kinds) FUZZ_CHECK(entry.second == FILE_TYPE_DIRECTORY);
  }
  for (const auto& entry : dir.files) FUZZ_CHECK(entry.second.data <= given);
  return 0;
}
