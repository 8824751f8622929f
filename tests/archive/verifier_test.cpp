// Verification of file archives made by the backup engine from a real tree
// (1,000 files made by split, a sparse file, random data) with three points
// in time, plain and with a password: whole and point by point, and after
// damage made with dd at offsets the independent decoder lists. Progress
// over a selection, what a selection reads, the "STNF" answers, a cancel
// from another thread, and content hashes against a store: crafted hash
// chunks and block lists of an archive written by blocks into the stand-in
// store.

#include "archive/verifier.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "archive/errors.h"
#include "archive/facade.h"
#include "archive_test_util.h"
#include "key_test_util.h"
#include "backup/crypt/crypt_ioctl.h"
#include "backup/crypt/recover.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "testing/data_dir.h"
#include "testing/dedup_store_standin.h"
#include "testing/hex_text.h"
#include "testing/made_once.h"
#include "testing/memory_file.h"
#include "testing/recording_trace_sink.h"
#include "testing/temp_dir.h"

namespace verifier_test {

using ArchiveTest::Quote;
using ArchiveTest::Password;
using ArchiveTest::Recover;
using ArchiveTest::Text;
using ArchiveTest::W;

constexpr CompressionLevel kLevel = static_cast<CompressionLevel>(4);

// One more point of `source`: the first through the creator, the others
// appended as increments.
Common::Error BackUp(rio_file& file, const std::string& source, bool first,
                     const Crypto::EncryptionParameters* parameters, const std::vector<unsigned char>* key,
                     unsigned int options = 0, RaderidaVedavid::StorageWriter* storage = nullptr) {
  Common::Error error;
  posix_dir dir(source);
  std::unique_ptr<Archive::Activity> activity;
  std::unique_ptr<Archive::Creator> creator;
  std::unique_ptr<Archive::Archiver> archiver;
  if (first) {
    creator = Archive::Create(&file, kLevel, &error);
    if (!creator) return error;
    if (parameters) {
      error = creator->SetEncryptionParameters(*parameters);
      if (error.Failed()) return error;
    }
    if (storage) creator->SetStorageWriter(*storage);
    activity = creator->Backup(&dir, {}, error, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  } else {
    archiver = Archive::Append(&file, kLevel, Archive::kIncremental, &error);
    if (!archiver) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kNotFound);
    if (key) {
      error = archiver->SetRecoveredKey(*key);
      if (error.Failed()) return error;
    }
    if (storage) archiver->SetStorageWriter(*storage);
    activity =
        archiver->Backup(&dir, {}, error, options, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  if (!activity) return error;
  return activity->Execute();
}

// A point in time as the decoder walks it back from the last tail.
struct PitFacts {
  long long offset = 0;
  long long header = 0;
  long long data = 0;  // data offset from the point's start
  long long tree = 0;
  bool gapless = false;  // its chunks run without gap from its data to its header
};

// The points' facts as lines of "offset header data tree gapless", the form
// the decoder's query prints and the fixture keeps.
std::vector<PitFacts> PitsOf(std::istream& in) {
  std::vector<PitFacts> pits;
  PitFacts p;
  std::string gapless;
  while (in >> p.offset >> p.header >> p.data >> p.tree >> gapless) {
    p.gapless = gapless == "true";
    pits.push_back(p);
  }
  return pits;
}

std::vector<PitFacts> DecodePits(const std::string& path, const std::string& options = "") {
  int status = -1;
  const std::string out = Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(path) + " " +
                                               options + " --pits | jq -r '.pits[] | \"\\(.offset) \\(.header_offset) "
                                               "\\(.title.data_offset) \\(.title.tree_offset // 0) \\(.gapless)\"'",
                                           &status);
  if (status != 0) return {};
  std::istringstream in(out);
  return PitsOf(in);
}

// A file on disk opened for reading, without a lock.
std::unique_ptr<ri_file> OpenFile(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  posix_dir dir(path.substr(0, slash));
  return std::unique_ptr<ri_file>(dir.OpenI(Common::Utf8ToWString(path.substr(slash + 1)).c_str(), true));
}

// The cipher key of a key blob (its first byte names the cipher) in hex,
// as the decoder takes it.
std::string KeyHex(const std::vector<unsigned char>& blob) {
  return blob.size() > 1 ? Testing::HexText(blob.data() + 1, blob.size() - 1) : std::string();
}

// The source tree's archives, made once per build folder (every test runs
// in a process of its own, and making them is most of a test's time) and
// only read: what a test damages it copies into its own folder first.
struct Built {
  Testing::TempDir temp;  // this process's damaged and cut copies
  std::string plainPath, encryptedPath;  // three points each
  long long plainSize = 0, encryptedSize = 0;
  std::vector<unsigned char> key;
  std::vector<PitFacts> plainPits, encryptedPits;
  bool ok = false;
  std::string why;
};

// The points' facts as the decoder gave them, a line each.
std::string PitsText(const std::vector<PitFacts>& pits) {
  std::ostringstream out;
  for (const PitFacts& p : pits)
    out << p.offset << ' ' << p.header << ' ' << p.data << ' ' << p.tree << ' ' << (p.gapless ? "true" : "false")
        << '\n';
  return out.str();
}

std::vector<PitFacts> ReadPits(const std::string& path) {
  std::ifstream in(path);
  return PitsOf(in);
}

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// Makes the tree and both archives in `top`; the key, the sizes and the
// points' facts go into files beside them. `why` says what failed.
bool MakeArchives(const std::string& top, std::string& why) {
  const std::string missing =
      Testing::MissingPrograms({"mkdir", "seq", "split", "head", "truncate", "dd", "printf", "rm", "python3", "jq"});
  if (!missing.empty()) {
    why = "missing " + missing;
    return false;
  }
  const std::string src = top + "/src";
  if (Testing::RunShell("cd " + Quote(top) +
                        " && mkdir -p src/many src/d && seq 1 200000 | split -l 200 -a 3 - src/many/f"
                        " && head -c 3145728 /dev/urandom > src/big && truncate -s 4M src/sparse"
                        " && printf data | dd of=src/sparse bs=1 seek=1048576 conv=notrunc status=none"
                        " && printf abc > src/d/x") != 0) {
    why = "the tree could not be made";
    return false;
  }
  // The second point outgrows one block of the read cache.
  const char* changes[] = {"printf more >> src/d/x && printf new > src/d/y && head -c 200000 /dev/urandom > src/d/r",
                           "rm src/many/faaa && printf z > src/d/z"};
  const Crypto::EncryptionParameters password = Password(u"secret");
  // On disk: the damage tests hold no copy of an archive in memory.
  posix_dir folder(top);
  std::unique_ptr<rio_file> plain(folder.Create(W(u"plain").c_str(), true, nullptr));
  std::unique_ptr<rio_file> encrypted(folder.Create(W(u"encrypted").c_str(), true, nullptr));
  if (!plain || !encrypted) {
    why = "the archive files could not be made";
    return false;
  }
  std::vector<unsigned char> key;
  for (int point = 0; point < 3; ++point) {
    if (point > 0 && Testing::RunShell("cd " + Quote(top) + " && " + changes[point - 1]) != 0) {
      why = "the tree could not be changed";
      return false;
    }
    Common::Error error = BackUp(*plain, src, point == 0, nullptr, nullptr);
    if (error.Failed()) {
      why = "plain point " + std::to_string(point) + ": " + Text(error);
      return false;
    }
    error = BackUp(*encrypted, src, point == 0, &password, point ? &key : nullptr);
    if (error.Failed()) {
      why = "encrypted point " + std::to_string(point) + ": " + Text(error);
      return false;
    }
    if (point == 0) {
      std::unique_ptr<ri_file> copy(OpenFile(top + "/encrypted"));
      std::unique_ptr<Archive::Essence> essence = copy ? Archive::Open(copy.get(), &error) : nullptr;
      if (!essence) {
        why = "the encrypted archive does not open: " + Text(error);
        return false;
      }
      key = Recover(*essence, u"secret");
    }
  }
  const long long plainSize = plain->Size(), encryptedSize = encrypted->Size();
  plain.reset();
  encrypted.reset();
  const std::vector<PitFacts> plainPits = DecodePits(top + "/plain");
  const std::vector<PitFacts> encryptedPits = DecodePits(top + "/encrypted");
  if (plainPits.size() != 3 || encryptedPits.size() != 3) {
    why = "the decoder does not find three points in time";
    return false;
  }
  if (!WriteText(top + "/key", std::string(key.begin(), key.end())) ||
      !WriteText(top + "/sizes", std::to_string(plainSize) + " " + std::to_string(encryptedSize) + "\n") ||
      !WriteText(top + "/plain.pits", PitsText(plainPits)) ||
      !WriteText(top + "/encrypted.pits", PitsText(encryptedPits)) || Testing::RunShell("rm -rf " + Quote(src)) != 0) {
    why = "the archives' facts could not be written";
    return false;
  }
  return true;
}

std::unique_ptr<Built> Load() {
  auto loaded = std::make_unique<Built>();
  Built& b = *loaded;
  std::string why;
  const std::string made = Testing::MadeOnce(
      "verifier-archives",
      "plain and encrypted, three points; " + Testing::ProgramStamp() + Testing::FileText(ArchiveTest::Decoder()),
      [&](const std::string& folder) { return MakeArchives(folder, why); });
  if (made.empty()) {
    b.why = why.empty() ? "the archives could not be made" : why;
    return loaded;
  }
  b.plainPath = made + "/plain";
  b.encryptedPath = made + "/encrypted";
  const std::string key = Testing::ReadWholeFile(made + "/key");
  b.key.assign(key.begin(), key.end());
  std::istringstream sizes(Testing::ReadWholeFile(made + "/sizes"));
  sizes >> b.plainSize >> b.encryptedSize;
  b.plainPits = ReadPits(made + "/plain.pits");
  b.encryptedPits = ReadPits(made + "/encrypted.pits");
  b.ok = b.plainSize > 0 && b.encryptedSize > 0 && !b.key.empty() && b.plainPits.size() == 3 &&
         b.encryptedPits.size() == 3;
  if (!b.ok) b.why = "the made archives' facts do not read back";
  return loaded;
}

// Kept to the program's end, when its folder of copies goes.
const Built& TheArchives() {
  static const std::unique_ptr<Built> b = Load();
  return *b;
}

// An archive opened for reading over its own file.
struct Opened {
  std::unique_ptr<ri_file> file;
  std::unique_ptr<Archive::Essence> essence;
  Archive::EssenceImpl* impl = nullptr;
};

Opened OpenOver(std::unique_ptr<ri_file> file, const std::vector<unsigned char>* key) {
  Opened o;
  o.file = std::move(file);
  EXPECT_TRUE(o.file);
  if (!o.file) return o;
  Common::Error error;
  o.essence = Archive::Open(o.file.get(), &error);
  EXPECT_TRUE(o.essence) << Text(error);
  if (!o.essence) return o;
  if (key) {
    EXPECT_TRUE(o.essence->SetRecoveredKey(*key).IsSuccess());
  }
  o.impl = dynamic_cast<Archive::EssenceImpl*>(o.essence.get());
  EXPECT_NE(o.impl, nullptr);
  return o;
}

// Over the bytes in memory, or over the file at a path.
Opened Open(const std::string& data, const std::vector<unsigned char>* key = nullptr) {
  return OpenOver(std::make_unique<Testing::MemoryFile>(data), key);
}
Opened OpenAt(const std::string& path, const std::vector<unsigned char>* key = nullptr) {
  return OpenOver(OpenFile(path), key);
}

Common::Error Verify(Opened& o, const std::vector<unsigned int>& pits, Archive::Progress* progress = nullptr) {
  Common::Error error;
  std::unique_ptr<Archive::Activity> verifier = o.essence->VerifyPits(progress, pits, error);
  if (!verifier) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  return verifier->Execute();
}

// The verifier of `o`'s archive run over another file (damaged bytes).
Common::Error VerifyOver(Opened& o, ri_file& file, const std::vector<unsigned int>& pits = {},
                         std::unique_ptr<RaderidaVedavid::HashChecker> checker = nullptr,
                         Archive::Progress* progress = nullptr) {
  Common::Error error;
  std::unique_ptr<Archive::Activity> verifier =
      Archive::GetVerifier(*o.impl, file, progress, pits, error, std::move(checker));
  if (!verifier) return error;
  return verifier->Execute();
}

// A memory file that logs its reads and may answer "STNF" with a failure
// of its own or call a hook once a number of bytes was read.
class WatchedFile : public Testing::MemoryFile {
 public:
  explicit WatchedFile(std::string data) : Testing::MemoryFile(std::move(data)) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    const long long at = Position();
    Testing::MemoryFile::Read(buffer, size, done);
    reads.emplace_back(at, static_cast<long long>(done));
    bytes += static_cast<long long>(done);
    if (hook && bytes >= hookAt) {
      auto h = std::move(hook);
      hook = nullptr;
      h();
    }
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == ::kIoctlStartNextFile) ++nextFileRequests;
    if (request.code == ::kIoctlStartNextFile && refuseNextFile) {
      SetError(Common::Error(COMMON_LOCATION, File::kNotReady, TEXT_FILE_NOT_READY));
      return;
    }
    Testing::MemoryFile::IOCTL(request);
  }

