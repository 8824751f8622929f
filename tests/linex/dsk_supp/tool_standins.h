#pragma once

// Recording stand-ins for the volume tools, first on PATH for the whole test
// program (tool lookups are remembered per process, so every test of the
// program shares one set).

#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>

namespace DskSuppTest {

// Recording stand-ins for the volume tools, first on PATH for the whole
// program (tool lookups are remembered per process). Each logs its argv, one
// bracketed argument each, and prints the reply file named after its
// arguments: the longest prefix of them that has one, its call-numbered
// form "<key>#<n>" first; "<key>.rc" holds an exit status. "lvm
// vgcfgbackup ... -f FILE" also copies the reply "vgcfg" to FILE.
inline constexpr const char* kStandIn = R"SH(#!/bin/bash
here=$(cd "$(dirname "$0")/.." && pwd)
tool=$(basename "$0")
{ printf '%s' "$tool"; for a in "$@"; do printf ' [%s]' "$a"; done; echo; } >> "$here/argv.log"
args=("$@")
# A metadata backup writes the file after -f from the reply "vgcfg".
if [ "$tool" = lvm ] && [ "$1" = vgcfgbackup ] && [ -e "$here/replies/vgcfg" ]; then
  prev=; for a in "$@"; do [ "$prev" = -f ] && cp "$here/replies/vgcfg" "$a"; prev=$a; done
fi
for ((n=${#args[@]}; n>=0; n--)); do
  key=$tool
  for ((i=0; i<n; i++)); do key+="_$(printf '%s' "${args[$i]}" | tr -c 'A-Za-z0-9.=,-' '_')"; done
  if [ -e "$here/replies/$key" ] || [ -e "$here/replies/$key#1" ] || [ -e "$here/replies/$key.rc" ]; then
    count=$(( $(cat "$here/replies/$key.count" 2>/dev/null || echo 0) + 1 ))
    echo $count > "$here/replies/$key.count"
    if [ -e "$here/replies/$key#$count" ]; then cat "$here/replies/$key#$count"
    elif [ -e "$here/replies/$key" ]; then cat "$here/replies/$key"; fi
    [ -e "$here/replies/$key.rc" ] && exit "$(cat "$here/replies/$key.rc")"
    exit 0
  fi
done
exit 0
)SH";

inline const char* const kTools[] = {"lvm", "dmsetup", "dmraid", "drbdadm", "powermt", "scsi_id", "esxcfg-vmhbadevs"};

inline std::string& ToolDir() {
  static std::string dir;
  return dir;
}

inline void Write(const std::string& path, const std::string& text) {
  Testing::RunShell("mkdir -p \"$(dirname " + Testing::Quote(path) + ")\"");
  std::ofstream(path, std::ios::trunc) << text;
}

inline std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The reply-file key of an argument, as the stand-in forms it.
inline std::string Key(const std::string& arg) {
  std::string out;
  for (char c : arg) out += std::isalnum(static_cast<unsigned char>(c)) || std::strchr(".=,-", c) ? c : '_';
  return out;
}

class Environment : public ::testing::Environment {
 public:
  void SetUp() override {
    ToolDir() = home.Path();
    Testing::RunShell("mkdir -p " + Testing::Quote(home.Path() + "/bin"));
    for (const char* tool : kTools) {
      const std::string path = home.Path() + "/bin/" + tool;
      Write(path, kStandIn);
      chmod(path.c_str(), 0755);
    }
    const char* old = std::getenv("PATH");
    setenv("PATH", (home.Path() + "/bin:" + (old ? old : "/usr/bin:/bin")).c_str(), 1);
  }
  Testing::TempDir home;
};

inline const ::testing::Environment* const kToolEnvironment = ::testing::AddGlobalTestEnvironment(new Environment);

// Empties the replies and the argv log.
inline void ResetTools() {
  Testing::RunShell("rm -rf " + Testing::Quote(ToolDir() + "/replies") + " " + Testing::Quote(ToolDir() + "/argv.log") +
                    " && mkdir -p " + Testing::Quote(ToolDir() + "/replies"));
}
inline void Reply(const std::string& key, const std::string& text) { Write(ToolDir() + "/replies/" + key, text); }
inline std::string ToolLog() { return Read(ToolDir() + "/argv.log"); }

}  // namespace DskSuppTest
