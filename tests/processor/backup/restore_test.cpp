// The restore operation's own rules, with doubles where a real archive adds
// nothing: defaults and accessors, the per-file overwrite check, what makes
// a file restore, the failures of the cycle as one table (no archive, no
// archive in the file, a destination that cannot be made), the results of
// a process that fails, is cancelled or needs a restart (never made from
// here), the reboot-before check of the archive's location, and the
// snapshot-restore commit that must not commit without its reader and
// handler. Also the points-in-time iterators over an archive computer
// without points, the Safenook records, and the browser of a new backup's
// target, which must leave its folder empty.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "da_api/da_callbacks.h"
#include "da_api/da_property.h"
#include "file/unix/posix_dir.h"
#include "linex/system.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/backup.h"
#include "processor/backup/image_pits.h"
#include "processor/backup/pits_browser.h"
#include "processor/backup/restore.h"
#include "processor/diskadm/engine.h"
#include "processor/error.h"
#include "processor/progress.h"
#include "testing/recording_trace_sink.h"
#include "testing/scripted_messenger.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace restore_test {

using DaProcessor::ImageArchive;
using DaProcessor::Restore;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

String S(const std::string& text) { return String::FromUtf8(text); }
std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

// An engine of plain property values that counts its commits.
class ValueEngine {
 public:
  ValueEngine() {
    Current() = this;
    DaProcessor::Engine table{};
    table.getProperty = [](da_property p) { return Current()->Get(p); };
    table.setProperty = [](da_property p, unsigned long long v) {
      Current()->values[p] = v;
      return 0ull;
    };
    table.commit = [] { ++Current()->commits; };
    table.commitLite = [](da_api_boot_restore*) { ++Current()->liteCommits; };
    m_previous = DaProcessor::InstallEngine(&table);
  }
  ~ValueEngine() {
    DaProcessor::InstallEngine(&m_previous);
    Current() = nullptr;
  }
  ValueEngine(const ValueEngine&) = delete;
  ValueEngine& operator=(const ValueEngine&) = delete;

  unsigned long long Get(da_property p) const {
    const auto it = values.find(p);
    if (it != values.end()) return it->second;
    return p == prop_archive_pit_cur ? 0xFFFFFFFFull : 0;
  }

  std::map<da_property, unsigned long long> values;
  int commits = 0;
  int liteCommits = 0;

 private:
  static ValueEngine*& Current() {
    static ValueEngine* current = nullptr;
    return current;
  }
  DaProcessor::Engine m_previous{};
};

