// The one copy of the instantiations testing/test_std_instances.h declares.

#include "testing/test_std_instances.h"

#if defined(__GLIBCXX__)
KESTROM_TEST_STD_MEMBERS()
#endif
