// Whole files as text: the raw bytes, statement text in whatever encoding it came in, and
// writes that replace a file in one rename. Failures throw FileNotFoundError or OSError
// with the system's message.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "processing/storage/durable_files.hpp"
#include "processing/storage/replacement_text.hpp"

namespace dkt {

namespace fs = std::filesystem;

// The file's bytes as they are.
std::string read_file_bytes(const fs::path& path);
// The same bytes handed to `put` in pieces of about a megabyte.
void read_file_pieces(const fs::path& path, const std::function<void(std::string_view)>& put);
// A text written in pieces to a temporary file of its own beside the target (the folders
// missing inside the data folder in force made) and, on commit, flushed to the disk, renamed over
// the target and its folder flushed; a text that is the target's already is not written again;
// failures throw OSError naming the temporary file, or the target once the write is done. A file
// never committed is removed.
class AtomicTextFile {
 public:
  explicit AtomicTextFile(const fs::path& path);
  AtomicTextFile(const AtomicTextFile&) = delete;
  AtomicTextFile& operator=(const AtomicTextFile&) = delete;
  ~AtomicTextFile();

  void write(std::string_view piece);
  void commit();
  // Commit in two steps, for many files published together: the text closed and handed to
  // `batch`, then the outcome of the batch's publish for it, which throws as commit does.
  void finish(Replacements& batch);
  void published(const Replacements::Outcome& outcome) const;
  // Where the finished text stands before its publication: the temporary, or the target where
  // that holds it already.
  const fs::path& text_path() const { return unchanged_ ? path_ : tmp_; }

 private:
  fs::path path_;
  fs::path tmp_;
  int fd_ = -1;  // the temporary's, until handed to a batch
  bool unchanged_ = false;
  std::unique_ptr<ReplacementText> text_;
};

// The whole text through an AtomicTextFile.
void write_text_atomic(const fs::path& path, const std::string& body);
// Whole text file: UTF-8 (BOM dropped), else Windows-1252, else Latin-1; line ends to "\n".
std::string read_text_smart(const fs::path& path);

// How a file's bytes read as text. Taken piece by piece, the pieces cut before bytes that
// start a character, forms combine with +=.
struct TextForm {
  bool utf8 = true;
  bool carriage_returns = false;
  TextForm& operator+=(const TextForm& other);
};
TextForm text_form(std::string_view bytes);
// The bytes (a BOM already dropped) as read_text_smart reads text of that form, handed to
// `put` in pieces of about a megabyte; `passed(n)` hears that the first n bytes are read.
void convert_text(std::string_view bytes, const TextForm& form,
                  const std::function<void(std::string_view)>& put,
                  const std::function<void(size_t)>& passed = {});
// Where a piece of at most `size` bytes starting at `begin` ends: before a byte that starts a
// character, unless no such byte is near.
size_t utf8_piece_end(std::string_view text, size_t begin, size_t size);

}  // namespace dkt
