#pragma once

// Progress of archive operations. Slider counts an operation's work in
// blocks (one per item) against a total, throttles the texts it shows and
// holds the cancel flag; it is also the backup_callback the per-file code
// reports to. ProgressTextComposer builds a path from components as a walk
// moves; BackupProgressHelper counts a source's folders and files ahead of
// a backup so that a backup of unknown size still moves its percentage.

#include <atomic>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "archive/callback.h"
#include "common/error.h"
#include "common/pipeline/work_stage.h"
#include "file/file.h"
#include "file/file_backup_stream.h"

namespace Archive {

// The restorer's item threads report the bytes of their files while the
// walk moves the position: every call takes the slider's own lock (the
// sink is called under it).
class Slider : public backup_callback {
 public:
  // `dir` (owned, may be null) gives the path separators of texts; `total`
  // (the caller's, may change while the slider runs) is what the position
  // is measured against; 0 turns byte-based percentages off.
  Slider(i_dir* dir, Progress* sink, const std::atomic<long long>& total);
  ~Slider() override;
  Slider(const Slider&) = delete;
  Slider& operator=(const Slider&) = delete;

  void SetProcessed(long long done) override;
  bool GetCanceled() const override;
  int OnError(ErrorState state, const unsigned short* text) override;
  virtual void SetBytesSaved(long long saved);

  void StartBlock(long long size);
  void EndBlock();
  long long GetCurrentPos() const;
  void SetCurrentPos(long long position);
  void Skip(long long size);
  void SetProgress(float value);
  float GetPrevProgressValue() const;
  void _UpdateCapacityBy(long long size, bool again);
  void SetText(const unsigned short* text);
  // The block's data is written by another thread: the position moves
  // past it at once (the next block starts there), while the share shown
  // counts it only as that thread reports it through AwayProgress and,
  // once the data is written, AwayDone (`size` the block's, `counted` what
  // AwayProgress gave of it).
  void EndBlockAway();
  void AwayProgress(long long delta);
  void AwayDone(long long size, long long counted);
  // From now on a share below one shown already is not shown: the whole
  // grows by the records a run schedules as it goes, and the user's figure
  // must not fall back for it.
  void KeepRising();
  // May come from another thread.
  void Cancel() { m_canceled.value.store(true, std::memory_order_relaxed); }

  // The directory part of `text`: up to and including its last separator
  // (the first unit is never one); empty when there is none.
  static Common::WString CalculateDirPath(const i_dir* dir, const Common::WString& text);

 protected:
  // The clock texts are throttled by, in seconds.
  virtual std::time_t Now() const;

 private:
  void Report(float value, long long processed);
  // What is done: the position and the block's share, less what other
  // threads have still to write of the blocks handed to them.
  long long Done() const;
  void Send(const Common::WString& text);

  // Recursive: a capacity change reports through SetProcessed.
  mutable std::recursive_mutex m_mutex;
  std::unique_ptr<i_dir> m_dir;
  long long m_blockSize = 0;
  long long m_blockDone = 0;
  const std::atomic<long long>& m_total;
  long long m_extraCapacity = 0;
  float m_lastPercentage = 0;
  long long m_position = 0;
  // Read at every piece of every file by all the restore's threads: on a
  // line of its own, not one the counters beside it dirty under the lock.
  struct alignas(64) Flag {
    std::atomic<bool> value{false};
  } m_canceled;
  Progress* m_sink;
  std::time_t m_textTime = 0;
  Common::WString m_lastDirText;
  Common::WString m_pendingText;
  long long m_bytesSaved = 0;
  long long m_away = 0;      // of blocks ended away, not yet done
  long long m_awayDone = 0;  // what their threads reported of them
  bool m_keepRising = false;
};

// What another thread reports of one block handed away (EndBlockAway):
// only new ground, up to the block's size (a retry starts its count
// again), in steps of kAwayStep, and the rest of the block when it ends.
// The steps keep the threads of a tree of small files off the slider's
// lock, which the walk takes for every file: a file below a step is shown
// once, whole, as it ends.
constexpr long long kAwayStep = 256 * 1024;

class AwayCount {
 public:
  AwayCount(Slider* slider, long long size) : m_slider(slider), m_size(size > 0 ? size : 0) {}
  ~AwayCount() { m_slider->AwayDone(m_size, m_counted); }
  AwayCount(const AwayCount&) = delete;
  AwayCount& operator=(const AwayCount&) = delete;

