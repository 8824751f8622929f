#include "processor/message.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "processor/error.h"
#include "processor/message_format.h"

namespace Processor {

namespace Detail {

unsigned int CurrentFailureCode() noexcept {
  try {
    throw;
  } catch (const Common::Error& error) {
    return error.GetCode();
  } catch (const std::bad_alloc&) {
    return Common::kOutOfMemoryCode;
  } catch (...) {
    return kOperationFailedCode;
  }
}

void SendUnfilled(Common::EventLevel level, unsigned int module, unsigned int code, const String& text,
                  unsigned int failure) noexcept {
  Common::EventField field{kFormatErrorField, Common::ULongVariant(failure)};
  const unsigned short* units = nullptr;
  String copy;
  try {
    copy = text;
    units = copy.GetTerminatedBuffer();
  } catch (...) {
    // Not even the template could be copied: the event goes with its
    // identity and the failure's code alone.
    units = nullptr;
  }
  Common::Event(level, module, code, units, &field, 1);
}

Variant PackArgument(const char* value) {
  String text;
  if (value) {
    const std::size_t n = std::strlen(value);
    std::u16string wide(n, u'\0');
    for (std::size_t i = 0; i < n; ++i) wide[i] = static_cast<unsigned char>(value[i]);
    text = String(wide.data(), static_cast<int32_t>(wide.size()));
  }
  return Variant(text);
}

}  // namespace Detail

void MessageEx(Common::EventLevel level, unsigned int module, unsigned int code, const String& text,
               const Variant* args, int count) noexcept {
  if (level < Common::GetTraceLevel()) return;
  if (!args || count < 0) count = 0;
  try {
    String result;
    if (count > 0) {
      std::unique_ptr<MessageFormat> format(CreateMessageFormat());
      if (!format) throw std::bad_alloc();
      format->Format(result, text, args, count);
    } else {
      result = text;
    }
    Common::Event(level, module, code, result.GetTerminatedBuffer());
  } catch (...) {
    Detail::SendUnfilled(level, module, code, text, Detail::CurrentFailureCode());
  }
}

void MessageEx(Common::EventLevel level, unsigned int module, unsigned int code, const String& text,
               const EventField* fields, int count) noexcept {
  // Common::Event applies the same gate; testing here first spares the
  // conversions of a suppressed event.
  if (level < Common::GetTraceLevel()) return;
  if (!fields || count < 0) count = 0;
  std::vector<Common::EventField> converted;
  try {
    // Every slot exists before any value is converted, so whatever was
    // converted is freed below even when a later step fails.
    converted.resize(static_cast<std::size_t>(count), Common::EventField{nullptr, Common::EmptyVariant()});
    for (int i = 0; i < count; ++i) {
      converted[i].name = fields[i].name;
      converted[i].value = ConvertToEventVariant(fields[i].value);
    }
    String copy(text);
    Common::Event(level, module, code, copy.GetTerminatedBuffer(), converted.empty() ? nullptr : converted.data(),
                  count);
  } catch (...) {
    Detail::SendUnfilled(level, module, code, text, Detail::CurrentFailureCode());
  }
  for (Common::EventField& field : converted) Common::CleanEventVariant(field.value);
}

void Message(Common::EventLevel level, const Common::Error& error) noexcept {
  if (level < Common::GetTraceLevel()) return;
  Common::Event(level, error);
}

Common::EventVariant ConvertToEventVariant(const Variant& value) noexcept {
  const std::uint64_t word = value.GetWordPayload();
  switch (value.GetType()) {
    case Variant::TDate: return Common::DateVariant(value.GetRealPayload());
    case Variant::TDouble: return Common::DoubleVariant(value.GetRealPayload());
    case Variant::TLong: return Common::LongVariant(static_cast<long>(word));
    case Variant::TULong: return Common::ULongVariant(static_cast<unsigned long>(word));
    case Variant::TLong64: return Common::LongLongVariant(static_cast<long long>(word));
    case Variant::TULong64: return Common::LongULongVariant(static_cast<unsigned long long>(word));
    case Variant::TBool: return Common::BooleanVariant(word != 0);
    case Variant::TString: {
      const String* text = value.GetStringPayload();
      if (!text || text->isBogus()) return Common::StringVariant(nullptr);
      try {
        std::basic_string<unsigned short> units(text->GetUnits(), static_cast<std::size_t>(text->length()));
        return Common::StringVariant(units.c_str());
      } catch (...) {
        return Common::StringVariant(nullptr);
      }
    }
    case Variant::TIdentifier: {
      const std::string* identifier = value.GetIdentifierPayload();
      return Common::IdentifierVariant(identifier ? identifier->c_str() : nullptr);
    }
    case Variant::TBinary: {
      // Held while it is copied: the value's owner may drop it meanwhile.
      const AutoRef<Binary> binary(value.GetBinaryPayload());
      if (!binary) return Common::EmptyVariant();
      return Common::BinaryVariant(binary->GetData(), binary->GetLength());
    }
    default: return Common::EmptyVariant();
  }
}

Variant ConvertToProcessorVariant(const Common::EventVariant& value) {
  std::uint64_t raw = 0;
  static_assert(sizeof(raw) == sizeof(value.value));
  std::memcpy(&raw, &value.value, sizeof(raw));
  switch (value.kind) {
    case Common::kEventVariantLong: return Variant(static_cast<int>(static_cast<std::uint32_t>(raw)));
    case Common::kEventVariantULong: return Variant(static_cast<unsigned int>(raw));
    case Common::kEventVariantDate: {
      double real = 0;
      std::memcpy(&real, &raw, sizeof(real));
      return Variant(Date(real));
    }
    case Common::kEventVariantDouble: {
      double real = 0;
      std::memcpy(&real, &raw, sizeof(real));
      return Variant(real);
    }
    case Common::kEventVariantString: return Variant(static_cast<const unsigned short*>(value.value.string));
    case Common::kEventVariantLongLong: return Variant(static_cast<long long>(raw));
    case Common::kEventVariantULongLong: return Variant(static_cast<unsigned long long>(raw));
    case Common::kEventVariantIdentifier: {
      if (!value.value.identifier) return Variant(String::Bogus());
      return Detail::PackArgument(static_cast<const char*>(value.value.identifier));
    }
    case Common::kEventVariantBoolean: return Variant((raw & 0xFF) != 0);
    case Common::kEventVariantEmpty: return Variant();
    case Common::kEventVariantBinary: {
      const unsigned int length = value.value.binary ? static_cast<unsigned int>(value.size) : 0u;
      AutoRef<Binary> binary = MakeRef<Binary>(length ? value.value.binary : nullptr, length);
      if (!binary) throw std::bad_alloc();
      return Variant(binary);
    }
    default: return Variant();
  }
}

}  // namespace Processor
