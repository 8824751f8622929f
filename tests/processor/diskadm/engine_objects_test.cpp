// The browsable disk-administration objects on the real engine: images
// made at run time by sfdisk and sgdisk (an MBR disk with primaries, an
// extended partition with logicals and gaps; a GPT disk; a disk whose one
// partition has type 0x42; a sparse 3 TiB GPT disk with a partition beyond
// sector 2^32) opened as an emulated computer, and an archive with two
// points in time written by kestrom-host backup and backup --append,
// opened as an archive computer. Begins, sizes and free areas are checked
// against sfdisk -J and sfdisk -F, sizes against stat.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <set>
#include <stdexcept>
#include <sstream>
#include <string>
#include <vector>

#include "da_api/da_interface.h"
#include "processor/diskadm/areas.h"
#include "processor/diskadm/computer.h"
#include "processor/diskadm/disk.h"
#include "processor/size_format.h"
#include "testing/driver_archive.h"
#include "testing/host_driver.h"
#include "testing/made_once.h"
#include "testing/temp_dir.h"
#include "tests/processor/diskadm/wrapped_engine.h"

namespace engine_objects_test {

using Processor::AutoRef;
using Processor::InterfaceCast;
using Processor::String;
using Testing::Capture;
using Testing::HostDriver;
using Testing::Quote;
using Testing::RunShell;

unsigned long long Get(da_property p) { return DaGetProperty(p); }
std::string Utf8(const String& s) { return s.ToUtf8(); }

// The images and the archive, made once per build directory (the archive
// by this build's host tool) and copied into the program's own folder.
class Fixtures {
 public:
  Fixtures()
      : mbr(dir.Join("mbr.img")),
        gpt(dir.Join("gpt.img")),
        ldm(dir.Join("ldm.img")),
        protective(dir.Join("protective.img")),
        second(dir.Join("second.img")),
        big(dir.Join("big.img")),
        archive(dir.Join("disks.kst")) {
    failure = Testing::MissingPrograms({"sfdisk", "sgdisk", "truncate", "jq", "stat"});
    if (!failure.empty()) return;
    const std::string script =
        "set -e; truncate -s 64M mbr.img"
        "; printf 'label: dos\\nstart=2048, size=20480, type=83\\nstart=30720, size=20480, type=7\\n"
        "start=61440, size=61440, type=5\\nstart=63488, size=16384, type=83\\nstart=90112, size=16384, type=83\\n' | "
        "sfdisk -q mbr.img >/dev/null; "
        "truncate -s 32M gpt.img; sgdisk -n 1:2048:+8M -t 1:8300 -n 2:34816:+4M -t 2:0700 gpt.img >/dev/null; "
        "truncate -s 16M ldm.img; printf 'label: dos\\nstart=2048, size=16384, type=42\\n' | sfdisk -q ldm.img "
        ">/dev/null; "
        "truncate -s 16M protective.img; printf 'label: dos\\nstart=1, size=32767, type=ee\\n' | sfdisk -q "
        "protective.img >/dev/null; "
        "truncate -s 24M second.img; printf 'label: dos\\nstart=4096, size=16384, type=83\\n' | sfdisk -q "
        "second.img >/dev/null";
    struct stat tool {};
    ::stat(KESTROM_HOST_TOOL, &tool);
    const std::string made = Testing::MadeOnce(
        "engine-objects", script + std::to_string(tool.st_size) + "." + std::to_string(tool.st_mtim.tv_sec) + "." +
                              std::to_string(tool.st_mtim.tv_nsec),
        [&](const std::string& folder) {
          if (RunShell("cd " + Quote(folder) + " && { " + script + "; }") != 0) {
            failure = "making the images failed";
            return false;
          }
          std::string out;
          if (Testing::RunHostTool("backup", folder + "/disks.kst", folder + "/mbr.img", &out) != 0) {
            failure = "kestrom-host backup failed: " + out;
            return false;
          }
          if (Testing::RunHostTool("backup --append", folder + "/disks.kst", folder + "/second.img", &out) != 0) {
            failure = "kestrom-host backup --append failed: " + out;
            return false;
          }
          return true;
        });
    if (made.empty()) {
      if (failure.empty()) failure = "the images could not be made";
      return;
    }
    // The appended point went into a volume of its own (disks2.kst).
    if (RunShell("cp --sparse=always " + Quote(made) + "/*.img " + Quote(made) + "/*.kst " + Quote(dir.Path())) != 0)
      failure = "copying the images failed";
  }

