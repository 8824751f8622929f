#include "linex/dsk_supp/notifications.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/device_names.h"
#include "testing/hotplug_source_standin.h"
#include "tests/linex/dsk_supp/fixture_machine.h"
#include "tests/linex/dsk_supp/loop_devices.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <mutex>
#include <thread>
#include <vector>

namespace notifications_test {

using DskSuppTest::FixtureMachine;

snap_message Message(std::uint32_t type, std::uint32_t major = 0, std::uint32_t minor = 0, std::uint64_t start = 0,
                     std::uint64_t count = 0) {
  snap_message m;
  m.type = type;
  m.major = major;
  m.minor = minor;
  m.start = start;
  m.count = count;
  return m;
}

// What one plain callback was given, and on which threads.
class Recorder {
 public:
  static void Callback(const snap_message* record, void* self) { static_cast<Recorder*>(self)->Add(*record); }
  void Add(const snap_message& record) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    m_threads.push_back(std::this_thread::get_id());
    m_changed.notify_all();
  }
  std::vector<snap_message> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }
  std::vector<std::thread::id> Threads() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_threads;
  }
  // The records of these types once one matching `done` came (or after 10 s).
  template <class Done>
  std::vector<snap_message> WaitUntil(Done done, int seconds = 10) {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_changed.wait_for(lock, std::chrono::seconds(seconds), [&] {
      for (const auto& r : m_records)
        if (done(r)) return true;
      return false;
    });
    return m_records;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.clear();
    m_threads.clear();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<snap_message> m_records;
  std::vector<std::thread::id> m_threads;
};

// Records as "type major:minor start" texts, for readable comparisons.
std::vector<std::string> Texts(const std::vector<snap_message>& records) {
  std::vector<std::string> texts;
  for (const auto& r : records) {
    char text[80];
    std::snprintf(text, sizeof text, "%x %u:%u %llu", static_cast<unsigned>(r.type), static_cast<unsigned>(r.major),
                  static_cast<unsigned>(r.minor), static_cast<unsigned long long>(r.start));
    texts.push_back(text);
  }
  return texts;
}

unsigned int ThreadCount() {
  unsigned int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return 0;
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

class Dispatcher : public ::testing::Test {
 protected:
  void SetUp() override { dsk_notify::GetInstance().ResetForTesting(); }
  void TearDown() override { dsk_notify::GetInstance().ResetForTesting(); }
  void Send(const snap_message& m) { LinuxEx::SendQuilletAPINotification(m); }
};

// --- the holding queue -----------------------------------------------------------

TEST_F(Dispatcher, AHoldMergesWhatArrivesAndDeliversItInItsOrderAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<snap_message> sent;  // between the hold's begin and end
    std::vector<std::string> delivered;
  };
  std::vector<snap_message> tenChanges;
  for (unsigned int i = 0; i < 10; ++i) tenChanges.push_back(Message(3, 8, 0, i));
  const Case cases[] = {
      {"ten changes of one disk: once, the last", tenChanges, {"3 8:0 9"}},
      {"range changes in arrival order, after all volumes and all disks, before disk and volume changes",
       {Message(5, 8, 1), Message(3, 8, 16), Message(4, 8, 0, 100, 8), Message(1), Message(4, 8, 0, 50, 8),
        Message(2), Message(3, 8, 0)},
       {"2 0:0 0", "1 0:0 0", "4 8:0 100", "4 8:0 50", "3 8:0 0", "3 8:16 0", "5 8:1 0"}},
      {"the last of each all-records, volume changes by device number",
       {Message(1, 0, 0, 1), Message(1, 0, 0, 2), Message(5, 259, 0), Message(5, 8, 2), Message(5, 8, 1),
        Message(5, 8, 2, 7)},
       {"1 0:0 2", "5 8:1 0", "5 8:2 7", "5 259:0 0"}},
      {"types without a place in the queue are dropped", {Message(0x82), Message(0x105, 8, 1), Message(7)}, {}},
  };
  Recorder recorder;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &recorder));
  for (const Case& c : cases) {
    recorder.Clear();
    LinuxEx::SuspendCallbacks();
    for (const auto& m : c.sent) Send(m);
    EXPECT_TRUE(recorder.Records().empty()) << c.name;
    LinuxEx::ResumeCallbacks();
    EXPECT_EQ(Texts(recorder.Records()), c.delivered) << c.name;
  }
  // The queue was emptied: a second hold delivers only its own.
  recorder.Clear();
  LinuxEx::SuspendCallbacks();
  LinuxEx::ResumeCallbacks();
  EXPECT_TRUE(recorder.Records().empty());
}

