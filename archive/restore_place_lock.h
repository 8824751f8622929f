#pragma once

// Keeps two restores out of each other's folders. Each restore writes its
// files under temporary names, takes a killed restore's marks and names for
// leftovers to sweep, and at its end renames, links and rolls back by what
// it found at its start: another restore at work in the same folders at the
// same time reads all of that as its own (or as a dead one's) and removes,
// replaces or trips over it.
//
// So a restore holds, for as long as it runs, an exclusive lock on each
// place it restores into (the target folder, or the nearest folder that
// stands above it) and a shared one on every folder above: two restores
// into one folder, or into a folder and one inside it, take their turns;
// restores into folders side by side run together. The locks are flock(2)
// locks on the folders themselves, advisory, and the system lets them go
// when the holder ends, killed or not.

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace Archive {

class RestorePlaceLock {
 public:
  RestorePlaceLock() = default;
  RestorePlaceLock(const RestorePlaceLock&) = delete;
  RestorePlaceLock& operator=(const RestorePlaceLock&) = delete;
  ~RestorePlaceLock() { Release(); }

  // Takes the locks for `places` (native full paths), waiting while
  // another restore holds one of them: with none of its own held
  // meanwhile, two waiting restores never wait for each other. `waiting`
  // is called once, with the place held, when the first wait begins;
  // `canceled` is asked between tries, and a true answer ends the wait as
  // a cancel. A place whose folders cannot be opened (no right to read
  // one) is locked as far as they can.
  [[nodiscard]] Common::Error Acquire(const std::vector<std::string>& places,
                                      const std::function<void(const std::string&)>& waiting,
                                      const std::function<bool()>& canceled);
  void Release();

 private:
  // Tries once; the place another restore holds, in `busy`, on false.
  bool TryAll(const std::vector<std::string>& places, std::string& busy);

  std::vector<int> m_fds;
};

}  // namespace Archive
