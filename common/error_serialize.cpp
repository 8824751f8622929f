// Field records (the kind that copies and deserialised records take) and the
// byte form of an error chain.
//
// Byte form, little-endian throughout:
//   "CER1", u32 record count N (0 = the empty error, at most 64),
//   then N records, outermost first:
//     u32 code (never 0), u64 location,
//     u32 text unit count + UTF-16 units,
//     u32 field-list byte count + bytes,
//     u32 field count (at most 64), per field:
//       u8 type (1 number, 2 narrow, 3 wide), u16 name length + name bytes,
//       value: u64 | u32 byte count + bytes | u32 unit count + units.
//   Nothing may follow the last record. Texts hold no zero unit or byte.

#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "common/endian.h"
#include "common/error.h"
#include "common/text_table.h"

namespace Common {

namespace error_serialize_cpp { namespace {

using WView = std::basic_string_view<unsigned short>;

// One block: the object, the field table, the UTF-16 texts, the 8-bit texts.
// Every text is zero-terminated so the accessors can hand out pointers.
class FieldRecord final : public Error::ErrorData {
 public:
  struct Field {
    const char* name;
    const char* narrow;
    const unsigned short* wide;
    unsigned long long number;
    ErrorFieldType type;
  };

  FieldRecord(unsigned long long location, unsigned int code) noexcept
      : ErrorData(location, code) {}

  static FieldRecord* Create(unsigned long long location, unsigned int code, WView text,
                             std::string_view fieldList, const ErrorFieldValue* fields,
                             std::size_t count) noexcept {
    std::size_t wideUnits = 0;
    std::size_t narrowBytes = 0;
    if (!Add(wideUnits, text.size() + 1) || !Add(narrowBytes, fieldList.size() + 1)) {
      return nullptr;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!Add(narrowBytes, fields[i].name.size() + 1)) return nullptr;
      if (fields[i].type == ErrorFieldType::Wide && !Add(wideUnits, fields[i].wide.size() + 1)) {
        return nullptr;
      }
      if (fields[i].type == ErrorFieldType::Narrow &&
          !Add(narrowBytes, fields[i].narrow.size() + 1)) {
        return nullptr;
      }
    }
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max() / 4;
    if (count > kMax / sizeof(Field) || wideUnits > kMax || narrowBytes > kMax) return nullptr;
    const std::size_t tableBytes = count * sizeof(Field);
    std::size_t total = sizeof(FieldRecord);
    if (!Add(total, tableBytes) || !Add(total, wideUnits * 2) || !Add(total, narrowBytes)) {
      return nullptr;
    }

    void* block = AllocateErrorRecord(total);
    if (!block) return nullptr;
    auto* r = new (block) FieldRecord(location, code);
    auto* base = static_cast<unsigned char*>(block);
    auto* table = reinterpret_cast<Field*>(base + sizeof(FieldRecord));
    auto* wide = reinterpret_cast<unsigned short*>(base + sizeof(FieldRecord) + tableBytes);
    auto* narrow = reinterpret_cast<char*>(base + sizeof(FieldRecord) + tableBytes + wideUnits * 2);

    r->m_text = PutWide(wide, text);
    r->m_textLength = text.size();
    r->m_fieldList = PutNarrow(narrow, fieldList);
    for (std::size_t i = 0; i < count; ++i) {
      Field& f = *new (&table[i]) Field{};
      f.type = fields[i].type;
      f.name = PutNarrow(narrow, fields[i].name);
      if (f.type == ErrorFieldType::Wide) f.wide = PutWide(wide, fields[i].wide);
      if (f.type == ErrorFieldType::Narrow) f.narrow = PutNarrow(narrow, fields[i].narrow);
      if (f.type == ErrorFieldType::Number) f.number = fields[i].number;
    }
    r->m_fields = table;
    r->m_count = count;
    return r;
  }

  void Destroy() noexcept override {
    this->~FieldRecord();
    FreeErrorRecord(this);
  }

  ErrorData* MakeCopy() const noexcept override {
    try {
      std::vector<ErrorFieldValue> values(m_count);
      for (std::size_t i = 0; i < m_count; ++i) {
        const Field& f = m_fields[i];
        values[i].name = f.name;
        values[i].type = f.type;
        values[i].number = f.number;
        if (f.narrow) values[i].narrow = f.narrow;
        if (f.wide) values[i].wide = WView(f.wide);
      }
      return Create(Location(), Code(), WView(m_text, m_textLength), m_fieldList,
                    values.data(), values.size());
    } catch (...) {
      return nullptr;
    }
  }

