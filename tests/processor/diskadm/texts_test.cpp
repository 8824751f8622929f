// The texts of file systems, partition types, partitions and disks over a
// scripted engine.

#include <gtest/gtest.h>

#include <string>

#include "fdisk/fs_types.h"
#include "processor/diskadm/texts.h"
#include "tests/processor/diskadm/scripted_engine.h"

namespace texts_test {

using diskadm_testing::ScriptedEngine;
using Processor::String;

std::string Utf8(const String& s) { return s.ToUtf8(); }

TEST(Texts, FileSystemNames) {
  struct Case {
    int fs;
    unsigned int subtype;
    const char* text;
  };
  for (const Case& c : {Case{0, 16, "None"}, Case{1, 16, "Reiser4"}, Case{2, 16, "ReiserFS"}, Case{3, 16, "JFS"},
                        Case{4, 16, "Ext4"}, Case{5, 16, "Ext3"}, Case{6, 16, "Ext2"}, Case{7, 16, "Unknown"},
                        Case{8, 16, "Unknown"}, Case{9, 16, "XFS"}, Case{10, 16, "NTFS"}, Case{11, 16, "HPFS"},
                        Case{12, 12, "FAT12"}, Case{12, 16, "FAT16"}, Case{13, 12, "FAT32"}, Case{14, 16, "Unknown"},
                        Case{15, 16, "Linux Swap"}, Case{16, 16, "Unknown"}, Case{-1, 16, "Unknown"}})
    EXPECT_EQ(Utf8(String(DaProcessor::GetFsText(static_cast<fs_type>(c.fs), c.subtype))), c.text) << c.fs;
}

TEST(Texts, PartitionTypesAloneAndWithTheirFileSystems) {
  const bool wasEnabled = IsResizerEnabled();
  SetResizerEnabled(true);
  String out;
  struct TypeCase {
    unsigned char type;
    const char* text;
  };
  for (const TypeCase& c : {TypeCase{0x07, "0x7 (NTFS, HPFS)"}, TypeCase{0x83, "0x83 (Linux native)"},
                            TypeCase{0x15, "0x15 (Unknown)"}, TypeCase{0x00, "0x0 (Unused)"}}) {
    EXPECT_EQ(DaProcessor::GetTypeText(out, c.type), static_cast<int>(std::string(c.text).size()));
    EXPECT_EQ(Utf8(out), c.text);
  }
  struct ExCase {
    unsigned char type;
    int fs;
    const char* text;
  };
  for (const ExCase& c : {ExCase{0x0C, 13, "FAT32 (LBA)"}, ExCase{0xBC, 13, "FAT32"}, ExCase{0x07, 10, "NTFS"},
                          ExCase{0x83, 10, "FS: NTFS Partition: 0x83 (Linux native)"},
                          ExCase{0x83, 0, "FS: None Partition: 0x83 (Linux native)"},
                          ExCase{0x15, 0, "0x15 (Unknown)"}, ExCase{0x0E, 12, "FAT16 (LBA)"}}) {
    DaProcessor::GetTypeTextEx(out, c.type, static_cast<fs_type>(c.fs));
    EXPECT_EQ(Utf8(out), c.text);
  }
  SetResizerEnabled(wasEnabled);
}

TEST(Texts, SignaturesByBiosNumberAndDeviceName) {
  ScriptedEngine engine;
  struct Case {
    unsigned long long iface;
    unsigned long long host;
    unsigned long long bus;
    unsigned long long target;
    unsigned long long number;
    DaProcessor::parition_signature kind;
    const char* text;
  };
  for (const Case& c : {Case{2, 0, 1, 0, 3, DaProcessor::ps_system, "hdc3"},
                        Case{2, 1, 1, 0, 3, DaProcessor::ps_system, "hd?3"},
                        Case{3, 0, 0, 1, 1, DaProcessor::ps_system, "hdb1"},
                        Case{3, 0, 2, 0, 1, DaProcessor::ps_system, "hd?1"},
                        Case{11, 0, 0, 0, 3, DaProcessor::ps_system, "sd?3"},
                        Case{2, 0, 0, 0, 2, DaProcessor::ps_bios, "d(?)p(2)"},
                        Case{2, 0, 0, 0, 0xFFFF, DaProcessor::ps_bios, "unchanged"},
                        Case{2, 0, 0, 0, 0, DaProcessor::ps_system, "unchanged"}}) {
    engine.values = {{prop_disk_iface_type, c.iface},
                     {prop_disk_iface_host, c.host},
                     {prop_disk_iface_bus, c.bus},
                     {prop_disk_iface_target, c.target},
                     {prop_number, c.number}};
    String out(u"unchanged");
    EXPECT_TRUE(DaProcessor::GetPartitionSignature(out, c.kind, 0));
    EXPECT_EQ(Utf8(out), c.text);
  }
  engine.values = {{prop_number, 1}, {prop_disk_has_bios_num, 1}, {prop_disk_bios_num, 0x81}};
  String out;
  DaProcessor::GetPartitionSignature(out, DaProcessor::ps_bios, 0);
  EXPECT_EQ(Utf8(out), "d(1)p(1)");
  EXPECT_FALSE(DaProcessor::GetPartitionSignature(out, static_cast<DaProcessor::parition_signature>(5), 0));

  // A disk's system name, and on a Linux computer the volume's own.
  const String disk(u"/dev/vdb");
  const String volume(u"/dev/mapper/root");
  engine.values = {{prop_number, 2}, {prop_disk_sysname, reinterpret_cast<unsigned long long>(disk.getBuffer())}};
  String named(disk);
  engine.values[prop_disk_sysname] = reinterpret_cast<unsigned long long>(named.GetTerminatedBuffer());
  DaProcessor::GetPartitionSignature(out, DaProcessor::ps_system, 0);
  EXPECT_EQ(Utf8(out), "/dev/vdb2");
  String vol(volume);
  engine.values[prop_computer_os] = 3;
  engine.values[prop_vol_sysname] = reinterpret_cast<unsigned long long>(vol.GetTerminatedBuffer());
  DaProcessor::GetPartitionSignature(out, DaProcessor::ps_platform, 0);
  EXPECT_EQ(Utf8(out), "/dev/mapper/root");
}

TEST(Texts, LettersPartitionStringsAndDisplayNamesKeepTheSelection) {
  ScriptedEngine engine;
  String label(u"DATA");
  engine.values = {{prop_computer, 1}, {prop_cur_disk, 10}, {prop_holder, 100}, {prop_disk_num, 1},
                   {prop_number, 2},   {prop_fs, 10}};
  for (unsigned long long letter : {0x2Aull, 0ull, 0x5Bull})
    EXPECT_EQ((engine.values[prop_letter] = letter, DaProcessor::GetPartitionLetter(5)), 0u) << letter;
  engine.values[prop_letter] = 'D';
  EXPECT_EQ(DaProcessor::GetPartitionLetter(5), u'D');
  String out;
  EXPECT_TRUE(DaProcessor::GetPartitionString(out, 5));
  EXPECT_EQ(Utf8(out), "D:");
  engine.values[prop_label] = reinterpret_cast<unsigned long long>(label.GetTerminatedBuffer());
  DaProcessor::GetPartitionDisplayName(out, String(), String(), String());
  EXPECT_EQ(Utf8(out), "DATA (D:)");
  engine.values[prop_letter] = 0;
  engine.values[prop_label] = 0;
  DaProcessor::GetPartitionString(out, 5);
  EXPECT_EQ(Utf8(out), "1-2");
  DaProcessor::GetPartitionDisplayName(out, String(), String(), String());
  EXPECT_EQ(Utf8(out), "NTFS (1-2)");
  DaProcessor::GetPartitionDisplayName(out, String(u"Own"), String(u"X"), String(u"FS"));
  EXPECT_EQ(Utf8(out), "Own (X)");
  // Every call with an id put the selection back.
  EXPECT_EQ(engine.Value(prop_computer), 1u);
  EXPECT_EQ(engine.Value(prop_cur_disk), 10u);
  EXPECT_EQ(engine.Value(prop_holder), 100u);
  EXPECT_TRUE(engine.stack.empty());

  engine.values[prop_disk_num] = 3;
  DaProcessor::GetDiskDisplayName(out, 0);
  EXPECT_EQ(Utf8(out), "Disk 3");
  DaProcessor::GetDiskDisplayName(out, 2);
  EXPECT_EQ(Utf8(out), "Disk 2");
  DaProcessor::GetLDMDisplayName(out);
  EXPECT_EQ(Utf8(out), "Dynamic and GPT Volumes");

  // A Linux computer names disks and partitions by their devices.
  String device(u"/dev/sda");
  engine.values[prop_computer_os] = 3;
  engine.values[prop_disk_sysname] = reinterpret_cast<unsigned long long>(device.GetTerminatedBuffer());
  engine.values[prop_number] = 1;
  DaProcessor::GetDiskDisplayName(out, 0);
  EXPECT_EQ(Utf8(out), "/dev/sda");
  DaProcessor::GetPartitionDisplayName(out, String(u"boot"), String(), String());
  EXPECT_EQ(Utf8(out), "/dev/sda1 (boot)");
  DaProcessor::GetPartitionDisplayName(out, String(), String(), String());
  EXPECT_EQ(Utf8(out), "/dev/sda1");

  // The label goes to the engine as a buffer of its own.
  DaProcessor::SetPartitionLabel(String(u"NEW"));
  const auto* written = reinterpret_cast<const unsigned short*>(engine.Value(prop_label));
  ASSERT_NE(written, nullptr);
  EXPECT_EQ(Utf8(String(written)), "NEW");
  delete[] written;
}

}  // namespace texts_test
