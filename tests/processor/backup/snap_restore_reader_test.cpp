// The snapshot-restore reader: the delegate passes the reader's calls on,
// keys are kept only when the wrapped reader takes them, a partition the
// context does not hold is refused; over the emulated computers of the host
// driver, the restore context of queued copies (one record per archive
// partition, Windows boot roles), a commit that lays the partitions out and
// writes no data, and the archive's location read from the engine with its
// selections given back.

#include "processor/backup/snap_restore_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "da_api/archive_computer.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/holder.h"
#include "fdisk/holder_lookup.h"
#include "image_list_reader.h"
#include "processor/diskadm/engine.h"
#include "products/kiv/kiv_api/os_type.h"
#include "products/kiv/os_detect/os_for_backup.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/shell_quote.h"

namespace snap_restore_reader_test {

using ProcessorBackupTest::ImageListReader;
using ProcessorBackupTest::ThreePointList;
using Testing::HostDriver;
using Testing::Quote;

unsigned long long Get(da_property p) { return DaGetProperty(p); }

// A tool's one-line answer without its line end.
std::string Answer(const std::string& command) {
  std::string out = Testing::Capture(command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

std::string Hex(const std::vector<unsigned char>& bytes, bool reversed) {
  std::string out;
  char digits[3];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(digits, sizeof digits, "%02X", bytes[reversed ? bytes.size() - 1 - i : i]);
    out += digits;
  }
  return out;
}

TEST(SnapRestoreReader, TheFilePrefixIsDroppedOnlyWhenMoreFollowsIt) {
  struct Row {
    const char16_t* in;
    const char16_t* out;
  };
  const Row rows[] = {
      {u"file:/srv/a.kst", u"/srv/a.kst"}, {u"file:x", u"x"},       {u"file:", u"file:"},
      {u"File:/a", u"File:/a"},             {u"/srv/file:a", u"/srv/file:a"}, {u"", u""},
      {u"file", u"file"},
  };
  for (const Row& row : rows) {
    const Common::WString in(reinterpret_cast<const unsigned short*>(row.in));
    SCOPED_TRACE(Common::WStringToUtf8(in));
    EXPECT_EQ(RemoveUriPrefix(in), Common::WString(reinterpret_cast<const unsigned short*>(row.out)));
  }
}

TEST(SnapRestoreReader, AKeyIsKeptOnlyWhenTheWrappedReaderTakesItAndACopyKeepsWhatWasCollected) {
  auto* inner = new ImageListReader(ThreePointList());
  SnapRestoreBackupImageReader reader(std::unique_ptr<resizer::BackupImageReader>(inner), Processor::String(u"user"),
                                      Processor::String(u"secret"));
  EXPECT_EQ(reader.GetUserName(), Processor::String(u"user"));
  EXPECT_EQ(reader.GetPassword(), Processor::String(u"secret"));
  EXPECT_TRUE(reader.OwnsWrapped());
  const std::vector<unsigned char> good(32, 0x11);
  EXPECT_TRUE(reader.SetRecoveredKey(good).IsSuccess());
  EXPECT_EQ(reader.GetRecoveredKey(), good);
  inner->refuseKeys = true;
  EXPECT_EQ(reader.SetRecoveredKey(std::vector<unsigned char>(16, 0x22)).GetCode(), 0x70099u);
  EXPECT_EQ(reader.GetRecoveredKey(), good);
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"key 32", "key 16"}));
  // Everything else goes to the wrapped reader.
  EXPECT_EQ(reader.GetImagesCount(), 6u);
  EXPECT_EQ(reader.GetImageTime(2), 2000u);

  reader.SetArchiveName(Common::Utf8ToWString("/srv/a.kst"));
  SnapRestoreBackupImageReader second(&reader);
  EXPECT_FALSE(second.OwnsWrapped());
  EXPECT_EQ(second.GetWrapped(), inner);
  EXPECT_EQ(second.GetRecoveredKey(), good);
  EXPECT_EQ(second.GetArchiveLocation().archiveName, Common::Utf8ToWString("/srv/a.kst"));
  EXPECT_EQ(second.GetPassword(), Processor::String(u"secret"));
}

