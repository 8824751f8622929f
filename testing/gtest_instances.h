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
  X(std::vector<std::string>, std::vector<std::string>)

// A string against a literal: the literal's length is part of the type.
#define KESTROM_GTEST_LITERAL_LENGTHS(X)                                               \
  X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16) \
  X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24) X(25) X(26) X(27) X(28) X(29) X(30) X(31) X(32)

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
