#pragma once

// A copier in place of the boot repairs' folder copy
// (products/kiv/cfg_os/bios_boot/advanced_copy.h), for repair tests that
// look at the repair's own steps: copies the tree of the source into the
// target, files replaced, with a stack of its own (no recursion). Installed
// for the stand-in's lifetime; calls are counted, and `stop` makes it
// answer "stopped". Header-only.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "file/file.h"
#include "products/kiv/cfg_os/bios_boot/advanced_copy.h"
#include "products/kiv/os_enum/common.h"

namespace Testing {

class AdvancedCopyStandin {
 public:
  AdvancedCopyStandin() {
    m_previous = kiv::SetAdvancedCopyDirs(
        [this](i_dir* source, rio_dir* target, bool, bool& stopped, advanced_copy_callback*) {
          ++calls;
          stopped = stop;
          if (stop) return Common::Error();
          return Copy(source, target);
        });
  }
  ~AdvancedCopyStandin() { kiv::SetAdvancedCopyDirs(std::move(m_previous)); }
  AdvancedCopyStandin(const AdvancedCopyStandin&) = delete;
  AdvancedCopyStandin& operator=(const AdvancedCopyStandin&) = delete;

  int calls = 0;
  bool stop = false;

 private:
  static Common::Error Copy(i_dir* source, rio_dir* target) {
    struct Level {
      i_dir* from;
      rio_dir* to;
      std::unique_ptr<i_dir> ownFrom;
      std::unique_ptr<rio_dir> ownTo;
    };
    std::vector<Level> pending;
    pending.push_back({source, target, nullptr, nullptr});
    while (!pending.empty()) {
      Level level = std::move(pending.back());
      pending.pop_back();
      std::unique_ptr<i_dir::iterator> entry(level.from->GetIterator());
      if (!entry) return level.from->GetError();
      for (; !entry->IsErrorPending() && entry->FileName(); entry->Next()) {
        const kiv::wstring name(entry->FileName());
        if (name == Common::ToWString(u".") || name == Common::ToWString(u"..")) continue;
        if (entry->FileType() == FILE_TYPE_DIRECTORY) {
          level.to->CreateDir(name.c_str(), nullptr);
          level.to->ClearError();
          std::unique_ptr<i_dir> from(level.from->OpenDir(entry.get()));
          std::unique_ptr<rio_dir> to(level.to->OpenDir(name.c_str()));
          if (!from || !to) return Common::Error(COMMON_LOCATION, 0x40007);
          Level next{from.get(), to.get(), std::move(from), std::move(to)};
          pending.push_back(std::move(next));
          continue;
        }
        std::unique_ptr<i_file> file(level.from->OpenI(entry.get(), false));
        if (!file) return level.from->GetError();
        const long long size = entry->Size();
        if (Common::Error e = kiv::CopyFileToFile(file.get(), level.to, name,
                                                  size > 0 ? static_cast<unsigned long long>(size) : 1);
            e.Failed())
          return e;
      }
      // The listing ends holding 0x40002; anything else is a failed read.
      if (entry->IsErrorPending() && entry->PeekError().GetCode() != 0x40002) return entry->GetError();
    }
    return Common::Error();
  }

  kiv::AdvancedCopyDirsFunction m_previous;
};

}  // namespace Testing
