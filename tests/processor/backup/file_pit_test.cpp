// Points in time of a real file archive of three points (made by the
// backup engine from a tree written with coreutils) as operation-level
// objects: what they answer, the interfaces they offer, equality, copies
// when a point is gone, and an object kept after the archive was closed.

#include "processor/backup/file_pit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "archive/facade.h"
#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "processor/refs.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace file_pit_test {

using DaProcessor::ArchivePit;
using DaProcessor::ArchivePitImpl;
using Processor::AutoRef;

constexpr CompressionLevel kLevel = static_cast<CompressionLevel>(4);

std::string Utf8(const Processor::String& text) {
  Processor::String copy(text);
  const unsigned short* p = copy.GetTerminatedBuffer();
  return p ? Common::WStringToUtf8(Common::WString(p)) : std::string();
}

// An archive whose points `hidden` are gone: it answers none for them.
class HidingEssence : public Archive::Essence {
 public:
  HidingEssence(std::unique_ptr<Archive::Essence> inner, std::vector<unsigned int> hidden)
      : m_inner(std::move(inner)), m_hidden(std::move(hidden)) {}
  bool IsEncrypted() const override { return m_inner->IsEncrypted(); }
  Common::Error GetKeyInformation(std::vector<unsigned char>& information) const override {
    return m_inner->GetKeyInformation(information);
  }
  Common::Error SetRecoveredKey(const std::vector<unsigned char>& key) override {
    return m_inner->SetRecoveredKey(key);
  }
  void SetFileRestoreDedupCallback(Deduplication::FileRestoreDedupCallback& c) override {
    m_inner->SetFileRestoreDedupCallback(c);
  }
  void SetDedupFactory(RaderidaVedavid::RemoteDedupFactory& f) override { m_inner->SetDedupFactory(f); }
  std::unique_ptr<Archive::Activity> Verify(Archive::Progress* p, Common::Error& e) override {
    return m_inner->Verify(p, e);
  }
  std::unique_ptr<Archive::Activity> VerifyPits(Archive::Progress* p, const std::vector<unsigned int>& pits,
                                                Common::Error& e) override {
    return m_inner->VerifyPits(p, pits, e);
  }
  std::unique_ptr<Archive::Activity> Clone(o_file* t, CompressionLevel l, const Crypto::EncryptionParameters& ep,
                                           const std::vector<unsigned int>& pits, Archive::BackupCallback* cb,
                                           Common::Error& e, Archive::ItemDedupReceiver* r, bool a, long long n,
                                           bool b, RaderidaVedavid::StorageWriter* s) override {
    return m_inner->Clone(t, l, ep, pits, cb, e, r, a, n, b, s);
  }
  std::unique_ptr<Archive::Activity> Restore(unsigned int pit, rio_dir* t, Common::Error& e, unsigned int o,
                                             i_dir* second, const Archive::FileFilterer* f,
                                             Archive::RestoreCallback* cb, const Archive::PathStrings* p) override {
    return m_inner->Restore(pit, t, e, o, second, f, cb, p);
  }
  Common::Error GetPitNumber(unsigned int* count) const override { return m_inner->GetPitNumber(count); }
  Common::Error GetPitInfo(unsigned int number, const Archive::PitInfo*& pit) const override {
    return m_inner->GetPitInfo(number, pit);
  }
  Common::Error GetPit(unsigned int number, const Archive::Pit*& pit) const override {
    pit = nullptr;
    if (std::find(m_hidden.begin(), m_hidden.end(), number) != m_hidden.end()) return Common::Error();
    return m_inner->GetPit(number, pit);
  }
  Archive::Applications GetApplications(unsigned int number) const override {
    return m_inner->GetApplications(number);
  }

 private:
  std::unique_ptr<Archive::Essence> m_inner;
  std::vector<unsigned int> m_hidden;
};

struct Built {
  Testing::TempDir temp;
  std::string data;
  bool ok = false;
  std::string why;
};

