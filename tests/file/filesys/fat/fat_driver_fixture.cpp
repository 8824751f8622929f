#include "tests/file/filesys/fat/fat_driver_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/text.h"

namespace FatDriverTest {

namespace {
// FAT times are local times; every test of the driver runs in UTC, as the
// oracles are run.
const bool g_utc = [] {
  setenv("TZ", "UTC", 1);
  tzset();
  return true;
}();
}  // namespace

std::string Layout::Name() const {
  return "FAT" + std::to_string(bits) + "_" + std::to_string(sectorSize) + "b_" + std::to_string(clusterSectors) +
         "spc_" + std::to_string(fats) + "fat";
}

const std::vector<Layout>& Layouts() {
  static const std::vector<Layout> layouts = {
      {12, 512, 1, 2, 2048},    {12, 4096, 1, 1, 8192},   {16, 512, 8, 2, 65536},
      {16, 4096, 1, 2, 65536},  {16, 512, 64, 1, 163840}, {32, 512, 1, 2, 65536},
      {32, 4096, 1, 1, 294912},
  };
  return layouts;
}

void RequireTools() {
  const std::string missing = Testing::MissingPrograms(
      {"mkfs.fat", "fsck.fat", "fatlabel", "mcopy", "mmd", "mdel", "mdir", "minfo", "fls", "fsstat", "dd", "cmp"});
  ASSERT_TRUE(missing.empty()) << missing;
}

std::string MakeVolume(const Testing::TempDir& dir, const std::string& name, const Layout& layout,
                       const std::string& extra) {
  const std::string image = dir.Join(name);
  const std::string command = "rm -f '" + image + "' && truncate -s " + std::to_string(layout.sizeKiB) + "K '" +
                              image + "' && mkfs.fat -F " + std::to_string(layout.bits) + " -S " +
                              std::to_string(layout.sectorSize) + " -s " + std::to_string(layout.clusterSectors) +
                              " -f " + std::to_string(layout.fats) + " " + extra + " '" + image + "' >/dev/null";
  EXPECT_EQ(Testing::RunShell(command), 0) << command;
  return image;
}

void Mtools(const std::string& image, const std::string& script) {
  std::istringstream lines(script);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    std::string command;
    for (std::size_t at = 0; at < line.size(); ++at) {
      if (line.compare(at, 2, "%I") == 0) {
        command += "'" + image + "'";
        ++at;
      } else {
        command += line[at];
      }
    }
    ASSERT_EQ(Testing::RunShell("MTOOLS_SKIP_CHECK=1 " + command + " >/dev/null 2>&1"), 0) << command;
  }
}

void Populate(const Testing::TempDir& dir, const std::string& image) {
  const std::string src = dir.Join("src");
  // Even seconds: FAT keeps modification times in two-second steps.
  const std::string script =
      "set -e; rm -rf '" + src + "' && mkdir -p '" + src + "' && cd '" + src +
      "' && mkdir -p sub/deep/nested many 'Long Directory Name'"
      " && printf hello > readme.txt && touch -d @1600000000 readme.txt"
      " && head -c 5000 /dev/zero | tr '\\0' 'a' > 'Long File Name.dat' && touch -d @1600007200 'Long File Name.dat'"
      " && printf x > 'Üñücödé 名前.txt' && touch -d @1500000002 'Üñücödé 名前.txt'"
      " && printf y > café.txt"
      " && printf 26 > abcdefghijklmnopqrstuvwxyz && printf 27 > abcdefghijklmnopqrstuvwxyz0"
      " && printf mixed > Mixed.Txt && printf io > IO.SYS && printf msdos > MSDOS.SYS"
      " && head -c 70000 /dev/zero | tr '\\0' 'b' > sub/deep/nested/big.bin && touch -d @1700000000 "
      "sub/deep/nested/big.bin"
      " && printf z > 'Long Directory Name/inner file.txt'"
      " && for i in $(seq 10 49); do printf $i > \"many/entry number $i.txt\"; done";
  ASSERT_EQ(Testing::RunShell("bash -c \"" + [&] {
              std::string quoted;
              for (char c : script) {
                if (c == '"' || c == '$' || c == '\\') quoted += '\\';
                quoted += c;
              }
              return quoted;
            }() + "\""),
            0);
  const std::string gone = dir.Join("gone");
  ASSERT_EQ(Testing::RunShell("rm -rf '" + gone + "' && mkdir -p '" + gone + "' && printf gone > '" + gone +
                              "/gone.txt' && printf gone > '" + gone + "/Deleted long name.txt' && head -c 9000 "
                              "/dev/zero > '" + gone + "/hole.bin'"),
            0);
  // The deleted files leave 0xE5 entries and a hole that the later files
  // fill, so some chains come in pieces.
  Mtools(image, "mcopy -i %I '" + gone + "/gone.txt' '" + gone + "/Deleted long name.txt' '" + gone +
                    "/hole.bin' ::/\n"
                    "mmd -i %I ::/emptydir\n"
                    "mcopy -i %I -m -s '" + src + "/readme.txt' '" + src + "/Long File Name.dat' '" + src +
                    "/Üñücödé 名前.txt' '" + src + "/café.txt' '" + src + "/abcdefghijklmnopqrstuvwxyz' '" + src +
                    "/abcdefghijklmnopqrstuvwxyz0' '" + src + "/Long Directory Name' '" + src + "/Mixed.Txt' ::/\n"
                    "mdel -i %I ::/gone.txt '::/Deleted long name.txt' ::/hole.bin\n"
                    "mcopy -i %I -m -s '" + src + "/sub' '" + src + "/many' ::/\n"
                    "mcopy -i %I -m '" + src + "/IO.SYS' '" + src + "/MSDOS.SYS' ::/\n");
}

