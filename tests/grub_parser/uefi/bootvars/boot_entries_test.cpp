// The boot-entry accessors, the listing and the searches over the efivarfs
// stand-in: what the files hold after each call, byte for byte.

#include "grub_parser/uefi/bootvars/boot_entries.h"

#include <dirent.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "fdisk/ver2c/ps_driver.h"
#include "testing/efivarfs_standin.h"

namespace boot_entries_test {

using Bytes = std::vector<unsigned char>;
using Testing::EfivarfsStandin;
using Uefi::BootEntryPtr;
using Uefi::LoadOptionsPtr;

constexpr const char* kOtherVendor = "12345678-aaaa-bbbb-cccc-0123456789ab";
constexpr const char* kEspGuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

Common::WString W(const std::u16string& s) { return Common::ToWString(s.c_str()); }

struct Hd {
  bool gpt = true;
  const char* guid = kEspGuid;
  unsigned int signature = 0x12345678;
  unsigned int number = 1;
  unsigned long long start = 0x800, size = 0x10000;
};

// A load option: description, path (empty: no path node), hard drive (none
// when `hd` is null).
LoadOptionsPtr Options(const std::u16string& description, const std::u16string& path, const Hd* hd) {
  LoadOptionsPtr lo;
  EXPECT_TRUE(Uefi::LoadOptions::CreateNew(lo).IsSuccess());
  EXPECT_TRUE(lo->SetDescription(W(description)).IsSuccess());
  if (hd) {
    if (hd->gpt) {
      Uefi::GUID guid;
      EXPECT_TRUE(Common::Text2Guid(guid, hd->guid));
      EXPECT_TRUE(lo->SetPartitionGUID(guid).IsSuccess());
    } else {
      EXPECT_TRUE(lo->SetNtSignature(hd->signature).IsSuccess());
    }
    EXPECT_TRUE(lo->SetPartitionNumber(hd->number).IsSuccess());
    unsigned long long start = hd->start, size = hd->size;
    EXPECT_TRUE(lo->SetPartitionStart(start).IsSuccess());
    EXPECT_TRUE(lo->SetPartitionSize(size).IsSuccess());
  }
  if (!path.empty()) {
    EXPECT_TRUE(lo->SetPath(W(path)).IsSuccess());
  }
  return lo;
}

Bytes Value(const LoadOptionsPtr& lo, const Bytes& additional = {}) {
  Uefi::Constructor out;
  EXPECT_TRUE(static_cast<Uefi::LoadOptionsImpl&>(*lo).ToArray(out).IsSuccess());
  Bytes b = out.Data();
  b.insert(b.end(), additional.begin(), additional.end());
  return b;
}

Bytes Attr(const Bytes& value, unsigned int attributes = 7) {
  Bytes b(4 + value.size(), 0);
  b[0] = static_cast<unsigned char>(attributes);
  std::copy(value.begin(), value.end(), b.begin() + 4);
  return b;
}

Bytes Order(std::initializer_list<unsigned short> numbers) {
  Bytes b;
  for (unsigned short n : numbers) {
    b.push_back(static_cast<unsigned char>(n));
    b.push_back(static_cast<unsigned char>(n >> 8));
  }
  return b;
}

std::string Name(const char* variable) { return EfivarfsStandin::FileName(variable); }

class UefiBootEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override { Uefi::SetVariablesDirectory(m_store.Path()); }
  void TearDown() override { Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory); }

  void PutEntry(const char* variable, const std::u16string& description, const Bytes& additional = {},
                const char* vendor = EfivarfsStandin::kGlobalGuidText) {
    Hd hd;
    m_store.Put(EfivarfsStandin::FileName(variable, vendor), 7,
                Value(Options(description, u"\\EFI\\debian\\grubx64.efi", &hd), additional));
  }
  std::vector<unsigned short> Listed() {
    std::shared_ptr<Uefi::BootEntriesEnumerator> entries;
    EXPECT_TRUE(Uefi::BootEntriesEnumerator::Obtain(entries).IsSuccess());
    std::vector<unsigned short> ids;
    for (auto it = entries->Begin(); it != entries->End(); ++it) ids.push_back((*it)->GetId());
    return ids;
  }

  EfivarfsStandin m_store;
};

