#include "pe_resources.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace lwtest {
namespace {

// Little-endian reads that fail, rather than read past the end.
struct Bytes {
  const std::vector<uint8_t>& b;
  bool Has(size_t at, size_t n) const { return at <= b.size() && n <= b.size() - at; }
  uint16_t U16(size_t at) const { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
  uint32_t U32(size_t at) const {
    return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
           (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
  }
};

struct Section {
  uint32_t address;
  uint32_t virtualSize;
  uint32_t rawSize;
  uint32_t rawOffset;
};

bool FileOffset(const std::vector<Section>& sections, uint32_t rva, uint32_t size,
                size_t* offset) {
  for (const Section& s : sections) {
    uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
    if (rva >= s.address && rva - s.address < span) {
      uint32_t inside = rva - s.address;
      if (inside > s.rawSize || size > s.rawSize - inside) return false;
      *offset = static_cast<size_t>(s.rawOffset) + inside;
      return true;
    }
  }
  return false;
}

std::string Hex(uint32_t v) {
  char text[16];
  snprintf(text, sizeof text, "0x%x", v);
  return text;
}

// Walks one level of the resource tree. Level 0 is the type, 1 the id, 2 the
// language; the data entries hang below level 2.
bool WalkDirectory(const Bytes& f, const std::vector<Section>& sections, size_t base,
                   uint32_t rsrcSize, uint32_t dirOffset, int level, PeResource path,
                   std::vector<PeResource>* out, std::string* error) {
  if (dirOffset > rsrcSize || rsrcSize - dirOffset < 16 || !f.Has(base + dirOffset, 16)) {
    *error = "resource directory out of bounds at " + Hex(dirOffset);
    return false;
  }
  size_t dir = base + dirOffset;
  uint32_t count = static_cast<uint32_t>(f.U16(dir + 12)) + f.U16(dir + 14);
  for (uint32_t i = 0; i < count; ++i) {
    size_t entry = dir + 16 + 8 * static_cast<size_t>(i);
    if (!f.Has(entry, 8)) {
      *error = "resource entry out of bounds";
      return false;
    }
    uint32_t name = f.U32(entry);
    uint32_t target = f.U32(entry + 4);
    bool named = (name & 0x80000000u) != 0;
    PeResource here = path;
    if (level == 0) here.type = named ? 0 : name;
    if (level == 1) here.id = named ? 0 : name;
    if (level == 2) here.language = name;
    if (target & 0x80000000u) {
      if (level >= 2) {
        *error = "resource tree deeper than three levels";
        return false;
      }
      if (!WalkDirectory(f, sections, base, rsrcSize, target & 0x7fffffffu, level + 1, here, out,
                         error)) {
        return false;
      }
      continue;
    }
    if (level != 2) {
      *error = "resource data entry above the language level";
      return false;
    }
    if (target > rsrcSize || rsrcSize - target < 16 || !f.Has(base + target, 16)) {
      *error = "resource data entry out of bounds";
      return false;
    }
    uint32_t dataRva = f.U32(base + target);
    uint32_t dataSize = f.U32(base + target + 4);
    size_t at = 0;
    if (!FileOffset(sections, dataRva, dataSize, &at) || !f.Has(at, dataSize)) {
      *error = "resource data of type " + Hex(here.type) + " id " + Hex(here.id) +
               " outside the file";
      return false;
    }
    if (named) continue;
    here.data.assign(f.b.begin() + static_cast<long>(at),
                     f.b.begin() + static_cast<long>(at + dataSize));
    out->push_back(here);
  }
  return true;
}

}  // namespace

std::vector<const PeResource*> PeImage::OfType(uint32_t type) const {
  std::vector<const PeResource*> found;
  for (const PeResource& r : resources) {
    if (r.type == type) found.push_back(&r);
  }
  return found;
}

const PeResource* PeImage::Find(uint32_t type, uint32_t id) const {
  const PeResource* found = nullptr;
  for (const PeResource& r : resources) {
    if (r.type == type && r.id == id) {
      if (found) return nullptr;  // more than one language: ask OfType
      found = &r;
    }
  }
  return found;
}

bool ReadPeImage(const std::string& path, PeImage* image, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = "cannot open " + path;
    return false;
  }
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  Bytes f{bytes};
  if (!f.Has(0, 64) || bytes[0] != 'M' || bytes[1] != 'Z') {
    *error = path + " has no MZ header";
    return false;
  }
  size_t pe = f.U32(0x3c);
  if (!f.Has(pe, 24) || f.U32(pe) != 0x00004550u) {
    *error = path + " has no PE signature";
    return false;
  }
  size_t coff = pe + 4;
  image->machine = f.U16(coff);
  uint16_t sectionCount = f.U16(coff + 2);
  uint16_t optionalSize = f.U16(coff + 16);
  image->characteristics = f.U16(coff + 18);
  size_t opt = coff + 20;
  if (optionalSize < 96 || !f.Has(opt, optionalSize)) {
    *error = path + " has a short optional header";
    return false;
  }
  image->magic = f.U16(opt);
  if (image->magic != 0x10b) {
    *error = path + " is not a 32-bit image (optional header magic " + Hex(image->magic) + ")";
    return false;
  }
  image->entryPoint = f.U32(opt + 16);
  image->subsystem = f.U16(opt + 68);
  uint32_t directoryCount = f.U32(opt + 92);
  uint32_t rsrcRva = 0;
  uint32_t rsrcSize = 0;
  if (directoryCount > 2 && optionalSize >= 96 + 3 * 8) {
    rsrcRva = f.U32(opt + 96 + 16);
    rsrcSize = f.U32(opt + 96 + 20);
  }
  std::vector<Section> sections;
  size_t table = opt + optionalSize;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    size_t s = table + 40 * static_cast<size_t>(i);
    if (!f.Has(s, 40)) {
      *error = path + " has a short section table";
      return false;
    }
    sections.push_back({f.U32(s + 12), f.U32(s + 8), f.U32(s + 16), f.U32(s + 20)});
  }
  image->resources.clear();
  if (rsrcRva == 0) return true;
  size_t base = 0;
  if (!FileOffset(sections, rsrcRva, rsrcSize, &base)) {
    *error = path + ": the resource directory lies outside every section";
    return false;
  }
  if (!WalkDirectory(f, sections, base, rsrcSize, 0, 0, PeResource(), &image->resources, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

const VersionBlock* VersionBlock::Child(const std::string& childKey) const {
  for (const VersionBlock& c : children) {
    if (c.key == childKey) return &c;
  }
  return nullptr;
}

namespace {

size_t Align4(size_t at) { return (at + 3) & ~static_cast<size_t>(3); }

// A block: its length, its value's length (bytes for binary values, UTF-16
// units for text), its type, its NUL-terminated UTF-16 key, padding to 32
// bits, the value, padding, and the children up to the length.
bool ParseBlock(const Bytes& f, size_t at, size_t end, VersionBlock* block, size_t* next,
                std::string* error) {
  if (!f.Has(at, 6) || at + 6 > end) {
    *error = "version block header out of bounds";
    return false;
  }
  size_t length = f.U16(at);
  size_t valueLength = f.U16(at + 2);
  block->type = f.U16(at + 4);
  if (length < 6 || at + length > end) {
    *error = "version block length out of bounds";
    return false;
  }
  size_t stop = at + length;
  size_t p = at + 6;
  std::u16string key;
  for (;;) {
    if (p + 2 > stop) {
      *error = "version block key without its NUL";
      return false;
    }
    char16_t c = static_cast<char16_t>(f.U16(p));
    p += 2;
    if (c == 0) break;
    key.push_back(c);
  }
  block->key = Narrow(key);
  p = Align4(p);
  size_t valueBytes = block->type == 1 ? valueLength * 2 : valueLength;
  if (valueBytes > 0) {
    if (p + valueBytes > stop) {
      *error = "value of version block \"" + block->key + "\" out of bounds";
      return false;
    }
    block->value.assign(f.b.begin() + static_cast<long>(p),
                        f.b.begin() + static_cast<long>(p + valueBytes));
    if (block->type == 1) {
      for (size_t i = 0; i + 1 < valueBytes; i += 2) {
        char16_t c = static_cast<char16_t>(f.U16(p + i));
        if (c == 0) break;
        block->text.push_back(c);
      }
    }
    p += valueBytes;
  }
  p = Align4(p);
  while (p < stop) {
    VersionBlock child;
    size_t after = 0;
    if (!ParseBlock(f, p, stop, &child, &after, error)) return false;
    block->children.push_back(child);
    p = Align4(after);
  }
  *next = stop;
  return true;
}

}  // namespace

bool ParseVersionResource(const std::vector<uint8_t>& data, VersionBlock* root,
                          std::string* error) {
  Bytes f{data};
  size_t next = 0;
  *root = VersionBlock();
  return ParseBlock(f, 0, data.size(), root, &next, error);
}

bool ParseMessageTable(const std::vector<uint8_t>& data, std::vector<MessageEntry>* entries,
                       std::string* error) {
  Bytes f{data};
  entries->clear();
  if (!f.Has(0, 4)) {
    *error = "message table shorter than its block count";
    return false;
  }
  uint32_t blocks = f.U32(0);
  for (uint32_t i = 0; i < blocks; ++i) {
    size_t b = 4 + 12 * static_cast<size_t>(i);
    if (!f.Has(b, 12)) {
      *error = "message block out of bounds";
      return false;
    }
    uint32_t low = f.U32(b);
    uint32_t high = f.U32(b + 4);
    size_t at = f.U32(b + 8);
    if (high < low) {
      *error = "message block with its ids reversed";
      return false;
    }
    for (uint64_t id = low; id <= high; ++id) {
      if (!f.Has(at, 4)) {
        *error = "message entry out of bounds";
        return false;
      }
      size_t length = f.U16(at);
      uint16_t flags = f.U16(at + 2);
      if (length < 4 || !f.Has(at, length)) {
        *error = "message entry length out of bounds";
        return false;
      }
      MessageEntry e;
      e.id = static_cast<uint32_t>(id);
      e.unicode = (flags & 1) != 0;
      if (e.unicode) {
        std::u16string text;
        for (size_t p = at + 4; p + 1 < at + length; p += 2) {
          char16_t c = static_cast<char16_t>(f.U16(p));
          if (c == 0) break;
          text.push_back(c);
        }
        e.text = Narrow(text);
      } else {
        for (size_t p = at + 4; p < at + length && data[p] != 0; ++p) {
          e.text.push_back(static_cast<char>(data[p]));
        }
      }
      entries->push_back(e);
      at += length;
    }
  }
  return true;
}

std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

}  // namespace lwtest
