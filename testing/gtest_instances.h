#pragma once

// GoogleTest's comparison helpers (EXPECT_EQ, EXPECT_NE, EXPECT_LT and their
// kin) for the type pairs the tests compare most, compiled once
// (testing/gtest_instances/gtest_instances.cpp, linked into every test
// program) instead of in every test object: each helper brings its failure
// message and the printers of both types, over a kilobyte of sanitised code
// a copy. The tests' precompiled header reads this right after GoogleTest
// (cmake/tests.cmake). Only built-in and standard types are named: their
// printing cannot differ between test files (no PrintTo or operator<< of a
// test's own is found for them), so one copy serves every file.

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace Testing::GtestInstances {

// The helpers take each side by const reference; spelled through this, a
// character array's reference is a type argument like any other.
template <typename T>
using Cref = const T&;

}  // namespace Testing::GtestInstances

#define KESTROM_GTEST_PAIRS(X)                                    \
  X(int, int)                                                     \
  X(unsigned int, unsigned int)                                   \
  X(unsigned long, unsigned long)                                 \
  X(unsigned long long, unsigned long long)                       \
  X(long long, long long)                                         \
  X(unsigned long, unsigned int)                                  \
  X(unsigned long long, unsigned int)                             \
  X(unsigned int, unsigned long)                                  \
  X(unsigned int, unsigned long long)                             \
  X(unsigned long, unsigned long long)                            \
  X(unsigned long long, unsigned long)                            \
  X(long long, int)                                               \
  X(long, int)                                                    \
  X(unsigned char, int)                                           \
  X(unsigned short, int)                                          \
  X(unsigned char, unsigned char)                                 \
  X(char, char)                                                   \
  X(bool, bool)                                                   \
  X(std::string, std::string)                                     \
  X(std::string, const char*)                                     \
  X(std::vector<unsigned char>, std::vector<unsigned char>)       \
  X(std::vector<unsigned int>, std::vector<unsigned int>)         \
  X(std::vector<unsigned long long>, std::vector<unsigned long long>) \
  X(std::vector<std::string>, std::vector<std::string>)         \
  X(std::vector<int>, std::vector<int>)                           \
  X(std::basic_string<unsigned short>, std::basic_string<unsigned short>) \
  X(std::set<std::string>, std::set<std::string>)                 \
  X(unsigned short, unsigned short)                               \
  X(unsigned short, unsigned int)                                 \
  X(unsigned short, char)                                         \
  X(unsigned char, unsigned int)                                  \
  X(char, int)

// A string against a literal: the literal's length is part of the type.
#define KESTROM_GTEST_LITERAL_LENGTHS(X)                                               \
  X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) \
  X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32) \
  X(33) X(34) X(35) X(36) X(37) X(38) X(39) X(40)

#define KESTROM_GTEST_HELPERS(KEYWORD, T1, T2)                                                     \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperEQ<T1, T2>(               \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>); \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperEQFailure<T1, T2>(        \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>); \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperOpFailure<T1, T2>(        \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>, \
      const char*);                                                                                \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperNE<T1, T2>(               \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>); \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperLT<T1, T2>(               \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>); \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperLE<T1, T2>(               \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>); \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperGT<T1, T2>(               \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>); \
  KEYWORD template ::testing::AssertionResult testing::internal::CmpHelperGE<T1, T2>(               \
      const char*, const char*, Testing::GtestInstances::Cref<T1>, Testing::GtestInstances::Cref<T2>);

#define KESTROM_GTEST_EXTERN_PAIR(T1, T2) KESTROM_GTEST_HELPERS(extern, T1, T2)
#define KESTROM_GTEST_EXTERN_LITERAL(N) KESTROM_GTEST_HELPERS(extern, std::string, char[N])
KESTROM_GTEST_PAIRS(KESTROM_GTEST_EXTERN_PAIR)
KESTROM_GTEST_LITERAL_LENGTHS(KESTROM_GTEST_EXTERN_LITERAL)
#undef KESTROM_GTEST_EXTERN_PAIR
#undef KESTROM_GTEST_EXTERN_LITERAL

// What every test object otherwise compiles again around the assertions: the
// printing of the values a failure shows, the streaming of a message's parts
// (literals by their length), SCOPED_TRACE of a number, the pointers a message and an assertion's
// result hold, and the per-suite set-up lookup and list every TEST and
// TEST_P registration calls. The same reasoning as for the helpers holds:
// built-in and standard types only.
#define KESTROM_GTEST_PRINTED(X) \
  X(std::nullptr_t)              \
  X(const char*)                 \
  X(const void*)                 \
  X(const unsigned short*)       \
  X(std::string)                 \
  X(std::basic_string<unsigned short>) \
  X(std::set<std::string>)       \
  X(bool)                        \
  X(char)                        \
  X(unsigned char)               \
  X(unsigned short)              \
  X(int)                         \
  X(unsigned int)                \
  X(long long)                   \
  X(unsigned long)               \
  X(unsigned long long)

