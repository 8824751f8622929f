// What the backup operation records about itself. The file road: a backup
// of a small tree through the operation cycle leaves "product_info" in the
// point's additional information (read back from the archive, checked with
// xmllint), no meta text, and posts its description (information 1008)
// with the chosen folder's name escaped for the markup. The meta text
// between two operations: export and import give a byte-identical text,
// text that is no Base64 changes nothing. The machine record: over a
// Windows disk of make-windows-disk.py opened by the engine, the detected
// system is written when its boot and system partitions are both sources,
// and nothing is written when one of them is left out; a sector image of
// the disk whose builder got the meta text gives it back byte for byte
// (byte-order mark, CR LF, xmllint), and none when there was none.

#include <gtest/gtest.h>

#include <stdlib.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive/facade.h"
#include "backup/multi_reader.h"
#include "common/base64.h"
#include "da_api/da_interface.h"
#include "da_api/da_tokens.h"
#include "fdisk/computer_list.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/backup.h"
#include "processor/backup/meta_info.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/factories.h"
#include "processor/diskadm/partition.h"
#include "resizer/backup/image_reader.h"
#include "testing/data_dir.h"
#include "testing/host_driver.h"
#include "testing/recording_trace_sink.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"
#include "tests/processor/backup/file_selection_fixture.h"
#include "tests/processor/backup/windows_disk_fixture.h"

namespace backup_meta_test {

using DaProcessor::Backup;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;
using BackupTestSelection::WorkDir;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }

std::string Utf8(const Common::WString& text) { return Common::WStringToUtf8(text); }

class HostLikeBackup : public Backup {
 public:
  HostLikeBackup() : ImageArchive(nullptr) {}
  void ProcessWriteCallback(::ArchiveCallback& callback) override { _DefaultCallbackHandler(callback); }
  // The image road's sources, as its source rules would leave them.
  void AddHolder(DaProcessor::Holder* holder) { m_holders.emplace_back(holder); }
  using Backup::_SetBackupIsFileArchive;
};

// The additional information of the archive's first point, read from its
// volumes joined into the archive's stream.
Archive::PitInfo::Information FirstPointInformation(const std::string& folder, const std::string& name,
                                                    std::string* failure) {
  const std::string joiner = Testing::SourcePath("tests/processor/backup") + "/join_volumes.py";
  *failure = Sh("python3 " + Quote(joiner) + " " + Quote(folder + "/" + name) + " > " + Quote(folder + "/joined"));
  if (!failure->empty()) return {};
  posix_dir dir(folder);
  std::unique_ptr<ri_file> file(dir.OpenI(Common::Utf8ToWString("joined").c_str(), false));
  if (!file) {
    *failure = "no archive";
    return {};
  }
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(file.get(), &error);
  const Archive::Pit* pit = nullptr;
  if (!essence || essence->GetPit(0, pit).Failed() || !pit) {
    *failure = "no point";
    return {};
  }
  return pit->GetAdditionalInformation();
}

