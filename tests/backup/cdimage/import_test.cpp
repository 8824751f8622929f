// The previous session read back into the image model: sessions of our own
// (Joliet, and UDF) and of xorriso, a multi-extent file, a foreign UDF
// session, the start of the next emulated session, and damaged sessions
// patched with dd.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "backup/cdimage/cd_image.h"
#include "backup/cdimage/udf.h"
#include "common/endian.h"
#include "file/buffered_file.h"
#include "file/file_error.h"
#include "file/unix/posix_file.h"
#include "tests/backup/cdimage/cd_test_util.h"
#include "tests/backup/cdimage/udf_session.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace import_test {

using CdImageTest::W;
using Testing::Quote;

void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

// Imports the session at byte 0 of `image` into a new builder.
unsigned ImportImage(const std::string& image, bool withUdf, CDImageBuilderISO* into = nullptr) {
  CDImageBuilderISO own(withUdf);
  CDImageBuilderISO& builder = into ? *into : own;
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0xFFFFFFFF;
  posix_file reader(fd, false);
  builder.LoadPreviousSession(&reader);
  return builder.PeekError().GetCode();
}

// Compares an imported tree with the one that was written.
void ExpectSameTree(const CDImageDir& written, const CDImageDir& read, bool udf, const std::string& path = "/") {
  ASSERT_EQ(read.children.size(), written.children.size()) << path;
  for (const auto& child : written.children) {
    SCOPED_TRACE(path + Common::WStringToUtf8(child->name));
    const CDImageFile* found = read.Find(child->name);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, child->name);
    ASSERT_EQ(found->IsDir(), child->IsDir());
    if (udf) {
      EXPECT_EQ(found->udf_sector, child->udf_sector);
    }
    // An empty file has no data, so no sector of its own.
    if ((!child->IsDir() || !udf) && child->size != 0) {
      EXPECT_EQ(found->sector, child->sector);
    }
    if (!child->IsDir()) {
      EXPECT_EQ(found->size, child->size);
      EXPECT_EQ(static_cast<const CDImageOldFile*>(found)->has_udf_entry, udf);
    } else {
      ExpectSameTree(static_cast<const CDImageDir&>(*child), static_cast<const CDImageDir&>(*found), udf,
                     path + Common::WStringToUtf8(child->name) + "/");
    }
  }
}

unsigned Damaged(const std::string& image, const std::string& copy, bool udf,
                 const std::function<void(std::vector<unsigned char>&)>& change);

class Import : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(Testing::MissingPrograms({"xorriso", "mkudffs", "dd", "truncate"}), ""); }
  // A small tree of three levels, made at run time.
  std::string Tree() {
    const std::string tree = m_dir.Join("tree");
    EXPECT_EQ(Testing::RunShell("mkdir -p " + Quote(tree + "/d1/d2/d3") + " " + Quote(tree + "/other") +
                                " && echo hello > " + Quote(tree + "/a.txt") + " && head -c 5000 /dev/urandom > " +
                                Quote(tree + "/d1/b.bin") + " && : > " + Quote(tree + "/d1/d2/empty") +
                                " && echo deep > " + Quote(tree + "/d1/d2/d3/c.txt") + " && echo x > " +
                                Quote(tree + "/other/Grüße.txt")),
              0);
    return tree;
  }
  // Writes our own session of `tree` to `image`; the builder keeps the
  // sectors it placed.
  void OwnSession(CDImageBuilderISO& builder, const std::string& tree, const std::string& image) {
    CdImageTest::AddTree(builder, tree);
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    posix_file out(fd, false);
    builder.WriteImage(&out, 0xFFFFFFFF);
    ASSERT_FALSE(builder.IsErrorPending()) << std::hex << builder.PeekError().GetCode();
  }
  Testing::TempDir m_dir;
};

