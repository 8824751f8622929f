// The Safenook on an emulated computer, made at run time: sfdisk lays out a
// partition of type 0xbc at 1 MiB, mkfs.vfat labels it "KESTROM NK", mcopy
// writes the protection file (UTF-16LE, LF lines), and sfdisk --part-type
// and mlabel confirm it. The computer's only local-computer selection is
// pointed at the emulated computer, and mounts through the system (mode 2)
// are served by the engine's FAT driver, as no block device exists here.
// Shown: the browser lists exactly that partition (near misses of type or
// label list nothing; the OEM service partition is recognised but not
// listed); the protection entries; a file backup of make_tree.sh's tree
// and its append (mdir, fsck.fat -n) restored equal for each point through
// the hidden points; an image backup of a second disk made by make-vm-disk
// that kestrom-host reads back whole; and a full partition that makes room
// by deleting the older archive, but never the one being written.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file_error.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/mount_function.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/backup_place.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/backup/service_partition.h"
#include "processor/converter.h"
#include "processor/diskadm/archive_operation.h"
#include "processor/diskadm/engine.h"
#include "testing/cat.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace servpart_nook_test {

using DaProcessor::ImageArchive;
using DaProcessor::PointInTimeInfo;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }
std::string Tools() { return "MTOOLS_SKIP_CHECK=1 "; }

// ---- the stand-ins: the local computer and the system's mounts ----

unsigned long long g_emulated = 0;
unsigned long long SetToEmulated(da_property property, unsigned long long value) {
  if (property == prop_computer_local && g_emulated != 0)
    return DaProcessor::DefaultEngine().setProperty(prop_computer, g_emulated);
  return DaProcessor::DefaultEngine().setProperty(property, value);
}

// A system mount of a partition of the emulated computer, as the system
// would give it: the FAT volume read and written in place.
class SystemMountByDriver : public MountFileSystemFunction {
 public:
  using MountFileSystemFunction::Mount;
  rio_dir* Mount(unsigned int partitionId, unsigned int mode) override {
    if (mode != static_cast<unsigned int>(MountMode::NativeOnly)) return nullptr;
    ++mounts;
    return MountFATFileSystem.Mount(partitionId, MountMode::DriverOnly);
  }
  int mounts = 0;
};

// ---- images ----

// The protection file's bytes: each entry encoded, LF between lines,
// UTF-16LE.
std::string ProtectionBytes(const std::vector<std::string>& lines) {
  String text;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i != 0) text.append(u'\n');
    String encoded;
    if (!lines[i].empty()) Processor::Encode(encoded, String::FromUtf8(lines[i]));
    text.append(encoded);
  }
  std::string bytes;
  for (int32_t i = 0; i < text.length(); ++i) {
    bytes.push_back(static_cast<char>(text.charAt(i) & 0xFF));
    bytes.push_back(static_cast<char>(text.charAt(i) >> 8));
  }
  return bytes;
}

// A disk of `mib` MiB with one partition at 1 MiB of `partitionMib` MiB,
// type `type`, FAT labelled `label`, holding the protection file when
// `protection` is given. Empty when a tool failed.
std::string MakeNook(const Testing::TempDir& dir, const std::string& name, unsigned int mib, unsigned int partitionMib,
                     const std::string& type, const std::string& label,
                     const std::vector<std::string>* protection = nullptr) {
  const std::string image = dir.Join(name);
  const unsigned int sectors = partitionMib * 2048;
  std::string script = "set -e; truncate -s " + std::to_string(mib) + "M " + Quote(image) +
                       "; printf 'label: dos\\nstart=2048, size=" + std::to_string(sectors) + ", type=" + type +
                       "\\n' | sfdisk -q " + Quote(image) + "; mkfs.vfat -n " + Quote(label) + " --offset 2048 " +
                       Quote(image) + " " + std::to_string(sectors / 2) + " >/dev/null 2>&1";
  if (protection) {
    const std::string file = dir.Join(name + ".protection");
    std::ofstream(file, std::ios::binary) << ProtectionBytes(*protection);
    script += "; " + Tools() + "mcopy -i " + Quote(image + "@@1M") + " " + Quote(file) +
              " ::8A5E4382_A319_2514_F5D3_40D34397D3B4";
  }
  if (Testing::RunShell(script) != 0) return std::string();
  // The fixture as the tools see it.
  if (Testing::Capture("sfdisk --part-type " + Quote(image) + " 1 2>/dev/null | tr -d ' \\n'") != type)
    return std::string();
  if (Sh(Tools() + "mlabel -s -i " + Quote(image + "@@1M") + " ::").find(" is " + label) == std::string::npos)
    return std::string();
  return image;
}

