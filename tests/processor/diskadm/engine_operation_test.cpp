// The operation cycle on the real engine, over an emulated computer of two
// disks that sfdisk partitioned: the first with a FAT16 file system made by
// mkfs.vfat, the second with an ext4 one made by mkfs.ext4. A test operation
// queues a label change and a shrink on the first disk and a move on the
// second, saves them as batch text, and Prepare, Execute and Done commit the
// batch; fatlabel, e2label, sfdisk and the file systems' checkers read the
// result. The outcomes of Execute are each reached for real: a missing disk,
// an injected write error, a cancel before and during the commit, and the
// restart flags answered through a wrapped engine table.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_interface.h"
#include "da_api/da_property.h"
#include "da_api/da_tokens.h"
#include "da_api/history.h"
#include "linex/system.h"
#include "processor/diskadm/engine.h"
#include "processor/diskadm/operation.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/texts.h"
#include "processor/error.h"
#include "processor/messenger.h"
#include "processor/progress.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/host_driver.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace engine_operation_test {

using DaProcessor::PendingOperationList;
using Processor::AutoRef;
using Processor::Messenger;
using Processor::String;
using Testing::HostDriver;
using Testing::Quote;
using Testing::RunShell;
using State = Processor::ProgressHandler::_tagProgressState;

constexpr unsigned long long kStart = 2048;
constexpr unsigned long long kPart = 40960;  // 20 MiB
constexpr unsigned long long kFatShrunk = 30720;
constexpr unsigned long long kExtMoved = 81920;

std::string Tool(const std::string& command) {
  std::string out = Testing::Capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The two disks as sfdisk and the mkfs tools made them, once per program.
class Fixtures {
 public:
  Fixtures() : fat(dir.Join("fat.img")), ext(dir.Join("ext.img")) {
    failure = Testing::MissingPrograms({"sfdisk", "mkfs.vfat", "mkfs.ext4", "e2fsck", "fsck.fat", "fatlabel",
                                        "e2label", "truncate", "dd", "cmp", "mcopy", "jq"});
    if (!failure.empty()) return;
    const std::string payload = dir.Join("payload");
    const std::string script =
        "set -e; for d in " + Quote(fat) + " " + Quote(ext) + "; do truncate -s 64M \"$d\"; done; "
        "printf 'label: dos\\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kPart) +
        ", type=e\\n' | sfdisk -q " + Quote(fat) + " >/dev/null; "
        "printf 'label: dos\\nstart=" + std::to_string(kStart) + ", size=" + std::to_string(kPart) +
        ", type=83\\n' | sfdisk -q " + Quote(ext) + " >/dev/null; "
        "mkfs.vfat -F 16 -n BOOT --offset " + std::to_string(kStart) + " " + Quote(fat) + " " +
        std::to_string(kPart / 2) + " >/dev/null 2>&1; head -c 200000 /dev/urandom > " + Quote(payload) +
        "; mcopy -i " + Quote(fat) + "@@" + std::to_string(kStart * 512) + " " + Quote(payload) +
        " ::DATA.BIN; mkfs.ext4 -q -F -b 4096 -L LINUX -E offset=" +
        std::to_string(kStart * 512) + " " + Quote(ext) + " " + std::to_string(kPart / 2) + "k";
    if (RunShell(script) != 0) failure = "making the disks failed";
  }
  const Testing::TempDir dir;
  const std::string fat;
  const std::string ext;
  std::string failure;
};

const Fixtures& Made() {
  static const Fixtures made;
  return made;
}

// The caller's progress: keeps every relayed state and hands out the
// messenger.
class Progress : public Processor::ProgressCommitImpl, public virtual Processor::Progress {
 public:
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Progress>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Progress, Processor::ProgressCommit>(this, id);
  }
  void OnStateChanged(const State& state) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      states.push_back(state);
      if ((state.flags & State::kOverallDone) && state.overallDone > 0) hook.swap(onFirstDone);
    }
    if (hook) hook();
  }
  std::vector<State> States() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return states;
  }
  // Runs once, at the first relayed progress above 0.
  std::function<void()> onFirstDone;

 private:
  mutable std::mutex m_mutex;
  std::vector<State> states;
};

// The operation of the tests: queues the three changes, and may run a hook
// after the commit was prepared.
class DiskOperation : public DaProcessor::OperationImpl {
 public:
  DiskOperation(unsigned long long fatDisk, unsigned long long extDisk) : m_fatDisk(fatDisk), m_extDisk(extDisk) {}

