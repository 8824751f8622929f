// The stored Win32 backup stream of a Windows file (a kind-2 chunk) as the
// file archive re-reads it: the input is the chunk. The chunker splits it
// into its data records (ids 1 and 9) and the others; the data view shows
// the first data record and the sparse blocks after it. Both are checked
// against a walk of the records here: on success the sinks hold exactly the
// input's records, split by kind; a record that passes the input's end, and
// a sparse block too short for its offset, is damage (kCorrupted); the view
// reads the same in any piece size and after a seek back.

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/nt_backup_stream.h"
#include "fuzz/fuzz.h"
#include "testing/per_file_stream_standins.h"

namespace nt_backup_stream_fuzz_cpp { namespace {

// What the input holds, record by record, as the chunker must see it.
struct Expected {
  std::string data, other;  // the records of each kind, in order
  bool damaged = false;     // a record cut short or a short sparse block
  std::string view;         // what the data view shows
  bool viewDamaged = false;
};

FileBackup::Win32StreamHeader HeaderAt(const std::string& bytes, std::size_t at) {
  unsigned char head[FileBackup::kWin32StreamHeaderSize];
  std::copy_n(bytes.data() + at, sizeof head, reinterpret_cast<char*>(head));
  return FileBackup::Win32StreamHeader::DecodeFrom(head);
}

bool IsData(std::uint32_t id) { return id == FileBackup::kWin32StreamData || id == FileBackup::kWin32StreamSparseBlock; }

Expected Walk(const std::string& bytes) {
  Expected e;
  bool inData = false, viewEnded = false;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const std::size_t left = bytes.size() - at;
    if (left < FileBackup::kWin32StreamHeaderSize) {
      // The view stops quietly at a cut header; the chunker calls it damage.
      e.damaged = true;
      break;
    }
    const FileBackup::Win32StreamHeader h = HeaderAt(bytes, at);
    const std::uint64_t rest = left - FileBackup::kWin32StreamHeaderSize;
    const bool fits = h.nameSize <= rest && h.size <= rest - h.nameSize;
    if (!viewEnded) {
      if (!fits) {
        e.viewDamaged = true;
        viewEnded = true;
      } else {
        if (h.id == FileBackup::kWin32StreamData) inData = true;
        if (inData && IsData(h.id))
          e.view += bytes.substr(at, FileBackup::kWin32StreamHeaderSize + h.nameSize + h.size);
        else if (inData)
          viewEnded = true;
      }
    }
    if (!fits) {
      e.damaged = true;
      break;
    }
    // The view does not look into a sparse block, so it reads on past one
    // the chunker refuses.
    if (h.id == FileBackup::kWin32StreamSparseBlock && h.size < FileBackup::kWin32SparseOffsetSize) e.damaged = true;
    const std::size_t length = FileBackup::kWin32StreamHeaderSize + h.nameSize + static_cast<std::size_t>(h.size);
    if (!e.damaged) (IsData(h.id) ? e.data : e.other) += bytes.substr(at, length);
    at += length;
  }
  return e;
}

std::unique_ptr<ri_file> Source(const std::string& bytes) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long done = 0;
  if (!bytes.empty()) file->Write(bytes.data(), static_cast<unsigned long>(bytes.size()), done);
  file->Seek(0);
  return file;
}

std::string ReadView(NTDataStreamReader& view, unsigned long piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    unsigned long got = 0;
    view.Read(buffer.data(), piece, got);
    FUZZ_CHECK(got <= piece);
    out.append(buffer.data(), got);
    if (got < piece) break;
  }
  return out;
}

void Chunker(const std::string& bytes, const Expected& e) {
  const unsigned int wanted = e.damaged ? File::kCorrupted : 0;
  {
    Testing::RecordingChunkWriter writer;
    std::unique_ptr<file_backup_stream> data = writer.CreateChunk(2);
    std::unique_ptr<file_backup_stream> other = writer.CreateChunk(2);
    auto source = Source(bytes);
    FUZZ_CHECK(ChunkNTBackupStream(data.get(), other.get(), *source, nullptr).GetCode() == wanted);
    // What went out before the damage is the records before it, whole.
    const std::string& gotData = writer.chunks[0].bytes;
    const std::string& gotOther = writer.chunks[1].bytes;
    if (!e.damaged) {
      FUZZ_CHECK(gotData == e.data);
      FUZZ_CHECK(gotOther == e.other);
    } else {
      FUZZ_CHECK(e.data.compare(0, gotData.size(), gotData) == 0 && gotData.size() <= e.data.size());
      FUZZ_CHECK(e.other.compare(0, gotOther.size(), gotOther) == 0 && gotOther.size() <= e.other.size());
    }
  }
  for (unsigned int flags : {kChunkNoData, kChunkNoOther, kChunkNoData | kChunkNoOther}) {
    Testing::RecordingChunkWriter writer;
    std::unique_ptr<file_backup_stream> sink = writer.CreateChunk(2);
    auto source = Source(bytes);
    FUZZ_CHECK(ChunkNTBackupStream(sink.get(), *source, flags, nullptr).GetCode() == wanted);
    if (e.damaged) continue;
    const std::string kept = (flags & kChunkNoData) != 0 ? ((flags & kChunkNoOther) != 0 ? "" : e.other) : e.data;
    FUZZ_CHECK(writer.chunks[0].bytes == kept);
  }
}

void View(const std::string& bytes, const Expected& e) {
  const unsigned int wanted = e.viewDamaged ? File::kCorrupted : 0;
  for (unsigned long piece : {7ul, 4096ul}) {
    NTDataStreamReader view(Source(bytes));
    const std::string shown = ReadView(view, piece);
    FUZZ_CHECK(view.GetError().GetCode() == wanted);
    FUZZ_CHECK(shown == e.view);
  }
  if (e.viewDamaged || e.view.empty()) return;
  NTDataStreamReader view(Source(bytes));
  FUZZ_CHECK(view.Size() == static_cast<long long>(bytes.size()));
  const std::size_t half = e.view.size() / 2;
  FUZZ_CHECK(view.Seek(static_cast<long long>(e.view.size())) == static_cast<long long>(e.view.size()));
  FUZZ_CHECK(view.Seek(static_cast<long long>(half)) == static_cast<long long>(half));
  FUZZ_CHECK(ReadView(view, 4096) == e.view.substr(half));
  FUZZ_CHECK(!view.IsErrorPending());
}

} }  // namespace nt_backup_stream_fuzz_cpp

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const nt_backup_stream_fuzz_cpp::Expected expected = nt_backup_stream_fuzz_cpp::Walk(bytes);
  nt_backup_stream_fuzz_cpp::Chunker(bytes, expected);
  nt_backup_stream_fuzz_cpp::View(bytes, expected);
  return 0;
}
