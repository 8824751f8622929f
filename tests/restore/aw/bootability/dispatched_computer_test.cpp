#include "restore/aw/bootability/dispatched_computer.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "common/text.h"
#include "testing/boot_model.h"
#include "testing/recording_trace_sink.h"

namespace dispatched_computer_test {

using RestoreAnywhere::GetDispatchedComputer;
using RestoreAnywhere::PartitionsDispatcher;
using Testing::BootModel;
using Testing::BootModelComputer;
using Testing::BootModelDisk;
using Testing::BootModelPartition;

std::string Narrow(const kiv::wstring& text) { return Common::WStringToUtf8(text); }
kiv::wstring Wide(const std::string& text) { return Common::Utf8ToWString(text); }

// Computer 1: disk A (four partitions), disk B (none), disk C (two).
// Computer 2: disk D (one partition). Strids are the letters; partitions
// append their number.
BootModelDisk DiskRow(const std::string& name, unsigned int id, unsigned int bios, unsigned int partitions) {
  BootModelDisk disk;
  disk.id = id;
  disk.biosNumber = bios;
  disk.strid = Wide(name);
  for (unsigned int p = 0; p < partitions; ++p) {
    BootModelPartition row;
    row.id = id * 10 + p + 1;
    row.begin = 2048 + p * 1000;
    row.size = 1000;
    row.numbers[0] = p + 1;
    const unsigned char tail[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<unsigned char>(row.id)};
    row.guid = kiv::GUID::FromFields(id, 1, 2, tail);
    row.strid = Wide(name + std::to_string(p + 1));
    disk.partitions.push_back(row);
  }
  return disk;
}

BootModel Model() {
  BootModelComputer one;
  one.id = 1;
  one.disks = {DiskRow("A", 11, 0x80, 4), DiskRow("B", 12, 0x81, 0), DiskRow("C", 13, 0x82, 2)};
  BootModelComputer two;
  two.id = 2;
  two.disks = {DiskRow("D", 21, 0x80, 1)};
  return BootModel({one, two});
}

std::shared_ptr<kiv::partition_info> P(const BootModel& model, unsigned int c, unsigned int d, unsigned int p) {
  return std::shared_ptr<kiv::partition_info>(model.Partition(c, d, p));
}

// "A[A1 A2] B[]" as the view's iterators show it.
std::string Layout(const kiv::computer_info& computer) {
  std::ostringstream out;
  for (auto disks = computer.GetIterator(); disks->IsValid(); disks->Next()) {
    auto disk = disks->GetObject();
    if (out.tellp() > 0) out << ' ';
    out << Narrow(disk->GetStrid()) << '[';
    bool first = true;
    for (auto parts = disk->GetIterator(); parts->IsValid(); parts->Next()) {
      out << (first ? "" : " ") << Narrow(parts->GetObject()->GetStrid());
      first = false;
    }
    out << ']';
  }
  return out.str();
}

std::size_t CountText(const Testing::RecordingTraceSink& trace, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& e : trace.Events(Common::kEventDebug, 29))
    if (e.text.rfind(prefix, 0) == 0) ++n;
  return n;
}

struct Added {
  unsigned int c, d, p;
};