TEST(BackupMeta, AFileBackupStoresTheProductAndPostsAnEscapedDescription) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint", "setfattr", "head", "ln"}), "");
  WorkDir work;
  const std::string top = work.Join("a<b&c|d");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(top + "/tree/sub") + " " + Quote(top + "/out") + " && cd " +
                              Quote(top) + " && head -c 70000 /dev/urandom > tree/big && : > tree/empty" +
                              " && printf x > tree/sub/x && ln -s ../big tree/sub/link" +
                              " && setfattr -n user.note -v hi tree/sub/x && printf l > lone"),
            0);
  BackupTestSelection::RegisterLocalProviders();
  AutoRef<BackupTestSelection::ListSelection> selection(new BackupTestSelection::ListSelection());
  selection->Include(top + "/tree");
  selection->Include(top + "/lone");

  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->SetBackupSnapshotMode(2);
  backup->SetBackupFileByBlocks(false);
  posix_dir dir(top + "/out");
  ASSERT_TRUE(backup->SelectTarget(String(u"files.kst"), &dir));
  backup->SelectSource(selection.get());
  Testing::RecordingTraceSink trace;
  ASSERT_TRUE(backup->Prepare(nullptr));
  const Common::Error result = backup->Execute(nullptr);
  backup->Done();
  ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();

  // The file road keeps the product in the additional information only.
  EXPECT_TRUE(backup->GetMetaText().empty());
  String exported(u"untouched");
  EXPECT_FALSE(backup->ExportMetaInformation(exported));
  EXPECT_EQ(exported, String(u"untouched"));
  String product;
  ASSERT_TRUE(backup->GetProductInfo(product));

  std::string failure;
  const Archive::PitInfo::Information info = FirstPointInformation(top + "/out", "files.kst", &failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(info.count(Common::Utf8ToWString("product_info")), 1u);
  const std::string stored = Utf8(info.at(Common::Utf8ToWString("product_info")));
  EXPECT_EQ(stored, product.ToUtf8());
  const std::string xml = work.Join("product.xml");
  std::ofstream(xml, std::ios::binary) << stored;
  EXPECT_EQ(Sh("xmllint --noout " + Quote(xml)), "");
  EXPECT_EQ(Sh("xmllint --xpath 'string(/productinfo/@name)' " + Quote(xml)), "Kestrom Backup\n");
  EXPECT_EQ(Sh("xmllint --xpath 'concat(/productinfo/version/@major, \".\", /productinfo/version/@minor, \" \", "
               "/productinfo/build/@number)' " +
               Quote(xml)),
            "11.0 596\n");

  // The description: the folder's "<", "&" and "|" are escaped in the
  // source and in the target, and the template's choices still hold.
  std::vector<Testing::RecordedEvent> posted;
  for (const Testing::RecordedEvent& event : trace.Events(Common::kEventInformation, 1))
    if (event.code == 1008) posted.push_back(event);
  ASSERT_EQ(posted.size(), 1u);
  const std::string& text = posted[0].text;
  EXPECT_EQ(text.find("a<b"), std::string::npos) << text;
  EXPECT_EQ(text.rfind("<bold>Create Full Backup Archive</bold>", 0), 0u) << text;
  EXPECT_NE(text.find("From:\t<indent value=10><textcolor value=\"navyblue\">&#47;"), std::string::npos) << text;
  const std::string escaped = "a&#60;b&#38;c&#124;d";
  EXPECT_NE(text.find(escaped + "&#47;tree ..."), std::string::npos) << text;
  EXPECT_NE(text.find("To file:\t<indent value=10><textcolor value=\"navyblue\">\""), std::string::npos) << text;
  EXPECT_NE(text.find(escaped + "&#47;out"), std::string::npos) << text;
  EXPECT_NE(text.find("Compression:\t<indent value=10><textcolor value=\"navyblue\">Normal</textcolor>"),
            std::string::npos)
      << text;
}

TEST(BackupMeta, AnArchiveOfTheHostToolsFileBackupCarriesTheProduct) {
  ASSERT_EQ(Testing::MissingPrograms({"xmllint", "head"}), "");
  WorkDir work;
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(work.Join("tree/sub")) + " " + Quote(work.Join("out")) +
                              " && head -c 5000 /dev/urandom > " + Quote(work.Join("tree/sub/data"))),
            0);
  const std::string run = Sh(Quote(KESTROM_HOST_TOOL) + " file-backup " + Quote(work.Join("out/host.kst")) + " " +
                             Quote(work.Join("tree/")) + " >/dev/null && echo done");
  ASSERT_EQ(run, "done\n");
  std::string failure;
  const Archive::PitInfo::Information info = FirstPointInformation(work.Join("out"), "host.kst", &failure);
  ASSERT_EQ(failure, "");
  ASSERT_EQ(info.count(Common::Utf8ToWString("product_info")), 1u);
  const std::string stored = Utf8(info.at(Common::Utf8ToWString("product_info")));
  EXPECT_EQ(stored, Utf8(DaProcessor::GetProductInfoForFileBackup().ToWString()));
  const std::string xml = work.Join("product.xml");
  std::ofstream(xml, std::ios::binary) << stored;
  EXPECT_EQ(Sh("xmllint --noout " + Quote(xml)), "");
  EXPECT_EQ(Sh("xmllint --xpath 'concat(/productinfo/@name, \" \", /productinfo/version/@major, \".\", "
               "/productinfo/version/@minor, \" \", /productinfo/build/@number)' " +
               Quote(xml)),
            "Kestrom Backup 11.0 596\n");
}

