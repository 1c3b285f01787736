/*
 * Fetches the body of an http or https URL with one blocking libcurl transfer and maps failures to
 * the platform's URL error codes. dataWithContentsOfURL initialises libcurl once per process, sets
 * limits on redirects, time and size, certificate checks and an optional extra authority file,
 * then gathers the body through appendBody. stringWithContentsOfURL adds a UTF-8 check on top. The
 * test authority path is process-wide, set under its own lock and copied at the start of each
 * fetch.
 */
#include "foundation/URLFetch.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "foundation/UTF8.h"

namespace foundation {

namespace {

std::mutex testAuthorityLock;  // guards testAuthorityFile; taken alone
std::string testAuthorityFile;

// Returns a copy, so the lock is not held during a transfer and a later change cannot affect one
// already running.
std::string additionalAuthorityFile() {
  std::lock_guard guard(testAuthorityLock);
  return testAuthorityFile;
}

// call_once makes concurrent first fetches initialise libcurl exactly once.
void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};

// tooLong tells the size cap apart from other reasons the write callback stopped the transfer.
struct Body {
  Data bytes;
  bool tooLong = false;
};

// libcurl's write callback, with n = size × count bytes per chunk. A chunk that would take the
// total past kURLFetchMaxBodyBytes is refused whole and the transfer fails.
size_t appendBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (body->bytes.size() + n > kURLFetchMaxBodyBytes) {
    body->tooLong = true;
    return 0;  // makes libcurl stop the transfer
  }
  body->bytes.insert(body->bytes.end(), data, data + n);
  return n;
}

// The platform's URL error code for a libcurl failure.
std::int64_t urlErrorCode(CURLcode code, bool tooLong) {
  // Checked before the libcurl code, since refusing a chunk makes libcurl report a write error,
  // which would otherwise map to the unknown code.
  if (tooLong) return -1103;  // data length exceeds maximum
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return -1001;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return -1002;
    case CURLE_URL_MALFORMAT:
      return -1000;
    case CURLE_COULDNT_RESOLVE_HOST:
      return -1003;
    case CURLE_COULDNT_CONNECT:
      return -1004;
    case CURLE_TOO_MANY_REDIRECTS:
      return -1007;
    case CURLE_PEER_FAILED_VERIFICATION:
      return -1202;
    case CURLE_SSL_CONNECT_ERROR:
      return -1200;
    case CURLE_SSL_CACERT_BADFILE:
      return -1200;
    case CURLE_FILESIZE_EXCEEDED:
      return -1103;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
      return -1005;  // network connection lost
    default:
      return -1;  // unknown
  }
}

Error fetchError(std::int64_t code, std::string text) {
  return Error{kNSURLErrorDomain, code, std::move(text)};
}

}  // namespace

// Affects every later fetch in the process; an empty path sets no CAINFO, so libcurl's default
// bundle is used again.
void setAdditionalCertificateAuthorityFileForTesting(const std::string& pemPath) {
  std::lock_guard guard(testAuthorityLock);
  testAuthorityFile = pemPath;
}

std::optional<Data> dataWithContentsOfURL(const URL& url, Error* error) {
  // Other schemes fail before any libcurl work.
  if (url.scheme() != "http" && url.scheme() != "https") {
    storeError(error, fetchError(-1002, "unsupported URL"));
    return std::nullopt;
  }
  initialiseCurlOnce();
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    storeError(error, fetchError(-1, "could not start a transfer"));
    return std::nullopt;
  }
  CURL* h = easy.get();
  Body body;
  // libcurl fills this on failure; zeroed so an empty message means none was given, and
  // curl_easy_strerror is used instead.
  char message[CURL_ERROR_SIZE] = {};
  // Kept in a local string so its c_str stays valid until the transfer ends.
  const std::string authority = additionalAuthorityFile();

  curl_easy_setopt(h, CURLOPT_URL, url.absoluteString().c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // Redirects are limited to the same two protocols, so a redirect cannot leave http or https.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kURLFetchMaxRedirects);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, kURLFetchTimeoutSeconds);
  // Lets libcurl refuse early when the server announces a larger size; appendBody enforces the cap
  // when none is announced.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kURLFetchMaxBodyBytes));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // The bundle file replaces libcurl's default one; the system's folder of authorities
  // (CAPATH) stays in use, so the test authority is trusted in addition to the system's.
  if (!authority.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, authority.c_str());
  // An empty string asks libcurl to offer every encoding it supports and to decode the body.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM: safe on any thread
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, message);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    std::string text = message[0] ? std::string(message) : std::string(curl_easy_strerror(code));
    storeError(error, fetchError(urlErrorCode(code, body.tooLong), std::move(text)));
    return std::nullopt;
  }
  return std::move(body.bytes);
}

// Fetch errors pass through unchanged; a body that is not valid UTF-8 fails with a cocoa-domain
// error instead.
std::optional<std::string> stringWithContentsOfURL(const URL& url, Error* error) {
  auto data = dataWithContentsOfURL(url, error);
  if (!data) return std::nullopt;
  std::string text(data->begin(), data->end());
  if (!isValidUTF8(text)) {
    storeError(error, Error{"NSCocoaErrorDomain", 261,
                            "The data couldn’t be read in the text encoding UTF-8."});
    return std::nullopt;
  }
  return text;
}

}  // namespace foundation
