#pragma once

// Removing the volume files of an archive. A volumes deleter removes one
// file and reports each attempt to a result handler, which decides whether
// to try again. The default handler asks the user (Retry, Ignore, Ignore
// All) when a volume cannot be removed; after Ignore All it gives up every
// later failing volume of the same call without asking.
//
// Only a file whose volume header carries the archive's id is ever
// removed: archives whose names differ only in trailing digits (backup.kaf
// and backup1.kaf) share a stem, and name matching alone would delete the
// neighbour's volumes. A volume that stays without the user choosing to
// leave it is reported to the caller.

#include <memory>
#include <vector>

#include "bravnik/messenger/messenger.h"
#include "common/error.h"
#include "enterprise/backup/impl/message_callback.h"
#include "file/file.h"

namespace Backup::Impl {

constexpr unsigned int kCannotDeleteVolumeCode = 0x00400022;

class VolumesDeleter {
 public:
  class ResultHandler {
   public:
    ResultHandler() = default;
    ResultHandler(const ResultHandler&) = delete;
    ResultHandler& operator=(const ResultHandler&) = delete;
    virtual ~ResultHandler();
    // `error` is empty when the attempt worked.
    virtual void ProcessDeletionResult(const Common::Error& error, const Common::WString& name) = 0;
    virtual bool IsRetryNeeded() const = 0;
    // The volumes given up without the user choosing Ignore or Ignore All.
    virtual std::vector<Common::WString> NotRemoved() const;
  };

  VolumesDeleter() = default;
  VolumesDeleter(const VolumesDeleter&) = delete;
  VolumesDeleter& operator=(const VolumesDeleter&) = delete;
  virtual ~VolumesDeleter();
  virtual void DeleteVolume(o_dir& dir, const Common::WString& name, ResultHandler& handler) = 0;
};

// Removes the file, then asks the handler whether to try again.
std::unique_ptr<VolumesDeleter> GetDefaultVolumesDeleter();
// `callback` may be null: a failing volume is then given up at once (and
// reported by NotRemoved). Raises the null-reference error when the
// messenger has no button templates.
std::unique_ptr<VolumesDeleter::ResultHandler> GetDefaultVolumeDeletionResultHandler(
    Progress::MessageCallback* callback);

// Keeps the last error it saw and passes everything on.
class LastResultCollector : public VolumesDeleter::ResultHandler {
 public:
  explicit LastResultCollector(std::unique_ptr<VolumesDeleter::ResultHandler> inner);
  ~LastResultCollector() override;
  void ProcessDeletionResult(const Common::Error& error, const Common::WString& name) override;
  bool IsRetryNeeded() const override;
  std::vector<Common::WString> NotRemoved() const override;
  const Common::Error& LastError() const { return m_last; }

 private:
  std::unique_ptr<VolumesDeleter::ResultHandler> m_inner;
  Common::Error m_last;
};

// The deleter of one Delete or DeleteVolumes call: an inner deleter and
// the collector over the handler of the call.
class MultiVolumeDeleter : public VolumesDeleter {
 public:
  MultiVolumeDeleter(std::unique_ptr<VolumesDeleter> inner, std::unique_ptr<ResultHandler> handler);
  ~MultiVolumeDeleter() override;
  void DeleteVolume(o_dir& dir, const Common::WString& name, ResultHandler& handler) override;
  // Removes `name` reporting to the call's own handler.
  void DeleteVolume(o_dir& dir, const Common::WString& name);
  const LastResultCollector& Collector() const { return m_collector; }

 private:
  std::unique_ptr<VolumesDeleter> m_inner;
  LastResultCollector m_collector;
};

// 0x400022 with the message followed by the name, or by the names
// separated by ", ".
Common::Error MakeVolumesWasNotDeletedError(unsigned long long location, const Common::WString& name);
Common::Error MakeVolumesWasNotDeletedError(unsigned long long location,
                                            const std::vector<Common::WString>& names);
// 0x400022 with the field "volume": the first volume cannot be deleted on
// its own.
Common::Error DeleteArchiveVolumeError(const Common::WString& volume);

}  // namespace Backup::Impl