TEST_F(Dispatcher, NestedHoldsDeliverNothingUntilTheLastEnds) {
  Recorder recorder;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &recorder));
  Send(Message(0x80));
  Send(Message(0x80));
  Send(Message(2));
  Send(Message(0x81));
  Send(Message(5, 8, 1));
  EXPECT_TRUE(recorder.Records().empty());
  Send(Message(0x81));
  EXPECT_EQ(Texts(recorder.Records()), (std::vector<std::string>{"2 0:0 0", "5 8:1 0"}));
  // An end without a begin opens nothing: the next record goes straight on.
  recorder.Clear();
  Send(Message(0x81));
  Send(Message(1));
  EXPECT_EQ(Texts(recorder.Records()), (std::vector<std::string>{"1 0:0 0"}));
}

TEST_F(Dispatcher, WithoutAHoldARecordReachesEveryCallbackOnTheSendersThread) {
  Recorder first, second;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &first));
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &second));
  std::thread sender([&] { Send(Message(1)); });
  const std::thread::id id = sender.get_id();
  sender.join();
  for (Recorder* r : {&first, &second}) {
    EXPECT_EQ(Texts(r->Records()), (std::vector<std::string>{"1 0:0 0"}));
    EXPECT_EQ(r->Threads(), (std::vector<std::thread::id>{id}));
  }
  // Marker records are never delivered, other types pass unchanged.
  first.Clear();
  Send(Message(0x80));
  Send(Message(0x81));
  Send(Message(0x82));
  Send(Message(0x1234, 1, 2));
  EXPECT_EQ(Texts(first.Records()), (std::vector<std::string>{"82 0:0 0", "1234 1:2 0"}));
}

// --- deliveries that change the list ---------------------------------------------

struct Calls {
  std::vector<std::string> log;
  LinuxEx::QuilletCallback self = nullptr;
};
Calls g_calls;

void CallA(const snap_message*, void*) { g_calls.log.push_back("A"); }
void CallC(const snap_message*, void*) { g_calls.log.push_back("C"); }
void CallLate(const snap_message*, void*) { g_calls.log.push_back("late"); }
void CallLeaving(const snap_message*, void*) {
  g_calls.log.push_back("B");
  LinuxEx::UnregisterQuilletCallBack(&CallLeaving);
}
void CallAdding(const snap_message* m, void*) {
  g_calls.log.push_back("adder");
  LinuxEx::UnregisterQuilletCallBack(&CallAdding);
  LinuxEx::RegisterQuilletCallBack(&CallLate, nullptr);
  // A record sent from inside a delivery is delivered at once, in full.
  if (m->type == 1) LinuxEx::SendQuilletAPINotification(Message(2));
}

TEST_F(Dispatcher, CallbacksThatRemoveOrAddThemselvesDuringADelivery) {
  g_calls = {};
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&CallA, nullptr));
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&CallLeaving, nullptr));
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&CallC, nullptr));
  Send(Message(1));
  EXPECT_EQ(g_calls.log, (std::vector<std::string>{"A", "B", "C"}));
  g_calls.log.clear();
  Send(Message(1));
  EXPECT_EQ(g_calls.log, (std::vector<std::string>{"A", "C"}));

  // An entry appended during a delivery is called by it; the record sent
  // meanwhile reaches everyone once.
  g_calls.log.clear();
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&CallAdding, nullptr));
  Send(Message(1));
  EXPECT_EQ(g_calls.log, (std::vector<std::string>{"A", "C", "adder", "A", "C", "late", "late"}));
}

