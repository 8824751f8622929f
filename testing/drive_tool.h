#pragma once

// The drive tool: one command over a volume of an image file, mounted by
// sector range through MountAnyFileSystem (the program's own drivers), the
// way the host tool reaches a volume. Tests call RunDriveTool in process;
// testing/drive_tool/ builds the same as the command kestrom-drive-tool.
//
//   [--sector N] [--ntfs] IMAGE FIRST COUNT COMMAND ARGS...
//
// COUNT 0 means to the end of the image. --ntfs fills the NTFS probe slot
// when it is empty. Paths are relative to the volume's root, "/"-separated,
// UTF-8. Commands:
//   ls DIR           one line per entry: name, then the stat fields
//   lsr DIR          the whole tree below DIR, paths relative to it
//   stat PATH        type size mtime ctime atime attributes links inode short
//   cat PATH         the file's bytes
//   put PATH LOCAL   creates (or empties) the file and writes LOCAL into it
//   write PATH OFFSET LOCAL   writes LOCAL at OFFSET without truncating
//   truncate PATH SIZE
//   mkdir PATH | rm PATH | rmdir PATH | mv FROM TO | ln EXISTING NEW
//   symlink TARGET NEW   a symbolic link NEW holding TARGET
//   readlink PATH    a symbolic link's target, then a newline
//   chmod PATH OCTAL the permission bits (a link stays a link)
//   attrib PATH HEX  DOS attributes
//   touch PATH MTIME CTIME ATIME   a file's times, milliseconds since 1970
//   secget PATH      the security descriptor in hex
//   secset PATH HEX
// Times are milliseconds since 1970 UTC, attributes hexadecimal. The exit
// code is 0, 1 for a failed command (its error code on the error stream)
// or 2 for a wrong command line.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/dir_ioctl.h"
#include "file/file.h"
#include "file/file_ioctl.h"
#include "file/filesys/driver_ioctl.h"
#include "file/filesys/driver_posix.h"
#include "file/filesys/mount_function.h"
#include "testing/fdisk_disks.h"

FileSystemMountHandler* MountNTFSFileSystemImplementation(Fdisk::SimpleDisk* disk, unsigned long long firstSector,
                                                          unsigned long long sectorCount, unsigned int cacheId,
                                                          const void* bootSector, const void* filter,
                                                          unsigned long filterBits);

