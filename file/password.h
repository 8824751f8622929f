#pragma once

// The application's answer to a share that asks for a password: a callback
// that receives the directory of the host and a proposed user name, and
// answers whether it stored credentials. One process-wide setting, and a
// per-thread one that wins over it, so that a thread can also say "ask
// nobody" (an explicit null) while other threads keep prompting.

class i_dir;

using PasswordCallback = bool (*)(i_dir* dir, const unsigned short* proposedUser);

// With `global`: replaces the process-wide callback and returns the previous
// one. Without: replaces the calling thread's own setting and returns a
// token that, passed back the same way, restores the earlier state exactly,
// also "no setting" (whose token is all bits set and is never called).
PasswordCallback SetPasswordCallback(PasswordCallback callback, bool global);

// The calling thread's own setting when it has one (possibly null), else the
// process-wide callback.
PasswordCallback GetPasswordCallback();
