#pragma once

// The browsable disk-administration objects: computers, an archive's
// points in time, disks and the areas of a disk. An object keeps only the
// engine's identifiers of what it stands for and a few values it reads once;
// everything else it learns by making itself the engine's current object
// inside a CurrentSection, so the caller's selection is as it was after
// every query. The engine objects are never owned: an object may outlive
// what it names, and then answers for its stale identifiers (MakeCurrent
// false where the engine refuses them).
//
// Browsing never initialises: Processor::Compare, Processor::CompareTree,
// Processor::BrowserItem and DaProcessor::BrowserItem are handed out on an
// object that has not read the engine, and what they reach reads the
// identifiers or the cache (0, false, empty until the first query for
// another interface). The objects are used on the thread that drives the
// engine.

#include <set>

#include "processor/browser.h"
#include "processor/string.h"
#include "processor/text_iface.h"

namespace DaProcessor {

namespace ItemTypes {

enum type_t : unsigned int {
  kComputer = 1,         // also an archive's point in time
  kMbrDisk = 2,          // any disk that none of 3 to 6 fits
  kUnsupportedDisk = 3,
  kDynamicDisk = 4,
  kDynamicVolumes = 5,   // the pseudo-disk of dynamic and GPT volumes
  kGptDisk = 6,
  kTable = 7,
  kDiskSpace = 8,        // free space of a disk the engine cannot partition
  kUnknownSpace = 9,
  kFreeSpace = 10,
  kPrimary = 11,
  kLogical = 12,
  kVolume = 13,
  kMbr = 14,             // the MBR and the rest of track 0
};

using TypeSet = std::set<type_t>;

}  // namespace ItemTypes

class BrowserItem : public virtual Processor::BrowserItem {
 public:
  PROCESSOR_INTERFACE("DaProcessor::BrowserItem", 0x9f658064, Processor::BrowserItem);

  // Makes the engine's current object this one; false when the engine no
  // longer has it.
  virtual bool MakeCurrent() const = 0;
  virtual bool IsCurrent() const = 0;
  // The engine's textual id as read when the object was initialised; false
  // (text unchanged) when there is none.
  virtual bool GetPath(Processor::String& path) const = 0;
  virtual bool IsFolder() const = 0;
  virtual ItemTypes::type_t GetItemType() const = 0;

 protected:
  ~BrowserItem() override = default;
};

class Holder : public virtual Processor::Interface {
 public:
  PROCESSOR_INTERFACE("DaProcessor::Holder", 0xa0672864);

  virtual bool MakeCurrent() const = 0;
  virtual bool IsCurrent() const = 0;
  virtual bool GetPath(Processor::String& path) const = 0;
  virtual bool BelongsToTypeSet(const ItemTypes::TypeSet& types) const = 0;
  // The kind of the computer the object belongs to, as read at
  // initialisation.
  virtual bool IsComputerLinux() const = 0;
  virtual bool IsComputerKestrom() const = 0;
  virtual bool IsComputerWindows() const = 0;

 protected:
  ~Holder() override = default;
};

// What every object of this layer shares: the lazy initialisation, the
// cached computer kind and textual id, and the text, icon and colour
// dispatch.
class HolderImpl : public virtual Holder,
                   public virtual BrowserItem,
                   public virtual Processor::TextInterface,
                   public virtual Processor::ColorInterface,
                   public virtual Processor::IconInterface {
 public:
  const Processor::MetaClass* GetInterfaceClass() const override;
  // The initialising table first, then the class's plain interfaces.
  Processor::InterfaceResult _QueryInterface(unsigned long id) const final;

  // Left to the classes; one answer serves both interfaces.
  bool MakeCurrent() const override = 0;
  bool IsCurrent() const override = 0;

  bool GetPath(Processor::String& path) const override;
  bool BelongsToTypeSet(const ItemTypes::TypeSet& types) const override;
  bool IsComputerLinux() const override { return m_computerOs == 3; }
  bool IsComputerKestrom() const override { return m_computerOs == 1; }
  bool IsComputerWindows() const override { return m_computerOs == 2; }

  bool GetText(unsigned int kind, Processor::String& text, unsigned int flags) override {
    return _GetText(kind, text, flags);
  }
  int GetIconId(int variant) const { return _GetIconId(variant); }
  int GetOverlayCount() const { return _GetOverlayCount(); }
  int GetColorId() const { return _GetColorId(); }

  virtual bool _GetText(unsigned int kind, Processor::String& text, unsigned int flags) const = 0;

  // Answers the ids of the interfaces this object offers; those that show
  // more than browsing needs initialise the object first.
  virtual Processor::InterfaceResult _QueryInterfaceUnconst(unsigned long id);

  bool IsInitialised() const { return (m_flags & kInitialised) != 0; }

 protected:
  HolderImpl() = default;
  ~HolderImpl() override = default;

  // Reads the engine once, with this object current inside a section; an
  // exception leaves the object uninitialised for the next query to retry.
  void Init();
  // Reads what the object caches; derived classes call their base first.
  virtual void _Init();
  // The interfaces answered without initialising when the initialising
  // table has nothing: the class's own and its bases down to Holder.
  virtual Processor::InterfaceResult _QueryPlain(unsigned long id) const;

  // `self` seen as interface I, one reference taken.
  template <class I, class Self>
  static Processor::InterfaceResult ViewOf(const Self* self) {
    return Processor::Detail::MakeView<I>(self);
  }

 private:
  static constexpr unsigned int kInitialised = 1;

  long long m_computerOs = 0;
  Processor::String m_strid;
  unsigned int m_flags = 0;
};

// A signed engine identifier as the engine's 64-bit properties carry it.
inline unsigned long long IdValue(int id) { return static_cast<unsigned long long>(static_cast<long long>(id)); }

}  // namespace DaProcessor
