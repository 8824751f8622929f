#include "linex/dsk_supp/notifications.h"

#include "common/sync.h"
#include "common/thread.h"
#include "common/time.h"
#include "linex/dsk_supp/device_maps.h"
#include "linex/dsk_supp/system_root.h"
#include "linex/hotplug_supp/hotplug.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace notifications_cpp { namespace {

// Callbacks in registration order. A delivery remembers how far it got by
// the entries' registration numbers, not by marks on the entries: two
// deliveries at once (the reader's and a sender's) or one nested in a
// callback would otherwise skip or repeat each other's callbacks.
class CallBackList {
 public:
  void Add(LinuxEx::QuilletCallback callback, void* data) {
    Common::ScopedLock<Mutex> lock(m_mutex);
    m_entries.push_back({callback, data, ++m_next});
  }
  void Remove(LinuxEx::QuilletCallback callback) {
    Common::ScopedLock<Mutex> lock(m_mutex);
    std::erase_if(m_entries, [&](const SnapCallbackEntry& e) { return e.callback == callback; });
  }
  bool Empty() {
    Common::ScopedLock<Mutex> lock(m_mutex);
    return m_entries.empty();
  }
  void Clear() {
    Common::ScopedLock<Mutex> lock(m_mutex);
    m_entries.clear();
  }
  // Every entry present during the whole delivery is called once, in list
  // order, without the lock held; one appended meanwhile is called too,
  // one removed meanwhile is not called any more.
  void InvokeCallbacks(const snap_message* records) {
    std::uint64_t last = 0;
    for (;;) {
      LinuxEx::QuilletCallback callback;
      void* data;
      {
        Common::ScopedLock<Mutex> lock(m_mutex);
        auto it = std::find_if(m_entries.begin(), m_entries.end(),
                               [&](const SnapCallbackEntry& e) { return e.number > last; });
        if (it == m_entries.end()) return;
        last = it->number;
        callback = it->callback;
        data = it->data;
      }
      callback(records, data);
    }
  }

 private:
  struct SnapCallbackEntry {
    LinuxEx::QuilletCallback callback;
    void* data;
    std::uint64_t number;
  };
  Mutex m_mutex;
  std::vector<SnapCallbackEntry> m_entries;
  std::uint64_t m_next = 0;
};

// What a hold keeps back: one record each for "all disks" and "all
// volumes", the last per device for disk and volume changes, and every
// range change.
class SmartMesssageQueue {
 public:
  void PushMessage(const snap_message& record) {
    const std::uint64_t key = SnapDeviceKey(record.major, record.minor);
    switch (record.type) {
      case SnapMessage::kDisksChanged: m_allDisks = record; break;
      case SnapMessage::kVolumesChanged: m_allVolumes = record; break;
      case SnapMessage::kDiskChanged: m_diskChanges[key] = record; break;
      case SnapMessage::kDiskRangeChanged: m_rangeChanges.emplace(key, record); break;
      case SnapMessage::kVolumeChanged: m_volumeChanges[key] = record; break;
      default: break;
    }
  }
  void ReadMessages(std::vector<snap_message>& list) {
    if (m_allVolumes.type == SnapMessage::kVolumesChanged) list.push_back(m_allVolumes);
    if (m_allDisks.type == SnapMessage::kDisksChanged) list.push_back(m_allDisks);
    for (const auto& [key, record] : m_rangeChanges) list.push_back(record);
    for (const auto& [key, record] : m_diskChanges) list.push_back(record);
    for (const auto& [key, record] : m_volumeChanges) list.push_back(record);
    Clear();
  }
  void Clear() {
    m_allDisks = snap_message{};
    m_allVolumes = snap_message{};
    m_volumeChanges.clear();
    m_diskChanges.clear();
    m_rangeChanges.clear();
  }

 private:
  snap_message m_allDisks;
  snap_message m_allVolumes;
  std::map<std::uint64_t, snap_message> m_volumeChanges;
  std::map<std::uint64_t, snap_message> m_diskChanges;
  std::multimap<std::uint64_t, snap_message> m_rangeChanges;
};

struct Dispatcher {
  CallBackList plain;
  CallBackList kernel;
  Mutex translation;  // the hold depth and the queue
  // Written by the reader and by registration and stop: atomics.
  std::atomic<Common::Thread*> reader{nullptr};
  std::atomic<int> state{dsk_notify::kStopped};
  int holdDepth = 0;
  SmartMesssageQueue queue;
  // Registration, stop and finalisation one at a time, so a thread is
  // never started beside one that is ending.
  Mutex lifecycle;
};

// Made on first use and kept while the library is loaded: a static user
// that registers or stops at exit still finds it. At the library's
// unloading (or the process's exit) it goes once no reader runs; a later
// user makes it anew.
std::atomic<Dispatcher*> g_dispatcher{nullptr};

