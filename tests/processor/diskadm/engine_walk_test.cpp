// The walk of queued operations on the real engine: an MBR disk made by
// sfdisk with two FAT primaries, an ext4 and an NTFS logical and free
// space, a second disk with the same table, and the first disk's archive
// written by kestrom-host backup, opened as an emulated and an archive
// computer. Operations are queued through the properties; the texts of the
// walk are checked against the real formatter fed with what sfdisk, blkid
// and the label tools report, and the engine's modes and selection against
// what they were before.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <memory>
#include <string>
#include <vector>

#include "common/text_table.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "da_api/merge_split/merge.h"
#include "fdisk/part_types.h"
#include "processor/diskadm/commit.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/user_operation.h"
#include "processor/diskadm/texts.h"
#include "processor/message_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"
#include "resizer/ext2fs/fs_ext2.h"
#include "resizer/fat/fat16_processor.h"
#include "resizer/fsnone/nofs_processor.h"
#include "resizer/ntfs/ntfs_processor.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/made_once.h"
#include "testing/temp_dir.h"

namespace engine_walk_test {

using DaProcessor::PendingOperationList;
using Processor::String;
using Processor::Variant;
using Testing::Capture;
using Testing::HostDriver;
using Testing::Quote;
using Testing::RunShell;

constexpr unsigned long long kPart = 40960;  // 20 MiB
constexpr unsigned long long kBoot = 2048;
constexpr unsigned long long kSecond = 43008;
constexpr unsigned long long kExtended = 83968;
constexpr unsigned long long kLinux = 86016;
constexpr unsigned long long kData = 129024;
constexpr unsigned long long kFreeInside = 169984;
constexpr unsigned long long kFreeOutside = 210944;

std::string Utf8(const String& s) { return s.ToUtf8(); }
unsigned long long Get(da_property p) { return DaGetProperty(p); }

// The disks and the archive, made once per build directory (the archive
// by this build's host tool) and copied into the program's own folder.
class Fixtures {
 public:
  Fixtures() : disk(dir.Join("disk.img")), second(dir.Join("second.img")), archive(dir.Join("disk.kst")) {
    failure = Testing::MissingPrograms({"sfdisk", "mkfs.vfat", "mkfs.ext4", "mkfs.ntfs", "fatlabel", "e2label",
                                        "ntfslabel", "blkid", "dumpe2fs", "truncate", "dd"});
    if (!failure.empty()) return;
    const std::string table = "label: dos\\nstart=" + std::to_string(kBoot) + ", size=" + std::to_string(kPart) +
                              ", type=e\\nstart=" + std::to_string(kSecond) + ", size=" + std::to_string(kPart) +
                              ", type=e\\nstart=" + std::to_string(kExtended) + ", size=126976, type=5\\nstart=" +
                              std::to_string(kLinux) + ", size=" + std::to_string(kPart) + ", type=83\\nstart=" +
                              std::to_string(kData) + ", size=" + std::to_string(kPart) + ", type=7\\n";
    const std::string script =
        "set -e; for d in disk.img second.img; do truncate -s 128M \"$d\"; printf '" + table +
        "' | sfdisk -q \"$d\" >/dev/null; done; "
        "mkfs.vfat -F 16 -n BOOT --offset " + std::to_string(kBoot) + " disk.img " +
        std::to_string(kPart / 2) + " >/dev/null; "
        "mkfs.vfat -F 16 -n SECOND --offset " + std::to_string(kSecond) + " disk.img " +
        std::to_string(kPart / 2) + " >/dev/null; "
        "mkfs.ext4 -q -F -b 4096 -L LINUX -E offset=" + std::to_string(kLinux * 512) + " disk.img " +
        std::to_string(kPart / 2) + "k; "
        "truncate -s " + std::to_string(kPart * 512) + " ntfs.img; mkfs.ntfs -f -F -q -L DATA -p " +
        std::to_string(kData) + " -H 255 -S 63 ntfs.img >/dev/null; dd if=ntfs.img of=disk.img bs=512 seek=" +
        std::to_string(kData) + " conv=notrunc status=none; rm -f ntfs.img";
    struct stat tool {};
    ::stat(KESTROM_HOST_TOOL, &tool);
    const std::string made = Testing::MadeOnce(
        "engine-walk", script + std::to_string(tool.st_size) + "." + std::to_string(tool.st_mtim.tv_sec) + "." +
                           std::to_string(tool.st_mtim.tv_nsec),
        [&](const std::string& folder) {
          if (RunShell("cd " + Quote(folder) + " && { " + script + "; }") != 0) {
            failure = "making the disks failed";
            return false;
          }
          std::string out;
          if (Testing::RunHostTool("backup", folder + "/disk.kst", folder + "/disk.img", &out) != 0) {
            failure = "kestrom-host backup failed: " + out;
            return false;
          }
          return true;
        });
    if (made.empty()) {
      if (failure.empty()) failure = "the disks could not be made";
      return;
    }
    if (RunShell("cp --sparse=always " + Quote(made + "/disk.img") + " " + Quote(made + "/second.img") + " " +
                 Quote(made + "/disk.kst") + " " + Quote(dir.Path())) != 0)
      failure = "copying the disks failed";
  }

  // A partition of the first disk as a file of its own, for the tools.
  std::string Piece(unsigned long long start) const {
    const std::string path = dir.Join("piece-" + std::to_string(start) + ".img");
    RunShell("dd if=" + Quote(disk) + " of=" + Quote(path) + " bs=512 skip=" + std::to_string(start) + " count=" +
             std::to_string(kPart) + " status=none");
    return path;
  }

