// Archives the host tool writes on its file road, three points of a real
// tree, verified by the reader as a whole and point by point, walked by the
// independent decoder, two of their points cloned into an archive that
// verifies and restores, and failing with a clear error once a byte of
// their data is damaged.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "archive_files.h"
#include "archive/facade.h"
#include "common/text.h"
#include "file/file_error.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace host_file_archive_verify_test {

using DaProcessor::FileBackupReader;
using ArchiveFiles::CreateFile;
using ArchiveFiles::OpenRead;
using ArchiveFiles::Text;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture("{ " + command + "; } 2>&1"); }

int Tool(const std::string& arguments, std::string* output) {
  int status = -1;
  *output = Testing::Capture("KESTROM_NO_FILE_FLUSH=1 " + std::string(KESTROM_HOST_TOOL) + " " + arguments + " 2>&1",
                             &status);
  // Capture gives the exit status itself (-1 when the tool did not exit):
  // decoding it again as a wait status made every nonzero code 1000 more.
  return status;
}

std::unique_ptr<FileBackupReader> OpenReader(const std::string& path) {
  std::unique_ptr<ri_file> file = OpenRead(path);
  if (!file) return nullptr;
  std::unique_ptr<FileBackupReader> reader;
  const Common::Error error = FileBackupReader::Create(file, reader);
  EXPECT_TRUE(error.IsSuccess()) << Text(error);
  return reader;
}

// The points of `pits` (counted from 0) verified through the archive.
Common::Error VerifyPoints(const std::string& path, const std::vector<unsigned int>& pits) {
  std::unique_ptr<ri_file> file = OpenRead(path);
  if (!file) return Common::Error(COMMON_LOCATION, File::kOpenError);
  Common::Error error;
  std::unique_ptr<Archive::Essence> essence = Archive::Open(file.get(), &error);
  if (!essence) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kCorrupted);
  std::unique_ptr<Archive::Activity> verifier = essence->VerifyPits(nullptr, pits, error);
  if (!verifier) return error.Failed() ? error : Common::Error(COMMON_LOCATION, File::kInvalidUsage);
  return verifier->Execute();
}

std::string Decoder() { return Testing::SourcePath("tests/archive") + "/decode_file_archive.py"; }

