#pragma once

// The file version of a Windows executable: the fixed file information of
// the first version resource (first name, first language). The file is
// outside input; every read is checked against its section and the file.

#include "common/text.h"

class ri_dir;
class ri_file;

// The version of the file `name` in `folder` (major: high word of the most
// significant half of the file version, minor: its low word). False when
// the file cannot be opened or read, or has no readable version resource.
bool GetPeVer(ri_dir* folder, const Common::WString& name, unsigned int& major, unsigned int& minor);

// The same over an open file, read from its start.
bool GetPeVer(ri_file* file, unsigned int& major, unsigned int& minor);

// result: 1 when the first version is the greater, -1 when the second is,
// 0 when equal. False when either cannot be read.
bool ComparePeVer(ri_dir* folder1, const Common::WString& name1, ri_dir* folder2, const Common::WString& name2,
                  int& result);
