// Name masks: the edge cases as a table, glibc's fnmatch(3) as the oracle
// over generated masks and names, and crafted masks that must end at once
// on a small stack.

#include "processor/file/file_match.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace file_match_test {

using Processor::FileMatch;
using Processor::MatchCaseFold;
using Processor::MatchLeadingDir;
using Processor::MatchNoEscape;
using Processor::MatchPeriod;
using Processor::String;

String S(const std::string& text) { return String::FromUtf8(text); }

// A directory whose only separator is the slash.
posix_dir& SlashDir() {
  static posix_dir dir("/");
  return dir;
}

struct MatchCase {
  const char* mask;
  const char* name;
  unsigned flags;
  bool withDir;
  bool expected;
};

TEST(FileMatch, EdgeCasesOfTheMaskLanguage) {
  const unsigned P = MatchPeriod, L = MatchLeadingDir, E = MatchNoEscape, C = MatchCaseFold;
  const MatchCase cases[] = {
      {"*.txt", "a.txt", 0, true, true},
      {"*.txt", "dir/a.txt", 0, true, false},
      {"*.txt", "dir/a.txt", 0, false, true},
      // Alternatives and groups.
      {"*.txt,*.doc", "x.doc", 0, false, true},
      {"*.txt|*.doc", "x.doc", 0, false, true},
      {"*.txt|*.doc", "x.pdf", 0, false, false},
      {"report(1|2).doc", "report2.doc", 0, false, true},
      {"report(1|2).doc", "report3.doc", 0, false, false},
      {"a(b,c(d|e))f", "acef", 0, false, true},
      {"a(b,c(d|e))f", "abf", 0, false, true},
      {"a(b,c(d|e))f", "acf", 0, false, false},
      {"(a*|*b)(c|d)", "xbd", 0, false, true},
      {"*.txt,", "", 0, false, true},
      {"*.txt,", "x", 0, false, false},
      // Case folding.
      {"*.TXT", "A.txt", C, false, true},
      {"*.TXT", "A.txt", 0, false, false},
      // Trailing separators are stripped from both with a directory.
      {"dir/", "dir//", 0, true, true},
      {"dir/", "dir//", 0, false, false},
      // Leading directories.
      {"dir", "dir/sub/file", L, true, true},
      {"dir", "dir/sub/file", 0, true, false},
      {"d*", "dir/sub/file", L, true, true},
      {"d*", "dir/sub/file", 0, true, false},
      {"dir/s?b", "dir/sub/file", L, true, true},
      // Leading periods.
      {"*", ".profile", P, false, false},
      {"?profile", ".profile", P, false, false},
      {"[.]profile", ".profile", P, false, false},
      {".*", ".profile", P, false, true},
      {"*", ".profile", 0, false, true},
      {"dir/*", "dir/.hidden", P, true, false},
      {"*/*", "dir/.hidden", P, true, false},
      {"*/.*", "dir/.hidden", P, true, true},
      {"dir/*", "dir/.hidden", P, false, true},
      {"a*", "a.b", P, false, true},
      // Escapes.
      {"a\\*", "a*", 0, false, true},
      {"a\\*", "ab", 0, false, false},
      {"a\\*", "a\\bc", E, false, true},
      {"a\\*", "a*", E, false, false},
      {"\\[x]", "[x]", 0, false, true},
      {"a\\", "a\\", 0, false, true},
      // Classes.
      {"[a-c]x", "bx", 0, false, true},
      {"[a-c]x", "dx", 0, false, false},
      {"[!a-c]x", "dx", 0, false, true},
      {"[!a-c]x", "bx", 0, false, false},
      {"[^a-c]x", "dx", 0, false, true},
      {"[a-]", "-", 0, false, true},
      {"[]a]", "]", 0, false, true},
      {"[ab", "[ab", 0, false, false},
      {"[ab", "a", 0, false, false},
      {"[a-", "a", 0, false, false},
      {"[\\]]", "]", 0, false, true},
      {"[a\\-c]", "b", 0, false, false},
      {"[a/]", "a", 0, true, false},
      // Non-ASCII: whole code units, and lower-casing beyond ASCII.
      {"gr\xc3\xbc*", "GR\xc3\x9c\xc3\x9f" "E", C, false, true},
      {"[\xc3\xa0-\xc3\xbf]", "\xc3\xbc", 0, false, true},
  };
  for (const MatchCase& c : cases) {
    SCOPED_TRACE(std::string(c.mask) + " against " + c.name + " flags " + std::to_string(c.flags) +
                 (c.withDir ? " with a directory" : ""));
    EXPECT_EQ(FileMatch(S(c.mask), S(c.name), c.flags, c.withDir ? &SlashDir() : nullptr), c.expected);
  }
}

TEST(FileMatch, InvalidStringsMatchNothing) {
  String bogus;
  bogus.setToBogus();
  EXPECT_FALSE(FileMatch(bogus, S(""), 0, nullptr));
  EXPECT_FALSE(FileMatch(S("*"), bogus, 0, nullptr));
  EXPECT_TRUE(FileMatch(S("*"), S(""), 0, nullptr));
}

