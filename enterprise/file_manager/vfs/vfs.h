#pragma once

// The virtual file system's handle on one directory of some tree: it knows
// its URI, takes credentials, opens its directory, creates files at the place
// it names and makes identifiers for its entries. An identifier is the text
// of an "avfs" URI whose query is a path ("avfs:/local?/home/u/a.txt").
//
// Beside it the free functions of the layer: the open check every VFS
// applies, local URIs, identifiers extended by a name, SMB identifiers with
// their host lower-cased, full paths of directories, remote-drive tests,
// credentials on a file object, and the backslash-to-slash character map.

#include <map>
#include <memory>

#include "common/uri/credentials.h"
#include "common/uri/uri.h"
#include "file/file.h"

namespace FileManagement {

using Common::WString;

class VFS {
 public:
  VFS() = default;
  VFS(const VFS&) = delete;
  VFS& operator=(const VFS&) = delete;
  virtual ~VFS();

  virtual WString Uri() const = 0;
  // For the directories the VFS opens from now on.
  virtual void SetCredentials(const Common::Credentials& credentials) = 0;
  // The VFS's directory, newly opened (never null: failures throw).
  virtual std::unique_ptr<i_dir> Open() = 0;
  // The subdirectory `path` of the VFS's directory; the directory itself
  // for the empty path.
  std::unique_ptr<i_dir> Open(const WString& path);
  // A file for writing at the place the VFS names: created (or truncated),
  // or with `existing` an existing file opened.
  virtual std::unique_ptr<ro_file> CreateFile(bool existing) = 0;
  virtual std::unique_ptr<ro_file> CreateFileShared(bool existing) = 0;
  virtual WString MakeID(i_dir::iterator* entry) const = 0;
  virtual WString MakeID(i_dir* dir) const = 0;
  // Adds the VFS's properties; a key already in the map keeps its value.
  virtual void GetProperties(std::map<WString, WString>& properties) const = 0;
};

// What every VFS does after an open: nothing opened throws the parent's
// error (0x40007 when it holds none); an opened object that holds an error
// throws that error. Each error is traced at debug level before it is thrown.
void CheckOpenResult(file_object* result, file_object* parent);

// The working part of the simple VFS classes: credentials, files, identifiers.
class SimpleVFSBase : public VFS {
 public:
  ~SimpleVFSBase() override;

  using VFS::Open;
  void SetCredentials(const Common::Credentials& credentials) override;
  std::unique_ptr<ro_file> CreateFile(bool existing) override;
  std::unique_ptr<ro_file> CreateFileShared(bool existing) override;
  std::unique_ptr<ro_file> CreateFile(bool existing, bool shared);
  // A directory: the VFS's URI with its full path as query. An ordinary
  // entry: the VFS's query extended by its name. A drive or container
  // entry: the identifier of the directory it opens to, when it opens.
  WString MakeID(i_dir::iterator* entry) const override;
  WString MakeID(i_dir* dir) const override;

  // The URI text with its query replaced.
  static WString MakeUri(const Common::Uri& uri, const WString& query);
  static WString MakeUri(const WString& uri, const WString& query);

 protected:
  SimpleVFSBase() = default;
  const Common::Credentials& Credentials() const { return m_credentials; }

 private:
  Common::Credentials m_credentials;
};

// The VFS of a whole tree: opens "." of its root; credentials go to each
// directory it opens.
class SimpleVFS : public SimpleVFSBase {
 public:
  SimpleVFS(std::unique_ptr<i_dir> root, WString uri);
  ~SimpleVFS() override;

  using VFS::Open;
  WString Uri() const override { return m_uri; }
  std::unique_ptr<i_dir> Open() override;
  void GetProperties(std::map<WString, WString>& properties) const override;

 private:
  std::unique_ptr<i_dir> m_root;
  WString m_uri;
};

// The VFS of one path in a tree (a plain path or a "file:" URI); its URI is
// the base URI with the path as query. Credentials go to the root, with the
// path, before every open.
class SimpleVFS2 : public SimpleVFSBase {
 public:
  SimpleVFS2(WString uri, std::unique_ptr<i_dir> root, WString path);
  ~SimpleVFS2() override;

  using VFS::Open;
  WString Uri() const override;
  std::unique_ptr<i_dir> Open() override;
  void GetProperties(std::map<WString, WString>& properties) const override;

 private:
  WString m_uri;
  std::unique_ptr<i_dir> m_root;
  WString m_path;
};

// A SimpleVFS over `root` (taken over) with URI `uri`, no credentials.
std::unique_ptr<VFS> CreateVFS(std::unique_ptr<i_dir> root, const WString& uri);
// A SimpleVFS2 of `path` in `root` under the base URI `uri`, no credentials.
std::unique_ptr<VFS> CreateVFS(const WString& uri, std::unique_ptr<i_dir> root,
                               const WString& path);

// Separators of identifiers.
class PathSeparator {
 public:
  virtual ~PathSeparator();
  virtual bool IsPathSeparator(unsigned short c) const = 0;
  virtual unsigned short GetPathSeparator() const = 0;
};

// The separators of the local tree (OSFiles()).
class OSFilesBasedPathSeparator : public PathSeparator {
 public:
  ~OSFilesBasedPathSeparator() override;
  bool IsPathSeparator(unsigned short c) const override;
  unsigned short GetPathSeparator() const override;
};

// "file:" (exact) removed and the rest percent-decoded; anything else as it is.
WString CutFileScheme(const WString& text);
// Sends the "SPWD" request (backupmedia::set_password_ioctl) to `object`
// unless the user name is empty and `force` is false; throws the request's
// error unless it is 0, 0x4000E or 0x40013. An empty path sends no path
// field.
void SetCredential(file_object& object, const Common::Credentials& credentials,
                   const WString& path, bool force);
// The VFS URI's query extended by the entry's name (0x40011 without a name).
WString MakeIDByIter(const WString& uri, i_dir::iterator* entry);
// `base`, a separator unless it is empty or ends in one, and `name`.
WString ExtendID(const WString& base, const WString& name, const PathSeparator& separator);
// A "file" URI without host, or the scheme and path of "avfs:/local".
bool IsLocalUri(const Common::Uri& uri);
// The same for text; the empty text is not local.
bool IsLocalUri(const WString& text);
// In an "avfs:/smb" identifier the "//host" part of the query lower-cased;
// every other text unchanged.
WString NormalizeSmbIDCase(const WString& id);
// The directory's full path, its trailing separator dropped for an entry
// that is no drive or container; empty when it has none.
WString GetDirFullPath(i_dir& dir);
// The directory has a self entry (and, for kind 142, can be listed).
bool IsDirectoryExist(i_dir& dir);
bool IsRemoteDrive(i_dir::iterator& entry);
bool IsDirectoryOnRemoteDrive(i_dir& dir);
// No UNC resolution here: always the empty string.
WString ResolveUncPath(const WString& path);
// Backslash to slash; every other character as it is.
unsigned short PathTransformer(unsigned short c);

// The directory kind whose existence is told by whether it can be listed.
constexpr file_type kListableDirKind = FILE_TYPE_NET_SHARE;

// A text fit for errors and traces: the password of every "//user:password@"
// authority in it (nested URIs in a query included) replaced by "***".
WString UriTextWithoutPassword(const WString& text);

}  // namespace FileManagement
