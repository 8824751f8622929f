// Index trees over a volume mkntfs made and ntfs-3g filled
// (make_ntfs_index_volume.sh): directories of 0 to 20,000 names walked in
// the order ntfsls lists them, every name found and every neighbour
// reached by LowerBound; the object-id, reparse-point and security indexes
// against what ntfs-3g stored; damaged buffers; an entry rewritten in
// place and checked by ntfsfix.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <random>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/utf8_form.h"
#include "file/file_error.h"
#include "file/filesys/ntfs/ntfs_attribute.h"
#include "file/filesys/ntfs/ntfs_attribute_list.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "file/filesys/ntfs/ntfs_file_record.h"
#include "file/filesys/ntfs/ntfs_index.h"
#include "file/filesys/ntfs/ntfs_storages.h"
#include "file/filesys/ntfs/ntfs_tables.h"
#include "testing/fdisk_disks.h"
#include "testing/data_dir.h"
#include "testing/guest_vm.h"
#include "testing/temp_dir.h"
#include "testing/thrown_code.h"
#include "tests/file/filesys/ntfs/ntfs_test_volume.h"

namespace ntfs_index_test {

using ntfs::IndexIterator;
using ntfs::NTFSDriver;

constexpr std::uint32_t kSector = 512;

using Testing::CodeOf;

class AllowWrites : public ntfs::WritePreparation {
 public:
  void Prepare(NTFSDriver&) override {}
};

struct Mounted {
  explicit Mounted(const std::string& image) {
    disk = Testing::FileDisk::Open(image, kSector);
    // A cache of its own for each mount: the next one sees what was poked
    // into the image in between.
    static unsigned int s_cacheId = 1100;
    driver = std::make_unique<NTFSDriver>(disk.get(), 0, disk->GetMaxAbsSector() + 1, ++s_cacheId, nullptr, nullptr,
                                          0);
    driver->SetWritePreparation(std::make_unique<AllowWrites>());
    names = std::make_unique<ntfs::NamesCollator>(driver->GetUpcaseTable());
  }
  ntfs::FileRecordsManager& Records() { return driver->GetFileRecordsManager(); }
  std::unique_ptr<Testing::FileDisk> disk;
  std::unique_ptr<NTFSDriver> driver;
  std::unique_ptr<ntfs::NamesCollator> names;
};

// A record open while the object lives.
class Record {
 public:
  Record(Mounted& m, std::uint64_t n) : m_records(m.Records()), m_record(m_records.Open(n)) {}
  ~Record() { m_records.Close(m_record); }
  ntfs::BaseFileRecordImpl& operator*() const { return m_record; }

 private:
  ntfs::FileRecordsManager& m_records;
  ntfs::BaseFileRecordImpl& m_record;
};

const std::u16string kI30 = u"$I30";

std::string Utf8(const std::u16string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::uint32_t c = s[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size()) c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
    Common::AppendUtf8(out, c);
  }
  return out;
}

std::u16string NameOf(const IndexIterator& it) {
  const unsigned char* key = it.Key();
  std::u16string out;
  for (unsigned i = 0; i < key[64]; ++i) out.push_back(static_cast<char16_t>(Common::LoadLE16(key + 66 + 2 * i)));
  return out;
}

std::vector<unsigned char> NameKey(const std::u16string& name) {
  std::vector<unsigned char> key(66 + 2 * name.size(), 0);
  key[64] = static_cast<unsigned char>(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) Common::StoreLE16(key.data() + 66 + 2 * i, name[i]);
  return key;
}

std::uint32_t RecordOf(const IndexIterator& it) { return static_cast<std::uint32_t>(Common::LoadLE64(it.Bytes())); }

std::uint32_t Lookup(Mounted& m, std::uint32_t dir, const std::u16string& name) {
  Record r(m, dir);
  ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
  auto it = ntfs::FindName(index, name.data(), static_cast<std::uint32_t>(name.size()));
  EXPECT_TRUE(it) << Utf8(name);
  return it ? RecordOf(*it) : 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t from = 0;
  while (from < text.size()) {
    const std::size_t end = text.find('\n', from);
    out.push_back(text.substr(from, end - from));
    if (end == std::string::npos) break;
    from = end + 1;
  }
  return out;
}

class NtfsIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"ntfsfix", "ntfsls", "ntfsinfo", "ntfsresize"}), "")
        << "these come with the ntfs-3g package";
    if (s_made.empty()) s_made = CachedVolume();
    ASSERT_FALSE(s_made.empty());
    image = dir.Join("volume.img");
    ASSERT_EQ(Testing::RunShell("cp " + s_made + " " + image), 0);
  }

  // About 10 s of FUSE work: made once per build directory, and again
  // when the script changes.
  static std::string CachedVolume() {
    return NtfsDriverTest::MadeOnceVolume("ntfs-index", "make_ntfs_index_volume.sh", "",
                                          {"mkntfs", "ntfs-3g", "setfattr", "python3"});
  }

  std::uint32_t Inode(const std::string& path) const {
    const std::string out = Testing::Capture("ntfsinfo -F '" + path + "' " + image + " 2>/dev/null | head -1");
    const auto at = out.find("Inode ");
    EXPECT_NE(at, std::string::npos) << path;
    return at == std::string::npos ? 0 : static_cast<std::uint32_t>(std::stoul(out.substr(at + 6)));
  }

  Testing::TempDir dir;
  std::string image;
  static std::string s_made;
};
std::string NtfsIndex::s_made;

TEST_F(NtfsIndex, DirectoriesWalkInNtfslsOrderAndEveryNameAndNeighbourIsFound) {
  struct Case {
    const char* path;
    std::size_t names;
    std::size_t minDepth;
  };
  const std::vector<Case> cases = {
      {"/empty", 0, 0}, {"/ten", 10, 0}, {"/thousand", 1002, 1}, {"/many", 20000, 1}, {"/long", 1500, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<std::string> oracle;
    for (const std::string& line : Lines(Testing::Capture("ntfsls -a -p " + std::string(c.path) + " " + image))) {
      if (!line.empty() && line != "." && line != "..") oracle.push_back(line);
    }
    ASSERT_EQ(oracle.size(), c.names);
    Mounted m(image);
    Record r(m, Inode(c.path));
    ntfs::FileNamesCollator collator(*m.names);
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, collator);
    std::vector<std::u16string> names;
    std::size_t depth = 0;
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      names.push_back(NameOf(*it));
      depth = std::max(depth, it->Depth());
    }
    std::vector<std::string> ours;
    for (const auto& n : names) ours.push_back(Utf8(n));
    // ntfs-3g lists a root without buffers in key order; a larger tree it
    // lists root entries first and then buffer by buffer, so there the walk
    // is checked against the collator and the names against the listing as
    // a set.
    if (!index.Tree().Large()) {
      EXPECT_EQ(ours, oracle);
    } else {
      std::vector<std::string> a = ours;
      std::vector<std::string> b = oracle;
      std::sort(a.begin(), a.end());
      std::sort(b.begin(), b.end());
      EXPECT_TRUE(a == b);
    }
    for (std::size_t i = 1; i < names.size(); ++i) {
      const auto x = NameKey(names[i - 1]);
      const auto y = NameKey(names[i]);
      EXPECT_LT(collator.Compare(x.data(), static_cast<std::uint32_t>(x.size()), y.data(),
                                 static_cast<std::uint32_t>(y.size())),
                0)
          << ours[i];
    }
    EXPECT_GE(depth, c.minDepth);
    if (c.minDepth > 0) {
      EXPECT_TRUE(index.Tree().Large());
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      const auto key = NameKey(names[i]);
      auto found = index.Find(key.data(), static_cast<std::uint32_t>(key.size()));
      ASSERT_TRUE(found) << ours[i];
      EXPECT_EQ(NameOf(*found), names[i]);
      // Just above a name: absent, and the lower bound is its neighbour
      // (the separator on the path when the name ends its leaf).
      const auto above = NameKey(names[i] + u'\x01');
      EXPECT_FALSE(index.Find(above.data(), static_cast<std::uint32_t>(above.size())));
      auto next = index.LowerBound(above.data(), static_cast<std::uint32_t>(above.size()));
      // The first name above it (past a POSIX twin such as "posix" after
      // "POSIX", which sorts below "POSIX\x01").
      std::size_t j = i + 1;
      while (j < names.size()) {
        const auto k = NameKey(names[j]);
        if (collator.Compare(k.data(), static_cast<std::uint32_t>(k.size()), above.data(),
                             static_cast<std::uint32_t>(above.size())) > 0) {
          break;
        }
        ++j;
      }
      if (j < names.size()) {
        ASSERT_TRUE(next) << ours[i];
        EXPECT_EQ(NameOf(*next), names[j]);
      } else {
        EXPECT_FALSE(next);
      }
      auto same = index.LowerBound(key.data(), static_cast<std::uint32_t>(key.size()));
      ASSERT_TRUE(same);
      EXPECT_EQ(NameOf(*same), names[i]);
    }
    const auto low = NameKey(u"");
    auto first = index.LowerBound(low.data(), static_cast<std::uint32_t>(low.size()));
    EXPECT_EQ(static_cast<bool>(first), !names.empty());
    auto last = index.Last();
    ASSERT_EQ(static_cast<bool>(last), !names.empty());
    if (last) {
      EXPECT_EQ(NameOf(*last), names.back());
    }
  }
}