  const Testing::TempDir dir;
  const std::string disk;
  const std::string second;
  const std::string archive;
  std::string failure;
};

const Fixtures& Made() {
  static const Fixtures made;
  return made;
}

// What the caller sees of the engine: the modes a walk switches and the
// current objects. A listing builds the engine's holders anew, so the
// holder is compared by which one it is, not by its address.
struct Selection {
  unsigned long long computer, disk, hasHolder, id, begin, opMode, backupOpMode, noRelock;
  bool operator==(const Selection&) const = default;
};
Selection Now() {
  const bool holder = Get(prop_holder) != 0;
  return {Get(prop_computer),   Get(prop_cur_disk), holder,
          holder ? Get(prop_id) : 0, holder ? Get(prop_begin) : 0, Get(prop_op_mode),
          Get(prop_backup_op_mode), Get(prop_no_relock)};
}
std::ostream& operator<<(std::ostream& out, const Selection& s) {
  return out << "computer " << s.computer << " disk " << s.disk << " holder " << s.hasHolder << " id " << s.id
             << " begin " << s.begin << " op_mode " << s.opMode << " backup_op_mode " << s.backupOpMode
             << " no_relock " << s.noRelock;
}

// What a tool printed, without its line end.
std::string Tool(const std::string& command) {
  std::string out = Capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// The file-system text of what blkid finds at `start` of the first disk.
std::string FsTextByBlkid(unsigned long long start) {
  const std::string piece = Made().Piece(start);
  const std::string type = Tool("blkid -p -o value -s TYPE " + Quote(piece));
  if (type == "vfat") return Tool("blkid -p -o value -s VERSION " + Quote(piece));
  if (type == "ext4") return "Ext4";
  if (type == "ntfs") return "NTFS";
  return "(" + type + ")";
}
std::string LabelByTool(unsigned long long start) {
  const std::string piece = Made().Piece(start);
  const std::string type = Tool("blkid -p -o value -s TYPE " + Quote(piece));
  if (type == "vfat") return Tool("fatlabel " + Quote(piece) + " 2>/dev/null");
  if (type == "ext4") return Tool("e2label " + Quote(piece));
  if (type == "ntfs") return Tool("ntfslabel --force " + Quote(piece) + " 2>/dev/null");
  return "";
}
// sfdisk -d's start and size of the partition that starts at `start`.
unsigned long long SfdiskSize(const std::string& image, unsigned long long start) {
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(image))
    if (p.start == start) return p.size;
  return 0;
}

// One object of a partition-family description, as the tools see it.
struct ToolSlot {
  std::string disk = "1";
  std::string typeText;
  std::string fsText;
  std::string label;
  std::string sizeText;
  std::string letterText = "-";
};

String U(const std::string& s) { return String::FromUtf8(s); }

// The partition family's arguments as the tools see the two states, for an
// operation that changes at most the label and the letter of a partition
// whose type is its file system's own, on a computer with drive letters.
// Callers that show more lines set those arguments themselves.
std::vector<Variant> PartitionArgs(unsigned int ordinal, unsigned int total, const char* name, const ToolSlot& s0,
                                   const ToolSlot& s1, bool passes, unsigned long long passCount, bool fsLine,
                                   bool labelLines, bool letters) {
  const Variant zero(0);
  const String none;
  return {Variant(ordinal), Variant(U(std::to_string(total))), Variant(false), Variant(U(name)),
          Variant(U(s0.disk)), Variant(s1.disk != s0.disk), Variant(passCount), Variant(passes),
          Variant(U(s1.disk)), zero, Variant(U(s0.typeText)), zero, zero, Variant(U(s1.typeText)),
          zero, Variant(false), Variant(U(s0.fsText)), Variant(U(s1.fsText)),
          Variant(s1.fsText != s0.fsText), Variant(U(s0.label)), Variant(U(s1.label)),
          Variant(s1.label != s0.label), Variant(letters), Variant(false), Variant(labelLines),
          Variant(U(s0.sizeText)), Variant(U(s1.sizeText)), Variant(s1.sizeText != s0.sizeText),
          Variant(none), Variant(none), Variant(false), Variant(false), zero, zero, Variant(false),
          Variant(none), Variant(none), Variant(false), zero, zero, Variant(false),
          Variant(fsLine), Variant(U(s0.letterText)), Variant(U(s1.letterText)),
          Variant(s1.letterText != s0.letterText), Variant(false), Variant(none), Variant(false),
          Variant(none), Variant(false)};
}

std::string Formatted(const unsigned short* pattern, const std::vector<Variant>& args) {
  const std::unique_ptr<Processor::MessageFormat> formatter(Processor::CreateMessageFormat());
  String out;
  formatter->Format(out, String(pattern), args.data(), static_cast<int>(args.size()));
  return Utf8(out);
}

// The full and item texts of PartitionArgs by the real formatter.
std::pair<std::string, std::string> PartitionGolden(unsigned int ordinal, unsigned int total, const char* name,
                                                    const ToolSlot& s0, const ToolSlot& s1, bool passes,
                                                    unsigned long long passCount, bool fsLine, bool labelLines,
                                                    bool letters) {
  const std::string full = Formatted(
      TEXT_FORM_OP, PartitionArgs(ordinal, total, name, s0, s1, passes, passCount, fsLine, labelLines, letters));
  const std::vector<Variant> item = {Variant(s1.label != s0.label || (letters && s1.letterText != s0.letterText)),
                                     Variant(U(s0.label)), Variant(U(s1.label)), Variant(letters),
                                     Variant(U(s0.letterText)), Variant(U(s1.letterText))};
  return {full, Formatted(TEXT_FORM_OP_ITEM, item)};
}

std::string SizeText(unsigned long long sectors) {
  const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
  const double bytes = static_cast<double>(sectors) * 512;
  String out;
  sizes->Format(out, bytes, sizes->GetUnit(bytes, Processor::su_bytes), -1);
  return Utf8(out);
}

class EngineWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    DaStartup(0x1310);
    DaEnableResizer();
    parter_operation::InstallMergeFactory();
    PendingOperationList::SetCleanupNeeded(true);
    m_emulated = m_host.OpenEmulatedByProperty({Made().disk, Made().second});
    ASSERT_NE(m_emulated, 0u);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    m_disk1 = Get(prop_cur_disk);
    DaSetProperty(prop_disk_next, 0);
    m_disk2 = Get(prop_cur_disk);
    ASSERT_NE(m_disk1, 0u);
    ASSERT_NE(m_disk2, 0u);
    DaSetProperty(prop_tmp, 0);
  }
  void TearDown() override {
    DaProcessor::SetWalkMessageFormatFactory(nullptr);
    DaProcessor::PendingOperations().Clear();
    PendingOperationList::SetCleanupNeeded(false);
    DaCleanup();
  }
  void Select(unsigned long long disk, unsigned long long sector) {
    DaSetProperty(prop_computer, m_emulated);
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, sector);
  }
  // Walks the queue; the engine is as it was before.
  void Walk() {
    const Selection before = Now();
    PendingOperationList::Startup(0, false);
    EXPECT_EQ(Now(), before);
  }
  std::string Letter() { return std::string(1, static_cast<char>(Get(prop_letter))) + ":"; }

  HostDriver m_host;
  unsigned int m_emulated = 0;
  unsigned long long m_disk1 = 0;
  unsigned long long m_disk2 = 0;
};

