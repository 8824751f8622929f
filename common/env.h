#pragma once

// Environment variables, string resources, the language number.
//
// The library lives inside the host's process: it never calls setenv(), which
// races the host's threads' getenv() and leaks into every child the host
// starts. SetEnvVariable records an override inside the library instead;
// GetEnvVariable consults the overrides before the process environment, and
// children that need the overrides get BuildChildEnvironment() as their own
// environment vector.

#include <string>
#include <vector>

namespace Common {

// The value (UTF-16; the process environment read as UTF-8) of the variable,
// the library's override first; empty when unset.
std::basic_string<unsigned short> GetEnvVariable(const unsigned short* name);
// The same as 8-bit text: an override in UTF-8, a process variable's bytes as
// they stand.
std::string GetEnvVariable(const char* name);
// Whether the variable is set (also to an empty value) as the library sees
// it: by its override, else in the process environment.
bool IsEnvVariableSet(const char* name);

// Sets the library's override of `name` (a null value: the variable counts as
// unset, whatever the process environment holds). False for a null or empty
// name or one holding "=".
bool SetEnvVariable(const unsigned short* name, const unsigned short* value);
// Drops the override of `name`, so the process environment shows through.
void ClearEnvVariable(const unsigned short* name);

// The process environment with the overrides applied, as "NAME=value" strings
// for a child's environment vector.
std::vector<std::string> BuildChildEnvironment();

}  // namespace Common

// The UTF-16 text of the named string resource, or null when there is none.
// The text lives for the whole process.
const unsigned short* LoadStringResource(const char* name);

// The number of the interface language (TEXT_LANGUAGE_NUMBER).
int GetVersionLanguage();
