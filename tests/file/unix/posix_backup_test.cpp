#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text.h"
#include "common/trace.h"
#include "file/backup/backup_file.h"
#include "file/backup/restore_file.h"
#include "file/delegate.h"
#include "file/dir_ioctl.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/unix/posix_backup.h"
#include "file/unix/posix_dir.h"
#include "file/unix/posix_xattr.h"
#include "testing/data_dir.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"
#include "tests/file/unix/file_unix_test_util.h"
#include "tests/file/unix/mount_fixture.h"

namespace posix_backup_test {

using FileUnixTest::Capture;
using FileUnixTest::Quote;
using FileUnixTest::W;
using Testing::StreamChunk;

unsigned int Code(const Common::Error& error) { return error.GetCode(); }

// Backs up the entry `name` of the local directory `dirPath` the way the
// file road does: BackupFile, which offers it to the directory ("BKUP").
Common::Error BackUp(const std::string& dirPath, const std::string& name, Testing::RecordingChunkWriter& writer,
                     backup_callback* callback = nullptr) {
  posix_dir dir(dirPath);
  std::unique_ptr<i_dir::iterator> entry(dir.GetIterator(W(name).c_str()));
  if (!entry || entry->IsErrorPending()) return Common::Error(COMMON_LOCATION, File::kNotFound);
  std::unique_ptr<file_identifier> id(entry->GetIdentifier());
  return BackupFile(&dir, id.get(), {&writer, callback, 0});
}

// Restores `chunks` as `name` into the local directory `dirPath` through
// RestoreFile ("RSTR"), under a temporary name unless `direct`.
Common::Error Restore(const std::string& dirPath, const std::string& name, std::vector<StreamChunk> chunks,
                      backup_callback* callback = nullptr, bool direct = false) {
  posix_dir dir(dirPath);
  Testing::ListChunkReader reader(std::move(chunks));
  const Common::WString wide = W(name);
  if (direct) return RestoreFile(&dir, wide.c_str(), {&reader, callback, 0});
  bool pending = false;
  Common::Error result = RestoreFile(&dir, wide.c_str(), {&reader, callback, 0}, true, pending);
  EXPECT_FALSE(pending);
  return result;
}

std::string Kinds(const std::vector<StreamChunk>& chunks) {
  std::string out;
  for (const StreamChunk& chunk : chunks) out.append(out.empty() ? "" : ",").append(std::to_string(int(chunk.kind)));
  return out;
}

const StreamChunk* Find(const std::vector<StreamChunk>& chunks, char kind) {
  for (const StreamChunk& chunk : chunks)
    if (chunk.kind == kind) return &chunk;
  return nullptr;
}

// What the independent Python check finds in the chunks of the entry at
// `path` (tests/file/unix/check_attribute_chunks.py).
std::map<std::string, std::string> Check(const std::string& scratch, const std::vector<StreamChunk>& chunks,
                                         const std::string& path) {
  std::string dump;
  for (const StreamChunk& chunk : chunks) {
    dump.push_back(chunk.kind);
    unsigned char length[4];
    Common::StoreLE32(length, static_cast<std::uint32_t>(chunk.bytes.size()));
    dump.append(reinterpret_cast<const char*>(length), 4);
    dump += chunk.bytes;
  }
  const std::string file = scratch + "/chunks.dump";
  std::ofstream(file, std::ios::binary) << dump;
  const std::string out = Testing::Capture("python3 " + Quote(Testing::SourcePath("tests/file/unix/check_attribute_chunks.py")) +
                                           " " + Quote(file) + " " + Quote(path));
  std::map<std::string, std::string> found;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const std::size_t space = line.find(' ');
    if (space != std::string::npos) found[line.substr(0, space)] = line.substr(space + 1);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return found;
}

// One record of chunk 7.
std::string Record(const std::string& name, const std::string& value) {
  unsigned char head[FileBackup::kXAttrRecordHeadSize];
  FileBackup::XAttrRecordHead h;
  h.nameLength = static_cast<std::uint16_t>(name.size() + 1);
  h.valueLength = value.size();
  h.EncodeTo(head);
  return std::string(reinterpret_cast<const char*>(head), sizeof head) + name + std::string(1, '\0') + value;
}

// The attributes of entries, one getfattr block each, without the prefix.
std::string Attributes(const std::string& dir, const std::vector<std::string>& names) {
  std::string list;
  for (const std::string& name : names) list.append(" ").append(Quote(name));
  return Capture("cd " + Quote(dir) + " && getfattr -h -d -m - -e hex" + list + " 2>&1");
}

std::string FlagLetters(const std::string& path) { return Capture("lsattr -d " + Quote(path) + " | cut -d' ' -f1"); }

// ---------------------------------------------------------------------------
// File systems made for the test program: an ext4 and an XFS image on loop
// devices, mounted by each test in a mount namespace of its own.

class AttributeImages : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_images = new Images();
  }
  static void TearDownTestSuite() {
    delete s_images;
    s_images = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(Testing::MissingPrograms({"mkfs.ext4", "mkfs.xfs", "losetup", "setfattr", "getfattr", "chattr",
                                        "lsattr", "python3", "mknod", "mkfifo", "truncate"}),
              "");
    ASSERT_EQ(s_images->failure, "");
  }

  struct Images {
    Images() {
      ext4 = temp.Join("ext4.img");
      xfs = temp.Join("xfs.img");
      if (Testing::RunShell("truncate -s 32M " + Quote(ext4) + " && mkfs.ext4 -q -F -b 4096 " + Quote(ext4) +
                            " && truncate -s 300M " + Quote(xfs) + " && mkfs.xfs -q -f " + Quote(xfs)) != 0) {
        failure = "cannot make the images";
        return;
      }
      ext4Device = Capture("losetup -f --show " + Quote(ext4));
      xfsDevice = Capture("losetup -f --show " + Quote(xfs));
      if (ext4Device.empty() || xfsDevice.empty()) failure = "losetup cannot attach the images";
    }
    ~Images() {
      if (!ext4Device.empty()) Testing::RunShell("losetup -d " + Quote(ext4Device));
      if (!xfsDevice.empty()) Testing::RunShell("losetup -d " + Quote(xfsDevice));
    }
    Testing::TempDir temp;
    std::string ext4, xfs, ext4Device, xfsDevice, failure;
  };

  // Mounts `device` (of `type`) on a fresh folder and gives its path; only
  // in a child of InMountNamespace.
  std::string Mount(const std::string& device, const char* type) {
    const std::string at = m_temp.Join(std::string("mnt-") + type);
    if (mkdir(at.c_str(), 0755) != 0 || mount(device.c_str(), at.c_str(), type, 0, nullptr) != 0) {
      ADD_FAILURE() << "cannot mount " << device << ": " << std::strerror(errno);
      return std::string();
    }
    return at;
  }

  // Runs `body` in a child with the ext4 image mounted; its path is the
  // argument.
  bool OnExt4(const std::function<void(const std::string&)>& body) {
    return FileUnixTest::InMountNamespace([&] {
      const std::string root = Mount(s_images->ext4Device, "ext4");
      ASSERT_FALSE(root.empty());
      body(root);
    });
  }

  static Images* s_images;
  Testing::TempDir m_temp;
};