TEST(BackupMeta, ExportedMetaTextImportsByteIdenticalAndNoBase64ChangesNothing) {
  AutoRef<HostLikeBackup> first(new HostLikeBackup());
  EXPECT_TRUE(first->GetMetaText().empty());
  first->_SetBackupIsFileArchive(false);
  first->CollectProductInfo();
  DaProcessor::CollectedMachineInfo machine;
  machine.hostName = String(u"box <1>");
  machine.osType = 23;
  machine.label = String(u"l\u00e4bel");
  first->SetMetaInformation(*DaProcessor::WriteMachineInfo(machine));
  ASSERT_EQ(first->GetMetaText().substr(0, 3), "\xEF\xBB\xBF");

  String base64;
  ASSERT_TRUE(first->ExportMetaInformation(base64));
  AutoRef<HostLikeBackup> second(new HostLikeBackup());
  ASSERT_TRUE(second->ImportMetaInformation(base64));
  EXPECT_EQ(second->GetMetaText(), first->GetMetaText());

  // The product record reads back; the machine record is the one set.
  DaProcessor::ProductInfo product;
  ASSERT_TRUE(DaProcessor::Deserialize(second->GetMetaInformation("productinfo").get(), product).IsSuccess());
  EXPECT_EQ(product.name, String(u"Kestrom Backup"));
  EXPECT_EQ(product.versionMajor * 1000000 + product.versionMinor * 1000 + product.buildNumber, 11000596);
  DaProcessor::CollectedMachineInfo read;
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(second->GetMetaInformation("machineinfo").get(), read).IsSuccess());
  EXPECT_EQ(read.hostName, machine.hostName);
  EXPECT_EQ(read.label, machine.label);
  EXPECT_EQ(second->GetMetaInformation("vm"), nullptr);

  const std::string before = second->GetMetaText();
  for (const char16_t* bad : {u"not base64!", u"QUJD=", u"\u00e4\u00e4\u00e4\u00e4"}) {
    EXPECT_FALSE(second->ImportMetaInformation(String(bad))) << String(bad).ToUtf8();
    EXPECT_EQ(second->GetMetaText(), before);
  }
  // An older text comes in as it is and reads as its "vm" element.
  ASSERT_TRUE(second->ImportMetaInformation(String(u"b2xkIHdvcmRz")));  // "old words"
  EXPECT_EQ(second->GetMetaText(), "old words");
  const std::unique_ptr<xml_parser::tag> vm = second->GetMetaInformation("vm");
  ASSERT_NE(vm, nullptr);
  EXPECT_EQ(Utf8(vm->getText(0)), "old words");

  // Without an image builder there is nothing to hand the text to.
  second->UpdateMetaInformation();
  second->_SetMetaInformation(nullptr);
}

// Meta texts as a hostile archive could hand them over: each reads as a
// document, and setting the product over it writes a document that holds
// the older text as its "vm" element.
TEST(BackupMeta, CraftedMetaTextsReadAndTakeTheProductWithoutACrash) {
  std::string nested;
  for (int i = 0; i < 5000; ++i) nested += "<a>";
  for (int i = 0; i < 5000; ++i) nested += "</a>";
  const std::string texts[] = {nested, std::string("\xff\xfe<metainfo/>\xc3"), std::string("abc\0def", 7),
                               std::string(16u << 20, 'x')};
  for (const std::string& text : texts) {
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    backup->_SetBackupIsFileArchive(false);
    const auto base64 = Base64::EncodeToString<unsigned short>(reinterpret_cast<const unsigned char*>(text.data()),
                                                               text.size());
    ASSERT_TRUE(backup->ImportMetaInformation(String(base64)));
    ASSERT_TRUE(backup->GetMetaText() == text);
    EXPECT_NE(backup->GetMetaInformation("vm"), nullptr) << text.size();
    backup->CollectProductInfo();
    xml_parser document;
    backup->_ReadMetaInformation(document);
    ASSERT_NE(document.getRoot(), nullptr);
    EXPECT_EQ(document.getRoot()->getName(), "metainfo");
    EXPECT_NE(document.getRoot()->findTag("vm"), nullptr) << text.size();
    EXPECT_NE(document.getRoot()->findTag("productinfo"), nullptr) << text.size();
  }
}

