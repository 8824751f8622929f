#include "common/trace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "common/text_table.h"

namespace trace_test {

using Common::Error;
using Common::EventField;
using Common::EventVariant;
using Common::WString;

// Read during static initialisation, before any test changes it.
const Common::EventLevel kLevelAtStart = Common::GetTraceLevel();

WString W(const char16_t* text) {
  WString out;
  while (*text) out.push_back(static_cast<unsigned short>(*text++));
  return out;
}

struct Seen {
  std::string sink;
  Common::EventLevel level = 0;
  unsigned module = 0;
  unsigned code = 0;
  bool hasText = false;
  WString text;
  const EventField* fields = nullptr;
  int count = -1;
  const Error::ErrorData* record = nullptr;
};
std::vector<Seen> g_seen;

void Record(const char* sink, Common::EventLevel level, unsigned module, unsigned code,
            const unsigned short* text) {
  Seen s;
  s.sink = sink;
  s.level = level;
  s.module = module;
  s.code = code;
  s.hasText = text != nullptr;
  if (text) s.text = text;
  g_seen.push_back(s);
}

void PlainSink(Common::EventLevel level, unsigned module, unsigned code, const unsigned short* text) {
  Record("plain", level, module, code, text);
}
void FieldsSink(Common::EventLevel level, unsigned module, unsigned code, const unsigned short* text,
                const EventField* fields, int count) {
  Record("fields", level, module, code, text);
  g_seen.back().fields = fields;
  g_seen.back().count = count;
}
void ErrorSink(Common::EventLevel level, const Error& error) {
  Seen s;
  s.sink = "error";
  s.level = level;
  s.code = error.GetCode();
  s.record = error.GetData();
  g_seen.push_back(s);
}

std::vector<std::string> Sinks() {
  std::vector<std::string> out;
  for (const Seen& s : g_seen) out.push_back(s.sink);
  std::sort(out.begin(), out.end());
  return out;
}

const Seen* Find(const std::string& sink) {
  for (const Seen& s : g_seen) {
    if (s.sink == sink) return &s;
  }
  return nullptr;
}

class Trace : public ::testing::Test {
 protected:
  void SetUp() override {
    m_level = Common::GetTraceLevel();
    g_seen.clear();
  }
  void TearDown() override {
    Common::RemoveEventFunc(&PlainSink);
    Common::RemoveEventFunc(&FieldsSink);
    Common::RemoveEventFunc(&ErrorSink);
    Common::SetTraceLevel(m_level);
    g_seen.clear();
  }
  void AddAll() {
    ASSERT_TRUE(Common::AddEventFunc(&PlainSink));
    ASSERT_TRUE(Common::AddEventFunc(&FieldsSink));
    ASSERT_TRUE(Common::AddEventFunc(&ErrorSink));
  }

