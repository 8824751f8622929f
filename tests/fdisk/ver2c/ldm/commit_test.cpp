// The commit of a group's database on copies of generated three-disk
// images, loaded as the engine loads them: ldmtool reads the result over
// all copies and over each alone, the configuration regions agree, slots
// and record numbers are laid out in list order, sequence numbers grow, and
// failures are answered; a database that does not fit changes no byte.
// The same copies also show each volume's layout against ldmtool's extents
// and its bytes read and written through the volume device.

#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <tuple>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/dm/ldm_simple_disk.h"
#include "fdisk/ver2c/dm/model.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/ldm/computer.h"
#include "fdisk/ver2c/ldm/group_reader.h"
#include "testing/data_dir.h"
#include "fdisk/ver2c/ldm/trace_log.h"
#include "fdisk/ver2c/sys_info.h"
#include "testing/fdisk_disks.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/fdisk/ver2c/ldm/dynamic_disks.h"
#include "tests/fdisk/ver2c/ldm/table_portions.h"

namespace commit_test {

using Testing::Quote;

const char kGuid[] = "30000000-0000-0000-0000-0000000000dd";
const char kDescription[] = R"({"group": "Commit", "guid": "30000000-0000-0000-0000-0000000000dd",
 "disks": [{"name": "Disk1", "guid": "c0000000-0000-0000-0000-000000000011", "stamp": 9},
           {"name": "Disk2", "guid": "c0000000-0000-0000-0000-000000000012", "stamp": 9},
           {"name": "Disk3", "guid": "c0000000-0000-0000-0000-000000000013", "stamp": 9}],
 "volumes": [
  {"name": "Volume1", "kind": "simple", "parts": [{"disk": 0, "start": 0, "size": 1024}]},
  {"name": "Volume2", "kind": "spanned", "parts": [{"disk": 1, "start": 0, "size": 1024}, {"disk": 2, "start": 0, "size": 512}]},
  {"name": "Volume3", "kind": "mirrored", "parts": [{"disk": 0, "start": 2048, "size": 1024, "plex": 0},
                                                  {"disk": 2, "start": 2048, "size": 1024, "plex": 1}]},
  {"name": "Raid1", "kind": "raid5", "parts": [{"disk": 0, "start": 3072, "size": 512, "column": 0},
                                             {"disk": 1, "start": 3072, "size": 512, "column": 1},
                                             {"disk": 2, "start": 3072, "size": 512, "column": 2}]}]})";
const char* const kNames[] = {"Disk1", "Disk2", "Disk3"};

using ImageDisk = Fdisk::DeviceDisk;

// The generated images, made once per build directory.
class Source {
 public:
  static Source& Get() {
    static Source source;
    return source;
  }
  const std::string& Error() const { return m_error; }
  const std::string& Dir() const { return m_out; }

 private:
  Source() {
    m_error = Testing::MissingPrograms({"python3", "ldmtool", "jq", "sfdisk", "cmp"});
    if (!m_error.empty()) return;
    m_out = ldm_dynamic_disks::Made(kDescription);
    if (m_out.empty()) m_error = "make-dynamic-disks.py failed";
  }
  std::string m_out;
  std::string m_error;
};

// Copies of the images loaded through faulty wrappers.
struct Group {
  // Copies of the images of `from` (the generated ones by default), only
  // those of `which` loaded.
  explicit Group(std::vector<unsigned int> which = {0, 1, 2}, std::string from = "") {
    if (from.empty()) from = Source::Get().Dir();
    for (unsigned int index : which) {
      const std::string n = kNames[index];
      const std::string image = dir.Join(n + ".img");
      EXPECT_EQ(Testing::RunShell("cp --sparse=always " + Quote(from + "/" + n + ".img") + " " + Quote(image)), 0);
      images.push_back(image);
      files.push_back(Testing::FileDisk::Open(image));
      faulty.push_back(std::make_unique<Testing::FaultyDisk>(files.back().get()));
      engines.push_back(std::make_unique<ImageDisk>(faulty.back().get()));
      disks[engines.back()->GetID()] = engines.back().get();
      AddPortions(image, engines.back().get(), faulty.back().get());
    }
    EXPECT_TRUE(Fdisk::LdmInit(disks, computer->portions, computer.get()).IsSuccess());
    group = computer->groups;
  }
  ~Group() { computer.reset(); }

