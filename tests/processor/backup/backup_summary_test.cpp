// The texts a backup gives about itself, as whole expected strings: the
// description its preparation posts (target kinds, password, split,
// increment, exclusions, masks, description, the media question), its
// line of the operation list, its short name, and the source texts.

#include <gtest/gtest.h>

#include <list>
#include <string>

#include "file/unix/posix_dir.h"
#include "processor/backup/backup.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"

namespace backup_summary_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;

// The markup form of a path: "/" is one of the escaped characters.
std::string Escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '/': out += "&#47;"; break;
      case '<': out += "&#60;"; break;
      case '&': out += "&#38;"; break;
      case '|': out += "&#124;"; break;
      default: out += c;
    }
  }
  return out;
}

// A source holder that answers a path of its own.
class PathHolder : public DaProcessor::Holder {
 public:
  explicit PathHolder(const char16_t* path) : m_path(path) {}
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<DaProcessor::Holder>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<DaProcessor::Holder>(this, id);
  }
  bool MakeCurrent() const override { return false; }
  bool IsCurrent() const override { return false; }
  bool GetPath(String& path) const override {
    path.append(m_path);
    return true;
  }
  bool BelongsToTypeSet(const DaProcessor::ItemTypes::TypeSet&) const override { return false; }
  bool IsComputerLinux() const override { return true; }
  bool IsComputerKestrom() const override { return false; }
  bool IsComputerWindows() const override { return false; }

 private:
  String m_path;
};

class SummaryBackup : public Backup {
 public:
  SummaryBackup() : ImageArchive(nullptr) {}
  void AddHolder(DaProcessor::Holder* holder) { m_holders.emplace_back(holder); }
  using Backup::_SetBackupIsFileArchive;
};

std::string Summary(const Backup& backup) {
  String text(u"stale");
  const int length = backup._GetSummaryText(text);
  EXPECT_EQ(length, text.length());
  return text.ToUtf8();
}

// The lines of the description, as the template writes them.
std::string Line(const std::string& label, const std::string& value) {
  return label + ":\t<indent value=10><textcolor value=\"navyblue\">" + value +
         "</textcolor></indent><indent value=4><endl/>";
}

class BackupSummary : public ::testing::Test {
 protected:
  void SetUp() override {
    m_backup = AutoRef<SummaryBackup>(new SummaryBackup());
    m_selection = AutoRef<BackupTestSelection::ListSelection>(new BackupTestSelection::ListSelection());
    m_selection->Include("/srv/data");
    m_selection->Include("/srv/other");
    m_backup->SelectSource(m_selection.get());
    posix_dir dir(m_temp.Path());
    ASSERT_TRUE(m_backup->SelectTarget(String(u"files.kst"), &dir));
    String target;
    ASSERT_TRUE(m_backup->_GetTargetDisplayName(target));
    m_target = target.ToUtf8();
    ASSERT_NE(m_target.find("files.kst"), std::string::npos) << m_target;
  }

  std::string Head(const std::string& kind) const {
    return "<bold>Create " + kind + " Backup Archive</bold><endl/><tabpoint value=30><indent value=4>" +
           Line("From", "&#47;srv&#47;data ...");
  }

  Testing::TempDir m_temp;
  AutoRef<SummaryBackup> m_backup;
  AutoRef<BackupTestSelection::ListSelection> m_selection;
  std::string m_target;
};

TEST_F(BackupSummary, AFileBackupToAFixedDriveNamesTheFirstItemAndTheQuotedFile) {
  EXPECT_TRUE(m_backup->IsTargetFixed());
  m_backup->AllowSilentMedia(true);  // a fixed drive never asks for media
  EXPECT_EQ(Summary(*m_backup), Head("Full") + Line("To file", "\"" + Escaped(m_target) + "\"") +
                                    Line("Compression", "Normal") + "</indent>");
}

TEST_F(BackupSummary, PasswordSplitIncrementCompressionAndDescriptionEachGetTheirLine) {
  m_backup->SetPassword(String(u"secret"));
  m_backup->SetSplitSize(1 << 20);
  m_backup->SetIncrementType(Backup::Incremental);
  m_backup->SetCompression(DaProcessor::Maximum);
  m_backup->SetDescription(String(u"nightly <all> & \"more\""));
  const std::string text = Summary(*m_backup);
  EXPECT_EQ(text, Head("Incremental") + Line("To file", "\"" + Escaped(m_target) + "\"") +
                      "<textcolor value=0x00ff0000>Password protected</textcolor><endl/>" +
                      Line("Compression", "Maximum") + Line("File Split", "1 MB") +
                      "Description:\t<indent value=10><endl/><textcolor value=\"navyblue\">"
                      "\"nightly &#60;all&#62; &#38; &#34;more&#34;\"</textcolor></indent><indent value=4><endl/>"
                      "</indent>");
  m_backup->SetIncrementType(Backup::Differential);
  EXPECT_EQ(Summary(*m_backup).rfind("<bold>Create Differential Backup Archive</bold>", 0), 0u);
}

