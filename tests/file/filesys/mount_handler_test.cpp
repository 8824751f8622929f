// Mount handlers: the partition-id map, Release and its race with a second
// mount, the out-of-memory scope, and what a driver's destruction undoes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "common/text_table.h"
#include "common/trace.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/filesys/mount_handler.h"
#include "testing/classic_vol_handler.h"
#include "testing/fdisk_disks.h"
#include "testing/filesys_toy_driver.h"

namespace mount_handler_test {

std::atomic<int> g_live{0};

class CountedHandler : public FileSystemMountHandler {
 public:
  CountedHandler() { ++g_live; }
  ~CountedHandler() override { --g_live; }
  void Flush() override { ++flushes; }
  rio_dir* GetRootDir() override { return nullptr; }
  rio_dir* OpenDir(const unsigned short*) override { return nullptr; }
  std::atomic<int> flushes{0};
};

// What a mount by partition id does with the map: share the registered
// handler, or make and register one.
FileSystemMountHandler* MountById(unsigned int id) {
  Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
  FileSystemMountHandler* handler = FileSystemMountHandler::CaptureRegistered(id);
  if (handler != nullptr) return handler;
  handler = new CountedHandler;
  EXPECT_TRUE(FileSystemMountHandler::Register(handler, id));
  return handler;
}

bool Registered(unsigned int id) {
  Common::ScopedLock<Common::StaticMutex> lock(FileSystemMountHandler::GlobalMountLock());
  return FileSystemMountHandler::DriverMap().Find(id) != nullptr;
}

TEST(MountHandlerTest, AnUnregisteredHandlerIsDeletedWithoutTheMountLock) {
  auto* handler = new CountedHandler;
  handler->AddRef();
  const int live = g_live;
  // Another thread holds the mount lock for the whole release.
  std::promise<void> locked, done;
  std::thread holder([&] {
    FileSystemMountHandler::GlobalMountLock().Lock();
    locked.set_value();
    done.get_future().wait();
    FileSystemMountHandler::GlobalMountLock().Unlock();
  });
  locked.get_future().wait();
  auto released = std::async(std::launch::async, [&] { handler->Release(); });
  const bool finished = released.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  done.set_value();
  holder.join();
  EXPECT_TRUE(finished);
  EXPECT_EQ(g_live, live - 1);
}

TEST(MountHandlerTest, ARegisteredHandlerIsSharedAndItsLastReleaseRemovesIt) {
  FileSystemMountHandler* first = MountById(501);
  FileSystemMountHandler* second = MountById(501);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->PartitionId(), 501u);
  CountedHandler intruder;
  EXPECT_FALSE(FileSystemMountHandler::Register(&intruder, 501));
  EXPECT_EQ(intruder.RefCount(), 0u);
  const int live = g_live;
  first->Release();
  EXPECT_TRUE(Registered(501));
  second->Release();
  EXPECT_FALSE(Registered(501));
  EXPECT_EQ(g_live, live - 1);
}

TEST(MountHandlerTest, AMountBetweenTheLastDecrementAndTheLockKeepsTheHandler) {
  FileSystemMountHandler* handler = MountById(502);
  FileSystemMountHandler::GlobalMountLock().Lock();
  std::thread releasing([&] { handler->Release(); });
  // The releasing thread has decremented and now waits for the lock.
  while (handler->RefCount() != 0) std::this_thread::yield();
  FileSystemMountHandler* again = MountById(502);
  FileSystemMountHandler::GlobalMountLock().Unlock();
  releasing.join();
  EXPECT_EQ(again, handler);
  EXPECT_TRUE(Registered(502));
  EXPECT_EQ(handler->RefCount(), 1u);
  again->Release();
  EXPECT_FALSE(Registered(502));
}

TEST(MountHandlerTest, MountsAndReleasesOnManyThreadsNeverLoseOrDoubleFreeAHandler) {
  const int live = g_live;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 2000; ++i) MountById(503 + i % 2)->Release();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(Registered(503));
  EXPECT_FALSE(Registered(504));
  EXPECT_EQ(g_live, live);
}

TEST(MountHandlerTest, TheMapFlushesEveryRegisteredHandler) {
  auto* a = static_cast<CountedHandler*>(MountById(601));
  auto* b = static_cast<CountedHandler*>(MountById(602));
  FileSystemMountHandler::DriverMap().Flush();
  EXPECT_EQ(a->flushes, 1);
  EXPECT_EQ(b->flushes, 1);
  a->Release();
  b->Release();
}

TEST(MountHandlerTest, AllocationFailuresThrowTheFileErrorOnlyInsideAScopeOfTheirThread) {
  auto outcome = [] {
    // What operator new does when it finds no memory.
    std::new_handler handler = std::get_new_handler();
    try {
      if (handler == nullptr) throw std::bad_alloc();
      handler();
    } catch (const Common::Error& error) {
      return error.GetCode();
    } catch (const std::bad_alloc&) {
      return 1u;
    }
    return 0u;
  };
  {
    FileSystemMountHandler::NewHandler outer;
    {
      FileSystemMountHandler::NewHandler inner;
      EXPECT_EQ(FileSystemMountHandler::NewHandler::Depth(), 2u);
      EXPECT_EQ(outcome(), File::kOutOfMemory);
    }
    EXPECT_EQ(outcome(), File::kOutOfMemory);
    // A thread outside any scope keeps the ordinary failure, whatever this
    // one does meanwhile.
    std::promise<unsigned int> other;
    std::thread([&] { other.set_value(outcome()); }).join();
    EXPECT_EQ(other.get_future().get(), 1u);
  }
  EXPECT_EQ(FileSystemMountHandler::NewHandler::Depth(), 0u);
  EXPECT_EQ(outcome(), 1u);
}

