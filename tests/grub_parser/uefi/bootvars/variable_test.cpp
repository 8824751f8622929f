#include "grub_parser/uefi/bootvars/variable.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "common/text.h"
#include "common/text_table.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"
#include "testing/efivarfs_standin.h"

namespace variable_test {

using Bytes = std::vector<unsigned char>;
using Testing::EfivarfsStandin;

class UefiVariableTest : public ::testing::Test {
 protected:
  void SetUp() override { Uefi::SetVariablesDirectory(m_store.Path()); }
  void TearDown() override { Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory); }

  std::shared_ptr<Uefi::Variable> Var(const char16_t* name) {
    return Uefi::Variable::Construct(Uefi::GlobalVariableGuid(), Common::ToWString(name), false, 7);
  }
  static Bytes Value(Uefi::Variable& v, unsigned int* code = nullptr) {
    void* bytes = nullptr;
    unsigned long size = 0;
    Common::Error e = v.Get(bytes, size);
    if (code) *code = e.GetCode();
    if (e.Failed()) return {};
    auto* p = static_cast<unsigned char*>(bytes);
    return Bytes(p, p + size);
  }

  EfivarfsStandin m_store;
};

// One row per case of the store: what is in the stand-in first, what the
// call does, and the file and error afterwards.
struct StoreCase {
  const char* what;
  std::function<void(EfivarfsStandin&)> before;
  std::function<unsigned int(Uefi::Variable&)> call;  // the call's error code
  unsigned int code;
  bool fileAfter;
  Bytes fileContent;  // when fileAfter
};

