// Partition tables made by sfdisk, sgdisk and fdisk, also on unusual and
// damaged disks, read by both models: the classic model's holders and the
// engine's head layer list what the tools list; damage carries its mark or
// load error and never gives an extent outside the disk; an edit and a
// commit of any table that loaded gives a table that both readers load
// again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/guid.h"
#include "fdisk/classic_errors.h"
#include "fdisk/computer.h"
#include "fdisk/da_services.h"
#include "fdisk/fs_state.h"
#include "fdisk/gpt_holder.h"
#include "fdisk/gpt_table.h"
#include "fdisk/mbr_holder.h"
#include "fdisk/part_types.h"
#include "fdisk/plain_disk.h"
#include "fdisk/ps_iterator.h"
#include "fdisk/tree_op.h"
#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/gpt/gpt_partitions.h"
#include "fdisk/ver2c/gpt/ps_gpt_driver.h"
#include "fdisk/ver2c/mbr/partition_types.h"
#include "fdisk/ver2c/mbr/partitions.h"
#include "fdisk/ver2c/mbr/ps_mbr_driver.h"
#include "fdisk/ver2c/ps_manager.h"
#include "testing/classic_disk.h"
#include "testing/fdisk_disks.h"
#include "testing/fdisk_engine.h"
#include "testing/mbr_chain.h"
#include "testing/temp_dir.h"

