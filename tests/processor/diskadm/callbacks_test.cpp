// The callback controller and the delegator: which handler the engine's
// events reach, what the engine's pointers hold before, while and after
// handlers are attached, the answers without a handler, the serializer
// road (a real listener on a thread of its own), a handler that detaches
// itself from inside an event, and a delegator whose inner handler the
// collector clears while another thread fires events.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "da_api/da_property.h"
#include "processor/diskadm/callbacks.h"
#include "processor/diskadm/user_operation.h"
#include "processor/listener.h"

namespace callbacks_test {

using DaProcessor::CallbackController;
using DaProcessor::CallbackDelegator;
using DaProcessor::CallbackHandler;
using Processor::AutoRef;

// What the engine's pointers hold before any handler comes: functions of
// the test, one per pointer, so that a restore is told apart from "empty".
fdisk_error_callback_reply OwnFdiskError(unsigned int, Fdisk::DiskOp, unsigned long long, unsigned int,
                                         Common::Error) {
  return fdisk_reply_defer;
}
fdisk_error_callback_reply OwnLockError(unsigned int, unsigned int, const unsigned short*, Common::Error) {
  return fdisk_reply_defer;
}
void OwnLockProgress(unsigned int, unsigned int, unsigned int, unsigned int) {}
void OwnRefresh() {}
fdisk_error_callback_reply OwnDiskLockError(unsigned int, const unsigned short*, Common::Error) {
  return fdisk_reply_defer;
}
const unsigned short* OwnLockOwner(bool&) { return nullptr; }
void OwnSnapshot(unsigned int, const Fdisk::SnapshotVolume*, bool) {}
void OwnCheck(unsigned int, bool, unsigned int, unsigned int) {}
void OwnCommit(da_property) {}
void OwnError(unsigned int, unsigned int, da_property, const Common::Error&, bool) {}
void OwnResizer(unsigned int, unsigned int, unsigned long long, unsigned long long) {}
bool OwnUserCommit(unsigned int, unsigned long long, unsigned long long&) { return true; }
void OwnUserDelete(unsigned int) {}
void OwnUserProgress(unsigned int, unsigned long long&, unsigned long long&, unsigned long long&,
                     unsigned long long&) {}

// The fourteen pointers as the getters read them.
std::vector<void*> Pointers() {
  return {reinterpret_cast<void*>(GetFdiskErrorCallBack()),      reinterpret_cast<void*>(GetLockErrorCallBack()),
          reinterpret_cast<void*>(GetLockProgressCallBack()),    reinterpret_cast<void*>(GetRefreshNotifyCallBack()),
          reinterpret_cast<void*>(GetDiskLockErrorCallBack()),   reinterpret_cast<void*>(GetGetLockOwnerCallBack()),
          reinterpret_cast<void*>(GetSnapshotCallBack()),        reinterpret_cast<void*>(DaGetCheckCallBack()),
          reinterpret_cast<void*>(DaGetCommitCallBack()),        reinterpret_cast<void*>(DaGetErrorCallBack()),
          reinterpret_cast<void*>(DaGetResizerCallBack()),       reinterpret_cast<void*>(DaGetUserCommitCallBack()),
          reinterpret_cast<void*>(DaGetUserDeleteCallBack()),    reinterpret_cast<void*>(DaGetUserProgressCallBack())};
}

void InstallOwn() {
  SetFdiskErrorCallBack(&OwnFdiskError);
  SetLockErrorCallBack(&OwnLockError);
  SetLockProgressCallBack(&OwnLockProgress);
  SetRefreshNotifyCallBack(&OwnRefresh);
  SetDiskLockErrorCallBack(&OwnDiskLockError);
  SetGetLockOwnerCallBack(&OwnLockOwner);
  SetSnapshotCallBack(&OwnSnapshot);
  DaSetCheckCallBack(&OwnCheck);
  DaSetCommitCallBack(&OwnCommit);
  DaSetErrorCallBack(&OwnError);
  DaSetResizerCallBack(&OwnResizer);
  DaSetUserCommitCallBack(&OwnUserCommit);
  DaSetUserDeleteCallBack(&OwnUserDelete);
  DaSetUserProgressCallBack(&OwnUserProgress);
}

void ClearAll() {
  SetFdiskErrorCallBack(nullptr);
  SetLockErrorCallBack(nullptr);
  SetLockProgressCallBack(nullptr);
  SetRefreshNotifyCallBack(nullptr);
  SetDiskLockErrorCallBack(nullptr);
  SetGetLockOwnerCallBack(nullptr);
  SetSnapshotCallBack(nullptr);
  DaSetCheckCallBack(nullptr);
  DaSetCommitCallBack(nullptr);
  DaSetErrorCallBack(nullptr);
  DaSetResizerCallBack(nullptr);
  DaSetUserCommitCallBack(nullptr);
  DaSetUserDeleteCallBack(nullptr);
  DaSetUserProgressCallBack(nullptr);
}

const unsigned short kOwner[] = {'t', 'o', 'o', 'l', 0};

// A handler that records each event with the thread it ran on and gives
// fixed answers.
class Recorder : public CallbackDelegator {
 public:
  struct Event {
    std::string name;
    std::thread::id thread;
  };

