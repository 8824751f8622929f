#include "processor/diskadm/archive_operation.h"

#include "common/random.h"
#include "processor/progress.h"

namespace DaProcessor {

ArchiveOperationImpl::ArchiveOperationImpl(ComputerIdentifier* computer) : ImageArchive(computer) {}

ArchiveOperationImpl::~ArchiveOperationImpl() = default;

const Processor::MetaClass* ArchiveOperationImpl::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<DaNativeBatch>::GetInstance();
}

Processor::InterfaceResult ArchiveOperationImpl::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<DaNativeBatch, Operation, Processor::BatchDummyInterface, ArchiveOperation,
                                    Processor::TextInterface>(this, id);
}

bool ArchiveOperationImpl::_Prepare(Commit* commit) {
  const bool result = OperationImpl::_Prepare(commit);
  _ValidateArchiveComputer();
  return result;
}

Common::Error ArchiveOperationImpl::Execute(Processor::Progress* progress) {
  Common::Error result;
  if (IsFileOperation()) {
    const Processor::AutoRef<Processor::ProgressCommit> progressCommit =
        Processor::InterfaceCast<Processor::ProgressCommit>(progress);
    result = _DoFileOperation(progressCommit.get());
    _DoneFileOperation();
  } else {
    result = OperationImpl::Execute(progress);
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lastResult = result;
  return result;
}

void ArchiveOperationImpl::_Done() {
  if (!GetKeepArchiveOpen()) Close();
}

int ArchiveOperationImpl::_GetSummaryText(Processor::String&) const { return 0; }

bool ArchiveOperationImpl::GetText(unsigned int kind, Processor::String& text, unsigned int) {
  return kind == 1 && _GetSummaryText(text) != 0;
}

bool ArchiveOperationImpl::IsFileOperation() const { return GetArchiveType() == kFileArchive; }

Common::Error ArchiveOperationImpl::_DoFileOperation(Processor::ProgressCommit*) { return Common::Error(); }

Common::Error ArchiveOperationImpl::GetLastResult() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lastResult;
}

unsigned int ArchiveOperationImpl::GetServerWaitTime() const {
  unsigned int r = 0;
  if (!Randomize(&r, sizeof r, false)) return kServerWaitMin;
  return r % kServerWaitSpan + kServerWaitMin;
}

}  // namespace DaProcessor