  // The sparse 3 TiB disk, made by the one test that needs it.
  std::string Big() const {
    if (RunShell("truncate -s 3T " + Quote(big) + " && sgdisk -n 1:4294967400:+1G " + Quote(big) + " >/dev/null") != 0)
      return "";
    return big;
  }

  const Testing::TempDir dir;
  const std::string mbr, gpt, ldm, protective, second, big, archive;
  std::string failure;
};

const Fixtures& Made() {
  static const Fixtures made;
  return made;
}

class EngineObjects : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Made().failure, "");
    DaStartup(0x1310);
  }
  void TearDown() override { DaCleanup(); }

  // The disk handles of the current computer (of the selected point in
  // time on an archive).
  static std::vector<unsigned long long> Disks() {
    std::vector<unsigned long long> disks;
    DaSetProperty(prop_cur_disk, 0);
    for (DaSetProperty(prop_disk_next, 0); Get(prop_cur_disk) != 0; DaSetProperty(prop_disk_next, 0))
      disks.push_back(Get(prop_cur_disk));
    return disks;
  }

  // The points in time of the current archive computer, as the engine
  // steps through them.
  static std::vector<int> Pits() {
    std::vector<int> pits;
    DaSetProperty(prop_archive_pit_cur, 0xFFFFFFFFull);
    for (int i = 0; i < 8; ++i) {
      DaSetProperty(prop_archive_pit_next, 0);
      // None after the last (read as -1).
      const unsigned long long pit = Get(prop_archive_pit_cur);
      if (static_cast<unsigned int>(pit) == 0xFFFFFFFFu) break;
      pits.push_back(static_cast<int>(pit));
    }
    return pits;
  }

  HostDriver m_host;
};

// One area of a disk as the engine walks it.
struct Area {
  unsigned long long begin, size;
  bool partition, mbr, table, free;
};

// The areas of `disk` of the current computer, in the engine's order.
std::vector<Area> Areas(unsigned long long disk) {
  std::vector<Area> areas;
  DaSetProperty(prop_cur_disk, disk);
  DaSetProperty(prop_sort_disk, disk);
  DaSetProperty(prop_holder, 0);
  for (DaSetProperty(prop_next_disk, 0); Get(prop_holder) != 0; DaSetProperty(prop_next_disk, 0))
    areas.push_back({Get(prop_begin), Get(prop_size), Get(prop_is_partition) != 0, Get(prop_is_mbr) != 0,
                     Get(prop_is_table) != 0, Get(prop_is_free) != 0});
  return areas;
}

// The object for an area that is not a partition, of the class its kind
// asks for.
AutoRef<DaProcessor::DiskSpaceImpl> ObjectFor(int computer, int disk, const Area& a, bool unsupported) {
  if (a.mbr) return Processor::MakeRef<DaProcessor::MBRImpl>(computer, disk, a.begin);
  if (a.table) return Processor::MakeRef<DaProcessor::TableImpl>(computer, disk, a.begin);
  if (a.free && unsupported) return Processor::MakeRef<DaProcessor::DiskSpaceImpl>(computer, disk, a.begin);
  if (a.free) return Processor::MakeRef<DaProcessor::FreeSpaceImpl>(computer, disk, a.begin);
  return Processor::MakeRef<DaProcessor::UnknownDiskSpaceImpl>(computer, disk, a.begin);
}

// sfdisk -F's free areas (first and last sector).
std::vector<std::pair<unsigned long long, unsigned long long>> SfdiskFree(const std::string& image) {
  std::vector<std::pair<unsigned long long, unsigned long long>> out;
  std::istringstream lines(Capture("sfdisk -F " + Quote(image) + " | awk '/^ *[0-9]+ +[0-9]+ +[0-9]+ /{print $1, $2}'"));
  unsigned long long start = 0, end = 0;
  while (lines >> start >> end) out.emplace_back(start, end);
  return out;
}

