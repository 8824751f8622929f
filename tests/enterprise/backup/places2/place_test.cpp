// The place base class: its starting state, the buffered copy, Upload into
// a real split archive read back with the volume reader, the delegate over
// a shared place and the callback delegate.

#include "enterprise/backup/places2/place.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "common/text.h"
#include "enterprise/backup/places2/place_delegate.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "file/unix/posix_dir.h"
#include "places_test_place.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"

namespace place_test {

using Common::WString;
using PlacesTest::TestPlace;

WString W(const char* text) { return Common::Utf8ToWString(text); }

std::unique_ptr<Common::MemoryFile> Memory(const std::string& content) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long done = 0;
  if (!content.empty()) file->Write(content.data(), content.size(), done);
  file->Seek(0);
  return file;
}

std::string Content(Common::MemoryFile& file) {
  const auto* data = static_cast<const char*>(file.GetData());
  return data ? std::string(data, static_cast<std::size_t>(file.Size())) : std::string();
}

// Accepts at most `limit` bytes per write, without an error.
class ShortWriter : public o_file {
 public:
  explicit ShortWriter(unsigned long limit) : m_limit(limit) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = std::min(size, m_limit);
    content.append(static_cast<const char*>(data), done);
  }
  std::string content;

 private:
  unsigned long m_limit;
};

// Gives `good` bytes, then fails with a read error.
class FailingSource : public ri_file {
 public:
  explicit FailingSource(unsigned long good) : m_left(good) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    if (m_left == 0) {
      done = 0;
      SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
      return;
    }
    done = std::min(size, m_left);
    std::memset(buffer, 'x', done);
    m_left -= done;
    ++reads;
  }
  using i_file::Read;
  long long Seek(long long) override { return 0; }
  long long SeekRel(long long) override { return 0; }
  long long SeekEnd(long long) override { return 0; }
  int reads = 0;

 private:
  unsigned long m_left;
};

using Testing::CodeOf;

TEST(Place, StartsWithTheUrisUserAndNoSplitting) {
  TestPlace place(Common::Uri(W("smb://backup:secret@h/s")), "t");
  EXPECT_EQ(place.GetCredentials().user, W("backup"));
  EXPECT_EQ(place.GetCredentials().password, WString());
  EXPECT_EQ(place.GetParameters().splitSize, 0x7FFFFFFFFFFFFFFFll);
  EXPECT_FALSE(place.GetParameters().firstVolumeFlag);
  EXPECT_TRUE(place.GetParameters().noCacheFlag);
  EXPECT_EQ(place.GetParameters().speedLimit, 0);
  EXPECT_EQ(place.GetPlaceParameters(), Places::PlaceParameters());
  EXPECT_EQ(place.GetReadCallback(), nullptr);
  EXPECT_EQ(place.GetWriteCallback(), nullptr);
  EXPECT_EQ(place.GetFileRestoreDedupCallback(), nullptr);
  EXPECT_EQ(place.GetRemoteDedupFactory(), nullptr);
  EXPECT_FALSE(place.IsStorserv());
  EXPECT_FALSE(place.IsRemovable());
  EXPECT_FALSE(place.GetCreateBeforeOpen());
  place.SetCreateBeforeOpen(true);
  EXPECT_TRUE(place.GetCreateBeforeOpen());
  const Common::Credentials credentials{W("u"), W("p")};
  place.SetCredentials(credentials);
  EXPECT_EQ(place.GetCredentials(), credentials);
}

class CountingCallback : public ArchiveCallback {
 public:
  explicit CountingCallback(int* alive) : m_alive(alive) { ++*m_alive; }
  ~CountingCallback() override { --*m_alive; }
  void Process() override {
    ++processed;
    answer = kFormat;
    nextVolumeName = W("answered");
  }
  int processed = 0;

 private:
  int* m_alive;
};

