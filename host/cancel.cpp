#include "host/backup_info.h"

namespace Vantorell::Backup::Cancel {

Command::~Command() = default;

}  // namespace Vantorell::Backup::Cancel