  std::vector<std::pair<long long, long long>> reads;
  long long bytes = 0;
  int nextFileRequests = 0;
  bool refuseNextFile = false;
  long long hookAt = 0;
  std::function<void()> hook;
};

struct RecordingProgress : Archive::Progress {
  void SetFileName(const Common::WString&) override {}
  void SetProgress(unsigned int percent, unsigned long long processed, unsigned long long) override {
    percents.push_back(percent);
    positions.push_back(processed);
  }
  std::vector<unsigned int> percents;
  std::vector<unsigned long long> positions;
};

TEST(ArchiveVerifier, ThreePointsPlainAndEncryptedVerifyWholeAndPointByPointAndTheDecoderWalksThem) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  // The decoder walks every point of the plain archive from its data to
  // its header without a gap or a bad chunk (the encrypted one's data it
  // cannot read without the key).
  for (const PitFacts& p : b.plainPits) EXPECT_TRUE(p.gapless) << p.offset;
  // The encrypted archive's newest point, decrypted with the key from
  // where its cipher blocks begin.
  const std::string key = KeyHex(b.key);
  const long long cipherStart = (b.encryptedPits[2].offset + 15) / 16 * 16;
  const std::vector<PitFacts> decrypted =
      DecodePits(b.encryptedPath, "--key " + key + " --decrypt " + std::to_string(cipherStart));
  ASSERT_EQ(decrypted.size(), 3u);
  EXPECT_TRUE(decrypted[2].gapless);
  EXPECT_FALSE(b.encryptedPits[2].gapless);
  const struct {
    const char* what;
    const std::string* path;
    const std::vector<unsigned char>* key;
  } archives[] = {{"plain", &b.plainPath, nullptr}, {"encrypted", &b.encryptedPath, &b.key}};
  for (const auto& a : archives) {
    SCOPED_TRACE(a.what);
    Opened o = OpenAt(*a.path, a.key);
    ASSERT_TRUE(o.impl);
    EXPECT_EQ(o.impl->HasKeyInformation(), a.key != nullptr);
    for (const std::vector<unsigned int>& pits :
         {std::vector<unsigned int>{}, {0}, {1}, {2}, {0, 2}, {2, 1, 0}}) {
      SCOPED_TRACE(::testing::PrintToString(pits));
      RecordingProgress progress;
      const Common::Error error = Verify(o, pits, &progress);
      EXPECT_TRUE(error.IsSuccess()) << Text(error);
      ASSERT_FALSE(progress.percents.empty());
      EXPECT_EQ(progress.percents.front(), 0u);
      EXPECT_EQ(progress.percents.back(), 100u);
      EXPECT_TRUE(std::is_sorted(progress.percents.begin(), progress.percents.end()));
    }
  }
  // Without the key the encrypted archive is not verified.
  Opened locked = OpenAt(b.encryptedPath);
  ASSERT_TRUE(locked.impl);
  EXPECT_EQ(Verify(locked, {}).GetCode(), File::kAccessDenied);
}