  fdisk_error_callback_reply OnFdiskErrorCallBack(unsigned int, Fdisk::DiskOp, unsigned long long sector,
                                                  unsigned int, Common::Error) override {
    Note("disk error");
    lastSector = sector;
    return fdisk_reply_retry;
  }
  fdisk_error_callback_reply OnFdiskLockErrorCallBack(unsigned int, unsigned int, const unsigned short*,
                                                      Common::Error) override {
    Note("lock error");
    return fdisk_reply_ignore;
  }
  void OnFdiskLockProgressCallBack(unsigned int, unsigned int, unsigned int, unsigned int) override {
    Note("lock progress");
  }
  void OnFdiskRefreshCallBack() override { Note("refresh"); }
  fdisk_error_callback_reply OnFdiskDiskLockErrorCallBack(unsigned int, const unsigned short*,
                                                          Common::Error) override {
    Note("disk lock error");
    return fdisk_reply_ignore_all;
  }
  const unsigned short* OnFdiskGetLockOwnerCallBack(bool* mustFree) override {
    Note("lock owner");
    *mustFree = false;
    return kOwner;
  }
  void OnFdiskSnapshotCallBack(unsigned int, const Fdisk::SnapshotVolume*, bool) override { Note("snapshot"); }
  void OnDaCheck(unsigned int, bool, unsigned int, unsigned int) override { Note("check"); }
  void OnDaCommit(da_property) override {
    Note("commit");
    if (onCommit) onCommit(this);
  }
  void OnDaError(unsigned int, unsigned int, da_property, Common::Error, bool) override { Note("error"); }
  void OnDaResizerProgress(unsigned int, unsigned int, unsigned long long, unsigned long long) override {
    Note("resizer");
  }
  bool OnDaUserPropertyCommit(unsigned int, unsigned long long, unsigned long long*) override {
    Note("user commit");
    return true;
  }
  void OnDaUserPropertyDelete(unsigned int) override { Note("user delete"); }
  void OnDaUserPropertyProgress(unsigned int, unsigned long long*, unsigned long long*, unsigned long long*,
                                unsigned long long* value) override {
    Note("user progress");
    *value = 99;
  }

  std::vector<Event> Events() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_events;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const Event& e : Events()) names.push_back(e.name);
    return names;
  }

  void (*onCommit)(Recorder*) = nullptr;
  unsigned long long lastSector = 0;

 private:
  void Note(const char* name) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.push_back({name, std::this_thread::get_id()});
  }
  mutable std::mutex m_mutex;
  std::vector<Event> m_events;
};

// A recorder that answers the serializer interface with a listener run on
// a thread of its own.
class SerializedRecorder : public Recorder {
 public:
  SerializedRecorder() : m_listener(new Processor::Listener()), m_thread([this] { m_listener->Run(); }) {}
  ~SerializedRecorder() override { Stop(); }
  void Stop() {
    if (!m_thread.joinable()) return;
    m_listener->Terminate();
    m_thread.join();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    if (id == Processor::Serializer::InterfaceId)
      return Processor::QueryInterfaces<Processor::Serializer>(m_listener.get(), id);
    return Recorder::_QueryInterface(id);
  }
  std::thread::id ListenerThread() const { return m_thread.get_id(); }

 private:
  AutoRef<Processor::Listener> m_listener;
  std::thread m_thread;
};