TEST(SnapRestoreReader, APartitionTheContextDoesNotHoldIsRefusedNamingItsIndex) {
  SnapRestoreBackupImageReader reader(std::make_unique<ImageListReader>(ThreePointList()), Processor::String(),
                                      Processor::String());
  PartitionParameters target;
  FormatParameters format;
  const Common::Error error = reader.RestorePartition(5, target, format);
  EXPECT_EQ(error.GetCode(), kSnapRestoreNoRecordCode);
  EXPECT_EQ(error.GetNumber("index"), 5u);
  EXPECT_TRUE(reader.GetRestoreContext().empty());
}

// ---------------------------------------------------------------------------
// Over the engine.

class SnapRestoreEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "mkfs.fat", "mkfs.ext4", "mkntfs", "mcopy", "blkid", "cmp"}), "");
    DaStartup(0x1210);
    DaEnableResizer();
  }
  void TearDown() override { DaCleanup(); }

  // The VM disk of examples/make-vm-disk, backed up; the archive's bytes.
  std::string MakeVmDisk() {
    const std::string examples = Testing::SourcePath("examples");
    EXPECT_EQ(Testing::RunShell("bash " + Quote(examples + "/make-vm-disk") + " " + Quote(m_host.Dir().Path()) +
                                " >/dev/null 2>&1"),
              0);
    m_disk = m_host.Dir().Join("vm-disk.img");
    da_computer* computer = m_host.OpenEmulated({m_disk});
    EXPECT_NE(computer, nullptr);
    if (!computer) return std::string();
    return m_host.BackupComputer(computer);
  }
  // Opens `bytes` as an archive computer through a snapshot-restore reader;
  // the reader (owned by the engine from now on) and the computer.
  SnapRestoreBackupImageReader* OpenSnapArchive(const std::string& bytes, unsigned int& computer) {
    resizer::BackupImageReader* inner = nullptr;
    EXPECT_TRUE(resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), inner).IsSuccess());
    if (!inner) return nullptr;
    auto* reader = new SnapRestoreBackupImageReader(std::unique_ptr<resizer::BackupImageReader>(inner),
                                                    Processor::String(), Processor::String());
    DaSetProperty(prop_open_archive, reinterpret_cast<unsigned long long>(static_cast<resizer::BackupImageReader*>(reader)));
    computer = static_cast<unsigned int>(Get(prop_computer));
    EXPECT_NE(computer, 0u);
    return reader;
  }
  // The ids of the partitions of the current computer's first disk, by
  // their first sector.
  static std::vector<std::pair<unsigned long long, unsigned long long>> Partitions() {
    std::vector<std::pair<unsigned long long, unsigned long long>> out;
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_holder, 0);
    for (DaSetProperty(prop_next_iter, 0); Get(prop_holder); DaSetProperty(prop_next_iter, 0))
      if (Get(prop_is_partition)) out.push_back({Get(prop_begin), Get(prop_id)});
    return out;
  }
  // Queues a copy of archive partition `source` onto `disk` at `begin`.
  static void QueueCopy(unsigned int archive, unsigned long long source, unsigned long long disk,
                        unsigned long long begin) {
    DaSetProperty(prop_computer, archive);
    DaSetProperty(prop_archive_pit_cur, 0);
    DaSetProperty(prop_id, source);
    DaSetProperty(prop_copy, 0);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_disk, disk);
    EXPECT_EQ(Get(prop_error), 0u);
    DaSetProperty(prop_begin, begin);
    EXPECT_EQ(Get(prop_error), 0u);
  }

  HostDriver m_host;
  std::string m_disk;
};

