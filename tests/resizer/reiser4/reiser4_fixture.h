#pragma once

// Fixtures of the Reiser4 processor tests: images made at run time with
// mkfs.reiser4 on sparse files, journals written into them by
// reiser4_journal.py, processors placed on them, and what debugfs.reiser4
// and fsck.reiser4 say about the same images.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/endian.h"
#include "resizer/bitmap.h"
#include "resizer/reiser4/reiser4_processor.h"
#include "testing/data_dir.h"
#include "testing/fdisk_disks.h"
#include "testing/temp_dir.h"
#include "tests/resizer/copy_only_fixture.h"

namespace Reiser4Test {

using CopyOnlyTest::CodeOf;
using CopyOnlyTest::FirstDifference;
using CopyOnlyTest::Quote;

constexpr unsigned long long kBlock = 4096;

// A new sparse image of `megabytes` made by `mkfs.reiser4 -y -f -L <label>`.
inline std::string MakeImage(const Testing::TempDir& dir, const std::string& name, unsigned int megabytes,
                             const std::string& label = "kestrom") {
  const std::string path = dir.Join(name);
  const std::string line = "rm -f " + Quote(path) + " && truncate -s " + std::to_string(megabytes) + "M " +
                           Quote(path) + " && mkfs.reiser4 -y -f -L " + Quote(label) + " " + Quote(path) + " 2>&1";
  int status = 0;
  const std::string out = Testing::Capture(line, &status);
  EXPECT_EQ(status, 0) << line << "\n" << out;
  return path;
}

inline std::string Copy(const Testing::TempDir& dir, const std::string& from, const std::string& name) {
  const std::string path = dir.Join(name);
  EXPECT_EQ(Testing::RunShell("cp --sparse=always " + Quote(from) + " " + Quote(path)), 0);
  return path;
}

inline std::string ZeroImage(const Testing::TempDir& dir, const std::string& name, unsigned long long bytes) {
  const std::string path = dir.Join(name);
  EXPECT_EQ(Testing::RunShell("rm -f " + Quote(path) + " && truncate -s " + std::to_string(bytes) + " " + Quote(path)),
            0);
  return path;
}

// Writes the journal that `json` describes (see reiser4_journal.py).
inline void WriteJournal(const Testing::TempDir& dir, const std::string& image, const std::string& json) {
  const std::string description = dir.Join("journal.json");
  std::ofstream(description) << json;
  int status = 0;
  const std::string out = Testing::Capture(
      "python3 " + Quote(Testing::SourcePath(KESTROM_TEST_DATA_DIR "/reiser4_journal.py")) + " " + Quote(image) +
          " " + Quote(description) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
}

// `debugfs.reiser4 <option>`'s output.
inline std::string Debugfs(const std::string& path, const std::string& option) {
  return Testing::Capture("debugfs.reiser4 " + option + " " + Quote(path) + " 2>/dev/null");
}

// "name: value" lines of `debugfs.reiser4 -s`, by name (the first of each).
inline std::map<std::string, std::string> SuperFields(const std::string& path) {
  std::map<std::string, std::string> fields;
  std::istringstream in(Debugfs(path, "-s"));
  std::string line;
  while (std::getline(in, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    value.erase(value.find_last_not_of(" \t\r") + 1);
    fields.emplace(line.substr(0, colon), value);
  }
  return fields;
}

// The blocks of the "Block map" runs of `debugfs.reiser4 -a`.
inline resizer::Bitmap BlockMap(const std::string& path, unsigned long long blocks) {
  resizer::Bitmap map;
  map.Init(blocks, 0);
  const std::string out = Debugfs(path, "-a");
  const auto at = out.find("Block map:");
  EXPECT_NE(at, std::string::npos) << out;
  if (at == std::string::npos) return map;
  const auto open = out.find('[', at), close = out.find(']', at);
  std::istringstream runs(out.substr(open + 1, close - open - 1));
  std::string run;
  while (runs >> run) {
    const auto paren = run.find('(');
    const unsigned long long first = std::stoull(run.substr(0, paren));
    const unsigned long long count = std::stoull(run.substr(paren + 1));
    EXPECT_LE(first + count, blocks) << run;
    if (first + count <= blocks) map.SetRange(first, first + count, true);
  }
  return map;
}

// What the processor adds to the on-disk bitmap: the reserved and format
// area and the bitmap block of every further range.
inline void AddReserved(resizer::Bitmap& map) {
  map.SetRange(0, 22, true);
  for (unsigned long long b = 32736; b < map.Count(); b += 32736) map.Set(b, true);
}

// `fsck.reiser4 --check -y`'s status and output.
inline int Fsck(const std::string& path, std::string* out = nullptr) {
  int status = 0;
  const std::string text = Testing::Capture("fsck.reiser4 --check -y " + Quote(path) + " 2>&1", &status);
  // The tool breaks its lines anywhere; the words are what counts.
  if (out != nullptr) {
    std::istringstream words(text);
    out->clear();
    for (std::string word; words >> word;) *out += (out->empty() ? "" : " ") + word;
  }
  return status;
}

inline bool Consistent(const std::string& fsckOutput) {
  return fsckOutput.find("FS is consistent") != std::string::npos;
}

inline std::vector<unsigned char> Block(const std::string& path, unsigned long long block) {
  return Testing::ReadFile(path, static_cast<std::size_t>(block * kBlock), kBlock);
}

inline std::unique_ptr<resizer::Reiser4Processor> Place(Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                        unsigned long long sectors = 0) {
  return CopyOnlyTest::Place<resizer::Reiser4Processor>(disk, first, sectors);
}

inline std::unique_ptr<resizer::Reiser4Processor> Open(Fdisk::SimpleDisk* disk, unsigned long long first = 0,
                                                       unsigned long long sectors = 0) {
  return CopyOnlyTest::Open<resizer::Reiser4Processor>(disk, first, sectors);
}

inline void PatchLE64(const std::string& path, unsigned long long at, unsigned long long value) {
  std::vector<unsigned char> b(8);
  Common::StoreLE64(b.data(), value);
  Testing::WriteFile(path, static_cast<std::size_t>(at), b);
}

}  // namespace Reiser4Test