// A disk with one FAT partition holding `kib` KiB of random data.
std::string MakeDataDisk(const Testing::TempDir& dir, const std::string& name, unsigned int kib) {
  const std::string image = dir.Join(name);
  const std::string data = dir.Join(name + ".data");
  const std::string script =
      "set -e; truncate -s 32M " + Quote(image) + "; printf 'label: dos\\nstart=2048, type=c\\n' | sfdisk -q " +
      Quote(image) + "; mkfs.vfat --offset 2048 " + Quote(image) + " 31744 >/dev/null 2>&1; head -c " +
      std::to_string(kib) + "K /dev/urandom > " + Quote(data) + "; " + Tools() + "mcopy -i " + Quote(image + "@@1M") +
      " " + Quote(data) + " ::data.bin";
  return Testing::RunShell(script) == 0 ? image : std::string();
}

// The volume files in the partition at 1 MiB of `image`, as mdir lists
// them.
std::string Listing(const std::string& image) {
  return Sh(Testing::Cat(Tools(), "mdir -b -i ", Quote(image + "@@1M"),
                         " :: | grep -i kaf | sed 's|^::/||' | sort | tr '\\n' ' '"));
}

// fsck.fat -n of the partition at 1 MiB of `image` (`mib` MiB): its
// status.
int FsckStatus(const std::string& image, unsigned int mib, std::string* out) {
  const std::string part = image + ".part";
  int status = -1;
  *out = Testing::Capture("dd if=" + Quote(image) + " of=" + Quote(part) + " bs=1M skip=1 count=" +
                              std::to_string(mib) + " status=none && fsck.fat -n " + Quote(part) + " 2>&1; s=$?; rm -f " +
                              Quote(part) + "; exit $s",
                          &status);
  return status;
}

std::string Volume(const PointInTimeInfo& point) { return Common::WStringToUtf8(Common::WString(point.volumeName)); }

// ---- the engine ----

class RoadOperation : public DaProcessor::ArchiveOperationImpl {
 public:
  RoadOperation() : ImageArchive(nullptr) {}
  void WriteFileArchive() { _SetArchiveType(kFileArchive); }
};

class NookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "truncate", "mkfs.vfat", "mcopy", "mdir", "mlabel", "fsck.fat", "dd",
                                        "head", "diff", "bash", "setfattr"}),
              "");
    m_fat = FileSystemProbes::SetProbe(FileSystemProbes::kFat, &MountFATFileSystemImplementation);
    m_before = MountFileSystemFunction::SetDefault(&m_mount);
    DaProcessor::Engine engine{};
    engine.setProperty = &SetToEmulated;
    m_engine = DaProcessor::InstallEngine(&engine);
    DaStartup(0x1310);
    DaEnableResizer();
  }
  void TearDown() override {
    g_emulated = 0;
    DaCleanup();
    DaProcessor::InstallEngine(&m_engine);
    MountFileSystemFunction::SetDefault(m_before);
    FileSystemProbes::SetProbe(FileSystemProbes::kFat, m_fat);
  }
  // Opens the images as the emulated computer the places are looked for on.
  unsigned int Open(const std::vector<std::string>& images) {
    const unsigned int id = m_host.OpenEmulatedByProperty(images);
    g_emulated = id;
    return id;
  }
  // The partition ids of the places the browser lists.
  static std::vector<unsigned int> Listed() {
    const AutoRef<DaProcessor::PlaceBrowser> browser(new DaProcessor::PlaceBrowser(nullptr));
    std::vector<unsigned int> ids;
    const std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(nullptr);
    for (; it && it->valid(); it->next()) {
      const AutoRef<DaProcessor::BackupPlace> place = it->GetItem().QueryInterface<DaProcessor::BackupPlace>();
      ids.push_back(place ? place->GetPartitionId() : 0);
    }
    return ids;
  }
  // The id of the first partition of the current computer's disk `disk`
  // (from 1).
  static unsigned int PartitionOf(unsigned int computer, unsigned int disk) {
    const DaProcessor::CurrentSection section;
    DaSetProperty(prop_computer, computer);
    DaSetProperty(prop_holder, 0);
    unsigned int seen = 0;
    for (;;) {
      DaSetProperty(prop_next_sort, 0);
      if (DaGetProperty(prop_holder) == 0) return 0;
      if (DaGetProperty(prop_is_partition) != 0 && ++seen == disk)
        return static_cast<unsigned int>(DaGetProperty(prop_id));
    }
  }

  Testing::HostDriver m_host;
  SystemMountByDriver m_mount;

 private:
  MountImplementation m_fat = nullptr;
  MountFileSystemFunction* m_before = nullptr;
  DaProcessor::Engine m_engine{};
};

