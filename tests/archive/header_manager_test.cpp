// The header manager's region: what Save writes (checked by the decoder),
// the tree left out and written later, and what reading a region skips,
// stops at and refuses.

#include <gtest/gtest.h>

#include <cerrno>

#include "archive/errors.h"
#include "archive/header_item.h"
#include "archive/header_manager.h"
#include "archive/item_store.h"
#include "archive/layout.h"
#include "archive/pit.h"
#include "archive/temp_file.h"
#include "archive/depository.h"
#include "archive/writer.h"
#include "backup/crypt/crypt_ioctl.h"
#include "backup/crypt/file_crypt.h"
#include "backup/volume_ioctl.h"
#include "file/file_error.h"
#include "pit_test_util.h"

namespace header_manager_test {

using Archive::PitImpl;
using Archive::Header::Manager;
using Archive::Header::Title;
using ArchiveTest::W;

std::unique_ptr<Title> NewTitle(unsigned int number) {
  return std::make_unique<Title>(W(u"t"), 0, 0, number, Archive::kFull, 4, nullptr, Title::Information{});
}

// Chunks written through a writer into a file, and the decoder's ids.
struct Region {
  Testing::TempDir temp;
  std::string path = temp.Join("region");
  std::unique_ptr<rio_file> file;
  std::unique_ptr<Archive::RawFileWriter> raw;
  std::unique_ptr<Archive::WriterImpl> writer;
  Region() {
    EXPECT_TRUE(Archive::Utility::CreateExclusiveFile(path, file).IsSuccess());
    raw = std::make_unique<Archive::RawFileWriter>(file.get());
    writer = std::make_unique<Archive::WriterImpl>(raw.get(), 4);
  }
  void Chunk(char id, const std::string& content = std::string()) {
    std::unique_ptr<Archive::FileWriter> chunk;
    ASSERT_TRUE(writer->CreateChunk(chunk, id, Archive::OffsetSetter()).IsSuccess());
    if (!content.empty()) {
      auto block = chunk->CreateRawData(content.size());
      std::memcpy(block->Data(), content.data(), content.size());
      chunk->Write(std::move(block));
    }
    ASSERT_TRUE(chunk->Close().IsSuccess());
  }
  std::string Ids() {
    EXPECT_TRUE(writer->Flush(true).IsSuccess());
    const ArchiveTest::Decoded d = ArchiveTest::Decode(path, "--no-tail");
    EXPECT_TRUE(d.complete) << d.raw;
    std::string ids;
    for (const auto& c : d.chunks) ids.push_back(static_cast<char>(c.id));
    return ids;
  }
  std::string Bytes() {
    EXPECT_TRUE(writer->Flush(true).IsSuccess());
    return ArchiveTest::Slurp(path);
  }
};

TEST(HeaderManager, SaveWritesTheOwnTitleTheEarlierOnesNewestFirstTheTreeAndTheEnd) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  std::list<PitImpl*> earlier;
  std::vector<std::unique_ptr<PitImpl>> owned;
  for (unsigned int n = 0; n < 3; ++n) {
    Common::Error error;
    owned.push_back(std::make_unique<PitImpl>(std::make_unique<Manager>(NewTitle(n), error, nullptr), nullptr));
    earlier.push_back(owned.back().get());
  }
  Region region;
  region.Chunk(4, "data");
  Common::Error error;
  Manager manager(NewTitle(3), error, &earlier);
  ASSERT_TRUE(error.IsSuccess());
  manager.GetTitle()->SetTime(77);
  long long header = -1;
  ASSERT_TRUE(manager.Save(region.writer.get(), 1000, header, error, false));
  EXPECT_EQ(manager.GetTime(), 77);
  const ArchiveTest::Decoded d = ArchiveTest::Decode(region.path, "--no-tail");
  ASSERT_EQ(d.chunks.size(), 7u) << d.raw;
  EXPECT_EQ(header, 1000 + d.chunks[1].offset);
  EXPECT_EQ(manager.GetTitle()->GetHeaderOffset(), header);
  EXPECT_EQ(region.Ids(), std::string("\x04") + "eeeegh");
  // The titles, read back in order: 3, then 2, 1, 0.
  Testing::MemoryFile file(region.Bytes());
  file.Seek(d.chunks[1].offset);
  for (unsigned int n : {3u, 2u, 1u, 0u}) {
    Manager read(&file, error);
    ASSERT_TRUE(error.IsSuccess()) << n;
    EXPECT_EQ(read.GetNumber(), n);
  }
  Manager end(&file, error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);

