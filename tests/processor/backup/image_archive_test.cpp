// The image archive's rules over doubles: its defaults, the speed limit a
// stream writes at, the error of each open result, the default answers to
// the volume layer's questions, the key catcher, backup names with dates,
// the URI of each storage kind, the logon by "SPWD", and the selections.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/archive_callback.h"
#include "backup/cdrecord/cd_writer.h"
#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "processor/backup/archive_callbacks.h"
#include "processor/backup/archive_kinds.h"
#include "processor/backup/archive_location.h"
#include "processor/backup/archive_pit.h"
#include "processor/backup/image_archive.h"
#include "processor/date.h"
#include "processor/date_format.h"
#include "processor/message_format.h"
#include "resizer/backup/builder_base.h"
#include "testing/memory_file.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace image_archive_test {

using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;

std::string U(const String& s) { return s.ToUtf8(); }

// An image archive of nobody's: the hooks as the class has them.
class Archive : public ImageArchive {
 public:
  Archive() : ImageArchive(nullptr) {}
  using ImageArchive::_SetPassword;
};

// A stream whose kind the test chooses.
class KindStream : public DaProcessor::ImageStream {
 public:
  enum Kind { kFixed, kNetwork, kRemovable, kTape, kStorserv };
  KindStream(ImageArchive* owner, Kind kind) : ImageStream(owner), m_kind(kind) {}
  bool IsFixed() const override { return m_kind == kFixed; }
  bool IsRemovable() const override { return m_kind == kRemovable; }
  bool IsNetwork() const override { return m_kind == kNetwork; }
  bool IsDevice() const override { return m_kind == kTape; }
  bool IsTape() const override { return m_kind == kTape; }
  bool IsCDRecorder() const override { return false; }
  bool IsHidden() const override { return false; }
  bool IsStorserv() const override { return m_kind == kStorserv; }

 protected:
  std::unique_ptr<o_file> _CreateWriter(bool&, long long, Common::Error& error) override {
    error = Common::Error(COMMON_LOCATION, File::kCreateError);
    return nullptr;
  }
  std::unique_ptr<ri_file> _CreateReader(const Guid&, Common::Error& error) override {
    error = Common::Error(COMMON_LOCATION, File::kOpenError);
    return nullptr;
  }

 private:
  Kind m_kind;
};

