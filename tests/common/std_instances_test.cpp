// The standard library's members compiled once for the whole tree
// (common/std_instances.h) must be the sanitised copy every call reaches:
// libstdc++.so holds uninstrumented copies of the same names, and a program
// bound to those would read freed or foreign memory through them unseen.

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>
#include <sys/wait.h>

// Only a sanitised build has a report to see: elsewhere the reads below are
// as undefined as ever and nothing is there to catch them.
#if defined(__SANITIZE_ADDRESS__)

namespace std_instances_test {

// Kept out of the compiler's sight, so that the access happens inside the
// member called, not in the caller.
std::string* volatile StdInstancesTestFreed = nullptr;
// Half the address space past the text, where adding it wraps the pointer.
volatile std::size_t StdInstancesTestPastEveryEnd = std::size_t{1} << 63;

// A member that only reads the object: the read is the member's own code,
// so only an instrumented copy reports it.
TEST(StdInstances, AddressSanitizerSeesAFreedStringReadByItsMember) {
  EXPECT_DEATH(
      {
        StdInstancesTestFreed = new std::string("a string on the heap, longer than its inline buffer");
        delete StdInstancesTestFreed;
        std::string* freed = StdInstancesTestFreed;
        [[maybe_unused]] const std::size_t size = freed->size();
      },
      "heap-use-after-free[^#]*#0 [^#]* in std::__cxx11::basic_string<char[^#]*::size\\(\\) const");
}

// The index's pointer arithmetic is the member's own, so only a copy
// compiled with the undefined-behaviour checks stops at its overflow: with
// the runtime's message, or, where the checks trap, on the trap, which
// AddressSanitizer reports in the member when ASAN_OPTIONS has handle_sigill
// (scripts/test) and which otherwise ends the process silently.
bool StopsAtTheCheck(int status) {
  return (WIFEXITED(status) && WEXITSTATUS(status) != 0) || (WIFSIGNALED(status) && WTERMSIG(status) == SIGILL);
}

TEST(StdInstances, UndefinedBehaviorSanitizerChecksInsideTheIndexOperator) {
  EXPECT_EXIT(
      {
        std::string text(64, 'x');
        [[maybe_unused]] char* past = &text[StdInstancesTestPastEveryEnd];
        std::_Exit(0);
      },
      StopsAtTheCheck,
      "basic_string\\.h:[0-9]+:[0-9]+: runtime error: pointer index expression|"
      "ILL[^#]*#0 [^#]* in std::__cxx11::basic_string<char[^#]*::operator\\[\\]|^$");
}

// The regular expression engine is compiled once for the test programs
// (testing/test_std_instances.h); its search reads the text inside the
// engine's own code, so only a sanitised copy reports a freed text.
char* volatile StdInstancesTestFreedText = nullptr;

TEST(StdInstances, AddressSanitizerSeesTheRegexEngineReadAFreedText) {
  EXPECT_DEATH(
      {
        const std::regex pattern("b+c");
        StdInstancesTestFreedText = new char[64];
        std::memset(StdInstancesTestFreedText, 'a', 64);
        delete[] StdInstancesTestFreedText;
        const char* text = StdInstancesTestFreedText;
        [[maybe_unused]] const bool found = std::regex_search(text, text + 64, pattern);
      },
      "heap-use-after-free.*in std::__detail::");
}

}  // namespace std_instances_test

#endif
