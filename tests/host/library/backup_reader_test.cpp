// Reading a backup back, as the host sees it through libkestrom.so: the
// sector map of an open disk (over sector devices of the test), the bounds
// and results of BackupDisk_Read, opening archives made by the host's own
// image builder, their disk parameters and base names, and damage.

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backup/archive_create.h"
#include "backup/archive_params.h"
#include "file/file.h"
#include "file/file_error.h"
#include "host/backup_reader.h"
#include "host/da_engine.h"
#include "host/image_builder.h"
#include "host/last_error.h"
#include "host/proxy_client.h"
#include "host/proxy_local.h"
#include "host_test_util.h"
#include "resizer/backup/builder_base.h"
#include "resizer/backup/image_reader.h"
#include "resizer/errors.h"
#include "resizer/parameters.h"

namespace backup_reader_test {

using HostTest::W;

// Sectors of `tag`: every byte of sector n is (tag + n) & 0xFF, never 0.
class PatternDisk : public Fdisk::SimpleDisk {
 public:
  PatternDisk(unsigned long long sectors, unsigned char tag, unsigned int sectorSize = 512) : m_tag(tag) {
    m_sectorSize = sectorSize;
    m_maxAbsSector = sectors - 1;
  }
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    if (op != Fdisk::DiskOpRead || start > m_maxAbsSector || count > m_maxAbsSector - start + 1)
      return Common::Error(COMMON_LOCATION, File::kReadError);
    if (failAt != ~0ull && failAt >= start && failAt < start + count)
      return Common::Error(COMMON_LOCATION, File::kReadError);
    // An image-backed disk refuses a request that touches a sector it does
    // not store, as a whole.
    for (unsigned long long s = start; s < start + count; ++s)
      if (!Stored(s)) {
        Common::Error wrapped(COMMON_LOCATION, 0x1000E9);
        wrapped.AddSuberror(Common::Error(COMMON_LOCATION, resizer::SectorNotStored::kCode));
        ++refusals;
        return wrapped;
      }
    auto* bytes = static_cast<unsigned char*>(buffer);
    for (unsigned long long i = 0; i < count; ++i) std::memset(bytes + i * m_sectorSize, Byte(start + i), m_sectorSize);
    ++reads;
    return Common::Error();
  }
  unsigned char Byte(unsigned long long sector) const {
    const unsigned char b = static_cast<unsigned char>(m_tag + sector);
    return b == 0 ? 1 : b;
  }
  bool Stored(unsigned long long sector) const {
    if (stored.empty()) return true;
    for (const auto& [first, end] : stored)
      if (sector >= first && sector < end) return true;
    return false;
  }
  unsigned long long failAt = ~0ull;
  unsigned int reads = 0, refusals = 0;
  std::vector<std::pair<unsigned long long, unsigned long long>> stored;  // [first, end); empty: all

 private:
  unsigned char m_tag;
};

// What each sector of a read holds: 'd' the disk's own, 'p' the partition
// image's sector (image sector given), 0 zeros.
struct Seen {
  char from;
  unsigned long long sector;
};

std::vector<Seen> Classify(const std::vector<unsigned char>& data, unsigned long long first, const PatternDisk& disk,
                           const PatternDisk& image, unsigned long long imageFirst) {
  std::vector<Seen> seen;
  for (std::size_t at = 0; at < data.size(); at += 512) {
    const unsigned long long s = first + at / 512;
    const unsigned char b = data[at];
    bool uniform = true;
    for (std::size_t k = 1; k < 512; ++k) uniform &= data[at + k] == b;
    if (!uniform) seen.push_back({'?', s});
    else if (b == 0) seen.push_back({0, s});
    else if (s >= imageFirst && b == image.Byte(s - imageFirst)) seen.push_back({'p', s - imageFirst});
    else if (b == disk.Byte(s)) seen.push_back({'d', s});
    else seen.push_back({'?', s});
  }
  return seen;
}

