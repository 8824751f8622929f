#pragma once

// Marks what the shared library exports; everything else is hidden.
#define KESTROM_EXPORT __attribute__((visibility("default")))
// A member of an exported class that stays inside the library, and an
// explicit specialisation over standard types (which the compiler would
// otherwise give the default visibility of its arguments).
#define KESTROM_HIDDEN __attribute__((visibility("hidden")))
