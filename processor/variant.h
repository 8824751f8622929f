#pragma once

// Processor::Variant: the engine's one dynamically typed value. Message
// arguments, event fields, property values and the results of interface
// queries travel as Variants.
//
// Fourteen types (the order is fixed: the names form the string enumeration
// "Type", _GetTypeEnumItems()):
//   TDate        Processor::Date, milliseconds since 1970 UTC   by value
//   TDouble      double                                          by value
//   TLong        32-bit signed, sign-extended in the 64-bit word by value
//   TULong       32-bit unsigned, zero-extended                  by value
//   TString      Processor::String (UTF-16)     owned; pooled (AllocateString)
//   TLong64      64-bit signed                                   by value
//   TULong64     64-bit unsigned                                 by value
//   TInterface   object pointer (may be null) + its metaclass   one reference
//   TBinary      Processor::Binary              shared; each copy one reference
//   TIdentifier  8-bit std::string              owned; pooled (AllocateIdentifier)
//   TBool        0 or 1                                          by value
//   TVariant     conversion target only: "keep the value's own type"
//   TError       Common::Error                  shared record; one reference
//   TEmpty       nothing; every Variant is TEmpty after destruction
//
// A TLong or TULong may carry bits beyond 32 after arithmetic: 32-bit readers
// take the low 32 bits of the word, 64-bit readers the whole word.
//
// A Variant is not synchronised: one thread at a time uses one Variant.
// Copies are independent except that copies of TBinary, TError and TInterface
// values share their object (whose counts are atomic).
//
// Failures throw Processor::Variant::Error (a Common::Error): 0xF0001 a
// conversion is impossible, 0xF0002 a typed read of the wrong type, 0xF0003 a
// type without arithmetic; a zero divisor is a plain Common::Error 0xF0005.
// Each record's text is its message template and its field list names the
// template's arguments in order ("$module" last).
//
// This header does not bring ICU in; processor/string.h does.

#include <cstdint>
#include <string>

#include "common/error.h"
#include "processor/date.h"
#include "processor/interface.h"
#include "processor/refobject.h"
#include "processor/refs.h"
#include "processor/string_enum.h"

namespace Processor {

class String;
class Compare;
class CompareTree;

// A shared byte buffer (TBinary). Every Variant copied from one TBinary
// shares it; the buffer is freed with the last reference.
class Binary : public RefObjectPublic {
 public:
  // A copy of `length` bytes of `data` (null data: zero-filled bytes).
  // MakeRef<Binary>(...) gives the owning reference; an allocation failure of
  // the buffer leaves a Binary of length 0.
  Binary(const void* data, unsigned int length);

  unsigned int GetLength() const noexcept { return m_length; }
  // Null when the length is 0.
  const unsigned char* GetData() const noexcept { return m_data; }
  unsigned char* GetData() noexcept { return m_data; }

 protected:
  ~Binary() override;

 private:
  unsigned int m_length = 0;
  unsigned char* m_data = nullptr;
};

class Variant {
 public:
  enum Type : std::uint32_t {
    TDate = 0,
    TDouble = 1,
    TLong = 2,
    TULong = 3,
    TString = 4,
    TLong64 = 5,
    TULong64 = 6,
    TInterface = 7,
    TBinary = 8,
    TIdentifier = 9,
    TBool = 10,
    TVariant = 11,
    TError = 12,
    TEmpty = 13,
  };
  static constexpr unsigned int kTypeCount = 14;

  // The exception type of conversion, typed-read and arithmetic failures.
  class Error : public Common::Error {
   public:
    Error() noexcept = default;
    explicit Error(const Common::Error& other) noexcept : Common::Error(other) {}
  };

  static constexpr unsigned int kConversionErrorCode = 0xF0001;
  static constexpr unsigned int kGetValueErrorCode = 0xF0002;
  static constexpr unsigned int kIllegalOperationErrorCode = 0xF0003;
  static constexpr unsigned int kDivisionByZeroErrorCode = 0xF0005;

