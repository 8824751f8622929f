// Functions of lower layers that libkestrom.so exports for the host. Their
// libraries are not linked whole, so the shared library keeps a function
// only when something in it refers to it: this table does.

#include "backup/archive_create.h"
#include "backup/multi_reader.h"
#include "grub_parser/uefi/bootvars/store_export.h"

namespace lower_exports_cpp { namespace {

using CreateArchiveWithCallback = o_file* (*)(o_dir*, const unsigned short*, ArchiveCallback*,
                                             const MultiFileArchiveParameters&);
using CreateArchiveWithOldCallback = o_file* (*)(o_dir*, const unsigned short*, MultiFileArchiveCallBack*,
                                                const MultiFileArchiveParameters&);

[[gnu::used]] const void* const kHostLowerExports[] = {
    reinterpret_cast<const void*>(static_cast<CreateArchiveWithCallback>(&CreateMultiFileArchive)),
    reinterpret_cast<const void*>(static_cast<CreateArchiveWithOldCallback>(&CreateMultiFileArchive)),
    reinterpret_cast<const void*>(&backupmedia::OpenMultiFileArchive),
    reinterpret_cast<const void*>(&Uefi_SetVariablesDirectory),
};

} }  // namespace lower_exports_cpp