TEST_F(NtfsIndex, NamesEqualUnderFoldingAreOrderedByTheirUnitsAndFoundExactFirst) {
  Mounted m(image);
  const std::uint32_t thousand = Lookup(m, 5, u"thousand");
  Record r(m, thousand);
  ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
  auto upper = ntfs::FindName(index, u"POSIX", 5);
  auto lower = ntfs::FindName(index, u"posix", 5);
  ASSERT_TRUE(upper);
  ASSERT_TRUE(lower);
  EXPECT_EQ(NameOf(*upper), u"POSIX");
  EXPECT_EQ(NameOf(*lower), u"posix");
  EXPECT_NE(RecordOf(*upper), RecordOf(*lower));
  // The units decide the tie: "POSIX" first, and the walk meets "posix" next.
  EXPECT_TRUE(index.Next(*upper));
  EXPECT_EQ(NameOf(*upper), u"posix");
  // Neither spelling: the one equal under folding.
  auto folded = ntfs::FindName(index, u"PoSiX", 5);
  ASSERT_TRUE(folded);
  EXPECT_TRUE(NameOf(*folded) == u"POSIX" || NameOf(*folded) == u"posix");
  EXPECT_FALSE(ntfs::FindName(index, u"posi", 4));
  // A name in lower case sorts before one beginning with an upper-case Z.
  const std::uint32_t ten = Lookup(m, 5, u"ten");
  Record t(m, ten);
  ntfs::DirectoryIndex small(*m.driver, *t, kI30, ntfs::FileNamesCollator(*m.names));
  auto a = small.First();
  ASSERT_TRUE(a);
  EXPECT_EQ(NameOf(*a), u"abc");
  const auto zeta = NameKey(u"zeta");
  auto z = small.Find(zeta.data(), static_cast<std::uint32_t>(zeta.size()));
  ASSERT_TRUE(z);
  ASSERT_TRUE(small.Next(*z));
  EXPECT_EQ(NameOf(*z), u"Zulu");
}

TEST_F(NtfsIndex, ViewIndexesHoldWhatNtfs3gStored) {
  Mounted m(image);
  const std::uint32_t extend = Lookup(m, 5, u"$Extend");
  const std::uint32_t objIdRecord = Lookup(m, extend, u"$ObjId");
  const std::uint32_t reparseRecord = Lookup(m, extend, u"$Reparse");
  const std::uint32_t ids = Lookup(m, 5, u"ids");
  // The files and their references, from the directory.
  std::vector<std::pair<std::u16string, std::uint64_t>> files;
  {
    Record r(m, ids);
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      files.emplace_back(NameOf(*it), Common::LoadLE64(it->Bytes()));
    }
  }
  ASSERT_EQ(files.size(), 1000u);
  Record o(m, objIdRecord);
  ntfs::ObjIdIndex objIds(*m.driver, *o, u"$O", {});
  Record rp(m, reparseRecord);
  ntfs::ReparseIndex reparse(*m.driver, *rp, u"$R", {});
  for (const auto& [name, reference] : files) {
    const std::uint32_t i = static_cast<std::uint32_t>(std::stoul(Utf8(name.substr(1))));
    if (name[0] == u'o') {
      // The id in the order setfattr was given its bytes: a hash, zeros, i.
      unsigned char id[16] = {};
      const auto first = static_cast<std::uint32_t>(i * 2654435761ull % 4294967296ull);
      for (int k = 0; k < 4; ++k) {
        id[k] = static_cast<unsigned char>(first >> (24 - 8 * k));
        id[12 + k] = static_cast<unsigned char>(i >> (24 - 8 * k));
      }
      auto found = objIds.Find(id, 16);
      ASSERT_TRUE(found) << Utf8(name);
      // The data begins with the reference of the file carrying the id.
      const std::uint32_t data = Common::LoadLE16(found->Bytes());
      ASSERT_LE(data + 8u, found->Length());
      EXPECT_EQ(Common::LoadLE64(found->Bytes() + data), reference) << Utf8(name);
    } else {
      unsigned char key[12];
      Common::StoreLE32(key, 0x80000000u | (i % 30 + 1));
      Common::StoreLE64(key + 4, reference);
      auto found = reparse.Find(key, 12);
      EXPECT_TRUE(found) << Utf8(name);
      Common::StoreLE64(key + 4, reference + 1);
      EXPECT_FALSE(reparse.Find(key, 12));
    }
  }
  // Both walks are strictly ascending and hold one entry per file.
  auto ascending = [](auto& index, const auto& collator, std::size_t expect) {
    std::size_t count = 0;
    std::vector<unsigned char> previous;
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      std::vector<unsigned char> key(it->Key(), it->Key() + it->KeyLength());
      if (!previous.empty()) {
        EXPECT_LT(collator.Compare(previous.data(), static_cast<std::uint32_t>(previous.size()), key.data(),
                                   static_cast<std::uint32_t>(key.size())),
                  0);
      }
      previous = key;
      ++count;
    }
    EXPECT_EQ(count, expect);
  };
  ascending(objIds, objIds.GetCollator(), 500);
  ascending(reparse, reparse.GetCollator(), 500);
}

TEST_F(NtfsIndex, SecurityIndexesAgree) {
  Mounted m(image);
  Record secure(m, 9);
  ntfs::SecurityIdIndex sii(*m.driver, *secure, u"$SII", {});
  ntfs::SecurityHashIndex sdh(*m.driver, *secure, u"$SDH", {});
  std::vector<std::pair<std::uint32_t, std::uint32_t>> byId;
  for (auto it = sii.First(); it; it = sii.Next(*it) ? std::move(it) : nullptr) {
    ASSERT_GE(it->Length(), 40u);
    byId.emplace_back(Common::LoadLE32(it->Key()), Common::LoadLE32(it->Bytes() + 20));
  }
  ASSERT_FALSE(byId.empty());
  for (const auto& [id, hash] : byId) {
    unsigned char key[8];
    Common::StoreLE32(key, hash);
    Common::StoreLE32(key + 4, id);
    auto found = sdh.Find(key, 8);
    ASSERT_TRUE(found) << id;
    // The lower bound of the hash alone lands on the first entry of it.
    Common::StoreLE32(key + 4, 0);
    auto bound = sdh.LowerBound(key, 8);
    ASSERT_TRUE(bound);
    EXPECT_EQ(Common::LoadLE32(bound->Key()), hash);
  }
  auto last = sii.Last();
  ASSERT_TRUE(last);
  EXPECT_EQ(Common::LoadLE32(last->Key()), byId.back().first);
  // A directory's rule is not the security ids' one.
  EXPECT_EQ(CodeOf([&] { ntfs::SecurityIdIndex wrong(*m.driver, *secure, u"$SDH", {}); }), File::kCorrupted);
  Record root(m, 5);
  EXPECT_EQ(CodeOf([&] { ntfs::ObjIdIndex wrong(*m.driver, *root, kI30, {}); }), File::kCorrupted);
  EXPECT_EQ(CodeOf([&] { ntfs::ObjIdIndex none(*m.driver, *root, u"$O", {}); }), File::kCorrupted);
}

std::uint32_t ThousandRecord(NtfsIndex&, Mounted& m) { return Lookup(m, 5, u"thousand"); }

// Where a position of an index buffer lies in the image.
std::uint64_t ImageOffset(Mounted& m, ntfs::BaseFileRecordImpl& record, ntfs::IndexTree& tree, std::uint64_t vcn,
                          std::uint64_t inBuffer) {
  ntfs::attribute_t allocation(record.Find(resizer::kAttrIndexAllocation, kI30.data(), 4),
                               ntfs::attribute_eliminator_t{&record});
  EXPECT_TRUE(allocation);
  const std::uint64_t at = vcn / tree.Root().indexBlockClusters * tree.Root().indexBlockSize.Get() + inBuffer;
  (void)m;
  return allocation->GetSector(at) * kSector + at % kSector;
}

void Poke(const std::string& image, std::uint64_t at, const std::vector<unsigned char>& bytes) {
  const int fd = ::open(image.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::vector<unsigned char> Le(std::uint64_t v, std::size_t n) {
  std::vector<unsigned char> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(v >> (8 * i));
  return out;
}

TEST_F(NtfsIndex, DamagedBuffersAreCorruptAndChangeNothing) {
  struct Case {
    const char* name;
    const char16_t* dir;
    // Bytes to write: offset in the image and the bytes, found on a clean mount.
    std::function<std::pair<std::uint64_t, std::vector<unsigned char>>(Mounted&, ntfs::BaseFileRecordImpl&,
                                                                       ntfs::DirectoryIndex&)>
        damage;
  };
  // The first leaf of the tree and its header, read raw.
  auto leaf = [this](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index,
                     std::function<std::uint64_t(const std::vector<unsigned char>&)> field,
                     std::function<std::vector<unsigned char>(const std::vector<unsigned char>&)> make) {
    auto it = index.First();
    EXPECT_TRUE(it);
    const std::uint64_t vcn = it->NodeVcn();
    const std::uint64_t start = ImageOffset(m, r, index.Tree(), vcn, 0);
    const std::vector<unsigned char> head = Testing::ReadFile(image, start, 512);
    return std::make_pair(start + field(head), make(head));
  };
  (void)leaf;
  auto separator = [](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index,
                      std::function<std::uint64_t(std::uint64_t)> vcnFor) {
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      if (it->Depth() != 1 || (it->Entry().entryFlags.Get() & 1) == 0) continue;
      const std::uint64_t in = it->OffsetInNode() + it->Length() - 8;
      if (in % 512 > 502) continue;
      const std::uint64_t vcn = it->NodeVcn();
      return std::make_pair(ImageOffset(m, r, index.Tree(), vcn, in), Le(vcnFor(vcn), 8));
    }
    ADD_FAILURE() << "no separator below the root";
    return std::make_pair(std::uint64_t{0}, std::vector<unsigned char>{});
  };
  auto firstEntry = [](const std::vector<unsigned char>& head) -> std::uint64_t {
    return 24 + Common::LoadLE32(head.data() + 24);
  };
  const std::vector<Case> cases = {
      {"an entry length below 16", u"thousand",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return leaf(m, r, index, [&](const std::vector<unsigned char>& h) -> std::uint64_t { return firstEntry(h) + 8; },
                     [](const std::vector<unsigned char>&) { return Le(8, 2); });
       }},
      {"a key past its entry", u"thousand",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return leaf(m, r, index, [&](const std::vector<unsigned char>& h) -> std::uint64_t { return firstEntry(h) + 10; },
                     [&](const std::vector<unsigned char>& h) { return Le(Common::LoadLE16(h.data() + firstEntry(h) + 8), 2); });
       }},
      {"an index length past the allocated size", u"thousand",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return leaf(m, r, index, [](const std::vector<unsigned char>&) -> std::uint64_t { return 28; },
                     [](const std::vector<unsigned char>& h) { return Le(Common::LoadLE32(h.data() + 32) + 8, 4); });
       }},
      {"a wrong signature", u"thousand",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return leaf(m, r, index, [](const std::vector<unsigned char>&) -> std::uint64_t { return 0; },
                     [](const std::vector<unsigned char>&) { return std::vector<unsigned char>{'X'}; });
       }},
      {"a torn update sequence", u"thousand",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return leaf(m, r, index, [](const std::vector<unsigned char>&) -> std::uint64_t { return 40; },
                     [](const std::vector<unsigned char>& h) { return Le(Common::LoadLE16(h.data() + 40) + 1u, 2); });
       }},
      {"a child VCN naming its own buffer", u"long",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return separator(m, r, index, [](std::uint64_t vcn) { return vcn; });
       }},
      {"a child VCN past the allocation", u"long",
       [&](Mounted& m, ntfs::BaseFileRecordImpl& r, ntfs::DirectoryIndex& index) {
         return separator(m, r, index, [](std::uint64_t) { return 0xFFFFF000ull; });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Testing::RunShell("cp " + s_made + " " + image), 0);
    std::pair<std::uint64_t, std::vector<unsigned char>> poke;
    std::uint32_t number = 0;
    {
      Mounted m(image);
      number = Lookup(m, 5, c.dir);
      Record r(m, number);
      ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
      poke = c.damage(m, *r, index);
    }
    ASSERT_FALSE(poke.second.empty());
    Poke(image, poke.first, poke.second);
    const std::string damaged = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp " + image + " " + damaged), 0);
    {
      Mounted m(image);
      Record r(m, number);
      EXPECT_EQ(CodeOf([&] {
                  ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
                  for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
                  }
                }),
                File::kCorrupted);
    }
    EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + damaged), 0);
  }
}