  // The process-wide pool of emptied text and identifier objects (at most
  // kPoolSize of each), reached through its singleton.
  class Allocator;
  static constexpr unsigned int kPoolSize = 10;

  // TEmpty.
  Variant() noexcept : m_type(TEmpty) { m_payload.word = 0; }

  Variant(Date date) noexcept : m_type(TDate) { m_payload.real = date.GetValue(); }
  Variant(double value) noexcept : m_type(TDouble) { m_payload.real = value; }
  Variant(int value) noexcept : m_type(TLong) {
    m_payload.word = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
  }
  Variant(unsigned int value) noexcept : m_type(TULong) { m_payload.word = value; }
  Variant(long long value) noexcept : m_type(TLong64) {
    m_payload.word = static_cast<std::uint64_t>(value);
  }
  Variant(unsigned long long value) noexcept : m_type(TULong64) { m_payload.word = value; }
  // long is 64 bits here: TLong64 / TULong64.
  Variant(long value) noexcept : Variant(static_cast<long long>(value)) {}
  Variant(unsigned long value) noexcept : Variant(static_cast<unsigned long long>(value)) {}
  Variant(bool value) noexcept : m_type(TBool) { m_payload.word = value ? 1 : 0; }
  // TString with its own copy (a bogus string stays bogus).
  Variant(const String& text);
  // TString from a NUL-terminated UTF-16 text; null gives a bogus string.
  Variant(const unsigned short* text);
  Variant(const char16_t* text) : Variant(reinterpret_cast<const unsigned short*>(text)) {}
  // TIdentifier with its own copy.
  Variant(const std::string& identifier);
  // TIdentifier from a NUL-terminated 8-bit text (null gives ""); declared so
  // that a literal never turns into a TBool.
  Variant(const char* identifier);
  // TBinary sharing `binary` (an empty reference gives a Binary of length 0).
  Variant(const AutoRef<Binary>& binary);
  // TInterface over `object` seen as the interface of `meta` (one reference
  // taken with meta->Capture); a null object is a null interface value.
  Variant(void* object, const MetaClass* meta) noexcept;
  // TInterface from a query result (one more reference).
  Variant(const InterfaceResult& result) noexcept : Variant(result.Get(), result.GetMetaClass()) {}
  // TInterface from a typed reference (one more reference).
  template <class I, class = decltype(I::InterfaceId)>
  Variant(const AutoRef<I>& ref) : Variant(static_cast<void*>(ref.get()), InterfaceMetaClass<I>::GetInstance()) {}
  // TError sharing the record.
  Variant(const Common::Error& error) noexcept;

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  // Copies first, then swaps it in: a failing copy leaves this unchanged.
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant();

  // A copy (unary plus).
  Variant operator+() const { return Variant(*this); }

  // Arithmetic and comparison. Operands of different types are first brought
  // to a common type by the weight tables (on copies: the operands never
  // change); the arithmetic is then done in the left operand's type. Texts
  // that both read as numbers take part as doubles, other texts concatenate
  // with +. Integer arithmetic wraps modulo 2^64 in the 64-bit word without
  // an error (a TLong or TULong result may hold more than 32 bits). Failures:
  // 0xF0003 a type without arithmetic, 0xF0002 a right operand of the wrong
  // type, 0xF0001 an impossible conversion, and a plain Common::Error 0xF0005
  // for a zero divisor. A promotion that fails makes a comparison false.
  Variant operator-() const;
  Variant operator+(const Variant& other) const;
  Variant operator-(const Variant& other) const;
  Variant operator*(const Variant& other) const;
  Variant operator/(const Variant& other) const;
  bool operator==(const Variant& other) const;
  bool operator<(const Variant& other) const;

