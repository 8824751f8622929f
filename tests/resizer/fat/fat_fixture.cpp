#include "tests/resizer/fat/fat_fixture.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/endian.h"
#include "resizer/backup/backup_image_builder.h"
#include "testing/memory_file.h"
#include "testing/recording_snapshot_volume.h"
#include "testing/scripted_archive_file.h"
#include "resizer/errors.h"
#include "testing/shell_quote.h"
#include "tests/resizer/error_text.h"

namespace FATTest {

namespace {

using Testing::Quote;

void Run(const std::string& command) {
  int status = 0;
  const std::string out = Testing::Capture(command + " 2>&1", &status);
  ASSERT_EQ(status, 0) << command << "\n" << out;
}

}  // namespace

std::string MakeImage(const Testing::TempDir& dir, const std::string& name, const Layout& layout,
                      const std::string& extra) {
  const std::string image = dir.Join(name);
  std::ostringstream cmd;
  cmd << "rm -f " << Quote(image) << " && truncate -s " << layout.sizeKiB << "K " << Quote(image)
      << " && mkfs.fat -F " << layout.fatBits << " -S " << layout.sectorSize << " -s " << layout.clusterSectors
      << " -f " << layout.fats << " -n KESTROM -i 1234ABCD " << extra << " " << Quote(image);
  Run(cmd.str());
  return image;
}

void Mtools(const std::string& image, const std::string& script) {
  std::istringstream lines(script);
  std::string line;
  std::string all = "export MTOOLS_SKIP_CHECK=1 MTOOLS_NO_VFAT=0";
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::string::size_type at;
    while ((at = line.find("%I")) != std::string::npos) line.replace(at, 2, Quote(image));
    all += " && " + line;
  }
  Run(all);
}

void Populate(const Testing::TempDir& dir, const std::string& image) {
  const std::string src = dir.Join("src");
  Run("mkdir -p " + Quote(src) + " && cd " + Quote(src) +
      " && head -c 70000 /dev/urandom > big.bin && head -c 5000 /dev/urandom > small.txt"
      " && head -c 1 /dev/urandom > one.txt && : > empty.txt && head -c 30000 /dev/urandom > page.sys");
  std::string script =
      "mmd -i %I ::/Docs ::/Docs/Nested ::/Docs/Nested/Deeper ::/Docs/Nested/Deeper/Deepest ::/tmp\n"
      "mcopy -i %I " + Quote(src + "/big.bin") + " ::/Docs/Nested/Deeper/Deepest/A_rather_long_file_name.bin\n"
      "mcopy -i %I " + Quote(src + "/small.txt") + " ::/Docs/readme.txt\n"
      "mcopy -i %I " + Quote(src + "/one.txt") + " ::/Docs/Nested/One.txt\n"
      "mcopy -i %I " + Quote(src + "/empty.txt") + " ::/EMPTY.TXT\n"
      "mcopy -i %I " + Quote(src + "/page.sys") + " ::/PAGEFILE.SYS\n"
      "mcopy -i %I " + Quote(src + "/big.bin") + " ::/tmp/gone.bin\n"
      "mcopy -i %I " + Quote(src + "/small.txt") + " ::/tmp/Another_Long_Name_To_Delete.txt\n";
  // Enough entries to take the directory past its first cluster (one tee
  // writes the forty copies: forty cp runs cost more than the volume).
  Run("cd " + Quote(src) + " && mkdir -p many && tee $(seq -f many/file_number_%g.dat 0 39) < small.txt > /dev/null");
  script += "mcopy -i %I " + Quote(src) + "/many/* ::/Docs/Nested/\n";
  script +=
      "mdel -i %I ::/tmp/gone.bin ::/tmp/Another_Long_Name_To_Delete.txt\n"
      "mcopy -i %I " + Quote(src + "/big.bin") + " ::/LAST.BIN\n";
  Mtools(image, script);
}

