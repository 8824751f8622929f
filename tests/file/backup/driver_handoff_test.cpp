// The drivers' side of BackupFile and RestoreFile: an ext4 volume made by
// mkfs.ext4 -d streams each entry through its own "BKUP"; a FAT volume made
// by mkfs.vfat and mcopy answers unsupported and the common writer takes
// over. Restores into the FAT driver's folder read back equal by mtype,
// fsck.fat -n stays clean, and what FAT cannot hold shows as warnings. A
// restore over a file of an ext4, FAT or NTFS volume that runs out of room
// leaves the old file as it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/trace.h"
#include "file/backup/sequential_chunk.h"
#include "file/file_error.h"
#include "file/filesys/extfs/extfs_driver.h"
#include "file/filesys/fat/fat_driver.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "testing/fdisk_disks.h"
#include "tests/file/backup/backup_fixture.h"

namespace FileBackupTest {
namespace driver_handoff_test {

using Testing::Quote;
using Testing::StreamChunk;

std::string Kinds(const std::vector<StreamChunk>& chunks) {
  std::string out;
  for (const StreamChunk& c : chunks) out += std::to_string(static_cast<int>(c.kind));
  return out;
}

// A driver over a whole image file, released at the end of the scope (which
// writes back what is still dirty).
class MountedImage {
 public:
  using Probe = FileSystemMountHandler* (*)(Fdisk::SimpleDisk*, unsigned long long, unsigned long long, unsigned int,
                                            const void*, const void*, unsigned long);
  MountedImage(const std::string& image, Probe probe, unsigned int cacheId) : m_disk(Testing::FileDisk::Open(image)) {
    if (!m_disk) return;
    m_handler = probe(m_disk.get(), 0, m_disk->GetMaxAbsSector() + 1, cacheId, nullptr, nullptr, 0);
    if (m_handler != nullptr) {
      m_handler->AddRef();
      m_root.reset(m_handler->GetRootDir());
    }
  }
  ~MountedImage() {
    m_root.reset();
    if (m_handler != nullptr) m_handler->Release();
  }
  rio_dir* Root() const { return m_root.get(); }

 private:
  std::unique_ptr<Testing::FileDisk> m_disk;
  FileSystemMountHandler* m_handler = nullptr;
  std::unique_ptr<rio_dir> m_root;
};

std::vector<std::string> g_warnings;

void KeepWarning(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text) {
  if (level == Common::kEventWarning && text != nullptr) g_warnings.push_back(Common::WStringToUtf8(Common::WString(text)));
}

class DriverHandoff : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms(
                  {"mkfs.ext4", "mkfs.vfat", "mcopy", "mtype", "fsck.fat", "cmp", "python3", "setfattr", "getfattr", "xxd"}),
              "");
    const std::string script =
        "set -e; cd " + Quote(m_temp.Path()) +
        "; mkdir tree tree/sub; python3 -c \"import random; r=random.Random(3); "
        "open('tree/data.bin','wb').write(bytes(r.getrandbits(8) for _ in range(150000)))\""
        "; printf 'plain text\\n' > tree/sub/note.txt; : > tree/empty; ln -s sub/note.txt tree/link"
        "; truncate -s 2M tree/holes; printf tail >> tree/holes"
        "; setfattr -n user.kestrom.note -v 'made by setfattr' tree/data.bin"
        "; touch -d '2022-02-02 02:02:02' tree/data.bin tree/sub/note.txt"
        "; truncate -s 16M ext.img; mkfs.ext4 -q -F -d tree ext.img"
        "; truncate -s 8M fat.img; mkfs.vfat -n KESTROM fat.img > /dev/null"
        "; mcopy -i fat.img -m tree/data.bin tree/empty ::/; mmd -i fat.img ::/SUB; mcopy -i fat.img -m tree/sub/note.txt ::/SUB/"
        "; mkdir out";
    ASSERT_EQ(Testing::RunShell(script), 0);
  }
  Testing::TempDir m_temp;
};

