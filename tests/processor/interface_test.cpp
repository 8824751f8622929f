#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "processor/browser.h"
#include "processor/commit.h"
#include "processor/compare.h"
#include "processor/messenger.h"
#include "processor/operation.h"
#include "processor/progress.h"
#include "processor/refs.h"
#include "processor/serializer.h"
#include "processor/string.h"
#include "processor/text_iface.h"

namespace interface_test {

using Processor::AutoRef;
using Processor::Interface;
using Processor::InterfaceMetaClass;

// One object with three interfaces over virtual bases.
class Job : public Processor::InterfaceImpl<Job, Processor::Operation, Processor::TextInterface,
                                            Processor::CompareTree> {
 public:
  explicit Job(int rank) : m_rank(rank) {}

  bool Prepare(Processor::Progress*) override { return true; }
  Common::Error Execute(Processor::Progress*) override { return Common::Error(); }
  void Done() override {}
  void Cancel() override {}

  bool GetText(unsigned int kind, Processor::String& text, unsigned int) override {
    text = Processor::String(u"job");
    return kind == 1;
  }

  int Compare(Interface* other) const override {
    AutoRef<Processor::CompareTree> tree = Processor::InterfaceCast<Processor::CompareTree>(other);
    const Job* job = dynamic_cast<const Job*>(tree.get());
    if (!job) return 0;
    if (job->m_rank == m_rank) return kEqual;
    return m_rank < job->m_rank ? kBefore : 0;
  }

 private:
  int m_rank;
};

TEST(Interface, EveryIdOfTheClassAndItsBasesIsAnswered) {
  AutoRef<Job> job(new Job(2));
  AutoRef<Job> peer(new Job(2));
  AutoRef<Job> later(new Job(3));

  struct Case {
    unsigned long id;
    const char* name;
  };
  const Case cases[] = {
      {0xad093610, "Processor::Operation"},   {0xada3da10, "Processor::TextInterface"},
      {0xa4f0da10, "Processor::CompareTree"}, {0xa4f68610, "Processor::Compare"},
      {0x0, "Processor::Interface"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor::InterfaceResult r = job->_QueryInterface(c.id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r.GetMetaClass()->GetId(), c.id);
    EXPECT_STREQ(r.GetMetaClass()->GetName(), c.name);
    // The view is the object: its Interface view is the same sub-object.
    EXPECT_EQ(r.GetInterface(), static_cast<Interface*>(job.get()));
  }
  EXPECT_EQ(job->GetRefCount(), 1u);

  // Calls through the views reach the object.
  AutoRef<Processor::TextInterface> text = job.QueryInterface<Processor::TextInterface>();
  Processor::String s;
  EXPECT_TRUE(text->GetText(1, s, 0));
  EXPECT_TRUE(s == Processor::String(u"job"));
  AutoRef<Processor::Compare> cmp = job.QueryInterface<Processor::Compare>();
  EXPECT_TRUE(cmp->Equal(peer.get()));
  EXPECT_FALSE(cmp->Equal(later.get()));
  EXPECT_EQ(job.QueryInterface<Processor::CompareTree>()->Compare(later.get()), 2);
  AutoRef<Processor::Operation> op = text.QueryInterface<Processor::Operation>();
  EXPECT_TRUE(op->Prepare(nullptr));
  EXPECT_EQ(job->GetInterfaceClass(), InterfaceMetaClass<Processor::Operation>::GetInstance());

  // Unknown ids and interfaces the object lacks: empty.
  EXPECT_FALSE(job->_QueryInterface(0x12345678));
  EXPECT_FALSE(job->_QueryInterface(Processor::Commit::InterfaceId));
  EXPECT_FALSE(job.QueryInterface<Processor::BrowserItem>());
  EXPECT_FALSE(AutoRef<Job>().QueryInterface<Processor::Operation>());
  EXPECT_FALSE(Processor::InterfaceCast<Processor::Operation>(nullptr));
}

TEST(Interface, MetaClassOperationsWorkOnTheInterfacePointer) {
  AutoRef<Job> job(new Job(1));
  const Processor::MetaClass* meta = InterfaceMetaClass<Processor::TextInterface>::GetInstance();
  Processor::TextInterface* view = job.get();
  meta->Capture(view);
  EXPECT_EQ(job->GetRefCount(), 2u);
  meta->Release(view);
  EXPECT_EQ(meta->ToInterfaceUnsafe(view), static_cast<Interface*>(job.get()));
  Processor::InterfaceResult self = meta->_QuerySelfInterface(view);
  ASSERT_TRUE(self);
  EXPECT_EQ(self.Get(), static_cast<void*>(view));
  Processor::InterfaceResult op = meta->_QueryInterface(0xad093610, view);
  EXPECT_EQ(op.Get(), static_cast<void*>(static_cast<Processor::Operation*>(job.get())));
  Processor::InterfaceResult copy = op;
  EXPECT_EQ(job->GetRefCount(), 4u);
  copy.Reset();
  self.Reset();
  op.Reset();
  EXPECT_EQ(job->GetRefCount(), 1u);
}

TEST(Interface, IdConstantsAreTheFixedOnes) {
  struct Case {
    unsigned long actual;
    unsigned long expected;
  };
  const Case cases[] = {
      {Processor::Operation::InterfaceId, 0xad093610},
      {Processor::ProgressCommit::InterfaceId, 0xa0a78610},
      {Processor::ProgressHandler::InterfaceId, 0x9cc50610},
      {Processor::Commit::InterfaceId, 0xacf68610},
      {Processor::Serializer::InterfaceId, 0x9d03c610},
      {Processor::BatchDummyInterface::InterfaceId, 0xb6fb9a10},
      {Processor::TextInterface::InterfaceId, 0xada3da10},
      {Processor::ColorInterface::InterfaceId, 0xa0e68610},
      {Processor::IconInterface::InterfaceId, 0x98d0ae10},
      {Processor::Compare::InterfaceId, 0xa4f68610},
      {Processor::CompareTree::InterfaceId, 0xa4f0da10},
      {Processor::BrowserItem::InterfaceId, 0x9e7b2e10},
      {Processor::Browser::InterfaceId, 0xa3580210},
      {Processor::IfaceContainer::InterfaceId, 0xA0122E10},
      {Processor::Messenger::InterfaceId, 0xA058BE10},
      {Processor::Interface::InterfaceId, 0},
  };
  std::set<unsigned long> seen;
  for (const Case& c : cases) {
    EXPECT_EQ(c.actual, c.expected);
    seen.insert(c.actual);
  }
  // The ids without a fixed value do not collide with the fixed ones.
  EXPECT_EQ(seen.count(Processor::Progress::InterfaceId), 0u);
  EXPECT_EQ(seen.count(Processor::Batch::InterfaceId), 0u);
  EXPECT_NE(Processor::Progress::InterfaceId, Processor::Batch::InterfaceId);
}

struct Probe : public virtual Interface {
  PROCESSOR_INTERFACE("ProcessorTest::Probe", 0x51a70077);
};

TEST(Interface, MetaClassFromThirtyTwoThreadsIsOneInstance) {
  std::vector<const Processor::MetaClass*> got(32, nullptr);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 32; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      got[t] = InterfaceMetaClass<Probe>::GetInstance();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  for (const Processor::MetaClass* m : got) EXPECT_EQ(m, got[0]);
  EXPECT_EQ(got[0]->GetId(), 0x51a70077u);
  EXPECT_STREQ(got[0]->GetName(), "ProcessorTest::Probe");
}

}  // namespace

namespace interface_test {

// Answers the id of Operation with its plain Interface view: a faulty
// implementation whose answer names another metaclass.
class Sloppy : public Processor::InterfaceImpl<Sloppy, Processor::TextInterface> {
 public:
  bool GetText(unsigned int, Processor::String&, unsigned int) override { return false; }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    if (id == Processor::Operation::InterfaceId)
      return Processor::QueryInterfaces<>(this, Processor::Interface::InterfaceId);
    return InterfaceImpl::_QueryInterface(id);
  }
};

TEST(Interface, AnswerOfAnotherMetaclassIsConvertedOrDroppedWithoutLeaking) {
  AutoRef<Sloppy> sloppy(new Sloppy());
  AutoRef<Processor::Operation> op = sloppy.QueryInterface<Processor::Operation>();
  EXPECT_FALSE(op);
  EXPECT_EQ(sloppy->GetRefCount(), 1u);
  AutoRef<Processor::TextInterface> text(sloppy->_QueryInterface(Processor::TextInterface::InterfaceId));
  EXPECT_TRUE(text);
  EXPECT_EQ(sloppy->GetRefCount(), 2u);
}

}  // namespace
