// The mappings into the host's result codes, the result of a commit, the
// logging of error records and the serialised records for the host.

#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "da_api/da_property.h"
#include "host/isnapshot.h"
#include "host/proxy_client.h"
#include "host/result_codes.h"
#include "host_test_util.h"
#include "testing/proxy_client_standin.h"
#include "scripted_engine.h"

namespace result_codes_test {

class FakeSnapshot : public Vantorell::Backup::ISnapshot {
 public:
  int lastError = 0;
  unsigned int GetSectorSize() const override { return 512; }
  unsigned long long GetMaxAbsSector() const override { return 0; }
  const Fdisk::Locus& GetMaxLocus() const override { return m_locus; }
  int IoOp(Fdisk::DiskOp, unsigned long long, void*, unsigned long long) override { return 0; }
  int Control(unsigned int) override { return 0; }
  int SetBitmap(unsigned int, unsigned int, unsigned long long, const void*) override { return 0; }
  int GetNextSector(Fdisk::SnapshotVolume*&, unsigned long long&) override { return 0; }
  int GetWriteCounter(unsigned long long&) const override { return 0; }
  bool IsFullyLocked() const override { return true; }
  bool HonorsBitmap() const override { return false; }
  unsigned int GetBlockSize() const override { return 0; }
  unsigned int MaxSharedMemory() const override { return 0; }
  int AllocateSharedMemory(void*&, unsigned long) override { return 0; }
  int GetOpenFiles(unsigned long long*&, unsigned int&) override { return 0; }
  int GetOpenFileNames(unsigned short*&) override { return 0; }
  int GetLastError() override { return lastError; }
  const char* GetDiskName() override { return "disk"; }