TEST_F(NtfsIndex, AnEntryRewrittenInPlaceIsWrittenThroughAndTheVolumeStaysClean) {
  std::uint32_t number = 0;
  std::u16string inBuffer;
  std::u16string inRoot;
  {
    Mounted m(image);
    number = ThousandRecord(*this, m);
    Record r(m, number);
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      const bool root = it->NodeVcn() == ntfs::ITreeNode::kRootVcn;
      if ((root ? inRoot : inBuffer).empty()) {
        // The data size the name carries: 40 + n in each.
        std::vector<unsigned char> entry(it->Bytes(), it->Bytes() + it->Length());
        Common::StoreLE64(entry.data() + 16 + 48, 4000 + (root ? 1 : 0));
        index.Update(*it, entry.data(), static_cast<std::uint32_t>(entry.size()));
        (root ? inRoot : inBuffer) = NameOf(*it);
      }
    }
    ASSERT_FALSE(inRoot.empty());
    ASSERT_FALSE(inBuffer.empty());
    // An entry of another length, or one that would move, is refused.
    auto it = index.First();
    std::vector<unsigned char> entry(it->Bytes(), it->Bytes() + it->Length());
    EXPECT_EQ(CodeOf([&] { index.Update(*it, entry.data(), it->Length() - 8); }), File::kInvalidUsage);
    entry[12] ^= 1;
    EXPECT_EQ(CodeOf([&] { index.Update(*it, entry.data(), it->Length()); }), File::kInvalidUsage);
    // Insert takes leaf entries only, and no key twice.
    EXPECT_EQ(CodeOf([&] { index.Insert(entry.data(), it->Length()); }), File::kInvalidUsage);
    entry[12] ^= 1;
    EXPECT_EQ(CodeOf([&] { index.Insert(entry.data(), it->Length()); }), File::kAlreadyExist);
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
  EXPECT_EQ(Testing::RunShell("ntfsresize --info --force " + image + " >/dev/null 2>&1"), 0);
  Mounted m(image);
  Record r(m, number);
  ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
  for (const auto& [name, size] : {std::pair{inBuffer, 4000ull}, std::pair{inRoot, 4001ull}}) {
    auto it = ntfs::FindName(index, name.data(), static_cast<std::uint32_t>(name.size()));
    ASSERT_TRUE(it);
    EXPECT_EQ(Common::LoadLE64(it->Key() + 48), size);
  }
  // ntfs-3g reads the same tree.
  const auto listed = Lines(Testing::Capture("ntfsls -p /thousand " + image));
  EXPECT_EQ(listed.size(), 1003u);
}

std::vector<unsigned char> Hex(const std::string& text) {
  std::vector<unsigned char> out;
  const auto at = text.find("=0x");
  if (at == std::string::npos) return out;
  for (std::size_t i = at + 3; i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); i += 2) {
    out.push_back(static_cast<unsigned char>(std::stoul(text.substr(i, 2), nullptr, 16)));
  }
  return out;
}

bool HasChildFlag(const std::vector<unsigned char>& entry) { return (entry[12] & 1) != 0; }

// An entry read from an inner node, as the leaf entry it was inserted as.
void StripChild(std::vector<unsigned char>& entry) {
  entry.resize(entry.size() - 8);
  Common::StoreLE16(entry.data() + 8, static_cast<std::uint16_t>(entry.size()));
  entry[12] = static_cast<unsigned char>(entry[12] & ~1);
}

std::uint32_t SecurityId(Mounted& m, std::uint32_t number) {
  Record r(m, number);
  ntfs::attribute_t info((*r).Find(resizer::kAttrStandardInformation, nullptr, 0), ntfs::attribute_eliminator_t{&*r});
  EXPECT_TRUE(info);
  unsigned char value[72] = {};
  EXPECT_EQ(info->Read(0, 72, value), 72u);
  return Common::LoadLE32(value + 52);
}

TEST_F(NtfsIndex, ObjectIdAndReparseStoragesFindWhatNtfs3gSet) {
  std::vector<std::pair<std::u16string, std::uint64_t>> files;
  {
    Mounted m(image);
    Record r(m, Lookup(m, 5, u"ids"));
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      files.emplace_back(NameOf(*it), Common::LoadLE64(it->Bytes()));
    }
    // The driver's own storages, opened on first use.
    ASSERT_NE(m.driver->GetObjIdStorage(), nullptr);
    ASSERT_NE(m.driver->GetReparsePointStorage(), nullptr);
    ntfs::ObjIdStorage& objIds = *m.driver->GetObjIdStorage();
    ntfs::ReparsePointStorage& reparse = *m.driver->GetReparsePointStorage();
    EXPECT_EQ(&objIds, m.driver->GetObjIdStorage());
    ASSERT_TRUE(objIds.Present());
    ASSERT_TRUE(reparse.Present());
    for (const auto& [name, reference] : files) {
      const auto i = static_cast<std::uint32_t>(std::stoul(Utf8(name.substr(1))));
      if (name[0] == u'o') {
        ntfs::NTFSObjectID id{};
        const auto first = static_cast<std::uint32_t>(i * 2654435761ull % 4294967296ull);
        for (int k = 0; k < 4; ++k) {
          id.id[k] = static_cast<unsigned char>(first >> (24 - 8 * k));
          id.id[12 + k] = static_cast<unsigned char>(i >> (24 - 8 * k));
        }
        EXPECT_EQ(objIds.Find(id), std::optional<std::uint64_t>(reference)) << Utf8(name);
      } else {
        EXPECT_TRUE(reparse.Find(0x80000000u | (i % 30 + 1), reference)) << Utf8(name);
      }
    }
    ntfs::NTFSObjectID absent{};
    absent.id[0] = 0x55;
    EXPECT_FALSE(objIds.Find(absent));
    // Absent keys and known ones change nothing.
    objIds.RemoveObjId(absent);
    reparse.Unregister(0x80000002u, 12345);
    reparse.Register(0x80000002u, files[500].second);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + s_made), 0);
}

ntfs::NTFSObjectID ObjectIdOf(std::uint32_t i) {
  ntfs::NTFSObjectID id{};
  const auto first = static_cast<std::uint32_t>(i * 2654435761ull % 4294967296ull);
  for (int k = 0; k < 4; ++k) {
    id.id[k] = static_cast<unsigned char>(first >> (24 - 8 * k));
    id.id[12 + k] = static_cast<unsigned char>(i >> (24 - 8 * k));
  }
  return id;
}

