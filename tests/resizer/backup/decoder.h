#pragma once

// The independent decoder of sector-image archives (decode_image_list.py,
// beside this header) as the writer and reader tests run it.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testing/data_dir.h"
#include "testing/temp_dir.h"

namespace BackupTest {

inline const std::string &Decoder() {
  static const std::string path =
      Testing::SourcePath(KESTROM_TEST_DATA_DIR "/decode_image_list.py");
  return path;
}

// Runs the decoder over each archive in one interpreter; one value per
// expression and archive (`d` is the decoded archive, its partitions and
// disks rebuilt into <dir>/<n>/).
inline std::vector<std::vector<std::string>>
DecodeAll(const Testing::TempDir &dir, const std::vector<std::string> &archives,
          const std::vector<std::string> &exprs) {
  {
    std::ofstream query(dir.Join("q.py"));
    query
        << "import os, sys\nsys.path.insert(0, os.path.dirname(sys.argv[1]))\n"
           "import decode_image_list as m\n"
           "for n in range(int(sys.argv[3])):\n"
           "    out = os.path.join(sys.argv[2], str(n))\n"
           "    os.makedirs(out, exist_ok=True)\n"
           "    d = m.decode_image(os.path.join(sys.argv[2], 'archive-%d' % "
           "n), out)\n";
    for (const std::string &e : exprs)
      query << "    print(repr(" << e << "))\n";
  }
  for (std::size_t n = 0; n < archives.size(); ++n) {
    std::ofstream out(dir.Join("archive-" + std::to_string(n)),
                      std::ios::binary);
    out << archives[n];
  }
  int status = -1;
  const std::string text =
      Testing::Capture("python3 " + dir.Join("q.py") + " " + Decoder() + " " +
                           dir.Path() + " " + std::to_string(archives.size()),
                       &status);
  EXPECT_EQ(status, 0) << text;
  std::vector<std::vector<std::string>> result(archives.size());
  std::size_t at = 0;
  for (auto &lines : result) {
    for (std::size_t i = 0; i < exprs.size() && at < text.size(); ++i) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    lines.resize(exprs.size());
  }
  return result;
}

} // namespace BackupTest
