// Files through the driver's file references: every file of the tree reads
// as its source, every kind of write reads back with mcopy and leaves a
// volume fsck.fat accepts, and the edges (a full volume, a chain shorter
// than the size, the size limit, sector lookups, times).

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "common/text.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_wrappers.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/fat/fat_driver_fixture.h"

namespace fat_file_test {

using FatDriverTest::Item;
using FatDriverTest::Layout;
using ustring = FileSystemDriver::ustring;

using Testing::CodeOf;

std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// A block aligned to 4096 bytes, for direct transfers.
struct Aligned {
  explicit Aligned(std::size_t size) : bytes(static_cast<unsigned char*>(std::aligned_alloc(4096, (size + 4095) / 4096 * 4096 + 4096))) {}
  ~Aligned() { std::free(bytes); }
  unsigned char* bytes;
};

// A file of the volume opened through the framework's reference.
std::unique_ptr<FileSystemDriver::FileReference> OpenFile(FATDriver& fat, const std::string& path, bool write) {
  Common::ScopedLock<Mutex> lock(fat.OperationMutex());
  const std::size_t slash = path.rfind('/');
  const ustring parent = Common::Utf8ToWString(slash == 0 ? "/" : path.substr(0, slash));
  FileSystemDriver::DirectoryObject* dir = fat.GetDirectoryObject(parent);
  FileSystemDriver::FileObject* file = dir->Open(Common::Utf8ToWString(path.substr(slash + 1)));
  return std::unique_ptr<FileSystemDriver::FileReference>(fat.ConvertFile(file, write, false));
}

// Reads the whole file in pieces of `chunk` bytes into memory at `shift`
// bytes past a sector boundary.
std::string ReadAll(FATDriver& fat, const std::string& path, unsigned long chunk, std::size_t shift) {
  std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(fat, path, false);
  const long long size = file->Size();
  Aligned block(chunk + shift);
  std::string out;
  for (;;) {
    unsigned long done = 0;
    file->Read(block.bytes + shift, chunk, done);
    EXPECT_FALSE(file->IsErrorPending()) << path;
    if (done == 0) break;
    out.append(reinterpret_cast<char*>(block.bytes + shift), done);
  }
  EXPECT_EQ(static_cast<long long>(out.size()), size) << path;
  return out;
}

class FatFileTest : public ::testing::TestWithParam<Layout> {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
    m_image = FatDriverTest::MakeVolume(m_dir, "file.img", GetParam());
    FatDriverTest::Populate(m_dir, m_image);
    ASSERT_FALSE(HasFatalFailure());
  }

  FatDriverTest::Mounted Mount() { return FatDriverTest::Mount(m_image, GetParam().sectorSize); }

  // The file as mtools reads it.
  std::string Mcopied(const std::string& path) {
    const std::string out = m_dir.Join("out.bin");
    EXPECT_EQ(Testing::RunShell("rm -f '" + out + "' && MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + m_image + "' '::" + path +
                                "' '" + out + "'"),
              0);
    return FileText(out);
  }

  // Writes `data` at `position` (from memory `shift` bytes past a sector
  // boundary); the reference's error code, or 0.
  unsigned int WriteAt(FATDriver& fat, const std::string& path, long long position, const std::string& data,
                       std::size_t shift, unsigned long* written = nullptr) {
    std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(fat, path, true);
    Aligned block(data.size() + shift);
    std::memcpy(block.bytes + shift, data.data(), data.size());
    file->Seek(position);
    unsigned long done = 0;
    file->Write(block.bytes + shift, static_cast<unsigned long>(data.size()), done);
    if (written != nullptr) *written = done;
    return file->GetError().GetCode();
  }

  Testing::TempDir m_dir;
  std::string m_image;
};