// Both directions: what the driver takes out and puts back in $O and $R,
// ntfs-3g then finds and removes with the attribute.
TEST_F(NtfsIndex, IdsTheDriverRegistersAreRemovedByNtfs3g) {
  ASSERT_EQ(Testing::MissingPrograms({"ntfs-3g", "setfattr"}), "") << "these come with the ntfs-3g and attr packages";
  std::vector<std::pair<std::uint32_t, std::uint64_t>> objects;  // number in the name, file reference
  std::vector<std::pair<std::uint32_t, std::uint64_t>> points;
  {
    Mounted m(image);
    Record r(m, Lookup(m, 5, u"ids"));
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      const std::u16string name = NameOf(*it);
      const auto i = static_cast<std::uint32_t>(std::stoul(Utf8(name.substr(1))));
      (name[0] == u'o' ? objects : points).emplace_back(i, Common::LoadLE64(it->Bytes()));
    }
  }
  ASSERT_EQ(objects.size(), 500u);
  ASSERT_EQ(points.size(), 500u);
  std::mt19937 random(101);
  std::shuffle(objects.begin(), objects.end(), random);
  std::shuffle(points.begin(), points.end(), random);
  const std::size_t half = 250;
  {
    Mounted m(image);
    ntfs::ObjIdStorage& objIds = *m.driver->GetObjIdStorage();
    ntfs::ReparsePointStorage& reparse = *m.driver->GetReparsePointStorage();
    // $O entries carry data the storage does not make: the driver takes
    // them out and puts the same bytes back through the index.
    Record o(m, Lookup(m, 11, u"$ObjId"));
    ntfs::ObjIdIndex index(*m.driver, *o, u"$O", {});
    std::vector<std::vector<unsigned char>> kept;
    for (std::size_t k = 0; k < objects.size(); ++k) {
      const ntfs::NTFSObjectID id = ObjectIdOf(objects[k].first);
      auto it = index.Find(id.id, 16);
      ASSERT_TRUE(it);
      kept.emplace_back(it->Bytes(), it->Bytes() + it->Length());
      if (HasChildFlag(kept.back())) StripChild(kept.back());
      index.Delete(std::move(it));
      EXPECT_FALSE(index.Find(id.id, 16));
    }
    for (std::size_t k = 0; k < half; ++k) (void)index.Insert(kept[k].data(), static_cast<std::uint32_t>(kept[k].size()));
    for (std::size_t k = 0; k < objects.size(); ++k) {
      EXPECT_EQ(static_cast<bool>(index.Find(ObjectIdOf(objects[k].first).id, 16)), k < half);
    }
    (void)objIds;
    // $R: every key out, half of them registered again.
    for (const auto& [i, reference] : points) reparse.Unregister(0x80000000u | (i % 30 + 1), reference);
    for (std::size_t k = 0; k < half; ++k)
      reparse.Register(0x80000000u | (points[k].first % 30 + 1), points[k].second);
    for (std::size_t k = 0; k < points.size(); ++k) {
      EXPECT_EQ(reparse.Find(0x80000000u | (points[k].first % 30 + 1), points[k].second), k < half);
    }
    m.driver->Flush();
  }
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  // ntfs-3g removes the registered ones with their attributes.
  const std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(Testing::RunShell("ntfs-3g " + image + " " + mnt), 0);
  std::string failed;
  for (std::size_t k = 0; k < half; ++k) {
    const std::string o = mnt + "/ids/o" + std::to_string(objects[k].first);
    const std::string r = mnt + "/ids/r" + std::to_string(points[k].first);
    if (Testing::RunShell("setfattr -h -x system.ntfs_object_id " + o + " 2>/dev/null") != 0) failed += " " + o;
    if (Testing::RunShell("setfattr -h -x system.ntfs_reparse_data " + r + " 2>/dev/null") != 0) failed += " " + r;
  }
  ASSERT_EQ(Testing::RunShell("umount " + mnt), 0);
  EXPECT_EQ(failed, "");
  const std::string after = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << after;
  Mounted m(image);
  ntfs::ObjIdStorage& objIds = *m.driver->GetObjIdStorage();
  ntfs::ReparsePointStorage& reparse = *m.driver->GetReparsePointStorage();
  for (std::size_t k = 0; k < half; ++k) {
    EXPECT_FALSE(objIds.Find(ObjectIdOf(objects[k].first)));
    EXPECT_FALSE(reparse.Find(0x80000000u | (points[k].first % 30 + 1), points[k].second));
  }
}

TEST_F(NtfsIndex, SecurityDescriptorsReadBackAsNtfs3gShowsThem) {
  ASSERT_EQ(Testing::MissingPrograms({"ntfssecaudit", "getfattr", "ntfs-3g"}), "")
      << "these come with the ntfs-3g and attr packages";
  const std::vector<std::pair<std::string, std::string>> modes = {
      {"zeta", "750"}, {"beta", "640"}, {"abc", "600"}, {"Zulu", "750"}, {"Alpha", "444"}, {"\xc3\xa9t\xc3\xa9", "4711"}};
  for (const auto& [name, mode] : modes) {
    ASSERT_EQ(Testing::RunShell("ntfssecaudit " + image + " " + mode + " \"/ten/$(printf '" + name + "')\" >/dev/null 2>&1"), 0)
        << name;
  }
  const std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(Testing::RunShell("ntfs-3g -o ro " + image + " " + mnt), 0);
  std::vector<std::vector<unsigned char>> acls;
  for (const auto& [name, mode] : modes) {
    acls.push_back(Hex(Testing::Capture("getfattr -h -e hex -n system.ntfs_acl \"" + mnt + "/ten/$(printf '" + name +
                                        "')\" 2>/dev/null")));
  }
  ASSERT_EQ(Testing::RunShell("umount " + mnt), 0);
  const std::string before = dir.Join("before.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + before), 0);
  {
    Mounted m(image);
    const std::uint32_t ten = Lookup(m, 5, u"ten");
    const std::vector<std::u16string> names = {u"zeta", u"beta", u"abc", u"Zulu", u"Alpha", u"\u00e9t\u00e9"};
    ntfs::SecureStorage& secure = m.driver->GetSecureStorage();
    std::vector<std::uint32_t> ids;
    for (std::size_t i = 0; i < names.size(); ++i) {
      SCOPED_TRACE(modes[i].first);
      ASSERT_FALSE(acls[i].empty());
      const std::uint32_t id = SecurityId(m, Lookup(m, ten, names[i]));
      EXPECT_GE(id, ntfs::SecureStorage::kFirstId);
      EXPECT_LT(id, secure.NextId());
      EXPECT_EQ(secure.ReadSecurityDescriptor(id), acls[i]);
      // The same content is found stored under its id.
      EXPECT_EQ(secure.WriteSecurityDescriptor(acls[i].data(), static_cast<std::uint32_t>(acls[i].size())), id);
      ids.push_back(id);
    }
    // Equal descriptors share an id.
    EXPECT_EQ(ids[0], ids[3]);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_EQ(CodeOf([&] { secure.ReadSecurityDescriptor(0xFFFFFF); }), File::kNotFound);
    EXPECT_EQ(secure.WriteSecurityDescriptor(nullptr, 0), 0u);
    // The hash counts whole words only.
    const unsigned char words[] = {1, 0, 0, 0, 2, 0, 0, 0, 0xFF};
    EXPECT_EQ(ntfs::SecureStorage::CountSecurityDescriptorHash(words, 9), (1u << 3) + 2u);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + before), 0);
  int status = -1;
  const std::string audit = Testing::Capture("ntfssecaudit -a " + image + " 2>&1", &status);
  EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit;
}

TEST_F(NtfsIndex, DamagedSecurityEntriesAreCorrupt) {
  struct Case {
    const char* name;
    std::uint32_t field;  // in the $SII entry's data
    std::uint64_t value;
    std::uint32_t width;
  };
  const std::vector<Case> cases = {
      {"a length below 20", 16, 19, 4},
      {"a length crossing its block", 8, ntfs::SecureStorage::kBlock - 8, 8},
      {"an offset past $SDS", 8, 0x7FFFFFFF0ull, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(Testing::RunShell("cp " + s_made + " " + image), 0);
    std::uint32_t id = 0;
    {
      Mounted m(image);
      Record r(m, 9);
      ntfs::SecurityIdIndex sii(*m.driver, *r, u"$SII", {});
      auto first = sii.First();
      ASSERT_TRUE(first);
      id = Common::LoadLE32(first->Key());
      const std::uint32_t data = Common::LoadLE16(first->Bytes());
      std::vector<unsigned char> entry(first->Bytes(), first->Bytes() + first->Length());
      for (std::uint32_t k = 0; k < c.width; ++k) entry[data + c.field + k] = static_cast<unsigned char>(c.value >> (8 * k));
      sii.Update(*first, entry.data(), static_cast<std::uint32_t>(entry.size()));
    }
    const std::string damaged = dir.Join("damaged.img");
    ASSERT_EQ(Testing::RunShell("cp " + image + " " + damaged), 0);
    {
      Mounted m(image);
      ntfs::SecureStorage secure(*m.driver);
      EXPECT_EQ(CodeOf([&] { secure.ReadSecurityDescriptor(id); }), File::kCorrupted);
    }
    EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + damaged), 0);
  }
}

TEST_F(NtfsIndex, AChainOfBuffersDeeperThanTheLimitIsCorrupt) {
  // Leaves of /many rewritten into a chain: each holds only an end entry
  // whose child is the next one, so the leftmost descent goes ever deeper
  // through distinct buffers.
  std::uint32_t number = 0;
  std::vector<std::pair<std::uint64_t, std::vector<unsigned char>>> pokes;
  {
    Mounted m(image);
    number = Lookup(m, 5, u"many");
    Record r(m, number);
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
    std::vector<std::uint64_t> leaves;
    for (auto it = index.First(); it && leaves.size() <= 3 * ntfs::kMaxIndexDepth;
         it = index.Next(*it) ? std::move(it) : nullptr) {
      if (it->NodeVcn() != ntfs::ITreeNode::kRootVcn &&
          std::find(leaves.begin(), leaves.end(), it->NodeVcn()) == leaves.end()) {
        leaves.push_back(it->NodeVcn());
      }
    }
    // Only true leaves, from the leftmost one on, in key order: the nodes
    // above the first stay as they are and lead into the chain.
    std::vector<std::uint64_t> chain;
    std::vector<std::vector<unsigned char>> heads;
    std::vector<std::uint64_t> starts;
    for (const std::uint64_t vcn : leaves) {
      const std::uint64_t start = ImageOffset(m, *r, index.Tree(), vcn, 0);
      std::vector<unsigned char> head = Testing::ReadFile(image, start, 512);
      if ((head[36] & 1) != 0) continue;
      chain.push_back(vcn);
      heads.push_back(head);
      starts.push_back(start);
    }
    ASSERT_GT(chain.size(), ntfs::kMaxIndexDepth + 1);
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
      const std::uint64_t start = starts[i];
      std::vector<unsigned char> head = heads[i];
      const std::uint32_t first = Common::LoadLE32(head.data() + 24);
      ASSERT_LE(24 + first + 24, 500u);
      Common::StoreLE32(head.data() + 28, first + 24);  // index length: one entry
      head[36] = 1;                                     // a node with children
      unsigned char* e = head.data() + 24 + first;
      std::memset(e, 0, 24);
      Common::StoreLE16(e + 8, 24);
      Common::StoreLE32(e + 12, 3);
      Common::StoreLE64(e + 16, chain[i + 1]);
      pokes.emplace_back(start, head);
    }
  }
  for (const auto& [at, bytes] : pokes) Poke(image, at, bytes);
  const std::string damaged = dir.Join("damaged.img");
  ASSERT_EQ(Testing::RunShell("cp " + image + " " + damaged), 0);
  {
    Mounted m(image);
    Record r(m, number);
    ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
    EXPECT_EQ(CodeOf([&] { index.First(); }), File::kCorrupted);
    // The descent stopped at the limit.
    EXPECT_LE(index.Tree().CachedBuffers(), ntfs::kMaxIndexDepth);
  }
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + damaged), 0);
}

// --- changes: insertion and deletion ---