Common::Error BackUp(Testing::MemoryFile& file, const std::string& source, bool first, const char16_t* text) {
  Common::Error error;
  posix_dir dir(source);
  std::unique_ptr<Archive::Activity> activity;
  std::unique_ptr<Archive::Creator> creator;
  std::unique_ptr<Archive::Archiver> archiver;
  Common::WString description;
  for (const char16_t* p = text; *p; ++p) description.push_back(static_cast<unsigned short>(*p));
  if (first) {
    creator = Archive::Create(&file, kLevel, &error);
    if (!creator) return error;
    creator->SetDescription(description);
    creator->SetTime(1700000000123);
    activity = creator->Backup(&dir, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    archiver = Archive::Append(&file, kLevel, Archive::kIncremental, &error);
    if (!archiver) return error;
    archiver->SetDescription(description);
    activity = archiver->Backup(&dir, {}, error, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (!activity) return error;
  return activity->Execute();
}

// Kept to the program's end, when its folder goes.
const Built& TheArchive() {
  static const std::unique_ptr<Built> built = [] {
    auto b = std::make_unique<Built>();
    const std::string src = b->temp.Path() + "/src";
    if (Testing::RunShell("mkdir -p '" + src + "/d' && printf a > '" + src + "/d/a'") != 0) {
      b->why = "the tree could not be made";
      return b;
    }
    Testing::MemoryFile file;
    const char16_t* descriptions[] = {u"first", u"", u"third"};
    for (int point = 0; point < 3; ++point) {
      if (point > 0 && Testing::RunShell("printf " + std::to_string(point) + " > '" + src + "/d/p" +
                                         std::to_string(point) + "'") != 0) {
        b->why = "the tree could not be changed";
        return b;
      }
      const Common::Error error = BackUp(file, src, point == 0, descriptions[point]);
      if (error.Failed()) {
        b->why = "point " + std::to_string(point) + " failed";
        return b;
      }
    }
    b->data = file.Data();
    b->ok = true;
    return b;
  }();
  return *built;
}

struct Opened {
  std::unique_ptr<Testing::MemoryFile> file;
  std::shared_ptr<Archive::Essence> archive;
};

Opened Open(const std::string& data, std::vector<unsigned int> hidden = {}) {
  Opened o;
  o.file = std::make_unique<Testing::MemoryFile>(data);
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(o.file.get(), &error);
  EXPECT_TRUE(essence);
  if (!essence) return o;
  if (hidden.empty())
    o.archive = std::move(essence);
  else
    o.archive = std::make_shared<HidingEssence>(std::move(essence), std::move(hidden));
  return o;
}

AutoRef<ArchivePitImpl> Make(const std::shared_ptr<Archive::Essence>& archive, unsigned int index) {
  return Processor::MakeRef<ArchivePitImpl>(archive, index);
}

TEST(FilePit, APointAnswersItsNumberTypeTimeDescriptionAndId) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = Open(b.data);
  ASSERT_TRUE(o.archive);
  const struct {
    unsigned int index;
    unsigned int type;
    bool hasDescription;
    const char* description;
  } cases[] = {{0, 0, true, "first"}, {1, 1, false, ""}, {2, 1, true, "third"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    AutoRef<ArchivePitImpl> pit = Make(o.archive, c.index);
    const Archive::Pit* point = nullptr;
    ASSERT_TRUE(o.archive->GetPit(c.index, point).IsSuccess());
    ASSERT_TRUE(point);
    EXPECT_EQ(pit->GetId(), static_cast<int>(c.index + 1));
    EXPECT_EQ(pit->GetType(), c.type);
    EXPECT_EQ(pit->GetTime(), point->GetTime() / 1000);
    EXPECT_EQ(*pit->GetUID(), point->GetID());
    Processor::String description(u"kept");
    EXPECT_EQ(pit->GetDescription(description), c.hasDescription);
    EXPECT_EQ(Utf8(description), c.hasDescription ? c.description : "kept");
    Processor::String text;
    EXPECT_TRUE(pit->GetText(0, text, 0));
    EXPECT_FALSE(text.isEmpty());
  }
  AutoRef<ArchivePitImpl> first = Make(o.archive, 0);
  EXPECT_EQ(first->GetTime(), 1700000000);
  // No point of that number.
  AutoRef<ArchivePitImpl> none = Make(o.archive, 7);
  EXPECT_EQ(none->GetId(), 0);
  EXPECT_EQ(*none->GetUID(), Common::GuidTemplate<Common::LittleEndian>());
}

TEST(FilePit, ItOffersItsFiveInterfacesAndComparesByNumber) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = Open(b.data);
  ASSERT_TRUE(o.archive);
  AutoRef<ArchivePitImpl> pit = Make(o.archive, 1);
  EXPECT_EQ(pit->GetInterfaceClass(), Processor::InterfaceMetaClass<ArchivePit>::GetInstance());
  for (unsigned long id : {0xA365C864ul, 0xADA3DA10ul, 0x9E7B2E10ul, 0xA4F0DA10ul, 0xA4F68610ul}) {
    SCOPED_TRACE(id);
    const Processor::InterfaceResult view = pit->_QueryInterface(id);
    ASSERT_TRUE(view);
    EXPECT_EQ(view.GetMetaClass()->GetId(), id);
  }
  for (unsigned long id : {0x8301AC64ul, 0x8C780610ul, 0x12345678ul}) EXPECT_FALSE(pit->_QueryInterface(id)) << id;

  // Another object of the same number, even of another archive, is equal.
  Opened other = Open(b.data);
  AutoRef<ArchivePitImpl> same = Make(other.archive, 1);
  AutoRef<ArchivePitImpl> next = Make(o.archive, 2);
  EXPECT_TRUE(pit->Equal(same.get()));
  EXPECT_EQ(pit->Compare(same.get()), Processor::CompareTree::kEqual);
  EXPECT_FALSE(pit->Equal(next.get()));
  EXPECT_FALSE(pit->Equal(nullptr));
  AutoRef<Processor::BrowserItem> item = pit->Clone();
  ASSERT_TRUE(item);
  EXPECT_TRUE(item->Equal(pit.get()));
  AutoRef<ArchivePit> seen = item.QueryInterface<ArchivePit>();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->GetId(), 2);
  EXPECT_NE(seen.get(), static_cast<ArchivePit*>(pit.get()));
}

TEST(FilePit, ACopyNamesTheNextPointWhenItsOwnIsGoneAndNoneAfterTheLast) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened whole = Open(b.data);
  const Archive::Pit* third = nullptr;
  ASSERT_TRUE(whole.archive->GetPit(2, third).IsSuccess());
  ASSERT_TRUE(third);
  const struct {
    std::vector<unsigned int> hidden;
    unsigned int index;
    unsigned int copied;
    int id;
  } cases[] = {{{1}, 1, 2, 3}, {{1}, 0, 0, 1}, {{2}, 2, 3, 0}, {{1, 2}, 1, 3, 0}, {{}, 5, 5, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.hidden) + " index " + std::to_string(c.index));
    Opened o = Open(b.data, c.hidden);
    ASSERT_TRUE(o.archive);
    AutoRef<ArchivePitImpl> pit = Make(o.archive, c.index);
    AutoRef<Processor::BrowserItem> item = pit->Clone();
    ASSERT_TRUE(item);
    auto* copy = dynamic_cast<ArchivePitImpl*>(item.get());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->GetIndex(), c.copied);
    EXPECT_EQ(copy->GetId(), c.id);
    if (c.copied == 2) {
      EXPECT_EQ(*copy->GetUID(), third->GetID());
    } else if (c.id == 0) {
      EXPECT_EQ(*copy->GetUID(), Common::GuidTemplate<Common::LittleEndian>());
    }
  }
}

TEST(FilePit, AnObjectKeptPastTheArchivesCloseAnswersNone) {
  const Built& b = TheArchive();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = Open(b.data);
  ASSERT_TRUE(o.archive);
  AutoRef<ArchivePitImpl> pit = Make(o.archive, 0);
  ASSERT_EQ(pit->GetId(), 1);
  // Closed: the archive goes, then its file.
  o.archive.reset();
  o.file.reset();
  EXPECT_EQ(pit->GetId(), 0);
  EXPECT_EQ(pit->GetTime(), 0);
  Processor::String text;
  EXPECT_FALSE(pit->GetDescription(text));
  EXPECT_FALSE(pit->GetText(0, text, 0));
  std::shared_ptr<Archive::Essence> archive;
  EXPECT_EQ(pit->GetPit(archive), nullptr);
  AutoRef<Processor::BrowserItem> copy = pit->Clone();
  ASSERT_TRUE(copy);
  EXPECT_EQ(dynamic_cast<ArchivePitImpl*>(copy.get())->GetId(), 0);
}

}  // namespace file_pit_test
