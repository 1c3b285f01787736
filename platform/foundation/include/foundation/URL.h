#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace foundation {

// An absolute URL, parsed and normalised by libcurl's URL parser. Plain value; safe to copy
// between threads.
class URL {
 public:
  // The URL for `text`, or none when the text is not a valid absolute URL (no scheme, no host
  // for a scheme that needs one, characters a URL may not hold such as blanks or control
  // characters, a bad port).
  static std::optional<URL> URLWithString(std::string_view text);

  // The text the URL was made from, unchanged ("https://example.com/a?b=c").
  const std::string& absoluteString() const { return absolute_; }
  // Lower-case scheme ("https") and host ("example.com"); the host is empty for "file:" URLs.
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  // The path, "/" at least for a URL with a host.
  const std::string& path() const { return path_; }

  bool operator==(const URL&) const = default;

 private:
  URL() = default;
  std::string absolute_;
  std::string scheme_;
  std::string host_;
  std::string path_;
};

}  // namespace foundation