// The buffers a tree reaches from its root, read straight from the
// attributes, and the bits its $BITMAP has set.
struct TreeShape {
  std::set<std::uint64_t> reached;
  std::set<std::uint64_t> marked;
  std::uint32_t rootSize = 0;
  std::uint32_t rootFlags = 0;
  std::size_t keys = 0;
  int depth = 0;  // buffer levels below the root
  std::size_t emptyLeaves = 0;
  bool hasAllocation = false;
};

TreeShape ShapeOf(Mounted& m, std::uint32_t number, const std::u16string& name) {
  TreeShape shape;
  Record r(m, number);
  const auto length = static_cast<std::uint32_t>(name.size());
  ntfs::attribute_t root((*r).Find(resizer::kAttrIndexRoot, name.data(), length), ntfs::attribute_eliminator_t{&*r});
  ntfs::attribute_t allocation((*r).Find(resizer::kAttrIndexAllocation, name.data(), length),
                               ntfs::attribute_eliminator_t{&*r});
  ntfs::attribute_t bitmap((*r).Find(resizer::kAttrBitmap, name.data(), length), ntfs::attribute_eliminator_t{&*r});
  EXPECT_TRUE(root);
  if (!root) return shape;
  std::vector<unsigned char> value(root->Size());
  EXPECT_EQ(root->Read(0, value.size(), value.data()), value.size());
  shape.rootSize = static_cast<std::uint32_t>(value.size());
  shape.rootFlags = value[28];
  shape.hasAllocation = static_cast<bool>(allocation);
  const std::uint32_t block = Common::LoadLE32(value.data() + 8);
  const std::uint32_t units = value[12];
  auto walk = [&](auto& self, const unsigned char* node, int depth) -> void {
    ASSERT_LT(depth, 8);
    shape.depth = std::max(shape.depth, depth);
    const std::uint32_t first = Common::LoadLE32(node);
    const std::uint32_t used = Common::LoadLE32(node + 4);
    if (depth > 0 && (node[12] & 1) == 0 && (Common::LoadLE32(node + first + 12) & 2) != 0) ++shape.emptyLeaves;
    for (std::uint32_t at = first; at < used;) {
      const unsigned char* e = node + at;
      const std::uint32_t len = Common::LoadLE16(e + 8);
      const std::uint32_t flags = Common::LoadLE32(e + 12);
      ASSERT_GE(len, 16u);
      if ((flags & 1) != 0) {
        const std::uint64_t vcn = Common::LoadLE64(e + len - 8);
        ASSERT_TRUE(allocation);
        ASSERT_TRUE(shape.reached.insert(vcn).second) << "buffer " << vcn << " reached twice";
        std::vector<unsigned char> buffer(block);
        ASSERT_EQ(allocation->Read(vcn / units * block, block, buffer.data()), block);
        ASSERT_TRUE(resizer::UnpatchRecord(buffer.data(), 40, block));
        ASSERT_EQ(Common::LoadLE64(buffer.data() + 16), vcn);
        self(self, buffer.data() + 24, depth + 1);
      }
      if ((flags & 2) != 0) break;
      ++shape.keys;
      at += len;
    }
  };
  walk(walk, value.data() + 16, 0);
  if (bitmap && allocation) {
    std::vector<unsigned char> bits(bitmap->Size());
    EXPECT_EQ(bitmap->Read(0, bits.size(), bits.data()), bits.size());
    for (std::uint64_t b = 0; b < bits.size() * 8; ++b) {
      if ((bits[b / 8] >> (b % 8) & 1) != 0) shape.marked.insert(b * units);
    }
  }
  return shape;
}

std::vector<unsigned char> LinkValue(const unsigned char* fileName, const resizer::NTFSFileReference& parent,
                                     const std::u16string& name) {
  // The name's length is one byte of the value.
  const std::size_t length = std::min<std::size_t>(name.size(), 255);
  std::vector<unsigned char> value(66 + 2 * length, 0);
  std::memcpy(value.data(), fileName, 66);
  std::memcpy(value.data(), &parent, 8);
  value[64] = static_cast<unsigned char>(length);
  value[65] = 0;  // POSIX: no DOS partner
  for (std::size_t i = 0; i < length; ++i) Common::StoreLE16(value.data() + 66 + 2 * i, name[i]);
  return value;
}

std::vector<unsigned char> DirectoryEntry(std::uint64_t file, const std::vector<unsigned char>& key) {
  std::vector<unsigned char> entry((16 + key.size() + 7) / 8 * 8, 0);
  Common::StoreLE64(entry.data(), file);
  Common::StoreLE16(entry.data() + 8, static_cast<std::uint16_t>(entry.size()));
  Common::StoreLE16(entry.data() + 10, static_cast<std::uint16_t>(key.size()));
  std::memcpy(entry.data() + 16, key.data(), key.size());
  return entry;
}

struct Target {
  std::uint64_t reference;
  std::vector<unsigned char> fileName;  // its $FILE_NAME in "many"
};

// Test helpers link records of "many" into "empty" under new names and
// take the names away again, in random order, in batches large enough to
// split buffers, push the root and empty buffers again.
TEST_F(NtfsIndex, LinksMadeAndRemovedInBatchesKeepTheDirectoryWhatNtfs3gLists) {
  ASSERT_EQ(Testing::MissingPrograms({"ntfs-3g", "python3"}), "") << "these come with the ntfs-3g and python3 packages";
  std::uint32_t emptyDir = 0;
  std::vector<Target> targets;
  {
    Mounted m(image);
    emptyDir = Lookup(m, 5, u"empty");
    Record many(m, Lookup(m, 5, u"many"));
    ntfs::DirectoryIndex index(*m.driver, *many, kI30, ntfs::FileNamesCollator(*m.names));
    for (auto it = index.First(); it && targets.size() < 2400; it = index.Next(*it) ? std::move(it) : nullptr) {
      targets.push_back({Common::LoadLE64(it->Bytes()), std::vector<unsigned char>(it->Key(), it->Key() + 66)});
    }
  }
  ASSERT_EQ(targets.size(), 2400u);
  std::mt19937 random(20261218);
  auto nameFor = [](std::size_t i) {
    std::u16string name = u"link-";
    const std::u16string letters = u"aBcDeFgHiJkLmNoPqRsTuVwXyZ\u00e9\u00c9\u0436\u03b1";
    std::uint32_t x = static_cast<std::uint32_t>(i) * 2654435761u;
    const std::size_t width = 4 + i % 7 * (i % 5 == 0 ? 25 : 3);
    for (std::size_t k = 0; k < width; ++k, x = x * 1103515245u + 12345u) name += letters[(x >> 16) % letters.size()];
    const std::string number = std::to_string(i);
    return name + u"." + std::u16string(number.begin(), number.end());
  };
  std::set<std::size_t> present;
  auto applyBatch = [&](const std::vector<std::size_t>& add, const std::vector<std::size_t>& remove) {
    Mounted m(image);
    Record folder(m, emptyDir);
    const resizer::NTFSFileReference parent = (*folder).Reference();
    ntfs::DirectoryIndex index(*m.driver, *folder, kI30, ntfs::FileNamesCollator(*m.names));
    for (std::size_t i : add) {
      const Target& t = targets[i];
      const std::vector<unsigned char> value = LinkValue(t.fileName.data(), parent, nameFor(i));
      Record file(m, static_cast<std::uint32_t>(t.reference));
      (*file).CreateLink(reinterpret_cast<const resizer::NTFSFileName*>(value.data()),
                         static_cast<std::uint16_t>(value.size()));
      const std::vector<unsigned char> entry = DirectoryEntry(t.reference, value);
      auto it = index.Insert(entry.data(), static_cast<std::uint32_t>(entry.size()));
      ASSERT_TRUE(it);
      ASSERT_EQ(NameOf(*it), nameFor(i));
      present.insert(i);
    }
    for (std::size_t i : remove) {
      const std::u16string name = nameFor(i);
      const std::vector<unsigned char> key = NameKey(name);
      auto it = index.Find(key.data(), static_cast<std::uint32_t>(key.size()));
      ASSERT_TRUE(it) << Utf8(name);
      index.Delete(std::move(it));
      ASSERT_FALSE(index.Find(key.data(), static_cast<std::uint32_t>(key.size()))) << Utf8(name);
      const std::vector<unsigned char> value = LinkValue(targets[i].fileName.data(), parent, name);
      Record file(m, static_cast<std::uint32_t>(targets[i].reference));
      (*file).DeleteLink(reinterpret_cast<const resizer::NTFSFileName*>(value.data()));
      present.erase(i);
    }
    // Every name left is found, in order, and no other.
    std::size_t walked = 0;
    std::vector<unsigned char> previous;
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      std::vector<unsigned char> key(it->Key(), it->Key() + it->KeyLength());
      if (!previous.empty()) {
        EXPECT_GT(index.GetCollator().Compare(key.data(), static_cast<std::uint32_t>(key.size()), previous.data(),
                                              static_cast<std::uint32_t>(previous.size())),
                  0);
      }
      previous = std::move(key);
      ++walked;
    }
    EXPECT_EQ(walked, present.size());
    m.driver->Flush();
  };
  auto apply = [&](const std::vector<std::size_t>& add, const std::vector<std::size_t>& remove) {
    try {
      applyBatch(add, remove);
    } catch (const Common::Error& e) {
      FAIL() << std::hex << e.GetCode() << " at " << e.GetLocation();
    }
  };
  auto check = [&](const char* batch) {
    SCOPED_TRACE(batch);
    int status = -1;
    const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
    EXPECT_EQ(status, 0) << fix;
    EXPECT_EQ(fix.find("FAILED"), std::string::npos) << fix;
    EXPECT_EQ(Testing::RunShell("ntfsresize --info --force " + image + " >/dev/null 2>&1"), 0);
    {
      Mounted m(image);
      const TreeShape shape = ShapeOf(m, emptyDir, kI30);
      EXPECT_EQ(shape.keys, present.size());
      // Emptied buffers are free; every buffer in use is reached once.
      EXPECT_EQ(shape.marked, shape.reached);
    }
    const std::string expected = dir.Join("expected.txt");
    {
      std::string names;
      for (std::size_t i : present) names += Utf8(nameFor(i)) + "\n";
      std::FILE* f = std::fopen(expected.c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fwrite(names.data(), 1, names.size(), f);
      std::fclose(f);
    }
    const std::string mnt = dir.Join("mnt");
    std::filesystem::create_directories(mnt);
    ASSERT_EQ(Testing::RunShell("ntfs-3g -o ro " + image + " " + mnt), 0);
    const std::string out = Testing::Capture(
        "python3 -c 'import os,sys\n"
        "d=sys.argv[1]; want=set(open(sys.argv[2],encoding=\"utf-8\").read().split(\"\\n\"))-{\"\"}\n"
        "got=set(os.listdir(d))\n"
        "bad=[n for n in got if os.stat(os.path.join(d,n)).st_nlink<2]\n"
        "print(len(got), len(want), got==want, len(bad))' " +
            mnt + "/empty " + expected + " 2>&1",
        &status);
    Testing::RunShell("umount " + mnt);
    EXPECT_EQ(out, std::to_string(present.size()) + " " + std::to_string(present.size()) + " True 0\n");
  };
  std::vector<std::size_t> all(targets.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), random);
  apply(all, {});
  check("2,400 links made");
  {
    Mounted m(image);
    const TreeShape shape = ShapeOf(m, emptyDir, kI30);
    EXPECT_EQ(shape.rootFlags, 1u);
    EXPECT_GT(shape.reached.size(), 40u);
    EXPECT_GE(shape.depth, 2) << "three levels or more";
  }
  std::vector<std::size_t> gone(all.begin(), all.begin() + 1700);
  std::shuffle(gone.begin(), gone.end(), random);
  apply({}, gone);
  check("1,700 removed");
  std::vector<std::size_t> back(gone.begin(), gone.begin() + 600);
  std::vector<std::size_t> rest(all.begin() + 1700, all.end());
  apply(back, rest);
  check("600 made again, the other 700 removed");
  std::vector<std::size_t> last(present.begin(), present.end());
  std::shuffle(last.begin(), last.end(), random);
  apply({}, last);
  check("all removed");
  Mounted m(image);
  const TreeShape shape = ShapeOf(m, emptyDir, kI30);
  EXPECT_EQ(shape.rootSize, 48u);
  EXPECT_EQ(shape.rootFlags, 0u);
  EXPECT_TRUE(shape.hasAllocation);
  EXPECT_TRUE(shape.marked.empty());
}

