// The resources of the cross-built files, read from the files themselves:
// linewd.exe's version resource and icon, and the message table of
// OrvelMsgs.dll.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "eventlog/event_sink.h"
#include "pe_resources.h"
#include "support/skip.h"

namespace {

using lwtest::PeImage;
using lwtest::PeResource;
using lwtest::VersionBlock;

const std::string kExe = std::string(LW_WINDOWS_BUILD_DIR) + "/src/linewd.exe";
const std::string kMessageFile = std::string(LW_WINDOWS_BUILD_DIR) + "/res/OrvelMsgs.dll";
const std::string kDrawing = std::string(LW_SOURCE_DIR) + "/res/linewd-icon.txt";

uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

class ExeResources : public ::testing::Test {
 protected:
  void SetUp() override {
    LW_SKIP_UNLESS(lwtest::WhyNoWindowsBuild(kExe));
    std::string error;
    ASSERT_TRUE(lwtest::ReadPeImage(kExe, &exe, &error))
        << error << " (the Windows build goes first: make windows)";
  }
  PeImage exe;
};

TEST_F(ExeResources, IsA32BitConsoleProgram) {
  EXPECT_EQ(exe.machine, 0x14c);  // i386
  EXPECT_EQ(exe.magic, 0x10b);
  EXPECT_EQ(exe.subsystem, 3);  // console
  EXPECT_EQ(exe.characteristics & 0x2000, 0);  // not a DLL
}

// The whole version resource as one tree: the root's fixed part, then one
// string table and one translation.
class VersionResource : public ExeResources {
 protected:
  void SetUp() override {
    ExeResources::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    std::vector<const PeResource*> versions = exe.OfType(lwtest::kRtVersion);
    ASSERT_EQ(versions.size(), 1u) << "one version resource in one language";
    EXPECT_EQ(versions[0]->id, 1u);
    EXPECT_EQ(versions[0]->language, 0x0409u);
    std::string error;
    ASSERT_TRUE(lwtest::ParseVersionResource(versions[0]->data, &root, &error)) << error;
  }
  VersionBlock root;
};

TEST_F(VersionResource, FixedPart) {
  EXPECT_EQ(root.key, "VS_VERSION_INFO");
  EXPECT_EQ(root.type, 0);
  ASSERT_EQ(root.value.size(), 52u) << "the fixed part has 13 words";
  const std::vector<uint8_t>& v = root.value;
  struct Field {
    const char* name;
    size_t offset;
    uint32_t expected;
  };
  const Field fields[] = {
      {"signature", 0, 0xFEEF04BDu},
      {"structure version", 4, 0x00010000u},
      {"file version, high word pair", 8, (96u << 16) | 1u},
      {"file version, low word pair", 12, (11u << 16) | 0u},
      {"product version, high word pair", 16, (1u << 16) | 0u},
      {"product version, low word pair", 20, 0u},
      {"file OS", 32, 0x40004u},  // VOS_NT_WINDOWS32
      {"file type", 36, 1u},      // VFT_APP
      {"file subtype", 40, 0u},
      {"file date, high", 44, 0u},
      {"file date, low", 48, 0u},
  };
  for (const Field& f : fields) {
    EXPECT_EQ(U32(v, f.offset), f.expected) << f.name;
  }
  uint32_t flagsMask = U32(v, 24);
  uint32_t flags = U32(v, 28);
  EXPECT_EQ(flags & flagsMask, 0u) << "no file flags";
  EXPECT_EQ(flags, 0u) << "no file flags";
}

TEST_F(VersionResource, StringTable) {
  const VersionBlock* info = root.Child("StringFileInfo");
  ASSERT_NE(info, nullptr);
  ASSERT_EQ(info->children.size(), 1u) << "one string table";
  const VersionBlock& table = info->children[0];
  EXPECT_EQ(table.key, "040904b0");  // English (United States), code page 1200

  std::map<std::string, std::u16string> strings;
  for (const VersionBlock& entry : table.children) {
    EXPECT_EQ(entry.type, 1) << entry.key << " is text";
    EXPECT_TRUE(entry.children.empty()) << entry.key;
    EXPECT_EQ(strings.count(entry.key), 0u) << entry.key << " twice";
    strings[entry.key] = entry.text;
  }
  const std::map<std::string, std::string> expected = {
      {"FileDescription", "Linewarden for Windows NT"},
      {"FileVersion", "96, 1, 11, 0"},
      {"InternalName", "Linewarden"},
      {"OriginalFilename", "linewd.exe"},
      {"ProductName", "Linewarden for Windows NT"},
      {"ProductVersion", ""},
  };
  for (const auto& [key, text] : expected) {
    auto found = strings.find(key);
    ASSERT_NE(found, strings.end()) << key << " missing";
    EXPECT_EQ(lwtest::Narrow(found->second), text) << key;
  }
  // The maker's details: ours, but there.
  for (const char* key : {"CompanyName", "LegalCopyright"}) {
    auto found = strings.find(key);
    ASSERT_NE(found, strings.end()) << key << " missing";
    EXPECT_NE(lwtest::Narrow(found->second).find("Linewarden"), std::string::npos) << key;
  }
  EXPECT_EQ(strings.size(), expected.size() + 2) << "no entries beyond the eight";
}

TEST_F(VersionResource, Translation) {
  const VersionBlock* var = root.Child("VarFileInfo");
  ASSERT_NE(var, nullptr);
  ASSERT_EQ(var->children.size(), 1u);
  const VersionBlock& translation = var->children[0];
  EXPECT_EQ(translation.key, "Translation");
  EXPECT_EQ(translation.type, 0);
  ASSERT_EQ(translation.value.size(), 4u) << "one language and code page pair";
  EXPECT_EQ(U16(translation.value, 0), 0x0409);
  EXPECT_EQ(U16(translation.value, 2), 1200);
  EXPECT_EQ(root.children.size(), 2u) << "StringFileInfo and VarFileInfo only";
}

// The drawing that the icon is made from: size -> rows.
std::map<int, std::vector<std::string>> ReadDrawing() {
  std::map<int, std::vector<std::string>> images;
  std::ifstream in(kDrawing);
  std::string line;
  int size = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("size ", 0) == 0) {
      size = std::stoi(line.substr(5));
      images[size];
      continue;
    }
    images[size].push_back(line);
  }
  return images;
}