// A disk of 8192 sectors whose archive disk stores sectors 0 to 40 and
// 8000 to 8191 (tables, a boot loader, a backup GPT): a table area 0..62, a
// partition at 2048 whose image holds 1000 sectors (its holder is larger),
// the rest free.
struct Mapped {
  PatternDisk disk{8192, 0x10};
  PatternDisk* image = new PatternDisk(1000, 0x80);
  CBackupDisk map;
  Mapped() {
    disk.stored = {{0, 41}, {8000, 8192}};
    EXPECT_TRUE(map.SetSimpleDisk(&disk));
    EXPECT_TRUE(map.AddExtent(0, 63, nullptr));
    EXPECT_TRUE(map.AddExtent(2048, 1000, std::unique_ptr<Fdisk::SimpleDisk>(image)));
  }
  std::vector<Seen> Read(unsigned long long sector, unsigned long long count, unsigned int* result = nullptr) {
    std::vector<unsigned char> data(count * 512, 0xEE);
    const unsigned int r = BackupDisk_Read(&map, data.data(), sector, static_cast<long long>(count));
    if (result) *result = r;
    return Classify(data, sector, disk, *image, 2048);
  }
};

TEST(BackupDiskMap, ImagesTablesAndZerosInOneRead) {
  Mapped m;
  EXPECT_EQ(m.map.GetSize(), 8192u);
  EXPECT_EQ(m.map.GetSectorSize(), 512u);
  unsigned int result = 99;
  // The table area reads what the archive disk stores, zeros for the rest
  // of it and for the free space after it.
  std::vector<Seen> s = m.Read(38, 30, &result);
  ASSERT_EQ(result, 0u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i].from, 'd') << i;
  EXPECT_EQ(s[2].sector, 40u);
  for (std::size_t i = 3; i < s.size(); ++i) EXPECT_EQ(s[i].from, 0) << i;
  // Free space the archive disk stores (a sector-by-sector backup's gap, a
  // backup GPT) reads as stored, in the same call as the zeros before it.
  s = m.Read(7990, 202, &result);
  ASSERT_EQ(result, 0u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(s[i].from, 0) << i;
  for (std::size_t i = 10; i < s.size(); ++i) EXPECT_EQ(s[i].from, 'd') << i;
  EXPECT_EQ(s.back().sector, 8191u);
  // The partition's first and last stored sectors, then zeros beyond its
  // image although its holder goes on.
  s = m.Read(2040, 1020, &result);
  ASSERT_EQ(result, 0u);
  EXPECT_EQ(s[7].from, 0);
  EXPECT_EQ(s[8].from, 'p');
  EXPECT_EQ(s[8].sector, 0u);
  EXPECT_EQ(s[1007].from, 'p');
  EXPECT_EQ(s[1007].sector, 999u);
  for (std::size_t i = 1008; i < s.size(); ++i) EXPECT_EQ(s[i].from, 0) << i;
  // Sources are read in runs, not sector by sector.
  EXPECT_EQ(m.image->reads, 1u);
}

TEST(BackupDiskMap, FindStorageGivesTheSourceTheSectorInItAndTheRun) {
  Mapped m;
  unsigned long long from = 0, run = 0;
  EXPECT_EQ(m.map.FindStorage(10, 100, from, run), &m.disk);
  EXPECT_EQ(from, 10u);
  EXPECT_EQ(run, 53u);
  EXPECT_EQ(m.map.FindStorage(2500, 10000, from, run), m.image);
  EXPECT_EQ(from, 452u);
  EXPECT_EQ(run, 548u);
  EXPECT_EQ(m.map.FindStorage(100, 5000, from, run), nullptr);
  EXPECT_EQ(from, 100u);
  EXPECT_EQ(run, 1948u) << "up to the next extent";
  EXPECT_EQ(m.map.FindStorage(4000, 100, from, run), nullptr);
  EXPECT_EQ(run, 100u) << "the whole request when nothing follows";
  // Without an archive disk the caller's preset stays.
  CBackupDisk empty;
  from = 1;
  run = 2;
  EXPECT_EQ(empty.FindStorage(5, 6, from, run), nullptr);
  EXPECT_EQ(from, 1u);
  EXPECT_EQ(run, 2u);
}

