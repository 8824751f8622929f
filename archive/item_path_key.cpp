#include "archive/item_path_key.h"

namespace Archive::Header {

namespace item_path_key_cpp { namespace {

constexpr unsigned short kSlash = u'/';
constexpr unsigned short kSlashForm = 0x0001;

unsigned short Form(unsigned short unit) {
  if (unit == kSlash) return kSlashForm;
  if (unit >= 0x0001 && unit <= 0x002E) return static_cast<unsigned short>(unit + 1);
  return unit;
}

void Append(Itzam::Bytes& out, unsigned short form) {
  out.push_back(static_cast<char>(form >> 8));
  out.push_back(static_cast<char>(form & 0xFF));
}

} }  // namespace item_path_key_cpp

Itzam::Bytes EncodePathKey(const Common::WString& path) {
  Itzam::Bytes out;
  EncodePathKey(path, out);
  return out;
}

void EncodePathKey(const Common::WString& path, Itzam::Bytes& out) {
  // Sized once and filled in place: every lookup of the walk makes a key.
  out.resize(2 * path.size());
  char* at = out.data();
  for (unsigned short unit : path) {
    const unsigned short form = item_path_key_cpp::Form(unit);
    *at++ = static_cast<char>(form >> 8);
    *at++ = static_cast<char>(form & 0xFF);
  }
}

bool DecodePathKey(Itzam::BytesView key, Common::WString& path) {
  if (key.size() % 2) return false;
  path.clear();
  path.reserve(key.size() / 2);
  for (std::size_t i = 0; i < key.size(); i += 2) {
    const unsigned short form = static_cast<unsigned short>((static_cast<unsigned char>(key[i]) << 8) |
                                                            static_cast<unsigned char>(key[i + 1]));
    if (form == 0x0000) return false;
    if (form == item_path_key_cpp::kSlashForm) path.push_back(item_path_key_cpp::kSlash);
    else if (form >= 0x0002 && form <= 0x002F) path.push_back(static_cast<unsigned short>(form - 1));
    else path.push_back(form);
  }
  return true;
}

int ComparePaths(const Common::WString& a, const Common::WString& b) {
  const std::size_t n = a.size() < b.size() ? a.size() : b.size();
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  const unsigned int x = i < a.size() ? a[i] : 0;
  const unsigned int y = i < b.size() ? b[i] : 0;
  if (x == y) return 0;
  if (x == item_path_key_cpp::kSlash && y != 0) return -1;
  if (y == item_path_key_cpp::kSlash && x != 0) return 1;
  return x < y ? -1 : 1;
}

bool IsParentOf(const Common::WString& parent, const Common::WString& child) {
  if (parent.empty()) return !child.empty();
  if (child.size() < parent.size() || child.compare(0, parent.size(), parent) != 0) return false;
  if (parent.back() == item_path_key_cpp::kSlash) return true;
  return child.size() > parent.size() && child[parent.size()] == item_path_key_cpp::kSlash;
}

Itzam::Bytes SubtreeEndKey(const Common::WString& path) {
  // Everything below begins with the path's key and the slash's form (or
  // just the path's key when it ends with "/", whose form is the slash's);
  // the next larger prefix has the last form one higher.
  if (path.empty()) return Itzam::Bytes();
  Itzam::Bytes key = EncodePathKey(path);
  if (path.back() != item_path_key_cpp::kSlash) item_path_key_cpp::Append(key, item_path_key_cpp::kSlashForm);
  key.back() = static_cast<char>(item_path_key_cpp::kSlashForm + 1);
  return key;
}

}  // namespace Archive::Header
