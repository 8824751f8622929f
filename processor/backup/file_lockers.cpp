#include "processor/backup/file_lockers.h"

bool FindFileLockers(const i_dir::dir_and_ident&, const unsigned short*,
                     std::list<std::basic_string<unsigned short>>& lockers) {
  return !lockers.empty();
}
