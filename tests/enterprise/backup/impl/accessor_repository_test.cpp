// The archive creator's cancellation relay, and the accessor registries
// with fake accessors registered for the test (and removed again): the
// order accessors are tried in, their ids, the chaining of their errors,
// and an accessor removed while a search runs, which must stay usable
// (the address sanitizer sees a freed one).

#include "enterprise/backup/impl/accessor_repository.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/text.h"
#include "enterprise/backup/impl/archive_creator.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "file/file_error.h"
#include "processor/error.h"
#include "testing/temp_dir.h"

namespace accessor_repository_test {

using namespace Backup::Impl;  // NOLINT: the test's subject
using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

Common::Error Thrown(const std::function<void()>& run) {
  try {
    run();
  } catch (const Common::Error& error) {
    return error;
  }
  return Common::Error();
}

std::vector<unsigned int> Chain(const Common::Error& error) {
  std::vector<unsigned int> codes;
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) codes.push_back(e.GetCode());
  return codes;
}

class CountingOperation : public Processor::InterfaceImpl<CountingOperation, Cancelable> {
 public:
  void Cancel() override { ++cancels; }
  std::atomic<int> cancels{0};
};

class FakeArchive : public Processor::InterfaceImpl<FakeArchive, Backup::Archive> {
 public:
  explicit FakeArchive(WString path) : m_path(std::move(path)) {}
  WString GetPath() const override { return m_path; }

 private:
  WString m_path;
};

class FakeSlices : public Processor::InterfaceImpl<FakeSlices, Processor::Interface> {
 public:
  explicit FakeSlices(std::string named) : name(std::move(named)) {}
  std::string name;
};

// Writes its name into `calls` when tried; answers an archive, nothing, or
// throws `code`.
class FakeAccessor : public ArchiveAccessor {
 public:
  FakeAccessor(std::string name, std::vector<std::string>* calls, bool opens, unsigned int code = 0)
      : m_name(std::move(name)), m_calls(calls), m_opens(opens), m_code(code) {}
  Processor::ResultRef<Backup::Archive> OpenFromData(std::unique_ptr<ArchiveData>& data, const WString&) override {
    m_calls->push_back(m_name);
    if (onOpen) onOpen();
    if (m_code) throw Common::Error(COMMON_LOCATION, m_code, "fake accessor failed");
    if (!m_opens) return nullptr;
    return Processor::MakeRef<FakeArchive>(data->Uri());
  }
  bool SupportsStorage(const WString&) override { return true; }
  std::function<void()> onOpen;

 private:
  std::string m_name;
  std::vector<std::string>* m_calls;
  bool m_opens;
  unsigned int m_code;
};

class FakeSliceAccessor : public SliceCreatorAccessor {
 public:
  FakeSliceAccessor(std::string name, ArchiveType type, unsigned int code = 0)
      : m_name(std::move(name)), m_type(type), m_code(code) {}
  bool SupportsLocation(const WString& uri) override {
    seenUri = N(uri);
    return true;
  }
  ArchiveType SupportedArchiveType() override { return m_type; }
  Processor::ResultRef<SliceCreator> CreateForNewArchive(std::unique_ptr<ArchiveData>& data, const WString& password,
                                                         Crypto::Algorithm) override {
    if (m_code) throw Common::Error(COMMON_LOCATION, m_code, "fake slice accessor failed");
    seenName = N(data->Name());
    seenPassword = N(password);
    return Processor::MakeRef<FakeSlices>(m_name);
  }
  Processor::ResultRef<SliceCreator> CreateForAppending(std::unique_ptr<ArchiveData>&, const WString&) override {
    return Processor::MakeRef<FakeSlices>(m_name + "+");
  }
  std::string seenUri, seenName, seenPassword;

 private:
  std::string m_name;
  ArchiveType m_type;
  unsigned int m_code;
};

class AccessorsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (unsigned long long identity : m_archiveAccessors) ArchiveAccessorsRepository::GetInstance().RemoveAccessor(identity);
    for (unsigned long long id : m_sliceAccessors) SliceCreatorAccessorsRepository::GetInstance().RemoveAccessor(id);
  }
  unsigned long long Add(std::shared_ptr<ArchiveAccessor> accessor, bool isDefault) {
    const unsigned long long identity = ArchiveAccessorsRepository::GetInstance().AddAccessor(std::move(accessor), isDefault);
    m_archiveAccessors.push_back(identity);
    return identity;
  }
  unsigned long long Add(std::shared_ptr<SliceCreatorAccessor> accessor) {
    const unsigned long long id = SliceCreatorAccessorsRepository::GetInstance().AddAccessor(std::move(accessor));
    m_sliceAccessors.push_back(id);
    return id;
  }
  Processor::ResultRef<Backup::Impl::Location> Folder() {
    return Backup::Location::Open(W("file://" + m_tmp.Path()), false).QueryInterface<Backup::Impl::Location>();
  }

  Testing::TempDir m_tmp;
  std::vector<unsigned long long> m_archiveAccessors;
  std::vector<unsigned long long> m_sliceAccessors;
};

TEST_F(AccessorsTest, TheCreatorRelaysOneCancelToItsOperationWhicheverComesFirst) {
  Processor::ResultRef<Backup::Impl::Location> location = Folder();
  auto op = Processor::MakeRef<CountingOperation>();
  // Registered first, then cancelled twice: cancelled once.
  Processor::ResultRef<ArchiveCreator> first =
      Backup::CreateSimpleArchiveCreator(location, kImageArchive, W("a.kaf"), W(""), Crypto::kAlgorithmNone);
  first->SetCancelableOperation(op.get());
  EXPECT_EQ(op->cancels.load(), 0);
  first->Cancel();
  first->Cancel();
  EXPECT_EQ(op->cancels.load(), 1);
  // Null after the cancel calls nothing; a later operation is cancelled on
  // registration.
  first->SetCancelableOperation(nullptr);
  auto later = Processor::MakeRef<CountingOperation>();
  first->SetCancelableOperation(later.get());
  EXPECT_EQ(later->cancels.load(), 1);
  EXPECT_EQ(op->cancels.load(), 1);

  // Cancelled before anything is registered.
  Processor::ResultRef<ArchiveCreator> second =
      Backup::CreateSimpleArchiveCreator(location, kImageArchive, W("b.kaf"), W(""), Crypto::kAlgorithmNone);
  second->Cancel();
  auto third = Processor::MakeRef<CountingOperation>();
  second->SetCancelableOperation(third.get());
  EXPECT_EQ(third->cancels.load(), 1);
  // The creator answers the interfaces it relays through.
  EXPECT_TRUE(second.QueryInterface<CancelableSetter>());
  EXPECT_TRUE(second.QueryInterface<Cancelable>());
}

TEST_F(AccessorsTest, WithEmptyRegistriesEverySearchSaysNoArchiverServesTheLocation) {
  Processor::ResultRef<Backup::Impl::Location> location = Folder();
  Processor::ResultRef<ArchiveCreator> creator =
      location->BeginArchiveCreation(kImageArchive, W("a.kaf"), W(""), Crypto::kAlgorithmNone);
  ASSERT_TRUE(creator);
  const Common::Error none = Thrown([&] { (void)creator->BeginSliceCreation(); });
  EXPECT_EQ(none.GetCode(), File::kUnsupported);
  EXPECT_FALSE(N(none.GetText()).empty());
  std::shared_ptr<ArchiveDataCreator> data = CreateArchiveDataOpener(*location, W("a.kaf"));
  EXPECT_EQ(Thrown([&] { (void)OpenArchive(*data, W("")); }).GetCode(), File::kUnsupported);
  EXPECT_FALSE(TryOpenArchive(*data, W("")));
  EXPECT_EQ(Thrown([&] { (void)CreateAppendingSliceCreator(*data, kImageArchive, W("")); }).GetCode(),
            File::kUnsupported);
  // Opening by id says which archive, with the reason as its cause.
  EXPECT_EQ(Chain(Thrown([&] { (void)location->OpenArchiveById(W("a.kaf"), W("")); })),
            (std::vector<unsigned int>{kCannotOpenArchiveByIdCode, File::kUnsupported}));
  // Without its location the creator has nothing to create in.
  location = nullptr;
  EXPECT_EQ(Thrown([&] { (void)creator->BeginSliceCreation(); }).GetCode(), Processor::kNullReferenceCode);
}