 private:
  Common::EventLevel m_level = 0;
};

TEST_F(Trace, LevelGate) {
  EXPECT_EQ(kLevelAtStart, 2);
  ASSERT_TRUE(Common::AddEventFunc(&PlainSink));
  struct Row {
    Common::EventLevel traceLevel;
    Common::EventLevel eventLevel;
    bool delivered;
  };
  const Row rows[] = {
      {2, 1, false}, {2, 2, true},  {2, 3, true},  {2, 5, true},  {1, 1, true},
      {1, 0, false}, {4, 3, false}, {4, 4, true},  {6, 5, false}, {-1, 0, true},
      {-1, -2, false}, {0, -1, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << "trace " << row.traceLevel << " event " << row.eventLevel);
    Common::SetTraceLevel(row.traceLevel);
    EXPECT_EQ(Common::GetTraceLevel(), row.traceLevel);
    for (int overload = 0; overload < 5; ++overload) {
      g_seen.clear();
      const unsigned short wide[] = {'w', 0};
      switch (overload) {
        case 0: Common::Event(row.eventLevel, 1, 2, "n"); break;
        case 1: Common::Event(row.eventLevel, 1, 2, "n", nullptr, 0); break;
        case 2: Common::Event(row.eventLevel, 1, 2, wide); break;
        case 3: Common::Event(row.eventLevel, 1, 2, wide, nullptr, 0); break;
        case 4: Common::Event(row.eventLevel, Error(1, 0x70003)); break;
      }
      EXPECT_EQ(g_seen.size(), row.delivered ? 1u : 0u) << "overload " << overload;
    }
  }
}

TEST_F(Trace, LevelLabels) {
  const std::pair<int, const char*> rows[] = {{1, "D"}, {2, "I"}, {3, "W"}, {4, "E"},
                                              {5, "E"}, {0, "?"}, {6, "?"}, {-1, "?"}};
  for (const auto& [level, label] : rows) EXPECT_STREQ(Common::EventLevelLabel(level), label) << level;
}

TEST_F(Trace, EachSinkKindGetsItsViewOfAnEvent) {
  AddAll();

  // A narrow text event: UTF-8 reaches the sinks as UTF-16.
  Common::Event(3, 0x47, 9, "Gr\xC3\xBC\xC3\x9F" "e \xF0\x9F\x98\x80");
  EXPECT_EQ(Sinks(), (std::vector<std::string>{"fields", "plain"}));
  for (const Seen& s : g_seen) {
    EXPECT_EQ(s.level, 3);
    EXPECT_EQ(s.module, 0x47u);
    EXPECT_EQ(s.code, 9u);
    EXPECT_EQ(s.text, W(u"Gr\u00FC\u00DFe \U0001F600"));
  }
  EXPECT_EQ(Find("fields")->fields, nullptr);
  EXPECT_EQ(Find("fields")->count, 0);

  // A UTF-16 event with fields: only the field sink sees them.
  g_seen.clear();
  EventField fields[2] = {{"size", Common::LongULongVariant(4096)}, {"flag", Common::BooleanVariant(true)}};
  Common::Event(2, 7, 0x22, TEXT_FILE_DISK_FULL, fields, 2);
  EXPECT_EQ(Sinks(), (std::vector<std::string>{"fields", "plain"}));
  EXPECT_EQ(Find("fields")->fields, fields);
  EXPECT_EQ(Find("fields")->count, 2);
  EXPECT_EQ(Find("plain")->text, W(u"There is not enough space on the disk."));

  // A null text passes through as null.
  g_seen.clear();
  Common::Event(2, 1, 1, static_cast<const unsigned short*>(nullptr));
  Common::Event(2, 1, 1, static_cast<const char*>(nullptr), fields, -3);
  ASSERT_EQ(g_seen.size(), 4u);
  for (const Seen& s : g_seen) EXPECT_FALSE(s.hasText);
  EXPECT_EQ(g_seen[0].sink == "fields" ? g_seen[0].count : g_seen[1].count, 0);

  // An error event: the error sink gets the record, the others its plain view.
  g_seen.clear();
  Error e(COMMON_LOCATION, 0x103010, "Internal error: plain view");
  Common::Event(4, e);
  EXPECT_EQ(Sinks(), (std::vector<std::string>{"error", "fields", "plain"}));
  EXPECT_EQ(Find("error")->record, e.GetData());
  EXPECT_EQ(Find("error")->level, 4);
  for (const char* name : {"plain", "fields"}) {
    const Seen* s = Find(name);
    EXPECT_EQ(s->module, 0x10u);
    EXPECT_EQ(s->code, 0x3010u);
    EXPECT_TRUE(s->hasText);
    EXPECT_EQ(s->text, W(u"Internal error: plain view"));
  }
  EXPECT_EQ(Find("fields")->fields, nullptr);
  EXPECT_EQ(Find("fields")->count, 0);

  // Switching the default sink off leaves the added sinks alone.
  g_seen.clear();
  Common::EnableDefaultEventFunc(false);
  Common::Event(2, e);
  Common::EnableDefaultEventFunc(true);
  EXPECT_EQ(g_seen.size(), 3u);
  for (int i = 0; i < 2; ++i) CleanEventVariant(fields[i].value);
}

// Three plain sinks, told apart by the order of their calls.
std::vector<int> g_order;
void SinkA(Common::EventLevel, unsigned, unsigned, const unsigned short*) { g_order.push_back(0); }
void SinkB(Common::EventLevel, unsigned, unsigned, const unsigned short*) { g_order.push_back(1); }
void SinkC(Common::EventLevel, unsigned, unsigned, const unsigned short*) { g_order.push_back(2); }

TEST_F(Trace, SinksAreCalledInTheOrderOfTheirAddressesAndCanBeRemoved) {
  Common::EventFunc funcs[] = {&SinkC, &SinkA, &SinkB};
  for (Common::EventFunc f : funcs) ASSERT_TRUE(Common::AddEventFunc(f));
  EXPECT_FALSE(Common::AddEventFunc(&SinkA)) << "added twice";
  g_order.clear();
  Common::Event(3, 1, 1, "x");
  std::vector<std::pair<std::uintptr_t, int>> byAddress = {
      {reinterpret_cast<std::uintptr_t>(&SinkA), 0},
      {reinterpret_cast<std::uintptr_t>(&SinkB), 1},
      {reinterpret_cast<std::uintptr_t>(&SinkC), 2}};
  std::sort(byAddress.begin(), byAddress.end());
  std::vector<int> expected;
  for (const auto& p : byAddress) expected.push_back(p.second);
  EXPECT_EQ(g_order, expected);

  EXPECT_TRUE(Common::RemoveEventFunc(&SinkB));
  EXPECT_FALSE(Common::RemoveEventFunc(&SinkB));
  g_order.clear();
  Common::Event(3, 1, 1, "x");
  EXPECT_EQ(std::count(g_order.begin(), g_order.end(), 1), 0);
  EXPECT_EQ(g_order.size(), 2u);
  EXPECT_TRUE(Common::RemoveEventFunc(&SinkA));
  EXPECT_TRUE(Common::RemoveEventFunc(&SinkC));
  g_order.clear();
  Common::Event(3, 1, 1, "x");
  EXPECT_TRUE(g_order.empty());
}

std::atomic<int> g_counted{0};
void CountingSink(Common::EventLevel, unsigned, unsigned, const unsigned short*) { ++g_counted; }
void CountingErrorSink(Common::EventLevel, const Error&) { ++g_counted; }

TEST_F(Trace, EventsWhileSinksComeAndGo) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> raisers;
  for (int t = 0; t < 4; ++t) {
    raisers.emplace_back([&stop, t] {
      const Error e(1, 0x70003, "Internal error: racing");
      while (!stop.load()) {
        if (t % 2) {
          Common::Event(3, 1, 2, "racing");
        } else {
          Common::Event(3, e);
        }
      }
    });
  }
  for (int i = 0; i < 2000; ++i) {
    Common::AddEventFunc(&CountingSink);
    Common::AddEventFunc(&CountingErrorSink);
    Common::SetTraceLevel(i % 2 ? 2 : 4);
    Common::RemoveEventFunc(&CountingSink);
    Common::RemoveEventFunc(&CountingErrorSink);
  }
  stop = true;
  for (std::thread& t : raisers) t.join();
  const int after = g_counted.load();
  Common::Event(3, 1, 2, "after");
  EXPECT_EQ(g_counted.load(), after) << "removed sinks get nothing";
}

