#pragma once

// A file-system image laid into partition 1 of a new GPT disk made by
// sgdisk, for the tests that take a volume through a whole-disk road.

#include <filesystem>
#include <string>

#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace Testing {

// `volume` copied into partition 1 (GPT type `type`, from sector `first`,
// as long as the volume) of a new disk image at `disk` with 2,048 sectors
// to spare after it; `sgdiskOptions` go before sgdisk's own ("-a 1" lets
// the partition end where the volume does). The shell's exit status: not 0
// when sgdisk (package gdisk) is missing or failed.
inline int MakeGptVolumeDisk(const std::string& volume, const std::string& disk, unsigned long long first,
                             const std::string& type, const std::string& sgdiskOptions = "") {
  const unsigned long long sectors = std::filesystem::file_size(volume) / 512;
  return RunShell("truncate -s " + std::to_string((first + sectors + 2048) * 512) + " " + Quote(disk) + " && sgdisk " +
                  (sgdiskOptions.empty() ? "" : sgdiskOptions + " ") + "-n 1:" + std::to_string(first) + ":+" +
                  std::to_string(sectors) + " -t 1:" + type + " " + Quote(disk) + " >/dev/null && dd if=" +
                  Quote(volume) + " of=" + Quote(disk) + " bs=512 seek=" + std::to_string(first) +
                  " conv=notrunc status=none");
}

}  // namespace Testing
