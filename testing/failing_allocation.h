#pragma once

// Memory that runs out, on demand: the program that calls these gets the
// global allocation functions of failing_allocation.cpp, which fail
// (std::bad_alloc, or nullptr for the nothrow forms) as the system's do
// when memory is gone. Only the programs that use them link them in.

namespace Testing {

// Every allocation of the calling thread fails while `on`.
void FailAllocationsHere(bool on);

// Every other thread's allocations fail once it has made `spared` of its
// own since the call (a thread that starts then counts from its start);
// -1 stops it. The calling thread's allocations go on.
void FailAllocationsElsewhere(int spared);

// How many allocations failed since the last arming.
unsigned long long FailedAllocations();

}  // namespace Testing
