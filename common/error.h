#pragma once

// Common::Error: a handle (one pointer) to a shared, reference-counted error
// record. The empty handle, or a record whose code is 0, means success; success
// allocates nothing. A record has a 32-bit code (module << 16 | module's code),
// a 64-bit location id of the raising site, an optional text, at most one
// direct cause, and named fields that typed kinds add.
//
// Errors are thrown by value. Classes derived from Common::Error add no data
// members (except where a kind says otherwise) and are caught by base or own
// type. Common::Error deliberately does not derive from std::exception.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace Common {

using WString = std::basic_string<unsigned short>;

// FNV-1a of a source-file name, evaluated at compile time.
constexpr std::uint32_t LocationFileHash(const char* file) {
  std::uint32_t h = 2166136261u;
  while (*file) {
    h ^= static_cast<unsigned char>(*file++);
    h *= 16777619u;
  }
  return h;
}

}  // namespace Common

// A location id for the raising site: per-file hash in the high half, line in
// the low half.
#define COMMON_LOCATION                                                          \
  ((static_cast<unsigned long long>(::Common::LocationFileHash(__FILE__)) << 32) | \
   static_cast<unsigned long long>(__LINE__))

namespace Common {

constexpr unsigned int GetModuleCode(unsigned int code) { return code >> 16; }
constexpr unsigned int GetErrorCode(unsigned int code) { return code & 0xFFFF; }
constexpr unsigned int CreateMessageCode(unsigned int module, unsigned int code) {
  return (module << 16) | code;
}

// Code of the record that AddPosixError attaches (carries an errno value).
constexpr unsigned int kPosixErrorCode = 0xFFF1;
// Code of the shared record handed out when a record cannot be allocated.
constexpr unsigned int kOutOfMemoryCode = 0x40006;
// Code of the record Deserialize answers for malformed bytes (the file
// layer's "corrupted" code, so the host maps it to its corrupted-data result).
constexpr unsigned int kCorruptErrorRecordCode = 0x4000D;

// Limits of the serialised form. Serialize keeps to them (deeper causes,
// longer texts and further fields are dropped); Deserialize refuses more.
constexpr unsigned int kMaxSerializedChain = 64;
constexpr unsigned int kMaxSerializedFields = 64;
constexpr unsigned int kMaxSerializedTextUnits = 32768;
constexpr unsigned int kMaxSerializedFieldName = 255;
constexpr unsigned int kMaxSerializedFieldList = 4096;

// Exported: the host passes and catches it across the shared library.
class [[nodiscard, gnu::visibility("default")]] Error {
 public:
  class ErrorData;

  Error() noexcept = default;
  // Never fail: code 0 gives the empty error without allocating; a record
  // that cannot be allocated gives the shared out-of-memory record. A text
  // from the message table is referenced, any other text is copied.
  Error(unsigned long long location, unsigned int code) noexcept;
  Error(unsigned long long location, unsigned int code, const unsigned short* text) noexcept;
  Error(unsigned long long location, unsigned int code, const char* text) noexcept;
  // Takes over one reference the caller holds on `data` (may be null).
  explicit Error(ErrorData* data) noexcept : m_data(data) {}

  Error(const Error& other) noexcept;
  Error(Error&& other) noexcept : m_data(other.m_data) { other.m_data = nullptr; }
  Error& operator=(const Error& other) noexcept;
  Error& operator=(Error&& other) noexcept;
  ~Error();

  // The process-wide empty value used to reset error slots.
  static const Error& Success() noexcept;

  bool IsSuccess() const noexcept { return GetCode() == 0; }
  bool Failed() const noexcept { return !IsSuccess(); }

  unsigned int GetCode() const noexcept;
  unsigned long long GetLocation() const noexcept;
  // The record's text as UTF-16 (8-bit texts widened byte by byte); empty when
  // the record has none. Inline, so that the standard string it gives is
  // made on the caller's side: the record answers through its table of
  // virtual functions.
  inline WString GetText() const;
  // The direct cause, or the empty error.
  Error GetSuberror() const noexcept;
  // True when this error or any error of its cause chain has `code`.
  bool Contains(unsigned int code) const noexcept;

  // Typed fields, by exact name. Field list: comma-separated names, "$module"
  // by default. Each returns "none" (null) or 0 when the record does not know
  // the name.
  const char* GetFieldList() const noexcept;
  const unsigned short* GetWString(const char* name) const noexcept;
  const char* GetAString(const char* name) const noexcept;
  unsigned long long GetNumber(const char* name) const noexcept;

