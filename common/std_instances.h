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
// templates (emplace_back, the range constructors) are still compiled where
// they are called.

#include <cstdint>
#include <map>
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
#define KESTROM_STD_EXTERN_VECTOR(T)                         \
  extern template struct std::_Vector_base<T, std::allocator<T>>; \
  extern template class std::vector<T>;
#define KESTROM_STD_EXTERN_SET(K)                  \
  extern template class KESTROM_STD_SET_TREE(K); \
  extern template class std::set<K>;
#define KESTROM_STD_EXTERN_MAP(K, V)                  \
  extern template class KESTROM_STD_MAP_TREE(K, V); \
  extern template class std::map<K, V>;

KESTROM_STD_STRINGS(KESTROM_STD_EXTERN_STRING)
KESTROM_STD_VECTORS(KESTROM_STD_EXTERN_VECTOR)
KESTROM_STD_SETS(KESTROM_STD_EXTERN_SET)
KESTROM_STD_MAPS(KESTROM_STD_EXTERN_MAP)

#undef KESTROM_STD_EXTERN_STRING
#undef KESTROM_STD_EXTERN_VECTOR
#undef KESTROM_STD_EXTERN_SET
#undef KESTROM_STD_EXTERN_MAP

#endif
