#pragma once

// Verification of a file archive: every chosen point in time is read back
// chunk by chunk to each chunk's end, so that inflating and the CRC-32 check
// run over all of it, and each point's tail must carry the signature and a
// header position inside the point; content hashes of deduplicated data are
// checked against the store instead of being read. Nothing is written.
//
// GetVerifier picks the verifier: NonEncryptedArchiveVerifier walks the
// archive file from its start (one seek over each point that is not
// chosen), EncryptedArchiveVerifier opens each chosen point at its data
// through the decrypting file. Both run on the caller's thread; Cancel may
// come from any other thread and is seen between reads of at most 1 MiB.

#include <atomic>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "archive/backuper.h"
#include "archive/block_list.h"
#include "archive/callback.h"
#include "archive/dedup_store.h"
#include "archive/slider.h"
#include "backup/crypt/hash.h"
#include "common/error.h"
#include "file/file.h"

namespace Archive {

class EssenceImpl;

// Progress over the chosen points only: the byte ranges of the points that
// are left out count neither in the total nor in a position.
class VerifySlider : public Slider {
 public:
  using Range = std::pair<long long, long long>;  // start, length

  // Without a selection (`pits` empty) nothing is left out. The total is
  // the archive file's size when the slider is made; it is lowered by what
  // is left out. A point that cannot be read stops the list there.
  VerifySlider(Progress* sink, std::atomic<long long>& total, const EssenceImpl& archive,
               const std::vector<unsigned int>& pits);
  // The same from the points' start offsets in archive order.
  VerifySlider(Progress* sink, std::atomic<long long>& total, const std::vector<long long>& pitStarts,
               const std::vector<unsigned int>& pits);

  // `pos` is a position in the archive file.
  void SetCurrentPos(long long pos);
  const std::list<Range>& GetExcluded() const { return m_excluded; }

 private:
  // `complete`: `pitStarts` holds every point, the last ending at the file's
  // end.
  void Exclude(std::atomic<long long>& total, const std::vector<long long>& pitStarts,
               const std::vector<unsigned int>& pits, bool complete);

  std::list<Range> m_excluded;
};

// What both verifiers check from: the archive, the file it is read
// through, the chosen points and the progress over them.
class ArchiveVerifier : public ActivityImpl<VerifySlider> {
 protected:
  ArchiveVerifier(EssenceImpl& essence, ri_file& file, Progress* progress, const std::vector<unsigned int>& pits);

  // Rewinds the file, gives its size and sets up the progress over the
  // chosen points; a file that failed already, or one too short for a
  // signature, fails the check.
  [[nodiscard]] Common::Error Start(long long& size);

  EssenceImpl& m_essence;
  ri_file& m_file;
  std::vector<unsigned int> m_pits;

 private:
  Progress* m_progress;
  std::atomic<long long> m_total{0};
};

class NonEncryptedArchiveVerifier : public ArchiveVerifier {
 public:
  static constexpr unsigned long kBufferSize = 1048576;
  static constexpr std::size_t kHashBatch = 64;

  NonEncryptedArchiveVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                              const std::vector<unsigned int>& pits,
                              std::unique_ptr<RaderidaVedavid::HashChecker> checker);
  ~NonEncryptedArchiveVerifier() override;

  [[nodiscard]] Common::Error Execute() override;
  [[nodiscard]] Common::Error VerifyHashes(const std::vector<Crypto::Hash>& hashes);
  [[nodiscard]] Common::Error VerifyHashesFromMap(const ChunkData& data);
  // Blocks kept in the archive come before the list at `listAt` naming
  // them; one at or past it is damage.
  [[nodiscard]] static Common::Error CheckBlockPositions(const ChunkData& data, long long listAt);

 private:
  std::unique_ptr<RaderidaVedavid::HashChecker> m_checker;
};

class EncryptedArchiveVerifier : public ArchiveVerifier {
 public:
  static constexpr unsigned long kBufferSize = NonEncryptedArchiveVerifier::kBufferSize;

  EncryptedArchiveVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                           const std::vector<unsigned int>& pits);
  ~EncryptedArchiveVerifier() override;

  [[nodiscard]] Common::Error Execute() override;
};

// The verifier for `essence` read through `file` (both stay the caller's
// and must outlive it), or null with the reason in `error`: a file that
// already failed or an archive that is not open give 0x4000D, an archive
// whose key was not given 0x40014. `checker` goes to the verifier of an
// unencrypted archive and is dropped otherwise.
std::unique_ptr<Activity> GetVerifier(EssenceImpl& essence, ri_file& file, Progress* progress,
                                      const std::vector<unsigned int>& pits, Common::Error& error,
                                      std::unique_ptr<RaderidaVedavid::HashChecker> checker);

}  // namespace Archive
