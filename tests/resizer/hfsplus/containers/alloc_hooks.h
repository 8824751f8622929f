#pragma once

// Allocation counting and failure injection for the container tests: the
// global allocation functions are replaced in alloc_hooks.cpp.

namespace ContainersTest {

// Makes the allocation after `n` more succeed fail (once), as the system
// allocator does when memory runs out: the installed new-handler is called,
// else std::bad_alloc is thrown.
void FailAllocationAfter(unsigned long long n);
void StopFailing();
// Whether the armed failure has been used.
bool FailureUsed();
unsigned long long Allocations();

}  // namespace ContainersTest
