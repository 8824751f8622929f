#pragma once

// Reading a GRUB configuration file into the model of grub_config.h: the
// choice between GRUB legacy and GRUB 2 and the parse loop. The public entry
// points are the Config::Parse overloads.

#include "grub_parser/grub_factory.h"

namespace Grub {

class ConfigurationParser {
 public:
  // `file` is not owned and must outlive the parser.
  explicit ConfigurationParser(ri_file& file) : m_file(file) {}

  // One entry of the current line; kWrongKind (with `out` set) when it is
  // only plain text.
  [[nodiscard]] static Common::Error ParseEntry(FileReader& reader, CommonFactory& factory, EntryPtr& out);
  // How many top-level lines the grammar of `version` keeps only as text.
  [[nodiscard]] Common::Error CheckStringEntriesCount(GrubVersion version, unsigned& count);
  // GRUB 2 when its grammar leaves fewer lines as text; legacy on a tie.
  [[nodiscard]] Common::Error CheckGrubVersion(GrubVersion& version);
  [[nodiscard]] Common::Error Parse(GrubVersion version, ConfigImpl& config);
  [[nodiscard]] Common::Error Parse(ConfigImpl& config);

 private:
  // A file larger than a configuration is refused before it is read.
  Common::Error CheckSize();

  ri_file& m_file;
};

}  // namespace Grub
