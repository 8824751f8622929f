// Real file systems through the device mapper. An ext4 and a FAT volume
// image, filled by mke2fs -d and mcopy, are split into member images by the
// reference (raid_layout.py, written from the layouts alone); the volume
// read back through the mapper must equal the source byte for byte and pass
// e2fsck -fn or fsck.fat -n, also with one member failing. Volumes written
// through the mapper onto blank members are reassembled by the reference,
// which checks the parity of every row.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fdisk/ver2c/dm/model.h"
#include "fdisk/ver2c/dm/plex_io.h"
#include "fdisk/ver2c/named_var_keys.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace volume_fs_test {

namespace Key = Fdisk::NamedVars::Key;
using Testing::Quote;

// Multiples of every row size met below (2 to 4 data chunks of 16 or 128).
constexpr unsigned long long kExtSectors = 12288;
constexpr unsigned long long kFatSectors = 6144;

enum class Kind { Spanned, Striped, Mirror, Raid4, Raid5 };

struct Layout {
  Kind kind;
  unsigned int members;
  unsigned int chunk = 0;
  Fdisk::DM::LayoutType layout = Fdisk::DM::LayoutLeftAsymmetric;
};

std::string Name(const Layout& l) {
  const char* kinds[] = {"spanned", "striped", "mirror", "raid4", "raid5"};
  return std::string(kinds[static_cast<int>(l.kind)]) + " n" + std::to_string(l.members) + " c" +
         std::to_string(l.chunk) + " layout" + std::to_string(l.layout);
}

std::string Reference() { return "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/raid_layout.py"); }

std::string LayoutArgs(const Layout& l) {
  const int level = l.kind == Kind::Striped ? 0 : l.kind == Kind::Raid4 ? 4 : 5;
  return " --level " + std::to_string(level) + " --layout " + std::to_string(l.layout) + " --chunk " +
         std::to_string(l.chunk) + " --members " + std::to_string(l.members);
}

// A device mapper over member disks, for one layout.
class Volume {
 public:
  Volume(const Layout& l, std::vector<Fdisk::SimpleDisk*> disks, unsigned long long sectors) {
    for (unsigned int m = 0; m < disks.size(); ++m) m_pool[m + 1] = disks[m];
    Fdisk::DM::DMBuilderImpl builder({}, m_pool);
    auto vars = [&](Fdisk::DM::PlexType type) {
      Fdisk::NamedVars::VarContainer v;
      Fdisk::NamedVars::ThrowIfFailed(v.Set(Key::PlexTypeName, type));
      if (l.chunk) Fdisk::NamedVars::ThrowIfFailed(v.Set(Key::ChunkSize, l.chunk));
      Fdisk::NamedVars::ThrowIfFailed(v.Set(Key::LayoutName, l.layout));
      return v;
    };
    const unsigned long long memberSectors =
        l.kind == Kind::Striped ? sectors / l.members
        : l.kind == Kind::Raid4 || l.kind == Kind::Raid5 ? sectors / (l.members - 1)
                                                         : sectors;
    switch (l.kind) {
      case Kind::Mirror:
        for (unsigned int m = 0; m < l.members; ++m) {
          m_plexes.push_back(builder.AddPlex(vars(Fdisk::DM::PlexSimple)));
          builder.AddSubDisk(m_plexes.back(), 0, 0, sectors, m + 1, true);
        }
        break;
      case Kind::Spanned:
        m_plexes.push_back(builder.AddPlex(vars(Fdisk::DM::PlexSimple)));
        for (unsigned int m = 0; m < l.members; ++m)
          builder.AddSubDisk(m_plexes.back(), 0, 8, PieceSize(l, m, sectors), m + 1, true);
        break;
      default: {
        const Fdisk::DM::PlexType type = l.kind == Kind::Striped ? Fdisk::DM::PlexStriped
                                         : l.kind == Kind::Raid4 ? Fdisk::DM::PlexRaid4
                                                                 : Fdisk::DM::PlexRaid5;
        m_plexes.push_back(builder.AddPlex(vars(type)));
        for (unsigned int m = 0; m < l.members; ++m) builder.AddSubDisk(m_plexes.back(), m, 0, memberSectors, m + 1, true);
      }
    }
    m_mapper = builder.GetProduct();
  }
  // The spanned pieces: unequal, the last takes the rest.
  static unsigned long long PieceSize(const Layout& l, unsigned int m, unsigned long long sectors) {
    unsigned long long at = 0;
    for (unsigned int i = 0; i < m; ++i) at += sectors / (l.members + 1) + i * 7;
    return m + 1 == l.members ? sectors - at : sectors / (l.members + 1) + m * 7;
  }
  Fdisk::DM::FastPlextorIO& Io() { return static_cast<Fdisk::DM::FastPlextorIO&>(*m_mapper->GetPlextor()->GetPlextorIO()); }
  const Fdisk::DM::PlexIO& PlexIo(std::size_t i = 0) { return *m_mapper->GetPlextor()->GetPlex(m_plexes[i])->GetPlexIO(); }
  unsigned int Plex(std::size_t i = 0) const { return m_plexes[i]; }

