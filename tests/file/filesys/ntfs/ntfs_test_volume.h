#pragma once

// An NTFS image read whole into memory, its MFT records found through the
// $MFT's own run list and undone from their update sequences with the
// codec's UnpatchRecord: the record source of the run-list tests until the
// driver's MFT reads records itself.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "file/filesys/ntfs/ntfs_runlist.h"
#include "common/fs_formats/ntfs_format.h"
#include "testing/data_dir.h"
#include "testing/made_once.h"
#include "testing/temp_dir.h"

namespace NtfsDriverTest {

struct Geometry {
  std::uint32_t sector = 512;
  std::uint32_t cluster = 4096;
};

// Makes a volume with make_ntfs_volume.sh; "" on success.
inline std::string MakeVolume(const std::string& image, const Geometry& g, const std::string& label) {
  const std::string missing = Testing::MissingPrograms({"mkntfs", "ntfs-3g", "ntfsinfo", "ntfscat"});
  if (!missing.empty()) return missing;
  const std::string script = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/make_ntfs_volume.sh");
  const int rc = Testing::RunShell(script + " " + image + " " + std::to_string(g.sector) + " " +
                                   std::to_string(g.cluster) + " '" + label + "' >/dev/null 2>&1");
  return rc == 0 ? "" : "make_ntfs_volume.sh failed (needs mkntfs, ntfs-3g, root and /dev/fuse)";
}

// The image `script` (beside the tests: the image's path first, then
// `args`) makes, made once per build directory and again when the script
// or `args` change; "" when it could not be made. `programs`: the tools
// the script runs.
inline std::string MadeOnceVolume(const std::string& name, const std::string& script, const std::string& args,
                                  std::initializer_list<const char*> programs) {
  const std::string path = Testing::SourcePath(KESTROM_TEST_DATA_DIR "/" + script);
  const std::string folder = Testing::MadeOnce(name, Testing::FileText(path) + args, [&](const std::string& into) {
    EXPECT_EQ(Testing::MissingPrograms(programs), "");
    const int rc = Testing::RunShell(path + " " + into + "/volume.img" + args + " >/dev/null 2>&1");
    EXPECT_EQ(rc, 0) << script << " failed (needs its tools, root and /dev/fuse)";
    return rc == 0;
  });
  return folder.empty() ? "" : folder + "/volume.img";
}

class Image {
 public:
  explicit Image(const std::string& path) {
    const auto size = static_cast<std::size_t>(std::stoull(Testing::Capture("stat -c %s " + path)));
    bytes = Testing::ReadFile(path, 0, size);
    std::memcpy(&boot, bytes.data(), sizeof boot);
    sector = boot.bytesPerSector.Get();
    cluster = sector * boot.sectorsPerCluster;
    const int code = boot.recordSizeCode;
    recordSize = code > 0 ? static_cast<std::uint32_t>(code) * cluster : 1u << -code;
    clusters = boot.totalSectors.Get() / boot.sectorsPerCluster;
    // Record 0 lies at the MFT's first cluster; the rest through its runs.
    std::vector<unsigned char> zero(bytes.begin() + static_cast<std::ptrdiff_t>(boot.mftLcn.Get() * cluster),
                                    bytes.begin() + static_cast<std::ptrdiff_t>(boot.mftLcn.Get() * cluster + recordSize));
    EXPECT_TRUE(resizer::UnpatchRecord(zero.data(), resizer::kNTFSFileUsaOffset, recordSize));
    ForEachAttribute(zero, [&](const resizer::NTFSAttrHeader& a) {
      if (a.attrType.Get() != resizer::kAttrData || a.nonResident == 0) return;
      const auto& n = reinterpret_cast<const resizer::NTFSNonresAttr&>(a);
      mft = ntfs::RunList(reinterpret_cast<const unsigned char*>(&a) + n.runsOffset.Get(),
                          a.attrLength.Get() - n.runsOffset.Get(), n.startVcn.Get(), n.lastVcn.Get(), clusters);
      mftBytes = n.dataSize.Get();
    });
  }

  std::uint64_t RecordCount() const { return mftBytes / recordSize; }

  // The raw bytes of record n, as on disk.
  std::vector<unsigned char> RawRecord(std::uint64_t n) const {
    std::vector<unsigned char> out(recordSize);
    for (std::uint32_t done = 0; done < recordSize; done += sector) {
      const std::uint64_t offset = n * recordSize + done;
      const auto run = mft.find_for(offset / cluster);
      if (run == mft.end()) ADD_FAILURE() << "record " << n << " beyond the MFT";
      const std::uint64_t at = (run->lcn + (offset / cluster - run->vcn)) * cluster + offset % cluster;
      std::memcpy(out.data() + done, bytes.data() + at, sector);
    }
    return out;
  }

  // Each attribute of a record whose update sequence was undone.
  static void ForEachAttribute(const std::vector<unsigned char>& record,
                               const std::function<void(const resizer::NTFSAttrHeader&)>& visit) {
    const auto& head = *reinterpret_cast<const resizer::NTFSFileRecord*>(record.data());
    std::uint32_t at = head.attrOffset.Get();
    while (at + 8 <= record.size()) {
      const auto& a = *reinterpret_cast<const resizer::NTFSAttrHeader*>(record.data() + at);
      if (a.attrType.Get() == resizer::kAttrEnd || a.attrLength.Get() == 0) break;
      visit(a);
      at += a.attrLength.Get();
    }
  }

  std::vector<unsigned char> bytes;
  resizer::NTFSBootSector boot{};
  std::uint32_t sector = 0;
  std::uint32_t cluster = 0;
  std::uint32_t recordSize = 0;
  std::uint64_t clusters = 0;
  ntfs::RunList mft;
  std::uint64_t mftBytes = 0;
};

}  // namespace NtfsDriverTest