 private:
  Fdisk::Locus m_locus;
};

class ResultCodes : public ::testing::Test {
 protected:
  void SetUp() override {
    m_level = __log_level;
    SetLogLevel(2);
    HostLogStandIn_Clear();
    proxy_error = 0;
  }
  void TearDown() override {
    proxy_error = 0;
    SetLogLevel(m_level);
  }
  HostTest::ScriptedEngine engine;
  int m_level = 0;
};

TEST_F(ResultCodes, FileErrorsMapOntoOneToTwentyEight) {
  EXPECT_EQ(CommonErrorCode2RetCode(0), 0u);
  for (unsigned int code = 1; code <= 28; ++code)
    EXPECT_EQ(CommonErrorCode2RetCode(static_cast<int>(0x40000 + code)), code) << code;
  EXPECT_EQ(CommonErrorCode2RetCode(0x4000F), 15u);
  EXPECT_TRUE(HostTest::LogLines().empty());
  // A code the message table knows is logged by its text, any other by its
  // number.
  const std::pair<int, std::string> unmapped[] = {
      {0x4001D, "error 0x0004001D"},
      {0x70003, "the error \"Read error\""},
      {0x70020, "the error \"The archive is corrupted\""},
      {0x40000, "error 0x00040000"},
      {0x4001F, "the error \"The operation is not allowed in the current state of the object.\""},
      {-1, "error 0xFFFFFFFF"},
  };
  for (const auto& [code, named] : unmapped) {
    HostLogStandIn_Clear();
    EXPECT_EQ(CommonErrorCode2RetCode(code), 64u) << code;
    EXPECT_EQ(HostTest::LogLines(),
              std::vector<std::string>{"1 vnt_backup: Failed to translate " + named + " into a result code"});
  }
  // A record names itself, whatever the table says of its code.
  HostLogStandIn_Clear();
  Common::Error outer(COMMON_LOCATION, 0x40001);
  outer.AddSuberror(Common::Error(COMMON_LOCATION, 0x70005, "no known superblock"));
  EXPECT_EQ(CommonError2RetCode(outer), 64u);
  EXPECT_EQ(HostTest::LogLines(), std::vector<std::string>{
                                      "1 vnt_backup: Failed to translate the error \"no known superblock\" into a result code"});
}

// An archive holding a record this version does not know answers the
// damage code, alone or as the innermost cause, and is no failure left
// untranslated.
TEST_F(ResultCodes, AnArchiveOfANewerVersionIsTheDamageCode) {
  EXPECT_EQ(CommonErrorCode2RetCode(0x7001F), 13u);
  Common::Error outer(COMMON_LOCATION, 0x100001);
  outer.AddSuberror(Common::Error(COMMON_LOCATION, 0x7001F));
  EXPECT_EQ(CommonError2RetCode(outer), 13u);
  EXPECT_TRUE(HostTest::LogLines().empty());
}

TEST_F(ResultCodes, TheInnermostRealErrorDecides) {
  EXPECT_EQ(GetFirstErrorCode(Common::Error()), 0u);
  Common::Error chain(COMMON_LOCATION, 0x70003);
  EXPECT_EQ(GetFirstErrorCode(chain), 0x70003u);
  EXPECT_EQ(CommonError2RetCode(chain), 64u);
  chain.AddSuberror(Common::Error(COMMON_LOCATION, 0x40001));
  EXPECT_EQ(GetFirstErrorCode(chain), 0x40001u);
  EXPECT_EQ(CommonError2RetCode(chain), 1u);
  Common::Error deeper(COMMON_LOCATION, 0x100001);
  deeper.AddSuberror(chain);
  EXPECT_EQ(CommonError2RetCode(deeper), 1u);
  // The system's errno under a record is its reason: the record decides,
  // and nothing is left untranslated (a share's server gone mid-read).
  HostLogStandIn_Clear();
  Common::Error read(COMMON_LOCATION, 0x100001);
  read.AddSuberror(Common::Error(COMMON_LOCATION, 0x40001).AddPosixError(EIO));
  EXPECT_EQ(CommonError2RetCode(read), 1u);
  Common::Error full(COMMON_LOCATION, 0x40004);
  full.AddPosixError(ENOSPC);
  EXPECT_EQ(CommonError2RetCode(full), 4u);
  EXPECT_TRUE(HostTest::LogLines().empty());
}

TEST_F(ResultCodes, EngineErrorsMapByTheirTable) {
  const unsigned int expected[40] = {0,  30, 4,  31, 32, 33, 34, 35, 36, 2,  37, 38, 39, 40,
                                     41, 42, 43, 44, 45, 46, 47, 25, 12, 48, 49, 50, 51, 52,
                                     23, 53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63};
  for (unsigned long long error = 0; error < 40; ++error)
    EXPECT_EQ(DaErrorCode2RetCode(error), expected[error]) << error;
  EXPECT_EQ(DaErrorCode2RetCode(40), Host::kResultBootRepairIncomplete);
  EXPECT_EQ(DaErrorCode2RetCode(41), 64u);
  EXPECT_EQ(DaErrorCode2RetCode(~0ull), 64u);

  engine.properties[prop_resizer_error] = 0x70015;  // the imaging error of a full disk
  for (unsigned long long error = 0; error < 40; ++error)
    EXPECT_EQ(DaErrorCode2RetCode(error), error == 8 || error == 21 ? 4u : expected[error]) << error;

  HostLogStandIn_Clear();
  DaErrorCode2RetCode(21);
  EXPECT_EQ(HostTest::LogLines(), std::vector<std::string>{"0 vnt_backup: DaError code=21"});
}

TEST_F(ResultCodes, CommitResultPrecedence) {
  FakeSnapshot snapshot;
  const Commit commit(&snapshot);
  // No engine error: the cancel flag alone decides.
  EXPECT_EQ(commit.getResult(), 0u);
  engine.properties[prop_cancel_flag] = 1;
  proxy_error = 0x40004;
  snapshot.lastError = 0x40001;
  EXPECT_EQ(commit.getResult(), 15u);
  engine.properties[prop_cancel_flag] = 0;
  EXPECT_EQ(commit.getResult(), 0u);

  engine.properties[prop_error] = 5;
  HostLogStandIn_Clear();
  EXPECT_EQ(commit.getResult(), 4u);  // the proxy's error first
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: DaApi error: 5"));
  proxy_error = 0;
  EXPECT_EQ(commit.getResult(), 1u);  // then the snapshot's
  snapshot.lastError = 0;
  EXPECT_EQ(commit.getResult(), 33u);  // then the engine's
  EXPECT_EQ(Commit().getResult(), 33u);

  // A cancelled imaging step ends with error 8 or 21 and resizer_error
  // 0x70022: the host sees the cancellation.
  for (unsigned long long error : {8ull, 21ull}) {
    engine.properties[prop_error] = error;
    engine.properties[prop_resizer_error] = 0x70022;
    EXPECT_EQ(commit.getResult(), 15u) << error;
    engine.properties[prop_resizer_error] = 0x70015;
    EXPECT_EQ(commit.getResult(), 4u) << error;
    engine.properties[prop_resizer_error] = 0;
    EXPECT_EQ(commit.getResult(), error == 8 ? 36u : 25u) << error;
  }
}

TEST_F(ResultCodes, AnIncompleteBootRepairIsItsOwnResult) {
  // Engine error 40: the data is written, the boot repair is not whole.
  engine.properties[prop_error] = 40;
  EXPECT_EQ(Commit().getResult(), Host::kResultBootRepairIncomplete);
  EXPECT_EQ(Host::kResultBootRepairIncomplete, 66u);
  EXPECT_NE(Host::kResultBootRepairIncomplete, Host::kResultFailure);
}

TEST_F(ResultCodes, CommitCatchesWhatTheEngineThrows) {
  Commit commit;
  EXPECT_EQ(commit(), 0u);
  EXPECT_EQ(engine.commits, 1);

  engine.commitThrows = 1;
  engine.commitCode = 0x40003;
  HostLogStandIn_Clear();
  EXPECT_EQ(commit(), 3u);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Common error exception during restoring disk"));

  engine.commitCode = 0x70003;
  EXPECT_EQ(commit(), 64u);

  engine.commitThrows = 2;
  HostLogStandIn_Clear();
  EXPECT_EQ(commit(), 64u);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Unknown exception during restoring disk. Commit failed."));

  // Memory that runs out is said in words, with the code of a full memory.
  engine.commitThrows = 3;
  HostLogStandIn_Clear();
  EXPECT_EQ(commit(), 6u);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Common error exception during restoring disk"));
  EXPECT_FALSE(HostTest::Logged("0 vnt_backup: Unknown exception during restoring disk. Commit failed."));
}

TEST_F(ResultCodes, DisplayErrorLogsTheWholeChain) {
  DisplayError("no failure", Common::Error());
  EXPECT_EQ(HostTest::LogLines(),
            (std::vector<std::string>{"0 vnt_backup: no failure", "2 vnt_backup: No error"}));

  HostLogStandIn_Clear();
  Common::Error chain(0x1234, 0x70003);
  chain.AddSuberror(Common::Error(0xABC, 0x40015, HostTest::W("Network disconnected.").c_str()));
  DisplayError("backing up", chain);
  EXPECT_EQ(HostTest::LogLines(),
            (std::vector<std::string>{
                "0 vnt_backup: backing up",
                "0 vnt_backup: \n\n    Error code: 0x70003\n    $module = \n    Tag: 0x1234\n"
                "Network disconnected.\n\n    Error code: 0x40015\n    $module = \n    Tag: 0xABC",
            }));
}

TEST_F(ResultCodes, SerialisedRecordsForTheHost) {
  unsigned int length = 0;
  char* record = getKestromError(0x40007, length);
  ASSERT_NE(record, nullptr);
  EXPECT_GT(length, 0u);
  EXPECT_EQ(Common::Error::Deserialize(record, length).GetCode(), 0x40007u);
  deleteKestromSerializedError(record);

  int code = 0;
  record = getKestromNetworkError(code, length);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(code, 0x40015);
  const Common::Error network = Common::Error::Deserialize(record, length);
  EXPECT_EQ(network.GetCode(), 0x40015u);
  EXPECT_EQ(HostTest::Narrow(network.GetText()), "Network disconnected.");
  deleteKestromSerializedError(record);
  deleteKestromSerializedError(nullptr);

  // A file's error is taken out of it; a file without one gives nothing.
  HostTest::TempDir temp;
  Testing::ProxyClientStandIn client(temp.Path());
  std::unique_ptr<KBackupProxyDir> dir(CreateProxyDir(&client));
  dir->Remove(HostTest::W("x").c_str());
  code = 0;
  length = 0;
  record = getKestromFileError(dir.get(), code, length);
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(code, 0x4000E);
  EXPECT_EQ(Common::Error::Deserialize(record, length).GetCode(), 0x4000Eu);
  deleteKestromSerializedError(record);
  EXPECT_FALSE(dir->IsErrorPending());
  code = 99;
  length = 99;
  EXPECT_EQ(getKestromFileError(dir.get(), code, length), nullptr);
  EXPECT_EQ(code, 99);
  EXPECT_EQ(length, 99u);
  EXPECT_EQ(getKestromFileError(nullptr, code, length), nullptr);
}

}  // namespace