TEST_F(SnapRestoreEngine, QueuedCopiesGiveOneRecordEachAndTheCommitLaysOutWithoutWritingData) {
  const std::string bytes = MakeVmDisk();
  ASSERT_FALSE(bytes.empty());
  const std::string target = m_host.MakeBlankImage("target.img", 128);
  const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
  ASSERT_NE(emulated, 0u);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long targetDisk = Get(prop_cur_disk);
  unsigned int archive = 0;
  SnapRestoreBackupImageReader* reader = OpenSnapArchive(bytes, archive);
  ASSERT_NE(reader, nullptr);
  DaSetProperty(prop_archive_pit_cur, 0);
  const auto sources = Partitions();
  ASSERT_GE(sources.size(), 2u);

  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, emulated);
  DaSetProperty(prop_cur_disk, targetDisk);
  DaSetProperty(prop_disk_init, kPSTypeMbr);
  ASSERT_EQ(Get(prop_error), 0u);
  // The FAT partition twice (the second copy lands behind the first), then
  // the ext4 one.
  QueueCopy(archive, sources[0].second, targetDisk, sources[0].first);
  QueueCopy(archive, sources[0].second, targetDisk, 100000);
  QueueCopy(archive, sources[1].second, targetDisk, sources[1].first);
  DaSetProperty(prop_tmp, 1);

  DaSetProperty(prop_computer, archive);
  reader->UpdateRestoreContext();
  const SnapRestoreBackupImageReader::RestoreContext& context = reader->GetRestoreContext();
  ASSERT_EQ(context.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(context[i].sourceId, sources[i].second);
    EXPECT_EQ(context[i].targetDisk, targetDisk);
    EXPECT_NE(context[i].targetId, 0u);
    const holder* h = GetHolderById(static_cast<unsigned int>(sources[i].second));
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(context[i].archiveIndex, GetArchivePartitionIndex(h));
    EXPECT_FALSE(context[i].systemPartition || context[i].bootPartition);
    EXPECT_EQ(reader->FindRestoreDataByDaApiIndex(sources[i].second) - context.begin(), static_cast<long>(i));
    EXPECT_EQ(reader->FindRestoreDataByArchIndex(context[i].archiveIndex) - context.begin(), static_cast<long>(i));
  }
  // A second gathering adds nothing for the same partitions.
  reader->UpdateRestoreContext();
  EXPECT_EQ(reader->GetRestoreContext().size(), 2u);

  DaCommitLite(nullptr);
  EXPECT_EQ(Get(prop_error), 0u);
  // The records took the parameters the commit chose.
  for (const SnapRestoreBackupImageReader::RestoreData& record : reader->GetRestoreContext()) {
    EXPECT_NE(record.partition.Size, 0u);
    EXPECT_NE(record.partition.Disk, nullptr);
  }
  // The layout is written; no partition received data.
  const std::vector<Testing::ToolPartition> written = HostDriver::SfdiskPartitions(target);
  ASSERT_EQ(written.size(), 3u);
  for (const Testing::ToolPartition& p : written) {
    SCOPED_TRACE(p.start);
    EXPECT_EQ(Testing::RunShell("dd if=" + Quote(target) + " bs=512 skip=" + std::to_string(p.start) +
                                " count=" + std::to_string(p.size) + " status=none | cmp -s -n " +
                                std::to_string(p.size * 512) + " - /dev/zero"),
              0);
  }
}

// A disk queued as the host queues one (the stored disk copied whole onto
// the target): a record for each of its partitions, the table written as
// stored, and no partition data.
TEST_F(SnapRestoreEngine, ADiskQueuedAsTheHostQueuesItIsLaidOutAsStoredWithoutData) {
  const std::string bytes = MakeVmDisk();
  ASSERT_FALSE(bytes.empty());
  const std::string target = m_host.MakeBlankImage("target.img", 128);
  const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
  ASSERT_NE(emulated, 0u);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long targetDisk = Get(prop_cur_disk);
  unsigned int archive = 0;
  SnapRestoreBackupImageReader* reader = OpenSnapArchive(bytes, archive);
  ASSERT_NE(reader, nullptr);
  DaSetProperty(prop_archive_pit_cur, 0);
  const auto sources = Partitions();
  ASSERT_EQ(sources.size(), 3u);
  const unsigned long long sourceDisk = Get(prop_cur_disk);
  ASSERT_NE(Get(prop_disk_is_copied), 0u);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, emulated);
  DaSetProperty(prop_cur_disk, targetDisk);
  DaSetProperty(prop_copy_disk_dangerous, sourceDisk);
  ASSERT_EQ(Get(prop_error), 0u);
  DaSetProperty(prop_tmp, 1);
  DaSetProperty(prop_computer, archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  reader->UpdateRestoreContext();
  ASSERT_EQ(reader->GetRestoreContext().size(), sources.size());
  for (const auto& [begin, id] : sources) EXPECT_NE(reader->FindRestoreDataByDaApiIndex(id), reader->GetRestoreContext().end());

  DaCommitLite(nullptr);
  EXPECT_EQ(Get(prop_error), 0u);
  const std::string table = "sfdisk -d " + Quote(target) + " | sed -e '/^device:/d' -e 's/^[^:]*://'";
  EXPECT_EQ(Testing::Capture(table), Testing::Capture("sfdisk -d " + Quote(m_disk) + " | sed -e '/^device:/d' -e 's/^[^:]*://'"));
  for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(target)) {
    SCOPED_TRACE(p.start);
    EXPECT_EQ(Testing::RunShell("dd if=" + Quote(target) + " bs=512 skip=" + std::to_string(p.start) +
                                " count=" + std::to_string(p.size) + " status=none | cmp -s -n " +
                                std::to_string(p.size * 512) + " - /dev/zero"),
              0);
  }
  for (const SnapRestoreBackupImageReader::RestoreData& record : reader->GetRestoreContext())
    EXPECT_NE(record.partition.Size, 0u) << record.sourceId;
}

