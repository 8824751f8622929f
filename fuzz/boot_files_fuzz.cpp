// The readers of boot files the OS detection uses: any bytes as msdos.sys
// in a memory directory. The line walk ends, every line is a piece of the
// input (without its line end), and the value read for [Paths] WinDir is
// empty or a piece of a line of the input.
//
// Input: the file's bytes.

#include <memory>
#include <string>

#include "common/text.h"
#include "fuzz/fuzz.h"
#include "products/kiv/os_detect/file_readers.h"
#include "tests/backup/memory_dir.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kiv::os_detect_detail;
  const std::string input(reinterpret_cast<const char*>(data), size);
  unsigned int position = 0, lines = 0;
  std::string line;
  while (GetLine(line, input.data(), position, static_cast<unsigned int>(size))) {
    FUZZ_CHECK(++lines <= size + 1);
    FUZZ_CHECK(position <= size);
    FUZZ_CHECK(line.find('\n') == std::string::npos);
    FUZZ_CHECK(input.find(line) != std::string::npos);
    std::string name, command, value;
    (void)GetSectionName(name, line);
    FUZZ_CHECK(name.size() <= line.size());
    GetCommandAndValue(command, value, line);
    FUZZ_CHECK(command.size() + value.size() <= line.size());
  }
  FUZZ_CHECK(position == size);

  auto fs = std::make_shared<BackupTest::MemoryFs>();
  fs->files["msdos.sys"] = std::make_shared<std::string>(input);
  BackupTest::MemoryDir dir(fs);
  const std::string windir = GetCommandValue(&dir, Common::Utf8ToWString("msdos.sys"), "Paths", "WinDir");
  FUZZ_CHECK(windir.empty() || input.find(windir) != std::string::npos);
  std::unique_ptr<char[]> holder;
  FUZZ_CHECK(ReadFile(&dir, Common::Utf8ToWString("msdos.sys"), holder) == size);
  return 0;
}