  // The steps behind the operators.
  enum class WeightMode { Arithmetic, Comparison };
  // The type's weight in the table of `mode`; 0 (never converted) for a type
  // outside the table.
  static unsigned int GetTypeWeight(Type t, WeightMode mode) noexcept;
  // Brings x (left) and y (right) to a common type; false when a comparison
  // promotion is impossible (arithmetic lets the error through).
  static bool MakeTypeWeightConvert(Variant& x, Variant& y, WeightMode mode);
  // The four operations in a's type, b read as a's table says.
  static Variant VariantAddition(const Variant& a, const Variant& b);
  static Variant VariantSubtraction(const Variant& a, const Variant& b);
  static Variant VariantMultiplying(const Variant& a, const Variant& b);
  static Variant VariantDividing(const Variant& a, const Variant& b);
  // Equality and order of promoted operands.
  static bool CompareEqualTypes(const Variant& a, const Variant& b);
  static bool LessEqualTypes(const Variant& a, const Variant& b);

  void swap(Variant& other) noexcept;

  Type GetType() const noexcept { return m_type; }
  bool IsEmpty() const noexcept { return m_type == TEmpty; }

  // Returns when the value has type `t`, else throws 0xF0002.
  void CheckWhatTypeIs(Type t) const;

  // The payload read as T after CheckWhatTypeIs for T's type:
  //   std::string TIdentifier, unsigned long long TULong64, Processor::String
  //   TString, Processor::Date TDate, long long TLong64, int TLong (low 32
  //   bits), unsigned int TULong (low 32 bits), double TDouble.
  template <class T>
  T GetValue() const;

  // For TInterface values: asks the held object for its Processor::VariantSource
  // and reads the value it gives for type `t` as T (GetValue). No source
  // throws 0xF0001 naming TInterface and `t`.
  template <class T>
  T FromInterface(Type t) const;

  // The value seen as interface `id`: a TInterface value asks its object
  // (a null object gives null); other values, and an object that does not
  // offer `id`, are offered to the installed interface factory.
  InterfaceResult _QueryInterface(unsigned long id) const;
  // Counted reference to Processor::Compare / Processor::CompareTree; empty
  // when the value offers none.
  template <class I>
  AutoRef<I> ToInterface() const;

  // Conversions. None changes this value; each returns the value as the
  // target type or throws the conversion error (0xF0001). Text is read as a
  // number only when it starts with a digit (trimmed); integer targets
  // truncate toward zero, and a double outside the target's range, or NaN,
  // gives the most negative value of the width (64-bit for the unsigned
  // targets' intermediate step). Dates count in seconds on the integer side.
  Variant Convert(Type target) const;
  Date ToDate() const;
  double ToDouble() const;
  int ToLong() const;
  unsigned int ToULong() const;
  long long ToLong64() const;
  unsigned long long ToULong64() const;
  // ToULong; above 255 a plain Common::Error 0xF0001 naming "Byte".
  unsigned char ToByte() const;
  bool ToBool() const;
  String ToString() const;
  std::string ToIdentifier() const;
  AutoRef<Binary> ToBinary() const;
  // Returns when the value counts as empty, else throws.
  void ToEmpty() const;
  // The value as a reference to the object it holds: a TInterface gives its
  // object's Processor::Interface (null for a null object); TEmpty, a zero
  // number and a double below the epsilon (negative ones too) give null;
  // anything else throws the conversion error.
  AutoRef<Interface> ToInterface() const;
  // The same with the object's own metaclass: the pointer as held and one
  // more reference taken through that metaclass.
  InterfaceResult ToObject() const;

  // The text helpers behind the conversions.
  static bool TryRepresentStringAsReal(const String& text, double& value);
  static double StringToDouble(const String& text);
  static int StringToLong(const String& text);
  static unsigned int StringToULong(const String& text);
  static long long StringToLong64(const String& text);
  static unsigned long long StringToULong64(const String& text);
  static bool StringToBool(const String& text);
  static Date StringToDate(const String& text);
  static std::string StringToIdentifier(const String& text);
  // The text of a date, number or boolean; `plain`: digits only, the word
  // taken as unsigned.
  static String VariantToString(const Variant& value, bool plain);
  static bool IsVariantEmpty(const Variant& value) noexcept;