// The byte at `offset` of a file.
int ByteAt(const std::string& path, long long offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(offset);
  return in.get();
}

// A copy of the file at `source` with one byte flipped by dd, as damage on
// disk would; its path.
std::string Damaged(const Built& b, const std::string& source, long long offset, const char* name) {
  const std::string path = b.temp.Path() + "/" + name;
  const int old = ByteAt(source, offset);
  EXPECT_GE(old, 0);
  char byte[8];
  std::snprintf(byte, sizeof byte, "\\%03o", static_cast<unsigned int>(old ^ 0x5A));
  EXPECT_EQ(Testing::RunShell("cp " + Quote(source) + " " + Quote(path) + " && printf '" + std::string(byte) +
                              "' | dd of=" + Quote(path) + " bs=1 count=1 seek=" + std::to_string(offset) +
                              " conv=notrunc status=none"),
            0);
  EXPECT_EQ(ByteAt(path, offset), old ^ 0x5A);
  return path;
}

// The first `size` bytes of the file at `source`, as a cut file; its path.
std::string Cut(const Built& b, const std::string& source, long long size, const char* name) {
  const std::string path = b.temp.Path() + "/" + name;
  EXPECT_EQ(Testing::RunShell("head -c " + std::to_string(size) + " " + Quote(source) + " > " + Quote(path)), 0);
  return path;
}