TEST_P(FatFileTest, EveryFileReadsAsItsSource) {
  FatDriverTest::Mounted m = Mount();
  unsigned int files = 0;
  for (const Item& item : FatDriverTest::Walk(*m.driver)) {
    if (item.directory) continue;
    const std::string source = FileText(m_dir.Join("src") + item.path);
    EXPECT_EQ(ReadAll(*m.driver, item.path, 65536, 0), source) << item.path;
    EXPECT_EQ(ReadAll(*m.driver, item.path, 777, 1), source) << item.path;
    ++files;
  }
  EXPECT_GT(files, 50u);
  // Reading past the end gives nothing; a read across it stops at it.
  std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(*m.driver, "/readme.txt", false);
  char bytes[16];
  unsigned long done = 0;
  file->Seek(1);
  file->Read(bytes, sizeof bytes, done);
  EXPECT_EQ(std::string(bytes, done), "ello");
  file->Read(bytes, sizeof bytes, done);
  EXPECT_EQ(done, 0u);
}

TEST_P(FatFileTest, EveryKindOfWriteReadsBackWithMcopyAndFsckFatIsClean) {
  const unsigned int clusterBytes = GetParam().sectorSize * GetParam().clusterSectors;
  const std::string path = "/Long File Name.dat";
  std::string expected = FileText(m_dir.Join("src") + path);
  auto pattern = [](std::size_t n, char seed) {
    std::string text(n, ' ');
    for (std::size_t i = 0; i < n; ++i) text[i] = static_cast<char>(seed + i % 23);
    return text;
  };
  auto check = [&](const char* step) {
    EXPECT_EQ(Mcopied(path), expected) << step;
    EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << step << "\n" << FatDriverTest::FsckReport(m_image);
  };
  auto put = [&](long long position, const std::string& data, std::size_t shift) {
    FatDriverTest::Mounted m = Mount();
    EXPECT_EQ(WriteAt(*m.driver, path, position, data, shift), 0u);
    if (expected.size() < position + data.size()) expected.resize(position + data.size(), '\0');
    expected.replace(static_cast<std::size_t>(position), data.size(), data);
  };
  put(100, pattern(3000, 'a'), 3);
  check("unaligned overwrite");
  put(0, pattern(clusterBytes, 'b'), 0);
  check("aligned whole cluster");
  put(static_cast<long long>(expected.size()), pattern(clusterBytes * 5 / 2, 'c'), 0);
  check("append across clusters");
  put(static_cast<long long>(expected.size()) + 10, pattern(7, 'd'), 1);
  check("a write past the end fills the gap with zeros");
  auto truncate = [&](long long size) {
    FatDriverTest::Mounted m = Mount();
    std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(*m.driver, path, true);
    file->Truncate(size);
    EXPECT_FALSE(file->IsErrorPending());
    expected.resize(static_cast<std::size_t>(size), '\0');
  };
  truncate(1234);
  check("truncated down");
  truncate(1234 + 2 * clusterBytes);
  check("truncated up");
  truncate(0);
  check("truncated to 0");
  {
    FatDriverTest::Mounted m = Mount();
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(
        m.driver->GetDirectoryObject(0u)->GetIterator(Common::ToWString(u"Long File Name.dat")));
    EXPECT_EQ(entry->StartSector(), 0u);
  }
  put(3, "x", 0);
  check("one byte into an empty file");
}

TEST_P(FatFileTest, AFileThatGrewAndShrankBeforeItsFlushKeepsNoExtraClusters) {
  const unsigned int clusterBytes = GetParam().sectorSize * GetParam().clusterSectors;
  const unsigned long long before = FatDriverTest::FsckFreeClusters(m_image);
  {
    FatDriverTest::Mounted m = Mount();
    std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(*m.driver, "/readme.txt", true);
    const std::string more(4 * clusterBytes, 'm');
    file->SeekEnd(0);
    unsigned long done = 0;
    file->Write(more.data(), static_cast<unsigned long>(more.size()), done);
    EXPECT_EQ(done, more.size());
    file->Truncate(5);
    EXPECT_FALSE(file->IsErrorPending());
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(m_image), 0) << FatDriverTest::FsckReport(m_image);
  EXPECT_EQ(FatDriverTest::FsckFreeClusters(m_image), before);
  EXPECT_EQ(Mcopied("/readme.txt"), "hello");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FatFileTest,
                         ::testing::Values(Layout{12, 512, 1, 2, 2048}, Layout{16, 4096, 1, 2, 65536},
                                           Layout{16, 512, 64, 1, 163840}, Layout{32, 512, 1, 2, 65536}),
                         [](const ::testing::TestParamInfo<Layout>& param) { return param.param.Name(); });

class FatFileEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FatDriverTest::RequireTools();
    ASSERT_FALSE(HasFatalFailure());
  }
  Testing::TempDir m_dir;
};

TEST_F(FatFileEdgeTest, AFullVolumeGivesAShortCountThenDiskFull) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "full.img", Layout{12, 512, 1, 1, 1024});
  ASSERT_EQ(Testing::RunShell("printf seed > '" + m_dir.Join("seed.txt") + "'"), 0);
  FatDriverTest::Mtools(image, "mcopy -i %I '" + m_dir.Join("seed.txt") + "' ::/\n");
  unsigned long long total = 4;
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(*m.driver, "/seed.txt", true);
    const std::string block(2 * 1024 * 1024, 'f');
    file->SeekEnd(0);
    unsigned long done = 0;
    file->Write(block.data(), static_cast<unsigned long>(block.size()), done);
    EXPECT_GT(done, 0u);
    EXPECT_LT(done, block.size());
    EXPECT_FALSE(file->IsErrorPending());
    total += done;
    file->Write(block.data(), 1000, done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->GetError().GetCode(), File::kDiskFull);
    EXPECT_EQ(m.driver->GetAvailableClusters(false), 0u);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << FatDriverTest::FsckReport(image);
  EXPECT_EQ(FatDriverTest::FsckFreeClusters(image), 0u);
  const std::string out = m_dir.Join("out.bin");
  ASSERT_EQ(Testing::RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "' ::/seed.txt '" + out + "'"), 0);
  EXPECT_EQ(FileText(out).size(), total);
}

TEST_F(FatFileEdgeTest, SectorsChainsLimitsAndTimes) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "edge.img", Layout{16, 512, 1, 2, 16384});
  ASSERT_EQ(Testing::RunShell("head -c 1536 /dev/zero > '" + m_dir.Join("three.bin") + "'"), 0);
  FatDriverTest::Mtools(image, "mcopy -i %I '" + m_dir.Join("three.bin") + "' ::/\n");
  unsigned long long sizeField = 0;
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    FATDriver& fat = *m.driver;
    auto* root = static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(0u));
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetIterator(Common::ToWString(u"THREE.BIN")));
    sizeField = root->EntryPosition(static_cast<FATDriver::FATIterator*>(entry.get())->Index()) + 28;
    FATDriver::FATFile* file = root->Open(static_cast<FATDriver::FATIterator*>(entry.get())->Index());
    std::unique_ptr<FileSystemDriver::FileObject> held(file);
    EXPECT_EQ(file->GetSector(512), file->GetSector(0) + 1);
    EXPECT_EQ(CodeOf([&] { file->GetSector(1536); }), File::kEof);
    EXPECT_EQ(CodeOf([&] { file->GetSector(100); }), File::kEof);
    EXPECT_EQ(CodeOf([&] { file->GetSector(-512); }), File::kEof);
    EXPECT_EQ(CodeOf([&] { file->Truncate(static_cast<long long>(file->MaxSize()) + 1); }), File::kWriteError);
    unsigned long done = 0;
    EXPECT_EQ(CodeOf([&] { file->Write("x", static_cast<long long>(file->MaxSize()), 1, done); }),
              File::kWriteError);
    EXPECT_EQ(done, 0u);
    // One that would pass the limit is refused whole, before the gap up to
    // it takes a cluster: a short count would read as a full volume.
    EXPECT_EQ(CodeOf([&] { file->Write("xy", static_cast<long long>(file->MaxSize()) - 1, 2, done); }),
              File::kWriteError);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->Size(), 1536);
    EXPECT_EQ(CodeOf([&] { file->Write("x", -1, 1, done); }), File::kWriteError);
    // Times: 2021-03-04 05:06:08 UTC; an access time of 0 changes nothing.
    const long long access = entry->AccessTime();
    file->SetTime(1614834368000LL, 1614834368500LL, 0);
    EXPECT_EQ(entry->ModificationTime(), 1614834368000LL);
    EXPECT_EQ(entry->CreationTime(), 1614834368500LL);
    EXPECT_EQ(entry->AccessTime(), access);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << FatDriverTest::FsckReport(image);
  // A size that claims more than the chain holds.
  FatDriverTest::PatchLE(image, sizeField, 20000, 4);
  FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
  std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(*m.driver, "/three.bin", false);
  std::string bytes(20000, '\0');
  unsigned long done = 0;
  file->Read(bytes.data(), 20000, done);
  EXPECT_EQ(done, 1536u);
  EXPECT_EQ(file->GetError().GetCode(), File::kCorrupted);
}