// Group 103 holds exactly a 32x32 and a 16x16 image of 16 colours, and each
// image shows the drawing pixel for pixel, its transparent pixels masked.
TEST_F(ExeResources, IconGroup103) {
  std::vector<const PeResource*> groups = exe.OfType(lwtest::kRtGroupIcon);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0]->id, 103u);
  const std::vector<uint8_t>& g = groups[0]->data;
  ASSERT_GE(g.size(), 6u);
  EXPECT_EQ(U16(g, 0), 0);
  EXPECT_EQ(U16(g, 2), 1) << "an icon group, not a cursor group";
  size_t count = U16(g, 4);
  ASSERT_EQ(g.size(), 6 + 14 * count);
  ASSERT_EQ(count, 2u);

  std::map<int, std::vector<std::string>> drawing = ReadDrawing();
  ASSERT_EQ(drawing.size(), 2u) << kDrawing;
  std::set<int> sizes;
  for (size_t i = 0; i < count; ++i) {
    size_t e = 6 + 14 * i;
    int width = g[e];
    int height = g[e + 1];
    SCOPED_TRACE("image " + std::to_string(width) + "x" + std::to_string(height));
    EXPECT_EQ(width, height);
    sizes.insert(width);
    EXPECT_EQ(g[e + 2], 16) << "colour count";
    EXPECT_EQ(U16(g, e + 4), 1) << "planes";
    EXPECT_EQ(U16(g, e + 6), 4) << "bits per pixel";
    uint32_t bytes = U32(g, e + 8);
    uint16_t iconId = U16(g, e + 12);
    const PeResource* icon = exe.Find(lwtest::kRtIcon, iconId);
    ASSERT_NE(icon, nullptr) << "icon " << iconId;
    ASSERT_EQ(icon->data.size(), bytes);

    const std::vector<uint8_t>& d = icon->data;
    ASSERT_GE(d.size(), 40u + 64u);
    EXPECT_EQ(U32(d, 0), 40u) << "bitmap header";
    EXPECT_EQ(static_cast<int>(U32(d, 4)), width);
    EXPECT_EQ(static_cast<int>(U32(d, 8)), 2 * height) << "colour and mask rows";
    EXPECT_EQ(U16(d, 14), 4);
    EXPECT_EQ(U32(d, 16), 0u) << "no compression";
    size_t colourRow = ((width * 4 + 31) / 32) * 4;
    size_t maskRow = ((width + 31) / 32) * 4;
    size_t colours = 40 + 64;
    size_t mask = colours + colourRow * height;
    ASSERT_EQ(d.size(), mask + maskRow * height);

    auto rows = drawing.find(width);
    ASSERT_NE(rows, drawing.end()) << "no drawing of this size";
    ASSERT_EQ(rows->second.size(), static_cast<size_t>(height));
    static const char kHex[] = "0123456789ABCDEF";
    int mismatches = 0;
    for (int y = 0; y < height; ++y) {
      size_t bottomUp = static_cast<size_t>(height - 1 - y);
      std::string shown;
      for (int x = 0; x < width; ++x) {
        uint8_t pair = d[colours + bottomUp * colourRow + static_cast<size_t>(x / 2)];
        int index = (x % 2) ? (pair & 0x0f) : (pair >> 4);
        bool transparent = (d[mask + bottomUp * maskRow + static_cast<size_t>(x / 8)] >>
                            (7 - x % 8)) & 1;
        shown.push_back(transparent ? '.' : kHex[index]);
      }
      if (shown != rows->second[static_cast<size_t>(y)]) {
        ++mismatches;
        ADD_FAILURE() << "row " << y << " shows " << shown << ", the drawing has "
                      << rows->second[static_cast<size_t>(y)];
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 32}));
}