TEST(ArchiveVerifier, DamageInADataChunkFailsWithTheChecksumErrorAsCauseWhereTheDecoderFlagsIt) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  // The largest data chunk of the first point holds the random file.
  const ArchiveTest::Decoded decoded = ArchiveTest::Decode(b.plainPath, "--no-tail");
  ASSERT_TRUE(decoded.ran) << decoded.raw;
  const ArchiveTest::DecodedChunk* big = nullptr;
  for (const auto& c : decoded.chunks)
    if (c.offset < b.plainPits[0].header && c.id == 4 && (!big || c.length > big->length)) big = &c;
  ASSERT_TRUE(big);
  ASSERT_GT(big->length, 1 << 20);
  const long long at = big->offset + big->length / 2;
  {
    SCOPED_TRACE("plain");
    Opened o = OpenAt(b.plainPath);
    ASSERT_TRUE(o.impl);
    std::unique_ptr<ri_file> damaged = OpenFile(Damaged(b, b.plainPath, at, "damaged-data"));
    ASSERT_TRUE(damaged);
    const Common::Error error = VerifyOver(o, *damaged);
    EXPECT_EQ(error.GetCode(), File::kSeekError) << Text(error);
    EXPECT_TRUE(error.GetSuberror().Contains(File::kCorrupted)) << Text(error);
    // The decoder flags the same chunk.
    const ArchiveTest::Decoded again = ArchiveTest::Decode(b.temp.Path() + "/damaged-data", "--no-tail");
    bool flagged = false;
    for (const auto& c : again.chunks)
      if (c.offset == big->offset) flagged = !c.valid;
    EXPECT_TRUE(flagged) << again.raw.substr(0, 2000);
    // Only the first point holds the damage.
    EXPECT_TRUE(VerifyOver(o, *damaged, {1, 2}).IsSuccess());
  }
  {
    SCOPED_TRACE("encrypted");
    const PitFacts& first = b.encryptedPits[0];
    Opened o = OpenAt(b.encryptedPath, &b.key);
    ASSERT_TRUE(o.impl);
    // The random file fills most of the first point's encrypted data.
    const long long start = first.offset + first.data;
    const long long damageAt = start + (first.tree - start) / 2;
    const std::string damagedPath = Damaged(b, b.encryptedPath, damageAt, "damaged-encrypted");
    std::unique_ptr<ri_file> damaged = OpenFile(damagedPath);
    ASSERT_TRUE(damaged);
    const Common::Error error = VerifyOver(o, *damaged);
    EXPECT_EQ(error.GetCode(), File::kReadError) << Text(error);
    EXPECT_TRUE(error.GetSuberror().Contains(File::kCorrupted)) << Text(error);
    EXPECT_TRUE(VerifyOver(o, *damaged, {1, 2}).IsSuccess());
    // The decoder, given the first point alone and the key, flags the
    // chunk that holds the damage, and only that one.
    const std::string firstOnly = Cut(b, damagedPath, b.encryptedPits[1].offset, "first-encrypted");
    const ArchiveTest::Decoded walked =
        ArchiveTest::Decode(firstOnly, "--key " + KeyHex(b.key) + " --decrypt 0 --start " + std::to_string(start));
    ASSERT_TRUE(walked.ran) << walked.raw.substr(0, 2000);
    int flagged = 0, holding = 0;
    for (const auto& c : walked.chunks) {
      if (c.offset >= first.tree) break;
      const bool holds = c.offset <= damageAt && damageAt < c.offset + c.length;
      holding += holds;
      if (!c.valid) {
        ++flagged;
        EXPECT_TRUE(holds) << c.offset;
      }
    }
    EXPECT_EQ(holding, 1);
    EXPECT_EQ(flagged, 1);
  }
}