// A self-relative descriptor: owner S-1-5-21-1-2-3-rid, group ...-513 and
// a DACL of `aces` allowing ones, each for another rid.
std::vector<unsigned char> Descriptor(std::uint32_t aces, std::uint32_t rid) {
  // The header, the ACL's header, each ACE's head and SID, the owner's and
  // the group's SIDs, written in place at their final size.
  constexpr std::size_t kSid = 28, kAcl = 20;
  std::vector<unsigned char> d(kAcl + 8 + aces * (8 + kSid) + 2 * kSid, 0);
  std::size_t at = 0;
  auto sid = [&d, &at](std::uint32_t last) {
    const unsigned char head[8] = {1, 5, 0, 0, 0, 0, 0, 5};
    std::memcpy(d.data() + at, head, 8);
    at += 8;
    for (std::uint32_t sub : {21u, 1u, 2u, 3u, last}) {
      Common::StoreLE32(d.data() + at, sub);
      at += 4;
    }
  };
  d[0] = 1;
  Common::StoreLE16(d.data() + 2, 0x8004);
  Common::StoreLE32(d.data() + 16, kAcl);
  d[kAcl] = 2;
  at = kAcl + 8;
  for (std::uint32_t k = 0; k < aces; ++k) {
    Common::StoreLE16(d.data() + at + 2, 36);
    Common::StoreLE32(d.data() + at + 4, 0x1F01FF);
    at += 8;
    sid(rid + 1 + k);
  }
  Common::StoreLE16(d.data() + kAcl + 2, static_cast<std::uint16_t>(at - kAcl));
  Common::StoreLE16(d.data() + kAcl + 4, static_cast<std::uint16_t>(aces));
  Common::StoreLE32(d.data() + 4, static_cast<std::uint32_t>(at));
  sid(rid);
  Common::StoreLE32(d.data() + 8, static_cast<std::uint32_t>(at));
  sid(513);
  return d;
}

// Another descriptor of the same length and hash: the group's last two
// sub-authorities changed so that the hash comes out the same.
std::vector<unsigned char> Collision(const std::vector<unsigned char>& d) {
  std::vector<unsigned char> c = d;
  const std::size_t n = c.size();
  const std::uint32_t target = ntfs::SecureStorage::CountSecurityDescriptorHash(d.data(), static_cast<std::uint32_t>(n));
  Common::StoreLE32(c.data() + n - 8, Common::LoadLE32(c.data() + n - 8) ^ 0x100);
  const std::uint32_t h = ntfs::SecureStorage::CountSecurityDescriptorHash(c.data(), static_cast<std::uint32_t>(n - 4));
  Common::StoreLE32(c.data() + n - 4, target - ((h << 3) | (h >> 29)));
  return c;
}

// New descriptors stored as the volume keeps them: once each, under new
// ids, colliding hashes told apart, no entry across a block, every entry
// mirrored; ntfssecaudit finds no error and ntfs-3g reads them.
TEST_F(NtfsIndex, WrittenDescriptorsAreStoredOnceMirroredAndAuditedClean) {
  ASSERT_EQ(Testing::MissingPrograms({"ntfssecaudit", "getfattr", "ntfs-3g"}), "")
      << "these come with the ntfs-3g and attr packages";
  const std::vector<unsigned char> small = Descriptor(2, 1000);
  const std::vector<unsigned char> twin = Collision(small);
  ASSERT_NE(small, twin);
  ASSERT_EQ(ntfs::SecureStorage::CountSecurityDescriptorHash(small.data(), static_cast<std::uint32_t>(small.size())),
            ntfs::SecureStorage::CountSecurityDescriptorHash(twin.data(), static_cast<std::uint32_t>(twin.size())));
  std::vector<std::vector<unsigned char>> large;
  for (std::uint32_t k = 0; k < 9; ++k) large.push_back(Descriptor(1000, 5000 + 2000 * k));
  // Files whose descriptor ntfs-3g takes from $Secure by their id.
  for (const char* name : {"zeta", "beta"}) {
    ASSERT_EQ(Testing::RunShell("ntfssecaudit " + image + " 700 /ten/" + name + " >/dev/null 2>&1"), 0) << name;
  }
  std::uint32_t smallId = 0;
  std::uint32_t largeId = 0;
  {
    Mounted m(image);
    ntfs::SecureStorage& secure = m.driver->GetSecureStorage();
    auto write = [&](const std::vector<unsigned char>& d) {
      return secure.WriteSecurityDescriptor(d.data(), static_cast<std::uint32_t>(d.size()));
    };
    const std::uint32_t base = secure.NextId();
    smallId = write(small);
    EXPECT_EQ(smallId, base);
    EXPECT_EQ(write(small), smallId);
    EXPECT_EQ(secure.NextId(), base + 1);
    const std::uint32_t twinId = write(twin);
    EXPECT_EQ(twinId, base + 1);
    EXPECT_EQ(write(small), smallId);
    EXPECT_EQ(write(twin), twinId);
    EXPECT_EQ(secure.ReadSecurityDescriptor(smallId), small);
    EXPECT_EQ(secure.ReadSecurityDescriptor(twinId), twin);
    std::vector<std::uint32_t> ids;
    for (const auto& d : large) ids.push_back(write(d));
    largeId = ids.back();
    // Where each went, as $SII tells it.
    Record r(m, 9);
    ntfs::SecurityIdIndex sii(*m.driver, *r, u"$SII", {});
    ntfs::attribute_t sds((*r).Find(resizer::kAttrData, u"$SDS", 4), ntfs::attribute_eliminator_t{&*r});
    ASSERT_TRUE(sds);
    std::uint64_t previous = 0;
    bool moved = false;
    for (std::size_t k = 0; k < ids.size(); ++k) {
      SCOPED_TRACE(k);
      EXPECT_EQ(ids[k], base + 2 + k);
      EXPECT_EQ(secure.ReadSecurityDescriptor(ids[k]), large[k]);
      unsigned char key[4];
      Common::StoreLE32(key, ids[k]);
      auto it = sii.Find(key, 4);
      ASSERT_TRUE(it);
      const std::uint64_t offset = Common::LoadLE64(it->Bytes() + 28);
      const std::uint32_t length = Common::LoadLE32(it->Bytes() + 36);
      EXPECT_EQ(length, large[k].size() + 20);
      EXPECT_EQ(offset % 16, 0u);
      EXPECT_EQ(offset / 0x40000 % 2, 0u) << "in a primary block";
      EXPECT_LE(offset % 0x40000 + length, 0x40000u) << "inside its block";
      if (offset / 0x80000 != previous / 0x80000) {
        EXPECT_EQ(offset % 0x80000, 0u) << "at the start of the next pair";
        moved = true;
      }
      previous = offset;
      std::vector<unsigned char> primary(length);
      std::vector<unsigned char> mirror(length);
      ASSERT_EQ(sds->Read(offset, length, primary.data()), length);
      ASSERT_EQ(sds->Read(offset + 0x40000, length, mirror.data()), length);
      EXPECT_EQ(primary, mirror);
    }
    EXPECT_TRUE(moved);
    // Two files take the new ids, for ntfs-3g to read.
    const std::uint32_t ten = Lookup(m, 5, u"ten");
    for (const auto& [name, id] : {std::pair{std::u16string(u"zeta"), smallId}, std::pair{std::u16string(u"beta"), largeId}}) {
      Record file(m, Lookup(m, ten, name));
      ntfs::attribute_t info((*file).Find(resizer::kAttrStandardInformation, nullptr, 0),
                             ntfs::attribute_eliminator_t{&*file});
      ASSERT_TRUE(info);
      unsigned char word[4];
      Common::StoreLE32(word, id);
      ASSERT_EQ(info->Write(52, 4, word), 4u);
    }
    m.driver->Flush();
  }
  int status = -1;
  const std::string audit = Testing::Capture("ntfssecaudit -a " + image + " 2>&1", &status);
  EXPECT_NE(audit.find("No errors were found"), std::string::npos) << audit;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
  const std::string mnt = dir.Join("mnt");
  std::filesystem::create_directories(mnt);
  ASSERT_EQ(Testing::RunShell("ntfs-3g -o ro " + image + " " + mnt), 0);
  const auto zeta = Hex(Testing::Capture("getfattr -h -e hex -n system.ntfs_acl " + mnt + "/ten/zeta 2>/dev/null"));
  const auto beta = Hex(Testing::Capture("getfattr -h -e hex -n system.ntfs_acl " + mnt + "/ten/beta 2>/dev/null"));
  ASSERT_EQ(Testing::RunShell("umount " + mnt), 0);
  EXPECT_EQ(zeta, small);
  EXPECT_EQ(beta, large.back());
  // A later mount finds the next id past them.
  Mounted m(image);
  EXPECT_EQ(m.driver->GetSecureStorage().NextId(), largeId + 1);
}

