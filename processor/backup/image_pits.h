#pragma once

// Points in time of sector images and of the Safenook as browser items.
//
// A sector image's points are read from the engine: the opened image is an
// archive computer, whose current point the engine moves on request.
// PitsIteratorRegular walks them in the engine's order and makes a
// PitRegular (computer handle, point number) per point; the item makes its
// ArchivePitImpl (a copy of what the engine tells about that point) on
// first request. Every move of the engine's current computer and point
// happens inside a CurrentSection, so the caller's selection comes back.
//
// A Safenook archive's points come from the records of the partition scan
// (service_partition.h), read once when the iterator is made.

#include <memory>
#include <vector>

#include "processor/backup/archive_pit.h"
#include "processor/backup/file_pit.h"
#include "processor/backup/service_partition.h"
#include "processor/browser.h"
#include "processor/text_iface.h"

namespace DaProcessor {

// A new point of `computer` numbered `pit`, read from the engine (the
// caller's selection is put back).
Processor::AutoRef<ArchivePitImpl> CreateArchivePit(unsigned int computer, unsigned int pit);

// One point of the Safenook, as its record tells it: GetId the index,
// GetUID the hidden GUID, GetType the archive type (0 sector image, 1 file
// archive).
class HiddenArchivePitImpl
    : public Processor::InterfaceImpl<HiddenArchivePitImpl, ArchivePit, Processor::TextInterface, Processor::Compare> {
 public:
  using Guid = Common::GuidTemplate<Common::LittleEndian>;

  explicit HiddenArchivePitImpl(const PointInTimeInfo& record);
  ~HiddenArchivePitImpl() override = default;

  int GetId() const override { return static_cast<int>(m_record.index); }
  bool GetDescription(Processor::String& description) const override;
  long long GetTime() const override { return static_cast<long long>(m_record.time); }
  const Guid* GetUID() const override { return &m_hiddenGuid; }
  unsigned int GetType() const override { return m_record.type; }
  // Kind 0: the date and time (short with flag bit 0, else medium); kind 1:
  // the description.
  bool GetText(unsigned int kind, Processor::String& text, unsigned int flags) override;
  // Another ArchivePit with the same GetId().
  bool Equal(Processor::Interface* other) const override;

 private:
  PointInTimeInfo m_record;
  Guid m_hiddenGuid;
};

class PitRegular : public Processor::BrowserItem {
 public:
  PROCESSOR_INTERFACE("DaProcessor::PitRegular", 0x8a785970, Processor::BrowserItem);

  PitRegular(unsigned int computer, unsigned int pit) : m_computerId(computer), m_pitNumber(pit) {}
  ~PitRegular() override = default;

  const Processor::MetaClass* GetInterfaceClass() const override;
  // ArchivePit and TextInterface answer with the item's point in time.
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;
  // Another PitRegular of the same computer and number.
  bool Equal(Processor::Interface* other) const override;
  int Compare(Processor::Interface* other) const override { return Equal(other) ? kEqual : 0; }
  // The same computer and number, no point made yet.
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  // The item's point in time, made on the first call.
  Processor::AutoRef<ArchivePitImpl> GreateArchivePit() const;

  unsigned int GetComputerId() const { return m_computerId; }
  unsigned int GetPitNumber() const { return m_pitNumber; }

 private:
  unsigned int m_computerId;
  unsigned int m_pitNumber;
  mutable Processor::AutoRef<ArchivePitImpl> m_archivePit;
};

class HiddenPitRegular : public Processor::BrowserItem {
 public:
  PROCESSOR_INTERFACE("DaProcessor::HiddenPitRegular", 0x8b0b2e48, Processor::BrowserItem);

  explicit HiddenPitRegular(const PointInTimeInfo& record) : m_record(record) {}
  ~HiddenPitRegular() override = default;

  const Processor::MetaClass* GetInterfaceClass() const override;
  Processor::InterfaceResult _QueryInterface(unsigned long id) const override;
  // Another HiddenPitRegular whose record is the same but for the unique
  // id (the volume name compared whole, all 256 units).
  bool Equal(Processor::Interface* other) const override;
  int Compare(Processor::Interface* other) const override { return Equal(other) ? kEqual : 0; }
  Processor::AutoRef<Processor::BrowserItem> Clone() const override;
  Processor::AutoRef<HiddenArchivePitImpl> CreateHiddenArchivePit() const;

  const PointInTimeInfo& GetRecord() const { return m_record; }

 private:
  PointInTimeInfo m_record;
  mutable Processor::AutoRef<HiddenArchivePitImpl> m_archivePit;
};

// The points of one archive computer. Reads nothing before the first
// valid(); prev() does nothing.
class PitsIteratorRegular : public Processor::Browser::Iterator {
 public:
  explicit PitsIteratorRegular(unsigned int computer) : m_computerId(computer) {}

  void prev() override {}
  void next() override;
  bool valid() const override;
  Processor::AutoRef<Processor::BrowserItem> GetItem() const override;

 private:
  mutable bool m_started = false;
  unsigned int m_computerId;
  Processor::AutoRef<PitRegular> m_current;
};

// The Safenook's points, over its own copy of the records.
class HiddenPitsIteratorRegular : public Processor::Browser::Iterator {
 public:
  explicit HiddenPitsIteratorRegular(std::vector<PointInTimeInfo> points) : m_points(std::move(points)) {}

  void prev() override;
  void next() override;
  // The position is below the number of records (a move before the first
  // wraps around and is not valid).
  bool valid() const override { return m_index < m_points.size(); }
  Processor::AutoRef<Processor::BrowserItem> GetItem() const override;

 private:
  mutable Processor::AutoRef<HiddenPitRegular> m_currentItem;
  std::vector<PointInTimeInfo> m_points;
  unsigned long long m_index = 0;
};

}  // namespace DaProcessor
