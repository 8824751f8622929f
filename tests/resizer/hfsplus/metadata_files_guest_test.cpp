// The concrete special files on a volume the guest's kernel filled: files
// appended in turns (fragmented past eight extents, so the extents overflow
// tree holds their records) and inline extended attributes set by a small
// static helper. The fixture is made once and cached.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <tuple>
#include <string>
#include <vector>

#include "testing/guest_cache.h"
#include "tests/resizer/hfsplus/hfsplus_fixture.h"
#include "tests/resizer/hfsplus/layout_walk.h"
#include "tests/resizer/hfsplus/resize_stack.h"

namespace metadata_files_guest_test {

using namespace HfsTest;

constexpr unsigned int kRounds = 40;
constexpr unsigned int kBlockSize = 512;

// Sets name=value pairs (file, name, value, ...) with setxattr.
constexpr const char* kSetXattr =
    "#include <string.h>\n#include <sys/xattr.h>\n"
    "int main(int c, char** v) {\n"
    "  for (int i = 1; i + 2 < c; i += 3)\n"
    "    if (setxattr(v[i], v[i + 1], v[i + 2], strlen(v[i + 2]), 0) != 0) return 1;\n"
    "  return 0;\n}\n";

std::string AttributedVolume() {
  return Testing::GuestMadeImage("hfsplus-special-1", "special", [&](const std::string& image, const std::string& ready) {
    Testing::TempDir work;
    const std::string src = work.Join("src");
    EXPECT_EQ(Testing::RunShell("set -e; mkdir -p " + Quote(src) + " && echo base > " + Quote(src + "/base.txt")), 0);
    const std::string iso = MakeIso(work, src, kBlockSize, "g");
    const std::string made = Normalise(work, iso, "g.img", "--free 8000");
    const std::string tree = work.Join("tree");
    const std::string helper = work.Join("setx.c");
    {
      std::ofstream out(helper);
      out << kSetXattr;
    }
    const std::string script =
        "set -e; mkdir -p " + Quote(tree) + " && gcc -static -O1 -o " + Quote(tree + "/setx") + " " + Quote(helper) +
        " && cd " + Quote(tree) + " && printf '%s\\n' 'i=0; while [ $i -lt " + std::to_string(kRounds) +
        " ]; do for f in one two three; do head -c 3072 /dev/urandom >> $f; sync; done; i=$((i+1)); done'"
        " './setx one user.note hello two user.note world three user.long " + std::string(300, 'x') +
        " base.txt user.tag inline' 'rm -f setx' > .guest-run && tar -cf ../tree.tar .";
    EXPECT_EQ(Testing::RunShell(script), 0) << script << " (gcc and libc6-dev for the static helper)";
    Testing::FillAndKeep("hfsplus", made, work.Join("tree.tar"), image, ready);
  });
}

using namespace HfsStack;

std::string TextOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const Common::Error& e) {
    const Common::WString text = e.GetText();
    return std::string(text.begin(), text.end());
  }
  return "";
}

// A private copy of the cached volume, with a named fork of `bytes` bytes
// (a fork-data and an extents record) given to "two".
std::string Copy(const Testing::TempDir& dir, const std::string& name, std::string* forkData = nullptr) {
  const std::string cached = AttributedVolume();
  const std::string image = dir.Join(name);
  EXPECT_EQ(Testing::RunShell("cp " + Quote(cached) + " " + Quote(image)), 0);
  if (forkData != nullptr) {
    const std::string data = dir.Join(name + ".fork");
    EXPECT_EQ(Testing::RunShell("head -c 30000 /dev/urandom > " + Quote(data)), 0);
    const std::string line = "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/attr_forks.py")) + " " +
                             Quote(image) + " 21 user.big " + Quote(data) + " 2>&1";
    int status = 0;
    const std::string out = Testing::Capture(line, &status);
    EXPECT_EQ(status, 0) << line << "\n" << out;
    *forkData = Testing::Capture("cat " + Quote(data));
  }
  return image;
}