TEST(Place, CallbacksOutliveTheirPlaceAndTheirReplacement) {
  int alive = 0;
  std::shared_ptr<ArchiveCallback> kept;
  {
    TestPlace place(Common::Uri(W("/x")), "t");
    place.SetReadCallback(std::make_unique<CountingCallback>(&alive));
    kept = place.GetReadCallback();
    place.SetReadCallback(std::make_unique<CountingCallback>(&alive));
    EXPECT_NE(place.GetReadCallback(), kept);
    place.SetWriteCallback(nullptr);
    EXPECT_EQ(place.GetWriteCallback(), nullptr);
    EXPECT_EQ(alive, 2);
  }
  EXPECT_EQ(alive, 1);
  kept.reset();
  EXPECT_EQ(alive, 0);
}

TEST(FileCopy, CopiesTheRestAndReportsEachFailure) {
  {
    auto source = Memory(std::string(1000, 'a') + "tail");
    source->Seek(10);
    auto target = Memory("");
    EXPECT_EQ(FileManagement::Copy(*source, *target, 7).GetCode(), 0u);
    EXPECT_EQ(Content(*target), std::string(990, 'a') + "tail");
  }
  {
    auto source = Memory("");
    auto target = Memory("");
    EXPECT_EQ(FileManagement::Copy(*source, *target, 4096).GetCode(), 0u);
    EXPECT_EQ(target->Size(), 0);
  }
  {
    auto source = Memory("data");
    auto target = Memory("");
    source->SetError(Common::Error(COMMON_LOCATION, File::kNotReady));
    target->SetError(Common::Error(COMMON_LOCATION, File::kReadOnly));
    EXPECT_EQ(FileManagement::Copy(*source, *target, 16).GetCode(), File::kNotReady);
    EXPECT_FALSE(source->IsErrorPending());
    EXPECT_EQ(FileManagement::Copy(*source, *target, 16).GetCode(), File::kReadOnly);
    EXPECT_FALSE(target->IsErrorPending());
    EXPECT_EQ(target->Size(), 0);
    EXPECT_EQ(source->SeekRel(0), 0);
  }
  {
    auto source = Memory("0123456789");
    ShortWriter target(3);
    const Common::Error error = FileManagement::Copy(*source, target, 8);
    EXPECT_EQ(error.GetCode(), File::kDiskFull);
    EXPECT_EQ(error.GetText(), WString(TEXT_FILE_DISK_FULL));
    EXPECT_FALSE(target.IsErrorPending());
    EXPECT_EQ(target.content, "012");
  }
  {
    FailingSource source(10);
    auto target = Memory("");
    EXPECT_EQ(FileManagement::Copy(source, *target, 4).GetCode(), File::kReadError);
    EXPECT_EQ(Content(*target), "xxxxxxxxxx");
  }
}

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"cmp"}), "");
    m_dir = std::make_unique<posix_dir>(m_tmp.Path());
  }

  // A place writing split archives into the temporary directory.
  std::unique_ptr<TestPlace> ArchivePlace() {
    auto place = std::make_unique<TestPlace>(Common::Uri(W(m_tmp.Path().c_str())), "archive");
    TestPlace* self = place.get();
    place->writer = [this, self](const WString& name) {
      std::unique_ptr<o_file> file(CreateMultiFileArchive(m_dir.get(), name.c_str(), static_cast<ArchiveCallback*>(nullptr),
                                                          self->GetParameters()));
      if (!file) throw m_dir->GetError();
      return file;
    };
    return place;
  }

  Testing::TempDir m_tmp;
  std::unique_ptr<posix_dir> m_dir;
};