unsigned long long ImageBytes(const std::string& image) {
  return std::stoull(Capture("stat -c %s " + Quote(image)));
}

std::string SizeText(double bytes) {
  const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
  String out;
  sizes->Format(out, bytes, sizes->GetUnit(bytes, Processor::su_bytes), -1);
  return Utf8(out);
}

// What the caller sees selected.
struct Selection {
  unsigned long long computer, disk, holder, pit;
  bool operator==(const Selection&) const = default;
};
Selection Now() {
  return {Get(prop_computer), Get(prop_cur_disk), Get(prop_holder), Get(prop_archive_pit_cur)};
}

TEST_F(EngineObjects, EveryAreaIsAnObjectWithTheToolsBeginsAndSizes) {
  const std::vector<std::string> images = {Made().mbr, Made().gpt, Made().ldm};
  const unsigned int computer = m_host.OpenEmulatedByProperty(images);
  ASSERT_NE(computer, 0u);
  const std::vector<unsigned long long> disks = Disks();
  ASSERT_EQ(disks.size(), images.size());
  std::set<DaProcessor::ItemTypes::type_t> typesSeen;
  for (std::size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE(images[i]);
    DaSetProperty(prop_computer, computer);
    const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>(static_cast<int>(computer),
                                                                static_cast<int>(disks[i]), -1);
    ASSERT_TRUE(InterfaceCast<DaProcessor::Disk>(disk.get()));
    const bool unsupported = disk->IsUnsupported();
    const std::vector<Area> areas = Areas(disks[i]);

    // The partitions are sfdisk's, the extended one aside; the areas tile
    // the disk.
    std::set<std::pair<unsigned long long, unsigned long long>> partitions, tool;
    unsigned long long next = 0;
    for (const Area& a : areas) {
      EXPECT_EQ(a.begin, next);
      next = a.begin + a.size;
      if (a.partition) partitions.emplace(a.begin, a.size);
    }
    EXPECT_EQ(next, ImageBytes(images[i]) / 512);
    for (const Testing::ToolPartition& p : HostDriver::SfdiskPartitions(images[i]))
      if (p.type != "5" && !unsupported) tool.emplace(p.start, p.size);
    EXPECT_EQ(partitions, tool);

    // Every free sector sfdisk -F names is free or a table sector here.
    for (const auto& [first, last] : SfdiskFree(images[i])) {
      for (unsigned long long sector : {first, (first + last) / 2, last}) {
        bool inPartition = false;
        for (const auto& [b, s] : tool) inPartition |= sector >= b && sector < b + s;
        if (inPartition) continue;
        bool freeHere = false;
        for (const Area& a : areas) freeHere |= sector >= a.begin && sector < a.begin + a.size && (a.free || a.table);
        EXPECT_TRUE(freeHere) << "sector " << sector;
      }
    }

    for (const Area& a : areas) {
      if (a.partition) {
        typesSeen.insert(DaProcessor::ItemTypes::kPrimary);
        continue;
      }
      SCOPED_TRACE("area at " + std::to_string(a.begin));
      const AutoRef<DaProcessor::DiskSpaceImpl> object =
          ObjectFor(static_cast<int>(computer), static_cast<int>(disks[i]), a, unsupported);
      ASSERT_TRUE(InterfaceCast<DaProcessor::DiskSpace>(static_cast<DaProcessor::Holder*>(object.get())));
      const DaProcessor::ItemTypes::type_t type = object->GetItemType();
      typesSeen.insert(type);
      EXPECT_EQ(type, a.mbr     ? DaProcessor::ItemTypes::kMbr
                      : a.table ? DaProcessor::ItemTypes::kTable
                      : a.free  ? (unsupported ? DaProcessor::ItemTypes::kDiskSpace : DaProcessor::ItemTypes::kFreeSpace)
                                : DaProcessor::ItemTypes::kUnknownSpace);
      EXPECT_EQ(object->GetBegin(), a.begin);
      EXPECT_EQ(object->GetSize(), a.size);
      EXPECT_EQ(object->GetSectorSize(), 512u);
      EXPECT_EQ(object->GetCapacity(), 512.0 * static_cast<double>(a.size));
      String capacity;
      EXPECT_TRUE(object->GetText(8, capacity, 0));
      EXPECT_EQ(Utf8(capacity), a.mbr ? "" : SizeText(512.0 * static_cast<double>(a.size)));
      EXPECT_EQ(object->GetUnsupStruc(), unsupported ? 0x42u : 0u);
      EXPECT_TRUE(object->MakeCurrent());
      EXPECT_TRUE(object->IsCurrent());
      EXPECT_EQ(Get(prop_begin), a.begin);
      EXPECT_EQ(disk->Compare(static_cast<DaProcessor::Holder*>(object.get())), 2);
      EXPECT_FALSE(disk->Equal(static_cast<DaProcessor::Holder*>(object.get())));
    }
  }
  EXPECT_TRUE(typesSeen.count(DaProcessor::ItemTypes::kMbr));
  EXPECT_TRUE(typesSeen.count(DaProcessor::ItemTypes::kTable));
  EXPECT_TRUE(typesSeen.count(DaProcessor::ItemTypes::kFreeSpace));
  EXPECT_TRUE(typesSeen.count(DaProcessor::ItemTypes::kDiskSpace));
  EXPECT_TRUE(typesSeen.count(DaProcessor::ItemTypes::kPrimary));
}

