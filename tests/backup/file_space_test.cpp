#include "backup/file_space.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "backup/archive_create.h"
#include "backup/limiters.h"
#include "file/file_error.h"
#include "memory_dir.h"
#include "testing/memory_file.h"

namespace file_space_test {

using backupmedia::AbsoluteSpeedLimitator;
using backupmedia::PercentSpeedLimitator;
using backupmedia::SizeLimitator;
using BackupTest::MemoryDir;
using BackupTest::MemoryFs;
using BackupTest::W;

// A clock that moves only when told to or when slept on.
class FakeClock : public backupmedia::LimiterClock {
 public:
  std::int64_t NowNanoseconds() override { return now; }
  void SleepMilliseconds(std::uint64_t ms) override {
    sleeps.push_back(ms);
    now += static_cast<std::int64_t>(ms) * 1000000;
  }
  void Advance(std::int64_t ms) { now += ms * 1000000; }
  std::uint64_t TotalSlept() const {
    std::uint64_t total = 0;
    for (auto s : sleeps) total += s;
    return total;
  }
  std::int64_t now = 5'000'000'000;
  std::vector<std::uint64_t> sleeps;
};

// Records the size of every write and lets time pass while writing.
class TimedFile : public Testing::MemoryFile {
 public:
  TimedFile(FakeClock* clock, std::int64_t msPerWrite, std::vector<unsigned long>* sizes)
      : m_clock(clock), m_ms(msPerWrite), m_sizes(sizes) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    if (m_sizes) m_sizes->push_back(size);
    if (m_clock) m_clock->Advance(m_ms);
    MemoryFile::Write(data, size, done);
  }

 private:
  FakeClock* m_clock;
  std::int64_t m_ms;
  std::vector<unsigned long>* m_sizes;
};

TEST(Limiters, SizeLimiterTakesUpToItsLimit) {
  auto* inner = new Testing::MemoryFile;
  SizeLimitator limited(inner, 10, true);
  const std::string data(25, 'a');
  unsigned long done = 0;
  limited.Write(data.data(), 25, done);
  EXPECT_EQ(done, 10u);
  limited.Write(data.data(), 25, done);
  EXPECT_EQ(done, 0u);
  EXPECT_FALSE(limited.IsErrorPending());
  EXPECT_EQ(inner->Data().size(), 10u);

  auto* shortFile = new Testing::MemoryFile;
  shortFile->SetCapacity(4);
  SizeLimitator limited2(shortFile, 100, false);
  limited2.Write(data.data(), 25, done);
  EXPECT_EQ(done, 4u);
  EXPECT_EQ(limited2.Remaining(), 96);

  // An inner failure sticks to the decorator.
  SizeLimitator failing(new Testing::FailingWriteFile(1), 100, false);
  failing.Write(data.data(), 25, done);
  EXPECT_EQ(done, 0u);
  failing.Flush();
  EXPECT_EQ(failing.GetError().GetCode(), File::kWriteError);
}

TEST(Limiters, PercentLimiterSleepsItsShareOfTheWindow) {
  FakeClock clock;
  PercentSpeedLimitator limited(new TimedFile(&clock, 100, nullptr), 50, &clock);
  const std::string data(10, 'x');
  unsigned long done = 0;
  const std::int64_t start = clock.now;
  for (int i = 0; i < 10; ++i) limited.Write(data.data(), 10, done);
  // The first write passes without sleeping; the others bring the sleeps
  // up to half of the elapsed time.
  EXPECT_EQ(clock.sleeps.size(), 9u);
  const std::uint64_t elapsedMs = static_cast<std::uint64_t>((clock.now - start) / 1000000);
  EXPECT_NEAR(static_cast<double>(clock.TotalSlept()), (elapsedMs - 100) / 2.0, 60.0);

  // A pause of 10 s after a window's first write: about 5 s of sleep.
  FakeClock pause;
  PercentSpeedLimitator paused(new TimedFile(&pause, 0, nullptr), 50, &pause);
  paused.Write(data.data(), 10, done);
  pause.Advance(10000);
  paused.Write(data.data(), 10, done);
  ASSERT_EQ(pause.sleeps.size(), 1u);
  EXPECT_EQ(pause.sleeps[0], 5000u);
}

