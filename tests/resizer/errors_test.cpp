#include "resizer/errors.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace errors_test {

std::string Narrow(const Common::WString& w) { return std::string(w.begin(), w.end()); }

TEST(ResizerErrors, DecodeRebuildsEveryKindAndRefusesUnknownNumbers) {
  EXPECT_TRUE(resizer::DecodeResizerError(0).IsSuccess());
  const struct {
    unsigned int n;
    const char* text;
  } known[] = {{2, "Not enough memory"}, {3, "Read error"}, {5, "Invalid format"},
               {11, "FAT corrupted"},   {14, "Directory corrupted"}, {32, "The archive is corrupted"},
               {35, "Partition with bad blocks cannot be resized"}, {45, "Sector size mismatch"}};
  for (const auto& k : known) {
    Common::Error e = resizer::DecodeResizerError(k.n);
    EXPECT_EQ(e.GetCode(), 0x70000u + k.n) << k.n;
    EXPECT_EQ(Narrow(e.GetText()), k.text) << k.n;
  }
  for (unsigned int n = 2; n <= 45; ++n) {
    Common::Error e = resizer::DecodeResizerError(n);
    if (n == 12 || n == 13 || n == 40 || n == 43) {
      EXPECT_EQ(e.GetCode(), 0x70001u) << n;
    } else {
      EXPECT_EQ(e.GetCode(), 0x70000u + n) << n;
      EXPECT_FALSE(e.GetText().empty()) << n;
    }
  }
  EXPECT_EQ(resizer::DecodeResizerError(34).GetCode(), 0x70022u);
  for (unsigned int n : {1u, 12u, 13u, 40u, 43u, 46u, 1000u}) {
    Common::Error e = resizer::DecodeResizerError(n);
    EXPECT_EQ(e.GetCode(), 0x70001u);
    EXPECT_EQ(Narrow(e.GetText()), "Internal error: unknown error");
  }
}

TEST(ResizerErrors, ClassesCatchByKind) {
  try {
    throw resizer::ResizeRequired(COMMON_LOCATION);
  } catch (const resizer::ResizeImpossible& e) {
    EXPECT_EQ(e.GetCode(), 0x70008u);
  }
  resizer::ErrorInSuperblock e(COMMON_LOCATION, resizer::UnsupportedFS::kCode, TEXT_RESERR_UnsupportedFS);
  EXPECT_EQ(static_cast<int>(e.GetFSType()), 0);
  e.SetFSType(FsType::kExt2);
  EXPECT_EQ(static_cast<int>(e.GetFSType()), 6);
  EXPECT_EQ(e.GetCode(), 0x70010u);
}

// Damage keeps the class (caught by it), the code and the class's text, and
// names its object in the text and the damage fields.
TEST(ResizerErrors, DamageNamesItsObjectAndKeepsItsClass) {
  try {
    resizer::ThrowDamage<resizer::CorruptInode>(COMMON_LOCATION, "inode", 1234, 0x9000, "%u links in a folder", 3u);
  } catch (const resizer::CorruptInode& e) {
    EXPECT_EQ(e.GetCode(), 0x70012u);
    EXPECT_EQ(Narrow(e.GetText()), "I-node corrupted: inode 1234: 3 links in a folder");
    EXPECT_EQ(e.GetNumber("inode"), 1234u);
    EXPECT_EQ(e.GetNumber("offset"), 0x9000u);
    EXPECT_STREQ(e.GetAString("reason"), "3 links in a folder");
  }
  try {
    resizer::ThrowDamage<resizer::CorruptImage>(COMMON_LOCATION, "image header", resizer::kDamageSingle,
                                                resizer::kDamageNoOffset, "version %d", 7);
  } catch (const resizer::CorruptImage& e) {
    EXPECT_EQ(e.GetCode(), 0x70020u);
    EXPECT_EQ(Narrow(e.GetText()), "The archive is corrupted: image header: version 7");
  }
  // A reason longer than the kept 200 bytes is cut, not overrun.
  const std::string lng(500, 'x');
  Common::Error e = resizer::Damage(COMMON_LOCATION, resizer::CorruptNode::kCode, TEXT_RESERR_CorruptNode, "node", 9,
                                    resizer::kDamageNoOffset, "%s", lng.c_str());
  EXPECT_EQ(e.GetCode(), 0x7001Du);
  EXPECT_EQ(std::string(e.GetAString("reason")), std::string(200, 'x'));
}