TEST_F(EngineObjects, DiskTextsKindsAndSizes) {
  const std::vector<std::string> images = {Made().mbr, Made().gpt, Made().ldm, Made().protective};
  const unsigned int computer = m_host.OpenEmulatedByProperty(images);
  ASSERT_NE(computer, 0u);
  const std::vector<unsigned long long> disks = Disks();
  ASSERT_EQ(disks.size(), images.size());
  struct Expected {
    DaProcessor::ItemTypes::type_t type;
    int kind;
    const char* name;
    const char* kind14;
  };
  // This engine partitions GPT disks itself: they report no unsupported
  // structure and are plain disks to it.
  const std::vector<Expected> expected = {
      {DaProcessor::ItemTypes::kMbrDisk, DaProcessor::DiskImpl::kMbrScheme, "Disk 1", nullptr},
      {DaProcessor::ItemTypes::kMbrDisk, DaProcessor::DiskImpl::kMbrScheme, "Disk 2", nullptr},
      {DaProcessor::ItemTypes::kDynamicDisk, DaProcessor::DiskImpl::kDynamic, "Disk 3 - Dynamic/GPT", "Dynamic/GPT"},
      // A protective entry without a GPT behind it: a damaged scheme the
      // engine reports by a code of its own.
      {DaProcessor::ItemTypes::kUnsupportedDisk, DaProcessor::DiskImpl::kUnsupported, "Disk 4 - Unsupported", nullptr},
  };
  for (std::size_t i = 0; i < disks.size(); ++i) {
    SCOPED_TRACE(images[i]);
    DaSetProperty(prop_computer, computer);
    DaSetProperty(prop_cur_disk, disks[i]);
    const unsigned long long unsup = Get(prop_disk_unsup);
    if (i == 3)
      EXPECT_TRUE(unsup != 0 && unsup != 0x42 && unsup != 0xEE) << unsup;
    else
      EXPECT_EQ(unsup, i == 2 ? 0x42u : 0u);
    const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>();
    DaSetProperty(prop_cur_disk, 0);
    ASSERT_TRUE(InterfaceCast<Processor::TextInterface>(disk.get()));
    EXPECT_EQ(disk->GetItemType(), expected[i].type);
    EXPECT_EQ(disk->GetKind(), expected[i].kind);
    EXPECT_EQ(disk->GetNumber(), i + 1);
    EXPECT_FALSE(disk->IsArchive());
    String text;
    EXPECT_TRUE(disk->GetText(0, text, 0));
    EXPECT_EQ(Utf8(text), expected[i].name);
    EXPECT_TRUE(disk->GetText(9, text, 0));
    EXPECT_EQ(Utf8(text), std::to_string(i + 1));
    const double bytes = static_cast<double>(ImageBytes(images[i]));
    EXPECT_EQ(disk->GetCapacity(), bytes);
    EXPECT_TRUE(disk->GetText(8, text, 0));
    EXPECT_EQ(Utf8(text), SizeText(bytes));
    const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
    EXPECT_EQ(disk->GetSizeUnit(), sizes->GetUnit(bytes, Processor::su_bytes));
    // An emulated disk reports no interface.
    EXPECT_TRUE(disk->GetText(12, text, 0));
    EXPECT_EQ(Utf8(text), "Unknown");
    String kept(u"kept");
    EXPECT_FALSE(disk->GetText(13, kept, 0));
    EXPECT_EQ(disk->GetText(14, kept, 0), expected[i].kind14 != nullptr);
    EXPECT_EQ(Utf8(kept), expected[i].kind14 ? expected[i].kind14 : "kept");
    String path;
    EXPECT_TRUE(disk->GetPath(path));
  }
}

