// Locations named by URI over a place and a location kept in memory: which
// kind a URI makes, what the medium questions open, how an append that
// fails is answered, what Logon and "GTRI" leave, and that no text shows a
// password written in the URI.

#include "processor/backup/archive_location.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "enterprise/backup/places2/place.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/unix/posix_dir.h"
#include "file/unix/unixnet/smb_browsing.h"
#include "enterprise/backup/places2/place_params.h"
#include "processor/backup/backup.h"
#include "processor/backup/image_archive.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace archive_location_test {

using Common::WString;
using DaProcessor::ArchiveLocation;
using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

class Archive : public ImageArchive {
 public:
  Archive() : ImageArchive(nullptr) {}
};

// A folder place in memory: files are byte strings by name; the read-write
// open throws `appendError` when one is set.
class MemoryPlace : public Places::Place {
 public:
  explicit MemoryPlace(const std::string& uri = "file:///mem/a") : Place(Common::Uri(W(uri))) {}
  std::unique_ptr<ri_file> OpenForRead(const WString& name) override {
    reads.push_back(N(name));
    return Filled(name);
  }
  std::unique_ptr<o_file> OpenForWrite(const WString& name) override {
    writes.push_back(N(name));
    return std::unique_ptr<o_file>(Common::CreateMemoryFile());
  }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString& name) override {
    readWrites.push_back(N(name));
    if (appendError.Failed()) throw appendError;
    return Filled(name);
  }
  std::unique_ptr<i_dir> AsDir() override {
    if (root.empty()) return nullptr;
    return std::make_unique<posix_dir>(root);
  }

  Common::Error appendError;
  std::string root;
  std::vector<std::string> reads, writes, readWrites;

 private:
  std::unique_ptr<rio_file> Filled(const WString&) {
    std::unique_ptr<rio_file> file(Common::CreateMemoryFile());
    unsigned long done = 0;
    file->Write("base", 4, done);
    file->Rewind();
    return file;
  }
};

// A location kind over the memory place that counts its opens.
template <class Kind>
class Counting : public Kind {
 public:
  Counting(ImageArchive* owner, const std::string& uri, std::shared_ptr<MemoryPlace> place)
      : Kind(owner, String::FromUtf8(uri)), m_place(std::move(place)) {}
  using Kind::_CreateReader;
  using Kind::_CreateWriter;
  mutable int opens = 0;

 protected:
  AutoRef<Backup::Location> OpenBackupLocation() const override {
    ++opens;
    return Backup::Location::Open(m_place);
  }

 private:
  std::shared_ptr<MemoryPlace> m_place;
};

using Plain = Counting<ArchiveLocation>;

// The first code outermost, each next one the cause of the one before.
Common::Error Chain(std::initializer_list<unsigned int> codes) {
  std::vector<Common::Error> errors;
  for (unsigned int code : codes) errors.emplace_back(COMMON_LOCATION, code, "failure");
  for (std::size_t i = errors.size(); i-- > 1;) errors[i - 1].AddSuberror(errors[i]);
  return errors.front();
}

