// The item store against the independent decoder: a tree made with
// coreutils (20,000 files in 200 directories, names with blanks, dashes,
// dots, exclamation marks, non-ASCII units and 255 bytes) inserted in random
// order walks in the decoder's own path order, and its serialised tree
// decodes to the same order with every field as inserted.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "archive/item_store.h"
#include "archive/utility.h"
#include "archive_test_util.h"
#include "temp_files_in.h"
#include "testing/per_file_stream_standins.h"
#include "testing/temp_dir.h"

namespace item_tree_oracle_test {

using Archive::Header::DataBaseTreeHolder;
using Archive::Header::Item;
using ArchiveTest::Quote;

// A bash script: 200 directories of 100 files each (the directories
// themselves and 19,800 files make 20,000 entries with the 200 listed).
constexpr char kMakeTree[] = R"SH(
set -e
cd "$1"
long=$(printf 'n%.0s' $(seq 1 255))
wide=$(printf '\xc3\xa9%.0s' $(seq 1 127))x
odd=$(printf 'd\xc3\xaf\xe2\x82\xac')
foreign=$(printf 'gr\xc3\xbc\xc3\x9f\xe6\x97\xa5')
names=()
for d in $(seq 1 200); do
  case $((d % 5)) in
    0) dir="dir $d";; 1) dir="dir-$d";; 2) dir="dir.$d";; 3) dir="dir!$d";; 4) dir="$odd$d";;
  esac
  names+=("$dir")
  for f in $(seq 1 99); do
    case $((f % 7)) in
      0) names+=("$dir/f $f.txt");; 1) names+=("$dir/f-$f");; 2) names+=("$dir/f.$f");;
      3) names+=("$dir/f!$f");; 4) names+=("$dir/$foreign$f");;
      5) names+=("$dir/f$f");; 6) names+=("$dir/F_$f");;
    esac
  done
done
# Directories first (they come before their files in the list).
for n in "${names[@]}"; do case "$n" in */*) ;; *) printf '%s\0' "$n";; esac; done | xargs -0 mkdir
for n in "${names[@]}"; do case "$n" in */*) printf '%s\0' "$n";; esac; done | xargs -0 touch
touch "dir 5/$long" "dir-1/$wide"
)SH";

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\0', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The fields the decoder prints for an entry, from the inserted values.
std::string Expected(const std::string& path, std::size_t i, bool folder) {
  std::ostringstream out;
  // Settling keeps a visited item's status and clears the visited mark and
  // the backed-up flag.
  out << path << "\t" << Common::WStringToUtf8(Archive::Utility::FullPathGetName(Common::Utf8ToWString(path)))
      << "\tshown " << i << "\t" << (i % 3 ? "S" + std::to_string(i) : "") << "\t" << 2 << "\t" << i * 1000 << "\t"
      << i * 7 << "\t" << i * 3 << "\t" << i * 4096 << "\t" << i * 11 << "\t" << (folder ? 128 : 0) << "\t"
      << i * 11 << "\t" << i % 3 << "\t" << i % 5 << "\t" << (i % 2 ? "6964" : "") << "\t" << (i % 2) << "\t0\t"
      << (i % 4 ? "" : "target " + std::to_string(i)) << "\t0";
  return out.str();
}

