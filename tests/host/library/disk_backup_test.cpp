// The disk-level backup of a VM through the host interface, against a model
// of the disk-administration engine: disks with holders that the host walks
// through properties, selections recorded, and a commit that runs the real
// image builder over the emulated computer's disk.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "file/file_error.h"
#include "host/backup_common.h"
#include "host/da_engine.h"
#include "host/disk_backup.h"
#include "host/last_error.h"
#include "backup/archive_create.h"
#include "host/proxy_local.h"
#include "resizer/backup/builder_base.h"
#include "host/result_codes.h"
#include "host/snapshot_adapter.h"
#include "host_test_util.h"
#include "testing/cancel_holder.h"
#include "testing/host_snapshot_standin.h"

namespace disk_backup_test {

using HostTest::W;

struct Holder {
  unsigned long long id;
  bool partition = true;
  unsigned long long fs = 7;  // a recognised file system
  unsigned long long fsError = 0;
  bool mbr = false;
};

struct ModelDisk {
  unsigned long long id;
  std::vector<Holder> holders;
  bool easy = false;
  unsigned long long unsup = 0;
  unsigned long long backupError = 0;  // answered to backup_disk / backup_part
};

struct Selection {
  unsigned long long disk;
  unsigned long long holder;  // 0: the whole disk
  unsigned long long mode;
};

// Answers the properties the host reads and records what it writes.
class ModelEngine {
 public:
  static ModelEngine*& Current() {
    static ModelEngine* current = nullptr;
    return current;
  }

  explicit ModelEngine(std::vector<ModelDisk> model) : disks(std::move(model)) {
    Current() = this;
    const Host::DaEngine table = {nullptr, nullptr, &SetProperty, &GetProperty, nullptr, nullptr};
    m_previous = Host::InstallDaEngine(&table);
  }
  ~ModelEngine() {
    Host::InstallDaEngine(&m_previous);
    Current() = nullptr;
  }
  ModelEngine(const ModelEngine&) = delete;
  ModelEngine& operator=(const ModelEngine&) = delete;

  std::vector<ModelDisk> disks;
  std::vector<Selection> selections;
  std::vector<unsigned int> written;  // every property written, in order
  unsigned long long openError = 0, prelockError = 0, commitError = 0;
  bool openWithoutComputer = false, cancelAtOpen = false;
  unsigned int opens = 0, closes = 0, commits = 0;
  std::atomic<bool> cancel{false};
  std::string commitNote;

 private:
  static unsigned int SetProperty(da_property p, unsigned long long v) { return Current()->Set(p, v); }
  static unsigned long long GetProperty(da_property p) { return Current()->Get(p); }

  const ModelDisk* Disk() const { return m_disk < disks.size() ? &disks[m_disk] : nullptr; }
  const Holder* Current(std::size_t at) const {
    const ModelDisk* d = Disk();
    return d && at >= 1 && at <= d->holders.size() ? &d->holders[at - 1] : nullptr;
  }
  const Holder* Walked() const { return Current(m_sorting ? m_sort : m_walk); }

  unsigned int Set(da_property p, unsigned long long v) {
    if (p != prop_cancel_flag) written.push_back(p);
    m_error = 0;
    switch (p) {
      case prop_cancel_flag:
        cancel = v != 0;
        m_stop = v != 0;
        break;
      case prop_open_emulated:
        ++opens;
        m_reader.reset(reinterpret_cast<EmulatedComputerReader*>(v));
        if (openError) m_error = openError;
        else if (!openWithoutComputer) m_computer = 7;
        if (cancelAtOpen) {
          cancel = true;
          m_stop = true;
        }
        break;
      case prop_computer: m_computerWritten = v; break;
      case prop_close_computer:
        ++closes;
        EXPECT_EQ(m_computerWritten, m_computer);
        m_computer = 0;
        m_reader.reset();
        break;
      case prop_cur_disk: m_disk = v == 0 ? disks.size() : FindDisk(v); break;
      case prop_disk_next: m_disk = m_disk >= disks.size() ? 0 : m_disk + 1; m_walk = m_sort = 0; break;
      case prop_holder: m_walk = 0; m_sorting = false; break;
      case prop_id:
        m_sorting = false;
        m_walk = 0;
        for (std::size_t i = 0; Disk() && i < Disk()->holders.size(); ++i)
          if (Disk()->holders[i].id == v) m_walk = i + 1;
        break;
      case prop_next_disk: ++m_walk; m_sorting = false; break;
      case prop_sort_disk: m_disk = FindDisk(v); m_sort = 0; m_sorting = true; break;
      case prop_next_sort: ++m_sort; m_sorting = true; break;
      case prop_backup_disk:
      case prop_backup_part:
        if (const ModelDisk* d = Disk(); d && d->backupError) {
          m_error = d->backupError;
        } else if (d) {
          selections.push_back({d->id, p == prop_backup_part && Walked() ? Walked()->id : 0, v});
        }
        break;
      case prop_backup_prelock: m_error = prelockError; break;
      case prop_backup_commit: Commit(reinterpret_cast<BackupImageBuilder*>(v)); break;
      default: break;
    }
    return 1;
  }

