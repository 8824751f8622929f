#include "file/file_name.h"

#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ucnv_err.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "common/sync.h"
#include "common/utf16_form.h"
#include "common/utf8_form.h"
#include "linex/system.h"

const char* FileNameEncoding = nullptr;

namespace file_name_cpp { namespace {

constexpr unsigned short kFileNameEscapeFirst = 0xF880;
constexpr unsigned short kFileNameEscapeLast = 0xF8FF;
constexpr unsigned short kFileNameEscapeBase = 0xF800;

bool IsFileNameEscape(unsigned short unit) {
  return unit >= kFileNameEscapeFirst && unit <= kFileNameEscapeLast;
}

unsigned short FileNameEscapeOf(unsigned char byte) {
  return byte >= 0x80 ? static_cast<unsigned short>(kFileNameEscapeBase + byte) : byte;
}

// Guards the converter and every conversion through it. Constant-initialised,
// so it works during static initialisation and at exit.
Common::StaticMutex g_fileNameMutex;
std::atomic<UConverter*> g_fileNameConverter{nullptr};

// Where the to-Unicode callback records the output positions of the escapes it
// writes, so that decoded characters of the escape range can be told apart.
struct FileNameDecodeContext {
  const UChar* base = nullptr;
  std::vector<int32_t> escapes;
};
FileNameDecodeContext g_fileNameDecodeContext;

void FileNameToUCallback(const void* context, UConverterToUnicodeArgs* args,
                         const char* codeUnits, int32_t length, UConverterCallbackReason reason,
                         UErrorCode* err) {
  if (reason != UCNV_UNASSIGNED && reason != UCNV_ILLEGAL && reason != UCNV_IRREGULAR) return;
  *err = U_ZERO_ERROR;
  auto* ctx = static_cast<FileNameDecodeContext*>(const_cast<void*>(context));
  for (int32_t i = 0; i < length; ++i) {
    const UChar unit = FileNameEscapeOf(static_cast<unsigned char>(codeUnits[i]));
    if (ctx && ctx->base) ctx->escapes.push_back(static_cast<int32_t>(args->target - ctx->base));
    ucnv_cbToUWriteUChars(args, &unit, 1, 0, err);
    if (U_FAILURE(*err)) return;
  }
}

void FileNameFreeConverter() {
  UConverter* old = g_fileNameConverter.exchange(nullptr);
  if (old) ucnv_close(old);
}

// Called with the mutex held. A converter that cannot be opened for the
// configured encoding falls back to UTF-8; the library lives inside the host's
// process and never ends it over a file name.
UConverter* FileNameGetConverter() {
  UConverter* cnv = g_fileNameConverter.load(std::memory_order_acquire);
  if (cnv) return cnv;
  UErrorCode status = U_ZERO_ERROR;
  cnv = ucnv_open(FileNameEncoding, &status);
  if (U_FAILURE(status) || !cnv) {
    status = U_ZERO_ERROR;
    cnv = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status) || !cnv) return nullptr;
  }
  ucnv_setToUCallBack(cnv, FileNameToUCallback, &g_fileNameDecodeContext, nullptr, nullptr,
                      &status);
  if (U_SUCCESS(status))
    ucnv_setFromUCallBack(cnv, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if (U_FAILURE(status)) {
    ucnv_close(cnv);
    return nullptr;
  }
  g_fileNameConverter.store(cnv, std::memory_order_release);
  return cnv;
}

// Encodes one run without escapes; called with the mutex held.
bool FileNameEncodeRun(UConverter* cnv, const unsigned short* run, int32_t length,
                       std::string& out) {
  if (length == 0) return true;
  const UChar* src = reinterpret_cast<const UChar*>(run);
  ucnv_resetFromUnicode(cnv);
  UErrorCode status = U_ZERO_ERROR;
  const int32_t need = ucnv_fromUChars(cnv, nullptr, 0, src, length, &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && status != U_STRING_NOT_TERMINATED_WARNING &&
      U_FAILURE(status))
    return false;
  if (need <= 0) return need == 0;
  std::string bytes(static_cast<std::size_t>(need) + 1, '\0');
  status = U_ZERO_ERROR;
  ucnv_resetFromUnicode(cnv);
  const int32_t got = ucnv_fromUChars(cnv, bytes.data(), need + 1, src, length, &status);
  if (U_FAILURE(status) || got != need) return false;
  out.append(bytes.data(), static_cast<std::size_t>(got));
  return true;
}

// The bytes of `name`: escapes become their single bytes, everything between
// them goes through the converter.
bool FileNameEncode(const unsigned short* name, std::string& out) {
  std::size_t n = 0;
  bool simple = true;
  for (; name[n]; ++n)
    if (name[n] >= 0x80 && !IsFileNameEscape(name[n])) simple = false;
  out.clear();
  out.reserve(n);
  if (simple) {
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(name[i] & 0xFF));
    return true;
  }
  Common::ScopedLock<Common::StaticMutex> lock(g_fileNameMutex);
  UConverter* cnv = FileNameGetConverter();
  if (!cnv) return false;
  std::size_t runStart = 0;
  for (std::size_t i = 0; i <= n; ++i) {
    if (i < n && !IsFileNameEscape(name[i])) continue;
    if (!FileNameEncodeRun(cnv, name + runStart, static_cast<int32_t>(i - runStart), out))
      return false;
    if (i < n) out.push_back(static_cast<char>(name[i] - kFileNameEscapeBase));
    runStart = i + 1;
  }
  return true;
}

