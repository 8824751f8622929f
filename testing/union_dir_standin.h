#pragma once

// A stand-in for the union directory while the Unix namespace layer has
// none: a union of at most two members that answers through the first one
// and tells the tests its members, in precedence order. Installed for a
// scope with UnionDirStandInScope; header only (tests link processor_dirs).

#include <memory>
#include <string>
#include <vector>

#include "file/delegate.h"
#include "processor/dirs/union_dir.h"
#include "processor/string.h"

namespace Testing {

class UnionDirStandIn : public rio_dir_delegate {
 public:
  // `first` answers the operations; `second` (may be null) is only kept.
  UnionDirStandIn(rio_dir* first, rio_dir* second) : rio_dir_delegate(first), m_second(second) {
    m_paths.push_back(PathOf(first));
    if (second) m_paths.push_back(PathOf(second));
  }

  // The members' full paths, first member first.
  const std::vector<std::string>& MemberPaths() const noexcept { return m_paths; }

  static rio_dir* Make(for_union_dir_list& list, const file_access_internals*, const file_access_internals*) {
    if (list.IsEmpty() || list.Count() > 2) return nullptr;
    std::vector<rio_dir*> members = list.TakeAll();
    return new UnionDirStandIn(members[0], members.size() > 1 ? members[1] : nullptr);
  }

 private:
  static std::string PathOf(rio_dir* dir) {
    const unsigned short* path = dir->FullPath();
    return path ? Processor::String(path).ToUtf8() : std::string();
  }

  std::unique_ptr<rio_dir> m_second;
  std::vector<std::string> m_paths;
};

class UnionDirStandInScope {
 public:
  UnionDirStandInScope() : m_before(Processor::SetUnionDirMaker(&UnionDirStandIn::Make)) {}
  ~UnionDirStandInScope() { Processor::SetUnionDirMaker(m_before); }
  UnionDirStandInScope(const UnionDirStandInScope&) = delete;
  UnionDirStandInScope& operator=(const UnionDirStandInScope&) = delete;

 private:
  Processor::UnionDirMaker m_before;
};

}  // namespace Testing