  // Copies the volume into a file, in transfers of an odd size so that they
  // start and end inside chunks.
  bool ReadInto(const std::string& path, unsigned long long sectors) {
    Testing::FileDisk out(path, sectors);
    std::vector<char> buffer(777 * 512);
    for (unsigned long long at = 0; at < sectors; at += 777) {
      const unsigned long long n = std::min<unsigned long long>(777, sectors - at);
      if (Io().IoOp(Fdisk::DiskOpRead, at, buffer.data(), n).Failed()) return false;
      if (out.IoOp(Fdisk::DiskOpWrite, at, buffer.data(), n).Failed()) return false;
    }
    return true;
  }
  bool WriteFrom(const std::string& path, unsigned long long sectors, unsigned long long step = 1000) {
    std::unique_ptr<Testing::FileDisk> in = Testing::FileDisk::Open(path);
    std::vector<char> buffer(step * 512);
    for (unsigned long long at = 0; at < sectors; at += step) {
      const unsigned long long n = std::min(step, sectors - at);
      if (in->IoOp(Fdisk::DiskOpRead, at, buffer.data(), n).Failed()) return false;
      if (Io().IoOp(Fdisk::DiskOpWrite, at, buffer.data(), n).Failed()) return false;
    }
    return true;
  }

 private:
  Fdisk::DM::DiskPool m_pool;
  std::vector<unsigned int> m_plexes;
  std::unique_ptr<Fdisk::DM::DeviceMapper> m_mapper;
};

// The two file-system images, made once for the program.
class VolumeImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new Testing::TempDir;
    s_tools = Testing::MissingPrograms({"python3", "mke2fs", "e2fsck", "mkfs.fat", "mcopy", "fsck.fat", "cmp", "dd"});
    if (!s_tools.empty()) return;
    const std::string tree = s_dir->Join("tree");
    const std::string recipe =
        "set -e; mkdir -p " + Quote(tree) + "/a/b " + Quote(tree) + "/c; " +
        "head -c 700000 /dev/urandom > " + Quote(tree) + "/a/b/big.bin; " +
        "head -c 3000 /dev/urandom > " + Quote(tree) + "/c/small.bin; " +
        "seq 1 20000 > " + Quote(tree) + "/a/numbers.txt; " +
        "mke2fs -q -F -t ext4 -b 1024 -d " + Quote(tree) + " " + Quote(Ext()) + " " +
        std::to_string(kExtSectors / 2) + "; " +
        "mkfs.fat -C " + Quote(Fat()) + " " + std::to_string(kFatSectors / 2) + " > /dev/null; " +
        "MTOOLS_SKIP_CHECK=1 mcopy -s -i " + Quote(Fat()) + " " + Quote(tree) + "/a " + Quote(tree) + "/c ::/";
    s_made = Testing::RunShell(recipe) == 0;
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(s_tools, "");
    ASSERT_TRUE(s_made);
  }

  static std::string Ext() { return s_dir->Join("ext4.img"); }
  static std::string Fat() { return s_dir->Join("fat.img"); }
  static std::string Join(const std::string& name) { return s_dir->Join(name); }
  static std::string Checker(const std::string& image) {
    return image == Ext() ? "e2fsck -fn " : "fsck.fat -n ";
  }

  // Member images of `image` for the layout: "<prefix>0" ...
  static std::vector<std::string> Split(const Layout& l, const std::string& image, const std::string& prefix,
                                        unsigned long long sectors) {
    std::vector<std::string> paths;
    for (unsigned int m = 0; m < l.members; ++m) paths.push_back(prefix + std::to_string(m));
    std::string command;
    if (l.kind == Kind::Mirror) {
      for (const std::string& p : paths) command += "cp " + Quote(image) + " " + Quote(p) + " && ";
      command += "true";
    } else if (l.kind == Kind::Spanned) {
      // Pieces of unequal size, each 8 sectors into its member.
      unsigned long long at = 0;
      for (unsigned int m = 0; m < l.members; ++m) {
        const unsigned long long size = Volume::PieceSize(l, m, sectors);
        command += "dd status=none if=" + Quote(image) + " of=" + Quote(paths[m]) + " bs=512 skip=" +
                   std::to_string(at) + " seek=8 count=" + std::to_string(size) + " && ";
        at += size;
      }
      command += "true";
    } else {
      command = Reference() + " split" + LayoutArgs(l) + " " + Quote(image) + " " + Quote(prefix);
    }
    EXPECT_EQ(Testing::RunShell(command), 0) << command;
    return paths;
  }

  static Testing::TempDir* s_dir;
  static std::string s_tools;
  static bool s_made;
};