TEST(BackupMeta, TheAdditionalInformationHoldsOneValuePerKey) {
  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  String text(u"untouched");
  EXPECT_FALSE(backup->GetProductInfo(text));
  EXPECT_EQ(text, String(u"untouched"));
  backup->AddFileBackupAdditionalInfo(String(u"product_info"), String(u"first"));
  backup->AddFileBackupAdditionalInfo(String(u"other"), String(u"x"));
  backup->AddFileBackupAdditionalInfo(String(u"product_info"), String(u"second"));
  ASSERT_TRUE(backup->GetProductInfo(text));
  EXPECT_EQ(text, String(u"second"));
  EXPECT_EQ(backup->GetAdditionalInformation().size(), 2u);

  // On the file road the product goes there and the meta text stays empty.
  backup->_SetBackupIsFileArchive(true);
  backup->CollectProductInfo();
  ASSERT_TRUE(backup->GetProductInfo(text));
  EXPECT_EQ(text, DaProcessor::GetProductInfoForFileBackup());
  EXPECT_TRUE(backup->GetMetaText().empty());
  backup->CollectSystemInfo();
  EXPECT_TRUE(backup->GetMetaText().empty());
}

class BackupMachineInfo : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(BackupTestWindows::TheWindowsDisk().why, "");
    DaStartup(0x1310);
    DaEnableResizer();
    m_computer = m_host.OpenEmulatedByProperty({BackupTestWindows::TheWindowsDisk().image});
    ASSERT_NE(m_computer, 0u);
    DaSetProperty(prop_computer, m_computer);
  }
  void TearDown() override { DaCleanup(); }

  // The partitions of the only disk in the order of the table.
  std::vector<AutoRef<DaProcessor::Partition>> Partitions() {
    std::vector<unsigned int> ids;
    DaSetProperty(prop_cur_disk, 0);
    DaSetProperty(prop_disk_next, 0);
    DaSetProperty(prop_sort_disk, DaGetProperty(prop_cur_disk));
    DaSetProperty(prop_holder, 0);
    for (DaSetProperty(prop_next_disk, 0); DaGetProperty(prop_holder) != 0; DaSetProperty(prop_next_disk, 0))
      if (DaGetProperty(prop_is_partition) != 0) ids.push_back(static_cast<unsigned int>(DaGetProperty(prop_id)));
    std::vector<AutoRef<DaProcessor::Partition>> out;
    for (const unsigned int id : ids) out.push_back(DaProcessor::CreatePartition(id));
    return out;
  }

  // The computer backed up into a new sector image whose builder got the
  // operation's meta text; the text the image's reader gives back for the
  // point in time.
  std::string StoredMetaText(const Backup& backup) {
    da_computer* computer = GetComputerById(static_cast<unsigned int>(m_computer));
    if (!computer) return "no computer";
    auto* file = new Testing::ScriptedArchiveFile();
    BackupImageBuilder* made = nullptr;
    if (BackupImageBuilder::Create(file, made).Failed()) return "no builder";
    std::unique_ptr<BackupImageBuilder> builder(made);
    BackupImageBuilderBase::Parameters parameters;
    builder->GetParameters(parameters);
    parameters.compression = compression_fast;
    builder->SetParameters(parameters);
    backup._SetMetaInformation(builder.get());
    if (Testing::HostDriver::BackupComputerInto(computer, *builder).Failed()) return "backup failed";
    const std::string bytes = file->Data();
    builder.reset();
    resizer::BackupImageReader* opened = nullptr;
    if (resizer::BackupImageReader::Create(new Testing::MemoryFile(bytes), opened).Failed()) return "no reader";
    std::unique_ptr<resizer::BackupImageReader> reader(opened);
    for (unsigned int i = 0; i < reader->GetImagesCount(); ++i) {
      if (reader->GetImageType(i) != 1) continue;
      std::string text = "stale";
      if (reader->GetMetaInformation(i, text).Failed()) return "unreadable";
      return text;
    }
    return "no point in time";
  }

  Testing::HostDriver m_host;
  unsigned long long m_computer = 0;
};