// Every event once, through the engine's pointers as they stand.
void FireAll() {
  GetFdiskErrorCallBack()(1, Fdisk::DiskOpRead, 5, 1, Common::Error());
  GetLockErrorCallBack()(1, 0, nullptr, Common::Error());
  GetLockProgressCallBack()(1, 1, 2, 0);
  GetRefreshNotifyCallBack()();
  GetDiskLockErrorCallBack()(1, nullptr, Common::Error());
  bool mustFree = true;
  GetGetLockOwnerCallBack()(mustFree);
  GetSnapshotCallBack()(1, nullptr, true);
  DaGetCheckCallBack()(1, false, 1, 2);
  DaGetCommitCallBack()(prop_delete);
  DaGetErrorCallBack()(0, 1, prop_delete, Common::Error(), false);
  DaGetResizerCallBack()(1, 2, 3, 4);
  unsigned long long id = 1;
  DaGetUserCommitCallBack()(1, 0, id);
  DaGetUserDeleteCallBack()(7);
  unsigned long long a = 0, b = 0, c = 1, d = 0;
  DaGetUserProgressCallBack()(1, a, b, c, d);
}

const std::vector<std::string> kAllEvents = {"disk error", "lock error", "lock progress", "refresh",
                                             "disk lock error", "lock owner", "snapshot", "check",
                                             "commit", "error", "resizer", "user commit",
                                             "user delete", "user progress"};

class Controller : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallOwn();
    m_before = Pointers();
    m_controller = DaProcessor::GetCallbackController(true);
    ASSERT_TRUE(m_controller);
    ASSERT_TRUE(m_controller->IsEmpty());
  }
  void TearDown() override {
    EXPECT_TRUE(m_controller->IsEmpty());
    ClearAll();
  }
  std::vector<void*> m_before;
  AutoRef<CallbackController> m_controller;
};

TEST_F(Controller, EventsReachTheTopHandlerAndThePointersComeBackWhenTheLastGoes) {
  AutoRef<Recorder> a(new Recorder());
  AutoRef<Recorder> b(new Recorder());
  m_controller->Attach(a.get());
  const std::vector<void*> installed = Pointers();
  for (std::size_t n = 0; n < installed.size(); ++n) EXPECT_NE(installed[n], m_before[n]) << n;
  m_controller->Attach(b.get());
  EXPECT_EQ(Pointers(), installed);
  EXPECT_EQ(m_controller->Top().get(), static_cast<CallbackHandler*>(b.get()));
  DaGetCommitCallBack()(prop_delete);
  EXPECT_EQ(b->Names(), std::vector<std::string>{"commit"});
  EXPECT_TRUE(a->Names().empty());

  m_controller->Detach(b.get());
  DaGetCommitCallBack()(prop_delete);
  EXPECT_EQ(a->Names(), std::vector<std::string>{"commit"});
  EXPECT_EQ(b->Names().size(), 1u);
  EXPECT_TRUE(m_controller->IsAttached(a.get()));
  EXPECT_FALSE(m_controller->IsAttached(b.get()));

  m_controller->Detach(a.get());
  EXPECT_EQ(Pointers(), m_before);
  // A handler that is not attached, on an empty list: the saved pointers go
  // in again, which changes nothing.
  m_controller->Detach(b.get());
  EXPECT_EQ(Pointers(), m_before);
}

TEST_F(Controller, AHandlerAttachedTwiceIsListedOnceAndMovesToTheTop) {
  AutoRef<Recorder> a(new Recorder());
  AutoRef<Recorder> b(new Recorder());
  const unsigned long refs = m_controller->GetRefCount();
  m_controller->Attach(a.get());
  m_controller->Attach(b.get());
  m_controller->Attach(a.get());
  // Each listed handler holds one reference to the controller.
  EXPECT_EQ(m_controller->GetRefCount(), refs + 2);
  EXPECT_EQ(m_controller->Top().get(), static_cast<CallbackHandler*>(a.get()));
  m_controller->Detach(a.get());
  EXPECT_EQ(m_controller->Top().get(), static_cast<CallbackHandler*>(b.get()));
  m_controller->Detach(b.get());
  EXPECT_TRUE(m_controller->IsEmpty());
  EXPECT_EQ(Pointers(), m_before);

  m_controller->Attach(a.get());
  m_controller->Attach(a.get());
  m_controller->Detach(a.get());
  EXPECT_TRUE(m_controller->IsEmpty());
  EXPECT_EQ(Pointers(), m_before);
  EXPECT_EQ(a->GetRefCount(), 1u);
  EXPECT_EQ(m_controller->GetRefCount(), refs);
}