std::vector<unsigned long long> BlocksOfExtents(const Fork& f) {
  std::vector<unsigned long long> out;
  for (const auto& [first, count] : f.extents)
    for (unsigned int b = first; b < first + count; ++b) out.push_back(b);
  return out;
}

const std::vector<std::string> kFiles = {"one", "two", "three", "base.txt"};

std::map<unsigned int, std::string> IdsByName(Stack& s) {
  std::map<unsigned int, std::string> out;
  s.catalog->ForEachLeafNode(resizer::hfsplus::kDamagedCatalogFile, [&](unsigned int n) {
    EditorNodeBlock& b = s.catalog->Node(n);
    for (unsigned short i = 0; i < b.NumRecords(); ++i) {
      const unsigned short at = b.DataOffset(i);
      if (Common::LoadBE16(b.NodeRecord(i) + at) != ::hfsplus::kFileRecord) continue;
      std::string name;
      const unsigned int units = Common::LoadBE16(b.NodeRecord(i) + 6);
      for (unsigned int u = 0; u < units; ++u) name += static_cast<char>(Common::LoadBE16(b.NodeRecord(i) + 8 + 2 * u));
      out[Common::LoadBE32(b.NodeRecord(i) + at + 8)] = name;
    }
  });
  return out;
}

// The overflow extents the tree gives each fragmented file are the blocks
// grub reads, in order.
TEST(HfsGuestSpecialFiles, ExtentsOfFragmentedFilesAreGrubsBlockLists) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = Copy(dir, "lists.img");
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  p->ReadControlStructures(0, nullptr);
  auto s = Stack::OverOneVolume(*p);
  const auto names = IdsByName(*s);
  unsigned int overflowed = 0;
  for (const Fork& f : ForksOf(*s)) {
    const std::string name = names.at(f.fileId);
    SCOPED_TRACE(name);
    if (f.extents.size() > 8) ++overflowed;
    EXPECT_EQ(BlocksOfExtents(f), HfsTest::GrubBlocks(image, "/" + name, 512));
    EXPECT_EQ(BlocksOf(f), f.totalBlocks);
  }
  EXPECT_EQ(overflowed, 3u) << "one, two and three hold overflow records";
}

