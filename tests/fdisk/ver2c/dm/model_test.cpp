#include "fdisk/ver2c/dm/model.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fdisk/ver2c/dm/plex_io.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "testing/fdisk_member_disk.h"

namespace model_test {

namespace Key = Fdisk::NamedVars::Key;
using Call = Testing::LoggedMemberDisk::Call;
using Bytes = std::vector<char>;

// Member disks whose sector s of disk d holds the byte d * 16 + s % 16.
class Members {
 public:
  explicit Members(int count, unsigned long long sectors = 256) {
    for (int d = 0; d < count; ++d) {
      m_memory.push_back(std::make_unique<Testing::MemoryDisk>(sectors));
      for (unsigned long long s = 0; s < sectors; ++s)
        std::memset(m_memory.back()->Sector(s), d * 16 + static_cast<int>(s % 16), 512);
      m_logged.push_back(std::make_unique<Testing::LoggedMemberDisk>(m_memory.back().get()));
      m_pool[100 + d] = m_logged.back().get();
    }
  }
  const Fdisk::DM::DiskPool& Pool() const { return m_pool; }
  Testing::LoggedMemberDisk& Disk(int d) { return *m_logged[d]; }
  void ClearCalls() {
    for (auto& d : m_logged) d->ClearCalls();
  }
  std::size_t CallCount() const {
    std::size_t n = 0;
    for (const auto& d : m_logged) n += d->Calls().size();
    return n;
  }

 private:
  std::vector<std::unique_ptr<Testing::MemoryDisk>> m_memory;
  std::vector<std::unique_ptr<Testing::LoggedMemberDisk>> m_logged;
  Fdisk::DM::DiskPool m_pool;
};

Fdisk::NamedVars::VarContainer PlexVars(Fdisk::DM::PlexType type) {
  Fdisk::NamedVars::VarContainer vars;
  Fdisk::NamedVars::ThrowIfFailed(vars.Set(Key::PlexTypeName, type));
  return vars;
}

Common::Error Read(Fdisk::DM::DeviceMapper& mapper, unsigned long long sector, Bytes& out,
                   unsigned long long count) {
  out.assign(count * 512, 0);
  return mapper.GetPlextor()->GetPlextorIO()->IoOp(Fdisk::DiskOpRead, sector, out.data(), count);
}

std::string Ascii(const Common::WString& text) { return std::string(text.begin(), text.end()); }

Bytes Filled(int disk, unsigned long long sector, unsigned long long count) {
  Bytes out;
  for (unsigned long long s = sector; s < sector + count; ++s) out.insert(out.end(), 512, disk * 16 + s % 16);
  return out;
}

class Recorder : public Fdisk::DM::ObserverInterface<Fdisk::DM::Message*>, public Fdisk::DM::MessageVisitor {
 public:
  void Notify(Fdisk::DM::Message* message) override { message->Accept(this); }
  void ProcessSubDiskError(Fdisk::DM::SubDiskErrorMessage* m) override {
    seen.push_back(std::unique_ptr<Fdisk::DM::Message>(m->Clone()));
  }
  std::vector<std::unique_ptr<Fdisk::DM::Message>> seen;
};

TEST(DeviceMapperModel, BuilderMakesPlexesAndRefusesWhatItCannotBuild) {
  Members members(2);
  Fdisk::DM::DMBuilderImpl builder({}, members.Pool());

  Fdisk::NamedVars::VarContainer composite = PlexVars(Fdisk::DM::PlexSimple);
  Fdisk::NamedVars::ThrowIfFailed(composite.Set(Key::Composite, true));
  EXPECT_EQ(builder.AddPlex(composite), 0u);
  try {
    builder.AddSubDisk(0, 0, 0, 10, 100, true);
    ADD_FAILURE() << "plex 0 accepted";
  } catch (const Fdisk::DM::Error& error) {
    EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kDmInvalidPlexId);
  }

