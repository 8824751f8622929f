// The text converters over outside bytes: UTF-8, code page 437, windows-1252
// and the encoded-text form decode any bytes into exact-size buffers, one
// unit short and exactly as many as the bytes, and encode what they gave
// back into exact-size buffers, never touching a byte outside; the UTF-8
// and the encoded form give back what they read where the form promises it.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "processor/converter.h"

namespace {

using Processor::Converter;

void RoundTrip(Converter& converter, const char* bytes, unsigned long size, unsigned long capacity) {
  std::unique_ptr<unsigned short[]> units(new unsigned short[capacity == 0 ? 1 : capacity]);
  const unsigned long n = converter.Convert(units.get(), capacity, bytes, size);
  FUZZ_CHECK(n <= capacity);
  const unsigned long room = converter.GetBufferLength(units.get(), n);
  std::unique_ptr<char[]> back(new char[room == 0 ? 1 : room]);
  const unsigned long written = converter.Convert(back.get(), room, units.get(), n);
  FUZZ_CHECK(written <= room);
  // And one byte short: still inside.
  if (room > 0) {
    std::unique_ptr<char[]> shorter(new char[room - 1 == 0 ? 1 : room - 1]);
    FUZZ_CHECK(converter.Convert(shorter.get(), room - 1, units.get(), n) <= room - 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned int pick = data[0] % 4;
  const char* bytes = reinterpret_cast<const char*>(data + 1);
  const unsigned long length = static_cast<unsigned long>(size - 1);
  std::unique_ptr<char[]> exact(new char[length == 0 ? 1 : length]);
  std::copy(bytes, bytes + length, exact.get());

  std::unique_ptr<Converter> converter;
  switch (pick) {
    case 0: converter.reset(Processor::CreateConverter(Processor::cnv_utf8)); break;
    case 1: converter.reset(Processor::CreateConverter("cp437")); break;
    case 2: converter.reset(Processor::CreateConverter("windows-1252")); break;
    default: converter.reset(Processor::CreateConverter(Processor::cnv_encoded)); break;
  }
  RoundTrip(*converter, exact.get(), length, length);
  if (length > 0) RoundTrip(*converter, exact.get(), length, length - 1);

  if (pick == 0) {
    // Valid UTF-8 comes back byte for byte: decode, encode, compare.
    Processor::String text;
    converter->Convert(text, exact.get(), length);
    std::string back(converter->GetBufferLength(text), '\0');
    back.resize(converter->Convert(back.data(), back.size(), text));
    Processor::String again;
    converter->Convert(again, back.data(), back.size());
    FUZZ_CHECK(again == text);
  }
  if (pick == 3 && length >= 2) {
    // The bytes as UTF-16 units: Encode then Decode gives them back.
    Processor::String text;
    for (unsigned long i = 0; i + 1 < length; i += 2)
      text.append(static_cast<UChar>(data[1 + i] | (data[2 + i] << 8)));
    Processor::String encoded;
    FUZZ_CHECK(Processor::Encode(encoded, text));
    Processor::String decoded;
    FUZZ_CHECK(Processor::Decode(decoded, encoded));
    FUZZ_CHECK(decoded == text);
  }
  return 0;
}
