// The tape archive reader over one to three cartridges made of the input,
// in the virtual drive (testing/virtual_tape.h): the last one in the drive,
// the others handed in when the reader asks for their volume. Any tapes
// open as an archive or fail with a file error (module 4); an open archive
// reads, seeks and skips as its control requests say without ever giving
// more than was asked or a position past its size, and its last boundary
// is its size.
//
// With option bit 2 the archive then grows at its end through the
// appender: that fails with a file error, or the archive reads back with
// its old bytes where they were and the new ones after the padding the
// appender reported.
//
// Input: an option byte (bits 0-1: the number of cartridges, 0 and 1 both
// one; bit 2: append), a 16-bit length per cartridge but the last, then the cartridges'
// dumps: records as a little-endian 32-bit length and the bytes, the length
// 0xFFFFFFFF a file mark.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/tape_appender.h"
#include "backup/tape_reader.h"
#include "backup/volume_ioctl.h"
#include "common/endian.h"
#include "fuzz/fuzz.h"
#include "testing/virtual_tape.h"

namespace {

constexpr unsigned long long kReadBudget = 4ull << 20;

Testing::Cartridge CartridgeOf(const std::string& dump) {
  Testing::Cartridge cartridge;
  std::size_t at = 0;
  while (dump.size() - at >= 4) {
    const std::uint32_t n = Common::LoadLE32(reinterpret_cast<const unsigned char*>(dump.data() + at));
    at += 4;
    if (n == 0xFFFFFFFFu) {
      cartridge.records.push_back({true, {}});
      continue;
    }
    const std::size_t kept = std::min<std::size_t>(n, dump.size() - at);
    cartridge.records.push_back({false, dump.substr(at, kept)});
    at += kept;
  }
  return cartridge;
}

// Hands in the cartridge of the volume asked for (a notice of the writer,
// another kind, leaves the tape where it is), and gives up after a few
// requests that did not help.
class Changer : public ArchiveCallback {
 public:
  Changer(Testing::VirtualTape& tape, std::vector<Testing::Cartridge>& cartridges)
      : m_tape(tape), m_cartridges(cartridges) {}
  void Process() override {
    if (kind != kVolumeNeeded) return;
    const unsigned long long number = volumeNumber;
    if (number >= 1 && number <= m_cartridges.size()) m_tape.Insert(&m_cartridges[number - 1]);
    answer = ++m_requests > 8 ? kCancel : kGoOn;
  }