TEST_F(Import, OurOwnSessionsComeBackWithTheirTrees) {
  const std::string tree = Tree();
  CDImageBuilderISO joliet(false), udf(true);
  OwnSession(joliet, tree, m_dir.Join("joliet.iso"));
  OwnSession(udf, tree, m_dir.Join("udf.iso"));

  CDImageBuilderISO fromJoliet(false);
  ASSERT_EQ(ImportImage(m_dir.Join("joliet.iso"), false, &fromJoliet), 0u);
  ExpectSameTree(*joliet.root, *fromJoliet.root, false);
  EXPECT_EQ(fromJoliet.root->sector, joliet.root->sector);
  EXPECT_EQ(fromJoliet.session_sectors, joliet.session_sectors);

  // A builder that writes UDF takes a Joliet-only session's tree; its old
  // entries get File Entries of their own later.
  CDImageBuilderISO joliet2udf(true);
  ASSERT_EQ(ImportImage(m_dir.Join("joliet.iso"), true, &joliet2udf), 0u);
  ExpectSameTree(*joliet.root, *joliet2udf.root, false);

  CDImageBuilderISO fromUdf(true);
  ASSERT_EQ(ImportImage(m_dir.Join("udf.iso"), true, &fromUdf), 0u);
  ExpectSameTree(*udf.root, *fromUdf.root, true);
  EXPECT_EQ(fromUdf.root->udf_sector, udf.root->udf_sector);
  // A session with UDF needs a builder that writes UDF.
  EXPECT_EQ(ImportImage(m_dir.Join("udf.iso"), false), File::kCorrupted);

  // Nothing may come before the import.
  CDImageBuilderISO used(false);
  used.AddFile(new buf_ifile<char>("x", 1), W("x").c_str());
  EXPECT_EQ(ImportImage(m_dir.Join("joliet.iso"), false, &used), File::kCreateError);
  CDImageBuilderISO none(false);
  none.LoadPreviousSession(nullptr);
  EXPECT_EQ(none.PeekError().GetCode(), File::kReadError);
}

// A session with UDF over an older one without it (a CD recorded before
// its sessions carried UDF): the old files' data lie below sector 257, so
// the new session's partition starts at the lowest of them. The session is
// read back through its UDF tree with every file where it was, by the
// outside walker and by udfinfo within the session's bounds.
TEST_F(Import, AUdfSessionOverAnOlderOneStartsItsPartitionAtTheOldFiles) {
  const std::string tree = Tree();
  const std::string image = m_dir.Join("grown.iso");
  CDImageBuilderISO older(false);
  OwnSession(older, tree, image);
  CDImageBuilderISO next(true);
  ASSERT_EQ(ImportImage(image, true, &next), 0u);
  std::uint32_t lowest = Udf::kPartitionStart;
  std::vector<const CDImageDir*> dirs{next.root.get()};
  while (!dirs.empty()) {
    const CDImageDir* dir = dirs.back();
    dirs.pop_back();
    for (const auto& child : dir->children) {
      if (child->IsDir()) dirs.push_back(static_cast<const CDImageDir*>(child.get()));
      else if (child->size > 0) lowest = std::min(lowest, child->sector);
    }
  }
  ASSERT_LT(lowest, Udf::kPartitionStart);
  const std::uint32_t start = (older.session_sectors + 15) / 16 * 16;
  const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  CdImageTest::SectorWriter out(fd, start);
  next.BurnEx(&out, start, start + 100000, 0);
  ::close(fd);
  ASSERT_FALSE(next.IsErrorPending()) << std::hex << next.PeekError().GetCode();
  const std::uint32_t end = start + next.session_sectors;

  const std::string walk = Testing::Capture(std::string("python3 ") + KESTROM_TESTS_DIR + "/backup/cdimage/check-udf-tags " +
                                            Quote(image) + " " + std::to_string(end - 1) + " 2>&1");
  EXPECT_NE(walk.find("partition_start=" + std::to_string(lowest) + " "), std::string::npos) << walk;
  const std::string files = Testing::Capture("find " + Quote(tree) + " -type f | wc -l");
  const std::string info = Testing::Capture("udfinfo --blocksize=2048 --startblock=" + std::to_string(start) +
                                            " --lastblock=" + std::to_string(end - 1) + " " + Quote(image) + " 2>&1");
  EXPECT_NE(info.find("numfiles=" + files), std::string::npos) << info;

  CDImageBuilderISO again(true);
  const int rfd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  posix_file reader(rfd, false);
  reader.Seek(static_cast<long long>(start) * 2048);
  again.LoadPreviousSession(&reader);
  ASSERT_FALSE(again.IsErrorPending()) << std::hex << again.PeekError().GetCode();
  ExpectSameTree(*next.root, *again.root, true);
}

