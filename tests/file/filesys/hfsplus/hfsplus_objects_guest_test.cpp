// The framework's view of the kernel's own volume: the drive tool's listing
// against the guest's stat and sha256sum, 7-Zip's listing and the tar the
// kernel was filled from; and changes through the tool that the guest reads
// back.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "testing/drive_tool.h"
#include "testing/guest_vm.h"
#include "tests/file/filesys/hfsplus/hfsplus_kernel_volume.h"
#include "tests/file/filesys/hfsplus/hfsplus_mounted_volume.h"

namespace hfsplus_objects_guest_test {

using namespace HfsEngineTest;
using Testing::Quote;

std::string Tool(const std::string& image, const std::vector<std::string>& args) {
  const ScopedHfsPlusProbe probe;
  std::vector<std::string> all = {image, "0", "0"};
  all.insert(all.end(), args.begin(), args.end());
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(Testing::RunDriveTool(all, out, err), 0) << args[0] << ": " << err.str();
  return out.str();
}

struct ToolEntry {
  std::string kind;
  unsigned long long size = 0;
  unsigned long long links = 0;
  unsigned long long inode = 0;
};

// The kind stat prints for a framework file type.
std::string StatKind(unsigned int type, unsigned long long size) {
  switch (type) {
    case FILE_TYPE_DIRECTORY:
      return "directory";
    case FILE_TYPE_SYMLINK:
      return "symbolic link";
    case FILE_TYPE_FIFO:
      return "fifo";
    case FILE_TYPE_CHAR_DEVICE:
      return "character special file";
    case FILE_TYPE_BLOCK_DEVICE:
      return "block special file";
    case FILE_TYPE_SOCKET:
      return "socket";
    default:
      return size == 0 ? "regular empty file" : "regular file";
  }
}

// path -> entry from `lsr`: name, type, size, three times, attributes,
// links, inode (hexadecimal), short name.
std::map<std::string, ToolEntry> ToolListing(const std::string& image) {
  std::map<std::string, ToolEntry> entries;
  std::istringstream in(Tool(image, {"lsr", ""}));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream split(line);
    for (std::string field; std::getline(split, field, '\t');) fields.push_back(field);
    if (fields.size() < 9) {
      ADD_FAILURE() << line;
      continue;
    }
    ToolEntry& e = entries[fields[0]];
    e.size = std::stoull(fields[2]);
    e.kind = StatKind(static_cast<unsigned int>(std::stoul(fields[1])), e.size);
    e.links = std::stoull(fields[7]);
    e.inode = std::stoull(fields[8], nullptr, 16);
  }
  return entries;
}

std::string Sha256Of(const std::string& bytes) {
  Testing::TempDir dir;
  const std::string path = dir.Join("bytes");
  std::ofstream(path, std::ios::binary) << bytes;
  return Testing::Capture("sha256sum " + Quote(path)).substr(0, 64);
}

// Names and sizes from `7zz l` (Size and Name columns), below the folder
// 7-Zip names after the volume.
std::map<std::string, unsigned long long> SevenZipListing(const std::string& image, const std::string& label) {
  int status = 0;
  const std::string out = Testing::Capture("7zz l -ba " + Quote(image) + " 2>&1", &status);
  EXPECT_EQ(status, 0) << "7zz (package 7zip): " << out;
  std::map<std::string, unsigned long long> entries;
  const std::regex row(R"(^\S+ \S+ (\S{5}) +(\d*) +(\d*) +(.+)$)");
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, row)) continue;
    const std::string name = m[4];
    if (name.rfind(label + "/", 0) != 0) continue;
    entries[name.substr(label.size() + 1)] = m[2].length() == 0 ? 0 : std::stoull(m[2]);
  }
  return entries;
}