TEST_F(UploadTest, AFileUploadedIntoAnArchiveReadsBackEqual) {
  for (const long long split : {0x7FFFFFFFFFFFFFFFll, 300000ll}) {
    SCOPED_TRACE(split);
    std::unique_ptr<TestPlace> place = ArchivePlace();
    MultiFileArchiveParameters parameters;
    parameters.splitSize = split;
    parameters.noCacheFlag = false;
    place->SetParameters(parameters);
    const WString name = W(split == 300000 ? "split.kst" : "whole.kst");

    posix_dir bin("/usr/bin");
    std::unique_ptr<ri_file> source(bin.OpenI(W("bash").c_str(), false));
    ASSERT_NE(source, nullptr);
    place->Upload(std::move(source), name);

    Common::Error error;
    std::unique_ptr<backupmedia::MultiFileArchiveReader> reader(backupmedia::OpenMultiFileArchive(
        m_dir.get(), name.c_str(), nullptr, error, true));
    ASSERT_NE(reader, nullptr) << std::hex << error.GetCode();
    const std::string back = m_tmp.Join("back");
    {
      posix_dir out(m_tmp.Path());
      std::unique_ptr<rio_file> copy(out.Create(W("back").c_str(), false, nullptr));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(FileManagement::Copy(*reader, *copy, 65536).GetCode(), 0u);
    }
    EXPECT_EQ(Testing::RunShell("cmp /usr/bin/bash " + Testing::Quote(back)), 0);
    if (split == 300000) {
      EXPECT_EQ(Testing::RunShell("test $(ls " + Testing::Quote(m_tmp.Path()) + " | grep -c '^split') -gt 1"), 0);
    }
  }
}

TEST_F(UploadTest, FailuresAreThrownAndThePartStays) {
  TestPlace shortPlace(Common::Uri(W("/x")), "short");
  ShortWriter* writer = nullptr;
  shortPlace.writer = [&writer](const WString&) {
    auto file = std::make_unique<ShortWriter>(100);
    writer = file.get();
    return std::unique_ptr<o_file>(std::move(file));
  };
  EXPECT_EQ(CodeOf([&] { shortPlace.Upload(Memory(std::string(1000, 'q')), W("a")); }), File::kDiskFull);

  // A failing source throws its read error; what reached the target before
  // stays there (the split-archive writer itself discards an archive that
  // was never flushed, so the target here keeps what it got).
  TestPlace keeping(Common::Uri(W("/x")), "keeping");
  auto kept = std::make_shared<std::string>();
  keeping.writer = [kept](const WString&) {
    struct Keep : o_file {
      std::shared_ptr<std::string> out;
      explicit Keep(std::shared_ptr<std::string> o) : out(std::move(o)) {}
      void Write(const void* d, unsigned long s, unsigned long& done) override {
        out->append(static_cast<const char*>(d), s);
        done = s;
      }
    };
    return std::unique_ptr<o_file>(std::make_unique<Keep>(kept));
  };
  const unsigned long good = 3 * Places::Place::kUploadBufferSize + 5;
  EXPECT_EQ(CodeOf([&] { keeping.Upload(std::make_unique<FailingSource>(good), W("part.kst")); }), File::kReadError);
  EXPECT_EQ(kept->size(), good);

  // Into a real archive the read error comes out the same.
  std::unique_ptr<TestPlace> place = ArchivePlace();
  EXPECT_EQ(CodeOf([&] { place->Upload(std::make_unique<FailingSource>(good), W("part.kst")); }), File::kReadError);

  // OpenForWrite's own error passes through unchanged.
  TestPlace refusing(Common::Uri(W("/x")), "none");
  EXPECT_EQ(CodeOf([&] { refusing.Upload(Memory("x"), W("a")); }), File::kUnsupported);
}