Testing::TempDir* VolumeImages::s_dir = nullptr;
std::string VolumeImages::s_tools;
bool VolumeImages::s_made = false;

std::vector<Layout> ReadLayouts() {
  std::vector<Layout> layouts = {{Kind::Spanned, 3},      {Kind::Striped, 3, 16}, {Kind::Striped, 3, 128},
                                 {Kind::Striped, 4, 16}, {Kind::Striped, 4, 128}, {Kind::Mirror, 2},
                                 {Kind::Raid4, 4, 16}};
  for (unsigned int n : {3u, 4u})
    for (unsigned int c : {16u, 128u})
      for (int y = 0; y < 4; ++y) layouts.push_back({Kind::Raid5, n, c, static_cast<Fdisk::DM::LayoutType>(y)});
  return layouts;
}

struct Opened {
  std::vector<std::unique_ptr<Testing::FileDisk>> files;
  std::vector<std::unique_ptr<Testing::FaultyDisk>> faulty;
  std::vector<Fdisk::SimpleDisk*> disks;
};

Opened Open(const std::vector<std::string>& paths, int failing = -1) {
  Opened o;
  for (std::size_t m = 0; m < paths.size(); ++m) {
    o.files.push_back(Testing::FileDisk::Open(paths[m]));
    Fdisk::SimpleDisk* disk = o.files.back().get();
    if (static_cast<int>(m) == failing) {
      o.faulty.push_back(std::make_unique<Testing::FaultyDisk>(disk));
      o.faulty.back()->FailAll();
      disk = o.faulty.back().get();
    }
    o.disks.push_back(disk);
  }
  return o;
}

TEST_F(VolumeImages, FileSystemsReadBackThroughEveryLayout) {
  for (const std::string& image : {Ext(), Fat()}) {
    const unsigned long long sectors = image == Ext() ? kExtSectors : kFatSectors;
    for (const Layout& l : ReadLayouts()) {
      SCOPED_TRACE(Name(l) + " " + image);
      const std::vector<std::string> members = Split(l, image, Join("m"), sectors);
      const std::string out = Join("out.img");
      {
        Opened o = Open(members);
        Volume volume(l, o.disks, sectors);
        ASSERT_TRUE(volume.ReadInto(out, sectors));
      }
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(image) + " " + Quote(out)), 0);
      EXPECT_EQ(Testing::RunShell(Checker(image) + Quote(out) + " > /dev/null 2>&1"), 0);
      if (l.kind != Kind::Raid5 && l.kind != Kind::Mirror) continue;

      // One member replaced by a disk that fails every transfer.
      const int failing = static_cast<int>((l.chunk / 16 + l.layout) % l.members);
      Opened o = Open(members, failing);
      Volume volume(l, o.disks, sectors);
      ASSERT_TRUE(volume.ReadInto(out, sectors));
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(image) + " " + Quote(out)), 0);
      if (l.kind == Kind::Raid5) {
        EXPECT_EQ(volume.PlexIo().GetStatus(), Fdisk::DM::PlexStatusDegraded);
      } else {
        // A mirror's read goes on to the next copy; a write finds the lost one.
        EXPECT_EQ(volume.PlexIo(failing).GetStatus(), Fdisk::DM::PlexStatusFailed);
        ASSERT_TRUE(volume.WriteFrom(image, 64));
        EXPECT_EQ(volume.Io().GetStatus(), Fdisk::DM::VolumeStatusDegraded);
      }
    }
  }
}