// path -> target from `tar -tvf`, for symbolic links.
std::map<std::string, std::string> TarLinks(const std::string& tar) {
  std::map<std::string, std::string> links;
  std::istringstream in(Testing::Capture("tar -tvf " + Quote(tar)));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] != 'l') continue;
    const auto arrow = line.find(" -> ");
    const auto name = line.find(" ./");
    if (arrow == std::string::npos || name == std::string::npos) continue;
    links[line.substr(name + 3, arrow - name - 3)] = line.substr(arrow + 4);
  }
  return links;
}

TEST(HfsObjectsGuest, TheToolsListingOfTheKernelsVolumeEqualsTheGuestsSevenZipsAndTheTars) {
  const KernelVolume v = KernelFilledVolume();
  ASSERT_FALSE(v.listing.empty());
  const std::string before = Sha256(v.image);
  const std::map<std::string, ToolEntry> listed = ToolListing(v.image);
  // The tool's entries by the name the guest shows.
  std::vector<std::string> toolPaths;
  for (const auto& [path, e] : listed) toolPaths.push_back(path);
  EXPECT_EQ(std::count(toolPaths.begin(), toolPaths.end(), "docs/cafe\xCC\x81.txt"), 1)
      << "the name as the catalog keeps it";
  const std::vector<std::string> composed = ComposedPaths(toolPaths);
  std::map<std::string, ToolEntry> byGuestName;
  for (std::size_t i = 0; i < toolPaths.size() && i < composed.size(); ++i)
    byGuestName[composed[i]] = listed.at(toolPaths[i]);
  EXPECT_EQ(byGuestName.size(), listed.size());

  std::set<std::string> guestPaths, seenPaths;
  for (const auto& [path, e] : byGuestName) seenPaths.insert(path);
  std::map<std::string, std::string> guestTargets;
  std::map<unsigned long long, unsigned int> hardLinked;
  for (const Testing::GuestFile& f : v.listing) {
    if (f.path == ".") continue;
    guestPaths.insert(f.path);
    SCOPED_TRACE(f.path);
    const auto it = byGuestName.find(f.path);
    if (it == byGuestName.end()) continue;
    const ToolEntry& e = it->second;
    EXPECT_EQ(e.kind, f.kind);
    EXPECT_EQ(e.links, f.links);
    if (f.kind == "directory") continue;
    EXPECT_EQ(e.size, f.size);
    // A hard link's id is its own; the guest shows the iNode file's.
    if (f.links == 1) {
      EXPECT_EQ(e.inode, f.inode);
    } else {
      ++hardLinked[f.inode];
    }
    if (f.kind == "regular file" || f.kind == "regular empty file") {
      EXPECT_EQ(Sha256Of(Tool(v.image, {"cat", toolPaths[static_cast<std::size_t>(
                                               std::find(composed.begin(), composed.end(), f.path) - composed.begin())]})),
                f.sha256);
    }
    if (f.kind == "symbolic link") guestTargets[f.path] = f.target;
  }
  EXPECT_EQ(seenPaths, guestPaths);
  // One iNode file, under its three names.
  ASSERT_EQ(hardLinked.size(), 1u);
  EXPECT_EQ(hardLinked.begin()->second, 3u);
  // The private data folder that holds the iNode file is never listed.
  for (const std::string& path : toolPaths) EXPECT_EQ(path.find("Private"), std::string::npos) << path;

  // Symbolic-link targets: the tar's, the guest's, the tool's.
  const std::map<std::string, std::string> tar = TarLinks(v.tar);
  ASSERT_EQ(tar.count("links/long"), 1u);
  EXPECT_EQ(tar.at("links/long"), LongLinkTarget());
  EXPECT_EQ(guestTargets, tar);
  std::map<std::string, std::string> read;
  for (const auto& [path, target] : tar) {
    std::string line = Tool(v.image, {"readlink", path});
    if (!line.empty() && line.back() == '\n') line.pop_back();
    read[path] = line;
  }
  EXPECT_EQ(read, tar);

  // 7-Zip: names and sizes of the entries that are not links.
  std::map<std::string, unsigned long long> ours;
  for (const auto& [path, e] : listed) {
    if ((e.links <= 1 || e.kind == "directory") && e.kind != "symbolic link")
      ours[path] = e.kind == "directory" ? 0 : e.size;
  }
  std::map<std::string, unsigned long long> seven = SevenZipListing(v.image, BlkidLabel(v.image));
  for (auto it = seven.begin(); it != seven.end();) {
    const auto found = listed.find(it->first);
    // 7-Zip lists the hard links by their own (empty) records, the symbolic
    // links by their targets' length, and the private data folder.
    const bool skipped = found == listed.end() ? it->first.find("Private") != std::string::npos
                                               : (found->second.kind != "directory" && found->second.links > 1) ||
                                                     found->second.kind == "symbolic link";
    if (skipped) {
      it = seven.erase(it);
    } else {
      if (found->second.kind == "directory") it->second = 0;
      ++it;
    }
  }
  EXPECT_EQ(seven, ours);
  EXPECT_EQ(Sha256(v.image), before) << "listing wrote to the volume";
}

