#pragma once

// A point in time of an archive as an operation-level object: a
// DaProcessor::ArchivePit that browsers list, compare and clone. A file
// archive's point reads its archive; a sector image's point is a copy of
// what the engine tells about the current point of its archive computer
// (FromCurrentPoint).
//
// The object keeps a weak reference to the archive, never a bare pointer:
// whoever opened the archive holds it in a shared_ptr and closes it by
// dropping that (before the archive's file goes). An object kept past
// that answers as a point of no archive (number 0, no time, no
// description) instead of reading a freed archive.

#include <memory>

#include "archive/facade.h"
#include "processor/backup/archive_pit.h"
#include "processor/browser.h"
#include "processor/text_iface.h"

namespace DaProcessor {

class ArchivePitImpl : public Processor::InterfaceImpl<ArchivePitImpl, ArchivePit, Processor::TextInterface, Processor::BrowserItem> {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;

  // The point numbered `index` of `archive`; none when the archive has no
  // such point (errors of the archive are dropped).
  ArchivePitImpl(const std::shared_ptr<Archive::Essence>& archive, unsigned int index);
  ~ArchivePitImpl() override;

  // The engine's current point of its current archive computer: its
  // number (-1 when there is none, with a zero UID), time, description
  // and type (the reader's types 2, 3, 1 as 1, 3, 2, any other 0).
  static Processor::AutoRef<ArchivePitImpl> FromCurrentPoint();

  // The index plus 1 while the index is below the archive's number of
  // points, else 0.
  int GetId() const override;
  bool GetDescription(Processor::String& description) const override;
  long long GetTime() const override;
  const Guid* GetUID() const override { return &m_id; }
  // Full 0, incremental 1, differential 2 (the archive's types 2, 0, 1).
  unsigned int GetType() const override;
  // Kind 0: the date and time (short with flag bit 0, else medium); kind 1:
  // the description.
  bool GetText(unsigned int kind, Processor::String& text, unsigned int flags) override;
  // Another ArchivePit with the same GetId().
  bool Equal(Processor::Interface* other) const override;
  int Compare(Processor::Interface* other) const override;
  // A new object naming the same point when the archive still has it, else
  // the next one after it, else none.
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;

  unsigned int GetIndex() const { return m_index; }
  // The point while the archive is open and has it; null otherwise.
  const Archive::Pit* GetPit(std::shared_ptr<Archive::Essence>& archive) const;

 private:
  explicit ArchivePitImpl(const std::weak_ptr<Archive::Essence>& archive);
  ArchivePitImpl() = default;

  // Set for a point copied from the engine; the fields below hold it.
  bool m_copied = false;
  int m_copiedId = -1;
  long long m_copiedTime = 0;
  Processor::String m_copiedDescription;
  unsigned int m_copiedType = 0;

  std::weak_ptr<Archive::Essence> m_archive;
  const Archive::Pit* m_pit = nullptr;  // the archive's, valid while it is open
  unsigned int m_index = 0;
  Guid m_id;
};

}  // namespace DaProcessor
