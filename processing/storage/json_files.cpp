/*
 * Reads stored JSON as strict UTF-8 and writes it back in indented form. A file that is not valid
 * UTF-8, or that begins with the mark named in the error, is refused before any parsing. load_json
 * and load_named_json both go through read_json_text, and load_named_json rewords parse failures
 * so they name the file. map_json_text makes the same checks over a mapping, giving pages back as
 * it goes.
 */
#include "processing/storage/json_files.hpp"

#include "processing/errors.hpp"
#include "processing/json/parse.hpp"
#include "processing/json/pretty.hpp"
#include "processing/records/quoted.hpp"
#include "processing/storage/text_files.hpp"
#include "processing/text/utf8.hpp"

namespace dkt {

std::string read_json_text(const fs::path& path) {
  std::string data = read_file_bytes(path);
  if (!text::valid_utf8(data))
    throw UnicodeDecodeError("'utf-8' codec can't decode " + dkt::quoted(path.filename().string()));
  // rfind with position 0 only tests whether the text begins with these bytes.
  if (data.rfind("\xEF\xBB\xBF", 0) == 0)
    throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  return data;
}

std::unique_ptr<MappedFile> map_json_text(const fs::path& path, size_t map_from) {
  auto file = std::make_unique<MappedFile>(path, map_from);
  const std::string_view text = file->text();
  // Checked a piece at a time, each cut before a byte that starts a character.
  constexpr size_t kPiece = size_t{8} << 20;
  for (size_t begin = 0; begin < text.size();) {
    const size_t end = utf8_piece_end(text, begin, kPiece);
    if (!text::valid_utf8(text.substr(begin, end - begin)))
      throw UnicodeDecodeError("'utf-8' codec can't decode " +
                               dkt::quoted(path.filename().string()));
    // Pages go back once they are checked, so the mapping never holds the whole file in memory.
    // The prefix test below reads the first page again from the file.
    file->release(end);
    begin = end;
  }
  if (text.rfind("\xEF\xBB\xBF", 0) == 0)
    throw JSONDecodeError("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  return file;
}

Json load_json(const fs::path& path) {
  return parse_json(read_json_text(path));
}

Json load_named_json(const fs::path& path) {
  std::string what;
  try {
    const std::string text = read_json_text(path);
    // Text of only whitespace counts as empty. For example, "\n  \n" gives "empty file" rather
    // than the parser's message.
    if (text.find_first_not_of(" \t\n\r") != std::string::npos) return parse_json(text);
    what = "empty file";
  } catch (const JSONCutShort& e) {
    what = std::string("cut short: ") + e.what();
  } catch (const JSONDecodeError& e) {
    what = e.what();
  }
  // For example: "a.json is not valid JSON (empty file)".
  throw JSONDecodeError(path.filename().string() + " is not valid JSON (" + what + ")");
}

std::string pretty_json(const Json& value) {
  std::string out;
  append_pretty(out, value);
  return out;
}

void save_json(const fs::path& path, const Json& value) {
  write_text_atomic(path, pretty_json(value));
}

}  // namespace dkt
