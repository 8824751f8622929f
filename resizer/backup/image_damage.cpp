#include "resizer/backup/image_damage.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "backup/volume_ioctl.h"
#include "common/text.h"

#include "common/text_table.h"
#include "file/file.h"
#include "resizer/errors.h"

namespace resizer {

namespace image_damage_cpp { namespace {

// The table's template with its numbered places filled: the text reads
// whole wherever the error is shown, and the fields stay for callers.
Common::WString FillImageDamageText(const unsigned short* form, const std::string (&values)[4]) {
  Common::WString out;
  for (const unsigned short* p = form; *p != 0; ++p) {
    if (p[0] == '{' && p[1] >= '0' && p[1] <= '3' && p[2] == '}') {
      for (char c : values[p[1] - '0']) out.push_back(static_cast<unsigned char>(c));
      p += 2;
      continue;
    }
    out.push_back(*p);
  }
  return out;
}

} }  // namespace image_damage_cpp

Common::Error ImageDamage(unsigned long long location, unsigned int image, unsigned long long chunk,
                          unsigned long long offset, const char* reason) {
  const std::string_view why = reason != nullptr ? reason : "";
  char hex[24];
  std::snprintf(hex, sizeof hex, "0x%llx", offset);
  const std::string values[4] = {std::to_string(image), std::to_string(chunk), hex, std::string(why)};
  const Common::WString text =
      image_damage_cpp::FillImageDamageText(chunk == kNoChunk ? TEXT_RESERR_ImageRecordDamage : TEXT_RESERR_ImageDamage, values);
  return Common::MakeDamageError(location, CorruptImage::kCode, std::basic_string_view<unsigned short>(text),
                                 {kImageDamageImageField, image}, kImageDamageChunkField, chunk, offset,
                                 why);
}

std::string InVolume(ri_file& file, unsigned long long position) {
  backupmedia::volume_ioctl request;
  request.code = backupmedia::kIoctlVolumeInfo;
  request.third = static_cast<long long>(position);
  file.IOCTL(request);
  if (file.IsErrorPending()) {
    (void)file.GetError();  // no volumes to name: the archive's byte says where
    return std::string();
  }
  return " in volume " + std::to_string(request.fourth + 1) + ", byte " + std::to_string(position - request.first) +
         " of its data";
}

Common::Error AsMapHeaderDamage(const Common::Error& error, unsigned long long location) {
  if (error.GetCode() != UnsupportedImageVersion::kCode) return error;
  Common::Error damage = Damage(location, CorruptImage::kCode, CorruptImage::Text(), "chunk map", kDamageSingle,
                                kDamageNoOffset, "a record of its header that this version does not know");
  damage.AddSuberror(error);
  return damage;
}

Common::Error MapItemDamage(unsigned long long location, unsigned long long chunk, const char* reason) {
  const std::basic_string_view<unsigned short> text(TEXT_RESERR_CorruptImage);
  return Common::MakeDamageError(location, CorruptImage::kCode, text, {}, kImageDamageChunkField, chunk,
                                 Common::kNoDamageOffset, reason != nullptr ? reason : "");
}

Common::Error AsImageDamage(const Common::Error& error, unsigned long long location, unsigned int image,
                            unsigned long long chunk, unsigned long long offset, const char* reason) {
  if (error.GetCode() != CorruptImage::kCode || IsImageDamage(error)) return error;
  const char* list = error.GetFieldList();
  std::string itemReason;
  if (list != nullptr && std::strncmp(list, "chunk,offset,reason,", 20) == 0) {
    chunk = error.GetNumber(kImageDamageChunkField);
    const char* found = error.GetAString(kImageDamageReasonField);
    itemReason = found != nullptr ? found : "";
    reason = itemReason.c_str();
  }
  Common::Error damage = ImageDamage(location, image, chunk, offset, reason);
  damage.AddSuberror(error);
  return damage;
}

Common::Error MapLoadDamage(const Common::Error& thrown, unsigned long long location, ri_file& file, unsigned int image,
                            unsigned long long position, const char* reason) {
  const Common::Error error = AsMapHeaderDamage(thrown, location);
  // Where the map lies is asked of the file only for a map that does not
  // decode, which leaves any error the file holds untouched.
  const bool named = error.GetCode() == CorruptImage::kCode && !IsImageDamage(error);
  const std::string words = std::string(reason != nullptr ? reason : "") + (named ? InVolume(file, position) : std::string());
  return AsImageDamage(error, location, image, kNoChunk, position, words.c_str());
}

bool IsImageDamage(const Common::Error& error) {
  for (Common::Error e = error; e.Failed(); e = e.GetSuberror()) {
    const char* list = e.GetFieldList();
    if (e.GetCode() == CorruptImage::kCode && list != nullptr && std::strncmp(list, "image,chunk,offset,", 19) == 0)
      return true;
  }
  return false;
}

}  // namespace resizer