std::atomic<unsigned int> g_counted{0};
void CallCounting(const snap_message*, void*) { ++g_counted; }

TEST_F(Dispatcher, RecordsSentFromSeveralThreadsReachEachCallbackOnce) {
  Recorder steady;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &steady));
  std::atomic<bool> stop{false};
  // Another callback comes and goes all the time.
  std::thread churn([&] {
    while (!stop) {
      LinuxEx::RegisterQuilletCallBack(&CallCounting, nullptr);
      std::this_thread::yield();
      LinuxEx::UnregisterQuilletCallBack(&CallCounting);
    }
  });
  constexpr unsigned int kThreads = 4, kEach = 500;
  std::vector<std::thread> senders;
  for (unsigned int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (unsigned int i = 0; i < kEach; ++i) {
        if (i % 50 == 0) LinuxEx::SuspendCallbacks();
        LinuxEx::SendQuilletAPINotification(Message(4, 8, 0, t * kEach + i));
        if (i % 50 == 49) LinuxEx::ResumeCallbacks();
      }
    });
  for (auto& s : senders) s.join();
  stop = true;
  churn.join();
  std::vector<bool> seen(kThreads * kEach, false);
  for (const auto& r : steady.Records()) {
    ASSERT_LT(r.start, seen.size());
    EXPECT_FALSE(seen[r.start]) << "record " << r.start << " twice";
    seen[r.start] = true;
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), static_cast<long>(seen.size()));
}

// --- the reader's life -------------------------------------------------------------

void KernelNothing(const snap_message*, void*) {}

TEST_F(Dispatcher, AfterFinalizeNoRegistrationIsAcceptedAndNoThreadStarts) {
  const unsigned int threads = ThreadCount();
  dsk_notify::GetInstance().Finalize();
  EXPECT_EQ(dsk_notify::GetInstance().State(), dsk_notify::kFinalized);
  EXPECT_FALSE(LinuxEx::RegisterKernQuilletCallBack(&KernelNothing, nullptr));
  EXPECT_FALSE(LinuxEx::RegisterQuilletCallBack(&CallA, nullptr));
  EXPECT_FALSE(LinuxEx::NotificationReaderRunning());
  EXPECT_EQ(ThreadCount(), threads);
}

TEST_F(Dispatcher, WithoutAControlNodeTheReaderRunsAndDeliversNothing) {
  dsk_supp::ResetDeviceMapsForTesting();
  ASSERT_EQ(dsk_supp::GetGlobQltFD(), -1);
  Testing::HotplugSourceStandin hotplug(false);
  Recorder recorder;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &recorder));
  ASSERT_TRUE(LinuxEx::RegisterKernQuilletCallBack(&dsk_supp::LinexHandleQuilletNotify, nullptr));
  EXPECT_TRUE(LinuxEx::NotificationReaderRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_TRUE(LinuxEx::NotificationReaderRunning());
  EXPECT_EQ(dsk_notify::GetInstance().State(), dsk_notify::kRunning);
  EXPECT_TRUE(recorder.Records().empty());
  // The stop ends the reader; the hot-plug listener's thread stays.
  const unsigned int threads = ThreadCount();
  LinuxEx::UnregisterKernQuilletCallBack(&dsk_supp::LinexHandleQuilletNotify);
  EXPECT_FALSE(LinuxEx::NotificationReaderRunning());
  EXPECT_EQ(dsk_notify::GetInstance().State(), dsk_notify::kStopped);
  EXPECT_EQ(ThreadCount(), threads - 1);
}

