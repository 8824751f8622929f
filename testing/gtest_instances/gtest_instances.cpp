// The one copy of the comparison helpers testing/gtest_instances.h declares.

#include "testing/gtest_instances.h"

#define KESTROM_GTEST_PAIR(T1, T2) KESTROM_GTEST_HELPERS(, T1, T2)
#define KESTROM_GTEST_LITERAL(N) KESTROM_GTEST_HELPERS(, std::string, char[N])
KESTROM_GTEST_PAIRS(KESTROM_GTEST_PAIR)
KESTROM_GTEST_LITERAL_LENGTHS(KESTROM_GTEST_LITERAL)
