#include "testing/guest_vm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>

#include "testing/data_dir.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace Testing {

std::string GuestVm::CacheDir() {
  if (const char* set = std::getenv("KESTROM_GUEST_CACHE"); set != nullptr && *set != '\0') return set;
  char buffer[4096];
  if (getcwd(buffer, sizeof buffer) == nullptr) return "/tmp/kestrom-guest-cache";
  std::string dir = buffer;
  for (;;) {
    if (access((dir + "/CMakeCache.txt").c_str(), F_OK) == 0) return dir + "/guest-cache";
    const auto slash = dir.find_last_of('/');
    if (slash == std::string::npos || slash == 0) break;
    dir.resize(slash);
  }
  return "/tmp/kestrom-guest-cache";
}

bool GuestVm::Run(const std::string& fsType, const std::string& image, const std::string& mode,
                  const std::string& tar, std::string* answer) {
  return RunScript(fsType, image, mode, tar, "", answer);
}

bool GuestVm::FillThenCrash(const std::string& fsType, const std::string& image, const std::string& tar,
                            const std::string& lateTar) {
  return RunScript(fsType, image, "fill-crash", tar, lateTar, nullptr);
}

bool GuestVm::RunScript(const std::string& fsType, const std::string& image, const std::string& mode,
                        const std::string& tar, const std::string& lateTar, std::string* answer) {
  const std::string script = SourcePath("testing/guest-vm.sh");
  std::string line = Quote(script) + " run " + Quote(CacheDir()) + " " + Quote(fsType) +
                     " " + Quote(image) + " " + Quote(mode);
  if (!tar.empty()) line += " " + Quote(tar);
  if (!lateTar.empty()) line += " " + Quote(lateTar);
  int status = 0;
  const std::string out = Capture(line + " 2>&1", &status);
  if (status != 0) {
    ADD_FAILURE() << "guest " << mode << " of " << image << " failed:\n" << out;
    return false;
  }
  if (answer != nullptr) *answer = out;
  return true;
}

std::string GuestVm::MarkerDir() {
  const std::string dir = CacheDir() + "/marker";
  const std::string script = SourcePath("testing/make-marker-initramfs.sh");
  // Made under the cache's lock, so that tests starting together build it
  // once and never see it half written; made again whenever its script or
  // the guest script changed.
  const std::string stamp = "$(cat " + Quote(script) + " " + Quote(SourcePath("testing/guest-vm.sh")) + " | sha256sum)";
  const std::string line = "mkdir -p " + Quote(CacheDir()) + " && ( flock 8; stamp=\"" + stamp + "\"; [ -f " +
                           Quote(dir + "/marker-initrd.gz") + " ] && [ \"$(cat " + Quote(dir + "/stamp") +
                           " 2>/dev/null)\" = \"$stamp\" ] || { " + Quote(script) + " " + Quote(CacheDir()) + " " +
                           Quote(dir + ".new") + " && echo \"$stamp\" > " + Quote(dir + ".new/stamp") + " && rm -rf " +
                           Quote(dir) + " && mv " + Quote(dir + ".new") + " " + Quote(dir) + "; } ) 8>" +
                           Quote(CacheDir() + "/.marker-lock");
  int status = 0;
  const std::string out = Capture(line + " 2>&1", &status);
  if (status != 0) {
    ADD_FAILURE() << "the marker initramfs could not be made:\n" << out;
    return {};
  }
  return dir;
}

bool GuestVm::Boot(const std::string& image, const std::string& firmware, std::string* cmdline, unsigned int seconds,
                   std::vector<std::string>* checks) {
  const std::string script = SourcePath("testing/guest-vm.sh");
  // The script's stderr apart from its answer: it says why a boot failed
  // and where a missed boot stopped.
  const TempDir said;
  const std::string errors = said.Join("stderr");
  int status = 0;
  const std::string out = Capture("GUEST_VM_BOOT_TIMEOUT=" + std::to_string(seconds) + " " + Quote(script) +
                                      " boot " + Quote(image) + " " + Quote(firmware) + " 2>" + Quote(errors),
                                  &status);
  const std::string why = Capture("cat " + Quote(errors));
  if (status != 0 && status != 3) {
    ADD_FAILURE() << "guest boot of " << image << " failed:\n" << out << why;
    return false;
  }
  // Printed, not failed: some tests expect a boot that misses the marker.
  if (status == 3) std::cerr << "guest boot of " << image << ": " << why;
  // "marker" or "no marker", the command line, then the check lines.
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t eol = out.find('\n', at);
    lines.push_back(out.substr(at, eol == std::string::npos ? std::string::npos : eol - at));
    at = eol == std::string::npos ? out.size() : eol + 1;
  }
  if (cmdline != nullptr) *cmdline = lines.size() > 1 ? lines[1] : std::string();
  if (checks != nullptr) checks->assign(lines.size() > 2 ? lines.begin() + 2 : lines.end(), lines.end());
  return status == 0;
}

std::vector<GuestFile> GuestVm::List(const std::string& fsType, const std::string& image) {
  std::string answer;
  if (!Run(fsType, image, "list", "", &answer)) return {};
  return ParseListing(answer);
}

std::vector<std::vector<GuestFile>> GuestVm::ListEach(const std::string& fsType,
                                                     const std::vector<std::string>& images) {
  std::vector<std::vector<GuestFile>> listed(images.size());
  if (images.size() == 1) {
    listed[0] = List(fsType, images[0]);
    return listed;
  }
  std::string answer;
  if (images.empty() || !Run(fsType, JoinVolumes(images), "list", "", &answer)) return listed;
  return ParseEach(answer, images.size());
}