TEST(ArchiveVerifier, ABrokenChainOfPointsACutFileAndATinyFileAreCorrupted) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  const struct {
    const char* what;
    const std::string* path;
    long long size;
    const std::vector<PitFacts>* pits;
    const std::vector<unsigned char>* key;
  } archives[] = {{"plain", &b.plainPath, b.plainSize, &b.plainPits, nullptr},
                  {"encrypted", &b.encryptedPath, b.encryptedSize, &b.encryptedPits, &b.key}};
  for (const auto& a : archives) {
    SCOPED_TRACE(a.what);
    Opened o = OpenAt(*a.path, a.key);
    ASSERT_TRUE(o.impl);
    const std::vector<PitFacts>& pits = *a.pits;
    const long long size = a.size;
    for (unsigned int point = 0; point < 2; ++point) {
      const long long tail = pits[point + 1].offset - 12;
      const struct {
        const char* what;
        long long at;
      } places[] = {{"signature", tail + 9}, {"header position", tail}, {"header position, high", tail + 6}};
      for (const auto& place : places) {
        SCOPED_TRACE(std::string(place.what) + " of point " + std::to_string(point));
        std::unique_ptr<ri_file> damaged = OpenFile(Damaged(b, *a.path, place.at, "damaged-tail"));
        ASSERT_TRUE(damaged);
        // The decoder no longer walks back across a broken signature.
        if (place.at == tail + 9) {
          EXPECT_LT(DecodePits(b.temp.Path() + "/damaged-tail").size(), 3u);
        }
        const Common::Error error = VerifyOver(o, *damaged);
        EXPECT_EQ(error.GetCode(), File::kCorrupted) << Text(error);
        const Common::Error alone = VerifyOver(o, *damaged, {point});
        EXPECT_EQ(alone.GetCode(), File::kCorrupted) << Text(alone);
      }
    }
    // The newest point's tail ends the file.
    // The newest point's tail ends the file. Then cut inside the last
    // point, to 4 bytes and to nothing.
    const std::string broken[] = {Damaged(b, *a.path, size - 2, "damaged-last-signature"),
                                  Damaged(b, *a.path, size - 12, "damaged-last-header"),
                                  Cut(b, *a.path, size - 1000, "cut"), Cut(b, *a.path, 4, "tiny"),
                                  Cut(b, *a.path, 0, "empty")};
    for (const std::string& path : broken) {
      SCOPED_TRACE(path);
      std::unique_ptr<ri_file> file = OpenFile(path);
      ASSERT_TRUE(file);
      EXPECT_EQ(VerifyOver(o, *file).GetCode(), File::kCorrupted);
    }
  }
}

TEST(ArchiveVerifier, DamageToAnyChunkOfAPointFailsItAndNoDamageCrashes) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = OpenAt(b.plainPath);
  ASSERT_TRUE(o.impl);
  // The second point's chunks, its data and its header region.
  const PitFacts& second = b.plainPits[1];
  const long long tail = b.plainPits[2].offset - 12;
  const ArchiveTest::Decoded decoded =
      ArchiveTest::Decode(b.plainPath, "--no-tail --start " + std::to_string(second.offset));
  ASSERT_TRUE(decoded.ran) << decoded.raw.substr(0, 2000);
  std::vector<ArchiveTest::DecodedChunk> chunks;
  for (const auto& c : decoded.chunks)
    if (c.offset + c.length <= tail) chunks.push_back(c);
  ASSERT_GT(chunks.size(), 4u);
  // At most 24 of them, spread over the point, the header region's last
  // ones among them.
  std::vector<ArchiveTest::DecodedChunk> picked;
  const std::size_t step = std::max<std::size_t>(1, chunks.size() / 20);
  for (std::size_t i = 0; i < chunks.size(); i += step) picked.push_back(chunks[i]);
  for (std::size_t i = chunks.size() > 4 ? chunks.size() - 4 : 0; i < chunks.size(); ++i) picked.push_back(chunks[i]);
  for (const auto& c : picked) {
    SCOPED_TRACE("chunk " + std::to_string(c.id) + " at " + std::to_string(c.offset));
    ASSERT_TRUE(c.valid);
    // Inside its deflate stream or its checksum: the chunk fails.
    std::unique_ptr<ri_file> inside = OpenFile(Damaged(b, b.plainPath, c.offset + 1 + (c.length - 1) / 2, "inside"));
    ASSERT_TRUE(inside);
    const Common::Error error = VerifyOver(o, *inside, {1});
    EXPECT_TRUE(error.GetCode() == File::kSeekError || error.GetCode() == File::kCorrupted) << Text(error);
    // Its id: another kind of chunk may read as well, but nothing breaks.
    std::unique_ptr<ri_file> id = OpenFile(Damaged(b, b.plainPath, c.offset, "damaged-id"));
    ASSERT_TRUE(id);
    const Common::Error any = VerifyOver(o, *id, {1});
    EXPECT_TRUE(any.IsSuccess() || any.GetCode() == File::kSeekError || any.GetCode() == File::kCorrupted ||
                any.GetCode() == File::kReadError || any.GetCode() == File::kUnsupported)
        << Text(any);
  }
  // The damaged point alone fails; the others, chosen alone, still pass.
  std::unique_ptr<ri_file> inside =
      OpenFile(Damaged(b, b.plainPath, chunks[0].offset + 1 + (chunks[0].length - 1) / 2, "inside"));
  ASSERT_TRUE(inside);
  EXPECT_TRUE(VerifyOver(o, *inside, {0, 2}).IsSuccess());
}

