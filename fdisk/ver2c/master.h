#pragma once

// The process-wide master and its stages. The real stage's computers stand
// for the real disks; a virtual stage starts empty and refuses every
// operation, so nothing done to it reaches the disks.

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "fdisk/ver2c/computer.h"
#include "fdisk/ver2c/fdisk_error.h"
#include "fdisk/ver2c/id_object.h"
#include "fdisk/ver2c/named_vars.h"

namespace Fdisk {

class Archive {
 public:
  virtual ~Archive() = default;
};

class Stage : public IdObject, public PropertyObject {
 public:
  class Error : public Fdisk::Error {
   public:
    using Fdisk::Error::Error;
    Error() = default;
    explicit Error(const Common::Error& error) : Fdisk::Error(error) {}
    static Error Make(unsigned long long location, unsigned int code) {
      return Error(MakeError(location, code));
    }
  };

  // Makes the computer that OpenComputer stores for a stage id. The bridge to
  // the classic disk model installs the maker of its local computer; until
  // then, and with an empty maker, a plain engine computer is made.
  using ComputerMaker = std::function<std::unique_ptr<Computer>(unsigned int stageId)>;
  static ComputerMaker SetComputerMaker(ComputerMaker maker);

  Stage();
  ~Stage() override;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  [[nodiscard]] virtual Common::Error Convert(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error Create(const NamedVars::VarContainer& request, unsigned int& volumeId) = 0;
  [[nodiscard]] virtual Common::Error Delete(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error Change(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error Merge(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error Split(const NamedVars::VarContainer& request) = 0;
  [[nodiscard]] virtual Common::Error ClearDisk(const NamedVars::VarContainer& request) = 0;

  unsigned int OpenComputer();
  unsigned int LoadLocalComputer();
  void CloseComputer(unsigned int computerId);
  // Throws Stage::Error 0x101C05 for an unknown id.
  Computer& GetComputer(unsigned int computerId) const;
  const std::map<unsigned int, Computer*>& GetComputers() const { return m_computers; }
  unsigned int GetCurrentComputerId() const { return m_currentComputer; }

  // Remote computers and archives are not available: Stage::Error 0x100401.
  unsigned int LoadRemoteComputer();
  unsigned int OpenArchive(const char* path);
  void CloseArchive(unsigned int archiveId);
  std::map<unsigned int, Archive*>::const_iterator ArchivesBegin() const { return m_archives.begin(); }
  std::map<unsigned int, Archive*>::const_iterator ArchivesEnd() const { return m_archives.end(); }

  // A new, empty virtual stage handed to the master; returns its id.
  unsigned int Clone();

 private:
  unsigned int StoreComputer(std::unique_ptr<Computer> computer);

  unsigned int m_currentComputer = 0;
  std::map<unsigned int, Archive*> m_archives;
  std::map<unsigned int, Computer*> m_computers;
};

class RealStage : public Stage {
 public:
  // The partition operations format through the imaging core, so they live
  // in a library above the engine core that installs them here when it is
  // loaded. Until then, and for an empty entry, Create, Delete, Change and
  // ClearDisk answer 0x100401 as Convert, Merge and Split do.
  struct Operations {
    std::function<Common::Error(const NamedVars::VarContainer&, unsigned int&)> create;
    std::function<Common::Error(const NamedVars::VarContainer&)> remove;
    std::function<Common::Error(const NamedVars::VarContainer&)> change;
    std::function<Common::Error(const NamedVars::VarContainer&)> clearDisk;
  };
  // Returns the operations installed before.
  static Operations SetOperations(Operations operations);

  RealStage() = default;
  // An error an installed operation throws is answered as the result, and
  // Create then answers volume id 0.
  [[nodiscard]] Common::Error Convert(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Create(const NamedVars::VarContainer& request, unsigned int& volumeId) override;
  [[nodiscard]] Common::Error Delete(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Change(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Merge(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Split(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ClearDisk(const NamedVars::VarContainer& request) override;
};

class VirtStage : public Stage {
 public:
  // Copies nothing from the source: a new id and no computers.
  explicit VirtStage(const Stage& source);
  [[nodiscard]] Common::Error Convert(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Create(const NamedVars::VarContainer& request, unsigned int& volumeId) override;
  [[nodiscard]] Common::Error Delete(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Change(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Merge(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error Split(const NamedVars::VarContainer& request) override;
  [[nodiscard]] Common::Error ClearDisk(const NamedVars::VarContainer& request) override;
};

class Master {
 public:
  // The first Start makes the master; each Start adds a use.
  static unsigned int Start();
  // The Finish that brings the use count to 0 deletes the master.
  static void Finish();
  static Master* Instance();
  static int UseCount();

  unsigned int GetRealStageId() const { return m_realStageId; }
  bool Valid() const { return !m_stages.empty(); }
  // Throws 0x101C02 for an unknown id.
  Stage& GetStage(unsigned int stageId) const;
  unsigned int Add(std::unique_ptr<Stage> stage);
  [[nodiscard]] Common::Error Delete(unsigned int stageId);

 private:
  Master();
  ~Master();
  Master(const Master&) = delete;
  Master& operator=(const Master&) = delete;

  std::map<unsigned int, Stage*> m_stages;
  unsigned int m_realStageId = 0;
};

}  // namespace Fdisk
