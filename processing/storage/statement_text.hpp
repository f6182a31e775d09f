// A statement file's text as read_text_smart reads it, for a reader that goes through it once
// from the front: a long file is read through its mapping, or converted into memory of its
// own, and the pages of what the reader has passed go back as it goes.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "processing/storage/mapped_file.hpp"

namespace dkt {

class StatementText {
 public:
  // Throws as read_text_smart does. Below `map_from` bytes a file is read into memory: its
  // pages would cost the reading threads more in faults than they save.
  explicit StatementText(const std::filesystem::path& path, size_t map_from = kMapFrom);
  static constexpr size_t kMapFrom = size_t{64} << 20;
  StatementText(const StatementText&) = delete;
  StatementText& operator=(const StatementText&) = delete;
  ~StatementText();

  std::string_view text() const { return text_; }
  // The reader is done with the text before `end`, for good; its pages go back once they
  // make a few megabytes.
  void passed(size_t end);
  // The reader went through the text once and comes back to it from the front: pages that
  // come back from the file go back now.
  void scanned();

 private:
  std::unique_ptr<MappedFile> file_;
  char* converted_ = nullptr;  // anonymous memory holding a long file's converted text
  size_t converted_capacity_ = 0;
  std::string copy_;
  std::string_view text_;
  const char* released_ = nullptr;  // pages before it went back; null when nothing goes back
};

}  // namespace dkt