TEST_F(EngineObjects, PointsInTimeOfAnArchiveListTheirOwnDisks) {
  const unsigned int computer = m_host.OpenArchiveFileByProperty(Made().archive);
  ASSERT_NE(computer, 0u);
  const std::vector<int> pits = Pits();
  ASSERT_EQ(pits.size(), 2u);
  const auto first = Processor::MakeRef<DaProcessor::ArchiveImpl>(static_cast<int>(computer), pits[0]);
  const auto second = Processor::MakeRef<DaProcessor::ArchiveImpl>(static_cast<int>(computer), pits[1]);
  const auto plain = Processor::MakeRef<DaProcessor::ComputerImpl>(static_cast<int>(computer));
  ASSERT_TRUE(InterfaceCast<DaProcessor::Archive>(static_cast<DaProcessor::Holder*>(first.get())));
  ASSERT_TRUE(InterfaceCast<DaProcessor::Archive>(static_cast<DaProcessor::Holder*>(second.get())));
  String firstPath, secondPath;
  ASSERT_TRUE(first->GetPath(firstPath));
  ASSERT_TRUE(second->GetPath(secondPath));
  EXPECT_NE(Utf8(firstPath), Utf8(secondPath));
  // The textual id of a point in time selects it again.
  for (const auto& [pit, path] : std::vector<std::pair<int, String>>{{pits[0], firstPath}, {pits[1], secondPath}}) {
    DaSetProperty(prop_archive_pit_cur, static_cast<unsigned int>(pit == pits[0] ? pits[1] : pits[0]));
    String terminated = path;
    DaSetProperty(prop_strid, reinterpret_cast<unsigned long long>(terminated.GetTerminatedBuffer()));
    EXPECT_EQ(Get(prop_archive_pit_cur), static_cast<unsigned int>(pit)) << Utf8(path);
  }
  String name;
  EXPECT_TRUE(first->GetText(0, name, 0));
  EXPECT_EQ(Utf8(name), "My Computer");

  EXPECT_EQ(first->Compare(static_cast<DaProcessor::Holder*>(second.get())), 0);
  EXPECT_EQ(plain->Compare(static_cast<DaProcessor::Holder*>(first.get())), 1);
  EXPECT_EQ(first->Compare(static_cast<DaProcessor::Holder*>(plain.get())), 0);

  const std::vector<std::pair<const DaProcessor::ArchiveImpl*, std::string>> pitImages = {
      {first.get(), Made().mbr}, {second.get(), Made().second}};
  for (const auto& [pit, image] : pitImages) {
    ASSERT_TRUE(pit->MakeCurrent());
    EXPECT_EQ(Get(prop_archive_pit_cur), pit->GetPit());
    EXPECT_EQ(Get(prop_cur_disk), 0u);
    const std::vector<unsigned long long> disks = Disks();
    ASSERT_EQ(disks.size(), 1u) << image;
    DaSetProperty(prop_cur_disk, disks[0]);
    const auto disk = Processor::MakeRef<DaProcessor::DiskImpl>();
    EXPECT_EQ(disk->GetPit(), static_cast<int>(pit->GetPit()));
    ASSERT_TRUE(InterfaceCast<DaProcessor::Disk>(disk.get()));
    EXPECT_TRUE(disk->IsArchive());
    EXPECT_EQ(disk->GetCapacity(), static_cast<double>(ImageBytes(image))) << image;
    EXPECT_TRUE(pit->IsCurrent());
  }
}

