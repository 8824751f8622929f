#include "file/zip/zip_file.h"

#include <zlib.h>

#include <cstring>
#include <functional>
#include <new>
#include <string>

#include "common/crc32.h"
#include "common/endian.h"
#include "file/file_error.h"

namespace zip_file_cpp { namespace {

constexpr unsigned int kZipEndSignature = 0x06054b50;
constexpr unsigned int kZipLocalSignature = 0x04034b50;
constexpr unsigned int kZip64LocatorSignature = 0x07064b50;
constexpr unsigned int kZip64LocatorSize = 20;
constexpr unsigned int kZipEndSize = 22;
constexpr unsigned int kZipCentralHeaderSize = 46;
constexpr unsigned int kZipLocalHeaderSize = 30;
constexpr unsigned int kZipSearchBuffer = 1024;
constexpr unsigned int kZipInputBuffer = 32768;
constexpr unsigned int kZipMethodStored = 0;
constexpr unsigned int kZipMethodDeflated = 8;
constexpr unsigned int kZipFlagEncrypted = 0x0001;
constexpr unsigned int kZipFlagDescriptor = 0x0008;
constexpr unsigned int kZip64Marker = 0xFFFFFFFF;

Common::Error ZipError(unsigned long long location, unsigned int code) {
  return Common::Error(location, code, File::ErrorText(code));
}

// One central directory header, decoded and checked to fit in the directory.
struct ZipCentralEntry {
  unsigned int flags = 0;
  unsigned int method = 0;
  unsigned int crc = 0;
  unsigned int compressed = 0;
  unsigned int uncompressed = 0;
  unsigned int nameLength = 0;
  unsigned int extraLength = 0;
  unsigned int commentLength = 0;
  unsigned int localOffset = 0;
  const unsigned char* name = nullptr;
  std::size_t total = 0;  // bytes of the whole header
};

// False when the header at `offset` does not fit in `size` bytes.
bool ZipDecodeCentral(const unsigned char* begin, std::size_t size, std::size_t offset,
                      ZipCentralEntry& entry) {
  if (offset > size || size - offset < kZipCentralHeaderSize) return false;
  const unsigned char* h = begin + offset;
  entry.flags = Common::LoadLE16(h + 8);
  entry.method = Common::LoadLE16(h + 10);
  entry.crc = Common::LoadLE32(h + 16);
  entry.compressed = Common::LoadLE32(h + 20);
  entry.uncompressed = Common::LoadLE32(h + 24);
  entry.nameLength = Common::LoadLE16(h + 28);
  entry.extraLength = Common::LoadLE16(h + 30);
  entry.commentLength = Common::LoadLE16(h + 32);
  entry.localOffset = Common::LoadLE32(h + 42);
  entry.name = h + kZipCentralHeaderSize;
  entry.total = kZipCentralHeaderSize + static_cast<std::size_t>(entry.nameLength) +
                entry.extraLength + entry.commentLength;
  return size - offset >= entry.total;
}

// A stored name that names nothing outside the archive's own tree: not
// absolute, no ".." component, no NUL byte.
bool ZipNameIsSafe(const unsigned char* name, unsigned int length) {
  if (length == 0) return false;
  if (name[0] == '/' || name[0] == '\\') return false;
  unsigned int start = 0;
  for (unsigned int i = 0; i <= length; ++i) {
    if (i < length && name[i] == 0) return false;
    if (i == length || name[i] == '/' || name[i] == '\\') {
      if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
      start = i + 1;
    }
  }
  return true;
}

unsigned short ZipFoldName(unsigned short c) {
  return (c >= 'a' && c <= 'z') ? static_cast<unsigned short>(c - 'a' + 'A') : c;
}

// The requested name against a stored one: ASCII letters in either case, a
// '\' asked for counts as '/', a stored '\' matches nothing.
bool CompareFileNames(const unsigned short* requested, const unsigned short* stored) {
  for (;; ++requested, ++stored) {
    unsigned short r = *requested;
    const unsigned short s = *stored;
    if (r == 0 || s == 0) return r == 0 && s == 0;
    if (s == '\\') return false;
    if (r == '\\') r = '/';
    if (ZipFoldName(r) != ZipFoldName(s)) return false;
  }
}

} }  // namespace zip_file_cpp

