// GRUB configurations: any bytes parse in the version chosen from them and in
// both given versions, to a configuration or an error of the GRUB module;
// what parses renders. Without CR bytes a legacy text renders back byte for
// byte, and a GRUB 2 text too, save the closing braces of blocks the input
// left open, written at its end. Copies of the entries render as the
// entries; an edited command still renders.
//
// Input: a mode byte (bits 0-1: 0 or 3 chosen, 1 legacy, 2 GRUB 2), then
// the configuration's text.

#include <memory>
#include <string>

#include "fuzz/fuzz.h"
#include "grub_parser/grub_error.h"
#include "grub_parser/grub_parser.h"

namespace {

using Grub::Config;

void CheckRoundTrip(const std::string& text, Grub::GrubVersion version, const std::string& out) {
  if (text.find('\r') != std::string::npos) return;
  if (version == Grub::GrubLegacy) {
    FUZZ_CHECK(out == text);
    return;
  }
  std::string base = text;
  if (out.size() > text.size() && !text.empty() && text.back() != '\n' && out.compare(0, text.size(), text) == 0 &&
      out[text.size()] == '\n')
    base += '\n';
  FUZZ_CHECK(out.compare(0, base.size(), base) == 0);
  FUZZ_CHECK(out.find_first_not_of("}\n", base.size()) == std::string::npos);
}

void Exercise(Config& config, const std::string& rendered) {
  // Copies render as the originals.
  std::shared_ptr<Config> copy = Config::Create(config.GetVersion());
  for (auto it = config.Begin(); it != config.End(); ++it) FUZZ_CHECK(copy->Add(copy->End(), **it).IsSuccess());
  auto* impl = static_cast<Grub::ConfigImpl*>(&config);
  static_cast<Grub::ConfigImpl*>(copy.get())->SetFinalEndLine(impl->FinalEndLine());
  static_cast<Grub::ConfigImpl*>(copy.get())->GetFactory()->SetEndLineStyle(impl->GetFactory()->GetEndLineStyle());
  std::string again;
  FUZZ_CHECK(copy->ToString(again).IsSuccess());
  FUZZ_CHECK(again == rendered);

  // An edited kernel line inside the first menu entry still renders.
  for (auto it = config.Begin(); it != config.End(); ++it) {
    if ((*it)->GetType() != Grub::kEntryMenu) continue;
    auto& menu = static_cast<Grub::MenuEntryImpl&>(**it);
    (void)menu.Validate();  // any answer: the detectors' question
    Grub::EntryIterator found;
    if (menu.FindCommand(Grub::Command::CmdKernel, found).IsSuccess()) {
      FUZZ_CHECK(static_cast<Grub::Command&>(**found).SetValues({"/vmlinuz", "ro"}).IsSuccess());
      FUZZ_CHECK(config.ToString(again).IsSuccess());
    }
    break;
  }
}

void ParseOne(const std::string& text, const Grub::GrubVersion* version) {
  std::shared_ptr<Config> config;
  const Common::Error e = version ? Config::Parse(text, *version, config) : Config::Parse(text, config);
  FUZZ_CHECK(config != nullptr);
  if (e.Failed()) {
    FUZZ_CHECK(Common::GetModuleCode(e.GetCode()) == Grub::kModule);
    return;
  }
  if (version) FUZZ_CHECK(config->GetVersion() == *version);
  std::string out;
  FUZZ_CHECK(config->ToString(out).IsSuccess());
  CheckRoundTrip(text, config->GetVersion(), out);
  Exercise(*config, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const unsigned mode = data[0] & 3;
  const Grub::GrubVersion legacy = Grub::GrubLegacy, grub2 = Grub::Grub2;
  ParseOne(text, mode == 1 ? &legacy : mode == 2 ? &grub2 : nullptr);
  // Every input is also read in the other ways, so a seed serves all three.
  if (mode == 0) {
    ParseOne(text, &legacy);
    ParseOne(text, &grub2);
  }
  return 0;
}