  try {
    builder.AddPlex({});
    ADD_FAILURE() << "a plex without a type";
  } catch (const Fdisk::Error& error) {
    EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kNoVariable);
    EXPECT_EQ(Ascii(error.GetText()), "Object 'Variable' is not found.");
  }
  Fdisk::NamedVars::VarContainer wrongType;
  Fdisk::NamedVars::ThrowIfFailed(wrongType.Set(Key::PlexTypeName.Text(), 1u));
  EXPECT_THROW(builder.AddPlex(wrongType), Fdisk::NamedVars::Error);

  // The four parity layouts are all there is; a fifth would place no parity.
  Fdisk::NamedVars::VarContainer raid5 = PlexVars(Fdisk::DM::PlexRaid5);
  Fdisk::NamedVars::ThrowIfFailed(raid5.Set(Key::LayoutName, static_cast<Fdisk::DM::LayoutType>(4)));
  try {
    builder.AddPlex(raid5);
    ADD_FAILURE() << "layout 4 accepted";
  } catch (const Fdisk::DM::Error& error) {
    EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kDmInvalidLayout);
    EXPECT_FALSE(error.GetText().empty());
  }
  Fdisk::NamedVars::VarContainer noChunk = PlexVars(Fdisk::DM::PlexStriped);
  Fdisk::NamedVars::ThrowIfFailed(noChunk.Set(Key::ChunkSize, 0u));
  EXPECT_THROW(builder.AddPlex(noChunk), Fdisk::DM::Error);

  const unsigned int a = builder.AddPlex(PlexVars(Fdisk::DM::PlexSimple));
  const unsigned int b = builder.AddPlex(PlexVars(Fdisk::DM::PlexStriped));
  EXPECT_NE(a, 0u);
  EXPECT_NE(a, b);
  std::unique_ptr<Fdisk::DM::DeviceMapper> mapper = builder.GetProduct();
  ASSERT_TRUE(mapper);
  EXPECT_EQ(mapper->GetDisksPool(), members.Pool());
  EXPECT_NE(mapper->GetPlextor()->GetPlex(a), nullptr);
  EXPECT_THROW(mapper->GetPlextor()->GetPlex(a + b + 1000), Fdisk::DM::Error);
  EXPECT_THROW(builder.AddPlex(PlexVars(Fdisk::DM::PlexSimple)), Fdisk::DM::Error);
}

TEST(DeviceMapperModel, SubDisksOfAColumnKeepTheirOrder) {
  Members members(3);
  Fdisk::DM::DMBuilderImpl builder({}, members.Pool());
  const unsigned int plex = builder.AddPlex(PlexVars(Fdisk::DM::PlexStriped));
  builder.AddSubDisk(plex, 0, 10, 4, 100, true);  // A
  builder.AddSubDisk(plex, 1, 20, 4, 101, true);  // B
  builder.AddSubDisk(plex, 0, 30, 4, 102, true);  // C
  std::unique_ptr<Fdisk::DM::DeviceMapper> mapper = builder.GetProduct();
  auto* simple = dynamic_cast<Fdisk::DM::SimplePlex*>(mapper->GetPlextor()->GetPlex(plex));
  ASSERT_NE(simple, nullptr);
  const auto& subDisks = simple->GetSubDisks();
  ASSERT_EQ(subDisks.size(), 3u);
  EXPECT_EQ(subDisks[0].start, 10u);
  EXPECT_EQ(subDisks[1].start, 30u);
  EXPECT_EQ(subDisks[2].start, 20u);
  EXPECT_EQ(simple->GetColumns().size(), 2u);
  const auto& column0 = static_cast<const Fdisk::DM::SubDiskUnion&>(*simple->GetColumns().at(0));
  EXPECT_EQ(column0.GetPosition(5).index, 1u);
  EXPECT_EQ(column0.GetPosition(5).offset, 1u);
  EXPECT_THROW(column0.GetPosition(8), Fdisk::DM::Error);
}

// A spanned volume: disk 100 sectors 100..149, then disk 101 sectors 10..39.
class SpannedVolume : public ::testing::Test {
 protected:
  void SetUp() override {
    Fdisk::DM::DMBuilderImpl builder({}, m_members.Pool());
    m_plex = builder.AddPlex(PlexVars(Fdisk::DM::PlexSimple));
    builder.AddSubDisk(m_plex, 0, 100, 50, 100, true);
    builder.AddSubDisk(m_plex, 0, 10, 30, 101, m_secondUsable);
    m_mapper = builder.GetProduct();
    m_mapper->GetObserver().push_back(m_recorder);
  }
  Members m_members{2};
  bool m_secondUsable = true;
  unsigned int m_plex = 0;
  std::unique_ptr<Fdisk::DM::DeviceMapper> m_mapper;
  std::shared_ptr<Recorder> m_recorder = std::make_shared<Recorder>();
};

