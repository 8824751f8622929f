// The view of a Win32 stream chunk's unnamed data (NTBackupStreamData) over
// any chunk, positionable or read forward only, under reads, seeks, size
// and rewind that the input chooses. The input: a flags byte (bit 0: the
// chunk is read forward only), a 16-bit length of the operations, the
// operations (a kind byte and a 32-bit value each), then the chunk.
//
// Checked against a plain decoding of the same records: every byte a read
// gives is the byte at its position; a read never gives more than asked;
// a size is the decoded size when the chunk is whole; every failure is a
// file error of the view's own (end, seek, damage).

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include "common/endian.h"
#include "file/backup/backed_up_file_reader.h"
#include "file/backup/sequential_chunk.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "fuzz/fuzz.h"

namespace {

// Beyond this logical size the content is not modelled, only the codes.
constexpr std::uint64_t kModelLimit = 1 << 22;

struct Model {
  std::string bytes;      // the logical content up to the end or the damage
  bool damaged = false;
  bool modelled = true;
};

Model Decode(const std::string& chunk) {
  Model m;
  std::size_t at = 0;
  std::uint64_t current = 0;
  const auto damage = [&] { m.damaged = true; };
  while (at < chunk.size()) {
    if (chunk.size() - at < 20) return damage(), m;
    const auto* h = reinterpret_cast<const unsigned char*>(chunk.data() + at);
    const std::uint32_t id = Common::LoadLE32(h);
    const std::uint64_t size = Common::LoadLE64(h + 8);
    const std::uint32_t nameSize = Common::LoadLE32(h + 16);
    at += 20;
    const std::uint64_t rest = chunk.size() - at;
    if (size > (1ull << 63) - 1) return damage(), m;
    if (nameSize != 0 || (id != 1 && id != 9)) {
      if (size + nameSize > rest) return damage(), m;
      at += static_cast<std::size_t>(size + nameSize);
      continue;
    }
    std::uint64_t data = size;
    if (id == 9) {
      if (size < 8) return damage(), m;
      if (rest < 8) return damage(), m;
      const std::uint64_t offset = Common::LoadLE64(h + 20);
      at += 8;
      data -= 8;
      if (offset > (1ull << 63) - 1 || offset < current || data > (1ull << 63) - 1 - offset) return damage(), m;
      if (offset > kModelLimit) {
        m.modelled = false;
        return m;
      }
      m.bytes.append(static_cast<std::size_t>(offset - current), '\0');
      current = offset;
    } else if (data > (1ull << 63) - 1 - current) {
      return damage(), m;
    }
    const std::uint64_t have = std::min<std::uint64_t>(data, chunk.size() - at);
    if (current + have > kModelLimit) {
      m.modelled = false;
      return m;
    }
    m.bytes.append(chunk, at, static_cast<std::size_t>(have));
    at += static_cast<std::size_t>(have);
    current += have;
    if (have < data) return damage(), m;
  }
  return m;
}

// A chunk read forward only.
class ForwardChunk : public SequentialChunkFile {
 public:
  explicit ForwardChunk(std::string bytes) : m_bytes(std::move(bytes)) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = static_cast<unsigned long>(std::min<std::size_t>({size, m_bytes.size() - m_at, 777}));
    std::memcpy(buffer, m_bytes.data() + m_at, done);
    m_at += done;
  }
  using ri_file::Read;

 private:
  std::string m_bytes;
  std::size_t m_at = 0;
};

bool Allowed(unsigned int code) {
  return code == 0 || code == File::kEof || code == File::kSeekError || code == File::kCorrupted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned int flags = in.Byte();
  const std::string ops = in.Take(in.Word());
  const std::string chunk = in.Rest();
  const Model model = Decode(chunk);

  std::unique_ptr<ri_file> source;
  if ((flags & 1) != 0) {
    source = std::make_unique<ForwardChunk>(chunk);
  } else {
    std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
    unsigned long done = 0;
    if (!chunk.empty()) file->Write(chunk.data(), static_cast<unsigned long>(chunk.size()), done);
    file->Seek(0);
    source = std::move(file);
  }
  NTBackupStreamData view(std::move(source), nullptr);

  long long position = 0;  // -1: not known after a failure
  std::string buffer;
  for (std::size_t at = 0; at + 5 <= ops.size(); at += 5) {
    const unsigned int kind = static_cast<unsigned char>(ops[at]) % 6;
    const std::uint32_t value = Common::LoadLE32(reinterpret_cast<const unsigned char*>(ops.data() + at + 1));
    switch (kind) {
      case 0:
      case 1: {
        const unsigned long want = value % 70000;
        buffer.assign(want, '\x55');
        unsigned long got = 0;
        view.Read(buffer.data(), want, got);
        FUZZ_CHECK(got <= want);
        const unsigned int code = view.GetError().GetCode();
        FUZZ_CHECK(Allowed(code));
        if (position >= 0 && model.modelled) {
          const auto p = static_cast<std::size_t>(position);
          FUZZ_CHECK(p + got <= model.bytes.size() || (got == 0));
          if (got != 0) FUZZ_CHECK(std::memcmp(buffer.data(), model.bytes.data() + p, got) == 0);
          // A whole chunk gives everything asked up to its end.
          if (code == 0 && !model.damaged && p <= model.bytes.size())
            FUZZ_CHECK(got == std::min<std::size_t>(want, model.bytes.size() - p));
        }
        position = code == 0 && position >= 0 ? position + static_cast<long long>(got) : -1;
        break;
      }
      case 2:
        position = view.Seek(static_cast<long long>(value % 5000000) - 1000);
        break;
      case 3: {
        const long long delta = static_cast<long long>(value % 200000) - 100000;
        const long long to = view.SeekRel(delta);
        position = position >= 0 ? to : -1;
        break;
      }
      case 4: {
        const long long total = view.Size();
        FUZZ_CHECK(total >= 0);
        if (model.modelled && !model.damaged && (flags & 1) == 0 && view.PeekError().GetCode() == 0)
          FUZZ_CHECK(total == static_cast<long long>(model.bytes.size()));
        FUZZ_CHECK(Allowed(view.GetError().GetCode()));
        break;
      }
      default: {
        view.Rewind();
        const unsigned int code = view.GetError().GetCode();
        FUZZ_CHECK(Allowed(code));
        // A source that cannot go back leaves the view where it stood.
        if (code == 0) position = 0;
        break;
      }
    }
  }
  return 0;
}
