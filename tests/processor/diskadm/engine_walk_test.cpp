// The walk of queued operations on the real engine: an MBR disk made by
// sfdisk with two FAT primaries, an ext4 and an NTFS logical and free
// space, a second disk with the same table, and the first disk's archive
// written by kestrom-host backup, opened as an emulated and an archive
// computer. Operations are queued through the properties; the texts of the
// walk are checked against the real formatter fed with what sfdisk, blkid
// and the label tools report, and the engine's modes and selection against
// what they were before.

#include <gtest/gtest.h>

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
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/pending_list.h"
#include "processor/diskadm/user_operation.h"
#include "processor/diskadm/texts.h"
#include "processor/message_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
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

// The disks and the archive, made once for the program.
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
    const std::string ntfs = dir.Join("ntfs.img");
    const std::string script =
        "set -e; for d in " + Quote(disk) + " " + Quote(second) + "; do truncate -s 128M \"$d\"; printf '" + table +
        "' | sfdisk -q \"$d\" >/dev/null; done; "
        "mkfs.vfat -F 16 -n BOOT --offset " + std::to_string(kBoot) + " " + Quote(disk) + " " +
        std::to_string(kPart / 2) + " >/dev/null; "
        "mkfs.vfat -F 16 -n SECOND --offset " + std::to_string(kSecond) + " " + Quote(disk) + " " +
        std::to_string(kPart / 2) + " >/dev/null; "
        "mkfs.ext4 -q -F -O ^metadata_csum -b 4096 -L LINUX -E offset=" + std::to_string(kLinux * 512) + " " + Quote(disk) + " " +
        std::to_string(kPart / 2) + "k; "
        "truncate -s " + std::to_string(kPart * 512) + " " + Quote(ntfs) + "; mkfs.ntfs -f -F -q -L DATA -p " +
        std::to_string(kData) + " -H 255 -S 63 " + Quote(ntfs) + " >/dev/null; dd if=" + Quote(ntfs) + " of=" +
        Quote(disk) + " bs=512 seek=" + std::to_string(kData) + " conv=notrunc status=none; rm -f " + Quote(ntfs);
    if (RunShell(script) != 0) {
      failure = "making the disks failed";
      return;
    }
    std::string out;
    if (Testing::RunHostTool("backup", archive, disk, &out) != 0) failure = "kestrom-host backup failed: " + out;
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

// The partition family's full and item texts by the real formatter, for an
// operation that changes at most the label and the letter of a partition
// whose type is its file system's own, on a computer with drive letters.
std::pair<std::string, std::string> PartitionGolden(unsigned int ordinal, unsigned int total, const char* name,
                                                    const ToolSlot& s0, const ToolSlot& s1, bool passes,
                                                    unsigned long long passCount, bool fsLine, bool labelLines,
                                                    bool letters) {
  const Variant zero(0);
  const String none;
  std::vector<Variant> args = {Variant(ordinal), Variant(U(std::to_string(total))), Variant(false), Variant(U(name)),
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
  const std::unique_ptr<Processor::MessageFormat> formatter(Processor::CreateMessageFormat());
  String full;
  formatter->Format(full, String(TEXT_FORM_OP), args.data(), static_cast<int>(args.size()));
  const Variant item[] = {Variant(s1.label != s0.label || (letters && s1.letterText != s0.letterText)),
                          Variant(U(s0.label)), Variant(U(s1.label)), Variant(letters), Variant(U(s0.letterText)),
                          Variant(U(s1.letterText))};
  String itemText;
  formatter->Format(itemText, String(TEXT_FORM_OP_ITEM), item, 6);
  return {Utf8(full), Utf8(itemText)};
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
}  // namespace engine_walk_test