  unsigned long long Get(da_property p) {
    const Holder* h = Walked();
    switch (p) {
      case prop_error: return m_error;
      case prop_cancel_flag: return cancel ? 1 : 0;
      case prop_computer: return m_computer;
      case prop_cur_disk: return Disk() ? Disk()->id : 0;
      case prop_easy_vol_disk: return Disk() && Disk()->easy ? 1 : 0;
      case prop_disk_unsup: return Disk() ? Disk()->unsup : 0;
      case prop_holder:
      case prop_id: return h ? h->id : 0;
      case prop_is_partition: return h && h->partition ? 1 : 0;
      case prop_is_mbr: return h && h->mbr ? 1 : 0;
      case prop_fs: return h ? h->fs : 0;
      case prop_fs_error: return h ? h->fsError : 0;
      default: return 0;
    }
  }

  std::size_t FindDisk(unsigned long long id) const {
    for (std::size_t i = 0; i < disks.size(); ++i)
      if (disks[i].id == id) return i;
    return disks.size();
  }

  // The engine's backup: every selected disk's sectors go through the
  // emulated computer's device into the builder.
  void Commit(BackupImageBuilder* builder) {
    ++commits;
    if (commitError) {
      m_error = commitError;
      return;
    }
    std::unique_ptr<Fdisk::SimpleDisk> disk;
    if (!m_reader || m_reader->GetDisk(1, disk).Failed()) {
      m_error = 5;
      return;
    }
    HardDiskParameters hd;
    hd.Number = 1;
    hd.SectorSize = disk->GetSectorSize();
    hd.LastSector = disk->GetMaxAbsSector();
    hd.Heads = 255;
    hd.SectorsPerTrack = 63;
    const unsigned long long ranges[2] = {0, disk->GetMaxAbsSector() + 1};
    builder->BackupHardDisk(0, disk.get(), hd, ranges, 1, false);
    const Common::Error result = builder->CommitBackup(&m_stop, nullptr, nullptr);
    if (result.Failed()) {
      commitNote = std::to_string(result.GetCode());
      // A cancelled commit reports the cancellation, never an error.
      m_error = cancel ? 0 : 9;
    }
  }

  Host::DaEngine m_previous{};
  std::unique_ptr<EmulatedComputerReader> m_reader;
  unsigned long long m_error = 0, m_computer = 0, m_computerWritten = 0;
  std::size_t m_disk = 0, m_walk = 0, m_sort = 0;
  bool m_sorting = false;
  // The commit's cancel flag, set from the host's cancelling thread.
  bool volatile m_stop = false;
};

std::string MakeImage(const HostTest::TempDir& temp, unsigned long long sectors) {
  const std::string path = temp.Join("disk.img");
  std::vector<char> data(sectors * 512);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7) ^ (i >> 9));
  std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return path;
}

struct Call {
  HostTest::TempDir temp;
  std::unique_ptr<Testing::StandInSnapshot> snapshot;
  std::unique_ptr<KBackupProxyLocal> dir;
  Common::WString name;
  CBackupInfo info{};