// Under a line that names the partition already, damage keeps its object
// and gains the byte of the partition, never a second name of it.
TEST(ResizerErrors, WordsUnderAPartitionsNameSayTheObjectAndTheByteOnly) {
  const Common::Error node = resizer::Damage(COMMON_LOCATION, resizer::CorruptNode::kCode, TEXT_RESERR_CorruptNode,
                                             "catalog node", 12, 0x6000, "%s", "BTree node descriptor is corrupted");
  const Common::Error unplaced = resizer::Damage(COMMON_LOCATION, resizer::CorruptInode::kCode,
                                                 TEXT_RESERR_CorruptInode, "inode", 7, resizer::kDamageNoOffset,
                                                 "%s", "3 links in a folder");
  const Common::Error internal(COMMON_LOCATION, resizer::kInternalError, "Internal error: Extent is corrupted");
  const struct {
    const char* what;
    Common::Error error;
    unsigned long long partition;
    const char* place;
    const char* words;
  } cases[] = {
      {"a node at its byte", node, 2, "the partition",
       "Node corrupted: catalog node 12: BTree node descriptor is corrupted, at byte 24576 of the partition"},
      {"a node on a whole disk without a table", node, 0xFFFF, "the whole disk",
       "Node corrupted: catalog node 12: BTree node descriptor is corrupted, at byte 24576 of the whole disk"},
      {"an inode with no byte", unplaced, 2, "the partition", "I-node corrupted: inode 7: 3 links in a folder"},
      {"an internal error", internal, 2, "the partition", "Internal error: Extent is corrupted"},
      {"a disk read as one file system", node, 0, "the partition", "Node corrupted: catalog node 12: BTree node descriptor is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Narrow(resizer::WordsOnPartition(c.error, c.partition, c.place)), c.words);
  }
}

TEST(ResizerErrors, FileErrorsBecomeImagingErrorsAndKeepTheirCause) {
  const struct {
    unsigned int cause;
    unsigned int code;
    unsigned int expected;
  } cases[] = {
      {0, 0x70003, 0x70003},       {0x40004, 0x70004, 0x70015}, {0x40006, 0x70003, 0x70002},
      {0x4000D, 0x70003, 0x70020}, {0x4000D, 0x70004, 0x70004}, {0x4000F, 0x70004, 0x70022},
      {0x40001, 0x70003, 0x70003},
  };
  for (const auto& c : cases) {
    Common::Error cause = c.cause ? Common::Error(1, c.cause, "file") : Common::Error();
    const unsigned short* text = c.code == 0x70003 ? TEXT_RESERR_ReadError : TEXT_RESERR_WriteError;
    try {
      resizer::ThrowFileError(77, c.code, text, cause);
      ADD_FAILURE();
    } catch (const Common::Error& e) {
      EXPECT_EQ(e.GetCode(), c.expected) << std::hex << c.cause;
      EXPECT_EQ(e.GetLocation(), 77u);
      EXPECT_EQ(e.GetSuberror().GetCode(), c.cause);
    }
  }
}

TEST(ResizerErrors, NewHandlerScopesNestAndEndInAnyOrder) {
  std::new_handler before = std::get_new_handler();
  auto* a = new resizer::NewHandler;
  auto* b = new resizer::NewHandler;
  ASSERT_EQ(std::get_new_handler(), &resizer::NewHandler::Handler);
  try {
    std::get_new_handler()();
    ADD_FAILURE();
  } catch (const resizer::NotEnoughMemory& e) {
    EXPECT_EQ(e.GetCode(), 0x70002u);
  }
  delete a;  // the first scope ends first: the handler stays for the second
  EXPECT_EQ(std::get_new_handler(), &resizer::NewHandler::Handler);
  delete b;
  EXPECT_EQ(std::get_new_handler(), before);
}

}  // namespace
