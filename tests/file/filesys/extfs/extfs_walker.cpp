#include "tests/file/filesys/extfs/extfs_walker.h"

#include <memory>
#include <utility>

namespace ExtfsDriverTest {

FileSystemDriver::ustring Wide(const std::string& s) { return FileSystemDriver::ustring(s.begin(), s.end()); }

namespace {

std::string Narrow(const unsigned short* s) {
  std::string out;
  for (; s != nullptr && *s != 0; ++s) out.push_back(static_cast<char>(*s));
  return out;
}

std::pair<std::string, std::string> Split(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

unsigned int DirectoryId(extfs::ExtfsDriver& driver, const std::string& path) {
  unsigned int id = 0;
  std::size_t at = 1;
  while (at < path.size()) {
    const std::size_t next = path.find('/', at);
    const std::string name = path.substr(at, next == std::string::npos ? std::string::npos : next - at);
    id = driver.GetDirectoryObject(id)->FindSubdir(Wide(name));
    if (next == std::string::npos) break;
    at = next + 1;
  }
  return id;
}

std::vector<WalkEntry> Walk(extfs::ExtfsDriver& driver) {
  std::vector<WalkEntry> out;
  std::vector<std::pair<std::string, unsigned int>> stack{{"", 0u}};
  while (!stack.empty()) {
    const auto [prefix, id] = stack.back();
    stack.pop_back();
    std::unique_ptr<FileSystemDriver::IteratorObject> it(driver.GetDirectoryObject(id)->GetIterator());
    std::vector<std::pair<std::string, unsigned int>> children;
    for (bool more = it != nullptr; more; more = it->Next()) {
      WalkEntry e;
      e.path = prefix + "/" + Narrow(it->FileName());
      e.inode = it->InodeId() + 1;
      e.type = it->FileType();
      e.size = it->Size();
      e.sizeOnDisk = it->SizeOnDisk();
      e.permissions = it->UnixPermissions();
      e.uid = it->OwnerID();
      e.gid = it->GroupID();
      e.links = it->HardLinkCount();
      e.major = it->DeviceMajor();
      e.minor = it->DeviceMinor();
      e.modification = it->ModificationTime();
      e.statusChange = it->StatusChangeTime();
      e.access = it->AccessTime();
      e.creation = it->CreationTime();
      e.target = Narrow(it->SymbolicLinkTarget());
      e.hidden = it->IsHidden();
      if (e.type == FILE_TYPE_DIRECTORY)
        children.emplace_back(e.path, driver.GetDirectoryObject(id)->FindSubdir(it->FileName()));
      out.push_back(std::move(e));
    }
    for (auto c = children.rbegin(); c != children.rend(); ++c) stack.push_back(*c);
  }
  return out;
}

FileSystemDriver::FileObject* OpenFile(extfs::ExtfsDriver& driver, const std::string& path) {
  const auto [parent, leaf] = Split(path);
  return driver.GetDirectoryObject(DirectoryId(driver, parent))->Open(Wide(leaf));
}

std::string ReadFile(extfs::ExtfsDriver& driver, const std::string& path) {
  std::unique_ptr<FileSystemDriver::FileObject> file(OpenFile(driver, path));
  const long long size = file->Size();
  std::string out(static_cast<std::size_t>(size), '\0');
  // Odd pieces, so partial blocks, whole runs and unaligned buffers all occur.
  long long at = 0;
  unsigned long step = 5000;
  while (at < size) {
    unsigned long done = 0;
    file->Read(out.data() + at, at, step, done);
    if (done == 0) break;
    at += static_cast<long long>(done);
    step = step == 5000 ? 3 * 1024 * 1024 + 7 : 5000;
  }
  out.resize(static_cast<std::size_t>(at));
  return out;
}

}  // namespace ExtfsDriverTest
