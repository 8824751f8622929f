// Item records: both byte forms, the extended display-name value and its
// damaged forms, the frames of the serialised tree, the status rules before
// the archive write and the modified flag.

#include "archive/header_item.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "archive_test_util.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "file/memory_file.h"

namespace header_item_test {

using Archive::Header::Item;
using ArchiveTest::W;

constexpr unsigned long long k51 = Archive::MakeVersion(5, 1);
constexpr unsigned long long k52 = Archive::MakeVersion(5, 2);

std::shared_ptr<Item> Sample() {
  auto item = std::make_shared<Item>(W(u"f\u00e9.txt").c_str(), W(u"F\u00e9 shown").c_str(), 1700000000123LL,
                                     0xDEADBEEF, 0x123456789LL, 77, static_cast<file_type>(5), 4096, 8192, 0x13,
                                     0x2, W(u"FE~1.TXT").c_str());
  item->SetTarget(W(u"../target"));
  item->SetArchiverId(std::string("\x00\x01\xff", 3));
  item->SetContentItemPath(W(u"/d/first"));
  item->SetInodeId(9);
  item->SetDeduplicated(true);
  item->SetVisited(true);
  return item;
}

std::vector<unsigned char> Record(const Item& item, bool archiveForm) {
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  EXPECT_TRUE(item.WriteToStream(file.get(), archiveForm));
  const auto* data = static_cast<const unsigned char*>(file->GetData());
  return std::vector<unsigned char>(data, data + file->Size());
}

// The oracle of the records carried as bytes: a temporary-form record read
// back as the store reads a row, named, marked visited as the walk would
// and settled; null where it does not read.
std::shared_ptr<Item> SettledFromRecord(const std::vector<unsigned char>& temporary, const Common::WString& name,
                                        bool visited) {
  buf_ifile<char> in(temporary.data(), static_cast<long long>(temporary.size()));
  auto back = std::make_shared<Item>(static_cast<file_type>(0));
  if (!back->ReadFromStream(&in, k52, false)) return nullptr;
  back->SetName(name);
  if (visited) back->SetVisited(true);
  back->SettleStatus(nullptr);
  return back;
}

void PutU32(std::vector<unsigned char>& out, unsigned int v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

TEST(ArchiveItem, BothFormsReadBackEveryFieldAndTheStatusKeepsFourBits) {
  auto item = Sample();
  for (bool archiveForm : {true, false}) {
    SCOPED_TRACE(archiveForm);
    const std::vector<unsigned char> bytes = Record(*item, archiveForm);
    buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
    Item back(static_cast<file_type>(0));
    ASSERT_TRUE(back.ReadFromStream(&in, k52, archiveForm));
    EXPECT_FALSE(in.IsErrorPending());
    EXPECT_TRUE(back.IsModified());
    EXPECT_EQ(back.GetName(), item->GetName());
    EXPECT_EQ(back.GetDisplayName(), item->GetDisplayName());
    EXPECT_EQ(back.GetShortName(), item->GetShortName());
    EXPECT_EQ(back.GetFlags(), 0x2u);
    EXPECT_EQ(back.GetModificationTime(), 1700000000123LL);
    EXPECT_EQ(back.GetModificationCrc(), 0xDEADBEEFu);
    EXPECT_EQ(back.GetSize(), 4096);
    EXPECT_EQ(back.GetSizeOnDisk(), 8192);
    EXPECT_EQ(back.GetOffset(), 0x123456789LL);
    EXPECT_EQ(static_cast<int>(back.GetFileType()), 5);
    EXPECT_EQ(back.GetStatus(), 3u);
    EXPECT_EQ(back.GetContentItemPath(), W(u"/d/first"));
    EXPECT_EQ(back.GetInodeId(), 9u);
    EXPECT_EQ(back.GetArchiverId(), std::string("\x00\x01\xff", 3));
    EXPECT_TRUE(back.IsDeduplicated());
    EXPECT_TRUE(back.IsVisited());
    EXPECT_EQ(back.GetTarget(), W(u"../target"));
    EXPECT_EQ(back.GetUnpackedOffset(), archiveForm ? 0 : 77);
  }
  // The temporary form is the archive form and 8 bytes more; read the other
  // way round it ends early.
  const std::vector<unsigned char> archive = Record(*item, true);
  const std::vector<unsigned char> temporary = Record(*item, false);
  ASSERT_EQ(temporary.size(), archive.size() + 8);
  buf_ifile<char> shortIn(archive.data(), static_cast<long long>(archive.size()));
  Item back(static_cast<file_type>(0));
  EXPECT_FALSE(back.ReadFromStream(&shortIn, k52, false));
  EXPECT_EQ(shortIn.GetError().GetCode(), File::kEof);
}

// The change stamp goes after every field an older reader knows, so such a
// reader finds the same bytes where it looks and leaves the rest; a record
// without one (an older point's) reads as unstamped, also with the zero
// byte that frames a record of odd length.
TEST(ArchiveItem, AChangeStampFollowsTheKnownFieldsAndARecordWithoutOneReadsUnstamped) {
  auto plain = Sample();
  auto stamped = Sample();
  stamped->SetChangeStamp(1700000000456LL, 0x1122334455667788ull);
  ASSERT_TRUE(stamped->HasChangeStamp());
  for (bool archiveForm : {true, false}) {
    SCOPED_TRACE(archiveForm);
    const std::vector<unsigned char> without = Record(*plain, archiveForm);
    const std::vector<unsigned char> with = Record(*stamped, archiveForm);
    ASSERT_EQ(with.size(), without.size() + 16);
    EXPECT_TRUE(std::equal(without.begin(), without.end(), with.begin()));
    struct Case {
      const char* what;
      std::vector<unsigned char> bytes;
      bool stamp;
    };
    std::vector<Case> cases = {{"stamped", with, true}, {"unstamped", without, false}};
    cases.push_back({"stamped, framing zero", with, true});
    cases.back().bytes.push_back(0);
    cases.push_back({"unstamped, framing zero", without, false});
    cases.back().bytes.push_back(0);
    cases.push_back({"stamped, one byte more that is no framing", with, false});
    cases.back().bytes.push_back(7);
    cases.push_back({"a stamp cut short", std::vector<unsigned char>(with.begin(), with.end() - 3), false});
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      buf_ifile<char> in(c.bytes.data(), static_cast<long long>(c.bytes.size()));
      Item back(static_cast<file_type>(0));
      back.SetChangeStamp(5, 5);  // a read replaces what the item held
      ASSERT_TRUE(back.ReadFromStream(&in, k52, archiveForm));
      EXPECT_FALSE(in.IsErrorPending());
      EXPECT_EQ(back.GetTarget(), W(u"../target"));
      EXPECT_EQ(back.HasChangeStamp(), c.stamp);
      EXPECT_EQ(back.GetChangeTime(), c.stamp ? 1700000000456LL : 0);
      EXPECT_EQ(back.GetFileNumber(), c.stamp ? 0x1122334455667788ull : 0);
    }
  }
  EXPECT_TRUE(stamped->CloneSingleItem()->HasChangeStamp());
  EXPECT_EQ(stamped->CloneSingleItem()->GetFileNumber(), 0x1122334455667788ull);
  // A source that knows neither number gives no stamp.
  stamped->SetChangeStamp(0, 0);
  EXPECT_FALSE(stamped->HasChangeStamp());
  EXPECT_EQ(Record(*stamped, true), Record(*plain, true));
}

TEST(ArchiveItem, TheExtendedValueHoldsDisplayNameFlagsAndShortName) {
  struct Case {
    const char16_t* display;
    const char16_t* shortName;
    unsigned int flags;
  } cases[] = {{u"", u"", 0}, {u"Shown", u"", 0x10003}, {u"", u"S~1", 1}, {u"Long name", u"LONGNA~1", 0xFFFFFFFF}};
  for (const Case& c : cases) {
    Item item(W(u"n").c_str(), W(c.display).c_str(), 0, 0, 0, 0, static_cast<file_type>(0), 0, 0, 0, c.flags,
              W(c.shortName).c_str());
    std::basic_string<unsigned short> value;
    item.PrepareBufferWithExtendedAttributes(item.GetDisplayName(), value);
    const std::size_t d = item.GetDisplayName().size();
    const std::size_t s = item.GetShortName().size();
    ASSERT_EQ(value.size(), d + s + 6);
    EXPECT_EQ(value[d], 0);
    EXPECT_EQ(value[d + 1] | (value[d + 2] << 16), static_cast<int>(c.flags));
    EXPECT_EQ(value[d + 3], s);
    EXPECT_EQ(value[d + 4], 0);
    EXPECT_EQ(value.back(), 0);
  }
}

// Reads just an extended value given as L and its units.
bool ReadValue(const std::vector<unsigned short>& units, unsigned long long version, unsigned int length,
               Item& item, bool& fileError) {
  std::vector<unsigned char> bytes;
  PutU32(bytes, length);
  for (unsigned short u : units) {
    bytes.push_back(static_cast<unsigned char>(u));
    bytes.push_back(static_cast<unsigned char>(u >> 8));
  }
  buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
  Common::WString display = W(u"kept");
  const bool ok = item.ReadValueWithExtendedAttributes(&in, display, version);
  fileError = in.IsErrorPending();
  return ok;
}

TEST(ArchiveItem, DamagedExtendedValuesFailWithoutAFileErrorOrALargeAllocation) {
  struct Case {
    const char* what;
    std::vector<unsigned short> units;
    long long length;  // -1: the number of units
    unsigned long long version;
    bool ok;
  } cases[] = {
      {"empty, old version", {}, -1, k51, true},
      {"empty, new version", {}, -1, k52, false},
      {"old version: all units are the name", {'a', 0, 'b'}, -1, k51, true},
      {"no zero unit", {'a', 'b', 'c'}, -1, k52, false},
      {"fewer than 8 bytes after the zero", {'a', 0, 1, 0, 0}, -1, k52, false},
      {"short name shorter than its length", {'a', 0, 1, 0, 3, 0, 'x', 'y'}, -1, k52, false},
      {"no closing zero needed", {'a', 0, 1, 0, 2, 0, 'x', 'y'}, -1, k52, true},
      // A count far beyond the bytes left: refused before anything is sized.
      {"length of 4 billion units", {'a', 0}, 0xFFFFFFFFll, k52, false},
      {"length beyond the record", {'a', 0, 1, 0, 0, 0}, 7, k52, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Item item(static_cast<file_type>(0));
    bool fileError = false;
    const unsigned int length = c.length < 0 ? static_cast<unsigned int>(c.units.size())
                                             : static_cast<unsigned int>(c.length);
    EXPECT_EQ(ReadValue(c.units, c.version, length, item, fileError), c.ok);
    EXPECT_FALSE(fileError);
  }
}

TEST(ArchiveItem, FramesUpTo32768UnitsAndTheirErrors) {
  std::vector<unsigned short> buffer(Archive::Header::kMaxFrameUnits);
  struct Case {
    unsigned int n;
    unsigned int present;  // units really in the stream
    unsigned int code;     // 0: read
  } cases[] = {{0, 0, 0}, {1, 1, 0}, {32768, 32768, 0}, {32769, 32769, File::kCorrupted},
               {0xFFFFFFFF, 0, File::kCorrupted}, {10, 9, File::kReadError}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<unsigned char> bytes;
    PutU32(bytes, c.n);
    for (unsigned int i = 0; i < c.present; ++i) {
      bytes.push_back(static_cast<unsigned char>(i));
      bytes.push_back(static_cast<unsigned char>(i >> 8));
    }
    buf_ifile<char> in(bytes.data(), static_cast<long long>(bytes.size()));
    unsigned int count = 99;
    const Common::Error error = Item::ReadRecord(in, buffer.data(), count);
    EXPECT_EQ(error.GetCode(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(count, c.n);
      if (c.n) {
        EXPECT_EQ(buffer[c.n - 1], static_cast<unsigned short>(c.n - 1));
      }
    } else {
      EXPECT_EQ(count, 0u);
    }
    if (c.code == File::kReadError) {
      EXPECT_EQ(error.GetSuberror().GetCode(), File::kEof);
    }
  }
  std::vector<unsigned char> none;
  buf_ifile<char> empty(none.data(), 0);
  unsigned int count = 0;
  EXPECT_EQ(Item::ReadRecord(empty, nullptr, count).GetCode(), File::kInvalidUsage);
  const Common::Error eof = Item::ReadRecord(empty, buffer.data(), count);
  EXPECT_EQ(eof.GetCode(), File::kReadError);
  EXPECT_EQ(eof.GetSuberror().GetCode(), File::kEof);
}

TEST(ArchiveItem, StatusRulesBeforeTheArchiveWrite) {
  struct Case {
    bool visited;
    unsigned int status;
    bool hardLink;
    unsigned int expected;
  } cases[] = {{false, 0, false, 3}, {false, 1, false, 3}, {false, 2, false, 3}, {false, 3, false, 4},
               {false, 4, false, 4}, {true, 2, false, 2},  {true, 1, true, 0}};
  Item content(static_cast<file_type>(0));
  content.SetOffset(5000);
  content.SetBackupedByBlocks(true);
  content.SetDeduplicated(true);
  content.SetStatus(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.visited << " " << c.status << " " << c.hardLink);
    Item item(static_cast<file_type>(0));
    item.SetStatus(c.status);
    item.SetVisited(c.visited);
    item.SetBackuped(true);
    item.SetOffset(10);
    if (c.hardLink) item.SetContentItemPath(W(u"/first"));
    item.SettleStatus(&content);
    EXPECT_EQ(item.GetStatus(), c.expected);
    EXPECT_FALSE(item.IsBackuped());
    EXPECT_FALSE(item.IsVisited());
    EXPECT_EQ(item.GetOffset(), c.hardLink ? 5000 : 10);
    EXPECT_EQ(item.IsBackupedByBlocks(), c.hardLink);
    EXPECT_EQ(item.IsDeduplicated(), c.hardLink);
  }
}

// An unchanged item's record goes from the store to the tree as bytes: the
// bytes must be those the item itself writes once settled, and a record
// that settling would change (or that the item would write otherwise) must
// be left to the item.
TEST(ArchiveItem, ASettledRecordCarriesOverAsTheSettledItemWouldWriteIt) {
  auto settled = [] {
    auto item = Sample();
    item->SetContentItemPath(Common::WString());
    item->SetVisited(false);
    item->SetChangeStamp(1700000000456LL, 0x1122334455667788ull);
    return item;
  };
  using Change = void (*)(Item&, Common::WString&);
  struct Case {
    const char* what;
    Change change;
    bool carried;
  } cases[] = {
      {"stamped", [](Item&, Common::WString&) {}, true},
      {"unstamped", [](Item& i, Common::WString&) { i.SetChangeStamp(0, 0); }, true},
      {"no display or short name, archiver id or target",
       [](Item& i, Common::WString&) {
         i.SetDisplayName(Common::WString().c_str());
         i.SetShortName(Common::WString().c_str());
         i.SetArchiverId(std::string());
         i.SetTarget(Common::WString());
       },
       true},
      {"an odd archiver id and a new item", [](Item& i, Common::WString&) {
         i.SetArchiverId(std::string("abc", 3));
         i.SetStatus(1);
       }, true},
      {"by blocks and a restore base", [](Item& i, Common::WString&) {
         i.SetBackupedByBlocks(true);
         i.SetRestoreBase(true);
       }, true},
      {"backed up", [](Item& i, Common::WString&) { i.SetBackuped(true); }, false},
      {"a hard link", [](Item& i, Common::WString&) { i.SetContentItemPath(W(u"/d/first")); }, false},
      {"visited", [](Item& i, Common::WString&) { i.SetVisited(true); }, false},
      {"named otherwise than its path", [](Item&, Common::WString& name) { name = W(u"other"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = settled();
    Common::WString name = item->GetName();
    c.change(*item, name);
    const std::vector<unsigned char> temporary = Record(*item, false);
    const std::string_view view(reinterpret_cast<const char*>(temporary.data()), temporary.size());
    const std::shared_ptr<Item> back = SettledFromRecord(temporary, name, true);
    ASSERT_TRUE(back);
    const std::vector<unsigned char> expected = Record(*back, true);
    std::string out;
    ASSERT_EQ(Item::SettledArchiveForm(view, name, out), c.carried);
    if (c.carried) {
      EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end()), expected);
    }
    // A record cut anywhere (but right before its stamp, where it is the
    // record without one), or with anything after it, is not carried.
    for (std::size_t cut = 0; cut < temporary.size(); ++cut)
      if (!item->HasChangeStamp() || cut != temporary.size() - 16) {
        EXPECT_FALSE(Item::SettledArchiveForm(view.substr(0, cut), name, out)) << cut;
      }
    const std::string longer = std::string(view) + std::string(3, '\0');
    EXPECT_FALSE(Item::SettledArchiveForm(longer, name, out));
  }
  // A record so near the largest frame that its stamp finds room in the
  // archive form only: the temporary record has none, so it is not carried.
  auto item = settled();
  const std::size_t fixed = Record(*item, true).size() - 16 - 2 * item->GetTarget().size();
  const std::size_t units = (2 * Archive::Header::kMaxFrameUnits - 17 - fixed) / 2;
  item->SetTarget(Common::WString(units, u't'));
  const std::vector<unsigned char> archived = Record(*item, true);
  const std::vector<unsigned char> temporary = Record(*item, false);
  ASSERT_EQ(archived.size(), fixed + 2 * units + 16);
  ASSERT_EQ(temporary.size(), fixed + 2 * units + 8);
  std::string out;
  EXPECT_FALSE(Item::SettledArchiveForm(
      std::string_view(reinterpret_cast<const char*>(temporary.data()), temporary.size()), item->GetName(), out));
}

// A record held by no item is settled for the tree as bytes: both forms
// must be what the item read from it writes once SettleStatus ran (the
// walk's mark taken as visited), and records that settling could not
// change in place must be left to the item.
TEST(ArchiveItem, ARecordSettledAsBytesIsWhatTheSettledItemWrites) {
  using Change = void (*)(Item&, Common::WString&);
  struct Case {
    const char* what;
    Change change;
    bool marked;
    bool settled;
  } cases[] = {
      {"visited, new", [](Item& i, Common::WString&) { i.SetStatus(1); }, false, true},
      {"visited and backed up",
       [](Item& i, Common::WString&) {
         i.SetBackuped(true);
         i.SetBackupedByBlocks(true);
         i.SetRestoreBase(true);
       },
       false, true},
      {"marked, not visited in its record", [](Item& i, Common::WString&) { i.SetVisited(false); }, true, true},
      {"marked and backed up",
       [](Item& i, Common::WString&) {
         i.SetVisited(false);
         i.SetBackuped(true);
       },
       true, true},
      {"not visited, unchanged: removed",
       [](Item& i, Common::WString&) {
         i.SetVisited(false);
         i.SetStatus(2);
       },
       false, true},
      {"not visited, removed: removed earlier",
       [](Item& i, Common::WString&) {
         i.SetVisited(false);
         i.SetStatus(Archive::Header::kStatusRemoved);
         i.SetBackuped(true);
       },
       false, true},
      {"not visited, removed earlier: stays",
       [](Item& i, Common::WString&) {
         i.SetVisited(false);
         i.SetStatus(Archive::Header::kStatusRemovedEarlier);
       },
       false, true},
      {"a hard link not visited", [](Item& i, Common::WString&) {
         i.SetVisited(false);
         i.SetContentItemPath(W(u"/d/first"));
       }, false, true},
      {"unstamped, no names, archiver id or target",
       [](Item& i, Common::WString&) {
         i.SetChangeStamp(0, 0);
         i.SetDisplayName(Common::WString().c_str());
         i.SetShortName(Common::WString().c_str());
         i.SetArchiverId(std::string());
         i.SetTarget(Common::WString());
       },
       false, true},
      {"a visited hard link", [](Item& i, Common::WString&) { i.SetContentItemPath(W(u"/d/first")); }, false, false},
      {"a marked hard link",
       [](Item& i, Common::WString&) {
         i.SetVisited(false);
         i.SetContentItemPath(W(u"/d/first"));
       },
       true, false},
      {"named otherwise than its path", [](Item&, Common::WString& name) { name = W(u"other"); }, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto item = Sample();
    item->SetContentItemPath(Common::WString());
    item->SetChangeStamp(1700000000456LL, 0x1122334455667788ull);
    Common::WString name = item->GetName();
    c.change(*item, name);
    const std::vector<unsigned char> temporary = Record(*item, false);
    const std::string_view view(reinterpret_cast<const char*>(temporary.data()), temporary.size());
    const std::shared_ptr<Item> back = SettledFromRecord(temporary, name, c.marked);
    ASSERT_TRUE(back);
    std::string settled;
    std::string archived;
    ASSERT_EQ(Item::SettleRecord(view, name, c.marked, settled, archived), c.settled);
    if (c.settled) {
      EXPECT_EQ(std::vector<unsigned char>(settled.begin(), settled.end()), Record(*back, false));
      EXPECT_EQ(std::vector<unsigned char>(archived.begin(), archived.end()), Record(*back, true));
    }
    for (std::size_t cut = 0; cut < temporary.size(); ++cut)
      if (!item->HasChangeStamp() || cut != temporary.size() - 16) {
        EXPECT_FALSE(Item::SettleRecord(view.substr(0, cut), name, c.marked, settled, archived)) << cut;
      }
    EXPECT_FALSE(Item::SettleRecord(std::string(view) + std::string(3, '\0'), name, c.marked, settled, archived));
  }
}

// A tree's record goes into the store as bytes when an item read from it
// would write those bytes back (with the unpacked offset); one that reads
// otherwise, damaged or not, goes through an item.
TEST(ArchiveItem, AnArchivedRecordInTheItemsOwnFormGoesToTheTemporaryFormAsBytes) {
  auto stamped = Sample();
  stamped->SetChangeStamp(1700000000456LL, 0x1122334455667788ull);
  auto plain = Sample();
  plain->SetContentItemPath(Common::WString());
  plain->SetDisplayName(Common::WString().c_str());
  plain->SetShortName(Common::WString().c_str());
  const std::vector<unsigned char> with = Record(*stamped, true);
  const std::vector<unsigned char> without = Record(*plain, true);
  using Change = void (*)(std::vector<unsigned char>&);
  // Offsets into the fixed fields of Sample's record, which follow its name
  // (6 units) and extended value (22 units).
  constexpr std::size_t kFixed = 4 + 12 + 4 + 44;
  struct Case {
    const char* what;
    const std::vector<unsigned char>* base;
    Change change;
    bool bytes;
  } cases[] = {
      {"stamped", &with, [](std::vector<unsigned char>&) {}, true},
      {"unstamped", &without, [](std::vector<unsigned char>&) {}, true},
      {"stamped, framing zero", &with, [](std::vector<unsigned char>& r) { r.push_back(0); }, true},
      {"unstamped, framing zero", &without, [](std::vector<unsigned char>& r) { r.push_back(0); }, true},
      {"a stamp of zeros", &with, [](std::vector<unsigned char>& r) { std::fill(r.end() - 16, r.end(), 0); }, false},
      {"a byte more that is no framing", &with, [](std::vector<unsigned char>& r) { r.push_back(7); }, false},
      {"a tail that is no stamp", &with, [](std::vector<unsigned char>& r) { r.resize(r.size() - 3); }, false},
      {"status bits above the four", &with, [](std::vector<unsigned char>& r) { r[kFixed + 48] |= 0x30; }, false},
      {"reserved bytes set", &with, [](std::vector<unsigned char>& r) { r[kFixed + 53] = 1; }, false},
      {"two offsets", &with, [](std::vector<unsigned char>& r) { r[kFixed + 28] ^= 1; }, false},
      {"a deduplicated byte of 2", &with, [](std::vector<unsigned char>& r) { r[r.size() - 16 - 4 - 18 - 2] = 2; },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<unsigned char> archived = *c.base;
    c.change(archived);
    const std::string_view view(reinterpret_cast<const char*>(archived.data()), archived.size());
    buf_ifile<char> in(archived.data(), static_cast<long long>(archived.size()));
    Item back(static_cast<file_type>(0));
    const bool reads = back.ReadFromStream(&in, k52, true) && !in.IsErrorPending();
    std::string out;
    ASSERT_EQ(Item::ArchivedTemporaryForm(view, out), c.bytes);
    if (c.bytes) {
      ASSERT_TRUE(reads);
      EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end()), Record(back, false));
    }
    // Cut anywhere before its stamp (the tails are cases of their own), it
    // is not taken as bytes.
    const std::size_t fields = c.base->size() - (c.base == &with ? 16 : 0);
    for (std::size_t cut = 0; cut < fields; ++cut)
      EXPECT_FALSE(Item::ArchivedTemporaryForm(view.substr(0, cut), out)) << cut;
  }
  // Read to seed a new point, a present item's status (new, changed or
  // unchanged) comes out unchanged and a removed one's stays; nothing else
  // differs from the item's own temporary form.
  for (unsigned status = 0; status <= 4; ++status) {
    SCOPED_TRACE("status " + std::to_string(status));
    std::vector<unsigned char> archived = with;
    archived[kFixed + 48] = static_cast<unsigned char>(status);
    const std::string_view view(reinterpret_cast<const char*>(archived.data()), archived.size());
    buf_ifile<char> in(archived.data(), static_cast<long long>(archived.size()));
    Item back(static_cast<file_type>(0));
    ASSERT_TRUE(back.ReadFromStream(&in, k52, true) && !in.IsErrorPending());
    ASSERT_EQ(back.GetStatus(), status);
    back.SetStatus(status < 3 ? 0 : status);
    std::string out;
    ASSERT_TRUE(Item::ArchivedTemporaryForm(view, out, true));
    EXPECT_EQ(std::vector<unsigned char>(out.begin(), out.end()), Record(back, false));
  }
  // An extended value with a unit after its short name's zero reads, but is
  // written back without it.
  std::vector<unsigned char> longer;
  const std::vector<unsigned char> name = {6, 0, 0, 0, 'f', 0, 0xe9, 0, '.', 0, 't', 0, 'x', 0, 't', 0};
  ASSERT_TRUE(std::equal(name.begin(), name.end(), with.begin()));
  longer.assign(with.begin(), with.begin() + 16);
  PutU32(longer, 23);
  longer.insert(longer.end(), with.begin() + 20, with.begin() + 20 + 44);
  longer.push_back(0);
  longer.push_back(0);
  longer.insert(longer.end(), with.begin() + 64, with.end());
  buf_ifile<char> in(longer.data(), static_cast<long long>(longer.size()));
  Item back(static_cast<file_type>(0));
  ASSERT_TRUE(back.ReadFromStream(&in, k52, true));
  std::string out;
  EXPECT_FALSE(Item::ArchivedTemporaryForm(std::string_view(reinterpret_cast<const char*>(longer.data()), longer.size()), out));
}

// A record of the temporary form read from its bytes gives the item that
// ReadFromStream gives, field for field; a record it does not lay out
// (damaged, cut, or with a tail the stream reads otherwise) is left to
// ReadFromStream, and never read otherwise than it would read it.
TEST(ArchiveItem, ATemporaryRecordReadFromItsBytesIsTheItemTheStreamReads) {
  using Change = void (*)(Item&);
  const std::pair<const char*, Change> items[] = {
      {"sample", [](Item&) {}},
      {"stamped", [](Item& i) { i.SetChangeStamp(1700000000456LL, 0x1122334455667788ull); }},
      {"stamped, only a file number", [](Item& i) { i.SetChangeStamp(0, 42); }},
      {"no names, archiver id, content or target",
       [](Item& i) {
         i.SetDisplayName(Common::WString().c_str());
         i.SetShortName(Common::WString().c_str());
         i.SetArchiverId(std::string());
         i.SetContentItemPath(Common::WString());
         i.SetTarget(Common::WString());
         i.SetInodeId(0);
       }},
      {"not visited, not deduplicated, removed",
       [](Item& i) {
         i.SetVisited(false);
         i.SetDeduplicated(false);
         i.SetStatus(Archive::Header::kStatusRemovedEarlier);
       }},
      {"backed up by blocks, a folder, negative time",
       [](Item& i) {
         i.SetBackuped(true);
         i.SetBackupedByBlocks(true);
         i.SetFileType(FILE_TYPE_DIRECTORY);
         i.SetModificationTime(-5);
         i.SetSize(-1);
       }},
  };
  using Tail = void (*)(std::vector<unsigned char>&);
  const std::pair<const char*, Tail> tails[] = {
      {"as written", [](std::vector<unsigned char>&) {}},
      {"a framing zero", [](std::vector<unsigned char>& r) { r.push_back(0); }},
      {"a byte that is no framing", [](std::vector<unsigned char>& r) { r.push_back(7); }},
      {"a stamp and a byte that is no framing",
       [](std::vector<unsigned char>& r) { r.insert(r.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17}); }},
      {"a stamp's length of zeros", [](std::vector<unsigned char>& r) { r.insert(r.end(), 16, 0); }},
      {"a tail longer than a stamp", [](std::vector<unsigned char>& r) { r.insert(r.end(), 19, 1); }},
      {"status bits above the four", [](std::vector<unsigned char>& r) { r[4 + 12 + 4 + 44 + 48] |= 0x30; }},
      {"two offsets", [](std::vector<unsigned char>& r) { r[4 + 12 + 4 + 44 + 28] ^= 1; }},
  };
  auto expectSame = [](const Item& fast, const Item& slow) {
    const auto& a = *fast.GetData();
    const auto& b = *slow.GetData();
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.displayName, b.displayName);
    EXPECT_EQ(a.shortName, b.shortName);
    EXPECT_EQ(a.flags, b.flags);
    EXPECT_EQ(a.modificationTime, b.modificationTime);
    EXPECT_EQ(a.modificationCrc, b.modificationCrc);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.sizeOnDisk, b.sizeOnDisk);
    EXPECT_EQ(a.fileType, b.fileType);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.unpackedOffset, b.unpackedOffset);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.contentItem, b.contentItem);
    EXPECT_EQ(a.inodeId, b.inodeId);
    EXPECT_EQ(a.archiverId, b.archiverId);
    EXPECT_EQ(a.deduplicated, b.deduplicated);
    EXPECT_EQ(a.visited, b.visited);
    EXPECT_EQ(a.target, b.target);
    EXPECT_EQ(a.hasChangeStamp, b.hasChangeStamp);
    EXPECT_EQ(a.changeTime, b.changeTime);
    EXPECT_EQ(a.fileNumber, b.fileNumber);
    EXPECT_EQ(fast.IsModified(), slow.IsModified());
    EXPECT_EQ(fast.IsMarkOnlyModified(), slow.IsMarkOnlyModified());
  };
  for (const auto& [what, change] : items) {
    auto item = Sample();
    change(*item);
    const std::vector<unsigned char> written = Record(*item, false);
    for (const auto& [tailWhat, tail] : tails) {
      SCOPED_TRACE(std::string(what) + ", " + tailWhat);
      std::vector<unsigned char> record = written;
      tail(record);
      for (std::size_t cut = 0; cut <= record.size(); ++cut) {
        SCOPED_TRACE(cut);
        const std::string_view view(reinterpret_cast<const char*>(record.data()), cut);
        Item fast(FILE_TYPE_REGULAR);
        fast.SetVisited(false);
        fast.SetModified(false);
        const bool read = fast.ReadTemporaryForm(view);
        if (cut == record.size() && tail == tails[0].second) {
          ASSERT_TRUE(read);
        }
        if (!read) {
          // Left untouched for the stream to read.
          EXPECT_FALSE(fast.IsModified());
          EXPECT_TRUE(fast.GetName().empty());
          continue;
        }
        buf_ifile<char> in(record.data(), static_cast<long long>(cut));
        Item slow(FILE_TYPE_REGULAR);
        slow.SetVisited(false);
        slow.SetModified(false);
        ASSERT_TRUE(slow.ReadFromStream(&in, Archive::Header::kTemporaryFormVersion, false) && !in.IsErrorPending());
        expectSame(fast, slow);
        EXPECT_EQ(Record(fast, false), Record(slow, false));
      }
    }
  }
}