// A fork given a new place of twelve extents: its old records go, one new
// record comes, the data are copied there, and grub reads the same file; the
// strict read finds the volume sound.
TEST(HfsGuestSpecialFiles, AForkRewrittenInANewPlaceReadsTheSame) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = Copy(dir, "place.img");
  const std::string before = Testing::Capture("grub-fstest " + Quote(image) + " cat /one");
  ASSERT_EQ(before.size(), kRounds * 3072u);
  std::string failure = TextOf([&] {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    auto s = Stack::OverOneVolume(*p);
    const auto names = IdsByName(*s);
    Fork one;
    for (const Fork& f : ForksOf(*s))
      if (names.at(f.fileId) == "one") one = f;
    ASSERT_GT(one.extents.size(), 8u);
    // Twelve runs of 20 blocks, one free block apart, from block 3000.
    std::vector<std::pair<unsigned int, unsigned int>> place;
    for (unsigned int k = 0; k < 12; ++k) place.emplace_back(3000 + 21 * k, 20);
    resizer::Bitmap& used = s->allocation->targetBitmap;
    for (const auto& [first, count] : place) {
      for (unsigned int b = first; b < first + count; ++b) ASSERT_EQ(used.Bits()[b / 8] >> (b % 8) & 1, 0) << b;
      used.SetRange(first, first + count, true);
    }
    std::string data = before;
    data.resize(240 * 512, '\0');
    for (std::size_t k = 0, at = 0; k < place.size(); ++k) {
      std::vector<unsigned char> bytes(data.begin() + at, data.begin() + at + place[k].second * 512);
      ASSERT_FALSE(disk->IoOp(Fdisk::DiskOpWrite, place[k].first, bytes.data(), place[k].second).Failed());
      at += place[k].second * 512;
    }
    for (const auto& [first, count] : one.extents) used.SetRange(first, first + count, false);

    ExtentsDescriptorArray list;
    list.SetState(VolumeState::kPast);
    for (const auto& [first, count] : place) {
      ::hfsplus::tHFSPlusExtentDescriptor d{};
      d.startBlock.Set(first);
      d.blockCount.Set(count);
      list.Add(&d, 1);
    }
    s->extents->DeleteAllExtentRecordsForFileId(one.fileId, ::hfsplus::kDataFork);
    EXPECT_TRUE(s->extents->FindRecordPositionByFileID(one.fileId, ::hfsplus::kDataFork).IsAbsent());
    s->extents->AddExtentRecordForFileId(one.fileId, ::hfsplus::kDataFork, list.CalculateStartBlockForRecord(1),
                                         list.ExtentRecordByIndex(1));
    // The catalog record takes the first eight.
    const ::hfsplus::tHFSPlusExtentRecord first8 = list.ExtentRecordByIndex(0);
    s->catalog->ForEachLeafNode(resizer::hfsplus::kDamagedCatalogFile, [&](unsigned int n) {
      EditorNodeBlock& b = s->catalog->Node(n);
      for (unsigned short i = 0; i < b.NumRecords(); ++i) {
        const unsigned short at = b.DataOffset(i);
        if (Common::LoadBE16(b.NodeRecord(i) + at) != ::hfsplus::kFileRecord ||
            Common::LoadBE32(b.NodeRecord(i) + at + 8) != one.fileId)
          continue;
        std::memcpy(b.NodeRecord(i) + at + 88 + 16, &first8, sizeof first8);
        b.SetAsModified(true);
      }
    });
    s->catalog->Flush();
    s->extents->Flush();
    s->allocation->Flush();
    WriteHeaders(image, *s);
    ExtentsDescriptorArray again;
    again.SetState(VolumeState::kPast);
    again.Add(first8.extent, 8);
    s->extents->ExtentsForFile(one.fileId, ::hfsplus::kDataFork, again);
    EXPECT_TRUE(again == list);
  });
  ASSERT_EQ(failure, "");
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(image) + " cat /one"), before);
  const std::vector<unsigned long long> blocks = HfsTest::GrubBlocks(image, "/one", 512);
  ASSERT_EQ(blocks.size(), 240u);
  EXPECT_EQ(blocks.front(), 3000u);
  EXPECT_EQ(blocks.back(), 3000u + 21 * 11 + 19);
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  EXPECT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
}

// What 7-Zip lists of the alternate streams: name and size.
std::vector<std::string> Streams(const std::string& image) {
  const std::string out = Testing::Capture("7zz l -slt -sns " + Quote(image) + " 2>&1");
  std::vector<std::string> streams;
  std::istringstream lines(out);
  std::string line, path;
  while (std::getline(lines, line)) {
    if (line.rfind("Path = ", 0) == 0) path = line.substr(7);
    if (line.rfind("Size = ", 0) == 0 && path.find(':') != std::string::npos) streams.push_back(path + " " + line.substr(7));
  }
  return streams;
}

// The attribute records as the tree holds them: (owner, type, bytes).
std::vector<std::tuple<unsigned int, unsigned int, std::vector<unsigned char>>> AttributeRecords(Stack& s) {
  std::vector<std::tuple<unsigned int, unsigned int, std::vector<unsigned char>>> out;
  s.attributes->ForEachLeafNode(resizer::hfsplus::kDamagedAttributesFile, [&](unsigned int n) {
    EditorNodeBlock& b = s.attributes->Node(n);
    for (unsigned short i = 0; i < b.NumRecords(); ++i) {
      const unsigned short at = b.DataOffset(i);
      out.emplace_back(Common::LoadBE32(b.NodeRecord(i) + 4), Common::LoadBE32(b.NodeRecord(i) + at),
                       std::vector<unsigned char>(b.NodeRecord(i), b.NodeRecord(i) + b.NodeRecordLength(i)));
    }
  });
  return out;
}

