#pragma once

// The NFS tree's way to the NFS browser: browser iterators as directory
// iterators of hosts (141) and exports (142), and identifiers compared
// exactly (export paths are case-sensitive). Ownership and errors as in
// smb_browsing.h.

#include <string>

#include "common/error.h"
#include "file/file.h"
#include "linex/smb_supp/browser.h"

namespace NfsBrowsing {

using Holder = LinuxEx::BaseHolder;
using Text = std::basic_string<unsigned short>;

// For tests: the browser used from now on (null: the process-wide one).
void UseBrowser(LinuxEx::NfsBrowser* browser);
LinuxEx::NfsBrowser* Browser();

i_dir::iterator* CreateHostIterator(Common::Error& error);
// Starts on the named server (asked for its exports when not yet known).
i_dir::iterator* CreateHostIterator(const Text& name, Common::Error& error);
i_dir::iterator* CreateHostSelfIterator(Holder* host, Common::Error& error);
i_dir::iterator* CreateShareIterator(Holder* host, Common::Error& error);
i_dir::iterator* CreateShareIterator(Holder* host, const Text& path, Common::Error& error);
i_dir::iterator* CreateShareSelfIterator(Holder* share, Common::Error& error);

Holder* GetHolderByIterator(i_dir::iterator* iterator);
// Copies the name of a the_identifier; false (and `name` untouched) else.
bool GetNameByIdentifier(const file_identifier* id, Text& name);
// 0 for equal names; 1 when either has no name; else their exact order.
int CompareIDs(const file_identifier* a, const file_identifier* b);

}  // namespace NfsBrowsing
