#include "file/unix/unix_tree.h"

#include "common/text_table.h"
#include "file/file_error.h"

namespace UnixTree {

bool IsFullPath(const unsigned short*) { return false; }

rio_dir* GetDir(const unsigned short*, Common::Error& error) {
  error = Common::Error(COMMON_LOCATION, File::kNotFound, TEXT_FILE_NOT_FOUND);
  return nullptr;
}

rio_dir* OpenSpecialDir(file_type, Common::Error& error) {
  error = Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  return nullptr;
}

rio_dir* GUIFiles() { return nullptr; }

}  // namespace UnixTree
