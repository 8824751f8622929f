#pragma once

// The seam to the union directory: a directory that presents several
// directories as one, the first listed taking precedence. The union itself
// is built by the Unix namespace layer and installed here; until one is
// installed a list stands for its first member.

#include <cstddef>
#include <vector>

#include "file/file.h"

// The members of a union, in precedence order. Owns the directories it
// holds until a union takes them.
class for_union_dir_list {
 public:
  for_union_dir_list() = default;
  for_union_dir_list(const for_union_dir_list&) = delete;
  for_union_dir_list& operator=(const for_union_dir_list&) = delete;
  ~for_union_dir_list();

  // Takes over `dir`; null is ignored.
  void AddLast(rio_dir* dir);
  bool IsEmpty() const noexcept { return m_members.empty(); }
  std::size_t Count() const noexcept { return m_members.size(); }
  rio_dir* At(std::size_t index) const noexcept { return m_members[index]; }
  // Hands every member over to the caller; the list is empty afterwards.
  std::vector<rio_dir*> TakeAll() noexcept;

 private:
  std::vector<rio_dir*> m_members;
};

namespace Processor {

// Makes a union over the list's members (taking them over), owned by the
// caller; null on failure (the list keeps what it did not take).
using UnionDirMaker = rio_dir* (*)(for_union_dir_list& list, const file_access_internals* fileAccess,
                                   const file_access_internals* dirAccess);

// Installs the maker (null: none); answers the one before.
UnionDirMaker SetUnionDirMaker(UnionDirMaker maker) noexcept;

// The union over the list through the installed maker; without one, the
// first member (the others are released). Null for an empty list.
rio_dir* MakeUnionDir(for_union_dir_list& list, const file_access_internals* fileAccess,
                      const file_access_internals* dirAccess);

}  // namespace Processor
