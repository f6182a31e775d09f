// The table the asset build step generates from pages/ and the vendored libraries.
#pragma once

#include <cstddef>

namespace dkt::shell {

struct GeneratedAsset {
  const char* path;  // "/index.html"
  const char* mime;
  const unsigned char* data;  // Brotli-compressed
  std::size_t size;
  const char* const* hashes;  // the page's inline-script hashes, in document order
  std::size_t hash_count;
};

extern const GeneratedAsset kGeneratedAssets[];
extern const std::size_t kGeneratedAssetCount;
extern const char* const kGlobalHashes[];
extern const std::size_t kGlobalHashCount;

}  // namespace dkt::shell