TEST_F(AccessorsTest, ArchiveAccessorsAreTriedInOrderWithTheDefaultLastAndTheirErrorsChained) {
  Processor::ResultRef<Backup::Impl::Location> location = Folder();
  std::shared_ptr<ArchiveDataCreator> data = CreateArchiveDataOpener(*location, W("a.kaf"));
  std::vector<std::string> calls;
  std::weak_ptr<ArchiveAccessor> firstDefault;
  {
    auto d1 = std::make_shared<FakeAccessor>("d1", &calls, true);
    firstDefault = d1;
    Add(d1, true);
  }
  Add(std::make_shared<FakeAccessor>("d2", &calls, true), true);
  EXPECT_TRUE(firstDefault.expired());  // the second default took its place
  Add(std::make_shared<FakeAccessor>("f1", &calls, false, 0x10AA01), false);
  Add(std::make_shared<FakeAccessor>("f2", &calls, false, 0x10AA02), false);
  Add(std::make_shared<FakeAccessor>("empty", &calls, false), false);
  Processor::ResultRef<Backup::Archive> archive = OpenArchive(*data, W(""));
  ASSERT_TRUE(archive);
  EXPECT_EQ(N(archive->GetPath()), "file://" + m_tmp.Path() + "/a.kaf");
  EXPECT_EQ(calls, (std::vector<std::string>{"f1", "f2", "empty", "d2"}));

  // Without the default, the second failure is thrown with the first as
  // its cause.
  ArchiveAccessorsRepository::GetInstance().RemoveAccessor(m_archiveAccessors[1]);
  EXPECT_EQ(Chain(Thrown([&] { (void)OpenArchive(*data, W("")); })), (std::vector<unsigned int>{0x10AA02, 0x10AA01}));
  EXPECT_FALSE(TryOpenArchive(*data, W("")));
}

TEST_F(AccessorsTest, AnAccessorRemovedWhileASearchRunsStaysUsable) {
  Processor::ResultRef<Backup::Impl::Location> location = Folder();
  std::shared_ptr<ArchiveDataCreator> data = CreateArchiveDataOpener(*location, W("a.kaf"));
  std::vector<std::string> calls;
  auto remover = std::make_shared<FakeAccessor>("remover", &calls, false);
  std::weak_ptr<ArchiveAccessor> removed;
  unsigned long long removedId = 0;
  {
    auto victim = std::make_shared<FakeAccessor>("victim", &calls, true);
    removed = victim;
    Add(remover, false);
    removedId = Add(victim, false);
  }
  remover->onOpen = [&] { ArchiveAccessorsRepository::GetInstance().RemoveAccessor(removedId); };
  Processor::ResultRef<Backup::Archive> archive = OpenArchive(*data, W(""));
  EXPECT_TRUE(archive);
  EXPECT_EQ(calls, (std::vector<std::string>{"remover", "victim"}));
  EXPECT_TRUE(removed.expired());  // released once the search let go
  // A search that starts now does not see it.
  calls.clear();
  EXPECT_FALSE(TryOpenArchive(*data, W("")));
  EXPECT_EQ(calls, std::vector<std::string>{"remover"});
}