TEST(ImageArchiveRules, ANewArchiveHasTheDocumentedDefaultsAndNoSelection) {
  AutoRef<Archive> archive(new Archive());
  EXPECT_EQ(archive->GetArchiveType(), ImageArchive::kNotOpened);
  EXPECT_EQ(archive->GetSplitSize(), 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(archive->GetNetSpeedLimit(), 100u);
  EXPECT_EQ(archive->GetDiskSpeedLimit(), 100u);
  EXPECT_EQ(archive->GetNetSpeedLimitMode(), 0u);
  EXPECT_EQ(archive->GetDiskSpeedLimitMode(), 0u);
  EXPECT_EQ(archive->GetNoCacheNetworkWriteTimeout(), 5u);
  EXPECT_EQ(archive->GetEncryption(), Crypto::kAlgorithmAES128);
  EXPECT_EQ(archive->GetDuration(), 1000u);
  EXPECT_TRUE(archive->GetProcessSecurity());
  EXPECT_FALSE(archive->GetSilentMediaAllowed());
  EXPECT_FALSE(archive->GetUseWaitCount());
  archive->SetWaitCount(3);
  EXPECT_TRUE(archive->GetUseWaitCount());
  EXPECT_EQ(archive->GetWaitCount(), 3u);

  // Nothing selected: every open says so and every query is false.
  EXPECT_EQ(archive->OpenRead(), ImageArchive::kNoArchive);
  EXPECT_EQ(archive->OpenWrite(), ImageArchive::kNoArchive);
  EXPECT_EQ(archive->GetOpenState(), ImageArchive::kClosed);
  String text, name;
  EXPECT_FALSE(archive->GetArchivePath(text));
  EXPECT_FALSE(archive->GetArchiveUri(text, name));
  EXPECT_FALSE(archive->IsArchiveOnFixedDrive());
  EXPECT_FALSE(archive->IsEncrypted());
  EXPECT_FALSE(archive->NetLogon());
  RecorderInfo info{};
  EXPECT_FALSE(archive->GetArchiveDeviceInfo(&info));
  EXPECT_FALSE(archive->GetArchivePlace());
  // A URI makes a location at once; nothing is opened yet.
  EXPECT_TRUE(archive->SelectArchiveUri(String(u"velm:///somewhere")));
  EXPECT_TRUE(archive->IsArchiveOnLocation());
  EXPECT_EQ(archive->GetOpenState(), ImageArchive::kClosed);
  archive->ClearArchive();
  // An empty list of points: not valid at once.
  EXPECT_TRUE(archive->IsEmpty());
  EXPECT_FALSE(archive->HasPits());
  std::unique_ptr<ImageArchive::Iterator> it = archive->GetPitsIterator();
  EXPECT_FALSE(it->valid());
  it->next();
  EXPECT_FALSE(static_cast<AutoRef<DaProcessor::ArchivePit>>(*it));
  // No point chosen is a choice that holds.
  EXPECT_TRUE(archive->SelectPitUID(ImageArchive::Guid()));
  EXPECT_FALSE(archive->IsPitValid());
  EXPECT_EQ(archive->GetPit(), 0u);

  // Passwords: none gives no encoded form; a set one encodes and decodes
  // back to itself.
  EXPECT_FALSE(archive->GetEncodedPassword(text));
  archive->SetPassword(String(u"pa\u00dfwort \u4e2d"));
  ASSERT_TRUE(archive->GetEncodedPassword(text));
  EXPECT_NE(U(text), "pa\u00dfwort \u4e2d");
  AutoRef<Archive> other(new Archive());
  EXPECT_TRUE(other->SetEncodedPassword(text));
  String decoded;
  EXPECT_TRUE(other->GetPassword(decoded));
  EXPECT_EQ(U(decoded), "pa\u00dfwort \u4e2d");
  // Names of files of the point in time: once each, none empty.
  archive->AddPitFile(String(u"a"));
  archive->AddPitFile(String(u"a"));
  archive->AddPitFile(String());
  std::set<String> files;
  archive->GetPitFiles(files);
  EXPECT_EQ(files.size(), 1u);
  // Its interface answers its own id only.
  EXPECT_TRUE(archive->_QueryInterface(ImageArchive::InterfaceId));
  EXPECT_FALSE(archive->_QueryInterface(Processor::Browser::InterfaceId));
  EXPECT_EQ(archive->GetInterfaceClass()->GetId(), 0x8301AC64u);
}

TEST(ImageArchiveRules, TheSpeedLimitFollowsTheStreamKindAndTheMode) {
  struct Case {
    KindStream::Kind kind;
    unsigned int mode;
    unsigned int limit;
    long long expected;
  };
  const Case cases[] = {
      {KindStream::kFixed, 0, 40, -40},     {KindStream::kFixed, 0, 100, 0},
      {KindStream::kFixed, 0, 150, 0},      {KindStream::kFixed, 1, 40, 40960},
      {KindStream::kNetwork, 0, 40, -40},   {KindStream::kNetwork, 7, 40, 40960},
      {KindStream::kStorserv, 0, 25, -25},  {KindStream::kTape, 0, 40, 0},
      {KindStream::kTape, 1, 40, 0},        {KindStream::kRemovable, 0, 10, 0},
  };
  for (const Case& c : cases) {
    AutoRef<Archive> archive(new Archive());
    // The limit of the other side is set apart, so a mix-up shows.
    if (c.kind == KindStream::kFixed) {
      archive->SetDiskSpeedLimit(c.limit);
      archive->SetDiskSpeedLimitMode(c.mode);
      archive->SetNetSpeedLimit(1);
    } else {
      archive->SetNetSpeedLimit(c.limit);
      archive->SetNetSpeedLimitMode(c.mode);
      archive->SetDiskSpeedLimit(1);
      if (c.kind == KindStream::kTape || c.kind == KindStream::kRemovable) {
        archive->SetDiskSpeedLimit(c.limit);
        archive->SetDiskSpeedLimitMode(c.mode);
      }
    }
    KindStream stream(archive.get(), c.kind);
    EXPECT_EQ(DaProcessor::ComputeSpeedLimit(*archive, stream), c.expected)
        << c.kind << " mode " << c.mode << " limit " << c.limit;
  }
  // A new archive writes without a limit.
  AutoRef<Archive> fresh(new Archive());
  KindStream fixed(fresh.get(), KindStream::kFixed);
  EXPECT_EQ(DaProcessor::ComputeSpeedLimit(*fresh, fixed), 0);
}

TEST(ImageArchiveRules, EachOpenResultHasItsError) {
  struct Case {
    unsigned int result;
    unsigned int code;
    const unsigned short* text;
  };
  const Case cases[] = {
      {1, 0x103FA, TEXT_ERROR_INCORRECT_PASSWORD}, {2, 0x10439, TEXT_ERROR_OPEN_ERROR_NO_MEDIA},
      {3, 0x1043A, TEXT_ERROR_OPEN_ERROR_STREAM_OPEN}, {4, 0x103EA, TEXT_ERROR_ARCHIVE_PIT_NOT_FOUND},
      {6, 0x1043B, TEXT_ERROR_OPEN_CLOSED}, {7, 0x1043C, TEXT_ERROR_OPEN_STORSERV_CONNECTIONS_LIMIT},
      {8, 0x1043D, TEXT_ERROR_UNKNOWN_OPEN_ERROR}, {99, 0x1043D, TEXT_ERROR_UNKNOWN_OPEN_ERROR},
  };
  for (const Case& c : cases) {
    const Common::Error e = DaProcessor::MakeOpenArchiveError(77, c.result, String(u"ignored"));
    EXPECT_EQ(e.GetCode(), c.code) << c.result;
    EXPECT_EQ(e.GetText(), Common::WString(c.text)) << c.result;
  }
  EXPECT_TRUE(DaProcessor::MakeOpenArchiveError(77, 0, String()).IsSuccess());
  // A failed logon names the resource.
  const Common::Error logon = DaProcessor::MakeOpenArchiveError(77, 5, String(u"//server/share"));
  EXPECT_EQ(logon.GetCode(), 0x103F7u);
  EXPECT_EQ(Common::WStringToUtf8(logon.GetText()),
            "User name or password for the remote resource //server/share is incorrect. Please check user name "
            "and password and type it again.");
  // The server-busy code counts anywhere in the chain.
  Common::Error busy(COMMON_LOCATION, 0x1043A);
  EXPECT_FALSE(DaProcessor::IsServerBusyError(busy));
  busy.AddSuberror(Common::Error(COMMON_LOCATION, 0x270015));
  EXPECT_TRUE(DaProcessor::IsServerBusyError(busy));
}

TEST(ImageArchiveCallbacks, TheDefaultAnswersGoOnStopOrWaitAFewTimes) {
  AutoRef<Archive> archive(new Archive());
  std::unique_ptr<ArchiveCallback> read = DaProcessor::CreateReadArchiveCallback(archive.get());
  std::unique_ptr<ArchiveCallback> write = DaProcessor::CreateWriteArchiveCallback(archive.get());
  // Made in the reset state.
  EXPECT_EQ(read->kind, ArchiveCallback::kNothing);
  EXPECT_TRUE(read->error.IsSuccess());

  const auto ask = [](ArchiveCallback& cb, unsigned int code, unsigned long long volume) {
    cb.Reset();
    cb.kind = ArchiveCallback::kVolumeNeeded;
    if (code) cb.error = Common::Error(COMMON_LOCATION, code);
    cb.volumeNumber = volume;
    cb.volumeName = Common::Utf8ToWString("vol2.kst");
    cb.readCount = 9;
    cb.Process();
    // Only the error and the answer survive the handler.
    EXPECT_EQ(cb.kind, ArchiveCallback::kNothing);
    EXPECT_TRUE(cb.volumeName.empty());
    EXPECT_EQ(cb.readCount, 0u);
    EXPECT_EQ(cb.error.GetCode(), code);
    return cb.answer;
  };
  EXPECT_EQ(ask(*read, 0, 1), ArchiveCallback::kGoOn);
  EXPECT_EQ(ask(*read, File::kNotFound, 1), ArchiveCallback::kCancel);
  EXPECT_EQ(ask(*read, File::kCorrupted, 1), ArchiveCallback::kCancel);
  // Formatting is a wipe nobody was asked about: stop.
  EXPECT_EQ(ask(*write, File::kReserved18, 1), ArchiveCallback::kCancel);
  // A medium that is not ready is waited for three times per volume.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ask(*write, File::kNotReady, 2), ArchiveCallback::kGoOn) << i;
  EXPECT_EQ(ask(*write, File::kNotReady, 2), ArchiveCallback::kCancel);
  EXPECT_EQ(ask(*write, File::kNotReady, 2), ArchiveCallback::kCancel);
  EXPECT_EQ(ask(*write, File::kNotReady, 3), ArchiveCallback::kGoOn);
  // A record of another kind is never waited for without end.
  class Plain : public ArchiveCallback {
   public:
    void Process() override { ImageArchive::_DefaultCallbackHandler(*this); }
  } plain;
  EXPECT_EQ(ask(plain, File::kNotReady, 1), ArchiveCallback::kCancel);

  EXPECT_THROW(DaProcessor::CreateReadArchiveCallback(nullptr), Common::Error);
}

// An operation's hook that answers as its user would.
class Asking : public Archive {
 public:
  void ProcessWriteCallback(ArchiveCallback& callback) override {
    ++asked;
    callback.answer = ArchiveCallback::kFormat;
  }
  int asked = 0;
};

TEST(ImageArchiveCallbacks, TheCallbacksReachTheArchivesOwnHooks) {
  AutoRef<Asking> archive(new Asking());
  std::unique_ptr<ArchiveCallback> write = DaProcessor::CreateWriteArchiveCallback(archive.get());
  write->error = Common::Error(COMMON_LOCATION, File::kReserved18);
  write->Process();
  EXPECT_EQ(archive->asked, 1);
  EXPECT_EQ(write->answer, ArchiveCallback::kFormat);
  // The read side keeps the default.
  std::unique_ptr<ArchiveCallback> read = DaProcessor::CreateReadArchiveCallback(archive.get());
  read->error = Common::Error(COMMON_LOCATION, File::kReserved18);
  read->Process();
  EXPECT_EQ(archive->asked, 1);
  EXPECT_EQ(read->answer, ArchiveCallback::kCancel);
}

// An opener that takes only the key "good".
class Opener : public Crypto::EncryptedObject {
 public:
  bool IsEncrypted() const override { return true; }
  Common::Error GetKeyInformation(std::vector<unsigned char>& info) const override {
    info = {1, 2, 3};
    return Common::Error();
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override {
    if (key == std::vector<unsigned char>{'g', 'o', 'o', 'd'}) return Common::Error();
    return Common::Error(COMMON_LOCATION, 0x70027);
  }
  Common::Error SetEncryptionParameters(const Crypto::EncryptionParameters& parameters) override {
    seen = parameters;
    return Common::Error();
  }
  Crypto::EncryptionParameters seen;
};

TEST(ImageArchiveCallbacks, TheDelegatorKeepsOnlyAnAcceptedKey) {
  Opener target;
  DaProcessor::EncryptedObjectOpenerDelegator delegator(target);
  EXPECT_TRUE(delegator.IsEncrypted());
  std::vector<unsigned char> info;
  EXPECT_TRUE(delegator.GetKeyInformation(info).IsSuccess());
  EXPECT_EQ(info.size(), 3u);
  EXPECT_EQ(delegator.SetRecoveredKey({'b', 'a', 'd'}).GetCode(), 0x70027u);
  EXPECT_FALSE(delegator.IsInitialized());
  EXPECT_TRUE(delegator.GetRecoveredKey().empty());
  EXPECT_TRUE(delegator.SetRecoveredKey({'g', 'o', 'o', 'd'}).IsSuccess());
  EXPECT_TRUE(delegator.IsInitialized());
  EXPECT_EQ(delegator.GetRecoveredKey(), (std::vector<unsigned char>{'g', 'o', 'o', 'd'}));

  // Creating: an empty password encrypts nothing; another one becomes the
  // one recipient with the archive's algorithm.
  AutoRef<Archive> archive(new Archive());
  Opener writer;
  EXPECT_TRUE(archive->_SetPassword(&writer, String(), false));
  EXPECT_TRUE(writer.seen.recipients.empty());
  archive->SetEncryption(Crypto::kAlgorithmAES256);
  EXPECT_TRUE(archive->_SetPassword(&writer, String(u"secret"), false));
  ASSERT_EQ(writer.seen.recipients.size(), 1u);
  EXPECT_EQ(writer.seen.algorithm, Crypto::kAlgorithmAES256);
  EXPECT_EQ(Common::WStringToUtf8(writer.seen.recipients[0].password), "secret");
  EXPECT_TRUE(writer.seen.recipients[0].certificate.empty());
  // Opening with a password the object's key information does not take.
  EXPECT_FALSE(archive->_SetPassword(&writer, String(u"secret"), true));
  std::vector<unsigned char> key;
  EXPECT_FALSE(archive->GetRecoveredKey(key));
}

// A stream over a name, for the backup names.
class NamedStream : public KindStream {
 public:
  NamedStream(ImageArchive* owner, const char* name) : KindStream(owner, kFixed) { SetName(String::FromUtf8(name)); }
};

TEST(ImageStreamRules, BackupNamesGetTodaysDateForEachPlaceholder) {
  std::unique_ptr<Processor::DateFormat> format(Processor::CreateDateFormat(Processor::dp_short));
  ASSERT_TRUE(format);
  String today;
  format->Format(today, Processor::Date(static_cast<double>(std::time(nullptr)) * 1000.0));
  std::string date = U(today);
  for (char& c : date)
    if (c == '/') c = '.';
  AutoRef<Archive> archive(new Archive());
  struct Case {
    const char* name;
    std::string expected;
  };
  const Case cases[] = {
      {"backup.kst", "backup.kst"},
      {"dir/backup.kst", "dir/backup.kst"},
      {"a[date]b[DATE].kst", "a" + date + "b" + date + ".kst"},
      {"dir/[Date].kst", "dir." + date + ".kst"},
  };
  for (const Case& c : cases) {
    NamedStream stream(archive.get(), c.name);
    EXPECT_EQ(U(stream._GetBackupName()), c.expected) << c.name;
  }
  // A stream whose path fails has no URI, whatever its name.
  NamedStream stream(archive.get(), "named");
  String uri, name;
  EXPECT_FALSE(stream.GetArchiveUri(uri, name));
  EXPECT_EQ(stream.GetStatus(), DaProcessor::ImageStream::kClosed);
  EXPECT_FALSE(stream.SetSplitOptions(1 << 20));
}

// A sector-image archive over a memory file that says when it is gone.
class SectorArchive : public ImageArchive {
 public:
  SectorArchive() : ImageArchive(nullptr) { _SetArchiveType(kSectorImage); }
};

class MemoryTargetStream : public KindStream {
 public:
  class Target : public Testing::MemoryFile {
   public:
    explicit Target(bool& gone) : m_gone(gone) {}
    ~Target() override { m_gone = true; }

   private:
    bool& m_gone;
  };
  MemoryTargetStream(ImageArchive* owner, bool& gone) : KindStream(owner, kFixed), m_gone(gone) {}

 protected:
  std::unique_ptr<o_file> _CreateWriter(bool& append, long long, Common::Error&) override {
    append = false;
    return std::make_unique<Target>(m_gone);
  }

 private:
  bool& m_gone;
};

// A sector-image builder handed over to the backup's commit outlives the
// stream's Close: it keeps its target file, still writes through it, and the
// file goes with the builder (AddressSanitizer sees a write through a
// freed file otherwise).
TEST(ImageStreamRules, AHandedOverBuilderKeepsItsTargetFileAfterTheStreamCloses) {
  AutoRef<SectorArchive> archive(new SectorArchive());
  for (bool destroy : {false, true}) {
    bool gone = false;
    MemoryTargetStream stream(archive.get(), gone);
    unsigned int increment = 0;
    Common::Error error;
    ASSERT_TRUE(stream.CreateBuilder(increment, 1 << 20, error)) << error.GetCode();
    auto* target = dynamic_cast<Testing::MemoryFile*>(stream.GetTargetFile());
    ASSERT_NE(target, nullptr);
    std::unique_ptr<BackupImageBuilder> builder(stream.CatchBuilder());
    ASSERT_TRUE(builder);
    if (destroy) {
      stream.Destroy();
    } else {
      stream.Close();
    }
    EXPECT_EQ(stream.GetTargetFile(), nullptr);
    EXPECT_FALSE(gone) << destroy;
    // The builder's own output file still reaches the target.
    o_file* output = builder->TargetDirectory();
    ASSERT_NE(output, nullptr);
    const std::size_t before = target->Data().size();
    unsigned long done = 0;
    output->Write("tail", 4, done);
    EXPECT_EQ(done, 4u) << destroy;
    EXPECT_EQ(target->Data().size(), before + 4) << destroy;
    builder.reset();
    EXPECT_TRUE(gone) << destroy;
  }
  // Without a hand-over the stream's Close lets the file go at once.
  bool gone = false;
  MemoryTargetStream stream(archive.get(), gone);
  unsigned int increment = 0;
  Common::Error error;
  ASSERT_TRUE(stream.CreateBuilder(increment, 1 << 20, error));
  stream.Close();
  EXPECT_TRUE(gone);
}

// A directory that says what kind of drive it is and answers "SPWD" and
// "LGNI" as the test wants.
class ScriptedDir : public posix_dir {
 public:
  ScriptedDir(const std::string& path, unsigned int drive) : posix_dir(path), m_path(path), m_drive(drive) {}
  file_type DriveType() override { return static_cast<file_type>(m_drive); }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    std::unique_ptr<rio_dir> real(posix_dir::OpenDirOfFile(name));
    if (!real) return nullptr;
    std::string path = Common::WStringToUtf8(Common::WString(real->FullPath()));
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    auto* copy = new ScriptedDir(path, m_drive);
    copy->spwdAnswer = spwdAnswer;
    copy->scheme = scheme;
    return copy;
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == backupmedia::kIoctlSetPassword) {
      auto& r = static_cast<backupmedia::set_password_ioctl&>(request);
      ++spwdSent;
      user = r.userName ? Common::WStringToUtf8(Common::WString(r.userName)) : "(none)";
      password = r.password ? Common::WStringToUtf8(Common::WString(r.password)) : "(none)";
      if (spwdAnswer) SetError(Common::Error(COMMON_LOCATION, spwdAnswer));
      return;
    }
    if (request.code == kIoctlLoginInfo && !scheme.empty()) {
      auto& r = static_cast<get_login_info_ioctl&>(request);
      const std::string block = scheme + '\0' + "files.example.org" + '\0';
      r.buffer = new char[block.size()];
      std::memcpy(r.buffer, block.data(), block.size());
      r.scheme = r.buffer;
      r.server = r.buffer + scheme.size() + 1;
      return;
    }
    posix_dir::IOCTL(request);
  }
  std::string m_path;
  unsigned int m_drive;
  unsigned int spwdAnswer = 0;
  std::string scheme;
  int spwdSent = 0;
  std::string user, password;
};

