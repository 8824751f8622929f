// The commit of disk operations on the real engine, over an emulated
// computer whose disk sfdisk partitioned with a FAT16 and an ext4 file
// system made by mkfs.vfat and mkfs.ext4: a queued shrink and a queued move
// are committed with a progress handler that keeps every state; the file
// systems pass their own checkers and sfdisk shows the new layout. A read
// error injected under the moved partition is answered through a scripted
// user.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/da_property.h"
#include "processor/diskadm/commit.h"
#include "processor/diskadm/pending_list.h"
#include "processor/messenger.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "testing/host_driver.h"
#include "testing/scripted_messenger.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace engine_commit_test {

using DaProcessor::PendingOperationList;
using Processor::AutoRef;
using Processor::Messenger;
using Testing::HostDriver;
using Testing::Quote;
using Testing::RunShell;
using State = Processor::ProgressHandler::_tagProgressState;

constexpr unsigned long long kFat = 2048;
constexpr unsigned long long kExt = 43008;
constexpr unsigned long long kPart = 40960;  // 20 MiB
constexpr unsigned long long kFatShrunk = 30720;
constexpr unsigned long long kExtMoved = 100352;

// The lines of `sfdisk -d` with the spaces taken out, so that a table is
// compared field by field and not by sfdisk's column widths.
std::vector<std::string> SfdiskDump(const std::string& image) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : Testing::Capture("sfdisk -d " + Quote(image))) {
    if (c == '\n') {
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else if (c != ' ') {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Keeps every state the commit tells.
class Recorder : public Processor::InterfaceImpl<Recorder, Processor::ProgressHandler> {
 public:
  void OnStateChanged(const State& state) override { states.push_back(state); }
  std::vector<State> states;
};

class EngineCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.vfat", "mkfs.ext4", "e2fsck", "fsck.fat", "truncate", "dd",
                                        "mcopy", "debugfs"}),
              "");
    m_image = m_host.Dir().Join("disk.img");
    const std::string table = "label: dos\\nstart=" + std::to_string(kFat) + ", size=" + std::to_string(kPart) +
                              ", type=e\\nstart=" + std::to_string(kExt) + ", size=" + std::to_string(kPart) +
                              ", type=83\\n";
    const std::string file = m_host.Dir().Join("payload");
    ASSERT_EQ(RunShell("set -e; rm -f " + Quote(m_image) + "; truncate -s 96M " + Quote(m_image) + "; printf '" + table + "' | sfdisk -q " +
                       Quote(m_image) + " >/dev/null; mkfs.vfat -F 16 -n BOOT --offset " + std::to_string(kFat) + " " +
                       Quote(m_image) + " " + std::to_string(kPart / 2) + " >/dev/null 2>&1; head -c 300000 /dev/urandom > " +
                       Quote(file) + "; mcopy -i " + Quote(m_image) + "@@" + std::to_string(kFat * 512) + " " +
                       Quote(file) + " ::DATA.BIN; mkfs.ext4 -q -F -b 4096 -L LINUX -E offset=" +
                       std::to_string(kExt * 512) + " " + Quote(m_image) + " " + std::to_string(kPart / 2) + "k"),
              0);
    DaStartup(0x1310);
    DaEnableResizer();
    EnableNONE();
    EnableFAT16();
    EnableEXT2FS();
    m_state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
    ASSERT_NE(m_host.OpenEmulatedByProperty({m_image}, {}, m_state), 0u);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    m_disk = DaGetProperty(prop_cur_disk);
    ASSERT_NE(m_disk, 0u);
  }
  void TearDown() override {
    DaProcessor::PendingOperations().Clear();
    DaCleanup();
  }
  void Select(unsigned long long sector) {
    DaSetProperty(prop_cur_disk, m_disk);
    DaSetProperty(prop_find_interior, sector);
  }
  void QueueShrinkAndMove() {
    Select(kFat + 10);
    DaSetProperty(prop_context, 0);
    DaSetProperty(prop_size, kFatShrunk);
    DaSetProperty(prop_flush, 0);
    Select(kExt + 10);
    DaSetProperty(prop_context, 0);
    DaSetProperty(prop_begin, kExtMoved);
    DaSetProperty(prop_flush, 0);
  }
  // Commits what is queued; the commit's done state.
  unsigned int Commit(Messenger* messenger, Recorder* recorder) {
    AutoRef<DaProcessor::Commit> commit = DaProcessor::CreateDaCommit();
    auto* impl = dynamic_cast<DaProcessor::CommitImpl*>(commit.get());
    commit->SetMessenger(messenger);
    if (recorder) commit->AppendHandler(recorder);
    EXPECT_EQ(commit->Prepare(false), 0u);
    m_steps.clear();
    for (auto* p = DaProcessor::PendingOperations().GetHead(); p; p = p->next) m_steps.push_back(p->fullText.ToUtf8());
    m_total = PendingOperationList::GetTotalWeight();
    DaCommit();
    const unsigned int state = impl->_GetDoneState();
    m_error = commit->GetDaError();
    commit->Cancel();
    m_afterCancel = impl->_GetDoneState();
    commit->Done();
    if (recorder) commit->RemoveHandler(recorder);
    return state;
  }
  std::string Piece(unsigned long long start, unsigned long long count) {
    const std::string path = m_host.Dir().Join("piece-" + std::to_string(start));
    RunShell("dd if=" + Quote(m_image) + " of=" + Quote(path) + " bs=512 skip=" + std::to_string(start) +
             " count=" + std::to_string(count) + " status=none");
    return path;
  }

  HostDriver m_host;
  std::string m_image;
  std::shared_ptr<Testing::FileEmulatedComputerReader::State> m_state;
  unsigned long long m_disk = 0;
  std::vector<std::string> m_steps;
  unsigned int m_total = 0;
  Common::Error m_error;
  unsigned int m_afterCancel = 0;
};

