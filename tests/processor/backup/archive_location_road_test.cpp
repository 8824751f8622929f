// Archives named by URI on real folders: the tree of make_tree.sh backed up
// through SelectArchiveUri to a "file://" URI in 1 MiB volumes, appended to,
// and each point restored through the same URI, diff -r-equal to the copy
// of the tree taken before its backup; the independent decoder reads the
// points from the volumes.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "common/text.h"
#include "file/unix/posix_dir.h"
#include "processor/backup/archive_location.h"
#include "processor/backup/file_backup_builder.h"
#include "processor/backup/file_backup_reader.h"
#include "processor/backup/image_archive.h"
#include "processor/diskadm/archive_operation.h"
#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace archive_location_road_test {

using DaProcessor::ImageArchive;
using Processor::AutoRef;
using Processor::String;
using Testing::Quote;

std::string Sh(const std::string& command) { return Testing::Capture(command + " 2>&1"); }
std::string Decoder() { return Testing::SourcePath("tests/archive") + "/decode_file_archive.py"; }
std::string Joiner() { return Testing::SourcePath("tests/processor/backup") + "/join_volumes.py"; }
std::string MakeTree() { return Testing::SourcePath("tests/archive") + "/make_tree.sh"; }

class RoadOperation : public DaProcessor::ArchiveOperationImpl {
 public:
  RoadOperation() : ImageArchive(nullptr) {}
};

// make_tree.sh's large xattrs need tmpfs.
struct Road {
  Road() {
    char name[] = "/dev/shm/kestrom-location-road.XXXXXX";
    if (mkdtemp(name)) top = name;
  }
  ~Road() {
    if (!top.empty()) Testing::RunShell("rm -rf " + Quote(top));
  }
  std::string top, src, why;
};

const Road& TheRoad() {
  static const std::unique_ptr<Road> road = [] {
    auto r = std::make_unique<Road>();
    r->why = Testing::MissingPrograms(
        {"bash", "setfattr", "truncate", "stat", "python3", "jq", "diff", "cp", "cmp", "mkfifo"});
    if (!r->why.empty()) return r;
    if (r->top.empty()) {
      r->why = "no folder in /dev/shm";
      return r;
    }
    r->src = r->top + "/src";
    if (Testing::RunShell("bash " + Quote(MakeTree()) + " " + Quote(r->src) + " 200 2>/dev/null && cd " +
                          Quote(r->src) + " && rm sizes/sparse && truncate -s 8M sizes/sparse") != 0)
      r->why = "make_tree.sh failed";
    return r;
  }();
  return *road;
}

// The decoder's backup types of the archive whose first volume is `first`.
std::string Points(const std::string& first) {
  const std::string joined = Quote(first + ".joined");
  return Sh("python3 " + Quote(Joiner()) + " " + Quote(first) + " > " + joined + " && python3 " + Quote(Decoder()) +
            " --pits " + joined + " | jq -r '.pits[] | .title.backup_type'; rm -f " + joined);
}

// Writes `source` as a point of the archive at `uri`.
unsigned int Backup(const std::string& uri, const std::string& source, unsigned int incrementType) {
  AutoRef<RoadOperation> op(new RoadOperation());
  op->SetSplitSize(1 << 20);
  op->SetIncrementType(incrementType);
  if (!op->SelectArchiveUri(String::FromUtf8(uri))) return 100;
  if (!op->IsArchiveOnLocation()) return 101;
  const unsigned int opened = op->OpenWrite();
  if (opened != ImageArchive::kOpened) return opened;
  if (op->GetIncrementType() != incrementType) return 102;
  DaProcessor::FileBackupBuilder* builder = op->GetImageStream()->GetFileBuilder();
  if (!builder) return 103;
  posix_dir dir(source);
  const Common::Error error =
      builder->Write(&dir, nullptr, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
  op->Close();
  return error.IsSuccess() ? 0 : 104;
}

TEST(ArchiveLocationRoad, AFileUriIsBackedUpAppendedToAndEachPointRestored) {
  const Road& road = TheRoad();
  ASSERT_EQ(road.why, "");
  const std::string folder = road.top + "/a";
  const std::string uri = "file://" + folder + "/arch";
  const std::string copies[2] = {road.top + "/copy1", road.top + "/copy2"};

  ASSERT_EQ(Testing::RunShell("cp -a " + Quote(road.src) + " " + Quote(copies[0])), 0);
  ASSERT_EQ(Backup(uri, road.src, 0), 0u);
  const std::string sizes = Sh("cd " + Quote(folder) + " && stat -c %s arch*");
  int volumes = 0;
  for (std::size_t at = 0; at < sizes.size();) {
    const std::size_t end = sizes.find('\n', at);
    EXPECT_LE(std::stoll(sizes.substr(at, end - at)), 1 << 20) << sizes;
    ++volumes;
    at = end == std::string::npos ? sizes.size() : end + 1;
  }
  EXPECT_GT(volumes, 2) << sizes;
  // The volumes are arch1, arch2, ...
  const std::string firstVolume = folder + "/arch1";
  EXPECT_EQ(Points(folder + "/arch"), "2\n");

  // An append: the first volume stays as it was.
  ASSERT_EQ(Testing::RunShell("cp " + Quote(firstVolume) + " " + Quote(road.top + "/first.copy") + " && echo more > " +
                              Quote(road.src + "/sizes/added") + " && rm " + Quote(road.src + "/sizes/sparse") +
                              " && cp -a " + Quote(road.src) + " " + Quote(copies[1])),
            0);
  ASSERT_EQ(Backup(uri, road.src, 1), 0u);
  EXPECT_EQ(Points(folder + "/arch"), "2\n0\n");
  EXPECT_EQ(Sh("cmp " + Quote(firstVolume) + " " + Quote(road.top + "/first.copy") + " && echo same"), "same\n");

  // Each point back through the URI.
  for (int point = 1; point <= 2; ++point) {
    SCOPED_TRACE(point);
    AutoRef<RoadOperation> op(new RoadOperation());
    ASSERT_TRUE(op->SelectArchiveUri(String::FromUtf8(uri)));
    ASSERT_EQ(op->OpenRead(), ImageArchive::kOpened);
    EXPECT_EQ(op->GetArchiveType(), ImageArchive::kFileArchive);
    DaProcessor::FileBackupReader* reader = op->GetImageStream()->GetFileReader();
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->GetPitCount(), 2u);
    reader->SetCurrentPit(point);
    const std::string into = road.top + "/restored" + std::to_string(point);
    ASSERT_EQ(Testing::RunShell("mkdir " + Quote(into)), 0);
    posix_dir destination(into);
    const Common::Error read = reader->Read(&destination, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(read.IsSuccess()) << std::hex << read.GetCode();
    op->Close();
    // Items keep the path they were backed up from.
    EXPECT_EQ(Sh("diff -r --no-dereference -x fifo " + Quote(copies[point - 1]) + " " + Quote(into + road.src)), "");
    // The selection stays: the archive opens again.
    EXPECT_EQ(op->OpenRead(), ImageArchive::kOpened);
    op->Close();
  }
}

}  // namespace archive_location_road_test