TEST(PlaceDelegate, ForwardsToASharedPlaceAndKeepsItAlive) {
  auto shared = std::make_shared<TestPlace>(Common::Uri(W("smb://h/s")), "target");
  std::weak_ptr<TestPlace> watch = shared;
  std::string written;
  shared->writer = [&written](const WString&) {
    struct Keep : o_file {
      std::string* out;
      explicit Keep(std::string* o) : out(o) {}
      void Write(const void* d, unsigned long s, unsigned long& done) override {
        out->append(static_cast<const char*>(d), s);
        done = s;
      }
    };
    return std::unique_ptr<o_file>(std::make_unique<Keep>(&written));
  };
  std::unique_ptr<Places::Place> delegate = Places::ConvertShared2Exclusive(shared);
  shared.reset();
  ASSERT_FALSE(watch.expired());
  auto target = watch.lock();

  EXPECT_EQ(&delegate->Uri(), &target->Uri());
  Places::PlaceParameters parameters;
  parameters.SetBackupSet(9);
  delegate->SetPlaceParameters(parameters);
  EXPECT_EQ(target->GetPlaceParameters().GetBackupSet(), 9u);
  MultiFileArchiveParameters split;
  split.splitSize = 1234;
  delegate->SetParameters(split);
  EXPECT_EQ(target->GetParameters().splitSize, 1234);
  int alive = 0;
  delegate->SetWriteCallback(std::make_unique<CountingCallback>(&alive));
  EXPECT_EQ(delegate->GetWriteCallback(), target->GetWriteCallback());
  EXPECT_NE(target->GetWriteCallback(), nullptr);
  delegate->SetCreateBeforeOpen(true);
  EXPECT_TRUE(target->GetCreateBeforeOpen());

  // SetCredentials stays the delegate's; SetCredential reaches the target.
  delegate->SetCredentials({W("own"), W("x")});
  EXPECT_EQ(target->GetCredentials(), Common::Credentials{});
  EXPECT_EQ(delegate->GetCredentials(), Common::Credentials{});
  static_cast<Places::PlaceDelegate<std::shared_ptr<Places::Place>>&>(*delegate).SetCredential({W("u"), W("p")});
  EXPECT_EQ(target->GetCredentials(), (Common::Credentials{W("u"), W("p")}));

  delegate->Upload(Memory("payload"), W("a"));
  EXPECT_EQ(written, "payload");

  target.reset();
  EXPECT_FALSE(watch.expired());
  delegate.reset();
  EXPECT_TRUE(watch.expired());
}

TEST(ArchiveCallbackDelegate, CopiesTheRequestInAndTheAnswerOut) {
  int alive = 0;
  auto target = std::make_shared<CountingCallback>(&alive);
  target->volumeName = W("stale");
  std::unique_ptr<ArchiveCallback> delegate = Backup::Impl::MakeArchiveCallbackDelegate(target);
  EXPECT_EQ(delegate->kind, ArchiveCallback::kNothing);
  delegate->kind = ArchiveCallback::kVolumeNeeded;
  delegate->volumeNumber = 3;
  delegate->volumeName = W("vol3.kst");
  delegate->Process();
  EXPECT_EQ(target->processed, 1);
  EXPECT_EQ(target->volumeNumber, 3u);
  EXPECT_EQ(target->volumeName, W("vol3.kst"));
  EXPECT_EQ(delegate->answer, static_cast<unsigned int>(ArchiveCallback::kFormat));
  EXPECT_EQ(delegate->nextVolumeName, W("answered"));

  std::weak_ptr<CountingCallback> watch = target;
  target.reset();
  EXPECT_FALSE(watch.expired());
  delegate.reset();
  EXPECT_EQ(alive, 0);
}

TEST(ArchiveCallbackDelegate, WithoutATargetAnErrorIsCancelled) {
  std::unique_ptr<ArchiveCallback> delegate = Backup::Impl::MakeArchiveCallbackDelegate(nullptr);
  delegate->Process();
  EXPECT_EQ(delegate->answer, static_cast<unsigned int>(ArchiveCallback::kGoOn));
  delegate->error = Common::Error(COMMON_LOCATION, File::kNotFound);
  delegate->Process();
  EXPECT_EQ(delegate->answer, static_cast<unsigned int>(ArchiveCallback::kCancel));
}

}  // namespace