TEST(BackupDiskMap, BoundsAndOperations) {
  Mapped m;
  std::vector<char> buffer(16 * 512);
  struct Case {
    unsigned long long sector;
    long long count;
    unsigned int result;
  };
  const Case cases[] = {
      {8191, 1, 0},    // ends at the last sector
      {8190, 2, 0},
      {8191, 2, 65},   // one sector more
      {8192, 1, 65},
      {0, 0, 65},
      {0, -1, 65},
      // sector + count wraps to a small number
      {std::numeric_limits<unsigned long long>::max() - 1, 4, 65},
      {4, std::numeric_limits<long long>::max(), 65},
  };
  for (const Case& c : cases) {
    HostLogStandIn_Clear();
    EXPECT_EQ(BackupDisk_Read(&m.map, buffer.data(), c.sector, c.count), c.result) << c.sector << "+" << c.count;
    if (c.result == 65 && c.count > 0) {
      const std::vector<std::string> lines = HostTest::LogLines();
      EXPECT_TRUE(lines.size() == 1 && lines[0].rfind("0 vnt_backup: Read out of bound:", 0) == 0) << c.sector;
    }
  }
  EXPECT_EQ(BackupDisk_Read(nullptr, buffer.data(), 0, 1), 65u);
  EXPECT_EQ(BackupDisk_Read(&m.map, nullptr, 0, 1), 65u);
  EXPECT_EQ(m.map.IoOp(Fdisk::DiskOpWrite, 0, buffer.data(), 1), 12u);
  EXPECT_EQ(m.map.IoOp(static_cast<Fdisk::DiskOp>(5), 0, buffer.data(), 1), 0u);
  EXPECT_EQ(m.map.IoOp(static_cast<Fdisk::DiskOp>(6), 0, buffer.data(), 1), 0u);
  EXPECT_EQ(m.map.IoOp(static_cast<Fdisk::DiskOp>(9), 0, buffer.data(), 1), 55u);
  unsigned long long value = 0;
  EXPECT_EQ(BackupDisk_GetSize(&m.map, &value), 0u);
  EXPECT_EQ(value, 8192u);
  EXPECT_EQ(BackupDisk_GetSectorSize(&m.map, &value), 0u);
  EXPECT_EQ(value, 512u);
  EXPECT_EQ(BackupDisk_GetSize(nullptr, &value), 65u);
  EXPECT_EQ(BackupDisk_GetSectorSize(&m.map, nullptr), 65u);
}

TEST(BackupDiskMap, SizesThatCannotBeTrustedAreRefused) {
  CBackupDisk map;
  PatternDisk odd(100, 1, 3000);
  EXPECT_FALSE(map.SetSimpleDisk(&odd)) << "not a power of two";
  PatternDisk none(1, 1, 0);
  EXPECT_FALSE(map.SetSimpleDisk(&none));
  struct AllOnes : PatternDisk {
    AllOnes() : PatternDisk(1, 1) { m_maxAbsSector = std::numeric_limits<unsigned long long>::max(); }
  } allOnes;
  EXPECT_FALSE(map.SetSimpleDisk(&allOnes)) << "the count would wrap to 0";
  EXPECT_EQ(map.GetSize(), 0u);

  PatternDisk disk(4096, 1);
  ASSERT_TRUE(map.SetSimpleDisk(&disk));
  EXPECT_FALSE(map.AddExtent(10, 0, nullptr));
  EXPECT_FALSE(map.AddExtent(std::numeric_limits<unsigned long long>::max() - 5, 10, nullptr)) << "last + 1 wraps";
  EXPECT_FALSE(map.AddExtent(std::numeric_limits<unsigned long long>::max(), 1, nullptr));
  EXPECT_TRUE(map.AddExtent(std::numeric_limits<unsigned long long>::max() - 1, 1, nullptr));
  EXPECT_FALSE(map.AddExtent(100, 10, std::make_unique<PatternDisk>(10, 2, 4096)))
      << "a source of another sector size would overrun the host's buffer";
  EXPECT_EQ(map.GetExtents().size(), 1u);
}

TEST(BackupDiskMap, AFailedImageReadGivesTheFileCodeAndIsLoggedInFull) {
  Mapped m;
  m.image->failAt = 500;
  HostLogStandIn_Clear();
  unsigned int result = 0;
  m.Read(2048, 1000, &result);
  EXPECT_EQ(result, 1u);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Failed to read 1000 sectors at sector 2048"));
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Read from disk failed:"));
}

// ---- archives made by the host's image builder ----

struct Archive {
  HostTest::TempDir temp;
  std::unique_ptr<KBackupProxyLocal> dir{CreateLocalProxyDir(nullptr)};
  std::string path;