TEST_F(Dispatcher, ARereadHoldsTheMessagesAndWaitsForItsDisksVolumes) {
  DskSuppTest::LoopDevice loop(1 << 20, 512);
  ASSERT_EQ(loop.Failure(), "");
  Testing::HotplugSourceStandin hotplug(false);
  ASSERT_TRUE(LinuxEx::RegisterKernQuilletCallBack(&KernelNothing, nullptr));
  ASSERT_TRUE(LinuxEx::NotificationReaderRunning());
  Recorder recorder;
  ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &recorder));
  DskSuppTest::CannedRequests requests;
  std::size_t seenDuringReread = 99;
  // The kernel's report comes while the table is re-read.
  requests.handlers[dsk_supp::kBlkRrPart] = [&](void*) {
    LinuxEx::SendQuilletAPINotification(Message(5, loop.major, 3));
    LinuxEx::SendQuilletAPINotification(Message(2, loop.major, 1));
    seenDuringReread = recorder.Records().size();
    return 0;
  };
  UnixVolID disk(loop.major, loop.minor);
  disk.dev_path = loop.node;
  disk.sector_size = 512;
  disk.media_level = 0;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_TRUE(disk.PartTableReRead().IsSuccess());
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  EXPECT_EQ(seenDuringReread, 0u);
  EXPECT_EQ(Texts(recorder.Records()), (std::vector<std::string>{Texts({Message(2, loop.major, 1)})[0],
                                                                 Texts({Message(5, loop.major, 3)})[0]}));
  // A second after the re-read, and no ten-second wait: the report came
  // (the second and the wait would take eleven; a loaded machine may
  // stretch the second, never make up the ten).
  EXPECT_GE(seconds, 1.0);
  EXPECT_LT(seconds, 10.0);
  LinuxEx::UnregisterKernQuilletCallBack(&KernelNothing);
}

// --- the device maps' kernel-event handler ---------------------------------------

// One disk sdz with two partitions, each a loop device of its own, and the
// maps started over it outside the virtual partition mode: the start
// registers the handler and the reader runs, over the FIFO that stands in
// for the module's node. The hot-plug listener reads the test's socket.
class KernelEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"losetup", "sfdisk", "blockdev"}), "");
    auto& sdz = machine.AddDisk("sdz", 16, "start=2048, size=8192, type=83\nstart=10240, type=83\n");
    ASSERT_EQ(sdz.partitions.size(), 2u);
    disk = sdz.loop.get();
    first = sdz.partitions[0].loop.get();
    second = sdz.partitions[1].loop.get();
    // sdz2 is not listed yet: it arrives in the tests.
    Publish(false);
    {
      std::ofstream out(machine.root + "/proc/devices");
      out << "Character devices:\n  1 mem\n\nBlock devices:\n  7 loop\n  8 sd\n" << kImgbdMajor << " imgbd\n";
    }
    machine.Use();
    unsetenv("KESTROM_PROC_PARTITIONS_LOCATION");
    dsk_notify::GetInstance().ResetForTesting();
    dsk_supp::ResetKernelEventsForTesting();
    hotplug = std::make_unique<Testing::HotplugSourceStandin>(false);
    dsk_supp::ecodes code;
    ASSERT_TRUE(dsk_supp::InitInternals(code));
    ASSERT_TRUE(dsk_supp::KernelCallbackRegistered());
    ASSERT_TRUE(LinuxEx::NotificationReaderRunning());
    ASSERT_TRUE(LinuxEx::RegisterQuilletCallBack(&Recorder::Callback, &recorder));
  }
  void TearDown() override {
    dsk_supp::ResetDeviceMapsForTesting();
    dsk_notify::GetInstance().ResetForTesting();
    hotplug.reset();
  }

  // The partition list with sdz1, and sdz2 when `both`.
  void Publish(bool both) {
    machine.Publish();
    if (both) return;
    const std::string list = machine.root + "/proc/partitions";
    Testing::RunShell("grep -v ' sdz2$' " + Testing::Quote(list) + " > " + Testing::Quote(list + ".x") + " && mv " +
                      Testing::Quote(list + ".x") + " " + Testing::Quote(list));
  }

  std::vector<std::string> Handle(const std::vector<snap_message>& raw) {
    recorder.Clear();
    std::vector<snap_message> array = raw;
    array.push_back(snap_message{});
    dsk_supp::LinexHandleQuilletNotify(array.data(), nullptr);
    return Texts(recorder.Records());
  }
  std::string Text(std::uint32_t type, const DskSuppTest::Loop* loop) {
    return Texts({Message(type, loop->major, loop->minor)})[0];
  }

  static constexpr unsigned int kImgbdMajor = 250;
  FixtureMachine machine;
  DskSuppTest::Loop* disk = nullptr;
  DskSuppTest::Loop* first = nullptr;
  DskSuppTest::Loop* second = nullptr;
  std::unique_ptr<Testing::HotplugSourceStandin> hotplug;
  Recorder recorder;
};