namespace partition_tables_test {

using Testing::Capture;

// One partition as a tool or a model lists it. MBR: type byte; GPT: type
// and unique GUID in upper case, and the name.
struct Listed {
  unsigned long long start = 0;
  unsigned long long size = 0;
  unsigned int type = 0;
  std::string typeGuid;
  std::string uuid;
  std::string name;
  friend bool operator==(const Listed& a, const Listed& b) {
    return a.start == b.start && a.size == b.size && a.type == b.type && a.typeGuid == b.typeGuid &&
           a.uuid == b.uuid && a.name == b.name;
  }
  friend bool operator<(const Listed& a, const Listed& b) { return a.start < b.start; }
};

std::ostream& operator<<(std::ostream& os, const Listed& p) {
  return os << p.start << "+" << p.size << " type " << std::hex << p.type << std::dec << " " << p.typeGuid << " "
            << p.uuid << " '" << p.name << "'";
}

Common::WString W(const std::string& s) { return Common::WString(s.begin(), s.end()); }

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What the tools list: sfdisk -J for 512-byte sectors; for other sizes
// fdisk -b (the same library; sfdisk here has no sector-size option).
// Extended entries are left out: the engine shows none.
std::vector<Listed> ToolList(const std::string& image, unsigned int sectorSize) {
  std::vector<Listed> out;
  std::string text;
  if (sectorSize == 512) {
    text = Capture("sfdisk -J '" + image +
                   "' 2>/dev/null | jq -r '.partitiontable.partitions[]? | "
                   "\"\\(.start) \\(.size) \\(.type) \\(.uuid // \"-\") \\(.name // \"-\")\"'");
  } else {
    const std::string label = Capture("fdisk -b " + std::to_string(sectorSize) + " -l '" + image +
                                      "' 2>/dev/null | grep -c 'Disklabel type: gpt'");
    const bool gpt = label.find('1') != std::string::npos;
    const std::string columns = gpt ? "Start,Sectors,Type-UUID,UUID,Name" : "Start,Sectors,Id";
    text = Capture("fdisk -b " + std::to_string(sectorSize) + " -l -o " + columns + " '" + image +
                   "' 2>/dev/null | awk 'f{print} /^ *Start/{f=1}'");
    if (!gpt) {
      std::string fixed;
      std::istringstream lines(text);
      std::string line;
      while (std::getline(lines, line)) fixed += line + " - -\n";
      text = fixed;
    }
  }
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream f(line);
    Listed p;
    std::string type;
    std::string uuid;
    std::string name;
    if (!(f >> p.start >> p.size >> type >> uuid)) continue;
    std::getline(f, name);
    if (!name.empty() && name[0] == ' ') name.erase(0, 1);
    if (type.size() == 36) {
      p.typeGuid = Upper(type);
      p.uuid = Upper(uuid);
      p.name = name == "-" ? "" : name;
    } else {
      p.type = static_cast<unsigned int>(std::stoul(type, nullptr, 16));
      if (IsTypeExtended(static_cast<unsigned char>(p.type))) continue;
    }
    out.push_back(p);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A classic disk over an image of any sector size.
class ImageDisk : public Testing::ClassicImageDisk {
 public:
  ImageDisk(const std::string& path, unsigned int sectorSize) : ClassicImageDisk(path) {
    struct stat st {};
    if (sectorSize != 512 && ::stat(path.c_str(), &st) == 0) {
      (void)SetSectorSize(sectorSize);
      SetMaxAbsSector(static_cast<unsigned long long>(st.st_size) / sectorSize - 1);
    }
  }
  // Transfers that would have left the disk (the image refuses them).
  unsigned int Outside() const {
    unsigned int n = 0;
    for (const Call& c : Calls())
      if ((c.op == Fdisk::DiskOpRead || c.op == Fdisk::DiskOpWrite) &&
          (c.sector > GetMaxAbsSector() || c.count > GetMaxAbsSector() - c.sector + 1))
        ++n;
    return n;
  }
};

unsigned int DiskType(const holder* h) {
  unsigned int type = h->GetPartitionType();
  if (h->IsHidden() == hidden_yes && IsTypeHidable(static_cast<unsigned char>(type))) type |= 0x10;
  return type;
}

struct ClassicView {
  std::vector<Listed> parts;
  bool anyDamaged = false;
  bool extentsInside = true;
};

ClassicView ClassicList(stddisk* disk) {
  ClassicView v;
  GptTableHeader* header = nullptr;
  GptTableHolder* table = nullptr;
  GptTableEntry* entries = GetGptEntries(disk->GetMainPSHolder(kPSCurrent), &table, &header);
  AllPSHolderIterator it(disk, kIterPlain, nullptr);
  do {
    if (it.Do() || it.GetType() == 0) continue;
    holder* h = it.GetHolderPtr();
    if (!h || !h->IsPartition()) continue;
    Listed p{h->GetStart(), h->GetSize(), 0, "", "", ""};
    if (entries && header && h->GetSlot() < header->entries.size()) {
      const GptTableEntry& e = header->entries[h->GetSlot()];
      p.typeGuid = Common::Guid2Text(e.type);
      p.uuid = Common::Guid2Text(e.unique);
      p.name.assign(e.name.begin(), e.name.end());
    } else {
      p.type = DiskType(h);
    }
    v.anyDamaged = v.anyDamaged || h->IsDamaged();
    if (h->GetSize() == 0 || h->GetEnd() > disk->GetMaxAbsSector()) v.extentsInside = false;
    v.parts.push_back(p);
  } while (it.While(nullptr, nullptr));
  for (Listed& p : v.parts) {
    p.typeGuid = Upper(p.typeGuid);
    p.uuid = Upper(p.uuid);
  }
  std::sort(v.parts.begin(), v.parts.end());
  return v;
}

// The engine: a master, a computer in the real stage, image files as disks.
class Engine {
 public:
  Engine() {
    Fdisk::Mbr::InstallDriver();
    Fdisk::Gpt::InstallDriver();
  }
  unsigned int Add(const std::string& path, unsigned int sectorSize) {
    m_devices.push_back(Testing::FileDisk::Open(path, sectorSize));
    return Computer().AddDisk(std::make_unique<Testing::FdiskClassicDisk>(m_devices.back().get()));
  }
  Fdisk::Computer& Computer() { return m_master.RealStage().GetComputer(m_computerId); }
  void Refresh() { Computer().GetPSManager().Refresh(Fdisk::PSManager::Mode::Full); }
  template <class Driver>
  Driver* Find() {
    for (const auto& [id, d] : Computer().GetPSDriverFactory().GetDriversPool())
      if (auto* found = dynamic_cast<Driver*>(d)) return found;
    return nullptr;
  }
  // The head layer's partitions of one disk; null GUIDs and type 0 are gaps.
  std::vector<Listed> List(unsigned int diskId) {
    std::vector<Listed> out;
    auto* gpt = Find<Fdisk::PSGptDriver>();
    const Fdisk::Gpt::GptPartitions* table = gpt ? gpt->GetTable(diskId) : nullptr;
    for (const auto& [id, portion] : Computer().GetPSManager().GetHeadLayer()) {
      Fdisk::PSPortion::Location* location = portion.GetLocation();
      if (auto* m = dynamic_cast<Fdisk::MbrLocation*>(location)) {
        if (m->GetDiskId() != diskId || m->GetType() == 0) continue;
        out.push_back({m->GetStart(), m->GetSize(), m->GetType(), "", "", ""});
      } else if (auto* g = dynamic_cast<Fdisk::GptLocation*>(location)) {
        if (g->GetDiskId() != diskId || g->GetPartitionType().IsNull()) continue;
        Listed p{g->GetStart(), g->GetSize(), 0, Upper(Common::Guid2Text(g->GetPartitionType())),
                 Upper(Common::Guid2Text(g->GetGuid())), ""};
        if (table)
          for (const auto& e : table->GetEntries())
            if (e.GetUniquePartitionGUID() == g->GetGuid()) {
              const Common::WString name = e.GetName();
              p.name.assign(name.begin(), name.end());
            }
        out.push_back(p);
      }
    }
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  Testing::FdiskScopedMaster m_master;
  unsigned int m_computerId = m_master.RealStage().OpenComputer();
  std::vector<std::unique_ptr<Testing::FileDisk>> m_devices;
};

// The engine shows an MBR partition's real type: a hidden type's 0x10 bit
// is the hidden flag.
std::vector<Listed> Unhidden(std::vector<Listed> parts) {
  for (Listed& p : parts)
    if (p.typeGuid.empty()) p.type = Fdisk::Mbr::DecodeType(p.type, 0).type;
  return parts;
}

// Raw edits of an image for damage no tool makes.
void PutLe(const std::string& path, unsigned long long offset, unsigned long long value, unsigned int bytes) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  unsigned char b[8];
  for (unsigned int i = 0; i < bytes; ++i) b[i] = static_cast<unsigned char>(value >> (8 * i));
  ASSERT_EQ(::pwrite(fd, b, bytes, static_cast<off_t>(offset)), static_cast<ssize_t>(bytes));
  ::close(fd);
}

std::vector<unsigned char> ReadBytes(const std::string& path, unsigned long long offset, std::size_t n) {
  std::vector<unsigned char> out(n);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::pread(fd, out.data(), n, static_cast<off_t>(offset)) != static_cast<ssize_t>(n)) out.clear();
  if (fd >= 0) ::close(fd);
  return out;
}

// Recomputes the primary GPT's CRCs after a raw edit of its array and wipes
// the backup header, so that the edited primary is what every reader uses.
void ResealPrimaryGpt(const std::string& path, unsigned int sectorSize) {
  std::vector<unsigned char> header = ReadBytes(path, sectorSize, 92);
  ASSERT_EQ(header.size(), 92u);
  auto le = [&](unsigned int at, unsigned int n) {
    unsigned long long v = 0;
    for (unsigned int i = 0; i < n; ++i) v |= static_cast<unsigned long long>(header[at + i]) << (8 * i);
    return v;
  };
  const unsigned long long backup = le(32, 8);
  const unsigned long long arrayLba = le(72, 8);
  const unsigned long long count = le(80, 4);
  const unsigned long long entrySize = le(84, 4);
  std::vector<unsigned char> array = ReadBytes(path, arrayLba * sectorSize, count * entrySize);
  ASSERT_FALSE(array.empty());
  const unsigned long long arrayCrc = crc32(0, array.data(), static_cast<uInt>(array.size()));
  PutLe(path, sectorSize + 88, arrayCrc, 4);
  PutLe(path, sectorSize + 16, 0, 4);
  header = ReadBytes(path, sectorSize, 92);
  PutLe(path, sectorSize + 16, crc32(0, header.data(), 92), 4);
  PutLe(path, backup * sectorSize, 0, 8);
}

void PutMbrEntry(const std::string& path, unsigned long long tableSector, unsigned int slot, unsigned char type,
                 unsigned long long first, unsigned long long count) {
  const unsigned long long at = tableSector * 512 + 446 + 16 * slot;
  PutLe(path, at + 4, type, 1);
  PutLe(path, at + 8, first, 4);
  PutLe(path, at + 12, count, 4);
}

class PartitionTables : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"sfdisk", "sgdisk", "fdisk", "jq"}), "");
  }
  void TearDown() override {
    if (m_computer) m_computer->Destroy();
  }

  std::string Image(const std::string& name, const std::string& size) {
    const std::string path = m_dir.Join(name);
    EXPECT_EQ(Testing::RunShell("truncate -s " + size + " '" + path + "'"), 0);
    return path;
  }
  std::string Sfdisk(const std::string& name, const std::string& size, const std::string& script) {
    const std::string path = Image(name, size);
    EXPECT_EQ(Testing::RunShell("printf '" + script + "' | sfdisk -q --no-reread --no-tell-kernel '" + path +
                                "' >/dev/null 2>&1"),
              0)
        << script;
    return path;
  }
  std::string Sgdisk(const std::string& name, const std::string& size, const std::string& args) {
    const std::string path = Image(name, size);
    EXPECT_EQ(Testing::RunShell("sgdisk " + args + " '" + path + "' >/dev/null 2>&1"), 0) << args;
    return path;
  }
  std::string Fdisk4k(const std::string& name, const std::string& size, const std::string& dialogue) {
    const std::string path = Image(name, size);
    EXPECT_EQ(Testing::RunShell("printf '" + dialogue + "' | fdisk -b 4096 '" + path + "' >/dev/null 2>&1"), 0);
    return path;
  }

  ImageDisk* LoadClassic(const std::string& path, unsigned int sectorSize) {
    if (m_computer) m_computer->Destroy();
    m_computer = new da_computer;
    auto* disk = new ImageDisk(path, sectorSize);
    m_computer->AddDisk(disk);
    LoadDiskPs(disk);
    TreeOperation(m_computer, false, disk, tree_operation_plain);
    return disk;
  }

  Testing::TempDir m_dir;
  da_computer* m_computer = nullptr;
};

