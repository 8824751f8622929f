#include "processor/variant.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "common/text_table.h"
#include "processor/compare.h"
#include "processor/ifacefactory.h"
#include "processor/protected_object.h"
#include "processor/singleton.h"
#include "processor/string.h"

namespace Processor {

// ---------------------------------------------------------------- Binary

Binary::Binary(const void* data, unsigned int length) {
  if (length == 0) return;
  m_data = new (std::nothrow) unsigned char[length];
  if (!m_data) return;
  m_length = length;
  if (data)
    std::memcpy(m_data, data, length);
  else
    std::memset(m_data, 0, length);
}

Binary::~Binary() { delete[] m_data; }

// ------------------------------------------------------------- Allocator

class Variant::Allocator : public Singleton<Variant::Allocator, true>, public ProtectedObject {
 public:
  String* TakeString() noexcept { return Take(m_stringCount, m_strings); }
  std::string* TakeIdentifier() noexcept { return Take(m_identifierCount, m_identifiers); }
  bool PutString(String* text) noexcept { return Put(m_stringCount, m_strings, text); }
  bool PutIdentifier(std::string* text) noexcept { return Put(m_identifierCount, m_identifiers, text); }

  unsigned int StringCount() const noexcept { return m_stringCount.load(std::memory_order_relaxed); }
  unsigned int IdentifierCount() const noexcept {
    return m_identifierCount.load(std::memory_order_relaxed);
  }

 private:
  friend class Singleton<Variant::Allocator, true>;
  Allocator() noexcept = default;
  ~Allocator() override {
    for (unsigned int i = 0; i < m_stringCount; ++i) delete m_strings[i];
    for (unsigned int i = 0; i < m_identifierCount; ++i) delete m_identifiers[i];
  }

  // The count is read once without the lock, so a busy pool costs no lock
  // when it is empty (Take) or full (Put); the lock only guards the slots.
  template <class T>
  T* Take(std::atomic<unsigned int>& count, T* (&slots)[kPoolSize]) noexcept {
    if (count.load(std::memory_order_relaxed) == 0) return nullptr;
    ProtectedLock guard(*this);
    unsigned int n = count.load(std::memory_order_relaxed);
    if (n == 0) return nullptr;
    --n;
    count.store(n, std::memory_order_relaxed);
    return slots[n];
  }
  template <class T>
  bool Put(std::atomic<unsigned int>& count, T* (&slots)[kPoolSize], T* object) noexcept {
    if (count.load(std::memory_order_relaxed) >= kPoolSize) return false;
    ProtectedLock guard(*this);
    const unsigned int n = count.load(std::memory_order_relaxed);
    if (n >= kPoolSize) return false;
    slots[n] = object;
    count.store(n + 1, std::memory_order_relaxed);
    return true;
  }