  WString GetText() const override { return WString(m_text, m_textLength); }

  unsigned long long GetNumber(const char* name) const noexcept override {
    if (const Field* f = Find(name, ErrorFieldType::Number)) return f->number;
    return _ErrorDefaultGetNumber(this, name);
  }
  const char* GetAString(const char* name) const noexcept override {
    if (const Field* f = Find(name, ErrorFieldType::Narrow)) return f->narrow;
    return _ErrorDefaultGetAString(this, name);
  }
  const unsigned short* GetWString(const char* name) const noexcept override {
    if (const Field* f = Find(name, ErrorFieldType::Wide)) return f->wide;
    return _ErrorDefaultGetWString(this, name);
  }
  const char* GetFieldList() const noexcept override { return m_fieldList; }

 private:
  static bool Add(std::size_t& total, std::size_t n) noexcept {
    if (n > std::numeric_limits<std::size_t>::max() - total) return false;
    total += n;
    return true;
  }
  static const unsigned short* PutWide(unsigned short*& at, WView text) noexcept {
    unsigned short* start = at;
    if (!text.empty()) std::memcpy(at, text.data(), text.size() * 2);
    at[text.size()] = 0;
    at += text.size() + 1;
    return start;
  }
  static const char* PutNarrow(char*& at, std::string_view text) noexcept {
    char* start = at;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    at[text.size()] = 0;
    at += text.size() + 1;
    return start;
  }
  const Field* Find(const char* name, ErrorFieldType type) const noexcept {
    if (!name) return nullptr;
    for (std::size_t i = 0; i < m_count; ++i) {
      if (m_fields[i].type == type && std::strcmp(m_fields[i].name, name) == 0) return &m_fields[i];
    }
    return nullptr;
  }

  const unsigned short* m_text = nullptr;
  std::size_t m_textLength = 0;
  const char* m_fieldList = nullptr;
  const Field* m_fields = nullptr;
  std::size_t m_count = 0;
};

std::size_t WideLength(const unsigned short* text) noexcept {
  std::size_t n = 0;
  while (text[n]) ++n;
  return n;
}

// What a record answers, as views into the record (and `text`): its text,
// field list, and per name of the list the first value it answers, in the
// order the formatters ask (UTF-16, 8-bit, number). With `limits`, what the
// byte form cannot carry is left out.
struct RecordFields {
  WString text;
  std::string_view fieldList;
  std::vector<ErrorFieldValue> fields;
};

void CollectFields(const Error::ErrorData* d, RecordFields& out, bool limits) {
  out.text = d->GetText();
  const std::size_t zero = out.text.find(static_cast<unsigned short>(0));
  if (zero != WString::npos) out.text.resize(zero);
  if (limits && out.text.size() > kMaxSerializedTextUnits) out.text.resize(kMaxSerializedTextUnits);

  const char* list = d->GetFieldList();
  out.fieldList = list ? std::string_view(list) : std::string_view();
  if (limits && out.fieldList.size() > kMaxSerializedFieldList) {
    const std::size_t comma = out.fieldList.rfind(',', kMaxSerializedFieldList);
    out.fieldList = comma == std::string_view::npos ? std::string_view()
                                                    : out.fieldList.substr(0, comma);
  }

  out.fields.clear();
  std::size_t pos = 0;
  while (pos <= out.fieldList.size()) {
    std::size_t end = out.fieldList.find(',', pos);
    if (end == std::string_view::npos) end = out.fieldList.size();
    const std::string_view name = out.fieldList.substr(pos, end - pos);
    pos = end + 1;
    if (name.empty()) continue;
    if (limits && (name.size() > kMaxSerializedFieldName || out.fields.size() >= kMaxSerializedFields)) {
      continue;
    }
    // The accessors want a zero-terminated name.
    const std::string key(name);
    ErrorFieldValue v;
    v.name = name;
    if (const unsigned short* w = d->GetWString(key.c_str())) {
      v.type = ErrorFieldType::Wide;
      v.wide = WView(w, WideLength(w));
      if (limits && v.wide.size() > kMaxSerializedTextUnits) v.wide = v.wide.substr(0, kMaxSerializedTextUnits);
    } else if (const char* a = d->GetAString(key.c_str())) {
      v.type = ErrorFieldType::Narrow;
      v.narrow = a;
      if (limits && v.narrow.size() > kMaxSerializedTextUnits) v.narrow = v.narrow.substr(0, kMaxSerializedTextUnits);
    } else {
      v.type = ErrorFieldType::Number;
      v.number = d->GetNumber(key.c_str());
    }
    out.fields.push_back(v);
  }
}

// --- byte form -------------------------------------------------------------------

constexpr char kMagic[4] = {'C', 'E', 'R', '1'};

void PutU8(std::string& out, unsigned v) { out.push_back(static_cast<char>(v & 0xFF)); }
void PutU16(std::string& out, unsigned v) {
  unsigned char b[2];
  StoreLE16(b, static_cast<std::uint16_t>(v));
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}
void PutU32(std::string& out, unsigned long long v) {
  unsigned char b[4];
  StoreLE32(b, static_cast<std::uint32_t>(v));
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}
void PutU64(std::string& out, unsigned long long v) {
  unsigned char b[8];
  StoreLE64(b, v);
  out.append(reinterpret_cast<const char*>(b), sizeof b);
}
void PutUnits(std::string& out, WView text) {
  PutU32(out, text.size());
  for (unsigned short u : text) PutU16(out, u);
}
void PutBytes(std::string& out, std::string_view text) {
  PutU32(out, text.size());
  out.append(text.data(), text.size());
}

// Reads a bounded span; every read checks what is left first.
class Reader {
 public:
  Reader(const unsigned char* data, std::size_t length) : m_p(data), m_left(length) {}