struct TableCase {
  const char* what;
  std::string path;
  unsigned int sectorSize;
};

// Sound tables of every kind: both models list what the tools list, with
// no mark and no load error, and an edit and commit through each model
// loads again in both, with no transfer outside the disk.
TEST_F(PartitionTables, BothModelsListWhatTheToolsList) {
  const std::vector<TableCase> cases = {
      {"primaries and a 0x05 chain",
       Sfdisk("a.img", "64M",
              "label: dos\\nstart=2048,size=20480,type=6,bootable\\nstart=22528,size=8192,type=17\\n"
              "start=30720,type=5\\nstart=32768,size=8192,type=83\\nstart=43008,size=8192,type=7\\n"
              "start=53248,size=4096,type=82\\n"),
       512},
      {"a 0x0f chain between primaries",
       Sfdisk("b.img", "64M",
              "label: dos\\nstart=2048,size=8192,type=83\\nstart=10240,size=40000,type=f\\n"
              "start=60000,size=8192,type=c\\nstart=12288,size=4096,type=83\\nstart=18432,size=4096,type=b\\n"),
       512},
      {"gpt with names", Sgdisk("c.img", "64M",
                                "-n 1:2048:+8M -t 1:ef00 -c 1:EFI -n 2:0:+16M -t 2:8300 -c 2:root "
                                "-n 3:0:+4M -t 3:0700 -c 3:data"),
       512},
      {"hybrid mbr", Sgdisk("d.img", "64M",
                            "-n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:8300 -n 3:0:+8M -t 3:8300 -h 1:2"),
       512},
      {"mbr, 4096-byte sectors",
       Fdisk4k("e.img", "256M", "o\\nn\\np\\n1\\n256\\n+5000\\nn\\ne\\n2\\n6000\\n+10000\\nn\\nl\\n6256\\n+3000\\n"
                                "n\\nl\\n9600\\n+3000\\nt\\n5\\n7\\nw\\n"),
       4096},
      {"gpt, 4096-byte sectors",
       Fdisk4k("f.img", "256M", "g\\nn\\n1\\n256\\n+4000\\nn\\n2\\n\\n+8000\\nt\\n2\\n20\\nw\\n"), 4096},
  };
  for (const TableCase& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<Listed> expected = ToolList(c.path, c.sectorSize);
    ASSERT_FALSE(expected.empty());

    ImageDisk* disk = LoadClassic(c.path, c.sectorSize);
    EXPECT_TRUE(disk->GetDiskPS(kPSCurrent)->loadError.IsSuccess());
    const ClassicView classic = ClassicList(disk);
    EXPECT_EQ(classic.parts, expected);
    EXPECT_FALSE(classic.anyDamaged);
    {
      Engine engine;
      const unsigned int id = engine.Add(c.path, c.sectorSize);
      engine.Refresh();
      EXPECT_EQ(engine.List(id), Unhidden(expected));
    }

    // Edit and commit through the classic model: every table rewritten.
    AllPSHolderIterator marks(disk, kIterPlain, nullptr);
    do {
      if (!marks.Do() && marks.GetType() != 0 && marks.GetHolderPtr() && marks.GetHolderPtr()->IsTable())
        marks.GetHolderPtr()->SetWriteFlag(true);
    } while (marks.While(nullptr, nullptr));
    ASSERT_TRUE(TreeOperation(m_computer, true, disk, tree_operation_plain));
    EXPECT_EQ(disk->Outside(), 0u);
    EXPECT_EQ(ClassicList(LoadClassic(c.path, c.sectorSize)).parts, expected);
    {
      Engine again;
      const unsigned int id = again.Add(c.path, c.sectorSize);
      again.Refresh();
      EXPECT_EQ(again.List(id), Unhidden(expected));
    }

    // Edit and commit through the engine's table objects: a new type for an
    // MBR partition, a new name for a GPT one.
    std::vector<Listed> edited = expected;
    {
      auto device = Testing::FileDisk::Open(c.path, c.sectorSize);
      if (!expected[0].typeGuid.empty()) {
        Fdisk::Gpt::GptPartitions table(device.get(), 1, device->GetMaxAbsSector());
        ASSERT_FALSE(table.Refresh().Failed());
        Fdisk::Guid unique;
        ASSERT_TRUE(Common::Text2Guid(unique, expected[0].uuid.c_str()));
        table.SetName(unique, W("edited"));
        ASSERT_NO_THROW(table.Commit());
        edited[0].name = "edited";
      } else {
        Fdisk::Mbr::Partitions model(device.get());
        ASSERT_FALSE(model.Refresh().Failed());
        const unsigned int type = expected[0].type == 0x83 ? 0x07 : 0x83;
        ASSERT_TRUE(model.ChangeType(expected[0].start, type));
        ASSERT_FALSE(model.Commit().Failed());
        edited[0].type = type;
      }
    }
    EXPECT_EQ(ToolList(c.path, c.sectorSize), edited);
    EXPECT_EQ(ClassicList(LoadClassic(c.path, c.sectorSize)).parts, edited);
    Engine last;
    const unsigned int id = last.Add(c.path, c.sectorSize);
    last.Refresh();
    EXPECT_EQ(last.List(id), Unhidden(edited));
  }
}