Geometry ReadGeometry(const std::string& image) {
  const std::vector<unsigned char> b = Testing::ReadFile(image, 0, 512);
  Geometry g;
  g.sectorSize = Common::LoadLE16(&b[11]);
  g.clusterSectors = b[13];
  g.reserved = Common::LoadLE16(&b[14]);
  g.fats = b[16];
  const unsigned int rootEntries = Common::LoadLE16(&b[17]);
  g.fatSectors = Common::LoadLE16(&b[22]);
  if (g.fatSectors == 0) {
    g.fatSectors = Common::LoadLE32(&b[36]);
    g.rootCluster = Common::LoadLE32(&b[44]);
  }
  g.rootSectors = rootEntries * 32 / g.sectorSize;
  g.dataStart = g.reserved + static_cast<unsigned long long>(g.fats) * g.fatSectors + g.rootSectors;
  g.total = Common::LoadLE16(&b[19]) != 0 ? Common::LoadLE16(&b[19]) : Common::LoadLE32(&b[32]);
  return g;
}

void Patch(const std::string& image, unsigned long long offset, const std::vector<unsigned char>& bytes) {
  Testing::WriteFile(image, offset, bytes);
}

void PatchLE(const std::string& image, unsigned long long offset, unsigned long long value, unsigned int bytes) {
  std::vector<unsigned char> v(bytes);
  for (unsigned int i = 0; i < bytes; ++i) v[i] = static_cast<unsigned char>(value >> (8 * i));
  Patch(image, offset, v);
}

namespace {
unsigned long long FATByte(const Geometry& g, unsigned int copy) {
  return (g.reserved + static_cast<unsigned long long>(copy) * g.fatSectors) * g.sectorSize;
}
}  // namespace

unsigned int ReadFATEntry(const std::string& image, const Geometry& g, int bits, unsigned int copy,
                          unsigned int cluster) {
  const unsigned long long base = FATByte(g, copy);
  if (bits == 12) {
    const std::vector<unsigned char> b = Testing::ReadFile(image, base + cluster * 3 / 2, 2);
    const unsigned int word = Common::LoadLE16(b.data());
    return (cluster & 1) ? word >> 4 : word & 0xFFF;
  }
  const std::vector<unsigned char> b = Testing::ReadFile(image, base + cluster * (bits / 8), bits / 8);
  return bits == 16 ? Common::LoadLE16(b.data()) : Common::LoadLE32(b.data()) & 0x0FFFFFFF;
}

void WriteFATEntry(const std::string& image, const Geometry& g, int bits, unsigned int copy, unsigned int cluster,
                   unsigned int value) {
  const unsigned long long base = FATByte(g, copy);
  if (bits == 12) {
    const unsigned long long at = base + cluster * 3 / 2;
    std::vector<unsigned char> b = Testing::ReadFile(image, at, 2);
    unsigned int word = Common::LoadLE16(b.data());
    word = (cluster & 1) ? (word & 0xF) | (value << 4) : (word & 0xF000) | (value & 0xFFF);
    PatchLE(image, at, word, 2);
    return;
  }
  PatchLE(image, base + cluster * (bits / 8), value, bits / 8);
}

int FsckStatus(const std::string& image) {
  int status = -1;
  (void)Testing::Capture("fsck.fat -n " + Quote(image) + " 2>&1", &status);
  return status;
}

int FsckWidth(const std::string& image) {
  const std::string out = Testing::Capture("fsck.fat -n -v " + Quote(image) + " 2>&1");
  if (out.find("12 bit entries") != std::string::npos) return 12;
  if (out.find("16 bit entries") != std::string::npos) return 16;
  if (out.find("32 bit entries") != std::string::npos) return 32;
  return 0;
}