TEST_F(BackupMachineInfo, TheDetectedWindowsIsRecordedOnlyWhenBothOfItsPartitionsAreSources) {
  const std::vector<AutoRef<DaProcessor::Partition>> parts = Partitions();
  ASSERT_EQ(parts.size(), 2u);
  const unsigned long long computer = DaGetProperty(prop_computer);

  // Both partitions chosen: the record of the detected system, over a
  // record imported earlier whose host name and label stay.
  AutoRef<HostLikeBackup> both(new HostLikeBackup());
  both->_SetBackupIsFileArchive(false);
  DaProcessor::CollectedMachineInfo earlier;
  earlier.hostName = String(u"vm-7");
  earlier.label = String(u"nightly");
  both->SetMetaInformation(*DaProcessor::WriteMachineInfo(earlier));
  for (const AutoRef<DaProcessor::Partition>& p : parts) both->AddHolder(p.get());
  both->CollectSystemInfo();
  both->CollectProductInfo();
  EXPECT_EQ(DaGetProperty(prop_computer), computer);  // the selection is given back

  DaProcessor::CollectedMachineInfo found;
  ASSERT_TRUE(DaProcessor::ReadMachineInfo(both->GetMetaInformation("machineinfo").get(), found).IsSuccess())
      << both->GetMetaText();
  EXPECT_NE(found.osType, DaProcessor::CollectedMachineInfo::kUnknownOsType);
  EXPECT_EQ(found.hostName, String(u"vm-7"));
  EXPECT_EQ(found.label, String(u"nightly"));
  EXPECT_EQ(found.architecture, 3);  // the x64 kernel of the disk
  EXPECT_FALSE(found.serverPlatform);

  // What the sector image stores and gives back is the meta text itself.
  const std::string stored = StoredMetaText(*both);
  ASSERT_EQ(stored, both->GetMetaText());
  Testing::TempDir dir;
  const std::string xml = dir.Join("meta.xml");
  std::ofstream(xml, std::ios::binary) << stored;
  EXPECT_EQ(Sh("head -c3 " + Quote(xml) + " | od -An -tx1 | tr -d ' \\n'"), "efbbbf");
  // Every line ends in CR LF.
  EXPECT_EQ(Sh("tr -cd '\\r' < " + Quote(xml) + " | wc -c"), Sh("tr -cd '\\n' < " + Quote(xml) + " | wc -c"));
  EXPECT_NE(Sh("tr -cd '\\r' < " + Quote(xml) + " | wc -c"), "0\n");
  EXPECT_EQ(Sh("xmllint --noout " + Quote(xml)), "");
  EXPECT_EQ(Sh("xmllint --xpath 'string(/metainfo/machineinfo/os/@type)' " + Quote(xml)),
            std::to_string(found.osType) + "\n");
  EXPECT_EQ(Sh("xmllint --xpath 'count(/metainfo/productinfo)' " + Quote(xml)), "1\n");

  // One of the two left out: no machine record, the product alone.
  for (std::size_t kept = 0; kept < parts.size(); ++kept) {
    AutoRef<HostLikeBackup> one(new HostLikeBackup());
    one->_SetBackupIsFileArchive(false);
    one->AddHolder(parts[kept].get());
    one->CollectSystemInfo();
    one->CollectProductInfo();
    EXPECT_EQ(one->GetMetaInformation("machineinfo"), nullptr) << kept << "\n" << one->GetMetaText();
    EXPECT_NE(one->GetMetaInformation("productinfo"), nullptr);
  }
  // A backup with no meta text: the image stores none.
  AutoRef<HostLikeBackup> none(new HostLikeBackup());
  EXPECT_EQ(StoredMetaText(*none), "");
}

// The meta text of the first point of the archive `name` in `folder`, read
// through its volumes.
std::string ArchiveMetaText(const std::string& folder, const std::string& name) {
  posix_dir dir(folder);
  Common::Error error;
  ri_file* file = backupmedia::OpenMultiFileArchive(&dir, Common::Utf8ToWString(name).c_str(), nullptr, error, true);
  if (!file) return "no archive";
  resizer::BackupImageReader* opened = nullptr;
  if (resizer::BackupImageReader::Create(file, opened).Failed()) return "no reader";
  std::unique_ptr<resizer::BackupImageReader> reader(opened);
  for (unsigned int i = 0; i < reader->GetImagesCount(); ++i) {
    if (reader->GetImageType(i) != 1) continue;
    std::string text = "stale";
    if (reader->GetMetaInformation(i, text).Failed()) return "unreadable";
    return text;
  }
  return "no point in time";
}