constexpr unsigned long long kTargetBlocks = 2100;

// An in-place shrink: the files and the named fork past the new end get new
// room inside it during the walks, the trees are written in place, and the
// image, its allocation file rewritten from the allocator's source view, is
// a sound volume again: grub reads the same files, 7-Zip lists the same
// streams, the named fork's records name the new place and hold its bytes,
// inline records are untouched, and the strict read passes.
TEST(HfsGuestSpecialFiles, AnInPlaceShrinkMovesForksAndNamedForksInside) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  std::string forkData;
  const std::string image = Copy(dir, "shrink.img", &forkData);
  std::map<std::string, std::string> cat;
  for (const std::string& f : kFiles) cat[f] = Testing::Capture("grub-fstest " + Quote(image) + " cat /" + f);
  const std::vector<std::string> streams = Streams(image);
  ASSERT_EQ(streams.size(), 5u);
  std::vector<std::tuple<unsigned int, unsigned int, std::vector<unsigned char>>> inlineBefore;
  std::string failure = TextOf([&] {
    auto disk = Testing::FileDisk::Open(image);
    auto source = HfsTest::Open(disk.get());
    source->ReadControlStructures(0, nullptr);
    auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), 0, kTargetBlocks);
    target->CalculateParameters(FormatParameters(), source.get());
    Stack s(*source, *target);
    s.WorkInPlace();
    for (const auto& r : AttributeRecords(s))
      if (std::get<1>(r) == ::hfsplus::kAttrInlineData) inlineBefore.push_back(r);
    ASSERT_EQ(inlineBefore.size(), 4u);
    s.Walk();
    for (const Fork& f : ForksOf(s))
      for (const auto& [first, count] : f.extents) EXPECT_LE(first + count, kTargetBlocks) << f.fileId;
    // The named fork: its two records name room inside, which holds its bytes.
    std::vector<std::pair<unsigned int, unsigned int>> named;
    std::vector<std::tuple<unsigned int, unsigned int, std::vector<unsigned char>>> inlineAfter;
    for (const auto& [owner, type, bytes] : AttributeRecords(s)) {
      if (type == ::hfsplus::kAttrInlineData) inlineAfter.emplace_back(owner, type, bytes);
      if (type != ::hfsplus::kAttrForkData && type != ::hfsplus::kAttrExtents) continue;
      const std::size_t keyBytes = Common::LoadBE16(bytes.data()) + 2u;
      const std::size_t at = keyBytes + (keyBytes & 1) + 8 + (type == ::hfsplus::kAttrForkData ? 16 : 0);
      for (int e = 0; e < 8; ++e) {
        const unsigned int count = Common::LoadBE32(bytes.data() + at + 8 * e + 4);
        if (count != 0) named.emplace_back(Common::LoadBE32(bytes.data() + at + 8 * e), count);
      }
    }
    EXPECT_EQ(inlineAfter, inlineBefore);
    std::string moved;
    for (const auto& [first, count] : named) {
      EXPECT_LE(first + count, kTargetBlocks);
      std::vector<unsigned char> bytes(count * 512ull);
      ASSERT_FALSE(disk->IoOp(Fdisk::DiskOpRead, first, bytes.data(), count).Failed());
      moved.append(bytes.begin(), bytes.end());
    }
    moved.resize(forkData.size());
    EXPECT_TRUE(moved == forkData) << "the named fork's bytes at its new place";
    // The source's view of what is used now.
    resizer::Bitmap used = s.allocation->SourceBitmap();
    const resizer::Bitmap& t = s.allocation->targetBitmap;
    for (unsigned long long b = 0; b < kTargetBlocks && b < t.Count(); ++b)
      if ((t.Bits()[b / 8] >> (b % 8) & 1) != 0) used.SetRange(b, b + 1, true);
    RewriteAllocation(image, *source, used);
    WriteHeaders(image, s, &used);
  });
  ASSERT_EQ(failure, "");
  for (const std::string& f : kFiles) EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(image) + " cat /" + f), cat[f]) << f;
  EXPECT_EQ(Streams(image), streams);
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  EXPECT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
}