TEST(DispatchedComputer, WhatTheViewShows) {
  enum class Widen { kNone, kRestPartitions, kRestObjects };
  struct Case {
    const char* name;
    std::vector<Added> added;
    Widen widen;
    std::string layout;
    std::size_t dependentDisk, partition, restPartition, restDisk;
  } cases[] = {
      {"two partitions of one disk", {{0, 0, 0}, {0, 0, 2}}, Widen::kNone, "A[A1 A3]", 1, 2, 0, 0},
      {"one partition of four", {{0, 0, 1}}, Widen::kNone, "A[A2]", 1, 1, 0, 0},
      // C has partitions and comes in with them; B has none and stays out.
      {"then the rest of the partitions", {{0, 0, 1}}, Widen::kRestPartitions, "A[A1 A2 A3 A4] C[C1 C2]", 1, 1, 5, 1},
      {"then the rest of the objects", {{0, 0, 1}}, Widen::kRestObjects, "A[A1 A2 A3 A4] B[] C[C1 C2]", 1, 1, 5, 2},
      {"the same partition twice", {{0, 0, 3}, {0, 0, 3}}, Widen::kNone, "A[A4]", 1, 1, 0, 0},
      {"a partition of the second disk only", {{0, 2, 1}}, Widen::kNone, "C[C2]", 1, 1, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BootModel model = Model();
    {
      Testing::RecordingTraceSink trace;
      auto dispatcher = PartitionsDispatcher::Create();
      for (const Added& a : c.added) dispatcher->AddPartition(P(model, a.c, a.d, a.p));
      // A view taken before widening sees the wider set too.
      auto early = GetDispatchedComputer(*dispatcher);
      if (c.widen == Widen::kRestPartitions) dispatcher->AddRestPartitions();
      if (c.widen == Widen::kRestObjects) dispatcher->AddRestObjects();
      EXPECT_EQ(Layout(*early), c.layout);
      EXPECT_EQ(Layout(*GetDispatchedComputer(*dispatcher)), c.layout);
      EXPECT_EQ(CountText(trace, "Added dispatched dependent disk '"), c.dependentDisk);
      EXPECT_EQ(CountText(trace, "Added dispatched partition '"), c.partition);
      EXPECT_EQ(CountText(trace, "Added rest dispatched partition '"), c.restPartition);
      EXPECT_EQ(CountText(trace, "Added rest dispatched disk '"), c.restDisk);
      EXPECT_EQ(trace.Count(Common::kEventWarning), 0u);
    }
    EXPECT_EQ(model.Live(), 0);
  }
}

TEST(DispatchedComputer, EventTextsNameTheObjects) {
  BootModel model = Model();
  Testing::RecordingTraceSink trace;
  auto dispatcher = PartitionsDispatcher::Create();
  dispatcher->AddPartition(P(model, 0, 2, 0));
  dispatcher->AddRestObjects();
  std::vector<std::string> texts;
  for (const auto& e : trace.Events(Common::kEventDebug, 29)) texts.push_back(e.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "Added dispatched dependent disk 'C'",
                       "Added dispatched partition 'C1'",
                       "Added rest dispatched partition 'A1'",
                       "Added rest dispatched partition 'A2'",
                       "Added rest dispatched partition 'A3'",
                       "Added rest dispatched partition 'A4'",
                       "Added rest dispatched disk 'A'",
                       "Added rest dispatched disk 'B'",
                       "Added rest dispatched partition 'C2'",
                   }));
}

TEST(DispatchedComputer, NotExactlyOneComputerIsErrorOne) {
  BootModel model = Model();
  auto none = PartitionsDispatcher::Create();
  try {
    GetDispatchedComputer(*none);
    ADD_FAILURE() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 1u);
    EXPECT_NE(Narrow(e.GetText()).find("No computer"), std::string::npos) << Narrow(e.GetText());
  }
  auto two = PartitionsDispatcher::Create();
  two->AddPartition(P(model, 0, 0, 0));
  two->AddPartition(P(model, 1, 0, 0));
  try {
    GetDispatchedComputer(*two);
    ADD_FAILURE() << "no throw";
  } catch (const Common::Error& e) {
    EXPECT_EQ(e.GetCode(), 1u);
    EXPECT_NE(Narrow(e.GetText()).find("more than one computer"), std::string::npos) << Narrow(e.GetText());
  }
  // Both computers are views over their dispatched objects only.
  std::vector<std::string> layouts;
  for (auto it = two->GetComputers(); it->IsValid(); it->Next()) layouts.push_back(Layout(*it->GetObject()));
  EXPECT_EQ(layouts, (std::vector<std::string>{"A[A1]", "D[D1]"}));
}

// A partition whose owner cannot be found.
class OrphanPartition : public RestoreAnywhere::DelegatedPartitionInfo {
 public:
  explicit OrphanPartition(std::shared_ptr<kiv::partition_info> inner) : m_inner(std::move(inner)) {}
  std::unique_ptr<kiv::disk_info> GetOwner() const override { return nullptr; }
  std::unique_ptr<kiv::partition_info> Clone() const override { return std::make_unique<OrphanPartition>(m_inner); }
  kiv::partition_info& GetDelegate() override { return *m_inner; }
  const kiv::partition_info& GetDelegate() const override { return *m_inner; }