TEST_F(UefiBootEntriesTest, UefiIsEnabledWithTheStoreAndBootOrderAbsentOrReadable) {
  Uefi::SetVariablesDirectory(m_store.Join("missing"));
  EXPECT_FALSE(Uefi::IsUefiEnabled());
  std::shared_ptr<Uefi::BootOrder> order;
  EXPECT_EQ(Uefi::BootOrder::Obtain(order).GetCode(), Uefi::kUefiNoVariablesDirectory);

  Uefi::SetVariablesDirectory(m_store.Path());
  EXPECT_TRUE(Uefi::IsUefiEnabled());
  ASSERT_TRUE(Uefi::BootOrder::Obtain(order).IsSuccess());
  EXPECT_EQ(order->Begin(), order->End());
  // No entries: the first number is 0.
  BootEntryPtr fresh;
  std::shared_ptr<Uefi::BootEntriesEnumerator> entries;
  ASSERT_TRUE(Uefi::BootEntriesEnumerator::Obtain(entries).IsSuccess());
  ASSERT_TRUE(entries->CreateNew(fresh).IsSuccess());
  EXPECT_EQ(fresh->GetId(), 0u);

  // A damaged BootOrder cannot be read: not enabled.
  m_store.PutRaw(Name("BootOrder"), {7, 0});
  EXPECT_FALSE(Uefi::IsUefiEnabled());
}

TEST_F(UefiBootEntriesTest, NewNumbersTakeTheFirstGap) {
  for (const char* name : {"Boot0000", "Boot0001", "Boot0003"}) PutEntry(name, u"debian");
  m_store.Put(Name("BootOrder"), 7, Order({0, 1, 3}));
  std::shared_ptr<Uefi::BootEntriesEnumerator> entries;
  BootEntryPtr fresh;
  ASSERT_TRUE(Uefi::BootEntriesEnumerator::Obtain(entries).IsSuccess());
  ASSERT_TRUE(entries->CreateNew(fresh).IsSuccess());
  EXPECT_EQ(fresh->GetId(), 2u);
  // BootOrder's choice looks at BootOrder only.
  m_store.Put(Name("BootOrder"), 7, Order({0, 3}));
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::BootOrder::Obtain(order).IsSuccess());
  ASSERT_TRUE(order->CreateNew(fresh).IsSuccess());
  EXPECT_EQ(fresh->GetId(), 1u);
  // Without the store the choice fails with the listing's cause.
  Uefi::SetVariablesDirectory(m_store.Join("missing"));
  ASSERT_TRUE(Uefi::BootEntriesEnumerator::Obtain(entries).Failed());
  const Common::Error e = entries->CreateNew(fresh);
  EXPECT_EQ(e.GetCode(), Uefi::kUefiCannotChooseNumber);
  EXPECT_EQ(e.GetSuberror().GetCode(), Uefi::kUefiNoVariablesDirectory);
}

TEST_F(UefiBootEntriesTest, LowerCaseNamesAreKeptAndNewEntriesAreUpperCase) {
  PutEntry("Boot000a", u"firmware's own", {0xAA});
  BootEntryPtr entry;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(10, entry).IsSuccess());
  LoadOptionsPtr lo;
  ASSERT_TRUE(entry->GetLoadOptions(lo).IsSuccess());
  Common::WString description;
  ASSERT_TRUE(lo->GetDescription(description).IsSuccess());
  EXPECT_EQ(description, W(u"firmware's own"));
  ASSERT_TRUE(lo->SetDescription(W(u"renamed")).IsSuccess());
  ASSERT_TRUE(entry->Commit().IsSuccess());
  Hd hd;
  EXPECT_EQ(m_store.Content(Name("Boot000a")),
            Attr(Value(Options(u"renamed", u"\\EFI\\debian\\grubx64.efi", &hd), {0xAA})));
  EXPECT_FALSE(m_store.Exists(Name("Boot000A")));

  // A new entry 11 is written upper case with attributes 7.
  ASSERT_TRUE(Uefi::BootEntry::Obtain(11, entry).IsSuccess());
  EXPECT_FALSE(entry->IsExist());
  ASSERT_TRUE(entry->SetLoadOptions(Options(u"new", u"\\EFI\\new.efi", &hd)).IsSuccess());
  ASSERT_TRUE(entry->Commit().IsSuccess());
  const Bytes written = m_store.Content(Name("Boot000B"));
  ASSERT_GE(written.size(), 4u);
  EXPECT_EQ(Bytes(written.begin(), written.begin() + 4), (Bytes{7, 0, 0, 0}));
  EXPECT_EQ(written, Attr(Value(Options(u"new", u"\\EFI\\new.efi", &hd))));
  EXPECT_FALSE(m_store.Exists(Name("Boot000b")));
}