TEST_F(EngineWalk, QueuedOperationsAreNamedByTheNamingTable) {
  struct Case {
    const char* name;
    std::function<void()> queue;
  };
  const std::vector<Case> cases = {
      {"Changing volume label",
       [&] {
         Select(m_disk1, kData + 10);
         DaProcessor::SetPartitionLabel(String(u"RENAMED"));
       }},
      {"Assigning drive letter",
       [&] {
         Select(m_disk1, kData + 10);
         DaSetProperty(prop_letter, 'E');
       }},
      {"Deleting partition",
       [&] {
         Select(m_disk1, kSecond + 10);
         DaSetProperty(prop_delete, 0);
       }},
      {"Creating partition",
       [&] {
         Select(m_disk1, kFreeOutside + 10);
         DaSetProperty(prop_create, 0);
         DaSetProperty(prop_size, 8192);
         DaSetProperty(prop_flush, 0);
       }},
      {"Formatting partition",
       [&] {
         Select(m_disk1, kSecond + 10);
         DaSetProperty(prop_context, 0);
         DaSetProperty(prop_format, 13);
         DaSetProperty(prop_flush, 0);
       }},
      {"Wiping unallocated space",
       [&] {
         Select(m_disk1, kFreeOutside + 10);
         DaSetProperty(prop_wipe, 3);
       }},
      // Forward into the free space and a cylinder shorter.
      {"Moving and resizing partition",
       [&] {
         Select(m_disk1, kData + 10);
         DaSetProperty(prop_context, 0);
         DaSetProperty(prop_begin, kFreeInside + 2048);
         DaSetProperty(prop_size, 20480);
         DaSetProperty(prop_flush, 0);
       }},
      // The second disk's partitions hold no file system.
      {"Moving partition sector by sector",
       [&] {
         Select(m_disk2, kLinux + 10);
         DaSetProperty(prop_context, 0);
         DaSetProperty(prop_begin, kFreeInside + 2048);
         DaSetProperty(prop_flush, 0);
       }},
      {"Merging partitions",
       [&] {
         Select(m_disk1, kSecond + 10);
         const unsigned long long source = Get(prop_id);
         Select(m_disk1, kBoot + 10);
         DaSetProperty(prop_merge_init, source);
         DaSetProperty(prop_merge_start, 0);
       }},
      // From the archive computer onto the emulated one: a copy, not a
      // restore.
      {"Copying partition",
       [&] {
         ASSERT_NE(m_host.OpenArchiveFileByProperty(Made().archive), 0u);
         DaSetProperty(prop_cur_disk, 0);
         DaSetProperty(prop_disk_next, 0);
         DaSetProperty(prop_find_interior, kBoot + 10);
         ASSERT_NE(Get(prop_computer_archive), 0u);
         DaSetProperty(prop_copy, 0);
         DaSetProperty(prop_disk, m_disk2);
         DaSetProperty(prop_begin, kFreeOutside);
         DaSetProperty(prop_flush, 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaDiscard();
    DaSetProperty(prop_tmp, 0);
    c.queue();
    ASSERT_EQ(Get(prop_error), 0u);
    Walk();
    ASSERT_EQ(PendingOperationList::GetCount(), 1u);
    const PendingOperationList& item = *DaProcessor::PendingOperations().GetHead();
    EXPECT_EQ(Utf8(item.shortText), c.name) << Utf8(item.fullText);
    EXPECT_NE(Utf8(item.fullText).find(std::string("<bold>") + c.name + "<endl/>"), std::string::npos);
    if (std::string(c.name) == "Wiping unallocated space") {
      EXPECT_NE(Utf8(item.fullText).find("Number of passes:\t<indent value=10>3</indent>"), std::string::npos);
    }
  }
}

TEST_F(EngineWalk, FullTextsAreTheFormattersTextOfWhatTheToolsReport) {
  // The label of the NTFS logical, then the deletion of the second FAT
  // primary, then a wipe of the free space behind the last logical.
  Select(m_disk1, kData + 10);
  ToolSlot data;
  data.typeText = Utf8(String(::GetTypeText(0x07)));
  data.fsText = FsTextByBlkid(kData);
  data.label = LabelByTool(kData);
  data.sizeText = SizeText(SfdiskSize(Made().disk, kData));
  data.letterText = Letter();
  ToolSlot renamed = data;
  renamed.label = "RENAMED";
  DaProcessor::SetPartitionLabel(String(u"RENAMED"));

  Select(m_disk1, kSecond + 10);
  ToolSlot second;
  second.typeText = Utf8(String(::GetTypeText(0x0E)));
  second.fsText = FsTextByBlkid(kSecond);
  second.label = LabelByTool(kSecond);
  second.sizeText = SizeText(SfdiskSize(Made().disk, kSecond));
  second.letterText = Letter();
  DaSetProperty(prop_delete, 0);

  // Free from the end of the last logical to the end of the disk.
  unsigned long long lastEnd = 0;
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(Made().disk))
    if (p.type != "5") lastEnd = std::max(lastEnd, p.start + p.size);
  ToolSlot free;
  free.sizeText = SizeText(262144 - lastEnd);
  Select(m_disk1, kFreeOutside + 10);
  DaSetProperty(prop_wipe, 3);
  ASSERT_EQ(Get(prop_error), 0u);

  EXPECT_EQ(data.label, "DATA");
  EXPECT_EQ(second.label, "SECOND");
  Walk();
  ASSERT_EQ(PendingOperationList::GetCount(), 3u);
  const auto& list = DaProcessor::PendingOperations();
  const auto label = PartitionGolden(1, 3, "Changing volume label", data, renamed, false, 0, true, true, true);
  EXPECT_EQ(Utf8(list.GetByOrdinal(1)->fullText), label.first);
  EXPECT_EQ(Utf8(list.GetByOrdinal(1)->itemText), label.second);
  const auto deleted = PartitionGolden(2, 3, "Deleting partition", second, second, false, 0, true, true, true);
  EXPECT_EQ(Utf8(list.GetByOrdinal(2)->fullText), deleted.first);
  const auto wiped = PartitionGolden(3, 3, "Wiping unallocated space", free, free, true, 3, false, false, false);
  EXPECT_EQ(Utf8(list.GetByOrdinal(3)->fullText), wiped.first);
}

TEST_F(EngineWalk, FileSystemTextsAndLabelsAgreeWithTheTools) {
  for (unsigned long long start : {kBoot, kSecond, kLinux, kData}) {
    SCOPED_TRACE(start);
    Select(m_disk1, start + 10);
    EXPECT_EQ(Utf8(String(DaProcessor::GetFsText(static_cast<fs_type>(Get(prop_fs)), 16))), FsTextByBlkid(start));
    EXPECT_EQ(Get(prop_size), SfdiskSize(Made().disk, start));
    String label;
    DaProcessor::GetPartitionLabel(label);
    EXPECT_EQ(Utf8(label), LabelByTool(start));
  }
}

// A formatter that fails on its first call.
Processor::MessageFormat* FailingFormatter() {
  struct Failing : Processor::MessageFormat {
    int Format(String&, const String&, const Variant*, int) override { throw Common::Error(0, 0x10424); }
    int Format(unsigned short*, unsigned long, const unsigned short*, unsigned long, const Variant*, int) override {
      throw Common::Error(0, 0x10424);
    }
  };
  return new Failing;
}

TEST_F(EngineWalk, AFailingFormatterLeavesTheEngineOutOfListingAndTheSelectionAsItWas) {
  Select(m_disk1, kData + 10);
  DaSetProperty(prop_letter, 'E');
  Select(m_disk1, kBoot + 10);
  DaSetProperty(prop_no_relock, 1);
  const Selection before = Now();
  DaProcessor::SetWalkMessageFormatFactory(&FailingFormatter);
  EXPECT_THROW(PendingOperationList::Startup(0, false), Common::Error);
  DaProcessor::SetWalkMessageFormatFactory(nullptr);
  EXPECT_EQ(Now(), before);
  EXPECT_EQ(PendingOperationList::GetTotalAddon(), 0u);
  // The engine works on: the next walk lists the letter.
  Walk();
  ASSERT_EQ(PendingOperationList::GetCount(), 1u);
  EXPECT_EQ(Utf8(DaProcessor::PendingOperations().GetHead()->shortText), "Assigning drive letter");
}

TEST_F(EngineWalk, TextFunctionsWithAnIdKeepTheSelectionOnEmulatedAndArchiveComputers) {
  Select(m_disk1, kData + 10);
  const unsigned long long dataId = Get(prop_id);
  const auto dataLetter = static_cast<char>(Get(prop_letter));
  ASSERT_TRUE(dataLetter >= 'C' && dataLetter <= 'Z');
  Select(m_disk1, kBoot + 10);
  const unsigned long long bootId = Get(prop_id);
  const Selection onEmulated = Now();
  EXPECT_EQ(DaProcessor::GetPartitionLetter(static_cast<unsigned int>(dataId)), dataLetter);
  String out;
  DaProcessor::GetPartitionString(out, static_cast<unsigned int>(dataId));
  EXPECT_EQ(Utf8(out), std::string(1, dataLetter) + ":");
  DaProcessor::GetPartitionSignature(out, DaProcessor::ps_bios, static_cast<unsigned int>(dataId));
  EXPECT_EQ(Utf8(out), "d(0)p(6)");
  EXPECT_EQ(Now(), onEmulated);
  EXPECT_EQ(Get(prop_id), bootId);
  // What is queued next is queued for the partition the caller selected,
  // also when the engine replays its history.
  DaProcessor::SetPartitionLabel(String(u"RENAMED"));
  Walk();
  ASSERT_EQ(PendingOperationList::GetCount(), 1u);
  EXPECT_NE(Utf8(DaProcessor::PendingOperations().GetHead()->fullText).find("Volume label:\t<indent value=10>BOOT<"),
            std::string::npos)
      << Utf8(DaProcessor::PendingOperations().GetHead()->fullText);
  DaDiscard();
  DaSetProperty(prop_tmp, 0);

  ASSERT_NE(m_host.OpenArchiveFileByProperty(Made().archive), 0u);
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_find_interior, kData + 10);
  const unsigned long long archivedData = Get(prop_id);
  const auto archivedLetter = static_cast<unsigned short>(Get(prop_letter));
  DaSetProperty(prop_find_interior, kBoot + 10);
  const std::string bootLetter(1, static_cast<char>(Get(prop_letter)));
  const Selection onArchive = Now();
  const unsigned long long pit = Get(prop_archive_pit_cur);
  {
    DaProcessor::CurrentSection outer;
    DaProcessor::GetPartitionDisplayName(out, String(), String(), String());
    EXPECT_EQ(Utf8(out), "BOOT (" + bootLetter + ":)");
    {
      DaProcessor::CurrentSection inner;
      DaSetProperty(prop_computer, m_emulated);
      DaSetProperty(prop_cur_disk, m_disk2);
    }
    EXPECT_EQ(Now(), onArchive);
    DaProcessor::GetPartitionLabel(out);
    EXPECT_EQ(Utf8(out), "BOOT");
    EXPECT_EQ(DaProcessor::GetPartitionLetter(static_cast<unsigned int>(archivedData)), archivedLetter);
    EXPECT_EQ(Now(), onArchive);
  }
  EXPECT_EQ(Now(), onArchive);
  EXPECT_EQ(Get(prop_archive_pit_cur), pit);
}

class SavedOperation : public DaProcessor::UserOperation {
 public:
  unsigned int GetProgressValue() override { return 0; }
  int GetOperationName(String& name) override {
    name = String(u"Backing up chosen files");
    return name.length();
  }
  int GetShortOperationName(String& name) const override {
    name = String(u"File backup");
    return name.length();
  }
  bool Commit() override { return true; }
};

TEST_F(EngineWalk, ASavedUserOperationIsListedByItsOwnNames) {
  Select(m_disk1, kSecond + 10);
  DaSetProperty(prop_delete, 0);
  auto* saved = new SavedOperation;
  saved->Save();
  EXPECT_NE(saved->GetDaId(), 0u);
  EXPECT_EQ(DaProcessor::UserOperation::FindByDaId(saved->GetDaId()), saved);
  Walk();
  ASSERT_EQ(PendingOperationList::GetCount(), 2u);
  const PendingOperationList& item = *DaProcessor::PendingOperations().GetByOrdinal(2);
  EXPECT_EQ(item.code, static_cast<unsigned int>(prop_user_property));
  EXPECT_EQ(Utf8(item.shortText), "File backup");
  EXPECT_EQ(Utf8(item.fullText),
            "Operation 2 of 2<endl/><tabpoint value=30><bold>Backing up chosen files<endl/></bold>");
  DaDiscard();
  delete DaProcessor::UserOperation::FindByDaId(saved->GetDaId());
}


// A letter queued over the one a partition has shows both, in every walk:
// each walk replays the queue on a reset model, which must find the letter
// free again rather than taken by the previous replay.
TEST_F(EngineWalk, AQueuedLetterOverAnotherShowsTheOldAndTheNewInEveryWalk) {
  Select(m_disk1, kData + 10);
  ToolSlot data;
  data.typeText = Utf8(String(::GetTypeText(0x07)));
  data.fsText = FsTextByBlkid(kData);
  data.label = LabelByTool(kData);
  data.sizeText = SizeText(SfdiskSize(Made().disk, kData));
  data.letterText = Letter();
  const char wanted = data.letterText == "R:" ? 'S' : 'R';
  ToolSlot lettered = data;
  lettered.letterText = std::string(1, wanted) + ":";
  DaSetProperty(prop_letter, static_cast<unsigned long long>(wanted));
  ASSERT_EQ(Get(prop_error), 0u);
  EXPECT_EQ(Letter(), lettered.letterText);
  const auto golden = PartitionGolden(1, 1, "Assigning drive letter", data, lettered, false, 0, true, true, true);
  for (int walk = 0; walk < 3; ++walk) {
    SCOPED_TRACE(walk);
    Walk();
    ASSERT_EQ(PendingOperationList::GetCount(), 1u);
    const PendingOperationList& item = *DaProcessor::PendingOperations().GetHead();
    EXPECT_EQ(Utf8(item.fullText), golden.first);
    EXPECT_EQ(Utf8(item.itemText), golden.second);
    Select(m_disk1, kData + 10);
    EXPECT_EQ(Letter(), lettered.letterText);
  }
}


// Each walk replays a history that holds the pushes of the walks before it
// (the engine records them outside tmp mode); walks in a row, with and
// without a queued operation, leave the modes and the selection as they
// were.
TEST_F(EngineWalk, WalksInARowLeaveTheModesAndTheSelectionAsTheyWere) {
  for (const unsigned long long relock : {0ULL, 1ULL}) {
    SCOPED_TRACE(relock);
    DaDiscard();
    DaSetProperty(prop_tmp, 0);
    Select(m_disk1, kData + 10);
    DaSetProperty(prop_no_relock, relock);
    for (int walk = 0; walk < 3; ++walk) Walk();
    DaSetProperty(prop_letter, 'R');
    for (int walk = 0; walk < 3; ++walk) Walk();
    EXPECT_EQ(Get(prop_no_relock), relock);
    EXPECT_EQ(PendingOperationList::GetCount(), 1u);
  }
}

// The operations whose after-state the engine plans: sizes rounded to its
// own boundaries, places, clusters and types chosen when it lays the
// operation out. Each is queued on copies of the disks, walked by the
// commit's preparation and committed; the text must equal the formatter's
// text of what sfdisk, blkid, the label tools and fsck.fat report on the
// committed disks.
class EngineWalkCommit : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    m_disk = m_host.Dir().Join("disk.img");
    m_second = m_host.Dir().Join("second.img");
    ASSERT_EQ(RunShell("cp --sparse=always " + Quote(Made().disk) + " " + Quote(m_disk) + " && cp --sparse=always " +
                       Quote(Made().second) + " " + Quote(m_second)), 0);
    DaStartup(0x1310);
    DaEnableResizer();
    EnableNONE();
    EnableFAT16();
    EnableFAT32();
    EnableEXT2FS();
    EnableNTFS();
    parter_operation::InstallMergeFactory();
    m_state = std::make_shared<Testing::FileEmulatedComputerReader::State>();
    m_emulated = m_host.OpenEmulatedByProperty({m_disk, m_second}, {}, m_state);
    ASSERT_NE(m_emulated, 0u);
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    m_disk1 = Get(prop_cur_disk);
    DaSetProperty(prop_disk_next, 0);
    m_disk2 = Get(prop_cur_disk);
    DaSetProperty(prop_tmp, 0);
  }
  void TearDown() override {
    DaProcessor::PendingOperations().Clear();
    DaCleanup();
  }
  void Select(unsigned long long disk, unsigned long long sector) {
    DaSetProperty(prop_computer, m_emulated);
    DaSetProperty(prop_cur_disk, disk);
    DaSetProperty(prop_find_interior, sector);
  }
  unsigned int Commit() {
    Processor::AutoRef<DaProcessor::Commit> commit = DaProcessor::CreateDaCommit();
    auto* impl = dynamic_cast<DaProcessor::CommitImpl*>(commit.get());
    EXPECT_EQ(commit->Prepare(false), 0u);
    m_steps.clear();
    for (auto* p = DaProcessor::PendingOperations().GetHead(); p; p = p->next) m_steps.push_back(p->fullText.ToUtf8());
    DaCommit();
    const unsigned int state = impl->_GetDoneState();
    m_error = commit->GetDaError();
    commit->Done();
    return state;
  }
  // The walk's full text of the only queued operation, the commit done.
  std::string WalkAndCommit() {
    EXPECT_EQ(Get(prop_error), 0u);
    EXPECT_EQ(Commit(), static_cast<unsigned int>(Processor::ProgressHandler::_tagProgressState::kSucceeded))
        << std::hex << m_error.GetCode();
    EXPECT_EQ(m_steps.size(), 1u);
    return m_steps.empty() ? std::string() : m_steps.front();
  }
  // The engine's letter of the selected partition, as the walk writes it.
  static std::string Letter() {
    const auto letter = static_cast<char>(Get(prop_letter));
    return letter >= 'C' && letter <= 'Z' ? std::string(1, letter) + ":" : "-";
  }
  // The same of the partition at `start`, after the commit.
  std::string LetterAt(unsigned long long disk, unsigned long long start) {
    Select(disk, start + 10);
    return Letter();
  }

  HostDriver m_host;
  std::string m_disk, m_second;
  std::shared_ptr<Testing::FileEmulatedComputerReader::State> m_state;
  unsigned int m_emulated = 0;
  unsigned long long m_disk1 = 0, m_disk2 = 0;
  std::vector<std::string> m_steps;
  Common::Error m_error;
};


