#pragma once

// Writing the items of one point in time as the walk gives them: a new or
// changed item becomes its node start chunk 'f' and its per-file backup
// stream; unchanged ones are only counted. A failure goes to the caller's
// callback, which aborts, retries or skips the item with everything below
// it. A skipped item the previous point held gets its previous record back
// (unchanged), a new one is recorded as removed, so the tree never claims
// data that was not written nor drops what still exists. Failures of the
// walk itself (a directory that cannot be listed) take the same way.

#include <functional>
#include <memory>

#include "archive/callback.h"
#include "archive/slider.h"
#include "archive/traverser.h"
#include "archive/writer.h"
#include "file/file_backup_stream.h"

namespace Archive {

// The slider of a backup, which also knows the caller's callback.
class BackupContext : public Slider {
 public:
  BackupContext(i_dir* dir, BackupCallback* callback, const volatile long long& total);
  // The callback's answer (0 without one): 0 abort, 2 skip, other retry.
  int ProcessError(i_dir* dir, const file_identifier* entry, const Common::Error& error);
  void PostProcessItem(i_dir* dir, const std::shared_ptr<Header::Item>& item);
  BackupCallback* GetCallback() const { return m_callback; }

 private:
  BackupCallback* m_callback;
};

// The chunk factory the per-file backup writes through.
class DataWriter : public file_backup_writer {
 public:
  explicit DataWriter(Writer* writer) : m_writer(writer) {}
  std::unique_ptr<file_backup_stream> CreateChunk(char id) override;

 private:
  Writer* m_writer;
};

constexpr bool IsItemForBackup(unsigned int status) {
  return status == Header::kStatusNew || status == Header::kStatusChanged;
}

class BackuperHelper {
 public:
  BackuperHelper(Writer* writer, Header::Traverser& traverser, BackupContext* context,
                 ProgressTextComposer* composer, long long dataOffset, unsigned int options,
                 BackupProgressHelper& counter, const Header::PathList* includes, const Header::PathList* mounts,
                 const Header::PathList* noDescend);

  // The walk: every node to the end, or false with the error. `canceled`
  // (may be empty) is asked before each node and ends the walk (true), `before` (may be empty) sees
  // each node before it is written.
  using NodeHook = std::function<void(const std::shared_ptr<Header::Traverser::Node>&)>;
  bool ProcessTraverser(const std::function<bool()>& canceled, const NodeHook& before, Common::Error& error);
  bool ProcessItem(Writer& writer, const std::shared_ptr<Header::Traverser::Node>& node, Common::Error& error);
  long long GetUnchangedDataSize() const { return m_unchanged; }
  long long GetBackupedDataSize() const { return m_backuped; }

  // Moves the walk on; a failure of the walk goes to the callback first.
  bool TraverserDoNext(Common::Error& error);

 private:
  bool WriteNode(Writer& writer, const std::shared_ptr<Header::Traverser::Node>& node, Common::Error& error,
                 bool& skipped);
  bool WriteNodeStart(Writer& writer, const std::shared_ptr<Header::Item>& item, Common::Error& error);
  bool WriteNodeData(Writer& writer, const std::shared_ptr<Header::Traverser::Node>& node, Common::Error& error);
  Common::Error SkipNodes(const std::shared_ptr<Header::Traverser::Node>& node);
  long long SkipCurrentNode(Common::Error& error);
  void RestoreSkipped(const Header::Traverser::Node& node);
  bool HandleWalkFailure(Common::Error& error);
  float GetProgress(ri_dir* dir, const std::shared_ptr<Header::Item>& item);

  BackupProgressHelper m_counter;
  Writer* m_writer;
  Header::Traverser& m_traverser;
  BackupContext* m_context;
  ProgressTextComposer* m_composer;
  long long m_dataOffset;
  unsigned int m_options;
  float m_progressBase = 0;
  long long m_unchanged = 0;
  long long m_backuped = 0;
  const Header::PathList* m_includes;
  const Header::PathList* m_mounts;
  const Header::PathList* m_noDescend;
};

}  // namespace Archive