TEST(ItemTreeOracle, TheWalkAndTheSerialisedTreeFollowTheDecodersOrder) {
  ASSERT_EQ(Testing::MissingPrograms({"bash", "find", "touch", "mkdir", "seq", "xargs", "python3", "jq"}), "");
  Testing::TempDir temp;
  const std::string tree = temp.Join("tree");
  ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
  {
    std::ofstream script(temp.Join("make.sh"));
    script << kMakeTree;
  }
  int status = -1;
  Testing::Capture("bash " + Quote(temp.Join("make.sh")) + " " + Quote(tree) + " 2>&1", &status);
  ASSERT_EQ(status, 0);
  const std::string list = temp.Join("paths");
  Testing::Capture("cd " + Quote(tree) + " && find . -mindepth 1 -printf '/%P\\0' > " + Quote(list), &status);
  ASSERT_EQ(status, 0);
  std::vector<std::string> paths = SplitNul(Testing::ReadWholeFile(list));
  ASSERT_EQ(paths.size(), 20002u);  // with the two long names
  const std::vector<std::string> sorted = Lines(Testing::Capture(
      "python3 " + Quote(ArchiveTest::Decoder()) + " - --sort-paths < " + Quote(list), &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(sorted.size(), paths.size());

  ArchiveTest::TempFilesIn in(temp.Join("tmp"));
  auto* store = new DataBaseTreeHolder();
  ASSERT_TRUE(store->GetError().IsSuccess());
  auto root = std::make_shared<Item>(static_cast<file_type>(137));
  ASSERT_TRUE(store->InsertItem(Common::WString(), root));
  // Each path's number is its place in find's listing.
  std::vector<std::size_t> order(paths.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::mt19937 random(180);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<std::string> folders = Lines(Testing::Capture("cd " + Quote(tree) + " && find . -mindepth 1 -type d -printf '/%P\\n'"));
  std::sort(folders.begin(), folders.end());
  auto isFolder = [&](const std::string& p) { return std::binary_search(folders.begin(), folders.end(), p); };
  for (std::size_t i : order) {
    const Common::WString path = Common::Utf8ToWString(paths[i]);
    const std::string shortName = i % 3 ? "S" + std::to_string(i) : "";
    auto item = std::make_shared<Item>(Archive::Utility::FullPathGetName(path).c_str(),
                                       Common::Utf8ToWString("shown " + std::to_string(i)).c_str(),
                                       static_cast<long long>(i * 1000), static_cast<unsigned int>(i * 7),
                                       static_cast<long long>(i * 11), 0,
                                       static_cast<file_type>(isFolder(paths[i]) ? 128 : 0),
                                       static_cast<long long>(i * 3), static_cast<long long>(i * 4096),
                                       static_cast<unsigned int>(i % 3), 3, Common::Utf8ToWString(shortName).c_str());
    item->SetInodeId(static_cast<unsigned int>(i % 5));
    if (i % 2) item->SetArchiverId("id");
    item->SetDeduplicated(i % 2 != 0);
    if (i % 4 == 0) item->SetTarget(Common::Utf8ToWString("target " + std::to_string(i)));
    item->SetVisited(true);
    ASSERT_TRUE(store->InsertItem(path, item)) << paths[i];
  }
  std::vector<std::string> walked;
  for (DataBaseTreeHolder::Iterator it = store->Begin(); it.IsValid(); ++it)
    walked.push_back(Common::WStringToUtf8((*it)->GetFullPath()));
  ASSERT_FALSE(store->IsErrorPending());
  EXPECT_EQ(walked, sorted);

  Testing::RecordingChunkWriter writer;
  {
    std::unique_ptr<file_backup_stream> stream = writer.CreateChunk('g');
    Common::Error error;
    root->WriteRootItem(stream.get(), error);
    ASSERT_TRUE(error.IsSuccess());
  }
  const std::string treeFile = temp.Join("tree.g");
  {
    std::ofstream out(treeFile, std::ios::binary);
    out << writer.chunks.at(0).bytes;
  }
  const std::string jq =
      "jq -r '.error // \"ok\", (.entries[] | [.path, .name, .display_name, .short_name, .flags, "
      ".modification_time, .modification_crc, .size, .size_on_disk, .offset_first, .file_type, .offset, "
      ".status, .inode_id, .archiver_id, .deduplicated, .visited, .target, .trailing] | map(tostring) | join(\"\\t\"))'";
  const std::vector<std::string> decoded =
      Lines(Testing::Capture("python3 " + Quote(ArchiveTest::Decoder()) + " " + Quote(treeFile) + " --tree | " + jq, &status));
  ASSERT_EQ(status, 0);
  ASSERT_EQ(decoded.size(), paths.size() + 1);
  EXPECT_EQ(decoded[0], "ok");
  std::map<std::string, std::size_t> number;
  for (std::size_t i = 0; i < paths.size(); ++i) number[paths[i]] = i;
  for (std::size_t k = 0; k < sorted.size(); ++k) {
    const std::string& path = sorted[k];
    ASSERT_EQ(decoded[k + 1], Expected(path, number[path], isFolder(path))) << k;
  }
  root.reset();
  EXPECT_EQ(in.Listing(), "");
}

}  // namespace
