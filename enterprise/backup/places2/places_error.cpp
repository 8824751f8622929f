#include "enterprise/backup/places2/places_error.h"

#include <string_view>

#include "common/text_table.h"
#include "common/trace.h"
#include "enterprise/file_manager/vfs/vfs.h"
#include "file/file_error.h"

namespace Places {

namespace places_error_cpp { namespace {

Common::Error MakePlacesError(unsigned long long location, unsigned int code, const unsigned short* message,
                              const Common::WString& shown) {
  const Common::ErrorFieldValue fields[] = {
      {kPlacesPathField, Common::ErrorFieldType::Wide, 0, {}, std::basic_string_view<unsigned short>(shown)},
  };
  std::basic_string_view<unsigned short> text;
  if (message) text = message;
  return Common::MakeFieldError(location, code, text, "path,$module", fields, 1);
}

} }  // namespace places_error_cpp

Common::WString ShownUriText(const Common::Uri& uri) {
  Common::Uri shown = uri;
  const Common::WString& user = uri.User();
  const auto colon = user.find(':');
  if (colon != Common::WString::npos) shown.SetUser(user.substr(0, colon));
  return FileManagement::UriTextWithoutPassword(shown.AsString());
}

Common::WString ShownUriText(const Common::WString& text) {
  if (text.empty()) return text;
  try {
    return ShownUriText(Common::Uri(text));
  } catch (const Common::Error&) {
    return FileManagement::UriTextWithoutPassword(text);
  }
}

PlacesError::PlacesError(unsigned long long location, unsigned int code, const unsigned short* message,
                         const Common::WString& path)
    : Common::Error(places_error_cpp::MakePlacesError(location, code, message, ShownUriText(path))) {}

PlacesError::PlacesError(unsigned long long location, unsigned int code, const unsigned short* message,
                         const Common::Uri& uri)
    : Common::Error(places_error_cpp::MakePlacesError(location, code, message, ShownUriText(uri))) {}

void RaisePlacesError(const Common::Error& error) {
  Common::Event(Common::kEventDebug, error);
  throw error;
}

void ThrowCannotOpenPlace(const unsigned long long& location, const Common::Error& cause, const Common::Uri& uri) {
  Common::Error reason = cause;
  if (cause.Contains(File::kCanceled)) {
    reason = Common::Error(COMMON_LOCATION, File::kAccessDenied, TEXT_FILE_ACCESS_DENIED);
    reason.AddSuberror(cause);
  }
  PlacesError error(location, kCannotOpenPlaceCode, TEXT_ERROR_CANNOT_OPEN_PLACE, uri);
  error.AddSuberror(reason);
  RaisePlacesError(error);
}

}  // namespace Places