// A hybrid MBR: the engine shows the GPT's partitions only, neither the
// mirror entries nor MBR free space, and a GPT edit leaves the MBR as it was.
TEST_F(PartitionTables, HybridMbrIsReadAsGpt) {
  const std::string path =
      Sgdisk("h.img", "64M", "-n 1:2048:+8M -t 1:0700 -n 2:0:+8M -t 2:8300 -n 3:0:+8M -t 3:8300 -h 1:2");
  const std::vector<unsigned char> mbr = ReadBytes(path, 0, 512);
  ASSERT_EQ(mbr.size(), 512u);
  unsigned int mirrors = 0;
  for (unsigned int i = 0; i < 4; ++i) mirrors += mbr[446 + 16 * i + 4] != 0 && mbr[446 + 16 * i + 4] != 0xEE;
  ASSERT_EQ(mirrors, 2u);
  Engine engine;
  const unsigned int id = engine.Add(path, 512);
  engine.Refresh();
  unsigned int mbrPortions = 0;
  for (const auto& [pid, portion] : engine.Computer().GetPSManager().GetHeadLayer()) {
    auto* m = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
    if (m && m->GetDiskId() == id) ++mbrPortions;
  }
  EXPECT_EQ(mbrPortions, 0u);
  EXPECT_EQ(engine.List(id), ToolList(path, 512));
  EXPECT_EQ(engine.List(id).size(), 3u);

  auto device = Testing::FileDisk::Open(path, 512);
  Fdisk::Gpt::GptPartitions table(device.get(), 1, device->GetMaxAbsSector());
  ASSERT_FALSE(table.Refresh().Failed());
  table.SetName(table.GetEntries()[1].GetUniquePartitionGUID(), W("renamed"));
  ASSERT_NO_THROW(table.Commit());
  EXPECT_EQ(ReadBytes(path, 0, 512), mbr);
}