// A new index from its first entry to its first buffer and back: the
// 48-byte root, the push into the buffer at VCN 0 with a 56-byte root,
// keys refused twice, entries too large for a split half, and the root
// made small again when its one child goes.
TEST_F(NtfsIndex, ANewIndexGrowsIntoItsFirstBufferAndShrinksBack) {
  Mounted m(image);
  resizer::NTFSFileReference reference{};
  ntfs::BaseFileRecordImpl& record = m.Records().Create(reference);
  const auto number = static_cast<std::uint32_t>(reference.recordLow.Get());
  std::vector<std::u16string> names;
  {
    ntfs::DirectoryIndex index(*m.driver, record, kI30, resizer::kAttrFileName, ntfs::FileNamesCollator(*m.names));
    EXPECT_NE(record.Record().recordFlags.Get() & resizer::kRecordDirectory, 0);
    EXPECT_EQ(CodeOf([&] {
                ntfs::DirectoryIndex again(*m.driver, record, kI30, resizer::kAttrFileName,
                                           ntfs::FileNamesCollator(*m.names));
              }),
              File::kAlreadyExist);
    TreeShape shape = ShapeOf(m, number, kI30);
    EXPECT_EQ(shape.rootSize, 48u);
    EXPECT_EQ(shape.rootFlags, 0u);
    EXPECT_EQ(shape.keys, 0u);
    EXPECT_FALSE(shape.hasAllocation);
    EXPECT_FALSE(index.First());
    EXPECT_FALSE(index.Next(*index.BeforeFirst()));
    resizer::NTFSFileReference self = reference;
    for (std::size_t i = 0; shape.rootFlags == 0; ++i) {
      ASSERT_LT(i, 100u);
      names.push_back(std::u16string(u"entry-").append(20, static_cast<char16_t>(u'a' + i % 26)).append(1, static_cast<char16_t>(u'A' + i / 26)));
      const std::vector<unsigned char> key = LinkValue(std::vector<unsigned char>(66, 0).data(), self, names.back());
      const std::vector<unsigned char> entry = DirectoryEntry(Common::LoadLE64(reinterpret_cast<const unsigned char*>(&self)), key);
      ASSERT_TRUE(index.Insert(entry.data(), static_cast<std::uint32_t>(entry.size())));
      shape = ShapeOf(m, number, kI30);
    }
    // The root moved into the lowest buffer of a new $BITMAP.
    EXPECT_EQ(shape.rootSize, 56u);
    EXPECT_EQ(shape.reached, (std::set<std::uint64_t>{0}));
    EXPECT_EQ(shape.marked, shape.reached);
    EXPECT_EQ(shape.keys, names.size());
    {
      // A walk from before the first entry meets every name once.
      auto walk = index.BeforeFirst();
      std::size_t seen = 0;
      while (index.Next(*walk)) ++seen;
      EXPECT_EQ(seen, names.size());
    }
    // A key present is refused, and nothing changes.
    m.driver->Flush();
    const std::string before = dir.Join("before.img");
    ASSERT_EQ(Testing::RunShell("cp " + image + " " + before), 0);
    const std::vector<unsigned char> key = LinkValue(std::vector<unsigned char>(66, 0).data(), self, names[3]);
    std::vector<unsigned char> entry = DirectoryEntry(7, key);
    EXPECT_EQ(CodeOf([&] { index.Insert(entry.data(), static_cast<std::uint32_t>(entry.size())); }),
              File::kAlreadyExist);
    m.driver->Flush();
    EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + before), 0);
    // An entry no split could place is refused before anything changes.
    Record o(m, Lookup(m, 11, u"$ObjId"));
    ntfs::ObjIdIndex objIds(*m.driver, *o, u"$O", {});
    std::vector<unsigned char> huge(2104, 0);
    Common::StoreLE16(huge.data(), 32);
    Common::StoreLE16(huge.data() + 2, 2104 - 32);
    Common::StoreLE16(huge.data() + 8, 2104);
    Common::StoreLE16(huge.data() + 10, 16);
    huge[16] = 0x42;
    EXPECT_EQ(objIds.Tree().MaxEntryLength(), 1992u);
    EXPECT_EQ(CodeOf([&] { objIds.Insert(huge.data(), 2104); }), File::kDiskFull);
    m.driver->Flush();
    EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + before), 0);
    // Every key out: the last one takes the buffer with it.
    for (std::size_t i = 0; i < names.size(); ++i) {
      auto it = ntfs::FindName(index, names[i].data(), static_cast<std::uint32_t>(names[i].size()));
      ASSERT_TRUE(it) << i;
      index.Delete(std::move(it));
      shape = ShapeOf(m, number, kI30);
      EXPECT_EQ(shape.keys, names.size() - i - 1);
      if (i + 1 < names.size()) {
        EXPECT_EQ(shape.rootSize, 56u);
      }
    }
    EXPECT_EQ(shape.rootSize, 48u);
    EXPECT_EQ(shape.rootFlags, 0u);
    EXPECT_TRUE(shape.hasAllocation);
    EXPECT_TRUE(shape.marked.empty());
    EXPECT_FALSE(index.First());
  }
  m.Records().Close(record);
}

// A deletion that would need a buffer it cannot get on a full volume is
// refused before its first change.
TEST_F(NtfsIndex, ADeletionThatCannotReserveItsBuffersChangesNothing) {
  Mounted m(image);
  const std::uint32_t thousand = Lookup(m, 5, u"thousand");
  const TreeShape shape = ShapeOf(m, thousand, kI30);
  std::uint64_t blocks = 0;
  {
    Record r(m, thousand);
    ntfs::attribute_t allocation((*r).Find(resizer::kAttrIndexAllocation, kI30.data(), 4),
                                 ntfs::attribute_eliminator_t{&*r});
    ASSERT_TRUE(allocation);
    blocks = allocation->Size() / 4096;
  }
  ASSERT_EQ(shape.marked.size(), blocks) << "ntfs-3g leaves no free buffer";
  std::uint32_t obtained = 0;
  (void)m.driver->GetClusterAllocator().Allocate(0x7FFFFFFF, &obtained, false);
  ASSERT_GT(obtained, 0u);
  Record r(m, thousand);
  ntfs::DirectoryIndex index(*m.driver, *r, kI30, ntfs::FileNamesCollator(*m.names));
  // The first leaf loses all its keys but one: those removals take no
  // buffer, so the full volume lets them through.
  auto it = index.First();
  ASSERT_TRUE(it);
  const std::uint64_t leaf = it->NodeVcn();
  ASSERT_NE(leaf, ntfs::ITreeNode::kRootVcn);
  unsigned int keys = 0;
  for (auto walk = index.First(); walk && walk->NodeVcn() == leaf; walk = index.Next(*walk) ? std::move(walk) : nullptr)
    ++keys;
  ASSERT_GT(keys, 1u);
  for (unsigned int k = 1; k < keys; ++k) {
    ASSERT_EQ(CodeOf([&] { index.Delete(index.First()); }), 0u) << k;
  }
  // Its last key would empty it, and the key above it would go in again
  // at the front of the next leaf: names of that key's length, just after
  // it, fill that leaf until the key no longer fits there.
  it = index.First();
  ASSERT_TRUE(index.Next(*it));
  const std::vector<unsigned char> above(it->Key(), it->Key() + it->KeyLength());
  const std::u16string aboveName = NameOf(*it);
  ASSERT_FALSE(aboveName.empty());
  const std::uint64_t file = Common::LoadLE64(it->Bytes());
  resizer::NTFSFileReference parent{};
  std::memcpy(&parent, above.data(), sizeof parent);
  auto needs = [&] { return index.Tree().DeleteNeeds(*index.First()); };
  for (char16_t c = static_cast<char16_t>(aboveName.back() + 1); needs() == 0 && c < aboveName.back() + 4000; ++c) {
    if (c == u'/' || (c >= 0xD800 && c < 0xE000)) continue;
    std::u16string name = aboveName;
    name.back() = c;
    const std::vector<unsigned char> entry = DirectoryEntry(file, LinkValue(above.data(), parent, name));
    (void)CodeOf([&] { (void)index.Insert(entry.data(), static_cast<std::uint32_t>(entry.size())); });
  }
  ASSERT_GT(needs(), 0u);
  std::set<std::u16string> before;
  for (auto walk = index.First(); walk; walk = index.Next(*walk) ? std::move(walk) : nullptr) before.insert(NameOf(*walk));
  it = index.First();
  ASSERT_EQ(it->NodeVcn(), leaf);
  const std::u16string name = NameOf(*it);
  EXPECT_EQ(CodeOf([&] { index.Delete(std::move(it)); }), File::kDiskFull);
  std::set<std::u16string> after;
  for (auto walk = index.First(); walk; walk = index.Next(*walk) ? std::move(walk) : nullptr) after.insert(NameOf(*walk));
  EXPECT_EQ(after, before);
  EXPECT_TRUE(ntfs::FindName(index, name.data(), static_cast<std::uint32_t>(name.size())));
  EXPECT_EQ(ShapeOf(m, thousand, kI30).marked, shape.marked);
}