  std::atomic<unsigned int> m_stringCount{0};
  std::atomic<unsigned int> m_identifierCount{0};
  String* m_strings[kPoolSize] = {};
  std::string* m_identifiers[kPoolSize] = {};
};

namespace variant_cpp { namespace {

AutoRef<Variant::Allocator> GetVariantAllocator() {
  AutoRef<Variant::Allocator> allocator = Variant::Allocator::GetInstance();
  if (!allocator) RaiseNullReferenceException();
  return allocator;
}

} }  // namespace variant_cpp

String* Variant::AllocateString(const String& text) {
  String* object = nullptr;
  {
    AutoRef<Allocator> allocator = variant_cpp::GetVariantAllocator();
    object = allocator->TakeString();
  }
  if (!object) return new String(text);
  // Assigned outside the pool's lock; a failure gives the object back.
  try {
    *object = text;
  } catch (...) {
    FreeString(object);
    throw;
  }
  return object;
}

void Variant::FreeString(String* text) noexcept {
  if (!text) return;
  AutoRef<Allocator> allocator = Allocator::GetExistingInstance();
  if (!allocator) allocator = Allocator::GetInstance();
  if (allocator && allocator->StringCount() < kPoolSize) {
    // Emptied before the lock is taken; the buffer is kept for the next user.
    if (text->isBogus())
      text->setTo(String());
    else
      text->truncate(0);
    if (allocator->PutString(text)) return;
  }
  delete text;
}

std::string* Variant::AllocateIdentifier(const std::string& text) {
  std::string* object = nullptr;
  {
    AutoRef<Allocator> allocator = variant_cpp::GetVariantAllocator();
    object = allocator->TakeIdentifier();
  }
  if (!object) return new std::string(text);
  try {
    object->assign(text);
  } catch (...) {
    FreeIdentifier(object);
    throw;
  }
  return object;
}

void Variant::FreeIdentifier(std::string* text) noexcept {
  if (!text) return;
  AutoRef<Allocator> allocator = Allocator::GetExistingInstance();
  if (!allocator) allocator = Allocator::GetInstance();
  if (allocator && allocator->IdentifierCount() < kPoolSize) {
    text->clear();
    if (allocator->PutIdentifier(text)) return;
  }
  delete text;
}

unsigned int Variant::PooledStringCount() noexcept {
  AutoRef<Allocator> allocator = Allocator::GetExistingInstance();
  return allocator ? allocator->StringCount() : 0;
}

unsigned int Variant::PooledIdentifierCount() noexcept {
  AutoRef<Allocator> allocator = Allocator::GetExistingInstance();
  return allocator ? allocator->IdentifierCount() : 0;
}

// ------------------------------------------------------- type enumeration

namespace variant_cpp { namespace {

constexpr const char* kVariantTypeNames[Variant::kTypeCount] = {
    "TDate",      "TDouble",  "TLong",      "TULong",      "TString", "TLong64",
    "TULong64",   "TInterface", "TBinary", "TIdentifier", "TBool",   "TVariant",
    "TError",     "TEmpty"};

struct VariantTypeTable {
  VariantTypeTable() : items(Build()), table(items, Variant::kTypeCount, "Type") {}
  static const StringEnum::EnumItem* Build() {
    // Built in static storage so the items outlive every caller.
    alignas(StringEnum::EnumItem) static unsigned char storage[sizeof(StringEnum::EnumItem) *
                                                               Variant::kTypeCount];
    auto* out = reinterpret_cast<StringEnum::EnumItem*>(storage);
    int counter = 0;
    for (unsigned int i = 0; i < Variant::kTypeCount; ++i)
      new (&out[i]) StringEnum::EnumItem(kVariantTypeNames[i], counter);
    return out;
  }
  const StringEnum::EnumItem* items;
  StringEnum::EnumItems table;
};

} }  // namespace variant_cpp

const char* Variant::GetTypeName(Type t) noexcept {
  return static_cast<unsigned int>(t) < kTypeCount ? variant_cpp::kVariantTypeNames[t] : "";
}

const StringEnum::EnumItems& Variant::_GetTypeEnumItems() {
  static variant_cpp::VariantTypeTable table;
  return table.table;
}

// --------------------------------------------------------- construction

Variant::Variant(const String& text) : m_type(TString) {
  m_payload.text = AllocateString(text);
}

Variant::Variant(const unsigned short* text) : Variant(String(text)) {}

Variant::Variant(const std::string& identifier) : m_type(TIdentifier) {
  m_payload.identifier = AllocateIdentifier(identifier);
}

Variant::Variant(const char* identifier) : Variant(std::string(identifier ? identifier : "")) {}

Variant::Variant(const AutoRef<Binary>& binary) : m_type(TBinary) {
  Binary* b = binary.get();
  if (!b) {
    b = new Binary(nullptr, 0);
    if (!b) throw std::bad_alloc();
  }
  b->AddRef();
  m_payload.binary = b;
}

Variant::Variant(void* object, const MetaClass* meta) noexcept : m_meta(meta), m_type(TInterface) {
  m_payload.object = object;
  if (object && meta) meta->Capture(object);
}

Variant::Variant(const Common::Error& error) noexcept : m_type(TError) {
  m_payload.error = error.GetData();
  if (m_payload.error) m_payload.error->AddRef();
}

Variant::Variant(const Variant& other) : m_payload(other.m_payload), m_meta(other.m_meta), m_type(other.m_type) {
  switch (m_type) {
    case TString:
      m_payload.text = AllocateString(*other.m_payload.text);
      break;
    case TIdentifier:
      m_payload.identifier = AllocateIdentifier(*other.m_payload.identifier);
      break;
    case TInterface:
      if (m_payload.object && m_meta) m_meta->Capture(m_payload.object);
      break;
    case TBinary:
      if (m_payload.binary) m_payload.binary->AddRef();
      break;
    case TError:
      if (m_payload.error) m_payload.error->AddRef();
      break;
    default:
      break;
  }
}

Variant::Variant(Variant&& other) noexcept
    : m_payload(other.m_payload), m_meta(other.m_meta), m_type(other.m_type) {
  other.m_type = TEmpty;
  other.m_payload.word = 0;
  other.m_meta = nullptr;
}

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);
    swap(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    Variant taken(std::move(other));
    swap(taken);
  }
  return *this;
}