TEST(ArchiveLocationKinds, TheUriChoosesTapeRemovableOrPlain) {
  AutoRef<Archive> owner(new Archive());
  struct Row {
    const char* uri;
    const char* kind;
  } rows[] = {
      {"velm:/tape?dir/a#id7", "tape"},
      {"velm:/nook", "plain"},
      {"file:///x/arch?archive_name=file:///x", "removable"},
      {"smb://h/s/arch?archive_name=file:///mnt/usb/a", "removable"},
      {"file:///x/arch?archive_name=smb://h/s", "plain"},
      {"file:///x/arch?other=file:///x", "plain"},
      {"file:///x/arch", "plain"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    std::unique_ptr<DaProcessor::ImageStream> stream =
        DaProcessor::CreateArchiveLocation(owner.get(), String::FromUtf8(row.uri));
    ASSERT_NE(stream, nullptr);
    const std::string kind = dynamic_cast<DaProcessor::TapeArchiveLocation*>(stream.get())        ? "tape"
                             : dynamic_cast<DaProcessor::RemovableArchiveLocation*>(stream.get()) ? "removable"
                             : dynamic_cast<ArchiveLocation*>(stream.get())                       ? "plain"
                                                                                                  : "none";
    EXPECT_EQ(kind, row.kind);
    EXPECT_TRUE(stream->IsLocation());
    EXPECT_FALSE(stream->IsISArchive());
    EXPECT_FALSE(stream->IsLSRArchive());
  }
  // The Safenook is hidden and never asked for its drive type.
  auto nook = std::make_shared<MemoryPlace>("velm:/nook");
  Plain hidden(owner.get(), "velm:/nook", nook);
  EXPECT_TRUE(hidden.IsHidden());
  EXPECT_EQ(hidden.GetPlaceDriveType(), 137u);
  EXPECT_TRUE(hidden.IsUnknown());
  EXPECT_EQ(hidden.opens, 0);
  // Text that is no URI selects nothing.
  EXPECT_FALSE(owner->SelectArchiveUri(String(u"")));
  EXPECT_EQ(owner->GetImageStream(), nullptr);
}

TEST(ArchiveLocationKinds, TheTapeAndRemovableAccessorsTakeIdAndNameOutOfTheUri) {
  DaProcessor::TapeStreamAccessor tape({}, MultiFileArchiveParameters());
  struct Row {
    const char* uri;
    const char* id;
    const char* name;
  } rows[] = {
      {"velm:/tape?dir/a#id7", "id7", "a"},
      {"velm:/tape?top\\mid\\last#x", "x", "last"},
      {"velm:/tape?noslash#x", "x", ""},
      {"velm:/tape?dir/#x", "x", ""},
      {"velm:/tape?dir/a", "", "a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.uri);
    EXPECT_EQ(N(tape.ExtractStreamID(W(row.uri))), row.id);
    EXPECT_EQ(N(tape.ExtractMultiFullArchiveName(W(row.uri))), row.name);
  }
  for (const char* other : {"velm:/nook#x", "file:///tape?dir/a#x"}) {
    SCOPED_TRACE(other);
    for (int which = 0; which < 2; ++which) {
      try {
        which ? tape.ExtractStreamID(W(other)) : tape.ExtractMultiFullArchiveName(W(other));
        ADD_FAILURE() << "no error";
      } catch (const Common::Error& error) {
        EXPECT_EQ(error.GetCode(), 1u);
        EXPECT_EQ(N(error.GetText()), "Invalid tape uri");
      }
    }
  }
  DaProcessor::RemovableStreamAccessor removable({}, MultiFileArchiveParameters());
  const char* uri = "file:///mnt/usb/dir/arch?archive_name=file:///mnt/usb/dir";
  EXPECT_EQ(N(removable.ExtractStreamID(W(uri))), "arch");
  EXPECT_EQ(N(removable.ExtractMultiFullArchiveName(W(uri))), uri);
  EXPECT_EQ(N(removable.ExtractStreamID(W("velm:?archive_name=file:///x"))), "velm:");
  // A location that is not there is the null-reference error, as any
  // failed open.
  try {
    tape.OpenForWrite(W("velm:/tape?dir/a#id7"));
    ADD_FAILURE() << "no error";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), 0x10001u);
  }
}

TEST(ArchiveLocationKinds, ATapeLocationCreatesItsStreamUnderTheArchiveName) {
  AutoRef<Archive> owner(new Archive());
  auto place = std::make_shared<MemoryPlace>();
  Counting<DaProcessor::TapeArchiveLocation> tape(owner.get(), "velm:/tape?dir/a#id7", place);
  EXPECT_EQ(N(tape.GetImageStreamName()), "velm:/tape?dir/a#id7");
  bool append = false;
  Common::Error error;
  std::unique_ptr<o_file> written = tape._CreateWriter(append, 1 << 20, error);
  ASSERT_NE(written, nullptr) << std::hex << error.GetCode();
  EXPECT_EQ(place->writes, std::vector<std::string>{"a"});
  EXPECT_EQ(tape.GetParameters().splitSize, 1 << 20);
}