  bool Left() const { return m_left != 0; }
  bool U8(unsigned& v) {
    if (m_left < 1) return false;
    v = m_p[0];
    Skip(1);
    return true;
  }
  bool U16(unsigned& v) {
    if (m_left < 2) return false;
    v = LoadLE16(m_p);
    Skip(2);
    return true;
  }
  bool U32(unsigned long long& v) {
    if (m_left < 4) return false;
    v = LoadLE32(m_p);
    Skip(4);
    return true;
  }
  bool U64(unsigned long long& v) {
    if (m_left < 8) return false;
    v = LoadLE64(m_p);
    Skip(8);
    return true;
  }
  // `count` bytes, none of them zero (the record keeps zero-terminated texts).
  bool Bytes(std::size_t count, std::string_view& out) {
    if (count > m_left) return false;
    out = std::string_view(reinterpret_cast<const char*>(m_p), count);
    if (out.find('\0') != std::string_view::npos) return false;
    Skip(count);
    return true;
  }
  // `count` UTF-16 units, none of them zero.
  bool Units(std::size_t count, WString& out) {
    if (count > m_left / 2) return false;
    out.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
      out[i] = LoadLE16(m_p + 2 * i);
      if (out[i] == 0) return false;
    }
    Skip(count * 2);
    return true;
  }

 private:
  void Skip(std::size_t n) {
    m_p += n;
    m_left -= n;
  }

