// An encrypted archive appended to by blocks through the facade, whose
// append reads the earlier points' block lists from the very file object
// it writes the new point to: the earlier point stays byte for byte, and
// both points copy out as the tree was (diff -r, cmp).

#include "archive/facade.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "archive_test_util.h"
#include "backup/crypt/recover.h"
#include "common/text.h"
#include "file/backup/advanced_copy.h"
#include "file/unix/posix_dir.h"
#include "testing/hex_text.h"
#include "testing/memory_file.h"
#include "testing/temp_dir.h"

namespace facade_blocks_test {

using ArchiveTest::Quote;
using ArchiveTest::W;

constexpr CompressionLevel kLevel = static_cast<CompressionLevel>(4);
const unsigned int kByBlocks = Archive::Backuper::kOptionByBlocks;

std::string Text(const Common::Error& error) { return Common::WStringToUtf8(error.GetText()); }

std::string Hex(const std::vector<unsigned char>& bytes, std::size_t from) {
  return from < bytes.size() ? Testing::HexText(bytes.data() + from, bytes.size() - from) : std::string();
}

std::vector<unsigned char> RecoveredKey(Archive::Essence& essence) {
  std::vector<unsigned char> information, key;
  EXPECT_TRUE(essence.GetKeyInformation(information).IsSuccess());
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  EXPECT_TRUE(Crypto::CreateRecoverKeyProcessor(information, processor).IsSuccess());
  if (!processor) return key;
  EXPECT_TRUE(processor->SetPassword(W(u"secret")).IsSuccess());
  EXPECT_TRUE(processor->GetRecoveredKey(key).IsSuccess());
  return key;
}

// Copies what point `number` holds into a new folder `out`.
Common::Error CopyOut(Archive::Essence& essence, unsigned int number, const std::string& out) {
  const Archive::Pit* pit = nullptr;
  Common::Error error = essence.GetPit(number, pit);
  if (error.Failed()) return error;
  std::unique_ptr<ri_dir> root = pit->GetDir(Archive::Pit::kInDir);
  if (!root) return pit->GetError();
  if (Testing::RunShell("rm -rf " + Quote(out) + " && mkdir " + Quote(out)) != 0)
    return Common::Error(COMMON_LOCATION, File::kCreateError);
  posix_dir target(out);
  bool renamePending = false;
  return AdvancedCopyDirs(root.get(), &target, false, renamePending, nullptr);
}

TEST(FacadeBlocks, AnEncryptedAppendByBlocksKeepsTheEarlierPointAndBothCopyOut) {
  ASSERT_EQ(Testing::MissingPrograms({"head", "seq", "cp", "cmp", "diff", "dd", "jq", "python3", "openssl"}), "");
  Testing::TempDir temp;
  const std::string src = temp.Join("src"), ref0 = temp.Join("ref0"), ref1 = temp.Join("ref1");
  // Sixty small files put the first block lists more than a read cache
  // block before the point's end.
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(src) + " && cd " + Quote(src) +
                              " && head -c 800000 /dev/urandom > big && for n in $(seq 60); do "
                              "head -c 8192 /dev/urandom > s$n; done && cp -a " + Quote(src) + " " + Quote(ref0)),
            0);
  Crypto::EncryptionParameters parameters;
  parameters.algorithm = Crypto::kAlgorithmAES256;
  Crypto::Recipient recipient;
  recipient.password = W(u"secret");
  parameters.recipients.push_back(recipient);

  Testing::MemoryFile file;
  Common::Error error;
  {
    std::unique_ptr<Archive::Creator> creator = Archive::Create(&file, kLevel, &error);
    ASSERT_TRUE(creator) << Text(error);
    ASSERT_TRUE(creator->SetEncryptionParameters(parameters).IsSuccess());
    posix_dir dir(src);
    std::unique_ptr<Archive::Activity> activity =
        creator->Backup(&dir, {}, error, kByBlocks, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(activity) << Text(error);
    error = activity->Execute();
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
  }
  const std::string first = file.Data();
  std::vector<unsigned char> key;
  {
    std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
    ASSERT_TRUE(essence) << Text(error);
    key = RecoveredKey(*essence);
    ASSERT_EQ(key.size(), 33u);
  }

  // The file stored first has the list furthest from the end: change it.
  const std::string archive = temp.Join("first.arc");
  std::ofstream(archive, std::ios::binary) << first;
  ASSERT_EQ(Testing::RunShell("mkdir " + Quote(temp.Join("items"))), 0);
  std::string changed = Testing::Capture(
      "python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(archive) + " --key " + Hex(key, 1) +
      " --decrypt 0 --start 16 --no-tail --items " + Quote(temp.Join("items")) +
      " | jq -r '[.tree.entries[] | select(.file_type == 0 and .offset > 0)] | sort_by(.offset) | .[0].path'");
  ASSERT_FALSE(changed.empty());
  changed.pop_back();
  ASSERT_EQ(changed.rfind(src + "/s", 0), 0u) << changed;
  ASSERT_EQ(Testing::RunShell("printf changed | dd of=" + Quote(changed) +
                              " bs=1 seek=3000 conv=notrunc status=none && cp -a " + Quote(src) + " " + Quote(ref1)),
            0);

  {
    std::unique_ptr<Archive::Archiver> archiver = Archive::Append(&file, kLevel, Archive::kIncremental, &error);
    ASSERT_TRUE(archiver) << Text(error);
    ASSERT_TRUE(archiver->SetRecoveredKey(key).IsSuccess());
    posix_dir dir(src);
    std::unique_ptr<Archive::Activity> activity =
        archiver->Backup(&dir, {}, error, kByBlocks, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(activity) << Text(error);
    error = activity->Execute();
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
  }
  ASSERT_GT(file.Data().size(), first.size());
  EXPECT_TRUE(file.Data().compare(0, first.size(), first) == 0);

  std::unique_ptr<Archive::Essence> essence = Archive::Open(&file, &error);
  ASSERT_TRUE(essence) << Text(error);
  ASSERT_TRUE(essence->SetRecoveredKey(key).IsSuccess());
  const std::string out = temp.Join("out");
  const std::string expected[2] = {ref0, ref1};
  for (unsigned int number = 0; number < 2; ++number) {
    SCOPED_TRACE(number);
    error = CopyOut(*essence, number, out);
    ASSERT_TRUE(error.IsSuccess()) << Text(error);
    EXPECT_EQ(Testing::RunShell("diff -r " + Quote(expected[number]) + " " + Quote(out)), 0);
  }
  EXPECT_EQ(Testing::RunShell("cmp " + Quote(changed) + " " + Quote(out + changed.substr(src.size()))), 0);
}

}  // namespace facade_blocks_test
