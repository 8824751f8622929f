#include "backup/deviceid.h"

#include <cstring>

namespace deviceid_cpp { namespace {

const char16_t* Prefix(std::uint32_t kind) {
  switch (kind) {
    case kRecorderVaultrel:
      return u"\\vaultrel\\";
    case kRecorderOptical:
      return u"\\cdrecorder\\";
    case kRecorderTape:
      return u"\\taperecorder\\";
    default:
      return nullptr;
  }
}

std::size_t FieldLength(const char* text, std::size_t size) {
  const void* end = std::memchr(text, 0, size);
  return end ? static_cast<const char*>(end) - text : size;
}

// The text up to the next "|" (or the end) and the position after it.
Common::WString NextField(const unsigned short*& at) {
  const unsigned short* start = at;
  while (*at != 0 && *at != u'|') ++at;
  Common::WString field(start, at);
  if (*at == u'|') ++at;
  return field;
}

Common::WString Name(const RecorderInfo& info) {
  std::size_t units = 0;
  while (units < sizeof info.name / sizeof info.name[0] && info.name[units] != 0) ++units;
  return Common::WString(info.name, info.name + units);
}

} }  // namespace deviceid_cpp

void InquiryFieldText(char* destination, const unsigned char* source, std::size_t size) {
  while (size > 0 && source[size - 1] <= 0x20) --size;
  for (std::size_t i = 0; i < size; ++i) destination[i] = static_cast<char>(source[i] < 0x20 ? ' ' : source[i]);
  destination[size] = '\0';
}

Common::WString GetString(const char* text, std::size_t size) {
  Common::WString out;
  const std::size_t length = deviceid_cpp::FieldLength(text, size);
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    out.push_back(byte == '|' ? u'_' : byte);
  }
  return out;
}

Common::WString GetFullModel(const RecorderInfo& info) {
  Common::WString model = GetString(info.vendor, sizeof info.vendor);
  model.push_back(u'\\');
  model += GetString(info.product, sizeof info.product);
  const Common::WString revision = GetString(info.revision, sizeof info.revision);
  if (!revision.empty()) {
    model.push_back(u' ');
    model += revision;
  }
  return model;
}

void GetRecorderID(unsigned short* buffer, const RecorderInfo& info) {
  Common::WString id;
  if (const char16_t* prefix = deviceid_cpp::Prefix(info.kind)) {
    id = Common::ToWString(prefix);
    id += GetString(info.device, sizeof info.device);
    id.push_back(u'|');
    if (info.name_not_in_id == 0) id += deviceid_cpp::Name(info);
    id.push_back(u'|');
    id += GetFullModel(info);
    id.push_back(u'|');
  }
  // Every field is bounded, so the id fits; cut rather than overrun anyway.
  const std::size_t units = std::min(id.size(), kRecorderIdUnits - 1);
  std::memcpy(buffer, id.data(), units * sizeof(unsigned short));
  buffer[units] = 0;
}

bool SkipRecorderID(const unsigned short*& id) {
  for (int bars = 0; bars < 3; ++bars) {
    while (*id != 0 && *id != u'|') ++id;
    if (*id == 0) return false;
    ++id;
  }
  return true;
}

int CompareRecorderID(const RecorderInfo& info, const unsigned short* id) {
  const char16_t* prefix = deviceid_cpp::Prefix(info.kind);
  if (prefix == nullptr) return 0;
  for (; *prefix != 0; ++prefix, ++id) {
    if (*id != static_cast<unsigned short>(*prefix)) return 0;
  }
  int score = 1;
  if (deviceid_cpp::NextField(id) == GetString(info.device, sizeof info.device)) score += 2;
  const Common::WString name = deviceid_cpp::NextField(id);
  if (!name.empty() && info.name_not_in_id == 0 && name == deviceid_cpp::Name(info)) score += 8;
  if (deviceid_cpp::NextField(id) == GetFullModel(info)) score += 4;
  return score;
}

const RecorderInfo* FindRecorderByID(const unsigned short*& id, const RecorderList& list) {
  if (list.empty() || id == nullptr) return nullptr;
  const unsigned short* const start = id;
  if (!SkipRecorderID(id)) return nullptr;
  const RecorderInfo* best = nullptr;
  int bestScore = 0;
  for (const RecorderInfo& info : list) {
    const int score = CompareRecorderID(info, start);
    if (score > bestScore) {
      best = &info;
      bestScore = score;
    }
  }
  return best;
}
