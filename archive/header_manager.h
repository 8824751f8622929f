#pragma once

// The header of one point in time: its title, the root of its item tree
// with the item store behind it, the archive it was read from, the earlier
// points in time it was made among, and the archive key of an encrypted
// point in time. It writes the header region (its own title chunk 'e', the
// titles of the earlier points newest first, the tree chunk 'g' and the end
// chunk 'h') and reads one back, the tree only when someone asks for it.

#include <list>
#include <memory>
#include <vector>

#include "archive/title.h"
#include "common/error.h"
#include "file/file.h"

namespace Archive {

class CachedFile;
class PitImpl;
class Writer;

namespace Header {

class Item;

class Manager {
 public:
  using Guid = Title::Guid;

  // A new point in time with an empty default tree.
  Manager(std::unique_ptr<Title> title, Common::Error& error, const std::list<PitImpl*>* earlier);
  // A new point in time that starts from the items under `previousRoot`.
  Manager(std::shared_ptr<Item> previousRoot, std::unique_ptr<Title> title, Common::Error& error,
          const std::list<PitImpl*>* earlier);
  // Reads the next title (or older archive header) at the file's position
  // and leaves the file just after the last chunk it read.
  Manager(ri_file* file, Common::Error& error);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<Item> InitHeadingFromArchiveHeaderChunk(i_file* chunk, const long long& headerOffset,
                                                          Common::Error& error);

  // The header region; `base` is the archive position at which the writer's
  // count is 0, `headerOffset` gets where the title chunk starts.
  bool Save(Writer* writer, long long base, long long& headerOffset, Common::Error& error, bool updateTime);
  void SkipSaveTree(bool skip) { m_skipSaveTree = skip; }
  // Writes the tree chunk now when Save was told to leave it out.
  bool SaveTree(Writer* writer, Common::Error& error);

  std::shared_ptr<Item> GetTree(Common::Error& error);
  std::shared_ptr<Item> GetTree(Common::Error& error) const;
  // Adds this point's items to the store under `root` (another point's
  // tree): read from the archive straight into it when this point's own
  // tree was not read yet, which then stays unread; copied from that tree
  // otherwise. The error is why the items cannot be had.
  Common::Error ReadTreeInto(const std::shared_ptr<Item>& root) const;
  // For the newest point, before anything is added after it: its header
  // region's end mark is there, whole (its checksum read), and the point's
  // tail follows it at the end of the archive. Damage named where it lies;
  // no data chunk is read. A protected point is not looked into.
  Common::Error CheckEndMark() const;
  void CreateTree(Common::Error& error);
  void CreateTree(Common::Error& error) const;
  void CreateEmptyTree();
  // After the tree was read from its chunk: the rest of the chunk read
  // and its checksum checked; a tree of this version that ends before its
  // chunk does is damage.
  Common::Error FinishTreeChunk(ri_file& chunk, CachedFile& cache);
  Common::Error CreateDefaultTree();
  // CreateDefaultTree, with an index the temporary folder cannot hold told
  // as that folder's failure (kTemporaryFolderFailed) rather than bare.
  Common::Error CreateIndex();
  unsigned long long GetSizeOnDisk() const;

  Title* GetTitle() { return m_title.get(); }
  const Title* GetTitle() const { return m_title.get(); }
  unsigned int GetNumber() const { return m_title->GetNumber(); }
  const long long& GetTime() const { return m_title->GetTime(); }
  const Common::WString& GetDescription() const { return m_title->GetDescription(); }
  void SetTreeOffset(long long offset) { m_title->SetTreeOffset(offset); }
  bool CheckPassword(const Common::WString& password) const { return m_title->CheckPassword(password); }
  const std::vector<unsigned char>& GetCryptoKey() const { return m_cryptoKey; }
  // A tree read back before the key came could not be decrypted and is
  // empty; it is read again with the new key on next use.
  void SetCryptoKey(const std::vector<unsigned char>& key) {
    if (m_file && key != m_cryptoKey) {
      m_root.reset();
      m_treeError = Common::Error();
    }
    m_cryptoKey = key;
  }
  Guid GetParentPitID() const;
  bool HasTitle() const noexcept { return m_title != nullptr; }

 private:
  bool WriteTree(Writer* writer, Common::Error& error);
  // Reads the tree chunk: into `into`'s store, or when it is null into a
  // default tree made for this point (an empty one when that fails).
  void ReadTreeChunk(Item* into, Common::Error& error);

  std::unique_ptr<Title> m_title;
  std::shared_ptr<Item> m_root;
  // Why the tree read from the archive is incomplete: every later call
  // hands it out again, so the items read before the damage are never
  // taken for the whole point.
  Common::Error m_treeError;
  ri_file* m_file = nullptr;
  const std::list<PitImpl*>* m_earlier = nullptr;
  bool m_skipSaveTree = false;
  std::vector<unsigned char> m_cryptoKey;
};

}  // namespace Header
}  // namespace Archive
