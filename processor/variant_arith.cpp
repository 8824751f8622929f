// Variant arithmetic and comparison: the weight tables that bring two
// operands to one type, the four operations in the left operand's type, and
// equality and order of promoted values.
//
// Integer arithmetic is done on the unsigned 64-bit word: that is where
// wrap-around modulo 2^64 is defined behaviour, and signed division by -1 is
// negation of the word, so the most negative value divided by -1 gives itself
// instead of trapping.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>

#include "common/text_table.h"
#include "processor/compare.h"
#include "processor/string.h"
#include "processor/variant.h"

namespace Processor {

namespace variant_arith_cpp { namespace {

// The zero threshold of every double test (the conversions use the same).
constexpr double kEpsilon = 2.220446049250313e-16;

// Indexed by type. Weight 0: never converted for that purpose. The number
// types share one comparison weight, so they are compared directly.
constexpr unsigned int kArithmeticWeights[Variant::kTypeCount] = {
    5,   // TDate
    12,  // TDouble
    10,  // TLong
    10,  // TULong
    4,   // TString
    11,  // TLong64
    11,  // TULong64
    1,   // TInterface
    0,   // TBinary
    3,   // TIdentifier
    2,   // TBool
    1,   // TVariant
    0,   // TError
    0,   // TEmpty
};

constexpr unsigned int kComparisonWeights[Variant::kTypeCount] = {
    7,   // TDate
    10,  // TDouble
    10,  // TLong
    10,  // TULong
    6,   // TString
    10,  // TLong64
    10,  // TULong64
    2,   // TInterface
    3,   // TBinary
    5,   // TIdentifier
    21,  // TBool
    1,   // TVariant
    4,   // TError
    0,   // TEmpty
};

bool IsNumber(Variant::Type t) noexcept {
  return t == Variant::TDouble || t == Variant::TLong || t == Variant::TULong || t == Variant::TLong64 ||
         t == Variant::TULong64;
}

bool IsText(Variant::Type t) noexcept { return t == Variant::TString || t == Variant::TIdentifier; }

bool IsSigned(Variant::Type t) noexcept { return t == Variant::TLong || t == Variant::TLong64; }

bool IsUnsigned(Variant::Type t) noexcept { return t == Variant::TULong || t == Variant::TULong64; }

bool IsNegative(const Variant& v) noexcept { return static_cast<std::int64_t>(v.GetWordPayload()) < 0; }

// A text or identifier value read as a number (identifier bytes widened).
bool ReadAsNumber(const Variant& v, double& out) {
  if (v.GetType() == Variant::TString) return Variant::TryRepresentStringAsReal(*v.GetStringPayload(), out);
  if (v.GetType() == Variant::TIdentifier) {
    String widened;
    for (char c : *v.GetIdentifierPayload()) widened.append(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return Variant::TryRepresentStringAsReal(widened, out);
  }
  return false;
}

enum class Op { Add, Subtract, Multiply, Divide };

std::uint64_t Apply(Op op, std::uint64_t a, std::uint64_t b) noexcept {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Subtract: return a - b;
    case Op::Multiply: return a * b;
    case Op::Divide: break;
  }
  return a / b;
}

double Apply(Op op, double a, double b) noexcept {
  switch (op) {
    case Op::Add: return a + b;
    case Op::Subtract: return a - b;
    case Op::Multiply: return a * b;
    case Op::Divide: break;
  }
  return a / b;
}

// Signed 64-bit division truncating toward zero; a divisor of -1 negates the
// word (the one quotient the signed type cannot hold wraps to itself).
std::uint64_t SignedDivide(std::uint64_t a, std::uint64_t b) noexcept {
  const auto divisor = static_cast<std::int64_t>(b);
  if (divisor == -1) return 0 - a;
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(a) / divisor);
}

const void* InterfaceIdentity(const Variant& v) noexcept {
  if (v.GetType() != Variant::TInterface || v.GetInterfacePayload() == nullptr || v.GetMetaClass() == nullptr)
    return nullptr;
  return v.GetMetaClass()->ToInterfaceUnsafe(v.GetInterfacePayload());
}

bool BytesBefore(const unsigned char* a, std::size_t na, const unsigned char* b, std::size_t nb) noexcept {
  const std::size_t common = na < nb ? na : nb;
  const int c = common ? std::memcmp(a, b, common) : 0;
  return c < 0 || (c == 0 && na < nb);
}

} }  // namespace variant_arith_cpp

Common::Error Variant::FormatDivisionByZeroError() {
  return Common::Error(COMMON_LOCATION, kDivisionByZeroErrorCode, TEXT_ERROR_VARIANT_DIVIDING_BY_ZERO);
}