// A partition of an image as a file of its own, for the tools.
std::string PieceOf(const Testing::TempDir& dir, const std::string& image, unsigned long long start,
                    unsigned long long count) {
  const std::string path = dir.Join("piece-" + std::to_string(start) + "-" + std::to_string(count) + ".img");
  RunShell("rm -f " + Quote(path) + "; dd if=" + Quote(image) + " of=" + Quote(path) + " bs=512 skip=" +
           std::to_string(start) + " count=" + std::to_string(count) + " status=none");
  return path;
}

// What sfdisk -d lists of an image, by start.
Testing::ToolPartition PartitionAt(const std::string& image, unsigned long long start) {
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(image))
    if (p.start == start) return p;
  return {};
}
// The partition of sfdisk -d that is not in `before` (by start and size).
Testing::ToolPartition NewPartition(const std::string& image, const std::vector<Testing::ToolPartition>& before) {
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(image)) {
    if (p.type == "5") continue;
    const bool known = std::any_of(before.begin(), before.end(), [&](const Testing::ToolPartition& b) {
      return b.start == p.start && b.size == p.size;
    });
    if (!known) return p;
  }
  return {};
}

// A slot as the tools see the file-system piece: file-system text by blkid,
// label by the file system's label tool, size by sfdisk.
ToolSlot SlotOfPiece(const std::string& piece, unsigned long long sectors, const std::string& disk,
                     const std::string& letter) {
  ToolSlot slot;
  slot.disk = disk;
  const std::string type = Tool("blkid -p -o value -s TYPE " + Quote(piece));
  if (type == "vfat") {
    slot.fsText = Tool("blkid -p -o value -s VERSION " + Quote(piece));
    slot.label = Tool("fatlabel " + Quote(piece) + " 2>/dev/null");
  } else if (type == "ntfs") {
    slot.fsText = "NTFS";
    slot.label = Tool("ntfslabel --force " + Quote(piece) + " 2>/dev/null");
  } else if (type == "ext4") {
    slot.fsText = "Ext4";
    slot.label = Tool("e2label " + Quote(piece));
  } else {
    slot.fsText = type.empty() ? "None" : "(" + type + ")";
  }
  slot.sizeText = SizeText(sectors);
  slot.letterText = letter;
  return slot;
}

