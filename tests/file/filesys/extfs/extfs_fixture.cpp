#include "tests/file/filesys/extfs/extfs_fixture.h"

#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/endian.h"
#include "file/filesys/extfs/extfs_allocator.h"

namespace ExtfsDriverTest {

std::string MissingTools() { return Testing::MissingPrograms({"mke2fs", "debugfs", "e2fsck", "dumpe2fs"}); }

std::string MakeVolume(const std::string& image, unsigned int mib, const std::string& mkfs) {
  const std::string command = "rm -f '" + image + "' && truncate -s " + std::to_string(mib) + "M '" + image +
                              "' && " + mkfs + " -q -F '" + image + "' 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(command, &status);
  return status == 0 ? "" : command + ": " + out;
}

std::string MakeSourceTree(const std::string& root) {
  const std::string r = "'" + root + "'";
  const std::string script =
      "set -e; mkdir -p " + r + "/dir " + r + "/many; cd " + r +
      "; printf hello > small"
      "; head -c 13000 /dev/urandom > thirteen"
      "; head -c 400000 /dev/urandom > dir/double"
      "; truncate -s 80M sparse_triple; printf tail | dd of=sparse_triple bs=1 seek=73400320 conv=notrunc "
      "status=none"
      "; truncate -s 5M holes; for o in 0 40960 1048576 3000000; do head -c 5000 /dev/urandom | dd of=holes bs=1 "
      "seek=$o conv=notrunc status=none; done"
      "; for i in $(seq 1 150); do printf $i > many/name_with_some_length_$i; done"
      "; ln -s $(printf 'x%.0s' $(seq 1 100)) longlink";
  return Testing::RunShell(script) == 0 ? "" : "source tree failed";
}

std::string Debugfs(const std::string& image, const std::string& commands, bool write) {
  Testing::TempDir dir;
  const std::string file = dir.Join("cmds");
  {
    FILE* f = std::fopen(file.c_str(), "w");
    if (f == nullptr) return "";
    std::fputs(commands.c_str(), f);
    std::fclose(f);
  }
  return Testing::Capture(std::string("debugfs ") + (write ? "-w " : "") + "-f '" + file + "' '" + image +
                          "' 2>/dev/null");
}

std::string Fsck(const std::string& image) {
  int status = 0;
  const std::string out = Testing::Capture("e2fsck -fn '" + image + "' 2>&1", &status);
  return status == 0 ? "" : out;
}

std::string Md5(const std::string& path) { return Testing::Capture("md5sum < '" + path + "'"); }

namespace {

unsigned long long Number(const std::string& s) { return std::stoull(s); }

}  // namespace

Dump ReadDump(const std::string& image) {
  Dump dump;
  std::istringstream in(Testing::Capture("dumpe2fs '" + image + "' 2>/dev/null"));
  std::string line;
  const std::regex head(R"(^([A-Za-z][^:]*):\s*(.*)$)");
  const std::regex group(R"(^Group (\d+): .*)");
  const std::regex bb(R"(Block bitmap at (\d+))");
  const std::regex ib(R"(Inode bitmap at (\d+))");
  const std::regex it(R"(Inode table at (\d+))");
  const std::regex counts(R"((\d+) free blocks, (\d+) free inodes, (\d+) directories(, (\d+) unused inodes)?)");
  const std::regex range(R"((\d+)(-(\d+))?)");
  bool inGroups = false;
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_match(line, m, group)) {
      inGroups = true;
      DumpGroup g;
      if (line.find("INODE_UNINIT") != std::string::npos) g.flags |= 1;
      if (line.find("BLOCK_UNINIT") != std::string::npos) g.flags |= 2;
      if (line.find("ITABLE_ZEROED") != std::string::npos) g.flags |= 4;
      dump.groups.push_back(g);
      continue;
    }
    if (!inGroups) {
      if (std::regex_match(line, m, head)) dump.header[m[1]] = m[2];
      continue;
    }
    if (dump.groups.empty()) continue;
    DumpGroup& g = dump.groups.back();
    if (std::regex_search(line, m, bb)) g.blockBitmap = Number(m[1]);
    if (std::regex_search(line, m, ib)) g.inodeBitmap = Number(m[1]);
    if (std::regex_search(line, m, it)) g.inodeTable = Number(m[1]);
    if (std::regex_search(line, m, counts)) {
      g.freeBlocks = static_cast<unsigned int>(Number(m[1]));
      g.freeInodes = static_cast<unsigned int>(Number(m[2]));
      g.directories = static_cast<unsigned int>(Number(m[3]));
      if (m[5].matched) g.unusedInodes = static_cast<unsigned int>(Number(m[5]));
    }
    const std::string freeTag = "  Free blocks: ";
    if (line.rfind(freeTag, 0) == 0) {
      const std::string rest = line.substr(freeTag.size());
      for (auto i = std::sregex_iterator(rest.begin(), rest.end(), range); i != std::sregex_iterator(); ++i) {
        const unsigned long long a = Number((*i)[1]);
        const unsigned long long b = (*i)[3].matched ? Number((*i)[3]) : a;
        g.freeRanges.emplace_back(a, b);
      }
    }
  }
  return dump;
}