// --- identifier -------------------------------------------------------------------

class zip_file::identifier : public file_identifier {
 public:
  identifier(const unsigned char* header, unsigned int left) noexcept
      : m_header(header), m_left(left) {}
  file_identifier* Clone() const override { return new (std::nothrow) identifier(m_header, m_left); }
  const unsigned char* Header() const noexcept { return m_header; }
  unsigned int Left() const noexcept { return m_left; }

 private:
  const unsigned char* m_header;
  unsigned int m_left;
};

// --- iterator ---------------------------------------------------------------------

class zip_file::iterator : public i_dir::iterator {
 public:
  iterator(const zip_file* dir, const unsigned char* header, unsigned int left)
      : m_dir(dir), m_header(header), m_left(left) {
    Load();
  }

  void Next() override {
    if (IsErrorPending()) return;
    if (m_left > 1) {
      m_header += m_entry.total;
      --m_left;
      Load();
      return;
    }
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kEof));
  }
  file_identifier* GetIdentifier() override { return new (std::nothrow) identifier(m_header, m_left); }
  const unsigned short* FileName() override { return m_name.c_str(); }
  long long Size() override { return m_valid ? m_entry.uncompressed : 0; }
  long long SizeOnDisk() override { return m_valid ? m_entry.compressed : 0; }
  file_type FileType() override { return FILE_TYPE_REGULAR; }

  const zip_file* Dir() const noexcept { return m_dir; }
  const unsigned char* Header() const noexcept { return m_header; }

 private:
  void Load() {
    m_valid = false;
    m_name.clear();
    const unsigned char* begin = m_dir->m_central.get();
    if (!m_dir->OwnsHeader(m_header) ||
        !ZipDecodeCentral(begin, m_dir->m_centralSize, static_cast<std::size_t>(m_header - begin),
                          m_entry) ||
        !zip_file_cpp::ZipNameIsSafe(m_entry.name, m_entry.nameLength)) {
      SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
      return;
    }
    // Stored names become UTF-16 byte by byte.
    m_name.assign(m_entry.name, m_entry.name + m_entry.nameLength);
    m_valid = true;
  }

  const zip_file* m_dir;
  const unsigned char* m_header;
  unsigned int m_left;
  zip_file_cpp::ZipCentralEntry m_entry;
  bool m_valid = false;
  Common::WString m_name;
};

// --- member -----------------------------------------------------------------------

class zip_file::member : public si_file {
 public:
  member(zip_file* dir, const zip_file_cpp::ZipCentralEntry& entry);
  ~member() override;
  void Read(void* buffer, unsigned long size, unsigned long& done) override;
  using i_file::Read;
  long long Rewind() override;
  long long Size() override { return static_cast<long long>(m_size); }

 private:
  bool ReadLocalHeader();
  void CheckCrc();

  zip_file* m_dir;
  zip_file_cpp::ZipCentralEntry m_entry;
  std::unique_ptr<z_stream> m_stream;
  std::unique_ptr<unsigned char[]> m_input;
  unsigned long long m_position;
  unsigned long long m_dataStart = 0;
  unsigned int m_crc = 0;
  unsigned int m_compressedLeft;
  unsigned int m_uncompressedLeft;
  unsigned long long m_size;
};

zip_file::member::member(zip_file* dir, const zip_file_cpp::ZipCentralEntry& entry)
    : m_dir(dir),
      m_entry(entry),
      m_position(dir->m_baseOffset + entry.localOffset),
      m_compressedLeft(entry.compressed),
      m_uncompressedLeft(entry.uncompressed),
      m_size(entry.uncompressed) {
  if (!ReadLocalHeader() || m_entry.method == zip_file_cpp::kZipMethodStored) return;
  m_input.reset(new (std::nothrow) unsigned char[zip_file_cpp::kZipInputBuffer]);
  m_stream.reset(new (std::nothrow) z_stream());
  if (!m_input || !m_stream || inflateInit2(m_stream.get(), -MAX_WBITS) != Z_OK) {
    m_stream.reset();
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
  }
}

zip_file::member::~member() {
  if (m_stream) inflateEnd(m_stream.get());
}