TEST_F(VolumeImages, VolumesWrittenOntoBlankMembersReassemble) {
  const std::vector<Layout> layouts = {
      {Kind::Raid5, 4, 16, Fdisk::DM::LayoutLeftAsymmetric}, {Kind::Raid5, 4, 16, Fdisk::DM::LayoutLeftSymmetric},
      {Kind::Raid5, 3, 128, Fdisk::DM::LayoutRightAsymmetric}, {Kind::Raid5, 3, 16, Fdisk::DM::LayoutRightSymmetric},
      {Kind::Raid4, 3, 16}, {Kind::Striped, 3, 16}, {Kind::Mirror, 2}};
  for (const Layout& l : layouts) {
    SCOPED_TRACE(Name(l));
    const unsigned long long memberSectors = l.kind == Kind::Mirror    ? kExtSectors
                                             : l.kind == Kind::Striped ? kExtSectors / l.members
                                                                       : kExtSectors / (l.members - 1);
    std::vector<std::string> members;
    for (unsigned int m = 0; m < l.members; ++m) {
      members.push_back(Join("blank" + std::to_string(m)));
      ASSERT_EQ(Testing::RunShell("rm -f " + Quote(members.back()) + " && truncate -s " +
                                  std::to_string(memberSectors * 512) + " " + Quote(members.back())),
                0);
    }
    {
      Opened o = Open(members);
      Volume volume(l, o.disks, kExtSectors);
      ASSERT_TRUE(volume.WriteFrom(Ext(), kExtSectors));
      EXPECT_EQ(volume.Io().GetStatus(), Fdisk::DM::VolumeStatusHealthy);
    }
    const std::string out = Join("assembled.img");
    std::string member = Quote(members[0]);
    if (l.kind == Kind::Mirror) {
      EXPECT_EQ(Testing::RunShell("cmp " + Quote(members[0]) + " " + Quote(members[1])), 0);
    } else {
      std::string list;
      for (const std::string& m : members) list += " " + Quote(m);
      ASSERT_EQ(Testing::RunShell(Reference() + " assemble" + LayoutArgs(l) + " --size " + std::to_string(kExtSectors) +
                                  " " + Quote(out) + list),
                0);
      member = Quote(out);
    }
    EXPECT_EQ(Testing::RunShell("cmp " + Quote(Ext()) + " " + member), 0);
    EXPECT_EQ(Testing::RunShell("e2fsck -fn " + member + " > /dev/null 2>&1"), 0);
  }
}

TEST_F(VolumeImages, RecalculatedParityPassesTheReference) {
  const Layout l{Kind::Raid5, 4, 16, Fdisk::DM::LayoutLeftSymmetric};
  const std::vector<std::string> members = Split(l, Ext(), Join("p"), kExtSectors);
  std::string list;
  for (const std::string& m : members) list += " " + Quote(m);
  const std::string check = Reference() + " check" + LayoutArgs(l) + " --size " + std::to_string(kExtSectors) + list;
  ASSERT_EQ(Testing::RunShell(check), 0);
  // Spoil rows on every member, data and parity alike.
  for (unsigned int m = 0; m < 4; ++m)
    ASSERT_EQ(Testing::RunShell("head -c 4096 /dev/urandom | dd status=none conv=notrunc bs=512 seek=" +
                                std::to_string(100 + m * 500) + " of=" + Quote(members[m])),
              0);
  ASSERT_NE(Testing::RunShell(check + " 2> /dev/null"), 0);
  Opened o = Open(members);
  Volume volume(l, o.disks, kExtSectors);
  ASSERT_TRUE(volume.Io().RecalculateParity(volume.Plex(), kExtSectors).IsSuccess());
  EXPECT_EQ(Testing::RunShell(check), 0);
}

// Its own suite, so that the ThreadSanitizer run (scripts/test --tsan)
// picks it alone.
class ParityThreads : public VolumeImages {};

TEST_F(ParityThreads, ThreadsWritingDifferentRowsKeepParity) {
  // Eight threads each write their own rows of one RAID-5 plex (rows of 48
  // sectors), in pieces; the reference then checks every row and the
  // reassembled volume equals what they wrote.
  const Layout l{Kind::Raid5, 4, 16, Fdisk::DM::LayoutLeftSymmetric};
  const unsigned long long rows = 128;
  const unsigned long long sectors = rows * 48;
  std::vector<std::string> members;
  std::string list;
  for (unsigned int m = 0; m < 4; ++m) {
    members.push_back(Join("t" + std::to_string(m)));
    ASSERT_EQ(Testing::RunShell("rm -f " + Quote(members.back()) + " && truncate -s " + std::to_string(rows * 16 * 512) +
                                " " + Quote(members.back())),
              0);
    list += " " + Quote(members.back());
  }
  std::vector<char> expected(sectors * 512);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<char>(i * 131 + i / 512);
  {
    Opened o = Open(members);
    Volume volume(l, o.disks, sectors);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (unsigned long long row = t; row < rows; row += 8)
          for (unsigned long long at = row * 48; at < row * 48 + 48; at += 12)
            if (volume.Io().IoOp(Fdisk::DiskOpWrite, at, expected.data() + at * 512, 12).Failed()) ++failures;
      });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures, 0);
  }
  const std::string out = Join("threads.img");
  ASSERT_EQ(Testing::RunShell(Reference() + " assemble" + LayoutArgs(l) + " --size " + std::to_string(sectors) + " " +
                              Quote(out) + list),
            0);
  std::vector<unsigned char> got = Testing::ReadFile(out, 0, expected.size());
  EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin(),
                         [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
}

}  // namespace volume_fs_test