// One figure of fsck.fat -n -v: the number before `what`.
unsigned long long FatFigure(const std::string& piece, const std::string& what) {
  const std::string out = Capture("fsck.fat -n -v " + Quote(piece) + " 2>/dev/null");
  const std::size_t at = out.find(" " + what);
  if (at == std::string::npos) return 0;
  std::size_t begin = out.rfind('\n', at);
  begin = begin == std::string::npos ? 0 : begin + 1;
  return std::stoull(out.substr(begin, at - begin));
}
String KilobytesText(double bytes) {
  const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
  String out;
  sizes->Format(out, bytes, Processor::su_kb, -1);
  return out;
}
String BytesText(double bytes) {
  const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
  String out;
  sizes->Format(out, bytes, Processor::su_bytes, -1);
  return out;
}
std::string TypeLine(const std::string& sfdiskType) {
  const auto type = static_cast<unsigned char>(std::stoul(sfdiskType, nullptr, 16));
  String out;
  DaProcessor::GetTypeText(out, type);
  return Utf8(out);
}

TEST_F(EngineWalkCommit, AMoveWithResizeShowsTheSizeTheCommitLeaves) {
  Select(m_disk1, kData + 10);
  const std::string letter = Letter();
  const ToolSlot s0 = SlotOfPiece(Made().Piece(kData), kPart, "1", letter);
  DaSetProperty(prop_context, 0);
  DaSetProperty(prop_begin, kFreeInside + 2048);
  DaSetProperty(prop_size, 20480);
  DaSetProperty(prop_flush, 0);
  const std::string text = WalkAndCommit();
  // The engine lays the partition out on its own boundaries: somewhere
  // after the asked start, no larger than asked.
  const Testing::ToolPartition moved = NewPartition(m_disk, HostDriver::SfdiskPartitions(Made().disk));
  ASSERT_GE(moved.start, kFreeInside + 2048) << Capture("sfdisk -d " + Quote(m_disk));
  ASSERT_LE(moved.size, 20480u);
  ASSERT_GT(moved.size, 0u);
  const ToolSlot s1 = SlotOfPiece(PieceOf(m_host.Dir(), m_disk, moved.start, moved.size), moved.size, "1", letter);
  EXPECT_EQ(s1.fsText, "NTFS");
  EXPECT_EQ(s1.label, "DATA");
  EXPECT_EQ(text, PartitionGolden(1, 1, "Moving and resizing partition", s0, s1, false, 0, true, true, true).first);
}