AttributeImages::Images* AttributeImages::s_images = nullptr;

TEST_F(AttributeImages, AnExt4TreeComesBackWithItsAttributesAndFlags) {
  const std::vector<std::string> names = {"plain", "link", "flagged", "folder", "fifo", "null"};
  const bool ok = FileUnixTest::InMountNamespace([&] {
    const std::string root = Mount(s_images->ext4Device, "ext4");
    ASSERT_FALSE(root.empty());
    const std::string src = root + "/round/src";
    const std::string dst = root + "/round/dst";
    ASSERT_EQ(Testing::RunShell(
                  "set -e; mkdir -p " + Quote(src) + " " + Quote(dst) + "; cd " + Quote(src) +
                  "; printf data > plain; setfattr -n user.bin -v 0x00ff7f80fe00 plain; setfattr -n user.empty plain"
                  "; python3 -c \"import os; os.setxattr('plain', 'user.big', bytes((i * 7) % 256 for i in range(3000)))\""
                  "; ln -s plain link; setfattr -h -n trusted.mark -v 0x6c696e6b link"
                  "; printf x > flagged; mkdir folder; setfattr -n user.in.folder -v 0x01 folder"
                  "; chattr +d +A flagged folder; mkfifo fifo; mknod null c 1 3"),
              0);
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      Testing::RecordingChunkWriter writer;
      ASSERT_EQ(Code(BackUp(src, name, writer)), 0u);
      const auto found = Check(m_temp.Path(), writer.chunks, src + "/" + name);
      // The records come in the order the file system lists the names
      // (getfattr shows the same names, sorted), with the entry's own
      // values; chunk 8 is the word the ioctl reads, and only regular files
      // and folders have one.
      EXPECT_EQ(found.at("names"), found.at("listed"));
      EXPECT_EQ(found.at("sorted"), found.at("getfattr"));
      EXPECT_EQ(found.at("values"), "equal");
      const bool file = name == "plain" || name == "flagged";
      const bool flagged = file || name == "folder";
      EXPECT_EQ(found.at("kinds"), file ? "1,4,5,6,7,8" : flagged ? "1,5,6,7,8" : "1,5,6,7");
      if (flagged) {
        EXPECT_EQ(found.at("flags"), found.at("ioctl"));
      }
      ASSERT_EQ(Code(Restore(dst, name, writer.chunks)), 0u);
    }
    EXPECT_NE(Attributes(src, names).find("user.empty=0x\n"), std::string::npos);
    EXPECT_EQ(Attributes(dst, names), Attributes(src, names));
    for (const char* name : {"flagged", "folder"}) {
      EXPECT_NE(FlagLetters(src + "/" + name).find("dA"), std::string::npos) << FlagLetters(src + "/" + name);
      EXPECT_EQ(FlagLetters(dst + "/" + name), FlagLetters(src + "/" + name)) << name;
    }
    // The link's own attribute is on the link, none on its target.
    EXPECT_EQ(Capture("getfattr -d -m - --absolute-names " + Quote(dst + "/plain") + " | grep -c trusted"), "0");
    EXPECT_EQ(Capture("getfattr -h -d -m - --absolute-names " + Quote(dst + "/link") + " | grep -c trusted.mark"), "1");
  });
  EXPECT_TRUE(ok);
}

TEST_F(AttributeImages, ValuesUpToTheLargestXfsKeepsComeBackWhole) {
  const bool ok = FileUnixTest::InMountNamespace([&] {
    const std::string root = Mount(s_images->xfsDevice, "xfs");
    ASSERT_FALSE(root.empty());
    const std::string src = root + "/src";
    const std::string dst = root + "/dst";
    ASSERT_EQ(Testing::RunShell("set -e; mkdir " + Quote(src) + " " + Quote(dst) + "; cd " + Quote(src) +
                                "; printf big > big; python3 -c \"import os, random; r = random.Random(5)\n"
                                "for n in (16384, 16385, 65536): os.setxattr('big', 'user.v%d' % n, r.randbytes(n))\""),
              0);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(src, "big", writer)), 0u);
    const auto found = Check(m_temp.Path(), writer.chunks, src + "/big");
    EXPECT_EQ(found.at("names"), found.at("listed"));
    EXPECT_EQ(found.at("sorted"), found.at("getfattr"));
    EXPECT_EQ(found.at("values"), "equal");
    // Each value went in pieces of at most 16 KiB, after its header block.
    for (std::size_t i = 0; i < writer.chunks.size(); ++i) {
      if (writer.chunks[i].kind == FileBackup::kChunkExtendedAttributes) {
        EXPECT_EQ(writer.pieces[i].size(), 3u + 1u + 2u + 4u);  // three headers, then 1, 2 and 4 pieces
        for (std::uint64_t piece : writer.pieces[i]) EXPECT_LE(piece, 16384u);
      }
    }
    ASSERT_EQ(Code(Restore(dst, "big", writer.chunks)), 0u);
    EXPECT_EQ(Attributes(dst, {"big"}), Attributes(src, {"big"}));
  });
  EXPECT_TRUE(ok);
}

