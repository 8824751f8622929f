#pragma once

// A directory tree held in memory for the volume-layer tests: files are byte
// strings shared by every handle (a removed file stays readable through an
// open handle), the tree can be given a capacity (writes run short once it
// is used up: a full disk), a write can be made to fail, and the directory
// can offer a no-cache interface whose files insist on aligned transfers.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "backup/volume_ioctl.h"
#include "common/text.h"
#include "common/text_table.h"
#include "file/file.h"
#include "file/file_error.h"

namespace BackupTest {

inline Common::WString W(const std::string& s) { return Common::WString(s.begin(), s.end()); }
inline std::string N(const unsigned short* s) {
  std::string out;
  while (s && *s) out.push_back(static_cast<char>(*s++));
  return out;
}

inline Common::Error FileError(unsigned int code) {
  return Common::Error(COMMON_LOCATION, code, File::ErrorText(code));
}

// A file of real leading and trailing bytes around a run of data that is
// never stored: reads of that run report the bytes without touching the
// buffer, so tests can read far more than memory holds.
struct VirtualFile {
  std::string head;
  unsigned long long dataLength = 0;
  std::string tail;
  unsigned long long Size() const { return head.size() + dataLength + tail.size(); }
};

struct MemoryFs {
  std::map<std::string, VirtualFile> virtualFiles;
  std::map<std::string, std::shared_ptr<std::string>> files;
  long long capacity = -1;        // total bytes of all files; -1 unlimited
  unsigned int noCacheSector = 0;  // > 0: directories answer "NCDR"
  file_type driveType = FILE_TYPE_LOCAL_DRIVE;
  // The write with this number (counting every write from 1) fails.
  unsigned long long failWrite = 0;
  unsigned int failCode = File::kWriteError;
  unsigned long long writes = 0;
  std::set<std::string> missing;  // names whose opening reports "not found"
  unsigned int alignmentViolations = 0;
  unsigned int noCacheRequests = 0;  // "NCDR" requests seen
  unsigned int renameFailure = 0;    // renames fail with this code
  unsigned int openDirFailure = 0;   // opening a folder fails with this code
  std::vector<std::string> passwords;  // "SPWD" requests seen: user:password@path
  std::vector<const void*> writeSources;  // the buffer of every write, in order

  long long Used() const {
    long long used = 0;
    for (const auto& f : files) used += static_cast<long long>(f.second->size());
    return used;
  }
  std::set<std::string> Names() const {
    std::set<std::string> names;
    for (const auto& f : files) names.insert(f.first);
    return names;
  }
  const std::string& Data(const std::string& name) const { return *files.at(name); }
};

class MemoryHandle : public rio_file {
 public:
  MemoryHandle(std::shared_ptr<MemoryFs> fs, std::shared_ptr<std::string> data, unsigned int sector)
      : m_fs(std::move(fs)), m_data(std::move(data)), m_sector(sector) {}

  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (m_position >= static_cast<long long>(m_data->size())) return;
    done = static_cast<unsigned long>(
        std::min<unsigned long long>(size, m_data->size() - static_cast<std::size_t>(m_position)));
    std::memcpy(buffer, m_data->data() + m_position, done);
    m_position += static_cast<long long>(done);
  }

  void Write(const void* data, unsigned long size, unsigned long& done) override {
    done = 0;
    if (IsErrorPending()) return;
    if (m_sector && (size % m_sector || reinterpret_cast<std::uintptr_t>(data) % m_sector ||
                     m_position % m_sector))
      ++m_fs->alignmentViolations;
    m_fs->writeSources.push_back(data);
    if (++m_fs->writes == m_fs->failWrite) {
      SetError(FileError(m_fs->failCode));
      return;
    }
    unsigned long allowed = size;
    if (m_fs->capacity >= 0) {
      const long long room = std::max(0ll, m_fs->capacity - m_fs->Used());
      const long long grow = std::max(0ll, m_position + static_cast<long long>(size) -
                                               static_cast<long long>(m_data->size()));
      if (grow > room) allowed = static_cast<unsigned long>(size - (grow - room));
      if (m_sector) allowed -= allowed % m_sector;
    }
    const std::size_t end = static_cast<std::size_t>(m_position) + allowed;
    if (end > m_data->size()) m_data->resize(end, '\0');
    std::memcpy(m_data->data() + m_position, data, allowed);
    m_position += static_cast<long long>(allowed);
    done = allowed;
  }

  long long Seek(long long position) override { return Set(position); }
  long long SeekRel(long long delta) override { return Set(m_position + delta); }
  long long SeekEnd(long long delta) override { return Set(static_cast<long long>(m_data->size()) + delta); }
  void Truncate(long long size) override { m_data->resize(static_cast<std::size_t>(std::max(0ll, size))); }