bool zip_file::member::ReadLocalHeader() {
  if (m_entry.method != zip_file_cpp::kZipMethodStored && m_entry.method != zip_file_cpp::kZipMethodDeflated) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
    return false;
  }
  if ((m_entry.flags & zip_file_cpp::kZipFlagEncrypted) || m_entry.compressed == zip_file_cpp::kZip64Marker ||
      m_entry.uncompressed == zip_file_cpp::kZip64Marker || m_entry.localOffset == zip_file_cpp::kZip64Marker) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
    return false;
  }
  // The local header and the data must lie in front of the central directory.
  const unsigned long long limit = m_dir->m_centralStart;
  if (m_position > limit || limit - m_position < zip_file_cpp::kZipLocalHeaderSize) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return false;
  }
  unsigned char local[zip_file_cpp::kZipLocalHeaderSize];
  Common::Error error = m_dir->ReadAt(m_position, local, sizeof(local));
  if (error.Failed()) {
    SetError(error);
    return false;
  }
  const unsigned int flags = Common::LoadLE16(local + 6);
  const bool same = Common::LoadLE32(local + 14) == m_entry.crc &&
                    Common::LoadLE32(local + 18) == m_entry.compressed &&
                    Common::LoadLE32(local + 22) == m_entry.uncompressed;
  if (Common::LoadLE32(local) != zip_file_cpp::kZipLocalSignature || !((flags & zip_file_cpp::kZipFlagDescriptor) || same)) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return false;
  }
  m_dataStart = m_position + zip_file_cpp::kZipLocalHeaderSize + Common::LoadLE16(local + 26) + Common::LoadLE16(local + 28);
  if (m_dataStart > limit || limit - m_dataStart < m_entry.compressed) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return false;
  }
  m_position = m_dataStart;
  return true;
}

void zip_file::member::CheckCrc() {
  if (m_crc != m_entry.crc) SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
}

void zip_file::member::Read(void* buffer, unsigned long size, unsigned long& done) {
  done = 0;
  if (size == 0 || IsErrorPending()) return;
  if (m_uncompressedLeft == 0) {
    CheckCrc();
    return;
  }
  const unsigned int want = size < m_uncompressedLeft ? static_cast<unsigned int>(size) : m_uncompressedLeft;
  unsigned int delivered = 0;
  if (m_entry.method == zip_file_cpp::kZipMethodStored) {
    const unsigned int n = want < m_compressedLeft ? want : m_compressedLeft;
    if (n != 0) {
      Common::Error error = m_dir->ReadAt(m_position, buffer, n);
      if (error.Failed()) {
        SetError(error);
      } else {
        m_position += n;
        m_compressedLeft -= n;
        delivered = n;
      }
    }
  } else {
    z_stream& z = *m_stream;
    z.next_out = static_cast<Bytef*>(buffer);
    z.avail_out = want;
    while (z.avail_out > 0) {
      if (z.avail_in == 0 && m_compressedLeft > 0) {
        const unsigned int take = m_compressedLeft < zip_file_cpp::kZipInputBuffer ? m_compressedLeft : zip_file_cpp::kZipInputBuffer;
        Common::Error error = m_dir->ReadAt(m_position, m_input.get(), take);
        m_position += take;
        m_compressedLeft -= take;
        if (error.Failed()) {
          SetError(error);
        } else {
          z.next_in = m_input.get();
          z.avail_in = take;
        }
      }
      if (inflate(&z, Z_SYNC_FLUSH) != Z_OK) break;
    }
    delivered = want - z.avail_out;
  }
  m_uncompressedLeft -= delivered;
  done = delivered;
  if (delivered == 0) {
    if (!IsErrorPending()) SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return;
  }
  m_crc = Common::Crc32(buffer, delivered, m_crc);
  // The read that delivers the last byte tells whether the member is intact,
  // so a reader that stops at the size still learns of a damaged member.
  if (m_uncompressedLeft == 0 && !IsErrorPending()) CheckCrc();
}

long long zip_file::member::Rewind() {
  if (!IsErrorPending()) SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
  return 0;
}

// --- directory --------------------------------------------------------------------

zip_file::zip_file(ri_file* archive) : m_archive(archive) { Open(); }