void PatchLE(const std::string& image, unsigned long long offset, unsigned long long value, unsigned int bytes) {
  std::string hex;
  for (unsigned int i = 0; i < bytes; ++i) {
    // Octal: the shell's own printf knows no \x.
    char part[8];
    std::snprintf(part, sizeof part, "\\%03o", static_cast<unsigned int>((value >> (8 * i)) & 0xFF));
    hex += part;
  }
  ASSERT_EQ(Testing::RunShell("printf '" + hex + "' | dd of='" + image + "' bs=1 seek=" + std::to_string(offset) +
                              " conv=notrunc status=none"),
            0);
}

unsigned long long ReadLE(const std::string& image, unsigned long long offset, unsigned int bytes) {
  const std::vector<unsigned char> data = Testing::ReadFile(image, offset, bytes);
  unsigned long long value = 0;
  for (unsigned int i = bytes; i-- > 0;) value = value << 8 | data[i];
  return value;
}

int FsckStatus(const std::string& image) { return Testing::RunShell("fsck.fat -n '" + image + "' >/dev/null 2>&1"); }

std::string FsckReport(const std::string& image) { return Testing::Capture("fsck.fat -n -v '" + image + "' 2>&1"); }

int FsckWidth(const std::string& image) {
  // "2 FATs, 12 bit entries"
  const std::string report = FsckReport(image);
  const std::size_t at = report.find(" bit entries");
  if (at == std::string::npos || at < 2) return 0;
  return std::stoi(report.substr(at - 2, 2));
}

unsigned long long ReportNumber(const std::string& report, const std::string& key) {
  std::istringstream lines(report);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t at = line.find(key);
    if (at == std::string::npos) continue;
    const std::size_t digit = line.find_first_of("0123456789", at + key.size());
    if (digit != std::string::npos) return std::stoull(line.substr(digit));
  }
  return ~0ull;
}

unsigned long long NumberBefore(const std::string& report, const std::string& key) {
  const std::size_t at = report.find(key);
  if (at == std::string::npos) return ~0ull;
  const std::size_t begin = report.find_last_not_of("0123456789", at - 1);
  return std::stoull(report.substr(begin + 1, at - begin - 1));
}

unsigned long long FsckFreeClusters(const std::string& image) {
  const std::string report = FsckReport(image);
  // "<image>: 7 files, 8/1014 clusters"
  const std::size_t clusters = report.rfind(" clusters");
  const std::size_t slash = report.rfind('/', clusters);
  const std::size_t space = report.rfind(' ', slash);
  if (clusters == std::string::npos || slash == std::string::npos || space == std::string::npos) return ~0ull;
  const unsigned long long used = std::stoull(report.substr(space + 1, slash - space - 1));
  const unsigned long long total = std::stoull(report.substr(slash + 1, clusters - slash - 1));
  return total - used;
}