// Where the mask language means what fnmatch means, the answers must be the
// same. Left out, as the mask language defines them otherwise: trailing
// separators (stripped here), a class holding a separator, a class never
// closed (no match here, literal there), a trailing backslash (literal
// here), and a leading directory without separators (none exist without a
// directory).
bool Comparable(const std::string& mask, const std::string& name, unsigned flags, bool withDir) {
  const bool escapes = (flags & MatchNoEscape) == 0;
  if (withDir && ((!mask.empty() && mask.back() == '/') || (!name.empty() && name.back() == '/'))) return false;
  if (!withDir && (flags & MatchLeadingDir) != 0) return false;
  for (std::size_t i = 0; i < mask.size(); ++i) {
    const char c = mask[i];
    if (c == '\\' && escapes) {
      if (i + 1 == mask.size()) return false;
      ++i;
      continue;
    }
    if (c != '[') continue;
    // Find the class's end as both read it.
    std::size_t j = i + 1;
    if (j < mask.size() && (mask[j] == '!' || mask[j] == '^')) ++j;
    if (j < mask.size() && mask[j] == ']') ++j;
    bool closed = false;
    for (; j < mask.size(); ++j) {
      if (mask[j] == '\\' && escapes) {
        ++j;
        continue;
      }
      if (withDir && mask[j] == '/') return false;
      if (mask[j] == ']') {
        closed = true;
        break;
      }
    }
    if (!closed) return false;
    i = j;
  }
  return true;
}

int FnmatchFlags(unsigned flags, bool withDir) {
  int out = withDir ? FNM_PATHNAME : 0;
  if (flags & MatchNoEscape) out |= FNM_NOESCAPE;
  if (flags & MatchPeriod) out |= FNM_PERIOD;
  if (flags & MatchLeadingDir) out |= FNM_LEADING_DIR;
  if (flags & MatchCaseFold) out |= FNM_CASEFOLD;
  return out;
}

TEST(FileMatch, AgreesWithFnmatchOverGeneratedMasksAndNames) {
  const std::string maskAlphabet = "ab./*?[]!-\\";
  const std::string nameAlphabet = "aab..//-\\*[]!";
  std::mt19937 random(20261228);
  auto pick = [&](const std::string& alphabet, std::size_t maxLength) {
    std::string out(std::uniform_int_distribution<std::size_t>(0, maxLength)(random), ' ');
    for (char& c : out) c = alphabet[std::uniform_int_distribution<std::size_t>(0, alphabet.size() - 1)(random)];
    return out;
  };
  int compared = 0, matched = 0;
  for (int round = 0; round < 15000; ++round) {
    const std::string mask = pick(maskAlphabet, 6);
    const std::string name = pick(nameAlphabet, 5);
    for (unsigned combination = 0; combination < 32; ++combination) {
      const unsigned flags = (combination & 0xF) << 1;
      const bool withDir = (combination & 0x10) != 0;
      if (!Comparable(mask, name, flags, withDir)) continue;
      const bool expected = fnmatch(mask.c_str(), name.c_str(), FnmatchFlags(flags, withDir)) == 0;
      const bool got = FileMatch(S(mask), S(name), flags, withDir ? &SlashDir() : nullptr);
      ++compared;
      matched += expected ? 1 : 0;
      ASSERT_EQ(got, expected) << "mask '" << mask << "' name '" << name << "' flags " << flags
                               << (withDir ? " with a directory" : "");
    }
  }
  // The generator must reach both answers often.
  EXPECT_GT(compared, 200000);
  EXPECT_GT(matched, 5000);
}

// Run in a child with a 256 KiB stack: a mask of stars against a long name,
// and one of deeply nested groups, each must end at once without a match.
TEST(FileMatch, CraftedMasksEndAtOnceOnASmallStack) {
  if (std::getenv("FILE_MATCH_TEST_SMALL_STACK") != nullptr) {
    std::string stars;
    for (int i = 0; i < 30; ++i) stars += "*a";
    stars += "b";
    const std::string name(4000, 'a');
    EXPECT_FALSE(FileMatch(S(stars), S(name), 0, nullptr));
    EXPECT_FALSE(FileMatch(S(stars), S(name), MatchPeriod, &SlashDir()));
    EXPECT_TRUE(FileMatch(S(stars.substr(0, stars.size() - 1)), S(name), 0, nullptr));
    const std::string nested = std::string(100000, '(') + "a" + std::string(100000, ')');
    EXPECT_FALSE(FileMatch(S(nested), S("a"), 0, nullptr));
    EXPECT_FALSE(FileMatch(S(std::string(100000, '(')), S("a"), 0, nullptr));
    // Alternatives that could each take the same characters.
    std::string twins;
    for (int i = 0; i < 40; ++i) twins += "(*a|a*)";
    EXPECT_FALSE(FileMatch(S(twins + "b"), S(std::string(400, 'a')), 0, nullptr));
    // Groups in a row nest no deeper than one.
    std::string row;
    for (int i = 0; i < 200; ++i) row += "(a|b)";
    EXPECT_TRUE(FileMatch(S(row), S(std::string(200, 'b')), 0, nullptr));
    return;
  }
  const std::string self = Testing::Capture("readlink /proc/" + std::to_string(getpid()) + "/exe");
  ASSERT_FALSE(self.empty());
  const std::string command = "ulimit -s 256 && FILE_MATCH_TEST_SMALL_STACK=1 timeout 60 " +
                              Testing::Quote(self.substr(0, self.find('\n'))) +
                              " --gtest_filter=FileMatch.CraftedMasksEndAtOnceOnASmallStack";
  EXPECT_EQ(Testing::RunShell(command), 0);
}

}  // namespace file_match_test
