#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "common/text.h"
#include "processor/error.h"
#include "processor/gc.h"
#include "processor/singleton.h"
#include "test_objects.h"

namespace singleton_test {

using Processor::AutoRef;

std::atomic<int> g_poolConstructed{0};
std::atomic<int> g_poolAlive{0};

// Dies with its last reference.
class Pool : public Processor::Singleton<Pool, false>,
             public Processor::InterfaceImpl<Pool, ProcessorTest::IShape> {
 public:
  int Sides() const override { return m_sides; }

 private:
  friend class Processor::Singleton<Pool, false>;
  Pool() {
    ++g_poolAlive;
    ++g_poolConstructed;
    // Give other threads room to race with the construction.
    std::this_thread::yield();
  }
  ~Pool() override {
    m_sides = -1;
    --g_poolAlive;
  }
  int m_sides = 3;
};

std::atomic<int> g_registryAlive{0};

// Kept for shutdown: lives until GC::Detach.
class Registry : public Processor::Singleton<Registry, true>,
                 public Processor::InterfaceImpl<Registry, ProcessorTest::IShape> {
 public:
  int Sides() const override { return 1; }

 private:
  friend class Processor::Singleton<Registry, true>;
  Registry() { ++g_registryAlive; }
  ~Registry() override { --g_registryAlive; }
};

TEST(Singleton, ThirtyTwoThreadsBuildOneInstance) {
  g_poolConstructed = 0;
  std::vector<AutoRef<Pool>> got(32);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      got[t] = Pool::GetInstance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(g_poolConstructed.load(), 1);
  for (const AutoRef<Pool>& p : got) EXPECT_EQ(p.get(), got[0].get());
  EXPECT_EQ(got[0]->GetRefCount(), 32u);
}

TEST(Singleton, LastReleaseDeletesAndTheNextCallBuildsANewOne) {
  g_poolConstructed = 0;
  {
    AutoRef<Pool> a = Pool::GetInstance();
    AutoRef<Pool> b = Pool::GetInstance();
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(g_poolAlive.load(), 1);
  }
  EXPECT_EQ(g_poolAlive.load(), 0);
  EXPECT_FALSE(Pool::GetExistingInstance());
  AutoRef<Pool> c = Pool::GetInstance();
  EXPECT_EQ(g_poolConstructed.load(), 2);
  EXPECT_EQ(c->Sides(), 3);
}

TEST(Singleton, DyingInstanceIsNeverResurrected) {
  std::atomic<bool> secondInstance{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&secondInstance] {
      for (int i = 0; i < 3000; ++i) {
        AutoRef<Pool> p = Pool::GetInstance();
        // A freed or half-destroyed instance would answer -1 (or ASan fires).
        if (p->Sides() != 3) std::abort();
        // While one is held, it stays the instance: nobody builds another.
        if (Pool::GetExistingInstance().get() != p.get()) secondInstance = true;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(secondInstance.load());
  EXPECT_EQ(g_poolAlive.load(), 0);
}

TEST(Singleton, ShutdownInstanceLivesUntilDetach) {
  {
    AutoRef<Registry> r = Registry::GetInstance();
    EXPECT_EQ(r->Sides(), 1);
  }
  EXPECT_EQ(g_registryAlive.load(), 1);  // the shutdown list keeps it
  EXPECT_EQ(Registry::GetInstance().get(), Registry::GetExistingInstance().get());
  Processor::GC::Detach();
  EXPECT_EQ(g_registryAlive.load(), 0);
  AutoRef<Registry> again = Registry::GetInstance();
  EXPECT_EQ(g_registryAlive.load(), 1);
  again.Reset();
  Processor::GC::Detach();
  EXPECT_EQ(g_registryAlive.load(), 0);
}

TEST(Errors, NullReferenceIsCatchableAsCommonError) {
  try {
    Processor::RaiseNullReferenceException();
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 0x10001u);
    EXPECT_EQ(Common::GetModuleCode(e.GetCode()), 1u);
    EXPECT_EQ(e.GetText(), Common::ToWString(u"Attempt to use null reference."));
    return;
  }
  FAIL() << "no exception";
}

TEST(Errors, NullReferenceHasItsOwnType) {
  EXPECT_THROW(Processor::RaiseNullReferenceException(), Processor::Error);
  EXPECT_THROW(Processor::SafeRef<ProcessorTest::IShape>(nullptr), Processor::Error);
}

TEST(Errors, OperationResultsCarryTheirCodes) {
  const Common::Error cause(COMMON_LOCATION, 0x40001);
  struct Case {
    Common::Error result;
    unsigned int code;
  };
  const unsigned short message[] = {'m', 0};
  const Case cases[] = {
      {Processor::MakeFailedResult(COMMON_LOCATION, message), 0x10424},
      {Processor::MakeFailedResult(COMMON_LOCATION, cause), 0x10424},
      {Processor::MakeCanceledResult(), 0x10425},
      {Processor::MakeRebootRequiredResult(), 0x10426},
      {Processor::MakeFinalizeRebootRequiredResult(), 0x10427},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.result.GetCode(), c.code);
    EXPECT_TRUE(c.result.Failed());
    EXPECT_FALSE(c.result.GetText().empty());
  }
  EXPECT_EQ(cases[0].result.GetText(), Common::ToWString(u"m"));
  EXPECT_TRUE(cases[0].result.GetSuberror().IsSuccess());
  EXPECT_EQ(cases[1].result.GetSuberror().GetCode(), 0x40001u);
  EXPECT_TRUE(cases[1].result.Contains(0x40001));
  // A success cause adds nothing.
  EXPECT_TRUE(Processor::MakeFailedResult(COMMON_LOCATION, Common::Error()).GetSuberror().IsSuccess());
}

}  // namespace
