#include "archive/errors.h"

#include <cstdarg>
#include <cstdio>
#include <string>

#include <zlib.h>

#include "archive/read_cache.h"
#include "archive/reader.h"
#include "common/text_table.h"
#include "file/file_error.h"

namespace Archive {

namespace errors_cpp { namespace {

using WView = std::basic_string_view<unsigned short>;

WView TextView(const unsigned short* text) {
  if (!text) return WView();
  std::size_t n = 0;
  while (text[n]) ++n;
  return WView(text, n);
}

Common::WString Widen(const char* text) {
  Common::WString out;
  if (text)
    for (const char* p = text; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
  return out;
}

Common::ErrorFieldValue Number(const char* name, long long value) {
  Common::ErrorFieldValue v;
  v.name = name;
  v.type = Common::ErrorFieldType::Number;
  v.number = static_cast<unsigned long long>(value);
  return v;
}

Common::ErrorFieldValue Narrow(const char* name, const char* value) {
  Common::ErrorFieldValue v;
  v.name = name;
  v.type = Common::ErrorFieldType::Narrow;
  v.narrow = value ? std::string_view(value) : std::string_view();
  return v;
}

Common::ErrorFieldValue Wide(const char* name, WView value) {
  Common::ErrorFieldValue v;
  v.name = name;
  v.type = Common::ErrorFieldType::Wide;
  v.wide = value;
  return v;
}

template <std::size_t N>
Common::Error Build(unsigned long long location, unsigned int code, WView text, const char* fieldList,
                    const Common::ErrorFieldValue (&fields)[N]) noexcept {
  return Common::MakeFieldError(location, code, text, fieldList, fields, N);
}

Common::Error PathRecord(unsigned long long location, unsigned int code, WView text,
                         const Common::WString& path) noexcept {
  if (code == 0) return Common::Error();
  const Common::ErrorFieldValue fields[] = {Wide("Path", WView(path))};
  return Build(location, code, text, "Path,$module", fields);
}

// A narrow text that was never given is left out of the record, so that
// asking for it gives no text rather than an empty one.
struct ItzamFields {
  Common::ErrorFieldValue values[3];
  std::size_t count = 0;
  void Add(const Common::ErrorFieldValue& value) { values[count++] = value; }
  void AddText(const char* name, const char* text) {
    if (text) Add(Narrow(name, text));
  }
};

} }  // namespace errors_cpp

Common::WString VersionText(unsigned long long version) {
  const std::string text = std::to_string(version >> 32) + "." + std::to_string(version & 0xFFFFFFFFu);
  return errors_cpp::Widen(text.c_str());
}

ZlibError::ZlibError(unsigned long long location, const char* message, int result) noexcept {
  Common::Error built;
  try {
    const Common::WString text = errors_cpp::Widen(message);
    const Common::ErrorFieldValue fields[] = {errors_cpp::Number("code", result)};
    built = errors_cpp::Build(location, kZlibFailed, errors_cpp::WView(text), "code,$module", fields);
    // The codecs set no message of their own when they could not get
    // memory: the cause says it in words, the code stays the library's.
    if (result == Z_MEM_ERROR && text.empty() && built.GetData() != Common::_ErrorOutOfMemory())
      built.AddSuberror(Common::Error(location, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
  } catch (...) {
    built = Common::OutOfMemoryError();
  }
  Common::Error::operator=(std::move(built));
}

ZlibError::ZlibError(unsigned long long location, const unsigned short* message, int result) noexcept {
  const Common::ErrorFieldValue fields[] = {errors_cpp::Number("code", result)};
  Common::Error::operator=(errors_cpp::Build(location, kZlibFailed, errors_cpp::TextView(message), "code,$module", fields));
}

ItzamError::ItzamError(unsigned long long location, long long code, const char* description) noexcept {
  errors_cpp::ItzamFields fields;
  fields.Add(errors_cpp::Number("code", code));
  fields.AddText("description", description);
  Common::Error::operator=(Common::MakeFieldError(location, kItzamFailed, errors_cpp::TextView(TEXT_ITZAM_ERROR),
                                                  "code,description,$module", fields.values, fields.count));
}

ItzamErrorWithFunctionName::ItzamErrorWithFunctionName(unsigned long long location, const char* functionName,
                                                       long long code, const char* description) noexcept {
  errors_cpp::ItzamFields fields;
  fields.AddText("functionName", functionName);
  fields.Add(errors_cpp::Number("code", code));
  fields.AddText("description", description);
  Common::Error::operator=(Common::MakeFieldError(location, kItzamFailed, errors_cpp::TextView(TEXT_ITZAM_ERROR),
                                                  "functionName,code,description,$module", fields.values,
                                                  fields.count));
}

ItzamErrorWithItemName::ItzamErrorWithItemName(unsigned long long location, const Common::WString& itemName,
                                               long long code, const char* description) noexcept {
  errors_cpp::ItzamFields fields;
  fields.Add(errors_cpp::Wide("itemName", errors_cpp::WView(itemName)));
  fields.Add(errors_cpp::Number("code", code));
  fields.AddText("description", description);
  Common::Error::operator=(Common::MakeFieldError(location, kItzamFailed, errors_cpp::TextView(TEXT_ITZAM_ERROR),
                                                  "itemName,code,description,$module", fields.values,
                                                  fields.count));
}

Common::Error ItemDamage(const Common::WString& path, std::string_view reason) {
  std::basic_string<unsigned short> text = TEXT_ARCHIVE_ITEM_DAMAGED;
  const std::basic_string<unsigned short> why(reason.begin(), reason.end());
  const unsigned short first[] = {'{', '0', '}', 0}, second[] = {'{', '1', '}', 0};
  if (const std::size_t at = text.find(first); at != std::basic_string<unsigned short>::npos)
    text.replace(at, 3, path.data(), path.size());
  if (const std::size_t at = text.find(second); at != std::basic_string<unsigned short>::npos) text.replace(at, 3, why);
  return Common::MakeDamageError(COMMON_LOCATION, File::kCorrupted, std::basic_string_view<unsigned short>(text), {},
                                 "item", Common::kNoDamageNumber, Common::kNoDamageOffset, reason);
}

namespace errors_cpp { namespace {

// The message-table text with {0}..{3} filled in.
std::basic_string<unsigned short> Fill(const unsigned short* pattern, std::initializer_list<std::string_view> values) {
  std::basic_string<unsigned short> text = pattern;
  std::size_t i = 0;
  for (std::string_view value : values) {
    const unsigned short mark[] = {'{', static_cast<unsigned short>('0' + i++), '}', 0};
    const std::size_t at = text.find(mark);
    if (at == std::basic_string<unsigned short>::npos) continue;
    text.replace(at, 3, std::basic_string<unsigned short>(value.begin(), value.end()));
  }
  return text;
}

Common::Error PlacedDamage(unsigned long long location, bool known, unsigned int volume, long long at,
                           long long offset, std::string_view what, std::string_view reason) {
  const std::string volumeText = std::to_string(volume);
  const std::string offsetText = std::to_string(known ? offset : at);
  const std::basic_string<unsigned short> text =
      at < 0 ? Fill(TEXT_ARCHIVE_DAMAGE, {"", what, "", reason})
             : Fill(known ? TEXT_ARCHIVE_DAMAGE_IN_VOLUME : TEXT_ARCHIVE_DAMAGE_AT, {volumeText, what, offsetText, reason});
  return Common::MakeDamageError(location, File::kCorrupted, WView(text),
                                 known ? Common::DamageNumber{"volume", volume} : Common::DamageNumber{}, what,
                                 at < 0 ? Common::kNoDamageNumber : static_cast<unsigned long long>(at),
                                 at < 0 ? Common::kNoDamageOffset : static_cast<unsigned long long>(known ? offset : at),
                                 reason);
}

} }  // namespace errors_cpp

Common::Error DamageAt(unsigned long long location, ri_file& source, long long at, std::string_view what,
                       std::string_view reason, const Common::Error& cause) {
  if (NamesItsPlace(cause)) return cause;
  unsigned int volume = 0;
  long long offset = at;
  const bool known = VolumeOfPosition(source, at, volume, offset);
  return WithCause(errors_cpp::PlacedDamage(location, known, volume, at, offset, what, reason), cause);
}

Common::Error DamageAt(unsigned long long location, CachedFile& cache, long long at, std::string_view what,
                       std::string_view reason, const Common::Error& cause) {
  if (NamesItsPlace(cause)) return cause;
  unsigned int volume = 0;
  long long offset = at;
  const bool known = cache.VolumeOf(at, volume, offset);
  return WithCause(errors_cpp::PlacedDamage(location, known, volume, at, offset, what, reason), cause);
}

Common::Error DamageAt(unsigned long long location, Reader& reader, long long at, std::string_view what,
                       std::string_view reason, const Common::Error& cause) {
  if (auto* impl = dynamic_cast<ReaderImpl*>(&reader); impl != nullptr && impl->Cache() != nullptr)
    return DamageAt(location, *impl->Cache(), at, what, reason, cause);
  if (NamesItsPlace(cause)) return cause;
  return WithCause(errors_cpp::PlacedDamage(location, false, 0, at, at, what, reason), cause);
}

Common::Error DamageIn(unsigned long long location, const i_file& chunk, std::string_view what,
                       std::string_view reason, const Common::Error& cause) {
  const auto* stream = dynamic_cast<const ChunkReader*>(&chunk);
  if (stream == nullptr || stream->Owner() == nullptr || stream->Owner()->Cache() == nullptr)
    return Damage(location, what, reason, cause);
  std::string both(what);
  both.append(": ").append(reason);
  return DamageAt(location, *stream->Owner()->Cache(), stream->StreamStart() - 1, "chunk", both, cause);
}

Common::Error Damage(unsigned long long location, std::string_view what, std::string_view reason,
                     const Common::Error& cause) {
  if (NamesItsPlace(cause)) return cause;
  return WithCause(errors_cpp::PlacedDamage(location, false, 0, -1, -1, what, reason), cause);
}

std::string DamageReason(const char* format, ...) {
  char text[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

Common::Error WithCause(Common::Error error, const Common::Error& cause) {
  if (cause.Failed()) error.AddSuberror(cause);
  return error;
}

bool SystemFailed(const Common::Error& error) noexcept {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror())
    if (e.GetCode() == Common::kPosixErrorCode) return true;
  return false;
}

bool NamesItsPlace(const Common::Error& error) noexcept {
  auto has = [](const char* list, std::string_view name) {
    for (std::string_view rest = list ? list : ""; !rest.empty();) {
      const std::size_t comma = rest.find(',');
      if (rest.substr(0, comma) == name) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return false;
  };
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    if (e.GetCode() != File::kCorrupted) continue;
    const char* list = e.GetFieldList();
    if (has(list, "volume") || has(list, "item")) return true;
    if (has(list, "offset") && e.GetNumber("offset") != Common::kNoDamageOffset) return true;
  }
  return false;
}

Common::Error MakeError(unsigned long long location, unsigned int code) noexcept {
  return Common::Error(location, code);
}

Common::Error MakeErrorWithPath(unsigned long long location, unsigned int code,
                                const Common::WString& path) noexcept {
  return errors_cpp::PathRecord(location, code, errors_cpp::WView(), path);
}

Common::Error MakeErrorWithMessageAndPath(unsigned long long location, unsigned int code,
                                          const unsigned short* message, const Common::WString& path) noexcept {
  return errors_cpp::PathRecord(location, code, errors_cpp::TextView(message), path);
}

Common::Error MakeItemSkippedError(unsigned long long location, unsigned int code,
                                   const Common::WString& path) noexcept {
  return errors_cpp::PathRecord(location, code, errors_cpp::TextView(TEXT_ARCHIVE_ITEM_SKIPPED), path);
}

Common::Error MakeCommitError(unsigned long long location, unsigned int code,
                              const std::vector<Common::WString>& paths) noexcept {
  if (code == 0) return Common::Error();
  try {
    Common::WString files;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      if (i != 0) files.append({u',', u' '});
      files += paths[i];
    }
    const Common::ErrorFieldValue fields[] = {errors_cpp::Wide("Files", errors_cpp::WView(files))};
    return errors_cpp::Build(location, code, errors_cpp::TextView(TEXT_ARCHIVE_COMMIT_FAILED), "Files,$module", fields);
  } catch (...) {
    return Common::OutOfMemoryError();
  }
}

Common::Error MakeVersionViolationError(unsigned long long location, const unsigned long long& found,
                                        const unsigned long long& current) noexcept {
  try {
    const Common::WString foundText = VersionText(found);
    const Common::WString currentText = VersionText(current);
    const Common::ErrorFieldValue fields[] = {errors_cpp::Wide("Version", errors_cpp::WView(foundText)),
                                              errors_cpp::Wide("CurrentVersion", errors_cpp::WView(currentText))};
    return errors_cpp::Build(location, kVersionViolation, errors_cpp::TextView(TEXT_ARCHIVE_UNSUPPORTED_VERSION),
                 "Version,CurrentVersion,$module", fields);
  } catch (...) {
    return Common::OutOfMemoryError();
  }
}

Common::Error WrapError(unsigned long long location, unsigned int code, const unsigned short* message,
                        const Common::Error& cause) noexcept {
  Common::Error error(location, code, message);
  try {
    error.AddSuberror(cause);
  } catch (...) {
  }
  return error;
}

}  // namespace Archive