 private:
  long long Set(long long position) {
    if (position < 0) {
      SetError(FileError(File::kSeekError));
      return -1;
    }
    m_position = position;
    return m_position;
  }

  std::shared_ptr<MemoryFs> m_fs;
  std::shared_ptr<std::string> m_data;
  unsigned int m_sector;
  long long m_position = 0;
};

class VirtualHandle : public ri_file {
 public:
  explicit VirtualHandle(const VirtualFile& file) : m_file(file) {}
  void Read(void* buffer, unsigned long size, unsigned long& done) override {
    done = 0;
    unsigned char* out = static_cast<unsigned char*>(buffer);
    const unsigned long long head = m_file.head.size();
    const unsigned long long dataEnd = head + m_file.dataLength;
    while (done < size && m_position < m_file.Size()) {
      unsigned long long n = 0;
      if (m_position < head) {
        n = std::min<unsigned long long>(size - done, head - m_position);
        std::memcpy(out + done, m_file.head.data() + m_position, n);
      } else if (m_position < dataEnd) {
        n = std::min<unsigned long long>(size - done, dataEnd - m_position);
      } else {
        n = std::min<unsigned long long>(size - done, m_file.Size() - m_position);
        std::memcpy(out + done, m_file.tail.data() + (m_position - dataEnd), n);
      }
      done += n;
      m_position += n;
    }
  }
  long long Seek(long long position) override { return m_position = static_cast<unsigned long long>(position); }
  long long SeekRel(long long delta) override { return Seek(static_cast<long long>(m_position) + delta); }
  long long SeekEnd(long long delta) override { return Seek(static_cast<long long>(m_file.Size()) + delta); }

 private:
  VirtualFile m_file;
  unsigned long long m_position = 0;
};

class MemoryDir : public rio_dir, public nocache_dir {
 public:
  class Iterator : public i_dir::iterator {
   public:
    Iterator(std::string name, long long size) : m_name(W(name)), m_size(size) {}
    void Next() override { SetError(FileError(File::kEof)); }
    file_identifier* GetIdentifier() override { return nullptr; }
    const unsigned short* FileName() override { return m_name.c_str(); }
    long long Size() override { return m_size; }
    file_type FileType() override { return FILE_TYPE_REGULAR; }
    long long ModificationTime() override { return 1234567; }

   private:
    Common::WString m_name;
    long long m_size;
  };

  explicit MemoryDir(std::shared_ptr<MemoryFs> fs, std::string prefix = "")
      : m_fs(std::move(fs)), m_prefix(std::move(prefix)) {}

  MemoryFs& Fs() { return *m_fs; }

  // i_dir
  ri_file* OpenI(const unsigned short* name, bool) override {
    auto v = m_fs->virtualFiles.find(m_prefix + N(name));
    if (v != m_fs->virtualFiles.end()) {
      ClearError();
      return new VirtualHandle(v->second);
    }
    return OpenExisting(name);
  }
  ri_file* OpenI(i_dir::iterator*, bool) override { return Unsupported<ri_file>(); }
  ri_file* OpenI(const file_identifier*, bool) override { return Unsupported<ri_file>(); }
  rio_dir* OpenDir(const unsigned short* name) override {
    ClearError();
    if (m_fs->openDirFailure != 0) {
      SetError(FileError(m_fs->openDirFailure));
      return nullptr;
    }
    const std::string n = N(name);
    return new MemoryDir(m_fs, n == "." ? m_prefix : m_prefix + n + "/");
  }
  rio_dir* OpenDir(i_dir::iterator*) override { return Unsupported<rio_dir>(); }
  rio_dir* OpenDir(const file_identifier*) override { return Unsupported<rio_dir>(); }
  rio_dir* OpenDirOfFile(const unsigned short*& name) override {
    ClearError();
    const unsigned short* last = name;
    for (const unsigned short* p = name; *p; ++p)
      if (*p == u'/') last = p + 1;
    const std::string part = N(name).substr(0, static_cast<std::size_t>(last - name));
    name = last;
    return new MemoryDir(m_fs, m_prefix + part);
  }
  i_dir::iterator* GetIterator() override { return Unsupported<i_dir::iterator>(); }
  i_dir::iterator* GetIterator(const unsigned short* name) override {
    auto it = m_fs->files.find(m_prefix + N(name));
    if (it == m_fs->files.end()) {
      SetError(FileError(File::kNotFound));
      return nullptr;
    }
    ClearError();
    return new Iterator(N(name), static_cast<long long>(it->second->size()));
  }
  i_dir::iterator* GetIterator(const file_identifier*) override { return Unsupported<i_dir::iterator>(); }
  i_dir::iterator* GetSelfIterator() override { return Unsupported<i_dir::iterator>(); }
  dir_compare CompareDir(i_dir* other) override {
    auto* o = dynamic_cast<MemoryDir*>(other);
    return o && o->m_prefix == m_prefix && o->m_fs == m_fs ? DIR_COMPARE_SAME : DIR_COMPARE_UNRELATED;
  }
  int CompareIDs(const file_identifier*, const file_identifier*) override { return 2; }
  file_type DriveType() override { return m_fs->driveType; }
  void GetDriveSize(long long& total, long long& free, long long& available) override {
    ClearError();
    total = m_fs->capacity < 0 ? (1ll << 40) : m_fs->capacity;
    free = available = m_fs->capacity < 0 ? (1ll << 40) : std::max(0ll, m_fs->capacity - m_fs->Used());
  }
  void IOCTL(ioctl_argument& request) override {
    if (request.code == backupmedia::kIoctlNoCacheDir) ++m_fs->noCacheRequests;
    if (request.code == backupmedia::kIoctlNoCacheDir && m_fs->noCacheSector) {
      static_cast<backupmedia::nocache_dir_ioctl&>(request).dir = this;
      ClearError();
      return;
    }
    if (request.code == backupmedia::kIoctlSetPassword) {
      auto& r = static_cast<backupmedia::set_password_ioctl&>(request);
      m_fs->passwords.push_back(N(r.userName) + ":" + N(r.password) + "@" + N(r.path));
      ClearError();
      return;
    }
    SetError(FileError(File::kUnsupported));
  }

