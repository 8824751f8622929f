// Conversions that need ICU: BOCU-1, the OEM code page, case mapping, and the
// holder of the shared code-page converters.

#include <link.h>
#include <unicode/uclean.h>
#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "common/icu_converters.h"
#include "common/oem_field.h"
#include "common/sync.h"
#include "common/text.h"
#include "common/text_table.h"

namespace Common {

void UConverterCloser::operator()(UConverter* converter) const noexcept {
  if (converter != nullptr) ucnv_close(converter);
}

namespace text_icu_cpp { namespace {

// One shared converter: the pristine converter clones are made from, and a
// private clone with stopping callbacks for this library's own conversions
// (those must fail rather than substitute). Both are used only under the
// holder's lock and live until the library is unloaded.
struct SharedConverter {
  bool opened = false;
  std::string name;
  UConverter* master = nullptr;
  UConverter* strict = nullptr;

  SharedConverter() = default;
  SharedConverter(const SharedConverter&) = delete;
  SharedConverter& operator=(const SharedConverter&) = delete;
  ~SharedConverter() {
    if (strict != nullptr) ucnv_close(strict);
    if (master != nullptr) ucnv_close(master);
  }
};

StaticMutex g_converterLock;
// Plain pointers, made on first use: valid whatever the order of static
// destruction, so a conversion from a later destructor still works.
SharedConverter* g_dosConverter = nullptr;
SharedConverter* g_linuxConverter = nullptr;

// Whether ICU came into the process with this library alone: no object
// loaded before this one is ICU's, and no object but ICU's own and this one
// names an ICU library among those it needs. Then ICU goes with this
// library, and the caches it filled for it would be left on the heap.
struct IcuUsers {
  std::uintptr_t own = 0;  // an address inside this object's code
  bool seenOwn = false;
  bool others = false;
};

bool IsIcuName(const char* path) {
  const char* base = std::strrchr(path, '/');
  base = base != nullptr ? base + 1 : path;
  return std::strncmp(base, "libicu", 6) == 0;
}

bool HoldsAddress(const dl_phdr_info& info, std::uintptr_t address) {
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& segment = info.dlpi_phdr[i];
    if (segment.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info.dlpi_addr + segment.p_vaddr;
    if (address >= start && address - start < segment.p_memsz) return true;
  }
  return false;
}

bool NeedsIcu(const dl_phdr_info& info) {
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info.dlpi_phnum; ++i) {
    if (info.dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + info.dlpi_phdr[i].p_vaddr);
  }
  if (dynamic == nullptr) return false;
  std::uintptr_t strings = 0;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_STRTAB) strings = entry->d_un.d_ptr;
  }
  if (strings == 0) return false;
  // The loader relocates the table's address in place where the dynamic
  // section is writable; where it is not (the vDSO) it is still relative.
  if (strings < info.dlpi_addr) strings += info.dlpi_addr;
  for (const ElfW(Dyn)* entry = dynamic; entry->d_tag != DT_NULL; ++entry) {
    if (entry->d_tag == DT_NEEDED && IsIcuName(reinterpret_cast<const char*>(strings + entry->d_un.d_val)))
      return true;
  }
  return false;
}

int CountIcuUser(dl_phdr_info* info, std::size_t, void* data) {
  IcuUsers& users = *static_cast<IcuUsers*>(data);
  const char* name = info->dlpi_name != nullptr ? info->dlpi_name : "";
  if (HoldsAddress(*info, users.own)) {
    users.seenOwn = true;
  } else if (IsIcuName(name)) {
    if (!users.seenOwn) users.others = true;
  } else if (NeedsIcu(*info)) {
    users.others = true;
  }
  return users.others ? 1 : 0;
}

bool IcuIsOursAlone() {
  IcuUsers users;
  users.own = reinterpret_cast<std::uintptr_t>(&CountIcuUser);
  dl_iterate_phdr(&CountIcuUser, &users);
  return users.seenOwn && !users.others;
}

// At the library's unloading (or the process's exit): the shared converters
// are closed, and when ICU goes with this library its caches are freed too
// (the converters' tables, the data it opened). ICU's clean-up is never run
// while another object of the process may use ICU: it would free what that
// one still holds. No call runs beside an unload.
struct ConvertersRelease {
  ~ConvertersRelease() {
    {
      ScopedLock<StaticMutex> lock(g_converterLock);
      delete g_dosConverter;
      g_dosConverter = nullptr;
      delete g_linuxConverter;
      g_linuxConverter = nullptr;
    }
    if (IcuIsOursAlone()) u_cleanup();
  }
} g_convertersRelease;

UConverter* OpenByName(const char* name) {
  if (name == nullptr || *name == 0) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(name, &status);
  if (U_FAILURE(status)) {
    if (converter != nullptr) ucnv_close(converter);
    return nullptr;
  }
  return converter;
}