// The system and boot partitions of a Windows installation of the archive
// carry their marks and the OS type; a GPT Windows disk has them apart.
TEST_F(SnapRestoreEngine, TheRecordsOfAWindowsDiskCarryItsSystemAndBootRoles) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "nasm", "ntfs-3g", "sgdisk", "hivexsh", "x86_64-w64-mingw32-gcc",
                                      "x86_64-w64-mingw32-windres"}),
            "");
  // A static link keeps the detection's seam filler only when it is named.
  kiv::InstallSystemsLister();
  const std::string made = m_host.Dir().Join("windows");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(made) + " && python3 " +
                              Quote(Testing::SourcePath("testing/make-windows-disk.py")) + " gpt " + Quote(made) +
                              " >/dev/null 2>&1"),
            0);
  da_computer* source = m_host.OpenEmulated({made + "/disk.img"});
  ASSERT_NE(source, nullptr);
  const std::string bytes = m_host.BackupComputer(source);
  ASSERT_FALSE(bytes.empty());
  const std::string target = m_host.MakeBlankImage("target.img", 96);
  const unsigned int emulated = m_host.OpenEmulatedByProperty({target});
  ASSERT_NE(emulated, 0u);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long targetDisk = Get(prop_cur_disk);
  unsigned int archive = 0;
  SnapRestoreBackupImageReader* reader = OpenSnapArchive(bytes, archive);
  ASSERT_NE(reader, nullptr);
  DaSetProperty(prop_archive_pit_cur, 0);
  const auto sources = Partitions();
  ASSERT_EQ(sources.size(), 2u);
  DaSetProperty(prop_tmp, 0);
  DaSetProperty(prop_computer, emulated);
  DaSetProperty(prop_cur_disk, targetDisk);
  DaSetProperty(prop_disk_init, kPSTypeGpt | kDiskInitWithoutReserved);
  ASSERT_EQ(Get(prop_error), 0u);
  for (const auto& [begin, id] : sources) QueueCopy(archive, id, targetDisk, begin);
  DaSetProperty(prop_tmp, 1);
  DaSetProperty(prop_computer, archive);
  DaSetProperty(prop_archive_pit_cur, 0);
  reader->UpdateRestoreContext();
  const SnapRestoreBackupImageReader::RestoreContext& context = reader->GetRestoreContext();
  ASSERT_EQ(context.size(), 2u);
  // The ESP holds the boot manager that starts the installation; the NTFS
  // partition holds Windows, under its system root.
  const SnapRestoreBackupImageReader::RestoreData& esp = *reader->FindRestoreDataByDaApiIndex(sources[0].second);
  const SnapRestoreBackupImageReader::RestoreData& windows = *reader->FindRestoreDataByDaApiIndex(sources[1].second);
  EXPECT_TRUE(esp.bootPartition);
  EXPECT_FALSE(esp.systemPartition);
  EXPECT_TRUE(esp.systemRoot.empty());
  EXPECT_TRUE(kiv_api::IsOsTypeWinnt(static_cast<kiv_api::os_type>(esp.osType)));
  EXPECT_TRUE(windows.systemPartition);
  EXPECT_FALSE(windows.bootPartition);
  EXPECT_EQ(Common::WStringToUtf8(windows.systemRoot), "Windows");
  DaCleanup();
  DaStartup(0x1210);
}