// The message file's table holds the two full event ids that the service
// writes, each shown as its first insertion string.
TEST(MessageFile, HoldsBothEventIds) {
  LW_SKIP_UNLESS(lwtest::WhyNoWindowsBuild(kMessageFile));
  PeImage dll;
  std::string error;
  ASSERT_TRUE(lwtest::ReadPeImage(kMessageFile, &dll, &error))
      << error << " (the Windows build goes first: make windows)";
  EXPECT_EQ(dll.machine, 0x14c);
  EXPECT_NE(dll.characteristics & 0x2000, 0) << "a DLL";
  EXPECT_EQ(dll.entryPoint, 0u) << "data only: no entry point to run";

  std::vector<const PeResource*> tables = dll.OfType(lwtest::kRtMessageTable);
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]->language, 0x0409u);
  std::vector<lwtest::MessageEntry> entries;
  ASSERT_TRUE(lwtest::ParseMessageTable(tables[0]->data, &entries, &error)) << error;

  struct Id {
    DWORD id;
    unsigned severity;
    unsigned facility;
    unsigned code;
  };
  const Id ids[] = {
      {MSG_INFORMATION, 0, 2, 1000},  // success
      {MSG_ERROR, 3, 2, 1002},        // error
  };
  ASSERT_EQ(entries.size(), 2u);
  for (const Id& want : ids) {
    SCOPED_TRACE(want.id);
    EXPECT_EQ(want.id >> 30, want.severity);
    EXPECT_EQ((want.id >> 16) & 0x0fff, want.facility);
    EXPECT_EQ(want.id & 0xffff, want.code);
    const lwtest::MessageEntry* found = nullptr;
    for (const lwtest::MessageEntry& e : entries) {
      if (e.id == want.id) found = &e;
    }
    ASSERT_NE(found, nullptr) << "no message for the id";
    // The text is insertion string 1 and nothing else; %0 ends it without
    // a line break.
    EXPECT_EQ(found->text.substr(0, 4), "%1%0") << found->text;
  }
}

}  // namespace
