// The archive's error classes and makers: codes, texts, field names and
// kinds, and the field lists.

#include "archive/errors.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "archive_test_util.h"
#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "file/buffered_file.h"
#include "file/file_error.h"

namespace errors_test {

using ArchiveTest::W;
using Common::WString;

WString Text(const unsigned short* text) { return text ? WString(text) : WString(); }

struct Field {
  const char* name;
  char kind;  // 'n' number, 'a' 8-bit, 'w' UTF-16
  long long number;
  const char* narrow;
  const char16_t* wide;
};

struct Case {
  const char* what;
  std::function<Common::Error()> make;
  unsigned int code;
  WString text;
  const char* fieldList;
  std::vector<Field> fields;
};

TEST(ArchiveErrors, EveryClassAnswersItsTextFieldsAndList) {
  const Case cases[] = {
      {"ZlibError", [] { return Archive::ZlibError(1, "invalid distance too far back", -3); }, 0x170018,
       W(u"invalid distance too far back"), "code,$module", {{"code", 'n', -3, nullptr, nullptr}}},
      {"ZlibError without message", [] { return Archive::ZlibError(1, static_cast<const char*>(nullptr), -5); }, 0x170018, WString(),
       "code,$module", {{"code", 'n', -5, nullptr, nullptr}}},
      {"ItzamError", [] { return Archive::ItzamError(2, 5, "key not found"); }, 0x17001B, Text(TEXT_ITZAM_ERROR),
       "code,description,$module",
       {{"code", 'n', 5, nullptr, nullptr}, {"description", 'a', 0, "key not found", nullptr}}},
      {"ItzamErrorWithFunctionName", [] { return Archive::ItzamErrorWithFunctionName(3, "itzam_btree_insert", 4, "dup"); },
       0x17001B, Text(TEXT_ITZAM_ERROR), "functionName,code,description,$module",
       {{"functionName", 'a', 0, "itzam_btree_insert", nullptr},
        {"code", 'n', 4, nullptr, nullptr},
        {"description", 'a', 0, "dup", nullptr}}},
      {"ItzamErrorWithItemName", [] { return Archive::ItzamErrorWithItemName(4, W(u"/d/x"), 5, "missing"); },
       0x17001B, Text(TEXT_ITZAM_ERROR), "itemName,code,description,$module",
       {{"itemName", 'w', 0, nullptr, u"/d/x"},
        {"code", 'n', 5, nullptr, nullptr},
        {"description", 'a', 0, "missing", nullptr}}},
      {"BaseArchiveErrorClass", [] { return Archive::MakeErrorWithPath(5, 0x170013, W(u"/home/a")); }, 0x170013,
       WString(), "Path,$module", {{"Path", 'w', 0, nullptr, u"/home/a"}}},
      {"BaseArchiveErrorClass, empty path", [] { return Archive::MakeErrorWithPath(5, 0x170013, WString()); },
       0x170013, WString(), "Path,$module", {{"Path", 'w', 0, nullptr, u""}}},
      {"BaseArchiveErrorClassWithMessage",
       [] { return Archive::MakeErrorWithMessageAndPath(6, 0x40011, TEXT_LINK_TARGET_IS_NOT_BACKED_UP, W(u"/l")); },
       0x40011, Text(TEXT_LINK_TARGET_IS_NOT_BACKED_UP), "Path,$module", {{"Path", 'w', 0, nullptr, u"/l"}}},
      {"ItemSkippedErrorClass", [] { return Archive::MakeItemSkippedError(7, 0x170019, W(u"/skip")); }, 0x170019,
       Text(TEXT_ARCHIVE_ITEM_SKIPPED), "Path,$module", {{"Path", 'w', 0, nullptr, u"/skip"}}},
      {"CommitErrorClass", [] { return Archive::MakeCommitError(8, 0x170014, {W(u"a"), W(u"b")}); }, 0x170014,
       Text(TEXT_ARCHIVE_COMMIT_FAILED), "Files,$module", {{"Files", 'w', 0, nullptr, u"a, b"}}},
      {"CommitErrorClass, no path", [] { return Archive::MakeCommitError(8, 0x170014, {}); }, 0x170014,
       Text(TEXT_ARCHIVE_COMMIT_FAILED), "Files,$module", {{"Files", 'w', 0, nullptr, u""}}},
      {"VersionViolationErrorClass",
       [] { return Archive::MakeVersionViolationError(9, 0x300000005ull, 0x500000002ull); }, 0x170004,
       Text(TEXT_ARCHIVE_UNSUPPORTED_VERSION), "Version,CurrentVersion,$module",
       {{"Version", 'w', 0, nullptr, u"3.5"}, {"CurrentVersion", 'w', 0, nullptr, u"5.2"}}},
      {"VersionViolationErrorClass, 0.0", [] { return Archive::MakeVersionViolationError(9, 0, 0xA0000000Bull); },
       0x170004, Text(TEXT_ARCHIVE_UNSUPPORTED_VERSION), "Version,CurrentVersion,$module",
       {{"Version", 'w', 0, nullptr, u"0.0"}, {"CurrentVersion", 'w', 0, nullptr, u"10.11"}}},
      {"MakeError", [] { return Archive::MakeError(10, 0x170002); }, 0x170002, WString(), "$module", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Common::Error e = c.make();
    EXPECT_EQ(e.GetCode(), c.code);
    EXPECT_EQ(e.GetText(), c.text);
    EXPECT_STREQ(e.GetFieldList(), c.fieldList);
    // "$module" is answered by the narrow accessor of every record.
    EXPECT_STREQ(e.GetAString("$module"), _ErrorModuleName);
    for (const Field& f : c.fields) {
      SCOPED_TRACE(f.name);
      if (f.kind == 'n') {
        EXPECT_EQ(static_cast<long long>(e.GetNumber(f.name)), f.number);
        EXPECT_EQ(e.GetWString(f.name), nullptr);
        EXPECT_EQ(e.GetAString(f.name), nullptr);
      } else if (f.kind == 'a') {
        EXPECT_STREQ(e.GetAString(f.name), f.narrow);
        EXPECT_EQ(e.GetWString(f.name), nullptr);
      } else {
        ASSERT_NE(e.GetWString(f.name), nullptr);  // an empty text is a field, not a missing one
        EXPECT_EQ(Text(e.GetWString(f.name)), W(f.wide));
        EXPECT_EQ(e.GetAString(f.name), nullptr);
      }
    }
    // Names compare exactly, case included.
    EXPECT_EQ(e.GetWString("path"), nullptr);
    EXPECT_EQ(e.GetAString("Description"), nullptr);
  }
  // A ZlibError has no description, and "Code" is not "code".
  const Common::Error zlib = Archive::ZlibError(1, "m", -2);
  EXPECT_EQ(zlib.GetAString("description"), nullptr);
  EXPECT_NE(static_cast<long long>(zlib.GetNumber("Code")), -2);
}

TEST(ArchiveErrors, CodeZeroGivesTheEmptyErrorAndAllocatesNothing) {
  const std::size_t live = Common::LiveErrorRecordsForTesting();
  EXPECT_TRUE(Archive::MakeError(1, 0).IsSuccess());
  EXPECT_TRUE(Archive::MakeErrorWithPath(1, 0, W(u"/a")).IsSuccess());
  EXPECT_TRUE(Archive::MakeErrorWithMessageAndPath(1, 0, TEXT_ARCHIVE_CORRUPTED, W(u"/a")).IsSuccess());
  EXPECT_TRUE(Archive::MakeItemSkippedError(1, 0, W(u"/a")).IsSuccess());
  EXPECT_TRUE(Archive::MakeCommitError(1, 0, {W(u"a")}).IsSuccess());
  EXPECT_EQ(Common::LiveErrorRecordsForTesting(), live);
}

TEST(ArchiveErrors, AMakerThatCannotAllocateGivesTheSharedOutOfMemoryRecord) {
  Common::SetErrorAllocationFailuresForTesting(-1);
  const Common::Error path = Archive::MakeErrorWithPath(1, 0x170013, W(u"/a"));
  const Common::Error version = Archive::MakeVersionViolationError(1, 1, 2);
  const Common::Error zlib = Archive::ZlibError(1, "m", -3);
  Common::SetErrorAllocationFailuresForTesting(0);
  for (const Common::Error* e : {&path, &version, &zlib}) {
    EXPECT_EQ(e->GetCode(), Common::kOutOfMemoryCode);
    EXPECT_EQ(e->GetData(), Common::_ErrorOutOfMemory());
  }
}

// A codec that could not get memory sets no message: the words come from
// the cause, the code stays the codec's for the callers that branch on it.
TEST(ArchiveErrors, ACodecOutOfMemoryNamesItInWords) {
  const Common::Error bare = Archive::ZlibError(1, static_cast<const char*>(nullptr), -4);
  EXPECT_EQ(bare.GetCode(), 0x170018u);
  EXPECT_EQ(bare.GetSuberror().GetCode(), File::kOutOfMemory);
  EXPECT_EQ(bare.GetSuberror().GetText(), Text(TEXT_FILE_OUT_OF_MEMORY));
  for (const Common::Error& other : {Archive::ZlibError(1, "insufficient memory", -4),
                                     Archive::ZlibError(1, static_cast<const char*>(nullptr), -5)}) {
    EXPECT_EQ(other.GetCode(), 0x170018u);
    EXPECT_TRUE(other.GetSuberror().IsSuccess());
  }
}

TEST(ArchiveErrors, WrappingKeepsTheCauseAndLeavesASharedRecordAlone) {
  const Common::Error cause = Archive::ZlibError(1, "x", -3);
  const Common::Error wrapped = Archive::WrapError(2, 0x4000A, TEXT_FILE_CREATE_ERROR, cause);
  EXPECT_EQ(wrapped.GetCode(), 0x4000Au);
  EXPECT_EQ(wrapped.GetText(), Text(TEXT_FILE_CREATE_ERROR));
  EXPECT_EQ(wrapped.GetSuberror().GetCode(), 0x170018u);
  EXPECT_TRUE(cause.GetSuberror().IsSuccess());
}

}  // namespace

namespace errors_test {

// A volume stack's answer to where a byte lies: volumes of 4,096 bytes.
class TwoVolumes : public buf_ifile<unsigned char> {
 public:
  TwoVolumes() : buf_ifile<unsigned char>(nullptr, 0) {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code != backupmedia::kIoctlVolumeInfo) return buf_ifile<unsigned char>::IOCTL(request);
    auto& r = static_cast<backupmedia::volume_ioctl&>(request);
    r.fourth = static_cast<std::uint32_t>(r.third / 4096);
    r.first = r.fourth * 4096ull;
    r.second = 4096;
  }
};

std::string Narrow(const WString& text) { return std::string(text.begin(), text.end()); }

TEST(ArchiveErrors, DamageNamesTheVolumeAndOffsetWhereTheSourceKnowsThemAndKeepsANamedCause) {
  TwoVolumes volumes;
  const Common::Error inVolume = Archive::DamageAt(COMMON_LOCATION, volumes, 5000, "tail", "signature 0x00000000");
  EXPECT_EQ(inVolume.GetCode(), File::kCorrupted);
  EXPECT_EQ(Narrow(inVolume.GetText()),
            "The archive is damaged: volume 2, the tail at byte 904 of the volume's data: signature 0x00000000.");
  EXPECT_EQ(inVolume.GetNumber("volume"), 2u);
  EXPECT_EQ(inVolume.GetNumber("tail"), 5000u);
  EXPECT_EQ(inVolume.GetNumber("offset"), 904u);
  EXPECT_TRUE(Archive::NamesItsPlace(inVolume));
  // Asking did not leave a failure behind in the source.
  EXPECT_FALSE(volumes.IsErrorPending());

  // A plain file knows no volumes: the archive byte alone.
  buf_ifile<unsigned char> plain(nullptr, 0);
  const Common::Error atByte = Archive::DamageAt(COMMON_LOCATION, plain, 77, "title", "point 2 from byte 90");
  EXPECT_EQ(Narrow(atByte.GetText()), "The archive is damaged: the title at archive byte 77: point 2 from byte 90.");
  EXPECT_TRUE(Archive::NamesItsPlace(atByte));
  EXPECT_FALSE(plain.IsErrorPending());

  // Without a place: named by what holds it, later.
  const Common::Error unplaced = Archive::Damage(COMMON_LOCATION, "stream tail", "a record of 9 bytes");
  EXPECT_EQ(Narrow(unplaced.GetText()), "The archive is damaged: the stream tail: a record of 9 bytes.");
  EXPECT_FALSE(Archive::NamesItsPlace(unplaced));
  EXPECT_TRUE(Archive::NamesItsPlace(Archive::ItemDamage(W(u"/a/b"), "its data is damaged")));

  // A cause that names its place is the answer; any other is the cause.
  EXPECT_EQ(Archive::DamageAt(COMMON_LOCATION, plain, 5, "chunk", "no chunk starts there", inVolume).GetNumber("volume"),
            2u);
  const Common::Error read(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR);
  const Common::Error wrapped = Archive::DamageAt(COMMON_LOCATION, volumes, 4096, "archive", "it could not be read", read);
  EXPECT_EQ(wrapped.GetCode(), File::kCorrupted);
  EXPECT_EQ(wrapped.GetNumber("volume"), 2u);
  EXPECT_EQ(wrapped.GetNumber("offset"), 0u);
  EXPECT_EQ(wrapped.GetSuberror().GetCode(), File::kReadError);
}

}  // namespace errors_test