  // With the tree left out Save writes no 'g'; SaveTree writes it then.
  Region skipped;
  Manager later(NewTitle(0), error, nullptr);
  EXPECT_FALSE(later.SaveTree(skipped.writer.get(), error));
  later.SkipSaveTree(true);
  ASSERT_TRUE(later.SaveTree(skipped.writer.get(), error));
  ASSERT_TRUE(later.Save(skipped.writer.get(), 0, header, error, true));
  EXPECT_GT(later.GetTime(), 1600000000000);
  EXPECT_EQ(skipped.Ids(), "geh");
}

TEST(HeaderManager, ReadingSkipsOtherChunksAndStopsAtDataTheEndAndMissingTrees) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq"}), "");
  Region region;
  // 'g' and 'i' before the title are skipped; the tree is not there.
  region.Chunk('g', std::string(4, '\0'));
  region.Chunk('i');
  Title title(W(u"x"), 0, 0, 5, Archive::kFull, 4, nullptr, {});
  Common::Error error;
  ASSERT_TRUE(title.Save(region.writer.get(), error));
  region.Chunk('h');
  region.Chunk(4, "data");
  Testing::MemoryFile file(region.Bytes());
  Manager read(&file, error);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_EQ(read.GetNumber(), 5u);
  // The tree is looked for from the title's header offset (0, where the
  // reading began), and the leading 'g' is found there.
  std::shared_ptr<Archive::Header::Item> root = read.GetTree(error);
  EXPECT_TRUE(error.IsSuccess()) << error.GetCode();
  ASSERT_TRUE(root);
  // From after the title: 'h' ends the region without a title.
  Manager none(&file, error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  // A data chunk first: no title.
  Testing::MemoryFile data(region.Bytes());
  const ArchiveTest::Decoded d = ArchiveTest::Decode(region.path, "--no-tail");
  ASSERT_EQ(d.chunks.size(), 5u);
  data.Seek(d.chunks[4].offset);
  Manager atData(&data, error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);

  // A region without a tree chunk: corrupted, and so on every later call,
  // with the empty root.
  Region bare;
  ASSERT_TRUE(title.Save(bare.writer.get(), error));
  bare.Chunk('h');
  Testing::MemoryFile bareFile(bare.Bytes());
  Manager noTree(&bareFile, error);
  ASSERT_TRUE(error.IsSuccess());
  std::shared_ptr<Archive::Header::Item> empty = noTree.GetTree(error);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->GetStore(), nullptr);
  EXPECT_EQ(noTree.GetTree(error), empty);
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(noTree.GetSizeOnDisk(), 0u);
}

// A volume whose reads the system fails from some moment on (its server
// went away).
class FailingFromNow : public Testing::MemoryFile {
 public:
  using Testing::MemoryFile::MemoryFile;
  bool failing = false;
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    if (!failing) return Testing::MemoryFile::Read(buffer, size, done);
    done = 0;
    SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR).AddPosixError(EIO));
  }
};