// Times the fields cannot hold: 1975 is stored as 1980-01-01 00:00 and
// 2120 as 2107-12-31 23:59:58, as mdir lists them, where the fields were
// left as the file's creation had made them.
TEST_F(FatFileEdgeTest, ATimeOutside1980To2107KeepsTheNearestEnd) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "times.img", Layout{16, 512, 1, 2, 16384});
  const struct {
    const char* name;
    long long when;
    const char* listed;
    long long hundredths;  // of the creation time, in milliseconds
  } rows[] = {{"OLD.TXT", 170812800000LL, "1980-01-01   0:00", 0},
              {"NEW.TXT", 4733510400000LL, "2107-12-31  23:59", 1990}};
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    Common::ScopedLock<Mutex> lock(m.driver->OperationMutex());
    FileSystemDriver::DirectoryObject* root = m.driver->GetDirectoryObject(0u);
    for (const auto& r : rows) {
      std::unique_ptr<FileSystemDriver::FileObject> file(root->Create(Common::Utf8ToWString(r.name)));
      file->SetTime(r.when, r.when, r.when);
      file->Flush();
      std::unique_ptr<FileSystemDriver::IteratorObject> entry(root->GetIterator(Common::Utf8ToWString(r.name)));
      ASSERT_NE(entry, nullptr);
      // The creation time keeps its hundredths: 23:59:59.99 at the top.
      EXPECT_EQ(entry->CreationTime() - entry->ModificationTime(), r.hundredths) << r.name;
    }
    ASSERT_EQ(m.driver->FlushBuffers().GetCode(), 0u);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << FatDriverTest::FsckReport(image);
  const std::string listed = Testing::Capture("MTOOLS_SKIP_CHECK=1 mdir -a -i '" + image + "' ::/");
  for (const auto& r : rows) {
    const std::string base(r.name, std::strchr(r.name, '.'));
    const std::regex line("(^|\n)" + base + " +TXT +0 +([^\n]*[^ \n]) *(\n|$)");
    std::smatch found;
    ASSERT_TRUE(std::regex_search(listed, found, line)) << listed;
    EXPECT_EQ(found[2].str(), r.listed) << listed;
  }
}

// An image file that stays sparse: sectors written as zeros are punched
// out of it, so that a file of 4 GiB costs no disk.
class SparseImage : public Fdisk::SimpleDisk {
 public:
  explicit SparseImage(const std::string& path) : m_fd(open(path.c_str(), O_RDWR)) {
    m_sectorSize = 512;
    m_maxAbsSector = static_cast<unsigned long long>(lseek(m_fd, 0, SEEK_END)) / 512 - 1;
  }
  ~SparseImage() override { close(m_fd); }
  SparseImage(const SparseImage&) = delete;
  SparseImage& operator=(const SparseImage&) = delete;
  Common::Error IoOp(Fdisk::DiskOp op, unsigned long long start, void* buffer, unsigned long long count) override {
    const auto bytes = static_cast<std::size_t>(count * 512);
    const auto at = static_cast<off_t>(start * 512);
    const auto* data = static_cast<const unsigned char*>(buffer);
    if (op != Fdisk::DiskOpRead && bytes != 0 && data[0] == 0 && std::memcmp(data, data + 1, bytes - 1) == 0)
      return fallocate(m_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, at, static_cast<off_t>(bytes)) == 0
                 ? Common::Error()
                 : Common::Error(COMMON_LOCATION, 0x40001, "punch failed");
    const ssize_t done = op == Fdisk::DiskOpRead ? pread(m_fd, buffer, bytes, at) : pwrite(m_fd, buffer, bytes, at);
    if (done != static_cast<ssize_t>(bytes)) return Common::Error(COMMON_LOCATION, 0x40001, "short transfer");
    return Common::Error();
  }
  unsigned long long Sectors() const { return m_maxAbsSector + 1; }