// Damage: what the tools list is listed, the damaged holder is marked and
// cut to the disk, or the disk carries a load error; nothing is read
// outside the disk, and the engine leaves a damaged chain to the other
// drivers.
TEST_F(PartitionTables, DamageIsMarkedAndStaysInsideTheDisk) {
  // A logical partition that runs past the disk's end (the image is cut
  // after sfdisk made it).
  {
    const std::string path = Sfdisk("past.img", "64M",
                                    "label: dos\\nstart=2048,size=8192,type=83\\nstart=20480,type=5\\n"
                                    "start=22528,size=40000,type=83\\n");
    ASSERT_EQ(Testing::RunShell("truncate -s 20M '" + path + "'"), 0);
    ImageDisk* disk = LoadClassic(path, 512);
    const ClassicView v = ClassicList(disk);
    ASSERT_EQ(v.parts.size(), 2u);
    EXPECT_EQ(v.parts[1].start, 22528u);
    EXPECT_EQ(v.parts[1].size, 20u * 2048 - 22528);
    EXPECT_TRUE(v.anyDamaged);
    EXPECT_TRUE(v.extentsInside);
    EXPECT_EQ(disk->Outside(), 0u);
    Engine engine;
    const unsigned int id = engine.Add(path, 512);
    engine.Refresh();
    const std::vector<Listed> shown = engine.List(id);
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[1].start + shown[1].size, 20u * 2048);
  }
  // An extended entry that starts past the disk's end: its EBR is not read.
  {
    const std::string path = Sfdisk("ext.img", "64M",
                                    "label: dos\\nstart=2048,size=8192,type=83\\nstart=81920,type=5\\n"
                                    "start=83968,size=8192,type=83\\n");
    ASSERT_EQ(Testing::RunShell("truncate -s 32M '" + path + "'"), 0);
    ImageDisk* disk = LoadClassic(path, 512);
    EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->loadError.GetCode(), ClassicError::kTableOutside);
    EXPECT_EQ(disk->Outside(), 0u);
    EXPECT_EQ(ClassicList(disk).parts.size(), 1u);
    Engine engine;
    const unsigned int id = engine.Add(path, 512);
    engine.Refresh();
    EXPECT_TRUE(engine.List(id).empty());  // left to the other drivers
  }
  // A logical partition that starts past the disk's end.
  {
    const std::string path = Sfdisk("lpast.img", "64M",
                                    "label: dos\\nstart=2048,size=8192,type=83\\nstart=20480,type=5\\n"
                                    "start=22528,size=8192,type=83\\n");
    PutMbrEntry(path, 20480, 0, 0x83, 200000, 8192);
    ImageDisk* disk = LoadClassic(path, 512);
    EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->loadError.GetCode(), ClassicError::kPartitionOutside);
    EXPECT_TRUE(ClassicList(disk).extentsInside);
    Fdisk::Mbr::InstallDriver();
    auto device = Testing::FileDisk::Open(path, 512);
    Fdisk::Mbr::Partitions model(device.get());
    EXPECT_TRUE(model.Refresh().Failed());
  }
  // Overlapping primaries: both are listed and both are marked.
  {
    const std::string path = Sfdisk("over.img", "64M",
                                    "label: dos\\nstart=2048,size=20480,type=83\\nstart=30720,size=8192,type=7\\n");
    PutMbrEntry(path, 0, 2, 0x07, 10240, 8192);
    ImageDisk* disk = LoadClassic(path, 512);
    const ClassicView v = ClassicList(disk);
    EXPECT_EQ(v.parts, ToolList(path, 512));
    EXPECT_TRUE(v.anyDamaged);
    // The backup road takes a damaged holder as bare sectors.
    SetResizerEnabled(true);
    for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext()) {
      if (!h->IsPartition() || h->GetStart() != 10240) continue;
      EXPECT_TRUE(h->IsDamaged());
      real_fs* record = real_fs::Detect(h, nullptr, false, nullptr, 0, 0);
      ASSERT_NE(record, nullptr);
      EXPECT_EQ(record->FSType, FsType::kNone);
      EXPECT_EQ(record->CandidateTypes, 0u);
    }
    real_fs::DeleteCrossing(disk, 0, disk->GetMaxAbsSector() + 1);
    SetResizerEnabled(false);
  }
  // GPT entries outside the usable range and ending before they begin; an
  // entry with a zero type but other bytes set is free for everybody.
  {
    const std::string path = Sgdisk("gbad.img", "64M",
                                    "-n 1:2048:+4M -t 1:8300 -n 2:0:+4M -t 2:8300 -n 3:0:+4M -t 3:8300 "
                                    "-n 4:0:+4M -t 4:8300");
    const unsigned long long array = 2 * 512;
    PutLe(path, array + 0 * 128 + 40, 64 * 2048 + 100, 8);      // 1: ends past the usable range
    PutLe(path, array + 1 * 128 + 32, 30000, 8);                // 2: starts after it ends
    PutLe(path, array + 1 * 128 + 40, 20000, 8);
    PutLe(path, array + 2 * 128 + 0, 0, 8);                     // 3: zero type, the rest kept
    PutLe(path, array + 2 * 128 + 8, 0, 8);
    ResealPrimaryGpt(path, 512);
    ImageDisk* disk = LoadClassic(path, 512);
    const ClassicView v = ClassicList(disk);
    EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->loadError.GetCode(), ClassicError::kGptEntryDamaged);
    ASSERT_EQ(v.parts.size(), 2u);  // 1 (cut, marked) and 4
    EXPECT_TRUE(v.anyDamaged);
    EXPECT_TRUE(v.extentsInside);
    EXPECT_EQ(disk->Outside(), 0u);
  }
}