unsigned int Variant::GetTypeWeight(Type t, WeightMode mode) noexcept {
  if (t >= kTypeCount) return 0;
  return mode == WeightMode::Arithmetic ? variant_arith_cpp::kArithmeticWeights[t] : variant_arith_cpp::kComparisonWeights[t];
}

// ---------------------------------------------------------------------------
// Promotion.

bool Variant::MakeTypeWeightConvert(Variant& x, Variant& y, WeightMode mode) {
  const bool comparison = mode == WeightMode::Comparison;
  // A text that reads as a number becomes a TDouble and the weights are
  // taken again; a TDouble is never text, so this runs at most twice.
  for (;;) {
    const unsigned int wx = GetTypeWeight(x.m_type, mode);
    const unsigned int wy = GetTypeWeight(y.m_type, mode);
    if (wx == 0 || wy == 0) return true;
    if (wx == wy) break;
    Variant& high = wx > wy ? x : y;
    Variant& low = wx > wy ? y : x;
    try {
      if (variant_arith_cpp::IsNumber(high.m_type) && variant_arith_cpp::IsText(low.m_type)) {
        double number = 0;
        if (variant_arith_cpp::ReadAsNumber(low, number)) {
          low = Variant(number);
          continue;
        }
        high = high.Convert(low.m_type);
        return true;
      }
      low = low.Convert(high.m_type);
    } catch (const Common::Error&) {
      if (comparison) return false;
      throw;
    }
    break;
  }
  if (comparison) return true;
  if (variant_arith_cpp::IsText(x.m_type) && variant_arith_cpp::IsText(y.m_type)) {
    double left = 0;
    double right = 0;
    if (variant_arith_cpp::ReadAsNumber(x, left) && variant_arith_cpp::ReadAsNumber(y, right)) {
      x = Variant(left);
      y = Variant(right);
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// The operations in the left operand's type.

namespace variant_arith_cpp { namespace {

Variant Concatenate(const Variant& a, const Variant& b) {
  if (a.GetType() == Variant::TString) {
    b.CheckWhatTypeIs(Variant::TString);
    String joined(*a.GetStringPayload());
    joined.append(*b.GetStringPayload());
    return Variant(joined);
  }
  b.CheckWhatTypeIs(Variant::TIdentifier);
  return Variant(*a.GetIdentifierPayload() + *b.GetIdentifierPayload());
}

} }  // namespace variant_arith_cpp

namespace variant_arith_cpp { namespace {

Variant Arithmetic(const Variant& a, const Variant& b, Op op, Variant (*fromWord)(Variant::Type, std::uint64_t)) {
  const bool divide = op == Op::Divide;
  switch (a.GetType()) {
    case Variant::TDate: {
      double divisor = 0;
      if (divide) {
        divisor = b.ToDate().GetValue();
        if (divisor == 0) throw Variant::FormatDivisionByZeroError();
      } else {
        b.CheckWhatTypeIs(Variant::TDate);
        divisor = b.GetRealPayload();
      }
      return Variant(Apply(op, a.GetRealPayload(), divisor));
    }
    case Variant::TDouble: {
      const double right = b.ToDouble();
      if (divide && right > -kEpsilon && right < kEpsilon) throw Variant::FormatDivisionByZeroError();
      return Variant(Apply(op, a.GetRealPayload(), right));
    }
    case Variant::TLong:
    case Variant::TLong64: {
      const std::uint64_t right = a.GetType() == Variant::TLong
                                      ? static_cast<std::uint64_t>(static_cast<std::int64_t>(b.ToLong()))
                                      : static_cast<std::uint64_t>(b.ToLong64());
      if (divide) {
        if (right == 0) throw Variant::FormatDivisionByZeroError();
        return fromWord(a.GetType(), SignedDivide(a.GetWordPayload(), right));
      }
      return fromWord(a.GetType(), Apply(op, a.GetWordPayload(), right));
    }
    case Variant::TULong:
    case Variant::TULong64: {
      std::uint64_t right = 0;
      if (a.GetType() == Variant::TULong)
        right = b.ToULong();
      else if (op == Op::Subtract)
        right = static_cast<std::uint64_t>(b.ToLong64());
      else
        right = b.ToULong64();
      if (divide && right == 0) throw Variant::FormatDivisionByZeroError();
      return fromWord(a.GetType(), Apply(op, a.GetWordPayload(), right));
    }
    case Variant::TString:
    case Variant::TIdentifier:
      if (op == Op::Add) return Concatenate(a, b);
      break;
    default:
      break;
  }
  throw Variant::FormatIllegalOperationError(a.GetType());
}

} }  // namespace variant_arith_cpp

Variant Variant::VariantAddition(const Variant& a, const Variant& b) {
  return variant_arith_cpp::Arithmetic(a, b, variant_arith_cpp::Op::Add, &FromWord);
}

Variant Variant::VariantSubtraction(const Variant& a, const Variant& b) {
  return variant_arith_cpp::Arithmetic(a, b, variant_arith_cpp::Op::Subtract, &FromWord);
}

Variant Variant::VariantMultiplying(const Variant& a, const Variant& b) {
  return variant_arith_cpp::Arithmetic(a, b, variant_arith_cpp::Op::Multiply, &FromWord);
}

Variant Variant::VariantDividing(const Variant& a, const Variant& b) {
  return variant_arith_cpp::Arithmetic(a, b, variant_arith_cpp::Op::Divide, &FromWord);
}

// ---------------------------------------------------------------------------
// Operators.

namespace variant_arith_cpp { namespace {

using Operation = Variant (*)(const Variant&, const Variant&);

Variant Promoted(const Variant& a, const Variant& b, Operation operation) {
  constexpr auto mode = Variant::WeightMode::Arithmetic;
  if (Variant::GetTypeWeight(a.GetType(), mode) == Variant::GetTypeWeight(b.GetType(), mode) &&
      !IsText(a.GetType()))
    return operation(a, b);
  Variant x(a);
  Variant y(b);
  Variant::MakeTypeWeightConvert(x, y, mode);
  return operation(x, y);
}

using Relation = bool (*)(const Variant&, const Variant&);

bool Compared(const Variant& a, const Variant& b, Relation relation) {
  constexpr auto mode = Variant::WeightMode::Comparison;
  if (Variant::GetTypeWeight(a.GetType(), mode) == Variant::GetTypeWeight(b.GetType(), mode))
    return relation(a, b);
  Variant x(a);
  Variant y(b);
  if (!Variant::MakeTypeWeightConvert(x, y, mode)) return false;
  return relation(x, y);
}

} }  // namespace variant_arith_cpp

Variant Variant::operator+(const Variant& other) const { return variant_arith_cpp::Promoted(*this, other, &VariantAddition); }
Variant Variant::operator-(const Variant& other) const { return variant_arith_cpp::Promoted(*this, other, &VariantSubtraction); }
Variant Variant::operator*(const Variant& other) const { return variant_arith_cpp::Promoted(*this, other, &VariantMultiplying); }
Variant Variant::operator/(const Variant& other) const { return variant_arith_cpp::Promoted(*this, other, &VariantDividing); }
bool Variant::operator==(const Variant& other) const { return variant_arith_cpp::Compared(*this, other, &CompareEqualTypes); }
bool Variant::operator<(const Variant& other) const { return variant_arith_cpp::Compared(*this, other, &LessEqualTypes); }

Variant Variant::operator-() const {
  switch (m_type) {
    case TDate:
    case TDouble: return Variant(-m_payload.real);
    case TLong: return FromWord(TLong, 0 - m_payload.word);
    case TULong: {
      // The negated low 32 bits, read back as a signed 32-bit number.
      const std::uint32_t negated = 0u - static_cast<std::uint32_t>(m_payload.word);
      return Variant(static_cast<int>(static_cast<std::int32_t>(negated)));
    }
    case TLong64:
    case TULong64: return FromWord(TLong64, 0 - m_payload.word);
    case TString:
    case TIdentifier: return Variant(-ToDouble());
    default: throw FormatIllegalOperationError(m_type);
  }
}

// ---------------------------------------------------------------------------
// Equality and order.

bool Variant::CompareEqualTypes(const Variant& a, const Variant& b) {
  if (b.m_type == TEmpty) return IsVariantEmpty(a);
  switch (a.m_type) {
    case TDate:
      b.CheckWhatTypeIs(TDate);
      return std::fabs(a.m_payload.real - b.m_payload.real) < variant_arith_cpp::kEpsilon;
    case TDouble: return std::fabs(a.m_payload.real - b.ToDouble()) < variant_arith_cpp::kEpsilon;
    case TLong:
    case TLong64:
    case TULong:
    case TULong64:
      if (b.m_type == TDouble) return std::fabs(a.ToDouble() - b.m_payload.real) < variant_arith_cpp::kEpsilon;
      if (!variant_arith_cpp::IsSigned(b.m_type) && !variant_arith_cpp::IsUnsigned(b.m_type)) return false;
      // Mixed signedness: a negative value never equals an unsigned one.
      if (variant_arith_cpp::IsSigned(a.m_type) != variant_arith_cpp::IsSigned(b.m_type) && (variant_arith_cpp::IsSigned(a.m_type) ? variant_arith_cpp::IsNegative(a) : variant_arith_cpp::IsNegative(b)))
        return false;
      return a.m_payload.word == b.m_payload.word;
    case TString: {
      b.CheckWhatTypeIs(TString);
      const String& left = *a.m_payload.text;
      const String& right = *b.m_payload.text;
      if (left.isBogus() || right.isBogus()) return left.isBogus() && right.isBogus();
      return left.length() == right.length() &&
             (left.length() == 0 ||
              std::memcmp(left.getBuffer(), right.getBuffer(), sizeof(char16_t) * static_cast<std::size_t>(left.length())) == 0);
    }
    case TInterface: {
      if (AutoRef<Compare> compare = a.ToInterface<Compare>()) {
        b.CheckWhatTypeIs(TInterface);
        return compare->Equal(const_cast<Interface*>(static_cast<const Interface*>(variant_arith_cpp::InterfaceIdentity(b))));
      }
      return b.m_type == TInterface && variant_arith_cpp::InterfaceIdentity(a) == variant_arith_cpp::InterfaceIdentity(b);
    }
    case TBinary: {
      b.CheckWhatTypeIs(TBinary);
      const Binary* left = a.m_payload.binary;
      const Binary* right = b.m_payload.binary;
      const unsigned int n = left ? left->GetLength() : 0;
      if (n != (right ? right->GetLength() : 0)) return false;
      return n == 0 || std::memcmp(left->GetData(), right->GetData(), n) == 0;
    }
    case TIdentifier:
      b.CheckWhatTypeIs(TIdentifier);
      return *a.m_payload.identifier == *b.m_payload.identifier;
    case TBool:
      b.CheckWhatTypeIs(TBool);
      return (a.m_payload.word != 0) == (b.m_payload.word != 0);
    case TEmpty: return IsVariantEmpty(b);
    default: return false;
  }
}

bool Variant::LessEqualTypes(const Variant& a, const Variant& b) {
  switch (a.m_type) {
    case TDate: return a.m_payload.real < b.ToDate().GetValue();
    case TDouble: return a.m_payload.real < b.ToDouble();
    case TLong:
    case TLong64:
    case TULong:
    case TULong64: {
      if (b.m_type == TDouble) return a.ToDouble() < b.m_payload.real;
      if (!variant_arith_cpp::IsSigned(b.m_type) && !variant_arith_cpp::IsUnsigned(b.m_type)) return false;
      if (variant_arith_cpp::IsSigned(a.m_type) && variant_arith_cpp::IsSigned(b.m_type))
        return static_cast<std::int64_t>(a.m_payload.word) < static_cast<std::int64_t>(b.m_payload.word);
      // A negative signed value orders before every unsigned one.
      if (variant_arith_cpp::IsSigned(a.m_type) && variant_arith_cpp::IsNegative(a)) return true;
      if (variant_arith_cpp::IsSigned(b.m_type) && variant_arith_cpp::IsNegative(b)) return false;
      return a.m_payload.word < b.m_payload.word;
    }
    case TString: return a.m_payload.text->compare(b.ToString()) < 0;
    case TInterface: {
      if (b.m_type != TInterface) return false;
      Interface* other = const_cast<Interface*>(static_cast<const Interface*>(variant_arith_cpp::InterfaceIdentity(b)));
      if (AutoRef<CompareTree> tree = a.ToInterface<CompareTree>())
        return tree->Compare(other) == CompareTree::kBefore;
      return std::less<const void*>()(variant_arith_cpp::InterfaceIdentity(a), other);
    }
    case TBinary: {
      // An identity order: the buffers' addresses, not their contents.
      const AutoRef<Binary> other = b.ToBinary();
      const void* left = a.m_payload.binary ? a.m_payload.binary->GetData() : nullptr;
      const void* right = other ? static_cast<const Binary*>(other.get())->GetData() : nullptr;
      return std::less<const void*>()(left, right);
    }
    case TIdentifier: {
      const std::string& left = *a.m_payload.identifier;
      const std::string right = b.ToIdentifier();
      return variant_arith_cpp::BytesBefore(reinterpret_cast<const unsigned char*>(left.data()), left.size(),
                         reinterpret_cast<const unsigned char*>(right.data()), right.size());
    }
    case TBool: return a.m_payload.word == 0 && b.ToBool();
    case TEmpty: return b.m_type != TEmpty && !LessEqualTypes(b, a);
    default: return false;
  }
}

}  // namespace Processor
