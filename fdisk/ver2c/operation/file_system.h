#pragma once

// The engine's handle on the file system inside one volume: detection,
// checks and format through the imaging core's partition entry points,
// remembering which of detection and the checks have succeeded.

#include <memory>

#include "common/error.h"
#include "fdisk/ver2c/disk.h"
#include "fdisk/ver2c/named_vars.h"
#include "fdisk/ver2c/simple_disk.h"
#include "resizer/parameters.h"

namespace Fdisk {

class FileSystem {
 public:
  // The parameter containers that describe what detection and the checks
  // found.
  class State {
   public:
    explicit State(FileSystem& fs) : m_fs(fs) {}
    virtual ~State() = default;
    virtual NamedVars::VarContainer& GetDetectParameters() = 0;
    virtual NamedVars::VarContainer& GetFastCheckParameters() = 0;
    virtual NamedVars::VarContainer& GetCheckParameters() = 0;

    // Each runs its step unless it already succeeded; a failure is thrown as
    // an engine error and nothing is remembered, so the next scan tries
    // again.
    void ScanDetected();
    void ScanFastChecked();
    void ScanChecked();

   protected:
    FileSystem& m_fs;
  };

  // The partition record over the volume's sector interface: the whole
  // interface, no stated type, every type a candidate.
  struct Impl {
    explicit Impl(SimpleDisk* disk);
    // What every detection starts from; the imaging core rewrites the record
    // it is given, also when it fails.
    PartitionParameters base;
    PartitionParameters params;
    SimpleDisk* disk;
  };

  FileSystem(Volume& volume, SimpleDisk* disk);
  virtual ~FileSystem();
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  bool IsDetected() const { return m_detected; }
  bool IsFastCheked() const { return m_fastChecked; }
  bool IsChecked() const { return m_checked; }
  void Reset();

  // The imaging core's result; success sets the matching flag.
  [[nodiscard]] Common::Error Detect();
  [[nodiscard]] Common::Error Check();
  [[nodiscard]] Common::Error FastCheck();

  NamedVars::VarContainer& GetDetectParameters() { return m_state->GetDetectParameters(); }
  NamedVars::VarContainer& GetFastCheckParameters() { return m_state->GetFastCheckParameters(); }
  NamedVars::VarContainer& GetCheckParameters() { return m_state->GetCheckParameters(); }

  // Formats the whole volume (its "Size" property, read as required) from
  // the request's file-system keys; an absent key takes its default ("FS"
  // fat16, everything else zero), a key of another value type throws before
  // anything is written.
  [[nodiscard]] Common::Error Format(const NamedVars::VarContainer& request);
  // Throws what Format would throw for the request's keys, and does nothing.
  static void CheckFormatRequest(const NamedVars::VarContainer& request);

  // Not available: 0x100401.
  [[nodiscard]] Common::Error Merge(Volume& first, Volume& second, NamedVars::VarContainer& request);
  [[nodiscard]] Common::Error Resize(Volume& target, NamedVars::VarContainer& request);
  [[nodiscard]] Common::Error Label(NamedVars::VarContainer& request);

  const PartitionParameters& GetParameters() const { return m_impl->params; }
  // Replaces the state (owned from then on).
  void SetState(std::unique_ptr<State> state);

 private:
  Common::Error Run(Common::Error (PartitionParameters::*step)(), bool fromBase, bool& flag);

  Volume& m_volume;
  bool m_detected = false;
  bool m_fastChecked = false;
  bool m_checked = false;
  std::unique_ptr<Impl> m_impl;
  std::unique_ptr<State> m_state;
};

// Runs nothing; its containers stay empty. Every file system starts with it.
class DummyState : public FileSystem::State {
 public:
  explicit DummyState(FileSystem& fs) : State(fs) {}
  NamedVars::VarContainer& GetDetectParameters() override { return m_vars; }
  NamedVars::VarContainer& GetFastCheckParameters() override { return m_vars; }
  NamedVars::VarContainer& GetCheckParameters() override { return m_vars; }

 private:
  NamedVars::VarContainer m_vars;
};

// Runs the matching scan before it hands out its container.
class FAT_State : public FileSystem::State {
 public:
  FAT_State(FileSystem& fs, const PartitionParameters& params) : State(fs), m_params(params) {}
  NamedVars::VarContainer& GetDetectParameters() override;
  NamedVars::VarContainer& GetFastCheckParameters() override;
  NamedVars::VarContainer& GetCheckParameters() override;

 private:
  PartitionParameters m_params;
  NamedVars::VarContainer m_vars;
};

}  // namespace Fdisk