  // One stored disk of `sectors` sectors (every sector kept), under `name`.
  explicit Archive(const std::string& name = "vm.kst", unsigned long long sectors = 2048,
                   void (*edit)(HardDiskParameters&) = nullptr) {
    path = temp.Join(name);
    HostTest::Run("mkdir -p '" + path.substr(0, path.rfind('/')) + "'");
    const Common::WString wide = W(path);
    CBackupInfo info{};
    info.archiveDir = dir.get();
    info.archiveName = wide.c_str();
    info.compression = 1;
    std::unique_ptr<BackupImageBuilder> builder(CreateBackupImageBuilder(&info));
    PatternDisk disk(sectors, 0x33);
    HardDiskParameters hd;
    hd.Number = 1;
    hd.SectorSize = 512;
    hd.LastSector = sectors - 1;
    hd.Heads = 255;
    hd.SectorsPerTrack = 63;
    if (edit) edit(hd);
    const unsigned long long ranges[2] = {0, sectors};
    // A description the writer would not store for a real disk is stored
    // without sectors.
    builder->BackupHardDisk(0, &disk, hd, ranges, edit ? 0 : 1, false);
    EXPECT_EQ(builder->CommitBackup(nullptr, nullptr, nullptr).GetCode(), 0u);
  }
};

// An engine that takes the reader of open_archive, checks that it reads
// the archive, and answers a computer.
struct TakingEngine {
  static TakingEngine*& Current() {
    static TakingEngine* current = nullptr;
    return current;
  }
  TakingEngine() {
    Current() = this;
    const Host::DaEngine table = {nullptr, nullptr, &Set, &Get, nullptr, nullptr};
    previous = Host::InstallDaEngine(&table);
  }
  ~TakingEngine() {
    Host::InstallDaEngine(&previous);
    Current() = nullptr;
  }
  static unsigned int Set(da_property p, unsigned long long v) {
    TakingEngine& e = *Current();
    e.written.push_back({p, v});
    if (p == prop_open_archive) {
      std::unique_ptr<resizer::BackupImageReader> reader(reinterpret_cast<resizer::BackupImageReader*>(v));
      e.images = reader->GetImagesCount();
      e.computer = 5;
    }
    if (p == prop_close_computer) e.computer = 0;
    return 1;
  }
  static unsigned long long Get(da_property p) { return p == prop_computer ? Current()->computer : 0; }

  Host::DaEngine previous{};
  std::vector<std::pair<unsigned int, unsigned long long>> written;
  unsigned int images = 0;
  unsigned long long computer = 0;
};

TEST(BackupOpen, APathInTheFileNameCodePageOpensThatArchive) {
  for (const char* name : {"plain/vm.kst", "Ärchiv-日本/vm ü.kst"}) {
    Archive archive(name);
    TakingEngine engine;
    BackupHandle* handle = nullptr;
    HostLogStandIn_Clear();
    ASSERT_EQ(Backup_Open(archive.path.c_str(), 0, &handle), 0u) << name;
    EXPECT_GE(engine.images, 2u) << "the reader reads the archive";
    EXPECT_EQ(Backup_Close(handle), 0u);
    ASSERT_GE(engine.written.size(), 2u);
    EXPECT_EQ(engine.written.back().first, static_cast<unsigned int>(prop_close_computer));
    EXPECT_EQ(engine.written[engine.written.size() - 2], std::make_pair(static_cast<unsigned int>(prop_computer), 5ull));
  }
}

TEST(BackupOpen, ARelativePathIsTakenFromTheWorkingDirectory) {
  Archive archive("rel/vm.kst");
  char cwd[PATH_MAX] = {};
  ASSERT_NE(::getcwd(cwd, sizeof(cwd)), nullptr);
  const std::string relative = HostTest::Capture("realpath --relative-to='" + std::string(cwd) + "' '" + archive.path + "' | tr -d '\\n'");
  ASSERT_EQ(relative.find('/') == 0, false) << relative;
  TakingEngine engine;
  BackupHandle* handle = nullptr;
  ASSERT_EQ(Backup_Open(relative.c_str(), 0, &handle), 0u) << relative;
  EXPECT_GE(engine.images, 2u);
  EXPECT_EQ(Backup_Close(handle), 0u);
}

