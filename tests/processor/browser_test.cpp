#include <gtest/gtest.h>

#include <vector>

#include "processor/browser.h"
#include "processor/string.h"
#include "processor/text_iface.h"

namespace browser_test {

using Processor::AutoRef;
using Processor::BrowserItem;
using Processor::Interface;

class Entry : public Processor::InterfaceImpl<Entry, BrowserItem, Processor::TextInterface> {
 public:
  explicit Entry(int key) : m_key(key) {}
  int Compare(Interface* other) const override {
    AutoRef<Entry> e(dynamic_cast<Entry*>(other));
    if (!e) return 0;
    if (e->m_key == m_key) return kEqual;
    return m_key < e->m_key ? kBefore : 0;
  }
  AutoRef<BrowserItem> Clone() const override { return AutoRef<BrowserItem>(new Entry(m_key)); }
  bool GetText(unsigned int, Processor::String& text, unsigned int) override {
    text = Processor::String::FromUtf8("entry" + std::to_string(m_key));
    return true;
  }

 private:
  int m_key;
};

class ListBrowser : public Processor::InterfaceImpl<ListBrowser, Processor::Browser> {
 public:
  std::vector<AutoRef<BrowserItem>> items;
  Interface* lastParent = reinterpret_cast<Interface*>(1);

 protected:
  class ListIterator : public Processor::Browser::Iterator {
   public:
    explicit ListIterator(const std::vector<AutoRef<BrowserItem>>& list) : m_list(list) {}
    void prev() override { --m_pos; }
    void next() override { ++m_pos; }
    bool valid() const override { return m_pos < m_list.size(); }
    AutoRef<BrowserItem> GetItem() const override {
      return valid() ? m_list[m_pos] : AutoRef<BrowserItem>();
    }

   private:
    const std::vector<AutoRef<BrowserItem>>& m_list;
    std::size_t m_pos = 0;
  };

  Iterator* _CreateIterator(Interface* parent) override {
    lastParent = parent;
    return new ListIterator(items);
  }
};

TEST(Browser, IteratorWalksTheItemsAndDefaultsToTheItemsInterface) {
  AutoRef<ListBrowser> browser(new ListBrowser());
  for (int k = 1; k <= 3; ++k) browser->items.emplace_back(new Entry(k));

  auto it = browser->GetIterator(nullptr);
  EXPECT_EQ(browser->lastParent, nullptr);
  std::vector<std::string> texts;
  for (; it->valid(); it->next()) {
    AutoRef<BrowserItem> item = *it;
    AutoRef<Interface> plain = *it;
    EXPECT_EQ(plain.get(), static_cast<Interface*>(item.get()));
    Processor::String text;
    ASSERT_TRUE(item.QueryInterface<Processor::TextInterface>()->GetText(0, text, 0));
    texts.push_back(text.ToUtf8());
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"entry1", "entry2", "entry3"}));
  it->prev();
  EXPECT_TRUE(it->valid());
}

TEST(Browser, CloneIsEqualAndEqualFollowsCompare) {
  AutoRef<Entry> one(new Entry(1));
  AutoRef<Entry> two(new Entry(2));
  AutoRef<BrowserItem> copy = one->Clone();
  EXPECT_NE(copy.get(), static_cast<BrowserItem*>(one.get()));
  EXPECT_TRUE(copy->Equal(one.get()));
  EXPECT_EQ(one->Compare(two.get()), 2);
  EXPECT_FALSE(one->Equal(two.get()));
  // Asked as the plain comparison interface, by its id.
  EXPECT_TRUE(copy.QueryInterface<Processor::Compare>()->Equal(one.get()));
}

}  // namespace
