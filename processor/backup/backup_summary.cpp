// The texts a backup gives about itself: its short name, its line of the
// operation list, the description its preparation posts and the display
// names of its sources.
//
// The description and the operation list's line are markup: every text
// that comes from outside the template (the sources, the target's name, the
// description, the masks) is escaped, so a path holding "<", "&" or "|"
// shows as it is and cannot end a choice of the template early.

#include <limits>
#include <memory>

#include "common/text_table.h"
#include "processor/backup/backup.h"
#include "processor/diskadm/current_section.h"
#include "processor/diskadm/disk.h"
#include "processor/diskadm/partition.h"
#include "processor/diskadm/texts.h"
#include "processor/file/file_holder.h"
#include "processor/message_format.h"
#include "processor/size_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace backup_summary_cpp { namespace {

// Masks are added while the text is at most this long.
constexpr int kMaskTextLimit = 14;

void AppendLabel(Processor::String& text, const unsigned short* label) {
  if (!text.isEmpty()) text.append(u", ");
  text.append(Processor::String(label));
}

Processor::String Escaped(const Processor::String& text) {
  Processor::String out;
  ApplyEscapement(text, out);
  return out;
}

} }  // namespace backup_summary_cpp

int Backup::GetShortOperationName(Processor::String& text) const {
  text = Processor::String(TEXT_BACKUP_OPERATION_SHORT_NAME);
  return text.length();
}

int Backup::GetSummaryText(Processor::String& text) const {
  if (GetArchiveType() == kFileArchive) {
    Processor::String name;
    if (m_fileSelection) (void)_GetDisplayName(name, m_fileSelection.get());
    const Processor::Variant args[] = {Processor::Variant(backup_summary_cpp::Escaped(name))};
    const std::unique_ptr<Processor::MessageFormat> format(Processor::CreateMessageFormat());
    text.remove();
    format->Format(text, Processor::String(TEXT_OP_BACKUP_FILES), args, 1);
    return text.length();
  }
  // The image road's list is the engine's queued operations, which the
  // selection's marks make.
  const_cast<Backup*>(this)->_PrepareNoBuilder(false);
  return OperationImpl::GetSummaryText(text);
}

int Backup::_GetDisplayName(Processor::String& text, Processor::Interface* item) const {
  if (!item) return 0;
  if (const Processor::AutoRef<Partition> partition = Processor::InterfaceCast<Partition>(item)) {
    CurrentSection section;
    if (!partition->MakeCurrent()) return 0;
    return GetPartitionDisplayName(text, Processor::String(), Processor::String(), Processor::String());
  }
  if (const Processor::AutoRef<Disk> disk = Processor::InterfaceCast<Disk>(item)) {
    if (disk->IsDynamicVolumes()) return GetLDMDisplayName(text);
    CurrentSection section;
    if (!disk->MakeCurrent()) return 0;
    return GetDiskDisplayName(text, 0);
  }
  if (const Processor::AutoRef<Processor::FileSelection> selection =
          Processor::InterfaceCast<Processor::FileSelection>(item)) {
    const std::unique_ptr<Processor::InterfaceIterator> items(selection->GetIncluded());
    if (items && items->valid()) {
      const Processor::AutoRef<Processor::Interface> first = *items;
      if (const Processor::AutoRef<Processor::FileHolder> holder =
              Processor::InterfaceCast<Processor::FileHolder>(first.get()))
        text.append(holder->GetFullPath());
      items->next();
      if (items->valid()) text.append(u" ...");
    }
    return 1;
  }
  if (const Processor::AutoRef<Holder> holder = Processor::InterfaceCast<Holder>(item))
    return holder->GetPath(text) ? 1 : 0;
  return 0;
}

int Backup::_GetSourceSummaryText(Processor::String& text) const {
  for (const Processor::AutoRef<Holder>& holder : m_holders) {
    Processor::String name;
    // A source without a name adds no separator of its own.
    if (_GetDisplayName(name, holder.get()) == 0 || name.isEmpty()) continue;
    text.append(name);
    text.append(u", ");
  }
  if (m_fileSelection) {
    (void)_GetDisplayName(text, m_fileSelection.get());
    text.append(u", ");
  }
  if (!text.isEmpty()) text.remove(text.length() - 2, 2);
  return text.length();
}