TEST_F(EngineWalkCommit, ASectorBySectorMoveShowsTheTypeAndNoFileSystem) {
  Select(m_disk2, kLinux + 10);
  const std::string letter = Letter();
  ToolSlot s0 = SlotOfPiece(PieceOf(m_host.Dir(), Made().second, kLinux, kPart), kPart, "2", letter);
  s0.typeText = TypeLine(PartitionAt(Made().second, kLinux).type);
  DaSetProperty(prop_context, 0);
  DaSetProperty(prop_begin, kFreeInside + 2048);
  DaSetProperty(prop_flush, 0);
  const std::string text = WalkAndCommit();
  const Testing::ToolPartition moved = NewPartition(m_second, HostDriver::SfdiskPartitions(Made().second));
  ASSERT_EQ(moved.size, kPart) << Capture("sfdisk -d " + Quote(m_second));
  ASSERT_GE(moved.start, kFreeInside + 2048);
  ToolSlot s1 = SlotOfPiece(PieceOf(m_host.Dir(), m_second, moved.start, moved.size), moved.size, "2", letter);
  s1.typeText = TypeLine(moved.type);
  EXPECT_EQ(s0.fsText, "None");
  EXPECT_EQ(s1.typeText, s0.typeText);
  std::vector<Variant> args =
      PartitionArgs(1, 1, "Moving partition sector by sector", s0, s1, false, 0, true, false, true);
  args[23] = Variant(true);  // a type that is no file system's own is shown
  EXPECT_EQ(text, Formatted(TEXT_FORM_OP, args));
}