// --- what a driver's destruction undoes ---

struct SeenEvent {
  unsigned int code = 0;
  const unsigned short* text = nullptr;
  unsigned long long partition = 0;
  unsigned int cause = 0;
};
std::vector<SeenEvent> g_events;

void RecordEvent(Common::EventLevel, unsigned int, unsigned int code, const unsigned short* text,
                 const Common::EventField* fields, int count) {
  SeenEvent seen;
  seen.code = code;
  seen.text = text;
  for (int i = 0; i < count; ++i) {
    if (std::string(fields[i].name) == "partition_id") seen.partition = fields[i].value.value.ulongLongValue;
    if (std::string(fields[i].name) == "error")
      seen.cause = Common::Error::Deserialize(fields[i].value.value.error,
                                              static_cast<unsigned>(fields[i].value.size))
                       .GetCode();
  }
  g_events.push_back(seen);
}

// A volume handle that notes what the driver's destruction does to it, in
// records that outlive it.
struct VolumeNotes {
  std::vector<std::string> log;
  std::vector<std::pair<unsigned long long, unsigned long long>> notified;
  int destroyed = 0;
};

class NotingVolume : public Testing::ScriptedVolHandler {
 public:
  explicit NotingVolume(VolumeNotes* notes) : ScriptedVolHandler(0, 1, &notes->log), m_notes(notes) {
    SetDiskParamsBase(512, 999, Fdisk::Locus());
  }
  ~NotingVolume() override { ++m_notes->destroyed; }
  void NotifyFsChanges(unsigned long long begin, unsigned long long size) override {
    m_notes->notified.push_back({begin, size});
  }

 private:
  VolumeNotes* m_notes;
};

TEST(MountHandlerTest, DestructionAppliesTheMountFlags) {
  using Range = std::pair<unsigned long long, unsigned long long>;
  struct Case {
    const char* what;
    unsigned int flags;
    bool write;
    bool notified;
    bool unlocked;
    bool deleted;
  };
  const unsigned int kNotify = FileSystemMountHandler::kMountNotifyChanges;
  const unsigned int kUnlock = FileSystemMountHandler::kMountUnlockVolume;
  const unsigned int kOwns = FileSystemMountHandler::kMountOwnsDisk;
  const Case cases[] = {
      {"nothing to undo", 0, true, false, false, false},
      {"changes told only when written", kNotify, false, false, false, false},
      {"changes told", kNotify, true, true, false, false},
      {"volume unlocked", kUnlock, false, false, true, false},
      {"owned disk deleted after the other steps", kOwns | kUnlock | kNotify, true, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VolumeNotes notes;
    auto* volume = new NotingVolume(&notes);
    auto* driver = new Testing::BareDriver(volume, 8, 100, 9300);
    driver->SetMountFlags(c.flags);
    driver->AddRef();
    if (c.write) {
      std::vector<unsigned char> bytes(512, 1);
      driver->WriteNoCache(bytes.data(), 3, 1);
      EXPECT_TRUE(driver->Written());
    }
    driver->Release();
    const std::vector<Range> expected = c.notified ? std::vector<Range>{Range{8, 100}} : std::vector<Range>();
    EXPECT_EQ(notes.notified, expected);
    EXPECT_EQ(std::count(notes.log.begin(), notes.log.end(), "VolUnlock"), c.unlocked ? 1 : 0);
    EXPECT_EQ(notes.destroyed, c.deleted ? 1 : 0);
    if (!c.deleted) delete volume;
  }
}

TEST(MountHandlerTest, AVolumeThatStaysLockedIsLoggedWithItsPartitionId) {
  g_events.clear();
  ASSERT_TRUE(Common::AddEventFunc(&RecordEvent));
  VolumeNotes notes;
  NotingVolume volume(&notes);
  volume.ScriptFailure("VolUnlock", 0x100777);
  auto* driver = new Testing::BareDriver(&volume, 0, 100, 9301);
  driver->SetMountFlags(FileSystemMountHandler::kMountUnlockVolume);
  ASSERT_TRUE(FileSystemMountHandler::Register(driver, 4242));
  driver->Release();
  EXPECT_FALSE(Registered(4242));
  Common::RemoveEventFunc(&RecordEvent);
  EXPECT_EQ(volume.Count("VolUnlock"), 1u);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].text, TEXT_FILESYS_VOLUME_UNLOCK_FAILED);
  EXPECT_EQ(g_events[0].partition, 4242u);
  EXPECT_EQ(g_events[0].cause, 0x100777u);
}

// A change that cannot be written at destruction is named in the trace with
// its partition, never dropped in silence.
TEST(MountHandlerTest, ABufferThatCannotBeWrittenAtDestructionIsLoggedWithItsPartitionId) {
  g_events.clear();
  ASSERT_TRUE(Common::AddEventFunc(&RecordEvent));
  VolumeNotes notes;
  NotingVolume volume(&notes);
  auto* driver = new Testing::BareDriver(&volume, 0, 100, 9302);
  ASSERT_TRUE(FileSystemMountHandler::Register(driver, 4343));
  {
    FileSystemDriver::Buffer b = driver->GetBuffer(5, 1, false);
    b.MarkDirty();
  }
  volume.ScriptFailure("OpInt", 0x100778);
  volume.ScriptFailure("OpInt", 0x100778);
  driver->Release();
  Common::RemoveEventFunc(&RecordEvent);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].text, TEXT_FILESYS_BUFFER_LOST);
  EXPECT_EQ(g_events[0].partition, 4343u);
  EXPECT_EQ(g_events[0].cause, 0x100778u);
}

}  // namespace