// An older session may list a file in the system area below sector 16 (a
// foreign writer's, or damage the Joliet import takes as it stands): a UDF
// session over it starts its partition there, and that session is read back
// as ours, so the disc takes one more session after it.
TEST_F(Import, AUdfPartitionStartingInTheSystemAreaReadsBack) {
  const std::string tree = Tree();
  const std::string image = m_dir.Join("low.iso");
  CDImageBuilderISO older(false);
  auto* low = new CDImageOldFile(W("low.bin"));
  low->sector = 7;
  low->SetSize(4096);
  older.root->Append(low);
  OwnSession(older, tree, image);
  CDImageBuilderISO next(true);
  ASSERT_EQ(ImportImage(image, true, &next), 0u);
  const std::uint32_t start = (older.session_sectors + 15) / 16 * 16;
  {
    const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CdImageTest::SectorWriter out(fd, start);
    next.BurnEx(&out, start, start + 100000, 0);
    ::close(fd);
  }
  ASSERT_FALSE(next.IsErrorPending()) << std::hex << next.PeekError().GetCode();
  const std::uint32_t end = start + next.session_sectors;
  const std::string walk = Testing::Capture(std::string("python3 ") + KESTROM_TESTS_DIR + "/backup/cdimage/check-udf-tags " +
                                            Quote(image) + " " + std::to_string(end - 1) + " 2>&1");
  EXPECT_NE(walk.find("partition_start=7 "), std::string::npos) << walk;
  const std::string files = Testing::Capture("find " + Quote(tree) + " -type f | wc -l");
  const std::string info = Testing::Capture("udfinfo --blocksize=2048 --startblock=" + std::to_string(start) +
                                            " --lastblock=" + std::to_string(end - 1) + " " + Quote(image) + " 2>&1");
  EXPECT_NE(info.find("numfiles=" + std::to_string(std::stoi(files) + 1)), std::string::npos) << info;

  CDImageBuilderISO again(true);
  const int rfd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(rfd, 0);
  posix_file reader(rfd, false);
  reader.Seek(static_cast<long long>(start) * 2048);
  again.LoadPreviousSession(&reader);
  ASSERT_FALSE(again.IsErrorPending()) << std::hex << again.PeekError().GetCode();
  ExpectSameTree(*next.root, *again.root, true);
  EXPECT_EQ(again.root->Find(W("low.bin"))->sector, 7u);
}

