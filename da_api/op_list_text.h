#pragma once

// The operation list: the queued operations of the history, with the state
// of the disks they apply to, as an 8-bit text, and the text turned back
// into the same queue on a freshly loaded model. A smaller pair writes and
// restores only the state of the working computer (letters, mount paths,
// locks, pending checks).
//
// The text is word-based: runs of characters 0x01..0x20 and '=' separate
// words; single- or double-quoted parts keep their separators (the quotes
// are dropped). Numbers are decimal on writing and read with C's automatic
// base. Byte arrays and texts are written as letters 'a'..'p', one nibble
// each.

#include <map>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/text.h"
#include "fdisk/ver2c/shared_codes.h"

// Results of the four calls (the numbers of the interface's error
// property).
namespace OpListResult {
constexpr unsigned int kOk = 0;
constexpr unsigned int kTwoComputers = 2;   // save: two computers would be the working one
constexpr unsigned int kInconsistent = 3;   // the queue does not apply again; save: unwritable text
constexpr unsigned int kNoText = 5;
constexpr unsigned int kVersion = 6;        // no version line, or not version 2
// lock_mbr or a locked partition without a current disk
constexpr unsigned int kLockWithoutDisk = NoDisk::kOpListResult;
constexpr unsigned int kNoPartition = 8;    // a locked partition line matches no partition
constexpr unsigned int kTruncated = 9;      // the text ends early
constexpr unsigned int kCheck = 10;         // a file-system check found an error that must not be
constexpr unsigned int kBadValue = 11;      // a zero or repeated id or size, a bad encoding or block
constexpr unsigned int kLock = 12;          // a volume could not be locked
}  // namespace OpListResult

// Translations of the text's identifiers into the model's. A lookup of a
// missing key inserts it with 0 and yields 0.
struct DaLoadIDMaps {
  std::map<unsigned int, unsigned int> computers;
  std::map<unsigned int, unsigned int> disks;
  std::map<unsigned int, unsigned int> partitions;
};

// Appends the state block of the working computer, the chosen disks
// (those of `computer` too), the trace line and the commands. Afterwards
// the queue is applied again (keep) or discarded.
unsigned int DaSaveOps(std::string& text, bool keep, unsigned int computer);
unsigned int DaSaveState(std::string& text);
// Discards the queue, recognises the disks and partitions of the text,
// restores letters, locks and checks and queues the commands again.
// Without maps the model's partitions take the text's ids (the others are
// numbered anew, odd and above 217); disks and computers, whose ids the
// model cannot change, are translated. `error` is the check failure of
// result 10, else the OK error.
unsigned int DaLoadOps(const char* text, Common::Error& error, DaLoadIDMaps* maps);
unsigned int DaLoadState(const char* text);

// The text layer on its own.
namespace OpListText {

class WordReader {
 public:
  explicit WordReader(const char* text) : m_at(text) {}
  // The next word; false at the end of the text.
  bool Next();
  const std::string& Word() const { return m_word; }

 private:
  const char* m_at;
  std::string m_word;
};

// C's automatic base (decimal, 0x hexadecimal, leading 0 octal); a word
// that is no number reads as 0.
unsigned long long Number(const std::string& word);
unsigned long long Decimal(const std::string& word);

// Two letters per byte, high nibble first.
void PutBytes(std::string& out, const unsigned char* bytes, std::size_t count);
// The bytes of the complete letter pairs before the first character that
// is not a letter.
std::vector<unsigned char> Bytes(const std::string& word);
// Four letters per code unit, most significant nibble first; an empty text
// is the single zero unit.
void PutCommandText(std::string& out, const unsigned short* text);
Common::WString CommandText(const std::string& word);
// Four letters per code unit, least significant nibble first; "*" for an
// empty path.
void PutPathText(std::string& out, const unsigned short* text);
// False for a bad encoding (a last group of one or two letters).
bool PathText(const std::string& word, Common::WString& out);
// The word in quotes when it holds separators or quotes: double quotes,
// single ones when it holds a double quote. False when it holds both kinds.
bool PutQuoted(std::string& out, const std::string& word);

}  // namespace OpListText
