// File-level backup and restore through a driver: the two pumps between a
// driver's backup or restore object and the caller's chunk writer or
// reader. Both run with the operation mutex released, taking it only around
// each call into the driver's objects, so other users of the volume go on
// between blocks; they give the caller the mutex back as they found it.

#include <exception>
#include <memory>

#include "common/endian.h"
#include "common/text_table.h"
#include "file/backup/restore_file.h"
#include "file/file_backup_stream.h"
#include "file/file_error.h"
#include "file/filesys/driver.h"
#include "file/filesys/driver_tree.h"
#include "file/filesys/driver_wrappers.h"

namespace driver_backup_cpp { namespace {

constexpr unsigned int kDirectoryAttribute = 0x10;

// Releases one level of a recursive mutex for a scope and takes it back.
class Unlocked {
 public:
  explicit Unlocked(Mutex& mutex) : m_mutex(mutex) { m_mutex.Unlock(); }
  ~Unlocked() { m_mutex.Lock(); }
  Unlocked(const Unlocked&) = delete;
  Unlocked& operator=(const Unlocked&) = delete;

 private:
  Mutex& m_mutex;
};

// Takes a stored error out of a file object (leaving it clear).
Common::Error TakeError(file_object& object) { return object.GetError(); }

// What a backup or restore pump holds of its entry: the stream object goes
// first (a restore object finishes its entry, times and streams, as it
// goes), then the file, then the pump's reference to the directory.
template <class Object>
struct HeldEntry {
  FileSystemDriver::DirectoryObject* directory;
  std::unique_ptr<FileSystemDriver::FileReference> file;
  std::unique_ptr<Object> object;
  ~HeldEntry() {
    object.reset();
    file.reset();
    directory->DecRef();
  }
};

// Whether the directory holds an entry of the name. Only a plain "not
// found" answers no: whatever else a driver says keeps the entry counted
// as present, so a failed restore never removes what it did not make.
bool HoldsEntry(FileSystemDriver::DirectoryObject& directory, const FileSystemDriver::ustring& name) {
  try {
    std::unique_ptr<FileSystemDriver::IteratorObject> entry(directory.GetIterator(name));
    return true;
  } catch (const Common::Error& error) {
    return error.GetCode() != File::kNotFound;
  }
}

} }  // namespace driver_backup_cpp