TEST_F(DriverHandoff, AnExtVolumeStreamsThroughItsOwnDriverAndRestoresLocallyEqual) {
  MountedImage ext(m_temp.Join("ext.img"), &MountExt2FileSystemImplementation, 0x42340001u);
  ASSERT_NE(ext.Root(), nullptr);
  auto out = Dir(m_temp.Join("out"));
  for (const char* name : {"data.bin", "empty", "holes", "link", "sub"}) {
    SCOPED_TRACE(name);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(*ext.Root(), name, writer)), 0u);
    // The driver's own stream, not the common writer's: its data comes as
    // Win32 stream records and its attributes as extended-attribute and
    // inode-flag chunks where the inode has them.
    const std::string kinds = Kinds(writer.chunks);
    EXPECT_EQ(kinds.find('4'), std::string::npos) << kinds;
    if (std::string(name) == "data.bin") {
      // The attribute setfattr gave the file, as getfattr shows it, read from
      // the driver's chunk 7 by the independent reader.
      const auto decoded = PythonRead(m_temp, writer.chunks);
      const std::string shown = Testing::Capture("getfattr --only-values -n user.kestrom.note " +
                                                 Quote(m_temp.Join("tree/data.bin")) + " | xxd -p | tr -d '\\n'");
      ASSERT_EQ(decoded.count("xattr.user.kestrom.note"), 1u) << kinds;
      EXPECT_EQ(decoded.at("xattr.user.kestrom.note"), shown);
      EXPECT_EQ(decoded.at("kinds").substr(0, 1), "1");
    }
    ASSERT_EQ(Code(Restore(*out, name, writer.chunks)), 0u);
  }
  const std::string tree = m_temp.Join("tree");
  const std::string back = m_temp.Join("out");
  for (const char* name : {"data.bin", "empty", "holes"})
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(tree + "/" + name) + " " + Quote(back + "/" + name)), 0) << name;
  EXPECT_EQ(Testing::Capture("readlink " + Quote(back + "/link")), "sub/note.txt\n");
  EXPECT_EQ(Stat(back, "data.bin", "%Y %a"), Stat(tree, "data.bin", "%Y %a"));
  EXPECT_EQ(Stat(back, "sub", "%F"), "directory\n");
}

TEST_F(DriverHandoff, AFatVolumeLeavesTheJobToTheCommonWriterAndTakesRestoresWithWarnings) {
  const std::string image = m_temp.Join("fat.img");
  auto out = Dir(m_temp.Join("out"));
  auto tree = Dir(m_temp.Join("tree"));
  Testing::RecordingChunkWriter local;
  ASSERT_EQ(Code(BackUp(*tree, "data.bin", local)), 0u);
  Testing::RecordingChunkWriter folder;
  ASSERT_EQ(Code(BackUp(*tree, "sub", folder)), 0u);
  {
    MountedImage fat(image, &MountFATFileSystemImplementation, 0x42340002u);
    ASSERT_NE(fat.Root(), nullptr);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(*fat.Root(), "data.bin", writer)), 0u);
    EXPECT_EQ(Kinds(writer.chunks).substr(0, 2), "14");  // the common writer's order
    ASSERT_EQ(Code(Restore(*out, "data.bin", writer.chunks)), 0u);
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(m_temp.Join("tree/data.bin")) + " " + Quote(m_temp.Join("out/data.bin"))), 0);

    // Into the FAT folder: a new file, a replaced one, a folder; owners and
    // modes have no place there, which each entry says once.
    ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
    g_warnings.clear();
    EXPECT_EQ(Code(Restore(*fat.Root(), "copy.bin", local.chunks)), 0u);
    EXPECT_EQ(Code(Restore(*fat.Root(), "empty", local.chunks)), 0u);
    EXPECT_EQ(Code(Restore(*fat.Root(), "folder", folder.chunks)), 0u);
    // Into a folder that is there already, holding a file: it stays.
    EXPECT_EQ(Code(Restore(*fat.Root(), "SUB", folder.chunks)), 0u);
    Common::RemoveEventFunc(&KeepWarning);
    ASSERT_EQ(g_warnings.size(), 4u);
    for (const std::string& w : g_warnings) EXPECT_NE(w.find("was restored without its"), std::string::npos) << w;
    EXPECT_EQ(g_warnings[0].rfind("copy.bin ", 0), 0u) << g_warnings[0];
    EXPECT_NE(g_warnings[0].find("owner"), std::string::npos) << g_warnings[0];
  }
  const std::string expected = m_temp.Join("tree/data.bin");
  for (const char* name : {"COPY.BIN", "EMPTY"}) {
    EXPECT_EQ(Testing::RunShell("mtype -i " + Quote(image) + " ::/" + name + " | cmp - " + Quote(expected)), 0) << name;
  }
  EXPECT_EQ(Testing::RunShell("mdir -i " + Quote(image) + " ::/FOLDER > /dev/null"), 0);
  EXPECT_EQ(Testing::Capture("mtype -i " + Quote(image) + " ::/SUB/note.txt"), "plain text\n");
  EXPECT_EQ(Testing::Capture("mdir -b -i " + Quote(image) + " ::/ | grep -c TMP"), "0\n");
  EXPECT_EQ(Testing::RunShell("fsck.fat -n " + Quote(image) + " > /dev/null"), 0);
}

