// Absolute URLs as the SimpleFIN links carry them: parsing, their parts, and the rule that
// credentials travel only over https (or to this machine's loopback, which tests use).
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace dkt::desktop {

class Url {
 public:
  enum class Form { invalid, opaque, hierarchical };
  // `opaque` is a scheme with no hierarchical part behind it ("mailto:x"): a URL, but no base
  // to put a path under.
  static Form form(const std::string& text);
  // A hierarchical absolute URL, or nothing.
  static std::optional<Url> parse(const std::string& text);

  std::string scheme() const;
  // Lower case; empty when the URL names none.
  std::string host() const;
  std::string path() const;
  // Percent-decoded; nothing when the URL names none.
  std::optional<std::string> user() const;
  std::optional<std::string> password() const;
  // https, or any scheme to a loopback host.
  bool safe_for_credentials() const;

  void set_path(const std::string& path);
  // Appends "name=value" (form-encoded) after any query already there.
  void append_query(const std::string& name, const std::string& value);
  void drop_credentials();
  std::string text() const;

 private:
  struct Free {
    void operator()(void* handle) const;
  };
  explicit Url(void* handle) : handle_(handle) {}
  std::optional<std::string> part(int which, unsigned flags = 0) const;
  std::unique_ptr<void, Free> handle_;
};

}  // namespace dkt::desktop