TEST(ArchiveKinds, LogonSendsTheCredentialsOnlyToNetworkAndUntoldDrives) {
  Testing::TempDir temp;
  AutoRef<Archive> archive(new Archive());
  struct Case {
    unsigned int drive;
    unsigned int answer;
    bool sent;
    bool loggedOn;
  };
  const Case cases[] = {
      {131, 0x40015, false, true},  {129, 0x40015, false, true}, {132, 0, true, true},
      {132, 0x40013, true, true},   {132, 0x4000E, true, true},  {132, 0x40015, true, false},
      {137, 0x40015, true, false},  {137, 0, true, true},
  };
  for (const Case& c : cases) {
    auto* dir = new ScriptedDir(temp.Path(), c.drive);
    dir->spwdAnswer = c.answer;
    DaProcessor::ArchiveFile stream(archive.get(), dir, String(u"a.kst"));
    EXPECT_EQ(stream.Logon(String(u"user"), String()), c.loggedOn) << c.drive << " " << std::hex << c.answer;
    EXPECT_EQ(dir->spwdSent, c.sent ? 1 : 0) << c.drive;
    if (c.sent) {
      EXPECT_EQ(dir->user, "user");
      EXPECT_EQ(dir->password, "(none)");
    }
    // The error was taken: the directory is clean for what comes next.
    EXPECT_TRUE(dir->PeekError().IsSuccess());
  }
}

