// Header regions written by the header manager and read back through the
// depository; the builder's older archives (regions of one title, the
// archive header chunk, trees below 4.0) and crafted ones.

#include <gtest/gtest.h>

#include <algorithm>

#include "archive/depository.h"
#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/item_tree.h"
#include "archive/layout.h"
#include "archive/legacy_reader.h"
#include "archive/temp_file.h"
#include "archive/writer.h"
#include "common/text.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "pit_test_util.h"

namespace depository_test {

using Archive::Depository;
using Archive::PitImpl;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::Built;
using ArchiveTest::Fact;
using ArchiveTest::W;

bool HasCode(Common::Error error, unsigned int code) {
  for (; error.Failed(); error = error.GetSuberror())
    if (error.GetCode() == code) return true;
  return false;
}

std::vector<unsigned int> Numbers(const Depository& depository) {
  std::vector<unsigned int> out;
  for (const PitImpl* pit : depository.GetPits()) out.push_back(pit->GetNumber());
  return out;
}

std::unique_ptr<Title> NewTitle(unsigned int number, long long offset, Archive::IncrementType type) {
  auto title = std::make_unique<Title>(W(u"made"), 0, offset, number, type, 4, nullptr, Title::Information{});
  Title::Guid id;
  id.Bytes()[0] = static_cast<unsigned char>(0xA0 + number);
  title->SetID(id);
  return title;
}

// Three points in time written by the header manager into one file: data,
// header region, tail, each appended after the one before.
struct Written {
  std::string bytes;
  std::vector<long long> headers;
  std::vector<long long> offsets;
};

// `points` points (at most three), each tree with `extra` more files.
Written WriteThreePoints(const std::string& path, unsigned int points = 3, unsigned int extra = 0) {
  Written w;
  std::unique_ptr<rio_file> file;
  EXPECT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
  Archive::RawFileWriter raw(file.get());
  Archive::WriterImpl writer(&raw, 4);
  std::list<PitImpl*> earlier;
  std::vector<std::unique_ptr<PitImpl>> owned;
  const Archive::IncrementType types[] = {Archive::kFull, Archive::kIncremental, Archive::kDifferential};
  for (unsigned int n = 0; n < points; ++n) {
    const long long offset = raw.GetWriteCount();
    w.offsets.push_back(offset);
    Common::Error error;
    auto manager = std::make_unique<Manager>(NewTitle(n, offset, types[n]), error, &earlier);
    EXPECT_TRUE(error.IsSuccess());
    std::shared_ptr<Archive::Header::Item> root = manager->GetTree(error);
    auto item = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
    item->SetName(W(u"file"));
    item->SetSizeOnDisk(100 + n);
    item->SetStatus(Archive::Header::kStatusNew);
    item->SetVisited(true);
    EXPECT_TRUE(root->GetStore()->InsertItem(W(u"file"), item));
    for (unsigned int k = 0; k < extra; ++k) {
      const Common::WString name = Common::Utf8ToWString("f" + std::to_string(k * 2654435761ull % 4294967296ull));
      auto more = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
      more->SetName(name);
      more->SetSizeOnDisk(k);
      more->SetStatus(Archive::Header::kStatusNew);
      EXPECT_TRUE(root->GetStore()->InsertItem(name, more));
    }
    std::unique_ptr<Archive::FileWriter> data;
    EXPECT_TRUE(writer.CreateChunk(data, 4, Archive::OffsetSetter()).IsSuccess());
    EXPECT_TRUE(data->Close().IsSuccess());
    data.reset();
    long long header = -1;
    EXPECT_TRUE(manager->Save(&writer, 0, header, error, true)) << error.GetCode();
    Archive::WriteTail(writer.GetRawTarget(), static_cast<std::uint64_t>(header));
    w.headers.push_back(header);
    owned.push_back(std::make_unique<PitImpl>(std::move(manager), nullptr));
    earlier.push_back(owned.back().get());
  }
  EXPECT_TRUE(writer.Flush(true).IsSuccess());
  file.reset();
  w.bytes = ArchiveTest::Slurp(path);
  return w;
}

TEST(Depository, ThreeWrittenPointsAreListedFromOneHeaderRegion) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  Testing::TempDir temp;
  const std::string path = temp.Join("three");
  const Written w = WriteThreePoints(path);
  Testing::MemoryFile file(w.bytes);
  ArchiveTest::RecordingSource source(&file);
  Common::Error error;
  Depository depository(&source, error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  ASSERT_TRUE(depository.IsValid());
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{0, 1, 2}));
  EXPECT_EQ(depository.GetPitNumber(), 3u);
  // Nothing before the newest header region was read, apart from the
  // signature and the tail at the end.
  for (const auto& read : source.reads)
    EXPECT_TRUE(read.position >= w.headers[2] || read.position >= static_cast<long long>(w.bytes.size()) - 12)
        << read.position;
  const std::size_t reads = source.reads.size();
  PitImpl* one = depository.GetPit(1, error);
  ASSERT_TRUE(one);
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_EQ(one->GetHeader()->GetTitle()->GetOffset(), w.offsets[1]);
  EXPECT_EQ(one->GetHeader()->GetTitle()->GetHeaderOffset(), w.headers[1]);
  EXPECT_EQ(source.reads.size(), reads);
  EXPECT_EQ(depository.GetPit(7, error), nullptr);
  EXPECT_EQ(error.GetCode(), Archive::kPointInTimeNotFound);
  EXPECT_TRUE(depository.CheckPassword(Common::WString()));

  // Each point's tree loads on demand from its own region.
  for (unsigned int n = 0; n < 3; ++n) {
    PitImpl* pit = depository.GetPit(n, error);
    ASSERT_TRUE(pit);
    std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
    ASSERT_TRUE(error.IsSuccess()) << n << " " << error.GetCode();
    ASSERT_TRUE(root && root->GetStore());
    std::shared_ptr<Archive::Header::Item> file1 = root->GetStore()->Get(W(u"file"));
    ASSERT_TRUE(file1);
    EXPECT_EQ(file1->GetSizeOnDisk(), 100 + n);
    EXPECT_EQ(pit->GetHeader()->GetSizeOnDisk(), 100u + n);
  }
  // The parents by increment type: 1 is incremental (0), 2 differential (0).
  Title::Guid zero;
  EXPECT_EQ(depository.GetPit(0, error)->GetHeader()->GetParentPitID(), zero);
  EXPECT_EQ(Archive::GetParentPitID(2, Archive::kDifferential, &depository.GetPits()).Bytes()[0], 0xA0);
  EXPECT_EQ(Archive::GetParentPitID(1, Archive::kIncremental, &depository.GetPits()).Bytes()[0], 0xA0);
  EXPECT_EQ(Archive::GetParentPitID(2, Archive::kIncremental, &depository.GetPits()).Bytes()[0], 0xA1);
  EXPECT_EQ(Archive::GetParentPitID(2, Archive::kFull, &depository.GetPits()), zero);

  // The decoder finds the same regions: own title first, then newest first.
  const std::string regions = Testing::Capture(
      "python3 " + ArchiveTest::Quote(ArchiveTest::Decoder()) + " " + ArchiveTest::Quote(path) +
      " --pits | jq -r '.pits[] | \"\\(.number) \\(.offset) \\(.header_offset) \\(.region | join(\",\")) "
      "\\(.gapless)\"'");
  std::string expected;
  for (unsigned int n = 0; n < 3; ++n) {
    std::string region = "e" + std::to_string(n);
    for (int k = static_cast<int>(n) - 1; k >= 0; --k) region += ",e" + std::to_string(k);
    expected += std::to_string(n) + " " + std::to_string(w.offsets[n]) + " " + std::to_string(w.headers[n]) +
                " " + region + ",g,h true\n";
  }
  EXPECT_EQ(regions, expected);
}