Mount::Mount(const std::string& image, const void* filter, unsigned long filterBits) {
  m_disk = Testing::FileDisk::Open(image);
  FileSystemMountHandler* h =
      MountExt2FileSystemImplementation(m_disk.get(), 0, std::filesystem::file_size(image) / 512, 0x45585446u, nullptr, filter,
                                        filterBits);
  m_driver = static_cast<extfs::ExtfsDriver*>(h);
  if (m_driver != nullptr) m_driver->AddRef();
}

Mount::~Mount() { Close(); }

void Mount::Close() {
  if (m_driver != nullptr) {
    m_driver->Release();
    m_driver = nullptr;
  }
  m_disk.reset();
}

extfs::ext2_inode ReadInode(extfs::ExtfsDriver& driver, unsigned int index) {
  unsigned int offset = 0;
  FileSystemDriver::Buffer b = driver.GetInodeData(index, offset);
  extfs::ext2_inode inode;
  std::memcpy(&inode, b.Data() + offset, sizeof inode);
  return inode;
}

void WriteInodeMap(extfs::ExtfsDriver& driver, unsigned int index, const unsigned char* iblock,
                   unsigned long long size, unsigned long long sectors) {
  unsigned int offset = 0;
  FileSystemDriver::Buffer b = driver.GetInodeData(index, offset);
  b.MarkDirty();
  auto* inode = reinterpret_cast<extfs::ext2_inode*>(b.Data() + offset);
  std::memcpy(extfs::BlockArea(*inode), iblock, extfs::kExtentRootBytes);
  inode->i_size.set(static_cast<std::uint32_t>(size));
  inode->i_size_high.set(static_cast<std::uint32_t>(size >> 32));
  inode->i_blocks.set(static_cast<std::uint32_t>(sectors));
  inode->l_i_blocks_hi.set(static_cast<std::uint16_t>(sectors >> 32));
  driver.SealInode(index, b.Data() + offset);
}

std::vector<unsigned long long> DriverBlocks(extfs::ExtfsDriver& driver, unsigned int index,
                                             unsigned long long* calls) {
  const extfs::ext2_inode inode = ReadInode(driver, index);
  extfs::InodeLocationProcessor& p = driver.GetLocationProcessor(inode.i_flags.get());
  extfs::InodeIndirectsCache cache(driver, p.GetMaxIndirectionLevel());
  const unsigned long long size = inode.i_size.get() | static_cast<unsigned long long>(inode.i_size_high.get()) << 32;
  const unsigned long long end = std::min(p.LogicalBlockLimit(), (size + driver.BlockSize() - 1) / driver.BlockSize());
  std::vector<unsigned long long> out;
  unsigned long long n = 0;
  for (unsigned long long l = 0; l < end;) {
    unsigned long long count = 0;
    bool uninit = false;
    const unsigned long long physical = p.Lookup(extfs::BlockArea(inode), l, count, uninit, cache);
    ++n;
    if (count == 0) {
      ADD_FAILURE() << "Lookup of inode index " << index << " block " << l << " answered count 0";
      break;
    }
    const unsigned long long take = std::min(count, end - l);
    if (physical != extfs::kNoBlock)
      for (unsigned long long i = 0; i < take; ++i) out.push_back(physical + i);
    l += take;
  }
  if (calls != nullptr) *calls = n;
  return out;
}

