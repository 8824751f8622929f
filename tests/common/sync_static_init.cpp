// A translation unit whose static constructor takes a mutex defined in
// another one (sync_thread_test.cpp): the mutex must work whatever order the
// two are initialised in.

#include "common/sync.h"

extern Common::StaticMutex g_syncTestStaticMutex;
int g_syncTestLockedAtLoad = 0;

namespace {

struct SyncStaticInitLocker {
  SyncStaticInitLocker() {
    Common::ScopedLock<Common::StaticMutex> outer(g_syncTestStaticMutex);
    Common::ScopedLock<Common::StaticMutex> inner(g_syncTestStaticMutex);  // recursive
    g_syncTestLockedAtLoad = 2;
  }
};

SyncStaticInitLocker g_syncStaticInitLocker;

}  // namespace