// The titles end a region's reading where the first point's is followed
// by the item tree: an open inflates no tree, whatever its size, and the
// tree still loads whole when asked for.
TEST(Depository, AnOpenReadsTheTitlesAndNotTheNewestTree) {
  Testing::TempDir temp;
  for (unsigned int points : {1u, 2u}) {
    SCOPED_TRACE(points);
    const std::string path = temp.Join("many" + std::to_string(points));
    const Written w = WriteThreePoints(path, points, 30000);
    const long long region = static_cast<long long>(w.bytes.size()) - w.headers.back();
    ASSERT_GT(region, 1 << 18);
    Testing::MemoryFile file(w.bytes);
    ArchiveTest::RecordingSource source(&file);
    Common::Error error;
    Depository depository(&source, error, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    EXPECT_EQ(depository.GetPitNumber(), points);
    unsigned long long read = 0;
    for (const auto& each : source.reads) read += each.got;
    EXPECT_LT(read, static_cast<unsigned long long>(region) / 2) << read << " of " << region;
    PitImpl* newest = depository.GetPit(points - 1, error);
    ASSERT_TRUE(newest);
    std::shared_ptr<Archive::Header::Item> root = newest->GetHeader()->GetTree(error);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    EXPECT_EQ(root->GetStore()->Count(), 30001);
  }
}

TEST(Depository, RegionsOfOneTitleAreWalkedBackPointByPoint) {
  ASSERT_EQ(Testing::MissingPrograms({"python3"}), "");
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const std::string bytes = Built("walk-1.1");
  Testing::MemoryFile file(bytes);
  Common::Error error;
  Depository depository(&file, error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{2}));
  EXPECT_EQ(depository.GetPitNumber(), 3u);
  PitImpl* first = depository.GetPit(0, error);
  ASSERT_TRUE(first);
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{0, 1, 2}));
  const Fact walk = ArchiveTest::TheFact("walk", "walk-1.1");
  // The version holds no header offset: the position the title was read at.
  EXPECT_EQ(std::to_string(first->GetHeader()->GetTitle()->GetHeaderOffset()),
            walk.at("headers").substr(0, walk.at("headers").find(',')));
  // The older tree of each loads (empty) through its 'g' chunk.
  std::shared_ptr<Archive::Header::Item> root = first->GetHeader()->GetTree(error);
  EXPECT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_TRUE(root);
  std::vector<Archive::VolumeInformation> volumes;
  EXPECT_TRUE(depository.GetPitVolumeInfos(1, volumes).IsSuccess());
  bool exists = false;
  EXPECT_TRUE(depository.EnsurePitExists(1, exists).IsSuccess());
  EXPECT_TRUE(exists);
}

