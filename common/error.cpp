#include "common/error.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

#include "common/text_table.h"

namespace Common {

namespace error_cpp { namespace {

std::atomic<int> g_allocationFailures{0};
std::atomic<std::size_t> g_liveRecords{0};

template <class Char>
std::size_t TextLength(const Char* text) noexcept {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// A record of this library's kinds lives in one block: the object, then the
// copy of its text (when the text is not a message-table entry).
template <class Kind, class... Args>
Kind* NewRecord(std::size_t extra, Args&&... args) noexcept {
  void* p = AllocateErrorRecord(sizeof(Kind) + extra);
  if (!p) return nullptr;
  return new (p) Kind(std::forward<Args>(args)...);
}

template <class Kind>
void DestroyRecord(Kind* record) noexcept {
  record->~Kind();
  FreeErrorRecord(record);
}

// Where a record's own copy of its text starts.
template <class Char, class Kind>
Char* TrailingText(Kind* record) noexcept {
  return reinterpret_cast<Char*>(reinterpret_cast<unsigned char*>(record) + sizeof(Kind));
}

// A record with a code and no text.
class CodeRecord final : public Error::ErrorData {
 public:
  CodeRecord(unsigned long long location, unsigned int code) noexcept
      : ErrorData(location, code) {}
  CodeRecord(const CodeRecord& other) noexcept : ErrorData(other) {}

  static CodeRecord* Create(unsigned long long location, unsigned int code) noexcept {
    return NewRecord<CodeRecord>(0, location, code);
  }
  void Destroy() noexcept override { DestroyRecord(this); }
  ErrorData* MakeCopy() const noexcept override { return NewRecord<CodeRecord>(0, *this); }
};

// A record with a UTF-16 or 8-bit text. A message-table text is referenced
// (it lives as long as the process); any other text is copied behind the
// record, so a caller's buffer is never kept.
template <class Char>
class TextRecord final : public Error::ErrorData {
 public:
  TextRecord(unsigned long long location, unsigned int code, const Char* text) noexcept
      : ErrorData(location, code), m_text(text) {}
  TextRecord(const TextRecord& other, const Char* text) noexcept
      : ErrorData(other), m_text(text) {}

  static TextRecord* Create(unsigned long long location, unsigned int code,
                            const Char* text) noexcept {
    if (IsMessageTableText(text)) return NewRecord<TextRecord>(0, location, code, text);
    const std::size_t bytes = (TextLength(text) + 1) * sizeof(Char);
    TextRecord* r = NewRecord<TextRecord>(bytes, location, code, nullptr);
    if (r) {
      Char* copy = TrailingText<Char>(r);
      std::memcpy(copy, text, bytes);
      r->m_text = copy;
    }
    return r;
  }

  void Destroy() noexcept override { DestroyRecord(this); }
  ErrorData* MakeCopy() const noexcept override {
    if (IsMessageTableText(m_text)) return NewRecord<TextRecord>(0, *this, m_text);
    const std::size_t bytes = (TextLength(m_text) + 1) * sizeof(Char);
    TextRecord* r = NewRecord<TextRecord>(bytes, *this, nullptr);
    if (r) {
      Char* copy = TrailingText<Char>(r);
      std::memcpy(copy, m_text, bytes);
      r->m_text = copy;
    }
    return r;
  }
  WString GetText() const override {
    WString out;
    for (const Char* p = m_text; *p; ++p) {
      out.push_back(static_cast<unsigned short>(static_cast<std::make_unsigned_t<Char>>(*p)));
    }
    return out;
  }

 private:
  const Char* m_text;
};

using WideTextRecord = TextRecord<unsigned short>;
using NarrowTextRecord = TextRecord<char>;

// The errno detail that AddPosixError appends: the number as field "errno",
// the system's description as the text.
class PosixRecord final : public Error::ErrorData {
 public:
  PosixRecord(unsigned long long location, int number) noexcept
      : ErrorData(location, kPosixErrorCode), m_number(number) {}
  PosixRecord(const PosixRecord& other) noexcept : ErrorData(other), m_number(other.m_number) {}

  static PosixRecord* Create(unsigned long long location, int number) noexcept {
    const char* text = Describe(number);
    const std::size_t bytes = std::strlen(text) + 1;
    PosixRecord* r = NewRecord<PosixRecord>(bytes, location, number);
    if (r) std::memcpy(TrailingText<char>(r), text, bytes);
    return r;
  }

  void Destroy() noexcept override { DestroyRecord(this); }
  ErrorData* MakeCopy() const noexcept override {
    const std::size_t bytes = std::strlen(Text()) + 1;
    PosixRecord* r = NewRecord<PosixRecord>(bytes, *this);
    if (r) std::memcpy(TrailingText<char>(r), Text(), bytes);
    return r;
  }
  WString GetText() const override {
    WString out;
    for (const char* p = Text(); *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return out;
  }
  unsigned long long GetNumber(const char* name) const noexcept override {
    if (name && std::strcmp(name, "errno") == 0) {
      return static_cast<unsigned long long>(static_cast<long long>(m_number));
    }
    return _ErrorDefaultGetNumber(this, name);
  }
  const char* GetFieldList() const noexcept override { return "errno,$module"; }

 private:
  // The English description, whatever the host's locale; the C library's
  // own "Unknown error N" text for numbers it does not know.
  static const char* Describe(int number) noexcept {
    if (const char* text = strerrordesc_np(number)) return text;
    thread_local char buffer[64];
    return strerror_r(number, buffer, sizeof(buffer));
  }
  const char* Text() const noexcept {
    return TrailingText<char>(const_cast<PosixRecord*>(this));
  }

  int m_number;
};

// The shared record for allocation failures. It lives in static storage and
// is never freed, whatever its count says; copies are ordinary records.
class OutOfMemoryRecord final : public Error::ErrorData {
 public:
  OutOfMemoryRecord() noexcept : ErrorData(COMMON_LOCATION, kOutOfMemoryCode) {}

  void Destroy() noexcept override {}
  ErrorData* MakeCopy() const noexcept override {
    return WideTextRecord::Create(Location(), Code(), TEXT_FILE_OUT_OF_MEMORY);
  }
  WString GetText() const override {
    WString out;
    for (const unsigned short* p = TEXT_FILE_OUT_OF_MEMORY; *p; ++p) out.push_back(*p);
    return out;
  }
};

// A record from a constructor, or the shared out-of-memory record.
Error::ErrorData* OrOutOfMemory(Error::ErrorData* record) noexcept {
  if (record) return record;
  Error::ErrorData* oom = _ErrorOutOfMemory();
  oom->AddRef();
  return oom;
}

} }  // namespace error_cpp

// --- storage --------------------------------------------------------------

bool TakeInjectedErrorAllocationFailure() noexcept {
  int n = error_cpp::g_allocationFailures.load(std::memory_order_relaxed);
  while (n != 0) {
    if (n < 0) return true;
    if (error_cpp::g_allocationFailures.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      return true;
    }
  }
  return false;
}

// malloc, not a nothrow new: a nothrow new still calls the process's new
// handler, and a handler that throws an error (the pipeline's does) makes
// that error's record, which would call the handler again until the
// exception pool runs dry and the process ends in std::terminate. A record
// that cannot be had falls back to the static out-of-memory record.
void* AllocateErrorRecord(std::size_t size) noexcept {
  if (TakeInjectedErrorAllocationFailure()) return nullptr;
  void* p = std::malloc(size);
  if (p) error_cpp::g_liveRecords.fetch_add(1, std::memory_order_relaxed);
  return p;
}

void FreeErrorRecord(void* record) noexcept {
  if (!record) return;
  error_cpp::g_liveRecords.fetch_sub(1, std::memory_order_relaxed);
  std::free(record);
}

void SetErrorAllocationFailuresForTesting(int count) noexcept {
  error_cpp::g_allocationFailures.store(count, std::memory_order_relaxed);
}

std::size_t LiveErrorRecordsForTesting() noexcept {
  return error_cpp::g_liveRecords.load(std::memory_order_relaxed);
}

Error::ErrorData* _ErrorOutOfMemory() noexcept {
  // Placement into static storage: constructed on first use, never destroyed,
  // so handles released during exit still find it.
  alignas(error_cpp::OutOfMemoryRecord) static unsigned char storage[sizeof(error_cpp::OutOfMemoryRecord)];
  static Error::ErrorData* const record = new (storage) error_cpp::OutOfMemoryRecord();
  return record;
}

Error OutOfMemoryError() noexcept {
  Error::ErrorData* oom = _ErrorOutOfMemory();
  oom->AddRef();
  return Error(oom);
}

// --- the record ------------------------------------------------------------

Error::ErrorData::~ErrorData() = default;

void Error::ErrorData::Release() noexcept {
  // Iterative, so that dropping a long chain cannot exhaust the stack.
  ErrorData* d = this;
  while (d && d->m_refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ErrorData* next = d->m_cause.Detach();
    d->Destroy();
    d = next;
  }
}

void Error::ErrorData::Destroy() noexcept { _ErrorDefaultDestructor(this); }
Error::ErrorData* Error::ErrorData::MakeCopy() const noexcept { return _ErrorDefaultMakeCopy(this); }
WString Error::ErrorData::GetText() const { return _ErrorDefaultGetText_NoMessage(this); }
unsigned long long Error::ErrorData::GetNumber(const char* name) const noexcept {
  return _ErrorDefaultGetNumber(this, name);
}
const char* Error::ErrorData::GetAString(const char* name) const noexcept {
  return _ErrorDefaultGetAString(this, name);
}
const unsigned short* Error::ErrorData::GetWString(const char* name) const noexcept {
  return _ErrorDefaultGetWString(this, name);
}
const char* Error::ErrorData::GetFieldList() const noexcept { return _ErrorDefaultGetFieldList(this); }

// --- named defaults ----------------------------------------------------------

void _ErrorDefaultDestructor(Error::ErrorData* data) noexcept { delete data; }

WString _ErrorDefaultGetText_NoMessage(const Error::ErrorData*) { return WString(); }

namespace error_cpp { namespace {

// Calls `visit(name)` for every name of the record's field list until it
// answers true.
template <class Visit>
void ForEachFieldName(const Error::ErrorData* data, Visit visit) {
  const char* list = data->GetFieldList();
  if (!list) return;
  std::string name;
  for (const char* p = list;; ++p) {
    if (*p == ',' || *p == 0) {
      if (!name.empty() && visit(name.c_str())) return;
      name.clear();
      if (*p == 0) return;
    } else {
      name.push_back(*p);
    }
  }
}

} }  // namespace error_cpp

WString _ErrorDefaultGetText_WString(const Error::ErrorData* data) {
  WString out;
  error_cpp::ForEachFieldName(data, [&](const char* name) {
    const unsigned short* value = data->GetWString(name);
    if (!value) return false;
    out.assign(value, error_cpp::TextLength(value));
    return true;
  });
  return out;
}

WString _ErrorDefaultGetText_AString(const Error::ErrorData* data) {
  WString out;
  error_cpp::ForEachFieldName(data, [&](const char* name) {
    if (name[0] == '$') return false;  // pseudo-fields such as "$module" are no text
    const char* value = data->GetAString(name);
    if (!value) return false;
    for (const char* p = value; *p; ++p) out.push_back(static_cast<unsigned char>(*p));
    return true;
  });
  return out;
}

unsigned long long _ErrorDefaultGetNumber(const Error::ErrorData* data, const char* name) noexcept {
  if (data && name && std::strcmp(name, "code") == 0) return GetErrorCode(data->Code());
  return 0;
}

const unsigned short* _ErrorDefaultGetWString(const Error::ErrorData*, const char*) noexcept {
  return nullptr;
}

const char* _ErrorDefaultGetAString(const Error::ErrorData*, const char* name) noexcept {
  if (name && std::strcmp(name, "$module") == 0) return _ErrorModuleName;
  return nullptr;
}

const char* _ErrorDefaultGetFieldList(const Error::ErrorData*) noexcept { return "$module"; }

// --- the handle ----------------------------------------------------------------

Error::Error(unsigned long long location, unsigned int code) noexcept {
  if (code == 0) return;
  m_data = error_cpp::OrOutOfMemory(error_cpp::CodeRecord::Create(location, code));
}

Error::Error(unsigned long long location, unsigned int code, const unsigned short* text) noexcept {
  if (code == 0) return;
  if (!text || (*text == 0 && !IsMessageTableText(text))) {
    m_data = error_cpp::OrOutOfMemory(error_cpp::CodeRecord::Create(location, code));
  } else {
    m_data = error_cpp::OrOutOfMemory(error_cpp::WideTextRecord::Create(location, code, text));
  }
}

Error::Error(unsigned long long location, unsigned int code, const char* text) noexcept {
  if (code == 0) return;
  if (!text || (*text == 0 && !IsMessageTableText(text))) {
    m_data = error_cpp::OrOutOfMemory(error_cpp::CodeRecord::Create(location, code));
  } else {
    m_data = error_cpp::OrOutOfMemory(error_cpp::NarrowTextRecord::Create(location, code, text));
  }
}

Error::Error(const Error& other) noexcept : m_data(other.m_data) {
  if (m_data) m_data->AddRef();
}

Error& Error::operator=(const Error& other) noexcept {
  if (other.m_data) other.m_data->AddRef();
  ErrorData* old = m_data;
  m_data = other.m_data;
  if (old) old->Release();
  return *this;
}

Error& Error::operator=(Error&& other) noexcept {
  if (this != &other) {
    ErrorData* old = m_data;
    m_data = other.m_data;
    other.m_data = nullptr;
    if (old) old->Release();
  }
  return *this;
}

Error::~Error() {
  if (m_data) m_data->Release();
}

const Error& Error::Success() noexcept {
  // Never destroyed: error slots may be reset from static destructors.
  alignas(Error) static unsigned char storage[sizeof(Error)];
  static const Error* const success = new (storage) Error();
  return *success;
}

unsigned int Error::GetCode() const noexcept { return m_data ? m_data->Code() : 0; }

unsigned long long Error::GetLocation() const noexcept { return m_data ? m_data->Location() : 0; }

Error Error::GetSuberror() const noexcept { return m_data ? m_data->Cause() : Error(); }

bool Error::Contains(unsigned int code) const noexcept {
  for (const ErrorData* d = m_data; d; d = d->Cause().m_data) {
    if (d->Code() == code) return true;
  }
  return false;
}

const char* Error::GetFieldList() const noexcept {
  if (!m_data) return "";
  const char* list = m_data->GetFieldList();
  return list ? list : "";
}

const unsigned short* Error::GetWString(const char* name) const noexcept {
  return m_data && name ? m_data->GetWString(name) : nullptr;
}

const char* Error::GetAString(const char* name) const noexcept {
  return m_data && name ? m_data->GetAString(name) : nullptr;
}

unsigned long long Error::GetNumber(const char* name) const noexcept {
  return m_data && name ? m_data->GetNumber(name) : 0;
}

Error& Error::AddSuberror(const Error& cause) {
  if (!m_data) {
    *this = cause;
    return *this;
  }
  if (m_data->IsShared()) {
    // Other holders keep the record as it is; this handle takes a copy.
    ErrorData* copy = m_data->MakeCopy();
    if (!copy) return *this;
    copy->MutableCause() = cause;
    ErrorData* old = m_data;
    m_data = copy;
    old->Release();
    return *this;
  }
  m_data->MutableCause() = cause;
  return *this;
}

Error& Error::AddPosixError(int error) {
  ErrorData* record = error_cpp::PosixRecord::Create(COMMON_LOCATION, error);
  if (!m_data) {
    // Nothing to attach to: the errno record is the error.
    m_data = error_cpp::OrOutOfMemory(record);
    return *this;
  }
  // Out of memory: the error stays as it is rather than gaining an
  // out-of-memory cause that would hide its own meaning.
  if (!record) return *this;
  Error detail(record);
  // The errno record is a detail of the innermost cause: it goes at the end
  // of the chain, which keeps every existing cause. Records on the way that
  // other handles share are copied, so those holders see no change.
  Error* slot = this;
  for (;;) {
    ErrorData* d = slot->m_data;
    if (d->IsShared()) {
      ErrorData* copy = d->MakeCopy();
      if (!copy) return *this;  // nothing attached
      copy->MutableCause() = d->Cause();
      slot->m_data = copy;
      d->Release();
      d = copy;
    }
    if (!d->Cause().m_data) {
      d->MutableCause() = std::move(detail);
      return *this;
    }
    slot = &d->MutableCause();
  }
}

}  // namespace Common