std::string GuestVm::JoinVolumes(const std::vector<std::string>& images) {
  std::string spec;
  for (std::size_t i = 0; i < images.size(); ++i) spec += (i == 0 ? "" : ",") + images[i];
  return spec;
}

std::vector<std::vector<GuestFile>> GuestVm::ParseEach(const std::string& answer, std::size_t volumes) {
  // Each "V<tab>N" line begins the rows of volume N.
  std::vector<std::string> rows(volumes);
  std::size_t current = volumes;
  std::istringstream in(answer);
  for (std::string row; std::getline(in, row);) {
    if (row.rfind("V\t", 0) == 0) {
      current = static_cast<std::size_t>(std::stoul(row.substr(2)));
      continue;
    }
    if (current < rows.size()) rows[current] += row + "\n";
  }
  std::vector<std::vector<GuestFile>> listed(volumes);
  for (std::size_t i = 0; i < volumes; ++i) listed[i] = ParseListing(rows[i]);
  return listed;
}

std::map<unsigned int, std::vector<GuestFile>> GuestVm::ListPartitions(const std::string& fsType,
                                                                      const std::string& image,
                                                                      const std::vector<unsigned int>& parts) {
  std::string spec = fsType + "@";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) spec += ',';
    spec += std::to_string(parts[i]);
  }
  std::string answer;
  if (!Run(spec, image, "list-parts", "", &answer)) return {};
  // Each "P<tab>N" line begins the rows of partition N.
  std::map<unsigned int, std::string> rows;
  unsigned int current = 0;
  std::istringstream in(answer);
  for (std::string row; std::getline(in, row);) {
    if (row.rfind("P\t", 0) == 0) {
      current = static_cast<unsigned int>(std::stoul(row.substr(2)));
      continue;
    }
    rows[current] += row + "\n";
  }
  std::map<unsigned int, std::vector<GuestFile>> listed;
  for (const unsigned int n : parts) listed[n] = ParseListing(rows[n]);
  return listed;
}

std::vector<GuestFile> GuestVm::FillAndList(const std::string& fsType, const std::string& image,
                                            const std::string& tar) {
  std::string answer;
  if (!Run(fsType, image, "fill-list", tar, &answer)) return {};
  return ParseListing(answer);
}

std::vector<std::vector<GuestFile>> GuestVm::FillAndListEach(const std::string& fsType,
                                                            const std::vector<std::string>& images,
                                                            const std::string& tar) {
  if (images.size() == 1) return {FillAndList(fsType, images[0], tar)};
  std::string answer;
  if (images.empty() || !Run(fsType, JoinVolumes(images), "fill-list", tar, &answer))
    return std::vector<std::vector<GuestFile>>(images.size());
  return ParseEach(answer, images.size());
}

std::vector<GuestFile> GuestVm::CrashAndList(const std::string& fsType, const std::string& image,
                                             const std::string& tar) {
  std::string answer;
  if (!Run(fsType, image, "crash-list", tar, &answer)) return {};
  return ParseListing(answer);
}

std::vector<GuestFile> GuestVm::ParseListing(const std::string& answer) {
  std::map<std::string, GuestFile> files;
  std::map<std::string, std::string> sums;
  std::map<std::string, std::string> targets;
  std::istringstream in(answer);
  std::string row;
  while (std::getline(in, row)) {
    // "L<tab>./path<tab>target" from readlink.
    if (row.rfind("L\t", 0) == 0) {
      const auto tab = row.find('\t', 2);
      if (tab == std::string::npos) continue;
      std::string path = row.substr(2, tab - 2);
      if (path.rfind("./", 0) == 0) path = path.substr(2);
      targets[path] = row.substr(tab + 1);
      continue;
    }
    // "kind|links|size|inode|./path" from stat, "sum  ./path" from
    // sha256sum.
    const auto bar = row.find('|');
    if (bar != std::string::npos) {
      const auto second = row.find('|', bar + 1);
      const auto third = second == std::string::npos ? second : row.find('|', second + 1);
      const auto fourth = third == std::string::npos ? third : row.find('|', third + 1);
      if (fourth == std::string::npos) continue;
      GuestFile f;
      f.kind = row.substr(0, bar);
      f.links = std::stoull(row.substr(bar + 1, second - bar - 1));
      f.size = std::stoull(row.substr(second + 1, third - second - 1));
      f.inode = std::stoull(row.substr(third + 1, fourth - third - 1));
      f.path = row.substr(fourth + 1);
      if (f.path.rfind("./", 0) == 0) f.path = f.path.substr(2);
      files[f.path] = f;
    } else if (row.size() > 66 && row[64] == ' ' && row[65] == ' ') {
      std::string path = row.substr(66);
      if (path.rfind("./", 0) == 0) path = path.substr(2);
      sums[path] = row.substr(0, 64);
    }
  }
  std::vector<GuestFile> list;
  for (auto& [path, f] : files) {
    if (auto it = sums.find(path); it != sums.end()) f.sha256 = it->second;
    if (auto it = targets.find(path); it != targets.end()) f.target = it->second;
    list.push_back(f);
  }
  EXPECT_FALSE(list.empty()) << "the guest listed nothing:\n" << answer;
  return list;
}

}  // namespace Testing
