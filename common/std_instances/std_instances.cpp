// The one copy of the instantiations common/std_instances.h declares.

#include "common/std_instances.h"

#if defined(__GLIBCXX__)

#define KESTROM_STD_STRING(C) template class std::basic_string<C>;
#define KESTROM_STD_VECTOR(T)                         \
  template struct std::_Vector_base<T, std::allocator<T>>; \
  template class std::vector<T>;                      \
  KESTROM_STD_VECTOR_APPEND(, T)
#define KESTROM_STD_SET(K)                  \
  template class KESTROM_STD_SET_TREE(K); \
  template class std::set<K>;
#define KESTROM_STD_MAP(K, V)                  \
  template class KESTROM_STD_MAP_TREE(K, V); \
  template class std::map<K, V>;

KESTROM_STD_STRINGS(KESTROM_STD_STRING)
KESTROM_STD_VECTORS(KESTROM_STD_VECTOR)
KESTROM_STD_SETS(KESTROM_STD_SET)
KESTROM_STD_MAPS(KESTROM_STD_MAP)
KESTROM_STD_MEMBERS()

#endif
