#pragma once

// Progress reporting: the progress record, progress handlers and the
// progress commit, with the standard progress-commit implementation.

#include <memory>
#include <vector>

#include "processor/interface.h"
#include "processor/messenger.h"
#include "processor/protected_object.h"
#include "processor/refs.h"
#include "processor/string.h"
#include "xml/xml_parser.h"

namespace Processor {

class ProgressHandler : public virtual Interface {
 public:
  PROCESSOR_INTERFACE("Processor::ProgressHandler", 0x9cc50610);

  // The stage of an operation (flag 0x100; also called its state id).
  using Mode = unsigned int;

  struct _tagProgressState;

  virtual void OnStateChanged(const _tagProgressState& state) = 0;
  virtual void OnCanceled() {}

 protected:
  ~ProgressHandler() override = default;
};

// A progress record: `flags` names the fields that are valid. A fresh record
// has no flags. Copies are deep (the XML data included).
struct ProgressHandler::_tagProgressState {
  enum Flag : unsigned int {
    kOverallTotal = 0x1,
    kOverallDone = 0x2,
    kStepTotal = 0x4,  // the "maximum" of a single-bar progress
    kStepDone = 0x8,   // its "current value"
    kOperationText = 0x10,
    kActivityText = 0x20,
    kBoolean = 0x40,
    kState = 0x80,
    kMode = 0x100,
    kText3 = 0x200,
    kValue = 0x800,
    kValue64 = 0x1000,
    kText4 = 0x2000,
    kXmlData = 0x8000,
    kFlag100000 = 0x100000,  // a mark without a field
  };
  // Values of `state`.
  enum State : unsigned int {
    kRunning = 2,
    kCanceled = 4,
    kSucceeded = 5,
    kFailed = 6,
  };

  unsigned int flags = 0;
  unsigned int overallTotal = 0;
  unsigned int overallDone = 0;
  unsigned int stepTotal = 0;
  unsigned int stepDone = 0;
  String operationText;
  String activityText;
  bool boolean = false;
  unsigned int state = 0;
  Mode mode = 0;
  String text3;
  String text4;
  unsigned int value = 0;
  unsigned long long value64 = 0;

  _tagProgressState();
  _tagProgressState(const _tagProgressState& other);
  _tagProgressState(_tagProgressState&& other) noexcept;
  _tagProgressState& operator=(const _tagProgressState& other);
  _tagProgressState& operator=(_tagProgressState&& other) noexcept;
  ~_tagProgressState();

  // Takes `tag` (owned from now on, may be null: nothing happens), puts it in
  // place of the item of the same name or adds it, and sets kXmlData.
  void ReplaceXmlData(xml_parser::tag* tag);
  // The XML data item named `name`, or null.
  const xml_parser::tag* FindXmlData(const char* name) const;
  std::size_t GetXmlDataCount() const noexcept { return m_xmlData.size(); }
  const xml_parser::tag* GetXmlData(std::size_t index) const noexcept;

  // Copies the fields whose flags `from` has into this record (XML data
  // items by name) and adds those flags.
  void Merge(const _tagProgressState& from);

 private:
  std::vector<std::unique_ptr<xml_parser::tag>> m_xmlData;
};

// Stores `value` as the XML data item `key` with one attribute "value" (the
// decimal number), replacing an item of the same name.
void SetULongLongToState(ProgressHandler::_tagProgressState& state, const char* key,
                         unsigned long long value);

class ProgressCommit : public virtual ProgressHandler {
 public:
  PROCESSOR_INTERFACE("Processor::ProgressCommit", 0xa0a78610, ProgressHandler);

  virtual void GetProgressState(_tagProgressState& state) = 0;
  virtual void SetProgressState(const _tagProgressState& state) = 0;
  virtual Mode GetCurrentStateId() const = 0;
  // The messenger through which the user is asked, or empty.
  virtual AutoRef<Messenger> GetMessenger() const = 0;
  virtual void SetMessenger(Messenger* messenger) = 0;
  // The answer of the messenger (the pressed button's flag); 0 without one.
  virtual unsigned int ShowMessage(const Messenger::ShowMessageParams& params) = 0;

 protected:
  ~ProgressCommit() override = default;
};

// The standard progress commit: merges reported states into its own, tells
// its handlers and its own OnStateChanged, and holds the messenger.
class ProgressCommitImpl : public virtual ProgressCommit, public ProtectedObject {
 public:
  ProgressCommitImpl();
  ~ProgressCommitImpl() override;

  const MetaClass* GetInterfaceClass() const override;
  InterfaceResult _QueryInterface(unsigned long id) const override;

  void GetProgressState(_tagProgressState& state) override;
  // Under the lock: merges, then tells the handlers and OnStateChanged of the
  // merged state. A call made from inside a handler is ignored.
  void SetProgressState(const _tagProgressState& state) override;
  Mode GetCurrentStateId() const override;
  AutoRef<Messenger> GetMessenger() const override;
  void SetMessenger(Messenger* messenger) override;
  unsigned int ShowMessage(const Messenger::ShowMessageParams& params) override;

  // Own hook for subclasses; does nothing here.
  void OnStateChanged(const _tagProgressState& state) override;

 protected:
  void AddProgressHandler(ProgressHandler* handler);
  void RemoveProgressHandler(ProgressHandler* handler);
  // The handlers now registered (strong references).
  std::vector<AutoRef<ProgressHandler>> GetProgressHandlers() const;

 private:
  _tagProgressState m_state;
  std::vector<AutoRef<ProgressHandler>> m_handlers;
  MemberRef<Messenger, 5> m_messenger;
  bool m_notifying = false;
};

}  // namespace Processor