// Over an existing file, in the direct form (no temporary name asked for):
// a new file larger than the whole volume fails and the old one reads back
// byte for byte with the volume's own tools; one that fits replaces it. No
// temporary name is left behind and the volume stays sound.
TEST_F(DriverHandoff, ARestoreOverAFileThatRunsOutOfRoomLeavesTheOldFileWhole) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscat", "ntfsls", "ntfsfix", "debugfs", "e2fsck", "head"}), "");
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                              "; head -c 20M /dev/urandom > big.bin; truncate -s 8M ntfs.img"
                              "; mkntfs -q -F -Q -s 512 -c 4096 -L Replace ntfs.img > /dev/null 2>&1"),
            0);
  auto tree = Dir(m_temp.Join("tree"));
  auto top = Dir(m_temp.Path());
  Testing::RecordingChunkWriter old;
  ASSERT_EQ(Code(BackUp(*tree, "data.bin", old)), 0u);
  Testing::RecordingChunkWriter big;
  ASSERT_EQ(Code(BackUp(*top, "big.bin", big)), 0u);
  Testing::RecordingChunkWriter small;
  ASSERT_EQ(Code(BackUp(*Dir(m_temp.Join("tree/sub")), "note.txt", small)), 0u);

  const std::string oldData = m_temp.Join("tree/data.bin");
  const std::string newData = m_temp.Join("tree/sub/note.txt");
  struct Case {
    const char* image;
    MountedImage::Probe probe;
    bool seed;          // the old file is put there through the driver first
    const char* cat;    // prints the volume's data.bin
    const char* list;   // lists the root folder (ext: a freed slot keeps its name, under inode 0)
    const char* check;  // the volume's own checker
  };
  const Case cases[] = {
      {"ext.img", &MountExt2FileSystemImplementation, false, "debugfs -R 'cat /data.bin' %s 2>/dev/null",
       "debugfs -R 'ls -l /' %s 2>/dev/null | awk '$1 != 0'", "e2fsck -fn %s"},
      {"fat.img", &MountFATFileSystemImplementation, false, "mtype -i %s ::/data.bin", "mdir -b -i %s ::/",
       "fsck.fat -n %s"},
      {"ntfs.img", &MountNTFSFileSystemImplementation, true, "ntfscat %s data.bin", "ntfsls -a %s",
       "ntfsfix -n %s"},
  };
  const auto on = [](const char* command, const std::string& image) {
    std::string text = command;
    text.replace(text.find("%s"), 2, Quote(image));
    return text;
  };
  unsigned int cacheId = 0x42340010u;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const std::string image = m_temp.Join(c.image);
    if (c.seed) {
      MountedImage volume(image, c.probe, cacheId++);
      ASSERT_NE(volume.Root(), nullptr);
      ASSERT_EQ(Code(Restore(*volume.Root(), "data.bin", old.chunks, nullptr, 0, true)), 0u);
    }
    {
      MountedImage volume(image, c.probe, cacheId++);
      ASSERT_NE(volume.Root(), nullptr);
      EXPECT_EQ(Code(Restore(*volume.Root(), "data.bin", big.chunks, nullptr, 0, true)), File::kDiskFull);
    }
    EXPECT_EQ(Testing::RunShell(on(c.cat, image) + " | cmp - " + Quote(oldData)), 0);
    EXPECT_EQ(Testing::Capture(on(c.list, image) + " | grep -ci '\\.tmp'"), "0\n");
    EXPECT_EQ(Testing::RunShell(on(c.check, image) + " > /dev/null 2>&1"), 0);
    {
      MountedImage volume(image, c.probe, cacheId++);
      ASSERT_NE(volume.Root(), nullptr);
      EXPECT_EQ(Code(Restore(*volume.Root(), "data.bin", small.chunks, nullptr, 0, true)), 0u);
    }
    EXPECT_EQ(Testing::RunShell(on(c.cat, image) + " | cmp - " + Quote(newData)), 0);
    EXPECT_EQ(Testing::Capture(on(c.list, image) + " | grep -ci '\\.tmp'"), "0\n");
    EXPECT_EQ(Testing::RunShell(on(c.check, image) + " > /dev/null 2>&1"), 0);
  }
}