TEST(TraceVariant, ScalarKinds) {
  EXPECT_EQ(Common::LongVariant(-5).kind, 0);
  EXPECT_EQ(Common::LongVariant(-5).value.longValue, -5);
  EXPECT_EQ(Common::ULongVariant(7).kind, 1);
  EXPECT_EQ(Common::ULongVariant(7).value.ulongValue, 7u);
  EXPECT_EQ(Common::DateVariant(45000.5).kind, 2);
  EXPECT_EQ(Common::DateVariant(45000.5).value.doubleValue, 45000.5);
  EXPECT_EQ(Common::DoubleVariant(-0.25).kind, 3);
  EXPECT_EQ(Common::DoubleVariant(-0.25).value.doubleValue, -0.25);
  EXPECT_EQ(Common::LongLongVariant(-1LL << 40).kind, 5);
  EXPECT_EQ(Common::LongLongVariant(-1LL << 40).value.longLongValue, -1LL << 40);
  EXPECT_EQ(Common::LongULongVariant(~0ULL).kind, 6);
  EXPECT_EQ(Common::LongULongVariant(~0ULL).value.ulongLongValue, ~0ULL);
  EXPECT_EQ(Common::BooleanVariant(true).kind, 8);
  EXPECT_TRUE(Common::BooleanVariant(true).value.boolValue);
  EXPECT_EQ(Common::EmptyVariant().kind, 9);
}