// The archive's location read from the partition made current: begin and
// size as sfdisk lists them, the serial as blkid shows it, the disk
// signature as the table's label id. An ext4 partition answers false after
// begin and size were read; a disk without a BIOS number answers false
// before anything is read.
TEST_F(SnapRestoreEngine, TheArchiveLocationIsReadFromTheCurrentPartition) {
  MakeVmDisk();
  const std::vector<Testing::ToolPartition> tool = HostDriver::SfdiskPartitions(m_disk);
  ASSERT_EQ(tool.size(), 3u);
  const unsigned int emulated = m_host.OpenEmulatedByProperty({m_disk});
  ASSERT_NE(emulated, 0u);
  const std::string label = Answer("sfdisk -d " + Quote(m_disk) + " | sed -n 's/^label-id: 0x//p'");
  SnapRestoreBackupImageReader reader(std::make_unique<ImageListReader>(ThreePointList()), Processor::String(),
                                      Processor::String());
  auto partitions = Partitions();
  ASSERT_EQ(partitions.size(), 3u);
  struct Row {
    const char* name;
    bool found;
    std::size_t serialBytes;
  };
  const Row rows[] = {{"fat", true, 4}, {"ext4", false, 0}, {"ntfs", true, 8}};
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(rows[i].name);
    DaSetProperty(prop_computer, emulated);
    DaSetProperty(prop_id, partitions[i].second);
    ASSERT_EQ(Get(prop_begin), tool[i].start);
    EXPECT_EQ(reader.UpdateArchiveLocation(), rows[i].found);
    const SnapRestoreBackupImageReader::ArchiveLocation& where = reader.GetArchiveLocation();
    EXPECT_EQ(where.begin, tool[i].start);
    EXPECT_EQ(where.size, tool[i].size);
    char signature[9];
    std::snprintf(signature, sizeof signature, "%08x", where.diskSignature);
    EXPECT_EQ(signature, label);
    if (!rows[i].found) continue;
    ASSERT_EQ(where.serial.size(), rows[i].serialBytes);
    std::string serial = Hex(where.serial, true);
    if (rows[i].serialBytes == 4) serial.insert(4, "-");
    EXPECT_EQ(serial, Answer("blkid -p -O " + std::to_string(tool[i].start * 512) + " -s UUID -o value " +
                             Quote(m_disk)));
  }
  // Shown without a BIOS number, the disk gives nothing.
  DaSetProperty(prop_cur_disk, 0);
  DaSetProperty(prop_disk_next, 0);
  DaSetProperty(prop_disk_has_bios_num_emu, 0);
  DaSetProperty(prop_disk_bios_num_emu_active, 1);
  ASSERT_EQ(Get(prop_disk_has_bios_num), 0u);
  DaSetProperty(prop_cur_disk, 0);
  partitions = Partitions();
  ASSERT_EQ(partitions.size(), 3u);
  SnapRestoreBackupImageReader fresh(std::make_unique<ImageListReader>(ThreePointList()), Processor::String(),
                                     Processor::String());
  DaSetProperty(prop_id, partitions[0].second);
  EXPECT_FALSE(fresh.UpdateArchiveLocation());
  EXPECT_EQ(fresh.GetArchiveLocation().size, 0u);
}

// Locating by a partition id or a path saves the engine's selections and
// gives them back, found or not.
TEST_F(SnapRestoreEngine, LocatingByIdOrPathGivesTheEngineItsComputerAndDiskBack) {
  const std::string image = m_host.MakeMbrImage("disk.img");
  const unsigned int emulated = m_host.OpenEmulatedByProperty({image});
  ASSERT_NE(emulated, 0u);
  DaSetProperty(prop_disk_next, 0);
  const unsigned long long disk = Get(prop_cur_disk);
  ASSERT_NE(disk, 0u);
  SnapRestoreBackupImageReader reader(std::make_unique<ImageListReader>(ThreePointList()), Processor::String(),
                                      Processor::String());
  // The local computer (no disks here) has no partition of that id, and no
  // partition holds the path.
  EXPECT_FALSE(reader.UpdateArchiveLocation(123456u));
  EXPECT_EQ(Get(prop_computer), emulated);
  EXPECT_EQ(Get(prop_cur_disk), disk);
  EXPECT_FALSE(reader.UpdateArchiveLocation(Common::Utf8ToWString("file:" + m_host.Dir().Join("none/a.kst"))));
  EXPECT_EQ(Get(prop_computer), emulated);
  EXPECT_EQ(Get(prop_cur_disk), disk);
  EXPECT_FALSE(reader.SelectPartitionByFilename(Common::Utf8ToWString(m_host.Dir().Join("disk.img"))));
}

}  // namespace snap_restore_reader_test
