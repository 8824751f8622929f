#include "processor/file/file_match.h"

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

namespace Processor {

namespace file_match_cpp { namespace {

// One match of one pattern against one name. Every state (pattern
// position, name position) is tried at most once: a failure is remembered,
// and so is a star's failure from a name position onwards, which bounds the
// work by the product of the two lengths instead of the name's length to
// the power of the number of stars.
class FileMaskMatcher {
 public:
  FileMaskMatcher(const unsigned short* pattern, const unsigned short* name, unsigned flags, const i_dir* dir)
      : m_pattern(pattern), m_name(name), m_flags(flags), m_dir(dir) {
    while (m_name[m_nameLength] != 0) ++m_nameLength;
    m_aborted = NestsTooDeep();
  }

  // The pattern from `start` against the whole name.
  bool Run(std::size_t start) {
    if (m_aborted) return false;
    const bool matched = Match(start, 0);
    return matched && !m_aborted;
  }

  // The position after the next ',' or '|' at depth 0 from `p`, or npos
  // when the group (a ')' below depth 0) or the pattern ends first.
  std::size_t NextAlternative(std::size_t p) const {
    int depth = 0;
    for (;; ++p) {
      const unsigned short c = m_pattern[p];
      if (c == 0) return kNone;
      if (c == '\\') {
        if (m_pattern[p + 1] != 0) ++p;
        continue;
      }
      if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (--depth < 0) return kNone;
      } else if ((c == ',' || c == '|') && depth == 0) {
        return p + 1;
      }
    }
  }

  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);

 private:
  bool IsSeparator(unsigned short c) const { return m_dir != nullptr && m_dir->IsPathSeparator(c); }

  // A period that only a literal period may match.
  bool IsLeadingPeriod(std::size_t n) const {
    if ((m_flags & MatchPeriod) == 0 || n >= m_nameLength || m_name[n] != '.') return false;
    return n == 0 || IsSeparator(m_name[n - 1]);
  }

  std::uint64_t Key(std::size_t p, std::size_t n) const {
    return static_cast<std::uint64_t>(p) * (m_nameLength + 1) + n;
  }

  // Groups nesting deeper than the limit (counted as the alternative scans
  // count them) make the whole mask match nothing.
  bool NestsTooDeep() const {
    int depth = 0;
    for (std::size_t p = 0; m_pattern[p] != 0; ++p) {
      const unsigned short c = m_pattern[p];
      if (c == '\\') {
        if (m_pattern[p + 1] != 0) ++p;
      } else if (c == '(') {
        if (++depth > kMaxFileMatchNesting) return true;
      } else if (c == ')') {
        if (depth > 0) --depth;
      }
    }
    return false;
  }

  // Just after the ')' that closes the current group, or the pattern's end.
  std::size_t AfterGroup(std::size_t p) const {
    int depth = 0;
    for (;; ++p) {
      const unsigned short c = m_pattern[p];
      if (c == 0) return p;
      if (c == '\\') {
        if (m_pattern[p + 1] != 0) ++p;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')') {
        if (depth-- == 0) return p + 1;
      }
    }
  }

  bool Match(std::size_t p, std::size_t n) {
    if (m_aborted) return false;
    const std::uint64_t key = Key(p, n);
    if (m_failed.count(key) != 0) return false;
    if (m_depth >= kMaxFileMatchDepth) {
      m_aborted = true;
      return false;
    }
    ++m_depth;
    const bool matched = MatchFrom(p, n);
    --m_depth;
    if (!matched) m_failed.insert(key);
    return matched;
  }

  bool MatchFrom(std::size_t p, std::size_t n) {
    const bool noEscape = (m_flags & MatchNoEscape) != 0;
    for (;;) {
      const unsigned short c = m_pattern[p];
      switch (c) {
        case 0:
          if (n == m_nameLength) return true;
          return IsSeparator(m_name[n]) && (m_flags & MatchLeadingDir) != 0;
        case '(': {
          for (std::size_t alternative = p + 1; alternative != kNone; alternative = NextAlternative(alternative)) {
            if (Match(alternative, n)) return true;
            if (m_aborted) return false;
          }
          return false;
        }
        case ')':
          ++p;
          continue;
        case ',':
        case '|':
          p = AfterGroup(p + 1);
          continue;
        case '*':
          return MatchStar(p, n);
        case '?':
          if (n == m_nameLength || IsSeparator(m_name[n]) || IsLeadingPeriod(n)) return false;
          ++p;
          ++n;
          continue;
        case '[':
          if (!MatchClass(p, n)) return false;
          ++n;
          continue;
        default:
          break;
      }
      unsigned short literal = c;
      if (c == '\\') {
        const unsigned short next = m_pattern[p + 1];
        if (next != 0 && !noEscape && !IsSeparator('\\')) {
          literal = next;
          ++p;
        }
      }
      if (n == m_nameLength || m_name[n] != literal) return false;
      ++p;
      ++n;
    }
  }