TEST_F(KernelEvents, RawRecordsBecomeTheEnginesMessages) {
  const unsigned int volumes = dsk_supp::getVolumes().size();
  // The first partition arrival, before the kernel reported any change:
  // its disk's record, then the volumes' record (with the partition's
  // numbers); the map holds it now.
  Publish(true);
  EXPECT_EQ(Handle({Message(0x103, second->major, second->minor)}),
            (std::vector<std::string>{Text(3, disk), Text(2, second)}));
  EXPECT_EQ(dsk_supp::getVolumes().size(), volumes + 1);
  EXPECT_NE(DskSuppTest::IndexOf(dsk_supp::getVolumes(), "sdz2"), 0u);

  // A partition that arrives and is removed within one array: nothing.
  EXPECT_EQ(Handle({Message(0x103, first->major, first->minor), Message(0x104, first->major, first->minor)}),
            std::vector<std::string>{});
  // Three changes of one volume: one volume message; from now on the
  // kernel's own change records are known.
  const snap_message change = Message(0x105, first->major, first->minor);
  EXPECT_EQ(Handle({change, change, change}), (std::vector<std::string>{Text(5, first)}));
  // The next arrival gives the volumes' record alone.
  EXPECT_EQ(Handle({Message(0x103, second->major, second->minor)}), (std::vector<std::string>{Text(2, second)}));
  // A disk's arrival and removal are both handled: two disk-set messages.
  const snap_message arrived = Message(0x100, disk->major, disk->minor);
  const snap_message removed = Message(0x101, disk->major, disk->minor);
  EXPECT_EQ(Handle({arrived, removed}), (std::vector<std::string>{Text(1, disk), Text(1, disk)}));
  // A change of the disk itself.
  EXPECT_EQ(Handle({Message(0x102, disk->major, disk->minor)}), (std::vector<std::string>{Text(3, disk)}));
  // The engine's own block device is none of the machine's: nothing.
  EXPECT_EQ(Handle({Message(0x100, kImgbdMajor, 0), Message(0x105, kImgbdMajor, 3)}), std::vector<std::string>{});
  // Records that are not the kernel's pass on unchanged.
  EXPECT_EQ(Handle({Message(4, 8, 0, 9, 1)}), (std::vector<std::string>{"4 8:0 9"}));
  // After the shutdown, nothing.
  dsk_supp::UnInitInternals();
  EXPECT_EQ(Handle({change, Message(1)}), std::vector<std::string>{});
}