  explicit Call(unsigned long long sectors = 4096) {
    snapshot = Testing::StandInSnapshot::Open(MakeImage(temp, sectors));
    dir.reset(CreateLocalProxyDir(temp.Join("list.txt").c_str()));
    name = W(temp.Join("vm.kst"));
    info.archiveDir = dir.get();
    info.archiveName = name.c_str();
    info.compression = 1;
  }
  unsigned int Run() {
    HostLogStandIn_Clear();
    return DiskBackup_Emulated(&info, snapshot.get());
  }
  bool ArchiveWritten() const { return HostTest::Run("test -s '" + temp.Join("vm.kst") + "'") == 0; }
};

std::vector<ModelDisk> OneDisk(std::vector<Holder> holders) { return {ModelDisk{1, std::move(holders)}}; }

TEST(DiskBackup, EachDiskIsSelectedWholeAndEachPartitionNoProcessorReadsSectorBySector) {
  struct Case {
    const char* what;
    std::vector<Holder> holders;
    unsigned char rawMode;
    unsigned long long mode;
    std::vector<unsigned long long> bySector;  // partitions selected on their own, in mode 2
    bool warned;
  };
  const std::vector<Case> cases = {
      {"recognised file systems", {{1}, {2}}, 0, 1, {}, false},
      // The others of its disk keep their used blocks, and with them a
      // restore that resizes them.
      {"no recognised file system", {{1}, {2, true, 0}}, 0, 1, {2}, true},
      {"two of three", {{1, true, 0}, {2}, {3, true, 7, 0x70020}}, 0, 1, {1, 3}, true},
      {"an unsupported feature", {{1, true, 7, 0x7000A}}, 0, 1, {1}, true},
      {"a journal it cannot replay", {{1, true, 7, 0x7001E}}, 0, 1, {1}, true},
      {"a recognise-only file system", {{1, true, 7, 0x70010}}, 0, 1, {1}, true},
      {"a damaged volume", {{1, true, 7, 0x70020}}, 0, 1, {1}, true},
      {"raw mode asked for", {{1, true, 0}}, 1, 2, {}, false},
      {"an MBR is not a partition", {{1, false, 0, 0, true}, {2}}, 0, 1, {}, false},
  };
  for (const Case& c : cases) {
    ModelEngine engine(OneDisk(c.holders));
    Call call;
    call.info.rawMode = c.rawMode;
    EXPECT_EQ(call.Run(), 0u) << c.what;
    ASSERT_EQ(engine.selections.size(), 1u + c.bySector.size()) << c.what;
    EXPECT_EQ(engine.selections[0].holder, 0u) << c.what;
    EXPECT_EQ(engine.selections[0].mode, c.mode) << c.what;
    for (std::size_t i = 0; i < c.bySector.size(); ++i) {
      EXPECT_EQ(engine.selections[i + 1].holder, c.bySector[i]) << c.what;
      EXPECT_EQ(engine.selections[i + 1].mode, 2u) << c.what;
    }
    bool warned = false;
    for (const std::string& line : HostTest::LogLines())
      warned |= line.rfind("1 vnt_backup: Warning: partition ", 0) == 0;
    EXPECT_EQ(warned, c.warned) << c.what;
    // With raw mode set the partitions are not even looked at.
    bool consulted = false;
    for (unsigned int p : engine.written) consulted |= p == prop_sort_numbers;
    EXPECT_EQ(consulted, c.rawMode == 0) << c.what;
    EXPECT_EQ(engine.opens, 1u);
    EXPECT_EQ(engine.closes, 1u) << c.what;
    EXPECT_EQ(engine.commits, 1u);
    EXPECT_TRUE(call.ArchiveWritten()) << c.what;
  }
}

TEST(DiskBackup, ProgressStepsFollowTheDisksKinds) {
  std::vector<ModelDisk> disks = {
      ModelDisk{1, {{11}, {12}, {13}}},                                 // a normal disk: 1 + 3
      ModelDisk{2, {{21}, {22}}, false, 66},                            // a dynamic disk: 1, never selected
      ModelDisk{3, {{31}, {32, false}, {33}, {34}}, true},              // easy volumes: 3
  };
  ModelEngine engine(disks);
  Call call;
  EXPECT_EQ(call.Run(), 0u);
  EXPECT_EQ(call.info.progressIterations, 4u + 1u + 3u);
  ASSERT_EQ(engine.selections.size(), 4u);
  EXPECT_EQ(engine.selections[0].disk, 1u);
  EXPECT_EQ(engine.selections[0].holder, 0u);
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(engine.selections[i].disk, 3u);
  EXPECT_EQ(engine.selections[1].holder, 31u);
  EXPECT_EQ(engine.selections[2].holder, 33u);
  EXPECT_EQ(engine.selections[3].holder, 34u);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Skip LDM disk"));
}