TEST(RestoreOperation, DefaultsAccessorsAndTheOverwriteCheck) {
  AutoRef<Restore> restore(new Restore());
  EXPECT_EQ(restore->GetOverwriteMode(), 2u);
  EXPECT_EQ(restore->GetMaskMode(), 0u);
  EXPECT_FALSE(restore->GetSnapshotRestoreMode());
  EXPECT_FALSE(restore->GetDontRenameUntilReboot());
  EXPECT_FALSE(restore->GetUseOptimizedRestoreForSlowInput());
  EXPECT_FALSE(restore->GetUseSequentialRestore());
  EXPECT_TRUE(restore->GetProcessSecurity());
  EXPECT_TRUE(restore->GetDestination().isEmpty());
  // No incremental restore is made by asking for its GUID; one made has
  // the all-zero GUID until one is set, and goes again.
  EXPECT_TRUE(restore->GetPreviousSliceGuid() == ImageArchive::Guid());
  EXPECT_FALSE(restore->GetUseIncrementalRestore());
  restore->SetUseIncrementalRestore(true);
  EXPECT_TRUE(restore->GetUseIncrementalRestore());
  EXPECT_TRUE(restore->GetPreviousSliceGuid() == ImageArchive::Guid());
  restore->SetUseIncrementalRestore(false);
  EXPECT_FALSE(restore->GetUseIncrementalRestore());

  String out(u"untouched");
  EXPECT_FALSE(restore->GetDestinationPassword(out));
  EXPECT_FALSE(restore->GetDestinationUsername(out));
  EXPECT_EQ(out.ToUtf8(), "untouched");
  EXPECT_TRUE(restore->SetDestinationPassword(String(u"s\u00e9cret")));
  EXPECT_TRUE(restore->GetDestinationPassword(out));
  EXPECT_EQ(out.ToUtf8(), "s\xc3\xa9" "cret");
  String encoded;
  ASSERT_TRUE(restore->GetEncodedDestinationPassword(encoded));
  EXPECT_NE(encoded.ToUtf8(), "s\xc3\xa9" "cret") << "never the clear text";
  AutoRef<Restore> other(new Restore());
  ASSERT_TRUE(other->SetEncodedDestinationPassword(encoded));
  ASSERT_TRUE(other->GetDestinationPassword(out));
  EXPECT_EQ(out.ToUtf8(), "s\xc3\xa9" "cret");

  restore->SelectArchiveFiles({String(u"/a"), String(u"/b")}, {String(u"/a/x")});
  std::list<String> files, paths;
  restore->GetArchiveFiles(files, paths);
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(paths.size(), 1u);
  String name;
  EXPECT_EQ(restore->GetShortOperationName(name), 10);
  EXPECT_EQ(name.ToUtf8(), "Recovering");

  struct Case {
    unsigned int maskMode;
    bool masks, preserve, hidden, system, check;
  };
  const Case cases[] = {
      {0, false, false, false, false, false}, {2, true, true, false, false, true},
      {2, false, true, false, false, false},  {2, false, true, true, false, true},
      {1, true, true, false, false, false},   {2, true, false, false, false, false},
      {0, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    AutoRef<Restore> r(new Restore());
    r->SetMaskMode(c.maskMode);
    if (c.masks) r->SetMaskList({String(u"*.tmp")});
    r->SetPreserveCheck(c.preserve);
    r->SetDontOverwriteHidden(c.hidden);
    r->SetDontOverwriteSystem(c.system);
    EXPECT_EQ(r->OverwriteCheck(), c.check) << c.maskMode << c.masks << c.preserve << c.hidden << c.system;
  }
}

// An archive whose type and location the test sets.
class PlacedRestore : public Restore {
 public:
  PlacedRestore() : ImageArchive(nullptr) {}
  unsigned int GetArchiveType() const override { return type; }
  bool IsArchiveOnNetwork() const override { return network; }
  bool IsArchiveOnTape() const override { return tape; }
  bool GetArchivePath(String& out) const override {
    out = S(path);
    return !path.empty();
  }
  unsigned int type = kNotOpened;
  bool network = false, tape = false;
  std::string path;
};

TEST(RestoreOperation, AFileArchiveIsAlwaysAFileRestoreAndAnImageOnlyWithFilesChosen) {
  AutoRef<PlacedRestore> restore(new PlacedRestore());
  restore->SelectArchiveFiles({}, {String(u"/left/out")});
  restore->SetMaskList({String(u"*.txt")});
  for (unsigned int type : {ImageArchive::kSectorImage, ImageArchive::kNotOpened}) {
    restore->type = type;
    EXPECT_FALSE(restore->IsFileOperation()) << type;
  }
  restore->type = ImageArchive::kFileArchive;
  EXPECT_TRUE(restore->IsFileOperation());
  restore->type = ImageArchive::kSectorImage;
  restore->SelectArchiveFiles({String(u"C:/docs")}, {});
  EXPECT_TRUE(restore->IsFileOperation());
}

TEST(RestoreOperation, ARebootBeforeTheCommitNeedsAnArchiveThatSurvivesIt) {
  ValueEngine engine;
  struct Case {
    const char* what;
    unsigned long long rebootBefore;
    bool network, tape;
    std::string path;
    unsigned int answer;
  };
  const Case cases[] = {
      {"no reboot", 0, true, false, "/mnt/share/vm.kst", 0},
      {"a share path without a host", 1, true, false, "/mnt/share/vm.kst", 2},
      {"a share named by its server", 1, true, false, "smb://server/share/vm.kst", 0},
      {"a tape", 1, false, true, "", 2},
      {"a local disk", 1, false, false, "/var/backups/vm.kst", 0},
  };
  for (const Case& c : cases) {
    engine.values[prop_need_reboot_before] = c.rebootBefore;
    AutoRef<PlacedRestore> restore(new PlacedRestore());
    restore->type = ImageArchive::kFileArchive;
    restore->network = c.network;
    restore->tape = c.tape;
    restore->path = c.path;
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(restore->_PrepareCommit(nullptr), c.answer) << c.what;
    const auto errors = trace.Events(Common::kEventError, 1);
    ASSERT_EQ(errors.size(), c.answer == 2 ? 1u : 0u) << c.what;
    if (c.answer == 2) {
      // A code that does not read as success.
      EXPECT_NE(errors[0].code, 0u);
      EXPECT_NE(errors[0].text.find("restart"), std::string::npos) << errors[0].text;
    }
  }
}

TEST(RestoreOperation, SnapshotRestoreNeverCommitsWithoutItsReaderAndHandler) {
  ValueEngine engine;
  AutoRef<PlacedRestore> restore(new PlacedRestore());
  restore->type = ImageArchive::kSectorImage;
  restore->path = "/var/backups/vm.kst";
  restore->SetSnapshotRestoreMode(true);
  EXPECT_FALSE(restore->_Commit(static_cast<DaProcessor::Commit*>(nullptr)));
  static int handled = 0;
  DaProcessor::SetSnapshotRestoreHandler([](resizer::BackupImageReader*, Processor::ProgressCommit*) {
    ++handled;
    return 0u;
  });
  EXPECT_FALSE(restore->_Commit(static_cast<DaProcessor::Commit*>(nullptr)));
  DaProcessor::SetSnapshotRestoreHandler(nullptr);
  EXPECT_EQ(engine.commits + engine.liteCommits, 0) << "the layout is never committed without the data restore";
  EXPECT_EQ(handled, 0);
  // The commit itself, once it runs, goes without the bootability fix-ups.
  EXPECT_TRUE(restore->_Commit());
  EXPECT_EQ(engine.liteCommits, 1);
  EXPECT_EQ(engine.commits, 0);
  restore->SetSnapshotRestoreMode(false);
  EXPECT_TRUE(restore->_Commit());
  EXPECT_EQ(engine.commits, 1);
}

// A process whose run answers what the test says.
class ScriptedProcess : public DaProcessor::FileRestoreProcess {
 public:
  ScriptedProcess(Common::Error answer, bool needReboot, bool rebooting)
      : FileRestoreProcess(nullptr, nullptr), m_answer(std::move(answer)) {
    m_needReboot = needReboot;
    m_rebootPending = rebooting;
  }
  Common::Error Restore(Processor::ProgressCommit*) override { return m_answer; }
  void Cancel() override { ++cancels; }
  int cancels = 0;

 private:
  Common::Error m_answer;
};

TEST(RestoreOperation, TheProcessResultBecomesTheOperationResultAndARestartIsLeftToTheCaller) {
  const unsigned int failed = Processor::MakeFailedResult(0, Common::Error()).GetCode();
  const unsigned int canceled = Processor::MakeCanceledResult().GetCode();
  const unsigned int reboot = Processor::MakeRebootRequiredResult().GetCode();
  struct Case {
    const char* what;
    unsigned int processCode;
    bool needReboot, rebooting, withMessenger;
    unsigned int result;
    bool logged;
  };
  const Case cases[] = {
      {"success", 0, false, false, false, 0, false},
      {"cancelled", 0x4000F, false, false, false, canceled, false},
      {"failed", 0x40011, false, false, false, failed, true},
      {"needs a restart, nobody asked", 0, true, false, false, reboot, false},
      {"needs a restart, the user agrees", 0, true, false, true, reboot, false},
      {"a restart is pending", 0, false, true, false, reboot, false},
  };
  for (const Case& c : cases) {
    AutoRef<Restore> restore(new Restore());
    restore->_SetFileRestoreProcess(std::make_unique<ScriptedProcess>(
        c.processCode ? Common::Error(COMMON_LOCATION, c.processCode) : Common::Error(), c.needReboot, c.rebooting));
    AutoRef<Testing::ScriptedMessenger> messenger(new Testing::ScriptedMessenger({Processor::Messenger::kButtonReboot}));
    AutoRef<Processor::ProgressCommitImpl> progress(new Processor::ProgressCommitImpl());
    if (c.withMessenger) progress->SetMessenger(messenger.get());
    Testing::RecordingTraceSink trace;
    const Common::Error result = restore->_DoFileOperation(progress.get());
    EXPECT_EQ(result.GetCode(), c.result) << c.what;
    if (c.processCode != 0 && c.processCode != 0x4000F) {
      ASSERT_TRUE(result.GetSuberror().Failed()) << c.what;
      EXPECT_EQ(result.GetSuberror().GetCode(), c.processCode) << "the cause is carried";
    }
    const auto errors = trace.Events(Common::kEventError);
    EXPECT_EQ(!errors.empty(), c.logged) << c.what;
    if (c.logged) {
      EXPECT_NE(errors[0].text.find("Unknown error during restoration."), std::string::npos);
    }
    EXPECT_EQ(messenger->Asked().size(), c.withMessenger ? 1u : 0u) << c.what;
    EXPECT_FALSE(Common::RebootRequested()) << c.what;
    restore->Cancel();
    EXPECT_EQ(static_cast<ScriptedProcess*>(restore->GetFileRestoreProcess())->cancels, 1);
    restore->_DoneFileOperation();
    EXPECT_FALSE(restore->HasFileRestoreProcess());
  }
  // The copy reports a cancel as the failed item with the cancel as its
  // cause: cancelled once the operation was, a failure otherwise.
  Common::Error wrapped(COMMON_LOCATION, 0x4001A);
  wrapped.AddSuberror(Common::Error(COMMON_LOCATION, 0x4000F));
  AutoRef<Restore> copying(new Restore());
  copying->_SetFileRestoreProcess(std::make_unique<ScriptedProcess>(wrapped, false, false));
  EXPECT_EQ(copying->_DoFileOperation(nullptr).GetCode(), failed);
  copying->Cancel();
  EXPECT_EQ(copying->_DoFileOperation(nullptr).GetCode(), canceled);

  AutoRef<Restore> idle(new Restore());
  EXPECT_EQ(idle->_DoFileOperation(nullptr).GetCode(), failed);
  idle->Cancel();  // nothing to cancel: no crash
}

// A small file archive of one file, by the backup operation's stream.
void SmallArchive(const std::string& folder, const std::string& name) {
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(folder + "/small") + " && echo small > " + Quote(folder + "/small/f")),
            0);
  AutoRef<DaProcessor::Backup> op(new DaProcessor::Backup());
  posix_dir dir(folder);
  ASSERT_TRUE(op->SelectTarget(S(name), &dir));
  ASSERT_EQ(op->OpenWrite(), ImageArchive::kOpened);
  posix_dir source(folder + "/small");
  ASSERT_TRUE(op->GetImageStream()->GetFileBuilder()->Write(&source, nullptr, false, nullptr, nullptr, nullptr, nullptr,
                                                          nullptr, nullptr)
                  .IsSuccess());
  op->Close();
}

