#include "products/kiv/os_enum/common.h"

#include <cctype>
#include <vector>

#include "common/text.h"
#include "file/file.h"
#include "file/file_error.h"
#include "file/file_ioctl.h"
#include "products/kiv/kiv_da/iteration.h"

namespace kiv {

namespace common_cpp { namespace {

wstring CommonWiden(const std::string& text) {
  wstring out;
  for (char c : text) out.push_back(static_cast<unsigned char>(c));
  return out;
}

void CommonAppendPart(wstring& path, const wstring& part, unsigned short separator) {
  if (!path.empty() && path.back() != separator) path.push_back(separator);
  path += part;
}

Common::Error CommonOpenError() { return Common::Error(COMMON_LOCATION, File::kOpenError, TEXT_FILE_OPEN_ERROR); }

} }  // namespace common_cpp

bool IsDosPath(const wstring& path, char& letter) {
  if (path.size() < 3 || path[1] != u':' || path[2] != u'\\') return false;
  letter = static_cast<char>(std::toupper(path[0] & 0xFF));
  return letter >= 'A' && letter <= 'Z';
}

bool IsVolumeGuidPath(const wstring& path, GUID& guid) {
  if (path.size() < 48) return false;
  std::string text;
  for (std::size_t i = 11; i < 47; ++i) text.push_back(static_cast<char>(path[i] & 0xFF));
  return Common::Text2Guid(guid, text.c_str());
}

wstring GetVolumeGuidPath(const GUID& guid) {
  return Common::ToWString(u"\\\\?\\Volume{") + common_cpp::CommonWiden(Common::Guid2Text(guid)) + Common::ToWString(u"}\\");
}

wstring GetDosPath(char letter) {
  wstring path = Common::ToWString(u"C:\\");
  path[0] = static_cast<unsigned char>(letter);
  return path;
}

wstring AssemblePath(const wstring& first, const wstring& second, const wstring& third, unsigned short separator) {
  wstring path = first;
  common_cpp::CommonAppendPart(path, second, separator);
  common_cpp::CommonAppendPart(path, third, separator);
  return path;
}

bool IsFileExist(rio_dir& dir, const wstring& path) {
  const unsigned short* last = path.c_str();
  std::unique_ptr<rio_dir> folder(dir.OpenDirOfFile(last));
  if (!folder) {
    (void)dir.GetError();  // the answer is false
    return false;
  }
  std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(last));
  if (!entry) {
    (void)folder->GetError();  // the answer is false
    return false;
  }
  return !entry->IsErrorPending();
}

std::unique_ptr<rio_dir> OpenExistentDir(rio_dir* dir, const wstring& name) {
  if (!dir) return nullptr;
  std::unique_ptr<rio_dir> sub(dir->OpenDir(name.c_str()));
  if (!sub) {
    (void)dir->GetError();  // the answer is null
    return nullptr;
  }
  std::unique_ptr<i_dir::iterator> self(sub->GetSelfIterator());
  if (!self || self->IsErrorPending() || self->FileType() != FILE_TYPE_DIRECTORY) return nullptr;
  return sub;
}

bool GetExtension(const wstring& path, wstring& extension) {
  const auto dot = path.rfind(u'.');
  if (dot == wstring::npos) return false;
  extension = path.substr(dot + 1);
  const auto zero = extension.rfind(static_cast<unsigned short>(0));
  if (zero != wstring::npos) extension.erase(zero);
  return true;
}

bool SetExtension(wstring& path, const wstring& extension) {
  const auto dot = path.rfind(u'.');
  if (dot == wstring::npos) return false;
  path = path.substr(0, dot + 1) + extension;
  return true;
}

Common::Error SplitDirName(i_dir* dir, wstring& rootPath, wstring& relativePath) {
  if (!dir) return common_cpp::CommonOpenError();
  // Each tree with its own separator: a POSIX tree and a Windows one may
  // both be seen in one process.
  const unsigned short separator[] = {dir->PathSeparator(), 0};
  std::unique_ptr<i_dir> root(dir->OpenDir(separator));
  if (!root) return dir->GetError();
  const unsigned short* dirPath = dir->FullPath();
  const unsigned short* rootFull = root->FullPath();
  const wstring full = dirPath ? wstring(dirPath) : wstring();
  rootPath = rootFull ? wstring(rootFull) : wstring();
  if (rootPath.size() < full.size())
    relativePath = full.substr(rootPath.size());
  else
    relativePath.clear();
  return Common::Error();
}

Common::Error SplitPath(i_dir* dir, const wstring& path, std::unique_ptr<i_dir>& parent, wstring& rootPath,
                        wstring& relativePath, wstring& fileName) {
  if (!dir) return common_cpp::CommonOpenError();
  const unsigned short* last = path.c_str();
  parent.reset(dir->OpenDirOfFile(last));
  if (!parent) return dir->GetError();
  fileName = last;
  return SplitDirName(parent.get(), rootPath, relativePath);
}

Common::Error GetFileSector(unsigned long long partitionBegin, unsigned long long dataBegin, ri_file* file,
                            unsigned long long offset, unsigned long long& sector) {
  if (!file) return common_cpp::CommonOpenError();
  if (offset > 0x7FFFFFFFFFFFFFFFull)
    return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  file->Seek(static_cast<long long>(offset));
  ioctl_get_sector request{};
  request.code = kIoctlGetSector;
  request.sector = 0;
  request.base = false;
  if (!file->IsErrorPending()) file->IOCTL(request);
  if (file->IsErrorPending()) return file->GetError();
  // The flag set: counted from the data area's first sector.
  sector = request.sector + (request.base ? dataBegin : partitionBegin);
  return Common::Error();
}