// A handler detached by another thread between the engine's read of a
// pointer and its call: the controller's functions answer on their own.
TEST_F(Controller, WithoutAHandlerTheFunctionsAnswerFailNoAndNothing) {
  EXPECT_EQ(CallbackController::FdiskErrorCallBack(1, Fdisk::DiskOpRead, 1, 1, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(CallbackController::FdiskLockErrorCallBack(1, 0, nullptr, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(CallbackController::FdiskDiskLockErrorCallBack(1, nullptr, Common::Error()), fdisk_reply_abort);
  bool mustFree = true;
  EXPECT_EQ(CallbackController::FdiskGetLockOwnerCallBack(mustFree), nullptr);
  EXPECT_FALSE(mustFree);
  unsigned long long id = 3;
  EXPECT_FALSE(CallbackController::DaCallUserCommitCallBack(1, 0, id));
  EXPECT_EQ(id, 3u);
  unsigned long long a = 1, b = 2, c = 3, d = 4;
  CallbackController::DaCallUserProgressCallBack(1, a, b, c, d);
  EXPECT_EQ((std::vector<unsigned long long>{a, b, c, d}), (std::vector<unsigned long long>{1, 2, 3, 4}));
  CallbackController::FdiskLockProgressCallBack(1, 1, 2, 0);
  CallbackController::FdiskRefreshCallBack();
  CallbackController::FdiskSnapshotCallBack(1, nullptr, true);
  CallbackController::DaCallCheckCallBack(1, false, 1, 2);
  CallbackController::DaCallCommitCallBack(prop_delete);
  CallbackController::DaCallErrorCallBack(0, 1, prop_delete, Common::Error(), false);
  CallbackController::DaCallResizerCallBack(1, 2, 3, 4);
  CallbackController::DaCallUserDeleteCallBack(1);
  EXPECT_EQ(Pointers(), m_before);
}

TEST_F(Controller, AHandlerWithASerializerGetsAllButTheUserCommitAndDeleteOnItsThread) {
  AutoRef<SerializedRecorder> handler(new SerializedRecorder());
  m_controller->Attach(handler.get());
  // The answers given on the listener's thread reach the engine.
  EXPECT_EQ(GetFdiskErrorCallBack()(1, Fdisk::DiskOpRead, 0x1'2345'6789ull, 1, Common::Error()),
            fdisk_reply_retry);
  EXPECT_EQ(handler->lastSector, 0x1'2345'6789ull);
  EXPECT_EQ(GetDiskLockErrorCallBack()(1, nullptr, Common::Error()), fdisk_reply_ignore_all);
  bool mustFree = true;
  EXPECT_EQ(GetGetLockOwnerCallBack()(mustFree), kOwner);
  unsigned long long a = 0, b = 0, c = 1, value = 0;
  DaGetUserProgressCallBack()(1, a, b, c, value);
  EXPECT_EQ(value, 99u);
  const std::size_t asked = handler->Events().size();
  EXPECT_EQ(asked, 4u);

  FireAll();
  m_controller->Detach(handler.get());
  const std::vector<Recorder::Event> events = handler->Events();
  ASSERT_EQ(events.size(), asked + kAllEvents.size());
  for (std::size_t n = 0; n < kAllEvents.size(); ++n) {
    const Recorder::Event& e = events[asked + n];
    EXPECT_EQ(e.name, kAllEvents[n]);
    const bool direct = e.name == "user commit" || e.name == "user delete";
    EXPECT_EQ(e.thread, direct ? std::this_thread::get_id() : handler->ListenerThread()) << e.name;
  }
  handler->Stop();
}

TEST_F(Controller, AHandlerWithoutASerializerGetsEveryEventDirectlyOnce) {
  AutoRef<Recorder> handler(new Recorder());
  m_controller->Attach(handler.get());
  FireAll();
  m_controller->Detach(handler.get());
  EXPECT_EQ(handler->Names(), kAllEvents);
  for (const Recorder::Event& e : handler->Events()) EXPECT_EQ(e.thread, std::this_thread::get_id());
}

TEST_F(Controller, AHandlerThatDetachesItselfInsideItsEventReturnsAndLeavesThePointersRestored) {
  AutoRef<Recorder> handler(new Recorder());
  handler->onCommit = [](Recorder* self) { self->Detach(); };
  handler->Attach();
  EXPECT_TRUE(handler->IsAttached());
  // The event holds the last reference besides the test's.
  Recorder* raw = handler.get();
  DaGetCommitCallBack()(prop_delete);
  EXPECT_FALSE(raw->IsAttached());
  EXPECT_EQ(Pointers(), m_before);
  EXPECT_EQ(handler->Names(), std::vector<std::string>{"commit"});
}

// A delegator as the operation holds it: the inner handler answers until the
// collector clears the member reference.
class ClearableDelegator : public CallbackDelegator {
 public:
  explicit ClearableDelegator(DaProcessor::Callback* inner) : CallbackDelegator(inner) {}
  void CollectorReset() { m_handler._ResetMember(); }
};

TEST(Delegator, AnInnerHandlerClearedByTheCollectorMidStreamGivesEitherItsAnswerOrTheDefault) {
  AutoRef<Recorder> inner(new Recorder());
  AutoRef<ClearableDelegator> delegator(new ClearableDelegator(inner.get()));
  std::atomic<bool> started{false};
  std::atomic<unsigned int> answered{0}, defaulted{0}, other{0};
  std::thread firing([&] {
    for (int n = 0; n < 100000; ++n) {
      const fdisk_error_callback_reply reply =
          delegator->OnFdiskErrorCallBack(1, Fdisk::DiskOpRead, n, 1, Common::Error());
      if (reply == fdisk_reply_retry)
        ++answered;
      else if (reply == fdisk_reply_abort)
        ++defaulted;
      else
        ++other;
      if (n == 1000) started = true;
    }
  });
  while (!started) std::this_thread::yield();
  delegator->CollectorReset();
  firing.join();
  EXPECT_EQ(other.load(), 0u);
  EXPECT_GE(answered.load(), 1000u);
  EXPECT_EQ(answered + defaulted, 100000u);
  EXPECT_FALSE(delegator->GetCallbackHandler());
  EXPECT_EQ(delegator->OnFdiskErrorCallBack(1, Fdisk::DiskOpRead, 1, 1, Common::Error()), fdisk_reply_abort);
}

// A user operation of the caller's, as the defaults find it in the registry.
class Counting : public DaProcessor::UserOperation {
 public:
  explicit Counting(bool* gone) : m_gone(gone) {}
  ~Counting() override { *m_gone = true; }
  unsigned int GetProgressValue() override { return 77; }
  int GetOperationName(Processor::String& name) override {
    name = Processor::String(u"counting");
    return name.length();
  }
  bool Commit() override { return true; }

 private:
  bool* m_gone;
};

TEST(Delegator, WithoutAnInnerHandlerTheDefaultsAnswer) {
  AutoRef<CallbackDelegator> delegator(new CallbackDelegator(nullptr));
  EXPECT_EQ(delegator->OnFdiskErrorCallBack(1, Fdisk::DiskOpRead, 1, 1, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(delegator->OnFdiskLockErrorCallBack(1, 0, nullptr, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(delegator->OnFdiskDiskLockErrorCallBack(1, nullptr, Common::Error()), fdisk_reply_abort);
  EXPECT_TRUE(delegator->OnReboot());
  EXPECT_FALSE(delegator->GetFdiskLockCanReboot());
  bool mustFree = true;
  EXPECT_EQ(delegator->OnFdiskGetLockOwnerCallBack(&mustFree), LoadStringResource("product_name"));
  EXPECT_TRUE(mustFree);

  bool gone = false;
  auto* op = new Counting(&gone);
  unsigned long long id = 0xFFFF'FFFF'0000'0000ull | op->GetNumber();
  EXPECT_TRUE(delegator->OnDaUserPropertyCommit(1, 0, &id));
  unsigned long long a = 0, b = 0, value = 0;
  delegator->OnDaUserPropertyProgress(1, &a, &b, &id, &value);
  EXPECT_EQ(value, 77u);
  unsigned long long unknown = op->GetNumber() + 1000;
  EXPECT_FALSE(delegator->OnDaUserPropertyCommit(1, 0, &unknown));
  delegator->OnDaUserPropertyDelete(op->GetDaId());
  EXPECT_TRUE(gone);
}

TEST(Delegator, AnInnerHandlerGetsTheEventsAndItsAnswersComeBack) {
  AutoRef<Recorder> inner(new Recorder());
  AutoRef<CallbackDelegator> delegator(new CallbackDelegator(inner.get()));
  EXPECT_EQ(delegator->GetCallbackHandler().get(), static_cast<CallbackHandler*>(inner.get()));
  EXPECT_EQ(delegator->OnFdiskErrorCallBack(1, Fdisk::DiskOpRead, 1, 1, Common::Error()), fdisk_reply_retry);
  bool mustFree = true;
  EXPECT_EQ(delegator->OnFdiskGetLockOwnerCallBack(&mustFree), kOwner);
  delegator->SetCallbackHandler(nullptr);
  EXPECT_EQ(delegator->OnFdiskErrorCallBack(1, Fdisk::DiskOpRead, 1, 1, Common::Error()), fdisk_reply_abort);
  EXPECT_EQ(inner->Names(), (std::vector<std::string>{"disk error", "lock owner"}));
}

}  // namespace callbacks_test
