#pragma once

// Helpers of the read cache and chunk reader tests: the chunk files that
// make_chunks.py builds with python's zlib (made once per test program), a
// source file that records what the cache asks of it, and readers of whole
// chunk streams.

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "archive/read_cache.h"
#include "archive/reader.h"
#include "archive_test_util.h"
#include "backup/volume_ioctl.h"
#include "file/file_error.h"
#include "testing/memory_file.h"

namespace ArchiveTest {

// The whole file in one read: through a stream iterator, each byte was a
// call of unoptimised test code (a 4 MiB archive took a second).
inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
  if (size < 0) return "";
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(size));
  bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return bytes;
}

// The folder with make_chunks.py's files; empty when python3 failed.
inline const std::string& ChunkFiles() {
  static Testing::TempDir* dir = new Testing::TempDir();  // kept to the program's end
  static const std::string path = [] {
    const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_chunks.py";
    if (Testing::RunShell("python3 " + Quote(script) + " " + Quote(dir->Path())) != 0) return std::string();
    return dir->Path();
  }();
  return path;
}

inline std::string ChunkFile(const std::string& name) { return Slurp(ChunkFiles() + "/" + name); }

// An ri_file over another one that records every read and every "GVBN"
// request the cache makes. With a volume table it answers "GVBN" itself, as
// the volume layer does: the range of the volume that holds the position.
class RecordingSource : public ri_file {
 public:
  struct ReadCall {
    long long position;
    unsigned long asked;
    unsigned long got;
  };
  struct Bounds {
    long long position;
    long long start;
    long long length;
    unsigned int code;
  };

  explicit RecordingSource(ri_file* inner) : m_inner(inner) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (beforeRead) beforeRead(m_position, size);
    if (refuseFrom >= 0 && m_position >= refuseFrom) {
      reads.push_back({m_position, size, 0});
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    m_inner->Seek(m_position);
    m_inner->Read(buffer, size, done);
    reads.push_back({m_position, size, done});
    m_position += static_cast<long long>(done);
    Common::Error error = m_inner->GetError();
    if (error.Failed()) SetError(std::move(error));
    if (failReadsFrom >= 0 && m_position > failReadsFrom)
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  }
  long long Seek(long long position) override { return m_position = position; }
  long long SeekRel(long long delta) override { return m_position += delta; }
  long long SeekEnd(long long delta) override { return m_position = m_inner->SeekEnd(delta); }

  void IOCTL(ioctl_argument& request) override {
    if (request.code != backupmedia::kIoctlVolumeBounds) {
      m_inner->IOCTL(request);
      SetError(m_inner->GetError());
      return;
    }
    auto& r = static_cast<backupmedia::volume_ioctl&>(request);
    Bounds b{m_position, 0, 0, 0};
    if (!volumeStarts.empty()) {
      std::size_t v = 0;
      while (v + 1 < volumeStarts.size() && volumeStarts[v + 1] <= m_position) ++v;
      if (m_position < 0 || v + 1 >= volumeStarts.size()) {
        SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
      } else {
        r.first = static_cast<std::uint64_t>(volumeStarts[v]);
        r.second = static_cast<std::uint64_t>(volumeStarts[v + 1] - volumeStarts[v]);
      }
    } else if (bounds) {
      SetError(bounds(r));
    } else {
      m_inner->Seek(m_position);
      m_inner->IOCTL(request);
      SetError(m_inner->GetError());
    }
    b.start = static_cast<long long>(r.first);
    b.length = static_cast<long long>(r.second);
    b.code = PeekError().GetCode();
    asked.push_back(b);
  }

  std::vector<ReadCall> reads;
  std::vector<Bounds> asked;
  // Volume starts and the end of the last volume; empty: pass "GVBN" down.
  std::vector<long long> volumeStarts;
  // Answers "GVBN" in place of the inner file when set.
  std::function<Common::Error(backupmedia::volume_ioctl&)> bounds;
  std::function<void(long long, unsigned long)> beforeRead;
  // A read that ends past this position fails (after delivering its bytes).
  long long failReadsFrom = -1;
  // A read that starts at or past this position fails with nothing.
  long long refuseFrom = -1;

 private:
  ri_file* m_inner;
  long long m_position = 0;
};

// A read cache over bytes in memory, and the reader at a position.
struct CacheOver {
  explicit CacheOver(std::string bytes, Mutex* lock = nullptr)
      : file(std::move(bytes)), source(&file), cache(std::make_unique<Archive::CachedFile>(&source, lock)) {}
  Testing::MemoryFile file;
  RecordingSource source;
  std::unique_ptr<Archive::CachedFile> cache;
};

// Reads the stream to its end in pieces of `piece` bytes; stops at an error.
inline std::string ReadRest(ri_file& stream, std::size_t piece = 10007) {
  std::string out;
  std::string buffer(piece, '\0');
  for (;;) {
    unsigned long got = 0;
    stream.Read(buffer.data(), static_cast<unsigned long>(piece), got);
    out.append(buffer.data(), got);
    if (got == 0 || stream.IsErrorPending()) return out;
  }
}

inline std::string ReadSome(ri_file& stream, std::size_t n) {
  std::string out(n, '\0');
  unsigned long got = 0;
  stream.Read(out.data(), static_cast<unsigned long>(n), got);
  out.resize(got);
  return out;
}

// The chunks from the reader's position to the end of the file: id and
// content, each read whole.
struct ReadChunk {
  char id;
  long long offset;
  std::string content;
};
inline std::vector<ReadChunk> ReadChunks(Archive::Reader& reader, Common::Error& end) {
  std::vector<ReadChunk> out;
  for (;;) {
    const long long offset = reader.GetPos().first;
    char id = 0;
    std::unique_ptr<ri_file> stream(reader.NextChunk(id));
    if (!stream) {
      end = reader.GetError();
      return out;
    }
    out.push_back({id, offset, ReadRest(*stream)});
    if (stream->IsErrorPending()) {
      end = stream->GetError();
      return out;
    }
  }
}

}  // namespace ArchiveTest