TEST(ArchiveKinds, EachKindTellsItsMediumAndItsUri) {
  Testing::TempDir temp;
  AutoRef<Archive> archive(new Archive());
  const std::string folder = temp.Path() + "/";
  {
    DaProcessor::ArchiveFile local(archive.get(), new posix_dir(temp.Path()), String(u"a.kst"));
    String uri, name, path;
    ASSERT_TRUE(local.GetArchiveUri(uri, name));
    EXPECT_EQ(U(uri), folder);
    EXPECT_EQ(U(name), "a.kst");
    EXPECT_TRUE(local.GetPath(path));
    EXPECT_EQ(U(path), folder + "a.kst");
    EXPECT_TRUE(local.IsFixed());
    EXPECT_TRUE(local.IsOSFiles());
    EXPECT_FALSE(local.IsDevice());
    EXPECT_FALSE(local.IsFtp());
  }
  {
    DaProcessor::ArchiveFile proxy(archive.get(), new ScriptedDir(temp.Path(), 132), String(u"a.kst"));
    EXPECT_TRUE(proxy.IsNetwork());
    EXPECT_FALSE(proxy.IsFixed());
    archive->SetNetSpeedLimit(30);
    EXPECT_EQ(proxy.GetWriteSpeed(), -30);
    archive->SetNetSpeedLimit(100);
  }
  {
    auto* dir = new ScriptedDir(temp.Path(), 132);
    dir->scheme = "ftp";
    EXPECT_TRUE(DaProcessor::IsFtpOrSftp(dir));
    DaProcessor::ArchiveOnFtpOrSftp ftp(archive.get(), dir, String(u"a.kst"));
    String uri, name;
    ASSERT_TRUE(ftp.GetArchiveUri(uri, name));
    EXPECT_EQ(U(uri), "ftp://files.example.org" + folder);
    EXPECT_EQ(U(name), "a.kst");
    EXPECT_FALSE(ftp.IsFtp());
    dir->scheme = "sftp";
    EXPECT_TRUE(DaProcessor::IsFtpOrSftp(dir));
    dir->scheme = "file";
    EXPECT_FALSE(DaProcessor::IsFtpOrSftp(dir));
  }
  {
    AutoRef<DaProcessor::BackupPlace> place(new DaProcessor::BackupPlace(7));
    DaProcessor::ArchiveHidden hidden(archive.get(), place.get(), true);
    DaProcessor::ArchiveHidden none(archive.get(), nullptr, false);
    for (DaProcessor::ArchiveHidden* h : {&hidden, &none}) {
      String uri, name(u"kept");
      ASSERT_TRUE(h->GetArchiveUri(uri, name));
      EXPECT_EQ(U(uri), "velm:///nook");
      EXPECT_EQ(U(name), "kept");
      EXPECT_TRUE(h->IsHidden());
      EXPECT_FALSE(h->CanProtected());
    }
    EXPECT_TRUE(hidden.IsReference());
    ASSERT_TRUE(hidden.GetPlace());
    EXPECT_EQ(hidden.GetPlace()->GetPartitionId(), 7u);
    EXPECT_FALSE(none.GetPlace());
  }
  RecorderInfo tape{};
  tape.kind = kRecorderTape;
  std::strcpy(tape.device, "/dev/nst0");
  std::strcpy(tape.vendor, "HP");
  std::strcpy(tape.product, "Ultrium");
  unsigned short id[kRecorderIdUnits] = {};
  GetRecorderID(id, tape);
  const std::string tapeId = Common::WStringToUtf8(Common::WString(id));
  {
    DaProcessor::ArchiveTape stream(archive.get(), tape);
    String uri, name(u"kept");
    stream.GetArchiveUri(uri, name);
    EXPECT_EQ(U(uri), tapeId);
    EXPECT_EQ(U(name), "kept");
    EXPECT_TRUE(stream.IsTape());
    EXPECT_TRUE(stream.IsDevice());
    ASSERT_NE(stream.GetDeviceInfo(), nullptr);
    EXPECT_EQ(std::string(stream.GetDeviceInfo()->device), "/dev/nst0");
  }
  RecorderInfo cd = tape;
  cd.kind = kRecorderOptical;
  std::strcpy(cd.device, "-dev=/dev/sr0");
  GetRecorderID(id, cd);
  const std::string cdId = Common::WStringToUtf8(Common::WString(id));
  {
    DaProcessor::ArchiveCDRecorder stream(archive.get(), cd, String(u"disc.kst"));
    String uri, name, path;
    EXPECT_TRUE(stream.GetArchiveUri(uri, name));
    EXPECT_EQ(U(uri), cdId);
    EXPECT_EQ(U(name), "disc.kst");
    EXPECT_TRUE(stream.GetPath(path));
    EXPECT_EQ(U(path), cdId + "disc.kst");
    EXPECT_TRUE(stream.IsCDRecorder());
  }

  // The selections by recorder: CD/DVD and tape; any other kind keeps
  // what was selected.
  ASSERT_TRUE(archive->SelectArchive(&cd, String(u"disc.kst")));
  EXPECT_TRUE(archive->IsArchiveOnCDRecorder());
  RecorderInfo other = cd;
  other.kind = 128;
  EXPECT_FALSE(archive->SelectArchive(&other, String(u"x")));
  EXPECT_TRUE(archive->IsArchiveOnCDRecorder());
  RecorderInfo copied{};
  EXPECT_TRUE(archive->GetArchiveDeviceInfo(&copied));
  EXPECT_EQ(std::memcmp(&copied, &cd, sizeof cd), 0);
  // A recorder is never read.
  EXPECT_EQ(archive->OpenRead(), ImageArchive::kStreamFailed);
  EXPECT_EQ(archive->GetLastOpenError().GetCode(), File::kUnsupported);
  ASSERT_TRUE(archive->SelectArchive(&tape, String(u"unused")));
  EXPECT_TRUE(archive->IsArchiveOnTape());
  String uri, name;
  EXPECT_TRUE(archive->GetArchiveUri(uri, name));
  EXPECT_EQ(U(uri), tapeId);
  ASSERT_TRUE(archive->SelectArchiveHidden());
  EXPECT_TRUE(archive->IsArchiveOnHidden());
  EXPECT_FALSE(archive->GetArchivePlace());
  // No Safenook here: a write posts that it cannot be opened.
  {
    Testing::RecordingTraceSink trace;
    EXPECT_EQ(archive->OpenWrite(), ImageArchive::kStreamFailed);
    EXPECT_EQ(trace.Count(4, 1), 1u);
  }
  archive->ClearArchive();
  EXPECT_FALSE(archive->IsArchiveOnHidden());

  // The path selection through an FTP directory makes the FTP kind, which
  // still answers false to IsFtp (only locations do).
  auto* root = new ScriptedDir("/", 132);
  root->scheme = "sftp";
  std::unique_ptr<rio_dir> owned(root);
  const std::string file = temp.Path() + "/remote.kst";
  ASSERT_TRUE(archive->SelectArchive(String::FromUtf8(file), root));
  EXPECT_NE(dynamic_cast<DaProcessor::ArchiveOnFtpOrSftp*>(archive->GetImageStream()), nullptr);
  EXPECT_FALSE(archive->IsArchiveOnFtp());
  EXPECT_TRUE(archive->GetArchiveUri(uri, name));
  EXPECT_EQ(U(uri), "sftp://files.example.org" + folder);
  EXPECT_EQ(U(name), "remote.kst");
}

