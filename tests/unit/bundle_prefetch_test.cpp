// The bundle made ahead: taken by the first load if it is of the very file it was made from,
// never for a file replaced since, another path or a failed read.
#include "src/commands/bundle_prefetch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "support/temp_dir.hpp"

namespace dkt::desktop {
namespace {

namespace fs = std::filesystem;

// Replaced the way the writers replace it: a new file renamed over the old one.
void replace(const fs::path& path, const std::string& text) {
  test::write_file(path.string() + ".tmp", text);
  fs::rename(path.string() + ".tmp", path);
}

TEST(BundlePrefetch, TakenOnceForTheUnchangedFileOnly) {
  test::TempDir dir;
  const fs::path bundle = dir / "dashboard_data.json";
  test::write_file(bundle, "[1]");
  std::atomic<int> made = 0;
  auto maker = [&](const fs::path& p) {
    ++made;
    return test::read_file(p);
  };

  BundlePrefetch unchanged;
  unchanged.start(bundle, maker);
  EXPECT_EQ(unchanged.take(bundle), "[1]");
  EXPECT_EQ(unchanged.take(bundle), std::nullopt);

  BundlePrefetch elsewhere;
  elsewhere.start(bundle, maker);
  EXPECT_EQ(elsewhere.take(dir / "other.json"), std::nullopt);
  EXPECT_EQ(elsewhere.take(bundle), std::nullopt);

  BundlePrefetch replaced;
  replaced.start(bundle, maker);
  // Replaced once the file has been looked at: the text made is then of a file gone.
  while (made < 3) std::this_thread::yield();
  replace(bundle, "[2]");
  EXPECT_EQ(replaced.take(bundle), std::nullopt);

  BundlePrefetch failing;
  failing.start(bundle, [](const fs::path&) -> std::string { throw std::runtime_error("bad"); });
  EXPECT_EQ(failing.take(bundle), std::nullopt);

  BundlePrefetch missing;
  missing.start(dir / "none.json", maker);
  EXPECT_EQ(missing.take(dir / "none.json"), std::nullopt);

  BundlePrefetch never;
  EXPECT_EQ(never.take(bundle), std::nullopt);
}

}  // namespace
}  // namespace dkt::desktop
