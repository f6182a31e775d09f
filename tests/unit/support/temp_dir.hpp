// A fresh folder per test, removed afterwards, and small file helpers.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace dkt::test {

class TempDir {
 public:
  // mkdtemp replaces the XXXXXX with unique characters and creates the folder for its owner only.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dkt-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  // Owner permissions are added back to the folder first, for tests that took them away, and the
  // error_code overloads keep the destructor from throwing.
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  // Joins a name onto the folder, so `dir / "a"` reads like a path.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& p, const std::string& body) {
  // Parent folders are created first, so nested names such as "first/s.csv" work.
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

inline std::string read_file(const std::filesystem::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The three configuration documents a processing run needs, minimal but valid.
inline void seed_data_folder(const std::filesystem::path& data) {
  write_file(data / "portals.json", R"({"_meta": {"version": 2}, "portals": []})");
  write_file(data / "categories.json",
             R"({"_meta": {"version": 1}, "categories": [)"
             R"({"name": "Restaurants", "kind": "expense", "subcategories": ["Coffee Shop"]},)"
             R"({"name": "Groceries", "kind": "expense", "subcategories": ["Supermarket"]}]})");
  // The one cached vendor names a category and subcategory that categories.json defines.
  write_file(data / "category_cache.json",
             R"({"_meta": {"version": 1}, "vendors": {"tim hortons": )"
             R"({"category": "Restaurants", "subcategory": "Coffee Shop", "source": "seed"}}})");
}

}  // namespace dkt::test
