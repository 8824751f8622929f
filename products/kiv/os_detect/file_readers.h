#pragma once

// The small readers of boot files the detection uses: sizes from directory
// entries, whole files with a bound, lines and INI sections.

#include <memory>
#include <string>

#include "common/text.h"

class rio_dir;

namespace kiv {
namespace os_detect_detail {

// Loaders and boot files are far smaller; a larger file is taken as
// unreadable rather than read into memory.
constexpr unsigned long long kReadFileBound = 16ull * 1024 * 1024;

// The entry's size; 0 when the file cannot be found.
unsigned long long GetFileSize(rio_dir* dir, const Common::WString& path);
// The whole file into `holder`; the number of bytes, or 0 (holder left
// as it was) for a file that is empty, missing, above the bound, or whose
// read fails or brings fewer bytes than its size.
unsigned int ReadFile(rio_dir* dir, const Common::WString& path, std::unique_ptr<char[]>& holder);

bool GetLine(std::string& line, const char* buffer, unsigned int& position, unsigned int length);
bool GetSectionName(std::string& name, const std::string& line);
void GetCommandAndValue(std::string& command, std::string& value, const std::string& line);
std::string GetCommandValue(rio_dir* dir, const Common::WString& file, const std::string& section,
                            const std::string& command);
void SkipSpacesFor(const char* text, unsigned int& position);
void SkipSpacesBack(const char* text, unsigned int& end);
void SkipCommandFor(const char* text, unsigned int& position);

}  // namespace os_detect_detail
}  // namespace kiv
