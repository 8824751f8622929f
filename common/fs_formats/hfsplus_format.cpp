#include "common/fs_formats/hfsplus_format.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstring>

#include "common/error.h"

namespace hfsplus {

NodeView::NodeView(std::span<const unsigned char> node) : m_node(node) {
  if (!DecodeFrom(node, m_descriptor)) m_descriptor = {};
}

unsigned int NodeView::Offset(unsigned int i) const {
  return Common::LoadBE16(m_node.data() + m_node.size() - 2 * (i + 1));
}

bool NodeView::OffsetsValid() const {
  const std::size_t n = RecordCount();
  // The table holds one offset per record and the free-space offset.
  if (m_node.size() < kNodeDescriptorBytes || 2 * (n + 1) > m_node.size() - kNodeDescriptorBytes) return false;
  const std::size_t tableStart = m_node.size() - 2 * (n + 1);
  unsigned int previous = kNodeDescriptorBytes;
  for (unsigned int i = 0; i <= n; ++i) {
    const unsigned int offset = Offset(i);
    if (offset < previous || offset > tableStart) return false;
    previous = offset;
  }
  return true;
}

bool NodeLayoutValid(std::span<const unsigned char> node) {
  if (node.size() < kNodeDescriptorBytes + 2u || node.size() > 0xFFFFu) return false;
  const std::size_t count = Common::LoadBE16(node.data() + offsetof(tBTNodeDescriptor, numRecords));
  const std::size_t table = 2 * (count + 1);
  if (kNodeDescriptorBytes + table > node.size()) return false;
  const std::size_t tableStart = node.size() - table;
  unsigned int previous = 0;
  for (std::size_t i = 0; i <= count; ++i) {
    const unsigned int offset = Common::LoadBE16(node.data() + node.size() - 2 * (i + 1));
    if (i == 0 ? offset != kNodeDescriptorBytes : offset <= previous) return false;
    if (offset > tableStart) return false;
    previous = offset;
  }
  return true;
}

std::span<const unsigned char> NodeView::Record(unsigned int i) const {
  const unsigned int start = Offset(i);
  const unsigned int end = Offset(i + 1);
  return m_node.subspan(start, end - start);
}

std::span<const unsigned char> NodeView::Key(unsigned int i) const {
  const std::span<const unsigned char> record = Record(i);
  if (record.size() < 2) return {};
  const std::size_t length = 2 + ((Common::LoadBE16(record.data()) + 1u) & ~1u);
  if (length > record.size()) return {};
  return record.first(length);
}

unsigned int NodeView::DataOffset(unsigned int i) const {
  const std::span<const unsigned char> key = Key(i);
  if (key.empty()) return 0;
  return Offset(i) + static_cast<unsigned int>(key.size());
}

}  // namespace hfsplus