// Points in time of the older generation: one title per region (the walk
// goes back), trees of 3.5 records, and each item's data found through the
// legacy reader at its run and unpacked offset.
TEST(Depository, OlderGenerationPointsAreWalkedBackAndTheirItemsReadThroughTheirRuns) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const std::string bytes = Built("walk-3.5");
  Testing::MemoryFile file(bytes);
  Common::Error error;
  Depository depository(&file, error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{2}));
  EXPECT_EQ(depository.GetArchiveVersion(), Archive::kVersion35);
  ASSERT_TRUE(depository.GetPit(0, error));
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{0, 1, 2}));
  Testing::MemoryFile data(bytes);
  Archive::QM91CachedFile cache(&data, nullptr);
  for (unsigned int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    PitImpl* pit = depository.GetPit(n, error);
    ASSERT_TRUE(pit);
    std::shared_ptr<Archive::Header::Item> root = pit->GetHeader()->GetTree(error);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    const std::u16string name = u"file" + std::u16string(1, static_cast<char16_t>(u'0' + n));
    std::shared_ptr<Archive::Header::Item> item = root->GetStore()->Get(W(name.c_str()));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->GetOffset(), pit->GetHeader()->GetTitle()->GetOffset());
    std::unique_ptr<Archive::Reader> reader =
        cache.OpenStream(Archive::ComplexOffset(item->GetOffset(), item->GetUnpackedOffset()));
    char id = 0;
    std::unique_ptr<ri_file> chunk(reader->NextChunk(id));
    ASSERT_TRUE(chunk);
    EXPECT_EQ(id, 4);
    const std::string content = ArchiveTest::ReadRest(*chunk);
    EXPECT_EQ(content, "pit " + std::to_string(n) + " data");
    EXPECT_EQ(static_cast<long long>(content.size()), item->GetSize());
    EXPECT_FALSE(std::unique_ptr<ri_file>(reader->NextChunk(id)));
    EXPECT_EQ(id, 'i');
    cache.ReturnStream(std::move(reader));
  }
}