TEST_F(UefiBootEntriesTest, NewEntry10IsBoot000AWithAttributes7) {
  BootEntryPtr entry;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(10, entry).IsSuccess());
  Hd hd;
  const LoadOptionsPtr lo = Options(u"ten", u"\\EFI\\ten.efi", &hd);
  ASSERT_TRUE(entry->SetLoadOptions(lo).IsSuccess());
  ASSERT_TRUE(entry->SetAdditionalInfo({1, 2}).IsSuccess());
  ASSERT_TRUE(entry->Commit().IsSuccess());
  EXPECT_EQ(m_store.Content(Name("Boot000A")), Attr(Value(lo, {1, 2})));
}

TEST_F(UefiBootEntriesTest, NewEntriesInMemory) {
  BootEntryPtr entry;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(4, entry).IsSuccess());
  Bytes additional;
  // Nothing set and no variable: the store's not-found.
  EXPECT_EQ(entry->GetAdditionalInfo(additional).GetCode(), Uefi::kUefiVariableAbsent);
  LoadOptionsPtr lo;
  ASSERT_TRUE(entry->GetLoadOptions(lo).IsSuccess());
  EXPECT_TRUE(static_cast<Uefi::LoadOptionsImpl&>(*lo).IsEmpty());
  // Options set in memory stay until Commit, also through GetLoadOptions.
  Hd hd;
  ASSERT_TRUE(entry->SetLoadOptions(Options(u"set", u"\\EFI\\a.efi", &hd)).IsSuccess());
  ASSERT_TRUE(entry->SetAdditionalInfo({9, 8, 7}).IsSuccess());
  ASSERT_TRUE(entry->GetLoadOptions(lo).IsSuccess());
  Common::WString description;
  ASSERT_TRUE(lo->GetDescription(description).IsSuccess());
  EXPECT_EQ(description, W(u"set"));
  ASSERT_TRUE(entry->GetAdditionalInfo(additional).IsSuccess());
  EXPECT_EQ(additional, (Bytes{9, 8, 7}));
  EXPECT_FALSE(m_store.Exists(Name("Boot0004")));

  // A load option that fails verification writes nothing.
  ASSERT_TRUE(entry->SetLoadOptions(Options(u"", u"\\EFI\\a.efi", &hd)).IsSuccess());
  const Common::Error e = entry->Commit();
  EXPECT_EQ(e.GetCode(), Uefi::kUefiBadLoadOption);
  EXPECT_TRUE(e.GetSuberror().Failed());
  EXPECT_FALSE(m_store.Exists(Name("Boot0004")));

  // CloneData copies options and data; nothing is written.
  BootEntryPtr target;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(5, target).IsSuccess());
  PutEntry("Boot0006", u"source", {0x55});
  BootEntryPtr source;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(6, source).IsSuccess());
  ASSERT_TRUE(source->CloneData(target).IsSuccess());
  ASSERT_TRUE(target->GetAdditionalInfo(additional).IsSuccess());
  EXPECT_EQ(additional, Bytes{0x55});
  EXPECT_FALSE(m_store.Exists(Name("Boot0005")));
  ASSERT_TRUE(target->Commit().IsSuccess());
  EXPECT_EQ(m_store.Content(Name("Boot0005")), m_store.Content(Name("Boot0006")));
  // An absent source cannot be cloned.
  BootEntryPtr absent;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(8, absent).IsSuccess());
  EXPECT_EQ(absent->CloneData(target).GetCode(), Uefi::kUefiCannotClone);
}

