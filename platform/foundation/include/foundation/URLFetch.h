#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "foundation/URL.h"
#include "foundation/Value.h"

namespace foundation {

// Synchronous reading of a web resource, as the platform's "contents of URL" initialisers do:
// one plain GET over http or https, blocking the calling thread until the whole body is in.
// Certificates and host names are verified against the system's authorities; redirects are
// followed (to http or https only, at most kURLFetchMaxRedirects); the transfer gives up after
// kURLFetchTimeoutSeconds; a body longer than kURLFetchMaxBodyBytes is refused. The HTTP status
// is not judged: an error page's body is a body. Safe from any thread.
inline constexpr long kURLFetchTimeoutSeconds = 60;
inline constexpr long kURLFetchMaxRedirects = 10;
inline constexpr std::size_t kURLFetchMaxBodyBytes = 16u << 20;

// Error domain of fetch failures; codes are the platform's URL error codes
// (-1001 timed out, -1003 host not found, -1004 cannot connect, -1202 untrusted certificate...).
inline constexpr const char* kNSURLErrorDomain = "NSURLErrorDomain";

// The body, or none with the reason stored through `error` when one is given.
std::optional<Data> dataWithContentsOfURL(const URL& url, Error* error = nullptr);
// The body as text: none as well when it is not valid UTF-8.
std::optional<std::string> stringWithContentsOfURL(const URL& url, Error* error = nullptr);

// For tests only: one extra PEM file of certificate authorities trusted in addition to the
// system's, so that a test server with a certificate of its own can be reached. An empty path
// restores the system's authorities alone. Takes effect for fetches that start afterwards.
void setAdditionalCertificateAuthorityFileForTesting(const std::string& pemPath);

}  // namespace foundation