// A tree that cannot be read because the system fails the reads is the
// read's failure, its cause kept, not damage of the archive: the volume
// may read whole once its server is back.
TEST(HeaderManager, AReadTheSystemFailsIsNoDamage) {
  Region region;
  Title title(W(u"x"), 0, 0, 5, Archive::kFull, 4, nullptr, {});
  Common::Error error;
  ASSERT_TRUE(title.Save(region.writer.get(), error));
  region.Chunk(Archive::ChunkId::kItemTree, std::string(4, '\0'));
  region.Chunk('h');
  FailingFromNow file(region.Bytes());
  Manager read(&file, error);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  file.failing = true;
  read.GetTree(error);
  EXPECT_EQ(error.GetCode(), File::kReadError);
  EXPECT_FALSE(Archive::NamesItsPlace(error));
  EXPECT_TRUE(Archive::SystemFailed(error)) << "the system's cause is kept";
  // Once the volume reads again, so does the tree.
  file.failing = false;
  file.ClearError();
  Manager again(&file, error);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  EXPECT_TRUE(again.GetTree(error));
  EXPECT_TRUE(error.IsSuccess()) << error.GetCode();
}

TEST(HeaderManager, ANewPointStartsFromThePreviousRootsItems) {
  Common::Error error;
  Manager previous(NewTitle(0), error, nullptr);
  std::shared_ptr<Archive::Header::Item> root = previous.GetTree(error);
  auto item = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
  item->SetName(W(u"kept"));
  ASSERT_TRUE(root->GetStore()->InsertItem(W(u"kept"), item));
  Manager next(root, NewTitle(1), error, nullptr);
  ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
  std::shared_ptr<Archive::Header::Item> nextRoot = next.GetTree(error);
  ASSERT_TRUE(nextRoot && nextRoot->GetStore());
  EXPECT_NE(nextRoot->GetStore(), root->GetStore());
  EXPECT_TRUE(nextRoot->GetStore()->Get(W(u"kept")));
  EXPECT_EQ(nextRoot->GetStore()->Count(), 1);
}

// A saved point's items reach another point's store whole, whether its own
// tree was read before (copied from it) or not (read from the archive
// straight into the other store, its own tree left to read later); a point
// whose tree chunk is missing hands over its damage either way.
TEST(HeaderManager, APointsItemsGoIntoAnotherPointsStoreReadOrCopied) {
  Common::Error error;
  Manager saved(NewTitle(0), error, nullptr);
  ASSERT_TRUE(error.IsSuccess());
  struct Entry {
    const char16_t* path;
    long long size;
    unsigned int status;
  };
  const std::vector<Entry> entries = {
      {u"/", 0, 0}, {u"/a", 12, 1}, {u"/a/b", 345, 2}, {u"/a-c", 6789, 0}, {u"/z", 1, 4}};
  {
    std::shared_ptr<Archive::Header::Item> root = saved.GetTree(error);
    for (const Entry& e : entries) {
      auto item = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
      item->SetName(W(e.path));
      item->SetSize(e.size);
      item->SetStatus(e.status);
      ASSERT_TRUE(root->GetStore()->InsertItem(W(e.path), item));
    }
  }
  Region region;
  long long header = -1;
  ASSERT_TRUE(saved.Save(region.writer.get(), 0, header, error, false));
  Testing::MemoryFile file(region.Bytes());

  auto expectEntries = [&entries](const std::shared_ptr<Archive::Header::Item>& root, const char* how) {
    ASSERT_TRUE(root && root->GetStore()) << how;
    EXPECT_EQ(root->GetStore()->Count(), static_cast<long long>(entries.size())) << how;
    for (const Entry& e : entries) {
      std::shared_ptr<Archive::Header::Item> item = root->GetStore()->Get(W(e.path));
      ASSERT_TRUE(item) << how << " " << Common::WStringToUtf8(W(e.path));
      EXPECT_EQ(item->GetSize(), e.size) << how;
      // Saving settled every status: the items were not visited.
      EXPECT_EQ(item->GetStatus(), e.status == 3 || e.status == 4 ? 4u : 3u) << how;
    }
  };
  for (const bool readFirst : {false, true}) {
    const char* how = readFirst ? "copied" : "read";
    file.Seek(header);
    Manager base(&file, error);
    ASSERT_TRUE(error.IsSuccess()) << how;
    if (readFirst) expectEntries(base.GetTree(error), how);
    Manager next(NewTitle(1), error, nullptr);
    ASSERT_TRUE(error.IsSuccess());
    std::shared_ptr<Archive::Header::Item> nextRoot = next.GetTree(error);
    Common::Error into = base.ReadTreeInto(nextRoot);
    ASSERT_TRUE(into.IsSuccess()) << how << " " << into.GetCode();
    expectEntries(nextRoot, how);
    // The base's own tree is its own, read now if it was not before.
    std::shared_ptr<Archive::Header::Item> own = base.GetTree(error);
    ASSERT_TRUE(error.IsSuccess()) << how;
    EXPECT_NE(own->GetStore(), nextRoot->GetStore()) << how;
    expectEntries(own, how);
  }

  Region bare;
  Title title(W(u"x"), 0, 0, 5, Archive::kFull, 4, nullptr, {});
  ASSERT_TRUE(title.Save(bare.writer.get(), error));
  bare.Chunk('h');
  Testing::MemoryFile bareFile(bare.Bytes());
  for (const bool readFirst : {false, true}) {
    bareFile.Seek(0);
    Manager noTree(&bareFile, error);
    ASSERT_TRUE(error.IsSuccess());
    if (readFirst) (void)noTree.GetTree(error);
    Manager next(NewTitle(1), error, nullptr);
    std::shared_ptr<Archive::Header::Item> nextRoot = next.GetTree(error);
    EXPECT_EQ(noTree.ReadTreeInto(nextRoot).GetCode(), File::kCorrupted) << readFirst;
    EXPECT_EQ(nextRoot->GetStore()->Count(), 0) << readFirst;
  }
}

}  // namespace

