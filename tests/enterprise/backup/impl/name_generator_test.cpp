// Archive names: the folder generator with a fixed clock, the letter
// sequence of the protected partition over a real folder, the tape, file
// and bsp generators, and the recognition of generated names and of the
// archive extension, also under a Turkish locale.

#include "enterprise/backup/impl/name_generator.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace name_generator_test {

using Common::WString;

WString W(const std::string& text) { return Common::Utf8ToWString(text); }
std::string N(const WString& text) { return Common::WStringToUtf8(text); }

Backup::Impl::NameClock At(int year, int month, int day, int hour, int minute, int second, int millisecond) {
  return [=] { return Common::DateTime(year, month, day, hour, minute, second, millisecond); };
}

std::string Folder(const std::string& base, bool addDate, Backup::Impl::ArchiveType type,
                   Backup::Impl::NameClock clock = At(2024, 1, 31, 12, 5, 9, 123)) {
  return N(Backup::Impl::CreateFolderNameGenerator(W(base), addDate, std::move(clock))->Generate(type));
}

TEST(FolderNames, CarryTheCleanedBaseNameTheLocalTimeAndTheTypeLetter) {
  EXPECT_EQ(Folder("Daily", true, 0), "Daily_2024_01_31_12_05_09_123F.KAF");
  EXPECT_EQ(Folder("Daily", true, 1), "Daily_2024_01_31_12_05_09_123D.KAF");
  EXPECT_EQ(Folder("Daily", true, 2), "Daily_2024_01_31_12_05_09_123U.KAF");
  EXPECT_EQ(Folder("Daily", true, 3), "Daily_2024_01_31_12_05_09_123A.KAF");
  EXPECT_EQ(Folder("", true, 0), "2024_01_31_12_05_09_123F.KAF");
  EXPECT_EQ(Folder("a:b*c.Kaf", true, 0), "a_b_c_2024_01_31_12_05_09_123F.KAF");
  EXPECT_EQ(Folder("x\"/<>?\\{|}y", true, 1), "x_________y_2024_01_31_12_05_09_123D.KAF");
  EXPECT_EQ(Folder("Daily", true, 0, At(987, 2, 3, 4, 5, 6, 7)), "Daily_0987_02_03_04_05_06_007F.KAF");
  EXPECT_EQ(Folder("Daily", true, 0, At(2024, 12, 1, 23, 59, 58, 1999)), "Daily_2024_12_01_23_59_58_999F.KAF");
}

TEST(FolderNames, WithoutTheDateOnlyTheExtensionIsAdded) {
  EXPECT_EQ(Folder("Daily", false, 0), "Daily.KAF");
  EXPECT_EQ(Folder("Daily.kaf", false, 1), "Daily.KAF");
  EXPECT_EQ(Folder("a.kaf.old", false, 1), "a.KAF");
  // An empty base name still gets the date.
  EXPECT_EQ(Folder("", false, 0), "2024_01_31_12_05_09_123F.KAF");
}

TEST(FolderNames, EachGenerateReadsTheClockAgain) {
  int calls = 0;
  auto generator = Backup::Impl::CreateFolderNameGenerator(W("n"), true, [&calls] {
    ++calls;
    return Common::DateTime(2024, 1, 1, 0, 0, 0, calls);
  });
  EXPECT_EQ(N(generator->Generate(0)), "n_2024_01_01_00_00_00_001F.KAF");
  EXPECT_EQ(N(generator->Generate(0)), "n_2024_01_01_00_00_00_002F.KAF");
}

TEST(OtherNames, FileTapeAndBspGenerators) {
  for (Backup::Impl::ArchiveType type : {0u, 1u, 2u, 3u, 9u}) {
    EXPECT_EQ(N(Backup::Impl::CreateFileNameGenerator(W("mine.kaf"), true)->Generate(type)), "mine.kaf");
    EXPECT_EQ(N(Backup::Impl::CreateBspNameGenerator()->Generate(type)), "");
  }
  const std::pair<Backup::Impl::ArchiveType, char> letters[] = {{0, 'F'}, {1, 'D'}, {2, 'U'}, {3, 'A'}, {7, 'U'}};
  for (const auto& [type, letter] : letters) {
    const std::string name = N(Backup::Impl::CreateTapeNameGenerator()->Generate(type));
    SCOPED_TRACE(name);
    ASSERT_GE(name.size(), 2u);
    ASSERT_LE(name.size(), 21u);
    EXPECT_EQ(name.back(), letter);
    EXPECT_TRUE(name.size() == 2 || name[0] != '0');
    EXPECT_EQ(name.find_first_not_of("0123456789"), name.size() - 1);
  }
}

class NookNames : public ::testing::Test {
 protected:
  void Touch(const std::string& names) {
    ASSERT_EQ(Testing::RunShell("cd " + Testing::Quote(m_tmp.Path()) + " && touch " + names), 0);
  }
  std::string Generate(Backup::Impl::ArchiveType type) {
    return N(Backup::Impl::CreateNookNameGenerator(std::make_unique<posix_dir>(m_tmp.Path()))->Generate(type));
  }
  Testing::TempDir m_tmp;
};