TEST_F(SpannedVolume, TransfersSplitAtSubDiskEnds) {
  Bytes got;
  ASSERT_TRUE(Read(*m_mapper, 45, got, 10).IsSuccess());
  Bytes want = Filled(0, 145, 5);
  const Bytes second = Filled(1, 10, 5);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(m_members.Disk(0).Calls(), (std::vector<Call>{{Fdisk::DiskOpRead, 145, 5}}));
  EXPECT_EQ(m_members.Disk(1).Calls(), (std::vector<Call>{{Fdisk::DiskOpRead, 10, 5}}));
}

TEST_F(SpannedVolume, ARangePastTheEndTouchesNoDisk) {
  const struct {
    unsigned long long sector, count;
    unsigned int code;
  } cases[] = {
      {0, 80, 0},                                  // the whole volume
      {0, 81, Fdisk::ErrorCode::kDmRangeOverflow},  // one past the end
      {79, 2, Fdisk::ErrorCode::kDmRangeOverflow},
      {80, 1, Fdisk::ErrorCode::kDmRangeOverflow},
      {~0ull - 1, 4, Fdisk::ErrorCode::kDmRangeOverflow},  // wraps
      {80, 0, Fdisk::ErrorCode::kDmRangeOverflow},
      {10, 0, 0},
  };
  auto* simple = dynamic_cast<Fdisk::DM::SimplePlex*>(m_mapper->GetPlextor()->GetPlex(m_plex));
  const Fdisk::DM::SubIO& column = *simple->GetColumns().at(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sector);
    m_members.ClearCalls();
    Bytes buffer(c.count > 100 ? 0 : c.count * 512 + 512);
    EXPECT_EQ(column.IoOp(Fdisk::DiskOpRead, c.sector, buffer.data(), c.count).GetCode(), c.code);
    if (c.code != 0) {
      EXPECT_EQ(m_members.CallCount(), 0u);
      // Through the volume: refused the same way, still without a call.
      EXPECT_TRUE(
          m_mapper->GetPlextor()->GetPlextorIO()->IoOp(Fdisk::DiskOpRead, c.sector, buffer.data(), c.count).Failed());
      EXPECT_EQ(m_members.CallCount(), 0u);
    }
  }
}

TEST_F(SpannedVolume, AFailedMemberIsSkippedFromThenOnAndReported) {
  m_members.Disk(1).Faults().FailSector(12);
  Bytes got;
  // The simple plex reports it cannot complete; the volume has no other copy.
  EXPECT_EQ(Read(*m_mapper, 45, got, 10).GetCode(), Fdisk::ErrorCode::kDmNoHealthyPlex);
  ASSERT_EQ(m_recorder->seen.size(), 1u);
  auto* message = static_cast<Fdisk::DM::SubDiskErrorMessage*>(m_recorder->seen[0].get());
  EXPECT_EQ(message->GetPlexIndex(), 0u);
  EXPECT_EQ(message->GetStart(), 10u);
  EXPECT_EQ(message->GetSize(), 30u);
  EXPECT_EQ(message->GetDiskId(), 101u);
  EXPECT_EQ(message->GetStatus(), Fdisk::DM::SubDiskSkipped);
  EXPECT_EQ(message->GetError().GetCode(), Testing::FdiskInjectedError().GetCode());

  // Again: no member-disk call reaches the skipped sub-disk; the first one
  // still serves.
  m_members.ClearCalls();
  EXPECT_TRUE(Read(*m_mapper, 60, got, 1).Failed());
  EXPECT_TRUE(m_members.Disk(1).Calls().empty());
  EXPECT_TRUE(Read(*m_mapper, 0, got, 50).IsSuccess());
  EXPECT_EQ(m_recorder->seen.size(), 1u);

  // The column reports the sub-disk error itself.
  auto* simple = dynamic_cast<Fdisk::DM::SimplePlex*>(m_mapper->GetPlextor()->GetPlex(m_plex));
  Bytes buffer(512);
  EXPECT_EQ(simple->GetColumns().at(0)->IoOp(Fdisk::DiskOpRead, 55, buffer.data(), 1).GetCode(),
            Fdisk::ErrorCode::kDmSubDiskSkipped);
  EXPECT_EQ(simple->GetPlexIO()->GetStatus(), Fdisk::DM::PlexStatusFailed);
}

