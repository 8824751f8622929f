#pragma once

// Instantiations of the standard library that nearly every object of the
// tree uses, compiled once (common/std_instances/std_instances.cpp, linked
// into every library and program) instead of in each object that calls them.
// At -O0 with both sanitizers each object otherwise compiles its own copy of
// every member it calls: std::string alone was megabytes of the test
// objects' code. libstdc++ 12 drops its own declaration for std::string
// under C++20, because its shared library lacks the C++20 members
// (starts_with, ends_with); the copy compiled here has them, and since it is
// linked into each program ahead of libstdc++.so, every call reaches this
// sanitised copy. The precompiled headers read this first
// (cmake/tests.cmake), so it stands before any use. A type belongs here when
// many objects use many of its members; the class's base (the vector's
// storage, the map's tree) holds much of its code and is named too. Member
// templates are not covered by a class's declaration; those nearly every
// object calls (the string's constructors from a literal, std::to_string's
// digits, the string to number conversions, operator+) are named one by one
// in KESTROM_STD_MEMBERS. The rest (emplace_back, the range constructors)
// are still compiled where they are called.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#if defined(__GLIBCXX__)

// Each list entry X(T) stands for one class; the .cpp expands the same lists
// into the definitions.
#define KESTROM_STD_STRINGS(X) \
  X(char)                      \
  X(unsigned short)            \
  X(char16_t)

#define KESTROM_STD_VECTORS(X)                          \
  X(unsigned char)                                      \
  X(char)                                               \
  X(int)                                                \
  X(unsigned int)                                       \
  X(unsigned long)                                      \
  X(unsigned long long)                                 \
  X(std::string)                                        \
  X(std::basic_string<unsigned short>)                  \
  X(std::vector<unsigned char>)                         \
  X(KESTROM_STD_PAIR(unsigned int, unsigned int))       \
  X(KESTROM_STD_PAIR(unsigned long long, unsigned long long)) \
  X(KESTROM_STD_PAIR(std::string, std::string))

// The sets' element and the maps' key and value.
#define KESTROM_STD_SETS(X) \
  X(int)                    \
  X(unsigned int)           \
  X(unsigned long long)     \
  X(std::string)

#define KESTROM_STD_MAPS(X)   \
  X(std::string, std::string) \
  X(std::string, unsigned int) \
  X(std::string, int)

// A pair as one macro argument.
#define KESTROM_STD_PAIR(A, B) std::pair<A, B>

#define KESTROM_STD_STRING_CLASS(C) std::basic_string<C>
#define KESTROM_STD_SET_TREE(K) std::_Rb_tree<K, K, std::_Identity<K>, std::less<K>, std::allocator<K>>
#define KESTROM_STD_MAP_TREE(K, V)                                                          \
  std::_Rb_tree<K, std::pair<const K, V>, std::_Select1st<std::pair<const K, V>>, std::less<K>, \
                std::allocator<std::pair<const K, V>>>

#define KESTROM_STD_EXTERN_STRING(C) extern template class std::basic_string<C>;
// push_back and emplace_back of a whole element are member templates that
// the class's declaration leaves out. The element comes last, as
// __VA_ARGS__, so that a pair's comma stays inside it.
#define KESTROM_STD_VECTOR_APPEND(KEYWORD, ...)                                                   \
  KEYWORD template void std::vector<__VA_ARGS__>::_M_realloc_insert<const __VA_ARGS__&>(          \
      std::vector<__VA_ARGS__>::iterator, const __VA_ARGS__&);                                    \
  KEYWORD template void std::vector<__VA_ARGS__>::_M_realloc_insert<__VA_ARGS__>(                 \
      std::vector<__VA_ARGS__>::iterator, __VA_ARGS__&&);                                         \
  KEYWORD template __VA_ARGS__& std::vector<__VA_ARGS__>::emplace_back<__VA_ARGS__>(__VA_ARGS__&&);
#define KESTROM_STD_EXTERN_VECTOR(T)                         \
  extern template struct std::_Vector_base<T, std::allocator<T>>; \
  extern template class std::vector<T>;                      \
  KESTROM_STD_VECTOR_APPEND(extern, T)
#define KESTROM_STD_EXTERN_SET(K)                  \
  extern template class KESTROM_STD_SET_TREE(K); \
  extern template class std::set<K>;
#define KESTROM_STD_EXTERN_MAP(K, V)                  \
  extern template class KESTROM_STD_MAP_TREE(K, V); \
  extern template class std::map<K, V>;

// Member and function templates, one declaration each; KEYWORD is `extern`
// here and empty in the .cpp. The literal constructors are templates in C++20
// (their allocator is constrained), so the class's declaration leaves them
// and the copy loop they call in every object. The shared pointers' count is
// named for its plain members; its release under atomic locking is an inline
// specialisation of the library's and stays where it is used.
#define KESTROM_STD_STRING_MEMBERS(KEYWORD, C)                                                        \
  KEYWORD template void std::basic_string<C>::_M_construct<const C*>(const C*, const C*,              \
                                                                     std::forward_iterator_tag);      \
  KEYWORD template void std::basic_string<C>::_M_construct<C*>(C*, C*, std::forward_iterator_tag);    \
  KEYWORD template std::basic_string<C>::basic_string(const C*, const std::allocator<C>&);            \
  KEYWORD template std::basic_string<C>::basic_string(std::size_t, C, const std::allocator<C>&);