Variant::~Variant() { Release(); }

void Variant::swap(Variant& other) noexcept {
  std::swap(m_payload, other.m_payload);
  std::swap(m_meta, other.m_meta);
  std::swap(m_type, other.m_type);
}

void Variant::Release() noexcept {
  switch (m_type) {
    case TString:
      FreeString(m_payload.text);
      break;
    case TIdentifier:
      FreeIdentifier(m_payload.identifier);
      break;
    case TInterface:
      if (m_payload.object && m_meta) m_meta->Release(m_payload.object);
      break;
    case TBinary:
      if (m_payload.binary) m_payload.binary->Release();
      break;
    case TError:
      if (m_payload.error) m_payload.error->Release();
      break;
    default:
      break;
  }
  m_type = TEmpty;
  m_payload.word = 0;
}

Common::Error Variant::GetErrorPayload() const noexcept {
  if (m_type != TError || !m_payload.error) return Common::Error();
  m_payload.error->AddRef();
  return Common::Error(m_payload.error);
}

// -------------------------------------------------------- typed reading

void Variant::CheckWhatTypeIs(Type t) const {
  if (m_type != t) throw FormatGetValueError(*this, t);
}

template <>
std::string Variant::GetValue<std::string>() const {
  CheckWhatTypeIs(TIdentifier);
  return *m_payload.identifier;
}
template <>
unsigned long long Variant::GetValue<unsigned long long>() const {
  CheckWhatTypeIs(TULong64);
  return m_payload.word;
}
template <>
String Variant::GetValue<String>() const {
  CheckWhatTypeIs(TString);
  return *m_payload.text;
}
template <>
Date Variant::GetValue<Date>() const {
  CheckWhatTypeIs(TDate);
  return Date(m_payload.real);
}
template <>
long long Variant::GetValue<long long>() const {
  CheckWhatTypeIs(TLong64);
  return static_cast<long long>(m_payload.word);
}
template <>
int Variant::GetValue<int>() const {
  CheckWhatTypeIs(TLong);
  return static_cast<int>(static_cast<std::uint32_t>(m_payload.word));
}
template <>
unsigned int Variant::GetValue<unsigned int>() const {
  CheckWhatTypeIs(TULong);
  return static_cast<std::uint32_t>(m_payload.word);
}
template <>
double Variant::GetValue<double>() const {
  CheckWhatTypeIs(TDouble);
  return m_payload.real;
}

// ------------------------------------------------------ interface access

namespace variant_cpp { namespace {

// The value source behind an interface value, or empty.
AutoRef<VariantSource> FindVariantSource(void* object, const MetaClass* meta) {
  if (!object || !meta) return AutoRef<VariantSource>();
  if (meta->GetId() == VariantSource::InterfaceId)
    return AutoRef<VariantSource>(static_cast<VariantSource*>(object));
  Interface* iface = meta->ToInterfaceUnsafe(object);
  if (!iface) return AutoRef<VariantSource>();
  return AutoRef<VariantSource>(iface->_QueryInterface(VariantSource::InterfaceId));
}

} }  // namespace variant_cpp

template <class T>
T Variant::FromInterface(Type t) const {
  AutoRef<VariantSource> source;
  if (m_type == TInterface) source = variant_cpp::FindVariantSource(m_payload.object, m_meta);
  if (!source) throw FormatConversionError(*this, t);
  const Variant value = source->ToVariant(t);
  return value.GetValue<T>();
}

template std::string Variant::FromInterface<std::string>(Type) const;
template unsigned long long Variant::FromInterface<unsigned long long>(Type) const;
template String Variant::FromInterface<String>(Type) const;
template Date Variant::FromInterface<Date>(Type) const;
template long long Variant::FromInterface<long long>(Type) const;
template int Variant::FromInterface<int>(Type) const;
template unsigned int Variant::FromInterface<unsigned int>(Type) const;
template double Variant::FromInterface<double>(Type) const;

InterfaceResult Variant::_QueryInterface(unsigned long id) const {
  if (m_type == TInterface) {
    if (!m_payload.object) return InterfaceResult();
    if (m_meta) {
      InterfaceResult r = m_meta->_QueryInterface(id, m_payload.object);
      if (r) return r;
    }
  }
  IfaceFactory* factory = IfaceFactory::GetInstance();
  if (!factory) return InterfaceResult();
  return factory->_QueryInterface(id, *this);
}

