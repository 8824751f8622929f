// Processor::Variant: kinds and payload ownership, typed reads, interface
// queries, the error records and the payload pools.

#include "processor/variant.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "common/text.h"
#include "processor/compare.h"
#include "processor/ifacefactory.h"
#include "processor/number_format.h"
#include "processor/size_format.h"
#include "processor/string.h"
#include "tests/processor/test_objects.h"

namespace variant_test {

using Processor::Variant;

std::string Narrow(const Common::Error& e, const char* name) {
  const char* v = e.GetAString(name);
  return v ? v : "<none>";
}

std::string Wide(const Common::Error& e, const char* name) {
  const unsigned short* v = e.GetWString(name);
  return v ? Common::WStringToUtf8(v) : "<none>";
}

// Runs `f`, which must throw Variant::Error; returns it.
template <class F>
Common::Error VariantErrorOf(F&& f) {
  try {
    f();
  } catch (const Variant::Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Variant::Error";
  return Common::Error();
}

TEST(VariantKinds, EachConstructorGivesItsTypeAndReadsBack) {
  EXPECT_EQ(Variant().GetType(), Variant::TEmpty);
  EXPECT_EQ(Variant(Processor::Date(1500.0)).GetValue<Processor::Date>().GetValue(), 1500.0);
  EXPECT_EQ(Variant(2.5).GetValue<double>(), 2.5);
  EXPECT_EQ(Variant(-7).GetValue<int>(), -7);
  EXPECT_EQ(Variant(7u).GetValue<unsigned int>(), 7u);
  EXPECT_EQ(Variant(-(1LL << 40)).GetValue<long long>(), -(1LL << 40));
  EXPECT_EQ(Variant(~0ULL).GetValue<unsigned long long>(), ~0ULL);
  EXPECT_EQ(Variant(true).GetType(), Variant::TBool);
  EXPECT_EQ(Variant(true).GetWordPayload(), 1u);
  EXPECT_EQ(Variant(Processor::String(u"text")).GetValue<Processor::String>(), Processor::String(u"text"));
  EXPECT_EQ(Variant(u"wide").GetType(), Variant::TString);
  // A literal is an identifier, never a boolean.
  EXPECT_EQ(Variant("ident").GetValue<std::string>(), "ident");
  EXPECT_EQ(Variant(std::string("id2")).GetType(), Variant::TIdentifier);
  EXPECT_EQ(Variant(Common::Error(COMMON_LOCATION, 0x40005)).GetType(), Variant::TError);
}

TEST(VariantKinds, ThirtyTwoBitReadersTakeTheLowBitsOfTheWord) {
  // A TLong's word sign-extended, a TULong's zero-extended.
  EXPECT_EQ(Variant(-1).GetWordPayload(), ~0ULL);
  EXPECT_EQ(Variant(0xFFFFFFFFu).GetWordPayload(), 0xFFFFFFFFULL);
  EXPECT_EQ(Variant(-1).GetValue<int>(), -1);
  EXPECT_EQ(Variant(0xFFFFFFFFu).GetValue<unsigned int>(), 0xFFFFFFFFu);
}

TEST(VariantKinds, MovedFromValuesAreEmptyAndDestroyedOnesLetGoOfTheirPayload) {
  Variant a(Processor::String(u"x"));
  Variant b(std::move(a));
  EXPECT_EQ(a.GetType(), Variant::TEmpty);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(b.GetType(), Variant::TString);
  // What a destroyed value itself holds is no longer defined (an optimiser
  // may drop the destructor's last stores); what it held is let go.
  const unsigned char bytes[] = {7};
  Processor::AutoRef<Processor::Binary> binary = Processor::MakeRef<Processor::Binary>(bytes, 1u);
  ASSERT_TRUE(binary);
  alignas(Variant) unsigned char storage[sizeof(Variant)];
  auto* v = new (storage) Variant(binary);
  EXPECT_EQ(binary->GetRefCount(), 2u);
  v->~Variant();
  EXPECT_EQ(binary->GetRefCount(), 1u);
}

TEST(VariantSharing, CopiesOfBinaryShareOneBufferFreedWithTheLastCopy) {
  const unsigned char bytes[] = {1, 2, 3};
  Processor::AutoRef<Processor::Binary> binary = Processor::MakeRef<Processor::Binary>(bytes, 3u);
  ASSERT_TRUE(binary);
  Processor::Binary* raw = binary.get();
  auto first = std::make_unique<Variant>(binary);
  binary.Reset();
  EXPECT_EQ(raw->GetRefCount(), 1u);
  auto copy = std::make_unique<Variant>(*first);
  Variant assigned;
  assigned = +*copy;
  EXPECT_EQ(first->GetBinaryPayload(), raw);
  EXPECT_EQ(copy->GetBinaryPayload(), raw);
  EXPECT_EQ(assigned.GetBinaryPayload(), raw);
  EXPECT_EQ(raw->GetRefCount(), 3u);
  EXPECT_EQ(raw->GetData()[2], 3);
  first.reset();
  copy.reset();
  EXPECT_EQ(raw->GetRefCount(), 1u);
}

TEST(VariantSharing, CopiesOfErrorShareTheRecord) {
  Common::Error error(COMMON_LOCATION, 0x40005, "read failed");
  Variant a(error);
  Variant b(a);
  EXPECT_EQ(a.GetErrorPayload().GetData(), error.GetData());
  EXPECT_EQ(b.GetErrorPayload().GetData(), error.GetData());
  EXPECT_EQ(b.GetErrorPayload().GetCode(), 0x40005u);
  // The success error is a TError without a record.
  EXPECT_TRUE(Variant(Common::Error()).GetErrorPayload().IsSuccess());
}

TEST(VariantSharing, CopiesOfInterfaceShareTheObjectAndHoldOneReferenceEach) {
  ProcessorTest::Counts counts;
  {
    Processor::AutoRef<ProcessorTest::ISquare> square(new ProcessorTest::Square(counts, 3));
    Variant a(square);
    Variant b(a);
    Variant c;
    c = b;
    EXPECT_EQ(square->GetRefCount(), 4u);
    EXPECT_EQ(b.GetInterfacePayload(), a.GetInterfacePayload());
    EXPECT_EQ(a.GetMetaClass()->GetId(), ProcessorTest::ISquare::InterfaceId);
    // The query goes to the object: it answers its other interfaces.
    Processor::AutoRef<ProcessorTest::IColored> colored(c._QueryInterface(ProcessorTest::IColored::InterfaceId));
    ASSERT_TRUE(colored);
    EXPECT_EQ(colored->Color(), 7);
  }
  EXPECT_EQ(counts.Alive(), 0);
}

TEST(VariantTypedRead, AWrongTypeGivesTheGetValueErrorWithItsFields) {
  const Common::Error e = VariantErrorOf([] { (void)Variant(5LL).GetValue<int>(); });
  EXPECT_EQ(e.GetCode(), Variant::kGetValueErrorCode);
  EXPECT_EQ(Common::WStringToUtf8(e.GetText()),
            "Failed to get value of type \"{0}\" from variant value of type \"{1}\".");
  EXPECT_STREQ(e.GetFieldList(), "WantedType,ValueType,Value,$module");
  EXPECT_EQ(Narrow(e, "WantedType"), "TLong");
  EXPECT_EQ(Narrow(e, "ValueType"), "TLong64");
  EXPECT_EQ(Wide(e, "Value"), "5");

  const Common::Error s = VariantErrorOf([] { Variant(u"abc").CheckWhatTypeIs(Variant::TDouble); });
  EXPECT_EQ(s.GetCode(), 0xF0002u);
  EXPECT_EQ(Narrow(s, "ValueType"), "TString");
  EXPECT_EQ(Wide(s, "Value"), "abc");
  // Caught as the base type too, and the value is unchanged.
  Variant v(1.5);
  EXPECT_THROW((void)v.GetValue<Processor::String>(), Common::Error);
  EXPECT_EQ(v.GetValue<double>(), 1.5);
}

TEST(VariantTypedRead, IllegalOperationAndConversionRecords) {
  const Common::Error op = Variant::FormatIllegalOperationError(Variant::TBinary);
  EXPECT_EQ(op.GetCode(), 0xF0003u);
  EXPECT_EQ(Narrow(op, "Type"), "TBinary");
  EXPECT_EQ(Common::WStringToUtf8(op.GetText()),
            "Data type \"{0}\" does not support arithmetical operations.");
  const Common::Error conv = Variant::FormatConversionError(Variant(), Variant::TULong);
  EXPECT_EQ(conv.GetCode(), 0xF0001u);
  EXPECT_EQ(Narrow(conv, "ValueType"), "TEmpty");
  EXPECT_EQ(Wide(conv, "Value"), "<void>");
  EXPECT_EQ(Narrow(conv, "TargetType"), "TULong");
}

// An object that gives itself as a value.
class Source : public Processor::InterfaceImpl<Source, Processor::VariantSource> {
 public:
  Variant ToVariant(Variant::Type t) const override {
    if (t == Variant::TLong) return Variant(42);
    return Variant(std::string("not a number"));
  }
};

class Installed : public Processor::IfaceFactory {
 public:
  Installed() { m_previous = Install(this); }
  ~Installed() override { Install(m_previous); }
  Processor::InterfaceResult _QueryInterface(unsigned long, const Variant& value) override {
    ++asked;
    lastType = value.GetType();
    return Processor::InterfaceResult();
  }
  int asked = 0;
  Variant::Type lastType = Variant::TEmpty;

 private:
  IfaceFactory* m_previous = nullptr;
};

TEST(VariantInterface, FromInterfaceReadsThroughTheValueSource) {
  Processor::AutoRef<Processor::VariantSource> source(new Source);
  EXPECT_EQ(Variant(source).FromInterface<int>(Variant::TLong), 42);
  // Through another interface of the same object.
  Processor::AutoRef<Processor::Interface> plain(new Source);
  EXPECT_EQ(Variant(plain).FromInterface<int>(Variant::TLong), 42);
  // A source that answers another type: the get-value error.
  const Common::Error e = VariantErrorOf([&] { (void)Variant(source).FromInterface<int>(Variant::TULong); });
  EXPECT_EQ(e.GetCode(), 0xF0002u);
}

TEST(VariantInterface, FromInterfaceWithoutASourceIsAConversionError) {
  ProcessorTest::Counts counts;
  Processor::AutoRef<ProcessorTest::ISquare> square(new ProcessorTest::Square(counts, 2));
  for (const Variant& v : {Variant(square), Variant(static_cast<void*>(nullptr),
                                                    Processor::InterfaceMetaClass<ProcessorTest::ISquare>::GetInstance())}) {
    const Common::Error e = VariantErrorOf([&] { (void)v.FromInterface<int>(Variant::TLong); });
    EXPECT_EQ(e.GetCode(), 0xF0001u);
    EXPECT_EQ(Narrow(e, "ValueType"), "TInterface");
    EXPECT_EQ(Narrow(e, "TargetType"), "TLong");
  }
}

TEST(VariantInterface, NullInterfaceNeverReachesTheFactoryOtherValuesDo) {
  Installed factory;
  const Variant null(static_cast<void*>(nullptr), Processor::InterfaceMetaClass<Processor::Compare>::GetInstance());
  EXPECT_FALSE(null._QueryInterface(Processor::Compare::InterfaceId));
  EXPECT_EQ(factory.asked, 0);
  EXPECT_FALSE(Variant(u"text")._QueryInterface(Processor::Compare::InterfaceId));
  EXPECT_EQ(factory.asked, 1);
  EXPECT_EQ(factory.lastType, Variant::TString);
  // An object that does not offer the interface is offered to the factory.
  ProcessorTest::Counts counts;
  Processor::AutoRef<ProcessorTest::ISquare> square(new ProcessorTest::Square(counts, 1));
  EXPECT_FALSE(Variant(square).ToInterface<Processor::Compare>());
  EXPECT_EQ(factory.asked, 2);
}

class Ordered : public Processor::InterfaceImpl<Ordered, Processor::CompareTree> {
 public:
  int Compare(Processor::Interface*) const override { return kEqual; }
};

TEST(VariantInterface, ToInterfaceFindsCompareAndCompareTree) {
  Processor::AutoRef<Processor::CompareTree> tree(new Ordered);
  const Variant v(tree);
  Processor::AutoRef<Processor::CompareTree> t = v.ToInterface<Processor::CompareTree>();
  Processor::AutoRef<Processor::Compare> c = v.ToInterface<Processor::Compare>();
  ASSERT_TRUE(t);
  ASSERT_TRUE(c);
  EXPECT_EQ(t.get(), tree.get());
  EXPECT_TRUE(c->Equal(nullptr));
}

TEST(VariantTypes, TheTypeEnumerationNamesTheFourteenKinds) {
  const auto& items = Variant::_GetTypeEnumItems();
  EXPECT_EQ(items.GetCount(), 14u);
  EXPECT_EQ(items.GetTypeName(), "Type");
  EXPECT_EQ(Processor::StringEnum::FromString(items, "TString"), 4);
  EXPECT_EQ(Processor::StringEnum::ToString(items, 4), "TString");
  EXPECT_EQ(Processor::StringEnum::FromString(items, "TEmpty"), 13);
  for (unsigned int t = 0; t < Variant::kTypeCount; ++t)
    EXPECT_EQ(Processor::StringEnum::ToString(items, static_cast<int>(t)),
              Variant::GetTypeName(static_cast<Variant::Type>(t)));
}

// The pools are process-wide: drain them to a known state.
void DrainPools(std::vector<Processor::String*>& strings, std::vector<std::string*>& ids) {
  while (Variant::PooledStringCount() > 0) strings.push_back(Variant::AllocateString(Processor::String()));
  while (Variant::PooledIdentifierCount() > 0) ids.push_back(Variant::AllocateIdentifier(std::string()));
}

TEST(VariantPool, ElevenFreedStringsKeepTenAndReuseThemNewestFirst) {
  std::vector<Processor::String*> held;
  std::vector<std::string*> heldIds;
  DrainPools(held, heldIds);
  for (auto* p : held) delete p;
  for (auto* p : heldIds) delete p;
  ASSERT_EQ(Variant::PooledStringCount(), 0u);

  std::vector<Processor::String*> made;
  for (int i = 0; i < 11; ++i) made.push_back(new Processor::String(u"some text of a message"));
  for (auto* p : made) Variant::FreeString(p);
  EXPECT_EQ(Variant::PooledStringCount(), 10u);
  for (int i = 9; i >= 0; --i) {
    Processor::String* s = Variant::AllocateString(Processor::String(u"n"));
    EXPECT_EQ(s, made[static_cast<size_t>(i)]);
    EXPECT_EQ(*s, Processor::String(u"n"));
    delete s;
  }
  EXPECT_EQ(Variant::PooledStringCount(), 0u);

  // Identifiers likewise, and an emptied bogus string comes back empty.
  std::vector<std::string*> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(new std::string("identifier"));
  for (auto* p : ids) Variant::FreeIdentifier(p);
  EXPECT_EQ(Variant::PooledIdentifierCount(), 10u);
  Variant::FreeString(new Processor::String(Processor::String::Bogus()));
  Processor::String* reused = Variant::AllocateString(Processor::String(u"ok"));
  EXPECT_FALSE(reused->isBogus());
  EXPECT_EQ(*reused, Processor::String(u"ok"));
  Variant::FreeString(reused);
}

// A message's arguments as the formatter makes them: one Variant each,
// texts and identifiers among them, written and dropped.
void FormatOneMessage(Processor::NumberFormat& number, Processor::SizeFormat& size, int i) {
  std::vector<Variant> args;
  args.emplace_back(Processor::String(u"partition"));
  args.emplace_back(std::string("$module"));
  args.emplace_back(static_cast<unsigned long long>(i) << 20);
  args.emplace_back(i);
  Processor::String out;
  for (const Variant& a : args) {
    Processor::String piece;
    number.Format(piece, a, 0);
    out.append(piece);
  }
  size.Format(out, static_cast<double>(args[2].GetValue<unsigned long long>()), Processor::su_auto, -1);
  std::vector<Variant> copies(args.begin(), args.end());
}

TEST(VariantPool, NeverAboveTenAfterABurstOfAThousandMessages) {
  std::unique_ptr<Processor::NumberFormat> number(Processor::CreateNumberFormat(Processor::fmt_icu));
  std::unique_ptr<Processor::SizeFormat> size(Processor::CreateSizeFormat());
  unsigned int highest = 0;
  for (int i = 0; i < 1000; ++i) {
    FormatOneMessage(*number, *size, i);
    highest = std::max({highest, Variant::PooledStringCount(), Variant::PooledIdentifierCount()});
  }
  EXPECT_LE(highest, Variant::kPoolSize);
  EXPECT_GT(Variant::PooledStringCount(), 0u);  // the burst did reuse the pool

  // Four threads at once.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      std::unique_ptr<Processor::NumberFormat> n(Processor::CreateNumberFormat(Processor::fmt_simple));
      std::unique_ptr<Processor::SizeFormat> s(Processor::CreateSizeFormat());
      for (int i = 0; i < 250; ++i) FormatOneMessage(*n, *s, i);
    });
  for (auto& t : threads) t.join();
  EXPECT_LE(Variant::PooledStringCount(), Variant::kPoolSize);
  EXPECT_LE(Variant::PooledIdentifierCount(), Variant::kPoolSize);
}

}  // namespace
