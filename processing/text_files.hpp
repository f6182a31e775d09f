// Whole files as text: the raw bytes, statement text in whatever encoding it came in, and
// writes that replace a file in one rename. Failures throw FileNotFoundError or OSError
// with the system's message.
#pragma once

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace dkt {

namespace fs = std::filesystem;

// The file's bytes as they are.
std::string read_file_bytes(const fs::path& path);
// The same bytes handed to `put` in pieces of about a megabyte.
void read_file_pieces(const fs::path& path, const std::function<void(std::string_view)>& put);
// A text written in pieces to "<path>.tmp" (folders created) and renamed over the target on
// commit; failures throw OSError naming the temporary file, or the target when the rename
// fails. A file never committed stays "<path>.tmp".
class AtomicTextFile {
 public:
  explicit AtomicTextFile(const fs::path& path);
  AtomicTextFile(const AtomicTextFile&) = delete;
  AtomicTextFile& operator=(const AtomicTextFile&) = delete;
  ~AtomicTextFile();

  void write(std::string_view piece);
  void commit();

 private:
  fs::path path_;
  fs::path tmp_;
  FILE* file_ = nullptr;
  bool ok_ = true;
  int err_ = 0;  // of the first failed write
};

// The whole text through an AtomicTextFile.
void write_text_atomic(const fs::path& path, const std::string& body);
// Whole text file: UTF-8 (BOM dropped), else Windows-1252, else Latin-1; line ends to "\n".
std::string read_text_smart(const fs::path& path);

}  // namespace dkt