// FAT and NTFS compare names without case: a restore of MIXED.TXT where
// Mixed.txt stands replaces it, as a restore over its own name does, and
// says which entry it took; the folder keeps one entry, which the volume's
// checker finds sound.
TEST_F(DriverHandoff, ANameThatDiffersOnlyByCaseReplacesTheStandingEntryWithAWarning) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscat", "ntfsls", "ntfsfix"}), "");
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                              "; printf one > one.txt; printf second > two.txt; truncate -s 8M ntfs.img"
                              "; mkntfs -q -F -Q -s 512 -c 4096 -L Case ntfs.img > /dev/null 2>&1"),
            0);
  auto top = Dir(m_temp.Path());
  Testing::RecordingChunkWriter one, two;
  ASSERT_EQ(Code(BackUp(*top, "one.txt", one)), 0u);
  ASSERT_EQ(Code(BackUp(*top, "two.txt", two)), 0u);
  struct Case {
    const char* image;
    MountedImage::Probe probe;
    bool direct;
    const char* first;
    const char* second;
    const char* list;   // the root's names, one a line
    const char* cat;    // prints the entry, %n its name
    const char* check;
  };
  const Case cases[] = {
      {"fat.img", &MountFATFileSystemImplementation, true, "Mixed.txt", "MIXED.TXT", "mdir -b -i %s ::/",
       "mtype -i %s ::/%n", "fsck.fat -n %s"},
      {"fat.img", &MountFATFileSystemImplementation, false, "Temp.txt", "TEMP.TXT", "mdir -b -i %s ::/",
       "mtype -i %s ::/%n", "fsck.fat -n %s"},
      {"ntfs.img", &MountNTFSFileSystemImplementation, true, "Mixed.txt", "MIXED.TXT", "ntfsls %s",
       "ntfscat %s %n", "ntfsfix -n %s"},
      {"ntfs.img", &MountNTFSFileSystemImplementation, false, "Temp.txt", "TEMP.TXT", "ntfsls %s", "ntfscat %s %n",
       "ntfsfix -n %s"},
  };
  const auto on = [](std::string text, const std::string& image, const std::string& name = "") {
    text.replace(text.find("%s"), 2, Quote(image));
    const std::size_t at = text.find("%n");
    if (at != std::string::npos) text.replace(at, 2, Quote(name));
    return text;
  };
  ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
  unsigned int id = 0x42340100u;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.image) + " " + c.second);
    const std::string image = m_temp.Join(c.image);
    g_warnings.clear();
    {
      MountedImage volume(image, c.probe, id++);
      ASSERT_NE(volume.Root(), nullptr);
      EXPECT_EQ(Code(Restore(*volume.Root(), c.first, one.chunks, nullptr, 0, c.direct)), 0u);
      EXPECT_EQ(Code(Restore(*volume.Root(), c.second, two.chunks, nullptr, 0, c.direct)), 0u);
    }
    const std::string said = std::string(c.second) + " was restored over " + c.first + ":";
    std::size_t told = 0;
    for (const std::string& w : g_warnings) told += w.rfind(said, 0) == 0 ? 1 : 0;
    EXPECT_EQ(told, 1u) << ::testing::PrintToString(g_warnings);
    EXPECT_EQ(Testing::Capture(on(c.list, image) + " | grep -ciE '(^|/)" + c.first + "$'"), "1\n");
    EXPECT_EQ(Testing::Capture(on(c.cat, image, c.second)), "second");
    EXPECT_EQ(Testing::RunShell(on(c.check, image) + " > /dev/null 2>&1"), 0);
  }
  Common::RemoveEventFunc(&KeepWarning);
}