TEST(HostFileArchiveVerify, ThreePointsOfTheHostToolVerifyWholeAndOneByOneAndClone) {
  ASSERT_EQ(Testing::MissingPrograms({"python3", "jq", "split", "truncate"}), "");
  Testing::TempDir temp;
  const std::string tree = temp.Join("T");
  // Coreutils' own files, 1,000 small files cut by split, a sparse file.
  ASSERT_EQ(Sh("mkdir -p " + Quote(tree + "/many") + " && cp -a /usr/share/doc/coreutils " + Quote(tree + "/doc") +
               " && head -c 2000000 /dev/urandom | split -a 3 -b 2000 - " + Quote(tree + "/many/f") +
               " && truncate -s 200M " + Quote(tree + "/sparse") + " && printf data | dd of=" +
               Quote(tree + "/sparse") + " bs=1 seek=100000000 conv=notrunc status=none && ls " +
               Quote(tree + "/many") + " | wc -l"),
            "1000\n");
  const std::string archive = temp.Join("A.kst");
  std::string out;
  ASSERT_EQ(Tool("file-backup " + Quote(archive) + " " + Quote(tree + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(temp.Join("ref1")) + " && cd " + Quote(tree) +
               " && rm many/fab* && printf changed > doc/added && touch -d 2001-01-01 sparse"),
            "");
  ASSERT_EQ(Tool("file-backup --append " + Quote(archive) + " " + Quote(tree + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cd " + Quote(tree) + " && printf more >> doc/added && mkdir new && printf n > new/n"), "");
  ASSERT_EQ(Tool("file-backup --append " + Quote(archive) + " " + Quote(tree + "/"), &out), 0) << out;
  ASSERT_EQ(Sh("cp -a " + Quote(tree) + " " + Quote(temp.Join("ref3"))), "");
  // Each point went into a volume of its own; the reader and the decoder
  // are given the archive's stream, the volumes joined.
  ASSERT_EQ(Sh("ls " + Quote(temp.Path()) + " | grep kst"), "A.kst\nA2.kst\nA3.kst\n");
  const std::string joined = temp.Join("joined.arc");
  ASSERT_EQ(Sh("python3 " + Quote(Testing::SourcePath("tests/processor/backup") + "/join_volumes.py") + " " +
               Quote(archive) + " > " + Quote(joined)),
            "");
  // Every point's data walks to its header region, each chunk whole.
  const auto walked = [&](const std::string& path) {
    return Sh("python3 " + Quote(Decoder()) + " --pits " + Quote(path) + " | jq -r '.error, (.pits[] | .gapless)'");
  };
  EXPECT_EQ(walked(joined), "null\ntrue\ntrue\ntrue\n");

  std::unique_ptr<FileBackupReader> reader = OpenReader(joined);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->GetPitCount(), 3u);
  const Common::Error whole = reader->Verify(nullptr);
  EXPECT_TRUE(whole.IsSuccess()) << Text(whole);
  reader.reset();
  for (unsigned int pit = 0; pit < 3; ++pit) {
    SCOPED_TRACE(pit);
    const Common::Error one = VerifyPoints(joined, {pit});
    EXPECT_TRUE(one.IsSuccess()) << Text(one);
  }
  const Common::Error two = VerifyPoints(joined, {0, 2});
  EXPECT_TRUE(two.IsSuccess()) << Text(two);

  // Points 1 and 3 cloned into an archive of their own, which verifies and
  // gives each back as the tree was at its backup.
  const std::string copy = temp.Join("clone.arc");
  {
    std::unique_ptr<FileBackupReader> source = OpenReader(joined);
    ASSERT_TRUE(source);
    DaProcessor::SimpleFileBackupBuilder builder(CreateFile(copy));
    const Common::Error cloned = source->Clone(builder, {0, 2}, nullptr);
    ASSERT_TRUE(cloned.IsSuccess()) << Text(cloned);
  }
  std::unique_ptr<FileBackupReader> clone = OpenReader(copy);
  ASSERT_TRUE(clone);
  ASSERT_EQ(clone->GetPitCount(), 2u);
  const Common::Error verified = clone->Verify(nullptr);
  EXPECT_TRUE(verified.IsSuccess()) << Text(verified);
  for (unsigned int n = 1; n <= 2; ++n) {
    SCOPED_TRACE(n);
    clone->SetCurrentPit(static_cast<int>(n));
    const std::string into = temp.Join("cloned" + std::to_string(n));
    ASSERT_EQ(Sh("mkdir -p " + Quote(into)), "");
    posix_dir destination(into);
    const Common::Error read = clone->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(read.IsSuccess()) << Text(read);
    // Items keep the path they were backed up from.
    EXPECT_EQ(Sh("diff -r " + Quote(temp.Join(n == 1 ? "ref1" : "ref3")) + " " + Quote(into + tree)), "");
  }
  clone.reset();

  // A byte of the first data chunk the decoder lists, flipped: the reader
  // says the archive is damaged, and so does the decoder of that chunk.
  const std::string offset =
      Sh("python3 " + Quote(Decoder()) + " --no-tail --start $(python3 " + Quote(Decoder()) + " --pits " +
         Quote(joined) + " | jq '.pits[0] | .offset + .title.data_offset') " + Quote(joined) +
         " | jq -r '[.chunks[] | select(.length > 4096)][0] | .offset + (.length / 2 | floor)'");
  ASSERT_NE(offset, "null\n");
  const std::string damaged = temp.Join("damaged.kst");
  ASSERT_EQ(Sh("cp " + Quote(joined) + " " + Quote(damaged) + " && at=" + offset.substr(0, offset.size() - 1) +
               " && old=$(od -An -tu1 -j$at -N1 " + Quote(damaged) +
               ") && printf \"$(printf '\\\\%03o' $((old ^ 0x5A)))\" | dd of=" + Quote(damaged) +
               " bs=1 seek=$at count=1 conv=notrunc status=none && cmp -s " + Quote(joined) + " " +
               Quote(damaged) + " || echo differs"),
            "differs\n");
  EXPECT_EQ(walked(damaged), "null\nfalse\ntrue\ntrue\n");
  reader = OpenReader(damaged);
  ASSERT_TRUE(reader);
  const Common::Error error = reader->Verify(nullptr);
  EXPECT_TRUE(error.Failed());
  EXPECT_FALSE(error.GetText().empty()) << Text(error);
  const Common::Error first = VerifyPoints(damaged, {0});
  EXPECT_TRUE(first.Failed()) << Text(first);
}

}  // namespace host_file_archive_verify_test