TEST_F(AttributeImages, AFileOnATmpfsBacksUpWithAnEmptyAttributeChunk) {
  const bool ok = FileUnixTest::InMountNamespace([&] {
    const std::string root = m_temp.Join("tmpfs");
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(mount("tmpfs", root.c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    std::ofstream(root + "/f") << "tmpfs";
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(root, "f", writer)), 0u);
    EXPECT_EQ(Kinds(writer.chunks), "1,4,5,6,7");
    ASSERT_NE(Find(writer.chunks, 7), nullptr);
    EXPECT_EQ(Find(writer.chunks, 7)->bytes, "");
  });
  EXPECT_TRUE(ok);
}

// ---------------------------------------------------------------------------
// Damaged attribute chunks, on the test's own folder.

class DamagedAttributes : public AttributeImages {
 protected:
  // In the child: a file and a folder, each with one attribute.
  void MakeTree(const std::string& root, const std::string& name) {
    m_src = root + "/" + name;
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(m_src) + " && cd " + Quote(m_src) +
                                " && printf abc > f && mkdir d && setfattr -n user.a -v 0x41 f"
                                " && setfattr -n user.a -v 0x41 d"),
              0);
  }
  std::vector<StreamChunk> Stream(const std::string& name, const std::string& chunk7) {
    Testing::RecordingChunkWriter writer;
    EXPECT_EQ(Code(BackUp(m_src, name, writer)), 0u);
    for (StreamChunk& chunk : writer.chunks)
      if (chunk.kind == FileBackup::kChunkExtendedAttributes) chunk.bytes = chunk7;
    return writer.chunks;
  }
  // A fresh folder beside the tree.
  std::string Fresh() {
    const std::string path = m_src + "-out" + std::to_string(++m_outs);
    EXPECT_EQ(mkdir(path.c_str(), 0755), 0);
    return path;
  }
  std::string m_src;
  int m_outs = 0;
};

TEST_F(DamagedAttributes, EachIsRefusedAndNoAttributeIsSet) {
  const std::string good = Record("user.a", "A");
  std::string noNul = good;
  noNul[FileBackup::kXAttrRecordHeadSize + 6] = 'x';
  std::string zeroName = good;
  zeroName[0] = 0;
  zeroName[1] = 0;
  const std::string inner = Record(std::string("us\0r.a", 6), "A");
  struct Case {
    std::string name;
    std::string chunk;
  };
  std::vector<Case> cases = {
      {"a name cut short", good.substr(0, FileBackup::kXAttrRecordHeadSize + 3)},
      {"a name length of 0", zeroName},
      {"a name without its final NUL", noNul},
      {"a name with a NUL inside", inner},
      {"a value longer than the chunk", Record("user.a", "A").substr(0, 2) + std::string("\x64\0\0\0\0\0\0\0", 8) +
                                            std::string("user.a\0A", 8)},
  };
  std::string many;
  for (std::size_t i = 0, names = 0; names <= 66000; ++i, names += 206)
    many += Record("user." + std::to_string(100000 + i) + std::string(194, 'n'), "");
  cases.push_back({"more names than any list holds", many});
  for (std::size_t bytes = 1; bytes <= FileBackup::kXAttrRecordHeadSize; ++bytes)
    cases.push_back({std::to_string(bytes) + " bytes of a second record", good + good.substr(0, bytes)});

  EXPECT_TRUE(OnExt4([&](const std::string& root) {
    MakeTree(root, "damaged");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // A file is taken away again; a folder stays, without the attribute
      // of the good record that came first.
      const std::string out = Fresh();
      const unsigned int file = Code(Restore(out, "f", Stream("f", c.chunk)));
      EXPECT_TRUE(file == File::kCorrupted || file == File::kEof) << std::hex << file;
      EXPECT_EQ(Capture("ls -A " + Quote(out)), "");
      const unsigned int folder = Code(Restore(out, "d", Stream("d", good + c.chunk), nullptr, true));
      EXPECT_TRUE(folder == File::kCorrupted || folder == File::kEof) << std::hex << folder;
      EXPECT_EQ(Capture("getfattr -d -m - --absolute-names " + Quote(out + "/d") + " 2>&1"), "");
    }
    // Cut exactly after a record it is whole.
    const std::string out = Fresh();
    EXPECT_EQ(Code(Restore(out, "f", Stream("f", good))), 0u);
    EXPECT_EQ(Capture("getfattr --absolute-names --only-values -n user.a " + Quote(out + "/f")), "A");
  }));
}

TEST_F(DamagedAttributes, TheDirectoryItselfBacksUpWithItsOwnAttributesAndFlags) {
  EXPECT_TRUE(OnExt4([&](const std::string& root) {
    MakeTree(root, "itself");
    ASSERT_EQ(Testing::RunShell("chattr +d " + Quote(m_src + "/d")), 0);
    posix_dir dir(m_src + "/d");
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackupFile(&dir, nullptr, {&writer, nullptr, 0})), 0u);
    const auto found = Check(m_temp.Path(), writer.chunks, m_src + "/d");
    EXPECT_EQ(found.at("kinds"), "1,5,6,7,8");
    EXPECT_EQ(found.at("names"), "user.a");
    EXPECT_EQ(found.at("values"), "equal");
    EXPECT_EQ(found.at("flags"), found.at("ioctl"));
    // Who asks for none of the attribute chunks gets none of these either.
    Testing::RecordingChunkWriter bare;
    ASSERT_EQ(Code(BackupFile(&dir, nullptr, {&bare, nullptr, kBackupFlagNoAttributes})), 0u);
    EXPECT_EQ(Kinds(bare.chunks), "");
  }));
}

// ---------------------------------------------------------------------------
// Flags the destination refuses.

// The stream of `name` with its flags word replaced (and, with `ownerless`,
// without the POSIX record that would give it an owner).
std::vector<StreamChunk> WithFlags(const std::vector<StreamChunk>& stream, std::uint32_t flags, bool ownerless) {
  std::vector<StreamChunk> chunks;
  for (const StreamChunk& chunk : stream)
    if (chunk.kind != FileBackup::kChunkInodeFlags && (!ownerless || chunk.kind != FileBackup::kChunkPosixAttributes))
      chunks.push_back(chunk);
  unsigned char word[4];
  Common::StoreLE32(word, flags);
  chunks.push_back({FileBackup::kChunkInodeFlags, std::string(reinterpret_cast<char*>(word), 4), 1});
  return chunks;
}

