#pragma once

// A file selection of local paths for the backup operation's tests: each
// item is a file holder whose name, display name and full path are the
// path it was made of, resolved through the local file providers.

#include <list>
#include <memory>
#include <string>

#include "enterprise/file_manager/vfs/local_provider.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"
#include "processor/file/file_holder.h"
#include "processor/file/file_selection.h"
#include "processor/stl_iterator.h"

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
  void Include(const std::string& path) { m_in.emplace_back(new PathItem(path)); }
  Processor::InterfaceIterator* GetIncluded() const override { return new Iterator(m_in); }
  Processor::InterfaceIterator* GetExcluded() const override { return new Iterator(m_out); }

 private:
  Items m_in, m_out;
};

}  // namespace BackupTestSelection