namespace resizer::hfsplus {

namespace hfsplus_format_cpp { namespace {

struct HfsFoldPair {
  unsigned short from;
  unsigned short to;
};

// Upper to lower case for the folded pages (Latin, Greek, Cyrillic,
// Armenian, Georgian, letterlike symbols and full-width forms), as HFS+
// volumes were ordered when the format was fixed: the one-to-one lower-case
// mappings of the characters Unicode 2.1 had, the target on another page
// included (0x0178 -> 0x00FF, 0x0181 -> 0x0253), and Georgian capitals onto
// the letters of their page. Letters added to these pages later, the Ohm,
// Kelvin and Angstrom signs, U+01A6 and U+0130 fold to themselves: catalogs the
// kernel and other systems wrote are ordered so.
constexpr HfsFoldPair kHfsFoldPairs[] = {
    {0x0041, 0x0061}, {0x0042, 0x0062}, {0x0043, 0x0063}, {0x0044, 0x0064}, {0x0045, 0x0065}, {0x0046, 0x0066},
    {0x0047, 0x0067}, {0x0048, 0x0068}, {0x0049, 0x0069}, {0x004A, 0x006A}, {0x004B, 0x006B}, {0x004C, 0x006C},
    {0x004D, 0x006D}, {0x004E, 0x006E}, {0x004F, 0x006F}, {0x0050, 0x0070}, {0x0051, 0x0071}, {0x0052, 0x0072},
    {0x0053, 0x0073}, {0x0054, 0x0074}, {0x0055, 0x0075}, {0x0056, 0x0076}, {0x0057, 0x0077}, {0x0058, 0x0078},
    {0x0059, 0x0079}, {0x005A, 0x007A}, {0x00C0, 0x00E0}, {0x00C1, 0x00E1}, {0x00C2, 0x00E2}, {0x00C3, 0x00E3},
    {0x00C4, 0x00E4}, {0x00C5, 0x00E5}, {0x00C6, 0x00E6}, {0x00C7, 0x00E7}, {0x00C8, 0x00E8}, {0x00C9, 0x00E9},
    {0x00CA, 0x00EA}, {0x00CB, 0x00EB}, {0x00CC, 0x00EC}, {0x00CD, 0x00ED}, {0x00CE, 0x00EE}, {0x00CF, 0x00EF},
    {0x00D0, 0x00F0}, {0x00D1, 0x00F1}, {0x00D2, 0x00F2}, {0x00D3, 0x00F3}, {0x00D4, 0x00F4}, {0x00D5, 0x00F5},
    {0x00D6, 0x00F6}, {0x00D8, 0x00F8}, {0x00D9, 0x00F9}, {0x00DA, 0x00FA}, {0x00DB, 0x00FB}, {0x00DC, 0x00FC},
    {0x00DD, 0x00FD}, {0x00DE, 0x00FE}, {0x0100, 0x0101}, {0x0102, 0x0103}, {0x0104, 0x0105}, {0x0106, 0x0107},
    {0x0108, 0x0109}, {0x010A, 0x010B}, {0x010C, 0x010D}, {0x010E, 0x010F}, {0x0110, 0x0111}, {0x0112, 0x0113},
    {0x0114, 0x0115}, {0x0116, 0x0117}, {0x0118, 0x0119}, {0x011A, 0x011B}, {0x011C, 0x011D}, {0x011E, 0x011F},
    {0x0120, 0x0121}, {0x0122, 0x0123}, {0x0124, 0x0125}, {0x0126, 0x0127}, {0x0128, 0x0129}, {0x012A, 0x012B},
    {0x012C, 0x012D}, {0x012E, 0x012F}, {0x0132, 0x0133}, {0x0134, 0x0135}, {0x0136, 0x0137},
    {0x0139, 0x013A}, {0x013B, 0x013C}, {0x013D, 0x013E}, {0x013F, 0x0140}, {0x0141, 0x0142}, {0x0143, 0x0144},
    {0x0145, 0x0146}, {0x0147, 0x0148}, {0x014A, 0x014B}, {0x014C, 0x014D}, {0x014E, 0x014F}, {0x0150, 0x0151},
    {0x0152, 0x0153}, {0x0154, 0x0155}, {0x0156, 0x0157}, {0x0158, 0x0159}, {0x015A, 0x015B}, {0x015C, 0x015D},
    {0x015E, 0x015F}, {0x0160, 0x0161}, {0x0162, 0x0163}, {0x0164, 0x0165}, {0x0166, 0x0167}, {0x0168, 0x0169},
    {0x016A, 0x016B}, {0x016C, 0x016D}, {0x016E, 0x016F}, {0x0170, 0x0171}, {0x0172, 0x0173}, {0x0174, 0x0175},
    {0x0176, 0x0177}, {0x0178, 0x00FF}, {0x0179, 0x017A}, {0x017B, 0x017C}, {0x017D, 0x017E}, {0x0181, 0x0253},
    {0x0182, 0x0183}, {0x0184, 0x0185}, {0x0186, 0x0254}, {0x0187, 0x0188}, {0x0189, 0x0256}, {0x018A, 0x0257},
    {0x018B, 0x018C}, {0x018E, 0x01DD}, {0x018F, 0x0259}, {0x0190, 0x025B}, {0x0191, 0x0192}, {0x0193, 0x0260},
    {0x0194, 0x0263}, {0x0196, 0x0269}, {0x0197, 0x0268}, {0x0198, 0x0199}, {0x019C, 0x026F}, {0x019D, 0x0272},
    {0x019F, 0x0275}, {0x01A0, 0x01A1}, {0x01A2, 0x01A3}, {0x01A4, 0x01A5}, {0x01A7, 0x01A8}, {0x01A9, 0x0283},
    {0x01AC, 0x01AD}, {0x01AE, 0x0288}, {0x01AF, 0x01B0}, {0x01B1, 0x028A}, {0x01B2, 0x028B}, {0x01B3, 0x01B4},
    {0x01B5, 0x01B6}, {0x01B7, 0x0292}, {0x01B8, 0x01B9}, {0x01BC, 0x01BD}, {0x01C4, 0x01C6}, {0x01C5, 0x01C6},
    {0x01C7, 0x01C9}, {0x01C8, 0x01C9}, {0x01CA, 0x01CC}, {0x01CB, 0x01CC}, {0x01CD, 0x01CE}, {0x01CF, 0x01D0},
    {0x01D1, 0x01D2}, {0x01D3, 0x01D4}, {0x01D5, 0x01D6}, {0x01D7, 0x01D8}, {0x01D9, 0x01DA}, {0x01DB, 0x01DC},
    {0x01DE, 0x01DF}, {0x01E0, 0x01E1}, {0x01E2, 0x01E3}, {0x01E4, 0x01E5}, {0x01E6, 0x01E7}, {0x01E8, 0x01E9},
    {0x01EA, 0x01EB}, {0x01EC, 0x01ED}, {0x01EE, 0x01EF}, {0x01F1, 0x01F3}, {0x01F2, 0x01F3}, {0x01F4, 0x01F5},
    {0x01FA, 0x01FB}, {0x01FC, 0x01FD}, {0x01FE, 0x01FF}, {0x0386, 0x03AC}, {0x0388, 0x03AD}, {0x0389, 0x03AE},
    {0x038A, 0x03AF}, {0x038C, 0x03CC}, {0x038E, 0x03CD}, {0x038F, 0x03CE}, {0x0391, 0x03B1}, {0x0392, 0x03B2},
    {0x0393, 0x03B3}, {0x0394, 0x03B4}, {0x0395, 0x03B5}, {0x0396, 0x03B6}, {0x0397, 0x03B7}, {0x0398, 0x03B8},
    {0x0399, 0x03B9}, {0x039A, 0x03BA}, {0x039B, 0x03BB}, {0x039C, 0x03BC}, {0x039D, 0x03BD}, {0x039E, 0x03BE},
    {0x039F, 0x03BF}, {0x03A0, 0x03C0}, {0x03A1, 0x03C1}, {0x03A3, 0x03C3}, {0x03A4, 0x03C4}, {0x03A5, 0x03C5},
    {0x03A6, 0x03C6}, {0x03A7, 0x03C7}, {0x03A8, 0x03C8}, {0x03A9, 0x03C9}, {0x03AA, 0x03CA}, {0x03AB, 0x03CB},
    {0x03E2, 0x03E3}, {0x03E4, 0x03E5}, {0x03E6, 0x03E7}, {0x03E8, 0x03E9}, {0x03EA, 0x03EB}, {0x03EC, 0x03ED},
    {0x03EE, 0x03EF}, {0x0401, 0x0451}, {0x0402, 0x0452}, {0x0403, 0x0453}, {0x0404, 0x0454}, {0x0405, 0x0455},
    {0x0406, 0x0456}, {0x0407, 0x0457}, {0x0408, 0x0458}, {0x0409, 0x0459}, {0x040A, 0x045A}, {0x040B, 0x045B},
    {0x040C, 0x045C}, {0x040E, 0x045E}, {0x040F, 0x045F}, {0x0410, 0x0430}, {0x0411, 0x0431}, {0x0412, 0x0432},
    {0x0413, 0x0433}, {0x0414, 0x0434}, {0x0415, 0x0435}, {0x0416, 0x0436}, {0x0417, 0x0437}, {0x0418, 0x0438},
    {0x0419, 0x0439}, {0x041A, 0x043A}, {0x041B, 0x043B}, {0x041C, 0x043C}, {0x041D, 0x043D}, {0x041E, 0x043E},
    {0x041F, 0x043F}, {0x0420, 0x0440}, {0x0421, 0x0441}, {0x0422, 0x0442}, {0x0423, 0x0443}, {0x0424, 0x0444},
    {0x0425, 0x0445}, {0x0426, 0x0446}, {0x0427, 0x0447}, {0x0428, 0x0448}, {0x0429, 0x0449}, {0x042A, 0x044A},
    {0x042B, 0x044B}, {0x042C, 0x044C}, {0x042D, 0x044D}, {0x042E, 0x044E}, {0x042F, 0x044F}, {0x0460, 0x0461},
    {0x0462, 0x0463}, {0x0464, 0x0465}, {0x0466, 0x0467}, {0x0468, 0x0469}, {0x046A, 0x046B}, {0x046C, 0x046D},
    {0x046E, 0x046F}, {0x0470, 0x0471}, {0x0472, 0x0473}, {0x0474, 0x0475}, {0x0476, 0x0477}, {0x0478, 0x0479},
    {0x047A, 0x047B}, {0x047C, 0x047D}, {0x047E, 0x047F}, {0x0480, 0x0481}, {0x0490, 0x0491}, {0x0492, 0x0493},
    {0x0494, 0x0495}, {0x0496, 0x0497}, {0x0498, 0x0499}, {0x049A, 0x049B}, {0x049C, 0x049D}, {0x049E, 0x049F},
    {0x04A0, 0x04A1}, {0x04A2, 0x04A3}, {0x04A4, 0x04A5}, {0x04A6, 0x04A7}, {0x04A8, 0x04A9}, {0x04AA, 0x04AB},
    {0x04AC, 0x04AD}, {0x04AE, 0x04AF}, {0x04B0, 0x04B1}, {0x04B2, 0x04B3}, {0x04B4, 0x04B5}, {0x04B6, 0x04B7},
    {0x04B8, 0x04B9}, {0x04BA, 0x04BB}, {0x04BC, 0x04BD}, {0x04BE, 0x04BF}, {0x04C1, 0x04C2}, {0x04C3, 0x04C4},
    {0x04C7, 0x04C8}, {0x04CB, 0x04CC}, {0x04D0, 0x04D1}, {0x04D2, 0x04D3}, {0x04D4, 0x04D5}, {0x04D6, 0x04D7},
    {0x04D8, 0x04D9}, {0x04DA, 0x04DB}, {0x04DC, 0x04DD}, {0x04DE, 0x04DF}, {0x04E0, 0x04E1}, {0x04E2, 0x04E3},
    {0x04E4, 0x04E5}, {0x04E6, 0x04E7}, {0x04E8, 0x04E9}, {0x04EA, 0x04EB}, {0x04EE, 0x04EF}, {0x04F0, 0x04F1},
    {0x04F2, 0x04F3}, {0x04F4, 0x04F5}, {0x04F8, 0x04F9}, {0x0531, 0x0561}, {0x0532, 0x0562}, {0x0533, 0x0563},
    {0x0534, 0x0564}, {0x0535, 0x0565}, {0x0536, 0x0566}, {0x0537, 0x0567}, {0x0538, 0x0568}, {0x0539, 0x0569},
    {0x053A, 0x056A}, {0x053B, 0x056B}, {0x053C, 0x056C}, {0x053D, 0x056D}, {0x053E, 0x056E}, {0x053F, 0x056F},
    {0x0540, 0x0570}, {0x0541, 0x0571}, {0x0542, 0x0572}, {0x0543, 0x0573}, {0x0544, 0x0574}, {0x0545, 0x0575},
    {0x0546, 0x0576}, {0x0547, 0x0577}, {0x0548, 0x0578}, {0x0549, 0x0579}, {0x054A, 0x057A}, {0x054B, 0x057B},
    {0x054C, 0x057C}, {0x054D, 0x057D}, {0x054E, 0x057E}, {0x054F, 0x057F}, {0x0550, 0x0580}, {0x0551, 0x0581},
    {0x0552, 0x0582}, {0x0553, 0x0583}, {0x0554, 0x0584}, {0x0555, 0x0585}, {0x0556, 0x0586}, {0x10A0, 0x10D0},
    {0x10A1, 0x10D1}, {0x10A2, 0x10D2}, {0x10A3, 0x10D3}, {0x10A4, 0x10D4}, {0x10A5, 0x10D5}, {0x10A6, 0x10D6},
    {0x10A7, 0x10D7}, {0x10A8, 0x10D8}, {0x10A9, 0x10D9}, {0x10AA, 0x10DA}, {0x10AB, 0x10DB}, {0x10AC, 0x10DC},
    {0x10AD, 0x10DD}, {0x10AE, 0x10DE}, {0x10AF, 0x10DF}, {0x10B0, 0x10E0}, {0x10B1, 0x10E1}, {0x10B2, 0x10E2},
    {0x10B3, 0x10E3}, {0x10B4, 0x10E4}, {0x10B5, 0x10E5}, {0x10B6, 0x10E6}, {0x10B7, 0x10E7}, {0x10B8, 0x10E8},
    {0x10B9, 0x10E9}, {0x10BA, 0x10EA}, {0x10BB, 0x10EB}, {0x10BC, 0x10EC}, {0x10BD, 0x10ED}, {0x10BE, 0x10EE},
    {0x10BF, 0x10EF}, {0x10C0, 0x10F0}, {0x10C1, 0x10F1}, {0x10C2, 0x10F2}, {0x10C3, 0x10F3}, {0x10C4, 0x10F4},
    {0x10C5, 0x10F5}, {0x2160, 0x2170}, {0x2161, 0x2171}, {0x2162, 0x2172}, {0x2163, 0x2173}, {0x2164, 0x2174},
    {0x2165, 0x2175}, {0x2166, 0x2176}, {0x2167, 0x2177}, {0x2168, 0x2178}, {0x2169, 0x2179}, {0x216A, 0x217A},
    {0x216B, 0x217B}, {0x216C, 0x217C}, {0x216D, 0x217D}, {0x216E, 0x217E}, {0x216F, 0x217F}, {0xFF21, 0xFF41},
    {0xFF22, 0xFF42}, {0xFF23, 0xFF43}, {0xFF24, 0xFF44}, {0xFF25, 0xFF45}, {0xFF26, 0xFF46}, {0xFF27, 0xFF47},
    {0xFF28, 0xFF48}, {0xFF29, 0xFF49}, {0xFF2A, 0xFF4A}, {0xFF2B, 0xFF4B}, {0xFF2C, 0xFF4C}, {0xFF2D, 0xFF4D},
    {0xFF2E, 0xFF4E}, {0xFF2F, 0xFF4F}, {0xFF30, 0xFF50}, {0xFF31, 0xFF51}, {0xFF32, 0xFF52}, {0xFF33, 0xFF53},
    {0xFF34, 0xFF54}, {0xFF35, 0xFF55}, {0xFF36, 0xFF56}, {0xFF37, 0xFF57}, {0xFF38, 0xFF58}, {0xFF39, 0xFF59},
    {0xFF3A, 0xFF5A},
};

// Each folded page as a full 256-unit table, built once.
struct HfsFoldTables {
  std::array<std::array<unsigned short, 256>, 256> page{};
  HfsFoldTables() {
    for (unsigned int p = 0; p < 256; ++p)
      for (unsigned int lo = 0; lo < 256; ++lo) page[p][lo] = static_cast<unsigned short>(p << 8 | lo);
    for (const HfsFoldPair& pair : kHfsFoldPairs) page[pair.from >> 8][pair.from & 0xFF] = pair.to;
    page[0][0] = 0xFFFF;
    // Joiners and directional marks carry no letter: names that differ only
    // by them are the same name.
    for (unsigned int u = 0x200C; u <= 0x200F; ++u) page[0x20][u & 0xFF] = 0;
    for (unsigned int u = 0x202A; u <= 0x202E; ++u) page[0x20][u & 0xFF] = 0;
    for (unsigned int u = 0x206A; u <= 0x206F; ++u) page[0x20][u & 0xFF] = 0;
    page[0xFE][0xFF] = 0;
  }
};

const HfsFoldTables& FoldTables() {
  static const HfsFoldTables tables;
  return tables;
}

unsigned short UnitAt(const unsigned short* name, unsigned int i) {
  return Common::LoadBE16(reinterpret_cast<const unsigned char*>(name) + 2 * i);
}

} }  // namespace hfsplus_format_cpp

unsigned char UpperByteToIndex(unsigned char high) {
  switch (high) {
    case 0x00: return 1;
    case 0x01: return 2;
    case 0x03: case 0x04: case 0x05: case 0x10: case 0x20: case 0x21: case 0xFE: case 0xFF: return high;
    default: return 0;
  }
}

unsigned short UniCharToLowCase(unsigned short unit) {
  const unsigned char high = static_cast<unsigned char>(unit >> 8);
  if (UpperByteToIndex(high) == 0) return unit;
  return hfsplus_format_cpp::FoldTables().page[high][unit & 0xFF];
}

int CompareCaseSensitive(const unsigned short* a, unsigned short lengthA, const unsigned short* b,
                         unsigned short lengthB) {
  const unsigned int common = std::min(lengthA, lengthB);
  for (unsigned int i = 0; i < common; ++i) {
    const unsigned short ua = hfsplus_format_cpp::UnitAt(a, i);
    const unsigned short ub = hfsplus_format_cpp::UnitAt(b, i);
    if (ua != ub) return ua < ub ? -1 : 1;
  }
  if (lengthA == lengthB) return 0;
  return lengthA < lengthB ? -1 : 1;
}

int CompareCaseInsensitive(const unsigned short* a, unsigned short lengthA, const unsigned short* b,
                           unsigned short lengthB) {
  unsigned int i = 0;
  unsigned int j = 0;
  while (true) {
    unsigned short c1 = 0;
    while (c1 == 0 && i < lengthA) c1 = UniCharToLowCase(hfsplus_format_cpp::UnitAt(a, i++));
    unsigned short c2 = 0;
    while (c2 == 0 && j < lengthB) c2 = UniCharToLowCase(hfsplus_format_cpp::UnitAt(b, j++));
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 == 0) return 0;
  }
}

