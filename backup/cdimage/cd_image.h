#pragma once

// The in-memory model of a disc session image: the entries of the disc's
// tree with their three names (ISO 9660, Joliet, UDF), sizes, sectors and
// times, and the builder that owns the tree. Every session is a complete
// image of the tree after it; the model is filled by the builder's
// operations, by the import of an earlier session, and by the planning and
// writing of a session, which set the sector fields.
//
// Sector numbers are absolute 2048-byte sectors of the disc.

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "common/text.h"
#include "file/file.h"

class o_file;
class MD5Context;

namespace Udf {

// ECMA-167 timestamp (1/7.3), in memory in its on-disc order and widths.
// Type 1 (local time): the top four bits of `type_and_zone` are 0001, the
// low twelve the offset from UTC in minutes as a signed 12-bit number;
// -2047 (the field 0x1801) records no offset.
struct TimeStamp {
  std::uint16_t type_and_zone;
  std::int16_t year;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::uint8_t centiseconds;
  std::uint8_t hundreds_of_microseconds;
  std::uint8_t microseconds;
};
static_assert(sizeof(TimeStamp) == 12);

constexpr std::uint16_t kLocalTimeType = 0x1000;
constexpr int kNoZoneOffset = -2047;

// The signed 12-bit offset in minutes.
constexpr int ZoneOffsetMinutes(const TimeStamp& time) {
  const int raw = time.type_and_zone & 0xFFF;
  return raw >= 0x800 ? raw - 0x1000 : raw;
}

}  // namespace Udf

// ISO 9660 recording time (9.1.5): years since 1900, month, day, hour,
// minute, second, and the offset from UTC in 15-minute units.
struct IsoTime {
  std::uint8_t years_since_1900;
  std::uint8_t month;
  std::uint8_t day;
  std::uint8_t hour;
  std::uint8_t minute;
  std::uint8_t second;
  std::int8_t offset;
};
static_assert(sizeof(IsoTime) == 7);

// Entry kinds, as Type() answers them.
enum CDImageFileType : int {
  kCDImageOldFile = 0,      // data already on the disc
  kCDImageNormalFile = 1,   // data copied from a source when the session is written
  kCDImageSpecialFile = 2,  // the streamed archive of a builder without UDF
  kCDImageSpecialFileUdf = 3,
  kCDImageDir = 4,
};

// The largest file that keeps an ISO 9660 name (ISO 9660 sizes are 32-bit;
// the last sector's worth stays below 2^31).
constexpr long long kCDImageMaxIsoFileSize = 0x7FFFF800;
// Longest component of a path and longest name with an ISO name, in units.
constexpr std::size_t kCDImageMaxNameUnits = 110;
constexpr std::size_t kCDImageMaxIsoNameUnits = 31;
// Directories deeper than this have no ISO name (ISO 9660 allows 8 levels).
constexpr int kCDImageMaxIsoDepth = 6;

class CDImageFile {
 public:
  explicit CDImageFile(const Common::WString& entryName);
  virtual ~CDImageFile();
  CDImageFile(const CDImageFile&) = delete;
  CDImageFile& operator=(const CDImageFile&) = delete;

  virtual int Type() const = 0;
  bool IsDir() const { return Type() == kCDImageDir; }
  // Whether its Joliet record can be written before its data: all but an
  // archive streamed into a UDF session whose length is not fixed yet.
  virtual bool InJoliet() const { return true; }

  // Stores the size; a file larger than kCDImageMaxIsoFileSize is listed in
  // Joliet and UDF only.
  void SetSize(long long newSize);

  Common::WString name;  // Joliet and UDF name; empty for the root and boot images
  std::string iso_name;  // empty: not in the ISO 9660 tree; the root's is "\0"
  long long size = 0;
  std::uint32_t sector = 0;
  std::uint32_t udf_sector = 0;  // its UDF File Entry
  Udf::TimeStamp time{};
};

class CDImageOldFile : public CDImageFile {
 public:
  explicit CDImageOldFile(const Common::WString& entryName) : CDImageFile(entryName) {}
  ~CDImageOldFile() override;
  int Type() const override { return kCDImageOldFile; }

  // Its File Entry is on the disc already at udf_sector; otherwise the next
  // UDF area writes one and sets this.
  bool has_udf_entry = false;
};

