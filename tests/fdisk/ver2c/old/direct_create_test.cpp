#include "fdisk/ver2c/old/direct_create.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>

#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "fdisk/ver2c/old/composite_volume_factory.h"
#include "fdisk/ver2c/old/fdisk_disk_old.h"
#include "testing/classic_computer.h"
#include "testing/fdisk_engine.h"
#include "testing/fdisk_ldm_driver.h"
#include "testing/temp_dir.h"

namespace direct_create_test {

namespace CVF = CompositeVolumeFactory;
namespace Key = Fdisk::NamedVars::Key;

class DirectCreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<std::string> images;
    for (int i = 0; i < 2; ++i) {
      images.push_back(m_dir.Join("d" + std::to_string(i) + ".img"));
      ASSERT_EQ(Testing::RunShell("truncate -s 4M " + images.back()), 0);
    }
    m_classic = std::make_unique<Testing::ClassicTestComputer>(images);
    m_previous = Fdisk::Old::InstallLocalComputer();
    unsigned int id = 0;
    m_couple = &Testing::FdiskOpenComputer(m_master, id);
    Fdisk::Old::InitDisks(*m_couple);
    for (unsigned int i = 1; i <= 2; ++i) Fdisk::Old::AddDisk(*m_couple, m_classic->Disk(i));
  }
  void TearDown() override { Fdisk::Stage::SetComputerMaker(m_previous); }

  CVF::ContextPtr Request() {
    Fdisk::NamedVars::VarContainer bag;
    (void)bag.Set(Key::VolumeType, Fdisk::LdmVolTypeSpanned);
    (void)bag.Set(Key::VolumeSize, 3072ULL);
    Fdisk::LdmOpRequest a, b;
    a.diskId = m_classic->Disk(1)->GetDiskId();
    a.size = 2048;
    b.diskId = m_classic->Disk(2)->GetDiskId();
    b.size = 1024;
    (void)bag.Set(Key::OpRequest, std::deque<Fdisk::LdmOpRequest>{a, b});
    return CVF::SerializeCreateRequest(bag);
  }

  Testing::TempDir m_dir;
  std::unique_ptr<Testing::ClassicTestComputer> m_classic;
  Testing::FdiskScopedMaster m_master;
  Fdisk::Stage::ComputerMaker m_previous;
  Fdisk::Computer* m_couple = nullptr;
};

TEST_F(DirectCreateTest, TheDriverCreatesAndTheContextDescribesTheVolume) {
  auto script = std::make_shared<Testing::LdmScript>();
  Testing::ScriptedLdmDriver::Installer installer(script);
  CVF::ContextPtr request = Request();
  void* context = nullptr;
  unsigned int length = 0;
  ASSERT_TRUE(Fdisk::Old::DirectCreatePartition(m_couple, request.get(),
                                                CVF::GetTotalSize(CVF::AsContext(request)), &context, length)
                  .IsSuccess());
  CVF::ContextPtr owned(static_cast<unsigned char*>(context));
  ASSERT_TRUE(owned);
  const auto* c = CVF::AsContext(owned);
  EXPECT_EQ(length, CVF::GetTotalSize(c));
  EXPECT_EQ(CVF::GetVolumeSize(c), 3072u);
  ASSERT_EQ(CVF::GetPlexCount(c), 1u);
  const CVF::Plex* plex = CVF::FirstPlex(c);
  ASSERT_EQ(CVF::GetEntryCount(plex), 2u);
  EXPECT_EQ(CVF::GetSubDisk(plex, 0).diskId, m_classic->Disk(1)->GetDiskId());
  EXPECT_EQ(CVF::GetSubDisk(plex, 0).start, 2048u);
  EXPECT_EQ(CVF::GetSubDisk(plex, 1).size, 1024u);

  ASSERT_EQ(script->calls.size(), 1u);
  const auto& sent = script->calls[0].request;
  EXPECT_TRUE(Fdisk::NamedVars::Get(sent, Key::RealOperation));
  EXPECT_EQ(Fdisk::NamedVars::Get(sent, Key::PSDriverFactory), &m_couple->GetPSDriverFactory());
  EXPECT_EQ(Fdisk::NamedVars::Get(sent, Key::VolumeType), Fdisk::LdmVolTypeSpanned);
}

TEST_F(DirectCreateTest, FailuresAreAnswered) {
  CVF::ContextPtr request = Request();
  const unsigned int size = CVF::GetTotalSize(CVF::AsContext(request));
  void* context = nullptr;
  unsigned int length = 0;
  // No dynamic-disk driver in the pool.
  EXPECT_EQ(Fdisk::Old::DirectCreatePartition(m_couple, request.get(), size, &context, length).GetCode(),
            Fdisk::ErrorCode::kNoDriver);

  auto script = std::make_shared<Testing::LdmScript>();
  Testing::ScriptedLdmDriver::Installer installer(script);
  m_couple->Refresh();
  // A block shorter than it says it is.
  EXPECT_EQ(Fdisk::Old::DirectCreatePartition(m_couple, request.get(), size - 20, &context, length).GetCode(),
            Fdisk::ErrorCode::kInvalidParameter);
  EXPECT_TRUE(script->calls.empty());
  // The driver's own failure, unchanged.
  script->createResult = Common::Error(COMMON_LOCATION, 0x108001);
  EXPECT_EQ(Fdisk::Old::DirectCreatePartition(m_couple, request.get(), size, &context, length).GetCode(), 0x108001u);
  EXPECT_EQ(context, nullptr);
  EXPECT_EQ(length, 0u);
}

}  // namespace
