#pragma once

// UTF-16 text (std::basic_string<unsigned short>) and its conversions to
// UTF-8, BOCU-1 and the OEM (DOS) code page, and case mapping. A length of
// (unsigned long)-1 means "up to the terminating zero".

#include <string>

namespace Common {

using WString = std::basic_string<unsigned short>;

constexpr unsigned long kToTerminator = static_cast<unsigned long>(-1);

// Decodes at most n bytes (stops at a zero byte). Four-byte sequences become
// surrogate pairs; the three-byte encodings of surrogates are accepted. An
// invalid sequence becomes "?" and makes the result false.
bool ConvertFromUtf8(WString& out, const char* src, unsigned long n);
// Encodes at most n units (stops at a zero unit); surrogate pairs become one
// four-byte sequence. A lone surrogate becomes "?" and makes the result false.
bool ConvertToUtf8(std::string& out, const unsigned short* src, unsigned long n);

bool ConvertToBocu1(std::string& out, const unsigned short* text, unsigned long length);
bool ConvertFromBocu1(WString& out, const char* bytes, unsigned long length);

// The process-wide OEM (DOS) code page ("ibm-437" unless configured).
bool ConvertFromOemCP(WString& out, const char* bytes, unsigned long length);
bool ConvertToOemCP(std::string& out, const unsigned short* text, unsigned long length);

// Full Unicode case mapping in place, with the root locale (never the host's:
// a Turkish locale must not change how names compare). False and unchanged on
// failure.
bool ConvertToUpperCase(WString& text);
bool ConvertToLowerCase(WString& text);

// Convenience for tests and literals: UTF-16 text from a char16_t literal.
WString ToWString(const char16_t* text);
// UTF-16 text from UTF-8 (invalid bytes become "?").
WString Utf8ToWString(const std::string& text);
// UTF-8 from UTF-16 (lone surrogates become "?").
std::string WStringToUtf8(const WString& text);

}  // namespace Common