namespace Testing {

namespace drive_tool {

using WString = Common::WString;

struct Failed {
  std::string what;
  unsigned int code = 0;
};

// A POSIX-flavoured driver (HFS+, ext) takes "/" paths; in its names a
// backslash is an ordinary character.
inline bool& PosixPaths() {
  static bool posix = false;
  return posix;
}

inline WString Wide(const std::string& s, bool backslashes) {
  WString out = Common::Utf8ToWString(s);
  if (backslashes && !PosixPaths())
    for (auto& c : out)
      if (c == '/') c = '\\';
  return out;
}

inline std::string Narrow(const unsigned short* s) {
  std::string out;
  if (s != nullptr) Common::ConvertToUtf8(out, s, Common::kToTerminator);
  return out;
}

inline void Check(file_object& object, const std::string& what) {
  if (!object.IsErrorPending()) return;
  Common::Error error = object.GetError();
  // The end of a listing is no failure.
  if (error.GetCode() == 0x40002 && what == "next") return;
  throw Failed{what, error.GetCode()};
}

template <class T>
std::unique_ptr<T> Own(T* p, file_object* from, const std::string& what) {
  if (p == nullptr) {
    if (from != nullptr) Check(*from, what);
    throw Failed{what, 0};
  }
  return std::unique_ptr<T>(p);
}

// The parent's path and the leaf of a "/"-path.
inline void Split(const std::string& path, std::string& parent, std::string& leaf) {
  std::string p = path;
  while (!p.empty() && p.back() == '/') p.pop_back();
  const auto slash = p.find_last_of('/');
  parent = slash == std::string::npos ? "" : p.substr(0, slash);
  leaf = slash == std::string::npos ? p : p.substr(slash + 1);
}

inline std::unique_ptr<rio_dir> OpenDirectory(rio_dir& root, const std::string& path) {
  if (path.empty() || path == "/" || path == ".") return Own(root.OpenRIODir(), &root, "open dir");
  const WString w = Wide(path, true);
  return Own(root.OpenDir(w.c_str()), &root, "open dir");
}

inline std::string Hex(unsigned long long v) {
  char b[32];
  std::snprintf(b, sizeof b, "%llx", v);
  return b;
}

inline std::string Fields(i_dir::iterator& it) {
  std::ostringstream line;
  const file_type type = it.FileType();
  line << static_cast<unsigned int>(type) << '\t' << it.Size() << '\t' << it.ModificationTime() << '\t'
       << it.CreationTime() << '\t' << it.AccessTime() << '\t' << Hex(it.DOSAttributes()) << '\t'
       << it.HardLinkCount() << '\t' << Hex(it.InodeId()) << '\t' << Narrow(it.ShortName());
  return line.str();
}

inline void List(rio_dir& dir, const std::string& prefix, bool recursive, std::ostream& out) {
  std::unique_ptr<i_dir::iterator> it(dir.GetIterator());
  if (!it) {
    Check(dir, "list");
    return;
  }
  for (;;) {
    if (it->IsErrorPending()) {
      Check(*it, "next");
      break;
    }
    const std::string name = Narrow(it->FileName());
    const bool isDir = it->FileType() == FILE_TYPE_DIRECTORY;
    out << prefix << name << '\t' << Fields(*it) << '\n';
    Check(*it, "entry");
    if (recursive && isDir) {
      auto sub = Own(dir.OpenDir(it.get()), &dir, "open dir");
      List(*sub, prefix + name + "/", true, out);
    }
    it->Next();
  }
}

inline std::vector<unsigned char> ReadLocal(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Failed{"read " + path, 0};
  const std::streamoff size = static_cast<std::streamoff>(in.tellg());
  std::vector<unsigned char> bytes(size > 0 ? static_cast<std::size_t>(size) : 0);
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
    throw Failed{"read " + path, 0};
  return bytes;
}

inline void WriteAll(rio_file& file, const std::vector<unsigned char>& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const unsigned long n = static_cast<unsigned long>(std::min<std::size_t>(bytes.size() - at, 1u << 20));
    unsigned long done = 0;
    file.Write(bytes.data() + at, n, done);
    Check(file, "write");
    if (done == 0) throw Failed{"write", 0x40004};
    at += done;
  }
}

inline void Command(rio_dir& root, const std::vector<std::string>& a, std::ostream& out) {
  const std::string& cmd = a[0];
  auto need = [&](std::size_t n) {
    if (a.size() != n + 1) throw Failed{"usage: " + cmd, 2};
  };
  std::string parent;
  std::string leaf;
  if (cmd == "ls" || cmd == "lsr") {
    if (a.size() > 2) throw Failed{"usage: " + cmd, 2};
    auto dir = OpenDirectory(root, a.size() == 2 ? a[1] : "");
    List(*dir, "", cmd == "lsr", out);
  } else if (cmd == "stat") {
    need(1);
    Split(a[1], parent, leaf);
    auto dir = OpenDirectory(root, parent);
    const WString w = Wide(leaf, false);
    std::unique_ptr<i_dir::iterator> it(Own(dir->GetIterator(w.c_str()), dir.get(), "stat"));
    Check(*it, "stat");
    out << Narrow(it->FileName()) << '\t' << Fields(*it) << '\n';
    Check(*it, "stat");
  } else if (cmd == "cat") {
    need(1);
    const WString w = Wide(a[1], true);
    auto file = Own(root.OpenI(w.c_str(), true), &root, "open");
    Check(*file, "open");
    std::vector<char> buffer(1 << 20);
    for (;;) {
      unsigned long done = 0;
      file->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), done);
      Check(*file, "read");
      if (done == 0) break;
      out.write(buffer.data(), static_cast<std::streamsize>(done));
    }
  } else if (cmd == "put" || cmd == "write") {
    if (cmd == "put") need(2); else need(3);
    const WString w = Wide(a[1], true);
    const std::vector<unsigned char> bytes = ReadLocal(a.back());
    std::unique_ptr<rio_file> file;
    if (cmd == "put") {
      file = Own(root.Create(w.c_str(), false, nullptr), &root, "create");
    } else {
      file = Own(root.OpenIO(w.c_str(), false), &root, "open");
      file->Seek(std::stoll(a[2]));
    }
    Check(*file, "open");
    WriteAll(*file, bytes);
    file->Flush();
    Check(*file, "flush");
  } else if (cmd == "truncate") {
    need(2);
    const WString w = Wide(a[1], true);
    auto file = Own(root.OpenIO(w.c_str(), false), &root, "open");
    file->Truncate(std::stoll(a[2]));
    Check(*file, "truncate");
    file->Flush();
    Check(*file, "flush");
  } else if (cmd == "mkdir" || cmd == "rm" || cmd == "rmdir") {
    need(1);
    const WString w = Wide(a[1], true);
    if (cmd == "mkdir")
      root.CreateDir(w.c_str(), nullptr);
    else if (cmd == "rm")
      root.Remove(w.c_str());
    else
      root.RemoveDir(w.c_str());
    Check(root, cmd);
  } else if (cmd == "mv" || cmd == "ln") {
    need(2);
    const WString from = Wide(a[1], true);
    const WString to = Wide(a[2], true);
    if (cmd == "mv")
      root.Rename(from.c_str(), to.c_str());
    else
      root.CreateHardLink(to.c_str(), from.c_str());
    Check(root, cmd);
  } else if (cmd == "symlink") {
    need(2);
    const WString target = Wide(a[1], false);
    const WString name = Wide(a[2], true);
    root.CreateSymLink(name.c_str(), target.c_str(), FILE_TYPE_SYMLINK, nullptr);
    Check(root, cmd);
  } else if (cmd == "readlink") {
    need(1);
    Split(a[1], parent, leaf);
    auto dir = OpenDirectory(root, parent);
    const WString w = Wide(leaf, false);
    std::unique_ptr<i_dir::iterator> it(Own(dir->GetIterator(w.c_str()), dir.get(), cmd));
    Check(*it, cmd);
    const unsigned short* target = it->SymbolicLinkTarget();
    Check(*it, cmd);
    if (target == nullptr) throw Failed{cmd, 0};
    out << Narrow(target) << '\n';
  } else if (cmd == "chmod") {
    need(2);
    const WString w = Wide(a[1], true);
    root.SetUnixPermissions(w.c_str(), static_cast<unsigned int>(std::stoul(a[2], nullptr, 8)));
    Check(root, cmd);
  } else if (cmd == "attrib") {
    need(2);
    const WString w = Wide(a[1], true);
    root.SetDOSAttributes(w.c_str(), static_cast<unsigned int>(std::stoul(a[2], nullptr, 16)));
    Check(root, cmd);
  } else if (cmd == "touch") {
    need(4);
    const WString w = Wide(a[1], true);
    auto file = Own(root.OpenIO(w.c_str(), false), &root, "open");
    ioctl_set_file_times times{};
    times.code = kIoctlSetFileTimes;
    times.modification = std::stoll(a[2]);
    times.creation = std::stoll(a[3]);
    times.access = std::stoll(a[4]);
    file->IOCTL(times);
    Check(*file, cmd);
  } else if (cmd == "secget") {
    need(1);
    Split(a[1], parent, leaf);
    auto dir = OpenDirectory(root, parent);
    const WString w = Wide(leaf, false);
    std::unique_ptr<i_dir::iterator> it(Own(dir->GetIterator(w.c_str()), dir.get(), cmd));
    ioctl_get_security get{};
    get.code = kIoctlGetSecurity;
    it->IOCTL(get);
    Check(*it, cmd);
    std::unique_ptr<unsigned char[]> data(get.data);
    for (unsigned int i = 0; i < get.length; ++i) {
      char b[3];
      std::snprintf(b, sizeof b, "%02x", data[i]);
      out << b;
    }
    out << '\n';
  } else if (cmd == "secset") {
    need(2);
    Split(a[1], parent, leaf);
    auto dir = OpenDirectory(root, parent);
    const WString w = Wide(leaf, false);
    std::vector<unsigned char> bytes;
    for (std::size_t i = 0; i + 1 < a[2].size(); i += 2)
      bytes.push_back(static_cast<unsigned char>(std::stoul(a[2].substr(i, 2), nullptr, 16)));
    ioctl_set_security set{};
    set.code = kIoctlSetSecurity;
    set.name = w.c_str();
    set.data = bytes.data();
    set.length = static_cast<unsigned int>(bytes.size());
    dir->IOCTL(set);
    Check(*dir, cmd);
  } else {
    throw Failed{"unknown command " + cmd, 2};
  }
}

}  // namespace drive_tool