TEST_F(EngineCommit, AShrinkAndAMoveAreCommittedWithRisingProgressAndCheckedByTheFileSystemsTools) {
  // The disk has no active partition.
  const std::vector<std::string> before = SfdiskDump(m_image);
  QueueShrinkAndMove();
  AutoRef<Recorder> recorder(new Recorder());
  ASSERT_EQ(Commit(nullptr, recorder.get()), State::kSucceeded) << std::hex << m_error.GetCode();

  // The table as sfdisk wrote it, but for the two operations and the
  // writer's own rules: a table written with no active partition activates
  // its first FAT partition, and the FAT partition's type, an automatic one,
  // is chosen again for its new size (FAT16 below 32 MiB, 0x04, where
  // mkfs.vfat's partition had FAT16 with LBA, 0x0E). Nothing else changes:
  // the disk identifier, the unit, the other partition's type.
  std::vector<std::string> expected = before;
  const std::string fatLine = ":start=" + std::to_string(kFat) + ",size=" + std::to_string(kPart) + ",type=e";
  const std::string extLine = ":start=" + std::to_string(kExt) + ",size=" + std::to_string(kPart) + ",type=83";
  unsigned int edited = 0;
  for (std::string& line : expected) {
    const std::size_t at = line.find(':');
    if (at == std::string::npos) continue;
    const std::string device = line.substr(0, at);
    if (line.substr(at) == fatLine) {
      line = device + ":start=" + std::to_string(kFat) + ",size=" + std::to_string(kFatShrunk) + ",type=4,bootable";
      ++edited;
    } else if (line.substr(at) == extLine) {
      line = device + ":start=" + std::to_string(kExtMoved) + ",size=" + std::to_string(kPart) + ",type=83";
      ++edited;
    }
  }
  ASSERT_EQ(edited, 2u) << Testing::Capture("sfdisk -d " + Quote(m_image));
  EXPECT_EQ(SfdiskDump(m_image), expected);
  ASSERT_EQ(m_steps.size(), 2u);
  ASSERT_FALSE(recorder->states.empty());

  // The overall done never falls and ends at the total; the operation texts
  // follow the pending list.
  unsigned int done = 0;
  std::vector<std::string> texts;
  for (const State& s : recorder->states) {
    EXPECT_GE(s.overallDone, done);
    done = s.overallDone;
    EXPECT_LE(s.overallDone, m_total);
    const std::string text = s.operationText.ToUtf8();
    if (!text.empty() && (texts.empty() || texts.back() != text)) texts.push_back(text);
  }
  EXPECT_EQ(done, m_total);
  std::vector<std::string> steps = m_steps;
  if (!texts.empty() && texts.back() == "Synchronizing with the operating system...") steps.push_back(texts.back());
  EXPECT_EQ(texts, steps);

  const std::vector<Testing::ToolPartition> parts = HostDriver::SfdiskPartitions(m_image);
  ASSERT_EQ(parts.size(), 2u) << Testing::Capture("sfdisk -d " + Quote(m_image));
  EXPECT_EQ(parts[0].start, kFat);
  EXPECT_EQ(parts[0].size, kFatShrunk);
  EXPECT_EQ(parts[1].start, kExtMoved);
  EXPECT_EQ(parts[1].size, kPart);
  const std::string fat = Piece(kFat, kFatShrunk);
  EXPECT_EQ(RunShell("fsck.fat -n " + Quote(fat) + " >/dev/null 2>&1"), 0) << Testing::Capture("fsck.fat -n " + Quote(fat) + " 2>&1");
  const std::string ext = Piece(kExtMoved, kPart);
  EXPECT_EQ(RunShell("e2fsck -fn " + Quote(ext) + " >/dev/null 2>&1"), 0) << Testing::Capture("e2fsck -fn " + Quote(ext) + " 2>&1");
}