  void Reached(long long total) {
    const long long now = total < 0 ? 0 : (total > m_size ? m_size : total);
    if (now - m_counted < kAwayStep) return;
    m_slider->AwayProgress(now - m_counted);
    m_counted = now;
  }

 private:
  Slider* m_slider;
  long long m_size;
  long long m_counted = 0;
};

// Components joined with a backslash.
class ProgressTextComposer {
 public:
  ProgressTextComposer();
  const unsigned short* GetText() const { return m_buffer.data(); }
  void AddItem(const unsigned short* name);
  void RemoveItem();
  // The text becomes a backslash and `name`; the stack stays.
  void ProcessItem(const unsigned short* name, bool isFolder);

 private:
  void Reserve(std::size_t units);

  std::vector<unsigned short> m_buffer;
  std::vector<std::size_t> m_saved;
  std::size_t m_length = 0;
};

}  // namespace Archive

// Counts, breadth first and up to about 201 folders, the folders below a
// backup's root and the files each holds directly. A folder that cannot be
// listed counts with no files; the walk reports it. The count runs on a
// thread of its own while the walk goes on: until it is done a file's share
// is kept aside, and the first share asked for after it comes with them.
class BackupProgressHelper {
 public:
  struct FolderItem {
    Common::WString path;
    unsigned int files = 0;
    std::shared_ptr<ri_dir> dir;  // released once its sub-folders are listed
  };
  static constexpr std::size_t kFolderLimit = 201;

  // Takes `root` (may be null) and starts the count.
  explicit BackupProgressHelper(ri_dir* root);
  ~BackupProgressHelper();
  // Shares the count with the copy.
  BackupProgressHelper(BackupProgressHelper& other);
  BackupProgressHelper& operator=(const BackupProgressHelper&) = delete;

  static unsigned int GetFilesCountInFolder(ri_dir* dir);
  // The share of 100 one file of `folder` (a full path) stands for, with
  // the shares of the files asked for before the count was done; never
  // waits for the count.
  float GetProgressIncrement(const Common::WString& folder) const;
  // The same for a folder path of `length` units (no terminator needed).
  float GetProgressIncrement(const unsigned short* folder, std::size_t length) const;

  // Both wait for the count.
  std::size_t FolderCount() const;
  unsigned int FoldersWithFiles() const;

 private:
  struct Count {
    std::unique_ptr<ri_dir> root;
    std::vector<FolderItem> folders;
    unsigned int foldersWithFiles = 0;
    std::atomic<bool> done{false};
    std::atomic<bool> stop{false};
    std::mutex joining;
    // One worker, one job: the count.
    Common::WorkStage stage{Common::FunctionWorkers(), 0};
    ~Count();
    void Run();
    // Lists `dir` once: the files it holds go to folders[at] (none for the
    // root, kRoot), and while fewer than kFolderLimit folders are known
    // the folders in it join the list.
    static constexpr std::size_t kRoot = static_cast<std::size_t>(-1);
    void ListFolder(ri_dir* dir, std::size_t at);
    void Wait();
  };
  float Increment(const unsigned short* folder, std::size_t length) const;

  std::shared_ptr<Count> m_count;
  mutable std::size_t m_lastFolder = 0;  // where the last lookup found its folder
  mutable Common::WString m_lastMiss;    // the last folder looked up and not counted
  // The folders of files asked for before the count was done, each with
  // how many came one after another.
  mutable std::vector<std::pair<Common::WString, unsigned int>> m_early;
};
