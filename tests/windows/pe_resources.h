// A reader of the resources of a 32-bit Windows executable or DLL, for the
// checks of the cross-built files: the headers that say what the file is,
// the resource tree, and the version resource's blocks.
#ifndef LINEWARDEN_TESTS_WINDOWS_PE_RESOURCES_H
#define LINEWARDEN_TESTS_WINDOWS_PE_RESOURCES_H

#include <cstdint>
#include <string>
#include <vector>

namespace lwtest {

// Resource types by number.
constexpr uint32_t kRtIcon = 3;
constexpr uint32_t kRtGroupIcon = 14;
constexpr uint32_t kRtVersion = 16;
constexpr uint32_t kRtMessageTable = 11;

struct PeResource {
  uint32_t type = 0;
  uint32_t id = 0;  // resources named by a string are not kept
  uint32_t language = 0;
  std::vector<uint8_t> data;
};

struct PeImage {
  uint16_t machine = 0;          // 0x14c for i386
  uint16_t characteristics = 0;  // IMAGE_FILE_* flags
  uint16_t magic = 0;            // 0x10b for a 32-bit optional header
  uint16_t subsystem = 0;        // 2 GUI, 3 console
  uint32_t entryPoint = 0;       // relative address, 0 for none
  std::vector<PeResource> resources;

  // The resources of one type, in the order of the tree (ids ascending).
  std::vector<const PeResource*> OfType(uint32_t type) const;
  // The one resource of this type and id, or null.
  const PeResource* Find(uint32_t type, uint32_t id) const;
};

// Reads the file at path. On failure returns false and says why in *error.
bool ReadPeImage(const std::string& path, PeImage* image, std::string* error);

// One block of a version resource: its key, its value (bytes as stored, and
// for text values the text up to its NUL) and its child blocks.
struct VersionBlock {
  std::string key;   // the UTF-16 key, narrowed (the keys are ASCII)
  uint16_t type = 0;  // 0 binary, 1 text
  std::vector<uint8_t> value;
  std::u16string text;  // for type 1
  std::vector<VersionBlock> children;

  // The first child with this key, or null.
  const VersionBlock* Child(const std::string& childKey) const;
};

bool ParseVersionResource(const std::vector<uint8_t>& data, VersionBlock* root,
                          std::string* error);

// One entry of a message table.
struct MessageEntry {
  uint32_t id = 0;
  bool unicode = false;
  std::string text;  // narrowed when stored as UTF-16 (the texts are ASCII)
};

bool ParseMessageTable(const std::vector<uint8_t>& data, std::vector<MessageEntry>* entries,
                       std::string* error);

// Narrows ASCII UTF-16 text; anything outside ASCII becomes '?'.
std::string Narrow(const std::u16string& text);

}  // namespace lwtest

#endif  // LINEWARDEN_TESTS_WINDOWS_PE_RESOURCES_H
