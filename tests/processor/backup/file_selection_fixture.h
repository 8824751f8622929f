#pragma once

// What the file-road tests of the backup operation share: a file selection
// of local paths (each item a file holder whose name, display name and full
// path are the path it was made of, resolved through the local file
// providers), a work folder below the working directory, and an archive
// target that is made only when its first byte is written.

#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>

#include <list>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/text.h"
#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "file/unix/posix_dir.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"
#include "testing/shell_quote.h"
#include "testing/temp_dir.h"

namespace BackupTestSelection {

// The selection's paths resolve through the local file providers.
inline void RegisterLocalProviders() {
  static const bool done = [] {
    const std::shared_ptr<FileManagement::VfsProvidersRepo> repo =
        FileManagement::VFSProviderManager::CreateProvidersRepo();
    FileManagement::GetDefaultVfsProviders(repo);
    FileManagement::RegisterVfsProviders(repo);
    return true;
  }();
  (void)done;
}

class PathItem : public Processor::FileHolder {
 public:
  explicit PathItem(const std::string& path) : m_path(Processor::String::FromUtf8(path)) {}
  const Processor::MetaClass* GetInterfaceClass() const override {
    return Processor::InterfaceMetaClass<Processor::FileHolder>::GetInstance();
  }
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override {
    return Processor::QueryInterfaces<Processor::FileHolder>(this, id);
  }
  Processor::String GetName() const override { return m_path; }
  Processor::String GetDisplayName() const override { return m_path; }
  Processor::String GetFullPath() const override { return m_path; }
  bool IsExist() const override { return true; }
  bool IsLink() const override { return false; }
  bool IsHidden() const override { return false; }
  Processor::Date CreationTime() const override { return Processor::Date(); }
  Processor::Date ModificationTime() const override { return Processor::Date(); }
  Processor::Date AccessTime() const override { return Processor::Date(); }
  long long GetSize() const override { return 0; }
  Processor::AutoRef<Processor::FileHolder> GetOwner() const override {
    return Processor::AutoRef<Processor::FileHolder>();
  }
  bool Equal(Processor::FileHolder*) const override { return false; }
  bool Less(Processor::FileHolder*) const override { return false; }

 private:
  Processor::String m_path;
};

class ListSelection : public Processor::FileSelection {
 public:
  using Items = std::list<Processor::AutoRef<Processor::Interface>>;
  class Iterator : public Processor::StlIteratorBase<Items::const_iterator> {
   public:
    explicit Iterator(const Items& items) : StlIteratorBase(items.begin(), items.end()) {}
    operator Processor::AutoRef<Processor::Interface>() const override { return valid() ? *Current() : nullptr; }
  };
  ListSelection() = default;
  // A selection of one folder.
  explicit ListSelection(const std::string& path) { Include(path); }
  void Include(const std::string& path) { m_in.emplace_back(new PathItem(path)); }
  void Exclude(const std::string& path) { m_out.emplace_back(new PathItem(path)); }
  Processor::InterfaceIterator* GetIncluded() const override { return new Iterator(m_in); }
  Processor::InterfaceIterator* GetExcluded() const override { return new Iterator(m_out); }

 private:
  Items m_in, m_out;
};

// A folder below the working directory, not in /tmp: a file backup leaves
// tmpfs out. Named after the running test's suite; removed with
// everything in it.
class WorkDir {
 public:
  WorkDir() {
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string pattern = std::string(test != nullptr ? test->test_suite_name() : "backup_test") + ".XXXXXX";
    for (char& c : pattern)
      if (c == '/') c = '_';
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    char real[PATH_MAX];
    m_path = realpath(made, real) ? std::string(real) : std::string(made);
  }
  ~WorkDir() { (void)Testing::RunShell("rm -rf " + Testing::Quote(m_path)); }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  const std::string& Path() const { return m_path; }
  std::string Join(const std::string& name) const { return m_path + "/" + name; }

 private:
  std::string m_path;
};

// The archive's target, made only when the first byte is written: a run
// that fails before writing leaves no file behind.
class LazyFile : public o_file {
 public:
  explicit LazyFile(std::string path) : m_path(std::move(path)) {}
  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (!m_file) {
      const std::size_t slash = m_path.rfind('/');
      posix_dir dir(m_path.substr(0, slash));
      m_file.reset(dir.CreateO(Common::Utf8ToWString(m_path.substr(slash + 1)).c_str(), false, nullptr));
      if (!m_file) {
        SetError(dir.GetError());
        return;
      }
    }
    m_file->Write(data, size, done);
    if (m_file->IsErrorPending()) SetError(m_file->GetError());
  }
  void Flush() override {
    if (m_file) m_file->Flush();
  }

 private:
  std::string m_path;
  std::unique_ptr<o_file> m_file;
};

}  // namespace BackupTestSelection