zip_file::zip_file(const zip_file& other)
    : file_object(),
      si_dir(),
      m_archive(other.m_archive),
      m_baseOffset(other.m_baseOffset),
      m_entryCount(other.m_entryCount),
      m_centralSize(other.m_centralSize),
      m_centralStart(other.m_centralStart) {
  SetError(other.PeekError());
  if (other.m_central) {
    m_central.reset(new (std::nothrow) unsigned char[m_centralSize]);
    if (m_central)
      std::memcpy(m_central.get(), other.m_central.get(), m_centralSize);
    else
      SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
  }
}

zip_file::~zip_file() = default;

unsigned long long zip_file::GetZipFileOffset() const { return m_baseOffset; }

Common::Error zip_file::ReadAt(unsigned long long position, void* buffer, unsigned long size) {
  m_archive->Seek(static_cast<long long>(position));
  if (!m_archive->IsErrorPending()) m_archive->Read(buffer, size);
  if (!m_archive->IsErrorPending()) return Common::Error();
  // Taken out of the archive file, which every member of the archive shares.
  Common::Error error = zip_file_cpp::ZipError(COMMON_LOCATION, File::kReadError);
  error.AddSuberror(m_archive->GetError());
  return error;
}

bool zip_file::SearchCentralDir(unsigned long long& position) {
  const long long size = m_archive->Size();
  if (m_archive->IsErrorPending()) {
    Common::Error error = zip_file_cpp::ZipError(COMMON_LOCATION, File::kReadError);
    error.AddSuberror(m_archive->GetError());
    SetError(error);
    return false;
  }
  if (size > 18) {
    const unsigned long long end = static_cast<unsigned long long>(size) - 18;
    const unsigned long long window =
        static_cast<unsigned long long>(size) - 19 < 65517 ? static_cast<unsigned long long>(size) - 19 : 65517;
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[zip_file_cpp::kZipSearchBuffer]);
    if (!buffer) {
      SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
      return false;
    }
    unsigned long long back = 4;
    while (back < window) {
      back = back + 1020 < window ? back + 1020 : window;
      const unsigned long length = static_cast<unsigned long>(back < zip_file_cpp::kZipSearchBuffer ? back : zip_file_cpp::kZipSearchBuffer);
      Common::Error error = ReadAt(end - back, buffer.get(), length);
      if (error.Failed()) {
        SetError(error);
        return false;
      }
      for (unsigned long i = length - 4 + 1; i-- > 0;) {
        if (Common::LoadLE32(buffer.get() + i) == zip_file_cpp::kZipEndSignature) {
          position = end - back + i;
          return true;
        }
      }
    }
  }
  SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
  return false;
}

void zip_file::Open() {
  unsigned long long endPosition = 0;
  if (!SearchCentralDir(endPosition)) return;
  unsigned char end[zip_file_cpp::kZipEndSize];
  Common::Error error = ReadAt(endPosition, end, sizeof(end));
  if (error.Failed()) {
    SetError(error);
    return;
  }
  const unsigned int thisDisk = Common::LoadLE16(end + 4);
  const unsigned int centralDisk = Common::LoadLE16(end + 6);
  const unsigned int entries = Common::LoadLE16(end + 8);
  const unsigned int total = Common::LoadLE16(end + 10);
  const unsigned int centralSize = Common::LoadLE32(end + 12);
  const unsigned int centralOffset = Common::LoadLE32(end + 16);
  // Offset and size are summed in 64 bits: a sum that wraps in 32 bits
  // would let the base offset point anywhere. Every header needs 46 bytes.
  if (total != entries || thisDisk != 0 || centralDisk != 0 || entries == 0 ||
      static_cast<unsigned long long>(centralOffset) + centralSize > endPosition ||
      static_cast<unsigned long long>(entries) * zip_file_cpp::kZipCentralHeaderSize > centralSize) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return;
  }
  // A ZIP64 end record between the directory and the end record moves the
  // directory away from where the 32-bit fields place it.
  if (endPosition >= zip_file_cpp::kZip64LocatorSize) {
    unsigned char locator[4];
    error = ReadAt(endPosition - zip_file_cpp::kZip64LocatorSize, locator, sizeof(locator));
    if (error.Failed()) {
      SetError(error);
      return;
    }
    if (Common::LoadLE32(locator) == zip_file_cpp::kZip64LocatorSignature) {
      SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
      return;
    }
  }
  m_baseOffset = endPosition - centralSize - centralOffset;
  m_entryCount = entries;
  m_centralSize = centralSize;
  m_centralStart = endPosition - centralSize;
  std::unique_ptr<unsigned char[]> central(new (std::nothrow) unsigned char[centralSize]);
  if (!central) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
    return;
  }
  error = ReadAt(m_centralStart, central.get(), centralSize);
  if (error.Failed()) {
    SetError(error);
    return;
  }
  m_central = std::move(central);
  ClearError();
}