#define KESTROM_STD_TO_CHARS(KEYWORD, T)                                                     \
  KEYWORD template void std::__detail::__to_chars_10_impl<T>(char*, unsigned, T) noexcept; \
  KEYWORD template unsigned std::__detail::__to_chars_len<T>(T, int) noexcept;

// The conversion's own result type T and the one std::stoi and its kin
// return, R.
#define KESTROM_STD_STOA(KEYWORD, T, R)                                                    \
  KEYWORD template R __gnu_cxx::__stoa<T, R, char, int>(T (*)(const char*, char**, int), \
                                                        const char*, const char*, std::size_t*, int);

// A byte vector made from, put into or appended with a range of bytes.
#define KESTROM_STD_BYTE_RANGE(KEYWORD, I)                                                                  \
  KEYWORD template std::vector<unsigned char>::vector(I, I, const std::allocator<unsigned char>&);          \
  KEYWORD template void std::vector<unsigned char>::_M_range_initialize<I>(I, I, std::forward_iterator_tag); \
  KEYWORD template void std::vector<unsigned char>::_M_range_insert<I>(std::vector<unsigned char>::iterator, \
                                                                       I, I, std::forward_iterator_tag);   \
  KEYWORD template std::vector<unsigned char>::iterator std::vector<unsigned char>::insert<I>(              \
      std::vector<unsigned char>::const_iterator, I, I);                                                     \
  KEYWORD template void std::vector<unsigned char>::_M_assign_aux<I>(I, I, std::forward_iterator_tag);

#define KESTROM_STD_MEMBERS(KEYWORD)                                                           \
  KESTROM_STD_BYTE_RANGE(KEYWORD, const unsigned char*)                                        \
  KESTROM_STD_BYTE_RANGE(KEYWORD, unsigned char*)                                              \
  KESTROM_STD_BYTE_RANGE(KEYWORD, std::vector<unsigned char>::const_iterator)                  \
  KESTROM_STD_BYTE_RANGE(KEYWORD, std::vector<unsigned char>::iterator)                        \
  KEYWORD template void std::vector<unsigned char>::_M_realloc_insert<char>(                   \
      std::vector<unsigned char>::iterator, char&&);                                           \
  KEYWORD template unsigned char& std::vector<unsigned char>::emplace_back<char>(char&&);      \
  KEYWORD template void std::basic_string<char>::_M_construct<std::string::const_iterator>(   \
      std::string::const_iterator, std::string::const_iterator, std::forward_iterator_tag);   \
  KEYWORD template std::basic_string<char>::basic_string(std::string::const_iterator,         \
                                                         std::string::const_iterator,         \
                                                         const std::allocator<char>&);        \
  KESTROM_STD_STRING_MEMBERS(KEYWORD, char)                                                    \
  KESTROM_STD_STRING_MEMBERS(KEYWORD, unsigned short)                                          \
  KESTROM_STD_STRING_MEMBERS(KEYWORD, char16_t)                                                \
  KEYWORD template std::string std::operator+(const char*, const std::string&);                \
  KEYWORD template std::string std::operator+(const std::string&, const char*);                \
  KEYWORD template std::string std::operator+(const std::string&, const std::string&);         \
  KEYWORD template std::string std::operator+(std::string&&, const char*);                     \
  KEYWORD template std::string std::operator+(std::string&&, const std::string&);              \
  KEYWORD template std::string std::operator+(const std::string&, std::string&&);              \
  KEYWORD template std::string std::operator+(std::string&&, std::string&&);                   \
  KEYWORD template std::string std::operator+(std::string&&, char);                            \
  KEYWORD template std::string std::operator+(const std::string&, char);                       \
  KESTROM_STD_TO_CHARS(KEYWORD, unsigned int)                                                  \
  KESTROM_STD_TO_CHARS(KEYWORD, unsigned long)                                                 \
  KESTROM_STD_TO_CHARS(KEYWORD, unsigned long long)                                            \
  KESTROM_STD_STOA(KEYWORD, long, long)                                                        \
  KESTROM_STD_STOA(KEYWORD, unsigned long, unsigned long)                                      \
  KESTROM_STD_STOA(KEYWORD, long long, long long)                                              \
  KESTROM_STD_STOA(KEYWORD, unsigned long long, unsigned long long)                            \
  KESTROM_STD_STOA(KEYWORD, long, int)                                                         \
  KEYWORD template class std::_Sp_counted_base<__gnu_cxx::_S_atomic>;                          \
  KEYWORD template class std::__shared_count<__gnu_cxx::_S_atomic>;                            \
  KEYWORD template class std::__weak_count<__gnu_cxx::_S_atomic>;

KESTROM_STD_STRINGS(KESTROM_STD_EXTERN_STRING)
KESTROM_STD_VECTORS(KESTROM_STD_EXTERN_VECTOR)
KESTROM_STD_SETS(KESTROM_STD_EXTERN_SET)
KESTROM_STD_MAPS(KESTROM_STD_EXTERN_MAP)
KESTROM_STD_MEMBERS(extern)

#undef KESTROM_STD_EXTERN_STRING
#undef KESTROM_STD_EXTERN_VECTOR
#undef KESTROM_STD_EXTERN_SET
#undef KESTROM_STD_EXTERN_MAP

#endif