TEST_F(SpannedVolume, ObserversThatAreGoneAreSkipped) {
  m_recorder.reset();
  m_members.Disk(0).Faults().FailAll();
  Bytes got;
  EXPECT_TRUE(Read(*m_mapper, 0, got, 1).Failed());
}

class SpannedWithUnusableMember : public SpannedVolume {
 protected:
  void SetUp() override {
    m_secondUsable = false;
    SpannedVolume::SetUp();
  }
};

TEST_F(SpannedWithUnusableMember, TransfersNeedingItFailWithoutTouchingIt) {
  auto* simple = dynamic_cast<Fdisk::DM::SimplePlex*>(m_mapper->GetPlextor()->GetPlex(m_plex));
  const Fdisk::DM::SubIO& column = *simple->GetColumns().at(0);
  Bytes buffer(10 * 512);
  EXPECT_EQ(column.IoOp(Fdisk::DiskOpRead, 45, buffer.data(), 10).GetCode(), Fdisk::ErrorCode::kDmSubDiskSkipped);
  EXPECT_EQ(column.IoOp(Fdisk::DiskOpWrite, 50, buffer.data(), 1).GetCode(), Fdisk::ErrorCode::kDmSubDiskSkipped);
  EXPECT_TRUE(m_members.Disk(1).Calls().empty());
  EXPECT_TRUE(column.IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 10).IsSuccess());
  EXPECT_TRUE(m_recorder->seen.empty());
}

TEST(DeviceMapperModel, ADiskMissingFromThePoolIsNotMarked) {
  Members members(1);
  Fdisk::DM::DMBuilderImpl builder({}, members.Pool());
  const unsigned int plex = builder.AddPlex(PlexVars(Fdisk::DM::PlexSimple));
  builder.AddSubDisk(plex, 0, 0, 10, 555, true);
  std::unique_ptr<Fdisk::DM::DeviceMapper> mapper = builder.GetProduct();
  auto* simple = dynamic_cast<Fdisk::DM::SimplePlex*>(mapper->GetPlextor()->GetPlex(plex));
  Bytes buffer(512);
  for (int i = 0; i < 2; ++i) {
    const Common::Error error = simple->GetColumns().at(0)->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1);
    EXPECT_EQ(error.GetCode(), Fdisk::ErrorCode::kNoDisk);
    EXPECT_EQ(Ascii(error.GetText()), "Object 'Disk' is not found.");
  }
  EXPECT_EQ(simple->GetSubDisks()[0].status, Fdisk::DM::SubDiskAvailable);
}

TEST(DeviceMapperModel, OnlyMembersOf512ByteSectorsAreUsed) {
  Testing::MemoryDisk big(64, 4096);
  Fdisk::DM::DMBuilderImpl builder({}, {{7, &big}});
  const unsigned int plex = builder.AddPlex(PlexVars(Fdisk::DM::PlexSimple));
  builder.AddSubDisk(plex, 0, 0, 64, 7, true);
  std::unique_ptr<Fdisk::DM::DeviceMapper> mapper = builder.GetProduct();
  auto* simple = dynamic_cast<Fdisk::DM::SimplePlex*>(mapper->GetPlextor()->GetPlex(plex));
  Bytes buffer(512);
  EXPECT_EQ(simple->GetColumns().at(0)->IoOp(Fdisk::DiskOpRead, 0, buffer.data(), 1).GetCode(),
            Fdisk::ErrorCode::kBadSectorSize);
  EXPECT_EQ(big.Reads(), 0u);
}

TEST(DeviceMapperModel, TheInstalledBuilderIsThisOne) {
  const Fdisk::DM::DMBuilderMaker previous = Fdisk::DM::InstallDeviceMapper();
  Members members(1);
  std::unique_ptr<Fdisk::DM::DMBuilder> builder = Fdisk::DM::MakeDMBuilder({}, members.Pool());
  EXPECT_NE(dynamic_cast<Fdisk::DM::DMBuilderImpl*>(builder.get()), nullptr);
  Fdisk::DM::SetDMBuilderMaker(previous);
}

}  // namespace model_test