TEST_F(NookTest, TheBrowserListsExactlyTheSafenookPartition) {
  const Testing::TempDir& dir = m_host.Dir();
  const std::vector<std::string> protection = {"secret"};
  const std::string nook = MakeNook(dir, "d.img", 64, 63, "bc", "KESTROM NK", &protection);
  ASSERT_NE(nook, "");
  const unsigned int computer = Open({nook});
  ASSERT_NE(computer, 0u);
  const unsigned int id = PartitionOf(computer, 1);
  ASSERT_NE(id, 0u);
  EXPECT_EQ(Listed(), std::vector<unsigned int>{id});
  EXPECT_TRUE(DaProcessor::HaveServicePartition(nullptr));
  EXPECT_TRUE(DaProcessor::IsServicePartition(id));
  // 0 asks about the current partition, and what is current stays so.
  DaSetProperty(prop_id, id);
  EXPECT_TRUE(DaProcessor::IsServicePartition(0));
  EXPECT_EQ(DaGetProperty(prop_id), id);
  const AutoRef<DaProcessor::PlaceBrowser> browser(new DaProcessor::PlaceBrowser(nullptr));
  EXPECT_TRUE(browser->Empty());  // true: it holds places

  const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetKestromSafenook(nullptr);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->GetPartitionId(), id);
  EXPECT_EQ(place->GetSize(), 63ull << 20);
  EXPECT_FALSE(place->IsOemServicePartition());
  // Clones share one mount until it is let go.
  const AutoRef<DaProcessor::BackupPlace> clone = place->Clone().QueryInterface<DaProcessor::BackupPlace>();
  EXPECT_EQ(clone->Compare(place.get()), Processor::CompareTree::kEqual);
  EXPECT_EQ(DaProcessor::GetBackupPlace(nullptr)->Compare(place.get()), Processor::CompareTree::kEqual);
  ASSERT_NE(place->GetRIODir(), nullptr);
  EXPECT_EQ(clone->GetRIODir(), place->GetRIODir());
  EXPECT_EQ(m_mount.mounts, 1);
  EXPECT_LE(place->GetFreeSpace(), place->GetSize());
  EXPECT_TRUE(place->CheckPassword(String(u"secret")));
  EXPECT_FALSE(place->CheckPassword(String(u"Secret")));
  place->Unmount();
  ASSERT_NE(clone->GetRIODir(), nullptr);
  EXPECT_EQ(m_mount.mounts, 2);
  String strid(u"id: ");
  EXPECT_TRUE(place->GetSTRID(strid));
  EXPECT_GT(strid.length(), 4);

  // Places appended by hand go to the end, carry their sizes, and leave by
  // their partition; an iterator keeps the list it was made with.
  const DaProcessor::PlacePartitionInfo info{0, 5000, 1200};
  browser->AppendPlace(id + 100, info);
  std::unique_ptr<Processor::Browser::Iterator> it = browser->GetIterator(nullptr);
  ASSERT_TRUE(it && it->valid());
  it->prev();
  EXPECT_FALSE(it->valid());
  EXPECT_FALSE(it->GetItem());
  it->next();
  it->next();
  ASSERT_TRUE(it->valid());
  const AutoRef<DaProcessor::BackupPlace> byHand = it->GetItem().QueryInterface<DaProcessor::BackupPlace>();
  ASSERT_TRUE(byHand);
  EXPECT_EQ(byHand->GetSize(), 5000u);
  EXPECT_EQ(byHand->GetFreeSpace(), 1200u);
  browser->RemovePlace(byHand.get());
  browser->RemovePlace(place.get());
  EXPECT_FALSE(browser->Empty());
  it->next();
  EXPECT_FALSE(it->valid());

  // The near misses, each a computer of its own: nothing listed.
  const struct {
    const char* type;
    const char* label;
  } misses[] = {{"c", "KESTROM NK"}, {"bc", "kestrom nk"}, {"bc", "KESTROM NK2"}, {"bc", "KESTROM SVC"}};
  int n = 0;
  for (const auto& miss : misses) {
    SCOPED_TRACE(miss.label);
    const std::string image = MakeNook(dir, "miss" + std::to_string(n++) + ".img", 8, 6, miss.type, miss.label);
    ASSERT_NE(image, "");
    const unsigned int other = Open({image});
    ASSERT_NE(other, 0u);
    EXPECT_EQ(Listed(), std::vector<unsigned int>{});
    EXPECT_FALSE(DaProcessor::HaveServicePartition(nullptr));
    EXPECT_FALSE(DaProcessor::GetBackupPlace(nullptr));
    const AutoRef<DaProcessor::PlaceBrowser> empty(new DaProcessor::PlaceBrowser(nullptr));
    EXPECT_FALSE(empty->GetIterator(nullptr));
    EXPECT_FALSE(empty->Empty());
    const unsigned int partition = PartitionOf(other, 1);
    EXPECT_FALSE(DaProcessor::IsServicePartition(partition));
    const AutoRef<DaProcessor::BackupPlace> made(new DaProcessor::BackupPlace(partition));
    EXPECT_EQ(made->IsOemServicePartition(), std::string(miss.label) == "KESTROM SVC");
    // No protection file: no password, no reminder.
    EXPECT_TRUE(made->CheckPassword(String(u"any")));
    EXPECT_FALSE(made->CheckReminder(String()));
  }
}