// The root of FAT12 and FAT16 ends at the size it was made with, and a long
// name takes several of its entries. The restore that finds no room says
// so, and the volume is left sound with every entry made before it.
TEST_F(DriverHandoff, ARestoreIntoAFullFatRootSaysTheRootIsFull) {
  ASSERT_EQ(Testing::RunShell("cd " + Quote(m_temp.Path()) +
                              " && printf one > one.txt && truncate -s 32M f16.img"
                              " && mkfs.vfat -F 16 -r 112 f16.img > /dev/null"),
            0);
  auto top = Dir(m_temp.Path());
  Testing::RecordingChunkWriter one;
  ASSERT_EQ(Code(BackUp(*top, "one.txt", one)), 0u);
  // FAT16 of 112 root entries, 3 a name; the fixture's FAT12 of 512, which
  // holds some entries already.
  unsigned int id = 0x42340200u;
  for (const char* image : {"f16.img", "fat.img"}) {
    SCOPED_TRACE(image);
    const std::string path = m_temp.Join(image);
    int made = 0;
    Common::Error last;
    {
      MountedImage volume(path, &MountFATFileSystemImplementation, id++);
      ASSERT_NE(volume.Root(), nullptr);
      for (; made < 1000; ++made) {
        last = Restore(*volume.Root(), "restored file " + std::to_string(made) + ".txt", one.chunks, nullptr, 0, true);
        if (last.Failed()) break;
      }
    }
    EXPECT_EQ(last.GetCode(), File::kCreateError);
    EXPECT_EQ(Common::WStringToUtf8(last.GetText()).rfind("The root folder is full", 0), 0u)
        << Common::WStringToUtf8(last.GetText());
    EXPECT_EQ(Testing::Capture("mdir -b -i " + Quote(path) + " ::/ | grep -c 'txt$'"), std::to_string(made) + "\n");
    EXPECT_EQ(Testing::RunShell("fsck.fat -n " + Quote(path) + " > /dev/null"), 0);
  }
}


// A FAT folder holds at most 65,536 entries. One filled to the last slot
// (written straight into the image) takes no further name, short or long,
// and says why; the folder keeps its entries, no cluster is taken and the
// volume stays sound. (fsck.fat compares every name of a folder with every
// other, seconds for this one: it runs once, after every case.)
TEST_F(DriverHandoff, ARestoreIntoAFatFolderOfEveryEntrySaysTheFolderIsFull) {
  const std::string image = m_temp.Join("f32.img");
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                              "; printf one > one.txt; truncate -s 40M f32.img; mkfs.fat -F 32 -s 1 f32.img > /dev/null"
                              "; mmd -i f32.img ::/FULL; python3 " +
                              Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/fill_fat_folder.py")) + " f32.img FULL"),
            0);
  auto top = Dir(m_temp.Path());
  Testing::RecordingChunkWriter one;
  ASSERT_EQ(Code(BackUp(*top, "one.txt", one)), 0u);
  const std::string freeSpace = "mdir -i " + Quote(image) + " ::/ | grep 'bytes free'";
  const std::string before = Testing::Capture(freeSpace);
  ASSERT_NE(before.find("bytes free"), std::string::npos) << before;
  unsigned int id = 0x42340400u;
  for (const char* name : {"ONE.TXT", "a long restored name.txt"}) {
    for (const bool direct : {true, false}) {
      SCOPED_TRACE(std::string(name) + (direct ? " direct" : " temporary"));
      Common::Error result;
      {
        MountedImage volume(image, &MountFATFileSystemImplementation, id++);
        ASSERT_NE(volume.Root(), nullptr);
        std::unique_ptr<ro_dir> full(volume.Root()->OpenDirO(W("FULL").c_str()));
        ASSERT_NE(full, nullptr);
        result = Restore(*full, name, one.chunks, nullptr, 0, direct);
      }
      EXPECT_EQ(result.GetCode(), File::kCreateError);
      EXPECT_EQ(Common::WStringToUtf8(result.GetText()).rfind("The folder is full", 0), 0u)
          << Common::WStringToUtf8(result.GetText());
      EXPECT_EQ(Testing::Capture(freeSpace), before);
      EXPECT_EQ(Testing::Capture("mdir -b -i " + Quote(image) + " ::/FULL | grep -c 'TXT$'"), "65534\n");
    }
  }
  EXPECT_EQ(Testing::RunShell("fsck.fat -n " + Quote(image) + " > /dev/null"), 0);
}