 private:
  int m_fd;
};

// The largest file FAT holds, 4 GiB - 1 byte, whose last sector is short:
// written whole, read back by mtools, and one byte more refused.
TEST_F(FatFileEdgeTest, AFileOf4GiBLessOneByteIsWrittenWhole) {
  constexpr unsigned long long kLargest = 0xFFFFFFFFull;
  const std::string image = FatDriverTest::MakeVolume(m_dir, "large.img", Layout{32, 512, 64, 1, 4 * 1024 * 1024 + 65536});
  const std::string head = "first bytes", tail = "last!";
  {
    SparseImage disk(image);
    std::unique_ptr<FATDriver, FatDriverTest::ReleaseDriver> fat(new FATDriver(&disk, 0, disk.Sectors(), 7, nullptr, nullptr, 0));
    fat->AddRef();
    Common::ScopedLock<Mutex> lock(fat->OperationMutex());
    auto* root = static_cast<FATDriver::FATDirectory*>(fat->GetDirectoryObject(0u));
    std::unique_ptr<FileSystemDriver::FileReference> file(fat->ConvertFile(root->Create(Common::Utf8ToWString("large.bin")), true, false));
    constexpr unsigned long kChunk = 8ul << 20;
    Aligned chunk(kChunk);
    std::memset(chunk.bytes, 0, kChunk);
    unsigned long long written = 0;
    while (written < kLargest) {
      const auto piece = static_cast<unsigned long>(std::min<unsigned long long>(kChunk, kLargest - written));
      if (written == 0) std::memcpy(chunk.bytes, head.data(), head.size());
      if (written + piece == kLargest) std::memcpy(chunk.bytes + piece - tail.size(), tail.data(), tail.size());
      unsigned long done = 0;
      file->Write(chunk.bytes, piece, done);
      ASSERT_EQ(done, piece) << written << " " << file->GetError().GetCode();
      ASSERT_FALSE(file->IsErrorPending());
      std::memset(chunk.bytes, 0, kChunk);
      written += piece;
    }
    EXPECT_EQ(file->Size(), static_cast<long long>(kLargest));
    unsigned long done = 0;
    file->Write("x", 1, done);
    EXPECT_EQ(done, 0u);
    EXPECT_EQ(file->GetError().GetCode(), File::kWriteError);
  }
  // fsck.fat 4.2 counts a chain's bytes in 32 bits, so the whole chain of
  // this file (131,072 clusters of 32 KiB) reads to it as 0 bytes: that
  // one complaint is all it may have, and its count of used clusters is
  // the file's and the root's.
  int status = 0;
  const std::string report = Testing::Capture("fsck.fat -n '" + image + "' 2>&1", &status);
  std::string problems;
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("fsck.fat ", 0) != 0 && !line.empty() && line != "Leaving filesystem unchanged." && line != "/large.bin" &&
        line != "  File size is 4294967295 bytes, cluster chain length is 0 bytes." && line != "  Truncating file to 0 bytes." &&
        line.find(": 2 files, 131073/133101 clusters") == std::string::npos)
      problems += line + "\n";
  EXPECT_EQ(problems, "") << report;
  EXPECT_NE(report.find(": 2 files, 131073/133101 clusters"), std::string::npos) << report;
  const std::string expected = m_dir.Join("expected.bin");
  ASSERT_EQ(Testing::RunShell("truncate -s " + std::to_string(kLargest) + " '" + expected + "' && printf '" + head + "' | dd of='" + expected +
                              "' conv=notrunc status=none && printf '" + tail + "' | dd of='" + expected + "' bs=1 seek=" +
                              std::to_string(kLargest - tail.size()) + " conv=notrunc status=none"),
            0);
  EXPECT_EQ(Testing::RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "' ::/large.bin - | cmp - '" + expected + "'"), 0);
}