  bool MatchStar(std::size_t p, std::size_t n) {
    while (m_pattern[p] == '*') ++p;
    if (IsLeadingPeriod(n)) return false;
    if (m_pattern[p] == 0) {
      if (m_dir == nullptr) return true;
      // With MatchLeadingDir the star takes the rest of this component and
      // the separator after it ends a leading part that matched.
      if ((m_flags & MatchLeadingDir) != 0) return true;
      for (std::size_t m = n; m < m_nameLength; ++m)
        if (IsSeparator(m_name[m])) return false;
      return true;
    }
    std::size_t m = n;
    for (;; ++m) {
      if (m_starFailed.count(Key(p, m)) != 0) break;
      if (Match(p, m)) return true;
      if (m_aborted) return false;
      if (m == m_nameLength || IsSeparator(m_name[m])) {
        ++m;
        break;
      }
    }
    // Every try from n up to m failed, and from m on it fails already.
    for (std::size_t tried = n; tried < m; ++tried) m_starFailed.insert(Key(p, tried));
    return false;
  }

  // A class at `p` against the character at `n`: on a match `p` moves past
  // the class (the caller consumes the character).
  bool MatchClass(std::size_t& p, std::size_t n) const {
    if (n == m_nameLength || IsLeadingPeriod(n)) return false;
    const bool noEscape = (m_flags & MatchNoEscape) != 0;
    const unsigned short ch = m_name[n];
    ++p;
    bool negated = false;
    if (m_pattern[p] == '!' || m_pattern[p] == '^') {
      negated = true;
      ++p;
    }
    for (;;) {
      unsigned short low = m_pattern[p];
      if (low == '\\' && !noEscape) low = m_pattern[++p];
      if (low == 0) return false;
      ++p;
      unsigned short next = m_pattern[p];
      if (IsSeparator(next)) return false;
      unsigned short high = low;
      if (next == '-' && m_pattern[p + 1] != ']') {
        ++p;
        high = m_pattern[p];
        if (high == '\\' && !noEscape) high = m_pattern[++p];
        if (high == 0) return false;
        ++p;
        next = m_pattern[p];
      }
      if (low <= ch && ch <= high) {
        while (m_pattern[p] != ']') {
          if (m_pattern[p] == 0) return false;
          if (m_pattern[p] == '\\' && !noEscape) {
            ++p;
            if (m_pattern[p] == 0) return false;
          }
          ++p;
        }
        ++p;
        return !negated;
      }
      if (next == ']') {
        ++p;
        return negated;
      }
    }
  }

  const unsigned short* m_pattern;
  const unsigned short* m_name;
  std::size_t m_nameLength = 0;
  unsigned m_flags;
  const i_dir* m_dir;
  bool m_aborted = false;
  int m_depth = 0;
  std::unordered_set<std::uint64_t> m_failed;
  std::unordered_set<std::uint64_t> m_starFailed;
};

// Drops trailing separators of `text`.
void StripTrailingSeparators(String& text, const i_dir* dir) {
  int32_t length = text.length();
  while (length > 0 && dir->IsPathSeparator(text.charAt(length - 1))) --length;
  text.truncate(length);
}

} }  // namespace file_match_cpp

bool DoMatch(const unsigned short* pattern, const unsigned short* name, unsigned flags, const i_dir* dir) {
  if (pattern == nullptr || name == nullptr) return false;
  file_match_cpp::FileMaskMatcher matcher(pattern, name, flags, dir);
  return matcher.Run(0);
}

bool FileMatch(const String& mask, const String& name, unsigned flags, const i_dir* dir) {
  String pattern(mask);
  String text(name);
  if ((flags & MatchCaseFold) != 0) {
    pattern.toLower();
    text.toLower();
  }
  if (dir != nullptr) {
    file_match_cpp::StripTrailingSeparators(pattern, dir);
    file_match_cpp::StripTrailingSeparators(text, dir);
  }
  const unsigned short* p = pattern.GetTerminatedBuffer();
  const unsigned short* n = text.GetTerminatedBuffer();
  if (p == nullptr || n == nullptr) return false;
  file_match_cpp::FileMaskMatcher matcher(p, n, flags, dir);
  for (std::size_t alternative = 0; alternative != file_match_cpp::FileMaskMatcher::kNone;
       alternative = matcher.NextAlternative(alternative)) {
    if (matcher.Run(alternative)) return true;
  }
  return false;
}

}  // namespace Processor