// A named fork that would need more than its record's eight extents on a
// target whose room is all one-block holes: the walk stops with "Resize
// impossible" and no used block of the source changed.
TEST(HfsGuestSpecialFiles, ANamedForkThatCannotKeepEightExtentsStopsTheResize) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  std::string forkData;
  const std::string image = Copy(dir, "refuse.img", &forkData);
  auto usedBytes = [&] {
    const resizer::Bitmap used = HfsTest::PartcloneUsed(image, 8019, 512);
    std::string out;
    const std::string all = Testing::Capture("cat " + Quote(image));
    for (unsigned long long b = 0; b < used.Count(); ++b)
      if ((used.Bits()[b / 8] >> (b % 8) & 1) != 0) out += all.substr(b * 512, 512);
    return out;
  };
  const std::string before = usedBytes();
  ASSERT_GT(before.size(), 900u * 512);
  unsigned int code = 0;
  std::string text;
  {
    auto disk = Testing::FileDisk::Open(image);
    auto source = HfsTest::Open(disk.get());
    source->ReadControlStructures(0, nullptr);
    auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), 0, kTargetBlocks);
    target->CalculateParameters(FormatParameters(), source.get());
    Stack s(*source, *target);
    s.WorkInPlace();
    // Every other block of the target handed out already.
    for (unsigned long long b = 0; b < kTargetBlocks; b += 2) {
      s.allocation->targetBitmap.SetRange(b, b + 1, true);
      s.allocation->SourceBitmap().SetRange(b, b + 1, true);
    }
    try {
      s.attributes->PrepareUserDataForMovingAndCorrectBTree();
    } catch (const Common::Error& e) {
      code = e.GetCode();
      const Common::WString w = e.GetText();
      text.assign(w.begin(), w.end());
    }
  }
  EXPECT_EQ(code, resizer::ResizeImpossible::kCode);
  EXPECT_EQ(text, "Resize impossible");
  EXPECT_TRUE(usedBytes() == before) << "the source's used blocks changed";
}

