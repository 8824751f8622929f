#pragma once

// A volume handler that serves its volume's sector I/O itself by forwarding
// it to a target disk (the classic disk of a one-piece volume, or a
// composite volume disk), counts the writes and answers the letter, path,
// lock and mount requests of the classic model with fixed values. Its
// recursive mutex guards the target, the write counter and every forwarded
// transfer, so a retargeting or deletion waits for a transfer in progress.

class vol_handler;

// A new hooked handler without target, reference count 1.
vol_handler* CreateHookedVolHandler();