TEST_F(BackupMachineInfo, AnImageBackupThroughTheCycleStoresTheMachineWhenTheSystemIsWhole) {
  const std::vector<AutoRef<DaProcessor::Partition>> parts = Partitions();
  ASSERT_EQ(parts.size(), 2u);
  Testing::TempDir out;
  const struct {
    const char* name;
    bool both;
  } cases[] = {{"both.kst", true}, {"windows-only.kst", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AutoRef<HostLikeBackup> backup(new HostLikeBackup());
    backup->SetComputer(m_computer);
    posix_dir dir(out.Path());
    ASSERT_TRUE(backup->SelectTarget(String::FromUtf8(c.name), &dir));
    // The ESP, then the Windows partition; left without the ESP, the system
    // is not whole.
    for (std::size_t i = c.both ? 0 : 1; i < parts.size(); ++i) ASSERT_TRUE(backup->SelectSource(parts[i].get()));
    ASSERT_TRUE(backup->Prepare(nullptr));
    const Common::Error result = backup->Execute(nullptr);
    backup->Done();
    ASSERT_TRUE(result.IsSuccess()) << std::hex << result.GetCode();
    // kestrom-host lists the archive: one point of the one disk.
    EXPECT_EQ(Sh(Quote(KESTROM_HOST_TOOL) + " info " + Quote(out.Join(c.name)) + " | awk 'NR > 1 { print $1, $2 }'"),
              "1 0\n");
    const std::string xml = out.Join(std::string(c.name) + ".xml");
    std::ofstream(xml, std::ios::binary) << ArchiveMetaText(out.Path(), c.name);
    EXPECT_EQ(Sh("head -c3 " + Quote(xml) + " | od -An -tx1 | tr -d ' \\n'"), "efbbbf");
    // Every line ends in CR LF.
    EXPECT_EQ(Sh("grep -c \"$(printf '\\r')\\$\" " + Quote(xml)), Sh("grep -c '' " + Quote(xml)));
    EXPECT_EQ(Sh("xmllint --noout " + Quote(xml)), "");
    EXPECT_EQ(Sh("xmllint --xpath 'count(/metainfo/productinfo)' " + Quote(xml)), "1\n");
    if (c.both) {
      const std::string type = Sh("xmllint --xpath 'string(/metainfo/machineinfo/os/@type)' " + Quote(xml));
      EXPECT_NE(type, "\n");
      EXPECT_NE(type, std::to_string(DaProcessor::CollectedMachineInfo::kUnknownOsType) + "\n");
    } else {
      EXPECT_EQ(Sh("xmllint --xpath 'count(//machineinfo)' " + Quote(xml)), "0\n");
    }
  }
}

TEST_F(BackupMachineInfo, ADiskStandsForItsPartitionsAndTheSourcesAreNamedByTheEngine) {
  const std::vector<AutoRef<DaProcessor::Partition>> parts = Partitions();
  ASSERT_EQ(parts.size(), 2u);
  const unsigned long long disk = DaGetProperty(prop_cur_disk);
  const AutoRef<DaProcessor::Disk> whole =
      Processor::InterfaceCast<DaProcessor::Disk>(DaProcessor::CreateDisk(static_cast<unsigned int>(disk)).get());
  ASSERT_TRUE(whole);

  AutoRef<HostLikeBackup> backup(new HostLikeBackup());
  backup->_SetBackupIsFileArchive(false);
  backup->AddHolder(whole.get());
  backup->CollectSystemInfo();
  EXPECT_NE(backup->GetMetaInformation("machineinfo"), nullptr) << backup->GetMetaText();

  // The names of the partitions and the disk, as the engine gives them,
  // with the selection as it was.
  const unsigned long long holder = DaGetProperty(prop_holder);
  std::vector<std::string> names;
  for (const AutoRef<DaProcessor::Partition>& p : parts) {
    String name;
    EXPECT_NE(backup->_GetDisplayName(name, p.get()), 0);
    EXPECT_FALSE(name.isEmpty());
    names.push_back(name.ToUtf8());
  }
  String diskName;
  EXPECT_NE(backup->_GetDisplayName(diskName, whole.get()), 0);
  EXPECT_EQ(DaGetProperty(prop_cur_disk), disk);
  EXPECT_EQ(DaGetProperty(prop_holder), holder);

  AutoRef<HostLikeBackup> two(new HostLikeBackup());
  two->_SetBackupIsFileArchive(false);
  two->AddHolder(parts[0].get());
  two->AddHolder(whole.get());
  String text;
  const int length = two->_GetSourceSummaryText(text);
  EXPECT_EQ(length, text.length());
  // The ESP has no letter: its disk and number name it.
  EXPECT_EQ(text.ToUtf8(), "FAT32 (1-1), Disk 1");
  EXPECT_EQ(text.ToUtf8(), names[0] + ", " + diskName.ToUtf8());
}

}  // namespace backup_meta_test