TEST_F(NookTest, WithoutAComputerTheBrowserSaysSoOnceAndListsNothing) {
  g_emulated = 0xFFFFFF;  // no such computer
  const AutoRef<DaProcessor::PlaceBrowser> browser(new DaProcessor::PlaceBrowser(nullptr));
  Testing::RecordingTraceSink trace;
  EXPECT_FALSE(browser->GetIterator(nullptr));
  EXPECT_FALSE(browser->GetIterator(nullptr));
  const std::vector<Testing::RecordedEvent> errors = trace.Events(Common::kEventError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].module, 11u);
  EXPECT_EQ(errors[0].code, 508u);
  EXPECT_EQ(errors[0].text, "Internal error: Computer was not opened! ");
  EXPECT_FALSE(DaProcessor::GetKestromSafenook(nullptr));
}

TEST_F(NookTest, TheProtectionEntriesAreReadFromTheirLines) {
  const Testing::TempDir& dir = m_host.Dir();
  const std::vector<std::string> files[] = {
      {"one"},
      {"pass", "question?", "answer"},
      {"pass", "question?", "answer", "more"},
      {"", "q", "a"},
  };
  std::vector<std::string> images;
  for (std::size_t i = 0; i < 4; ++i) {
    images.push_back(MakeNook(dir, "p" + std::to_string(i) + ".img", 8, 6, "bc", "KESTROM NK", &files[i]));
    ASSERT_NE(images.back(), "");
  }
  ASSERT_NE(Open(images), 0u);
  const std::vector<unsigned int> ids = Listed();
  ASSERT_EQ(ids.size(), 4u);
  std::vector<AutoRef<DaProcessor::BackupPlace>> places;
  for (unsigned int id : ids) places.emplace_back(new DaProcessor::BackupPlace(id));

  EXPECT_EQ(places[0]->GetPlaceEntry(1), String(u"one"));
  EXPECT_TRUE(places[0]->GetReminderQuestion().isEmpty());
  EXPECT_TRUE(places[0]->GetPlaceEntry(3).isEmpty());
  EXPECT_FALSE(places[0]->CheckReminder(String()));
  EXPECT_FALSE(places[0]->CheckReminder(String(u"one")));
  EXPECT_TRUE(places[0]->CheckPassword(String(u"one")));
  EXPECT_FALSE(places[0]->CheckPassword(String()));

  EXPECT_EQ(places[1]->GetReminderQuestion(), String(u"question?"));
  EXPECT_EQ(places[1]->GetPlaceEntry(3), String(u"answer"));
  EXPECT_TRUE(places[1]->CheckReminder(String(u"answer")));
  EXPECT_FALSE(places[1]->CheckReminder(String(u"Answer")));

  // Everything after the second line feed is the answer: the third line, a
  // line feed and the fourth, which is no longer the third line's text.
  EXPECT_FALSE(places[2]->CheckReminder(String(u"answer")));
  EXPECT_NE(places[2]->GetPlaceEntry(3), String(u"answer"));
  EXPECT_EQ(places[2]->GetReminderQuestion(), String(u"question?"));

  // No password set: any password passes.
  EXPECT_TRUE(places[3]->CheckPassword(String(u"anything")));
  EXPECT_TRUE(places[3]->CheckPassword(String()));
  EXPECT_TRUE(places[3]->CheckReminder(String(u"a")));
}