TEST(Depository, AnArchiveHeaderChunkGivesTitleAndTreeAtOnce) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "crc32", "iconv", "xxd"}), "");
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const Fact old = ArchiveTest::TheFact("old", "old-d");
  Testing::MemoryFile file(Built("old-d"));
  Common::Error error;
  Depository depository(&file, error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{0}));
  const Manager* header = depository.GetPits().front()->GetHeader();
  const Title* title = header->GetTitle();
  EXPECT_EQ(title->GetVersion(), Archive::kCurrentVersion);
  EXPECT_EQ(title->GetChunkId(), 'd');
  EXPECT_EQ(title->GetTime(), static_cast<long long>(old.number("time")));
  EXPECT_EQ(title->GetHeaderOffset(), static_cast<long long>(old.number("header")));
  EXPECT_EQ(title->GetCompressedDataSize(), old.number("header"));
  Testing::TempDir temp;
  const std::string password = temp.Join("password");
  ASSERT_EQ(Testing::RunShell("echo " + old.at("password") + " | xxd -r -p | iconv -f UTF-8 -t UTF-16LE > " +
                              ArchiveTest::Quote(password)),
            0);
  const std::string crc = Testing::Capture("crc32 " + ArchiveTest::Quote(password));
  EXPECT_EQ(title->GetPasswordCrc(), static_cast<unsigned int>(std::stoul(crc.substr(0, 8), nullptr, 16)));
  EXPECT_TRUE(depository.CheckPassword(W(u"Secret1")));
  EXPECT_FALSE(depository.CheckPassword(W(u"secret1")));
  // The tree is there before anyone asked for it.
  std::shared_ptr<Archive::Header::Item> root = header->GetTree(error);
  ASSERT_TRUE(error.IsSuccess());
  ASSERT_TRUE(root->GetStore());
  std::shared_ptr<Archive::Header::Item> dir = root->GetStore()->Get(W(u"dir"));
  std::shared_ptr<Archive::Header::Item> leaf = root->GetStore()->Get(W(u"dir/file.txt"));
  ASSERT_TRUE(dir && leaf);
  EXPECT_TRUE(dir->IsFolder());
  EXPECT_EQ(dir->GetDisplayName(), W(u"Dir"));
  EXPECT_EQ(leaf->GetSize(), 4);
  EXPECT_EQ(leaf->GetModificationCrc(), 0xABCDu);
  EXPECT_EQ(root->GetStore()->Count(), 2);
}

TEST(OlderTree, RecordsOfEveryVersionBelow4ReachTheStore) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const std::vector<Fact> items = ArchiveTest::Facts("item");
  ASSERT_EQ(items.size(), 18u);
  for (const std::string name : {"tree-1.2", "tree-1.3", "tree-1.4", "tree-3.0", "tree-3.1", "tree-3.5"}) {
    SCOPED_TRACE(name);
    const std::string bytes = Built(name);
    Common::Error error;
    Manager manager(NewTitle(0, 0, Archive::kFull), error, nullptr);
    std::shared_ptr<Archive::Header::Item> root = manager.GetTree(error);
    buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
    unsigned long long version = 0;
    for (const Fact& f : items)
      if (f.name == name) version = f.number("version");
    root->ReadRootItem(&in, version, error);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    EXPECT_EQ(root->GetStore()->Count(), 3);
    for (const Fact& f : items) {
      if (f.name != name) continue;
      std::string path8;
      for (std::size_t i = 0; i + 1 < f.at("path").size(); i += 2)
        path8.push_back(static_cast<char>(std::stoi(f.at("path").substr(i, 2), nullptr, 16)));
      SCOPED_TRACE(path8);
      const Common::WString path(path8.begin(), path8.end());
      std::shared_ptr<Archive::Header::Item> item = root->GetStore()->Get(path);
      ASSERT_TRUE(item);
      EXPECT_EQ(ArchiveTest::Hex(item->GetDisplayName()), f.at("display"));
      EXPECT_EQ(item->GetModificationTime(), static_cast<long long>(f.number("mtime")));
      EXPECT_EQ(item->GetModificationCrc(), f.number("crc"));
      EXPECT_EQ(item->GetOffset(), static_cast<long long>(f.number("offset")));
      EXPECT_EQ(item->GetUnpackedOffset(), static_cast<long long>(f.number("unpacked")));
      EXPECT_EQ(item->GetSize(), static_cast<long long>(f.number("size")));
      EXPECT_EQ(item->GetSizeOnDisk(), static_cast<long long>(f.number("size")));
      EXPECT_EQ(static_cast<unsigned int>(item->GetFileType()), f.number("type"));
      EXPECT_EQ(item->GetStatus(), f.number("status"));
      EXPECT_EQ(item->GetInodeId(), f.number("inode"));
      EXPECT_EQ(ArchiveTest::Hex(item->GetArchiverId().data(), item->GetArchiverId().size()), f.at("archiver"));
      EXPECT_EQ(item->IsDeduplicated(), f.number("dedup") != 0);
    }
  }
}

TEST(OlderTree, ACutTreePutsNothingIntoTheStore) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  const std::string bytes = Built("tree-1.4");
  for (std::size_t cut : {std::size_t{2}, std::size_t{20}, bytes.size() - 1}) {
    SCOPED_TRACE(cut);
    Common::Error error;
    Manager manager(NewTitle(0, 0, Archive::kFull), error, nullptr);
    std::shared_ptr<Archive::Header::Item> root = manager.GetTree(error);
    buf_ifile<char> in(bytes.data(), static_cast<long long>(cut));
    root->ReadRootItem(&in, Archive::MakeVersion(1, 4), error);
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kEof);
    EXPECT_EQ(root->GetStore()->Count(), 0);
  }
}

