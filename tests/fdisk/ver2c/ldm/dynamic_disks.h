#pragma once

// make-dynamic-disks.py's output for one description (the images,
// manifest.json and the volumes' data), made once per build directory
// rather than once per test process. The folder is shared: tests read it,
// and copy an image before they change it.

#include <cstdio>
#include <string>

#include "testing/data_dir.h"
#include "testing/made_once.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace ldm_dynamic_disks {

// The folder, or "" when the script failed (its output is then on the
// test's standard error).
inline std::string Made(const std::string& description) {
  const std::string maker = Testing::SourcePath(KESTROM_TEST_DATA_DIR) + "/make-dynamic-disks.py";
  return Testing::MadeOnce("ldm-disks", description + Testing::FileText(maker), [&](const std::string& folder) {
    const std::string json = folder + ".json";
    std::FILE* f = std::fopen(json.c_str(), "w");
    if (f == nullptr) return false;
    std::fputs(description.c_str(), f);
    std::fclose(f);
    const bool made = Testing::RunShell("python3 " + Testing::Quote(maker) + " " + Testing::Quote(json) + " " +
                                        Testing::Quote(folder) + " >/dev/null") == 0;
    std::remove(json.c_str());
    return made;
  });
}

}  // namespace ldm_dynamic_disks