// Backs `source` up into the computer's Safenook by the hidden selection;
// `made` is the increment type the archive took.
unsigned int BackupHidden(const std::string& source, unsigned int incrementType, unsigned int* made = nullptr) {
  AutoRef<RoadOperation> op(new RoadOperation());
  op->SetIncrementType(incrementType);
  op->WriteFileArchive();
  if (!op->SelectArchiveHidden()) return 100;
  const unsigned int opened = op->OpenWrite();
  if (opened != ImageArchive::kOpened) return opened;
  if (made) *made = op->GetIncrementType();
  DaProcessor::FileBackupBuilder* builder = op->GetImageStream()->GetFileBuilder();
  if (!builder) return 102;
  posix_dir dir(source);
  const Common::Error error = builder->Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  if (error.Failed()) ADD_FAILURE() << std::hex << error.GetCode() << " " << Common::WStringToUtf8(error.GetText()) << " " << error.GetSuberror().GetCode() << " " << error.GetSuberror().GetSuberror().GetCode();
  return error.IsSuccess() ? 0 : 103;
}

// Restores the point into `into`, as the hidden points name it: from the
// computer's place, or by the hidden selection alone.
unsigned int RestoreHidden(const PointInTimeInfo& point, const std::string& into, bool byPlace) {
  AutoRef<RoadOperation> op(new RoadOperation());
  const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
  if (byPlace ? !place || !op->SelectArchive(place.get(), false) : !op->SelectArchiveHidden()) return 100;
  if (op->IsEmpty()) return 105;
  if (!op->SelectPitUID(ImageArchive::Guid::FromBytes(point.hiddenGuid))) return 101;
  const unsigned int opened = op->OpenRead();
  if (opened != ImageArchive::kOpened) return opened;
  DaProcessor::FileBackupReader* reader = op->GetImageStream()->GetFileReader();
  if (!reader) return 102;
  reader->SetCurrentPit(static_cast<int>(op->GetPit()));
  if (Testing::RunShell("mkdir -p " + Quote(into)) != 0) return 103;
  posix_dir destination(into);
  const Common::Error read = reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  return read.IsSuccess() ? 0 : 104;
}

// Backs disk `disk` (from 1) of the computer up into `builder` and
// commits, as the disk-level backup registers a disk and its partitions.
Common::Error BackupDisk(unsigned int computerId, unsigned int disk, BackupImageBuilder& builder) {
  EnableNONE();
  EnableFAT16();
  EnableFAT32();
  EnableEXT2FS();
  da_computer* computer = GetComputerById(computerId);
  if (!computer) return Common::Error(COMMON_LOCATION, File::kNotFound);
  unsigned int n = 0;
  for (stddisk* d = computer->GetDisks().GetFirst(); d; d = d->GetNext()) {
    if (++n != disk) continue;
    HardDiskParameters hd = Testing::HostDriver::DiskParameters(d, 1);
    unsigned int count = 0;
    std::unique_ptr<unsigned long long[]> pairs(GetPartStrucArray(d, count, false, false));
    builder.BackupHardDisk(d->GetDiskId(), d, hd, pairs.get(), count / 2, false);
    for (holder* h = d->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition()) continue;
      real_fs* found = real_fs::Detect(h, nullptr, false, nullptr, 0, 0);
      if (!found) continue;
      PartitionParameters params = static_cast<const PartitionParameters&>(*found);
      ExtraPartitionParameters extra = Testing::HostDriver::PartitionExtra(h, &params, 1);
      builder.BackupPartition(h->GetId(), params, extra, false);
      FreeExtraPartitionParameters(extra);
    }
  }
  return builder.CommitBackup(nullptr, nullptr, nullptr);
}

