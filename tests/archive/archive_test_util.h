#pragma once

// Helpers of the archive tests: the independent decoder of
// decode_file_archive.py as the oracle, inputs from the system, digests.

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "archive/callback.h"
#include "archive/compressor.h"
#include "backup/crypt/hash.h"
#include "common/error.h"
#include "common/text.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace ArchiveTest {

inline Common::WString W(const char16_t* text) {
  Common::WString out;
  for (const char16_t* p = text; *p; ++p) out.push_back(static_cast<unsigned short>(*p));
  return out;
}

// An error and its causes as one line: "0x4000d text <- 0x... text".
inline std::string Text(const Common::Error& error) {
  std::string out;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    char code[16];
    std::snprintf(code, sizeof code, "%#x", e.GetCode());
    out += std::string(out.empty() ? "" : " <- ") + code + " " + Common::WStringToUtf8(e.GetText());
  }
  return out;
}

inline std::string Sha256(const void* data, std::size_t size) {
  static const char kHex[] = "0123456789abcdef";
  const std::vector<unsigned char> digest = Crypto::Digest(Crypto::kHashSHA256, data, size);
  std::string out;
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

using Testing::Quote;

// Compressible text of about `size` bytes, different for each `seed`.
inline std::string NumberText(std::size_t size, int seed) {
  std::string text;
  for (long long i = seed; text.size() < size; ++i) text += std::to_string(i * 7919 % 1000003) + (i % 17 ? " " : "\n");
  text.resize(size);
  return text;
}

// The whole stream `compressor` makes of `content`, fed `feed` bytes a
// call; after a failure the compressor's error slot holds it and the rest
// is not fed.
inline std::string StreamOf(Archive::Compressor& compressor, const std::string& content, std::size_t feed) {
  std::string out;
  const unsigned char* bytes = nullptr;
  unsigned long size = 0;
  for (std::size_t at = 0; at < content.size(); at += feed) {
    const std::size_t n = std::min(feed, content.size() - at);
    compressor.Compress(reinterpret_cast<const unsigned char*>(content.data() + at), static_cast<unsigned long>(n),
                        bytes, size, Archive::kNoFlush);
    if (compressor.IsErrorPending()) return out;
    out.append(reinterpret_cast<const char*>(bytes), size);
  }
  compressor.Compress(nullptr, 0, bytes, size, Archive::kFinish);
  if (!compressor.IsErrorPending()) out.append(reinterpret_cast<const char*>(bytes), size);
  return out;
}

inline std::string Decoder() { return Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/decode_file_archive.py"; }

// One chunk as the decoder reports it.
struct DecodedChunk {
  long long offset = -1;
  int id = -1;
  bool valid = false;
  bool emptyFast = false;
  long long contentLength = -1;
  long long length = -1;
  std::string sha256;
};

struct Decoded {
  bool ran = false;
  bool complete = false;
  bool tailValid = false;
  long long headerOffset = -1;
  int headerChunkId = -1;
  std::vector<DecodedChunk> chunks;
  std::string raw;  // the decoder's lines, for failure messages
};

// Runs the decoder on `path` (with `options`) and reads its JSON through jq.
inline Decoded Decode(const std::string& path, const std::string& options = "") {
  Decoded d;
  int status = -1;
  const std::string jq =
      "jq -r '\"complete \\(.complete)\", "
      "(if .tail then \"tail \\(.tail.valid) \\(.tail.header_offset) \\(.tail.header_chunk_id // -1)\" "
      "else \"tail false -1 -1\" end), "
      "(.chunks[] | \"chunk \\(.offset) \\(.id) \\(.valid) \\(.empty_fast) \\(.content_length) "
      "\\(.length) \\(.sha256)\")'";
  d.raw = Testing::Capture("python3 " + Quote(Decoder()) + " " + Quote(path) + " " + options + " | " + jq,
                           &status);
  if (status != 0) return d;
  d.ran = true;
  std::size_t at = 0;
  while (at < d.raw.size()) {
    std::size_t end = d.raw.find('\n', at);
    if (end == std::string::npos) end = d.raw.size();
    const std::string line = d.raw.substr(at, end - at);
    at = end + 1;
    char word[16] = {};
    char a[16] = {}, b[16] = {}, sha[80] = {};
    long long x = 0, y = 0, z = 0, w = 0;
    int id = 0;
    if (std::sscanf(line.c_str(), "%15s", word) != 1) continue;
    const std::string kind = word;
    if (kind == "complete") {
      d.complete = line == "complete true";
    } else if (kind == "tail") {
      if (std::sscanf(line.c_str(), "tail %15s %lld %lld", a, &x, &y) == 3) {
        d.tailValid = std::string(a) == "true";
        d.headerOffset = x;
        d.headerChunkId = static_cast<int>(y);
      }
    } else if (kind == "chunk") {
      if (std::sscanf(line.c_str(), "chunk %lld %d %15s %15s %lld %lld %79s", &z, &id, a, b, &x, &w, sha) == 7) {
        DecodedChunk c;
        c.offset = z;
        c.id = id;
        c.valid = std::string(a) == "true";
        c.emptyFast = std::string(b) == "true";
        c.contentLength = x;
        c.length = w;
        c.sha256 = sha;
        d.chunks.push_back(c);
      }
    }
  }
  return d;
}

// Where the last chunk of kind `id` starts in `d`; -1 without one.
inline long long LastChunkOffset(const Decoded& d, int id) {
  long long at = -1;
  for (const DecodedChunk& c : d.chunks)
    if (c.id == id) at = c.offset;
  return at;
}

// A filter of a selection that keeps every entry.
class KeepAll : public Archive::FileFilterer {
 public:
  bool ResolveDir(unsigned int, i_dir*, i_dir::iterator*, const unsigned short*, const unsigned short*) const override {
    return true;
  }
  bool ResolveFile(unsigned int, i_dir*, file_identifier*, i_dir::iterator*, const unsigned short*) const override {
    return true;
  }
  bool MatchMask(i_dir*, const unsigned short*, const unsigned short*) const override { return false; }
};

}  // namespace ArchiveTest