  // Each change under an undo mark of its own, as a user's edits come; the
  // answer is the mark of the first.
  unsigned long long Queue(bool fatChanges = true) {
    unsigned long long mark = 0;
    if (fatChanges) {
      DaSetProperty(prop_op_mark, 1);
      Select(m_fatDisk);
      DaProcessor::SetPartitionLabel(String(u"RENAMED"));
      mark = DaGetUndoValue(false, 0);
      DaSetProperty(prop_op_mark, 2);
      Select(m_fatDisk);
      DaSetProperty(prop_context, 0);
      DaSetProperty(prop_size, kFatShrunk);
      DaSetProperty(prop_flush, 0);
    }
    DaSetProperty(prop_op_mark, 3);
    Select(m_extDisk);
    DaSetProperty(prop_context, 0);
    DaSetProperty(prop_begin, kExtMoved);
    DaSetProperty(prop_flush, 0);
    if (!fatChanges) mark = DaGetUndoValue(false, 0);
    return mark;
  }
  unsigned int _PrepareCommit(DaProcessor::Commit* commit) override {
    const unsigned int r = OperationImpl::_PrepareCommit(commit);
    if (afterPrepareCommit) afterPrepareCommit();
    return r;
  }
  std::function<void()> afterPrepareCommit;

 private:
  static void Select(unsigned long long disk) {
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, kStart + 10);
  }
  unsigned long long m_fatDisk;
  unsigned long long m_extDisk;
};

// The engine table of the tests: the engine's own, with the restart flags
// answered as the test says and the writes of cancel_flag counted.
struct Wrapped {
  static inline std::atomic<unsigned long long> rebootAfter{0};
  static inline std::atomic<unsigned int> cancelWrites{0};
  static unsigned long long Get(da_property p) {
    if (p == prop_need_reboot_after && rebootAfter) return rebootAfter;
    return DaGetProperty(p);
  }
  static unsigned long long Set(da_property p, unsigned long long v) {
    if (p == prop_cancel_flag && v == 1) ++cancelWrites;
    return DaSetProperty(p, v);
  }
};

class EngineOperation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    m_fat = m_host.Dir().Join("fat.img");
    m_ext = m_host.Dir().Join("ext.img");
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Made().fat) + " " + Quote(m_fat) + " && cp --sparse=always " +
                       Quote(Made().ext) + " " + Quote(m_ext)),
              0);
    Wrapped::rebootAfter = 0;
    Wrapped::cancelWrites = 0;
    DaProcessor::Engine table{};
    table.getProperty = &Wrapped::Get;
    table.setProperty = &Wrapped::Set;
    m_previous = DaProcessor::InstallEngine(&table);
    Start({m_fat, m_ext});
  }
  void TearDown() override {
    DaProcessor::PendingOperations().Clear();
    DaCleanup();
    DaProcessor::InstallEngine(&m_previous);
  }
  void Start(const std::vector<std::string>& images) {
    DaStartup(0x1310);
    DaEnableResizer();
    EnableNONE();
    EnableFAT16();
    EnableEXT2FS();
    DaSetProperty(prop_cancel_flag, 0);
    m_state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
    m_computer = m_host.OpenEmulatedByProperty(images, {}, m_state);
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    m_fatDisk = DaGetProperty(prop_cur_disk);
    DaSetProperty(prop_disk_next, 0);
    m_extDisk = DaGetProperty(prop_cur_disk);
  }
  AutoRef<DiskOperation> MakeOperation() {
    AutoRef<DiskOperation> op(new DiskOperation(m_fatDisk, m_extDisk));
    op->SetComputer(m_computer);
    return op;
  }
  std::string Piece(const std::string& image, unsigned long long start, unsigned long long count) {
    const std::string path = m_host.Dir().Join("piece-" + std::to_string(start));
    RunShell("dd if=" + Quote(image) + " of=" + Quote(path) + " bs=512 skip=" + std::to_string(start) +
             " count=" + std::to_string(count) + " status=none");
    return path;
  }
  bool Unchanged() {
    return RunShell("cmp -s " + Quote(Made().fat) + " " + Quote(m_fat) + " && cmp -s " + Quote(Made().ext) + " " +
                    Quote(m_ext)) == 0;
  }

  HostDriver m_host;
  std::string m_fat;
  std::string m_ext;
  std::shared_ptr<Testing::FileEmulatedComputerReader::State> m_state;
  unsigned long long m_computer = 0;
  unsigned long long m_fatDisk = 0;
  unsigned long long m_extDisk = 0;
  DaProcessor::Engine m_previous{};
};