TEST(DiskBackup, FailuresGiveTheirCodeAndLeaveNoComputerOpen) {
  struct Case {
    const char* what;
    void (*arrange)(ModelEngine&);
    unsigned int result;
    unsigned int closes;
  };
  const Case cases[] = {
      {"a disk that cannot be queued", [](ModelEngine& e) { e.disks[0].backupError = 5; }, 0, 1},
      {"an open that fails", [](ModelEngine& e) { e.openError = 5; }, 0, 0},
      {"an open without a computer", [](ModelEngine& e) { e.openWithoutComputer = true; }, 64, 0},
      {"a prelock that fails", [](ModelEngine& e) { e.prelockError = 5; }, 0, 1},
  };
  for (const Case& c : cases) {
    ModelEngine engine(OneDisk({{1}}));
    c.arrange(engine);
    Call call;
    const unsigned int result = call.Run();
    if (c.result != 0)
      EXPECT_EQ(result, c.result) << c.what;
    else
      EXPECT_EQ(result, DaErrorCode2RetCode(5)) << c.what;
    EXPECT_NE(result, 0u) << c.what << ": an omission is never success";
    EXPECT_EQ(engine.closes, c.closes) << c.what;
    EXPECT_EQ(engine.commits, 0u) << c.what;
  }
}

TEST(DiskBackup, AFailedSnapshotReadGivesTheHostsError) {
  ModelEngine engine(OneDisk({{1}}));
  Call call;
  call.snapshot->FailSector(100, static_cast<int>(File::kReadError));
  EXPECT_EQ(call.Run(), 1u);
  EXPECT_EQ(engine.closes, 1u);
}

TEST(DiskBackup, CancellingGivesFifteenAndClosesTheComputer) {
  // After the first, the n-th and the last read of the snapshot.
  unsigned long long reads = 0;
  {
    // The number of the last read, counted in a run that is not cancelled.
    ModelEngine dry(OneDisk({{1}}));
    Call first(512);
    ASSERT_EQ(first.Run(), 0u);
    reads = first.snapshot->Reads();
    ASSERT_GT(reads, 5u);
  }
  for (unsigned long long at : {1ull, 5ull, reads}) {
    ModelEngine engine(OneDisk({{1}}));
    Call call(512);
    Testing::CancelHolder holder;
    call.info.cancelHook = &holder;
    call.snapshot->OnRead([&holder, at](unsigned long long n) { holder.CountAndFire(n, at); });
    EXPECT_EQ(call.Run(), 15u) << "after read " << at;
    EXPECT_EQ(holder.Fired(), 1u);
    EXPECT_EQ(holder.Detaches(), 1u);
    EXPECT_EQ(engine.closes, 1u);
  }
}

TEST(DiskBackup, CancelFlagsAndHooks) {
  {
    ModelEngine engine(OneDisk({{1}}));
    Call call;
    Testing::CancelHolder refusing(true);
    call.info.cancelHook = &refusing;
    EXPECT_EQ(call.Run(), 64u);
    EXPECT_EQ(engine.opens, 0u) << "refused before anything opens";
  }
  {
    ModelEngine engine(OneDisk({{1}}));
    engine.cancelAtOpen = true;
    Call call;
    EXPECT_EQ(call.Run(), 15u);
    EXPECT_EQ(engine.closes, 1u);
    EXPECT_EQ(engine.commits, 0u);
    EXPECT_FALSE(call.ArchiveWritten()) << "no archive is made";
  }
  {
    // A flag left set by an earlier call does not cancel the next one.
    ModelEngine engine(OneDisk({{1}}));
    engine.cancel = true;
    Call call;
    EXPECT_EQ(call.Run(), 0u);
    EXPECT_EQ(engine.commits, 1u);
  }
  EXPECT_EQ(DiskBackup_Emulated(nullptr, nullptr), 65u);
}