std::map<unsigned int, std::vector<Run>> DebugfsRuns(const std::string& image, const std::vector<unsigned int>& inodes) {
  // "stat" lists the map as "(logical[-last]):physical[-last]" runs beside
  // the index blocks ("(IND):n", "(ETB0):n"), which "blocks" mixes in.
  std::string commands;
  for (unsigned int n : inodes) commands += "stat <" + std::to_string(n) + ">\n";
  std::istringstream in(Debugfs(image, commands, false));
  std::map<unsigned int, std::vector<Run>> out;
  std::string line;
  unsigned int current = 0;
  bool inMap = false;
  const std::regex cmd(R"(^debugfs: stat <(\d+)>)");
  // Uninitialised extents carry "[u]" after their logical range.
  const std::regex run(R"(\((\d+)(-(\d+))?(\[u\])?\):(\d+)(-(\d+))?)");
  while (std::getline(in, line)) {
    std::smatch m;
    if (std::regex_search(line, m, cmd)) {
      current = static_cast<unsigned int>(std::stoul(m[1]));
      out[current];
      inMap = false;
      continue;
    }
    if (line.rfind("BLOCKS:", 0) == 0 || line.rfind("EXTENTS:", 0) == 0) {
      inMap = true;
      continue;
    }
    if (line.rfind("TOTAL:", 0) == 0) {
      inMap = false;
      continue;
    }
    if (!inMap) continue;
    for (auto i = std::sregex_iterator(line.begin(), line.end(), run); i != std::sregex_iterator(); ++i) {
      const unsigned long long l0 = Number((*i)[1]);
      const unsigned long long l1 = (*i)[3].matched ? Number((*i)[3]) : l0;
      out[current].push_back(Run{l0, Number((*i)[5]), l1 - l0 + 1, (*i)[4].matched});
    }
  }
  return out;
}

std::map<unsigned int, std::vector<unsigned long long>> DebugfsBlocks(const std::string& image,
                                                                      const std::vector<unsigned int>& inodes) {
  std::map<unsigned int, std::vector<unsigned long long>> out;
  for (const auto& [n, runs] : DebugfsRuns(image, inodes)) {
    auto& blocks = out[n];
    for (const Run& r : runs)
      for (unsigned long long k = 0; k < r.length; ++k) blocks.push_back(r.physical + k);
  }
  return out;
}

std::vector<Run> DriverRuns(extfs::ExtfsDriver& driver, unsigned int index) {
  const extfs::ext2_inode inode = ReadInode(driver, index);
  extfs::InodeLocationProcessor& p = driver.GetLocationProcessor(inode.i_flags.get());
  extfs::InodeIndirectsCache cache(driver, p.GetMaxIndirectionLevel());
  const unsigned long long size = inode.i_size.get() | static_cast<unsigned long long>(inode.i_size_high.get()) << 32;
  // Preallocated extents may lie past the size: walk the whole range.
  const unsigned long long end = p.LogicalBlockLimit();
  (void)size;
  std::vector<Run> out;
  for (unsigned long long l = 0, n = 0; l < end && n < 1000000; ++n) {
    unsigned long long count = 0;
    bool uninit = false;
    const unsigned long long physical = p.Lookup(extfs::BlockArea(inode), l, count, uninit, cache);
    if (count == 0) break;
    if (physical != extfs::kNoBlock) out.push_back(Run{l, physical, count, uninit});
    l += count;
  }
  return out;
}

std::vector<unsigned int> MappedInodes(extfs::ExtfsDriver& driver) {
  std::vector<unsigned int> out;
  for (unsigned int index = 0; index < driver.InodesCount(); ++index) {
    if (index >= 11 && index < driver.FirstInodeIndex()) continue;
    const extfs::ext2_inode inode = ReadInode(driver, index);
    const unsigned int type = inode.i_mode.get() & extfs::kModeTypeMask;
    const bool hasBlocks = inode.i_blocks.get() != 0;
    if (index < driver.FirstInodeIndex()) {
      if (hasBlocks && index != extfs::kBadBlocksIndex) out.push_back(index);
      continue;
    }
    if (inode.i_links_count.get() == 0) continue;
    if (type == extfs::kModeRegular || type == extfs::kModeDirectory || (type == extfs::kModeSymlink && hasBlocks))
      out.push_back(index);
  }
  return out;
}

unsigned int InodeOf(const std::string& image, const std::string& path) {
  const std::string out = Testing::Capture("debugfs -R 'stat " + path + "' '" + image + "' 2>/dev/null | head -1");
  std::smatch m;
  const std::regex inode(R"(Inode: (\d+))");
  if (!std::regex_search(out, m, inode)) return 0;
  return static_cast<unsigned int>(std::stoul(m[1]));
}

}  // namespace ExtfsDriverTest