Dispatcher& D() {
  Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
  if (dispatcher != nullptr) return *dispatcher;
  Dispatcher* made = new Dispatcher;
  if (g_dispatcher.compare_exchange_strong(dispatcher, made, std::memory_order_acq_rel)) return *made;
  delete made;
  return *dispatcher;
}

struct DispatcherRelease {
  ~DispatcherRelease() {
    Dispatcher* dispatcher = g_dispatcher.load(std::memory_order_acquire);
    if (dispatcher == nullptr || dispatcher->reader.load(std::memory_order_acquire) != nullptr) return;
    g_dispatcher.store(nullptr, std::memory_order_release);
    delete dispatcher;
  }
} g_dispatcherRelease;

// The reader's own state changes never overwrite a stop request.
void SetReaderState(int value) {
  int current = D().state.load();
  while (current != dsk_notify::kStopRequested && current != dsk_notify::kFinalized &&
         !D().state.compare_exchange_weak(current, value)) {
  }
}

void HotplugRoutine(const LinuxKernelHotplugMessage* events) {
  std::vector<snap_message> records;
  for (const LinuxKernelHotplugMessage* e = events; e && e->action; ++e) {
    snap_message record;
    if (ConvertHotplugMessageToQuilletAPIMessage(e, &record)) records.push_back(record);
  }
  if (!records.empty())
    dsk_notify::GetInstance().InvokeKernelCallbacks(records.data(), static_cast<unsigned int>(records.size()));
}

void HotplugRoutineStub(const LinuxKernelHotplugMessage* events, void*) { HotplugRoutine(events); }

// Without a hot-plug program of the kernel's, the kernel's events come
// from the listener.
bool RegisterSelfAsHotplugClient() {
  struct stat st;
  if (stat(dsk_supp::SystemPath("/proc/sys/kernel/hotplug").c_str(), &st) == 0 && st.st_size > 0) return false;
  LinuxEx::SetHotplugRaidStatusPath(dsk_supp::SystemPath("/proc/mdstat"));
  return LinuxEx::RegisterHotplugCallback(&HotplugRoutineStub, &D());
}

void UnregisterSelfAsHotplugClient() { LinuxEx::UnregisterHotplugCallback(&HotplugRoutineStub); }

void ReaderRoutine() {
  Dispatcher& d = D();
  for (;;) {
    const int fd = dsk_supp::GetGlobQltFD();
    bool data = false;
    if (fd == -1) {
      Common::Sleep(200);
    } else {
      pollfd p = {fd, POLLIN, 0};
      const int ready = poll(&p, 1, 200);
      data = ready > 0 && (p.revents & POLLIN);
      // A node that only reports an error or a hang-up is not read; it
      // must not make the loop spin.
      if (ready > 0 && !data) Common::Sleep(200);
    }
    if (d.state.load() == dsk_notify::kStopRequested) {
      d.state.store(dsk_notify::kStopped);
      return;
    }
    if (!data) continue;
    snap_message records[2] = {};
    const ssize_t got = read(fd, &records[0], sizeof(snap_message));
    if (got == static_cast<ssize_t>(sizeof(snap_message))) {
      SetReaderState(dsk_notify::kRunning);
      d.kernel.InvokeCallbacks(records);
    } else {
      SetReaderState(dsk_notify::kReadFailed);
      // Another reader of the node may have taken the record; a node at
      // its end answers at once every time.
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) Common::Sleep(200);
    }
  }
}

unsigned int Reader(void*) {
  const bool hotplug = RegisterSelfAsHotplugClient();
  ReaderRoutine();
  if (hotplug) UnregisterSelfAsHotplugClient();
  return 0;
}

void TranslateMessage(const snap_message& record) {
  Dispatcher& d = D();
  std::vector<snap_message> output;
  {
    Common::ScopedLock<Mutex> lock(d.translation);
    if (record.type == SnapMessage::kBeginHold) {
      ++d.holdDepth;
    } else if (record.type == SnapMessage::kEndHold) {
      // An end without a begin leaves no hold open.
      if (d.holdDepth > 0 && --d.holdDepth == 0) d.queue.ReadMessages(output);
    } else if (d.holdDepth != 0) {
      d.queue.PushMessage(record);
    } else {
      output.push_back(record);
    }
  }
  for (const snap_message& m : output) {
    const snap_message one[2] = {m, snap_message{}};
    d.plain.InvokeCallbacks(one);
  }
}

} }  // namespace notifications_cpp

dsk_notify& dsk_notify::GetInstance() {
  static dsk_notify instance;
  return instance;
}