TEST(ArchiveVerifier, AFileThatAlreadyFailedOrAnAnswerToSTNFOtherThanUnsupportedStopsVerification) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = OpenAt(b.plainPath);
  ASSERT_TRUE(o.impl);
  const std::string bytes = Testing::ReadWholeFile(b.plainPath);
  Testing::MemoryFile failed(bytes);
  failed.SetError(Common::Error(COMMON_LOCATION, File::kReadError, TEXT_FILE_READ_ERROR));
  Common::Error error;
  EXPECT_FALSE(Archive::GetVerifier(*o.impl, failed, nullptr, {}, error, nullptr));
  EXPECT_EQ(error.GetCode(), File::kCorrupted);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kReadError);
  EXPECT_FALSE(failed.IsErrorPending());

  // A plain file answers "STNF" with unsupported after each point but the
  // last, which is as if it had not been asked.
  WatchedFile plain(bytes);
  EXPECT_TRUE(VerifyOver(o, plain).IsSuccess());
  EXPECT_EQ(plain.nextFileRequests, 2);
  WatchedFile refusing(bytes);
  refusing.refuseNextFile = true;
  error = VerifyOver(o, refusing);
  EXPECT_EQ(error.GetCode(), File::kInvalidUsage) << Text(error);
  EXPECT_EQ(error.GetSuberror().GetCode(), File::kNotReady);
}

TEST(ArchiveVerifier, ProgressLeavesOutThePointsNotChosen) {
  // Points at 0, 100 and 300 of a 400-byte file, the second chosen.
  std::atomic<long long> total{400};
  RecordingProgress progress;
  Archive::VerifySlider slider(&progress, total, std::vector<long long>{0, 100, 300}, {1});
  EXPECT_EQ(total, 200);
  const std::list<Archive::VerifySlider::Range> excluded{{0, 100}, {300, 100}};
  EXPECT_EQ(slider.GetExcluded(), excluded);
  const struct {
    long long pos;
    unsigned int percent;
  } cases[] = {{50, 0}, {100, 0}, {150, 25}, {250, 75}, {300, 100}, {350, 100}, {400, 100}};
  for (const auto& c : cases) {
    slider.SetCurrentPos(c.pos);
    EXPECT_EQ(static_cast<unsigned int>(slider.GetPrevProgressValue()), c.percent) << c.pos;
  }
  // No selection leaves nothing out.
  std::atomic<long long> all{400};
  Archive::VerifySlider plain(nullptr, all, std::vector<long long>{0, 100, 300}, {});
  EXPECT_EQ(all, 400);
  EXPECT_TRUE(plain.GetExcluded().empty());
}

TEST(ArchiveVerifier, ChoosingTheFirstOfThreePointsReadsNothingOfTheOthers) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = OpenAt(b.plainPath);
  ASSERT_TRUE(o.impl);
  WatchedFile watched(Testing::ReadWholeFile(b.plainPath));
  ASSERT_TRUE(VerifyOver(o, watched, {0}).IsSuccess());
  // Past the first point's tail the read cache may fill one block; the
  // only other read is the signature at the file's end.
  const long long end = b.plainPits[1].offset + 65536;
  const long long size = b.plainSize;
  ASSERT_GT(b.plainPits[2].offset, end);
  for (const auto& read : watched.reads) {
    if (read.first == size - 4) continue;
    EXPECT_LE(read.first + read.second, end) << read.first;
  }
}