  // The portions of the image's table, as sfdisk reads them.
  void AddPortions(const std::string& image, ImageDisk* engine, Fdisk::SimpleDisk* device) {
    ldm_table_portions::AddTablePortions(computer->portions, image, engine->GetID(), device);
  }
  Testing::FaultyDisk* FaultyOf(const Fdisk::LdmDisk* d) {
    for (std::size_t i = 0; i < engines.size(); ++i)
      if (engines[i].get() == d->disk) return faulty[i].get();
    return nullptr;
  }
  std::string Volumes(const std::vector<std::string>& on) const {
    std::string devices;
    for (const std::string& i : on) devices += " -d " + Quote(i);
    std::string v = Testing::Capture("ldmtool" + devices + " show diskgroup " + kGuid +
                                     " 2>/dev/null | jq -r '.volumes | sort | join(\",\")'");
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }
  // The bytes of a disk's configuration region.
  std::vector<unsigned char> Region(const Fdisk::LdmDisk* d) {
    std::vector<unsigned char> bytes(d->configSize * 512);
    EXPECT_TRUE(FaultyOf(d)->IoOp(Fdisk::DiskOpRead, d->configStart, bytes.data(), d->configSize).IsSuccess());
    return bytes;
  }
  unsigned long long Sequence(Fdisk::LdmDisk* d) {
    Fdisk::LdmPrivhead header;
    EXPECT_TRUE(d->LoadPrivHead(0, &header).IsSuccess());
    return header.SequenceNumber();
  }
  std::string Sums() const {
    std::string all;
    for (const std::string& i : images) all += Testing::Capture("md5sum < " + Quote(i));
    return all;
  }

  Testing::TempDir dir;
  std::vector<std::string> images;
  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::unique_ptr<Testing::FaultyDisk>> faulty;
  std::vector<std::unique_ptr<ImageDisk>> engines;
  std::map<unsigned int, Fdisk::Disk*> disks;
  std::unique_ptr<Fdisk::LdmComputer> computer = std::make_unique<Fdisk::LdmComputer>();
  Fdisk::LdmDgAccess* group = nullptr;
};

TEST(LdmCommit, ADeletedVolumeIsGoneFromEveryMemberAndTheRegionsAgree) {
  ASSERT_EQ(Source::Get().Error(), "");
  Group g;
  ASSERT_NE(g.group, nullptr);
  ASSERT_NE(g.group->primaryDisk, nullptr);
  EXPECT_EQ(g.Volumes(g.images), "Raid1,Volume1,Volume2,Volume3");
  Fdisk::LdmRecord* volume = g.group->FindByName("Volume2");
  ASSERT_NE(volume, nullptr);
  g.group->DeleteVolume(volume, 0);
  const unsigned long long before = g.Sequence(g.group->primaryDisk);
  ASSERT_TRUE(g.group->Commit().IsSuccess());

  EXPECT_EQ(g.Volumes(g.images), "Raid1,Volume1,Volume3");
  for (const std::string& image : g.images) {
    SCOPED_TRACE(image);
    EXPECT_EQ(g.Volumes({image}), "Raid1,Volume1,Volume3");
  }
  std::vector<std::vector<unsigned char>> regions;
  for (Fdisk::LdmDisk* d = g.group->disks; d != nullptr; d = d->nextInGroup) {
    regions.push_back(g.Region(d));
    EXPECT_EQ(g.Sequence(d), before + 1);
  }
  ASSERT_EQ(regions.size(), 3u);
  EXPECT_TRUE(regions[0] == regions[1]);
  EXPECT_TRUE(regions[0] == regions[2]);

  // Without a new examination the next commit still writes a larger number.
  ASSERT_TRUE(g.group->Commit().IsSuccess());
  for (Fdisk::LdmDisk* d = g.group->disks; d != nullptr; d = d->nextInGroup) EXPECT_EQ(g.Sequence(d), before + 2);

  // The copies load again, without the volume.
  Fdisk::LdmComputer again;
  again.portions = g.computer->portions;
  ASSERT_TRUE(Fdisk::LdmInit(g.disks, again.portions, &again).IsSuccess());
  ASSERT_NE(again.groups, nullptr);
  EXPECT_EQ(again.groups->FindByName("Volume2"), nullptr);
  EXPECT_NE(again.groups->FindByName("Volume3"), nullptr);
  EXPECT_EQ(again.groups->disks->state, Fdisk::LdmDiskDynamic);
}