// A named fork's records with an extent that keeps its first block but no
// blocks: the strict read skips an empty extent and passes, and the walk,
// which rewrites the fork, refuses it as damage of that record at the
// node's byte, never as an internal error, with the source's used blocks
// as they were.
TEST(HfsGuestSpecialFiles, AStrayExtentStartInANamedForkRecordIsDamageOfThatRecord) {
  resizer::NewHandler scope;
  // Damages the record of kind argv[2]: the fork-data record's last extent
  // loses its blocks (given back to the allocation file and both headers'
  // free counts, so the strict read still agrees), or the extents record's
  // first empty extent gets a first block. Prints the node, the record
  // and the node's byte in the image.
  const std::string script =
      "import struct,sys\n"
      "p=sys.argv[1]; kind=int(sys.argv[2],0); d=bytearray(open(p,'rb').read())\n"
      "h=d[1024:1536]; bs=struct.unpack('>I',h[40:44])[0]\n"
      "def runs(fork): return [struct.unpack('>II',h[fork+16+8*i:fork+24+8*i]) for i in range(8)]\n"
      "def at(rs,off):\n"
      "  for s,c in rs:\n"
      "    if off<c*bs: return s*bs+off\n"
      "    off-=c*bs\n"
      "  sys.exit(2)\n"
      "attr=runs(352); alloc=runs(112)\n"
      "head=at(attr,0); ns=struct.unpack('>H',d[head+14+18:head+14+20])[0]\n"
      "total=struct.unpack('>I',d[head+14+22:head+14+26])[0]\n"
      "for n in range(1,total):\n"
      "  b=at(attr,n*ns)\n"
      "  if d[b+8]!=0xFF: continue\n"
      "  for r in range(struct.unpack('>H',d[b+10:b+12])[0]):\n"
      "    o=b+struct.unpack('>H',d[b+ns-2-2*r:b+ns-2*r])[0]\n"
      "    rec=o+2+struct.unpack('>H',d[o:o+2])[0]\n"
      "    if struct.unpack('>I',d[rec:rec+4])[0]!=kind: continue\n"
      "    ext=rec+(24 if kind==0x20 else 8)\n"
      "    counts=[struct.unpack('>I',d[ext+8*e+4:ext+8*e+8])[0] for e in range(8)]\n"
      "    if kind==0x20:\n"
      "      e=ext+8*7; s,c=struct.unpack('>II',d[e:e+8])\n"
      "      if c==0: sys.exit(3)\n"
      "      d[e+4:e+8]=bytes(4)\n"
      "      for k in range(s,s+c): d[at(alloc,k//8)]&=~(0x80>>(k%8))&0xFF\n"
      "      for hh in (1024,len(d)-1024): struct.pack_into('>I',d,hh+48,struct.unpack('>I',d[hh+48:hh+52])[0]+c)\n"
      "    else:\n"
      "      if 0 not in counts: sys.exit(3)\n"
      "      e=ext+8*counts.index(0); d[e:e+4]=d[ext:ext+4]\n"
      "    open(p,'wb').write(d); print(n,r,b); sys.exit(0)\n"
      "sys.exit(1)\n";
  for (const char* kind : {"0x20", "0x30"}) {
    SCOPED_TRACE(kind);
    Testing::TempDir dir;
    std::string forkData;
    const std::string image = Copy(dir, "stray.img", &forkData);
    const std::string placed = Testing::Capture("python3 -c " + Quote(script) + " " + Quote(image) + " " + kind);
    unsigned int node = 0, record = 0;
    unsigned long long nodeByte = 0;
    ASSERT_EQ(std::sscanf(placed.c_str(), "%u %u %llu", &node, &record, &nodeByte), 3) << placed;
    // The bytes of every block the source uses: the walk may have given a
    // fork before the damaged one new room, never anything in use.
    auto usedBytes = [&] {
      const resizer::Bitmap used = HfsTest::PartcloneUsed(image, 8019, 512);
      std::string out;
      const std::string all = Testing::Capture("cat " + Quote(image));
      for (unsigned long long b = 0; b < used.Count(); ++b)
        if ((used.Bits()[b / 8] >> (b % 8) & 1) != 0) out += all.substr(b * 512, 512);
      return out;
    };
    const std::string before = usedBytes();
    ASSERT_GT(before.size(), 900u * 512);
    Common::Error error;
    {
      auto disk = Testing::FileDisk::Open(image);
      auto source = HfsTest::Open(disk.get());
      ASSERT_EQ(TextOf([&] { source->ReadControlStructures(0, nullptr); }), "") << "the strict read passes";
      auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), 0, kTargetBlocks);
      target->CalculateParameters(FormatParameters(), source.get());
      Stack s(*source, *target);
      s.WorkInPlace();
      try {
        s.attributes->PrepareUserDataForMovingAndCorrectBTree();
      } catch (const Common::Error& e) {
        error = e;
      }
    }
    EXPECT_EQ(error.GetCode(), resizer::CorruptNode::kCode);
    const Common::WString w = error.GetText();
    EXPECT_EQ(std::string(w.begin(), w.end()),
              "Node corrupted: attributes node " + std::to_string(node) +
                  ": Attributes file is corrupted: an extent the fork cannot hold: record " + std::to_string(record));
    EXPECT_EQ(error.GetNumber("offset"), nodeByte);
    EXPECT_TRUE(usedBytes() == before) << "the source's used blocks changed";
  }
}