namespace header_manager_test {

// An encrypted point in time keeps its tree in an encrypted segment; the
// header region outside it names the tree offset, and the tree loads only
// through the archive key.
TEST(HeaderManager, AnEncryptedPointsTreeLoadsThroughTheDecryptingView) {
  std::vector<unsigned char> key(33);
  key[0] = 1;  // AES-256
  for (std::size_t i = 1; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 29 + 5);
  const std::vector<unsigned char> keyInformation = {'K', 'I'};
  Testing::MemoryFile archive;
  Common::Error error;
  Manager manager(std::make_unique<Title>(W(u"secret"), 0, 0, 0, Archive::kFull, 4, &keyInformation,
                                          Title::Information{}),
                  error, nullptr);
  ASSERT_TRUE(error.IsSuccess());
  std::shared_ptr<Archive::Header::Item> root = manager.GetTree(error);
  auto item = std::make_shared<Archive::Header::Item>(static_cast<file_type>(0));
  item->SetName(W(u"hidden"));
  item->SetStatus(Archive::Header::kStatusNew);
  item->SetVisited(true);
  ASSERT_TRUE(root->GetStore()->InsertItem(W(u"hidden"), item));
  {
    Archive::RawFileWriter raw(&archive);
    Archive::WriterImpl writer(&raw, 4);
    std::unique_ptr<Archive::FileWriter> data;
    ASSERT_TRUE(writer.CreateChunk(data, 4, Archive::OffsetSetter()).IsSuccess());
    ASSERT_TRUE(data->Close().IsSuccess());
    ASSERT_TRUE(writer.Flush(true).IsSuccess());
  }
  {
    o_file* encrypted = &archive;
    ASSERT_TRUE(Crypto::WrapForEncryption(encrypted, key).IsSuccess());
    std::unique_ptr<o_file> owner(encrypted);
    backupmedia::write_padding_ioctl pad;
    pad.code = backupmedia::kIoctlWritePadding;
    pad.position = static_cast<long long>(archive.Data().size());
    encrypted->IOCTL(pad);
    ASSERT_TRUE(encrypted->GetError().IsSuccess());
    const long long treeAt = pad.position + pad.paddingWritten;
    Archive::RawFileWriter raw(encrypted, treeAt);
    Archive::WriterImpl writer(&raw, 4);
    manager.SkipSaveTree(true);
    manager.SetTreeOffset(treeAt);
    ASSERT_TRUE(manager.SaveTree(&writer, error)) << error.GetCode();
    ASSERT_TRUE(writer.Flush(true).IsSuccess());
    finish_length_ioctl finish;
    finish.code = kIoctlFinishLength;
    encrypted->IOCTL(finish);
    encrypted->Flush();
    ASSERT_TRUE(encrypted->GetError().IsSuccess());
  }
  {
    const long long base = static_cast<long long>(archive.Data().size());
    archive.Seek(base);
    Archive::RawFileWriter raw(&archive, 0);
    Archive::WriterImpl writer(&raw, 4);
    long long header = -1;
    ASSERT_TRUE(manager.Save(&writer, base, header, error, false)) << error.GetCode();
    Archive::WriteTail(writer.GetRawTarget(), static_cast<std::uint64_t>(header));
    ASSERT_TRUE(writer.Flush(true).IsSuccess());
  }
  const std::string bytes = archive.Data();
  // The tree's name is nowhere in the clear.
  EXPECT_EQ(bytes.find("h\0i\0d\0d\0e\0n", 0, 11), std::string::npos);
  for (bool withKey : {true, false}) {
    SCOPED_TRACE(withKey);
    Testing::MemoryFile file(bytes);
    Archive::Depository depository(&file, error, nullptr);
    ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
    ASSERT_EQ(depository.GetPitNumber(), 1u);
    Manager* read = depository.GetPits().front()->GetHeader();
    EXPECT_TRUE(read->GetTitle()->HasKeyInformation());
    if (withKey) read->SetCryptoKey(key);
    std::shared_ptr<Archive::Header::Item> loaded = read->GetTree(error);
    ASSERT_TRUE(loaded);
    if (withKey) {
      ASSERT_TRUE(error.IsSuccess()) << error.GetCode();
      ASSERT_TRUE(loaded->GetStore());
      EXPECT_TRUE(loaded->GetStore()->Get(W(u"hidden")));
    } else {
      EXPECT_TRUE(error.Failed());
    }
  }
}

}  // namespace