TEST(ArchiveLocationMedium, NetworkPlacesAnswerWithoutOpeningALocation) {
  AutoRef<Archive> owner(new Archive());
  auto place = std::make_shared<MemoryPlace>();
  for (const char* uri : {"smb://host/share/dir/arch", "file://host/dir/arch", "nfs://127.0.0.1/export/arch"}) {
    SCOPED_TRACE(uri);
    Plain location(owner.get(), uri, place);
    EXPECT_TRUE(location.IsNetwork());
    EXPECT_FALSE(location.IsFixed());
    EXPECT_EQ(location.GetPlaceDriveType(), 137u);
    EXPECT_EQ(location.opens, 0);
  }
  for (const char* uri : {"ftp://host/dir/arch", "bsp://host/arch#a"}) {
    SCOPED_TRACE(uri);
    Plain location(owner.get(), uri, place);
    EXPECT_EQ(location.GetPlaceDriveType(), 137u);
    EXPECT_EQ(location.opens, 0);
  }
  Plain ftp(owner.get(), "ftp://host/dir/arch", place);
  EXPECT_TRUE(ftp.IsFtp());
  Plain bsp(owner.get(), "bsp://host/arch#a", place);
  EXPECT_TRUE(bsp.IsStorserv());

  // A local folder asks the location's root every time.
  Testing::TempDir folder;
  place->root = folder.Path();
  Plain local(owner.get(), "file:///mem/a/arch", place);
  EXPECT_TRUE(local.IsFixed());
  EXPECT_FALSE(local.IsNetwork());
  EXPECT_FALSE(local.IsDevice());
  EXPECT_EQ(local.opens, 4);  // IsFixed, IsNetwork, IsTape and IsCDRecorder of IsDevice
  // A root that cannot be had is undetermined.
  place->root.clear();
  EXPECT_TRUE(local.IsUnknown());
}