// The debug hooks: a volume deleted by its number and every group flushed
// reach the disks as the group's own delete and commit do.
TEST(LdmCommit, TheDebugDeleteAndFlushGoThroughTheGroupsDeleteAndCommit) {
  ASSERT_EQ(Source::Get().Error(), "");
  Testing::RecordingTraceSink trace;
  const auto lines = [&trace] {
    std::vector<std::string> out;
    for (const Testing::RecordedEvent& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm))
      out.push_back(e.text);
    return out;
  };
  const auto has = [&lines](const std::string& text) {
    const std::vector<std::string> all = lines();
    return std::count(all.begin(), all.end(), text);
  };
  EXPECT_TRUE(Fdisk::LdmFlushTest(nullptr).IsSuccess());
  EXPECT_EQ(has("No LDM computer found"), 1);

  Group g;
  ASSERT_NE(g.group, nullptr);
  const std::string sums = g.Sums();
  Fdisk::LdmDeleteShowVol(0xFFFF, g.computer.get());
  EXPECT_EQ(has("Volume not found"), 1);
  EXPECT_NE(g.group->FindByName("Volume1"), nullptr);

  unsigned int number = 0;
  for (const Fdisk::LdmVolume* v = g.computer->volumes; v != nullptr; v = v->nextInComputer)
    if (std::string(v->name) == "Volume1") number = v->number;
  ASSERT_NE(number, 0u);
  Fdisk::LdmDeleteShowVol(number, g.computer.get());
  EXPECT_EQ(has("Deleting Volume"), 1);
  EXPECT_EQ(g.group->FindByName("Volume1"), nullptr);
  // Only in memory until the flush.
  EXPECT_EQ(g.Sums(), sums);
  EXPECT_EQ(g.Volumes(g.images), "Raid1,Volume1,Volume2,Volume3");
  // The same number again finds nothing left to delete.
  Fdisk::LdmDeleteShowVol(number, g.computer.get());
  EXPECT_EQ(has("Deleting Volume"), 1);

  EXPECT_TRUE(Fdisk::LdmFlushTest(g.computer.get()).IsSuccess());
  EXPECT_EQ(has("Flush group"), 1);
  EXPECT_EQ(g.Volumes(g.images), "Raid1,Volume2,Volume3");
  for (const std::string& image : g.images) EXPECT_EQ(g.Volumes({image}), "Raid1,Volume2,Volume3") << image;

  // A failing write is traced, and the hook still answers no error.
  g.FaultyOf(g.group->primaryDisk)->FailAll();
  EXPECT_TRUE(Fdisk::LdmFlushTest(g.computer.get()).IsSuccess());
  EXPECT_EQ(has("Flush group: commit failed"), 1);
}