#define KESTROM_GTEST_STREAMED(X) \
  X(std::string)                  \
  X(int)                          \
  X(unsigned int)                 \
  X(long long)                    \
  X(unsigned long)                \
  X(unsigned long long)

#define KESTROM_GTEST_TRACED(X) \
  X(int)                        \
  X(unsigned int)               \
  X(unsigned long)              \
  X(unsigned long long)

#define KESTROM_GTEST_SCOPED_TRACE(KEYWORD, T) \
  KEYWORD template testing::ScopedTrace::ScopedTrace(const char*, int, Testing::GtestInstances::Cref<T>);
#define KESTROM_GTEST_PRINT_TO_STRING(KEYWORD, T) \
  KEYWORD template std::string testing::PrintToString<T>(Testing::GtestInstances::Cref<T>);
#define KESTROM_GTEST_MESSAGE_STREAM(KEYWORD, T)                                            \
  KEYWORD template testing::Message& testing::Message::operator<< <T>(Testing::GtestInstances::Cref<T>); \
  KEYWORD template testing::AssertionResult& testing::AssertionResult::operator<< <T>(      \
      Testing::GtestInstances::Cref<T>);
#define KESTROM_GTEST_LITERAL_STREAM(KEYWORD, N) KESTROM_GTEST_MESSAGE_STREAM(KEYWORD, char[N])
#define KESTROM_GTEST_OWNED(KEYWORD, T)                                           \
  KEYWORD template struct std::default_delete<T>;                                 \
  KEYWORD template class std::__uniq_ptr_impl<T, std::default_delete<T>>;         \
  KEYWORD template struct std::__uniq_ptr_data<T, std::default_delete<T>>;        \
  KEYWORD template class std::unique_ptr<T>;

#define KESTROM_GTEST_MEMBERS(KEYWORD)                                                                   \
  KEYWORD template testing::Message& testing::Message::operator<< <const char>(const char* const&);     \
  KEYWORD template testing::Message& testing::Message::operator<< <char>(char* const&);                 \
  KEYWORD template testing::AssertionResult& testing::AssertionResult::operator<< <const char*>(        \
      const char* const&);                                                                               \
  KEYWORD template testing::AssertionResult::AssertionResult(const bool&, void*);                       \
  KEYWORD template void testing::internal::ContainerPrinter::PrintValue<std::basic_string<unsigned short>, void>( \
      const std::basic_string<unsigned short>&, std::ostream*);                                          \
  KEYWORD template struct testing::internal::SuiteApiResolver<testing::Test>;                            \
  KEYWORD template struct std::_Vector_base<testing::internal::ParameterizedTestSuiteInfoBase*,          \
                                            std::allocator<testing::internal::ParameterizedTestSuiteInfoBase*>>; \
  KEYWORD template class std::vector<testing::internal::ParameterizedTestSuiteInfoBase*>;                \
  KESTROM_GTEST_OWNED(KEYWORD, std::string)                                                              \
  KESTROM_GTEST_OWNED(KEYWORD, std::stringstream)

#define KESTROM_GTEST_EXTERN_PRINTED(T) KESTROM_GTEST_PRINT_TO_STRING(extern, T)
#define KESTROM_GTEST_EXTERN_STREAMED(T) KESTROM_GTEST_MESSAGE_STREAM(extern, T)
#define KESTROM_GTEST_EXTERN_LITERAL_STREAM(N) KESTROM_GTEST_LITERAL_STREAM(extern, N)
#define KESTROM_GTEST_EXTERN_TRACED(T) KESTROM_GTEST_SCOPED_TRACE(extern, T)
KESTROM_GTEST_PRINTED(KESTROM_GTEST_EXTERN_PRINTED)
KESTROM_GTEST_STREAMED(KESTROM_GTEST_EXTERN_STREAMED)
KESTROM_GTEST_LITERAL_LENGTHS(KESTROM_GTEST_EXTERN_LITERAL_STREAM)
KESTROM_GTEST_TRACED(KESTROM_GTEST_EXTERN_TRACED)
KESTROM_GTEST_MEMBERS(extern)
#undef KESTROM_GTEST_EXTERN_PRINTED
#undef KESTROM_GTEST_EXTERN_STREAMED
#undef KESTROM_GTEST_EXTERN_LITERAL_STREAM
#undef KESTROM_GTEST_EXTERN_TRACED