std::set<unsigned int> BlklsClusters(const std::string& image, const Geometry& g) {
  std::set<unsigned int> out;
  std::istringstream lines(Testing::Capture("blkls -l -a " + Quote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    const auto bar = line.find('|');
    if (bar == std::string::npos || line.compare(bar + 1, 1, "a") != 0) continue;
    if (line[0] < '0' || line[0] > '9') continue;
    const unsigned long long sector = std::stoull(line.substr(0, bar));
    if (sector < g.dataStart) continue;
    out.insert(static_cast<unsigned int>((sector - g.dataStart) / g.clusterSectors));
  }
  return out;
}

std::map<unsigned int, unsigned int> FsstatChains(const std::string& image, const Geometry& g) {
  std::map<unsigned int, unsigned int> next;
  std::istringstream lines(Testing::Capture("fsstat " + Quote(image)));
  std::string line;
  bool inFat = false;
  auto block = [&](unsigned long long sector) {
    return static_cast<unsigned int>((sector - g.dataStart) / g.clusterSectors);
  };
  while (std::getline(lines, line)) {
    if (line.find("FAT CONTENTS") != std::string::npos) {
      inFat = true;
      continue;
    }
    if (!inFat || line.empty() || line[0] < '0' || line[0] > '9') continue;
    unsigned long long first = 0, last = 0, count = 0;
    char target[32] = {};
    if (std::sscanf(line.c_str(), "%llu-%llu (%llu) -> %31s", &first, &last, &count, target) != 4) continue;
    for (unsigned long long s = first; s + g.clusterSectors <= last; s += g.clusterSectors)
      next[block(s)] = block(s + g.clusterSectors);
    const unsigned int lastBlock = block(last);
    if (std::string(target) == "EOF")
      next[lastBlock] = ~0u;
    else
      next[lastBlock] = block(std::stoull(target));
  }
  return next;
}

std::map<std::string, std::pair<unsigned long long, unsigned long long>> FsstatLayout(const std::string& image) {
  std::map<std::string, std::pair<unsigned long long, unsigned long long>> out;
  std::istringstream lines(Testing::Capture("fsstat " + Quote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    const auto colon = line.find(": ");
    if (line.empty() || line[0] != '*' || colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of("* "));
    unsigned long long a = 0, b = 0;
    if (std::sscanf(line.c_str() + colon + 2, "%llu - %llu", &a, &b) == 2) {
      out[name] = {a, b};
    } else if (std::sscanf(line.c_str() + colon + 2, "%llu", &a) == 1) {
      out[name] = {a, a};
    }
  }
  return out;
}

void FlsCounts(const std::string& image, unsigned long long& files, unsigned long long& directories) {
  files = directories = 0;
  std::istringstream lines(Testing::Capture("fls -r " + Quote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    const auto start = line.find_first_not_of("+ ");
    if (start == std::string::npos) continue;
    const std::string rest = line.substr(start);
    if (rest.find(" * ") != std::string::npos || rest.find("(Volume Label Entry)") != std::string::npos) continue;
    if (rest.compare(0, 4, "r/r ") == 0) ++files;
    if (rest.compare(0, 4, "d/d ") == 0) ++directories;
  }
}

std::string InodeOf(const std::string& image, const std::string& name) {
  std::istringstream lines(Testing::Capture("fls -r " + Quote(image)));
  std::string line;
  while (std::getline(lines, line)) {
    const auto tab = line.find(":\t");
    if (tab == std::string::npos || line.substr(tab + 2) != name || line.find(" * ") != std::string::npos) continue;
    const auto space = line.rfind(' ', tab);
    return line.substr(space + 1, tab - space - 1);
  }
  return "";
}

std::vector<unsigned int> IstatClusters(const std::string& image, const std::string& inode, const Geometry& g) {
  std::vector<unsigned int> out;
  std::istringstream lines(Testing::Capture("istat " + Quote(image) + " " + inode));
  std::string line;
  bool inSectors = false;
  while (std::getline(lines, line)) {
    if (line.rfind("Sectors:", 0) == 0) {
      inSectors = true;
      continue;
    }
    if (!inSectors) continue;
    std::istringstream words(line);
    unsigned long long sector;
    while (words >> sector) {
      if (sector < g.dataStart) continue;  // istat pads the last line with zeros
      const unsigned int block = static_cast<unsigned int>((sector - g.dataStart) / g.clusterSectors);
      if (out.empty() || out.back() != block) out.push_back(block);
    }
  }
  return out;
}

Opened Open(const std::string& image, unsigned int sectorSize, int fatBits) {
  Opened o;
  o.disk = Testing::FileDisk::Open(image, sectorSize);
  if (fatBits == 32)
    o.processor = std::make_unique<resizer::FAT32Processor>();
  else
    o.processor = std::make_unique<resizer::FAT16Processor>();
  o.processor->SetPlacement(o.disk.get(), sectorSize, 0, o.disk->GetMaxAbsSector() + 1, nullptr, nullptr, nullptr,
                            nullptr);
  return o;
}

unsigned int SuperblockError(const std::string& image, unsigned int sectorSize, int fatBits) {
  Opened o = Open(image, sectorSize, fatBits);
  try {
    o.processor->ReadSuperblock();
  } catch (const Common::Error& e) {
    return e.GetCode();
  }
  return 0;
}

unsigned int ReadError(const std::string& image, unsigned int sectorSize, int fatBits, unsigned int kind,
                       std::string* text, unsigned int* flags) {
  Opened o = Open(image, sectorSize, fatBits);
  try {
    o.processor->ReadSuperblock();
    o.processor->ReadControlStructures(kind, nullptr);
    if (flags != nullptr) *flags = o.processor->GetFlags();
  } catch (const Common::Error& e) {
    if (text != nullptr) *text = ResizerTest::TextOf(e);
    if (flags != nullptr) *flags = o.processor->GetFlags();
    return e.GetCode();
  }
  return 0;
}

std::string BackUp(const std::string& image, int bits, unsigned long long sectors, const Geometry& g,
                   const BackupOptions& options) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image);
  EXPECT_TRUE(disk);
  if (!disk) return {};
  PartitionParameters p;
  p.Disk = disk.get();
  p.SectorSize = 512;
  p.FirstSector = options.first;
  p.Size = sectors;
  for (unsigned long long& r : p.RecordedSectors) r = options.first;
  p.FSType = static_cast<fs_type>(bits == 32 ? 13 : 12);
  p.BlockSize = g.clusterSectors;
  p.FSSize = sectors;
  p.BlockCount = (g.total - g.dataStart) / g.clusterSectors;
  auto* file = options.appendTo.empty() ? new Testing::ScriptedArchiveFile()
                                        : new Testing::ScriptedArchiveFile(options.appendTo);
  BackupImageBuilder* builder = nullptr;
  const Common::Error made =
      options.appendTo.empty() ? BackupImageBuilder::Create(file, builder) : BackupImageBuilder::Append(file, builder);
  EXPECT_TRUE(made.IsSuccess()) << ResizerTest::TextOf(made);
  if (builder == nullptr) return {};
  std::unique_ptr<BackupImageBuilder> owner(builder);
  BackupImageBuilderBase::Parameters params;
  builder->GetParameters(params);
  params.file_filter = options.filter;
  if (options.chunkClusters != 0) {
    params.hybrid = 1;
    params.chunk_size = options.chunkClusters * g.clusterSectors * 512;
  }
  builder->SetParameters(params);
  ExtraPartitionParameters extra;
  if (options.lateReads != 0) {
    Testing::RecordingSnapshotVolume::Record record;
    auto* snapshot = new Testing::RecordingSnapshotVolume(record, sectors, disk.get());
    snapshot->AcceptAllControls();
    snapshot->SetBlockSize(1);
    snapshot->EnableAsyncReads(true);
    snapshot->DelayAsyncReads(options.lateReads);
    EXPECT_NE(builder->BackupPartition(1, snapshot, p, extra, false), nullptr);
    const Common::Error e = builder->CommitBackup(nullptr, nullptr, nullptr);
    EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
    const std::string bytes = e.Failed() ? std::string() : file->Data();
    owner.reset();  // the snapshot, and with it its record, goes first
    EXPECT_GT(record.asyncReads, 0u);
    return bytes;
  }
  EXPECT_NE(builder->BackupPartition(1, p, extra, false), nullptr);
  const Common::Error e = builder->CommitBackup(nullptr, nullptr, nullptr);
  EXPECT_TRUE(e.IsSuccess()) << std::hex << e.GetCode() << " " << ResizerTest::TextOf(e);
  if (e.Failed()) return {};
  return file->Data();
}

std::unique_ptr<resizer::BackupImageReader> OpenArchive(const std::string& archive, unsigned int& item) {
  item = ~0u;
  resizer::BackupImageReader* raw = nullptr;
  EXPECT_TRUE(resizer::BackupImageReader::Create(new Testing::MemoryFile(archive), raw).IsSuccess());
  std::unique_ptr<resizer::BackupImageReader> reader(raw);
  for (unsigned int i = 0; reader && i < reader->GetImagesCount(); ++i)
    if (reader->GetImageType(i) == resizer::kItemPartition) item = i;
  EXPECT_NE(item, ~0u);
  if (item == ~0u) return nullptr;
  return reader;
}

}  // namespace FATTest
