#pragma once

// Runs a function when the object holding this code (libkestrom.so, or the
// program it is linked into) goes: at its dlclose, or at the process's exit
// if it is never unloaded.
//
// The C library's atexit does the same when the call is compiled into a
// shared library, but a sanitizer's interceptor of atexit registers the
// function for the process with no owning object: the function then runs at
// exit, after dlclose has unmapped it. Registering with this object's own
// handle keeps the owner whatever intercepts the call.
namespace Common {

// False when the C library has no memory to record it.
bool AtUnload(void (*function)());

}  // namespace Common