TEST(LdmCommit, RecordsFillSlotsFromFourInListOrderAndTheRestUpToTheLastUsedIsEmptied) {
  ASSERT_EQ(Source::Get().Error(), "");
  Group g;
  ASSERT_NE(g.group, nullptr);
  unsigned int fragments = 0;
  std::vector<Fdisk::LdmRecord*> order;
  for (Fdisk::LdmRecord* r = g.group->records; r != nullptr; r = r->next) {
    fragments += r->GetPackSizeRecord();
    order.push_back(r);
  }
  g.group->lastUsedBlock = 4 + fragments + 6;
  // Leave a mark in the slots to be emptied.
  Fdisk::LdmDisk* primary = g.group->primaryDisk;
  std::vector<unsigned char> region = g.Region(primary);
  for (unsigned int s = 4 + fragments; s <= g.group->lastUsedBlock; ++s) region[s * 128 + 0x40] = 0x77;
  ASSERT_TRUE(g.FaultyOf(primary)->IoOp(Fdisk::DiskOpWrite, primary->configStart, region.data(), primary->configSize)
                  .IsSuccess());
  ASSERT_TRUE(g.group->Commit().IsSuccess());

  region = g.Region(primary);
  unsigned int slot = 4;
  for (std::size_t number = 1; number <= order.size(); ++number) {
    const unsigned int k = order[number - 1]->blockCount;
    for (unsigned int j = 0; j < k; ++j, ++slot) {
      const unsigned char* v = region.data() + slot * 128;
      ASSERT_EQ(std::memcmp(v, "VBLK", 4), 0) << slot;
      EXPECT_EQ(Common::LoadBE32(v + 4), slot);
      EXPECT_EQ(Common::LoadBE32(v + 8), number);
      EXPECT_EQ(Common::LoadBE16(v + 12), j);
      EXPECT_EQ(Common::LoadBE16(v + 14), k);
    }
  }
  EXPECT_EQ(slot, 4 + fragments);
  for (; slot <= g.group->lastUsedBlock; ++slot) {
    const unsigned char* v = region.data() + slot * 128;
    EXPECT_EQ(std::memcmp(v, "VBLK", 4), 0);
    EXPECT_EQ(Common::LoadBE32(v + 4), slot);
    for (unsigned int b = 8; b < 128; ++b) ASSERT_EQ(v[b], 0) << slot;
  }
}

