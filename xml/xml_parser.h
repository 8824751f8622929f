#pragma once

// XML documents as trees of tags, read from and written to bytes.
//
// A tag has an 8-bit name, attributes sorted by name (byte order) with UTF-16
// values, owned child tags, and UTF-16 text pieces interleaved with the
// children: always one piece more than children, the first piece being the
// element's own text.
//
// The reader never expands a DTD or an external entity: a document type
// declaration is skipped unread, and any entity other than the five
// predefined ones and character references makes the document unreadable.
// Literal whitespace at the edges of a text piece is layout and is dropped;
// the writer escapes edge whitespace that belongs to the text, so
// write -> read -> write gives identical bytes in every mode.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

class xml_parser {
 public:
  using string16 = std::basic_string<unsigned short>;

  // Mode bits of write.
  static constexpr unsigned kIndent = 1;          // one tab per level, CR LF line ends
  static constexpr unsigned kByteOrderMark = 2;   // EF BB BF first
  static constexpr unsigned kNoDeclaration = 4;   // no <?xml ...?> line
  static constexpr unsigned kBinary = 8;          // binary form: not supported
  // Code the file-based write stores for the binary form.
  static constexpr unsigned kUnsupportedCode = 0x4000E;
  // Deepest nesting the reader accepts.
  static constexpr std::size_t kMaxDepth = 1000;

  class attribute {
   public:
    attribute() = default;
    explicit attribute(const string16& value) : m_value(value) {}
    const string16& getString() const { return m_value; }
    void setString(const string16& value) { m_value = value; }
    // The base-10 value of the leading digits (0 when there are none;
    // saturated at the type's maximum).
    unsigned int getUInt() const;
    unsigned long long getULongLong() const;

   private:
    string16 m_value;
  };

  class tag {
   public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // No attributes, no children, one empty text piece.
    explicit tag(const std::string& name);
    tag(const tag& other);  // deep copy
    tag& operator=(const tag& other);
    ~tag();

    const std::string& getName() const { return m_name; }
    void setName(const std::string& name) { m_name = name; }

    // Attributes: set adds or replaces.
    void setUInt(const std::string& name, unsigned int value);
    void setULongLong(const std::string& name, unsigned long long value);
    void setCString(const std::string& name, const char* value);  // UTF-8
    void setString(const std::string& name, const string16& value);
    unsigned int getUInt(const std::string& name, unsigned int defaultValue) const;
    unsigned long long getULongLong(const std::string& name,
                                    unsigned long long defaultValue) const;
    std::string getCString(const std::string& name, const char* defaultValue) const;  // UTF-8
    string16 getString(const std::string& name, const string16& defaultValue) const;
    const attribute* findAttribute(const std::string& name) const;
    bool removeAttribute(const std::string& name);
    const std::map<std::string, attribute>& getAttributes() const { return m_attributes; }

    // Children.
    std::size_t getChildCount() const { return m_children.size(); }
    tag* getChild(std::size_t index) const;
    // First direct child of that name, or null.
    tag* findTag(const std::string& name) const;
    // First direct child of that name whose attribute equals `value` exactly.
    tag* findTag(const std::string& name, const std::string& attributeName,
                 const string16& value) const;
    // Inserts `child` (taking ownership) after text piece `position`; a new
    // empty piece follows it. npos, or any position past the last piece,
    // appends after everything. Returns the child.
    tag* insertTag(std::size_t position, tag* child);
    tag* insertTag(std::size_t position, std::unique_ptr<tag> child);
    // Removes and destroys a direct child, joining the text pieces around
    // it; false when this tag does not hold it.
    bool removeTag(tag* child);
    // Takes a direct child out without destroying it (pieces joined); null
    // when this tag does not hold it.
    std::unique_ptr<tag> releaseTag(tag* child);

    // Text pieces.
    std::size_t getTextCount() const { return m_texts.size(); }
    const string16& getText(std::size_t index = 0) const { return m_texts[index]; }
    void setText(const string16& text, std::size_t index = 0) { m_texts[index] = text; }

    // The element's text (first piece) as Base64 of the bytes, and back.
    void setBase64(const unsigned char* data, std::size_t size);
    bool getBase64(std::vector<unsigned char>& data) const;

   private:
    friend class xml_parser;
    std::string m_name;
    std::map<std::string, attribute> m_attributes;
    std::vector<std::unique_ptr<tag>> m_children;
    std::vector<string16> m_texts;
  };

  xml_parser() = default;
  xml_parser(const xml_parser& other);
  xml_parser& operator=(const xml_parser& other);
  ~xml_parser();

  tag* getRoot() const { return m_root.get(); }
  // Takes ownership (null: no root).
  void setRoot(tag* root) { m_root.reset(root); }
  void setRoot(std::unique_ptr<tag> root) { m_root = std::move(root); }
  tag* releaseRoot() { return m_root.release(); }

  // Reads a text document (UTF-8, with or without BOM). On success the root
  // is replaced (it is absent for a document without an element). False for
  // an unreadable document; `line` and `column` (1-based, column counted in
  // characters) tell where, and the document is left as it was.
  bool read(const void* data, std::size_t size, unsigned& line, unsigned& column);
  // Appends the document to `out` in the given mode. False, with nothing
  // appended, for the binary form.
  bool write(std::string& out, unsigned mode) const;

 private:
  std::unique_ptr<tag> m_root;
};