TEST_F(BackupSummary, ExclusionsAndMasksAreListedAndTheMaskTextIsCutAfterFourteenCharacters) {
  struct Case {
    std::list<String> masks;
    std::string text;
  } cases[] = {
      {{String(u"x"), String(u"y")}, "x, y"},
      {{String(u"abcdefghijklm"), String(u"z")}, "abcdefghijklm; ..."},
      {{String(u"abcdefghijklm")}, "abcdefghijklm"},
      {{String(u"*.tmp"), String(u"a|b"), String(u"c"), String(u"never")}, "*.tmp, a&#124;b, c; ..."},
      {{}, ""},
  };
  for (const Case& c : cases) {
    m_backup->SetFileMasks(c.masks);
    EXPECT_EQ(m_backup->_GetMaskText().ToUtf8(), c.text);
  }

  m_backup->SetFileMasks({String(u"x"), String(u"y")});
  m_backup->EnableFilteringOption(Backup::ExcludeHidden, true);
  EXPECT_EQ(m_backup->_GetExclusionText().ToUtf8(), "Hidden files");
  EXPECT_EQ(Summary(*m_backup).find("Match criterion"), std::string::npos);
  m_backup->EnableFilteringOption(Backup::ExcludeSystem, true);
  m_backup->EnableFilteringOption(Backup::ExcludeByMasks, true);
  EXPECT_EQ(Summary(*m_backup), Head("Full") + Line("To file", "\"" + Escaped(m_target) + "\"") +
                                    Line("Compression", "Normal") +
                                    Line("Exclude", "Hidden files, System files, Files matching mask") +
                                    Line("Match criterion", "x, y") + "</indent>");
  m_backup->EnableFilteringOption(Backup::ExcludeHidden, false);
  m_backup->EnableFilteringOption(Backup::ExcludeSystem, false);
  EXPECT_EQ(m_backup->_GetExclusionText().ToUtf8(), "Files matching mask");
}

TEST_F(BackupSummary, AHiddenTargetNeverShowsTheMediaQuestion) {
  ASSERT_TRUE(m_backup->SelectTargetHidden());
  ASSERT_TRUE(m_backup->IsTargetHidden());
  m_backup->AllowSilentMedia(true);
  m_backup->AllowOverwriteTape(true);
  const std::string text = Summary(*m_backup);
  EXPECT_EQ(text.find("Ask "), std::string::npos) << text;
  EXPECT_EQ(text.find("To file"), std::string::npos) << text;
  EXPECT_NE(text.find("To:\t"), std::string::npos) << text;
}

TEST_F(BackupSummary, TheOperationListLineAndTheShortName) {
  String text(u"stale");
  const int length = m_backup->GetSummaryText(text);
  EXPECT_EQ(length, text.length());
  EXPECT_EQ(text.ToUtf8(), "<bold>Backup files and folders</bold>:\t<indent value=10><endl/>" + std::string(24, ' ') +
                               "\"&#47;srv&#47;data ...\"</indent><indent value=4><endl/></tabpoint></indent>");
  // A name that would end the markup early shows as it is.
  AutoRef<BackupTestSelection::ListSelection> odd(new BackupTestSelection::ListSelection());
  odd->Include("/srv/a<b&c");
  m_backup->SelectSource(odd.get());
  String line;
  m_backup->GetSummaryText(line);
  EXPECT_NE(line.ToUtf8().find("\"&#47;srv&#47;a&#60;b&#38;c\"</indent>"), std::string::npos) << line.ToUtf8();

  String name;
  EXPECT_EQ(m_backup->GetShortOperationName(name), 10);
  EXPECT_EQ(name.ToUtf8(), "Backing up");
}

TEST(BackupSourceSummary, DisplayNamesOfHoldersAndSelections) {
  AutoRef<SummaryBackup> backup(new SummaryBackup());
  backup->_SetBackupIsFileArchive(false);
  String text;
  EXPECT_EQ(backup->_GetSourceSummaryText(text), 0);

  AutoRef<PathHolder> empty(new PathHolder(u""));
  backup->AddHolder(empty.get());
  EXPECT_EQ(backup->_GetSourceSummaryText(text), 0);
  EXPECT_TRUE(text.isEmpty());

  AutoRef<PathHolder> first(new PathHolder(u"Disk 1"));
  AutoRef<PathHolder> second(new PathHolder(u"C:"));
  backup->AddHolder(first.get());
  backup->AddHolder(second.get());
  EXPECT_EQ(backup->_GetSourceSummaryText(text), 10);
  EXPECT_EQ(text.ToUtf8(), "Disk 1, C:");

  // A selection of one item shows it alone; one with an empty name shows
  // nothing; anything else has no display name.
  AutoRef<BackupTestSelection::ListSelection> one(new BackupTestSelection::ListSelection());
  one->Include("/home/a");
  String name;
  EXPECT_EQ(backup->_GetDisplayName(name, one.get()), 1);
  EXPECT_EQ(name.ToUtf8(), "/home/a");
  AutoRef<BackupTestSelection::ListSelection> unnamed(new BackupTestSelection::ListSelection());
  unnamed->Include("");
  AutoRef<SummaryBackup> files(new SummaryBackup());
  files->SelectSource(unnamed.get());
  String none;
  EXPECT_EQ(files->_GetSourceSummaryText(none), 0);
  EXPECT_EQ(backup->_GetDisplayName(name, nullptr), 0);
  EXPECT_EQ(backup->_GetDisplayName(name, backup.get()), 0);
}

}  // namespace backup_summary_test