TEST(ArchiveVerifier, ACancelFromAnotherThreadStopsWithinOneBufferRead) {
  const Built& b = TheArchives();
  ASSERT_TRUE(b.ok) << b.why;
  Opened o = OpenAt(b.plainPath);
  ASSERT_TRUE(o.impl);
  WatchedFile watched(Testing::ReadWholeFile(b.plainPath));
  Common::Error error;
  std::unique_ptr<Archive::Activity> verifier = Archive::GetVerifier(*o.impl, watched, nullptr, {}, error, nullptr);
  ASSERT_TRUE(verifier);
  // Once 1 MiB of the random file was read, another thread cancels while
  // the verifier waits.
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, canceled = false;
  long long atCancel = 0;
  std::thread canceller([&] {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return asked; });
    verifier->Cancel();
    canceled = true;
    changed.notify_all();
  });
  watched.hookAt = 1 << 20;
  watched.hook = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    asked = true;
    changed.notify_all();
    changed.wait(lock, [&] { return canceled; });
    atCancel = watched.bytes;
  };
  error = verifier->Execute();
  canceller.join();
  EXPECT_EQ(error.GetCode(), File::kCanceled) << Text(error);
  EXPECT_TRUE(verifier->IsCanceled());
  EXPECT_LE(watched.bytes - atCancel, (1 << 20) + 2 * 65536);
}

// A checker that records its batches and answers as told.
struct CheckerLog {
  std::vector<std::size_t> batches;
};

class ScriptedChecker : public RaderidaVedavid::HashChecker {
 public:
  enum Mode { kAll, kOneAbsent, kThrow, kShort, kFail };
  ScriptedChecker(CheckerLog& log, Mode mode, Testing::MemoryDedupStore* store = nullptr)
      : m_log(log), m_mode(mode), m_store(store) {}
  Common::Error Check(const Crypto::Hash&) override { return Common::Error(); }
  Common::Error CheckHashes(const std::vector<Crypto::Hash>& hashes, std::vector<bool>& present) override {
    m_log.batches.push_back(hashes.size());
    if (m_mode == kThrow) throw Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
    if (m_mode == kFail) return Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
    present.clear();
    for (const Crypto::Hash& h : hashes) present.push_back(!m_store || !m_store->Stored(h).empty());
    if (m_mode == kOneAbsent && !present.empty()) present.back() = false;
    if (m_mode == kShort && !present.empty()) present.pop_back();
    return Common::Error();
  }

 private:
  CheckerLog& m_log;
  Mode m_mode;
  Testing::MemoryDedupStore* m_store;
};

struct ThrowingFactory : RaderidaVedavid::RemoteDedupFactory {
  std::unique_ptr<RaderidaVedavid::HashChecker> CreateHashChecker() override {
    throw Common::Error(COMMON_LOCATION, File::kNetworkError, TEXT_FILE_NETWORK_ERROR);
  }
  std::unique_ptr<RaderidaVedavid::Receiver> CreateReceiver() override { return nullptr; }
};

TEST(ArchiveVerifier, HashChunksGoToTheCheckerInBatchesOf64AndEveryDoubtIsCorruption) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_file_archive.py") +
                              " " + Quote(temp.Path()) + " --hashes 63 64 65 129"),
            0);
  const struct {
    int count;
    std::vector<std::size_t> batches;
  } sizes[] = {{63, {63}}, {64, {64}}, {65, {64, 1}}, {129, {64, 64, 1}}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.count);
    Opened o = Open(Testing::ReadWholeFile(temp.Path() + "/hashes-" + std::to_string(s.count)));
    ASSERT_TRUE(o.impl);
    CheckerLog log;
    const Common::Error error =
        VerifyOver(o, *o.file, {}, std::make_unique<ScriptedChecker>(log, ScriptedChecker::kAll));
    EXPECT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(log.batches, s.batches);
  }
  Opened o = Open(Testing::ReadWholeFile(temp.Path() + "/hashes-65"));
  ASSERT_TRUE(o.impl);
  for (ScriptedChecker::Mode mode :
       {ScriptedChecker::kOneAbsent, ScriptedChecker::kThrow, ScriptedChecker::kShort, ScriptedChecker::kFail}) {
    SCOPED_TRACE(static_cast<int>(mode));
    CheckerLog log;
    const Common::Error error = VerifyOver(o, *o.file, {}, std::make_unique<ScriptedChecker>(log, mode));
    EXPECT_EQ(error.GetCode(), File::kCorrupted) << Text(error);
    if (mode == ScriptedChecker::kThrow || mode == ScriptedChecker::kFail) {
      EXPECT_TRUE(error.Contains(File::kNetworkError)) << Text(error);
    }
    EXPECT_EQ(log.batches.size(), 1u);
  }
  // Without a checker a hash chunk cannot be verified.
  EXPECT_EQ(Verify(o, {}).GetCode(), File::kUnsupported);
  // A store that cannot make a checker is a warning, and verification goes
  // on without one.
  ThrowingFactory factory;
  o.essence->SetDedupFactory(factory);
  Testing::RecordingTraceSink trace;
  EXPECT_EQ(Verify(o, {}).GetCode(), File::kUnsupported);
  ASSERT_EQ(trace.Count(Common::kEventWarning), 1u);
  EXPECT_EQ(trace.Events(Common::kEventWarning)[0].error.GetCode(), File::kNetworkError);
}