TEST(LdmCommit, FailuresAreAnsweredAndADatabaseThatDoesNotFitChangesNothing) {
  ASSERT_EQ(Source::Get().Error(), "");
  {
    Group g;
    ASSERT_NE(g.group, nullptr);
    const std::string sums = g.Sums();
    Common::StoreBE32(g.group->databaseHeader + 4, 6);  // room for two slots
    Common::Error e = g.group->Commit();
    EXPECT_EQ(e.GetCode(), Fdisk::ErrorCode::kLdmNoSpace);
    EXPECT_NE(e.GetText().size(), 0u);
    EXPECT_EQ(g.Sums(), sums);
  }
  struct Case {
    const char* what;
    bool primary;
    // The sector to fail, relative to the disk's configuration start, or a
    // header copy, or every transfer.
    long long configSector;
    bool header;
  } cases[] = {
      {"a record slot of the primary disk", true, 1, false},
      {"the database header of the primary disk", true, 0, false},
      {"a header copy of the primary disk", true, -1, true},
      {"a replica's region", false, 3, false},
      {"a replica's header copy", false, -1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group g;
    ASSERT_NE(g.group, nullptr);
    Fdisk::LdmDisk* target = g.group->primaryDisk;
    if (!c.primary)
      for (Fdisk::LdmDisk* d = g.group->disks; d != nullptr; d = d->nextInGroup)
        if (d != g.group->primaryDisk) target = d;
    Testing::FaultyDisk* faulty = g.FaultyOf(target);
    ASSERT_NE(faulty, nullptr);
    if (c.header)
      faulty->FailSector(target->GetLocMBRPrivHead(0) != 0 ? target->GetLocMBRPrivHead(0) : 6, Fdisk::DiskOpWrite);
    else
      faulty->FailSector(target->configStart + c.configSector, Fdisk::DiskOpWrite);
    EXPECT_TRUE(g.group->Commit().Failed());
  }
  // A primary sector that cannot be read is not copied: the replica keeps
  // its own, and the failure is answered.
  Group g;
  ASSERT_NE(g.group, nullptr);
  Fdisk::LdmDisk* replica = nullptr;
  for (Fdisk::LdmDisk* d = g.group->disks; d != nullptr; d = d->nextInGroup)
    if (d != g.group->primaryDisk) replica = d;
  ASSERT_TRUE(g.group->PackAndStoreDB().IsSuccess());
  std::vector<unsigned char> old = g.Region(replica);
  g.FaultyOf(g.group->primaryDisk)->FailSector(g.group->primaryDisk->configStart + 2, Fdisk::DiskOpRead);
  EXPECT_TRUE(g.group->ReplicateDB(replica).Failed());
  std::vector<unsigned char> now = g.Region(replica);
  EXPECT_TRUE(std::equal(now.begin() + 2 * 512, now.begin() + 3 * 512, old.begin() + 2 * 512));
  EXPECT_EQ(g.group->ReplicateDB(g.group->primaryDisk).IsSuccess(), true);
  replica->state = Fdisk::LdmDiskStalled;
  EXPECT_EQ(g.group->ReplicateDB(replica).GetCode(), Fdisk::ErrorCode::kLdmInvalidDiskType);
}

std::string Show(const Group& g, const std::string& what, const std::string& filter) {
  std::string devices;
  for (const std::string& i : g.images) devices += " -d " + Quote(i);
  std::string v = Testing::Capture("ldmtool" + devices + " show " + what + " 2>/dev/null | jq -r " + Quote(filter));
  while (!v.empty() && v.back() == '\n') v.pop_back();
  return v;
}

std::string ImageOf(const Group& g, const std::string& diskName) {
  for (std::size_t i = 0; i < 3; ++i)
    if (diskName == kNames[i]) return g.images[i];
  return "";
}

TEST(LdmVolumeDevice, LayoutsMatchLdmtoolAndVolumesReadAndWriteThroughTheirDevice) {
  ASSERT_EQ(Source::Get().Error(), "");
  Group g;
  ASSERT_NE(g.group, nullptr);
  // Known bytes in every public area.
  for (const std::string& image : g.images)
    ASSERT_EQ(Testing::RunShell("dd if=/dev/urandom of=" + Quote(image) +
                                " bs=512 seek=63 count=4096 conv=notrunc status=none"),
              0);
  const std::string group = std::string(kGuid);
  // This program does not link the device mapper whole, so it installs it.
  struct Installed {
    Fdisk::DM::DMBuilderMaker previous = Fdisk::DM::InstallDeviceMapper();
    ~Installed() { Fdisk::DM::SetDMBuilderMaker(previous); }
  } installed;
  for (const char* name : {"Volume1", "Volume2", "Volume3", "Raid1"}) {
    SCOPED_TRACE(name);
    Fdisk::LdmRecord* volume = g.group->FindByName(name);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(g.group->GetVolumeState(volume), 1u);
    unsigned int count = 0;
    ASSERT_TRUE(g.group->GetVolumeLayout(volume, nullptr, count).IsSuccess());
    std::vector<Fdisk::LdmVolLayout> layout(count);
    ASSERT_TRUE(g.group->GetVolumeLayout(volume, layout.data(), count).IsSuccess());

    // ldmtool's extents: absolute start = data start + offset.
    using Extent = std::tuple<std::string, unsigned long long, unsigned long long>;
    std::vector<Extent> theirs, ours;
    std::istringstream parts(Show(g, "volume " + group + " " + name, ".partitions[]"));
    for (std::string part; parts >> part;) {
      std::istringstream fields(Show(g, "partition " + group + " " + part, "\"\\(.disk) \\(.start) \\(.size)\""));
      std::string disk;
      unsigned long long start = 0, size = 0;
      fields >> disk >> start >> size;
      const unsigned long long dataStart = std::stoull(Show(g, "disk " + group + " " + disk, ".\"data-start\""));
      theirs.emplace_back(disk, dataStart + start, size);
    }
    Fdisk::LdmLocation::LocationList locations;
    unsigned int key = 0;
    for (const Fdisk::LdmVolLayout& e : layout) {
      ours.emplace_back(g.group->FindByRid(e.disk->rid)->name, e.start, e.size);
      locations[key++] = Fdisk::LDMSubdiskLocation(e.disk->GetLuid(), e.start, e.size, e.volumeOffset, e.plexIndex,
                                                   e.columnIndex, static_cast<int>(e.plexStalled),
                                                   static_cast<int>(e.diskState));
    }
    std::sort(theirs.begin(), theirs.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(ours, theirs);

    const Fdisk::LdmVolType type = g.group->GetVolumeType(volume);
    const unsigned long long size = g.group->GetVolumeSize(volume);
    Fdisk::DM::LdmSimpleDisk device(locations, type, size, static_cast<unsigned int>(g.group->GetStripeSize(volume)),
                                    0, 0, g.disks);
    if (type == Fdisk::LdmVolTypeParity) {
      // Written whole; the degraded reads below check it back.
      std::vector<unsigned char> data(size * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 251 + 1);
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 0, data.data(), size).IsSuccess());
      std::vector<unsigned char> back(data.size());
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpRead, 0, back.data(), size).IsSuccess());
      EXPECT_TRUE(back == data);
      continue;
    }
    if (type == Fdisk::LdmVolTypeMirror) {
      std::vector<unsigned char> data(size * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i % 509);
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 0, data.data(), size).IsSuccess());
      const std::string want = g.dir.Join("want.bin");
      std::FILE* f = std::fopen(want.c_str(), "wb");
      std::fwrite(data.data(), 1, data.size(), f);
      std::fclose(f);
      for (const Extent& x : theirs)
        EXPECT_EQ(Testing::RunShell("dd if=" + Quote(ImageOf(g, std::get<0>(x))) + " bs=512 skip=" +
                                    std::to_string(std::get<1>(x)) + " count=" + std::to_string(std::get<2>(x)) +
                                    " status=none | cmp - " + Quote(want)),
                  0);
      continue;
    }
    // The bytes dd gathers over ldmtool's extents, in its order.
    std::vector<std::string> order;
    std::istringstream again(Show(g, "volume " + group + " " + name, ".partitions[]"));
    std::string gather = "{";
    for (std::string part; again >> part;) {
      std::istringstream fields(Show(g, "partition " + group + " " + part, "\"\\(.disk) \\(.start) \\(.size)\""));
      std::string disk;
      unsigned long long start = 0, n = 0;
      fields >> disk >> start >> n;
      gather += " dd if=" + Quote(ImageOf(g, disk)) + " bs=512 skip=" + std::to_string(63 + start) +
                " count=" + std::to_string(n) + " status=none;";
    }
    gather += " }";
    std::vector<unsigned char> got(size * 512);
    const unsigned long long lengths[] = {1, 13, 128, 255};
    for (unsigned long long at = 0, i = 0; at < size; ++i) {
      const unsigned long long n = std::min(lengths[i % 4], size - at);
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpRead, at, got.data() + at * 512, n).IsSuccess());
      at += n;
    }
    const std::string read = g.dir.Join("read.bin");
    std::FILE* f = std::fopen(read.c_str(), "wb");
    std::fwrite(got.data(), 1, got.size(), f);
    std::fclose(f);
    EXPECT_EQ(Testing::RunShell(gather + " | cmp - " + Quote(read)), 0);
  }
}