UConverter* MakeStrict(const UConverter* master) {
  if (master == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  UConverter* strict = ucnv_clone(master, &status);
  if (U_FAILURE(status) || strict == nullptr) {
    if (strict != nullptr) ucnv_close(strict);
    return nullptr;
  }
  ucnv_setToUCallBack(strict, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  ucnv_setFromUCallBack(strict, UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
  if (U_FAILURE(status)) {
    ucnv_close(strict);
    return nullptr;
  }
  return strict;
}

// Call with g_converterLock held.
SharedConverter& DosConverterLocked() {
  if (g_dosConverter == nullptr) g_dosConverter = new SharedConverter;
  SharedConverter* shared = g_dosConverter;
  if (!shared->opened) {
    shared->opened = true;
    // No DOS code page is configured anywhere yet: the table entry decides,
    // and an empty entry falls back to the classic US code page.
    ConverterPtr master = OpenDosConverter(nullptr, TEXT_DEFAULT_DOS_CODE_PAGE, &shared->name);
    shared->master = master.release();
    shared->strict = MakeStrict(shared->master);
  }
  return *shared;
}

SharedConverter& LinuxConverterLocked() {
  if (g_linuxConverter == nullptr) g_linuxConverter = new SharedConverter;
  SharedConverter* shared = g_linuxConverter;
  if (!shared->opened) {
    shared->opened = true;
    UErrorCode status = U_ZERO_ERROR;
    shared->master = ucnv_open(nullptr, &status);
    if (U_FAILURE(status) && shared->master != nullptr) {
      ucnv_close(shared->master);
      shared->master = nullptr;
    }
    if (shared->master != nullptr) {
      status = U_ZERO_ERROR;
      const char* name = ucnv_getName(shared->master, &status);
      if (U_SUCCESS(status) && name != nullptr) shared->name = name;
    }
    shared->strict = MakeStrict(shared->master);
  }
  return *shared;
}

ConverterPtr CloneLocked(const SharedConverter& shared) {
  if (shared.master == nullptr) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  ConverterPtr clone(ucnv_clone(shared.master, &status));
  if (U_FAILURE(status)) return nullptr;
  return clone;
}

// A code-page name from the UTF-16 message table; only ASCII names are names.
std::string NarrowName(const unsigned short* name) {
  std::string out;
  if (name == nullptr) return out;
  for (; *name != 0; ++name) {
    if (*name >= 0x80) return std::string();
    out.push_back(static_cast<char>(*name));
  }
  return out;
}

template <class Unit>
unsigned long BoundedLength(const Unit* text, unsigned long length) {
  unsigned long n = 0;
  while (n < length && text[n] != 0) ++n;
  return n;
}

// ICU counts in int32_t: longer texts (the output may be several times the
// input) are refused rather than truncated.
constexpr unsigned long kMaxIcuLength = 0x3FFFFFFul;

// Bytes to UTF-16 with `converter`; false (and `out` empty) on any error.
bool ToUnicode(UConverter* converter, WString& out, const char* bytes, unsigned long length) {
  out.clear();
  if (converter == nullptr) return false;
  if (length == 0) return true;
  if (length > kMaxIcuLength) return false;
  const auto srcLength = static_cast<int32_t>(length);
  std::u16string buffer(static_cast<std::size_t>(srcLength) * 2 + 2, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = ucnv_toUChars(converter, buffer.data(), static_cast<int32_t>(buffer.size()),
                                    bytes, srcLength, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      buffer.assign(static_cast<std::size_t>(n) + 1, u'\0');
      continue;
    }
    if (U_FAILURE(status) || n < 0) return false;
    out.assign(reinterpret_cast<const unsigned short*>(buffer.data()),
               static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// UTF-16 to bytes with `converter`; false (and `out` empty) on any error,
// including a character the code page cannot encode.
bool FromUnicode(UConverter* converter, std::string& out, const unsigned short* text,
                 unsigned long length) {
  out.clear();
  if (converter == nullptr) return false;
  if (length == 0) return true;
  if (length > kMaxIcuLength) return false;
  const auto srcLength = static_cast<int32_t>(length);
  std::string buffer(static_cast<std::size_t>(srcLength) * ucnv_getMaxCharSize(converter) + 4,
                     '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n =
        ucnv_fromUChars(converter, buffer.data(), static_cast<int32_t>(buffer.size()),
                        reinterpret_cast<const char16_t*>(text), srcLength, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      buffer.assign(static_cast<std::size_t>(n) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || n < 0) {
      out.clear();
      return false;
    }
    out.assign(buffer.data(), static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

struct OwnedConverter {
  ConverterPtr converter;
  explicit OwnedConverter(const char* name) : converter(OpenByName(name)) {
    if (!converter) return;
    UErrorCode status = U_ZERO_ERROR;
    ucnv_setToUCallBack(converter.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                        &status);
    ucnv_setFromUCallBack(converter.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr,
                          &status);
    if (U_FAILURE(status)) converter.reset();
  }
};

bool MapCase(WString& text, bool upper) {
  if (text.size() > 0x7FFFFFFFu) return false;
  if (text.empty()) return true;
  const auto length = static_cast<int32_t>(text.size());
  const auto* source = reinterpret_cast<const UChar*>(text.data());
  // The root locale (""), whatever the host's: under a Turkish default "i"
  // would become U+0130 and names would stop matching. Named as a string, it
  // makes no locale object, whose cache ICU would keep for the process.
  std::u16string mapped(static_cast<std::size_t>(length), u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = upper ? u_strToUpper(mapped.data(), static_cast<int32_t>(mapped.size()), source, length, "", &status)
                            : u_strToLower(mapped.data(), static_cast<int32_t>(mapped.size()), source, length, "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0 && n > 0) {
      mapped.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status) || n < 0) return false;
    text.assign(reinterpret_cast<const unsigned short*>(mapped.data()), static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

} }  // namespace text_icu_cpp

ConverterPtr OpenDosConverter(const char* configured, const unsigned short* tableName,
                              std::string* chosen) {
  const std::string table = text_icu_cpp::NarrowName(tableName);
  const char* candidates[] = {configured, table.c_str(), kFallbackDosCodePage};
  for (const char* name : candidates) {
    ConverterPtr converter(text_icu_cpp::OpenByName(name));
    if (converter) {
      if (chosen != nullptr) *chosen = name;
      return converter;
    }
  }
  if (chosen != nullptr) chosen->clear();
  return nullptr;
}

std::string GetDefaultDosCodePageName() {
  ScopedLock<StaticMutex> lock(text_icu_cpp::g_converterLock);
  return text_icu_cpp::DosConverterLocked().name;
}

bool ConvertToBocu1(std::string& out, const unsigned short* text, unsigned long length) {
  out.clear();
  if (text == nullptr) return length == 0 || length == kToTerminator;
  if (length == kToTerminator) length = text_icu_cpp::BoundedLength(text, length);
  text_icu_cpp::OwnedConverter bocu("BOCU-1");
  return text_icu_cpp::FromUnicode(bocu.converter.get(), out, text, length);
}

bool ConvertFromBocu1(WString& out, const char* bytes, unsigned long length) {
  out.clear();
  if (bytes == nullptr) return length == 0 || length == kToTerminator;
  if (length == kToTerminator) length = text_icu_cpp::BoundedLength(bytes, length);
  text_icu_cpp::OwnedConverter bocu("BOCU-1");
  return text_icu_cpp::ToUnicode(bocu.converter.get(), out, bytes, length);
}

bool ConvertFromOemCP(WString& out, const char* bytes, unsigned long length) {
  out.clear();
  if (bytes == nullptr) return true;
  length = text_icu_cpp::BoundedLength(bytes, length);
  if (length == 0) return true;
  ScopedLock<StaticMutex> lock(text_icu_cpp::g_converterLock);
  return text_icu_cpp::ToUnicode(text_icu_cpp::DosConverterLocked().strict, out, bytes, length);
}

bool ConvertFromOemField(WString& out, const char* field, unsigned long length) {
  out.clear();
  if (field == nullptr) return true;
  std::string text(field, length);
  for (char& c : text)
    if (c == '\0') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return ConvertFromOemCP(out, text.data(), static_cast<unsigned long>(text.size()));
}

bool ConvertToOemCP(std::string& out, const unsigned short* text, unsigned long length) {
  out.clear();
  if (text == nullptr) return true;
  length = text_icu_cpp::BoundedLength(text, length);
  if (length == 0) return true;
  ScopedLock<StaticMutex> lock(text_icu_cpp::g_converterLock);
  return text_icu_cpp::FromUnicode(text_icu_cpp::DosConverterLocked().strict, out, text, length);
}

bool ConvertToUpperCase(WString& text) { return text_icu_cpp::MapCase(text, true); }

bool ConvertToLowerCase(WString& text) { return text_icu_cpp::MapCase(text, false); }

}  // namespace Common

Common::ConverterPtr GetDefaultDosConverter() {
  Common::ScopedLock<Common::StaticMutex> lock(Common::text_icu_cpp::g_converterLock);
  return Common::text_icu_cpp::CloneLocked(Common::text_icu_cpp::DosConverterLocked());
}

Common::ConverterPtr GetDefaultLinuxConverter() {
  Common::ScopedLock<Common::StaticMutex> lock(Common::text_icu_cpp::g_converterLock);
  return Common::text_icu_cpp::CloneLocked(Common::text_icu_cpp::LinuxConverterLocked());
}
