#include "processor/backup/backup.h"

#include "common/guid.h"
#include "processor/backup/image_stream.h"

namespace DaProcessor {

Backup::Backup(ComputerIdentifier* computer) : ImageArchive(computer) {
  // A fresh id, so each backup object writes a point in time of its own.
  Guid id;
  if (Common::CreateGuid(id, nullptr)) SelectPitUID(id);
}

Backup::~Backup() = default;

const Processor::MetaClass* Backup::GetInterfaceClass() const {
  return Processor::InterfaceMetaClass<Backup>::GetInstance();
}

Processor::InterfaceResult Backup::_QueryInterface(unsigned long id) const {
  return Processor::QueryInterfaces<Backup, ArchiveOperation, DaNativeBatch, Operation, Processor::BatchDummyInterface,
                                    Processor::TextInterface, SharedBatch>(this, id);
}

bool Backup::CopyOut(const Processor::String& value, Processor::String& out) {
  if (value.isEmpty()) return false;
  out = value;
  return true;
}

void Backup::EnableFilteringOption(FileringFlag flag, bool on) {
  if (on)
    m_filteringOptions |= flag;
  else
    m_filteringOptions &= ~static_cast<unsigned int>(flag);
}

void Backup::SetIncrementType(IncrementType type) {
  if (GetIncrementType() == type) return;
  ImageArchive::SetIncrementType(type);
  if (ImageStream* stream = GetImageStream()) stream->DestroyBuilder();
}

::BackupImageBuilder* Backup::GetBuilder() const {
  ImageStream* stream = GetImageStream();
  return stream ? stream->GetImageBuilder() : nullptr;
}

::BackupImageBuilder* Backup::CatchBuilder() {
  ImageStream* stream = GetImageStream();
  return stream ? stream->CatchBuilder() : nullptr;
}

void Backup::SetRotationsValue(unsigned int) { m_rotationStoreUsable = false; }

unsigned int Backup::GetRotationsValue() {
  m_rotationStoreUsable = false;
  return 0;
}

void Backup::_ReadRotationSettings() {
  if (m_rotationScheme == 0) return;
  m_savedIncrementType = GetIncrementType();
  m_rotationCounter = GetRotationsValue();
  if (!m_rotationStoreUsable) return;
  if (m_rotationCounter == 0 || (m_rotationCounter > 1 && (m_rotationCounter - 1) % (m_rotationScheme + 1ull) == 0))
    SetIncrementType(Full);
}

void Backup::_WriteRotationSettings() {
  if (m_rotationScheme == 0 || !m_rotationStoreUsable) return;
  if (m_rotationCounter > m_rotationScheme) m_rotationCounter = 0;
  SetRotationsValue(m_rotationCounter);
}

void Backup::ResetRotationIncrement() {
  if (m_rotationScheme != 0) SetIncrementType(m_savedIncrementType);
}

std::unique_ptr<DiskFileFilter> Backup::CreateFileFilter() const {
  const bool masks = RetrieveFilteringOption(ExcludeByMasks) && !m_fileMasks.empty();
  const bool hidden = RetrieveFilteringOption(ExcludeHidden);
  const bool system = RetrieveFilteringOption(ExcludeSystem);
  if (!hidden && !system && !masks) return nullptr;
  auto filter = std::make_unique<DiskFileFilter>();
  if (masks) filter->SetMasks(m_fileMasks);
  filter->SetExcludeHidden(hidden);
  filter->SetExcludeSystem(system);
  return filter;
}

void Backup::_SetBackupIsFileArchive(bool file) {
  const unsigned int type = file ? kFileArchive : kSectorImage;
  if (type != GetArchiveType())
    if (ImageStream* stream = GetImageStream()) stream->DestroyBuilder();
  _SetArchiveType(type);
  if (file)
    m_holders.clear();
  else
    m_fileSelection = nullptr;
}

}  // namespace DaProcessor