TEST_F(Import, XorrisoSessionsAndAMultiExtentFile) {
  const std::string tree = Tree();
  ASSERT_EQ(Testing::RunShell("xorriso -as mkisofs -quiet -J -o " + Quote(m_dir.Join("x.iso")) + " " + Quote(tree) +
                              " 2>/dev/null"),
            0);
  CDImageBuilderISO builder(false);
  ASSERT_EQ(ImportImage(m_dir.Join("x.iso"), false, &builder), 0u);
  // The names come without their ";1".
  const CDImageFile* a = builder.root->Find(W("a.txt"));
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size, 6);
  ASSERT_NE(builder.root->Find(W("other")), nullptr);
  const auto* other = static_cast<const CDImageDir*>(builder.root->Find(W("other")));
  ASSERT_NE(other->Find(W("Grüße.txt")), nullptr);
  const auto* d1 = static_cast<const CDImageDir*>(builder.root->Find(W("d1")));
  ASSERT_NE(d1, nullptr);
  EXPECT_EQ(d1->Find(W("b.bin"))->size, 5000);
  // The file's data is where isoinfo finds it.
  EXPECT_EQ(Testing::RunShell("dd if=" + Quote(m_dir.Join("x.iso")) + " bs=2048 skip=" + std::to_string(a->sector) +
                              " count=1 2>/dev/null | head -c 6 | grep -q hello"),
            0);

  // A version suffix ";1" is dropped from a Joliet name; a name that is
  // only ";1" keeps its refused semicolon.
  const std::string names = m_dir.Join("names");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(names) + " && echo 1 > " + Quote(names + "/abcd1234") + " && echo 2 > " +
                              Quote(names + "/xy") + " && xorriso -as mkisofs -quiet -J -o " + Quote(m_dir.Join("n.iso")) +
                              " " + Quote(names) + " 2>/dev/null"),
            0);
  auto suffix = [](const char* from, const char* to) {
    return [from, to](std::vector<unsigned char>& m) {
      const std::size_t n = std::strlen(from);
      for (std::size_t at = 16 * 2048; at + 2 * n < m.size(); ++at) {
        bool match = true;
        for (std::size_t i = 0; i < n && match; ++i) match = m[at + 2 * i] == 0 && m[at + 2 * i + 1] == from[i];
        if (match && m[at - 1] == 2 * n) {  // a Joliet identifier of exactly this name
          for (std::size_t i = 0; i < n; ++i) m[at + 2 * i + 1] = static_cast<unsigned char>(to[i]);
          return;
        }
      }
    };
  };
  EXPECT_EQ(Damaged(m_dir.Join("n.iso"), m_dir.Join("n1.iso"), false, suffix("abcd1234", "abcd12;1")), 0u);
  CDImageBuilderISO versioned(false);
  ASSERT_EQ(ImportImage(m_dir.Join("n1.iso"), false, &versioned), 0u);
  EXPECT_NE(versioned.root->Find(W("abcd12")), nullptr);
  EXPECT_EQ(Damaged(m_dir.Join("n.iso"), m_dir.Join("n2.iso"), false, suffix("xy", ";1")), File::kCorrupted);

  // A file of 9 GiB is three records at ISO level 3; only the image's head
  // (descriptors and directories) is kept.
  const std::string big = m_dir.Join("big");
  ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(big) + " && truncate -s 9G " + Quote(big + "/huge.bin") +
                              " && (xorriso -as mkisofs -quiet -J -iso-level 3 -o - " + Quote(big) +
                              " 2>/dev/null | head -c 1048576 > " + Quote(m_dir.Join("head.iso")) + ")"),
            0);
  CDImageBuilderISO multi(false);
  ASSERT_EQ(ImportImage(m_dir.Join("head.iso"), false, &multi), 0u);
  ASSERT_EQ(multi.root->children.size(), 1u);
  EXPECT_EQ(multi.root->children.front()->size, 9ll << 30);
  EXPECT_TRUE(multi.root->children.front()->iso_name.empty());  // too large for ISO 9660 names

  // mkudffs writes UDF that is not ours: refused once its anchor is found.
  ASSERT_EQ(Testing::RunShell("mkudffs --media-type=hd --blocksize=2048 " + Quote(m_dir.Join("udffs.img")) +
                              " 2048 >/dev/null 2>&1"),
            0);
  EXPECT_EQ(ImportImage(m_dir.Join("udffs.img"), true), File::kCorrupted);
}

TEST_F(Import, TheNextEmulatedSessionStartsAfterTheVolumeSpace) {
  struct Case {
    const char* name;
    std::function<void(std::vector<unsigned char>&)> make;
    unsigned code;
    unsigned size;
  };
  auto withPrimary = [](std::uint32_t space) {
    return [space](std::vector<unsigned char>& m) {
      m.assign(65536, 0);
      unsigned char* pvd = m.data() + 16 * 2048;
      pvd[0] = 1;
      std::memcpy(pvd + 1, "CD001", 5);
      Common::StoreLE32(pvd + 80, space);
      unsigned char* end = m.data() + 17 * 2048;
      end[0] = 255;
      std::memcpy(end + 1, "CD001", 5);
    };
  };
  const Case cases[] = {
      {"unreadable (short)", [](std::vector<unsigned char>& m) { m.assign(1000, 7); }, 0, 0},
      {"zero", [](std::vector<unsigned char>& m) { m.assign(65536, 0); }, 0, 0},
      {"space 100", withPrimary(100), 0, 128},
      {"space 128", withPrimary(128), 0, 128},
      {"something after the terminator",
       [&](std::vector<unsigned char>& m) {
         withPrimary(100)(m);
         m[20 * 2048 + 5] = 1;
       },
       File::kCorrupted, 0},
      {"no primary descriptor",
       [](std::vector<unsigned char>& m) {
         m.assign(65536, 0);
         m[16 * 2048 + 100] = 9;
       },
       File::kCorrupted, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<unsigned char> medium;
    c.make(medium);
    buf_ifile<char> reader(medium.data(), static_cast<long long>(medium.size()));
    unsigned size = 77;
    EXPECT_EQ(CDImageBuilderISO::GetEmulatedSessionSize(&reader, size).GetCode(), c.code);
    if (c.code == 0) {
      EXPECT_EQ(size, c.size);
    }
    EXPECT_FALSE(reader.IsErrorPending());
  }
}

// File identifier descriptors of the directory whose File Entry is at
// `entry`: their byte offsets in the image.
std::vector<std::size_t> Fids(const std::vector<unsigned char>& image, std::uint32_t entry) {
  const unsigned char* fe = image.data() + std::size_t{entry} * 2048;
  const std::uint64_t length = Common::LoadLE64(fe + 56);
  const std::size_t data = (std::size_t{Common::LoadLE32(fe + 180)} + Udf::kPartitionStart) * 2048;
  std::vector<std::size_t> fids;
  for (std::size_t at = 0; at < length;) {
    fids.push_back(data + at);
    at += (38 + image[data + at + 19] + 3) / 4 * 4;
  }
  return fids;
}

// A patched copy: `change` edits the bytes, and every byte that differs
// goes into the copy with dd conv=notrunc.
unsigned Damaged(const std::string& image, const std::string& copy, bool udf,
                 const std::function<void(std::vector<unsigned char>&)>& change) {
  std::vector<unsigned char> bytes = Testing::ReadWholeFileBytes(image);
  const std::vector<unsigned char> before = bytes;
  change(bytes);
  Testing::RunShell("cp " + Quote(image) + " " + Quote(copy));
  std::size_t first = 0, last = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != before[i]) {
      if (last == 0) first = i;
      last = i + 1;
    }
  }
  if (last == 0) return 0xFFFFFFFE;
  WriteFile(copy + ".patch", std::vector<unsigned char>(bytes.begin() + first, bytes.begin() + last));
  Testing::RunShell("dd if=" + Quote(copy + ".patch") + " of=" + Quote(copy) + " bs=1 seek=" + std::to_string(first) +
                    " conv=notrunc 2>/dev/null");
  return ImportImage(copy, udf);
}