// A zero-type GPT entry whose other bytes are set is never found or edited,
// and a commit writes it as zeros; what was committed loads in both copies.
TEST_F(PartitionTables, ZeroTypeGptEntriesAreFree) {
  const std::string path = Sgdisk("z.img", "64M", "-n 1:2048:+4M -t 1:8300 -n 2:0:+4M -t 2:8300");
  PutLe(path, 2 * 512 + 128 + 0, 0, 8);  // entry 2: zero type, unique GUID and LBAs kept
  PutLe(path, 2 * 512 + 128 + 8, 0, 8);
  PutLe(path, 2 * 512 + 128 + 16, 0, 8);  // and a zero unique GUID
  PutLe(path, 2 * 512 + 128 + 24, 0, 8);
  ResealPrimaryGpt(path, 512);
  auto device = Testing::FileDisk::Open(path, 512);
  Fdisk::Gpt::GptPartitions table(device.get(), 1, device->GetMaxAbsSector());
  ASSERT_FALSE(table.Refresh().Failed());
  EXPECT_EQ(table.GetEntries().size(), 1u);
  EXPECT_ANY_THROW(table.Move(Fdisk::Guid(), 40000, 100));
  EXPECT_ANY_THROW(table.SetName(Fdisk::Guid(), W("found")));
  const Fdisk::Guid first = table.GetEntries()[0].GetUniquePartitionGUID();
  table.SetName(first, W("renamed"));
  table.Commit();
  EXPECT_EQ(ReadBytes(path, 2 * 512 + 128, 128), std::vector<unsigned char>(128, 0));
  EXPECT_NE(Capture("sgdisk -v '" + path + "' 2>&1").find("No problems found"), std::string::npos);
}