TEST_F(EngineOperation, ASavedBatchIsCommittedByTheCycleAndTheToolsSeeTheQueuedResult) {
  AutoRef<DiskOperation> op = MakeOperation();
  // Queued, described, then undone to the mark of the first change.
  const unsigned long long mark = op->Queue();
  // The descriptions a walk of the queue gives, each on a line of its own.
  std::vector<std::string> names;
  std::string expected;
  PendingOperationList::Startup(0, false);
  for (auto* p = DaProcessor::PendingOperations().GetHead(); p; p = p->next) {
    names.push_back(p->shortText.ToUtf8());
    expected += p->fullText.ToUtf8() + "\n";
  }
  DaProcessor::PendingOperations().Clear();
  String summary;
  op->GetSummaryText(summary);
  // Described, the queue leaves nothing behind in the pending list.
  EXPECT_EQ(DaProcessor::PendingOperations().GetLen(), 0u);
  EXPECT_EQ(names, (std::vector<std::string>{"Changing volume label", "Resizing partition clusters", "Moving partition"}));
  EXPECT_EQ(summary.ToUtf8(), expected);
  String after(u"Before");
  op->GetSummaryText(after);
  EXPECT_EQ(after.ToUtf8(), "Before\n" + expected);
  op->_Undo(static_cast<unsigned long>(mark));
  String undone;
  op->GetSummaryText(undone);
  EXPECT_EQ(undone.ToUtf8(), "");

  // Queued again and saved: the batch is the engine's operation-list text,
  // and the summary stays what it was when saved.
  op->Queue();
  ASSERT_TRUE(op->Save());
  EXPECT_TRUE(op->IsSaved());
  std::string batch;
  ASSERT_TRUE(op->GetDaBatch(batch));
  EXPECT_NE(batch.find("[commands]"), std::string::npos) << batch;
  String saved;
  op->GetSummaryText(saved);
  EXPECT_EQ(saved.ToUtf8(), expected);

  AutoRef<Progress> progress(new Progress());
  ASSERT_TRUE(op->Prepare(progress.get()));
  // The commit steps through the three operations once.
  op->afterPrepareCommit = [] { EXPECT_EQ(DaProcessor::PendingOperations().GetLen(), 3u); };
  EXPECT_FALSE(op->IsSaved());
  const Common::Error result = op->Execute(progress.get());
  op->Done();
  ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode() << " " << op->GetCommit()->GetDaError().GetCode();

  // Progress on the operation's scale, from 0 to its duration.
  std::vector<unsigned int> done;
  for (const State& s : progress->States())
    if (s.flags & State::kOverallDone) done.push_back(s.overallDone);
  ASSERT_FALSE(done.empty());
  for (std::size_t i = 1; i < done.size(); ++i) EXPECT_GE(done[i], done[i - 1]);
  EXPECT_EQ(done.back(), op->GetDuration());

  const std::vector<Testing::ToolPartition> fatParts = HostDriver::SfdiskPartitions(m_fat);
  ASSERT_EQ(fatParts.size(), 1u) << Testing::Capture("sfdisk -d " + Quote(m_fat));
  EXPECT_EQ(fatParts[0].start, kStart);
  EXPECT_EQ(fatParts[0].size, kFatShrunk);
  const std::vector<Testing::ToolPartition> extParts = HostDriver::SfdiskPartitions(m_ext);
  ASSERT_EQ(extParts.size(), 1u) << Testing::Capture("sfdisk -d " + Quote(m_ext));
  EXPECT_EQ(extParts[0].start, kExtMoved);
  EXPECT_EQ(extParts[0].size, kPart);
  const std::string fat = Piece(m_fat, kStart, kFatShrunk);
  EXPECT_EQ(Tool("fatlabel " + Quote(fat) + " 2>/dev/null"), "RENAMED");
  EXPECT_EQ(RunShell("fsck.fat -n " + Quote(fat) + " >/dev/null 2>&1"), 0)
      << Testing::Capture("fsck.fat -n " + Quote(fat) + " 2>&1");
  const std::string ext = Piece(m_ext, kExtMoved, kPart);
  EXPECT_EQ(Tool("e2label " + Quote(ext)), "LINUX");
  EXPECT_EQ(RunShell("e2fsck -fn " + Quote(ext) + " >/dev/null 2>&1"), 0)
      << Testing::Capture("e2fsck -fn " + Quote(ext) + " 2>&1");
  EXPECT_FALSE(Common::RebootRequested());
}

TEST_F(EngineOperation, ABatchWhoseSecondDiskIsMissingDoesNotPrepare) {
  AutoRef<DiskOperation> op = MakeOperation();
  op->Queue();
  ASSERT_TRUE(op->Save());
  std::string batch;
  ASSERT_TRUE(op->GetDaBatch(batch));
  DaCleanup();
  Start({m_fat});

  AutoRef<DiskOperation> later = MakeOperation();
  later->SelectDaBatch(batch);
  Testing::RecordingTraceSink sink;
  EXPECT_FALSE(later->Prepare(nullptr));
  const auto events = sink.Events(Common::kEventError);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error.GetCode(), DaProcessor::kUnablePrepareBatchCode);
  EXPECT_NE(events[0].text.find("Disk is not found, please check that all the hard disks are attached to your computer"),
            std::string::npos)
      << events[0].text;
  // The failed preparation left no handler of the run attached.
  EXPECT_FALSE(later->GetCommit()->IsAttached());
  EXPECT_TRUE(Unchanged());
}