template <class I>
AutoRef<I> Variant::ToInterface() const {
  if (m_type == TInterface && m_payload.object && m_meta && m_meta->GetId() == I::InterfaceId)
    return AutoRef<I>(static_cast<I*>(m_payload.object));
  // AutoRef's query constructor converts a result of another interface
  // through its metaclass.
  return AutoRef<I>(_QueryInterface(I::InterfaceId));
}

template AutoRef<Compare> Variant::ToInterface<Compare>() const;
template AutoRef<CompareTree> Variant::ToInterface<CompareTree>() const;

// --------------------------------------------------------- error records

namespace variant_cpp { namespace {

Common::WString Widen(const std::string& text) {
  return Common::WString(text.begin(), text.end());
}

Common::WString DecimalText(const char* format, ...) __attribute__((format(printf, 1, 2)));
Common::WString DecimalText(const char* format, ...) {
  char buffer[64];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return Widen(buffer);
}

// The value as the error texts show it. Interim simple rules, close to the
// template formatter's simple placeholder: a text verbatim, numbers in
// decimal, the markers for values that have no text.
Common::WString SimpleValueText(const Variant& value) {
  switch (value.GetType()) {
    case Variant::TString: return value.GetStringPayload()->ToWString();
    case Variant::TIdentifier: return Widen(*value.GetIdentifierPayload());
    case Variant::TLong:
      return DecimalText("%d", static_cast<int>(static_cast<std::uint32_t>(value.GetWordPayload())));
    case Variant::TULong:
      return DecimalText("%u", static_cast<unsigned>(value.GetWordPayload()));
    case Variant::TLong64:
      return DecimalText("%lld", static_cast<long long>(value.GetWordPayload()));
    case Variant::TULong64:
      return DecimalText("%llu", static_cast<unsigned long long>(value.GetWordPayload()));
    case Variant::TDouble:
    case Variant::TDate: return DecimalText("%.17g", value.GetRealPayload());
    case Variant::TBool: return Widen(value.GetWordPayload() ? "true" : "false");
    case Variant::TBinary: return Widen("<binary data>");
    case Variant::TInterface: return Widen("<interface>");
    case Variant::TError: return DecimalText("0x%X", value.GetErrorPayload().GetCode());
    default: return Widen("<void>");
  }
}

Common::WString Template(const unsigned short* text) {
  return text ? Common::WString(text) : Common::WString();
}

} }  // namespace variant_cpp

Variant::Error Variant::FormatConversionError(const Variant& value, Type target) {
  const Common::WString shown = variant_cpp::SimpleValueText(value);
  const Common::ErrorFieldValue fields[] = {
      {"ValueType", Common::ErrorFieldType::Narrow, 0, GetTypeName(value.GetType()), {}},
      {"Value", Common::ErrorFieldType::Wide, 0, {}, shown},
      {"TargetType", Common::ErrorFieldType::Narrow, 0, GetTypeName(target), {}},
  };
  return Error(Common::MakeFieldError(COMMON_LOCATION, kConversionErrorCode,
                                      variant_cpp::Template(TEXT_ERROR_VARIANT_CONVERSION),
                                      "ValueType,Value,TargetType,$module", fields, 3));
}

Variant::Error Variant::FormatGetValueError(const Variant& value, Type wanted) {
  const Common::WString shown = variant_cpp::SimpleValueText(value);
  const Common::ErrorFieldValue fields[] = {
      {"WantedType", Common::ErrorFieldType::Narrow, 0, GetTypeName(wanted), {}},
      {"ValueType", Common::ErrorFieldType::Narrow, 0, GetTypeName(value.GetType()), {}},
      {"Value", Common::ErrorFieldType::Wide, 0, {}, shown},
  };
  return Error(Common::MakeFieldError(COMMON_LOCATION, kGetValueErrorCode,
                                      variant_cpp::Template(TEXT_ERROR_VARIANT_GET_VALUE),
                                      "WantedType,ValueType,Value,$module", fields, 3));
}

Variant::Error Variant::FormatIllegalOperationError(Type t) {
  const Common::ErrorFieldValue fields[] = {
      {"Type", Common::ErrorFieldType::Narrow, 0, GetTypeName(t), {}},
  };
  return Error(Common::MakeFieldError(COMMON_LOCATION, kIllegalOperationErrorCode,
                                      variant_cpp::Template(TEXT_ERROR_VARIANT_ILLEGAL_OPERATION), "Type,$module",
                                      fields, 1));
}

}  // namespace Processor