 private:
  std::shared_ptr<kiv::partition_info> m_inner;
};

TEST(DispatchedComputer, APartitionWithoutDiskAddsNothingAndWarns) {
  BootModel model = Model();
  {
    Testing::RecordingTraceSink trace;
    auto dispatcher = PartitionsDispatcher::Create();
    dispatcher->AddPartition(std::make_shared<OrphanPartition>(P(model, 0, 0, 1)));
    const auto warnings = trace.Events(Common::kEventWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].error.GetCode(), 0x1D0002u);
    EXPECT_NE(Narrow(warnings[0].error.GetText()).find("A2"), std::string::npos) << Narrow(warnings[0].error.GetText());
    EXPECT_EQ(trace.Count(Common::kEventDebug, 29), 0u);
    EXPECT_FALSE(dispatcher->GetComputers()->IsValid());
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(DispatchedComputer, OwnersOfObjectsThatAreNotDispatched) {
  BootModel model = Model();
  {
    auto dispatcher = PartitionsDispatcher::Create();
    dispatcher->AddPartition(P(model, 0, 0, 0));
    auto computer = GetDispatchedComputer(*dispatcher);
    auto disks = computer->GetIterator();
    ASSERT_TRUE(disks->IsValid());
    auto disk = disks->GetObject();
    auto parts = disk->GetIterator();
    ASSERT_TRUE(parts->IsValid());
    auto partition = parts->GetObject();
    // While dispatched, owners are views.
    ASSERT_NE(partition->GetOwner(), nullptr);
    EXPECT_EQ(Narrow(partition->GetOwner()->GetStrid()), "A");
    ASSERT_NE(disk->GetOwner(), nullptr);
    EXPECT_EQ(Layout(*disk->GetOwner()), "A[A1]");
    // The disk now answers another identity, so it is no dispatched disk;
    // the partition still has its owner underneath.
    model.State().Disk(0, 0).id = 99;
    EXPECT_NE(model.Partition(0, 0, 0)->GetOwner(), nullptr);
    EXPECT_EQ(partition->GetOwner(), nullptr);
    model.State().Disk(0, 0).id = 11;
    model.State().computers[0].id = 98;
    EXPECT_EQ(disk->GetOwner(), nullptr);
    EXPECT_EQ(partition->GetOwner()->GetOwner(), nullptr);
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(DispatchedComputer, SearchesOfTheViewsFindDispatchedObjectsOnly) {
  BootModel model = Model();
  {
    auto dispatcher = PartitionsDispatcher::Create();
    dispatcher->AddPartition(P(model, 0, 0, 1));  // A2
    dispatcher->AddPartition(P(model, 0, 2, 0));  // C1
    auto computer = GetDispatchedComputer(*dispatcher);
    auto guidOf = [&](unsigned int d, unsigned int p) { return model.State().Partition(0, d, p).guid; };
    auto found = computer->GetPartitionByGuid(guidOf(0, 1), nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(Narrow(found->GetStrid()), "A2");
    EXPECT_NE(dynamic_cast<RestoreAnywhere::WrappedPartitionInfo*>(found.get()), nullptr);
    EXPECT_EQ(computer->GetPartitionByGuid(guidOf(0, 0), nullptr), nullptr);
    EXPECT_EQ(computer->GetPartitionByGuid(guidOf(2, 1), nullptr), nullptr);
    // The computer itself finds them all.
    EXPECT_NE(model.Computer(0)->GetPartitionByGuid(guidOf(0, 0), nullptr), nullptr);

    auto c = computer->GetDiskByBiosNumber(0x82, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(Narrow(c->GetStrid()), "C");
    EXPECT_EQ(computer->GetDiskByBiosNumber(0x81, nullptr), nullptr);  // B is not dispatched

    auto a = computer->GetDiskByBiosNumber(0x80, nullptr);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->GetPartitionByNumber(static_cast<number_order>(0), 1), nullptr);
    ASSERT_NE(a->GetPartitionByNumber(static_cast<number_order>(0), 2), nullptr);
    EXPECT_EQ(Narrow(a->GetPartitionBySector(3048)->GetStrid()), "A2");
    EXPECT_EQ(a->GetPartitionBySector(2048), nullptr);
    EXPECT_EQ(a->GetPartitionByBegin(4048), nullptr);

    // The view's own answers.
    std::unique_ptr<kiv::partition_info> p;
    std::unique_ptr<kiv::disk_info> d;
    EXPECT_TRUE(computer->ResolveStrid(Wide("A2"), p, d).IsSuccess());
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(computer->GetPartitionByDir(nullptr), nullptr);
    EXPECT_FALSE(computer->IsOffline());
    EXPECT_TRUE(computer->IsEmulated());
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(DispatchedComputer, ViewsAndIteratorsKeepTheDispatcherAlive) {
  BootModel model = Model();
  {
    std::unique_ptr<kiv::disk_iterator> disks;
    std::unique_ptr<kiv::partition_info> partition;
    {
      auto dispatcher = PartitionsDispatcher::Create();
      dispatcher->AddPartition(P(model, 0, 0, 0));
      dispatcher->AddPartition(P(model, 0, 2, 1));
      auto computer = GetDispatchedComputer(*dispatcher);
      disks = computer->GetIterator();
      partition = computer->GetDiskByBiosNumber(0x80, nullptr)->GetIterator()->GetObject();
    }
    // Dispatcher and computer view are gone from here; what they handed out
    // still works through them.
    std::vector<std::string> names;
    for (; disks->IsValid(); disks->Next()) names.push_back(Narrow(disks->GetObject()->GetStrid()));
    EXPECT_EQ(names, (std::vector<std::string>{"A", "C"}));
    ASSERT_NE(partition, nullptr);
    EXPECT_EQ(Layout(*partition->GetOwner()->GetOwner()), "A[A1] C[C2]");
  }
  EXPECT_EQ(model.Live(), 0);
}

// An identifier that counts how often it was fetched.
struct CountingDiskId : kiv::disk_identifier {
  CountingDiskId(unsigned int i, std::shared_ptr<int> isEqu) : id(i), compares(std::move(isEqu)) {}
  std::unique_ptr<kiv::disk_identifier> Clone() const override { return std::make_unique<CountingDiskId>(id, compares); }
  bool IsEqu(const kiv::disk_identifier* other) const override {
    ++*compares;
    const auto* counted = dynamic_cast<const CountingDiskId*>(other);
    return counted && counted->id == id;
  }
  unsigned int id;
  std::shared_ptr<int> compares;
};

class CountingDisk : public RestoreAnywhere::DelegatedDiskInfo {
 public:
  CountingDisk(std::shared_ptr<kiv::disk_info> inner, unsigned int id, std::shared_ptr<int> fetches,
               std::shared_ptr<int> compares)
      : m_inner(std::move(inner)), m_id(id), m_fetches(std::move(fetches)), m_compares(std::move(compares)) {}
  std::unique_ptr<kiv::disk_identifier> GetIdentifier() const override {
    ++*m_fetches;
    return std::make_unique<CountingDiskId>(m_id, m_compares);
  }
  std::unique_ptr<kiv::disk_info> Clone() const override {
    return std::make_unique<CountingDisk>(m_inner, m_id, m_fetches, m_compares);
  }
  kiv::disk_info& GetDelegate() override { return *m_inner; }
  const kiv::disk_info& GetDelegate() const override { return *m_inner; }

 private:
  std::shared_ptr<kiv::disk_info> m_inner;
  unsigned int m_id;
  std::shared_ptr<int> m_fetches, m_compares;
};

TEST(DispatchedIdentity, OneIdentifierPerElementHoweverOftenCompared) {
  BootModel model = Model();
  {
    auto fetches = std::make_shared<int>(0);
    auto compares = std::make_shared<int>(0);
    auto disk = [&](unsigned int id) {
      return std::make_shared<CountingDisk>(std::shared_ptr<kiv::disk_info>(model.Disk(0, 0)), id, fetches, compares);
    };
    RestoreAnywhere::ObjectsSet<RestoreAnywhere::Disk> set;
    EXPECT_TRUE(set.AddObject(disk(1)));
    EXPECT_TRUE(set.AddObject(disk(2)));
    EXPECT_TRUE(set.AddObject(disk(3)));
    EXPECT_EQ(*fetches, 3);
    // Each candidate fetches its own identifier once; the elements keep
    // theirs.
    for (int round = 0; round < 5; ++round) {
      EXPECT_FALSE(set.AddObject(disk(2)));
      EXPECT_FALSE(set.AddObject(disk(3)));
    }
    EXPECT_EQ(*fetches, 3 + 10);
    EXPECT_EQ(*compares, 3 /* adding 2 and 3 */ + 5 * (2 + 3));
    EXPECT_EQ(set.Elements().size(), 3u);
    // One identifier per element, also through read-only access.
    const auto& elements = set.Elements();
    for (const auto& e : elements) e.GetIdentifier();
    EXPECT_EQ(*fetches, 13);
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(DispatchedIdentity, ClonesOfOneDiskAreOneElementAndAddressesMeanNothing) {
  BootModel model = Model();
  {
    RestoreAnywhere::ObjectsSet<RestoreAnywhere::Disk> set;
    std::shared_ptr<kiv::disk_info> first(model.Disk(0, 0));
    EXPECT_TRUE(set.AddObject(first));
    EXPECT_FALSE(set.AddObject(std::shared_ptr<kiv::disk_info>(model.Disk(0, 0)->Clone())));
    EXPECT_FALSE(set.AddObject(std::shared_ptr<kiv::disk_info>(first->Clone())));
    EXPECT_FALSE(set.AddObject(first));
    // Another disk, whatever its place.
    EXPECT_TRUE(set.AddObject(std::shared_ptr<kiv::disk_info>(model.Disk(0, 1))));
    // Objects without an identifier are equal to nothing.
    model.State().Disk(0, 2).id = 0;
    EXPECT_TRUE(set.AddObject(std::shared_ptr<kiv::disk_info>(model.Disk(0, 2))));
    EXPECT_TRUE(set.AddObject(std::shared_ptr<kiv::disk_info>(model.Disk(0, 2))));
    EXPECT_EQ(set.Elements().size(), 4u);
    EXPECT_EQ(set.Elements().front().GetObject(), first);
  }
  EXPECT_EQ(model.Live(), 0);
}

TEST(DispatchedIterators, TransformSkipsNullsAndStartsOnFirstUse) {
  BootModel model = Model();
  model.State().Disk(0, 0).nullAt = 1;  // A2 comes out null
  {
    auto dispatcher = PartitionsDispatcher::Create();
    dispatcher->AddPartition(P(model, 0, 0, 0));
    dispatcher->AddPartition(P(model, 0, 0, 2));
    dispatcher->AddRestPartitions();
    auto computer = GetDispatchedComputer(*dispatcher);
    EXPECT_EQ(Layout(*computer), "A[A1 A3 A4] C[C1 C2]");
    // Next before any IsValid skips the first acceptable object, not a raw one.
    auto disks = computer->GetIterator();
    disks->Next();
    ASSERT_TRUE(disks->IsValid());
    EXPECT_EQ(Narrow(disks->GetObject()->GetStrid()), "C");
    disks->Next();
    EXPECT_FALSE(disks->IsValid());
    EXPECT_EQ(disks->GetObject(), nullptr);
    disks->Next();
    EXPECT_FALSE(disks->IsValid());
    // A missing underlying iterator gives an empty view.
    model.State().Disk(0, 2).noIterator = true;
    auto c = computer->GetDiskByBiosNumber(0x82, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_FALSE(c->GetIterator()->IsValid());
    // The container iterator hands out clones of a copy.
    RestoreAnywhere::IteratorFromContainer list({std::shared_ptr<kiv::computer_info>(model.Computer(1))});
    ASSERT_TRUE(list.IsValid());
    EXPECT_EQ(Layout(*list.GetObject()), "D[D1]");
    list.Next();
    EXPECT_FALSE(list.IsValid());
    EXPECT_EQ(list.GetObject(), nullptr);
  }
  EXPECT_EQ(model.Live(), 0);
}

}  // namespace
