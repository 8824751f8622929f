#pragma once

// The tree walk the file-system driver targets share: from the root (id 0)
// through the directory and iterator objects, each directory once, every
// entry's size and link target read and the entry found again by name, every
// regular file read up to the buffer's length. A file error (module 4) ends
// the entry or the directory it comes from; anything else is a find.

#include <memory>
#include <set>
#include <vector>

#include "common/error.h"
#include "file/filesys/driver.h"
#include "fuzz/fuzz.h"

namespace Fuzz {

// `openDir(id)` gives the directory of a subdirectory id as a shared_ptr
// (one with a no-op deleter where the driver keeps it); `onDir(dir)` and
// `onFile(file)` add a driver's own checks. Answers the entries listed, at
// most `maxEntries`, and adds the bytes read to `bytes`.
template <class OpenDir, class OnDir, class OnFile>
unsigned int WalkDriverTree(OpenDir openDir, OnDir onDir, OnFile onFile, unsigned char* buffer,
                            unsigned long readPerFile, unsigned int maxEntries, unsigned long long& bytes) {
  std::vector<unsigned int> stack{0};
  std::set<unsigned int> seen{0};
  unsigned int entries = 0;
  while (!stack.empty() && entries < maxEntries) {
    const unsigned int id = stack.back();
    stack.pop_back();
    try {
      const std::shared_ptr<FileSystemDriver::DirectoryObject> dir = openDir(id);
      std::unique_ptr<FileSystemDriver::IteratorObject> it(dir->GetIterator());
      onDir(*dir);
      for (bool more = it != nullptr; more && entries < maxEntries; more = it->Next()) {
        ++entries;
        try {
          static_cast<void>(it->Size());
          static_cast<void>(it->SymbolicLinkTarget());
          // Found again by name: through the hashed index where there is one.
          std::unique_ptr<FileSystemDriver::IteratorObject> again(dir->GetIterator(it->FileName()));
          const file_type type = it->FileType();
          if (type == FILE_TYPE_DIRECTORY) {
            const unsigned int sub = dir->FindSubdir(it->FileName());
            if (seen.insert(sub).second) stack.push_back(sub);
          } else if (type == FILE_TYPE_REGULAR) {
            std::unique_ptr<FileSystemDriver::FileObject> file(dir->Open(it.get()));
            unsigned long done = 0;
            file->Read(buffer, 0, readPerFile, done);
            FUZZ_CHECK(done <= readPerFile);
            bytes += done;
            onFile(*file);
          }
        } catch (const Common::Error& error) {
          FUZZ_CHECK(error.GetCode() >> 16 == 4);
        }
      }
    } catch (const Common::Error& error) {
      FUZZ_CHECK(error.GetCode() >> 16 == 4);
    }
  }
  return entries;
}

}  // namespace Fuzz