TEST(Limiters, ClockGoingBackNeverMeansALongSleep) {
  FakeClock clock;
  PercentSpeedLimitator percent(new TimedFile(&clock, 0, nullptr), 90, &clock);
  AbsoluteSpeedLimitator absolute(new TimedFile(&clock, 0, nullptr), 10, 10, &clock);
  const std::string data(30, 'x');
  unsigned long done = 0;
  percent.Write(data.data(), 10, done);
  absolute.Write(data.data(), 10, done);
  clock.now -= 3600ll * 1000000000;  // an hour back
  percent.Write(data.data(), 10, done);
  absolute.Write(data.data(), 10, done);
  // The percentage limiter sleeps nothing; the absolute one at most the
  // second its 10 bytes are due at 10 bytes per second.
  EXPECT_LE(clock.TotalSlept(), 1000u);
}

TEST(Limiters, AbsoluteLimiterWritesInTimedPieces) {
  FakeClock clock;
  std::vector<unsigned long> sizes;
  // Rate 100,000 with 512-byte sectors: chunk size 100,352.
  AbsoluteSpeedLimitator limited(new TimedFile(&clock, 0, &sizes), 100000, 100352, &clock);
  const std::string data(1048576, 'y');
  unsigned long done = 0;
  limited.Write(data.data(), static_cast<unsigned long>(data.size()), done);
  EXPECT_EQ(done, data.size());
  ASSERT_EQ(sizes.size(), 11u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(sizes[i], 100352u);
  EXPECT_EQ(sizes[10], 45056u);
  // Nine waits inside the first window and one for its end.
  EXPECT_EQ(clock.sleeps.size(), 10u);
  EXPECT_EQ(clock.TotalSlept(), 10035u);

  // A short inner write stops the pieces.
  FakeClock other;
  auto* small = new TimedFile(&other, 0, nullptr);
  small->SetCapacity(150000);
  AbsoluteSpeedLimitator shortened(small, 100000, 100352, &other);
  shortened.Write(data.data(), static_cast<unsigned long>(data.size()), done);
  EXPECT_EQ(done, 150000u);
  EXPECT_FALSE(shortened.IsErrorPending());
}

class FileSpace : public ::testing::Test {
 protected:
  FileSpace() : fs(std::make_shared<MemoryFs>()) {}
  std::unique_ptr<backupmedia::FileSpaceWrapper> Space(bool noCache = true) {
    return std::make_unique<backupmedia::FileSpaceWrapper>(new MemoryDir(fs), noCache);
  }
  std::shared_ptr<MemoryFs> fs;
};

TEST_F(FileSpace, VolumeLimitsAndTheirRounding) {
  auto space = Space();
  const Common::WString name = W("v.kst");
  o_file* file = space->Create(name.c_str(), -5, backupmedia::kUnlimitedSize);
  ASSERT_NE(file, nullptr);
  auto* limited = dynamic_cast<SizeLimitator*>(file);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->Remaining(), backupmedia::kUnlimitedSize);
  EXPECT_FALSE(limited->SplitLimited());
  EXPECT_FALSE(space->Close(file));

  // Through a no-cache directory of 4,096-byte sectors.
  fs->noCacheSector = 4096;
  auto aligned = Space();
  EXPECT_EQ(aligned->GetSectorSize(), 4096u);
  EXPECT_EQ(aligned->GetBufferAlignment(), 4096u);
  EXPECT_FALSE(aligned->WriteErrorIsFatal());
  aligned->SetSplitSize(10000);
  fs->files.erase("v.kst");  // each volume is a new file
  file = aligned->Create(name.c_str(), 1, backupmedia::kUnlimitedSize);
  limited = dynamic_cast<SizeLimitator*>(file);
  ASSERT_NE(limited, nullptr);
  EXPECT_EQ(limited->Remaining(), 8192);
  EXPECT_TRUE(limited->SplitLimited());
  const std::string block(8192, 'b');
  unsigned long done = 0;
  file->Write(block.data(), 4096, done);
  EXPECT_FALSE(aligned->Close(file));  // closed before its split size
  fs->files.erase("v.kst");  // each volume is a new file
  file = aligned->Create(name.c_str(), 1, backupmedia::kUnlimitedSize);
  file->Write(block.data(), 8192, done);
  EXPECT_TRUE(aligned->Close(file));  // ended exactly at it
  // A split size below the minimum still lets the volume reach the minimum.
  fs->files.erase("v.kst");  // each volume is a new file
  file = aligned->Create(name.c_str(), 20000, backupmedia::kUnlimitedSize);
  EXPECT_EQ(dynamic_cast<SizeLimitator*>(file)->Remaining(), 20480);
  aligned->Close(file);
  // A minimum above the maximum.
  EXPECT_EQ(aligned->Create(name.c_str(), 5000, 4096), nullptr);
  EXPECT_EQ(aligned->GetError().GetCode(), File::kCreateError);
  // The plain space without the no-cache flag never asks.
  fs->noCacheRequests = 0;
  auto plain = Space(false);
  EXPECT_EQ(plain->GetSectorSize(), 1u);
  EXPECT_EQ(fs->noCacheRequests, 0u);
}