TEST(RestoreOperation, ThePreparationFailsWithoutAnArchiveOrADestinationAndSaysWhy) {
  Testing::TempDir temp;
  SmallArchive(temp.Path(), "small.kst");
  ASSERT_EQ(Testing::RunShell("head -c 70000 /dev/urandom > " + Quote(temp.Join("noise.kst")) + " && : > " +
                              Quote(temp.Join("plain-file"))),
            0);
  struct Case {
    const char* what;
    const char* archive;  // null: none selected
    std::string destination;
    const char* logged;   // a text of the error events, or null for none expected
  };
  const Case cases[] = {
      {"no archive", nullptr, temp.Join("out1"), nullptr},
      {"a file that is no archive", "noise.kst", temp.Join("out2"), ""},
      {"a destination that cannot be made", "small.kst", temp.Join("plain-file/sub"),
       "Unknown error during restoration."},
  };
  for (const Case& c : cases) {
    AutoRef<Restore> restore(new Restore());
    posix_dir dir(temp.Path());
    if (c.archive) {
      ASSERT_TRUE(restore->SelectArchive(S(c.archive), &dir));
    }
    restore->SelectDestination(S(c.destination));
    Testing::RecordingTraceSink trace;
    EXPECT_FALSE(restore->_Prepare(static_cast<DaProcessor::Commit*>(nullptr))) << c.what;
    EXPECT_FALSE(restore->HasFileRestoreProcess()) << c.what;
    const auto errors = trace.Events(Common::kEventError);
    if (!c.logged) {
      EXPECT_TRUE(errors.empty()) << c.what;
      String summary;
      EXPECT_EQ(restore->GetSummaryText(summary), 0);
    } else {
      ASSERT_FALSE(errors.empty()) << c.what;
      bool found = false;
      for (const auto& e : errors) found = found || e.text.find(c.logged) != std::string::npos;
      EXPECT_TRUE(found) << c.what << ": " << errors[0].text;
    }
  }
  EXPECT_EQ(Sh("ls " + Quote(temp.Path())), "noise.kst\nplain-file\nsmall\nsmall.kst\n");
  // An archive of no known type starts the engine for its computer; later
  // tests expect it stopped.
  if (DaProcessor::CurrentEngine().isStarted()) DaProcessor::CurrentEngine().cleanup();
}

