// Parsing large GRUB configurations: a menu.lst of many title entries
// without blank lines (each entry ends at the next title line, which the
// reader reads again) and a grub.cfg of as many entries, both with the
// version chosen from the content (three passes over the text).

#include <benchmark/benchmark.h>

#include <string>

#include "grub_parser/grub_config.h"

namespace {

std::string LegacyMenu(int entries) {
  std::string text;
  for (int i = 0; i < entries; ++i)
    text += "title t" + std::to_string(i) + "\nroot (hd0,0)\nkernel /vmlinuz-" + std::to_string(i) + " ro\n";
  return text;
}

std::string Grub2Menu(int entries) {
  std::string text = "set timeout=5\n";
  for (int i = 0; i < entries; ++i)
    text += "menuentry 'Linux " + std::to_string(i) + "' --class os {\n\tset root='hd0,gpt2'\n\tlinux /vmlinuz-" +
            std::to_string(i) + " ro quiet\n\tinitrd /initrd.img\n}\n";
  return text;
}

void Parse(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::shared_ptr<Grub::Config> config;
    Common::Error e = Grub::Config::Parse(text, config);
    if (e.Failed()) state.SkipWithError("parse failed");
    std::string out;
    if (config->ToString(out).Failed()) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<long long>(state.iterations()) * static_cast<long long>(text.size()));
}

void BM_LegacyTitlesWithoutBlankLines(benchmark::State& state) {
  Parse(state, LegacyMenu(static_cast<int>(state.range(0))));
}
BENCHMARK(BM_LegacyTitlesWithoutBlankLines)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_Grub2Entries(benchmark::State& state) { Parse(state, Grub2Menu(static_cast<int>(state.range(0)))); }
BENCHMARK(BM_Grub2Entries)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
