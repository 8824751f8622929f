#pragma once

// Text converters between 8-bit text in one encoding and UTF-16, behind one
// interface. The caller owns every converter it gets from a factory; a
// converter belongs to one thread at a time and none is ever shared (the
// default DOS and Linux ones are private clones of the process-wide ones).
//
// Every buffer form stays inside the lengths it is given: a target that is
// too small stops the conversion before the unit or character that does not
// fit, and a source sequence cut off at the end is never read past.

#include <array>
#include <cstdint>
#include <string>

#include "common/icu_converters.h"
#include "processor/string.h"

namespace Processor {

enum cnv_type { cnv_default = 0, cnv_utf8 = 1, cnv_dos = 2, cnv_linux = 3, cnv_encoded = 4 };

// What an ICU converter does with a character its code page lacks.
enum cnv_error_behaviour { cnv_substitute = 0, cnv_skip = 1, cnv_stop = 2 };

class Converter {
 public:
  Converter() = default;
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  virtual ~Converter() = default;

  // Bytes needed at most for `count` units.
  virtual unsigned long GetBufferLength(const unsigned short* units, unsigned long count) const = 0;
  virtual unsigned long GetBufferLength(const String& text) const = 0;
  // 8-bit to UTF-16 into a buffer: the units written.
  virtual unsigned long Convert(unsigned short* target, unsigned long capacity, const char* source,
                                unsigned long length) = 0;
  // 8-bit to a string (appends or replaces, by implementation): the units
  // the conversion put in the string (after a replace, its whole length).
  virtual unsigned long Convert(String& target, const char* source, unsigned long length) = 0;
  // UTF-16 to 8-bit into a buffer: the bytes written.
  virtual unsigned long Convert(char* target, unsigned long capacity, const unsigned short* source,
                                unsigned long count) = 0;
  virtual unsigned long Convert(char* target, unsigned long capacity, const String& source) = 0;
  virtual bool SetUnassignedBehaviour(cnv_error_behaviour behaviour);
};

// ISO 8859-1 by widening and narrowing, without checks.
class ConverterFast : public Converter {
 public:
  unsigned long GetBufferLength(const unsigned short* units, unsigned long count) const override;
  unsigned long GetBufferLength(const String& text) const override;
  unsigned long Convert(unsigned short* target, unsigned long capacity, const char* source,
                        unsigned long length) override;
  // Appends one unit per byte; returns the units appended.
  unsigned long Convert(String& target, const char* source, unsigned long length) override;
  unsigned long Convert(char* target, unsigned long capacity, const unsigned short* source,
                        unsigned long count) override;
  unsigned long Convert(char* target, unsigned long capacity, const String& source) override;
};

// UTF-8 unit by unit. Bytes that begin no sequence (ASCII, stray
// continuation bytes, 0xF5-0xFF) and the bytes of a sequence cut off by the
// end of the source become units of their own value. A four-byte sequence
// becomes a surrogate pair and a pair is written as four bytes; a lone
// surrogate keeps its three-byte form.
class ConverterUTF8 : public Converter {
 public:
  unsigned long GetBufferLength(const unsigned short* units, unsigned long count) const override;
  unsigned long GetBufferLength(const String& text) const override;
  unsigned long Convert(unsigned short* target, unsigned long capacity, const char* source,
                        unsigned long length) override;
  // Appends; returns the units appended (two for a four-byte sequence).
  unsigned long Convert(String& target, const char* source, unsigned long length) override;
  unsigned long Convert(char* target, unsigned long capacity, const unsigned short* source,
                        unsigned long count) override;
  unsigned long Convert(char* target, unsigned long capacity, const String& source) override;
};

// An ICU converter for a named code page, owned. A name ICU does not know
// leaves it without one: the buffer forms then give 0 and the string forms
// use ICU's default converter. Code page 437 reads as DOS and Windows wrote
// it (0xE6 the micro sign, 0x1A, 0x1C and 0x7F the controls of their value),
// not as ICU's IBM table.
class ConverterICU : public Converter {
 public:
  // Null: ICU's default converter (the platform's code page).
  explicit ConverterICU(const char* name);
  explicit ConverterICU(Common::ConverterPtr converter) noexcept;