void FileSystemDriver::Backup(DirectoryObject* directory, IteratorObject* entry, const backup_file_params& params) {
  if (!BackupSupported()) throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  if (params.writer == nullptr) throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);

  // What the pump holds, freed under the operation mutex on every path.
  driver_backup_cpp::HeldEntry<BackupObject> held{directory, nullptr, nullptr};
  directory->AddRef();

  if (entry != nullptr && entry->FileType() == FILE_TYPE_REGULAR) {
    FileObject* file = held.directory->Open(entry);
    held.file.reset(ConvertFile(file, false, false));
    held.object.reset(file->Backup(params.flags));
  } else if (entry != nullptr && static_cast<unsigned int>(entry->FileType()) > 127) {
    const unsigned int id = held.directory->FindSubdir(ustring(entry->FileName()));
    DirectoryObject* subdirectory = GetDirectoryObject(id);
    subdirectory->AddRef();
    held.directory->DecRef();
    held.directory = subdirectory;
    held.object.reset(held.directory->Backup(nullptr, params.flags));
  } else {
    held.object.reset(held.directory->Backup(entry, params.flags));
  }

  driver_backup_cpp::Unlocked unlocked(m_operationMutex);
  std::unique_ptr<file_backup_stream> chunk;
  unsigned int previous = 0;
  long long total = 0;
  for (;;) {
    unsigned int kind = held.object->kind;
    if (kind == 0) break;
    if (params.callback != nullptr) {
      if (params.callback->GetCanceled()) throw Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
      kind = held.object->kind;
      if (kind == 0) break;
    }
    if (kind != previous) {
      previous = kind;
      chunk.reset();
      chunk = params.writer->CreateChunk(static_cast<char>(kind & 0xFF));
      if (!chunk) throw driver_backup_cpp::TakeError(*params.writer);
    }
    const unsigned long long size = held.object->chunkSize;
    const unsigned long long align = held.object->alignment == 0 ? 1 : held.object->alignment;
    std::unique_ptr<file_backup_raw_data_factory::raw_data> block = chunk->CreateRawData(size + align - 1);
    if (!block || !block->buffer || block->capacity < size + align - 1) {
      Common::Error failed = driver_backup_cpp::TakeError(*chunk);
      if (failed.GetCode() == 0) failed = Common::Error(COMMON_LOCATION, File::kOutOfMemory, TEXT_FILE_OUT_OF_MEMORY);
      throw failed;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(block->buffer.get());
    block->offset = (align - address % align) % align;
    block->length = size;
    unsigned long long n = 0;
    {
      Common::ScopedLock<Mutex> lock(m_operationMutex);
      n = held.object->Read(block->Data());
    }
    if (n == 0) continue;
    // A driver that claims more than it was given room for is not believed.
    if (n > size) throw Common::Error(COMMON_LOCATION, File::kBackupError, TEXT_FILE_BACKUP_ERROR);
    block->length = n;
    chunk->Write(std::move(block));
    const Common::Error& written = chunk->PeekError();
    if (written.GetCode() != 0) throw driver_backup_cpp::TakeError(*chunk);
    if (params.callback != nullptr) {
      total += static_cast<long long>(n);
      params.callback->SetProcessed(total);
    }
  }
}

