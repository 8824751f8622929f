#include "processor/break_iterator.h"

#include <unicode/brkiter.h>

#include <memory>

#include "common/text_table.h"
#include "processor/locale.h"
#include "processor/string.h"

namespace Processor {

namespace break_iterator_cpp { namespace {

class ICUBreakIterator final : public BreakIterator {
 public:
  explicit ICUBreakIterator(icu::BreakIterator* iterator) noexcept : m_iterator(iterator) {}

  void prev() override {
    if (valid()) m_position = m_iterator->previous();
  }
  void next() override {
    if (valid()) m_position = m_iterator->next();
  }
  bool valid() const override { return m_iterator && m_position != icu::BreakIterator::DONE; }
  void parse(const String& text) override {
    if (!m_iterator) return;
    m_iterator->setText(text);
    m_position = m_iterator->first();
  }
  int position() const override { return m_position; }

 private:
  std::unique_ptr<icu::BreakIterator> m_iterator;
  int m_position = icu::BreakIterator::DONE;
};

class PathBreakIterator final : public BreakIterator {
 public:
  void prev() override {}
  void next() override {
    const int length = m_text.length();
    if (m_position > length) return;
    ++m_position;
    while (m_position < length && m_text.charAt(m_position) != u'/') ++m_position;
  }
  bool valid() const override { return !m_text.isEmpty() && m_position <= m_text.length(); }
  void parse(const String& text) override {
    m_text = text;
    if (m_text.isBogus()) m_text.remove();
    m_position = 0;
  }
  int position() const override { return m_position; }

 private:
  String m_text;
  int m_position = 0;
};

} }  // namespace break_iterator_cpp

BreakIterator* CreateBreakIterator(break_iter_type type) {
  if (type == bi_path) return new break_iterator_cpp::PathBreakIterator();
  if (type != bi_line && type != bi_word) return nullptr;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> iterator(
      type == bi_line ? icu::BreakIterator::createLineInstance(GetSystemLocale(), status)
                      : icu::BreakIterator::createWordInstance(GetSystemLocale(), status));
  if (U_FAILURE(status) || !iterator) return nullptr;
  return new break_iterator_cpp::ICUBreakIterator(iterator.release());
}

}  // namespace Processor

namespace TextUtils {

Processor::String GetDiskIFaceType(int type) {
  static const unsigned short* const* const kNames[] = {
      &TEXT_PROP_SCSI, &TEXT_PROP_ATAPI, &TEXT_PROP_ATA,  &TEXT_PROP_1394,
      &TEXT_PROP_SSA,  &TEXT_PROP_FIBRE, &TEXT_PROP_USB,  &TEXT_PROP_RAID,
      &TEXT_PROP_ISCSI, &TEXT_PROP_SAS,  &TEXT_PROP_SATA};
  if (type >= 1 && type <= static_cast<int>(sizeof kNames / sizeof kNames[0]))
    return Processor::String(*kNames[type - 1]);
  return Processor::String(TEXT_UNKNOWN_IFACE);
}

}  // namespace TextUtils