// An ext4 folder of 20,000 restored files: its hashed index (made by
// e2fsck -D over a few seed files) grows past one level of index blocks
// (1 KiB blocks), and debugfs lists every name, reads the last, and e2fsck
// finds the volume sound.
TEST_F(DriverHandoff, AnExtFolderOfTwentyThousandRestoredFilesKeepsAnIndexThatDebugfsReads) {
  ASSERT_EQ(Testing::MissingPrograms({"debugfs", "e2fsck"}), "");
  const std::string image = m_temp.Join("big.img");
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                              "; printf one > one.txt; mkdir -p seed/many; for i in $(seq 200); do : > seed/many/seed-$i; done"
                              "; truncate -s 96M big.img; mkfs.ext4 -q -F -b 1024 -N 60000 -d seed big.img"
                              // e2fsck gives the folder its index (status 1: it changed the volume).
                              "; e2fsck -fyD big.img > /dev/null 2>&1 || [ $? = 1 ]"),
            0);
  ASSERT_EQ(Testing::Capture("debugfs -R 'htree /many' " + Quote(image) + " 2>/dev/null | grep -o 'Indirect levels: [0-9]*'"),
            "Indirect levels: 0\n");
  auto top = Dir(m_temp.Path());
  Testing::RecordingChunkWriter one;
  ASSERT_EQ(Code(BackUp(*top, "one.txt", one)), 0u);
  constexpr int kFiles = 20000;
  {
    MountedImage volume(image, &MountExt2FileSystemImplementation, 0x42340500u);
    ASSERT_NE(volume.Root(), nullptr);
    std::unique_ptr<ro_dir> many(volume.Root()->OpenDirO(W("many").c_str()));
    ASSERT_NE(many, nullptr);
    for (int i = 0; i < kFiles; ++i) {
      const Common::Error result = Restore(*many, "restored-" + std::to_string(i) + ".txt", one.chunks, nullptr, 0, true);
      ASSERT_EQ(result.GetCode(), 0u) << i << " " << Common::WStringToUtf8(result.GetText());
    }
  }
  const std::string debugfs = "debugfs -R ";
  EXPECT_EQ(Testing::Capture(debugfs + "'ls /many' " + Quote(image) + " 2>/dev/null | tr -s ' ' '\\n' | grep -c '^restored-'"),
            std::to_string(kFiles) + "\n");
  EXPECT_EQ(Testing::Capture(debugfs + "'htree /many' " + Quote(image) + " 2>/dev/null | grep -o 'Indirect levels: [0-9]*'"),
            "Indirect levels: 1\n");
  EXPECT_EQ(Testing::Capture(debugfs + "'cat /many/restored-" + std::to_string(kFiles - 1) + ".txt' " + Quote(image) +
                             " 2>/dev/null"),
            "one");
  EXPECT_EQ(Testing::RunShell("e2fsck -fn " + Quote(image) + " > /dev/null 2>&1"), 0);
}

// One Win32 stream record: its header, its name (UTF-16) and its content.
std::string Win32Record(std::uint32_t id, const std::string& content, const std::u16string& name = u"") {
  FileBackup::Win32StreamHeader header{};
  header.id = id;
  header.size = content.size();
  header.nameSize = static_cast<std::uint32_t>(2 * name.size());
  unsigned char head[FileBackup::kWin32StreamHeaderSize];
  header.EncodeTo(head);
  std::string out(reinterpret_cast<const char*>(head), sizeof head);
  for (const char16_t unit : name) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
  }
  return out + content;
}

