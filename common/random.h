#pragma once

// Fills `size` bytes with random bytes from the kernel's generator
// (getrandom(2)). Both modes read the same source: once the kernel pool is
// initialised it never blocks and never runs short, so `strong` only documents
// what the caller needs. False when the kernel cannot deliver; there is no
// weaker fallback, so ids and padding are never predictable.
bool Randomize(void* buffer, unsigned int size, bool strong);