Mounted Mount(const std::string& image, unsigned int sectorSize, const void* filter, unsigned long long filterBits) {
  Mounted m;
  m.disk = Testing::FileDisk::Open(image, sectorSize);
  EXPECT_TRUE(m.disk);
  if (!m.disk) return m;
  m.driver.reset(new FATDriver(m.disk.get(), 0, m.disk->GetMaxAbsSector() + 1, 7, nullptr, filter, filterBits));
  m.driver->AddRef();
  return m;
}

bool Probes(const std::string& image, unsigned int sectorSize) {
  std::unique_ptr<Testing::FileDisk> disk = Testing::FileDisk::Open(image, sectorSize);
  if (!disk) return false;
  std::unique_ptr<FileSystemMountHandler> handler(
      MountFATFileSystemImplementation(disk.get(), 0, disk->GetMaxAbsSector() + 1, 7, nullptr, nullptr, 0));
  return handler != nullptr;
}

namespace {

void WalkDirectory(FATDriver& driver, const FileSystemDriver::ustring& path, const std::string& shown,
                   std::vector<Item>& items, unsigned int depth) {
  ASSERT_LT(depth, 16u);
  FileSystemDriver::DirectoryObject* dir = driver.GetDirectoryObject(path);
  std::unique_ptr<FileSystemDriver::IteratorObject> cursor(dir->GetIterator());
  for (bool more = cursor != nullptr; more; more = cursor->Next()) {
    Item item;
    const FileSystemDriver::ustring name(cursor->FileName());
    item.path = shown + "/" + Common::WStringToUtf8(name);
    item.hasLongName = cursor->ShortName() != nullptr;
    item.shortName =
        Common::WStringToUtf8(item.hasLongName ? FileSystemDriver::ustring(cursor->ShortName()) : name);
    item.directory = cursor->FileType() == FILE_TYPE_DIRECTORY;
    item.size = static_cast<unsigned long long>(cursor->Size());
    item.modification = cursor->ModificationTime();
    const unsigned long long start = cursor->StartSector();
    if (start != 0) item.cluster = static_cast<unsigned int>((start - driver.FirstDataSector()) / driver.SectorsPerCluster() + 2);
    items.push_back(item);
    if (item.directory) {
      FileSystemDriver::ustring child = path;
      if (child.size() > 1) child.push_back('/');
      child += name;
      WalkDirectory(driver, child, item.path, items, depth + 1);
    }
  }
}

}  // namespace

std::vector<Item> Walk(FATDriver& driver) {
  std::vector<Item> items;
  WalkDirectory(driver, FileSystemDriver::ustring(1, '/'), "", items, 0);
  return items;
}

std::set<std::string> FsstatChains(const std::string& image) {
  std::istringstream report(Testing::Capture("fsstat '" + image + "'"));
  std::set<std::string> lines;
  std::string line;
  bool inside = false;
  while (std::getline(report, line)) {
    if (line.find("FAT CONTENTS") != std::string::npos) {
      inside = true;
      continue;
    }
    if (inside && !line.empty() && line[0] >= '0' && line[0] <= '9') lines.insert(line);
  }
  return lines;
}

std::set<std::string> DriverChains(FATDriver& driver, const std::vector<Item>& items) {
  std::set<std::string> lines;
  auto add = [&](unsigned int cluster) {
    // Runs that follow on one another are one line, as fsstat prints them.
    std::vector<FATDriver::NClusters> runs;
    driver.WalkChain(cluster, [&](const FATDriver::NClusters& run) {
      if (!runs.empty() && runs.back().end == run.first)
        runs.back() = {runs.back().first, run.end, run.next};
      else
        runs.push_back(run);
    });
    for (const FATDriver::NClusters& run : runs) {
      const unsigned long long first = driver.ClusterSector(run.first);
      const unsigned long long last = driver.ClusterSector(run.end) - 1;
      std::string text = std::to_string(first) + "-" + std::to_string(last) + " (" +
                         std::to_string(last - first + 1) + ") -> ";
      text += driver.IsCluster(run.next) ? std::to_string(driver.ClusterSector(run.next)) : "EOF";
      lines.insert(text);
    }
  };
  if (driver.RootCluster() != 0) add(driver.RootCluster());
  for (const Item& item : items)
    if (item.cluster != 0) add(item.cluster);
  return lines;
}

}  // namespace FatDriverTest