// Through the NTFS driver's own restore: a file with two named streams,
// read back by ntfscat, and a folder of 300 restored files whose index
// takes several buffers, listed whole by ntfsls; ntfsfix finds the volume
// sound.
TEST_F(DriverHandoff, AnNtfsFileWithNamedStreamsAndAFolderOfSeveralIndexBuffersRestoreThroughTheDriver) {
  ASSERT_EQ(Testing::MissingPrograms({"mkntfs", "ntfscat", "ntfsls", "ntfsfix", "ntfsinfo"}), "");
  const std::string image = m_temp.Join("ntfs.img");
  ASSERT_EQ(Testing::RunShell("set -e; cd " + Quote(m_temp.Path()) +
                              "; printf one > one.txt; truncate -s 16M ntfs.img"
                              "; mkntfs -q -F -Q -s 512 -c 4096 -L Streams ntfs.img > /dev/null 2>&1"),
            0);
  auto top = Dir(m_temp.Path());
  Testing::RecordingChunkWriter one;
  ASSERT_EQ(Code(BackUp(*top, "one.txt", one)), 0u);
  Testing::RecordingChunkWriter folder;
  ASSERT_EQ(Code(BackUp(*Dir(m_temp.Join("tree")), "sub", folder)), 0u);
  std::vector<StreamChunk> streams = one.chunks;
  const std::string big(70000, 'b');
  for (StreamChunk& c : streams) {
    if (c.kind != FileBackup::kChunkData) continue;
    c.kind = FileBackup::kChunkWin32Stream;
    c.bytes = Win32Record(FileBackup::kWin32StreamData, "main data") +
              Win32Record(4, "a small stream", u":alt:$DATA") + Win32Record(4, big, u":big:$DATA");
  }
  constexpr int kFiles = 300;
  {
    MountedImage volume(image, &MountNTFSFileSystemImplementation, 0x42340600u);
    ASSERT_NE(volume.Root(), nullptr);
    ASSERT_EQ(Code(Restore(*volume.Root(), "streams.bin", streams)), 0u);
    ASSERT_EQ(Code(Restore(*volume.Root(), "many", folder.chunks)), 0u);
    std::unique_ptr<ro_dir> many(volume.Root()->OpenDirO(W("many").c_str()));
    ASSERT_NE(many, nullptr);
    for (int i = 0; i < kFiles; ++i)
      ASSERT_EQ(Code(Restore(*many, "a restored file " + std::to_string(i) + ".txt", one.chunks, nullptr, 0, true)), 0u)
          << i;
  }
  const std::string at = Quote(image);
  EXPECT_EQ(Testing::Capture("ntfscat " + at + " streams.bin"), "main data");
  EXPECT_EQ(Testing::Capture("ntfscat -n alt " + at + " streams.bin"), "a small stream");
  EXPECT_EQ(Testing::Capture("ntfscat -n big " + at + " streams.bin"), big);
  EXPECT_EQ(Testing::Capture("ntfsls " + at + " -p /many | grep -c '^a restored file '"), std::to_string(kFiles) + "\n");
  EXPECT_EQ(Testing::Capture("ntfscat " + at + " '/many/a restored file " + std::to_string(kFiles - 1) + ".txt'"), "one");
  // More than one index buffer: the folder has an allocation of its own.
  EXPECT_NE(Testing::Capture("ntfsinfo -F /many " + at + " 2>/dev/null | grep -c 'INDEX_ALLOCATION'"), "0\n");
  EXPECT_EQ(Testing::RunShell("ntfsfix -n " + at + " > /dev/null 2>&1"), 0);
}

// A data chunk of `left` zero bytes, made as it is read: a file larger than
// a FAT file can be needs no memory of its size.
class ZerosChunk : public SequentialChunkFile {
 public:
  explicit ZerosChunk(unsigned long long left) : m_left(left) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = static_cast<unsigned long>(std::min<unsigned long long>(size, m_left));
    std::memset(buffer, 0, done);
    m_left -= done;
  }

 private:
  unsigned long long m_left;
};