// The driver's counts of a kernel-filled volume: user blocks, special files
// and headers are partclone's used blocks, and the free count is file's.
TEST(HfsGuestSpecialFiles, CountsAgreeWithPartcloneAndFile) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  std::string forkData;
  const std::string image = Copy(dir, "count.img", &forkData);
  auto disk = Testing::FileDisk::Open(image);
  auto source = HfsTest::Open(disk.get());
  source->ReadControlStructures(0, nullptr);
  auto target = CopyOnlyTest::Place<resizer::HFSPlusProcessor>(disk.get(), 0, kTargetBlocks);
  target->CalculateParameters(FormatParameters(), source.get());
  Stack s(*source, *target);
  const Counts c = CountSource(s);
  const resizer::Bitmap used = HfsTest::PartcloneUsed(image, source->GetBlockCount(), 512);
  EXPECT_EQ(c.user + c.special + c.headers, resizer::SimpleCount(used, 0, used.Count()));
  EXPECT_GT(c.user, 3 * 240u) << "the three files and the named fork are user data";
  const std::string file = Testing::Capture("file -s " + Quote(image));
  EXPECT_NE(file.find("free blocks: " + std::to_string(c.free) + "\n"), std::string::npos) << "file (file): " << file;
}

// A new label on the kernel-written volume, through its root thread and
// root folder: blkid and grub read it, grub still reads the files, and the
// strict read passes.
TEST(HfsGuestSpecialFiles, ANewLabelOnAKernelVolumeIsWhatBlkidAndGrubSee) {
  resizer::NewHandler scope;
  Testing::TempDir dir;
  const std::string image = Copy(dir, "label.img");
  const std::string cat = Testing::Capture("grub-fstest " + Quote(image) + " cat /one");
  const std::u16string name = u"Новая метка";
  {
    auto disk = Testing::FileDisk::Open(image);
    auto p = HfsTest::Open(disk.get());
    p->ReadControlStructures(0, nullptr);
    ASSERT_EQ(TextOf([&] {
                auto s = Stack::OverOneVolume(*p);
                std::vector<unsigned short> units(name.begin(), name.end());
                s->catalog->SetVolumeLabel(units.data(), static_cast<unsigned short>(units.size()));
                s->catalog->Flush();
                s->extents->Flush();
                s->allocation->Flush();
                WriteHeaders(image, *s);
              }),
              "");
  }
  EXPECT_EQ(Testing::Capture("blkid -p -s LABEL -o value " + Quote(image)), "Новая метка\n") << "blkid (util-linux)";
  const std::string grub = Testing::Capture("grub-fstest " + Quote(image) + " -- ls -l 2>&1");
  EXPECT_NE(grub.find("Label `Новая метка'"), std::string::npos) << "grub-fstest (grub-common):\n" << grub;
  EXPECT_EQ(Testing::Capture("grub-fstest " + Quote(image) + " cat /one"), cat);
  auto disk = Testing::FileDisk::Open(image);
  auto p = HfsTest::Open(disk.get());
  EXPECT_EQ(TextOf([&] { p->ReadControlStructures(0, nullptr); }), "");
}

// The kernel-written volume, its files fragmented past eight extents, over
// planned copies that overlap it: the walk keeps every fork's blocks, and
// after the user data move each fork's bytes on the target are the source's
// and the intersection area is untouched.
TEST(HfsGuestSpecialFiles, KernelForksMovedBetweenOverlappingPartitions) {
  Testing::TempDir dir;
  WalkOverLayouts(Copy(dir, "moves.img"), false, 4,
                  {{"move up one block", 1, 0, false},
                   {"move down by 1 MiB and grow", -2048, 4096, false},
                   {"move up by 1 MiB and shrink", 2048, -2048, false}});
}

}  // namespace
