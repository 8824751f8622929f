#include "restore/aw/bootability/helpers.h"

#include <cerrno>
#include <cstdlib>

#include "common/guid.h"

namespace RestoreAnywhere {

namespace Detail {

Common::WString ArgumentText(const std::string& value) {
  Common::WString text;
  text.reserve(value.size());
  for (unsigned char c : value) text.push_back(c);
  return text;
}

Common::WString ArgumentText(const char* value) { return ArgumentText(std::string(value ? value : "")); }

Common::WString ArgumentText(const unsigned short* value) { return value ? Common::WString(value) : Common::WString(); }

}  // namespace Detail

std::string PartitionLocation::ToString() const {
  const Common::WString text = DoFormat(Detail::ArgumentText("(hd{0},{1})"), disk, partition);
  std::string narrow;
  narrow.reserve(text.size());
  for (unsigned short unit : text) narrow.push_back(static_cast<char>(unit));
  return narrow;
}

Common::WString GenerateLabelForPartition() {
  Common::Guid guid{};
  if (!Common::CreateGuid(guid, nullptr)) return {};
  return Detail::ArgumentText(Common::Guid2Text(guid).substr(0, 15));
}

bool IsZeroUUID(const std::string& uuid) {
  for (char c : uuid) {
    if (c != '-' && c != '0') return false;
  }
  return true;
}

namespace helpers_cpp { namespace {

// strtol over the whole piece: false when anything is left unread or the
// value does not fit. An empty piece reads as 0.
bool ReadVersionPiece(const std::string& piece, long& value) {
  errno = 0;
  char* end = nullptr;
  value = std::strtol(piece.c_str(), &end, 10);
  return errno == 0 && end == piece.c_str() + piece.size();
}

} }  // namespace helpers_cpp

bool CompareKernelVersion(const std::string& a, const std::string& b) {
  std::vector<std::string> pb;
  std::vector<std::string> pa;
  Common::Split(b, '.', pb);
  Common::Split(a, '.', pa);
  if (pa.size() < 3 || pb.size() < 3) return false;
  pa.resize(3);
  std::string& third = pa[2];
  std::size_t digits = 0;
  while (digits < third.size() && third[digits] >= '0' && third[digits] <= '9') ++digits;
  third.resize(digits);
  bool result = true;
  for (int i = 2; i >= 0; --i) {
    long va = 0;
    long vb = 0;
    if (!helpers_cpp::ReadVersionPiece(pa[static_cast<std::size_t>(i)], va) ||
        !helpers_cpp::ReadVersionPiece(pb[static_cast<std::size_t>(i)], vb)) {
      return false;
    }
    if (va < vb) result = false;
    if (va > vb) result = true;
  }
  return result;
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

}  // namespace RestoreAnywhere

namespace Common {

void Split(const std::string& text, char c, std::vector<std::string>& out) {
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = text.find(c, start);
    if (at == std::string::npos) break;
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  out.push_back(text.substr(start));
}

}  // namespace Common
