#include "grub_parser/uefi/bootvars/load_options.h"

#include "fdisk/ver2c/ps_driver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/endian.h"
#include "common/text.h"
#include "grub_parser/uefi/bootvars/uefi_errors.h"
#include "grub_parser/uefi/bootvars/variable.h"
#include "testing/efivarfs_standin.h"
#include "testing/temp_dir.h"

namespace load_options_test {

using Bytes = std::vector<unsigned char>;
constexpr const char* kPartGuid = "0FC63DAF-8483-4772-8E79-3D69D8477DE4";

// Load options built by hand from the UEFI layout, independent of the code.
void Add16(Bytes& b, unsigned v) {
  b.push_back(static_cast<unsigned char>(v));
  b.push_back(static_cast<unsigned char>(v >> 8));
}
void Add32(Bytes& b, unsigned v) {
  Add16(b, v & 0xFFFF);
  Add16(b, v >> 16);
}
void Add64(Bytes& b, unsigned long long v) {
  Add32(b, static_cast<unsigned>(v));
  Add32(b, static_cast<unsigned>(v >> 32));
}
void AddText(Bytes& b, const std::u16string& s) {
  for (char16_t c : s) Add16(b, c);
  Add16(b, 0);
}
Bytes HardDrive(unsigned number, unsigned long long start, unsigned long long size, bool gpt,
                unsigned length = 42) {
  Bytes b = {0x04, 0x01};
  Add16(b, length);
  Add32(b, number);
  Add64(b, start);
  Add64(b, size);
  Uefi::GUID guid;
  EXPECT_TRUE(Common::Text2Guid(guid, kPartGuid));
  if (gpt) {
    b.insert(b.end(), guid.Bytes(), guid.Bytes() + 16);
  } else {
    Add32(b, 0x12345678);
    b.insert(b.end(), 12, 0);
  }
  b.push_back(gpt ? 2 : 1);
  b.push_back(gpt ? 2 : 1);
  return b;
}
Bytes FileNode(const std::u16string& path) {
  Bytes b = {0x04, 0x04};
  Add16(b, static_cast<unsigned>(4 + 2 * (path.size() + 1)));
  AddText(b, path);
  return b;
}
const Bytes kEnd = {0x7F, 0xFF, 0x04, 0x00};
const Bytes kEndInstance = {0x7F, 0x01, 0x04, 0x00};
Bytes LoadOption(const std::u16string& description, const std::vector<Bytes>& nodes, int listLength = -1) {
  Bytes list;
  for (const auto& n : nodes) list.insert(list.end(), n.begin(), n.end());
  Bytes b;
  Add32(b, 1);
  Add16(b, listLength < 0 ? static_cast<unsigned>(list.size()) : static_cast<unsigned>(listLength));
  AddText(b, description);
  b.insert(b.end(), list.begin(), list.end());
  return b;
}

Common::Error Parse(const Bytes& bytes, Uefi::LoadOptionsImpl& lo, int* left = nullptr) {
  // An exact-size copy on the heap, so that any read past it trips ASan.
  std::unique_ptr<unsigned char[]> copy(new unsigned char[bytes.size() ? bytes.size() : 1]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  Uefi::Parser parser(copy.get(), static_cast<int>(bytes.size()));
  Common::Error e = lo.Fill(parser);
  if (left) *left = parser.Left();
  return e;
}

Bytes Write(const Uefi::LoadOptionsImpl& lo) {
  Uefi::Constructor out;
  EXPECT_TRUE(lo.ToArray(out).IsSuccess());
  return out.Data();
}

std::shared_ptr<Uefi::LoadOptions> Entry(bool gpt) {
  std::shared_ptr<Uefi::LoadOptions> lo;
  EXPECT_TRUE(Uefi::LoadOptions::CreateNew(lo).IsSuccess());
  EXPECT_TRUE(lo->SetDescription(Common::ToWString(u"debian")).IsSuccess());
  if (gpt) {
    Uefi::GUID guid;
    EXPECT_TRUE(Common::Text2Guid(guid, kPartGuid));
    EXPECT_TRUE(lo->SetPartitionGUID(guid).IsSuccess());
  } else {
    EXPECT_TRUE(lo->SetNtSignature(0x12345678).IsSuccess());
  }
  EXPECT_TRUE(lo->SetPartitionNumber(1).IsSuccess());
  unsigned long long start = 0x800, size = 0x10000;
  EXPECT_TRUE(lo->SetPartitionStart(start).IsSuccess());
  EXPECT_TRUE(lo->SetPartitionSize(size).IsSuccess());
  EXPECT_TRUE(lo->SetPath(Common::ToWString(u"\\EFI\\debian\\grubx64.efi")).IsSuccess());
  return lo;
}

// The entry as built, written through the variable store into the stand-in,
// decoded by efibootmgr's own decoder.
TEST(UefiLoadOptionsTest, EntriesDecodeWithEfibootdump) {
  Testing::EfivarfsStandin store;
  Uefi::SetVariablesDirectory(store.Path());
  struct Row {
    bool gpt;
    const char* expected;
  };
  const Row rows[] = {
      {true, "debian HD(1,GPT,0fc63daf-8483-4772-8e79-3d69d8477de4,0x800,0x10000)/File(\\EFI\\debian\\grubx64.efi)"},
      {false, "debian HD(1,MBR,0x12345678,0x800,0x10000)/File(\\EFI\\debian\\grubx64.efi)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.gpt ? "GPT" : "MBR");
    auto lo = Entry(row.gpt);
    auto& impl = static_cast<Uefi::LoadOptionsImpl&>(*lo);
    ASSERT_TRUE(impl.Verify().IsSuccess());
    const Bytes bytes = Write(impl);
    // Byte for byte what the UEFI layout gives.
    EXPECT_EQ(bytes, LoadOption(u"debian", {HardDrive(1, 0x800, 0x10000, row.gpt),
                                            FileNode(u"\\EFI\\debian\\grubx64.efi"), kEnd}));
    auto var = Uefi::Variable::Construct(Uefi::GlobalVariableGuid(), Common::ToWString(u"Boot0001"), false, 7);
    ASSERT_TRUE(var->Set(bytes.data(), bytes.size()).IsSuccess());
    const std::string file = store.Join(Testing::EfivarfsStandin::FileName("Boot0001"));
    ASSERT_EQ(Testing::MissingPrograms({"efibootdump"}), "");
    int status = -1;
    std::string out = Testing::Capture("efibootdump -f '" + file + "' 2>&1", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_NE(out.find(row.expected), std::string::npos) << out;
    ASSERT_TRUE(var->Clear().IsSuccess());
  }
  Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory);
}

// efibootmgr (through libefivar, which takes the store from EFIVARFS_PATH)
// writes an entry for a partition into the stand-in: the store reads it, Fill
// parses it to the partition's values and ToArray gives its bytes back; and
// efibootmgr lists the entry the store wrote.
TEST(UefiLoadOptionsTest, EfibootmgrAndTheStoreReadEachOther) {
  ASSERT_EQ(Testing::MissingPrograms({"efibootmgr", "losetup", "sfdisk", "truncate"}), "");
  Testing::EfivarfsStandin store;
  Testing::TempDir dir;
  const std::string image = dir.Join("disk.img");
  ASSERT_EQ(Testing::RunShell("truncate -s 8M '" + image +
                              "' && printf 'label: gpt\\nstart=2048, size=12288, type=U, uuid=" + kPartGuid +
                              "\\n' | sfdisk -q '" + image + "'"),
            0);
  int status = -1;
  const std::string made = Testing::Capture(
      "L=$(losetup -fP --show '" + image + "') && { EFIVARFS_PATH='" + store.Path() +
          "/' efibootmgr -q -c -d \"$L\" -p 1 -L debian -l '\\EFI\\debian\\grubx64.efi'; s=$?; losetup -d \"$L\"; "
          "exit $s; } 2>&1",
      &status);
  ASSERT_EQ(status, 0) << made;

  Uefi::SetVariablesDirectory(store.Path());
  auto var = Uefi::Variable::Construct(Uefi::GlobalVariableGuid(), Common::ToWString(u"Boot0000"), false, 7);
  void* bytes = nullptr;
  unsigned long size = 0;
  ASSERT_TRUE(var->Get(bytes, size).IsSuccess());
  const Bytes written(static_cast<unsigned char*>(bytes), static_cast<unsigned char*>(bytes) + size);
  Uefi::LoadOptionsImpl lo;
  int left = -1;
  ASSERT_TRUE(Parse(written, lo, &left).IsSuccess());
  EXPECT_EQ(left, 0);
  EXPECT_TRUE(lo.Verify().IsSuccess());
  EXPECT_EQ(lo.description, Common::ToWString(u"debian"));
  Uefi::GUID guid;
  ASSERT_TRUE(lo.GetPartitionGUID(guid).IsSuccess());
  EXPECT_EQ(Common::Guid2Text(guid), kPartGuid);
  unsigned long long start = 0, length = 0;
  unsigned int number = 0;
  ASSERT_TRUE(lo.GetPartitionStart(start).IsSuccess());
  ASSERT_TRUE(lo.GetPartitionSize(length).IsSuccess());
  ASSERT_TRUE(lo.GetPartitionNumber(number).IsSuccess());
  EXPECT_EQ(start, 2048u);
  EXPECT_EQ(length, 12288u);
  EXPECT_EQ(number, 1u);
  Common::WString path;
  ASSERT_TRUE(lo.GetPath(path).IsSuccess());
  EXPECT_EQ(path, Common::ToWString(u"\\EFI\\debian\\grubx64.efi"));
  EXPECT_EQ(Write(lo), written);

  // The other way: an MBR entry the store writes, listed by efibootmgr.
  auto mbr = Entry(false);
  const Bytes ours = Write(static_cast<Uefi::LoadOptionsImpl&>(*mbr));
  auto next = Uefi::Variable::Construct(Uefi::GlobalVariableGuid(), Common::ToWString(u"Boot0001"), false, 7);
  ASSERT_TRUE(next->Set(ours.data(), ours.size()).IsSuccess());
  const std::string listed =
      Testing::Capture("EFIVARFS_PATH='" + store.Path() + "/' efibootmgr -v 2>&1", &status);
  ASSERT_EQ(status, 0) << listed;
  EXPECT_NE(listed.find("Boot0001* debian"), std::string::npos) << listed;
  EXPECT_NE(listed.find("HD(1,MBR,0x12345678,0x800,0x10000)/File(\\EFI\\debian\\grubx64.efi)"), std::string::npos)
      << listed;
  Uefi::SetVariablesDirectory(Uefi::kDefaultVariablesDirectory);
}

TEST(UefiLoadOptionsTest, RoundTripsByteForByte) {
  const std::u16string longPath(130, u'a');
  const Bytes longNode = FileNode(longPath);
  ASSERT_EQ(longNode[2], 0x0A);
  ASSERT_EQ(longNode[3], 0x01);
  const Bytes vendor = {0x01, 0x04, 0x08, 0x00, 0xDE, 0xAD, 0xBE, 0xEF};  // a hardware node kept as it stands
  struct Row {
    const char* what;
    Bytes in;
    Bytes out;  // empty: same as `in`
    std::size_t nodes;
  };
  const Row rows[] = {
      {"typical entry", LoadOption(u"debian", {HardDrive(1, 2048, 4096, true), FileNode(u"\\EFI\\x.efi"), kEnd}), {}, 2},
      {"130-unit path", LoadOption(u"long", {HardDrive(1, 2048, 4096, false), longNode, kEnd}), {}, 2},
      {"other nodes", LoadOption(u"v", {vendor, FileNode(u"\\a"), kEnd}), {}, 2},
      {"two instances become one",
       LoadOption(u"two", {HardDrive(1, 1, 2, true), kEndInstance, FileNode(u"\\b"), kEnd}),
       LoadOption(u"two", {HardDrive(1, 1, 2, true), FileNode(u"\\b"), kEnd}), 2},
      {"pathListLength 0", LoadOption(u"none", {}, 0), LoadOption(u"none", {kEnd}), 0},
      {"list ending without an end node", LoadOption(u"e", {FileNode(u"\\c")}),
       LoadOption(u"e", {FileNode(u"\\c"), kEnd}), 1},
  };
  const Bytes optional = {'o', 'p', 't', 0, 1, 2};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Bytes in = row.in;
    in.insert(in.end(), optional.begin(), optional.end());
    Uefi::LoadOptionsImpl lo;
    int left = 0;
    ASSERT_TRUE(Parse(in, lo, &left).IsSuccess());
    EXPECT_EQ(lo.nodes.size(), row.nodes);
    ASSERT_EQ(left, static_cast<int>(optional.size()));  // the caller's optional data is left unread
    Bytes out = Write(lo);
    out.insert(out.end(), in.end() - left, in.end());
    Bytes expected = row.out.empty() ? row.in : row.out;
    expected.insert(expected.end(), optional.begin(), optional.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(UefiLoadOptionsTest, HostileBytesAreRefused) {
  auto withNode = [](Bytes node) { return LoadOption(u"d", {node, kEnd}); };
  Bytes hd40 = HardDrive(1, 2, 3, true, 40);
  hd40.resize(40);
  Bytes noZero = {0x04, 0x04, 0x08, 0x00, 'a', 0, 'b', 0};
  Bytes noTerminator;
  Add32(noTerminator, 1);
  Add16(noTerminator, 4);
  noTerminator.insert(noTerminator.end(), {'d', 0, 'e', 0, 0x7F});
  Bytes pastEnd = LoadOption(u"d", {{0x01, 0x01, 0x40, 0x00, 1, 2, 3, 4}}, 0x40);
  struct Row {
    const char* what;
    Bytes in;
  };
  const Row rows[] = {
      {"node Length 0", withNode({0x01, 0x01, 0x00, 0x00})},
      {"node Length 2", withNode({0x01, 0x01, 0x02, 0x00})},
      {"node Length 3", withNode({0x01, 0x01, 0x03, 0x00})},
      {"end node Length 0", LoadOption(u"d", {{0x7F, 0xFF, 0x00, 0x00}})},
      {"node past the list", LoadOption(u"d", {{0x01, 0x01, 0x20, 0x00, 0, 0, 0, 0}, kEnd})},
      {"list past the bytes", pastEnd},
      {"hard drive Length 40", withNode(hd40)},
      {"hard drive Length 42 past the end", LoadOption(u"d", {{0x04, 0x01, 0x2A, 0x00}})},
      {"path without its zero unit", withNode(noZero)},
      {"description without terminator", noTerminator},
      {"header cut short", Bytes{1, 0, 0}},
      {"list of 2 bytes", LoadOption(u"d", {{0x7F, 0xFF}})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Uefi::LoadOptionsImpl lo;
    EXPECT_EQ(Parse(row.in, lo).GetCode(), Uefi::kUefiNoDevicePath);
  }
}

TEST(UefiLoadOptionsTest, LengthsThatDoNotFitAreRefused) {
  Uefi::LoadOptionsImpl lo;
  ASSERT_TRUE(lo.SetDescription(Common::ToWString(u"x")).IsSuccess());
  // 32,766 units make a node of 65,538 bytes.
  ASSERT_TRUE(lo.SetPath(Common::WString(32766, u'p')).IsSuccess());
  Uefi::Constructor out;
  out.AddUint32(0xABCD);
  EXPECT_EQ(lo.ToArray(out).GetCode(), Uefi::kUefiBadLoadOption);
  EXPECT_EQ(out.Size(), 4u);
  // Each node fits but the list does not.
  Uefi::LoadOptionsImpl two;
  for (int i = 0; i < 2; ++i) {
    auto node = std::make_shared<Uefi::CommonDevicePath>();
    node->Type = 0x01;
    node->SubType = 0x01;
    node->body.assign(40000, 0);
    two.nodes.push_back(node);
  }
  EXPECT_EQ(two.ToArray(out).GetCode(), Uefi::kUefiBadLoadOption);
  EXPECT_EQ(out.Size(), 4u);
  // The largest that fits is written whole: 65,535 - 4 (end) - 4 (header).
  Uefi::LoadOptionsImpl max;
  auto node = std::make_shared<Uefi::CommonDevicePath>();
  node->Type = 0x01;
  node->SubType = 0x01;
  node->body.assign(65527, 0);
  max.nodes.push_back(node);
  EXPECT_TRUE(max.ToArray(out).IsSuccess());
  EXPECT_EQ(max.pathListLength, 0xFFFF);
}

TEST(UefiLoadOptionsTest, GettersSettersAndVerify) {
  {
    auto lo = Entry(true);
    unsigned int signature = 0;
    EXPECT_EQ(lo->GetNtSignature(signature).GetCode(), Uefi::kUefiOtherDevicePathKind);
    Fdisk::PS::Type type{};
    ASSERT_TRUE(lo->GetDiskType(type).IsSuccess());
    EXPECT_EQ(type, Fdisk::PS::Gpt);
  }
  {
    // The number setter makes a GPT-kind node; a later signature leaves it so.
    Uefi::LoadOptionsImpl lo;
    ASSERT_TRUE(lo.SetPartitionNumber(3).IsSuccess());
    ASSERT_TRUE(lo.SetNtSignature(0xCAFE).IsSuccess());
    Fdisk::PS::Type type{};
    ASSERT_TRUE(lo.GetDiskType(type).IsSuccess());
    EXPECT_EQ(type, Fdisk::PS::Gpt);
    Common::WString path;
    EXPECT_EQ(lo.GetPath(path).GetCode(), Uefi::kUefiNoDevicePath);
  }
  {
    // SignatureType 0: unknown kind, and the media entry is not valid.
    Bytes hd = HardDrive(1, 2, 3, true);
    hd[41] = 0;
    Uefi::LoadOptionsImpl lo;
    ASSERT_TRUE(Parse(LoadOption(u"d", {hd, FileNode(u"\\x"), kEnd}), lo).IsSuccess());
    Fdisk::PS::Type type{};
    ASSERT_TRUE(lo.GetDiskType(type).IsSuccess());
    EXPECT_EQ(type, Fdisk::PS::Unknown);
    EXPECT_EQ(lo.Verify().GetCode(), Uefi::kUefiBadLoadOption);
  }
  {
    Uefi::LoadOptionsImpl lo;
    EXPECT_EQ(lo.Verify().GetCode(), Uefi::kUefiBadLoadOption);  // no description
    ASSERT_TRUE(lo.SetDescription(Common::ToWString(u"only a file")).IsSuccess());
    ASSERT_TRUE(lo.SetPath(Common::ToWString(u"\\x.efi")).IsSuccess());
    EXPECT_TRUE(lo.Verify().IsSuccess());
  }
  {
    // An MBR entry with signature 0 is valid; an empty path is not.
    auto lo = Entry(false);
    ASSERT_TRUE(lo->SetNtSignature(0).IsSuccess());
    EXPECT_TRUE(static_cast<Uefi::LoadOptionsImpl&>(*lo).Verify().IsSuccess());
    ASSERT_TRUE(lo->SetPath(Common::WString()).IsSuccess());
    EXPECT_EQ(static_cast<Uefi::LoadOptionsImpl&>(*lo).Verify().GetCode(), Uefi::kUefiBadLoadOption);
  }
}

TEST(UefiLoadOptionsTest, NodesACallerAddedAreWrittenAsTheyStand) {
  // A bare header of the hard-drive kind is not a hard-drive node; a null
  // entry is skipped.
  Uefi::LoadOptionsImpl lo;
  ASSERT_TRUE(lo.SetDescription(Common::ToWString(u"d")).IsSuccess());
  auto bare = std::make_shared<Uefi::EfiDevicePath>();
  bare->Type = 0x04;
  bare->SubType = 0x01;
  lo.nodes.push_back(bare);
  lo.nodes.push_back(nullptr);
  unsigned int number = 0;
  EXPECT_EQ(lo.GetPartitionNumber(number).GetCode(), Uefi::kUefiNoDevicePath);
  EXPECT_EQ(Write(lo), LoadOption(u"d", {{0x04, 0x01, 0x04, 0x00}, kEnd}));
}

TEST(UefiLoadOptionsTest, HardDriveNodeTakenFromTemplate) {
  Uefi::LoadOptionsImpl lo;
  ASSERT_TRUE(Parse(LoadOption(u"d", {HardDrive(1, 2, 3, false), FileNode(u"\\y"), kEnd}), lo).IsSuccess());
  std::shared_ptr<Uefi::LoadOptions> templ = Entry(true);
  ASSERT_TRUE(lo.FixHardDriveDevicePathFromTemplate(templ).IsSuccess());
  EXPECT_EQ(Write(lo), LoadOption(u"d", {HardDrive(1, 0x800, 0x10000, true), FileNode(u"\\y"), kEnd}));
  std::shared_ptr<Uefi::LoadOptions> empty;
  ASSERT_TRUE(Uefi::LoadOptions::CreateNew(empty).IsSuccess());
  EXPECT_EQ(lo.FixHardDriveDevicePathFromTemplate(empty).GetCode(), Uefi::kUefiNoDevicePath);

  Uefi::Parser parser("ab\0cd", 5);
  char* a = parser.GetCHAR8();
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "ab");
  delete[] a;
  EXPECT_EQ(parser.GetCHAR8(), nullptr);  // "cd" has no terminator within the bytes
  EXPECT_EQ(parser.Left(), 2);
  Uefi::_UNICODE_STRING us;
  const Common::WString text = Common::ToWString(u"abc");
  ASSERT_TRUE(Uefi::InitUnicodeString(&us, text.c_str()).IsSuccess());
  EXPECT_EQ(us.Length, 3);
  EXPECT_EQ(us.MaximumLength, 3);
}

}  // namespace
