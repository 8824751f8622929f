#include "processor/dirs/union_dir.h"

#include <atomic>

for_union_dir_list::~for_union_dir_list() {
  for (rio_dir* dir : m_members) delete dir;
}

void for_union_dir_list::AddLast(rio_dir* dir) {
  if (dir != nullptr) m_members.push_back(dir);
}

std::vector<rio_dir*> for_union_dir_list::TakeAll() noexcept {
  std::vector<rio_dir*> members;
  members.swap(m_members);
  return members;
}

namespace Processor {

namespace {
std::atomic<UnionDirMaker> g_unionDirMaker{nullptr};
}  // namespace

UnionDirMaker SetUnionDirMaker(UnionDirMaker maker) noexcept { return g_unionDirMaker.exchange(maker); }

rio_dir* MakeUnionDir(for_union_dir_list& list, const file_access_internals* fileAccess,
                      const file_access_internals* dirAccess) {
  if (list.IsEmpty()) return nullptr;
  if (const UnionDirMaker maker = g_unionDirMaker.load()) return maker(list, fileAccess, dirAccess);
  std::vector<rio_dir*> members = list.TakeAll();
  for (std::size_t i = 1; i < members.size(); ++i) delete members[i];
  return members.front();
}

}  // namespace Processor
