#include "enterprise/backup/utils/extract_file_name.h"

#include "common/latin_text.h"
#include "enterprise/backup/places2/schemes.h"

namespace Backup::Utils {

namespace extract_file_name_cpp { namespace {

bool IsVelmKind(const Common::Uri& uri, const Common::WString& kind) {
  return uri.Scheme() == Places::GetVelmLiteral() && uri.Path() == Common::LatinToWString("/") + kind;
}

// The split of a plain path: its names are not escaped, so nothing is
// decoded.
bool SplitPath(Common::WString& directory, Common::WString& fileName, const Common::WString& path) {
  const auto separator = path.find_last_of(Common::LatinToWString("/\\"));
  if (separator == Common::WString::npos) return false;
  directory = path.substr(0, separator + 1);
  Common::WString name = path.substr(separator + 1);
  if (!IsSafeFileName(name)) {
    fileName.clear();
    return false;
  }
  fileName = std::move(name);
  return true;
}

} }  // namespace extract_file_name_cpp

bool HasWrittenScheme(const Common::WString& text) {
  const auto letter = [](unsigned short c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  const auto digit = [](unsigned short c) { return c >= '0' && c <= '9'; };
  if (text.empty() || !letter(text[0])) return false;
  std::size_t i = 1;
  while (i < text.size() && (letter(text[i]) || digit(text[i]) || text[i] == '+' || text[i] == '-' || text[i] == '.'))
    ++i;
  return i >= 2 && i < text.size() && text[i] == ':';
}

bool IsSafeFileName(const Common::WString& name) {
  if (name.empty() || name == Common::LatinToWString(".") || name == Common::LatinToWString("..")) return false;
  for (unsigned short c : name)
    if (c == '/' || c == '\\' || c == 0) return false;
  return true;
}

bool ExtractFileNameImpl(Common::WString& directory, Common::WString& fileName, const Common::Uri& uri) {
  const Common::WString text = uri.AsString();
  const auto separator = text.find_last_of(Common::LatinToWString("/\\"));
  if (separator == Common::WString::npos) return false;
  Common::WString name = Common::DecodeSymbols(text.substr(separator + 1));
  directory = text.substr(0, separator + 1);
  if (!IsSafeFileName(name)) {
    fileName.clear();
    return false;
  }
  fileName = std::move(name);
  return true;
}

bool ExtractFileName(Common::WString& location, Common::WString& fileName, const Common::Uri& uri) {
  if (uri.Path().empty()) return false;

  const bool byFragment = uri.Scheme() == Places::GetBspLiteral() || extract_file_name_cpp::IsVelmKind(uri, Places::GetTapeLiteral()) ||
                          extract_file_name_cpp::IsVelmKind(uri, Places::GetNookLiteral());
  if (byFragment) {
    Common::Uri copy = uri;
    copy.SetFragment(Common::WString());
    location = copy.AsString();
    if (!IsSafeFileName(uri.Fragment())) {
      fileName.clear();
      return false;
    }
    fileName = uri.Fragment();
    return true;
  }

  if (uri.Scheme() != Common::LatinToWString("avfs")) return ExtractFileNameImpl(location, fileName, uri);

  // The query is a path of the file system, or the URI of another place.
  if (uri.Query().empty()) return false;
  const bool split = HasWrittenScheme(uri.Query()) ? ExtractFileNameImpl(location, fileName, Common::Uri(uri.Query()))
                                               : extract_file_name_cpp::SplitPath(location, fileName, uri.Query());
  if (!split) return false;
  Common::Uri copy = uri;
  copy.SetQuery(location);
  location = copy.AsString();
  return true;
}

}  // namespace Backup::Utils