namespace header_manager_test {

// A target that fails at each write in turn: the title or the region
// answers 0x40003 with the failure behind it, wherever it struck.
TEST(HeaderManager, AFailingTargetMakesSaveAWriteErrorWithItsCause) {
  Common::Error error;
  unsigned int writes = 0;
  {
    Testing::FailingWriteFile counting(0);  // never fails: counts the writes
    Archive::RawFileWriter raw(&counting);
    Archive::WriterImpl writer(&raw, 4);
    Manager manager(NewTitle(0), error, nullptr);
    long long header = -1;
    ASSERT_TRUE(manager.Save(&writer, 0, header, error, false));
    writes = counting.Writes();
  }
  ASSERT_GE(writes, 2u);
  for (unsigned int failing = 1; failing <= writes; ++failing) {
    SCOPED_TRACE(failing);
    Testing::FailingWriteFile target(failing, File::kDiskFull);
    Archive::RawFileWriter raw(&target);
    Archive::WriterImpl writer(&raw, 4);
    Manager manager(NewTitle(0), error, nullptr);
    long long header = -1;
    EXPECT_FALSE(manager.Save(&writer, 0, header, error, false));
    EXPECT_EQ(error.GetCode(), File::kWriteError);
    bool found = false;
    for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) found = found || e.GetCode() == File::kDiskFull;
    EXPECT_TRUE(found);
  }
  Testing::FailingWriteFile target(1, File::kDiskFull);
  Archive::RawFileWriter raw(&target);
  Archive::WriterImpl writer(&raw, 4);
  Title title(W(u"t"), 0, 0, 0, Archive::kFull, 4, nullptr, {});
  EXPECT_FALSE(title.Save(&writer, error) && writer.Flush(true).IsSuccess());
}

}  // namespace