TEST_F(EngineCommit, AReadErrorUnderTheMovedPartitionIsTheUsersToAnswer) {
  struct Case {
    const char* name;
    bool messenger;
    std::vector<unsigned int> replies;
    std::size_t questions;
  };
  const std::vector<Case> cases = {
      {"cancel", true, {Messenger::kButtonCancel}, 1},
      // The sector is read again and fails again.
      {"retry, then cancel", true, {Messenger::kButtonRetry, Messenger::kButtonCancel}, 2},
      {"no messenger", false, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    Select(kExt + 10);
    DaSetProperty(prop_context, 0);
    DaSetProperty(prop_begin, kExtMoved);
    DaSetProperty(prop_flush, 0);
    // The ext4 superblock, which the move reads.
    (*m_state->failReadSector)[1] = kExt + 2;
    auto user = Processor::MakeRef<Testing::ScriptedMessenger>(c.replies);
    // The commit fails with the engine's error, and a cancel afterwards
    // makes it a canceled one.
    EXPECT_EQ(Commit(c.messenger ? user.get() : nullptr, nullptr), State::kFailed);
    EXPECT_TRUE(m_error.Failed());
    EXPECT_EQ(m_afterCancel, State::kCanceled);
    m_state->failReadSector->clear();
    const auto asked = user->Asked();
    ASSERT_EQ(asked.size(), c.questions);
    for (const auto& question : asked) {
      EXPECT_EQ(question.message.ToUtf8(), "Failed to read data from the disk.");
      EXPECT_EQ(question.details.ToUtf8().rfind("Failed to read from the sector ", 0), 0u) << question.details.ToUtf8();
      EXPECT_EQ(question.flags, 0x20E11u);
    }
    // Nothing moved: the table is as sfdisk wrote it.
    const std::vector<Testing::ToolPartition> parts = HostDriver::SfdiskPartitions(m_image);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].start, kExt);
  }
}

}  // namespace engine_commit_test
