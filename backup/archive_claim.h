#pragma once

// The claim of an archive on a share where the lock file's byte-range lock
// stays in this kernel (a FUSE mount of an SMB share, one per process): a
// folder beside the lock file that the server makes for one creator, with
// an owner record in it that names its writer. ArchiveWriterLock::Take runs
// these steps in turn; they stand apart so that a test can run the steps of
// several writers in the order a race would.

#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "file/file.h"

namespace backupmedia::archive_claim {

enum class Claim { kTaken, kHeld, kFailed };

// The claim folder beside the lock file `lockName`.
Common::WString ClaimName(const Common::WString& lockName);
// Makes the claim folder and notes this writer in it: kHeld where another
// writer's folder is there.
Claim TryClaim(rio_dir* dir, const Common::WString& claim, Common::Error& error);
// Removes the claim folder with the records in it (the holder, as it ends).
void DropClaim(rio_dir* dir, const Common::WString& claim);
// The holder of `claim` in this process has let it go (after DropClaim,
// whether or not the folder went): a record of this process left in it
// counts as a writer gone from then on.
void LetGo(const Common::WString& claim);

// What a writer saw of a claim folder another writer made.
struct ClaimSight {
  // The folder opened and its owner record read (else nothing below counts).
  bool readable = false;
  // An owner record is there, `record` its bytes (empty: made, not yet
  // written).
  bool noted = false;
  std::string record;
  // The records takers moved aside to judge them, by name, in order.
  std::vector<Common::WString> aside;
  // The claim seen (its name).
  Common::WString claim;
};
ClaimSight SeeClaim(rio_dir* dir, const Common::WString& claim);

// A claim left with no record for this long was made by a writer that died
// before it noted itself: one that lives notes itself right after. Records
// moved aside and left as long were left by a taker killed as it judged.
constexpr auto kUnnotedClaimGone = std::chrono::seconds(10);

// One writer's watch of another's claim over its retries.
class ClaimWatch {
 public:
  enum class Verdict {
    kWait,
    // The record names a writer that is gone: taken over at once.
    kGone,
    // Without a record, and unchanged, for kUnnotedClaimGone.
    kUnnoted,
  };
  Verdict Judge(const ClaimSight& sight, std::chrono::steady_clock::time_point now);

 private:
  bool m_unnoted = false;
  std::chrono::steady_clock::time_point m_since{};
  ClaimSight m_seen;
};

// Takes over the claim judged by `sight` as `verdict` says.
Claim TakeOverClaim(rio_dir* dir, const Common::WString& claim, const ClaimSight& sight, ClaimWatch::Verdict verdict,
                    Common::Error& error);

}  // namespace backupmedia::archive_claim