// An extended entry that starts where another partition starts is dropped
// from the model and from the block written back: after a delete and a
// commit the table loads again. A logical beyond the disk is refused at
// load, so tidying can never move a table there; a failed commit returns
// its error.
TEST_F(PartitionTables, EngineEditsOfOddTablesLoadAgain) {
  const std::string path = Sfdisk("dup.img", "64M",
                                  "label: dos\\nstart=2048,size=8192,type=83\\nstart=20480,size=8192,type=7\\n");
  PutMbrEntry(path, 0, 2, 0x05, 2048, 30000);
  auto device = Testing::FileDisk::Open(path, 512);
  {
    Fdisk::Mbr::Partitions model(device.get());
    ASSERT_FALSE(model.Refresh().Failed());
    ASSERT_NO_THROW(model.Delete(2048));
    ASSERT_FALSE(model.Commit().Failed());
  }
  Fdisk::Mbr::Partitions reloaded(device.get());
  EXPECT_FALSE(reloaded.Refresh().Failed());
  EXPECT_EQ(ToolList(path, 512).size(), 1u);

  Testing::FaultyDisk faulty(device.get());
  Fdisk::Mbr::Partitions model(&faulty);
  ASSERT_FALSE(model.Refresh().Failed());
  ASSERT_TRUE(model.ChangeType(20480, 0x0C));
  faulty.FailAll();
  Common::Error error;
  EXPECT_NO_THROW(error = model.Commit());
  EXPECT_TRUE(error.Failed());
}

// Chains longer than the walk's cap: the cut is recorded. (sfdisk makes and
// lists at most 60 partitions on an image file, so the chain is written
// directly.)
TEST_F(PartitionTables, AChainPastTheCapIsReported) {
  const std::string path = Image("long.img", "300M");
  ASSERT_TRUE(Testing::WriteMbrChain(path, 2048, kMaxChainTables + 3));
  ImageDisk* disk = LoadClassic(path, 512);
  EXPECT_EQ(disk->GetDiskPS(kPSCurrent)->loadError.GetCode(), ClassicError::kChainCut);
  const ClassicView v = ClassicList(disk);
  EXPECT_LT(v.parts.size(), kMaxChainTables + 3);
  EXPECT_GT(v.parts.size(), kMaxChainTables - 3);
}