inline int RunDriveTool(std::vector<std::string> args, std::ostream& out, std::ostream& err) {
  using namespace drive_tool;
  unsigned int sector = 512;
  bool ntfs = false;
  while (!args.empty() && args[0].rfind("--", 0) == 0) {
    if (args[0] == "--ntfs") {
      ntfs = true;
      args.erase(args.begin());
    } else if (args[0] == "--sector" && args.size() > 1) {
      sector = static_cast<unsigned int>(std::stoul(args[1]));
      args.erase(args.begin(), args.begin() + 2);
    } else {
      err << "unknown option " << args[0] << '\n';
      return 2;
    }
  }
  if (args.size() < 4) {
    err << "usage: [--sector N] [--ntfs] IMAGE FIRST COUNT COMMAND ARGS...\n";
    return 2;
  }
  if (ntfs && FileSystemProbes::GetProbe(FileSystemProbes::kNtfs) == nullptr)
    FileSystemProbes::SetProbe(FileSystemProbes::kNtfs, &MountNTFSFileSystemImplementation);
  std::unique_ptr<FileDisk> disk = FileDisk::Open(args[0], sector);
  if (!disk) {
    err << "cannot open " << args[0] << '\n';
    return 1;
  }
  const unsigned long long first = std::stoull(args[1]);
  unsigned long long count = std::stoull(args[2]);
  if (count == 0) count = disk->GetMaxAbsSector() + 1 - first;
  std::unique_ptr<rio_dir> root(MountAnyFileSystem.Mount(disk.get(), first, count));
  if (!root) {
    err << "no file system mounts there\n";
    return 1;
  }
  PosixPaths() = dynamic_cast<FileSystemDriverPosix::DirReference*>(root.get()) != nullptr;
  int rc = 0;
  try {
    Command(*root, std::vector<std::string>(args.begin() + 3, args.end()), out);
    // Everything the driver holds reaches the image before the answer.
    ioctl_argument dismount{kIoctlDriverDismount};
    root->IOCTL(dismount);
    Check(*root, "dismount");
  } catch (const Failed& f) {
    err << f.what << " failed: 0x" << Hex(f.code) << '\n';
    rc = f.code == 2 && f.what.rfind("usage", 0) == 0 ? 2 : 1;
    if (f.what.rfind("unknown", 0) == 0) rc = 2;
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    rc = 2;
  }
  root.reset();
  return rc;
}

}  // namespace Testing