TEST(RestoreOperation, ACancelledOperationDoesNotPrepare) {
  Testing::TempDir temp;
  SmallArchive(temp.Path(), "small.kst");
  AutoRef<Restore> restore(new Restore());
  posix_dir dir(temp.Path());
  ASSERT_TRUE(restore->SelectArchive(String(u"small.kst"), &dir));
  restore->SelectDestination(S(temp.Join("out")));
  restore->Cancel();
  EXPECT_FALSE(restore->_Prepare(static_cast<DaProcessor::Commit*>(nullptr)));
  EXPECT_EQ(restore->GetOpenState(), ImageArchive::kClosed) << "not even opened";
}

// A batch that names the computer to restore onto by its string id, or
// carries nothing.
class NamingBatch : public Processor::Batch {
 public:
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::Batch>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::Batch>(this, id);
  }
  bool GetParameterText(const char* name, String& value) const override {
    asked.push_back(name);
    if (strid.empty() || std::string(name) != "batch_param_da_computer") return false;
    value = S(strid);
    return true;
  }
  std::string strid;
  mutable std::vector<std::string> asked;
};

TEST(RestoreOperation, TheBatchsComputerIsTheOneTheRestoreStarts) {
  static std::vector<std::pair<da_property, unsigned long long>> writes;
  static std::string strid;
  DaProcessor::Engine table{};
  table.isStarted = [] { return true; };
  table.startupFlags = [] { return 0u; };
  table.getProperty = [](da_property p) -> unsigned long long { return p == prop_computer ? 9 : 0; };
  table.setProperty = [](da_property p, unsigned long long v) -> unsigned long long {
    writes.emplace_back(p, v);
    if (p == prop_strid) strid = String(reinterpret_cast<const unsigned short*>(v)).ToUtf8();
    return 0;
  };
  const DaProcessor::Engine previous = DaProcessor::InstallEngine(&table);
  struct Case {
    const char* name;
    bool batch;
    const char* strid;
    bool stridWritten;
  };
  const Case cases[] = {
      {"no batch", false, "", false},
      {"a batch without the parameter", true, "", false},
      {"a batch naming the computer", true, "computer-9", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writes.clear();
    strid.clear();
    AutoRef<NamingBatch> batch(new NamingBatch());
    batch->strid = c.strid;
    AutoRef<Restore> restore(new Restore());
    if (c.batch) restore->SetBatch(batch.get());
    EXPECT_TRUE(restore->StartComputer());
    EXPECT_EQ(batch->asked, c.batch ? std::vector<std::string>{"batch_param_da_computer"} : std::vector<std::string>{});
    EXPECT_EQ(strid, c.strid);
    const bool wroteStrid = !writes.empty() && writes.front().first == prop_strid;
    EXPECT_EQ(wroteStrid, c.stridWritten);
    // The computer the string id made current is the one selected.
    if (c.stridWritten) {
      EXPECT_EQ(writes.back(), std::make_pair(prop_computer, 9ull));
    }
  }
  DaProcessor::InstallEngine(&previous);
}

// The fix callback in force before the incremental restore registered is
// chained once by its fix, and is the engine's again when the restore
// switches the incremental restore off.
TEST(RestoreOperation, SwitchingTheIncrementalRestoreOffGivesTheEngineItsEarlierFixCallback) {
  static int previousCalls = 0;
  previousCalls = 0;
  const DaFixPartitionCallBack previous = [](Common::Error*) { ++previousCalls; };
  DaSetRestorePartitionCallBack(nullptr);
  DaSetFixPartitionCallBack(previous);
  AutoRef<Restore> restore(new Restore());
  restore->SetUseIncrementalRestore(false);  // without one: nothing happens
  EXPECT_FALSE(restore->GetUseIncrementalRestore());
  EXPECT_EQ(DaGetFixPartitionCallBack(), previous);
  restore->SetUseIncrementalRestore(true);
  ASSERT_TRUE(restore->GetUseIncrementalRestore());
  // Prepared twice, as a second cycle of the same restore would.
  restore->GetIncrementalRestore()->Prepare();
  const DaFixPartitionCallBack installed = DaGetFixPartitionCallBack();
  ASSERT_NE(installed, nullptr);
  EXPECT_NE(installed, previous);
  restore->GetIncrementalRestore()->Prepare();
  EXPECT_EQ(DaGetFixPartitionCallBack(), installed);
  Common::Error error;
  installed(&error);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(previousCalls, 1);
  restore->SetUseIncrementalRestore(false);
  EXPECT_FALSE(restore->GetUseIncrementalRestore());
  EXPECT_EQ(DaGetFixPartitionCallBack(), previous);
  EXPECT_EQ(DaGetRestorePartitionCallBack(), nullptr);
  EXPECT_EQ(restore->GetPreviousSliceGuid(), DaProcessor::IncrementalRestore::Guid());
  EXPECT_FALSE(restore->GetUseIncrementalRestore()) << "asking for the GUID makes none";
  DaSetFixPartitionCallBack(nullptr);
}

// ---------------------------------------------------------------------------
// Points in time.

TEST(ImagePits, AnArchiveComputerWithoutPointsGivesAnIteratorThatIsNotValid) {
  ValueEngine engine;
  engine.values[prop_computer] = 3;
  DaProcessor::PitsIteratorRegular it(7);
  EXPECT_FALSE(it.valid());
  it.prev();
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.GetItem());
  EXPECT_EQ(engine.values[prop_computer], 7u) << "the iterator moved to its computer";
  // A point made with no current point: number -1 and a zero UID.
  AutoRef<DaProcessor::ArchivePitImpl> pit = DaProcessor::CreateArchivePit(7, 0xFFFFFFFF);
  EXPECT_EQ(pit->GetId(), -1);
  EXPECT_TRUE(*pit->GetUID() == DaProcessor::ArchivePitImpl::Guid());
  String text;
  EXPECT_FALSE(pit->GetDescription(text));
}