TEST(BackupOpen, TheDirectoryOfTheLastComponent) {
  HostTest::TempDir temp;
  rio_dir* dir = nullptr;
  const Common::WString inside = W(temp.Join("vm.kst"));
  ASSERT_EQ(Backup_GetRioDir(inside.c_str(), &dir), 0u);
  ASSERT_NE(dir, nullptr);
  delete dir;
  dir = reinterpret_cast<rio_dir*>(1);
  const Common::WString missing = W(temp.Join("none/vm.kst"));
  HostLogStandIn_Clear();
  EXPECT_EQ(Backup_GetRioDir(missing.c_str(), &dir), 64u);
  // A directory that cannot be listed is left to the caller.
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Error: pOsDir->OpenDir") ||
              HostTest::Logged("0 vnt_backup: Error: pDir->GetIterator"));
  EXPECT_NE(Vantorell::Backup::LastErrorText().find("directory of the archive"), std::string::npos)
      << "the host's text says why";
  delete dir;
  BackupHandle* handle = nullptr;
  EXPECT_EQ(Backup_Open(temp.Join("none/vm.kst").c_str(), 0, &handle), 64u);
  EXPECT_EQ(Backup_GetRioDir(nullptr, &dir), 65u);
}

// An engine that refuses every write and answers 0 to every read.
struct RefusingEngine {
  RefusingEngine() {
    const Host::DaEngine table = {nullptr, nullptr, [](da_property, unsigned long long) { return 0u; },
                                  [](da_property) { return 0ull; }, nullptr, nullptr};
    m_previous = Host::InstallDaEngine(&table);
  }
  ~RefusingEngine() { Host::InstallDaEngine(&m_previous); }
  Host::DaEngine m_previous;
};

TEST(BackupOpen, WithoutAComputerTheCallFailsAndNothingLeaks) {
  Archive archive;
  // An engine that refuses open_archive leaves the reader here, to be
  // deleted (the sanitizer build watches for a leak).
  RefusingEngine refusing;
  BackupHandle* handle = reinterpret_cast<BackupHandle*>(1);
  HostLogStandIn_Clear();
  EXPECT_EQ(Backup_Open(archive.path.c_str(), 0, &handle), 64u);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(HostTest::Logged("0 vnt_backup: Failed to set archive computer"));
  EXPECT_EQ(Backup_Open(nullptr, 0, &handle), 65u);
  EXPECT_EQ(Backup_Open(archive.path.c_str(), 0, nullptr), 65u);
  unsigned int count = 0;
  EXPECT_EQ(Backup_GetDisksCount(nullptr, &count), 65u);
  CBackupDisk* disk = nullptr;
  EXPECT_EQ(BackupDisk_Open(nullptr, &disk, 0), 65u);
  EXPECT_EQ(BackupDisk_Close(nullptr), 65u);
  EXPECT_EQ(Backup_Close(nullptr), 65u);
}

// A host reads several backups at once, each on a thread of its own, and
// the same archive from two of them: every reader gets its own disk's
// sectors, and every open and close answers 0.
TEST(HostReaderThreads, EachReadsItsOwnArchive) {
  Archive first("a/vm.kst", 2048);
  Archive second("b/vm.kst", 3000);
  struct Reader {
    const std::string* path;
    unsigned long long sectors;
    unsigned int failures = 0;
    unsigned long long differing = 0;
  };
  std::vector<Reader> readers = {{&first.path, 2048}, {&second.path, 3000}, {&first.path, 2048}, {&second.path, 3000}};
  const PatternDisk source(3000, 0x33);
  std::vector<std::thread> threads;
  for (Reader& r : readers)
    threads.emplace_back([&r, &source] {
      for (int round = 0; round < 4; ++round) {
        BackupHandle* handle = nullptr;
        if (Backup_Open(r.path->c_str(), 0, &handle) != 0u) {
          ++r.failures;
          continue;
        }
        CBackupDisk* disk = nullptr;
        unsigned long long sectors = 0;
        if (BackupDisk_Open(handle, &disk, 0) != 0u || BackupDisk_GetSize(disk, &sectors) != 0u ||
            sectors != r.sectors) {
          ++r.failures;
        } else {
          std::vector<unsigned char> read(sectors * 512);
          if (BackupDisk_Read(disk, read.data(), 0, static_cast<long long>(sectors)) != 0u) ++r.failures;
          for (unsigned long long s = 0; s < sectors; ++s)
            for (unsigned int i = 0; i < 512; i += 64) r.differing += read[s * 512 + i] != source.Byte(s) ? 1 : 0;
        }
        if (disk != nullptr && BackupDisk_Close(disk) != 0u) ++r.failures;
        if (Backup_Close(handle) != 0u) ++r.failures;
      }
    });
  for (std::thread& t : threads) t.join();
  for (const Reader& r : readers) {
    EXPECT_EQ(r.failures, 0u) << *r.path;
    EXPECT_EQ(r.differing, 0u) << *r.path;
  }
}