// A sector-image backup of disk `disk` into the place, a new archive or
// appended to the newest: the commit's result.
Common::Error ImageBackup(DaProcessor::BackupPlace& place, unsigned int computer, unsigned int disk,
                          bool append = false) {
  std::unique_ptr<BackupImageBuilder> builder(
      DaProcessor::BackupToServicePartition(place.GetRIODir(), DaProcessor::kHiddenImageArchive, append));
  if (!builder) return Common::Error(COMMON_LOCATION, File::kCreateError);
  EXPECT_TRUE(builder->TargetIsServicePartition());
  return BackupDisk(computer, disk, *builder);
}

TEST_F(NookTest, FileAndImageBackupsAreWrittenAppendedAndReadBack) {
  // make_tree.sh's large attributes need tmpfs.
  const std::string top = "/dev/shm/kestrom-test-nook-" + std::to_string(::getpid());
  const std::string src = top + "/src", first = top + "/first";
  ASSERT_EQ(Testing::RunShell("rm -rf " + Quote(top) + " && mkdir -p " + Quote(top) + " && bash " +
                              Quote(Testing::SourcePath("tests/archive") + "/make_tree.sh") + " " + Quote(src) +
                              " 50 2>/dev/null && cp -a " + Quote(src) + " " + Quote(first)),
            0);
  struct Cleanup {
    std::string path;
    ~Cleanup() { Testing::RunShell("rm -rf " + Quote(path)); }
  } cleanup{top};

  const Testing::TempDir& dir = m_host.Dir();
  const std::string nook = MakeNook(dir, "d.img", 64, 63, "bc", "KESTROM NK");
  ASSERT_NE(nook, "");
  const std::string vm = dir.Join("vm");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(vm) + " && " + Quote(Testing::SourcePath("examples") + "/make-vm-disk") +
                              " " + Quote(vm) + " >/dev/null 2>&1"),
            0);
  const unsigned int computer = Open({nook, vm + "/vm-disk.img"});
  ASSERT_NE(computer, 0u);

  unsigned int made = 9;
  ASSERT_EQ(BackupHidden(src, 1, &made), 0u);
  EXPECT_EQ(made, 0u);  // nothing to append to: a new archive
  ASSERT_EQ(Testing::RunShell("echo more > " + Quote(src + "/added") + " && rm -rf " + Quote(src + "/sizes")), 0);
  ASSERT_EQ(BackupHidden(src, 1, &made), 0u);
  EXPECT_EQ(made, 1u);
  EXPECT_EQ(Listing(nook), "FAAA.KAF FAAA2.KAF ");
  std::string out;
  EXPECT_EQ(FsckStatus(nook, 63, &out), 0) << out;

  std::vector<PointInTimeInfo> points;
  {
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    ASSERT_TRUE(place);
    DaProcessor::EnumImagesOnServicePartition(place->GetRIODir(), DaProcessor::kHiddenFileArchive, points, nullptr);
  }
  ASSERT_EQ(points.size(), 2u);
  const std::string copies[2] = {first, src};
  for (unsigned int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const std::string into = top + "/back" + std::to_string(i);
    ASSERT_EQ(RestoreHidden(points[i], into, i == 0), 0u);
    EXPECT_EQ(Sh("diff -r --no-dereference -x fifo " + Quote(copies[i]) + " " + Quote(into + src)), "");
  }

  // The second disk as a sector image in the same place.
  {
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    ASSERT_TRUE(place);
    const Common::Error written = ImageBackup(*place, computer, 2);
    ASSERT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
    std::vector<PointInTimeInfo> images;
    DaProcessor::EnumImagesOnServicePartition(place->GetRIODir(), images, nullptr);
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images[0].type, DaProcessor::kHiddenImageArchive);
  }
  EXPECT_EQ(Listing(nook), "AAA.KAF FAAA.KAF FAAA2.KAF ");
  EXPECT_EQ(FsckStatus(nook, 63, &out), 0) << out;
  const std::string copied = dir.Join("AAA.KAF");
  ASSERT_EQ(Testing::RunShell(Tools() + "mcopy -i " + Quote(nook + "@@1M") + " ::AAA.KAF " + Quote(copied)), 0);
  int status = -1;
  out = Testing::Capture(Quote(KESTROM_HOST_TOOL) + " info --json " + Quote(copied) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("disk"), std::string::npos) << out;
  const std::string whole = dir.Join("read.img");
  out = Testing::Capture(Quote(KESTROM_HOST_TOOL) + " read " + Quote(copied) + " " + Quote(whole) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  out = Testing::Capture(Quote(Testing::SourcePath("examples") + "/check-vm-disk") + " " + Quote(whole) + " " +
                             Quote(vm + "/") + " 2>&1",
                         &status);
  EXPECT_EQ(status, 0) << out;

  // A second point appended to the image archive.
  {
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    const Common::Error written = ImageBackup(*place, computer, 2, true);
    ASSERT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
    std::vector<PointInTimeInfo> images;
    DaProcessor::EnumImagesOnServicePartition(place->GetRIODir(), images, nullptr);
    ASSERT_EQ(images.size(), 2u);
    EXPECT_NE(images[0].index, images[1].index);
    EXPECT_EQ(Volume(images[0]), "AAA2.KAF");
    EXPECT_NE(std::memcmp(images[0].hiddenGuid, images[1].hiddenGuid, 16), 0);
  }
  EXPECT_EQ(Listing(nook), "AAA.KAF AAA2.KAF FAAA.KAF FAAA2.KAF ");
  EXPECT_EQ(FsckStatus(nook, 63, &out), 0) << out;

  // A backup by the hidden selection leaves the Safenook's partition out
  // of what it backs up.
  AutoRef<RoadOperation> op(new RoadOperation());
  ASSERT_TRUE(op->SelectArchiveHidden());
  op->GetImageStream()->RemoveFromBackup();
  DaSetProperty(prop_id, PartitionOf(computer, 1));
  EXPECT_EQ(DaGetProperty(prop_backup_part), 3u);
}