TEST(ImagePits, TheEnginesBackupTypesTranslateAndItsDescriptionIsCopied) {
  ValueEngine engine;
  static const unsigned short description[] = {'n', 'i', 'g', 'h', 't', 0};
  static const unsigned char uid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  engine.values[prop_archive_pit_desc] = reinterpret_cast<unsigned long long>(description);
  engine.values[prop_archive_pit_uuid] = reinterpret_cast<unsigned long long>(uid);
  engine.values[prop_archive_pit_time] = 1600000000;
  const std::pair<unsigned long long, unsigned int> types[] = {{2, 1}, {3, 3}, {1, 2}, {0, 0}, {7, 0}};
  for (const auto& [reader, translated] : types) {
    engine.values[prop_archive_pit_type] = reader;
    AutoRef<DaProcessor::ArchivePitImpl> pit = DaProcessor::CreateArchivePit(7, 4);
    EXPECT_EQ(pit->GetType(), translated) << reader;
    EXPECT_EQ(pit->GetId(), 4);
    EXPECT_EQ(pit->GetTime(), 1600000000);
    EXPECT_TRUE(*pit->GetUID() == DaProcessor::ArchivePitImpl::Guid::FromBytes(uid));
    String text;
    EXPECT_TRUE(pit->GetDescription(text));
    EXPECT_EQ(text.ToUtf8(), "night");
    EXPECT_TRUE(pit->GetText(1, text, 0));
    EXPECT_EQ(text.ToUtf8(), "night");
  }
}

