// The bsp location over a place registered for the test under the "bsp"
// scheme: the place serves one slice of an archive by the "slice_index"
// its parameters hold and answers any other index with an error whose
// cause is the end of file.

#include "enterprise/backup/impl/bsp_location.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "enterprise/backup/impl/archive_data_impl.h"
#include "enterprise/backup/impl/location_factory_impl.h"
#include "enterprise/backup/places2/place_factory.h"
#include "file/file_error.h"
#include "file/memory_file.h"
#include "processor/error.h"

namespace bsp_location_test {

using Backup::Impl::ArchiveData;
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

struct Seen {
  std::vector<std::uint32_t> indexes;  // "slice_index" at each open
  std::vector<std::string> names;
  bool failHard = false;  // fail without the end of file in the chain
};

class SlicePlace : public Places::Place {
 public:
  SlicePlace(const Common::Uri& uri, Seen* seen) : Place(uri), m_seen(seen) {}
  std::unique_ptr<ri_file> OpenForRead(const WString& name) override {
    const std::uint32_t index = GetPlaceParameters().slice_index;
    m_seen->indexes.push_back(index);
    m_seen->names.push_back(N(name));
    if (index == 0 && !m_seen->failHard) {
      std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
      unsigned long done = 0;
      file->Write("slice0", 6, done);
      file->Seek(0);
      return std::unique_ptr<ri_file>(file.release());
    }
    Common::Error error(COMMON_LOCATION, 0x10AA05, "no such slice");
    if (!m_seen->failHard) error.AddSuberror(Common::Error(COMMON_LOCATION, File::kEof, "end of file"));
    throw error;
  }
  std::unique_ptr<o_file> OpenForWrite(const WString&) override { return nullptr; }
  std::unique_ptr<rio_file> OpenForReadWrite(const WString&) override { return nullptr; }
  std::unique_ptr<i_dir> AsDir() override { return nullptr; }

 private:
  Seen* m_seen;
};

class SliceAccessor : public Places::PlaceAccessor {
 public:
  explicit SliceAccessor(Seen* seen) : m_seen(seen) {}
  std::unique_ptr<Places::Place> OpenPlace(const Common::Uri& uri) override {
    return std::make_unique<SlicePlace>(uri, m_seen);
  }

 private:
  Seen* m_seen;
};

class BspLocationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_before = Places::AccessorsRegistry::SetAccessor(W("bsp"), std::make_unique<SliceAccessor>(&m_seen));
  }
  void TearDown() override { Places::AccessorsRegistry::SetAccessor(W("bsp"), std::move(m_before)); }

  Seen m_seen;
  std::unique_ptr<Places::PlaceAccessor> m_before;
};

TEST_F(BspLocationTest, SlicesAreOpenedOneByOneThroughThePlaceAndTheSliceChoiceIsPutBack) {
  Processor::ResultRef<Backup::Location> location = Backup::Location::Open(W("bsp://vault/store"), false);
  ASSERT_TRUE(location);
  auto* bsp = dynamic_cast<Backup::Impl::BspLocation*>(location.get());
  ASSERT_NE(bsp, nullptr);
  EXPECT_NO_THROW(location->CheckForAvailability());
  EXPECT_EQ(N(bsp->GenerateArchiveName(Backup::Impl::kImageArchive, W("daily"), true)), "daily");
  EXPECT_EQ(N(location->GetArchivePath(W("daily"))), "");
  EXPECT_EQ(bsp->EnumArchiveData(), nullptr);
  const std::uint32_t initial = bsp->GetPlace()->GetPlaceParameters().slice_index;

  std::unique_ptr<ArchiveData> data = bsp->OpenArchiveData(W("daily"));
  EXPECT_EQ(N(data->Name()), "daily");
  EXPECT_EQ(N(data->Uri()), "daily");
  EXPECT_EQ(data->Size(), 0u);
  EXPECT_EQ(data->ArchiveID(), 0u);
  EXPECT_TRUE(data->ValidateVolumes({0, 7, 9}).IsSuccess());

  std::unique_ptr<Backup::Impl::StreamEnumerator> slices = data->GetStreamsBySlices();
  auto& streams = dynamic_cast<Backup::Impl::StreamEnumeratorImpl&>(*slices);
  std::unique_ptr<ri_file> first = streams.GetStream(0);
  ASSERT_NE(first, nullptr);
  char text[7] = {};
  unsigned long done = 0;
  first->Read(text, 6, done);
  EXPECT_EQ(std::string(text, done), "slice0");
  EXPECT_EQ(streams.GetStream(1), nullptr);  // the end of file inside a cause
  int count = 0;
  for (slices->Reset(); slices->IsValid(); slices->Next()) ++count;
  EXPECT_EQ(count, 1);
  EXPECT_EQ(m_seen.indexes.front(), 0u);
  EXPECT_EQ(m_seen.indexes[1], 1u);
  EXPECT_EQ(m_seen.names.front(), "daily");
  EXPECT_EQ(bsp->GetPlace()->GetPlaceParameters().slice_index, initial);

  // Another failure of the place is the caller's, and the choice is still
  // put back.
  m_seen.failHard = true;
  EXPECT_EQ(Thrown([&] { (void)streams.GetStream(0); }).GetCode(), 0x10AA05u);
  EXPECT_EQ(bsp->GetPlace()->GetPlaceParameters().slice_index, initial);

  // The place alone knows the archive's files.
  EXPECT_EQ(Thrown([&] { (void)data->Delete(nullptr); }).GetCode(), File::kUnsupported);
  EXPECT_EQ(Thrown([&] { (void)data->DeleteVolumes({1}, nullptr); }).GetCode(), File::kUnsupported);
  EXPECT_EQ(Thrown([&] { data->Rename(W("weekly")); }).GetCode(), File::kUnsupported);

  // Without its location the archive data reaches no place.
  location = nullptr;
  bsp = nullptr;
  EXPECT_FALSE(data->GetLocation());
  EXPECT_EQ(Thrown([&] { (void)data->GetPlace(); }).GetCode(), Processor::kNullReferenceCode);
  EXPECT_EQ(Thrown([&] { (void)streams.GetStream(0); }).GetCode(), Processor::kNullReferenceCode);
}

}  // namespace bsp_location_test