TEST_F(AccessorsTest, SliceCreatorAccessorsHaveIdsNeverReusedAndServeTheirArchiveType) {
  SliceCreatorAccessorsRepository own;
  EXPECT_EQ(own.AddAccessor(std::make_shared<FakeSliceAccessor>("a", kImageArchive)), 1u);
  EXPECT_EQ(own.AddAccessor(std::make_shared<FakeSliceAccessor>("b", kFileArchive)), 2u);
  EXPECT_EQ(own.AddAccessor(std::make_shared<FakeSliceAccessor>("c", kImageArchive)), 3u);
  own.RemoveAccessor(2);
  own.RemoveAccessor(42);
  EXPECT_EQ(own.AddAccessor(std::make_shared<FakeSliceAccessor>("d", kFileArchive)), 4u);
  std::vector<std::string> images;
  for (auto e = own.EnumAccessors(kImageArchive); e->IsValid(); e->Next())
    images.push_back(static_cast<FakeSliceAccessor&>(*e->Value()).SupportedArchiveType() == kImageArchive ? "i" : "?");
  EXPECT_EQ(images.size(), 2u);

  // Through the creator: the failing one first, then the one that makes
  // the new archive's slice creator with the creator's name and password.
  Processor::ResultRef<Backup::Impl::Location> location = Folder();
  auto failing = std::make_shared<FakeSliceAccessor>("failing", kImageArchive, 0x10AA03);
  auto making = std::make_shared<FakeSliceAccessor>("making", kImageArchive);
  Add(std::make_shared<FakeSliceAccessor>("files", kFileArchive));
  Add(failing);
  Add(making);
  Processor::ResultRef<ArchiveCreator> creator =
      location->BeginArchiveCreation(kImageArchive, W("new.kaf"), W("pw"), Crypto::kAlgorithmNone);
  Processor::ResultRef<SliceCreator> slices = creator->BeginSliceCreation();
  ASSERT_TRUE(slices);
  EXPECT_EQ(dynamic_cast<FakeSlices&>(*slices).name, "making");
  EXPECT_EQ(making->seenUri, "file://" + m_tmp.Path());
  EXPECT_EQ(making->seenName, "new.kaf");
  EXPECT_EQ(making->seenPassword, "pw");
  std::shared_ptr<ArchiveDataCreator> data = CreateArchiveDataOpener(*location, W("new.kaf"));
  EXPECT_EQ(dynamic_cast<FakeSlices&>(*CreateAppendingSliceCreator(*data, kImageArchive, W(""))).name, "failing+");
}

// A place that is never reached: the searches only need archive data.
class QuietPlace : public Places::Place {
 public:
  QuietPlace() : Place(Common::Uri(W("bsp://quiet/store"))) {}
  std::unique_ptr<ri_file> OpenForRead(const WString&) override { return nullptr; }
  std::unique_ptr<o_file> OpenForWrite(const WString&) override { return nullptr; }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override { return nullptr; }
};

class CountingAccessor : public ArchiveAccessor {
 public:
  explicit CountingAccessor(std::atomic<int>* alive) : m_alive(alive) { ++*m_alive; }
  ~CountingAccessor() override { --*m_alive; }
  Processor::ResultRef<Backup::Archive> OpenFromData(std::unique_ptr<ArchiveData>& data, const WString&) override {
    m_calls.fetch_add(1);
    std::this_thread::yield();
    return Processor::MakeRef<FakeArchive>(data->Name());
  }
  bool SupportsStorage(const WString&) override { return true; }

 private:
  std::atomic<int>* m_alive;
  std::atomic<int> m_calls{0};
};

// Searches on two threads while a third adds and removes accessors: every
// search uses what its snapshot holds, nothing is used after it is freed,
// and every accessor is released in the end.
TEST(AccessorRegistryThreads, AccessorsComeAndGoWhileSearchesRun) {
  Processor::ResultRef<Backup::Location> location = Backup::Location::Open(std::make_shared<QuietPlace>());
  auto* own = dynamic_cast<Backup::Impl::Location*>(location.get());
  ASSERT_NE(own, nullptr);
  std::shared_ptr<ArchiveDataCreator> data = CreateArchiveDataOpener(*own, W("a.kaf"));
  std::atomic<int> alive{0};
  std::atomic<bool> stop{false};
  std::atomic<int> found{0};
  auto search = [&] {
    while (!stop.load()) {
      if (TryOpenArchive(*data, W(""))) found.fetch_add(1);
    }
  };
  std::thread first(search), second(search);
  ArchiveAccessorsRepository& registry = ArchiveAccessorsRepository::GetInstance();
  // Enough rounds that searches met accessors while they changed.
  for (int i = 0; i < 300 || (found.load() < 50 && i < 100000); ++i) {
    const unsigned long long a = registry.AddAccessor(std::make_shared<CountingAccessor>(&alive), false);
    const unsigned long long b = registry.AddAccessor(std::make_shared<CountingAccessor>(&alive), i % 2 == 0);
    std::this_thread::yield();
    registry.RemoveAccessor(a);
    registry.RemoveAccessor(b);
  }
  stop.store(true);
  first.join();
  second.join();
  EXPECT_EQ(alive.load(), 0);
  EXPECT_FALSE(TryOpenArchive(*data, W("")));
}

}  // namespace accessor_repository_test