// The volume device of a volume of a group loaded from `which` of the
// images in `from`; false when the volume cannot give all its bytes.
struct Degraded {
  Degraded(std::vector<unsigned int> which, const std::string& from) : g(std::move(which), from) {}
  unsigned int Health(const char* name) { return g.group->GetVolumeState(g.group->FindByName(name)); }
  Common::Error Read(const char* name, std::vector<unsigned char>& out) {
    Fdisk::LdmRecord* volume = g.group->FindByName(name);
    unsigned int count = 0;
    EXPECT_TRUE(g.group->GetVolumeLayout(volume, nullptr, count).IsSuccess());
    std::vector<Fdisk::LdmVolLayout> layout(count);
    EXPECT_TRUE(g.group->GetVolumeLayout(volume, layout.data(), count).IsSuccess());
    Fdisk::LdmLocation::LocationList locations;
    unsigned int key = 0;
    for (const Fdisk::LdmVolLayout& e : layout)
      locations[key++] = Fdisk::LDMSubdiskLocation(e.disk->GetLuid(), e.start, e.size, e.volumeOffset, e.plexIndex,
                                                   e.columnIndex, static_cast<int>(e.plexStalled),
                                                   static_cast<int>(e.diskState));
    const unsigned long long size = g.group->GetVolumeSize(volume);
    Fdisk::DM::LdmSimpleDisk device(locations, g.group->GetVolumeType(volume), size,
                                    static_cast<unsigned int>(g.group->GetStripeSize(volume)), 0, 0, g.disks);
    out.assign(size * 512, 0);
    for (unsigned long long at = 0; at < size; at += 100) {
      Common::Error e = device.IoOp(Fdisk::DiskOpRead, at, out.data() + at * 512, std::min(100ull, size - at));
      if (e.Failed()) return e;
    }
    return Common::Error();
  }
  Group g;
};

