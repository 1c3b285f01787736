#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mattora_test {

// A test certificate authority and a server certificate for 127.0.0.1 signed by it, made once
// per process with the openssl command in a temporary folder.
struct TestCertificates {
  std::string authorityPem;  // trust this
  std::string serverCertificatePem;
  std::string serverKeyPem;
  // A second, unrelated authority's self-signed server certificate (for rejection tests).
  std::string strangerCertificatePem;
  std::string strangerKeyPem;
  static const TestCertificates& shared();
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json; charset=UTF-8";
  std::string body;
  std::string location;  // sent as a Location header when not empty
};
inline HttpResponse reply(int status, std::string contentType, std::string body,
                          std::string location = {}) {
  return {status, std::move(contentType), std::move(body), std::move(location)};
}

// An HTTPS server on 127.0.0.1 at a free port, serving one connection at a time on its own
// thread until destroyed. Each request's target ("/path?query") goes to the handler, and is
// recorded.
class TestHttpsServer {
 public:
  using Handler = std::function<HttpResponse(const std::string& target)>;
  // With `stranger`, the server presents the certificate that the test authority did not sign.
  explicit TestHttpsServer(Handler handler, bool stranger = false);
  ~TestHttpsServer();

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  std::vector<std::string> requests() const;

 private:
  void serve();
  struct Tls;
  std::unique_ptr<Tls> tls_;
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex lock_;  // guards requests_
  std::vector<std::string> requests_;
  std::thread thread_;
};

// A port on 127.0.0.1 where nothing listens (bound once, then closed).
int unusedLocalPort();

}  // namespace mattora_test
