#include "fdisk/ver2c/ldm/discovery.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "fdisk/ver2c/ldm/trace_log.h"
#include "testing/recording_trace_sink.h"

namespace discovery_test {

using Fdisk::LdmDisk;

struct Member {
  unsigned long long stamp;
  bool valid;
};

// A group whose disks, in list order, have these stamps.
struct Group {
  explicit Group(const std::vector<Member>& list, unsigned long long stored = 0) {
    group.databaseStamp = stored;
    // AddDisk puts each disk in front: add them last first.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      disks.emplace_front();
      LdmDisk& d = disks.front();
      d.state = Fdisk::LdmDiskDynamic;
      d.databaseStamp = it->stamp;
      d.databaseState = it->valid ? 0 : 1;
      std::snprintf(d.diskGuid, sizeof(d.diskGuid), "disk-%llu", it->stamp);
      group.AddDisk(&d);
    }
  }
  LdmDisk& operator[](std::size_t i) { return disks[i]; }
  Fdisk::LdmDgAccess group;
  std::deque<LdmDisk> disks;
};

TEST(LdmPrimaryDisk, NewestCopyWinsAndOlderOnesAreStalled) {
  struct Case {
    const char* what;
    std::vector<Member> members;
    unsigned long long stored;
    int primary;  // index, -1 for none
    std::vector<unsigned int> states;
  };
  const unsigned int D = Fdisk::LdmDiskDynamic;
  const unsigned int S = Fdisk::LdmDiskStalled;
  const Case cases[] = {
      {"7 then 5, fresh", {{7, true}, {5, true}}, 0, 0, {D, S}},
      {"5 then 7, fresh", {{5, true}, {7, true}}, 0, 1, {S, D}},
      {"5 then 7, stored 7", {{5, true}, {7, true}}, 7, 1, {S, D}},
      {"7 then 5, stored 7", {{7, true}, {5, true}}, 7, 0, {D, S}},
      {"equal stamps", {{7, true}, {7, true}}, 0, 0, {D, D}},
      {"5, 7, 7, 3", {{5, true}, {7, true}, {7, true}, {3, true}}, 0, 1, {S, D, D, S}},
      {"invalid newest", {{9, false}, {5, true}}, 0, 1, {D, D}},
      {"none valid", {{9, false}, {5, false}}, 0, -1, {D, D}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Group group(c.members, c.stored);
    LdmDisk* primary = Fdisk::LdmChoosePrimaryDisk(group.group);
    EXPECT_EQ(primary, c.primary < 0 ? nullptr : &group[c.primary]);
    EXPECT_EQ(group.group.primaryDisk, primary);
    for (std::size_t i = 0; i < c.states.size(); ++i) EXPECT_EQ(group[i].state, c.states[i]) << "disk " << i;
  }
}

TEST(LdmPrimaryDisk, TracesTheChoice) {
  Group g({{5, true}, {7, true}, {7, false}});
  int validated = 0;
  Testing::RecordingTraceSink trace;
  Fdisk::LdmChoosePrimaryDisk(g.group, [&validated](LdmDisk&) { ++validated; });
  EXPECT_EQ(validated, 3);
  EXPECT_EQ(g.group.databaseStamp, 7u);
  std::vector<std::string> lines;
  for (const auto& e : trace.Events(Common::kEventDebug, Fdisk::TraceModule::kLdm)) lines.push_back(e.text);
  const std::vector<std::string> expected = {
      "Scan Disk = 'disk-5'",
      "Disk VMDB timestamp = 05",
      "Disk Timestamp is late that DB",
      "Select as temp Primary disk",
      "Scan Disk = 'disk-7'",
      "Disk VMDB timestamp = 07",
      "Disk Timestamp is late that DB",
      "Replace primary disk",
      "Disk is stalled",
      "Scan Disk = 'disk-7'",
      "Database is invalid",
  };
  EXPECT_EQ(lines, expected);
}

}  // namespace discovery_test