  bool HasConverter() const noexcept { return m_converter != nullptr; }

  unsigned long GetBufferLength(const unsigned short* units, unsigned long count) const override;
  unsigned long GetBufferLength(const String& text) const override;
  unsigned long Convert(unsigned short* target, unsigned long capacity, const char* source,
                        unsigned long length) override;
  // Replaces the string; returns its new length, the units it holds.
  unsigned long Convert(String& target, const char* source, unsigned long length) override;
  unsigned long Convert(char* target, unsigned long capacity, const unsigned short* source,
                        unsigned long count) override;
  // The length the whole output needs (more than `capacity` when it did not
  // fit); a terminating zero only when there is room.
  unsigned long Convert(char* target, unsigned long capacity, const String& source) override;
  bool SetUnassignedBehaviour(cnv_error_behaviour behaviour) override;

 private:
  Common::ConverterPtr m_converter;
  bool m_cp437 = false;
};

// The default DOS or Linux code page: its own clone of the process-wide
// converter, closed with it.
class ConverterStd : public ConverterICU {
 public:
  explicit ConverterStd(Common::ConverterPtr clone) noexcept : ConverterICU(std::move(clone)) {}
};

// The values the encoded-text form is made with. Texts stored with one set
// can only be read with the same set. This is obfuscation of stored
// settings, not protection: anyone with the values reads the texts.
struct EncodedTextKey {
  static constexpr unsigned int kKeyLength = 2040;
  // 64 distinct printable ASCII characters, no space.
  std::array<char, 64> alphabet{};
  std::array<std::uint16_t, kKeyLength> stream{};
};

// The built-in values.
const EncodedTextKey& DefaultEncodedTextKey();
// The values new encoded-text converters take; the built-in ones until
// changed. False (and nothing changed) for an alphabet that is not 64
// distinct printable non-space ASCII characters.
bool SetEncodedTextKey(const EncodedTextKey& key);
EncodedTextKey GetEncodedTextKey();

// UTF-16 to a printable form and back: per unit three alphabet characters
// of (unit xor key stream), after a check unit holding the type value.
class ConverterEncode : public Converter {
 public:
  enum Type : std::uint16_t { kStandard = 0x4B53 };

  explicit ConverterEncode(Type type);
  ConverterEncode(Type type, const EncodedTextKey& key);

  unsigned long GetBufferLength(const unsigned short* units, unsigned long count) const override;
  unsigned long GetBufferLength(const String& text) const override;
  // Decodes: the units written (0 for a text without this converter's check
  // unit).
  unsigned long Convert(unsigned short* target, unsigned long capacity, const char* source,
                        unsigned long length) override;
  // Decodes and appends: the number of units appended.
  unsigned long Convert(String& target, const char* source, unsigned long length) override;
  // Encodes: the bytes written, 3 x (units + 1), or 0 when not even the
  // check unit fits.
  unsigned long Convert(char* target, unsigned long capacity, const unsigned short* source,
                        unsigned long count) override;
  unsigned long Convert(char* target, unsigned long capacity, const String& source) override;

 private:
  bool codeChar(char*& out, unsigned long& capacity, std::uint16_t unit, unsigned int& position) const;
  bool decodeChar(std::uint16_t* out, const char*& in, unsigned long& remaining,
                  unsigned int& position) const;
  bool checkEncoder(const char*& in, unsigned long& remaining) const;

  EncodedTextKey m_key;
  std::array<std::uint8_t, 256> m_reverse{};
  Type m_type;
};

// A new converter of the kind, owned by the caller; null for a kind above 4.
// The flag is accepted and not used.
Converter* CreateConverter(cnv_type kind, bool unused = false);
// A new ICU converter for the code page name.
Converter* CreateConverter(const char* codePage);
Converter* CreateFastConverter();

// The encoded form of `text`, one unit per encoded byte. False for an empty
// text (result untouched).
bool Encode(String& result, const String& text);
// Appends the decoded units to `result`. False when nothing was decoded:
// an empty text or one not made by Encode.
bool Decode(String& result, const String& encoded);

}  // namespace Processor