TEST_F(EngineObjects, QueriesLeaveTheSelectionAndBrowsingWritesNothing) {
  const unsigned int computer = m_host.OpenArchiveFileByProperty(Made().archive);
  ASSERT_NE(computer, 0u);
  const std::vector<int> pits = Pits();
  ASSERT_EQ(pits.size(), 2u);
  DaSetProperty(prop_archive_pit_cur, static_cast<unsigned int>(pits[0]));
  const unsigned long long disk = Disks().at(0);
  const std::vector<Area> areas = Areas(disk);
  ASSERT_GE(areas.size(), 3u);
  // Something else is selected while the objects work: the other point in
  // time, and a holder of its disk.
  DaSetProperty(prop_archive_pit_cur, static_cast<unsigned int>(pits[1]));
  const unsigned long long otherDisk = Disks().at(0);
  DaSetProperty(prop_cur_disk, otherDisk);
  DaSetProperty(prop_find_interior, 4096 + 10);
  ASSERT_NE(Get(prop_holder), 0u);

  diskadm_testing::WrappedEngine wrapped;
  const Selection before = Now();
  const std::vector<AutoRef<DaProcessor::HolderImpl>> objects = {
      Processor::MakeRef<DaProcessor::ArchiveImpl>(static_cast<int>(computer), pits[0]),
      Processor::MakeRef<DaProcessor::DiskImpl>(static_cast<int>(computer), static_cast<int>(disk), pits[0]),
      Processor::MakeRef<DaProcessor::FreeSpaceImpl>(static_cast<int>(computer), static_cast<int>(disk), areas[1].begin),
      Processor::MakeRef<DaProcessor::MBRImpl>(static_cast<int>(computer), static_cast<int>(disk), 0),
  };
  for (const auto& object : objects) {
    wrapped.Clear();
    const auto item = InterfaceCast<DaProcessor::BrowserItem>(static_cast<DaProcessor::Holder*>(object.get()));
    ASSERT_TRUE(item);
    item->GetItemType();
    item->IsFolder();
    EXPECT_TRUE(item->Clone());
    EXPECT_TRUE(wrapped.writes.empty());
    EXPECT_EQ(Now(), before);
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(InterfaceCast<Processor::TextInterface>(static_cast<DaProcessor::Holder*>(object.get())));
      EXPECT_EQ(Now(), before);
    }
    EXPECT_EQ(wrapped.reads[prop_computer_os], 1);
    EXPECT_TRUE(object->IsInitialised());
  }

  // A failure while reading leaves the selection and the object as they
  // were; the next query reads again.
  const auto disk2 =
      Processor::MakeRef<DaProcessor::DiskImpl>(static_cast<int>(computer), static_cast<int>(disk), pits[0]);
  wrapped.throws = 1;
  EXPECT_THROW(InterfaceCast<DaProcessor::Disk>(disk2.get()), std::runtime_error);
  EXPECT_EQ(Now(), before);
  EXPECT_FALSE(disk2->IsInitialised());
  EXPECT_TRUE(InterfaceCast<DaProcessor::Disk>(disk2.get()));
  EXPECT_EQ(Now(), before);
  EXPECT_EQ(disk2->GetCapacity(), static_cast<double>(ImageBytes(Made().mbr)));
}