TEST_F(EngineWalkCommit, ACreateShowsThePartitionTheCommitMakes) {
  const std::vector<Testing::ToolPartition> before = HostDriver::SfdiskPartitions(m_disk);
  Select(m_disk1, kFreeOutside + 10);
  DaSetProperty(prop_create, 0);
  DaSetProperty(prop_size, 8192);
  DaSetProperty(prop_flush, 0);
  const std::string text = WalkAndCommit();
  const Testing::ToolPartition made = NewPartition(m_disk, before);
  ASSERT_GT(made.size, 0u) << Capture("sfdisk -d " + Quote(m_disk));
  ASSERT_LE(made.size, 8192u);
  const ToolSlot slot = SlotOfPiece(PieceOf(m_host.Dir(), m_disk, made.start, made.size), made.size, "1",
                                    LetterAt(m_disk1, made.start));
  EXPECT_EQ(slot.fsText, "FAT16");
  EXPECT_EQ(text, PartitionGolden(1, 1, "Creating partition", slot, slot, false, 0, true, true, true).first);
}

TEST_F(EngineWalkCommit, AFormatShowsTheNewLabelAndClusterSizeOfTheFormattedFileSystem) {
  Select(m_disk1, kSecond + 10);
  const std::string letter = Letter();
  const std::string old = Made().Piece(kSecond);
  const ToolSlot s0 = SlotOfPiece(old, kPart, "1", letter);
  DaSetProperty(prop_context, 0);
  DaSetProperty(prop_format, 12);
  DaSetProperty(prop_flush, 0);
  const std::string text = WalkAndCommit();
  const std::string formatted = PieceOf(m_host.Dir(), m_disk, kSecond, kPart);
  const ToolSlot s1 = SlotOfPiece(formatted, PartitionAt(m_disk, kSecond).size, "1", letter);
  EXPECT_EQ(s0.label, "SECOND");
  EXPECT_EQ(s1.fsText, "FAT16");
  const unsigned long long before = FatFigure(old, "bytes per cluster");
  const unsigned long long after = FatFigure(formatted, "bytes per cluster");
  ASSERT_NE(before, 0u);
  ASSERT_NE(after, 0u);
  std::vector<Variant> args = PartitionArgs(1, 1, "Formatting partition", s0, s1, false, 0, true, true, true);
  args[28] = Variant(KilobytesText(static_cast<double>(before)));
  args[29] = Variant(KilobytesText(static_cast<double>(after)));
  args[30] = Variant(true);            // a Microsoft file system: clusters, not blocks
  args[31] = Variant(before != after);
  EXPECT_EQ(text, Formatted(TEXT_FORM_OP, args));
}