bool zip_file::OwnsHeader(const unsigned char* header) const noexcept {
  if (!m_central || !header) return false;
  const std::less<const unsigned char*> before;
  const unsigned char* begin = m_central.get();
  return !before(header, begin) && before(header, begin + m_centralSize);
}

si_file* zip_file::OpenMember(const unsigned char* header) {
  zip_file_cpp::ZipCentralEntry entry;
  if (!OwnsHeader(header) ||
      !zip_file_cpp::ZipDecodeCentral(m_central.get(), m_centralSize, static_cast<std::size_t>(header - m_central.get()),
                        entry) ||
      !zip_file_cpp::ZipNameIsSafe(entry.name, entry.nameLength)) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return nullptr;
  }
  member* file = new (std::nothrow) member(this, entry);
  if (!file) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
    return nullptr;
  }
  ClearError();
  return file;
}

si_file* zip_file::OpenI(const unsigned short* name, bool shared) {
  std::unique_ptr<i_dir::iterator> it(GetIterator(name));
  if (!it) return nullptr;
  return OpenI(it.get(), shared);
}

si_file* zip_file::OpenI(i_dir::iterator* entry, bool) {
  auto* it = dynamic_cast<iterator*>(entry);
  if (!it || it->IsErrorPending() || it->Dir() != this) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return OpenMember(it->Header());
}

si_file* zip_file::OpenI(const file_identifier* id, bool) {
  const auto* ident = dynamic_cast<const identifier*>(id);
  if (!ident || !OwnsHeader(ident->Header())) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOpenError));
    return nullptr;
  }
  return OpenMember(ident->Header());
}

si_dir* zip_file::OpenDir(const unsigned short* name) {
  if (!name || name[0] != '.' || name[1] != 0) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
    return nullptr;
  }
  return new zip_file(*this);
}

si_dir* zip_file::OpenDir(i_dir::iterator*) {
  SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
  return nullptr;
}

si_dir* zip_file::OpenDir(const file_identifier*) {
  SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
  return nullptr;
}

si_dir* zip_file::OpenDirOfFile(const unsigned short*&) { return new zip_file(*this); }

i_dir::iterator* zip_file::GetIterator() {
  if (!m_central) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kCorrupted));
    return nullptr;
  }
  iterator* it = new (std::nothrow) iterator(this, m_central.get(), m_entryCount);
  if (!it) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* zip_file::GetIterator(const unsigned short* name) {
  std::unique_ptr<i_dir::iterator> it(GetIterator());
  if (!it) return nullptr;
  for (;; it->Next()) {
    if (it->IsErrorPending()) {
      SetError(it->GetError());
      return nullptr;
    }
    if (name && zip_file_cpp::CompareFileNames(name, it->FileName())) {
      ClearError();
      return it.release();
    }
  }
}

i_dir::iterator* zip_file::GetIterator(const file_identifier* id) {
  const auto* ident = dynamic_cast<const identifier*>(id);
  if (!ident || !OwnsHeader(ident->Header())) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kNotFound));
    return nullptr;
  }
  iterator* it = new (std::nothrow) iterator(this, ident->Header(), ident->Left());
  if (!it) {
    SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kOutOfMemory));
    return nullptr;
  }
  ClearError();
  return it;
}

i_dir::iterator* zip_file::GetSelfIterator() {
  SetError(zip_file_cpp::ZipError(COMMON_LOCATION, File::kUnsupported));
  return nullptr;
}

dir_compare zip_file::CompareDir(i_dir* other) {
  return other == static_cast<i_dir*>(this) ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
}

int zip_file::CompareIDs(const file_identifier* a, const file_identifier* b) {
  const auto* x = dynamic_cast<const identifier*>(a);
  const auto* y = dynamic_cast<const identifier*>(b);
  return (x && y && x->Header() == y->Header() && x->Left() == y->Left()) ? 0 : 1;
}