TEST(LdmVolumeDevice, MissingMembersDegradeVolumesThatStillReadOrFailThem) {
  ASSERT_EQ(Source::Get().Error(), "");
  struct Installed {
    Fdisk::DM::DMBuilderMaker previous = Fdisk::DM::InstallDeviceMapper();
    ~Installed() { Fdisk::DM::SetDMBuilderMaker(previous); }
  } installed;
  // Every volume written whole through its device on all three disks.
  Group full;
  ASSERT_NE(full.group, nullptr);
  std::map<std::string, std::vector<unsigned char>> written;
  {
    for (const char* name : {"Volume3", "Raid1"}) {
      Fdisk::LdmRecord* volume = full.group->FindByName(name);
      ASSERT_NE(volume, nullptr);
      unsigned int count = 0;
      ASSERT_TRUE(full.group->GetVolumeLayout(volume, nullptr, count).IsSuccess());
      std::vector<Fdisk::LdmVolLayout> layout(count);
      ASSERT_TRUE(full.group->GetVolumeLayout(volume, layout.data(), count).IsSuccess());
      Fdisk::LdmLocation::LocationList locations;
      unsigned int key = 0;
      for (const Fdisk::LdmVolLayout& e : layout)
        locations[key++] = Fdisk::LDMSubdiskLocation(e.disk->GetLuid(), e.start, e.size, e.volumeOffset, e.plexIndex,
                                                     e.columnIndex, static_cast<int>(e.plexStalled),
                                                     static_cast<int>(e.diskState));
      const unsigned long long size = full.group->GetVolumeSize(volume);
      Fdisk::DM::LdmSimpleDisk device(locations, full.group->GetVolumeType(volume), size,
                                      static_cast<unsigned int>(full.group->GetStripeSize(volume)), 0, 0, full.disks);
      std::vector<unsigned char>& data = written[name];
      data.resize(size * 512);
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 31 / 512 + i % 7);
      ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 0, data.data(), size).IsSuccess());
    }
  }
  // Disk2 missing: the parity volume lost one member, the mirror none.
  {
    Degraded d({0, 2}, full.dir.Path());
    ASSERT_NE(d.g.group, nullptr);
    EXPECT_EQ(d.Health("Raid1"), 2u);
    EXPECT_EQ(d.Health("Volume3"), 1u);
    EXPECT_EQ(d.Health("Volume2"), 3u);
    std::vector<unsigned char> got;
    ASSERT_TRUE(d.Read("Raid1", got).IsSuccess());
    EXPECT_TRUE(got == written["Raid1"]);
  }
  // Disk3 missing: one mirror half and a parity member gone.
  {
    Degraded d({0, 1}, full.dir.Path());
    ASSERT_NE(d.g.group, nullptr);
    EXPECT_EQ(d.Health("Volume3"), 2u);
    std::vector<unsigned char> got;
    ASSERT_TRUE(d.Read("Volume3", got).IsSuccess());
    EXPECT_TRUE(got == written["Volume3"]);
    ASSERT_TRUE(d.Read("Raid1", got).IsSuccess());
    EXPECT_TRUE(got == written["Raid1"]);
  }
  // Only Disk1: two parity members gone, and reads fail rather than lie.
  {
    Degraded d({0}, full.dir.Path());
    ASSERT_NE(d.g.group, nullptr);
    EXPECT_EQ(d.Health("Raid1"), 3u);
    std::vector<unsigned char> got;
    EXPECT_TRUE(d.Read("Raid1", got).Failed());
  }
}