// Placement counts in 32 bits: an $SDS of 4 GiB or more takes no new
// descriptor, and nothing is written.
TEST_F(NtfsIndex, AnSdsOfFourGibibytesTakesNoNewDescriptor) {
  Mounted m(image);
  Record r(m, 9);
  ntfs::attribute_t sds((*r).Find(resizer::kAttrData, u"$SDS", 4), ntfs::attribute_eliminator_t{&*r});
  ASSERT_TRUE(sds);
  auto& non = *reinterpret_cast<resizer::NTFSNonresAttr*>(sds->Header());
  const resizer::NTFSNonresAttr kept = non;
  // Only in memory: the sizes a 4 GiB stream would have.
  non.allocatedSize.Set(0x100000000ull + 0x40000);
  non.dataSize.Set(0x100000000ull + 0x40000);
  ntfs::SecureStorage& secure = m.driver->GetSecureStorage();
  const std::uint32_t next = secure.NextId();
  const std::vector<unsigned char> fresh = Descriptor(3, 777);
  EXPECT_EQ(CodeOf([&] { secure.WriteSecurityDescriptor(fresh.data(), static_cast<std::uint32_t>(fresh.size())); }),
            File::kUnsupported);
  EXPECT_EQ(secure.NextId(), next);
  non = kept;
  EXPECT_EQ(Testing::RunShell("cmp -s " + image + " " + s_made), 0);
}

// Random insertions and deletions of entries from 32 bytes up to the
// largest a split can place, in a view index of a new record: after every
// step the walk gives the keys left in order, each is found, and the
// buffers in use are exactly those the root reaches.
TEST_F(NtfsIndex, RandomInsertionsAndDeletionsOfEntriesOfEverySizeKeepTheTreeWhole) {
  Mounted m(image);
  resizer::NTFSFileReference reference{};
  ntfs::BaseFileRecordImpl& record = m.Records().Create(reference);
  const auto number = static_cast<std::uint32_t>(reference.recordLow.Get());
  const std::u16string name = u"$X";
  {
    ntfs::ObjIdIndex index(*m.driver, record, name, 0, {});
    const std::uint32_t largest = index.Tree().MaxEntryLength() - 8;
    std::mt19937 random(4242);
    std::map<std::uint32_t, std::uint32_t> model;  // key word -> entry length
    auto entryOf = [](std::uint32_t word, std::uint32_t length) {
      std::vector<unsigned char> entry(length, 0);
      Common::StoreLE16(entry.data(), 32);
      Common::StoreLE16(entry.data() + 2, static_cast<std::uint16_t>(length - 32));
      Common::StoreLE16(entry.data() + 8, static_cast<std::uint16_t>(length));
      Common::StoreLE16(entry.data() + 10, 16);
      // The first word decides the order (big-endian bytes in a
      // little-endian word).
      Common::StoreLE32(entry.data() + 16, word);
      for (std::uint32_t k = 32; k < length; ++k) entry[k] = static_cast<unsigned char>(word + k);
      return entry;
    };
    int step = 0;
    auto run = [&] {
    for (; step < 3000; ++step) {
      SCOPED_TRACE(step);
      const bool insert = model.empty() || random() % 100 < (step < 1500 ? 65 : 35);
      if (insert) {
        const std::uint32_t word = random() % 100000;
        if (model.count(word) != 0) continue;
        const std::uint32_t pick = random() % 10;
        std::uint32_t length = pick < 6 ? 32 + random() % 200 : pick < 9 ? 300 + random() % 900 : largest - random() % 64;
        length = std::min((length + 7) & ~7u, largest);
        const std::vector<unsigned char> entry = entryOf(word, length);
        auto it = index.Insert(entry.data(), length);
        ASSERT_TRUE(it);
        ASSERT_EQ(Common::LoadLE32(it->Key()), word);
        model[word] = length;
      } else {
        auto at = model.begin();
        std::advance(at, random() % model.size());
        unsigned char key[16] = {};
        Common::StoreLE32(key, at->first);
        auto it = index.Find(key, 16);
        ASSERT_TRUE(it);
        index.Delete(std::move(it));
        ASSERT_FALSE(index.Find(key, 16));
        model.erase(at);
      }
      {
        const TreeShape quick = ShapeOf(m, number, name);
        ASSERT_EQ(quick.emptyLeaves, 0u) << (insert ? "insert" : "delete");
      }
      if (step % 50 != 0 && step != 2999) continue;
      auto it = index.First();
      for (const auto& [word, length] : model) {
        ASSERT_TRUE(it);
        ASSERT_EQ(Common::LoadLE32(it->Key()), word);
        const std::uint32_t bare = (it->Entry().entryFlags.Get() & 1) != 0 ? it->Length() - 8 : it->Length();
        ASSERT_EQ(bare, length);
        EXPECT_EQ(std::memcmp(it->Bytes() + 32, entryOf(word, length).data() + 32, length - 32), 0);
        if (!index.Next(*it)) it.reset();
      }
      ASSERT_FALSE(it);
      const TreeShape shape = ShapeOf(m, number, name);
      ASSERT_EQ(shape.keys, model.size());
      ASSERT_EQ(shape.marked, shape.reached);
    }
    };
    try {
      run();
    } catch (const Common::Error& e) {
      FAIL() << "step " << step << ": " << std::hex << e.GetCode() << " at " << (e.GetLocation() & 0xFFFFFFFF) << std::dec
             << " keys " << model.size();
    }
  }
  m.Records().Close(record);
  m.driver->Flush();
  int status = -1;
  const std::string fix = Testing::Capture("ntfsfix -n " + image + " 2>&1", &status);
  EXPECT_EQ(status, 0) << fix;
}

// A split whose separator the root cannot take (the record full, no
// cluster and no record free for room-making) fails after the split was
// made: the change is undone, and the tree is the one it was.
TEST_F(NtfsIndex, AnInsertionThatFailsAfterItsSplitLeavesTheTreeAsItWas) {
  Mounted m(image);
  resizer::NTFSFileReference reference{};
  ntfs::BaseFileRecordImpl& record = m.Records().Create(reference);
  const auto number = static_cast<std::uint32_t>(reference.recordLow.Get());
  const std::u16string name = u"$X";
  std::vector<ntfs::BaseFileRecordImpl*> taken;
  {
    ntfs::ObjIdIndex index(*m.driver, record, name, 0, {});
    auto entryOf = [](std::uint32_t word) {
      std::vector<unsigned char> entry(200, 0);
      Common::StoreLE16(entry.data(), 32);
      Common::StoreLE16(entry.data() + 2, 200 - 32);
      Common::StoreLE16(entry.data() + 8, 200);
      Common::StoreLE16(entry.data() + 10, 16);
      Common::StoreLE32(entry.data() + 16, word);
      return entry;
    };
    std::set<std::uint32_t> present;
    auto insert = [&](std::uint32_t word) {
      const auto entry = entryOf(word);
      (void)index.Insert(entry.data(), 200);
      present.insert(word);
    };
    // Entries until the root holds its first separator over two leaves.
    ntfs::attribute_t root(record.Find(resizer::kAttrIndexRoot, name.data(), 2), ntfs::attribute_eliminator_t{&record});
    ASSERT_TRUE(root);
    for (std::uint32_t word = 1000; ShapeOf(m, number, name).rootFlags == 0 || root->Size() <= 56; word += 10) {
      ASSERT_LT(word, 2000u);
      insert(word);
    }
    ASSERT_EQ(ShapeOf(m, number, name).depth, 1);
    ASSERT_LT(root->Header()->attrLength.Get(), 320u) << "the root is not movable";
    // The record full, then the volume and the MFT; one cluster is left,
    // for the buffer the next split takes.
    ntfs::attribute_t fill(record.Insert(resizer::kAttrData, u"fill", 4, true), ntfs::attribute_eliminator_t{&record});
    ASSERT_TRUE(fill);
    const std::uint32_t free = record.FreeSpace(record.Record());
    ASSERT_GT(free, 120u);
    ASSERT_EQ(fill->Write(0, free - 100, nullptr), free - 100);
    root.reset();
    std::uint32_t obtained = 0;
    const auto clusters = m.driver->GetClusterAllocator().Allocate(0x7FFFFFFF, &obtained, false);
    ASSERT_FALSE(clusters.empty());
    for (int k = 0; k < 100000; ++k) {
      resizer::NTFSFileReference more{};
      try {
        taken.push_back(&m.Records().Create(more));
      } catch (const Common::Error&) {
        break;
      }
    }
    m.driver->GetClusterAllocator().Free(clusters.back().first, std::uint64_t{1});
    const TreeShape before = ShapeOf(m, number, name);
    ASSERT_EQ(before.marked, before.reached);
    // Entries go in until one needs the root to grow.
    unsigned int code = 0;
    std::uint32_t failed = 0;
    ntfs::attribute_t allocation(record.Find(resizer::kAttrIndexAllocation, name.data(), 2),
                                 ntfs::attribute_eliminator_t{&record});
    ASSERT_TRUE(allocation);
    const std::uint64_t reserved = allocation->Size();
    for (std::uint32_t word = 1001; word < 2000 && code == 0; word += 10) {
      code = CodeOf([&] { insert(word); });
      failed = word;
    }
    // The failing insertion got its buffer (the last cluster): it failed
    // later, when the root could not take the separator.
    EXPECT_EQ(allocation->Size(), reserved + 4096);
    ASSERT_EQ(code, File::kDiskFull);
    present.erase(failed);
    const TreeShape after = ShapeOf(m, number, name);
    EXPECT_EQ(after.keys, present.size());
    EXPECT_EQ(after.marked, after.reached);
    std::size_t walked = 0;
    for (auto it = index.First(); it; it = index.Next(*it) ? std::move(it) : nullptr) {
      EXPECT_EQ(present.count(Common::LoadLE32(it->Key())), 1u);
      ++walked;
    }
    EXPECT_EQ(walked, present.size());
    for (std::uint32_t word : present) {
      unsigned char key[16] = {};
      Common::StoreLE32(key, word);
      EXPECT_TRUE(index.Find(key, 16)) << word;
    }
    unsigned char key[16] = {};
    Common::StoreLE32(key, failed);
    EXPECT_FALSE(index.Find(key, 16));
  }
  for (auto* r : taken) m.Records().Close(*r);
  m.Records().Close(record);
}

}  // namespace