// A host that keeps each call's command and sends a cancel late: the
// command of a call that has ended reaches no other call, the running
// call's own still cancels it.
TEST(HostCancelThreads, ACancelReachesOnlyTheCallItWasGivenFor) {
  class KeepingHook : public Vantorell::Backup::Cancel::Hook {
   public:
    bool attach(Vantorell::Backup::Cancel::Command* command) override {
      kept = command;
      return true;
    }
    void detach() override {}
    Vantorell::Backup::Cancel::Command* kept = nullptr;
  };
  KeepingHook first;
  {
    ModelEngine engine(OneDisk({{1}}));
    Call call(512);
    call.info.cancelHook = &first;
    ASSERT_EQ(call.Run(), 0u);
    ASSERT_NE(first.kept, nullptr);
  }
  first.kept->execute();  // between the calls
  for (const bool own : {false, true}) {
    ModelEngine engine(OneDisk({{1}}));
    Call call(512);
    KeepingHook second;
    call.info.cancelHook = &second;
    call.snapshot->OnRead([&](unsigned long long n) {
      if (n != 2) return;
      Vantorell::Backup::Cancel::Command* command = own ? second.kept : first.kept;
      std::thread([command] { command->execute(); }).join();
    });
    EXPECT_EQ(call.Run(), own ? 15u : 0u) << (own ? "its own command" : "the ended call's command");
    if (!own) {
      EXPECT_EQ(engine.commits, 1u);
    }
  }
}

// The engine's stops, and those made while a call was inside its run.
std::atomic<int> g_cleanups{0};
void NoStartup(unsigned int) {}
void CountedCleanup() { ++g_cleanups; }

