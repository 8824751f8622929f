#include "processor/backup/restore_destination.h"

#include "backup/volume_ioctl.h"
#include "common/text_table.h"
#include "file/unix/unix_tree.h"
#include "processor/file/file_identifier.h"
#include "processor/file/file_match.h"
#include "processor/message_format.h"
#include "processor/variant.h"

namespace DaProcessor {

namespace restore_destination_cpp { namespace {

const unsigned short kRootPath[] = {'/', 0};

// A text the request can point at for as long as the String lives; none
// for an empty one.
const unsigned short* OrNone(String& text) { return text.isEmpty() ? nullptr : text.GetTerminatedBuffer(); }

bool EndsInSeparator(const String& text) {
  if (text.isEmpty()) return false;
  const char16_t last = text.charAt(text.length() - 1);
  return last == u'/' || last == u'\\';
}

// `path` up to and including the last separator before its final
// character; false when there is none.
bool ShortenToParent(String& path) {
  for (int32_t i = path.length() - 2; i >= 0; --i) {
    const char16_t c = path.charAt(i);
    if (c == u'/' || c == u'\\') {
      path.truncate(i + 1);
      return true;
    }
  }
  return false;
}

Common::Error NotCreated(const String& path) {
  const Processor::Variant args[] = {Processor::Variant(path)};
  const String text = Processor::FormatMessageText(String(TEXT_ERROR_FAILED_CREATE_DESTINATION), args, 1);
  const Common::WString shown = path.ToWString();
  const Common::ErrorFieldValue field{"path", Common::ErrorFieldType::Wide, 0, {}, shown};
  return Common::MakeFieldError(COMMON_LOCATION, kDestinationNotCreatedCode, text.ToWString(), "path", &field, 1);
}

} }  // namespace restore_destination_cpp

Common::Error ResolveDestinationForFileRestore(rio_dir& tree, const String& path, const String& user,
                                               const String& password, std::unique_ptr<rio_dir>& destination) {
  if (path.isEmpty()) {
    destination.reset(tree.OpenDir(restore_destination_cpp::kRootPath));
    return tree.GetError();
  }
  String target(path);
  if (!user.isEmpty() || !password.isEmpty()) {
    String userText(user);
    String passwordText(password);
    backupmedia::set_password_ioctl request;
    request.code = IoctlCode("SPWD");
    request.userName = restore_destination_cpp::OrNone(userText);
    request.password = restore_destination_cpp::OrNone(passwordText);
    request.path = target.GetTerminatedBuffer();
    tree.IOCTL(request);
    // The network folders keep the credentials; a refusal shows up as the
    // error of the open that follows.
    tree.ClearError();
  }
  const unsigned short* text = target.GetTerminatedBuffer();
  destination.reset(tree.OpenDir(text));
  bool exists = false;
  if (destination) {
    std::unique_ptr<i_dir::iterator> self(destination->GetSelfIterator());
    exists = self != nullptr;
    destination->ClearError();
  }
  if (!exists) {
    tree.ClearError();
    if (!Processor::CreateDirectory(&tree, target, nullptr)) {
      tree.ClearError();
      return restore_destination_cpp::NotCreated(path);
    }
    destination.reset(tree.OpenDir(text));
  }
  return tree.GetError();
}

Common::Error ResolveDestinationForFileRestore(const String& path, const String& user, const String& password,
                                               std::unique_ptr<rio_dir>& destination) {
  rio_dir* tree = GUIFiles();
  return ResolveDestinationForFileRestore(*tree, path, user, password, destination);
}

bool PreserveFilterer::ResolveDir(unsigned int, i_dir*, i_dir::iterator*, const unsigned short*,
                                  const unsigned short*) const {
  return false;
}

bool PreserveFilterer::MatchMask(i_dir*, const unsigned short*, const unsigned short*) const { return false; }

bool PreserveFilterer::ResolveFile(unsigned int, i_dir* dir, file_identifier*, i_dir::iterator* entry,
                                   const unsigned short*) const {
  if (entry == nullptr || m_masks == nullptr) return false;
  if (static_cast<unsigned int>(entry->FileType()) == FILE_TYPE_DIRECTORY) return false;
  const unsigned short* given = entry->FileName();
  const String name = given != nullptr ? String(given) : String();
  String folder;
  if (dir != nullptr) {
    const unsigned short* full = dir->FullPath();
    if (full != nullptr) folder = String(full);
  }
  String lowerFolder(folder);
  lowerFolder.toLower();
  String lowerName(name);
  lowerName.toLower();
  for (const String& mask : *m_masks) {
    if (Processor::FileMatch(mask, name, Processor::MatchNoEscape | Processor::MatchCaseFold, dir)) return true;
    String lowerMask(mask);
    lowerMask.toLower();
    if (Processor::FileMatch(lowerMask, lowerFolder + lowerName, Processor::MatchNoEscape, dir)) return true;
    if (!restore_destination_cpp::EndsInSeparator(lowerMask)) continue;
    // A folder mask keeps what lies in the folder and in every folder
    // below it: the folder the file lies in, or one above it, matches.
    String up(lowerFolder);
    for (;;) {
      if (Processor::FileMatch(lowerMask, up, Processor::MatchNoEscape, dir)) return true;
      if (up.length() <= 1 || !restore_destination_cpp::ShortenToParent(up)) break;
    }
  }
  return false;
}

}  // namespace DaProcessor