TEST(ArchiveVerifier, PaddingBeforeAPointsDataIsSteppedOverNotReadAsChunks) {
  Testing::TempDir temp;
  ASSERT_EQ(Testing::RunShell("python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make_file_archive.py") +
                              " " + Quote(temp.Path()) + " --hashes 1"),
            0);
  Opened padded = Open(Testing::ReadWholeFile(temp.Path() + "/padded-5.2"));
  ASSERT_TRUE(padded.impl);
  for (const std::vector<unsigned int>& pits : {std::vector<unsigned int>{}, {1}, {0}}) {
    const Common::Error error = Verify(padded, pits);
    EXPECT_TRUE(error.IsSuccess()) << Text(error);
  }
}

TEST(ArchiveVerifier, BlockListsOfAnArchiveWrittenIntoAStoreAreCheckedAgainstIt) {
  Testing::TempDir temp;
  const std::string src = temp.Path() + "/src";
  // 64 and 65 blocks of 256 KiB.
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && yes 0123456789abcdef | head -c 16777216 > " +
                              Quote(src + "/a64") + " && yes fedcba9876543210 | head -c 17039360 > " +
                              Quote(src + "/b65")),
            0);
  Testing::MemoryDedupStore store;
  Testing::MemoryFile file;
  ASSERT_TRUE(BackUp(file, src, true, nullptr, nullptr, Archive::kOptionByBlocks, &store).IsSuccess());
  ASSERT_GT(store.Size(), 0u);
  Opened o = Open(file.Data());
  ASSERT_TRUE(o.impl);
  CheckerLog log;
  Common::Error error =
      VerifyOver(o, *o.file, {}, std::make_unique<ScriptedChecker>(log, ScriptedChecker::kAll, &store));
  EXPECT_TRUE(error.IsSuccess()) << Text(error);
  std::sort(log.batches.begin(), log.batches.end());
  EXPECT_EQ(log.batches, (std::vector<std::size_t>{1, 64, 64}));
  // The store's own checker, through the archive's factory.
  o.essence->SetDedupFactory(store);
  error = Verify(o, {});
  EXPECT_TRUE(error.IsSuccess()) << Text(error);
  // A block the store lost, a store that throws, fails or leaves hashes
  // unanswered.
  for (ScriptedChecker::Mode mode :
       {ScriptedChecker::kOneAbsent, ScriptedChecker::kThrow, ScriptedChecker::kShort, ScriptedChecker::kFail}) {
    SCOPED_TRACE(static_cast<int>(mode));
    CheckerLog doubt;
    error = VerifyOver(o, *o.file, {}, std::make_unique<ScriptedChecker>(doubt, mode, &store));
    EXPECT_EQ(error.GetCode(), File::kCorrupted) << Text(error);
    EXPECT_EQ(doubt.batches.size(), 1u);
  }
  // Without a checker the lists are read as plain chunks and pass.
  Opened plain = Open(file.Data());
  ASSERT_TRUE(plain.impl);
  EXPECT_TRUE(Verify(plain, {}).IsSuccess());
}

// A list no restore could use is damage to the verifier as well, with or
// without a store to ask: its stored 'l' rewritten in place by python3 (a
// 5-byte MD5 digest, 2^32 - 1 blocks, a stream size of -1, a block at
// 2^40, far past the archive and its own place).
TEST(ArchiveVerifier, ACraftedBlockListIsCorruption) {
  ASSERT_EQ(Testing::MissingPrograms({"mkdir", "head", "python3", "cp"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Path() + "/src";
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && head -c 600000 /dev/urandom > " + Quote(src + "/f")), 0);
  Testing::MemoryFile file;
  ASSERT_TRUE(BackUp(file, src, true, nullptr, nullptr, Archive::kOptionByBlocks).IsSuccess());
  const std::string base = temp.Path() + "/base.arc";
  std::ofstream(base, std::ios::binary) << file.Data();
  const ArchiveTest::Decoded d = ArchiveTest::Decode(base);
  ASSERT_TRUE(d.ran && d.complete) << d.raw;
  const long long list = ArchiveTest::LastChunkOffset(d, 'l');
  ASSERT_GE(list, 0);
  {
    Opened sound = Open(file.Data());
    ASSERT_TRUE(sound.impl);
    const Common::Error error = Verify(sound, {});
    EXPECT_TRUE(error.IsSuccess()) << Text(error);
  }
  const std::string craft = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/craft_block_list.py";
  for (const char* which : {"digest", "count", "size", "position"}) {
    SCOPED_TRACE(which);
    const std::string archive = temp.Path() + "/" + which + ".arc";
    ASSERT_EQ(Testing::RunShell("cp " + Quote(base) + " " + Quote(archive) + " && python3 " + Quote(craft) + " " +
                                Quote(archive) + " " + std::to_string(list) + " " + which + " " +
                                Quote(src + "/f")),
              0);
    Opened o = Open(Testing::ReadWholeFile(archive));
    ASSERT_TRUE(o.impl);
    const Common::Error error = Verify(o, {});
    EXPECT_EQ(error.GetCode(), File::kCorrupted) << Text(error);
  }
}

}  // namespace verifier_test