TEST_F(EngineObjects, StaleObjectsRefuseToBecomeCurrent) {
  unsigned int computer = m_host.OpenEmulatedByProperty({Made().mbr, Made().gpt});
  ASSERT_NE(computer, 0u);
  const std::vector<unsigned long long> disks = Disks();
  ASSERT_EQ(disks.size(), 2u);
  const int c = static_cast<int>(computer);
  const int d = static_cast<int>(disks[0]);
  const auto before = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(c, d, 22528);
  const auto after = Processor::MakeRef<DaProcessor::FreeSpaceImpl>(c, d, 51200);
  ASSERT_TRUE(after->MakeCurrent());
  ASSERT_TRUE(InterfaceCast<DaProcessor::FreeSpace>(static_cast<DaProcessor::Holder*>(before.get())));
  EXPECT_EQ(before->GetSize(), 8192u);

  // Deleting the partition between them joins the free space.
  DaSetProperty(prop_cur_disk, disks[0]);
  DaSetProperty(prop_find_interior, 30720 + 10);
  ASSERT_EQ(Get(prop_begin), 30720u);
  DaSetProperty(prop_delete, 0);
  EXPECT_TRUE(before->MakeCurrent());
  EXPECT_EQ(Get(prop_size), 8192u + 20480u + 10240u);
  EXPECT_FALSE(after->MakeCurrent());
  EXPECT_EQ(Get(prop_holder), 0u);
  // The object keeps what it read; a fresh one reads the joined area.
  const AutoRef<Processor::BrowserItem> fresh = before->Clone();
  EXPECT_EQ(fresh->Compare(static_cast<DaProcessor::Holder*>(before.get())), 0);

  // The computer opened again without the GPT disk.
  const auto gptDisk = Processor::MakeRef<DaProcessor::DiskImpl>(c, static_cast<int>(disks[1]), -1);
  ASSERT_TRUE(gptDisk->MakeCurrent());
  DaSetProperty(prop_close_computer, 0);
  computer = m_host.OpenEmulatedByProperty({Made().mbr});
  ASSERT_NE(computer, 0u);
  const std::vector<unsigned long long> now = Disks();
  ASSERT_EQ(now.size(), 1u);
  const auto onReopened =
      Processor::MakeRef<DaProcessor::DiskImpl>(static_cast<int>(computer), static_cast<int>(disks[1]), -1);
  diskadm_testing::WrappedEngine wrapped;
  for (const auto& stale : {gptDisk, onReopened}) {
    DaSetProperty(prop_computer, computer);
    DaSetProperty(prop_cur_disk, now[0]);
    wrapped.Clear();
    EXPECT_FALSE(stale->MakeCurrent());
    EXPECT_FALSE(stale->Lock());
    EXPECT_FALSE(stale->LockPartitionStruct());
    EXPECT_FALSE(stale->SetPositionBySector(2048 + 10));
    EXPECT_EQ(wrapped.WritesOf(prop_disk_lock), 0);
    EXPECT_EQ(wrapped.WritesOf(prop_lock_part_struc), 0);
    EXPECT_EQ(wrapped.WritesOf(prop_find_interior), 0);
  }
  // The disk that is there still locks.
  const auto live = Processor::MakeRef<DaProcessor::DiskImpl>(static_cast<int>(computer), static_cast<int>(now[0]), -1);
  EXPECT_TRUE(live->LockPartitionStruct());
  EXPECT_FALSE(live->UnlockPartitionStruct());
}

TEST_F(EngineObjects, PositionBeyondTwoToTheThirtyTwoSectors) {
  const std::string big = Made().Big();
  ASSERT_NE(big, "") << "sgdisk failed";
  const unsigned int computer = m_host.OpenEmulatedByProperty({big});
  ASSERT_NE(computer, 0u);
  const std::vector<unsigned long long> disks = Disks();
  ASSERT_EQ(disks.size(), 1u);
  const Testing::ToolPartition p = HostDriver::SgdiskPartition(big, 1);
  ASSERT_GT(p.start + p.size, 1ull << 32);
  const auto disk =
      Processor::MakeRef<DaProcessor::DiskImpl>(static_cast<int>(computer), static_cast<int>(disks[0]), -1);
  const unsigned long long sector = 4294967400ull + 1000;
  ASSERT_GE(sector, p.start);
  ASSERT_LT(sector, p.start + p.size);
  DaSetProperty(prop_cur_disk, 0);
  EXPECT_TRUE(disk->SetPositionBySector(sector));
  EXPECT_EQ(Get(prop_cur_disk), disks[0]);
  EXPECT_NE(Get(prop_is_partition), 0u);
  EXPECT_EQ(Get(prop_begin), p.start);
  EXPECT_EQ(Get(prop_size), p.size);
}

}  // namespace engine_objects_test
