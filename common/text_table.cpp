#include "common/text_table.h"

#include <cstddef>
#include <cstdint>

namespace text_table_cpp { namespace {

// A UTF-16 literal copied into an unsigned short array at compile time, so
// that every entry is constant-initialised: entries are usable during the
// static initialisation of other translation units.
template <std::size_t N>
struct TextTableLiteral {
  unsigned short data[N];
  constexpr TextTableLiteral(const char16_t (&text)[N]) : data{} {
    for (std::size_t i = 0; i < N; ++i) data[i] = static_cast<unsigned short>(text[i]);
  }
};

struct TextTableStorage {
#define KESTROM_TEXT(name, text) TextTableLiteral<sizeof(text) / sizeof(char16_t)> name{text};
#define KESTROM_TEXT8(name, text) char name[sizeof(text)] = text;
#include "common/text_table.def"
#undef KESTROM_TEXT
#undef KESTROM_TEXT8
};

constexpr TextTableStorage kTextTable{};

} }  // namespace text_table_cpp

extern "C" {
#define KESTROM_TEXT(name, text) const unsigned short* const name = text_table_cpp::kTextTable.name.data;
#define KESTROM_TEXT8(name, text) const char* const name = text_table_cpp::kTextTable.name;
#include "common/text_table.def"
#undef KESTROM_TEXT
#undef KESTROM_TEXT8

const char* const _ErrorModuleName = "";
}

namespace Common {

bool IsMessageTableText(const void* text) {
  const auto begin = reinterpret_cast<std::uintptr_t>(&text_table_cpp::kTextTable);
  const auto p = reinterpret_cast<std::uintptr_t>(text);
  return p >= begin && p < begin + sizeof(text_table_cpp::kTextTable);
}

}  // namespace Common