TEST(ArchiveLocationNames, ThePlaceUriAndStreamNameSplitTheUriAndNoTextShowsAPassword) {
  AutoRef<Archive> owner(new Archive());
  auto place = std::make_shared<MemoryPlace>();
  Plain location(owner.get(), "smb://tuser:Se3cret@host/share/dir/arch", place);
  String path;
  ASSERT_TRUE(location.GetPath(path));
  EXPECT_EQ(path.ToUtf8().find("Se3cret"), std::string::npos) << path.ToUtf8();
  EXPECT_NE(path.ToUtf8().find("host/share/dir/arch"), std::string::npos) << path.ToUtf8();
  String placeUri, name;
  EXPECT_TRUE(location.GetArchiveUri(placeUri, name));
  EXPECT_EQ(name.ToUtf8(), "arch");
  EXPECT_NE(placeUri.ToUtf8().find("host/share/dir"), std::string::npos);

  // The logon message names the location without the password.
  owner->SetNetUsername(String(u"someone"));
  owner->SetNetPassword(String(u"Other-pw"));
  Testing::RecordingTraceSink trace;
  ASSERT_TRUE(owner->SelectArchiveUri(String::FromUtf8("smb://tuser:Se3cret@127.0.0.1:1/share/dir/arch")));
  EXPECT_NE(owner->OpenWrite(), ImageArchive::kOpened);
  std::string shown;
  for (const Testing::RecordedEvent& event : trace.Events()) {
    shown += event.text + "\n";
    for (const Testing::RecordedField& field : event.fields) shown += field.text + "\n";
  }
  EXPECT_EQ(shown.find("Se3cret"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Other-pw"), std::string::npos) << shown;
}

TEST(ArchiveLocationAppend, OnlyAStreamThatIsNotThereBecomesANewOne) {
  AutoRef<Archive> owner(new Archive());
  struct Row {
    const char* what;
    Common::Error error;
    bool made, append, handedBack;
  } rows[] = {
      {"busy", Chain({0x400004, 0x270015}), false, true, true},
      {"busy outside", Chain({0x270015, 0x40001}), false, true, true},
      {"missing base", Chain({0x400004, File::kNotFound}), true, false, false},
      {"missing full", Chain({0x270026}), true, false, false},
      {"I/O error", Chain({0x400004, File::kReadError}), false, true, true},
      {"permission", Chain({0x400004, File::kAccessDenied}), false, true, true},
      {"lock", Chain({0x400004, File::kLockError}), false, true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto place = std::make_shared<MemoryPlace>();
    place->appendError = row.error;
    Plain location(owner.get(), "file:///mem/a/arch", place);
    bool append = true;
    Common::Error error;
    std::unique_ptr<o_file> file = location._CreateWriter(append, 1 << 20, error);
    EXPECT_EQ(file != nullptr, row.made);
    EXPECT_EQ(append, row.append);
    EXPECT_EQ(place->readWrites, std::vector<std::string>{"arch"});
    // Nothing new over the chain unless it is not there.
    EXPECT_EQ(place->writes, row.made ? std::vector<std::string>{"arch"} : std::vector<std::string>{});
    if (row.handedBack) EXPECT_EQ(error.GetCode(), row.error.GetCode());
    else EXPECT_TRUE(error.IsSuccess());
  }
  // The busy server is an open result of its own.
  auto place = std::make_shared<MemoryPlace>();
  place->appendError = Chain({0x400004, 0x270015});
  EXPECT_TRUE(DaProcessor::IsServerBusyError(place->appendError));
  EXPECT_FALSE(DaProcessor::IsServerBusyError(Common::Error()));
  EXPECT_FALSE(DaProcessor::IsTryingToOpenNonExistingFull(Chain({0x40001})));
  // A share that refused the credentials is a failed logon; a local folder
  // that refuses access is not.
  EXPECT_TRUE(DaProcessor::IsShareLogonFailure(Chain({0x40002E, 0x590050, File::kAccessDenied})));
  EXPECT_FALSE(DaProcessor::IsShareLogonFailure(Chain({0x400004, File::kAccessDenied})));
  EXPECT_FALSE(DaProcessor::IsShareLogonFailure(Chain({0x40002E, 0x590050, File::kNotFound})));
}

TEST(ArchiveLocationAppend, AnAppendThatSucceedsKeepsTheStreamAndTheSettingsOfTheFirstOpen) {
  AutoRef<Archive> owner(new Archive());
  auto place = std::make_shared<MemoryPlace>();
  Plain location(owner.get(), "file:///mem/a/arch", place);
  // Reading prepares the place with no size limit; every GUID opens the
  // same stream.
  Common::Error error;
  const unsigned char bytes[16] = {7, 1, 2, 3};
  const DaProcessor::ImageStream::Guid one, two = DaProcessor::ImageStream::Guid::FromBytes(bytes);
  EXPECT_NE(location._CreateReader(one, error), nullptr);
  EXPECT_NE(location._CreateReader(two, error), nullptr);
  EXPECT_EQ(place->reads, (std::vector<std::string>{"arch", "arch"}));
  EXPECT_EQ(location.GetParameters().splitSize, 0x7FFFFFFFFFFFFFFFll);
  EXPECT_TRUE(location.GetParameters().noCacheFlag);
  bool append = true;
  EXPECT_NE(location._CreateWriter(append, 4096, error), nullptr);
  EXPECT_TRUE(append);
  EXPECT_EQ(location.GetParameters().splitSize, 0x7FFFFFFFFFFFFFFFll);
  EXPECT_EQ(place->GetParameters().splitSize, 0x7FFFFFFFFFFFFFFFll);
}

class TapeBackup : public DaProcessor::Backup {
 public:
  TapeBackup() : ImageArchive(nullptr) {}
};

// The owner's stored place parameters reach the location; a backup's
// allow-overwrite-tape switch overrides the stored flag, other owners
// keep it.
TEST(ArchiveLocationPlace, TheStoredParametersReachTheLocationWithTheBackupsTapeSwitch) {
  Places::PlaceParameters stored;
  stored.allow_overwrite_tape = true;
  std::vector<unsigned char> bytes;
  stored.Serialize(bytes);
  const struct {
    const char* name;
    bool backup, allow, expected;
  } cases[] = {
      {"a backup that does not allow it", true, false, false},
      {"a backup that allows it", true, true, true},
      {"another archive operation", false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoRef<ImageArchive> owner;
    if (c.backup) {
      AutoRef<TapeBackup> backup(new TapeBackup());
      backup->AllowOverwriteTape(c.allow);
      owner = backup;
    } else {
      owner = AutoRef<ImageArchive>(new Archive());
    }
    owner->SetPlaceParameters(bytes);
    auto place = std::make_shared<MemoryPlace>();
    Plain location(owner.get(), "file:///mem/a/arch", place);
    Common::Error error;
    ASSERT_NE(location._CreateReader({}, error), nullptr);
    ASSERT_NE(location.GetLocation(), nullptr);
    EXPECT_EQ(location.GetLocation()->GetPlaceParameters().allow_overwrite_tape, c.expected);
  }
}

TEST(ArchiveLocationLogon, CredentialsHoldUntilTheFirstOpenAndReachTheLocation) {
  AutoRef<Archive> owner(new Archive());
  auto place = std::make_shared<MemoryPlace>();
  Plain location(owner.get(), "file:///mem/a/arch", place);
  String user;
  EXPECT_FALSE(location.GetUsername(user));
  EXPECT_TRUE(location.Logon(String(u"first"), String(u"pw1")));
  EXPECT_TRUE(location.Logon(String(u"second"), String(u"pw2")));
  Common::Error error;
  ASSERT_NE(location._CreateReader({}, error), nullptr);
  EXPECT_EQ(N(place->GetCredentials().user), "second");
  EXPECT_EQ(N(place->GetCredentials().password), "pw2");
  EXPECT_FALSE(location.Logon(String(u"third"), String(u"pw3")));
  EXPECT_FALSE(location.Logon(String(), String()));
  // The same credentials again, as an archive opened anew sends them.
  EXPECT_TRUE(location.Logon(String(u"second"), String(u"pw2")));
  ASSERT_TRUE(location.GetUsername(user));
  EXPECT_EQ(user.ToUtf8(), "second");
  String password;
  ASSERT_TRUE(location.GetPassword(password));
  EXPECT_EQ(password.ToUtf8(), "pw2");
  // Without credentials the location keeps none, and reopening without
  // them logs on.
  Plain plain(owner.get(), "file:///mem/a/arch", place);
  EXPECT_TRUE(plain.Logon(String(), String()));
  EXPECT_FALSE(plain.GetUsername(user));
  ASSERT_NE(plain._CreateReader({}, error), nullptr);
  EXPECT_TRUE(plain.Logon(String(), String()));
  EXPECT_FALSE(plain.Logon(String(u"late"), String(u"pw")));
  // Without a root the login information is not asked for.
  get_login_info_ioctl info;
  EXPECT_FALSE(location.GetLoginInfo(info));
}

// A stream file that answers "GTRI" as the test says.
class RecorderFile : public o_file {
 public:
  void Write(const void*, unsigned long size, unsigned long& done) override { done = size; }
  void Flush() override {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code != backupmedia::kIoctlTargetRecorderInfo) return o_file::IOCTL(request);
    if (fail) return SetError(Common::Error(COMMON_LOCATION, File::kReadError));
    static_cast<backupmedia::target_recorder_ioctl&>(request).recorder =
        reinterpret_cast<const backupmedia::target_recorder_info*>(&recorder);
  }
  bool fail = false;
  RecorderInfo recorder{};
};

TEST(ArchiveLocationRecorder, GtriFillsTheRecordOnlyWhenAnswered) {
  AutoRef<Archive> owner(new Archive());
  auto place = std::make_shared<MemoryPlace>();
  Plain location(owner.get(), "file:///mem/a/arch", place);
  RecorderInfo zero{};
  EXPECT_EQ(std::memcmp(location.GetDeviceInfo(), &zero, sizeof zero), 0);
  RecorderFile file;
  file.recorder.kind = 135;
  std::strcpy(file.recorder.device, "/dev/nst0");
  location.SaveRecorderInfo(&file);
  EXPECT_EQ(location.GetDeviceInfo()->kind, 135u);
  EXPECT_STREQ(location.GetDeviceInfo()->device, "/dev/nst0");
  RecorderFile failing;
  failing.fail = true;
  failing.recorder.kind = 134;
  location.SaveRecorderInfo(&failing);
  EXPECT_FALSE(failing.IsErrorPending());
  EXPECT_EQ(location.GetDeviceInfo()->kind, 135u);
  // A file that does not know the request is left without error too.
  std::unique_ptr<rio_file> plain(Common::CreateMemoryFile());
  location.SaveRecorderInfo(plain.get());
  EXPECT_FALSE(plain->IsErrorPending());
  location.SaveRecorderInfo(nullptr);
  EXPECT_EQ(location.GetDeviceInfo()->kind, 135u);
}

}  // namespace archive_location_test