// The library's own engine, as the host gets it: the archive opens as an
// archive computer and its disk reads back sector for sector.
TEST(BackupOpen, TheLibrarysOwnEngineOpensTheArchiveAndItsDiskReadsBack) {
  Archive archive;
  BackupHandle* handle = nullptr;
  ASSERT_EQ(Backup_Open(archive.path.c_str(), 0, &handle), 0u);
  unsigned int count = 0;
  EXPECT_EQ(Backup_GetDisksCount(handle, &count), 0u);
  EXPECT_EQ(count, 1u);
  CBackupDisk* disk = nullptr;
  ASSERT_EQ(BackupDisk_Open(handle, &disk, 0), 0u);
  unsigned long long sectors = 0;
  unsigned long long bytes = 0;
  EXPECT_EQ(BackupDisk_GetSize(disk, &sectors), 0u);
  EXPECT_EQ(BackupDisk_GetSectorSize(disk, &bytes), 0u);
  EXPECT_EQ(sectors, 2048u);
  EXPECT_EQ(bytes, 512u);
  const PatternDisk source(2048, 0x33);
  std::vector<unsigned char> read(sectors * 512);
  EXPECT_EQ(BackupDisk_Read(disk, read.data(), 0, static_cast<long long>(sectors)), 0u);
  unsigned long long differing = 0;
  for (unsigned long long s = 0; s < sectors; ++s)
    for (unsigned int i = 0; i < 512; ++i) differing += read[s * 512 + i] != source.Byte(s) ? 1 : 0;
  EXPECT_EQ(differing, 0u);
  EXPECT_EQ(BackupDisk_Close(disk), 0u);
  EXPECT_EQ(Backup_Close(handle), 0u);
}

// Each call starts clean: a proxy failure an earlier call left in
// proxy_error is not this call's, whatever this call does.
TEST(BackupOpen, EachCallStartsWithoutAnEarlierCallsProxyError) {
  Archive archive;
  const std::string missing = archive.temp.Join("none.kst");
  for (const std::string& path : {archive.path, missing}) {
    proxy_error = 0x40004;
    BackupHandle* handle = nullptr;
    const unsigned int opened = Backup_Open(path.c_str(), 0, &handle);
    EXPECT_EQ(opened == 0, path == archive.path) << path;
    EXPECT_EQ(proxy_error, 0) << path;
    if (handle != nullptr) {
      EXPECT_EQ(Backup_Close(handle), 0u);
    }
  }
}

// The engine's "no point" is a 64-bit -1 or the 32-bit one; a value whose
// low half alone is all ones is a point, not the end of the list.
TEST(BackupOpen, NoPointIsComparedWhole) {
  const struct {
    unsigned long long value;
    bool none;
  } cases[] = {{0xFFFFFFFFull, true}, {~0ull, true}, {0x1FFFFFFFFull, false}, {0xFFFFFFFF00000000ull, false},
               {0, false}, {7, false}};
  for (const auto& c : cases) EXPECT_EQ(Host::IsNoPit(c.value), c.none) << std::hex << c.value;
}

TEST(BackupOpen, DamageGivesACodeAndALoggedCause) {
  struct Case {
    const char* what;
    const char* command;  // run in the archive's directory
  };
  const Case cases[] = {
      {"no archive in the directory", "rm -f vm.kst"},
      {"a truncated volume", "truncate -s 3000 vm.kst"},
      {"a volume cut to nothing", "truncate -s 0 vm.kst"},
      {"its last bytes flipped", "printf '\\377\\377\\377\\377\\377\\377\\377\\377' | dd of=vm.kst bs=1 seek=$(( $(stat -c %s vm.kst) - 8 )) conv=notrunc status=none"},
      {"its first bytes flipped", "printf '\\377\\377\\377\\377' | dd of=vm.kst bs=1 seek=0 conv=notrunc status=none"},
  };
  for (const Case& c : cases) {
    Archive archive;
    ASSERT_EQ(HostTest::Run("cd '" + archive.temp.Path() + "' && " + c.command), 0) << c.what;
    TakingEngine engine;
    BackupHandle* handle = nullptr;
    HostLogStandIn_Clear();
    EXPECT_NE(Backup_Open(archive.path.c_str(), 0, &handle), 0u) << c.what;
    EXPECT_TRUE(HostTest::Logged("0 vnt_backup: can't create backup reader")) << c.what;
    CBackupInfo info{};
    const Common::WString wide = W(archive.path);
    info.archiveDir = archive.dir.get();
    info.archiveName = wide.c_str();
    EXPECT_NE(Backup_GetDiskInfoEx(&info, 0), 0u) << c.what;
    delete info.imageReader;
  }
}