// Hostile trees fail at once, with no allocation sized by what they claim
// (run with a low allocation limit by the archive's CMakeLists).
TEST(OlderTree, CraftedTreesAreDamageWithoutDeepStacksOrLargeAllocations) {
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep.append("\x01\0\0\0", 4);
  std::string wide("\xFF\xFF\xFF\xFF", 4);
  for (const std::string* bytes : {&deep, &wide}) {
    Common::Error error;
    Manager manager(NewTitle(0, 0, Archive::kFull), error, nullptr);
    std::shared_ptr<Archive::Header::Item> root = manager.GetTree(error);
    buf_ifile<char> in(bytes->data(), static_cast<long long>(bytes->size()));
    root->ReadRootItem(&in, Archive::MakeVersion(1, 4), error);
    EXPECT_EQ(error.GetCode(), File::kReadError);
    EXPECT_EQ(error.GetSuberror().GetCode(), File::kCorrupted);
    EXPECT_EQ(root->GetStore()->Count(), 0);
  }
  // Built into archives: the depository refuses them at once.
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  for (const char* name : {"crafted-deep", "crafted-wide"}) {
    SCOPED_TRACE(name);
    Testing::MemoryFile file(Built(name));
    Common::Error error;
    Depository depository(&file, error, nullptr);
    EXPECT_FALSE(depository.IsValid());
    EXPECT_TRUE(HasCode(error, File::kCorrupted)) << error.GetCode();
  }
}

TEST(Depository, CraftedArchivesAreErrorsAtOnce) {
  ASSERT_FALSE(ArchiveTest::BuiltArchives().empty());
  struct Case {
    const char* name;
    bool walkBack;  // the damage lies behind the newest region
  };
  for (const Case& c : {Case{"crafted-past-end", false}, Case{"crafted-at-data", false},
                        Case{"crafted-inside", false}, Case{"crafted-order", false},
                        Case{"crafted-big-title", false}, Case{"crafted-no-decrease", true},
                        Case{"crafted-offset-not-smaller", true}, Case{"crafted-bad-signature", true}}) {
    SCOPED_TRACE(c.name);
    const std::string bytes =
        std::string(c.name) == "crafted-big-title" ? ArchiveTest::BigTitleArchive() : Built(c.name);
    ASSERT_FALSE(bytes.empty());
    Testing::MemoryFile file(bytes);
    Common::Error error;
    Depository depository(&file, error, nullptr);
    if (!c.walkBack) {
      EXPECT_FALSE(depository.IsValid());
      EXPECT_TRUE(HasCode(error, File::kCorrupted)) << error.GetCode();
      continue;
    }
    ASSERT_TRUE(depository.IsValid()) << error.GetCode();
    EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{2}));
    EXPECT_EQ(depository.GetPit(0, error), nullptr);
    EXPECT_EQ(error.GetCode(), Archive::kPointInTimeNotFound);
    EXPECT_TRUE(HasCode(error, File::kCorrupted));
    EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{2}));
  }
  // The builder's undamaged twin of the crafted ones reads whole.
  Testing::MemoryFile good(Built("full-5.2"));
  Common::Error error;
  Depository depository(&good, error, nullptr);
  EXPECT_EQ(Numbers(depository), (std::vector<unsigned int>{0, 1, 2}));
}

TEST(Depository, FilesThatAreNoArchivesAndEmptyDepositories) {
  Testing::MemoryFile tiny(std::string("\x2C\x8A", 2));
  Common::Error error;
  Depository small(&tiny, error, nullptr);
  EXPECT_FALSE(small.IsValid());
  EXPECT_EQ(error.GetCode(), File::kEof);
  Testing::MemoryFile other(std::string(64, 'x'));
  Depository none(&other, error, nullptr);
  EXPECT_FALSE(none.IsValid());
  EXPECT_TRUE(error.IsSuccess());
  EXPECT_TRUE(none.CheckPassword(W(u"anything")));
  EXPECT_EQ(none.GetPit(0, error), nullptr);
  EXPECT_EQ(error.GetCode(), Archive::kNoPointInTime);
  EXPECT_EQ(none.GetPitNumber(), 0u);
  EXPECT_EQ(none.GetFileReader(nullptr, error), nullptr);
  EXPECT_EQ(error.GetCode(), Archive::kItemDataUnavailable);
}

}  // namespace