TEST_F(KernelEvents, ARemovedPartitionNamesItsDiskWhileTheMapStillHoldsIt) {
  Publish(true);
  ASSERT_EQ(Handle({Message(0x103, second->major, second->minor)}),
            (std::vector<std::string>{Text(3, disk), Text(2, second)}));
  Publish(false);
  EXPECT_EQ(Handle({Message(0x104, second->major, second->minor)}),
            (std::vector<std::string>{Text(3, disk), Text(2, second)}));
  EXPECT_EQ(DskSuppTest::IndexOf(dsk_supp::getVolumes(), "sdz2"), 0u);
}

TEST_F(KernelEvents, RecordsWrittenToTheControlNodeComeBackThroughTheReader) {
  struct stat st;
  ASSERT_EQ(stat((machine.root + "/dev/snapctl").c_str(), &st), 0);
  ASSERT_TRUE(S_ISFIFO(st.st_mode));
  ASSERT_TRUE(dsk_supp::SendQuilletAPIMessage(5, first->major, first->minor, 0, 0));
  ASSERT_TRUE(dsk_supp::SendQuilletAPIMessage(4, disk->major, disk->minor, 64, 8));
  auto records = recorder.WaitUntil([](const snap_message& r) { return r.type == 4; });
  std::vector<snap_message> mine;
  for (const auto& r : records)
    if (r.type == 4 || r.type == 5) mine.push_back(r);
  EXPECT_EQ(Texts(mine), (std::vector<std::string>{Text(5, first), Texts({Message(4, disk->major, disk->minor, 64)})[0]}));
  ASSERT_FALSE(mine.empty());
  EXPECT_EQ(mine.back().count, 8u);
  for (const auto& id : recorder.Threads()) EXPECT_NE(id, std::this_thread::get_id());

  // A kernel event through the hot-plug listener takes the same road.
  recorder.Clear();
  ASSERT_TRUE(hotplug->Send(Testing::HotplugSourceStandin::Uevent(
      "change", {"ACTION=change", "DEVPATH=/devices/virtual/block/x", "SUBSYSTEM=block",
                 "MAJOR=" + std::to_string(first->major), "MINOR=" + std::to_string(first->minor),
                 "DEVTYPE=partition"})));
  records = recorder.WaitUntil([](const snap_message& r) { return r.type == 5; });
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Texts({records.back()}), (std::vector<std::string>{Text(5, first)}));

  // The stop ends the reader thread; the listener's thread stays.
  const unsigned int threads = ThreadCount();
  dsk_notify::GetInstance().StopNotificationThread();
  EXPECT_FALSE(LinuxEx::NotificationReaderRunning());
  EXPECT_EQ(dsk_notify::GetInstance().State(), dsk_notify::kStopped);
  EXPECT_EQ(ThreadCount(), threads - 1);
}

TEST_F(KernelEvents, TheReaderStopsAndStartsAgainWithoutLosingTheRoad) {
  LinuxEx::UnregisterKernQuilletCallBack(&dsk_supp::LinexHandleQuilletNotify);
  const unsigned int stopped = ThreadCount();
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(LinuxEx::RegisterKernQuilletCallBack(&dsk_supp::LinexHandleQuilletNotify, nullptr)) << round;
    ASSERT_TRUE(LinuxEx::NotificationReaderRunning()) << round;
    LinuxEx::UnregisterKernQuilletCallBack(&dsk_supp::LinexHandleQuilletNotify);
    ASSERT_FALSE(LinuxEx::NotificationReaderRunning()) << round;
    // Each stop waited for its reader's end.
    ASSERT_EQ(ThreadCount(), stopped) << round;
  }
  ASSERT_TRUE(LinuxEx::RegisterKernQuilletCallBack(&dsk_supp::LinexHandleQuilletNotify, nullptr));
  ASSERT_TRUE(dsk_supp::SendQuilletAPIMessage(5, first->major, first->minor, 0, 0));
  const auto records = recorder.WaitUntil([](const snap_message& r) { return r.type == 5; });
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(Texts({records.back()}), (std::vector<std::string>{Text(5, first)}));
}

}  // namespace notifications_test