// A chain that breaks part way is named at the table entry that holds the
// broken link, the chain's last cluster as mshowfat reads it, for every
// table width and for both ways into the data (reads and sector lookups).
TEST_F(FatFileEdgeTest, AChainThatBreaksIsNamedAtTheEntryWhereItBreaks) {
  for (const Layout& layout : {Layout{12, 512, 1, 2, 2048}, Layout{16, 512, 1, 2, 16384}, Layout{32, 512, 1, 2, 65536}}) {
    SCOPED_TRACE(layout.Name());
    const std::string image = FatDriverTest::MakeVolume(m_dir, "chain.img", layout);
    ASSERT_EQ(Testing::RunShell("head -c 2560 /dev/urandom > '" + m_dir.Join("five.bin") + "'"), 0);
    FatDriverTest::Mtools(image, "mcopy -i %I '" + m_dir.Join("five.bin") + "' ::/\n");
    const auto shown = [&] {
      return Testing::Capture("MTOOLS_SKIP_CHECK=1 mshowfat -i '" + image + "' ::/five.bin 2>/dev/null");
    };
    const std::string chain = shown();
    const std::size_t open = chain.find('<');
    ASSERT_NE(open, std::string::npos) << chain;
    const unsigned int first = static_cast<unsigned int>(std::stoul(chain.substr(open + 1)));
    std::string want = "<";
    want += std::to_string(first);
    want += '-';
    want += std::to_string(first + 4);
    want += ">\n";
    ASSERT_EQ(chain.substr(open), want);
    // The third cluster's link made free in every table: the chain ends there.
    const unsigned int broken = first + 2;
    const unsigned long long reserved = FatDriverTest::ReadLE(image, 14, 2);
    const unsigned long long tableBytes =
        (layout.bits == 32 ? FatDriverTest::ReadLE(image, 36, 4) : FatDriverTest::ReadLE(image, 22, 2)) * 512;
    const unsigned long long within = layout.bits == 12 ? broken + broken / 2 : broken * (layout.bits / 8ull);
    for (unsigned int table = 0; table < layout.fats; ++table) {
      const unsigned long long at = reserved * 512 + table * tableBytes + within;
      if (layout.bits == 12) {
        const unsigned long long pair = FatDriverTest::ReadLE(image, at, 2);
        FatDriverTest::PatchLE(image, at, broken % 2 == 0 ? pair & 0xF000 : pair & 0x000F, 2);
      } else {
        FatDriverTest::PatchLE(image, at, 0, layout.bits / 8);
      }
    }
    // mshowfat ends the chain there too, at the free link ("<2-4> <0>").
    std::string ends = "<";
    ends += std::to_string(first);
    ends += '-';
    ends += std::to_string(broken);
    ends += "> <0>";
    ASSERT_EQ(shown().substr(open).rfind(ends, 0), 0u);
    const auto expectNamedThere = [&](const Common::Error& error) {
      const std::string text = Common::WStringToUtf8(error.GetText());
      EXPECT_EQ(error.GetCode(), File::kCorrupted) << text;
      EXPECT_EQ(error.GetNumber("FAT entry"), broken) << text;
      EXPECT_EQ(error.GetNumber("offset"), reserved * 512 + within) << text;
      EXPECT_NE(text.find("FAT entry " + std::to_string(broken) + ": link 0 at cluster 3 of the file"),
                std::string::npos)
          << text;
    };
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    {
      std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(*m.driver, "/five.bin", false);
      std::string bytes(2560, '\0');
      unsigned long done = 0;
      file->Read(bytes.data(), 2560, done);
      EXPECT_EQ(done, 1536u);
      expectNamedThere(file->GetError());
    }
    Common::ScopedLock<Mutex> lock(m.driver->OperationMutex());
    auto* root = static_cast<FATDriver::FATDirectory*>(m.driver->GetDirectoryObject(0u));
    std::unique_ptr<FileSystemDriver::FileObject> held(root->Open(root->FindEntry(Common::Utf8ToWString("five.bin"))));
    auto* file = static_cast<FATDriver::FATFile*>(held.get());
    Common::Error met;
    try {
      file->GetSector(2048);
    } catch (const Common::Error& error) {
      met = error;
    }
    expectNamedThere(met);
  }
}

