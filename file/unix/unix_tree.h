#pragma once

// What the containers and the directories inside a mount ask of the Unix
// tree and its mount manager. Until the tree exists these answer as a tree
// without entries would: no name is a full path of the tree, no directory is
// found, no special directory is known (0x4000E), and there is no tree root.

#include "common/error.h"
#include "file/file.h"

namespace UnixTree {

// True when `name` is a full path of the tree (one that an entry claims).
bool IsFullPath(const unsigned short* name);
// The directory that a full path of the tree names; null with `error` set
// when there is none.
rio_dir* GetDir(const unsigned short* path, Common::Error& error);
// A special directory of the tree; null with `error` set when unknown.
rio_dir* OpenSpecialDir(file_type kind, Common::Error& error);
// The process-wide tree root, shared (never deleted by callers); null while
// there is no tree.
rio_dir* GUIFiles();

}  // namespace UnixTree