TEST(BackupDiskInfo, TheStoredDiskWithItsSectorCount) {
  Archive archive("vm.kst", 3000);
  CBackupInfo info{};
  const Common::WString wide = W(archive.path);
  info.archiveDir = archive.dir.get();
  info.archiveName = wide.c_str();
  HostLogStandIn_Clear();
  ASSERT_EQ(Backup_GetDiskInfo(&info), 0u);
  EXPECT_EQ(info.diskParameters.LastSector, 3000u) << "the number of sectors";
  EXPECT_EQ(info.diskParameters.SectorSize, 512u);
  EXPECT_EQ(info.diskParameters.Number, 1u);
  ASSERT_NE(info.imageReader, nullptr) << "kept for a restore";
  delete info.imageReader;
  info.imageReader = nullptr;
  EXPECT_NE(Backup_GetDiskInfoEx(&info, 1), 0u) << "one disk only";
  delete info.imageReader;
  EXPECT_EQ(Backup_GetDiskInfoEx(nullptr, 0), 65u);
}

// A host that asks again on one record (another disk, or the same after
// a failure) deletes only the reader the record holds last: the earlier
// one is the library's to free (the sanitizer build checks for a leak).
TEST(BackupDiskInfo, AnotherCallOnTheRecordFreesTheEarlierReader) {
  Archive archive("vm.kst", 3000);
  CBackupInfo info{};
  const Common::WString wide = W(archive.path);
  info.archiveDir = archive.dir.get();
  info.archiveName = wide.c_str();
  ASSERT_EQ(Backup_GetDiskInfoEx(&info, 0), 0u);
  ASSERT_NE(info.imageReader, nullptr);
  EXPECT_NE(Backup_GetDiskInfoEx(&info, 1), 0u) << "one disk only";
  ASSERT_EQ(Backup_GetDiskInfoEx(&info, 0), 0u);
  EXPECT_EQ(info.diskParameters.LastSector, 3000u);
  delete info.imageReader;
  info.imageReader = nullptr;
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "an earlier reader was left behind";
#endif
}

// Each call that can fail says its own outcome: the failure of an earlier
// call is not left in the text of one that succeeds.
TEST(BackupLastError, EachCallStartsWithoutAnEarlierCallsText) {
  Archive archive;
  BackupHandle* handle = nullptr;
  ASSERT_EQ(Backup_Open(archive.path.c_str(), 0, &handle), 0u);
  const std::string missing = archive.temp.Join("none.kst");
  const struct {
    const char* what;
    std::function<unsigned int()> call;
  } cases[] = {
      {"Backup_GetDisksCount", [&] { unsigned int count = 0; return Backup_GetDisksCount(handle, &count); }},
      {"Backup_GetRioDir", [&] {
         rio_dir* dir = nullptr;
         const Common::WString path = W(archive.path);
         const unsigned int result = Backup_GetRioDir(path.c_str(), &dir);
         delete dir;
         return result;
       }},
  };
  for (const auto& c : cases) {
    BackupHandle* none = nullptr;
    ASSERT_NE(Backup_Open(missing.c_str(), 0, &none), 0u);
    ASSERT_NE(Vantorell::Backup::LastErrorText(), "") << "the failed open said why";
    EXPECT_EQ(c.call(), 0u) << c.what;
    EXPECT_EQ(Vantorell::Backup::LastErrorText(), "") << c.what;
  }
  // The close that ends a read keeps the words of the call that failed
  // before it, for the host to show after it.
  BackupHandle* none = nullptr;
  ASSERT_NE(Backup_Open(missing.c_str(), 0, &none), 0u);
  const std::string said = Vantorell::Backup::LastErrorText();
  ASSERT_NE(said, "");
  EXPECT_EQ(Backup_Close(handle), 0u);
  EXPECT_EQ(Vantorell::Backup::LastErrorText(), said);
}