  // Raw payload access for formatters and conversions; each is only
  // meaningful for the types named.
  // TDate, TDouble.
  double GetRealPayload() const noexcept { return m_payload.real; }
  // TLong, TULong, TLong64, TULong64, TBool: the whole word.
  std::uint64_t GetWordPayload() const noexcept { return m_payload.word; }
  // TString; null for other types.
  const String* GetStringPayload() const noexcept { return m_type == TString ? m_payload.text : nullptr; }
  // TIdentifier; null for other types.
  const std::string* GetIdentifierPayload() const noexcept {
    return m_type == TIdentifier ? m_payload.identifier : nullptr;
  }
  // TBinary; null for other types.
  Binary* GetBinaryPayload() const noexcept { return m_type == TBinary ? m_payload.binary : nullptr; }
  // TError; the empty error for other types.
  Common::Error GetErrorPayload() const noexcept;
  // TInterface: the object (as the metaclass's interface) and the metaclass.
  void* GetInterfacePayload() const noexcept { return m_type == TInterface ? m_payload.object : nullptr; }
  const MetaClass* GetMetaClass() const noexcept { return m_meta; }

  // The type's name ("TDate" .. "TEmpty"; "" for a value outside the table).
  static const char* GetTypeName(Type t) noexcept;
  // The string enumeration "Type" of the fourteen names, built on first use.
  static const StringEnum::EnumItems& _GetTypeEnumItems();

  // Payload pool: a new text / identifier object holding a copy, taken from
  // the pool when one is there; give it back with FreeString / FreeIdentifier.
  static String* AllocateString(const String& text);
  static void FreeString(String* text) noexcept;
  static std::string* AllocateIdentifier(const std::string& text);
  static void FreeIdentifier(std::string* text) noexcept;

  // Objects now waiting in the pools (0 to kPoolSize each; 0 when the pool
  // does not exist).
  static unsigned int PooledStringCount() noexcept;
  static unsigned int PooledIdentifierCount() noexcept;

  // The three error builders (the record's text is the template; the field
  // list names its arguments in order):
  //   conversion  0xF0001 "ValueType,Value,TargetType"
  //   get value   0xF0002 "WantedType,ValueType,Value"
  //   illegal op  0xF0003 "Type"
  // "Value" is the value as a UTF-16 text by the simple rules (a text
  // verbatim, numbers in decimal, "<binary data>", "<void>" ...).
  static Error FormatConversionError(const Variant& value, Type target);
  static Error FormatGetValueError(const Variant& value, Type wanted);
  static Error FormatIllegalOperationError(Type t);
  // The zero-divisor error: a plain Common::Error 0xF0005.
  static Common::Error FormatDivisionByZeroError();

 private:
  // A value of integer type `t` holding `word` as it stands.
  static Variant FromWord(Type t, std::uint64_t word) noexcept {
    Variant v;
    v.m_type = t;
    v.m_payload.word = word;
    return v;
  }
  void Release() noexcept;

  union Payload {
    std::uint64_t word;
    double real;
    String* text;
    std::string* identifier;
    Binary* binary;
    void* object;
    Common::Error::ErrorData* error;
  };
  Payload m_payload;
  const MetaClass* m_meta = nullptr;
  Type m_type;
};

// The interface through which an interface value gives itself as a Variant.
// Nothing in this library implements it; objects handed in from outside may.
class VariantSource : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::VariantSource", 0xa8c08c89);

  // The value as type `t` (normally of that type).
  virtual Variant ToVariant(Variant::Type t) const = 0;

 protected:
  ~VariantSource() override = default;
};

// The eight typed reads (defined with the Variant).
template <> std::string Variant::GetValue<std::string>() const;
template <> unsigned long long Variant::GetValue<unsigned long long>() const;
template <> String Variant::GetValue<String>() const;
template <> Date Variant::GetValue<Date>() const;
template <> long long Variant::GetValue<long long>() const;
template <> int Variant::GetValue<int>() const;
template <> unsigned int Variant::GetValue<unsigned int>() const;
template <> double Variant::GetValue<double>() const;

inline void swap(Variant& a, Variant& b) noexcept { a.swap(b); }

}  // namespace Processor
