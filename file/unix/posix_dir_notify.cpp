#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "common/at_unload.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"

// One per watched directory object, shared with the temporary directory a
// handler is given.
struct posix_dir::NotificationItem {
  std::string path;  // polled; a copy, so it never depends on the directory's life
  i_dir::notification* handler = nullptr;  // one reference held
  long long lastSeconds = 0;
  long long lastNanoseconds = -1;  // (0, -1): not observed yet; (0, -2): unreadable
  bool inRing = false;
  int refs = 1;  // directory objects that point at the item
  NotificationItem* previous = nullptr;
  NotificationItem* next = nullptr;
};

// The process-wide polling state, all guarded by one mutex. Never destroyed:
// directories may give up their watches while the process exits.
struct PosixDirNotification {
  using Item = posix_dir::NotificationItem;

  std::mutex mutex;
  std::condition_variable wake;
  Item* head = nullptr;  // polled next
  unsigned int count = 0;
  bool stop = false;
  std::thread thread;
  bool started = false;

  static PosixDirNotification& Get() {
    static PosixDirNotification* state = new PosixDirNotification();
    return *state;
  }

  void Insert(Item* item) {
    if (item->inRing) return;
    ++count;
    item->inRing = true;
    if (!head) {
      item->previous = item->next = item;
      head = item;
      wake.notify_one();
      return;
    }
    // Just before the head: polled after everything already waiting.
    item->next = head;
    item->previous = head->previous;
    head->previous->next = item;
    head->previous = item;
  }

  void Remove(Item* item) {
    if (!item->inRing) return;
    --count;
    item->inRing = false;
    if (item->next == item) {
      head = nullptr;
    } else {
      item->previous->next = item->next;
      item->next->previous = item->previous;
      if (head == item) head = item->next;
    }
    item->previous = item->next = nullptr;
  }

  static void Stop() {
    PosixDirNotification& state = Get();
    std::thread thread;
    {
      std::lock_guard<std::mutex> lock(state.mutex);
      state.stop = true;
      thread = std::move(state.thread);
      state.wake.notify_all();
    }
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();  // the process ends from inside a handler
    else
      thread.join();
  }

  void Run();
};

unsigned int posix_dir::NotificationInterval(unsigned int count) noexcept {
  const unsigned int share = count ? 1000 / count : 1000;
  return share < 100 ? 100 : share;
}

void PosixDirNotification::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  for (;;) {
    if (stop) return;
    if (!head) {
      wake.wait(lock);
      continue;
    }
    Item* item = head;
    head = head->next;
    struct stat st;
    long long seconds = 0;
    long long nanoseconds = -2;
    if (stat(item->path.c_str(), &st) == 0) {
      seconds = static_cast<long long>(st.st_mtim.tv_sec);
      nanoseconds = static_cast<long long>(st.st_mtim.tv_nsec);
    }
    const bool changed = seconds != item->lastSeconds || nanoseconds != item->lastNanoseconds;
    const bool first = item->lastSeconds == 0 && item->lastNanoseconds == -1;
    if (changed) {
      item->lastSeconds = seconds;
      item->lastNanoseconds = nanoseconds;
    }
    if (changed && !first) {
      Remove(item);  // disarmed until the client resumes
      posix_dir* temporary = new (std::nothrow) posix_dir(item->path);
      if (temporary) {
        temporary->m_notification = item;
        ++item->refs;
        i_dir::notification* handler = item->handler;
        handler->AddRef();
        lock.unlock();
        handler->Handler(temporary);
        handler->Release();
        delete temporary;  // gives up its use of the item
        lock.lock();
      }
      if (stop || !head) continue;
    }
    const auto deadline = std::chrono::system_clock::now() +
                          std::chrono::milliseconds(posix_dir::NotificationInterval(count));
    wake.wait_until(lock, deadline);
  }
}

void posix_dir::EnableNotification(i_dir::notification* sink) {
  if (!sink) {
    DisableNotification();
    ClearError();
    return;
  }
  PosixDirNotification& state = PosixDirNotification::Get();
  std::unique_lock<std::mutex> lock(state.mutex);
  if (!m_notification) {
    if (!state.started) {
      try {
        state.thread = std::thread([&state] { state.Run(); });
      } catch (const std::system_error&) {
        lock.unlock();
        SetError(Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR));
        return;
      }
      state.started = true;
      Common::AtUnload(&PosixDirNotification::Stop);
    }
    NotificationItem* item = new (std::nothrow) NotificationItem();
    if (!item) {
      lock.unlock();
      SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return;
    }
    try {
      item->path = m_path;
    } catch (const std::bad_alloc&) {
      delete item;
      lock.unlock();
      SetError(Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY));
      return;
    }
    m_notification = item;
  } else if (m_notification->handler) {
    m_notification->handler->Release();
  }
  sink->AddRef();
  m_notification->handler = sink;
  state.Insert(m_notification);
  lock.unlock();
  ClearError();
}

void posix_dir::DisableNotification() {
  PosixDirNotification& state = PosixDirNotification::Get();
  i_dir::notification* released = nullptr;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    NotificationItem* item = m_notification;
    m_notification = nullptr;
    if (!item || --item->refs != 0) return;
    state.Remove(item);
    released = item->handler;
    delete item;
  }
  // The client's handler may be destroyed here: never under the mutex.
  if (released) released->Release();
}

void posix_dir::ResumeNotification() {
  PosixDirNotification& state = PosixDirNotification::Get();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (m_notification) state.Insert(m_notification);
}
