#pragma once

// A CD/DVD drive of the fake recorder programs (testing/fake-recorder)
// over a disc file in a temporary directory, with the recording programs'
// paths pointed at it for the drive's life.

#include <fstream>
#include <string>

#include "backup/cdrecord/programs.h"
#include "backup/deviceid.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace Testing {

class FakeDrive {
 public:
  explicit FakeDrive(const std::string& state = "{}") {
    const std::string bin = m_dir.Join("bin");
    RunShell("mkdir -p " + Quote(bin) + " " + Quote(Drive()) + " && for n in cdrecord readcd growisofs; do ln -s " +
             Quote(KESTROM_FAKE_RECORDER) + " " + Quote(bin) + "/$n; done && : > " + Quote(Drive() + "/disc.img"));
    SetState(state);
    m_before = backupmedia::GetRecordingPrograms();
    backupmedia::RecordingPrograms programs;
    programs.cdrecord = bin + "/cdrecord";
    programs.readcd = bin + "/readcd";
    programs.growisofs = bin + "/growisofs";
    backupmedia::SetRecordingPrograms(programs);
  }
  ~FakeDrive() { backupmedia::SetRecordingPrograms(m_before); }
  FakeDrive(const FakeDrive&) = delete;
  FakeDrive& operator=(const FakeDrive&) = delete;

  std::string Drive() const { return m_dir.Join("drive"); }
  std::string Disc() const { return Drive() + "/disc.img"; }
  // The folder of the fake cdrecord, readcd and growisofs.
  std::string Programs() const { return m_dir.Join("bin"); }
  std::string Join(const std::string& name) const { return m_dir.Join(name); }
  void SetState(const std::string& json) const { std::ofstream(Drive() + "/state.json") << json; }
  std::string State() const { return Capture("cat " + Quote(Drive() + "/state.json")); }
  std::string Runs() const { return Capture("cat " + Quote(Drive() + "/runs.log") + " 2>/dev/null"); }

  RecorderInfo Recorder() const {
    RecorderInfo info{};
    info.kind = kRecorderOptical;
    const std::string device = "-dev=" + Drive();
    device.copy(info.device, sizeof info.device - 1);
    return info;
  }

 private:
  TempDir m_dir;
  backupmedia::RecordingPrograms m_before;
};

}  // namespace Testing