  const unsigned char* m_p;
  std::size_t m_left;
};

enum class ParseResult { Ok, Corrupt, OutOfMemory };

// One record of the byte form, built into a field record.
ParseResult ParseRecord(Reader& in, Error::ErrorData*& record) {
  unsigned long long code = 0;
  unsigned long long location = 0;
  unsigned long long units = 0;
  WString text;
  if (!in.U32(code) || code == 0 || !in.U64(location) || !in.U32(units) ||
      units > kMaxSerializedTextUnits || !in.Units(units, text)) {
    return ParseResult::Corrupt;
  }
  unsigned long long listBytes = 0;
  std::string_view fieldList;
  if (!in.U32(listBytes) || listBytes > kMaxSerializedFieldList || !in.Bytes(listBytes, fieldList)) {
    return ParseResult::Corrupt;
  }
  unsigned long long count = 0;
  if (!in.U32(count) || count > kMaxSerializedFields) return ParseResult::Corrupt;

  ErrorFieldValue values[kMaxSerializedFields];
  WString wides[kMaxSerializedFields];
  for (unsigned long long i = 0; i < count; ++i) {
    ErrorFieldValue& v = values[i];
    unsigned type = 0;
    unsigned nameLength = 0;
    if (!in.U8(type) || type < 1 || type > 3 || !in.U16(nameLength) || nameLength == 0 ||
        nameLength > kMaxSerializedFieldName || !in.Bytes(nameLength, v.name) ||
        v.name.find(',') != std::string_view::npos) {
      return ParseResult::Corrupt;
    }
    v.type = static_cast<ErrorFieldType>(type);
    unsigned long long size = 0;
    switch (v.type) {
      case ErrorFieldType::Number:
        if (!in.U64(v.number)) return ParseResult::Corrupt;
        break;
      case ErrorFieldType::Narrow:
        if (!in.U32(size) || size > kMaxSerializedTextUnits || !in.Bytes(size, v.narrow)) {
          return ParseResult::Corrupt;
        }
        break;
      case ErrorFieldType::Wide:
        if (!in.U32(size) || size > kMaxSerializedTextUnits || !in.Units(size, wides[i])) {
          return ParseResult::Corrupt;
        }
        v.wide = wides[i];
        break;
    }
  }
  record = NewFieldRecord(location, static_cast<unsigned int>(code), text, fieldList, values, count);
  return record ? ParseResult::Ok : ParseResult::OutOfMemory;
}

Error CorruptRecordError() {
  return Error(COMMON_LOCATION, kCorruptErrorRecordCode, TEXT_ERROR_RECORD_CORRUPT);
}

} }  // namespace error_serialize_cpp

Error::ErrorData* NewFieldRecord(unsigned long long location, unsigned int code, error_serialize_cpp::WView text,
                                 std::string_view fieldList, const ErrorFieldValue* fields,
                                 std::size_t count) noexcept {
  if (count != 0 && !fields) return nullptr;
  return error_serialize_cpp::FieldRecord::Create(location, code, text, fieldList, fields, count);
}

Error MakeFieldError(unsigned long long location, unsigned int code, error_serialize_cpp::WView text,
                     std::string_view fieldList, const ErrorFieldValue* fields,
                     std::size_t count) noexcept {
  if (code == 0) return Error();
  if (Error::ErrorData* r = NewFieldRecord(location, code, text, fieldList, fields, count)) {
    return Error(r);
  }
  return OutOfMemoryError();
}

Error MakeDamageError(unsigned long long location, unsigned int code, error_serialize_cpp::WView text, DamageNumber outer,
                      std::string_view kind, unsigned long long number, unsigned long long offset,
                      std::string_view reason, std::initializer_list<DamageNumber> extra) noexcept {
  constexpr std::size_t kMaxFields = 8;
  ErrorFieldValue fields[kMaxFields];
  std::size_t count = 0;
  std::string list;
  try {
    auto add = [&](std::string_view name) -> ErrorFieldValue& {
      ErrorFieldValue& field = fields[count++];
      field.name = name;
      list.append(name).push_back(',');
      return field;
    };
    if (!outer.name.empty()) add(outer.name).number = outer.number;
    add(kind).number = number;
    add("offset").number = offset;
    ErrorFieldValue& why = add("reason");
    why.type = ErrorFieldType::Narrow;
    why.narrow = reason;
    for (const DamageNumber& more : extra) {
      if (count == kMaxFields) break;
      add(more.name).number = more.number;
    }
    list.append("$module");
  } catch (...) {
    return OutOfMemoryError();
  }
  return MakeFieldError(location, code, text, list, fields, count);
}

std::basic_string<unsigned short> FillDamageText(const unsigned short* head, std::string_view kind,
                                                 unsigned long long number, std::string_view reason) {
  std::basic_string<unsigned short> text;
  if (head != nullptr)
    for (const unsigned short* p = head; *p != 0; ++p) text.push_back(*p);
  if (!text.empty() && text.back() == u'.') text.pop_back();
  auto narrow = [&](std::string_view part) {
    for (char c : part) text.push_back(static_cast<unsigned char>(c));
  };
  narrow(": ");
  narrow(kind);
  if (number != kNoDamageNumber) {
    narrow(" ");
    narrow(std::to_string(number));
  }
  if (!reason.empty()) {
    narrow(": ");
    narrow(reason);
  }
  return text;
}