TEST_F(NookNames, TheFirstFreeNameOfTheTypesSequence) {
  ASSERT_EQ(Testing::MissingPrograms({"touch"}), "");
  EXPECT_EQ(Generate(0), "FAAA.KAF");
  EXPECT_EQ(Generate(1), "AAA.KAF");
  EXPECT_EQ(Generate(2), "UAAA.KAF");
  EXPECT_EQ(Generate(3), "PAAA.KAF");
  Touch("FAAA.KAF FAAB.KAF");
  EXPECT_EQ(Generate(0), "FAAC.KAF");
  Touch("FAAC.KAF FAAD.KAF FAAE.KAF FAAF.KAF FAAG.KAF FAAH.KAF FAAI.KAF FAAJ.KAF FAAK.KAF FAAL.KAF FAAM.KAF "
        "FAAN.KAF FAAO.KAF FAAP.KAF FAAQ.KAF FAAR.KAF FAAS.KAF FAAT.KAF FAAU.KAF FAAV.KAF FAAW.KAF FAAX.KAF "
        "FAAY.KAF FAAZ.KAF");
  EXPECT_EQ(Generate(0), "FABA.KAF");
  EXPECT_EQ(Generate(1), "AAA.KAF");
}

// A folder that holds every name it is asked about.
class FullDir : public posix_dir {
 public:
  using posix_dir::posix_dir;
  using posix_dir::GetIterator;
  i_dir::iterator* GetIterator(const unsigned short*) override { return GetSelfIterator(); }
};

TEST_F(NookNames, ASequenceWithoutAFreeNameIsAnErrorNotAnExistingName) {
  auto generator = Backup::Impl::CreateNookNameGenerator(std::make_unique<FullDir>(m_tmp.Path()));
  try {
    generator->Generate(1);
    FAIL() << "a name was handed out";
  } catch (const Common::Error& error) {
    EXPECT_EQ(error.GetCode(), File::kAlreadyExist);
  }
}

TEST(NookNames_IncName, CarriesIntoTheFirstLetter) {
  WString name = W("FAZZ.KAF");
  EXPECT_TRUE(Backup::Impl::IncName(name, 4));
  EXPECT_EQ(N(name), "FBAA.KAF");
  name = W("FZZZ.KAF");
  EXPECT_TRUE(Backup::Impl::IncName(name, 4));
  EXPECT_EQ(N(name), "GAAA.KAF");
  name = W("ZZZ.KAF");
  EXPECT_FALSE(Backup::Impl::IncName(name, 3));
}

void CheckRecognition() {
  const std::pair<const char*, bool> suffixes[] = {
      {"Daily_2024_01_31_12_05_09_123F.KAF", true},
      {"Daily_2024_01_31_12_05_09_123F2.kaf", true},
      {"x_2024_01_31_12_05_09_123D.Kaf", true},
      {"_2024_01_31_12_05_09_123U.kaf", true},
      {"2024_01_31_12_05_09_123F.KAF", false},
      {"Daily_2024_01_31_12_05_09_123A.KAF", false},
      {"Daily_2024_01_31_12_05_09_123F", false},
      {"Daily_2024_01_31_12_05_09_123F.kafe", false},
      {"Daily_2024_1_31_12_05_09_123F.KAF", false},
      {"Daily_2024_01_31_12_05_09_12xF.KAF", false},
      {"12345.kaf", false},
      {"", false},
      {"DAILY_2024_01_31_12_05_09_123F.KAF", true},
      {"daily_2024_01_31_12_05_09_123f.kaf", false},
  };
  for (const auto& [name, expected] : suffixes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Backup::Impl::CreateFolderNameParser(W(name))->HasSuffix(), expected);
  }
  const std::pair<const char*, bool> extensions[] = {
      {"kaf", true}, {"KAF", true}, {"KaF", true}, {".kaf", false}, {"ka", false},
      {"kafe", false}, {"", false}, {"kai", false}, {"KAI", false},
  };
  for (const auto& [extension, expected] : extensions) {
    SCOPED_TRACE(extension);
    EXPECT_EQ(Backup::VolumeID::IsStandardExtension(W(extension)), expected);
  }
}

TEST(NameRecognition, GeneratedNamesAndTheArchiveExtension) { CheckRecognition(); }

// Turkish case rules map I and i to dotted and dotless letters; the tests
// must not care.
TEST(NameRecognition, TheSameUnderATurkishLocale) {
  ASSERT_EQ(Testing::MissingPrograms({"localedef"}), "");
  Testing::TempDir locales;
  ASSERT_EQ(Testing::RunShell("localedef -i tr_TR -f UTF-8 " + Testing::Quote(locales.Join("tr_TR.UTF-8")) +
                              " 2>/dev/null"),
            0);
  const std::string previous = std::setlocale(LC_ALL, nullptr);
  ::setenv("LOCPATH", locales.Path().c_str(), 1);
  ::setenv("LANG", "tr_TR.UTF-8", 1);
  ASSERT_NE(std::setlocale(LC_ALL, "tr_TR.UTF-8"), nullptr);
  CheckRecognition();
  EXPECT_EQ(Folder("kai.KAF", false, 0), "kai.KAF");
  std::setlocale(LC_ALL, previous.c_str());
  ::unsetenv("LANG");
  ::unsetenv("LOCPATH");
}

}  // namespace name_generator_test
