#pragma once

// The standard library's heavier engines the test code uses, compiled once
// (testing/gtest_instances/test_std_instances.cpp, linked with the GoogleTest
// instantiations into every test program) instead of in each test object
// that uses them. The regular expression engine is the largest: a test
// object that builds one std::regex and searches with it compiled its whole
// compiler, scanner, bracket matchers and executors, about half a megabyte
// of sanitised code, once per object. The tests' precompiled header reads
// this after GoogleTest's (cmake/tests.cmake). Only the library's own
// engines for char are named, whose code no test file can change.

#include <cstdint>
#include <random>
#include <regex>
#include <string>

#if defined(__GLIBCXX__)

#define KESTROM_REGEX_TRAITS std::__cxx11::regex_traits<char>
// A std::string's iterator, as std::smatch and std::sregex_iterator use it.
#define KESTROM_REGEX_STRING_ITERATOR std::string::const_iterator

// The search and match behind regex_search and regex_match over iterator I;
// everything they run (the executors, the state sets) is reached through it.
#define KESTROM_REGEX_ALGORITHM(KEYWORD, I)                                                      \
  KEYWORD template bool std::__detail::__regex_algo_impl<                                       \
      I, std::allocator<std::__cxx11::sub_match<I>>, char, KESTROM_REGEX_TRAITS>(              \
      I, I, std::__cxx11::match_results<I>&, const std::__cxx11::basic_regex<char>&,            \
      std::regex_constants::match_flag_type, std::__detail::_RegexExecutorPolicy, bool);        \
  KEYWORD template class std::__cxx11::match_results<I>;                                        \
  KEYWORD template struct std::_Vector_base<std::__cxx11::sub_match<I>,                          \
                                            std::allocator<std::__cxx11::sub_match<I>>>;       \
  KEYWORD template class std::vector<std::__cxx11::sub_match<I>>;                               \
  KEYWORD template class std::__cxx11::regex_iterator<I>;

// std::mt19937, spelled out: an explicit instantiation cannot name a typedef.
#define KESTROM_MT19937                                                                          \
  std::mersenne_twister_engine<std::uint_fast32_t, 32, 624, 397, 31, 0x9908b0dfUL, 11,          \
                               0xffffffffUL, 7, 0x9d2c5680UL, 15, 0xefc60000UL, 18, 1812433253UL>
#define KESTROM_MT19937_64                                                                       \
  std::mersenne_twister_engine<std::uint_fast64_t, 64, 312, 156, 31, 0xb5026f5aa96619e9ULL, 29, \
                               0x5555555555555555ULL, 17, 0x71d67fffeda60000ULL, 37,            \
                               0xfff7eee000000000ULL, 43, 6364136223846793005ULL>

#define KESTROM_TEST_STD_MEMBERS(KEYWORD)                                         \
  KEYWORD template class std::__cxx11::regex_traits<char>;                       \
  KEYWORD template class std::__cxx11::basic_regex<char>;                        \
  KEYWORD template class std::__detail::_Scanner<char>;                          \
  KEYWORD template class std::__detail::_Compiler<KESTROM_REGEX_TRAITS>;         \
  KEYWORD template class std::__detail::_NFA<KESTROM_REGEX_TRAITS>;              \
  KESTROM_REGEX_ALGORITHM(KEYWORD, KESTROM_REGEX_STRING_ITERATOR)                \
  KESTROM_REGEX_ALGORITHM(KEYWORD, const char*)                                  \
  KEYWORD template class KESTROM_MT19937;                                        \
  KEYWORD template class KESTROM_MT19937_64;

KESTROM_TEST_STD_MEMBERS(extern)

#endif