int CompareCatalogNames(const unsigned short* a, unsigned short lengthA, const unsigned short* b,
                        unsigned short lengthB, bool binary) {
  if (lengthA == 0 || lengthB == 0) return lengthA == lengthB ? 0 : (lengthA == 0 ? -1 : 1);
  return binary ? CompareCaseSensitive(a, lengthA, b, lengthB) : CompareCaseInsensitive(a, lengthA, b, lengthB);
}

}  // namespace resizer::hfsplus

namespace hfsplus {

namespace hfsplus_format_cpp { namespace {

int CompareUnsigned(std::uint32_t a, std::uint32_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

unsigned short AttributeNameLength(const tHFSPlusAttributeKey& key) {
  const unsigned int keyLength = key.keyLength.Get();
  const unsigned int room = keyLength > 12 ? (keyLength - 12) / 2 : 0;
  return static_cast<unsigned short>(std::min<unsigned int>({key.attrNameLen.Get(), room, 127}));
}

} }  // namespace hfsplus_format_cpp

int CompareExtentKeys(const tHFSPlusExtentKey& a, const tHFSPlusExtentKey& b) {
  if (int r = hfsplus_format_cpp::CompareUnsigned(a.fileID.Get(), b.fileID.Get())) return r;
  if (int r = hfsplus_format_cpp::CompareUnsigned(a.forkType, b.forkType)) return r;
  return hfsplus_format_cpp::CompareUnsigned(a.startBlock.Get(), b.startBlock.Get());
}

unsigned int StoredKeyBytes(std::span<const unsigned char> stored, unsigned int room) {
  if (stored.size() < 2) return 0;
  const unsigned int size = Common::LoadBE16(stored.data()) + 2u;
  return size > room || size > stored.size() ? 0 : size;
}

namespace hfsplus_format_cpp { namespace {
// A name of at most `units` units whose length word sits `at` bytes into the
// key body, running to the key's end at most.
bool NameFits(std::span<const unsigned char> key, unsigned int at, unsigned int units) {
  if (key.size() < 2 + at + 2) return false;
  const unsigned int length = Common::LoadBE16(key.data());
  const unsigned int name = Common::LoadBE16(key.data() + 2 + at);
  return length >= at + 2 && name <= units && at + 2 + 2 * name <= length;
}
} }  // namespace hfsplus_format_cpp

bool CatalogKeyNameFits(std::span<const unsigned char> key) { return hfsplus_format_cpp::NameFits(key, 4, kMaxNameUnits); }

bool AttributeKeyNameFits(std::span<const unsigned char> key) {
  return hfsplus_format_cpp::NameFits(key, 10, kMaxAttributeNameUnits);
}

int CompareAttributeKeys(const tHFSPlusAttributeKey& a, const tHFSPlusAttributeKey& b, bool binary) {
  if (int r = hfsplus_format_cpp::CompareUnsigned(a.fileID.Get(), b.fileID.Get())) return r;
  const auto* na = reinterpret_cast<const unsigned short*>(a.attrName);
  const auto* nb = reinterpret_cast<const unsigned short*>(b.attrName);
  const unsigned short la = hfsplus_format_cpp::AttributeNameLength(a), lb = hfsplus_format_cpp::AttributeNameLength(b);
  if (int r = binary ? resizer::hfsplus::CompareCaseSensitive(na, la, nb, lb)
                     : resizer::hfsplus::CompareCaseInsensitive(na, la, nb, lb))
    return r < 0 ? -1 : 1;
  return hfsplus_format_cpp::CompareUnsigned(a.startBlock.Get(), b.startBlock.Get());
}

}  // namespace hfsplus

void UTF8ToUnicode(const char* source, unsigned short* destination, unsigned int capacity, unsigned short* length) {
  unsigned int stored = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(source);
  // The internal error of the imaging core (0x70001), which its callers compare.
  auto corrupted = [] { throw Common::Error(COMMON_LOCATION, 0x70001, "Internal error: UTF-8 string is corrupted"); };
  auto continuation = [&]() -> unsigned int {
    if ((*p & 0xC0) != 0x80) corrupted();
    return *p++ & 0x3Fu;
  };
  while (p != nullptr && *p != 0 && stored < capacity) {
    const unsigned char lead = *p++;
    unsigned int unit = 0;
    if (lead < 0x80) {
      unit = lead == ':' ? '/' : lead;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      unit = (lead & 0x1Fu) << 6;
      unit |= continuation();
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      unit = (lead & 0x0Fu) << 12;
      unit |= continuation() << 6;
      unit |= continuation();
    } else {
      corrupted();
    }
    Common::StoreBE16(reinterpret_cast<unsigned char*>(destination) + 2 * stored, static_cast<std::uint16_t>(unit));
    ++stored;
  }
  *length = static_cast<unsigned short>(stored);
}

unsigned short CountUnicodeSymbols(const unsigned short* name, unsigned short n) {
  for (unsigned int i = n; i > 0; --i) {
    unsigned short unit;
    std::memcpy(&unit, reinterpret_cast<const unsigned char*>(name) + 2 * (i - 1), 2);
    if (unit != 0) return static_cast<unsigned short>(i);
  }
  return 0;
}

void NumToUniStr(unsigned int number, unsigned short* name, unsigned int& length) {
  char digits[10];
  unsigned int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + number % 10);
    number /= 10;
  } while (number != 0);
  while (count > 0) {
    Common::StoreBE16(reinterpret_cast<unsigned char*>(name) + 2 * length, static_cast<std::uint16_t>(digits[--count]));
    ++length;
  }
}

