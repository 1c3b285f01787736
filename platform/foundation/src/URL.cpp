#include "foundation/URL.h"

#include <curl/curl.h>

#include <memory>

namespace foundation {

namespace {
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// One part of a parsed URL, or none when the URL lacks it.
std::optional<std::string> part(CURLU* url, CURLUPart which) {
  char* text = nullptr;
  if (curl_url_get(url, which, &text, 0) != CURLUE_OK || !text) return std::nullopt;
  std::string result(text);
  curl_free(text);
  return result;
}

bool isSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}
}  // namespace

std::optional<URL> URL::URLWithString(std::string_view text) {
  // libcurl accepts some forms the platform rejects: a missing scheme (it guesses one),
  // blanks (it may encode them) and bytes outside printable ASCII. Refuse those up front.
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (size_t i = 0; i < colon; ++i)
    if (!isSchemeChar(text[i], i == 0)) return std::nullopt;
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return std::nullopt;

  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string input(text);
  // Any scheme is accepted, so that "file:" and custom schemes parse as well as web ones.
  if (curl_url_set(handle.get(), CURLUPART_URL, input.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;

  URL url;
  auto scheme = part(handle.get(), CURLUPART_SCHEME);
  if (!scheme) return std::nullopt;
  url.absolute_ = input;
  url.scheme_ = std::move(*scheme);
  url.host_ = part(handle.get(), CURLUPART_HOST).value_or("");
  url.path_ = part(handle.get(), CURLUPART_PATH).value_or("");
  return url;
}

}  // namespace foundation