// The last shutdown made on another thread while a disk call runs waits
// for the call to end instead of stopping the engine under it; one made
// from inside the call (its snapshot's read) refuses with 65, says why on
// its thread, and leaves the library started.
TEST(HostShutdownThreads, TheLastShutdownWaitsForARunningCallAndIsRefusedInsideOne) {
  ModelEngine engine(OneDisk({{1}}));
  const Host::DaEngine model = Host::InstallDaEngine(nullptr);
  const Host::DaEngine counted = {&NoStartup, &CountedCleanup, model.setProperty, model.getProperty, model.commit,
                                  model.undo};
  Host::InstallDaEngine(&counted);
  g_cleanups = 0;
  ASSERT_EQ(Backup_Init(), 0);
  ASSERT_EQ(BackupStartupCount(), 1u);
  Call call(512);
  std::thread stopper;
  int inside = 0;
  std::string insideWords;
  int cleanupsDuringCall = -1;
  call.snapshot->OnRead([&](unsigned long long n) {
    if (n != 2) return;
    inside = Backup_Deinit();
    insideWords = Vantorell::Backup::LastErrorText();
    stopper = std::thread([] { (void)Backup_Deinit(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cleanupsDuringCall = g_cleanups;
  });
  EXPECT_EQ(call.Run(), 0u);
  ASSERT_TRUE(stopper.joinable());
  stopper.join();
  Host::InstallDaEngine(&model);
  EXPECT_EQ(inside, 65);
  EXPECT_NE(insideWords.find("cannot be shut down from inside one of its own calls"), std::string::npos)
      << insideWords;
  EXPECT_EQ(cleanupsDuringCall, 0) << "the engine was stopped under the running call";
  EXPECT_EQ(g_cleanups, 1);
  EXPECT_EQ(BackupStartupCount(), 0u);
}

}  // namespace

namespace disk_backup_test {

std::map<std::string, std::string> Volumes(const HostTest::TempDir& temp) {
  std::map<std::string, std::string> sums;
  const std::string out = HostTest::Capture("cd '" + temp.Path() + "' && sha256sum *.kst 2>/dev/null");
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end - at);
    if (line.size() > 66) sums[line.substr(66)] = line.substr(0, 64);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return sums;
}

std::vector<std::string> ListFile(const HostTest::TempDir& temp) {
  std::vector<std::string> lines;
  std::ifstream in(temp.Join("list.txt"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// An earlier archive of three volumes under the call's name, written by the
// archive layer directly.
void WriteEarlierArchive(Call& call) {
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 64 * 1024;
  std::unique_ptr<o_file> out(
      CreateMultiFileArchive(call.dir.get(), call.name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
  ASSERT_TRUE(out);
  const std::string data(150 * 1024, 'e');
  unsigned long done = 0;
  out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
  out->Flush();
  ASSERT_EQ(out->GetError().GetCode(), 0u);
}

TEST(DiskBackup, AFailedBackupLeavesTheEarlierArchiveAsItWas) {
  struct Case {
    const char* what;
    void (*arrange)(ModelEngine&, Call&);
  };
  const Case cases[] = {
      {"a snapshot read that fails",
       [](ModelEngine&, Call& c) { c.snapshot->FailSector(2000, static_cast<int>(File::kReadError)); }},
      {"an engine commit that fails", [](ModelEngine& e, Call&) { e.commitError = 5; }},
      {"a prelock that fails", [](ModelEngine& e, Call&) { e.prelockError = 5; }},
  };
  for (const Case& c : cases) {
    Call call;
    {
      ModelEngine first(OneDisk({{1}}));
      ASSERT_EQ(call.Run(), 0u);
    }
    const auto before = Volumes(call.temp);
    ASSERT_EQ(before.size(), 1u);
    const auto listed = ListFile(call.temp);
    ModelEngine engine(OneDisk({{1}}));
    c.arrange(engine, call);
    EXPECT_NE(call.Run(), 0u) << c.what;
    EXPECT_EQ(Volumes(call.temp), before) << c.what << ": the earlier volumes are untouched, no new ones stay";
    EXPECT_EQ(ListFile(call.temp), listed) << c.what;
  }
}

TEST(DiskBackup, ASuccessfulOverwriteReplacesEveryEarlierVolume) {
  Call call;
  WriteEarlierArchive(call);
  const auto before = Volumes(call.temp);
  ASSERT_GE(before.size(), 3u);
  ModelEngine engine(OneDisk({{1}}));
  ASSERT_EQ(call.Run(), 0u);
  const auto after = Volumes(call.temp);
  ASSERT_EQ(after.size(), 1u) << "the old volumes beyond the new archive are gone";
  EXPECT_NE(after.begin()->second, before.begin()->second);
  const std::vector<std::string> listed = ListFile(call.temp);
  ASSERT_EQ(listed.size(), 1u) << testing::PrintToString(listed);
  EXPECT_EQ(listed[0], after.begin()->first) << "only the new volume, under its final name, as the writer names it";
  EXPECT_EQ(HostTest::Capture("ls -A '" + call.temp.Path() + "' | grep -c kestrom-new"), "0\n");
}

}  // namespace

namespace disk_backup_test {

TEST(DiskBackup, AnAppendAddsAPointUnlessItsVolumeNumberIsTaken) {
  Call call;
  {
    ModelEngine first(OneDisk({{1}}));
    ASSERT_EQ(call.Run(), 0u);
  }
  const auto before = Volumes(call.temp);
  ASSERT_EQ(before.size(), 1u);
  call.info.append = 1;
  {
    // The host still counts volumes below 5 as taken: the new volume would
    // be number 2.
    ModelEngine engine(OneDisk({{1}}));
    call.info.expectedVolumeIndex = 5;
    // The writer stops with 0x4000A; what the host sees is the engine's
    // mapping of the failed commit.
    EXPECT_NE(call.Run(), 0u);
    EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Invalid volume index: created: 2, expected: 5"));
    EXPECT_EQ(Volumes(call.temp), before) << "a failed append leaves the archive as it was";
    EXPECT_EQ(engine.closes, 1u);
  }
  {
    ModelEngine engine(OneDisk({{1}}));
    call.info.expectedVolumeIndex = 0;
    EXPECT_EQ(call.Run(), 0u);
    EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Appended"));
  }
  const auto after = Volumes(call.temp);
  EXPECT_GT(after.size(), before.size()) << "the new point is in volumes of its own";
  EXPECT_EQ(HostTest::Capture("ls -A '" + call.temp.Path() + "' | grep -c kestrom-new"), "0\n");
}

}  // namespace
