// The split-volume archive reader: one to three volume files made of the
// input open as an archive or fail with an error; an open archive reads,
// seeks and answers its control requests without ever delivering more than
// its stated size; and any bytes written through the archive writer, with a
// split size taken from the input, read back unchanged.
//
// Input: a mode byte (bit 0: search for the last volume; bits 1-2: the
// number of volumes, 0 and 1 both one; bit 3: also the writer's round trip),
// a 16-bit length per volume but the last, a 16-bit split size for the
// writer, then the volumes' bytes.

#include <memory>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "backup/volume_ioctl.h"
#include "fuzz/fuzz.h"
#include "tests/backup/memory_dir.h"

namespace {

using BackupTest::MemoryDir;
using BackupTest::MemoryFs;
using BackupTest::W;

constexpr unsigned long long kReadBudget = 4ull << 20;

// Reads from the current place to the end (or the budget); the bytes read.
std::string ReadOn(ri_file& file, unsigned long long budget) {
  std::string out;
  std::vector<char> buffer(65536);
  while (out.size() < budget) {
    unsigned long got = 0;
    file.Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
    FUZZ_CHECK(got <= buffer.size());
    out.append(buffer.data(), got);
    if (file.IsErrorPending() || got == 0) break;
  }
  return out;
}

void Request(backupmedia::MultiFileArchiveReader& reader, unsigned long long code, std::uint64_t first,
             std::uint64_t second, std::int64_t third, std::uint32_t fourth) {
  backupmedia::volume_ioctl r;
  r.code = code;
  r.first = first;
  r.second = second;
  r.third = third;
  r.fourth = fourth;
  reader.IOCTL(r);
  if (reader.IsErrorPending()) {
    (void)reader.GetError();  // each request is asked on its own
    return;
  }
  const long long size = reader.Size();
  if (code == backupmedia::kIoctlVolumeInfo) {
    FUZZ_CHECK(r.fourth < reader.VolumeCount());
    FUZZ_CHECK(r.first <= static_cast<unsigned long long>(size) && r.second <= size - r.first);
  }
  if (code == backupmedia::kIoctlVolumeBounds) {
    FUZZ_CHECK(r.first <= static_cast<unsigned long long>(size) && r.second <= size - r.first);
  }
}

void ReadArchive(Fuzz::Input& in, bool findLast, unsigned volumes, const std::string& bytes,
                 const std::vector<unsigned>& lengths) {
  auto fs = std::make_shared<MemoryFs>();
  std::size_t at = 0;
  std::string name;
  unsigned long long stored = 0;
  for (unsigned v = 0; v < volumes; ++v) {
    const std::size_t n = v + 1 < volumes ? std::min<std::size_t>(lengths[v], bytes.size() - at) : bytes.size() - at;
    name = volumes == 1 ? "arc.kst" : "arc" + std::to_string(v + 1) + ".kst";
    fs->files[name] = std::make_shared<std::string>(bytes.substr(at, n));
    stored += n;
    at += n;
  }
  MemoryDir dir(fs);
  Common::Error error;
  const Common::WString wname = W(name);
  std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
      backupmedia::OpenMultiFileArchive(&dir, wname.c_str(), nullptr, error, findLast));
  if (!reader) {
    FUZZ_CHECK(error.Failed());
    return;
  }
  FUZZ_CHECK(error.IsSuccess());
  const long long size = reader->Size();
  FUZZ_CHECK(size >= 0);
  FUZZ_CHECK(reader->VolumeCount() >= 1);
  FUZZ_CHECK(reader->VolumeStarts().size() == reader->VolumeCount() + 1ull);

  const std::string whole = ReadOn(*reader, kReadBudget);
  FUZZ_CHECK(whole.size() <= static_cast<unsigned long long>(size));
  // What is delivered comes out of the volumes given.
  FUZZ_CHECK(whole.size() <= stored);
  (void)reader->GetError();
  for (int i = 0; i < 3; ++i) {
    const long long position = size > 0 ? static_cast<long long>((in.Word() * 2654435761u) % (size + 1)) : 0;
    reader->Seek(position);
    const std::string piece = ReadOn(*reader, 70000);
    FUZZ_CHECK(piece.size() <= static_cast<unsigned long long>(size - position));
    if (position + static_cast<long long>(piece.size()) <= static_cast<long long>(whole.size()))
      FUZZ_CHECK(whole.compare(static_cast<std::size_t>(position), piece.size(), piece) == 0);
    (void)reader->GetError();
  }
  Request(*reader, backupmedia::kIoctlVolumeCount, 0, 0, 0, 0);
  Request(*reader, backupmedia::kIoctlArchiveTime, 0, 0, 0, 0);
  for (unsigned v = 0; v <= reader->VolumeCount() && v < 8; ++v)
    Request(*reader, backupmedia::kIoctlVolumeInfo, 0, 0, -1, v);
  Request(*reader, backupmedia::kIoctlVolumeInfo, 0, 0, -1, 0xFFFFFFFFu);
  Request(*reader, backupmedia::kIoctlVolumeInfo, 0, 0, size / 2, 0);
  Request(*reader, backupmedia::kIoctlVolumeBounds, 0, 0, 0, 0);
  Request(*reader, backupmedia::kIoctlOpenVolumes, 0, static_cast<std::uint64_t>(size), 0, 0);
  Request(*reader, backupmedia::kIoctlDismount, 0, 0, 0, 0);
}

// The writer's round trip over the same bytes.
void WriteAndReadBack(const std::string& data, long long splitSize) {
  auto fs = std::make_shared<MemoryFs>();
  MemoryDir dir(fs);
  MultiFileArchiveParameters parameters;
  parameters.splitSize = splitSize;
  const Common::WString wname = W("out.kst");
  {
    std::unique_ptr<o_file> out(CreateMultiFileArchive(&dir, wname.c_str(), static_cast<ArchiveCallback*>(nullptr),
                                                       parameters));
    FUZZ_CHECK(out != nullptr);
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    FUZZ_CHECK(!out->IsErrorPending() && done == data.size());
    out->Flush();
    FUZZ_CHECK(!out->IsErrorPending());
  }
  for (const char* name : {"out.kst", "out1.kst"}) {
    if (!fs->files.count(name)) continue;
    Common::Error error;
    const Common::WString w = W(name);
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(
        backupmedia::OpenMultiFileArchive(&dir, w.c_str(), nullptr, error, true));
    if (!reader) std::fprintf(stderr, "reading back what was written: error %#x\n", error.GetCode());
    FUZZ_CHECK(reader != nullptr);
    FUZZ_CHECK(reader->Size() == static_cast<long long>(data.size()));
    FUZZ_CHECK(ReadOn(*reader, data.size() + 1) == data);
    FUZZ_CHECK(!reader->IsErrorPending());
    return;
  }
  FUZZ_CHECK(!"the writer left no volume under the archive's name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned mode = in.Byte();
  const bool findLast = (mode & 1) != 0;
  const unsigned volumes = std::max(1u, (mode >> 1) & 3);
  std::vector<unsigned> lengths;
  for (unsigned v = 0; v + 1 < volumes; ++v) lengths.push_back(in.Word());
  const long long splitSize = 2048 + 16ll * in.Word();
  Fuzz::Input seeks(data, std::min<std::size_t>(size, 16));
  const std::string bytes = in.Rest();
  ReadArchive(seeks, findLast, volumes, bytes, lengths);
  // Every writer holds a 4 MiB cache: the round trip runs for half the inputs.
  if (mode & 8) WriteAndReadBack(bytes, splitSize);
  return 0;
}