Processor::String Backup::_GetExclusionText() const {
  Processor::String text;
  if (RetrieveFilteringOption(ExcludeHidden)) backup_summary_cpp::AppendLabel(text, TEXT_EXCLUDE_HIDDEN_FILES);
  if (RetrieveFilteringOption(ExcludeSystem)) backup_summary_cpp::AppendLabel(text, TEXT_EXCLUDE_SYSTEM_FILES);
  if (RetrieveFilteringOption(ExcludeByMasks)) backup_summary_cpp::AppendLabel(text, TEXT_EXCLUDE_MASK_FILES);
  return text;
}

Processor::String Backup::_GetMaskText() const {
  Processor::String text;
  auto mask = m_fileMasks.begin();
  for (; mask != m_fileMasks.end() && text.length() <= backup_summary_cpp::kMaskTextLimit; ++mask) {
    text.append(*mask);
    text.append(u", ");
  }
  if (!text.isEmpty()) {
    text.remove(text.length() - 2, 2);
    if (mask != m_fileMasks.end()) text.append(u"; ...");
  }
  return backup_summary_cpp::Escaped(text);
}

int Backup::_GetSummaryText(Processor::String& text) const {
  Processor::String source;
  (void)_GetSourceSummaryText(source);
  Processor::String target;
  (void)_GetTargetDisplayName(target);
  const long long splitSize = GetSplitSize();
  Processor::String split;
  {
    const std::unique_ptr<Processor::SizeFormat> sizes(Processor::CreateSizeFormat());
    sizes->Format(split, static_cast<double>(splitSize), Processor::su_auto, -1);
  }
  Processor::String password;
  const bool hasPassword = GetPassword(password);

  int media = 0;
  if (IsTargetTape() && GetOverwriteTapeAllowed())
    media = 2;
  else if (!IsTargetFixed() && GetSilentMediaAllowed())
    media = 1;
  if (IsTargetHidden()) media = 0;

  const bool hidden = RetrieveFilteringOption(ExcludeHidden);
  const bool system = RetrieveFilteringOption(ExcludeSystem);
  const bool masks = RetrieveFilteringOption(ExcludeByMasks);
  const Processor::String maskText = masks ? _GetMaskText() : Processor::String();
  const bool asFile = IsTargetFixed() || IsTargetRemovable() || IsTargetNetwork() || IsTargetUnknownDrive();

  const Processor::Variant args[] = {
      Processor::Variant(backup_summary_cpp::Escaped(source)),
      Processor::Variant(backup_summary_cpp::Escaped(target)),
      Processor::Variant(backup_summary_cpp::Escaped(m_description)),
      Processor::Variant(hasPassword),
      Processor::Variant(static_cast<int>(GetIncrementType())),
      Processor::Variant(m_allowIncremental),
      Processor::Variant(static_cast<int>(m_compression)),
      Processor::Variant(!m_description.isEmpty()),
      Processor::Variant(asFile),
      Processor::Variant(splitSize != std::numeric_limits<long long>::max()),
      Processor::Variant(split),
      Processor::Variant(hidden || system || masks),
      Processor::Variant(_GetExclusionText()),
      Processor::Variant(masks),
      Processor::Variant(maskText),
      Processor::Variant(media),
      Processor::Variant(m_ignoreBadSectors),
      Processor::Variant(GetSilentMode() == ArchiveOperation::kNoQuestions ? 1 : 0),
  };
  const std::unique_ptr<Processor::MessageFormat> format(Processor::CreateMessageFormat());
  Processor::String out;
  format->Format(out, Processor::String(TEXT_ERROR_INFORMATION_BACKUP_STARTED), args,
                 static_cast<int>(std::size(args)));
  text = out;
  return text.length();
}

}  // namespace DaProcessor