// xorriso's volume, grown as HFS+ and as HFSX, and a copy of each changed
// through the tool (put, mkdir, mv, rm, ln, truncate, rmdir and a chmod of
// a symbolic link), all four on one GPT disk that the guest lists in one
// boot: the tool's listing of each volume equals the guest's in paths,
// kinds, sizes, link counts, inode numbers, contents and link targets, and
// the changes are what the guest sees.
TEST(HfsObjectsGuest, TheToolsListingsOfXorrisoAndHfsxVolumesAsMadeAndAsChangedEqualTheGuests) {
  Testing::TempDir dir;
  const std::string src = dir.Join("src");
  const std::string script = "set -e; mkdir -p " + Quote(src) + " && cd " + Quote(src) +
                             " && mkdir -p a/inner b empty zeta && echo one > a/one.txt && echo deep > a/inner/deep.txt"
                             " && head -c 20000 /dev/urandom > big.bin && seq 1 3000 > b/numbers.txt && : > zero"
                             " && ln -s a/one.txt sym && for i in $(seq 1 60); do echo $i > zeta/f$i; done";
  ASSERT_EQ(Testing::RunShell(script), 0) << script;
  const std::string iso = MakeIso(dir, src);
  Testing::TempDir plusDir, hfsxDir;
  std::vector<std::string> volumes = {MakeGrown(plusDir, iso, false, "plus.img"),
                                      MakeGrown(hfsxDir, iso, true, "hfsx.img")};
  const std::string local = dir.Join("local.txt");
  ASSERT_EQ(Testing::RunShell("seq 1 5000 > " + Quote(local)), 0);
  for (const std::string& made : {volumes[0], volumes[1]}) {
    const std::string changed = made.substr(0, made.size() - 4) + "-changed.img";
    ASSERT_EQ(Testing::RunShell("cp " + Quote(made) + " " + Quote(changed)), 0);
    Tool(changed, {"mkdir", "made"});
    Tool(changed, {"put", "made/new.txt", local});
    Tool(changed, {"mv", "a/one.txt", "made/moved.txt"});
    Tool(changed, {"rm", "big.bin"});
    Tool(changed, {"ln", "b/numbers.txt", "made/numbers-link"});
    Tool(changed, {"truncate", "zero", "7000"});
    Tool(changed, {"rmdir", "empty"});
    Tool(changed, {"chmod", "sym", "600"});
    EXPECT_EQ(StrictFullRead(changed), "") << changed;
    volumes.push_back(changed);
  }
  const std::string disk = dir.Join("disk.img");
  std::string line = "truncate -s " + std::to_string(4 * (std::filesystem::file_size(volumes[0]) + (4ull << 20))) +
                     " " + Quote(disk) + " && sgdisk";
  unsigned long long first = 2048;
  std::vector<unsigned long long> starts;
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    const unsigned long long sectors = std::filesystem::file_size(volumes[i]) / 512;
    line += " -n " + std::to_string(i + 1) + ":" + std::to_string(first) + ":+" + std::to_string(sectors) + " -t " +
            std::to_string(i + 1) + ":AF00";
    starts.push_back(first);
    first += sectors + 2048;
  }
  line += " " + Quote(disk) + " >/dev/null";
  for (std::size_t i = 0; i < volumes.size(); ++i)
    line += " && dd if=" + Quote(volumes[i]) + " of=" + Quote(disk) +
            " bs=1M oflag=seek_bytes seek=" + std::to_string(starts[i] * 512) + " conv=notrunc status=none";
  ASSERT_EQ(Testing::RunShell(line), 0) << "sgdisk (package gdisk): " << line;
  const std::map<unsigned int, std::vector<Testing::GuestFile>> guest =
      Testing::GuestVm::ListPartitions("hfsplus", disk, {1, 2, 3, 4});
  ASSERT_EQ(guest.size(), 4u);
  const std::string localSum = Testing::Capture("sha256sum " + Quote(local)).substr(0, 64);
  for (std::size_t i = 0; i < volumes.size(); ++i) {
    SCOPED_TRACE(volumes[i]);
    const std::map<std::string, ToolEntry> listed = ToolListing(volumes[i]);
    std::map<std::string, std::string> ours, theirs;
    // A hard link's id is its own; the guest shows the iNode file's.
    for (const auto& [path, e] : listed) {
      std::string text = e.kind + " " + std::to_string(e.links) + " " + (e.links == 1 ? std::to_string(e.inode) : "-");
      if (e.kind != "directory") text += " " + std::to_string(e.size);
      if (e.kind == "regular file" || e.kind == "regular empty file")
        text += " " + Sha256Of(Tool(volumes[i], {"cat", path}));
      if (e.kind == "symbolic link") {
        std::string target = Tool(volumes[i], {"readlink", path});
        if (!target.empty()) target.pop_back();
        text += " -> " + target;
      }
      ours[path] = text;
    }
    for (const Testing::GuestFile& f : guest.at(static_cast<unsigned int>(i + 1))) {
      if (f.path == ".") continue;
      std::string text = f.kind + " " + std::to_string(f.links) + " " + (f.links == 1 ? std::to_string(f.inode) : "-");
      if (f.kind != "directory") text += " " + std::to_string(f.size);
      if (!f.sha256.empty()) text += " " + f.sha256;
      if (f.kind == "symbolic link") text += " -> " + f.target;
      theirs[f.path] = text;
    }
    EXPECT_EQ(ours, theirs);
    EXPECT_EQ(ours.count("sym"), 1u);
    if (i < 2) continue;
    std::map<std::string, Testing::GuestFile> byPath;
    for (const Testing::GuestFile& f : guest.at(static_cast<unsigned int>(i + 1))) byPath[f.path] = f;
    for (const char* gone : {"big.bin", "empty", "a/one.txt"}) EXPECT_EQ(byPath.count(gone), 0u) << gone;
    EXPECT_EQ(byPath["made/new.txt"].sha256, localSum);
    EXPECT_EQ(byPath["made/moved.txt"].size, 4u);
    EXPECT_EQ(byPath["made/numbers-link"].links, 2u);
    EXPECT_EQ(byPath["made/numbers-link"].inode, byPath["b/numbers.txt"].inode);
    EXPECT_EQ(byPath["zero"].size, 7000u);
    EXPECT_EQ(byPath["sym"].kind, "symbolic link");
    EXPECT_EQ(byPath["sym"].target, "a/one.txt");
  }
}

