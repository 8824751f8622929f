#pragma once

// The providers of the machine's own tree and the default provider set the
// library registers at start-up: one OS-files provider under "avfs:/local",
// whose VFS objects stand on a filtered view of the process's root "/".

#include <map>
#include <memory>

#include "enterprise/file_manager/vfs/vfs.h"
#include "enterprise/file_manager/vfs/vfs_provider.h"

namespace FileManagement {

struct DefaultVFSDelegateTraits {};

// A VFS that forwards everything to an inner VFS it owns.
template <class Traits>
class VFSDelegateTempl : public VFS {
 public:
  explicit VFSDelegateTempl(std::unique_ptr<VFS> inner) : m_inner(std::move(inner)) {}

  using VFS::Open;
  WString Uri() const override { return m_inner->Uri(); }
  void SetCredentials(const Common::Credentials& credentials) override {
    m_inner->SetCredentials(credentials);
  }
  std::unique_ptr<i_dir> Open() override { return m_inner->Open(); }
  std::unique_ptr<ro_file> CreateFile(bool existing) override { return m_inner->CreateFile(existing); }
  std::unique_ptr<ro_file> CreateFileShared(bool existing) override {
    return m_inner->CreateFileShared(existing);
  }
  WString MakeID(i_dir::iterator* entry) const override { return m_inner->MakeID(entry); }
  WString MakeID(i_dir* dir) const override { return m_inner->MakeID(dir); }
  void GetProperties(std::map<WString, WString>& properties) const override {
    m_inner->GetProperties(properties);
  }

 private:
  std::unique_ptr<VFS> m_inner;
};

// The VFS the local provider hands out: "local", "browsable" and
// "resolvable" among its properties.
class VfsLocalImpl : public VFSDelegateTempl<DefaultVFSDelegateTraits> {
 public:
  explicit VfsLocalImpl(std::unique_ptr<VFS> inner);
  ~VfsLocalImpl() override;
  void GetProperties(std::map<WString, WString>& properties) const override;
};

std::unique_ptr<VFS> CreateVfsWithPropertiesAndUriNormalization(std::unique_ptr<VFS> vfs);

// A provider with its URI, fixed at construction.
class VFSProviderBase : public virtual VFSProvider {
 public:
  explicit VFSProviderBase(Common::Uri uri);
  ~VFSProviderBase() override;
  Common::Uri GetUri() const override;

 private:
  Common::Uri m_uri;
};

// A provider of a tree on this machine: its VFS objects stand on the
// filtered root over GetVfsRoot().
class VFSProviderLocal : public VFSProviderBase {
 public:
  explicit VFSProviderLocal(Common::Uri uri);
  ~VFSProviderLocal() override;

  // The whole tree for the empty path, else the directory `path` in it.
  // FailedOpenLocalOSRoot when the tree's root cannot be opened.
  std::unique_ptr<VFS> GetVFS(const WString& path) const override;
  // GetVFS of a string the provider identifies; FailedOpenLocalRoot otherwise.
  std::unique_ptr<VFS> ResolveVFS(const WString& path) const override;
  // A "file" URI without host, or "avfs:/local".
  bool IdentifyParsedPath(const Common::Uri& uri) const override;
  void EnsurePathIsLocal(const Common::Uri& uri) const;

  // The root of the tree; null when it cannot be opened.
  virtual std::unique_ptr<i_dir> GetVfsRoot() const = 0;
};

// The provider of the process's POSIX tree.
class VFSProviderOSFiles : public VFSProviderLocal {
 public:
  explicit VFSProviderOSFiles(Common::Uri uri);
  ~VFSProviderOSFiles() override;
  // "/" of OSFiles(); null when it cannot be opened.
  std::unique_ptr<i_dir> GetVfsRoot() const override;
  // As a local provider under "avfs:/local"; under any other URI only that
  // URI's scheme and path.
  bool IdentifyParsedPath(const Common::Uri& uri) const override;
};

// Adds the default providers: InitFileScheme.
void GetDefaultVfsProviders(const std::shared_ptr<VfsProvidersRepo>& repo);
// Adds a VFSProviderOSFiles under "avfs:/local" with flags 0.
void InitFileScheme(const std::shared_ptr<VfsProvidersRepo>& repo);

// 0x40007 with the text field "uri": a URI the local provider does not serve.
class FailedOpenLocalRoot : public Common::Error {
 public:
  FailedOpenLocalRoot(unsigned long long location, const WString& uri);
};
// 0x40007 with the text field "uri": the local tree's root cannot be opened.
class FailedOpenLocalOSRoot : public Common::Error {
 public:
  FailedOpenLocalOSRoot(unsigned long long location, const WString& uri);
};

}  // namespace FileManagement