Common::Error GetFileSector(const partition_info* partition, ri_file* file, unsigned long long offset,
                            unsigned long long& sector) {
  if (!partition) return common_cpp::CommonOpenError();
  const unsigned long long begin = partition->GetBegin();
  return GetFileSector(begin, begin + partition->GetFsStartSector(), file, offset, sector);
}

Common::Error GetFileSector(const partition_info* partition, ri_dir* dir, const wstring& name,
                            unsigned long long offset, unsigned long long& sector) {
  if (!dir) return common_cpp::CommonOpenError();
  std::unique_ptr<ri_file> file(dir->OpenI(name.c_str(), false));
  if (!file) {
    (void)dir->GetError();  // reported as the open error below
    return common_cpp::CommonOpenError();
  }
  return GetFileSector(partition, file.get(), offset, sector);
}

Common::Error GetFileSector(const partition_info* partition, const wstring& name, unsigned long long offset,
                            unsigned long long& sector) {
  if (!partition) return common_cpp::CommonOpenError();
  std::unique_ptr<rio_dir> root = partition->MountRootFolder();
  if (!root) return Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  Common::Error result = GetFileSector(partition, root.get(), name, offset, sector);
  // Every root of MountRootFolder is released with "DMNT" before it goes.
  ReleaseRootFolder(root);
  return result;
}

Common::Error CopyFileToFile(i_file* source, o_file* target, unsigned long long bufferSize) {
  if (!source || !target) return common_cpp::CommonOpenError();
  const unsigned long long size = bufferSize > kCopyBufferLimit - 1 ? kCopyBufferLimit : bufferSize;
  std::vector<unsigned char> buffer(size == 0 ? 1 : static_cast<std::size_t>(size));
  for (;;) {
    unsigned long read = 0;
    source->Read(buffer.data(), static_cast<unsigned long>(buffer.size()), read);
    if (read == 0 || source->IsErrorPending()) return source->GetError();
    unsigned long written = 0;
    target->Write(buffer.data(), read, written);
    if (!target->IsErrorPending() && written != read)
      target->SetError(Common::Error(COMMON_LOCATION, File::kDiskFull, TEXT_FILE_DISK_FULL));
    if (target->IsErrorPending()) return target->GetError();
  }
}

Common::Error CopyFileToFile(si_file* source, o_file* target) {
  if (!source) return common_cpp::CommonOpenError();
  const long long size = source->Size();
  if (source->IsErrorPending()) return source->GetError();
  return CopyFileToFile(source, target, size < 0 ? 0 : static_cast<unsigned long long>(size));
}

Common::Error CopyFileToFile(i_file* source, o_dir* targetDir, const wstring& targetName,
                             unsigned long long bufferSize) {
  if (!source || !targetDir) return common_cpp::CommonOpenError();
  std::unique_ptr<o_file> target(targetDir->CreateO(targetName.c_str(), false, nullptr));
  if (!target) return targetDir->GetError();
  return CopyFileToFile(source, target.get(), bufferSize);
}

Common::Error CopyFileToFile(si_file* source, o_dir* targetDir, const wstring& targetName) {
  if (!source) return common_cpp::CommonOpenError();
  const long long size = source->Size();
  if (source->IsErrorPending()) return source->GetError();
  return CopyFileToFile(source, targetDir, targetName, size < 0 ? 0 : static_cast<unsigned long long>(size));
}

Common::Error CopyFileToFile(i_dir* sourceDir, const wstring& sourcePath, o_dir* targetDir,
                             const wstring& targetName) {
  if (!sourceDir) return common_cpp::CommonOpenError();
  const unsigned short* last = sourcePath.c_str();
  std::unique_ptr<i_dir> folder(sourceDir->OpenDirOfFile(last));
  if (!folder) return sourceDir->GetError();
  std::unique_ptr<i_dir::iterator> entry(folder->GetIterator(last));
  if (!entry) return folder->GetError();
  if (entry->IsErrorPending()) return entry->GetError();
  const long long size = entry->Size();
  std::unique_ptr<i_file> file(folder->OpenI(entry.get(), false));
  if (!file) return folder->GetError();
  return CopyFileToFile(file.get(), targetDir, targetName, size < 0 ? 0 : static_cast<unsigned long long>(size));
}

Common::Error OpenSystemDirectory(const partition_info& systemPartition, const wstring& systemRoot,
                                  std::unique_ptr<rio_dir>& result) {
  std::unique_ptr<rio_dir> root = systemPartition.MountRootFolder();
  if (!root) return Common::Error(COMMON_LOCATION, kKivSystemDirectoryNotOpened);
  result = OpenExistentDir(root.get(), systemRoot);
  Common::Error answer;
  if (!result) answer = Common::Error(COMMON_LOCATION, kKivSystemDirectoryNotOpened);
  ReleaseRootFolder(root);
  return answer;
}

bool OpenWindowsBootManagerDirectoryOnBootPartition(const partition_info& partition, BootType type,
                                                    std::unique_ptr<rio_dir>& result) {
  std::unique_ptr<rio_dir> root = partition.MountRootFolder();
  if (!root) return false;
  bool found = false;
  if (type == BootTypeBios) {
    result = OpenExistentDir(root.get(), Common::ToWString(u"Boot"));
    found = result != nullptr;
  } else if (type == BootTypeUefi) {
    std::unique_ptr<rio_dir> efi = OpenExistentDir(root.get(), Common::ToWString(u"EFI"));
    std::unique_ptr<rio_dir> microsoft = efi ? OpenExistentDir(efi.get(), Common::ToWString(u"Microsoft")) : nullptr;
    if (microsoft) {
      result = OpenExistentDir(microsoft.get(), Common::ToWString(u"Boot"));
      found = result != nullptr;
    }
  }
  ReleaseRootFolder(root);
  return found;
}

}  // namespace kiv