bool FileNameDecode(const char* bytes, Common::WString& out) {
  const std::size_t n = std::strlen(bytes);
  out.clear();
  bool ascii = true;
  for (std::size_t i = 0; i < n; ++i)
    if (static_cast<unsigned char>(bytes[i]) >= 0x80) ascii = false;
  if (ascii) {
    out.assign(bytes, bytes + n);
    return true;
  }
  Common::ScopedLock<Common::StaticMutex> lock(g_fileNameMutex);
  UConverter* cnv = FileNameGetConverter();
  if (!cnv) return false;
  // No charset used for file names yields more than two units per byte.
  std::vector<UChar> buffer(2 * n + 16);
  FileNameDecodeContext& ctx = g_fileNameDecodeContext;
  ctx.base = buffer.data();
  ctx.escapes.clear();
  // The callback runs inside ICU and must not allocate: at most one escape
  // per byte.
  ctx.escapes.reserve(n);
  ucnv_resetToUnicode(cnv);
  UChar* target = buffer.data();
  const char* source = bytes;
  UErrorCode status = U_ZERO_ERROR;
  ucnv_toUnicode(cnv, &target, buffer.data() + buffer.size(), &source, bytes + n, nullptr, true,
                 &status);
  ctx.base = nullptr;
  if (U_FAILURE(status)) return false;
  const std::size_t length = static_cast<std::size_t>(target - buffer.data());
  std::size_t nextEscape = 0;
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned short unit = buffer[i];
    bool escape = false;
    while (nextEscape < ctx.escapes.size() && static_cast<std::size_t>(ctx.escapes[nextEscape]) < i)
      ++nextEscape;
    if (nextEscape < ctx.escapes.size() && static_cast<std::size_t>(ctx.escapes[nextEscape]) == i)
      escape = true;
    if (escape || !IsFileNameEscape(unit)) {
      out.push_back(unit);
      continue;
    }
    // A character of the escape range that the encoding really holds: keep
    // its encoded bytes as escapes, since the character itself would turn
    // back into a single byte.
    std::string encoded;
    if (!FileNameEncodeRun(cnv, &unit, 1, encoded)) return false;
    for (unsigned char b : encoded) out.push_back(FileNameEscapeOf(b));
  }
  return true;
}

// The length of the UTF-8 sequence at `bytes` (`left` of them) with its code
// point; 0 where none begins (overlong forms and surrogates included).
unsigned int FileNameUtf8Sequence(const unsigned char* bytes, std::size_t left, unsigned int& point) {
  const unsigned char lead = bytes[0];
  unsigned int length = 0;
  unsigned int least = 0;
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    point = lead & 0x1Fu;
    least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    point = lead & 0x0Fu;
    least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    point = lead & 0x07u;
    least = 0x10000;
  } else {
    return 0;
  }
  if (left < length) return 0;
  for (unsigned int i = 1; i < length; ++i) {
    if ((bytes[i] & 0xC0) != 0x80) return 0;
    point = point << 6 | (bytes[i] & 0x3Fu);
  }
  if (point < least || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return 0;
  return length;
}

} }  // namespace file_name_cpp

bool ConvertFileNameToAscii(const unsigned short* name, std::string& out) {
  if (!name) return false;
  std::string bytes;
  try {
    if (!file_name_cpp::FileNameEncode(name, bytes)) return false;
  } catch (const std::bad_alloc&) {
    return false;
  }
  out = std::move(bytes);
  return true;
}