TEST_F(UefiVariableTest, StoreCases) {
  const std::string file = EfivarfsStandin::FileName("Boot0001");
  const Bytes value = {0xAA, 0xBB, 0xCC};
  const std::vector<StoreCase> cases = {
      {"create through Set takes the object's attributes", [](EfivarfsStandin&) {},
       [&](Uefi::Variable& v) { return v.Set(value.data(), value.size()).GetCode(); }, 0, true,
       {0x07, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
      {"rewrite keeps the attributes read",
       [&](EfivarfsStandin& s) { s.Put(file, 3, {1, 2, 3, 4, 5, 6, 7, 8}); },
       [&](Uefi::Variable& v) {
         Bytes old = Value(v);
         EXPECT_EQ(old.size(), 8u);
         return v.Set(value.data(), value.size()).GetCode();
       },
       0, true, {0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
      {"rewrite without a read keeps the file's attributes",
       [&](EfivarfsStandin& s) { s.Put(file, 3, {1}); },
       [&](Uefi::Variable& v) { return v.Set(value.data(), value.size()).GetCode(); }, 0, true,
       {0x03, 0, 0, 0, 0xAA, 0xBB, 0xCC}},
      {"Clear deletes", [&](EfivarfsStandin& s) { s.Put(file, 7, {1}); },
       [](Uefi::Variable& v) { return v.Clear().GetCode(); }, 0, false, {}},
      {"Clear of an absent variable writes nothing", [](EfivarfsStandin&) {},
       [](Uefi::Variable& v) { return v.Clear().GetCode(); }, 0, false, {}},
      {"IsExist of a missing file", [](EfivarfsStandin&) {},
       [](Uefi::Variable& v) {
         EXPECT_FALSE(v.IsExist());
         unsigned int code = 0;
         Value(v, &code);
         return code;
       },
       Uefi::kUefiVariableAbsent, false, {}},
      {"a 3-byte file", [&](EfivarfsStandin& s) { s.PutRaw(file, {7, 0, 0}); },
       [](Uefi::Variable& v) {
         EXPECT_TRUE(v.IsExist());
         unsigned int code = 0;
         Value(v, &code);
         return code;
       },
       Uefi::kUefiBadSize, true, {7, 0, 0}},
      {"a file over the bound", [&](EfivarfsStandin& s) { s.PutRaw(file, Bytes(Uefi::kMaxVariableFileSize + 1, 1)); },
       [](Uefi::Variable& v) {
         unsigned int code = 0;
         Value(v, &code);
         return code;
       },
       Uefi::kUefiBadSize, true, Bytes(Uefi::kMaxVariableFileSize + 1, 1)},
      {"a file at the bound", [&](EfivarfsStandin& s) { s.PutRaw(file, Bytes(Uefi::kMaxVariableFileSize, 1)); },
       [](Uefi::Variable& v) {
         unsigned int code = 0;
         EXPECT_EQ(Value(v, &code).size(), Uefi::kMaxVariableFileSize - 4);
         return code;
       },
       0, true, Bytes(Uefi::kMaxVariableFileSize, 1)},
      {"a value over the bound is refused, never cut", [](EfivarfsStandin&) {},
       [](Uefi::Variable& v) {
         const Bytes big(Uefi::kMaxVariableFileSize - 3, 1);
         return v.Set(big.data(), big.size()).GetCode();
       },
       Uefi::kUefiBadSize, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EfivarfsStandin store;
    Uefi::SetVariablesDirectory(store.Path());
    c.before(store);
    auto v = Var(u"Boot0001");
    EXPECT_EQ(c.call(*v), c.code);
    EXPECT_EQ(store.Exists(file), c.fileAfter);
    if (c.fileAfter) {
      EXPECT_EQ(store.Content(file), c.fileContent);
    }
  }
}

TEST_F(UefiVariableTest, RefusedWriteKeepsTheSystemTextAndTheValue) {
  const std::string file = EfivarfsStandin::FileName("Boot0002");
  m_store.Put(file, 7, {1, 2});
  m_store.Refuse(file);
  auto v = Var(u"Boot0002");
  EXPECT_EQ(Value(*v), (Bytes{1, 2}));
  const Bytes value = {9, 9, 9};
  Common::Error e = v->Set(value.data(), value.size());
  EXPECT_EQ(e.GetCode(), Uefi::kUefiCannotOpen);
  EXPECT_TRUE(e.Contains(Common::kPosixErrorCode));
  EXPECT_EQ(e.GetSuberror().GetNumber("errno"), static_cast<unsigned long long>(EPERM));
  EXPECT_EQ(Value(*v), (Bytes{1, 2}));
  EXPECT_EQ(v->Clear().GetCode(), Uefi::kUefiCannotOpen);
  EXPECT_EQ(Value(*v), (Bytes{1, 2}));
  EXPECT_EQ(m_store.Content(file), (Bytes{7, 0, 0, 0, 1, 2}));
}

TEST_F(UefiVariableTest, NamesTheStoreCannotHoldAreRefused) {
  Common::WString longName(Uefi::kMaxNameUnits + 1, u'A');
  Common::WString withNul = Common::ToWString(u"Boot");
  withNul.push_back(0);
  withNul += Common::ToWString(u"x");
  for (const Common::WString& name : {Common::ToWString(u"../Boot0001"), Common::ToWString(u"a/b"), withNul, longName}) {
    auto v = Uefi::Variable::Construct(Uefi::GlobalVariableGuid(), name, false, 7);
    const Bytes value = {1};
    EXPECT_EQ(v->Set(value.data(), value.size()).GetCode(), Uefi::kUefiBadSize);
  }
  EXPECT_EQ(Testing::Capture("ls -A " + m_store.Path()), "");
}

TEST_F(UefiVariableTest, NoBytesWithASizeNeverDeletes) {
  const std::string file = EfivarfsStandin::FileName("Boot0003");
  m_store.Put(file, 7, {4});
  EXPECT_EQ(Var(u"Boot0003")->Set(nullptr, 4).GetCode(), Uefi::kUefiBadSize);
  EXPECT_EQ(m_store.Content(file), (Bytes{7, 0, 0, 0, 4}));
  Bytes none;
  EXPECT_EQ(Var(u"Boot0004")->Set(none.data(), 0).GetCode(), 0u);  // empty and absent: nothing to do
  EXPECT_FALSE(m_store.Exists(EfivarfsStandin::FileName("Boot0004")));
}

TEST_F(UefiVariableTest, FileNameUsesLowerCaseGuidAndUtf8) {
  Uefi::GUID guid;
  ASSERT_TRUE(Common::Text2Guid(guid, "0ABCDEF1-2345-6789-ABCD-EF0123456789"));
  Uefi::LinuxVariable v(guid, Common::ToWString(u"Gr\u00fc\u00dfe"), 7, m_store.Path());
  std::string name;
  ASSERT_TRUE(v.FileName(name).IsSuccess());
  EXPECT_EQ(name, "Gr\xc3\xbc\xc3\x9f" "e-0abcdef1-2345-6789-abcd-ef0123456789");
  EXPECT_EQ(Common::Guid2Text(Uefi::GlobalVariableGuid()), "8BE4DF61-93CA-11D2-AA0D-00E098032B8C");
  Uefi::EFI_GUID efi;
  ASSERT_TRUE(Uefi::Convert(Uefi::GlobalVariableGuid(), efi).IsSuccess());
  EXPECT_EQ(efi.Data1, 0x8be4df61u);
  EXPECT_EQ(efi.Data2, 0x93ca);
  EXPECT_EQ(efi.Data3, 0x11d2);
  EXPECT_EQ(efi.Data4[0], 0xaa);
}

TEST_F(UefiVariableTest, LoadedValueIsNotReadAgainAndStoreErrors) {
  auto v = Var(u"BootOrder");
  const Bytes order = {1, 0, 2, 0};
  ASSERT_TRUE(v->Set(order.data(), order.size()).IsSuccess());
  m_store.Put(EfivarfsStandin::FileName("BootOrder"), 7, {5, 0});
  EXPECT_EQ(Value(*v), order);  // the object holds what it saved
  EXPECT_EQ(Value(*Var(u"BootOrder")), (Bytes{5, 0}));

  Uefi::SetVariablesDirectory(m_store.Join("missing"));
  auto absent = Var(u"BootOrder");
  unsigned int code = 0;
  Value(*absent, &code);
  EXPECT_EQ(code, Uefi::kUefiNoVariablesDirectory);
  EXPECT_TRUE(absent->IsExist());  // callers ask whether UEFI is there first
}

}  // namespace