// A kind without a copy of its own is copied as what it answers: the copy is
// a field record with the same text, field list and field values.
Error::ErrorData* _ErrorDefaultMakeCopy(const Error::ErrorData* data) noexcept {
  if (!data) return nullptr;
  try {
    error_serialize_cpp::RecordFields f;
    error_serialize_cpp::CollectFields(data, f, false);
    return NewFieldRecord(data->Location(), data->Code(), f.text, f.fieldList, f.fields.data(),
                          f.fields.size());
  } catch (...) {
    return nullptr;
  }
}

char* Error::Serialize(unsigned& length) const {
  length = 0;
  if (!m_data || m_data->Code() == 0) return nullptr;
  try {
    std::string out(error_serialize_cpp::kMagic, sizeof(error_serialize_cpp::kMagic));
    unsigned records = 0;
    for (const ErrorData* d = m_data; d && d->Code() != 0 && records < kMaxSerializedChain;
         d = d->Cause().GetData()) {
      ++records;
    }
    error_serialize_cpp::PutU32(out, records);
    error_serialize_cpp::RecordFields f;
    const ErrorData* d = m_data;
    for (unsigned i = 0; i < records; ++i, d = d->Cause().GetData()) {
      error_serialize_cpp::CollectFields(d, f, true);
      error_serialize_cpp::PutU32(out, d->Code());
      error_serialize_cpp::PutU64(out, d->Location());
      error_serialize_cpp::PutUnits(out, f.text);
      error_serialize_cpp::PutBytes(out, f.fieldList);
      error_serialize_cpp::PutU32(out, f.fields.size());
      for (const ErrorFieldValue& v : f.fields) {
        error_serialize_cpp::PutU8(out, static_cast<unsigned>(v.type));
        error_serialize_cpp::PutU16(out, static_cast<unsigned>(v.name.size()));
        out.append(v.name.data(), v.name.size());
        switch (v.type) {
          case ErrorFieldType::Number: error_serialize_cpp::PutU64(out, v.number); break;
          case ErrorFieldType::Narrow: error_serialize_cpp::PutBytes(out, v.narrow); break;
          case ErrorFieldType::Wide: error_serialize_cpp::PutUnits(out, v.wide); break;
        }
      }
    }
    if (out.size() > std::numeric_limits<unsigned>::max()) return nullptr;
    if (TakeInjectedErrorAllocationFailure()) return nullptr;
    char* bytes = new (std::nothrow) char[out.size()];
    if (!bytes) return nullptr;
    std::memcpy(bytes, out.data(), out.size());
    length = static_cast<unsigned>(out.size());
    return bytes;
  } catch (...) {
    return nullptr;
  }
}

Error Error::Deserialize(const char* data, unsigned length) {
  if (length == 0) return Error();
  if (!data) return error_serialize_cpp::CorruptRecordError();
  error_serialize_cpp::Reader in(reinterpret_cast<const unsigned char*>(data), length);
  std::string_view magic;
  unsigned long long records = 0;
  if (length < sizeof(error_serialize_cpp::kMagic) || std::memcmp(data, error_serialize_cpp::kMagic, sizeof(error_serialize_cpp::kMagic)) != 0) {
    return error_serialize_cpp::CorruptRecordError();
  }
  in.Bytes(sizeof(error_serialize_cpp::kMagic), magic);
  if (!in.U32(records) || records > kMaxSerializedChain) return error_serialize_cpp::CorruptRecordError();

  try {
    Error head;
    ErrorData* tail = nullptr;
    for (unsigned long long i = 0; i < records; ++i) {
      ErrorData* record = nullptr;
      switch (error_serialize_cpp::ParseRecord(in, record)) {
        case error_serialize_cpp::ParseResult::Ok: break;
        case error_serialize_cpp::ParseResult::Corrupt: return error_serialize_cpp::CorruptRecordError();
        case error_serialize_cpp::ParseResult::OutOfMemory: return OutOfMemoryError();
      }
      if (tail) {
        tail->MutableCause() = Error(record);
      } else {
        head = Error(record);
      }
      tail = record;
    }
    if (in.Left()) return error_serialize_cpp::CorruptRecordError();
    return head;
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError();
  }
}

}  // namespace Common