// A 2.5 TiB sparse disk whose extended partition starts below 2^32 sectors
// and whose logicals lie above it: both models read it, and an edit and
// commit through the classic model changes only what was edited.
TEST_F(PartitionTables, LogicalsAbove2To32Sectors) {
  // sfdisk makes no DOS partition that reaches past 2^32 sectors, but reads
  // one: the chain is made with its extended partition low on a small image
  // and then moved up whole (EBR links and logicals are relative, so only
  // the MBR entry and the EBR sectors move).
  const unsigned long long k32 = 1ull << 32;
  const unsigned long long low = 2099200;
  const std::string small = Sfdisk("small.img", "1T",
                                   "label: dos\\nstart=2048,size=2097152,type=83,bootable\\nstart=2099200,size=1073741824,"
                                   "type=5\\nstart=2101248,size=1048576,type=83\\nstart=3151872,size=1048576,"
                                   "type=7\\nstart=4202496,size=2097152,type=82\\n");
  const unsigned long long high = k32 - 524288 - 2048;  // the first logical straddles 2^32
  const std::string path = Image("big.img", "2560G");
  {
    std::vector<unsigned char> mbr = ReadBytes(small, 0, 512);
    ASSERT_EQ(mbr.size(), 512u);
    for (unsigned int i = 0; i < 4; ++i)
      if (mbr[446 + 16 * i + 4] == 0x05)
        for (unsigned int b = 0; b < 4; ++b) mbr[446 + 16 * i + 8 + b] = static_cast<unsigned char>(high >> (8 * b));
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, mbr.data(), 512, 0), 512);
    unsigned long long ebr = low;
    for (unsigned int n = 0; n < 8; ++n) {
      const std::vector<unsigned char> table = ReadBytes(small, ebr * 512, 512);
      ASSERT_EQ(table.size(), 512u);
      ASSERT_EQ(::pwrite(fd, table.data(), 512, static_cast<off_t>((ebr - low + high) * 512)), 512);
      const unsigned long long link = table[446 + 16 + 8] | (table[446 + 16 + 9] << 8) |
                                      (table[446 + 16 + 10] << 16) |
                                      (static_cast<unsigned long long>(table[446 + 16 + 11]) << 24);
      if (table[446 + 16 + 4] == 0) break;
      ebr = low + link;
    }
    ::close(fd);
  }
  const std::vector<Listed> expected = ToolList(path, 512);
  ASSERT_EQ(expected.size(), 4u);
  ASSERT_LT(expected[1].start, k32);
  ASSERT_GT(expected[1].start + expected[1].size, k32);
  ASSERT_GT(expected[2].start, k32);
  ASSERT_GT(expected[3].start, k32);
  const std::string dump = Capture("sfdisk -d '" + path + "' 2>/dev/null");

  ImageDisk* disk = LoadClassic(path, 512);
  EXPECT_TRUE(disk->GetDiskPS(kPSCurrent)->loadError.IsSuccess());
  const ClassicView loaded = ClassicList(disk);
  EXPECT_EQ(loaded.parts, expected);
  EXPECT_FALSE(loaded.anyDamaged);
  {
    Engine engine;
    const unsigned int id = engine.Add(path, 512);
    engine.Refresh();
    EXPECT_EQ(engine.List(id), expected);
    // No free gap of the head layer overlaps a partition.
    for (const auto& [pid, portion] : engine.Computer().GetPSManager().GetHeadLayer()) {
      auto* gap = dynamic_cast<Fdisk::MbrLocation*>(portion.GetLocation());
      if (!gap || gap->GetDiskId() != id || gap->GetType() != 0) continue;
      for (const Listed& p : expected)
        EXPECT_TRUE(gap->GetStart() + gap->GetSize() <= p.start || p.start + p.size <= gap->GetStart())
            << gap->GetStart() << "+" << gap->GetSize() << " over " << p;
    }
  }

  // Change the type of the NTFS logical above 2^32 and commit.
  holder* target = nullptr;
  for (holder* h = disk->GetHolderList().GetFirst(); h; h = h->GetNext())
    if (h->IsPartition() && h->GetStart() == expected[2].start) target = h;
  ASSERT_NE(target, nullptr);
  ASSERT_EQ(target->GetPartitionType(), 0x07);
  target->SetPartitionType(nullptr, 0x83, true);
  ASSERT_TRUE(TreeOperation(m_computer, true, disk, tree_operation_plain));
  EXPECT_EQ(disk->Outside(), 0u);
  std::vector<Listed> after = expected;
  after[2].type = 0x83;
  EXPECT_EQ(ToolList(path, 512), after);
  // sfdisk -d: only the type of that line changed.
  std::string edited = dump;
  const std::size_t line = edited.find("start=" + std::string(12 - std::to_string(expected[2].start).size(), ' ') +
                                       std::to_string(expected[2].start));
  ASSERT_NE(line, std::string::npos) << dump;
  const std::size_t type = edited.find("type=7", line);
  ASSERT_NE(type, std::string::npos);
  edited.replace(type, 6, "type=83");
  EXPECT_EQ(Capture("sfdisk -d '" + path + "' 2>/dev/null"), edited);
  EXPECT_EQ(ClassicList(LoadClassic(path, 512)).parts, after);
  Engine engine;
  const unsigned int id = engine.Add(path, 512);
  engine.Refresh();
  EXPECT_EQ(engine.List(id), after);
}

}  // namespace