TEST_F(FileSpace, ChangingDirectoryKeepsTheCurrentHandle) {
  auto space = Space();
  EXPECT_EQ(fs->noCacheRequests, 1u);
  const Common::WString a = W("a.kst"), b = W("b.kst"), other = W("sub/c.kst");
  const unsigned short* p = a.c_str();
  space->OpenDirOfFile(p);
  EXPECT_EQ(BackupTest::N(p), "a.kst");
  p = b.c_str();
  space->OpenDirOfFile(p);
  EXPECT_EQ(fs->noCacheRequests, 1u);
  p = other.c_str();
  space->OpenDirOfFile(p);
  EXPECT_EQ(BackupTest::N(p), "c.kst");
  EXPECT_EQ(BackupTest::N(space->GetPath()), "sub/");
  EXPECT_EQ(fs->noCacheRequests, 2u);
  o_file* file = space->Create(p, 0, backupmedia::kUnlimitedSize);
  ASSERT_NE(file, nullptr);
  space->Close(file);
  EXPECT_TRUE(fs->files.count("sub/c.kst"));
  space->Rename(p, b.c_str());
  EXPECT_TRUE(fs->files.count("sub/b.kst"));
  space->Remove(b.c_str());
  EXPECT_FALSE(space->IsErrorPending());
  space->Remove(b.c_str());
  EXPECT_EQ(space->GetError().GetCode(), File::kNotFound);
}

TEST_F(FileSpace, SpeedLimitersByValue) {
  const Common::WString name = W("v.kst");
  struct Case {
    long long limit;
    int kind;  // 0 none, 1 percent, 2 absolute
  } cases[] = {{0, 0}, {-100, 0}, {-150, 0}, {-1, 1}, {-99, 1}, {1, 2}, {5000, 2}};
  for (const Case& c : cases) {
    auto space = Space();
    space->SetSpeedLimit(c.limit);
    fs->files.erase("v.kst");  // each volume is a new file
    o_file* file = space->Create(name.c_str(), 0, backupmedia::kUnlimitedSize);
    auto* limited = dynamic_cast<SizeLimitator*>(file);
    ASSERT_NE(limited, nullptr);
    o_file* inner = limited->Inner();
    EXPECT_EQ(dynamic_cast<PercentSpeedLimitator*>(inner) != nullptr, c.kind == 1) << c.limit;
    auto* absolute = dynamic_cast<AbsoluteSpeedLimitator*>(inner);
    EXPECT_EQ(absolute != nullptr, c.kind == 2) << c.limit;
    if (absolute && c.limit == 1) {
      EXPECT_EQ(absolute->ChunkSize(), 1u);
    }
    // A volume file answers every control request as unsupported.
    ioctl_argument request{IoctlCode("FLEN")};
    file->IOCTL(request);
    EXPECT_EQ(file->GetError().GetCode(), File::kUnsupported);
    space->Close(file);
  }
}