TEST(LdmVolumeDevice, AFileSystemWrittenOverASpannedVolumeReadsBackClean) {
  ASSERT_EQ(Source::Get().Error(), "");
  ASSERT_EQ(Testing::MissingPrograms({"mkfs.vfat", "fsck.vfat", "mcopy", "mdir", "mtype"}), "");
  struct Installed {
    Fdisk::DM::DMBuilderMaker previous = Fdisk::DM::InstallDeviceMapper();
    ~Installed() { Fdisk::DM::SetDMBuilderMaker(previous); }
  } installed;
  Degraded d({0, 1, 2}, "");
  ASSERT_NE(d.g.group, nullptr);
  Fdisk::LdmRecord* volume = d.g.group->FindByName("Volume2");
  ASSERT_EQ(d.g.group->GetVolumeType(volume), Fdisk::LdmVolTypeSpanned);
  const unsigned long long size = d.g.group->GetVolumeSize(volume);
  const std::string fs = d.g.dir.Join("fs.img");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(size * 512) + " " + Quote(fs) + " && mkfs.vfat " +
                              Quote(fs) + " >/dev/null && echo over-two-disks > " + Quote(d.g.dir.Join("note.txt")) +
                              " && mcopy -i " + Quote(fs) + " " + Quote(d.g.dir.Join("note.txt")) + " ::NOTE.TXT"),
            0);
  std::vector<unsigned char> bytes(size * 512);
  std::FILE* f = std::fopen(fs.c_str(), "rb");
  ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), f), bytes.size());
  std::fclose(f);

  unsigned int count = 0;
  ASSERT_TRUE(d.g.group->GetVolumeLayout(volume, nullptr, count).IsSuccess());
  std::vector<Fdisk::LdmVolLayout> layout(count);
  ASSERT_TRUE(d.g.group->GetVolumeLayout(volume, layout.data(), count).IsSuccess());
  Fdisk::LdmLocation::LocationList locations;
  unsigned int key = 0;
  for (const Fdisk::LdmVolLayout& e : layout)
    locations[key++] = Fdisk::LDMSubdiskLocation(e.disk->GetLuid(), e.start, e.size, e.volumeOffset, e.plexIndex,
                                                 e.columnIndex, 0, static_cast<int>(e.diskState));
  Fdisk::DM::LdmSimpleDisk device(locations, Fdisk::LdmVolTypeSpanned, size, 0, 0, 0, d.g.disks);
  ASSERT_TRUE(device.IoOp(Fdisk::DiskOpWrite, 0, bytes.data(), size).IsSuccess());

  std::vector<unsigned char> back;
  ASSERT_TRUE(d.Read("Volume2", back).IsSuccess());
  const std::string read = d.g.dir.Join("back.img");
  f = std::fopen(read.c_str(), "wb");
  std::fwrite(back.data(), 1, back.size(), f);
  std::fclose(f);
  EXPECT_EQ(Testing::RunShell("fsck.vfat -n " + Quote(read) + " >/dev/null"), 0);
  EXPECT_NE(Testing::Capture("mdir -i " + Quote(read) + " ::").find("NOTE"), std::string::npos);
  EXPECT_EQ(Testing::Capture("mtype -i " + Quote(read) + " ::NOTE.TXT"), "over-two-disks\n");
}

}  // namespace commit_test