TEST_F(AttributeImages, ARefusedFlagLeavesTheFileRestoredAndWarnsTheCallbackNamingIt) {
  EXPECT_TRUE(OnExt4([&](const std::string& root) {
    const std::string src = root + "/refused/src";
    const std::string out = root + "/refused/out";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " " + Quote(out) + " && printf x > " +
                                Quote(src + "/locked") + " && chmod 0777 " + Quote(out)),
              0);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(src, "locked", writer)), 0u);
    // As if the source had been immutable and not to be dumped; without its
    // owner (root), which the restoring user could not give it.
    const std::vector<StreamChunk> chunks = WithFlags(writer.chunks, 0x10u | 0x40u, true);
    ASSERT_EQ(chmod(m_temp.Path().c_str(), 0711), 0);  // the way down to the image
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Without the right to make files immutable.
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      Testing::CountingCallback callback;
      if (Code(Restore(out, "locked", chunks, &callback)) != 0) _exit(3);
      if (callback.errors.size() != 1 || callback.errors[0].first != backup_callback::kFlagsWriting) _exit(4);
      const std::string text = Common::WStringToUtf8(callback.errors[0].second);
      _exit(text.find("locked") != std::string::npos && text.find("0x10") != std::string::npos ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(Capture("cat " + Quote(out + "/locked")), "x");
    // No-dump is the owner's to set; immutable is not.
    const std::string letters = FlagLetters(out + "/locked");
    EXPECT_NE(letters.find('d'), std::string::npos) << letters;
    EXPECT_EQ(letters.find('i'), std::string::npos) << letters;
  }));
}

TEST_F(AttributeImages, AnImmutableFileTakesItsPlaceBeforeItBecomesImmutable) {
  EXPECT_TRUE(OnExt4([&](const std::string& root) {
    const std::string src = root + "/immutable/src";
    const std::string out = root + "/immutable/out";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(src) + " " + Quote(out) + " && printf new > " + Quote(src + "/f") +
                                " && printf old > " + Quote(out + "/f")),
              0);
    Testing::RecordingChunkWriter writer;
    ASSERT_EQ(Code(BackUp(src, "f", writer)), 0u);
    // The temporary name replaces the old file; only then is it made
    // immutable, which no rename could have moved.
    Testing::CountingCallback callback;
    EXPECT_EQ(Code(Restore(out, "f", WithFlags(writer.chunks, 0x10u | 0x40u, false), &callback)), 0u);
    EXPECT_TRUE(callback.errors.empty());
    EXPECT_EQ(Capture("cat " + Quote(out + "/f")), "new");
    const std::string letters = FlagLetters(out + "/f");
    EXPECT_NE(letters.find('i'), std::string::npos) << letters;
    EXPECT_NE(letters.find('d'), std::string::npos) << letters;
    EXPECT_EQ(Capture("ls -A " + Quote(out)), "f");
    EXPECT_EQ(Testing::RunShell("chattr -i " + Quote(out + "/f")), 0);
  }));
}

// ---------------------------------------------------------------------------
// The system's answers made through the attribute calls' table.

struct Script {
  std::vector<std::string> lists{std::string()};  // the list each call sees, in turn
  int listErrno = 0;               // every list call fails with it
  int rangeOnce = 0;  // list reads that answer ERANGE first
  std::map<std::string, std::string> values;
  std::map<std::string, int> getErrno;  // value reads of a name that fail with it
  std::string grows;                    // the name whose value grows once between size query and read
  int growCalls = 0;
  std::map<std::string, int> setErrno;
  std::vector<std::pair<std::string, std::string>> sets;  // (name, value) of every set call
  unsigned int listCalls = 0;
};
Script g_script;

// Each call sees the next state of the list (the last one stays), so a
// read may see another list than the size query before it did.
ssize_t FakeList(const char*, char* names, std::size_t size) {
  if (g_script.listErrno != 0) {
    errno = g_script.listErrno;
    return -1;
  }
  const std::size_t last = g_script.lists.size() - 1;
  const std::string& list = g_script.lists[g_script.listCalls < last ? g_script.listCalls : last];
  ++g_script.listCalls;
  if (names == nullptr) return static_cast<ssize_t>(list.size());
  if (g_script.rangeOnce > 0) {
    --g_script.rangeOnce;
    errno = ERANGE;
    return -1;
  }
  if (list.size() > size) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(names, list.data(), list.size());
  return static_cast<ssize_t>(list.size());
}

ssize_t FakeGet(const char*, const char* name, void* value, std::size_t size) {
  const auto failing = g_script.getErrno.find(name);
  if (failing != g_script.getErrno.end()) {
    errno = failing->second;
    return -1;
  }
  const auto found = g_script.values.find(name);
  if (found == g_script.values.end()) {
    errno = ENODATA;
    return -1;
  }
  std::string& v = found->second;
  // The value grows right after its size was first asked.
  if (g_script.grows == name && ++g_script.growCalls == 2) {
    g_script.grows.clear();
    v += std::string(40000, 'g');
  }
  if (value == nullptr || size == 0) return static_cast<ssize_t>(v.size());
  if (v.size() > size) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(value, v.data(), v.size());
  return static_cast<ssize_t>(v.size());
}

int FakeSet(const char*, const char* name, const void* value, std::size_t size, int) {
  const auto failing = g_script.setErrno.find(name);
  if (failing != g_script.setErrno.end()) {
    errno = failing->second;
    return -1;
  }
  g_script.sets.emplace_back(name, std::string(static_cast<const char*>(value), size));
  return 0;
}

