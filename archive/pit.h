#pragma once

// A point in time of an opened archive as the rest of the system sees it:
// what its title says (number, type, time, description, identifier,
// sizes), the point it depends on, whether its data can still be reached,
// the volumes that hold it, and its item tree as a read-only directory
// (archive/pit_dir.h).
//
// PitInfo answers the title's values; Pit adds the directory and the
// volumes; PitImpl is the one implementation, over a header manager it owns
// and the depository that read it. The const operations keep their last
// failure in the point in time (GetError hands it over), as a file object
// does; a caller reads it after a null or false answer.

#include <list>
#include <map>
#include <memory>
#include <vector>

#include "archive/header_manager.h"
#include "archive/title.h"
#include "archive/zlib_strategy.h"
#include "common/error.h"
#include "file/file.h"

namespace Archive {

class Depository;

// One volume of a split archive, as "GVIN" describes it.
struct VolumeInformation {
  long long volumeStart = 0;
  long long volumeSize = 0;
  long long position = 0;
  unsigned int volumeIndex = 0;
};

class PitInfo {
 public:
  using Guid = Header::Title::Guid;
  using Information = Header::Title::Information;

  PitInfo() = default;
  virtual ~PitInfo();
  PitInfo(const PitInfo&) = delete;
  PitInfo& operator=(const PitInfo&) = delete;

  virtual IncrementType GetIncrementType() const = 0;
  // 0 for the first point in time of an archive.
  virtual unsigned int GetIndex() const = 0;
  virtual Common::WString GetDescription() const = 0;
  virtual long long GetTime() const = 0;
  virtual Guid GetID() const = 0;
  // The data the point in time stands for: unchanged plus backed up.
  virtual unsigned long long GetSize() const = 0;
  // The data backed up in this point in time alone.
  virtual unsigned long long GetDataSize() const = 0;
  virtual unsigned long long GetCompressedDataSize() const = 0;
  virtual Information GetAdditionalInformation() const = 0;
  virtual CompressionLevel GetCompressionLevel() const = 0;
  virtual bool IsLinuxNative() const = 0;

  // Hands the last failure over and leaves success.
  [[nodiscard]] Common::Error GetError() const {
    Common::Error error = std::move(m_error);
    m_error = Common::Error();
    return error;
  }
  const Common::Error& PeekError() const noexcept { return m_error; }

 protected:
  void SetError(const Common::Error& error) const { m_error = error; }

 private:
  mutable Common::Error m_error;
};

class Pit : public PitInfo {
 public:
  // How a directory of the point in time lists: kInDir one directory at a
  // time; any other value every later item of the tree in path order, and
  // kFlat names each entry by its full path.
  enum IteratorType : unsigned int { kInDir = 0, kFlat = 1 };

  ~Pit() override;

  // The item tree as a directory (owned by the caller; the point in time
  // must outlive it); null with the error kept here.
  virtual std::unique_ptr<ri_dir> GetDir(IteratorType type) const = 0;
  // Whether every volume holding the point in time can be reached; the
  // answer's error is kept here.
  virtual bool EnsureExists() const = 0;
  virtual Common::Error GetVolumeInfos(std::vector<VolumeInformation>& volumes) const = 0;
};

class PitImpl : public Pit {
 public:
  // A file archive's point in time has no application entries.
  using Applications = std::map<Common::WString, Common::WString>;

  // No I/O; `depository` may be null for a point in time of no archive
  // (then the operations that need one fail with 0x4001F).
  PitImpl(std::unique_ptr<Header::Manager> header, Depository* depository);
  ~PitImpl() override;

  IncrementType GetIncrementType() const override;
  unsigned int GetIndex() const override { return m_header->GetNumber(); }
  Common::WString GetDescription() const override;
  long long GetTime() const override;
  Guid GetID() const override { return m_header->GetTitle()->GetID(); }
  // Saturates rather than wrapping on a damaged title.
  unsigned long long GetSize() const override;
  unsigned long long GetDataSize() const override;
  unsigned long long GetCompressedDataSize() const override;
  Information GetAdditionalInformation() const override;
  CompressionLevel GetCompressionLevel() const override;
  // The title's flag; a title without one decides by the first entry of
  // the tree's root, which a Unix tree names with a leading separator.
  bool IsLinuxNative() const override;

  std::unique_ptr<ri_dir> GetDir(IteratorType type) const override;
  bool EnsureExists() const override;
  Common::Error GetVolumeInfos(std::vector<VolumeInformation>& volumes) const override;

  Applications GetApplications() const { return Applications(); }
  // The point in time this one depends on (null with the depository's
  // error kept here when it cannot be read); null without error for a
  // point in time that depends on none.
  PitImpl* GetParentPit() const;

  Header::Manager* GetHeader() { return m_header.get(); }
  const Header::Manager* GetHeader() const { return m_header.get(); }
  Depository* GetOwner() const { return m_depository; }
  Depository* GetDepository() const { return m_depository; }
  unsigned int GetNumber() const { return m_header->GetNumber(); }

 private:
  std::unique_ptr<Header::Manager> m_header;
  Depository* m_depository;
};

// The number of the point in time that `number` of `type` depends on: the
// one before for an incremental point, the first for a differential one;
// kNoParentPit for a full point, any other type, and a first point (which
// has nothing before it to depend on).
constexpr unsigned int kNoParentPit = 0xFFFFFFFFu;
unsigned int GetParentPitIndex(unsigned int number, IncrementType type);

// The identifier of the point in time that `number` of `type` depends on,
// looked up in `pits` (ascending by number); all zero when there is none.
Header::Title::Guid GetParentPitID(unsigned int number, IncrementType type, const std::list<PitImpl*>* pits);

}  // namespace Archive