TEST_F(EngineWalkCommit, AMergeShowsBothPartitionsAndTheMergedFileSystem) {
  Select(m_disk1, kSecond + 10);
  const std::string secondLetter = Letter();
  const unsigned long long source = Get(prop_id);
  Select(m_disk1, kBoot + 10);
  const std::string bootLetter = Letter();
  const std::string boot = Made().Piece(kBoot);
  const std::string second = Made().Piece(kSecond);
  const ToolSlot s0 = SlotOfPiece(boot, kPart, "1", bootLetter);
  const ToolSlot s2 = SlotOfPiece(second, kPart, "1", secondLetter);
  DaSetProperty(prop_merge_init, source);
  DaSetProperty(prop_merge_start, 0);
  const std::string text = WalkAndCommit();
  const Testing::ToolPartition merged = PartitionAt(m_disk, kBoot);
  ASSERT_EQ(merged.size, 2 * kPart + (kSecond - kBoot - kPart)) << Capture("sfdisk -d " + Quote(m_disk));
  const std::string result = PieceOf(m_host.Dir(), m_disk, kBoot, merged.size);
  const ToolSlot s1 = SlotOfPiece(result, merged.size, "1", LetterAt(m_disk1, kBoot));
  EXPECT_EQ(s1.label, s0.label);
  EXPECT_EQ(RunShell("fsck.fat -n " + Quote(result) + " >/dev/null 2>&1"), 0);
  const auto figures = [&](const std::string& what) {
    return std::vector<unsigned long long>{FatFigure(boot, what), FatFigure(second, what), FatFigure(result, what)};
  };
  const std::vector<unsigned long long> clusters = figures("bytes per cluster");
  const std::vector<unsigned long long> fats = {FatFigure(boot, "FATs,"), FatFigure(second, "FATs,"),
                                                FatFigure(result, "FATs,")};
  const std::vector<unsigned long long> roots = figures("root directory entries");
  for (unsigned long long n : clusters) ASSERT_NE(n, 0u);
  const auto differ = [](const std::vector<unsigned long long>& v) { return v[0] != v[2] || v[1] != v[2]; };
  const auto differText = [](const std::string& a, const std::string& b, const std::string& c) {
    return c != a || c != b;
  };
  const Variant zero(0);
  const std::vector<Variant> first = {
      Variant(1), Variant(U("1")), Variant(false), Variant(U("Merging partitions")),
      Variant(U(s0.disk)), Variant(U(s2.disk)), Variant(U(s1.disk)), Variant(differText(s0.disk, s2.disk, s1.disk)),
      Variant(U(s0.letterText)), Variant(U(s2.letterText)), Variant(U(s1.letterText)), Variant(true),
      zero, Variant(U(s0.typeText)), zero, zero, Variant(U(s2.typeText)), zero, zero, Variant(U(s1.typeText)), zero,
      Variant(false),
      Variant(U(s0.fsText)), Variant(U(s2.fsText)), Variant(U(s1.fsText)),
      Variant(differText(s0.fsText, s2.fsText, s1.fsText))};
  const std::vector<Variant> rest = {
      Variant(U(s0.label)), Variant(U(s2.label)), Variant(U(s1.label)),
      Variant(differText(s0.label, s2.label, s1.label)), Variant(true),
      Variant(U(s0.sizeText)), Variant(U(s2.sizeText)), Variant(U(s1.sizeText)),
      Variant(KilobytesText(static_cast<double>(clusters[0]))), Variant(KilobytesText(static_cast<double>(clusters[1]))),
      Variant(KilobytesText(static_cast<double>(clusters[2]))), Variant(true), Variant(differ(clusters)),
      Variant(fats[0]), Variant(fats[1]), Variant(fats[2]), Variant(differ(fats)),
      Variant(BytesText(0)), Variant(BytesText(0)), Variant(BytesText(0)), Variant(false),
      Variant(roots[0]), Variant(roots[1]), Variant(roots[2]), Variant(differ(roots))};
  EXPECT_EQ(text, Formatted(TEXT_FORM_OP_MERGE1, first) + Formatted(TEXT_FORM_OP_MERGE2, rest));
}

TEST_F(EngineWalkCommit, ACopyFromTheArchiveComputerShowsTheTargetDiskAndItsNewLetter) {
  const std::vector<Testing::ToolPartition> before = HostDriver::SfdiskPartitions(m_second);
  ASSERT_NE(m_host.OpenArchiveFileByProperty(Made().archive), 0u);
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_find_interior, kBoot + 10);
  ASSERT_NE(Get(prop_computer_archive), 0u);
  const std::string archivedLetter = Letter();
  const ToolSlot s0 = SlotOfPiece(Made().Piece(kBoot), kPart, "1", archivedLetter);
  DaSetProperty(prop_copy, 0);
  DaSetProperty(prop_disk, m_disk2);
  DaSetProperty(prop_begin, kFreeOutside);
  DaSetProperty(prop_flush, 0);
  const std::string text = WalkAndCommit();
  const Testing::ToolPartition copied = NewPartition(m_second, before);
  ASSERT_EQ(copied.size, kPart) << Capture("sfdisk -d " + Quote(m_second));
  ASSERT_GE(copied.start, kFreeOutside);
  const std::string piece = PieceOf(m_host.Dir(), m_second, copied.start, copied.size);
  const ToolSlot s1 = SlotOfPiece(piece, copied.size, "2", LetterAt(m_disk2, copied.start));
  EXPECT_EQ(s1.fsText, s0.fsText);
  EXPECT_EQ(s1.label, "BOOT");
  EXPECT_EQ(RunShell("fsck.fat -n " + Quote(piece) + " >/dev/null 2>&1"), 0);
  std::vector<Variant> args = PartitionArgs(1, 1, "Copying partition", s0, s1, false, 0, true, true, true);
  args[5] = Variant(false);  // a disk of an archive is no disk the partition leaves
  EXPECT_EQ(text, Formatted(TEXT_FORM_OP, args));
}
}  // namespace engine_walk_test