  // o_dir
  ro_file* OpenO(const unsigned short* name, bool) override { return OpenExisting(name); }
  void Remove(const unsigned short* name) override {
    if (m_fs->files.erase(m_prefix + N(name)) == 0)
      SetError(FileError(File::kNotFound));
    else
      ClearError();
  }
  void Rename(const unsigned short* from, const unsigned short* to) override {
    if (m_fs->renameFailure) {
      SetError(FileError(m_fs->renameFailure));
      return;
    }
    auto it = m_fs->files.find(m_prefix + N(from));
    if (it == m_fs->files.end()) {
      SetError(FileError(File::kNotFound));
      return;
    }
    auto data = it->second;
    m_fs->files.erase(it);
    m_fs->files[m_prefix + N(to)] = data;
    ClearError();
  }
  void CreateDir(const unsigned short*, const file_access_internals*) override { ClearError(); }
  void RemoveDir(const unsigned short*) override { ClearError(); }

  // rio_dir
  ro_file* OpenO(i_dir::iterator*, bool) override { return Unsupported<ro_file>(); }
  ro_file* OpenO(const file_identifier*, bool) override { return Unsupported<ro_file>(); }
  rio_file* OpenIO(const unsigned short* name, bool) override { return OpenExisting(name); }
  rio_file* OpenIO(i_dir::iterator*, bool) override { return Unsupported<rio_file>(); }
  rio_file* OpenIO(const file_identifier*, bool) override { return Unsupported<rio_file>(); }
  rio_file* Create(const unsigned short* name, bool, const file_access_internals* access) override {
    if (access != nullptr && (access->reserved & kFileAccessCreateNew) != 0 && Taken(name)) return nullptr;
    return CreateFile(name, 0);
  }

  // nocache_dir
  rio_file* OpenNoCache(const unsigned short* name, OpenMode mode, bool) override {
    if (mode == OPEN_MODE_CREATE_NEW && Taken(name)) return nullptr;
    return CreateFile(name, m_fs->noCacheSector);
  }
  unsigned int GetSectorSize() override { return m_fs->noCacheSector; }

 private:
  template <class T>
  T* Unsupported() {
    SetError(FileError(File::kUnsupported));
    return nullptr;
  }
  MemoryHandle* OpenExisting(const unsigned short* name) {
    const std::string key = m_prefix + N(name);
    auto it = m_fs->files.find(key);
    if (it == m_fs->files.end() || m_fs->missing.count(key)) {
      SetError(FileError(File::kNotFound));
      return nullptr;
    }
    ClearError();
    return new MemoryHandle(m_fs, it->second, 0);
  }
  // An exclusive creation's answer for a name in use.
  bool Taken(const unsigned short* name) {
    if (m_fs->files.count(m_prefix + N(name)) == 0) return false;
    SetError(FileError(File::kAlreadyExist));
    return true;
  }

  MemoryHandle* CreateFile(const unsigned short* name, unsigned int sector) {
    auto data = std::make_shared<std::string>();
    m_fs->files[m_prefix + N(name)] = data;
    ClearError();
    return new MemoryHandle(m_fs, data, sector);
  }

  std::shared_ptr<MemoryFs> m_fs;
  std::string m_prefix;
};

}  // namespace BackupTest