TEST_F(NookTest, AFullPartitionDeletesTheOlderArchiveButNeverTheOneBeingWritten) {
  const Testing::TempDir& dir = m_host.Dir();
  const std::string nook = MakeNook(dir, "small.img", 8, 4, "bc", "KESTROM NK");
  ASSERT_NE(nook, "");
  const std::string data = MakeDataDisk(dir, "data.img", 2600);
  ASSERT_NE(data, "");
  const std::string tree = dir.Join("tree");
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(tree) + " && head -c 1500K /dev/urandom > " + Quote(tree + "/r.bin")), 0);
  const unsigned int computer = Open({nook, data});
  ASSERT_NE(computer, 0u);
  ASSERT_EQ(BackupHidden(tree, 0), 0u);
  ASSERT_EQ(Listing(nook), "FAAA.KAF ");
  {
    // 2.6 MiB of random data do not fit beside the file archive.
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    const Common::Error written = ImageBackup(*place, computer, 2);
    EXPECT_TRUE(written.IsSuccess()) << std::hex << written.GetCode();
  }
  // The file archive made room; the image went on into a second volume
  // once the first had filled the partition.
  EXPECT_EQ(Listing(nook), "AAA1.KAF AAA2.KAF ");
  std::string out;
  EXPECT_EQ(FsckStatus(nook, 4, &out), 0) << out;
  {
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    std::vector<PointInTimeInfo> images;
    DaProcessor::EnumImagesOnServicePartition(place->GetRIODir(), images, nullptr);
    EXPECT_EQ(images.size(), 1u);
  }

  // Alone on the partition, an archive too large for it fails, and nothing
  // else was there to delete.
  const std::string big = MakeDataDisk(dir, "big.img", 5000);
  ASSERT_NE(big, "");
  const std::string fresh = MakeNook(dir, "fresh.img", 8, 4, "bc", "KESTROM NK");
  ASSERT_NE(fresh, "");
  const unsigned int second = Open({fresh, big});
  ASSERT_NE(second, 0u);
  {
    const AutoRef<DaProcessor::BackupPlace> place = DaProcessor::GetBackupPlace(nullptr);
    ASSERT_TRUE(place);
    const Common::Error written = ImageBackup(*place, second, 2);
    EXPECT_TRUE(written.Failed());
    bool full = false;
    for (Common::Error e = written; e.Failed(); e = e.GetSuberror()) full = full || e.GetCode() == File::kDiskFull;
    EXPECT_TRUE(full) << std::hex << written.GetCode();
  }
  EXPECT_EQ(FsckStatus(fresh, 4, &out), 0) << out;
}

}  // namespace servpart_nook_test