std::vector<unsigned int> ChainOf(FATDriver& fat, const std::string& name) {
  auto* root = static_cast<FATDriver::FATDirectory*>(fat.GetDirectoryObject(0u));
  const unsigned int first = root->EntryCluster(root->Entry(root->FindEntry(Common::Utf8ToWString(name))));
  std::vector<unsigned int> clusters;
  fat.WalkChain(first, [&](const FATDriver::NClusters& run) {
    for (unsigned int c = run.first; c < run.end; ++c) clusters.push_back(c);
  });
  return clusters;
}

unsigned int Defragment(FATDriver& fat, const std::string& path, unsigned long long length) {
  std::unique_ptr<FileSystemDriver::FileReference> file = OpenFile(fat, path, true);
  ioctl_defragment request;
  request.code = kIoctlDefragment;
  request.length = length;
  file->IOCTL(request);
  return file->GetError().GetCode();
}

TEST_F(FatFileEdgeTest, DefragmentationMakesTheStartOneRunAndKeepsTheData) {
  const std::string image = FatDriverTest::MakeVolume(m_dir, "dfrg.img", Layout{16, 512, 1, 2, 16384});
  const std::string a1(512, 'a'), b(512, 'b'), a2(1024, 'A');
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    Common::ScopedLock<Mutex> lock(m.driver->OperationMutex());
    auto* root = static_cast<FATDriver::FATDirectory*>(m.driver->GetDirectoryObject(0u));
    for (const auto& [name, data] : {std::pair<const char*, const std::string*>{"a.bin", &a1}, {"b.bin", &b}, {"a.bin", &a2}}) {
      std::unique_ptr<FileSystemDriver::FileReference> file(
          m.driver->ConvertFile(root->Create(Common::Utf8ToWString(name)), true, false));
      file->SeekEnd(0);
      unsigned long done = 0;
      file->Write(data->data(), static_cast<unsigned long>(data->size()), done);
      EXPECT_EQ(done, data->size());
    }
  }
  const unsigned long long free = FatDriverTest::FsckFreeClusters(image);
  const std::string copy = m_dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + copy + "'"), 0);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    const std::vector<unsigned int> chain = ChainOf(*m.driver, "a.bin");
    ASSERT_EQ(chain.size(), 3u);
    ASSERT_NE(chain[1], chain[0] + 1) << "the file is in pieces";
    // A target cluster still held in the cache: refused, nothing changed.
    unsigned int firstFree = 2;
    while (m.driver->Handler().GetEntry(firstFree) != 0) ++firstFree;
    {
      FileSystemDriver::Buffer held = m.driver->GetBuffer(m.driver->ClusterSector(firstFree), 1, false);
      EXPECT_EQ(Defragment(*m.driver, "/a.bin", 1536), File::kInvalidUsage);
      EXPECT_EQ(ChainOf(*m.driver, "a.bin"), chain);
    }
    m.driver->Flush();
  }
  EXPECT_EQ(Testing::RunShell("cmp -s '" + image + "' '" + copy + "'"), 0);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(Defragment(*m.driver, "/a.bin", 1536), 0u);
    const std::vector<unsigned int> chain = ChainOf(*m.driver, "a.bin");
    ASSERT_EQ(chain.size(), 3u);
    EXPECT_EQ(chain[1], chain[0] + 1);
    EXPECT_EQ(chain[2], chain[0] + 2);
  }
  EXPECT_EQ(FatDriverTest::FsckStatus(image), 0) << FatDriverTest::FsckReport(image);
  EXPECT_EQ(FatDriverTest::FsckFreeClusters(image), free);
  const std::string out = m_dir.Join("a.out");
  ASSERT_EQ(Testing::RunShell("MTOOLS_SKIP_CHECK=1 mcopy -n -i '" + image + "' ::/a.bin '" + out + "'"), 0);
  EXPECT_EQ(FileText(out), a1 + a2);
  // One run already: nothing is written.
  ASSERT_EQ(Testing::RunShell("cp '" + image + "' '" + copy + "'"), 0);
  {
    FatDriverTest::Mounted m = FatDriverTest::Mount(image, 512);
    EXPECT_EQ(Defragment(*m.driver, "/a.bin", 1536), 0u);
    EXPECT_EQ(Defragment(*m.driver, "/b.bin", 512), 0u);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s '" + image + "' '" + copy + "'"), 0);
}

}  // namespace