class CountingFiles : public backupmedia::AddFilesToCDImageCallBack {
 public:
  explicit CountingFiles(int* destroyed) : m_destroyed(destroyed) {}
  ~CountingFiles() override { ++*m_destroyed; }
  bool IsFreshDiscRequired(std::uint32_t) override { return false; }
  Common::Error AddFiles(CDImageBuilderISO*, std::uint32_t, bool) override { return Common::Error(); }

 private:
  int* m_destroyed;
};

TEST(ArchiveKinds, TheMediaRecorderServesOneDiscAndAReplacedOneIsDeleted) {
  int destroyed = 0;
  auto* first = new CountingFiles(&destroyed);
  DaProcessor::SetMediaRecorder(first);
  DaProcessor::SetMediaRecorder(new CountingFiles(&destroyed));
  EXPECT_EQ(destroyed, 1);
  std::unique_ptr<backupmedia::AddFilesToCDImageCallBack> taken(DaProcessor::GetMediaRecorder());
  EXPECT_NE(taken, nullptr);
  EXPECT_EQ(DaProcessor::GetMediaRecorder(), nullptr);
  taken.reset();
  EXPECT_EQ(destroyed, 2);
  EXPECT_EQ(DaProcessor::FindLastSep(String(u"a/b\\c")), 3);
  EXPECT_EQ(DaProcessor::FindLastSep(String(u"a\\b/c")), 3);
  EXPECT_EQ(DaProcessor::FindLastSep(String(u"abc")), -1);
}

}  // namespace image_archive_test