class ScriptedAttributes : public ::testing::Test {
 protected:
  void SetUp() override {
    g_script = Script();
    m_previous = PosixXAttr::Install({&FakeList, &FakeGet, &FakeSet});
    std::ofstream(m_temp.Join("f")) << "data";
  }
  void TearDown() override { PosixXAttr::Install(m_previous); }
  // The records of chunk 7, "name=value;" each.
  std::string Recorded(const std::vector<StreamChunk>& chunks) {
    const StreamChunk* chunk = Find(chunks, FileBackup::kChunkExtendedAttributes);
    if (chunk == nullptr) return "no chunk 7";
    std::string out;
    const std::string& b = chunk->bytes;
    for (std::size_t at = 0; at + FileBackup::kXAttrRecordHeadSize <= b.size();) {
      unsigned char head[FileBackup::kXAttrRecordHeadSize];
      std::memcpy(head, b.data() + at, sizeof head);
      const FileBackup::XAttrRecordHead h = FileBackup::XAttrRecordHead::DecodeFrom(head);
      at += sizeof head;
      out += b.substr(at, h.nameLength - 1u) + "=" + std::to_string(h.valueLength) + ";";
      at += h.nameLength + h.valueLength;
    }
    return out;
  }
  PosixXAttr::Calls m_previous{};
  Testing::TempDir m_temp;
};