  // Makes `cause` the single direct cause (dropping an earlier one; an empty
  // `cause` just drops it). On an empty error, this error becomes `cause`. A
  // head record shared with other handles is copied first, so the other
  // holders see no change; when no copy can be made nothing is attached.
  Error& AddSuberror(const Error& cause);
  // Appends a record with code 0xFFF1 that carries `error` (an errno value,
  // field "errno") and its system description at the end of the cause chain,
  // keeping every existing cause; shared records on the way are copied. On
  // an empty error, this error becomes that record. Out of memory: nothing
  // is attached.
  Error& AddPosixError(int error);

  // The record and its causes as bytes (allocated with new[]); null with
  // `length` 0 when out of memory or for the empty error.
  char* Serialize(unsigned& length) const;
  // Reads what Serialize wrote. No bytes (length 0) give the empty error.
  // Malformed bytes give one error with code kCorruptErrorRecordCode and no
  // cause; nothing is ever read past `length`. Each rebuilt record answers the
  // stored text, field list and fields.
  static Error Deserialize(const char* data, unsigned length);

  ErrorData* GetData() const noexcept { return m_data; }
  // Gives up the handle's reference without releasing it.
  ErrorData* Detach() noexcept {
    ErrorData* d = m_data;
    m_data = nullptr;
    return d;
  }

 private:
  ErrorData* m_data = nullptr;
};

// The record. Kinds of other subsystems derive from it and override the seven
// operations; the base bodies call the named _ErrorDefault* functions. The
// kinds stay inside the library: a host holds records through Error only.
class [[gnu::visibility("hidden")]] Error::ErrorData {
 public:
  ErrorData(unsigned long long location, unsigned int code) noexcept
      : m_location(location), m_code(code) {}
  virtual ~ErrorData();

  // The seven operations of a kind, in their fixed order. Destroy runs when
  // the last holder lets go (the cause is already detached then); the base
  // deletes the record, so a kind made with plain `new` keeps it. MakeCopy
  // gives a copy with one holder and no cause, null when out of memory; the
  // base copies what the record answers (text, field list, field values)
  // into a field record, so only kinds whose C++ type matters override it.
  virtual void Destroy() noexcept;
  virtual ErrorData* MakeCopy() const noexcept;
  virtual WString GetText() const;
  virtual unsigned long long GetNumber(const char* name) const noexcept;
  virtual const char* GetAString(const char* name) const noexcept;
  virtual const unsigned short* GetWString(const char* name) const noexcept;
  virtual const char* GetFieldList() const noexcept;

  unsigned int Code() const noexcept { return m_code; }
  unsigned long long Location() const noexcept { return m_location; }
  const Error& Cause() const noexcept { return m_cause; }
  Error& MutableCause() noexcept { return m_cause; }

  void AddRef() noexcept { m_refs.fetch_add(1, std::memory_order_relaxed); }
  // Drops one reference; destroys the record at zero.
  void Release() noexcept;
  bool IsShared() const noexcept { return m_refs.load(std::memory_order_acquire) > 1; }

 protected:
  ErrorData(const ErrorData& other) noexcept
      : m_location(other.m_location), m_code(other.m_code) {}