class CDImageNormalFile : public CDImageFile {
 public:
  // Takes over `data` (may be null until set).
  CDImageNormalFile(const Common::WString& entryName, si_file* data);
  ~CDImageNormalFile() override;
  int Type() const override { return kCDImageNormalFile; }
  // Copies the source into the session in chunks of at most 64 KiB, each
  // padded to whole sectors and added to the digest.
  virtual Common::Error WriteData(o_file* out, MD5Context& digest);

  std::unique_ptr<si_file> source;
};

// A boot image: the loader followed by the source. Not in the tree.
class CDImageBoot : public CDImageNormalFile {
 public:
  CDImageBoot(si_file* image, si_file* loaderFile, std::uint32_t loaderBytes);
  ~CDImageBoot() override;
  // The loader's sectors, the first one carrying the image's own sector at
  // bytes 12 to 15, then the image.
  Common::Error WriteData(o_file* out, MD5Context& digest) override;

  std::uint32_t loader_size;
  std::unique_ptr<si_file> loader;
};

class CDImageDir;

// The archive streamed into the session.
class CDImageSpecialFile : public CDImageFile {
 public:
  CDImageSpecialFile(const Common::WString& entryName, CDImageDir* owner, bool withUdf);
  ~CDImageSpecialFile() override;
  int Type() const override { return with_udf ? kCDImageSpecialFileUdf : kCDImageSpecialFile; }
  // An archive of a length fixed before its session (the least it may
  // take is the most) is listed in Joliet too: an ISO 9660 reader sees it
  // in its own session, not only in the next.
  bool InJoliet() const override { return !with_udf || min_size == size; }

  CDImageDir* parent;
  long long min_size = 0;
  long long written = 0;
  long long padding_threshold = 0;
  std::uint32_t metadata_end = 0;
  o_file* target = nullptr;
  bool with_udf;
  bool rewritable = false;

  // Takes at most size - written bytes into the target; `done` tells how
  // many. The target's error comes back, moved out of it.
  Common::Error Write(const void* data, unsigned long length, unsigned long& done);
};

class CDImageDir : public CDImageFile {
 public:
  // The root: its ISO name is "\0", its numbers 1, its parent itself, its
  // time now.
  CDImageDir();
  // A directory under `owner`; the caller sets its time.
  CDImageDir(const Common::WString& entryName, CDImageDir* owner);
  ~CDImageDir() override;
  int Type() const override { return kCDImageDir; }

  // Parent steps to the root (the root 0).
  int Depth() const;
  // Children that are not directories.
  std::uint32_t FileCount() const;
  // The first child whose name equals `entryName` with a to z folded.
  CDImageFile* Find(const Common::WString& entryName) const;
  // Unlinks and destroys the entry.
  void Remove(CDImageFile* entry);
  // Appends an entry and takes it over.
  void Append(CDImageFile* entry);

  // Sorts the children by name and sizes the Joliet extent; appends the
  // subdirectories to the Joliet chain after `last` and answers the new
  // last one.
  CDImageDir* GetJolietSubdirs(CDImageDir* last);
  // The same for the ISO 9660 view: iso_children, iso_dir_size, next_iso.
  CDImageDir* GetAsciiSubdirs(CDImageDir* last);
  // Gives each normal file its data sectors from `next` on; answers the
  // sector after them.
  std::uint32_t AssignDataSectors(std::uint32_t next);
  // Writes the normal files' data in children order, each turning into an
  // old entry once written; the first failure is the answer.
  Common::Error WriteData(o_file* out, MD5Context& digest);
  // The directory's ISO 9660 and Joliet extents, sector by sector; a short
  // write leaves 0x40004 on `out`.
  void WriteAsciiDirectory(o_file* out, MD5Context& digest);
  void WriteJolietDirectory(o_file* out, MD5Context& digest);

  // Places this directory's UDF area from sector `next`: its File Entry,
  // its directory data, then a File Entry for each child that needs a new
  // one. Answers the first sector after it.
  std::uint32_t AssignUdfSectors(std::uint32_t next);
  // Writes the area AssignUdfSectors placed, sector by sector. A short
  // write leaves 0x40004 on `out`; any error on `out` stops it there.
  // Logical blocks count from `partitionStart`.
  void WriteUdfDirectory(o_file* out, std::uint32_t partitionStart);