void FileSystemDriver::Restore(DirectoryObject* directory, const ustring& name, const restore_file_params& params) {
  if (!RestoreSupported()) throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);
  if (params.reader == nullptr) throw Common::Error(COMMON_LOCATION, File::kUnsupported, TEXT_FILE_UNSUPPORTED);

  driver_backup_cpp::HeldEntry<RestoreObject> held{directory, nullptr, nullptr};
  directory->AddRef();
  std::unique_ptr<unsigned char[]> storage(new unsigned char[kRestoreBlockSize]);
  unsigned char* const buffer = storage.get();
  // What this restore made is taken away again when it fails, so that a
  // full volume or a broken stream leaves no partial entry behind; an entry
  // that was there before stays.
  bool madeFile = false;
  bool madeDirectory = false;
  FileObject* madeObject = nullptr;
  const auto pump = [&] {
    driver_backup_cpp::Unlocked unlocked(m_operationMutex);
    std::unique_ptr<ri_file> chunk;
    // A failure ends the entry: what is left of its chunk is let go
    // uninflated, so a full volume does not wait for gigabytes more.
    struct LetGo {
      file_backup_reader& reader;
      std::unique_ptr<ri_file>& chunk;
      int unwinding = std::uncaught_exceptions();
      ~LetGo() {
        if (chunk && std::uncaught_exceptions() > unwinding) reader.Abandon(chunk);
      }
    } letGo{*params.reader, chunk};
    char kind = 0;
    bool fresh = false;
    long long total = 0;
    for (;;) {
      if (params.callback != nullptr && params.callback->GetCanceled())
        throw Common::Error(COMMON_LOCATION, File::kCanceled, TEXT_FILE_CANCELED);
      if (!chunk) {
        chunk.reset(params.reader->NextChunk(kind));
        if (!chunk) {
          const Common::Error& failed = params.reader->PeekError();
          if (failed.GetCode() != 0) throw driver_backup_cpp::TakeError(*params.reader);
          if (!held.object) throw File::Damage(COMMON_LOCATION, "backup stream", File::kSingle, "no chunk at all");
          Common::ScopedLock<Mutex> lock(m_operationMutex);
          held.object->Finish();
          break;
        }
        fresh = true;
      }
      unsigned long got = 0;
      chunk->Read(buffer, kRestoreBlockSize, got);
      const Common::Error& read = chunk->PeekError();
      // A short read at the end of a chunk is no failure.
      if (read.GetCode() == File::kEof)
        chunk->ClearError();
      else if (read.GetCode() != 0)
        throw driver_backup_cpp::TakeError(*chunk);
      if (got == 0 && !fresh) {
        chunk.reset();
        continue;
      }
      {
        Common::ScopedLock<Mutex> lock(m_operationMutex);
        if (!held.object) {
          const auto chunkKind = static_cast<unsigned char>(kind);
          if (chunkKind == FileBackup::kChunkDosAttributes && got < 4)
            File::ThrowCorrupted(COMMON_LOCATION, "backup stream chunk", 0, "attributes of %lu bytes, fewer than 4", got);
          const unsigned int attributes = chunkKind == FileBackup::kChunkDosAttributes ? Common::LoadLE32(buffer) : 0u;
          if (chunkKind == FileBackup::kChunkDosAttributes && (attributes & driver_backup_cpp::kDirectoryAttribute) != 0) {
            try {
              held.directory->CreateDir(name);
              madeDirectory = true;
            } catch (const Common::Error& error) {
              if (error.GetCode() != File::kAlreadyExist) throw;
            }
            DirectoryObject* created = GetDirectoryObject(held.directory->FindSubdir(name));
            created->AddRef();
            held.directory->DecRef();
            held.directory = created;
            held.object.reset(held.directory->Restore(params.flags));
          } else {
            const bool existed = driver_backup_cpp::HoldsEntry(*held.directory, name);
            FileObject* file = held.directory->Create(name);
            madeFile = !existed;
            held.file.reset(ConvertFile(file, true, false));
            if (madeFile) madeObject = file;
            held.object.reset(file->Restore(params.flags));
          }
        }
        held.object->Write(static_cast<unsigned char>(kind), buffer, got);
      }
      if (got == 0) {
        // An empty chunk reaches the restore object once, as a write of 0.
        chunk.reset();
        continue;
      }
      if (params.callback != nullptr) {
        total += static_cast<long long>(got);
        params.callback->SetProcessed(total);
      }
      fresh = false;
    }
  };
  try {
    pump();
  } catch (...) {
    // The operation mutex is held again here.
    if (madeFile || madeDirectory) {
      held.object.reset();
      // The data goes first: on a full volume the removal itself may need
      // the room the data took.
      if (madeObject != nullptr) {
        try {
          madeObject->Truncate(0);
        } catch (const Common::Error&) {
          // The removal below still tries.
        }
      }
      held.file.reset();
      if (held.directory != directory) {
        directory->AddRef();
        held.directory->DecRef();
        held.directory = directory;
      }
      try {
        if (madeFile)
          directory->Remove(name);
        else
          directory->RemoveDir(name);
      } catch (const Common::Error&) {
        // The restore's own failure is the one the caller hears of.
      }
    }
    throw;
  }
}

bool DriverTree::RestoreOverStandingFile(ro_dir& dir, const ioctl_restore_file& request, Common::Error& result) {
  if (request.freshOnly || IsEmpty(request.name)) return false;
  auto* view = dynamic_cast<i_dir*>(&dir);
  if (view == nullptr) return false;
  bool regular = false;
  {
    std::unique_ptr<i_dir::iterator> entry(view->GetIterator(request.name));
    regular = entry && !entry->IsErrorPending() && entry->FileType() == FILE_TYPE_REGULAR;
  }
  view->ClearError();
  if (!regular) return false;
  restore_file_params params = request.params;
  if (request.shown != nullptr) params.shown = request.shown;
  // A driver's folder keeps no rename for later: when the old file cannot
  // be moved aside the temporary one is taken away and the old one stays.
  bool pending = false;
  result = RestoreFile(&dir, request.name, params, true, pending);
  return true;
}