 private:
  std::atomic<unsigned int> m_refs{1};
  unsigned long long m_location;
  unsigned int m_code;
  Error m_cause;
};

inline WString Error::GetText() const { return m_data ? m_data->GetText() : WString(); }

// Named defaults that typed kinds of other subsystems reuse. Names compare
// exactly, case included. _ErrorDefaultGetText_WString answers the first
// field of the field list that has a UTF-16 value, _ErrorDefaultGetText_AString
// the first with an 8-bit value ("$..." pseudo-fields skipped), widened byte
// by byte. _ErrorDefaultGetNumber answers "code" with the low 16 bits of the
// code and 0 otherwise; _ErrorDefaultGetWString answers nothing;
// _ErrorDefaultGetAString answers "$module" with _ErrorModuleName.
void _ErrorDefaultDestructor(Error::ErrorData* data) noexcept;
Error::ErrorData* _ErrorDefaultMakeCopy(const Error::ErrorData* data) noexcept;
WString _ErrorDefaultGetText_NoMessage(const Error::ErrorData* data);
WString _ErrorDefaultGetText_WString(const Error::ErrorData* data);
WString _ErrorDefaultGetText_AString(const Error::ErrorData* data);
unsigned long long _ErrorDefaultGetNumber(const Error::ErrorData* data, const char* name) noexcept;
const unsigned short* _ErrorDefaultGetWString(const Error::ErrorData* data, const char* name) noexcept;
const char* _ErrorDefaultGetAString(const Error::ErrorData* data, const char* name) noexcept;
const char* _ErrorDefaultGetFieldList(const Error::ErrorData* data) noexcept;

// The shared record handed out when allocation fails (code kOutOfMemoryCode,
// text TEXT_FILE_OUT_OF_MEMORY; never freed). The caller adds a reference
// (Error(_ErrorOutOfMemory()) after AddRef) before throwing it.
Error::ErrorData* _ErrorOutOfMemory() noexcept;
// Convenience: a handle holding one more reference to _ErrorOutOfMemory().
Error OutOfMemoryError() noexcept;

// One typed field of a record built by NewFieldRecord/MakeFieldError. The
// views need not be zero-terminated; the record keeps its own copies.
enum class ErrorFieldType : unsigned char { Number = 1, Narrow = 2, Wide = 3 };
struct ErrorFieldValue {
  std::string_view name;
  ErrorFieldType type = ErrorFieldType::Number;
  unsigned long long number = 0;
  std::string_view narrow;
  std::basic_string_view<unsigned short> wide;
};

// A record that answers `text`, `fieldList` and `fields` (all copied) and the
// defaults for every other name; null when out of memory. This is the kind
// Deserialize rebuilds and _ErrorDefaultMakeCopy falls back to, and it serves
// typed errors that need no code of their own.
Error::ErrorData* NewFieldRecord(unsigned long long location, unsigned int code,
                                 std::basic_string_view<unsigned short> text,
                                 std::string_view fieldList, const ErrorFieldValue* fields,
                                 std::size_t count) noexcept;
// The same as a handle; the out-of-memory error when it cannot be built, the
// empty error for code 0.
Error MakeFieldError(unsigned long long location, unsigned int code,
                     std::basic_string_view<unsigned short> text, std::string_view fieldList,
                     const ErrorFieldValue* fields, std::size_t count) noexcept;

// Damage found in one object of stored data, as a field record: the number
// field named by `kind` holds the object's number ("inode" 1234, "chunk"
// 412), "offset" the byte where it was found (kNoDamageOffset when not
// known), "reason" what was found (empty when the text says it all), and `extra` adds
// number fields after them (a chunk's stored size). An `outer` with a name
// comes first: the object that holds this one (the image of a chunk). `text`
// is the whole text the record answers; FillDamageText makes the usual one.
inline constexpr unsigned long long kNoDamageOffset = ~0ull;
// The number of an object that is one of its kind ("superblock").
inline constexpr unsigned long long kNoDamageNumber = ~0ull;
struct DamageNumber {
  std::string_view name;
  unsigned long long number = 0;
};
Error MakeDamageError(unsigned long long location, unsigned int code,
                      std::basic_string_view<unsigned short> text, DamageNumber outer,
                      std::string_view kind, unsigned long long number, unsigned long long offset,
                      std::string_view reason, std::initializer_list<DamageNumber> extra = {}) noexcept;
// "`head`: kind number: reason", without the number for kNoDamageNumber; a
// full stop ending `head` is dropped ("The file is corrupted: inode 12: ...").
std::basic_string<unsigned short> FillDamageText(const unsigned short* head, std::string_view kind,
                                                 unsigned long long number, std::string_view reason);

// Raw storage for records of this library's kinds (null when out of memory).
// A kind allocated here frees itself with FreeErrorRecord in its Destroy.
void* AllocateErrorRecord(std::size_t size) noexcept;
void FreeErrorRecord(void* record) noexcept;

// Test support. The next `count` calls of AllocateErrorRecord fail (a negative
// count: every call fails until this is called again with 0).
void SetErrorAllocationFailuresForTesting(int count) noexcept;
// True when an injected failure is due (consumes it); every allocation of
// this library's error code asks it first.
bool TakeInjectedErrorAllocationFailure() noexcept;
// Records allocated through AllocateErrorRecord and not yet freed.
std::size_t LiveErrorRecordsForTesting() noexcept;

}  // namespace Common