  std::uint32_t iso_dir_size = 0;
  std::uint32_t iso_dir_sector = 0;
  std::uint32_t udf_dir_size = 0;
  CDImageDir* next_joliet = nullptr;
  CDImageDir* next_iso = nullptr;
  std::list<std::unique_ptr<CDImageFile>> children;
  std::vector<CDImageFile*> iso_children;
  std::uint32_t joliet_number = 0;
  std::uint32_t iso_number = 0;
  CDImageDir* parent;
};

// The builder's interface.
class CDImageBuilder : public virtual file_object {
 public:
  // Adds a file whose data comes from `file`, which it takes over in every
  // case.
  virtual void AddFile(si_file* file, const unsigned short* path) = 0;
  // The BIOS boot image: a loader of whole sectors and an image of whole
  // 512-byte units. Both files are taken over in every case.
  virtual void AddBootCode(si_file* loader, si_file* image) = 0;
  // A BIOS boot program of 2048 or 4096 bytes, loaded whole.
  virtual void AddMSBootCode(si_file* file) = 0;
  // The EFI boot image, whole 512-byte units.
  virtual void AddEfiBootCode(si_file* file) = 0;
  ~CDImageBuilder() override;
};

// Once an operation failed, every further one is refused (AddFile still
// deletes its file) until the caller has taken the error.
class CDImageBuilderISO : public CDImageBuilder, public o_file {
 public:
  explicit CDImageBuilderISO(bool withUdf);
  ~CDImageBuilderISO() override;

  void AddFile(si_file* file, const unsigned short* path) override;
  void AddBootCode(si_file* loader, si_file* image) override;
  void AddMSBootCode(si_file* file) override;
  void AddEfiBootCode(si_file* file) override;
  // The archive to be streamed into the session through Write.
  void AddSpecialFile(const unsigned short* path, long long minSize, long long maxSize);
  void RemoveSpecialFile();
  // Renames or moves an old entry, or renames the UDF special file in its
  // directory.
  void Rename(const unsigned short* oldPath, const unsigned short* newPath);
  // Removes an old entry.
  void Remove(const unsigned short* path);
  // Null empties the label; a refused unit gives 0x4001F.
  void SetVolumeLabel(const unsigned short* label);
  // Appends streamed bytes to the special file.
  void Write(const void* data, unsigned long length, unsigned long& done) override;
  // Closes the special file: pads its last sector, ends the session with
  // the UDF area or zero sectors, and rewrites the metadata of an image
  // file whose archive came out shorter than planned. A recorded session
  // whose ISO 9660 and Joliet trees could not list the archive (its length
  // was not known when they were written) stays modified while the medium
  // has room for a closing session, whose trees then list it.
  void Flush() override;

  // Plans one session from `sessionStart` on a medium of `discEnd` sectors
  // and writes it into `out` from its first sector: descriptors, path
  // tables, directories, boot images, file data, then the UDF area or the
  // padding. With a special file it stops before the archive's bytes,
  // which come through Write; Flush ends the session. A non-zero `fixedEnd`
  // rewrites the metadata only, up to exactly that sector.
  void BurnEx(o_file* out, std::uint32_t sessionStart, std::uint32_t discEnd, std::uint32_t fixedEnd);
  // A session at sector 0 of an image file, which Flush may rewrite.
  void WriteImage(ro_file* out, std::uint32_t discEnd);
  // Padding left to the special file's end once `n` more bytes pass the
  // threshold; 0 before it and at the end.
  std::uint32_t GetPaddingAtEOF(std::uint32_t n) const;
  void GetImageMD5(unsigned char* digest) const;

  // Reads the directory tree of the previous session back into the model
  // (before anything is added): from its UDF file system when it carries
  // one of ours, else from its Joliet directories. `reader` stands at the
  // session's first byte and ends after the disc's last recorded sector;
  // the outcome is the builder's error.
  void LoadPreviousSession(ri_file* reader);
  // From the volume descriptors at the start of `reader` (a medium whose
  // sessions are emulated in one track): the sector where the next session
  // starts, 0 for a blank medium.
  static Common::Error GetEmulatedSessionSize(i_file* reader, unsigned& size);