TEST(TraceVariant, OwningKindsCopyAndFreeTheirData) {
  // Sources change after the copy is made; CleanEventVariant frees (ASan).
  unsigned short text[] = {'a', 0xD83D, 0xDE00, 0};
  char id[] = "fs_type";
  unsigned char bytes[] = {0, 1, 2, 0xFF};
  EventVariant s = Common::StringVariant(text);
  EventVariant i = Common::IdentifierVariant(id);
  EventVariant b = Common::BinaryVariant(bytes, sizeof(bytes));
  text[0] = 'X';
  id[0] = 'X';
  bytes[0] = 9;
  EXPECT_EQ(s.kind, 4);
  EXPECT_EQ(WString(s.value.string), W(u"a\U0001F600"));
  EXPECT_EQ(i.kind, 7);
  EXPECT_STREQ(i.value.identifier, "fs_type");
  EXPECT_EQ(b.kind, 10);
  ASSERT_EQ(b.size, 4u);
  EXPECT_EQ(b.value.binary[0], 0);
  EXPECT_EQ(b.value.binary[3], 0xFF);

  Error e(COMMON_LOCATION, 0x40011, TEXT_FILE_DISK_FULL);
  e.AddSuberror(Error(2, 0x70003));
  EventVariant err = Common::ErrorVariant(e);
  EXPECT_EQ(err.kind, 11);
  ASSERT_NE(err.value.error, nullptr);
  const Error back = Error::Deserialize(err.value.error, static_cast<unsigned>(err.size));
  EXPECT_EQ(back.GetCode(), 0x40011u);
  EXPECT_EQ(back.GetText(), e.GetText());
  EXPECT_EQ(back.GetSuberror().GetCode(), 0x70003u);

  // Null, empty and size 0 hold no buffer.
  EventVariant nullString = Common::StringVariant(nullptr);
  EventVariant nullId = Common::IdentifierVariant(nullptr);
  EventVariant noBytes = Common::BinaryVariant(bytes, 0);
  EventVariant noError = Common::ErrorVariant(Error());
  EXPECT_EQ(nullString.kind, 4);
  EXPECT_EQ(nullString.value.string, nullptr);
  EXPECT_EQ(nullId.value.identifier, nullptr);
  EXPECT_EQ(noBytes.value.binary, nullptr);
  EXPECT_EQ(noBytes.size, 0u);
  EXPECT_EQ(noError.kind, 11);
  EXPECT_EQ(noError.value.error, nullptr);
  EXPECT_EQ(noError.size, 0u);

  for (EventVariant* v : {&s, &i, &b, &err, &nullString, &nullId, &noBytes, &noError}) {
    Common::CleanEventVariant(*v);
    EXPECT_EQ(v->kind, 9);
    EXPECT_EQ(v->value.string, nullptr);
    EXPECT_EQ(v->size, 0u);
    Common::CleanEventVariant(*v);  // a second clean is harmless
  }
  EventVariant scalar = Common::LongVariant(3);
  Common::CleanEventVariant(scalar);
  EXPECT_EQ(scalar.kind, 9);
}

}  // namespace
