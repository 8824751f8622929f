// A module that compresses as the library's archive writer does, with the
// per-thread encoder of the fast zip form; the unload child loads it,
// compresses on its own thread and checks that dlclose unloads it.

#include <vector>

#include "common/fastzip.h"

extern "C" __attribute__((visibility("default"))) int KestromFastZipProbe() {
  std::vector<unsigned char> input(100000);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<unsigned char>(i % 251 < 40 ? 'a' : i % 7);
  std::vector<unsigned char> output(Common::FastZipCompressorMaxOutputSize(static_cast<unsigned long>(input.size())));
  const unsigned long made =
      Common::FastZipCompressorProcess(input.data(), static_cast<unsigned long>(input.size()), output.data());
  // Compressed, not stored: the encoder was made and used.
  return made != 0 && made < input.size() / 2 ? 0 : 1;
}