TEST_F(UefiBootEntriesTest, BootOrderWritesOnlyWhatItIsAsked) {
  PutEntry("Boot0001", u"one");
  PutEntry("Boot0003", u"three");
  // 2 names no variable: a stale number.
  m_store.Put(Name("BootOrder"), 3, Order({1, 2, 3}));
  const Bytes one = m_store.Content(Name("Boot0001"));
  std::shared_ptr<Uefi::BootOrder> order;
  ASSERT_TRUE(Uefi::BootOrder::Obtain(order).IsSuccess());
  // Erase(iterator) alone writes nothing.
  order->Erase(order->Begin());
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({1, 2, 3}), 3));

  // Add of a listed entry: only at its new place; the entries are not
  // rewritten, and the stale number does not fail it.
  ASSERT_TRUE(Uefi::BootOrder::Obtain(order).IsSuccess());
  BootEntryPtr three;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(3, three).IsSuccess());
  ASSERT_TRUE(order->Add(order->Begin(), three).IsSuccess());
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({3, 1, 2}), 3));
  EXPECT_EQ(m_store.Content(Name("Boot0001")), one);

  // Erase(entry) drops every place of the number.
  ASSERT_TRUE(order->Add(order->End(), three).IsSuccess());
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({1, 2, 3}), 3));
  ASSERT_TRUE(order->Erase(three).IsSuccess());
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({1, 2}), 3));

  // A new BootOrder is created with attributes 7; an emptied one is deleted.
  ASSERT_EQ(::unlink(m_store.Join(Name("BootOrder")).c_str()), 0);
  ASSERT_TRUE(Uefi::BootOrder::Obtain(order).IsSuccess());
  ASSERT_TRUE(order->Add(order->Begin(), three).IsSuccess());
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({3})));
  ASSERT_TRUE(order->Erase(three).IsSuccess());
  EXPECT_FALSE(m_store.Exists(Name("BootOrder")));
}

TEST_F(UefiBootEntriesTest, RemovingEntries) {
  BootEntryPtr missing;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(7, missing).IsSuccess());
  EXPECT_EQ(missing->Remove().GetCode(), Uefi::kUefiVariableAbsent);

  PutEntry("Boot0001", u"one");
  PutEntry("Boot0002", u"two");
  m_store.Put(Name("BootOrder"), 7, Order({2, 1}));
  BootEntryPtr one;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(1, one).IsSuccess());
  ASSERT_TRUE(Uefi::RemoveEntry(one).IsSuccess());
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({2})));
  EXPECT_FALSE(m_store.Exists(Name("Boot0001")));

  // A BootOrder that cannot be saved keeps the variable.
  m_store.Refuse(Name("BootOrder"));
  BootEntryPtr two;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(2, two).IsSuccess());
  EXPECT_TRUE(Uefi::RemoveEntry(two).Failed());
  EXPECT_TRUE(m_store.Exists(Name("Boot0002")));
}