namespace hfsplus {

std::uint32_t JournalChecksum(std::span<const unsigned char> bytes) {
  // Unsigned arithmetic gives the same bits as the signed sum of the format.
  std::uint32_t s = 0;
  for (unsigned char b : bytes) s = (s << 8) ^ (s + b);
  return ~s;
}

void SealJournalHeader(tJournalHeader& header) {
  header.checksum.Set(0);
  header.checksum.Set(JournalChecksum(std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(&header),
                                                                     sizeof header)));
}

bool JournalHeaderSealed(const tJournalHeader& header) {
  tJournalHeader copy = header;
  SealJournalHeader(copy);
  return copy.checksum.Get() == header.checksum.Get();
}

bool JournalHeaderUsable(const tJournalHeader& header, std::uint64_t journalSize, std::uint32_t sectorSize) {
  const std::uint64_t start = header.start.Get(), end = header.end.Get();
  const std::uint64_t headerSize = header.journalHeaderSize.Get();
  const std::uint32_t listSize = header.blockListHeaderSize.Get();
  return sectorSize != 0 && header.magic.Get() == kJournalHeaderMagic && header.endian.Get() == kJournalEndianMark &&
         header.size.Get() == journalSize && listSize >= kSmallestBlockListHeader &&
         listSize <= kLargestBlockListHeader && headerSize == sectorSize && start >= headerSize &&
         start < journalSize && end >= headerSize && end < journalSize && start % sectorSize == 0 &&
         end % sectorSize == 0 && JournalHeaderSealed(header);
}

void SealBlockList(std::span<unsigned char, kBlockListChecksumBytes> first) {
  unsigned char* field = first.data() + offsetof(tBlockListHeader, checksum);
  Common::StoreLE32(field, 0);
  Common::StoreLE32(field, JournalChecksum(first));
}

bool BlockListSealed(std::span<const unsigned char, kBlockListChecksumBytes> first) {
  unsigned char copy[kBlockListChecksumBytes];
  std::memcpy(copy, first.data(), sizeof copy);
  SealBlockList(copy);
  const std::size_t field = offsetof(tBlockListHeader, checksum);
  return Common::LoadLE32(copy + field) == Common::LoadLE32(first.data() + field);
}

}  // namespace hfsplus