char* ConvertFileNameToASCII(const unsigned short* name) {
  std::string bytes;
  if (!ConvertFileNameToAscii(name, bytes)) return nullptr;
  char* out = new (std::nothrow) char[bytes.size() + 1];
  if (!out) return nullptr;
  std::memcpy(out, bytes.c_str(), bytes.size() + 1);
  return out;
}

std::string ConvertFileNameToAscii(const unsigned short* name) {
  std::string out;
  ConvertFileNameToAscii(name, out);
  return out;
}

unsigned short* ConvertFileNameFromASCII(const char* name) {
  if (!name) return nullptr;
  Common::WString text;
  try {
    if (!file_name_cpp::FileNameDecode(name, text)) return nullptr;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  unsigned short* out = new (std::nothrow) unsigned short[text.size() + 1];
  if (!out) return nullptr;
  std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(unsigned short));
  return out;
}

Common::WString ConvertFileNameFromAscii(const char* name) {
  Common::WString out;
  if (name) {
    try {
      if (!file_name_cpp::FileNameDecode(name, out)) out.clear();
    } catch (const std::bad_alloc&) {
      out.clear();
    }
  }
  return out;
}

Common::WString FileNameFromUtf8(const char* bytes, std::size_t length) {
  const auto* name = reinterpret_cast<const unsigned char*>(bytes);
  const std::size_t size = bytes ? strnlen(bytes, length) : 0;
  Common::WString out;
  out.reserve(size);
  for (std::size_t at = 0; at < size;) {
    unsigned int point = 0;
    const unsigned int used = file_name_cpp::FileNameUtf8Sequence(name + at, size - at, point);
    if (used == 0 || (point >= file_name_cpp::kFileNameEscapeFirst && point <= file_name_cpp::kFileNameEscapeLast)) {
      // The bytes as escapes: one byte that begins no sequence, or each byte
      // of a character that would read as an escape.
      const std::size_t count = used == 0 ? 1 : used;
      for (std::size_t i = 0; i < count; ++i) out.push_back(file_name_cpp::FileNameEscapeOf(name[at + i]));
      at += count;
      continue;
    }
    Common::AppendUtf16(out, point);
    at += used;
  }
  return out;
}

bool FileNameToUtf8(const unsigned short* name, std::size_t length, std::string& out) {
  std::string bytes;
  bytes.reserve(length);
  for (std::size_t i = 0; i < length && name[i] != 0; ++i) {
    const unsigned int unit = name[i];
    if (file_name_cpp::IsFileNameEscape(static_cast<unsigned short>(unit))) {
      bytes.push_back(static_cast<char>(unit - file_name_cpp::kFileNameEscapeBase));
    } else if (Common::IsHighSurrogate(unit) && i + 1 < length && Common::IsLowSurrogate(name[i + 1])) {
      Common::AppendUtf8(bytes, Common::SurrogatePairPoint(unit, name[i + 1]));
      ++i;
    } else if (Common::IsSurrogate(unit)) {
      return false;
    } else {
      Common::AppendUtf8(bytes, unit);
    }
  }
  out = std::move(bytes);
  return true;
}

void ResetFileNameConverter(const char* encoding) {
  Common::ScopedLock<Common::StaticMutex> lock(file_name_cpp::g_fileNameMutex);
  FileNameEncoding = encoding;
  file_name_cpp::FileNameFreeConverter();
}

namespace file_name_cpp { namespace {

struct FileNameExePathCache {
  std::atomic<unsigned short*> path{nullptr};
  ~FileNameExePathCache() { delete[] path.exchange(nullptr); }
};
FileNameExePathCache g_fileNameExePath;

} }  // namespace file_name_cpp

const unsigned short* GetExeFullPath() {
  unsigned short* cached = file_name_cpp::g_fileNameExePath.path.load(std::memory_order_acquire);
  if (cached) return cached;
  const char* bytes = DoGetExeFullPath();
  const std::size_t n = std::strlen(bytes);
  // Widened byte by byte with the escape rule; no decoding of sequences.
  unsigned short* path = new unsigned short[n + 1];
  for (std::size_t i = 0; i < n; ++i) path[i] = file_name_cpp::FileNameEscapeOf(static_cast<unsigned char>(bytes[i]));
  path[n] = 0;
  unsigned short* expected = nullptr;
  if (!file_name_cpp::g_fileNameExePath.path.compare_exchange_strong(expected, path)) {
    delete[] path;
    return expected;
  }
  return path;
}
