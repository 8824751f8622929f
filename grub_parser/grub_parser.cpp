#include "grub_parser/grub_parser.h"

#include "file/memory_file.h"
#include "grub_parser/grub_error.h"

namespace Grub {

Common::Error ConfigurationParser::ParseEntry(FileReader& reader, CommonFactory& factory, EntryPtr& out) {
  Common::Error e = CreateEntry(reader, factory, out);
  if (e.Failed()) return e;
  if (out->GetType() == kEntryText) return MakeError(COMMON_LOCATION, kWrongKind);
  return {};
}

Common::Error ConfigurationParser::CheckSize() {
  const long long size = m_file.Size();
  // A file that cannot tell its size is still read: the reader's own bound
  // holds, and a real read error shows there.
  if (m_file.IsErrorPending()) {
    (void)m_file.GetError();
    return {};
  }
  if (size > kMaxConfigSize) return MakeError(COMMON_LOCATION, kTooLarge);
  return {};
}

Common::Error ConfigurationParser::CheckStringEntriesCount(GrubVersion version, unsigned& count) {
  count = 0;
  std::shared_ptr<CommonFactory> grammar = MakeFactory(version == GrubLegacy ? GrubLegacy : Grub2);
  FileReader reader(m_file);
  while (reader.Next()) {
    EntryPtr entry;
    Common::Error e = ParseEntry(reader, *grammar, entry);
    if (e.GetCode() == kWrongKind)
      ++count;
    else if (e.Failed())
      return e;
  }
  return reader.GetError();
}

Common::Error ConfigurationParser::CheckGrubVersion(GrubVersion& version) {
  unsigned grub2 = 0;
  Common::Error e = CheckStringEntriesCount(Grub2, grub2);
  if (e.Failed()) return e;
  unsigned legacy = 0;
  e = CheckStringEntriesCount(GrubLegacy, legacy);
  version = grub2 < legacy ? Grub2 : GrubLegacy;
  return e;
}

Common::Error ConfigurationParser::Parse(GrubVersion version, ConfigImpl& config) {
  Common::Error e = CheckSize();
  if (e.Failed()) return e;
  std::shared_ptr<CommonFactory> grammar = MakeFactory(version == GrubLegacy ? GrubLegacy : Grub2);
  (void)config.ConvertTo(version);  // always succeeds
  FileReader reader(m_file);
  (void)grammar->SetEndline(reader);  // always succeeds
  if (config.GetFactory()) config.GetFactory()->SetEndLineStyle(grammar->GetEndLineStyle());
  if (reader.Failed()) return reader.GetError();
  bool terminated = false;
  while (reader.Next()) {
    EntryPtr entry;
    e = ParseEntry(reader, *grammar, entry);
    if (e.Failed() && e.GetCode() != kWrongKind) return e;
    // The entry's last line may lie further on (a block, a legacy entry).
    terminated = reader.LineTerminated();
    e = config.AddLast(*entry);
    if (e.Failed()) return e;
  }
  if (reader.Failed()) return reader.GetError();
  config.SetFinalEndLine(terminated);
  return {};
}

Common::Error ConfigurationParser::Parse(ConfigImpl& config) {
  Common::Error e = CheckSize();
  if (e.Failed()) return e;
  GrubVersion version = GrubLegacy;
  e = CheckGrubVersion(version);
  if (e.Failed()) return e;
  return Parse(version, config);
}

// ---------------------------------------------------------------------------
// The entry points.

Common::Error Config::Parse(ri_file& file, std::shared_ptr<Config>& out) {
  auto config = std::make_shared<ConfigImpl>();
  out = config;
  ConfigurationParser parser(file);
  return parser.Parse(*config);
}

Common::Error Config::Parse(ri_file& file, GrubVersion version, std::shared_ptr<Config>& out) {
  auto config = std::make_shared<ConfigImpl>();
  out = config;
  ConfigurationParser parser(file);
  return parser.Parse(version, *config);
}

namespace grub_parser_cpp { namespace {

Common::Error ParseText(const std::string& text, const GrubVersion* version, std::shared_ptr<Config>& out) {
  if (static_cast<long long>(text.size()) > kMaxConfigSize) {
    out = std::make_shared<ConfigImpl>();
    return MakeError(COMMON_LOCATION, kTooLarge);
  }
  std::unique_ptr<Common::MemoryFile> file(Common::CreateMemoryFile());
  unsigned long written = 0;
  file->Write(text.data(), static_cast<unsigned long>(text.size()), written);
  if (file->IsErrorPending() || written != text.size()) {
    out = std::make_shared<ConfigImpl>();
    return MakeError(COMMON_LOCATION, kReadError, file->GetError());
  }
  return version ? Config::Parse(*file, *version, out) : Config::Parse(*file, out);
}

} }  // namespace grub_parser_cpp

Common::Error Config::Parse(const std::string& text, std::shared_ptr<Config>& out) {
  return grub_parser_cpp::ParseText(text, nullptr, out);
}

Common::Error Config::Parse(const std::string& text, GrubVersion version, std::shared_ptr<Config>& out) {
  return grub_parser_cpp::ParseText(text, &version, out);
}

}  // namespace Grub