TEST_F(UefiBootEntriesTest, TheEmulatedBootNextTagsOneEntry) {
  PutEntry("Boot0001", u"one", {0x01, 0x02});
  PutEntry("Boot0002", u"two");
  m_store.Put(Name("BootOrder"), 7, Order({2, 1}));
  std::shared_ptr<Uefi::BootNext> next;
  ASSERT_TRUE(Uefi::BootNext::Obtain(next, 0).IsSuccess());
  BootEntryPtr got;
  EXPECT_EQ(next->Get(got).GetCode(), Uefi::kUefiVariableAbsent);
  EXPECT_TRUE(next->Release().IsSuccess());

  BootEntryPtr one;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(1, one).IsSuccess());
  ASSERT_TRUE(next->Set(one).IsSuccess());
  Hd hd;
  Bytes tagged = {0x01, 0x02};
  tagged.insert(tagged.end(), {'F', 'a', 'k', 'e', '_', 't', 'a', 'g'});
  EXPECT_EQ(m_store.Content(Name("Boot0001")),
            Attr(Value(Options(u"one", u"\\EFI\\debian\\grubx64.efi", &hd), tagged)));
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({1, 2})));
  ASSERT_TRUE(next->Get(got).IsSuccess());
  EXPECT_EQ(got->GetId(), 1u);

  // Another entry: the tagged one is removed first.
  BootEntryPtr two;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(2, two).IsSuccess());
  ASSERT_TRUE(next->Set(two).IsSuccess());
  EXPECT_FALSE(m_store.Exists(Name("Boot0001")));
  EXPECT_EQ(m_store.Content(Name("BootOrder")), Attr(Order({2})));
  ASSERT_TRUE(next->Get(got).IsSuccess());
  EXPECT_EQ(got->GetId(), 2u);
}

TEST_F(UefiBootEntriesTest, BootNextAndBootCurrentNeedTwoBytes) {
  std::shared_ptr<Uefi::BootNext> next;
  ASSERT_TRUE(Uefi::BootNext::Obtain(next, 1).IsSuccess());
  std::shared_ptr<Uefi::BootCurrent> current;
  ASSERT_TRUE(Uefi::BootCurrent::Obtain(current).IsSuccess());
  BootEntryPtr got;
  EXPECT_EQ(next->Get(got).GetCode(), Uefi::kUefiVariableAbsent);
  BootEntryPtr five;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(5, five).IsSuccess());
  ASSERT_TRUE(next->Set(five).IsSuccess());
  EXPECT_EQ(m_store.Content(Name("BootNext")), Attr(Order({5})));
  ASSERT_TRUE(next->Get(got).IsSuccess());
  EXPECT_EQ(got->GetId(), 5u);
  // Read at every call.
  m_store.Put(Name("BootNext"), 7, Order({6}));
  ASSERT_TRUE(next->Get(got).IsSuccess());
  EXPECT_EQ(got->GetId(), 6u);

  m_store.Put(Name("BootNext"), 7, {0x01});
  m_store.Put(Name("BootCurrent"), 6, {0x01});
  for (const Common::Error& e : {next->Get(got), current->Get(got)}) {
    EXPECT_EQ(e.GetCode(), Uefi::kUefiBadSize);
    EXPECT_FALSE(e.GetText().empty());
  }
  m_store.Put(Name("BootCurrent"), 6, {0x03, 0x00, 0xFF});
  ASSERT_TRUE(current->Get(got).IsSuccess());
  EXPECT_EQ(got->GetId(), 3u);
}

// Walks the stand-in as the listing does, for the order it must keep.
std::vector<std::string> DirectoryOrder(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* item = ::readdir(dir)) names.push_back(item->d_name);
  ::closedir(dir);
  return names;
}

TEST_F(UefiBootEntriesTest, ListingTakesTheStoresBootFiles) {
  PutEntry("Boot0000", u"zero");
  PutEntry("Boot000A", u"ten");
  m_store.Put(Name("BootOrder"), 7, Order({10, 0}));
  m_store.Put(Name("BootCurrent"), 6, Order({0}));
  m_store.Put(Name("BootOptionSupport"), 6, {0x03, 0, 0, 0});
  // A load option of another vendor, with no global variable of its number.
  PutEntry("Boot0005", u"vendor's", {}, kOtherVendor);
  std::vector<unsigned short> expected;
  for (const std::string& name : DirectoryOrder(m_store.Path())) {
    if (name == Name("Boot0000")) expected.push_back(0);
    if (name == Name("Boot000A")) expected.push_back(10);
  }
  ASSERT_EQ(expected.size(), 2u);
  EXPECT_EQ(Listed(), expected);

  // Without the store: not enabled.
  Uefi::SetVariablesDirectory(m_store.Join("missing"));
  std::shared_ptr<Uefi::BootEntriesEnumerator> entries;
  EXPECT_EQ(Uefi::BootEntriesEnumerator::Obtain(entries).GetCode(), Uefi::kUefiNoVariablesDirectory);
  ASSERT_NE(entries, nullptr);
}