 private:
  Testing::VirtualTape& m_tape;
  std::vector<Testing::Cartridge>& m_cartridges;
  unsigned m_requests = 0;
};

void Read(ri_file& file, long long size, unsigned long long& budget) {
  std::vector<char> buffer(65536);
  while (budget > 0) {
    const long long before = file.SeekRel(0);
    unsigned long got = 0;
    file.Read(buffer.data(), static_cast<unsigned long>(buffer.size()), got);
    FUZZ_CHECK(got <= buffer.size());
    budget -= std::min<unsigned long long>(budget, got + 1);
    if (file.IsErrorPending()) {
      const Common::Error error = file.GetError();
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
      return;
    }
    FUZZ_CHECK(before >= 0 && before + static_cast<long long>(got) <= size);
    if (got == 0) return;
  }
}

void Request(ri_file& file, unsigned long long code, std::uint64_t first) {
  backupmedia::volume_ioctl r{};
  r.code = code;
  r.first = first;
  file.IOCTL(r);
  if (file.IsErrorPending()) {
    const Common::Error error = file.GetError();
    FUZZ_CHECK(error.GetCode() >> 16 == 4);
  }
}

// The bytes from `from` on, up to `n` (fewer at the end or on an error).
std::string ReadAt(ri_file& file, long long from, std::size_t n) {
  std::string out(n, '\0');
  file.Seek(from);
  unsigned long done = 0;
  file.Read(out.data(), static_cast<unsigned long>(n), done);
  file.ClearError();
  out.resize(std::min<std::size_t>(done, n));
  return out;
}

void Append(Testing::VirtualTape& tape, std::vector<Testing::Cartridge>& cartridges, const RecorderInfo& recorder,
            const std::string& before) {
  tape.Insert(&cartridges.back());
  Common::Error error;
  std::unique_ptr<rio_file> appender(backupmedia::AppendTapeArchive(recorder, new Changer(tape, cartridges),
                                                                    new Changer(tape, cartridges), false, error));
  if (!appender) {
    FUZZ_CHECK(error.GetCode() >> 16 == 4);
    return;
  }
  const long long oldSize = appender->Size();
  backupmedia::write_padding_ioctl pad;
  pad.code = backupmedia::kIoctlWritePadding;
  appender->IOCTL(pad);
  if (appender->IsErrorPending()) {
    FUZZ_CHECK(appender->GetError().GetCode() >> 16 == 4);
    return;
  }
  FUZZ_CHECK(pad.paddingWritten >= 0);
  std::string more(300, '\0');
  for (std::size_t i = 0; i < more.size(); ++i) more[i] = static_cast<char>(i * 7 + 3);
  unsigned long written = 0;
  appender->Write(more.data(), static_cast<unsigned long>(more.size()), written);
  if (!appender->IsErrorPending()) appender->Flush();
  if (appender->IsErrorPending()) {
    FUZZ_CHECK(appender->GetError().GetCode() >> 16 == 4);
    return;
  }
  FUZZ_CHECK(written == more.size());
  appender.reset();

  tape.Insert(&cartridges.back());
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(recorder, new Changer(tape, cartridges), error));
  FUZZ_CHECK(file != nullptr);
  const long long grown = oldSize + pad.paddingWritten + static_cast<long long>(more.size());
  FUZZ_CHECK(file->Size() == grown);
  FUZZ_CHECK(ReadAt(*file, grown - static_cast<long long>(more.size()), more.size()) == more);
  if (cartridges.size() == 1) FUZZ_CHECK(ReadAt(*file, 0, before.size()) == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Fuzz::Input in(data, size);
  const unsigned options = in.Byte();
  const unsigned count = std::max(options & 3u, 1u);
  std::vector<unsigned> lengths;
  for (unsigned i = 0; i + 1 < count; ++i) lengths.push_back(in.Word());
  std::vector<Testing::Cartridge> cartridges;
  for (unsigned i = 0; i < count; ++i) cartridges.push_back(CartridgeOf(i + 1 < count ? in.Take(lengths[i]) : in.Rest()));

  Testing::VirtualTape tape;
  Testing::VirtualTapeScope scope(tape);
  tape.Insert(&cartridges.back());
  RecorderInfo recorder{};
  recorder.kind = kRecorderTape;
  std::strcpy(recorder.device, "/dev/nst0");
  Common::Error error;
  std::unique_ptr<ri_file> file(backupmedia::OpenTapeArchive(recorder, new Changer(tape, cartridges), error));
  const bool show = std::getenv("FUZZ_SHOW") != nullptr;
  if (!file) {
    if (show) std::printf("refused: %x\n", error.GetCode());
    FUZZ_CHECK(error.GetCode() >> 16 == 4);
    return 0;
  }
  auto& reader = static_cast<backupmedia::TapeArchiveReader&>(*file);
  const long long archiveSize = reader.Size();
  FUZZ_CHECK(archiveSize >= 0);
  if (show) std::printf("size %lld\n", archiveSize);
  // The last volume's start, then where each write of it (the first and
  // every append) ended.
  const std::vector<long long> boundaries = reader.Boundaries();
  FUZZ_CHECK(!boundaries.empty() && boundaries.back() == archiveSize);
  for (const long long boundary : boundaries) FUZZ_CHECK(boundary >= 0);

  unsigned long long budget = kReadBudget;
  Read(reader, archiveSize, budget);
  // From each boundary, and across the mark and padding the requests skip.
  for (std::size_t i = 0; i < boundaries.size() && budget > 0; ++i) {
    reader.Seek(boundaries[i]);
    if (reader.IsErrorPending()) {
      FUZZ_CHECK(reader.GetError().GetCode() >> 16 == 4);
      continue;
    }
    Read(reader, archiveSize, budget);
  }
  reader.Seek(0);
  reader.ClearError();
  Request(reader, backupmedia::kIoctlSkipToNextFileMark, 0);
  Request(reader, backupmedia::kIoctlSkipPadding, 0);
  Request(reader, backupmedia::kIoctlSkipToNextBoundary, 0);
  Request(reader, backupmedia::kIoctlSkipToNextBoundary, 1);
  const long long at = reader.SeekRel(0);
  reader.ClearError();
  FUZZ_CHECK(at >= 0 && at <= archiveSize);
  Read(reader, archiveSize, budget);
  if ((options & 4) == 0) return 0;
  const std::string before = ReadAt(reader, 0, static_cast<std::size_t>(std::min<long long>(archiveSize, 65536)));
  file.reset();
  Append(tape, cartridges, recorder, before);
  return 0;
}
