#pragma once

// Name masks: whether a file or folder name, or a path, matches a mask with
// wildcards, alternatives, groups and character classes.
//
//   *      any run of characters, not across a path separator
//   ?      one character, not a separator
//   [a-c]  one character of the class; [!...] or [^...] negates it
//   \c     c taken literally (unless MatchNoEscape)
//   a,b    alternatives (',' and '|' alike), also inside groups: x(a|b)y
//
// Path separators are those of the directory argument (IsPathSeparator);
// without one no character is a separator. The matcher's work is bounded
// by the mask's and the name's lengths (no retry is repeated), and a mask
// whose groups nest deeper than kMaxFileMatchNesting, or that needs more
// than kMaxFileMatchDepth nested tries (groups and stars), matches nothing,
// so a hostile mask can neither hang nor exhaust the stack.

#include "file/file.h"
#include "processor/string.h"

namespace Processor {

enum FileMatchFlags : unsigned {
  // A backslash is an ordinary character.
  MatchNoEscape = 0x2,
  // A leading period (first character, or first after a separator) is
  // matched only by a literal period.
  MatchPeriod = 0x4,
  // The mask may match a leading part of the path that ends just before a
  // separator.
  MatchLeadingDir = 0x8,
  // Mask and name are lower-cased before matching.
  MatchCaseFold = 0x10,
};

constexpr int kMaxFileMatchNesting = 64;
constexpr int kMaxFileMatchDepth = 256;

// True when `name` matches one of `mask`'s top-level alternatives. With a
// directory, trailing separators of both are dropped first. An invalid
// string matches nothing. `dir` may be null.
bool FileMatch(const String& mask, const String& name, unsigned flags, const i_dir* dir);

// Matches `pattern` from its start through its end against the whole of
// `name` (both NUL-terminated); a ',' or '|' outside any group ends the
// pattern. No case folding or stripping here: that is FileMatch's.
bool DoMatch(const unsigned short* pattern, const unsigned short* name, unsigned flags, const i_dir* dir);

}  // namespace Processor