TEST(BackupDiskInfo, AStoredDiskWhoseSizesCannotBeUsedIsRefused) {
  struct Case {
    const char* what;
    void (*edit)(HardDiskParameters&);
    unsigned int result;  // 0: any failure
    const char* cause;
  };
  const Case cases[] = {
      // Stored as a count of 0, which the reader refuses when it opens.
      {"last sector all ones", [](HardDiskParameters& hd) { hd.LastSector = ~0ull; }, 0,
       "0 vnt_backup: can't create backup reader"},
      {"sector size 3000", [](HardDiskParameters& hd) { hd.SectorSize = 3000; }, 64,
       "0 vnt_backup: Disk 0 of the archive is unusable: last sector 2047, sector size 3000"},
      {"sector size 0", [](HardDiskParameters& hd) { hd.SectorSize = 0; }, 64,
       "0 vnt_backup: Disk 0 of the archive is unusable: last sector 2047, sector size 0"},
  };
  for (const Case& c : cases) {
    Archive archive("vm.kst", 2048, c.edit);
    CBackupInfo info{};
    const Common::WString wide = W(archive.path);
    info.archiveDir = archive.dir.get();
    info.archiveName = wide.c_str();
    HostLogStandIn_Clear();
    const unsigned int result = Backup_GetDiskInfo(&info);
    if (c.result != 0) {
      EXPECT_EQ(result, c.result) << c.what;
    }
    EXPECT_NE(result, 0u) << c.what;
    EXPECT_TRUE(HostTest::Logged(c.cause)) << c.what << "\n" << testing::PrintToString(HostTest::LogLines());
    EXPECT_EQ(info.diskParameters.LastSector, 0u) << c.what << ": nothing is handed on";
    delete info.imageReader;
  }
}

TEST(BackupBaseName, AVolumeFileGivesTheBaseNameAndItsNumber) {
  HostTest::TempDir temp;
  std::unique_ptr<KBackupProxyLocal> dir(CreateLocalProxyDir(nullptr));
  const Common::WString name = W(temp.Join("vm.kst"));
  MultiFileArchiveParameters parameters;
  parameters.splitSize = 64 * 1024;
  {
    std::unique_ptr<o_file> out(
        CreateMultiFileArchive(dir.get(), name.c_str(), static_cast<ArchiveCallback*>(nullptr), parameters));
    ASSERT_TRUE(out);
    const std::string data(200 * 1024, 'v');
    unsigned long done = 0;
    out->Write(data.data(), static_cast<unsigned long>(data.size()), done);
    out->Flush();
  }
  const std::string listing = HostTest::Capture("cd '" + temp.Path() + "' && ls | sort");
  std::vector<std::string> volumes;
  for (std::size_t at = 0; at < listing.size();) {
    const std::size_t end = listing.find('\n', at);
    volumes.push_back(listing.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_GE(volumes.size(), 3u) << listing;
  std::map<unsigned int, std::string> bases;
  for (const std::string& volume : volumes) {
    CBackupInfo info{};
    info.archiveDir = dir.get();
    const Common::WString path = W(temp.Join(volume));
    std::copy(path.begin(), path.end(), info.nameBuffer);
    ASSERT_EQ(ShowBackupBaseName(&info), 0u) << volume;
    bases[info.volumeNumber] = HostTest::Narrow(info.nameBuffer);
  }
  ASSERT_EQ(bases.size(), volumes.size()) << "each volume its own number";
  for (const auto& [number, base] : bases) EXPECT_EQ(base, temp.Join("vm.kst")) << number;
  EXPECT_EQ(bases.begin()->first, 1u);

  CBackupInfo info{};
  info.archiveDir = dir.get();
  const Common::WString missing = W(temp.Join("none.kst"));
  std::copy(missing.begin(), missing.end(), info.nameBuffer);
  HostLogStandIn_Clear();
  EXPECT_EQ(ShowBackupBaseName(&info), 64u);
  bool logged = false;
  for (const std::string& line : HostTest::LogLines()) logged |= line.rfind("0 vnt_backup: GetMultiFileArchiveBaseName Error: 0x", 0) == 0;
  EXPECT_TRUE(logged);
  std::fill(std::begin(info.nameBuffer), std::end(info.nameBuffer), static_cast<unsigned short>('a'));
  EXPECT_EQ(ShowBackupBaseName(&info), 65u) << "a name that does not end inside the buffer";
  EXPECT_EQ(ShowBackupBaseName(nullptr), 65u);
}

}  // namespace
