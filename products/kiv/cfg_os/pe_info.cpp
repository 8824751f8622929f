#include "products/kiv/cfg_os/pe_info.h"

#include <memory>

#include "common/endian.h"
#include "file/file.h"
#include "file/file_error.h"

namespace pe_info_cpp { namespace {

constexpr unsigned int kPeRtVersion = 16;
constexpr unsigned int kPeFixedInfoSignature = 0xFEEF04BD;
constexpr unsigned long long kPeSectionHeaderSize = 40;
constexpr unsigned long long kPeWhole = 0xFFFFFFFFull;

// Windowed reads over the file: offsets are relative to the window's base
// and must lie within its size. Sums are taken in 64 bits, so a crafted
// offset cannot wrap back into the window.
class PeReader {
 public:
  explicit PeReader(ri_file* file) : m_file(file) {}

  void SetWindow(unsigned long long base, unsigned long long size) {
    m_base = base;
    m_size = size;
  }

  bool Peek(unsigned long long offset, void* buffer, unsigned long length) {
    if (length == 0) return true;
    if (!m_file || !buffer) return false;
    if (offset > m_size || length > m_size - offset) return false;
    const unsigned long long at = m_base + offset;
    if (at > 0x7FFFFFFFFFFFFFFFull) return false;
    m_file->Seek(static_cast<long long>(at));
    if (m_file->IsErrorPending()) return false;
    unsigned long done = 0;
    m_file->Read(buffer, length, done);
    if (!m_file->IsErrorPending() && done != length)
      m_file->SetError(Common::Error(COMMON_LOCATION, File::kEof, TEXT_FILE_EOF));
    return !m_file->IsErrorPending();
  }
  bool PeekWord(unsigned long long offset, unsigned int& value) {
    unsigned char b[2];
    if (!Peek(offset, b, sizeof(b))) return false;
    value = Common::LoadLE16(b);
    return true;
  }
  bool PeekDword(unsigned long long offset, unsigned int& value) {
    unsigned char b[4];
    if (!Peek(offset, b, sizeof(b))) return false;
    value = Common::LoadLE32(b);
    return true;
  }

  // Moves `offset` to the first entry of the resource directory at `offset`
  // that is a subdirectory (or data entry) and, for a non-zero id, an ID
  // entry with that id; 0 when none fits or a read fails.
  unsigned int Search(unsigned long long& offset, bool wantDirectory, unsigned int id) {
    unsigned char header[16];
    if (!Peek(offset, header, sizeof(header))) return offset = 0, 0;
    const unsigned int named = Common::LoadLE16(header + 12);
    const unsigned int total = named + Common::LoadLE16(header + 14);
    for (unsigned int i = 0; i < total; ++i) {
      unsigned int name = 0;
      unsigned int data = 0;
      if (!PeekDword(offset + 16 + 8ull * i, name) || !PeekDword(offset + 20 + 8ull * i, data)) break;
      const unsigned int entryId = name & 0x7FFFFFFFu;
      if (id != 0 && (i < named || entryId != id)) continue;
      if (((data & 0x80000000u) != 0) != wantDirectory) continue;
      offset = data & 0x7FFFFFFFu;
      return entryId;
    }
    offset = 0;
    return 0;
  }

 private:
  ri_file* m_file;
  unsigned long long m_base = 0;
  unsigned long long m_size = kPeWhole;
};

struct PeSection {
  unsigned long long rawPointer = 0;
  unsigned long long rawSize = 0;
  unsigned long long delta = 0;  // RVA - VA
  unsigned int index = 0;
};

// The section (of `count`, from `first` on, wrapping) that holds the RVA.
bool PeFindSection(PeReader& reader, unsigned long long table, unsigned int count, unsigned int first,
                   unsigned int rva, PeSection& found) {
  reader.SetWindow(0, kPeWhole);
  for (unsigned int n = 0; n < count; ++n) {
    const unsigned int i = (first + n) % count;
    unsigned char h[kPeSectionHeaderSize];
    if (!reader.Peek(table + kPeSectionHeaderSize * i, h, sizeof(h))) return false;
    const unsigned long long virtualSize = Common::LoadLE32(h + 8);
    const unsigned long long va = Common::LoadLE32(h + 12);
    if (va <= rva && rva < va + virtualSize) {
      found.delta = rva - va;
      found.rawSize = Common::LoadLE32(h + 16);
      found.rawPointer = Common::LoadLE32(h + 20);
      found.index = i;
      // The RVA may lie in the section's uninitialised tail: nothing to read.
      return found.delta < found.rawSize;
    }
  }
  return false;
}

void PeUseSection(PeReader& reader, const PeSection& section) {
  reader.SetWindow(section.rawPointer + section.delta, section.rawSize - section.delta);
}

} }  // namespace pe_info_cpp