TEST_F(EngineOperation, ExecuteOutcomes) {
  struct Case {
    const char* name;
    bool writeError;
    bool rebootFlag;
    unsigned int code;  // of the result
  };
  const std::vector<Case> cases = {
      {"a write error answered Cancel", true, false, Processor::kOperationFailedCode},
      {"a restart needed after success", false, true, Processor::kFinalizeRebootRequiredCode},
      {"a restart needed after a write error", true, true, Processor::kOperationFailedCode},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    AutoRef<DiskOperation> op = MakeOperation();
    op->Queue(false);
    if (c.writeError) (*m_state->failWriteSector)[2] = kExtMoved + 2;
    if (c.rebootFlag) Wrapped::rebootAfter = 1;
    auto user = Processor::MakeRef<Testing::ScriptedMessenger>(
        std::vector<unsigned int>{Messenger::kButtonCancel, Messenger::kButtonReboot});
    AutoRef<Progress> progress(new Progress());
    progress->SetMessenger(c.writeError ? user.get() : nullptr);
    ASSERT_TRUE(op->Prepare(progress.get()));
    const Common::Error result = op->Execute(progress.get());
    op->Done();
    m_state->failWriteSector->clear();
    EXPECT_EQ(result.GetCode(), c.code) << std::hex << result.GetCode();
    const Common::Error engineError = op->GetCommit()->GetDaError();
    if (c.writeError) {
      ASSERT_TRUE(engineError.Failed());
      EXPECT_EQ(result.GetSuberror().GetCode(), engineError.GetCode());
      EXPECT_EQ(result.GetNumber(DaProcessor::kRebootRequiredField), c.rebootFlag ? 1u : 0u);
      // The user was asked about the sector, and only the restart after a
      // failure is no question.
      EXPECT_EQ(user->Asked().size(), c.rebootFlag ? 2u : 1u);
    } else {
      EXPECT_TRUE(engineError.IsSuccess());
    }
    EXPECT_FALSE(Common::RebootRequested());
  }
}

TEST_F(EngineOperation, ACancelFromAnotherThreadBeforeTheCommitStepLeavesTheDisksAlone) {
  AutoRef<DiskOperation> op = MakeOperation();
  op->Queue();
  AutoRef<Progress> progress(new Progress());
  ASSERT_TRUE(op->Prepare(progress.get()));
  op->afterPrepareCommit = [&] { std::thread([&] { op->Cancel(); }).join(); };
  const Common::Error result = op->Execute(progress.get());
  op->Done();
  EXPECT_EQ(result.GetCode(), Processor::kOperationCanceledCode);
  EXPECT_TRUE(op->IsCanceled());
  EXPECT_TRUE(Unchanged());
}

TEST_F(EngineOperation, ACancelFromAnotherThreadWhileTheEngineCommitsEndsCanceled) {
  AutoRef<DiskOperation> op = MakeOperation();
  op->Queue();
  AutoRef<Progress> progress(new Progress());
  ASSERT_TRUE(op->Prepare(progress.get()));
  std::thread canceler;
  std::atomic<bool> committing{false};
  op->afterPrepareCommit = [&] { committing = true; };
  // The committing thread reports under the commit's lock, which Cancel
  // takes: the other thread is started here and joined afterwards.
  progress->onFirstDone = [&] {
    if (committing) canceler = std::thread([&] { op->Cancel(); });
  };
  const Common::Error result = op->Execute(progress.get());
  if (canceler.joinable()) canceler.join();
  EXPECT_EQ(DaGetProperty(prop_cancel_flag), 1u);
  op->Done();
  // The cancel ends with its operation.
  EXPECT_EQ(DaGetProperty(prop_cancel_flag), 0u);
  ASSERT_TRUE(committing);
  EXPECT_EQ(result.GetCode(), Processor::kOperationCanceledCode) << std::hex << result.GetCode();
  EXPECT_GE(Wrapped::cancelWrites.load(), 1u);
  const auto* commit = dynamic_cast<const DaProcessor::CommitImpl*>(op->GetCommit().get());
  ASSERT_NE(commit, nullptr);
  EXPECT_EQ(commit->_GetDoneState(), static_cast<unsigned int>(State::kCanceled));
}

}  // namespace engine_operation_test