// The chunks of a recorded entry with its data chunk (kind 4) swapped for
// `zeros` zero bytes.
class ZeroDataReader : public Testing::ListChunkReader {
 public:
  ZeroDataReader(std::vector<StreamChunk> list, unsigned long long zeros)
      : Testing::ListChunkReader(std::move(list)), m_zeros(zeros) {}
  ri_file* NextChunk(char& kind) override {
    ri_file* chunk = Testing::ListChunkReader::NextChunk(kind);
    if (chunk == nullptr || kind != FileBackup::kChunkData) return chunk;
    delete chunk;
    return new ZerosChunk(m_zeros);
  }

 private:
  unsigned long long m_zeros;
};

// A FAT file ends before 4 GiB. A restore of a larger one is refused with
// that reason, both as a plain data chunk of zeros and as a sparse Win32
// stream whose one block lies past the limit; no cluster is taken and no
// entry is left, and the volume stays sound.
TEST_F(DriverHandoff, AFileLargerThanAFatFileCanBeIsRefusedWithTheLimit) {
  auto top = Dir(m_temp.Path());
  ASSERT_EQ(Testing::RunShell("printf one > " + Quote(m_temp.Join("one.txt"))), 0);
  Testing::RecordingChunkWriter one;
  ASSERT_EQ(Code(BackUp(*top, "one.txt", one)), 0u);
  // The same entry as a sparse Win32 stream: one byte at 4 GiB.
  std::vector<StreamChunk> sparse = one.chunks;
  for (StreamChunk& c : sparse) {
    if (c.kind != FileBackup::kChunkData) continue;
    c.kind = FileBackup::kChunkWin32Stream;
    FileBackup::Win32StreamHeader header{};
    header.id = FileBackup::kWin32StreamSparseBlock;
    header.size = FileBackup::kWin32SparseOffsetSize + 1;
    unsigned char head[FileBackup::kWin32StreamHeaderSize];
    header.EncodeTo(head);
    unsigned char at[FileBackup::kWin32SparseOffsetSize];
    Common::StoreLE64(at, 1ull << 32);
    c.bytes = std::string(reinterpret_cast<const char*>(head), sizeof head) +
              std::string(reinterpret_cast<const char*>(at), sizeof at) + "x";
  }
  const std::string image = m_temp.Join("fat.img");
  const std::string before = Testing::Capture("fsck.fat -n " + Quote(image) + " | tail -1");
  struct Case {
    const char* name;
    bool direct;
    bool zeros;
  };
  const Case cases[] = {{"zeros.bin", true, true}, {"zeros.bin", false, true}, {"sparse.bin", true, false},
                        {"sparse.bin", false, false}};
  unsigned int id = 0x42340300u;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.direct ? " direct" : " temporary"));
    Common::Error result;
    {
      MountedImage volume(image, &MountFATFileSystemImplementation, id++);
      ASSERT_NE(volume.Root(), nullptr);
      const Common::WString wide = W(c.name);
      ZeroDataReader zeros(one.chunks, (1ull << 32) + 1);
      Testing::ListChunkReader stream(sparse);
      file_backup_reader* reader = c.zeros ? static_cast<file_backup_reader*>(&zeros) : &stream;
      bool pending = false;
      result = c.direct ? RestoreFile(volume.Root(), wide.c_str(), {reader, nullptr, 0})
                        : RestoreFile(volume.Root(), wide.c_str(), {reader, nullptr, 0}, true, pending);
      EXPECT_FALSE(pending);
    }
    EXPECT_EQ(result.GetCode(), File::kWriteError);
    EXPECT_EQ(Common::WStringToUtf8(result.GetText()).rfind("The file is too large for FAT", 0), 0u)
        << Common::WStringToUtf8(result.GetText());
    // Nothing taken: the same free count, and no entry of the name.
    EXPECT_EQ(Testing::Capture("fsck.fat -n " + Quote(image) + " | tail -1"), before);
    EXPECT_EQ(Testing::Capture("mdir -b -i " + Quote(image) + " ::/ | grep -ci '" + c.name + "\\|tmp'"), "0\n");
    EXPECT_EQ(Testing::RunShell("fsck.fat -n " + Quote(image) + " > /dev/null"), 0);
  }
}

}  // namespace
}  // namespace FileBackupTest