TEST(ArchiveItem, TheModifiedFlagRisesOnlyWithARealChange) {
  Item item(static_cast<file_type>(0));
  EXPECT_FALSE(item.IsModified());
  item.SetStatus(0);
  item.IncreaseOffset(0);
  item.SetName(W(u""));
  EXPECT_FALSE(item.IsModified());
  item.SetPrelHardLinkInfo(Archive::Header::PrelHardLinkInfo{});
  EXPECT_TRUE(item.IsModified());
  item.SetModified(false);
  item.IncreaseOffset(-3);
  EXPECT_TRUE(item.IsModified());
  EXPECT_EQ(item.GetOffset(), -3);
  item.SetModified(false);
  item.SetBackupedByBlocks(true);
  EXPECT_TRUE(item.IsModified());
  EXPECT_TRUE(item.IsFolder() == false);
  item.SetFileType(static_cast<file_type>(128));
  EXPECT_TRUE(item.IsFolder());
}

TEST(ArchiveItem, ADetachedCloneDropsItsContentItemAndIsMarked) {
  auto item = Sample();
  item->SetFullPath(W(u"/d/link"));
  item->SetModified(false);
  const std::shared_ptr<Item> clone = item->CloneSingleItem();
  EXPECT_TRUE(clone->IsModified());
  EXPECT_EQ(clone->GetStore(), nullptr);
  EXPECT_FALSE(clone->HasContentItem());
  EXPECT_EQ(clone->GetFullPath(), W(u"/d/link"));
  EXPECT_EQ(clone->GetName(), item->GetName());
  EXPECT_EQ(clone->GetUnpackedOffset(), 77);
  EXPECT_EQ(clone->GetInodeId(), 9u);
  EXPECT_EQ(clone->GetStatus(), 0x13u);
  EXPECT_NE(clone->GetData(), item->GetData());
}

}  // namespace