TEST_F(ScriptedAttributes, BackupFollowsWhatTheSystemAnswers) {
  struct Case {
    const char* name;
    void (*arrange)();
    unsigned int code;
    const char* recorded;
  };
  const Case cases[] = {
      {"no extended attributes here", [] { g_script.listErrno = ENOTSUP; }, 0, ""},
      {"the list grew between the two calls",
       [] { g_script.lists = {std::string("user.a\0", 7), std::string("user.a\0user.b\0", 14)}; },
       0, "user.a=1;user.b=2;"},
      {"the list shrank between the two calls",
       [] { g_script.lists = {std::string("user.a\0user.b\0", 14), std::string("user.a\0", 7)}; }, 0, "user.a=1;"},
      {"a read of the list answers ERANGE once",
       [] {
         g_script.lists = {std::string("user.a\0user.b\0", 14)};
         g_script.rangeOnce = 1;
       },
       0, "user.a=1;user.b=2;"},
      {"the list never settles",
       [] {
         g_script.lists = {std::string("user.a\0", 7)};
         g_script.rangeOnce = 1000;
       },
       File::kBackupError, ""},
      {"a value grew since its size was asked",
       [] {
         g_script.lists = {std::string("user.a\0user.b\0", 14)};
         g_script.grows = "user.b";
       },
       0, "user.a=1;user.b=40002;"},
      {"an empty value is not empty any more when read",
       [] {
         g_script.lists = {std::string("user.c\0", 7)};
         g_script.values["user.c"] = "";
         g_script.grows = "user.c";
       },
       0, "user.c=40000;"},
      {"a value vanished since the list",
       [] {
         g_script.lists = {std::string("user.a\0user.gone\0user.b\0", 24)};
       },
       0, "user.a=1;user.b=2;"},
      {"a value cannot be read",
       [] {
         g_script.lists = {std::string("user.a\0user.b\0", 14)};
         g_script.getErrno["user.b"] = EIO;
       },
       File::kReadError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Script();
    g_script.values = {{"user.a", "1"}, {"user.b", "22"}};
    c.arrange();
    Testing::RecordingChunkWriter writer;
    const Common::Error result = BackUp(m_temp.Path(), "f", writer);
    EXPECT_EQ(Code(result), c.code);
    if (c.code == File::kBackupError) {
      EXPECT_TRUE(result.Contains(File::kUnsupported));
    }
    if (c.code == 0) {
      EXPECT_EQ(Recorded(writer.chunks), c.recorded);
    }
  }
}

TEST_F(ScriptedAttributes, ALongValueGoesInPiecesAndComesBackInOneSet) {
  g_script.lists = {std::string("user.long\0", 10)};
  g_script.values = {{"user.long", std::string(40000, 'v')}};
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(Code(BackUp(m_temp.Path(), "f", writer)), 0u);
  for (std::size_t i = 0; i < writer.chunks.size(); ++i) {
    if (writer.chunks[i].kind == FileBackup::kChunkExtendedAttributes) {
      EXPECT_EQ(writer.pieces[i], (std::vector<std::uint64_t>{10 + 10, 16384, 16384, 40000 - 2 * 16384}));
    }
  }
  Testing::TempDir out;
  ASSERT_EQ(Code(Restore(out.Path(), "f", writer.chunks)), 0u);
  ASSERT_EQ(g_script.sets.size(), 1u);
  EXPECT_EQ(g_script.sets[0].first, "user.long");
  EXPECT_EQ(g_script.sets[0].second, std::string(40000, 'v'));
}

std::vector<std::string> g_warnings;

void KeepWarning(Common::EventLevel level, unsigned int, unsigned int, const unsigned short* text) {
  if (level == Common::kEventWarning && text != nullptr) g_warnings.push_back(Common::WStringToUtf8(Common::WString(text)));
}

TEST_F(ScriptedAttributes, RestoreSetsEmptyValuesAndPassesOverOnlyWhatIsRefused) {
  Testing::RecordingChunkWriter writer;
  g_script.lists = {std::string("user.none\0", 10)};
  g_script.values = {{"user.none", ""}};
  ASSERT_EQ(Code(BackUp(m_temp.Path(), "f", writer)), 0u);
  std::vector<StreamChunk> chunks;
  for (const StreamChunk& chunk : writer.chunks)
    if (chunk.kind != FileBackup::kChunkExtendedAttributes) chunks.push_back(chunk);
  chunks.push_back({FileBackup::kChunkExtendedAttributes,
                    Record("user.empty", "") + Record("user.refused", "r") + Record("user.kept", "k"), 1});

  // An empty value is set too; a refused one is named in a warning.
  g_script = Script();
  g_script.setErrno["user.refused"] = EPERM;
  ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
  g_warnings.clear();
  Testing::TempDir out;
  EXPECT_EQ(Code(Restore(out.Path(), "f", chunks)), 0u);
  Common::RemoveEventFunc(&KeepWarning);
  EXPECT_EQ(g_script.sets, (std::vector<std::pair<std::string, std::string>>{{"user.empty", ""}, {"user.kept", "k"}}));
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_NE(g_warnings[0].find("f was restored without its extended attributes user.refused"), std::string::npos)
      << g_warnings[0];

  // ENOSPC with room to spare is a file system that cannot hold the value
  // (ext4 without large attributes): a refusal too.
  g_script = Script();
  g_script.setErrno["user.kept"] = ENOSPC;
  ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
  g_warnings.clear();
  Testing::TempDir roomy;
  EXPECT_EQ(Code(Restore(roomy.Path(), "f", chunks)), 0u);
  Common::RemoveEventFunc(&KeepWarning);
  ASSERT_EQ(g_warnings.size(), 1u);
  EXPECT_NE(g_warnings[0].find("user.kept"), std::string::npos) << g_warnings[0];

  // A full disk is no refusal: the file is not restored. The tmpfs keeps
  // one page beside the filler, which the file's data takes.
  Testing::TempDir full;
  EXPECT_TRUE(FileUnixTest::InMountNamespace([&] {
    ASSERT_EQ(mount("tmpfs", full.Path().c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    ASSERT_EQ(Testing::RunShell("head -c 61440 /dev/zero > " + Quote(full.Path() + "/filler")), 0);
    g_script = Script();
    g_script.setErrno["user.kept"] = ENOSPC;
    EXPECT_EQ(Code(Restore(full.Path(), "f", chunks)), File::kDiskFull);
    EXPECT_EQ(Capture("ls -A " + Quote(full.Path())), "filler");
    EXPECT_EQ(umount(full.Path().c_str()), 0);
  }));
}

// What the system will not let this process set (trusted.* and security.*
// without root) is told apart from what the file system cannot hold: the
// warning gives the system's reason, as it does for an owner refused.
TEST_F(ScriptedAttributes, AnAttributeRefusedForWantOfRightsIsNotOneTheDestinationCannotHold) {
  Testing::RecordingChunkWriter writer;
  g_script.lists = {std::string("user.none\0", 10)};
  g_script.values = {{"user.none", ""}};
  ASSERT_EQ(Code(BackUp(m_temp.Path(), "f", writer)), 0u);
  std::vector<StreamChunk> chunks;
  for (const StreamChunk& chunk : writer.chunks)
    if (chunk.kind != FileBackup::kChunkExtendedAttributes) chunks.push_back(chunk);
  chunks.push_back({FileBackup::kChunkExtendedAttributes,
                    Record("trusted.t", "t") + Record("security.s", "s") + Record("user.u", "u"), 1});
  struct Case {
    const char* name;
    std::map<std::string, int> errors;
    const char* said;
    const char* unsaid;
  };
  const Case cases[] = {
      {"not permitted", {{"trusted.t", EPERM}, {"security.s", EPERM}},
       "f was restored without its extended attributes trusted.t, security.s: the destination refused its extended "
       "attributes trusted.t, security.s (Operation not permitted).",
       "cannot hold"},
      {"access denied beside one not held", {{"security.s", EACCES}, {"user.u", ENOTSUP}},
       "f was restored without its extended attributes security.s, user.u: the destination cannot hold its extended "
       "attributes user.u; the destination refused its extended attributes security.s (Permission denied).",
       nullptr},
      {"not held", {{"user.u", ENOTSUP}},
       "f was restored without its extended attributes user.u, which the destination cannot hold.", "refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_script = Script();
    g_script.setErrno = c.errors;
    ASSERT_TRUE(Common::AddEventFunc(&KeepWarning));
    g_warnings.clear();
    Testing::TempDir out;
    EXPECT_EQ(Code(Restore(out.Path(), "f", chunks)), 0u);
    Common::RemoveEventFunc(&KeepWarning);
    ASSERT_EQ(g_warnings.size(), 1u);
    EXPECT_NE(g_warnings[0].find(c.said), std::string::npos) << g_warnings[0];
    if (c.unsaid != nullptr) {
      EXPECT_EQ(g_warnings[0].find(c.unsaid), std::string::npos) << g_warnings[0];
    }
  }
}

// A directory that cannot tell its path: attributes have nowhere to go.
class NoPathDir : public rio_dir_delegate {
 public:
  explicit NoPathDir(const std::string& path) : rio_dir_delegate(new posix_dir(path)) {}
  void IOCTL(ioctl_argument& request) override {
    if (request.code == kIoctlGetSystemPartition)
      return SetError(Common::Error(COMMON_LOCATION, File::kUnsupported));
    rio_dir_delegate::IOCTL(request);
  }
};

TEST_F(ScriptedAttributes, WithoutTheDirectoryPathOnlyAnEmptyChunkRestores) {
  Testing::RecordingChunkWriter writer;
  g_script.listErrno = ENOTSUP;
  ASSERT_EQ(Code(BackUp(m_temp.Path(), "f", writer)), 0u);
  Testing::TempDir out;
  NoPathDir dir(out.Path());
  const Common::WString empty = W("empty");
  Testing::ListChunkReader plain(writer.chunks);
  EXPECT_EQ(Code(PosixRestoreFile(&dir, empty.c_str(), {&plain, nullptr, 0})), 0u);

  std::vector<StreamChunk> chunks = writer.chunks;
  for (StreamChunk& chunk : chunks)
    if (chunk.kind == FileBackup::kChunkExtendedAttributes) chunk.bytes = Record("user.a", "1");
  const Common::WString named = W("named");
  Testing::ListChunkReader withRecord(chunks);
  EXPECT_EQ(Code(PosixRestoreFile(&dir, named.c_str(), {&withRecord, nullptr, 0})), File::kReadError);
  EXPECT_TRUE(g_script.sets.empty());
  EXPECT_EQ(Capture("ls -A " + Quote(out.Path())), "empty");
}

// A file restored under its own name replaces only a regular file: a link
// (to a file outside), a pipe or a folder at the name is refused with the
// entry left as it was, and nothing is written through it.
TEST(PosixRestore, OnlyARegularFileAtTheNameIsReplaced) {
  Testing::TempDir temp;
  const std::string src = temp.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && printf new > " + Quote(src + "/f")), 0);
  Testing::RecordingChunkWriter writer;
  ASSERT_EQ(Code(BackUp(src, "f", writer)), 0u);
  struct Case {
    const char* what;
    const char* make;  // run in the target folder; "victim" lies beside it
    unsigned int code;
    const char* after;  // `find -printf '%y'` of f, then f's bytes when a file
  };
  const Case cases[] = {
      {"nothing", "true", 0, "f new"},
      {"a regular file", "printf old > f", 0, "f new"},
      {"a link to a file outside", "ln -s ../victim f", File::kAlreadyExist, "l"},
      {"a link to nothing", "ln -s ../absent f", File::kAlreadyExist, "l"},
      {"a pipe", "mkfifo f", File::kAlreadyExist, "p"},
      {"a folder", "mkdir f", File::kAlreadyExist, "d"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string top = temp.Path() + "/case" + std::to_string(n++), out = top + "/out";
    ASSERT_EQ(Testing::RunShell("mkdir -p " + Quote(out) + " && printf precious > " + Quote(top + "/victim") +
                                " && cd " + Quote(out) + " && " + c.make),
              0);
    EXPECT_EQ(Code(Restore(out, "f", writer.chunks, nullptr, true)), c.code);
    const std::string kind = Capture("find " + Quote(out + "/f") + " -printf '%y'");
    EXPECT_EQ(kind == "f" ? kind + " " + Capture("cat " + Quote(out + "/f")) : kind, c.after);
    EXPECT_EQ(Capture("cat " + Quote(top + "/victim")), "precious");
    EXPECT_EQ(Capture("test -e " + Quote(top + "/absent") + " && echo made"), "");
  }
}

// ---------------------------------------------------------------------------
// The source read through its folder.

// Where the test's hook puts a link in place of the entry about to be
// opened, as another program might after the entry's status was read.
std::string g_swapIn;

void SwapForLink(const std::string& dirPath, const char* name) {
  if (g_swapIn.empty() || dirPath != g_swapIn || std::string(name) != "f") return;
  const std::string at = dirPath + "/f";
  ASSERT_EQ(::unlink(at.c_str()), 0);
  ASSERT_EQ(::symlink("secret", at.c_str()), 0);
}

// Backs up `name` of `dir` as the file road's readers do: the entry looked
// up by its identifier, then BackupFile.
Common::Error BackUpIn(posix_dir& dir, const std::string& name, Testing::RecordingChunkWriter& writer) {
  std::unique_ptr<file_identifier> id;
  {
    posix_dir lister(dir.Path());
    std::unique_ptr<i_dir::iterator> entry(lister.GetIterator(W(name).c_str()));
    if (!entry || entry->IsErrorPending()) return Common::Error(COMMON_LOCATION, File::kNotFound);
    id.reset(entry->GetIdentifier());
  }
  return BackupFile(&dir, id.get(), {&writer, nullptr, 0});
}

int ErrnoOf(const Common::Error& error) {
  for (Common::Error at = error; at.Failed(); at = at.GetSuberror())
    if (at.GetCode() == Common::kPosixErrorCode) return static_cast<int>(at.GetNumber("errno"));
  return 0;
}

TEST(PosixBackupSource, ALinkPutInAFilesPlaceAfterItsStatusIsNotFollowed) {
  Testing::TempDir temp;
  for (const bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "a copy sharing its folder's descriptor" : "a folder of its own, by paths");
    const std::string folder = temp.Path() + (shared ? "/shared" : "/alone");
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(folder) + " && printf plain > " + Quote(folder + "/f") +
                                " && printf SECRET > " + Quote(folder + "/secret")),
              0);
    posix_dir walked(folder);
    std::unique_ptr<rio_dir> copy(walked.OpenDir(W(".").c_str()));
    ASSERT_NE(copy, nullptr);
    posix_dir& dir = shared ? static_cast<posix_dir&>(*copy) : walked;
    g_swapIn = folder;
    posix_dir::SetBeforeEntryOpenForTests(&SwapForLink);
    Testing::RecordingChunkWriter writer;
    const Common::Error result = BackUpIn(dir, "f", writer);
    posix_dir::SetBeforeEntryOpenForTests(nullptr);
    g_swapIn.clear();
    // The hook ran: a link stands at the name now.
    ASSERT_EQ(Capture("find " + Quote(folder + "/f") + " -printf '%y'"), "l");
    EXPECT_TRUE(result.Failed());
    EXPECT_EQ(ErrnoOf(result), ELOOP);
    for (const StreamChunk& chunk : writer.chunks) EXPECT_EQ(chunk.bytes.find("SECRET"), std::string::npos);
  }
}

TEST(PosixBackupSource, CopiesOfAFolderShareOneDescriptorWithinABound) {
  Testing::TempDir temp;
  // The source reached through a link, as below a merged /usr: the link
  // in the folder's own path is followed, as it always was.
  ASSERT_EQ(Testing::RunShell("cd " + Quote(temp.Path()) + " && mkdir real && printf one > real/a && printf two > real/b" +
                              " && ln -s real via"),
            0);
  const int before = posix_dir::SharedFolderCount();
  {
    posix_dir walked(temp.Path() + "/via");
    std::vector<std::unique_ptr<rio_dir>> copies;
    for (int i = 0; i < 3; ++i) copies.emplace_back(walked.OpenDir(W(".").c_str()));
    EXPECT_EQ(posix_dir::SharedFolderCount(), before + 1);
    const char* names[] = {"a", "b"};
    const char* bodies[] = {"one", "two"};
    for (int i = 0; i < 2; ++i) {
      Testing::RecordingChunkWriter writer;
      ASSERT_TRUE(BackUpIn(static_cast<posix_dir&>(*copies[i]), names[i], writer).IsSuccess());
      const StreamChunk* data = Find(writer.chunks, FileBackup::kChunkData);
      ASSERT_NE(data, nullptr);
      EXPECT_EQ(data->bytes, bodies[i]);
    }
    // Past the bound a copy holds none and goes by paths, with the same result.
    std::vector<std::unique_ptr<posix_dir>> others;
    std::vector<std::unique_ptr<rio_dir>> held;
    for (int i = 0; posix_dir::SharedFolderCount() < posix_dir::kMostSharedFolders; ++i) {
      others.push_back(std::make_unique<posix_dir>(temp.Path() + "/real"));
      held.emplace_back(others.back()->OpenDir(W(".").c_str()));
      ASSERT_LT(i, posix_dir::kMostSharedFolders);
    }
    posix_dir last(temp.Path() + "/real");
    std::unique_ptr<rio_dir> over(last.OpenDir(W(".").c_str()));
    EXPECT_EQ(posix_dir::SharedFolderCount(), posix_dir::kMostSharedFolders);
    Testing::RecordingChunkWriter writer;
    ASSERT_TRUE(BackUpIn(static_cast<posix_dir&>(*over), "b", writer).IsSuccess());
    const StreamChunk* data = Find(writer.chunks, FileBackup::kChunkData);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bytes, "two");
  }
  // Each is closed with the last object that shared it.
  EXPECT_EQ(posix_dir::SharedFolderCount(), before);
}

// The status the walk read for a file's item is the one its read is checked
// against: a file that grew after the walk saw it and before its read tells
// it changed, with no second look-up of its name between. A status of
// another entry serves nothing, and the name is looked up as before.
TEST(PosixBackupSource, TheWalksStatusIsTheOneTheReadIsCheckedAgainst) {
  Testing::TempDir temp;
  const std::string folder = temp.Path() + "/t";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(folder) + " && printf abc > " + Quote(folder + "/f") +
                              " && printf other-size > " + Quote(folder + "/g")),
            0);
  struct Case {
    const char* found;
    long long sizeBefore;
    bool changed;
  } cases[] = {{"f", 3, true}, {"g", 6, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("the walk's status of ") + c.found);
    ASSERT_EQ(Testing::RunShell("printf abc > " + Quote(folder + "/f")), 0);
    posix_dir walked(folder);
    std::unique_ptr<rio_dir> copy(walked.OpenDir(W(".").c_str()));
    ASSERT_NE(copy, nullptr);
    std::unique_ptr<i_dir::iterator> found(copy->GetIterator(W(c.found).c_str()));
    std::unique_ptr<i_dir::iterator> entry(copy->GetIterator(W("f").c_str()));
    ASSERT_NE(found, nullptr);
    ASSERT_NE(entry, nullptr);
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    ASSERT_NE(id, nullptr);
    ASSERT_EQ(Testing::RunShell("printf def >> " + Quote(folder + "/f")), 0);
    Testing::RecordingChunkWriter writer;
    backup_file_read read;
    backup_file_params params{&writer, nullptr, 0, &read};
    params.found = found.get();
    ASSERT_TRUE(BackupFile(copy.get(), id.get(), params).IsSuccess());
    const StreamChunk* data = Find(writer.chunks, FileBackup::kChunkData);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bytes, "abcdef");
    EXPECT_EQ(read.sizeBefore, c.sizeBefore);
    EXPECT_EQ(read.bytes, 6);
    EXPECT_EQ(read.sizeAfter, 6);
    EXPECT_EQ(read.Changed(), c.changed);
    // The walk's entry stays as the walk left it.
    EXPECT_EQ(found->Size(), c.found == std::string("f") ? 3 : 10);
  }
}

