#pragma once

// Text, checksum and ARC-path helpers of the boot code: comparisons and
// searches over narrow and UTF-16 text, the byte-for-byte conversions
// between UTF-16 and the 8-bit text of boot files (no code page: a unit
// keeps its low byte, a byte becomes the unit of the same value), a CRC-16,
// and the ARC paths "multi(0)disk(0)rdisk(R)partition(P)\dir" that NT boot
// files name system directories with. Global functions, as the boot-file
// parsers call them.

#include <cwchar>
#include <string>

#include "common/error.h"
#include "common/text.h"

// Comparisons and searches.
bool CompareIgnoreCase(const std::string& a, const std::string& b);
bool CompareIgnoreCase(const std::string& a, const char* b);
bool CompareIgnoreCase(const Common::WString& a, const Common::WString& b);
// Equal length, and every unit equal or both a blank (space or no-break space).
bool CompareIgnoreSpace(const unsigned short* a, const unsigned short* b);
// 0 when equal after tolower, 1 otherwise (no ordering).
int Wcscmpi(const wchar_t* a, const wchar_t* b);
// First index of the needle without regard to ASCII case; -1 when none or
// when the haystack is empty. An empty needle is at 0.
int Stristr(const char* haystack, const char* needle);
// Whether the needle's bytes occur anywhere in the block.
bool Memstr(const void* block, const char* needle, int length);
bool IsAnsiString(const std::string& text);
bool IsAllBytesEqu(const void* block, unsigned int length);
bool CheckHardDiskBiosNum(unsigned int number);

// Conversions and small edits.
// Narrowed up to the first unit whose low byte is 0.
std::string GetAnsiByFileString(const Common::WString& text, bool flag = false);
// Widened up to the first zero byte.
Common::WString GetFileStringByAnsi(const std::string& text, bool flag = false);
bool GetStrBool(const Common::WString& text);
void RemoveMicrosoftFromName(std::string& name);
Common::WString GetDummyFileName(const Common::WString& name);
void GetStringBetweenChars(std::string& text, char c);
void GetStringBetweenChars(Common::WString& text, unsigned short c);
// CRC-16 (polynomial 0x1021, register from 0, no augmentation).
unsigned short Crc16(const void* block, unsigned int length);

// ARC paths.
int ParseMulti(const std::string& path, const char* word);
int GetRdiskByMulti(const std::string& path);
int GetPartitionByMulti(const std::string& path);
bool CheckMulti(const std::string& path);
Common::WString GetSysDirByMulti(const std::string& path);
void SetMultiNum(std::string& path, const char* word, unsigned int number);
// The one component "word(number)" an entry's key names: the first
// occurrence of the word (any letter case), directly followed by "(" with a
// ")" somewhere after it. GetMultiNum reads the number in the radix and sets
// `number` only when the text is a whole number that fits 32 bits;
// SetMultiNum writes it (radix 10: decimal without leading zeros; otherwise
// eight upper-case hexadecimal digits). Both answer false, changing
// nothing, when the path lacks the component.
bool GetMultiNum(const std::string& path, const char* word, unsigned int radix, unsigned int& number);
bool SetMultiNum(std::string& path, const char* word, unsigned int radix, unsigned int number);
std::string GenerateMulti(int rdisk, int partition, const Common::WString& systemDirectory);

namespace kiv {

// An error whose text is the template with its placeholder 0 replaced by
// the argument (narrow arguments are widened byte for byte).
Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const std::string& argument);
Common::Error MakeFormattedError(unsigned long long location, unsigned int code, const Common::WString& templateText,
                                 const Common::WString& argument);

}  // namespace kiv
