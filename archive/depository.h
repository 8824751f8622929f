#pragma once

// The points in time of an opened file archive, found from its end: the
// newest tail names a header region that repeats the titles of every
// earlier point in time; for archives whose regions hold only their own
// title the walk goes back one tail at a time on demand. Every step of that
// walk must reach strictly earlier points in time at strictly smaller
// offsets, so a damaged archive ends it with 0x4000D instead of a loop.

#include <list>
#include <memory>
#include <vector>

#include "archive/pit.h"
#include "common/error.h"
#include "file/file.h"
#include "file/file_backup_stream.h"

namespace Archive {

class HashToDataProcessor;

namespace Header {
class Item;
}

class Depository {
 public:
  Depository(ri_file* file, Common::Error& error, HashToDataProcessor* hashProcessor);
  ~Depository();
  Depository(const Depository&) = delete;
  Depository& operator=(const Depository&) = delete;

  // Whether the file's last four bytes are the signature, or, when they are
  // no archive's end at all (neither this signature nor a sector image's),
  // the file begins as a file archive does (a title, node or archive-header
  // chunk whose deflate stream ends): a file archive whose tail is damaged,
  // which the depository then names. With `error`, it takes the file's
  // error and a read failure answers false.
  static bool IsFileBackupArchive(ri_file* file, Common::Error* error);

  bool IsValid() const { return m_newest != nullptr; }
  const std::list<PitImpl*>& GetPits() const { return m_pits; }
  unsigned int GetPitNumber() const { return m_newest ? m_newest->GetNumber() + 1 : 0; }
  PitImpl* GetPit(unsigned int number, Common::Error& error) const;
  bool CheckPassword(const Common::WString& password) const;
  void SetCryptoKey(const std::vector<unsigned char>& key) {
    m_key = key;
    m_hasKey = true;
  }
  const unsigned long long& GetArchiveVersion() const { return m_version; }

  // The item's per-file stream and its data, read through a read cache of
  // their own (decrypted with the key when one is set); null with `error`.
  std::unique_ptr<file_backup_reader> GetFileReader(std::shared_ptr<Header::Item> item, Common::Error& error);
  std::unique_ptr<ri_file> OpenFile(std::shared_ptr<Header::Item> item, Common::Error& error);

  // The volumes that end within the point in time's extent.
  Common::Error GetPitVolumeInfos(unsigned int number, std::vector<VolumeInformation>& volumes) const;
  // Whether every volume holding the point in time can be reached.
  Common::Error EnsurePitExists(unsigned int number, bool& exists) const;

  // Reads the header region whose point in time ends `distance` bytes
  // before the file's end.
  bool ExtractPitsByOffsetFromEnd(long long distance, Common::Error& error);
  // Walks back until the point in time numbered `number` is known.
  bool ExtractPits(Common::Error& error, unsigned int number);

 private:
  bool Extent(unsigned int number, long long& start, long long& end, Common::Error& error) const;

  ri_file* m_file;
  PitImpl* m_newest = nullptr;
  std::list<PitImpl*> m_pits;
  bool m_hasKey = false;
  std::vector<unsigned char> m_key;
  HashToDataProcessor* m_hashProcessor;
  unsigned long long m_version = 0;
};

}  // namespace Archive