// Changes through the tool on a copy of the kernel's volume, read back by
// the strict full read, grub and the guest: a file put, a folder made, a
// file moved into it, one removed, a hard link made, a file grown by
// truncation, a folder emptied and removed, and symbolic links: one to a
// name outside the Basic Multilingual Plane, stored as 4-byte UTF-8 (never
// as a pair of 3-byte surrogates), and the kernel's own, each given a new
// mode and still a link to the same target.
TEST(HfsObjectsGuest, ChangesThroughTheToolReadBackInTheGuest) {
  const KernelVolume v = KernelFilledVolume();
  ASSERT_FALSE(v.listing.empty());
  Testing::TempDir dir;
  const std::string image = dir.Join("copy.img");
  ASSERT_EQ(Testing::RunShell("cp " + Quote(v.image) + " " + Quote(image)), 0);
  const std::string local = dir.Join("local.txt");
  ASSERT_EQ(Testing::RunShell("seq 1 5000 > " + Quote(local)), 0);
  const std::string target = "docs/\xF0\x9F\x98\x80.txt";  // U+1F600
  Tool(image, {"put", "docs/new.txt", local});
  Tool(image, {"mkdir", "made"});
  Tool(image, {"mv", "top.txt", "made/top.txt"});
  Tool(image, {"rm", "data/big.bin"});
  Tool(image, {"ln", "docs/readme.txt", "made/readme-link"});
  Tool(image, {"truncate", "docs/sub/deep.txt", "7000"});
  Tool(image, {"rm", "base/one"});
  Tool(image, {"rmdir", "base"});
  Tool(image, {"symlink", target, "smile"});
  Tool(image, {"chmod", "smile", "640"});
  Tool(image, {"chmod", "links/short", "600"});
  EXPECT_EQ(Tool(image, {"readlink", "smile"}), target + "\n");
  EXPECT_EQ(StrictFullRead(image), "");

  const std::string deep = dir.Join("deep");
  ASSERT_EQ(Testing::RunShell("{ echo deep; head -c 6995 /dev/zero; } > " + Quote(deep)), 0);
  const std::string top = dir.Join("top");
  std::ofstream(top) << "top\n";
  for (const auto& [path, copy] : std::vector<std::pair<std::string, std::string>>{
           {"/docs/new.txt", local}, {"/made/top.txt", top}, {"/docs/sub/deep.txt", deep}}) {
    int status = 0;
    const std::string out =
        Testing::Capture("grub-fstest " + Quote(image) + " cmp " + Quote(path) + " " + Quote(copy) + " 2>&1", &status);
    EXPECT_EQ(status, 0) << path << ": grub-fstest (package grub-common): " << out;
  }

  const std::vector<Testing::GuestFile> files = Testing::GuestVm::List("hfsplus", image);
  std::map<std::string, Testing::GuestFile> byPath;
  for (const Testing::GuestFile& f : files) byPath[f.path] = f;
  for (const char* gone : {"top.txt", "data/big.bin", "base", "base/one"}) EXPECT_EQ(byPath.count(gone), 0u) << gone;
  EXPECT_EQ(byPath["docs/new.txt"].sha256, Testing::Capture("sha256sum " + Quote(local)).substr(0, 64));
  EXPECT_EQ(byPath["made/top.txt"].sha256, Testing::Capture("sha256sum " + Quote(top)).substr(0, 64));
  EXPECT_EQ(byPath["docs/sub/deep.txt"].sha256, Testing::Capture("sha256sum " + Quote(deep)).substr(0, 64));
  EXPECT_EQ(byPath["docs/readme.txt"].links, 2u);
  EXPECT_EQ(byPath["made/readme-link"].links, 2u);
  EXPECT_EQ(byPath["made/readme-link"].inode, byPath["docs/readme.txt"].inode);
  EXPECT_EQ(byPath["made/readme-link"].sha256, byPath["docs/readme.txt"].sha256);
  EXPECT_FALSE(byPath["made/readme-link"].sha256.empty());
  const Testing::GuestFile& smile = byPath["smile"];
  EXPECT_EQ(smile.kind, "symbolic link");
  EXPECT_EQ(smile.size, target.size());
  EXPECT_EQ(smile.target, target);
  EXPECT_EQ(byPath["links/short"].kind, "symbolic link");
  EXPECT_EQ(byPath["links/short"].target, "../docs/readme.txt");
}

}  // namespace
