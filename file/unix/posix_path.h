#pragma once

// Lexical handling of local paths: nothing here looks at the disk, so
// symbolic links are not resolved and ".." climbs the lexical parent.

#include <string>

#include "file/file.h"

// Applies `name` (relative or absolute) to the absolute path `base`: empty
// components and "." are skipped, ".." drops the last component of `base`
// (never above "/"), anything else is appended.
template <class Char>
void GetPosixPath(std::basic_string<Char>& base, const Char* name) {
  if (!name) return;
  if (*name == Char('/')) {
    base.assign(1, Char('/'));
    ++name;
  }
  while (*name) {
    const Char* end = name;
    while (*end && *end != Char('/')) ++end;
    const std::size_t length = static_cast<std::size_t>(end - name);
    if (length == 0 || (length == 1 && name[0] == Char('.'))) {
      // skipped
    } else if (length == 2 && name[0] == Char('.') && name[1] == Char('.')) {
      const std::size_t slash = base.rfind(Char('/'));
      if (slash == std::basic_string<Char>::npos || slash == 0)
        base.resize(base.empty() ? 0 : 1);
      else
        base.resize(slash);
    } else {
      if (!base.empty() && !(base.size() == 1 && base[0] == Char('/'))) base.push_back(Char('/'));
      base.append(name, length);
    }
    name = *end ? end + 1 : end;
  }
}

// Just behind the last "/" of `text`, or `text` itself when it holds none; a
// text ending in "/" yields its terminator.
template <class Char>
const Char* GetLastPosixPathComponent(const Char* text) {
  const Char* last = text;
  for (const Char* p = text; *p; ++p)
    if (*p == Char('/')) last = p + 1;
  return last;
}

// Same for 0, `b` inside `a` for 1, otherwise 2; the root "/" contains every
// other absolute path.
template <class Char>
dir_compare ComparePosixPaths(const std::basic_string<Char>& a, const std::basic_string<Char>& b) {
  const std::size_t n = a.size();
  const std::size_t m = b.size();
  if (m < n) return DIR_COMPARE_UNRELATED;
  if (m > n && n != 0 && b[n - 1] != Char('/') && b[n] != Char('/')) return DIR_COMPARE_UNRELATED;
  if (b.compare(0, n, a) != 0) return DIR_COMPARE_UNRELATED;
  return m == n ? DIR_COMPARE_SAME : DIR_COMPARE_INSIDE;
}
