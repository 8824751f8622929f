#pragma once

// A source whose first level is drives, each the root of a mounted volume
// (not owned), as a selection over a disk image's partitions or the
// namespace root lists them: what the copiers' tests restore from.

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "archive_test_util.h"
#include "common/text.h"
#include "file/file.h"
#include "file/file_error.h"

namespace ArchiveTest {

class DriveId : public file_identifier {
 public:
  explicit DriveId(std::size_t at) : index(at) {}
  file_identifier* Clone() const override { return new DriveId(index); }
  std::size_t index;
};

struct Drive {
  Common::WString name;
  rio_dir* root;
};

class DriveEntry : public i_dir::iterator {
 public:
  DriveEntry(const std::vector<Drive>& drives, std::size_t at, bool single, file_type kind)
      : m_drives(drives), m_at(at), m_single(single), m_kind(kind) {
    Settle();
  }
  void Next() override {
    m_at = m_single ? m_drives.size() : m_at + 1;
    Settle();
  }
  file_identifier* GetIdentifier() override { return m_at < m_drives.size() ? new DriveId(m_at) : nullptr; }
  const unsigned short* FileName() override { return m_at < m_drives.size() ? m_drives[m_at].name.c_str() : nullptr; }
  long long Size() override { return 0; }
  file_type FileType() override { return m_kind; }

 private:
  void Settle() {
    if (m_at >= m_drives.size()) SetError(Common::Error(COMMON_LOCATION, File::kEof));
  }
  const std::vector<Drive>& m_drives;
  std::size_t m_at;
  bool m_single;
  file_type m_kind;
};

class Drives : public ri_dir {
 public:
  // `kind`: the type every drive entry answers (a drives root or a local
  // drive, as the source stands for).
  explicit Drives(std::vector<Drive> drives, file_type kind = FILE_TYPE_DRIVES_ROOT)
      : m_drives(std::move(drives)), m_kind(kind) {}
  ri_file* OpenI(const unsigned short*, bool) override { return Refuse<ri_file>(); }
  ri_file* OpenI(iterator*, bool) override { return Refuse<ri_file>(); }
  ri_file* OpenI(const file_identifier*, bool) override { return Refuse<ri_file>(); }
  ri_dir* OpenDir(const unsigned short* name) override {
    const Common::WString wanted(name);
    if (wanted == ArchiveTest::W(u".")) return Copy();
    for (std::size_t i = 0; i < m_drives.size(); ++i)
      if (m_drives[i].name == wanted) return Root(i);
    return Refuse<ri_dir>();
  }
  ri_dir* OpenDir(iterator* entry) override {
    std::unique_ptr<file_identifier> id(entry->GetIdentifier());
    return OpenDir(id.get());
  }
  ri_dir* OpenDir(const file_identifier* id) override {
    auto* drive = dynamic_cast<const DriveId*>(id);
    return drive ? Root(drive->index) : Refuse<ri_dir>();
  }
  ri_dir* OpenDirOfFile(const unsigned short*&) override { return Refuse<ri_dir>(); }
  iterator* GetIterator() override { return new DriveEntry(m_drives, 0, false, m_kind); }
  iterator* GetIterator(const unsigned short* name) override {
    for (std::size_t i = 0; i < m_drives.size(); ++i)
      if (m_drives[i].name == Common::WString(name)) return new DriveEntry(m_drives, i, true, m_kind);
    return Refuse<iterator>();
  }
  iterator* GetIterator(const file_identifier* id) override {
    auto* drive = dynamic_cast<const DriveId*>(id);
    return drive ? new DriveEntry(m_drives, drive->index, true, m_kind) : Refuse<iterator>();
  }
  iterator* GetSelfIterator() override { return nullptr; }
  dir_compare CompareDir(i_dir*) override { return dir_compare{}; }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 1; }

 private:
  template <class T>
  T* Refuse() {
    SetError(Common::Error(COMMON_LOCATION, File::kNotFound));
    return nullptr;
  }
  ri_dir* Root(std::size_t index) {
    rio_dir* root = m_drives[index].root->OpenRIODir();
    if (!root) SetError(m_drives[index].root->GetError());
    return root;
  }
  // "." with roots of its own, opened here: the copier's size count walks
  // its copy on another thread, and a directory object (its error slot
  // included) serves one thread.
  Drives* Copy() {
    std::vector<Drive> drives;
    std::vector<std::unique_ptr<rio_dir>> held;
    for (const Drive& drive : m_drives) {
      held.emplace_back(drive.root->OpenRIODir());
      if (!held.back()) {
        SetError(drive.root->GetError());
        return nullptr;
      }
      drives.push_back(Drive{drive.name, held.back().get()});
    }
    auto* copy = new Drives(std::move(drives), m_kind);
    copy->m_held = std::move(held);
    return copy;
  }
  std::vector<Drive> m_drives;
  file_type m_kind;
  std::vector<std::unique_ptr<rio_dir>> m_held;  // the roots of a copy
};

}  // namespace ArchiveTest