TEST_F(FileSpace, SplitRequestAppliesToLaterFiles) {
  auto space = Space();
  const Common::WString name = W("v.kst");
  o_file* before = space->Create(name.c_str(), 0, backupmedia::kUnlimitedSize);
  backupmedia::split_ioctl split;
  split.code = backupmedia::kIoctlSplit;
  split.parameters.splitSize = 5000;
  split.parameters.speedLimit = -50;
  space->IOCTL(split);
  EXPECT_FALSE(space->IsErrorPending());
  const Common::WString next = W("v2.kst");
  o_file* after = space->Create(next.c_str(), 0, backupmedia::kUnlimitedSize);
  EXPECT_EQ(dynamic_cast<SizeLimitator*>(before)->Remaining(), backupmedia::kUnlimitedSize);
  EXPECT_EQ(dynamic_cast<SizeLimitator*>(after)->Remaining(), 5000);
  EXPECT_NE(dynamic_cast<PercentSpeedLimitator*>(dynamic_cast<SizeLimitator*>(after)->Inner()), nullptr);
  space->Close(before);
  space->Close(after);
  // Credentials go to the base directory.
  const Common::WString user = W("u"), password = W("p"), path = W("x/y");
  backupmedia::set_password_ioctl credentials;
  credentials.code = backupmedia::kIoctlSetPassword;
  credentials.userName = user.c_str();
  credentials.password = password.c_str();
  credentials.path = path.c_str();
  space->IOCTL(credentials);
  ASSERT_EQ(fs->passwords.size(), 1u);
  EXPECT_EQ(fs->passwords[0], "u:p@x/y");
}

TEST_F(FileSpace, AVolumeIsNeverCreatedOverAFileOfItsName) {
  fs->files["v2.kst"] = std::make_shared<std::string>("another archive's volume");
  for (const bool noCache : {true, false}) {
    auto space = Space(noCache);
    const Common::WString name = W("v2.kst");
    EXPECT_EQ(space->Create(name.c_str(), 0, backupmedia::kUnlimitedSize), nullptr);
    const Common::Error error = space->GetError();
    EXPECT_EQ(error.GetCode(), File::kAlreadyExist);
    EXPECT_NE(error.GetText().find(name), Common::WString::npos);
    EXPECT_EQ(*fs->files["v2.kst"], "another archive's volume");
  }
}

TEST_F(FileSpace, ReserveIsKeptFree) {
  fs->capacity = 0x80000 + 10000;
  backupmedia::FileSpaceWrapperWithReserve space(new MemoryDir(fs), true);
  EXPECT_EQ(space.FreeSpace(), 10000);
  EXPECT_EQ(space.MaxFileSize(nullptr, false), backupmedia::kUnlimitedSize);
  EXPECT_EQ(space.MaxFileSize(nullptr, true), 10000);
  fs->files["fill"] = std::make_shared<std::string>(10000, 'f');
  EXPECT_EQ(space.FreeSpace(), 0);
  EXPECT_FALSE(space.IsErrorPending());
  const Common::WString name = W("v.kst");
  EXPECT_EQ(space.Create(name.c_str(), 1, backupmedia::kUnlimitedSize), nullptr);
  EXPECT_EQ(space.GetError().GetCode(), File::kDiskFull);
  fs->files["fill"]->append(1, 'f');
  EXPECT_EQ(space.FreeSpace(), 0);
  EXPECT_EQ(space.GetError().GetCode(), File::kDiskFull);
}

class OldCallback : public MultiFileArchiveCallBack {
 public:
  explicit OldCallback(unsigned int code, int* calls) : m_code(code), m_calls(calls) {}
  Common::Error HandleVolumeEvent(unsigned long long, Common::Error) override {
    ++*m_calls;
    return m_code ? BackupTest::FileError(m_code) : Common::Error();
  }

 private:
  unsigned int m_code;
  int* m_calls;
};

TEST(ArchiveCallbackWrapperTest, AnswersByTheReturnedError) {
  struct Case {
    unsigned int code;
    unsigned int answer;
  } cases[] = {{0, 0}, {File::kNotReady, 0}, {File::kReserved18, 2}, {File::kDiskFull, 1}};
  for (const Case& c : cases) {
    int calls = 0;
    backupmedia::ArchiveCallbackWrapper wrapper(new OldCallback(c.code, &calls));
    EXPECT_EQ(wrapper.kind, 1u);
    wrapper.volumeRequest = true;
    wrapper.Process();
    EXPECT_EQ(wrapper.answer, c.answer) << c.code;
    wrapper.Reset();
    wrapper.kind = ArchiveCallback::kVolumeClosed;
    wrapper.Process();
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(wrapper.answer, 0u);
  }
}

}  // namespace
