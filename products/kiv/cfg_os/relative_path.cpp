#include "products/kiv/cfg_os/relative_path.h"

namespace kiv {
namespace cfg_os_detail {

namespace relative_path_cpp { namespace {

bool RelativePathIsSeparator(unsigned short c) { return c == u'\\' || c == u'/'; }

} }  // namespace relative_path_cpp

std::unique_ptr<i_dir> OpenRelativeDir(i_dir* dir, const Common::WString& path) {
  if (!dir) return nullptr;
  static const unsigned short kSelf[] = {u'.', 0};
  std::unique_ptr<i_dir> current(dir->OpenDir(kSelf));
  if (!current) {
    (void)dir->GetError();  // the answer is the null result
    return nullptr;
  }
  std::size_t at = 0;
  while (at < path.size()) {
    while (at < path.size() && relative_path_cpp::RelativePathIsSeparator(path[at])) ++at;
    std::size_t end = at;
    while (end < path.size() && !relative_path_cpp::RelativePathIsSeparator(path[end])) ++end;
    if (end == at) break;
    const Common::WString component = path.substr(at, end - at);
    std::unique_ptr<i_dir> next(current->OpenDir(component.c_str()));
    if (!next) {
      (void)current->GetError();  // the answer is the null result
      return nullptr;
    }
    current = std::move(next);
    at = end;
  }
  return current;
}

void SplitLastComponent(const Common::WString& path, Common::WString& folder, Common::WString& name) {
  std::size_t cut = path.size();
  while (cut > 0 && !relative_path_cpp::RelativePathIsSeparator(path[cut - 1])) --cut;
  name = path.substr(cut);
  folder = cut > 0 ? path.substr(0, cut - 1) : Common::WString();
}

}  // namespace cfg_os_detail
}  // namespace kiv