bool GetPeVer(ri_file* file, unsigned int& major, unsigned int& minor) {
  if (!file) return false;
  pe_info_cpp::PeReader reader(file);
  unsigned int word = 0;
  unsigned int p = 0;
  if (!reader.PeekWord(0, word) || word != 0x5A4D) return false;
  if (!reader.PeekDword(0x3C, p)) return false;
  if (!reader.PeekWord(p, word) || word != 0x4550) return false;
  unsigned int sections = 0;
  unsigned int optionalSize = 0;
  unsigned int magic = 0;
  if (!reader.PeekWord(p + 6ull, sections) || sections == 0) return false;
  if (!reader.PeekWord(p + 0x14ull, optionalSize)) return false;
  const unsigned long long table = p + 0x18ull + optionalSize;
  if (!reader.PeekWord(p + 0x18ull, magic)) return false;
  unsigned long long rvaAt = 0;
  if (magic == 0x10B)
    rvaAt = p + 0x88ull;
  else if (magic == 0x20B)
    rvaAt = p + 0x98ull;
  else
    return false;
  unsigned int rva = 0;
  if (!reader.PeekDword(rvaAt, rva) || rva == 0) return false;

  pe_info_cpp::PeSection resources;
  if (!pe_info_cpp::PeFindSection(reader, table, sections, 0, rva, resources)) return false;
  pe_info_cpp::PeUseSection(reader, resources);
  unsigned long long offset = 0;
  reader.Search(offset, true, pe_info_cpp::kPeRtVersion);
  if (offset == 0) return false;
  reader.Search(offset, true, 0);
  if (offset == 0) return false;
  reader.Search(offset, false, 0);
  if (offset == 0) return false;

  unsigned char entry[16];
  if (!reader.Peek(offset, entry, sizeof(entry))) return false;
  const unsigned int dataRva = Common::LoadLE32(entry);
  pe_info_cpp::PeSection data;
  if (!pe_info_cpp::PeFindSection(reader, table, sections, resources.index, dataRva, data)) return false;
  PeUseSection(reader, data);

  unsigned char head[200];
  if (!reader.Peek(0, head, sizeof(head))) return false;
  for (unsigned int at = 0; at < sizeof(head); at += 4) {
    if (Common::LoadLE32(head + at) != pe_info_cpp::kPeFixedInfoSignature) continue;
    unsigned char fixed[52];
    if (!reader.Peek(at, fixed, sizeof(fixed))) return false;
    major = Common::LoadLE16(fixed + 10);
    minor = Common::LoadLE16(fixed + 8);
    return true;
  }
  return false;
}

bool GetPeVer(ri_dir* folder, const Common::WString& name, unsigned int& major, unsigned int& minor) {
  if (!folder) return false;
  std::unique_ptr<ri_file> file(folder->OpenI(name.c_str(), false));
  if (!file) {
    (void)folder->GetError();  // a missing file only answers false; leave the folder clean
    return false;
  }
  return GetPeVer(file.get(), major, minor);
}

bool ComparePeVer(ri_dir* folder1, const Common::WString& name1, ri_dir* folder2, const Common::WString& name2,
                  int& result) {
  unsigned int major1 = 0, minor1 = 0, major2 = 0, minor2 = 0;
  if (!GetPeVer(folder1, name1, major1, minor1) || !GetPeVer(folder2, name2, major2, minor2)) return false;
  if (major1 != major2)
    result = major1 > major2 ? 1 : -1;
  else if (minor1 != minor2)
    result = minor1 > minor2 ? 1 : -1;
  else
    result = 0;
  return true;
}