// A chunk writer that changes the tree when the data chunk is asked for:
// after the file was opened and its status read, before its bytes are.
class ChangingAtDataWriter final : public Testing::RecordingChunkWriter {
 public:
  explicit ChangingAtDataWriter(std::string change) : m_change(std::move(change)) {}
  std::unique_ptr<file_backup_stream> CreateChunk(char kind) override {
    if (kind == FileBackup::kChunkData && !m_change.empty()) {
      EXPECT_EQ(Testing::RunShell(m_change), 0) << m_change;
      m_change.clear();
    }
    return Testing::RecordingChunkWriter::CreateChunk(kind);
  }

 private:
  std::string m_change;
};

// A read that met a change tells whether the file's name still leads to
// the file read: only there can a second read by its name give one state
// of that file whole (new bytes with their times set back show in nothing
// but the change time); and of a file gone, whether another stands at its
// name.
TEST(PosixBackupSource, AReadThatMetAChangeTellsWhetherItsNameStillLeadsToTheFileRead) {
  struct Case {
    const char* name;
    const char* change;  // on F, the file read
    const char* bytes;   // what the read found
    bool leftItsName;
    bool replaced;  // gone, another file at its name
  } cases[] = {
      {"renamed away", "mv F F.1", "abc", true, false},
      {"renamed away and made anew", "mv F F.1 && printf new > F", "abc", true, false},
      {"removed", "rm F", "abc", true, false},
      {"replaced by another file renamed over it", "printf other > F.new && mv F.new F", "abc", true, true},
      {"replaced by a link", "ln -sf F.other F", "abc", true, true},
      {"new bytes of the same size, its times set back", "printf xyz > F && touch -d '2020-01-01 00:00:00' F", "xyz",
       false, false},
      {"its permissions changed", "chmod 600 F", "abc", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Testing::TempDir temp;
    const std::string folder = temp.Path() + "/t";
    const std::string file = folder + "/f";
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(folder) + " && printf abc > " + Quote(file) +
                                " && touch -d '2020-01-01 00:00:00' " + Quote(file) + " && sleep 0.01"),
              0);
    std::string change = c.change;
    for (std::size_t at = change.find('F'); at != std::string::npos; at = change.find('F', at + 1)) {
      change.replace(at, 1, Quote(file));
      at += Quote(file).size() - 1;
    }
    posix_dir walked(folder);
    std::unique_ptr<rio_dir> copy(walked.OpenDir(W(".").c_str()));
    ASSERT_NE(copy, nullptr);
    std::unique_ptr<i_dir::iterator> entry(copy->GetIterator(W("f").c_str()));
    ASSERT_NE(entry, nullptr);
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    ASSERT_NE(id, nullptr);
    ChangingAtDataWriter writer(change);
    backup_file_read read;
    backup_file_params params{&writer, nullptr, 0, &read};
    ASSERT_TRUE(BackupFile(copy.get(), id.get(), params).IsSuccess());
    const StreamChunk* data = Find(writer.chunks, FileBackup::kChunkData);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->bytes, c.bytes);
    EXPECT_FALSE(read.Steady());
    EXPECT_TRUE(read.Changed());
    EXPECT_EQ(read.leftItsName, c.leftItsName);
    EXPECT_EQ(read.replaced, c.replaced);
  }
}

}  // namespace posix_backup_test