TEST_F(Import, DamagedSessionsAreRefusedAtTheFirstFault) {
  const std::string tree = Tree();
  CDImageBuilderISO joliet(false), udf(true);
  OwnSession(joliet, tree, m_dir.Join("joliet.iso"));
  OwnSession(udf, tree, m_dir.Join("udf.iso"));
  const auto* d1 = static_cast<const CDImageDir*>(joliet.root->Find(W("d1")));
  const auto* d2 = static_cast<const CDImageDir*>(d1->Find(W("d2")));
  const auto* ud1 = static_cast<const CDImageDir*>(udf.root->Find(W("d1")));
  const auto* ud2 = static_cast<const CDImageDir*>(ud1->Find(W("d2")));

  // The Joliet record of a directory, found by its extent in its parent.
  auto recordOf = [](std::vector<unsigned char>& m, const CDImageDir& parent, const CDImageDir& dir) -> unsigned char* {
    for (std::size_t at = parent.sector * 2048ull; at < parent.sector * 2048ull + parent.size;) {
      if (m[at] == 0) {
        at = (at / 2048 + 1) * 2048;
        continue;
      }
      if (Common::LoadLE32(&m[at + 2]) == dir.sector && (m[at + 25] & 2)) return &m[at];
      at += m[at];
    }
    return nullptr;
  };
  // Re-tags a UDF descriptor after a change, as a writer would.
  auto retag = [](unsigned char* d) { Udf::InitialzeTag(d); };

  struct Case {
    const char* name;
    bool udf;
    std::function<void(std::vector<unsigned char>&)> change;
    unsigned code;
  };
  const std::vector<Case> cases = {
      {"a Joliet directory leading back to an ancestor", false,
       [&](std::vector<unsigned char>& m) {
         unsigned char* r = recordOf(m, *d1, *d2);
         Common::StoreLE32(r + 2, joliet.root->sector);
         Common::StoreBE32(r + 6, joliet.root->sector);
         Common::StoreLE32(r + 10, static_cast<std::uint32_t>(joliet.root->size));
         Common::StoreBE32(r + 14, static_cast<std::uint32_t>(joliet.root->size));
       },
       File::kCorrupted},
      {"a Joliet root of 4 GiB", false,
       [&](std::vector<unsigned char>& m) {
         for (unsigned s = 17; s < 32; ++s) {
           unsigned char* d = &m[s * 2048];
           if (d[0] == 2) {
             Common::StoreLE32(d + 166, 0xFFFFF800u);
             Common::StoreBE32(d + 170, 0xFFFFF800u);
             break;
           }
         }
       },
       File::kCorrupted},
      {"a Joliet file running past the last sector number", false,
       [&](std::vector<unsigned char>& m) {
         const CDImageFile* a = joliet.root->Find(W("a.txt"));
         const std::size_t at = joliet.root->sector * 2048ull;
         for (std::size_t r = at; r < at + joliet.root->size && m[r] != 0; r += m[r]) {
           if (Common::LoadLE32(&m[r + 2]) != a->sector || (m[r + 25] & 2) != 0) continue;
           Common::StoreLE32(&m[r + 2], 0xFFFFFF01u);
           Common::StoreBE32(&m[r + 6], 0xFFFFFF01u);
           Common::StoreLE32(&m[r + 10], 0xFFFFF000u);
           Common::StoreBE32(&m[r + 14], 0xFFFFF000u);
         }
       },
       File::kCorrupted},
      {"a UDF file whose run passes the last sector number", true,
       [&](std::vector<unsigned char>& m) {
         const CDImageFile* b = ud1->Find(W("b.bin"));
         unsigned char* entry = &m[b->udf_sector * 2048ull];
         Common::StoreLE32(entry + 180, 0xFFFFFFFEu - Udf::kPartitionStart);
         retag(entry);
       },
       File::kCorrupted},
      {"a UDF entry leading back to an ancestor", true,
       [&](std::vector<unsigned char>& m) {
         const std::vector<std::size_t> fids = Fids(m, ud2->udf_sector);
         for (std::size_t f : fids) {
           if (m[f + 18] & 2 && !(m[f + 18] & 8)) {  // d3
             Common::StoreLE32(&m[f + 24], ud1->udf_sector - Udf::kPartitionStart);
             retag(&m[f]);
           }
         }
       },
       File::kCorrupted},
      {"two UDF entries on one File Entry", true,
       [&](std::vector<unsigned char>& m) {
         const std::vector<std::size_t> fids = Fids(m, udf.root->udf_sector);
         ASSERT_GE(fids.size(), 3u);
         Common::StoreLE32(&m[fids[2] + 24], Common::LoadLE32(&m[fids[1] + 24]));
         retag(&m[fids[2]]);
       },
       File::kCorrupted},
      {"a parent entry pointing elsewhere", true,
       [&](std::vector<unsigned char>& m) {
         const std::size_t parent = Fids(m, ud1->udf_sector)[0];
         Common::StoreLE32(&m[parent + 24], ud2->udf_sector - Udf::kPartitionStart);
         retag(&m[parent]);
       },
       File::kCorrupted},
      {"a deleted entry is skipped", true,
       [&](std::vector<unsigned char>& m) {
         const std::size_t a = Fids(m, udf.root->udf_sector)[1];
         m[a + 18] |= 4;
         retag(&m[a]);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Damaged(m_dir.Join(c.udf ? "udf.iso" : "joliet.iso"), m_dir.Join("damaged.iso"), c.udf, c.change),
              c.code);
  }
  // A file in two Joliet extents with a gap between them.
  CDImageBuilderISO multi(false);
  auto* old = new CDImageOldFile(W("big.bin"));
  old->sector = 1000;
  old->SetSize(3ll << 30);
  multi.root->Append(old);
  OwnSession(multi, m_dir.Join("tree/other"), m_dir.Join("multi.iso"));
  CDImageBuilderISO whole(false);
  ASSERT_EQ(ImportImage(m_dir.Join("multi.iso"), false, &whole), 0u);
  EXPECT_EQ(whole.root->Find(W("big.bin"))->size, 3ll << 30);
  EXPECT_EQ(Damaged(m_dir.Join("multi.iso"), m_dir.Join("gap.iso"), false,
                    [&](std::vector<unsigned char>& m) {
                      const std::size_t at = multi.root->sector * 2048ull;
                      for (std::size_t r = at; r < at + multi.root->size && m[r] != 0; r += m[r]) {
                        if (Common::LoadLE32(&m[r + 2]) == 1000 + 0xFFFFF) {
                          Common::StoreLE32(&m[r + 2], 1000 + 0xFFFFF + 1);
                          Common::StoreBE32(&m[r + 6], 1000 + 0xFFFFF + 1);
                        }
                      }
                    }),
            File::kCorrupted);

  CDImageBuilderISO skipped(true);
  ASSERT_EQ(ImportImage(m_dir.Join("damaged.iso"), true, &skipped), 0u);
  EXPECT_EQ(skipped.root->children.size(), udf.root->children.size() - 1);
}

}  // namespace import_test