// ---- tables

TEST(UefiLoadOptionMatch, TemplatesAndEquality) {
  const Hd gpt;
  Hd otherGuid;
  otherGuid.guid = "11111111-2222-3333-4444-555555555555";
  Hd movedGpt = gpt;
  movedGpt.number = 7;
  movedGpt.start = 1;
  movedGpt.size = 2;
  Hd mbr;
  mbr.gpt = false;
  Hd mbrMoved = mbr;
  mbrMoved.start = 99;
  mbrMoved.size = 98;
  Hd mbrOtherNumber = mbr;
  mbrOtherNumber.number = 2;
  Hd mbrOtherSignature = mbr;
  mbrOtherSignature.signature = 0xCAFE;
  const std::u16string path = u"\\EFI\\debian\\grubx64.efi";
  struct Row {
    const char* what;
    LoadOptionsPtr options, templ;
    bool match, equal;
  };
  const Row rows[] = {
      {"the same option", Options(u"d", path, &gpt), Options(u"d", path, &gpt), true, true},
      {"GPT: start, size and number are not compared", Options(u"d", path, &gpt), Options(u"x", path, &movedGpt),
       true, true},
      {"GPT: another GUID", Options(u"d", path, &gpt), Options(u"d", path, &otherGuid), false, false},
      {"path differs in case", Options(u"d", path, &gpt), Options(u"d", u"\\efi\\debian\\grubx64.efi", &gpt),
       false, false},
      {"template with a path only", Options(u"d", path, &gpt), Options(u"d", path, nullptr), true, false},
      {"template with a path only, other path", Options(u"d", path, &gpt), Options(u"d", u"\\x", nullptr), false,
       false},
      {"template with a hard drive only", Options(u"d", u"\\any", &gpt), Options(u"d", u"", &gpt), true, false},
      {"template with neither", Options(u"d", path, &gpt), Options(u"d", u"", nullptr), false, false},
      {"MBR: same signature and number, any start, size and path", Options(u"d", u"\\a", &mbr),
       Options(u"d", u"", &mbrMoved), true, false},
      {"MBR: other number", Options(u"d", path, &mbr), Options(u"d", path, &mbrOtherNumber), false, false},
      {"MBR: other signature", Options(u"d", path, &mbr), Options(u"d", path, &mbrOtherSignature), false, false},
      {"MBR option, GPT template", Options(u"d", path, &mbr), Options(u"d", path, &gpt), false, false},
      {"option without a hard drive", Options(u"d", path, nullptr), Options(u"d", path, &gpt), false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(Uefi::MatchTemplate(*row.options, *row.templ), row.match);
    EXPECT_EQ(*row.options == *row.templ, row.equal);
  }
  // Without a path, not even the object itself is equal.
  const LoadOptionsPtr pathless = Options(u"d", u"", &gpt);
  EXPECT_FALSE(*pathless == *pathless);
}

TEST_F(UefiBootEntriesTest, SearchesAndTheirFailures) {
  PutEntry("Boot0001", u"listed", {'a', 'b', 'c'});
  PutEntry("Boot0002", u"unlisted", {'x', 'y', 'z'});
  PutEntry("Boot0003", u"plain");
  m_store.Put(Name("BootOrder"), 7, Order({3, 1}));
  BootEntryPtr found;
  ASSERT_TRUE(Uefi::FindBootEntryByAdditionalInfo({'b', 'c'}, found).IsSuccess());
  EXPECT_EQ(found->GetId(), 1u);
  // Entries outside BootOrder are not looked at.
  EXPECT_EQ(Uefi::FindBootEntryByAdditionalInfo({'y'}, found).GetCode(), Uefi::kUefiVariableAbsent);
  // Empty bytes: the first entry with optional data.
  ASSERT_TRUE(Uefi::FindBootEntryByAdditionalInfo({}, found).IsSuccess());
  EXPECT_EQ(found->GetId(), 1u);

  Hd hd;
  ASSERT_TRUE(Uefi::FindBootEntryByLoadOptions(Options(u"any", u"\\EFI\\debian\\grubx64.efi", &hd), found)
                  .IsSuccess());
  std::vector<BootEntryPtr> all;
  ASSERT_TRUE(Uefi::FindBootEntriesByLoadOptionsTemplate(Options(u"t", u"", &hd), all).IsSuccess());
  EXPECT_EQ(all.size(), 3u);
  Hd other;
  other.guid = "11111111-2222-3333-4444-555555555555";
  ASSERT_TRUE(Uefi::FindBootEntriesByLoadOptionsTemplate(Options(u"t", u"", &other), all).IsSuccess());
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(Uefi::FindBootEntryByLoadOptions(Options(u"t", u"\\x", &hd), found).GetCode(),
            Uefi::kUefiVariableAbsent);

  // TouchAllEntries stops at the first entry that cannot be written.
  m_store.Put(Name("Boot0003"), 7, Value(Options(u"", u"\\EFI\\debian\\grubx64.efi", &hd)));
  const Bytes one = m_store.Content(Name("Boot0001"));
  EXPECT_EQ(Uefi::TouchAllEntries().GetCode(), Uefi::kUefiBadLoadOption);
  EXPECT_EQ(m_store.Content(Name("Boot0001")), one);

  // Without the store the searches fail with 0x12F0008 over 0x12F0006.
  Uefi::SetVariablesDirectory(m_store.Join("missing"));
  for (const Common::Error& e : {Uefi::FindBootEntryByLoadOptions(Options(u"t", u"\\x", &hd), found),
                                 Uefi::FindBootEntriesByLoadOptionsTemplate(Options(u"t", u"", &hd), all)}) {
    EXPECT_EQ(e.GetCode(), Uefi::kUefiVariableAbsent);
    EXPECT_EQ(e.GetSuberror().GetCode(), Uefi::kUefiNoVariablesDirectory);
  }
}

TEST_F(UefiBootEntriesTest, TextFormsByteForByte) {
  Hd hd;
  hd.number = 0x10002;  // shown as a 16-bit number
  m_store.Put(Name("Boot001F"), 7, Value(Options(u"debian", u"\\EFI\\debian\\grubx64.efi", &hd), {0x1A, 0x00, 0xFF}));
  BootEntryPtr entry;
  ASSERT_TRUE(Uefi::BootEntry::Obtain(0x1F, entry).IsSuccess());
  Common::WString text = W(u"head\r\n");
  ASSERT_TRUE(Uefi::ToString(entry, text).IsSuccess());
  EXPECT_EQ(Common::WStringToUtf8(text),
            "head\r\n"
            "---- 31 ----\r\n"
            "Description: debian\r\n"
            "Path: \\EFI\\debian\\grubx64.efi\r\n"
            "GUID: 0FC63DAF-8483-4772-8E79-3D69D8477DE4\r\n"
            "Partition number: 2\r\n"
            "Begin: 2048\r\n"
            "Partition Size: 65536\r\n"
            "\r\n"
            "----------------\r\n"
            "\r\n"
            "Additional data:\r\n"
            "0001Ah 00000h 000FFh \r\n");

  // No hard drive, no path: Unknown.
  text.clear();
  ASSERT_TRUE(Uefi::ToString(Options(u"bare", u"", nullptr), text).IsSuccess());
  EXPECT_EQ(Common::WStringToUtf8(text),
            "Description: bare\r\nPath: Unknown\r\nGUID: Unknown\r\nPartition number: Unknown\r\n"
            "Begin: Unknown\r\nPartition Size: Unknown\r\n\r\n----------------\r\n\r\n");
  // An entry that cannot be read keeps its first line and fails.
  ASSERT_TRUE(Uefi::BootEntry::Obtain(0x30, entry).IsSuccess());
  text.clear();
  m_store.PutRaw(Name("Boot0030"), {7, 0, 0, 0, 1});
  EXPECT_TRUE(Uefi::ToString(entry, text).Failed());
  EXPECT_EQ(Common::WStringToUtf8(text), "---- 48 ----\r\n");
}

}  // namespace
