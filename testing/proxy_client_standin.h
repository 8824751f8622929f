#pragma once

// A host proxy client over a local directory, for the tests of the host
// interface: each name is a path below the directory, each handle a file
// descriptor. It records the control requests it is sent ("WPAD", "GVBN",
// "VNTD", "DMNT", with the handle) and the handles it closes, and fails on
// request: status -1 with a record built by the library's exported helper,
// status -1 with a missing or malformed record, status 5, short reads, and a
// sector size of 0. Header-only: host tests link only libkestrom.so.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "backup/volume_ioctl.h"
#include "common/utf8_form.h"
#include "host/proxy_client.h"
#include "host/result_codes.h"

namespace Testing {

class ProxyClientStandIn : public IBackupProxyClient {
 public:
  enum class Failure { Record, MissingRecord, MalformedRecord, Status5 };

  explicit ProxyClientStandIn(std::string root) : m_root(std::move(root)) {}
  ~ProxyClientStandIn() override {
    for (int fd : m_open) ::close(fd);
    deleteKestromSerializedError(m_record);
  }

  // The next call of `operation` ("Open", "Read", "Write", "Rename",
  // "OpenDirOfFile", "OpenPath", "Seek", "GetSectorSize", "HandleWPAD", ...)
  // fails as asked; a record carries `code`.
  void FailNext(const std::string& operation, Failure how, unsigned int code = 0x40007) {
    m_failures[operation] = {how, code};
  }
  // Every read answers at most `bytes` (0: no limit).
  void SetShortReads(unsigned int bytes) { m_shortReads = bytes; }
  void SetSectorSize(int size) { m_sectorSize = size; }

  std::vector<std::string> requests;  // "WPAD 3", "DMNT -1", ...
  std::vector<int> closed;
  std::vector<std::string> created;  // names opened with create 1, in order
  unsigned int calls = 0;

  void HandleWPAD(int handle, backupmedia::write_padding_ioctl&) override { Request("WPAD", handle); }
  void Dismount(int handle) override { Request("DMNT", handle); }
  void HandleGVBN(int handle, backupmedia::volume_ioctl&) override { Request("GVBN", handle); }
  void HandleVNTD(int handle, backupmedia::volume_ioctl&) override { Request("VNTD", handle); }

  void Rename(const unsigned short* from, const unsigned short* to) override {
    if (Begin("Rename")) return;
    if (::rename(Path(from).c_str(), Path(to).c_str()) != 0) Fail(0x40009);
  }
  int OpenDirOfFile(const unsigned short* name) override {
    if (Begin("OpenDirOfFile")) return 1;
    std::string path = Path(name);
    path.erase(path.rfind('/'));
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      Fail(0x40011);
      return 1;
    }
    return 0;
  }
  int GetSectorSize() override {
    if (Begin("GetSectorSize")) return 0;
    return m_sectorSize;
  }
  int Open(const unsigned short* name, int create) override {
    if (Begin("Open")) return -1;
    const int fd = ::open(Path(name).c_str(), create ? O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC : O_RDWR | O_CLOEXEC, 0644);
    if (fd < 0) {
      Fail(create ? 0x4000A : 0x40007);
      return -1;
    }
    if (create) created.push_back(Utf8(name));
    m_open.push_back(fd);
    return fd;
  }
  int OpenPath(const char* path, int) override {
    if (Begin("OpenPath")) return -1;
    const int fd = ::open((m_root + "/" + path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      Fail(0x40007);
      return -1;
    }
    m_open.push_back(fd);
    return fd;
  }
  void Read(int handle, void* buffer, unsigned int length, unsigned int& done) override {
    done = 0;
    if (Begin("Read")) return;
    if (m_shortReads) length = std::min(length, m_shortReads);
    const ssize_t n = ::read(handle, buffer, length);
    if (n < 0) return Fail(0x40001);
    done = static_cast<unsigned int>(n);
  }
  void Write(int handle, const void* buffer, unsigned int length, unsigned int& done) override {
    done = 0;
    if (Begin("Write")) return;
    const ssize_t n = ::write(handle, buffer, length);
    if (n < 0) return Fail(0x40003);
    done = static_cast<unsigned int>(n);
  }
  void Flush(int) override { Begin("Flush"); }
  void Rewind(int handle) override {
    if (!Begin("Rewind")) ::lseek(handle, 0, SEEK_SET);
  }
  long long Size(int handle) override {
    if (Begin("Size")) return 0;
    struct stat st {};
    if (::fstat(handle, &st) != 0) {
      Fail(0x40001);
      return 0;
    }
    return st.st_size;
  }
  long long Seek(int handle, long long position) override { return DoSeek("Seek", handle, position, SEEK_SET); }
  long long SeekRel(int handle, long long offset) override { return DoSeek("SeekRel", handle, offset, SEEK_CUR); }
  long long SeekEnd(int handle, long long offset) override { return DoSeek("SeekEnd", handle, offset, SEEK_END); }
  void Truncate(int handle, long long length) override {
    if (!Begin("Truncate") && ::ftruncate(handle, length) != 0) Fail(0x40003);
  }
  void Close(int handle) override {
    ++calls;
    closed.push_back(handle);
    m_open.erase(std::remove(m_open.begin(), m_open.end(), handle), m_open.end());
    ::close(handle);
  }

  static std::string Utf8(const unsigned short* text) {
    std::string out;
    for (; text && *text; ++text) {
      unsigned int c = *text;
      if (c >= 0xD800 && c < 0xDC00 && text[1] >= 0xDC00 && text[1] < 0xE000) {
        c = 0x10000 + ((c - 0xD800) << 10) + (text[1] - 0xDC00);
        ++text;
      }
      Common::AppendUtf8(out, c);
    }
    return out;
  }

 private:
  struct Planned {
    Failure how;
    unsigned int code;
  };

  std::string Path(const unsigned short* name) const { return m_root + "/" + Utf8(name); }

  void Request(const char* code, int handle) {
    if (Begin(code)) return;
    requests.push_back(std::string(code) + " " + std::to_string(handle));
  }

  long long DoSeek(const char* operation, int handle, long long offset, int whence) {
    if (Begin(operation)) return -1;
    const off_t at = ::lseek(handle, offset, whence);
    if (at < 0) Fail(0x40005);
    return at;
  }

  // Starts a call: success, or the planned failure (true).
  bool Begin(const std::string& operation) {
    ++calls;
    status = 0;
    errorLength = 0;
    errorData = nullptr;
    auto planned = m_failures.find(operation);
    if (planned == m_failures.end()) return false;
    const Planned failure = planned->second;
    m_failures.erase(planned);
    switch (failure.how) {
      case Failure::Record: Fail(failure.code); break;
      case Failure::MissingRecord: status = -1; break;
      case Failure::MalformedRecord:
        status = -1;
        errorData = "\x01\x02garbage";
        errorLength = 9;
        break;
      case Failure::Status5: status = 5; break;
    }
    return true;
  }

  void Fail(unsigned int code) {
    deleteKestromSerializedError(m_record);
    m_record = getKestromError(code, errorLength);
    errorData = m_record;
    status = -1;
  }

  std::string m_root;
  std::map<std::string, Planned> m_failures;
  std::vector<int> m_open;
  char* m_record = nullptr;
  unsigned int m_shortReads = 0;
  int m_sectorSize = 4096;
};

}  // namespace Testing