int dsk_notify::State() const { return notifications_cpp::D().state.load(); }

void dsk_notify::StopNotificationThread() {
  notifications_cpp::Dispatcher& d = notifications_cpp::D();
  Common::ScopedLock<Mutex> lock(d.lifecycle);
  Common::Thread* thread = d.reader.load();
  if (!thread) {
    if (d.state.load() != kFinalized) d.state.store(kStopped);
    return;
  }
  if (thread->GetId() == Common::GetCurrentThreadId()) {
    // The reader stops itself from one of its callbacks: it ends after
    // this pass, and the next registration or stop waits for it.
    d.state.store(kStopRequested);
    return;
  }
  if (d.state.load() != kStopped) {
    // Set once: the reader answers with "stopped", which a second request
    // would overwrite after it has ended.
    d.state.store(kStopRequested);
    while (d.state.load() != kStopped) {
      dsk_supp::send_SBE_AWAKE_ALL();
      if (d.state.load() == kStopped) break;
      Common::Sleep(10);
    }
  }
  thread->Wait();
  delete thread;
  d.reader.store(nullptr);
}

void dsk_notify::Finalize() {
  notifications_cpp::Dispatcher& d = notifications_cpp::D();
  Common::ScopedLock<Mutex> lock(d.lifecycle);
  StopNotificationThread();
  d.state.store(kFinalized);
}

void dsk_notify::InvokeKernelCallbacks(const snap_message* records, unsigned int count) {
  std::vector<snap_message> array(records, records + count);
  array.push_back(snap_message{});
  notifications_cpp::D().kernel.InvokeCallbacks(array.data());
}

void dsk_notify::ResetForTesting() {
  notifications_cpp::Dispatcher& d = notifications_cpp::D();
  {
    Common::ScopedLock<Mutex> lock(d.lifecycle);
    if (d.state.load() == kFinalized) d.state.store(kStopped);
    StopNotificationThread();
    d.state.store(kStopped);
  }
  d.kernel.Clear();
  d.plain.Clear();
  Common::ScopedLock<Mutex> lock(d.translation);
  d.holdDepth = 0;
  d.queue.Clear();
}

namespace LinuxEx {

bool RegisterQuilletCallBack(QuilletCallback callback, void* data) {
  if (notifications_cpp::D().state.load() == dsk_notify::kFinalized) return false;
  notifications_cpp::D().plain.Add(callback, data);
  return true;
}

void UnregisterQuilletCallBack(QuilletCallback callback) { notifications_cpp::D().plain.Remove(callback); }

bool RegisterKernQuilletCallBack(QuilletCallback callback, void* data) {
  notifications_cpp::Dispatcher& d = notifications_cpp::D();
  Common::ScopedLock<Mutex> lock(d.lifecycle);
  if (d.state.load() == dsk_notify::kFinalized) return false;
  Common::Thread* thread = d.reader.load();
  if (thread && thread->GetId() != Common::GetCurrentThreadId() &&
      (d.state.load() == dsk_notify::kStopRequested || d.state.load() == dsk_notify::kStopped)) {
    // A reader that stopped itself: waited for, then replaced.
    thread->Wait();
    delete thread;
    d.reader.store(nullptr);
    thread = nullptr;
  }
  if (d.state.load() == dsk_notify::kStopped) d.state.store(dsk_notify::kRunning);
  d.kernel.Add(callback, data);
  if (!thread) {
    d.state.store(dsk_notify::kRunning);
    auto* started = new Common::Thread(&notifications_cpp::Reader, &d);
    if (started->GetId() == 0) {
      delete started;
      d.state.store(dsk_notify::kStartFailed);
      return false;
    }
    d.reader.store(started);
  }
  return true;
}

void UnregisterKernQuilletCallBack(QuilletCallback callback) {
  notifications_cpp::Dispatcher& d = notifications_cpp::D();
  Common::ScopedLock<Mutex> lock(d.lifecycle);
  d.kernel.Remove(callback);
  if (d.kernel.Empty()) dsk_notify::GetInstance().Uninitialize();
}

void SendQuilletAPINotification(const snap_message& record) { notifications_cpp::TranslateMessage(record); }

void SuspendCallbacks() {
  snap_message record;
  record.type = SnapMessage::kBeginHold;
  SendQuilletAPINotification(record);
}

void ResumeCallbacks() {
  snap_message record;
  record.type = SnapMessage::kEndHold;
  SendQuilletAPINotification(record);
}

bool NotificationReaderRunning() {
  const int state = notifications_cpp::D().state.load();
  return notifications_cpp::D().reader.load() != nullptr && state != dsk_notify::kStopped && state != dsk_notify::kStopRequested &&
         state != dsk_notify::kFinalized;
}

}  // namespace LinuxEx
