#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/latin_text.h"
#include "common/text_table.h"

namespace error_test {

using Common::Error;
using Common::WString;

WString W(const char16_t* text) {
  WString out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

std::size_t Live() { return Common::LiveErrorRecordsForTesting(); }

// Allocation failures are global state: never leave one armed.
struct NoInjectedFailures {
  ~NoInjectedFailures() { Common::SetErrorAllocationFailuresForTesting(0); }
};

TEST(ErrorRecord, ConstructionsTable) {
  const unsigned short wide[] = {'d', 'i', 's', 'k', 0};
  const unsigned short* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  struct Row {
    const char* what;
    std::function<Error()> make;
    unsigned code;
    WString text;
    int records;  // records allocated by the construction
  };
  const Row rows[] = {
      {"code only", [] { return Error(7, 0x70003); }, 0x70003, {}, 1},
      {"code 0", [] { return Error(7, 0); }, 0, {}, 0},
      {"code 0, UTF-16 text", [] { return Error(7, 0, TEXT_FILE_DISK_FULL); }, 0, {}, 0},
      {"code 0, narrow text", [] { return Error(7, 0, "Internal error: x"); }, 0, {}, 0},
      {"table text", [] { return Error(7, 0x40004, TEXT_FILE_DISK_FULL); }, 0x40004,
       W(u"There is not enough space on the disk."), 1},
      {"own UTF-16 text", [&] { return Error(7, 0x40001, wide); }, 0x40001, W(u"disk"), 1},
      {"narrow text", [] { return Error(7, 0x70001, "Internal error: bad \xE9"); }, 0x70001,
       Common::LatinToWString("Internal error: bad \xE9"), 1},
      {"null UTF-16 text", [&] { return Error(7, 0x40002, nullWide); }, 0x40002, {}, 1},
      {"null narrow text", [&] { return Error(7, 0x40002, nullNarrow); }, 0x40002, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::size_t before = Live();
    {
      Error e = row.make();
      EXPECT_EQ(Live() - before, static_cast<std::size_t>(row.records));
      EXPECT_EQ(e.GetCode(), row.code);
      EXPECT_EQ(e.IsSuccess(), row.code == 0);
      EXPECT_EQ(e.GetData() == nullptr, row.code == 0);
      EXPECT_EQ(e.GetText(), row.text);
      EXPECT_EQ(e.GetLocation(), row.code ? 7u : 0u);
      EXPECT_TRUE(e.GetSuberror().IsSuccess());
    }
    EXPECT_EQ(Live(), before);
  }
  EXPECT_EQ(Error::Success().GetData(), nullptr);
  EXPECT_NE(COMMON_LOCATION, COMMON_LOCATION - 1);
  EXPECT_EQ(COMMON_LOCATION & 0xFFFFFFFFu, static_cast<unsigned long long>(__LINE__));
}

TEST(ErrorRecord, TextsOfCallersAreCopiedTableTextsAreNot) {
  unsigned short wide[] = {'a', 'b', 0};
  char narrow[] = "cd";
  Error w(1, 0x40001, wide);
  Error n(1, 0x40001, narrow);
  wide[0] = 'X';
  narrow[0] = 'X';
  EXPECT_EQ(w.GetText(), W(u"ab"));
  EXPECT_EQ(n.GetText(), W(u"cd"));
  // A copy answers the same text, whether referenced or owned.
  Error t(1, 0x40004, TEXT_FILE_DISK_FULL);
  Error shared = t;
  t.AddSuberror(Error(2, 0x70003));
  EXPECT_EQ(t.GetText(), shared.GetText());
  EXPECT_NE(t.GetData(), shared.GetData());
}

TEST(ErrorRecord, CodeHelpers) {
  EXPECT_EQ(Common::CreateMessageCode(8, 1015), 0x803F7u);
  EXPECT_EQ(Common::CreateMessageCode(11, 1008), 0xB03F0u);
  EXPECT_EQ(Common::GetModuleCode(0x103010), 0x10u);
  EXPECT_EQ(Common::GetErrorCode(0x103010), 0x3010u);
}

TEST(ErrorRecord, AddSuberrorCopiesASharedHeadOnly) {
  const std::size_t before = Live();
  {
    Error a(1, 0x40001, TEXT_FILE_DISK_FULL);
    Error b = a;
    Error cause(2, 0x70003);
    b.AddSuberror(cause);
    EXPECT_TRUE(a.GetSuberror().IsSuccess()) << "the other holder must see no change";
    EXPECT_NE(a.GetData(), b.GetData());
    EXPECT_EQ(b.GetCode(), 0x40001u);
    EXPECT_EQ(b.GetLocation(), 1u);
    EXPECT_EQ(b.GetText(), a.GetText());
    EXPECT_EQ(b.GetSuberror().GetData(), cause.GetData());

    // Unshared: changed in place, an earlier cause is released.
    Error::ErrorData* head = b.GetData();
    const std::size_t withFirstCause = Live();
    b.AddSuberror(Error(3, 0x70004));
    EXPECT_EQ(b.GetData(), head);
    EXPECT_EQ(b.GetSuberror().GetCode(), 0x70004u);
    EXPECT_EQ(Live(), withFirstCause + 1) << "the first cause is still held by `cause`";
    b.AddSuberror(Error());
    EXPECT_TRUE(b.GetSuberror().IsSuccess());

    // Empty: becomes the cause itself.
    Error empty;
    empty.AddSuberror(cause);
    EXPECT_EQ(empty.GetData(), cause.GetData());
    EXPECT_TRUE(b.Contains(0x40001));
    b.AddSuberror(cause);
    EXPECT_TRUE(b.Contains(0x70003));
    EXPECT_FALSE(b.Contains(0x70004));
  }
  EXPECT_EQ(Live(), before);
}

TEST(ErrorRecord, ChainIsFreedWithItsLastHandle) {
  const std::size_t before = Live();
  {
    Error top(1, 0x70003);
    {
      Error middle(2, 0x40001, "read");
      middle.AddSuberror(Error(3, 0x59001));
      top.AddSuberror(middle);
    }
    EXPECT_EQ(Live(), before + 3);
    Error copy = top.GetSuberror();
    top = Error();
    EXPECT_EQ(Live(), before + 2);
    EXPECT_EQ(copy.GetSuberror().GetCode(), 0x59001u);
  }
  EXPECT_EQ(Live(), before);

  // A very long chain is released without recursion.
  {
    Error e;
    for (int i = 0; i < 200000; ++i) {
      Error next(i, 0x70003);
      next.AddSuberror(e);
      e = std::move(next);
    }
    EXPECT_EQ(Live(), before + 200000);
  }
  EXPECT_EQ(Live(), before);
}

TEST(ErrorRecord, AddPosixErrorAppendsAtTheEndOfTheChain) {
  const WString description = Common::LatinToWString(std::strerror(ENOENT));
  {
    Error e = Error(1, 0x40011, TEXT_FILE_DISK_FULL);
    e.AddPosixError(ENOENT);
    Error p = e.GetSuberror();
    EXPECT_EQ(p.GetCode(), Common::kPosixErrorCode);
    EXPECT_EQ(p.GetNumber("errno"), static_cast<unsigned long long>(ENOENT));
    EXPECT_EQ(p.GetText(), description);
    EXPECT_STREQ(p.GetFieldList(), "errno,$module");
    EXPECT_EQ(p.GetNumber("code"), 0xFFF1u);
    EXPECT_TRUE(p.GetSuberror().IsSuccess());
  }
  {
    // The existing causes stay; another holder of the inner record sees no change.
    Error inner(2, 0x40001);
    Error outer(1, 0x70003);
    outer.AddSuberror(inner);
    Error otherHolder = outer;
    outer.AddPosixError(EIO);
    ASSERT_EQ(outer.GetSuberror().GetCode(), 0x40001u);
    EXPECT_EQ(outer.GetSuberror().GetSuberror().GetCode(), Common::kPosixErrorCode);
    EXPECT_EQ(outer.GetSuberror().GetSuberror().GetNumber("errno"),
              static_cast<unsigned long long>(EIO));
    EXPECT_TRUE(inner.GetSuberror().IsSuccess());
    EXPECT_TRUE(otherHolder.GetSuberror().GetSuberror().IsSuccess());
  }
  {
    Error empty;
    empty.AddPosixError(EACCES);
    EXPECT_EQ(empty.GetCode(), Common::kPosixErrorCode);
    Error unknown(1, 0x40003);
    unknown.AddPosixError(123456);
    EXPECT_FALSE(unknown.GetSuberror().GetText().empty());
  }
}

// A kind of another subsystem: a path field, its own text, and no copy
// operation of its own (the default copy must keep what it answers).
class PathErrorData : public Error::ErrorData {
 public:
  PathErrorData(unsigned long long location, unsigned code, const char16_t* path)
      : ErrorData(location, code), m_path(W(path)) {}
  const unsigned short* GetWString(const char* name) const noexcept override {
    if (std::strcmp(name, "path") == 0) return m_path.c_str();
    return ErrorData::GetWString(name);
  }
  const char* GetFieldList() const noexcept override { return "path,$module"; }
  WString GetText() const override { return Common::_ErrorDefaultGetText_WString(this); }

 private:
  WString m_path;
};

TEST(ErrorRecord, TypedKindsAnswerTheirFieldsAndTheDefaults) {
  Error e(new PathErrorData(5, 0x290007, u"/backup/a.kaf"));
  EXPECT_STREQ(e.GetFieldList(), "path,$module");
  EXPECT_EQ(WString(e.GetWString("path")), W(u"/backup/a.kaf"));
  EXPECT_EQ(e.GetText(), W(u"/backup/a.kaf"));
  EXPECT_STREQ(e.GetAString("$module"), "");
  EXPECT_EQ(e.GetAString("$module"), _ErrorModuleName);
  EXPECT_EQ(e.GetNumber("code"), 0x0007u);
  EXPECT_EQ(e.GetNumber("Code"), 0u) << "names compare exactly";
  EXPECT_EQ(e.GetWString("Path"), nullptr);
  EXPECT_EQ(e.GetAString("path"), nullptr);
  EXPECT_EQ(e.GetNumber("path"), 0u);

  // Shared, so AddSuberror copies it through the default copy.
  Error other = e;
  e.AddSuberror(Error(1, 0x40001));
  EXPECT_NE(e.GetData(), other.GetData());
  EXPECT_STREQ(e.GetFieldList(), "path,$module");
  EXPECT_EQ(WString(e.GetWString("path")), W(u"/backup/a.kaf"));
  EXPECT_EQ(e.GetText(), W(u"/backup/a.kaf"));
  EXPECT_EQ(e.GetLocation(), 5u);
  EXPECT_EQ(e.GetSuberror().GetCode(), 0x40001u);

  // Plain records: default field list, "$module", and "code" = low 16 bits.
  Error plain(1, 0x103010, TEXT_FILE_DISK_FULL);
  EXPECT_STREQ(plain.GetFieldList(), "$module");
  EXPECT_EQ(plain.GetNumber("code"), 0x3010u);
  EXPECT_STREQ(plain.GetAString("$module"), "");
  EXPECT_EQ(plain.GetNumber("anything"), 0u);

  // The named text defaults.
  Common::ErrorFieldValue f[2];
  f[0].name = "id";
  f[0].type = Common::ErrorFieldType::Narrow;
  f[0].narrow = "archive-7";
  f[1].name = "$module";
  f[1].type = Common::ErrorFieldType::Narrow;
  f[1].narrow = "";
  Error narrow = Common::MakeFieldError(1, 0x1C0001, {}, "$module,id", f, 2);
  EXPECT_EQ(Common::_ErrorDefaultGetText_AString(narrow.GetData()), W(u"archive-7"));
  EXPECT_EQ(Common::_ErrorDefaultGetText_WString(narrow.GetData()), WString());
  EXPECT_EQ(Common::_ErrorDefaultGetText_NoMessage(e.GetData()), WString());
}

// --- serialised form ---------------------------------------------------------------

Error SampleChain() {
  const char16_t wideText[] = u"Fichier \u00E9 \U0001F600";  // with a surrogate pair
  std::vector<unsigned short> units;
  for (const char16_t* p = wideText; *p; ++p) units.push_back(*p);
  units.push_back(0);

  Common::ErrorFieldValue fields[4];
  fields[0].name = "path";
  fields[0].type = Common::ErrorFieldType::Wide;
  const WString path = W(u"/mnt/\U0001F4BE/x");
  fields[0].wide = path;
  fields[1].name = "EnumTypeName";
  fields[1].type = Common::ErrorFieldType::Narrow;
  fields[1].narrow = "fs_type";
  fields[2].name = "ErrorValue";
  fields[2].type = Common::ErrorFieldType::Number;
  fields[2].number = 0xFFFFFFFFFFFFFFF0ull;
  fields[3].name = "$module";
  fields[3].type = Common::ErrorFieldType::Narrow;
  fields[3].narrow = "";
  Error typed = Common::MakeFieldError(0x1234567890ABCDEFull, 0x470001, W(u"Bad {0}"),
                                       "path,ErrorValue,EnumTypeName,$module", fields, 4);

  Error top(COMMON_LOCATION, 0x70003, units.data());
  Error middle(COMMON_LOCATION, 0x70001, "Internal error: narrow \xE9");
  middle.AddSuberror(typed);
  top.AddSuberror(middle);
  top.AddPosixError(ENOSPC);
  return top;
}

std::vector<char> Bytes(const Error& e) {
  unsigned length = 0;
  char* data = e.Serialize(length);
  std::vector<char> out(data, data + length);
  delete[] data;
  return out;
}

// Same answers, record by record.
void ExpectSameChain(const Error& a, const Error& b) {
  Error x = a;
  Error y = b;
  int depth = 0;
  while (x.GetData() || y.GetData()) {
    SCOPED_TRACE(depth);
    ASSERT_TRUE(x.GetData() && y.GetData());
    EXPECT_EQ(x.GetCode(), y.GetCode());
    EXPECT_EQ(x.GetLocation(), y.GetLocation());
    EXPECT_EQ(x.GetText(), y.GetText());
    EXPECT_STREQ(x.GetFieldList(), y.GetFieldList());
    std::string list = x.GetFieldList();
    std::size_t pos = 0;
    while (pos <= list.size()) {
      std::size_t end = list.find(',', pos);
      if (end == std::string::npos) end = list.size();
      const std::string name = list.substr(pos, end - pos);
      pos = end + 1;
      const unsigned short* wx = x.GetWString(name.c_str());
      const unsigned short* wy = y.GetWString(name.c_str());
      ASSERT_EQ(wx == nullptr, wy == nullptr) << name;
      if (wx) {
        EXPECT_EQ(WString(wx), WString(wy)) << name;
      }
      const char* ax = x.GetAString(name.c_str());
      const char* ay = y.GetAString(name.c_str());
      ASSERT_EQ(ax == nullptr, ay == nullptr) << name;
      if (ax) {
        EXPECT_STREQ(ax, ay) << name;
      }
      EXPECT_EQ(x.GetNumber(name.c_str()), y.GetNumber(name.c_str())) << name;
    }
    EXPECT_EQ(x.GetNumber("code"), y.GetNumber("code"));
    x = x.GetSuberror();
    y = y.GetSuberror();
    ++depth;
  }
}

TEST(ErrorSerialize, RoundTripKeepsTheWholeChain) {
  const Error original = SampleChain();
  const std::vector<char> blob = Bytes(original);
  ASSERT_FALSE(blob.empty());
  const Error back = Error::Deserialize(blob.data(), static_cast<unsigned>(blob.size()));
  ExpectSameChain(original, back);
  EXPECT_EQ(back.GetSuberror().GetSuberror().GetNumber("ErrorValue"), 0xFFFFFFFFFFFFFFF0ull);
  EXPECT_EQ(Bytes(back), blob) << "serialising what was read gives the same bytes";
}

TEST(ErrorSerialize, EmptyErrorAndFixedLayout) {
  unsigned length = 99;
  EXPECT_EQ(Error().Serialize(length), nullptr);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(Error::Deserialize(nullptr, 0).GetData(), nullptr);
  const char empty[] = {'C', 'E', 'R', '1', 0, 0, 0, 0};
  EXPECT_EQ(Error::Deserialize(empty, sizeof(empty)).GetData(), nullptr);

  // One code-only record, byte for byte.
  const std::vector<char> blob = Bytes(Error(0x0102030405060708ull, 0x40011));
  const unsigned char expected[] = {
      'C', 'E', 'R', '1', 1, 0, 0, 0,              // magic, one record
      0x11, 0x00, 0x04, 0x00,                      // code
      8, 7, 6, 5, 4, 3, 2, 1,                      // location
      0, 0, 0, 0,                                  // no text
      7, 0, 0, 0, '$', 'm', 'o', 'd', 'u', 'l', 'e',  // field list
      1, 0, 0, 0,                                  // one field
      2, 7, 0, '$', 'm', 'o', 'd', 'u', 'l', 'e',  // narrow "$module"
      0, 0, 0, 0};                                 // = ""
  ASSERT_EQ(blob.size(), sizeof(expected));
  EXPECT_EQ(std::memcmp(blob.data(), expected, sizeof(expected)), 0);
}

TEST(ErrorSerialize, LongChainsAreCutToTheLimit) {
  Error e;
  for (int i = 0; i < 100; ++i) {
    Error next(i, 0x70003 + i);
    next.AddSuberror(e);
    e = std::move(next);
  }
  const std::vector<char> blob = Bytes(e);
  Error back = Error::Deserialize(blob.data(), static_cast<unsigned>(blob.size()));
  int depth = 0;
  for (Error x = back; x.GetData(); x = x.GetSuberror()) ++depth;
  EXPECT_EQ(depth, static_cast<int>(Common::kMaxSerializedChain));
  EXPECT_EQ(back.GetCode(), e.GetCode());

  // A count above the limit is refused before anything is read.
  std::vector<char> tooMany = blob;
  tooMany[4] = static_cast<char>(Common::kMaxSerializedChain + 1);
  EXPECT_EQ(Error::Deserialize(tooMany.data(), static_cast<unsigned>(tooMany.size())).GetCode(),
            Common::kCorruptErrorRecordCode);
}

bool IsCorruptRecord(const Error& e) {
  return e.GetCode() == Common::kCorruptErrorRecordCode && e.GetSuberror().IsSuccess() &&
         e.GetText() == W(u"The error record is damaged.");
}

// Whatever Deserialize accepted must be a sound chain: bounded, and stable
// under another serialise/deserialise pass. Counts the accepted inputs.
void ExpectSoundResult(const std::vector<char>& input, int& accepted) {
  const Error e = Error::Deserialize(input.data(), static_cast<unsigned>(input.size()));
  if (IsCorruptRecord(e) || e.GetData() == nullptr) return;
  ++accepted;
  int depth = 0;
  for (Error x = e; x.GetData(); x = x.GetSuberror()) ++depth;
  ASSERT_LE(depth, static_cast<int>(Common::kMaxSerializedChain));
  const std::vector<char> again = Bytes(e);
  const Error back = Error::Deserialize(again.data(), static_cast<unsigned>(again.size()));
  ASSERT_FALSE(IsCorruptRecord(back));
  ASSERT_EQ(Bytes(back), again);
}

TEST(ErrorSerialize, EveryTruncationIsACorruptRecord) {
  const std::vector<char> blob = Bytes(SampleChain());
  for (std::size_t n = 1; n < blob.size(); ++n) {
    // An exact-size copy, so ASan sees any read past the end.
    std::vector<char> cut(blob.begin(), blob.begin() + static_cast<std::ptrdiff_t>(n));
    const Error e = Error::Deserialize(cut.data(), static_cast<unsigned>(n));
    ASSERT_TRUE(IsCorruptRecord(e)) << "length " << n;
  }
  std::vector<char> longer = blob;
  longer.push_back(0);
  EXPECT_TRUE(IsCorruptRecord(Error::Deserialize(longer.data(), static_cast<unsigned>(longer.size()))));
  EXPECT_TRUE(IsCorruptRecord(Error::Deserialize(nullptr, 12)));
}

TEST(ErrorSerialize, MutatedBlobsNeverCrash) {
  const std::vector<char> blob = Bytes(SampleChain());
  int accepted = 0;
  // Every 32-bit slot set to huge counts.
  for (std::size_t at = 0; at + 4 <= blob.size(); ++at) {
    for (unsigned value : {0xFFFFFFFFu, 0x7FFFFFFFu, 0x00010000u}) {
      std::vector<char> m = blob;
      std::memcpy(m.data() + at, &value, 4);
      ExpectSoundResult(m, accepted);
    }
  }
  int rejected = 0;
  std::mt19937 random(20261216);
  for (int round = 0; round < 10000; ++round) {
    std::vector<char> m = blob;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < edits; ++i) {
      const std::size_t at = random() % m.size();
      switch (random() % 4) {
        case 0: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
        case 1: m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<char>(random())); break;
        default: m[at] = static_cast<char>(random()); break;
      }
      if (m.empty()) m.push_back('C');
    }
    m.shrink_to_fit();
    const int acceptedBefore = accepted;
    ExpectSoundResult(m, accepted);
    if (HasFatalFailure()) {
      ADD_FAILURE() << "round " << round;
      return;
    }
    rejected += accepted == acceptedBefore;
  }
  // Both outcomes occur: changed values are read, broken structure is refused.
  EXPECT_GT(accepted, 100);
  EXPECT_GT(rejected, 1000);
}

// --- allocation failure and threads -----------------------------------------------------

TEST(ErrorRecord, AllocationFailureGivesTheSharedOutOfMemoryRecord) {
  NoInjectedFailures guard;
  Error::ErrorData* oom = Common::_ErrorOutOfMemory();
  EXPECT_EQ(oom->Code(), Common::kOutOfMemoryCode);
  EXPECT_EQ(Common::kOutOfMemoryCode, 0x40006u);

  Common::SetErrorAllocationFailuresForTesting(3);
  Error a(1, 0x70003, TEXT_FILE_DISK_FULL);
  Error b(1, 0x70003, "Internal error: x");
  Error c(1, 0x70003);
  Error ok(1, 0x70004);
  for (const Error* e : {&a, &b, &c}) {
    EXPECT_EQ(e->GetData(), oom);
    EXPECT_EQ(e->GetCode(), 0x40006u);
    EXPECT_EQ(e->GetText(), W(u"Not enough memory."));
  }
  EXPECT_NE(ok.GetData(), oom);
  EXPECT_EQ(ok.GetCode(), 0x70004u);

  // No copy can be made: nothing is attached, the other holder is untouched.
  Error shared = ok;
  Common::SetErrorAllocationFailuresForTesting(-1);
  shared.AddSuberror(a);
  EXPECT_TRUE(shared.GetSuberror().IsSuccess());
  EXPECT_EQ(shared.GetData(), ok.GetData());
  shared.AddPosixError(ENOENT);
  EXPECT_TRUE(shared.GetSuberror().IsSuccess());
  unsigned length = 5;
  EXPECT_EQ(ok.Serialize(length), nullptr);
  EXPECT_EQ(length, 0u);
  Common::SetErrorAllocationFailuresForTesting(0);
  const std::vector<char> blob = Bytes(SampleChain());
  Common::SetErrorAllocationFailuresForTesting(-1);
  EXPECT_EQ(Error::Deserialize(blob.data(), static_cast<unsigned>(blob.size())).GetData(), oom);
  Common::SetErrorAllocationFailuresForTesting(0);

  // The shared record survives every release and can itself take a cause.
  a = Error();
  b = Error();
  c = Error();
  EXPECT_EQ(oom->Code(), 0x40006u);
  Error more = Common::OutOfMemoryError();
  more.AddSuberror(Error(2, 0x40001));
  EXPECT_NE(more.GetData(), oom);
  EXPECT_EQ(more.GetCode(), 0x40006u);
  EXPECT_EQ(more.GetText(), W(u"Not enough memory."));
  EXPECT_TRUE(Common::OutOfMemoryError().GetSuberror().IsSuccess());
}

TEST(ErrorRecord, SixteenThreadsCopyAndDropOneHandle) {
  const std::size_t before = Live();
  {
    Error shared(1, 0x70003, "Internal error: shared");
    shared.AddSuberror(Error(2, 0x40001));
    std::vector<std::thread> threads;
    for (int t = 0; t < 16; ++t) {
      threads.emplace_back([&shared] {
        for (int i = 0; i < 20000; ++i) {
          Error copy = shared;
          Error cause = copy.GetSuberror();
          if (copy.GetCode() != 0x70003 || cause.GetCode() != 0x40001) std::abort();
          Error moved = std::move(copy);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(shared.GetData()->IsShared());
    EXPECT_EQ(Live(), before + 2);
  }
  EXPECT_EQ(Live(), before);
}

}  // namespace