  // The estimated session length in sectors.
  std::uint32_t CalculateRawTrackSize(bool withFiles);
  // The track to ask for when `room` sectors are free, or 0 when the
  // session does not fit.
  std::uint32_t CalculateTrackSize(std::uint32_t room);

  // Writes the UDF area of a session that `out` has reached up to the
  // first directory's File Entry: every directory's area over the Joliet
  // chain, the File Set Descriptor at `fsd_sector`, both volume descriptor
  // sequences, the integrity descriptor and the anchors up to the session's
  // end. Sets session_sectors. An error of a directory's area moves into the
  // builder; an error after that stays on `out`.
  void WriteUdfStructures(o_file* out, std::uint32_t session_start, std::uint32_t fsd_sector);

  bool with_udf;
  std::unique_ptr<CDImageDir> root;
  CDImageSpecialFile* special_file = nullptr;
  std::unique_ptr<CDImageNormalFile> boot_image;
  std::unique_ptr<CDImageNormalFile> efi_boot_image;
  bool modified = false;
  std::uint32_t boot_load_sectors = 0;
  std::uint32_t boot_catalog_sector = 0;
  std::uint32_t session_sectors = 0;
  // The medium's end that the last BurnEx was given: Flush knows from it
  // whether a closing session still fits.
  std::uint32_t disc_end = 0;
  // Where the streamed archive's data must end for the UDF area to be
  // where the session's first anchor points; 0 without that anchor.
  std::uint32_t udf_data_end = 0;
  // The session's sector 256 holds an anchor (its UDF layout was known
  // when it started).
  bool udf_first_anchor = false;
  // Sessions are parted by a lead-out and a lead-in (a CD): a further
  // session costs their sectors too.
  bool session_gaps = false;
  // The session grows the one volume that starts at the medium's first
  // sector (a rewritable DVD, whose sessions are only emulated): once the
  // recorder copies its descriptors to the medium's start, they must state
  // where the whole volume ends, which is also where the next session goes.
  bool grown_volume = false;
  unsigned char image_md5[16] = {};
  Common::WString volume_label;
};

// The ISO 9660 name of a long name, or empty: at most 31 units of 0-9, A-Z,
// "_" and one "."; a to z are folded up.
std::string GetAsciiName(const Common::WString& name);
// Whether a unit may stand in a long name or a volume label.
bool GoodJolietChar(unsigned short unit);
// Folds a to z up in place; nothing else changes.
void ToUpper(Common::WString& text);
// The directory that holds the last component of `path` (separators "/"
// and "\"), which goes to `name`; with `create`, missing directories are
// made with the root's time. Null for an empty path, one ending in a
// separator, a component that is empty after trailing dots and spaces are
// cut, longer than 110 units or holding a refused unit, or a file on the
// way.
CDImageDir* FindDir(CDImageDir* root, const unsigned short* path, bool create, Common::WString& name);
void ConvertTime(Udf::TimeStamp& out, const IsoTime& in);
void ConvertTime(IsoTime& out, const Udf::TimeStamp& in);
// The current local time as a type-1 timestamp with the local offset.
Udf::TimeStamp CurrentUdfTime();
bool AllZero(const unsigned char* begin, const unsigned char* end);

// Stable orders of entries: by name unit by unit, and by ISO name byte by
// byte, the shorter first on a common prefix.
bool NameBefore(const CDImageFile& a, const CDImageFile& b);
bool AsciiNameBefore(const CDImageFile& a, const CDImageFile& b);
void SortByName(std::list<std::unique_ptr<CDImageFile>>& entries);
void SortByAsciiName(std::vector<CDImageFile*>& entries);
// Orders the whole tree for ISO 9660 and Joliet: children, the two chains
// and numbers, and every directory's extent sizes.
void SortDirectories(CDImageDir* root);
// Zero sectors that end a session of `n` sectors at max(608, n + 160
// rounded up to 32); answers the sectors reached.
std::uint32_t WritePadding(o_file* out, std::uint32_t n);
// Whether each of `count` 2048-byte sectors is all zero, or holds the blank
// pattern of a wiped disc followed by zeros.
bool AreWipedSectors(const unsigned char* data, std::size_t count);
