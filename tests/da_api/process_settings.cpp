// The engine's process-wide settings that tests of this program change: the
// file-system processor in each slot and whether file-system processing is
// on. The host sets them once at load; tests switch them for a case and
// several did not give them back, so a later test in the same process met
// another test's processors (a FAT16 volume detected by a stand-in, a copy
// with no processor). Each test starts from the settings the one before
// started from, whatever it changed.

#include <gtest/gtest.h>

#include <array>

#include "fdisk/fs_types.h"
#include "resizer/factory.h"

namespace process_settings {

struct Settings {
  std::array<resizer::FSProcessorCreator, resizer::kCreatorSlots> creators{};
  bool resizerEnabled = false;

  static Settings Now() {
    Settings s;
    for (unsigned int slot = 0; slot < resizer::kCreatorSlots; ++slot)
      s.creators[slot] = resizer::GetCreator(static_cast<fs_type>(slot));
    s.resizerEnabled = IsResizerEnabled();
    return s;
  }
  void Restore() const {
    for (unsigned int slot = 0; slot < resizer::kCreatorSlots; ++slot)
      resizer::RegisterCreator(static_cast<fs_type>(slot), creators[slot]);
    SetResizerEnabled(resizerEnabled);
  }
};

// A suite starts from the settings of the program's start, as it does in a
// process of its own (its SetUpTestSuite may change them for its tests);
// a test starts from those its suite's tests start from.
class ProcessSettings : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override { m_program = Settings::Now(); }
  void OnTestStart(const testing::TestInfo&) override { m_test = Settings::Now(); }
  void OnTestEnd(const testing::TestInfo&) override { m_test.Restore(); }
  void OnTestSuiteEnd(const testing::TestSuite&) override { m_program.Restore(); }

 private:
  Settings m_program;
  Settings m_test;
};

// In place before GoogleTest's main runs the first test.
[[maybe_unused]] const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ProcessSettings());
  return true;
}();

}  // namespace process_settings