DaProcessor::PointInTimeInfo Record(unsigned int index, unsigned char guid, unsigned char unique) {
  DaProcessor::PointInTimeInfo record;
  record.type = DaProcessor::kHiddenFileArchive;
  const char16_t name[] = u"volume";
  for (std::size_t i = 0; name[i]; ++i) record.volumeName[i] = name[i];
  record.index = index;
  record.time = 1600000000 + index;
  std::memset(record.hiddenGuid, guid, sizeof record.hiddenGuid);
  std::memset(record.uniqueId, unique, sizeof record.uniqueId);
  record.description = Common::Utf8ToWString("point");
  return record;
}

TEST(ImagePits, TheSafenookRecordsIterateBothWaysAndCompareWithoutTheirUniqueId) {
  DaProcessor::HiddenPitsIteratorRegular it({Record(1, 0xA1, 1), Record(2, 0xA2, 2)});
  ASSERT_TRUE(it.valid());
  AutoRef<DaProcessor::HiddenPitRegular> first = it.GetItem().QueryInterface<DaProcessor::HiddenPitRegular>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetRecord().index, 1u);
  it.prev();
  EXPECT_FALSE(it.valid()) << "before the first record";
  EXPECT_FALSE(it.GetItem());
  it.next();
  ASSERT_TRUE(it.valid());
  it.next();
  AutoRef<DaProcessor::ArchivePit> second = it.GetItem().QueryInterface<DaProcessor::ArchivePit>();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->GetId(), 2);
  EXPECT_EQ(second->GetTime(), 1600000002);
  EXPECT_EQ(second->GetType(), DaProcessor::kHiddenFileArchive);
  unsigned char guid[16];
  std::memset(guid, 0xA2, sizeof guid);
  EXPECT_EQ(std::memcmp(second->GetUID()->Bytes(), guid, 16), 0) << "the hidden GUID, not the unique id";
  it.next();
  EXPECT_FALSE(it.valid());

  AutoRef<DaProcessor::HiddenPitRegular> a(new DaProcessor::HiddenPitRegular(Record(1, 0xA1, 1)));
  AutoRef<DaProcessor::HiddenPitRegular> otherUnique(new DaProcessor::HiddenPitRegular(Record(1, 0xA1, 9)));
  AutoRef<DaProcessor::HiddenPitRegular> otherGuid(new DaProcessor::HiddenPitRegular(Record(1, 0xB1, 1)));
  DaProcessor::PointInTimeInfo tail = Record(1, 0xA1, 1);
  tail.volumeName[200] = 'x';  // past the name's terminating zero
  AutoRef<DaProcessor::HiddenPitRegular> otherTail(new DaProcessor::HiddenPitRegular(tail));
  EXPECT_TRUE(a->Equal(otherUnique.get()));
  EXPECT_EQ(a->Compare(otherUnique.get()), 1);
  EXPECT_FALSE(a->Equal(otherGuid.get()));
  EXPECT_FALSE(a->Equal(otherTail.get()));
  EXPECT_TRUE(a->Equal(a->Clone().get()));
  EXPECT_EQ(a->Compare(otherGuid.get()), 0);
}

TEST(ImagePits, ListingTheTargetOfANewBackupCreatesNothing) {
  Testing::TempDir temp;
  AutoRef<DaProcessor::Backup> backup(new DaProcessor::Backup());
  posix_dir dir(temp.Path());
  ASSERT_TRUE(backup->SelectTarget(String(u"new.kst"), &dir));
  EXPECT_EQ(backup->GetArchiveType(), ImageArchive::kNotOpened);
  AutoRef<DaProcessor::PitsBrowser> browser(new DaProcessor::PitsBrowser());
  EXPECT_FALSE(browser->GetIterator(backup.get()));
  EXPECT_TRUE(backup->IsEmpty());
  EXPECT_FALSE(backup->HasPits());
  EXPECT_EQ(Sh("ls -A " + Quote(temp.Path())), "");
}

}  // namespace restore_test
