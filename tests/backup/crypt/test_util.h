#pragma once

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testing/hex_text.h"
#include "testing/temp_dir.h"

namespace CryptTest {

inline std::string Hex(const unsigned char* p, std::size_t n) { return Testing::HexText(p, n); }

inline std::string Hex(const std::vector<unsigned char>& v) { return Hex(v.data(), v.size()); }

inline std::vector<unsigned char> FromHex(const std::string& s) {
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoi(s.substr(i, 2), nullptr, 16)));
  }
  return out;
}

inline std::vector<unsigned char> Bytes(const std::string& s) {
  return std::vector<unsigned char>(s.begin(), s.end());
}

inline std::vector<unsigned char> ReadFile(const std::string& path) { return Testing::ReadWholeFileBytes(path); }

inline std::string ReadText(const std::string& path) { return Testing::ReadWholeFile(path); }

inline void WriteFile(const std::string& path, const std::vector<unsigned char>& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// A deterministic filler.
inline std::vector<unsigned char> Pattern(std::size_t n, unsigned seed = 1) {
  std::vector<unsigned char> v(n);
  unsigned x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>(x >> 16);
  }
  return v;
}

}  // namespace CryptTest
