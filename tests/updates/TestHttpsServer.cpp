/*
 * Runs a loopback HTTPS server for tests, with certificates made once per process by the openssl
 * command. The constructor loads one certificate pair into an SSL_CTX, binds a kernel-chosen
 * loopback port and starts serve on its own thread. serve takes one connection at a time: it reads
 * the request head, records the target under lock_ for requests(), asks the handler for a reply
 * and closes the connection. The destructor sets stopping_, which serve rechecks after each 50 ms
 * poll, and then joins.
 */
#include "TestHttpsServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace mattora_test {

namespace fs = std::filesystem;

namespace {

// Output is discarded, and any non-zero status from std::system becomes an exception naming the
// command.
void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
    throw std::runtime_error("failed: " + command);
}

TestCertificates makeCertificates() {
  // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array.
  char pattern[] = "/tmp/mattora-certs-XXXXXX";
  const char* made = mkdtemp(pattern);
  if (!made) throw std::runtime_error("mkdtemp");
  const std::string dir = made;
  TestCertificates c;
  c.authorityPem = dir + "/ca.pem";
  c.serverCertificatePem = dir + "/server.pem";
  c.serverKeyPem = dir + "/server.key";
  c.strangerCertificatePem = dir + "/stranger.pem";
  c.strangerKeyPem = dir + "/stranger.key";
  const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  run("openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + c.authorityPem +
      " -days 2 -subj '/CN=Mattora Test Authority'");
  run("openssl req " + ec + " -keyout " + c.serverKeyPem + " -out " + dir +
      "/server.csr -subj '/CN=127.0.0.1'");
  // Clients match an IP address against subjectAltName, not the common name, so signing needs this
  // extension file. The stream is a temporary, so it is flushed and closed before openssl reads
  // it.
  std::ofstream(dir + "/ext.cnf") << "subjectAltName=IP:127.0.0.1\n"
                                  << "basicConstraints=CA:FALSE\n"
                                  << "extendedKeyUsage=serverAuth\n";
  run("openssl x509 -req -in " + dir + "/server.csr -CA " + c.authorityPem + " -CAkey " + dir +
      "/ca.key -CAcreateserial -out " + c.serverCertificatePem + " -days 2 -extfile " + dir +
      "/ext.cnf");
  // Has the same name and address as the signed server certificate but no link to the authority,
  // so a client that rejects it does so over trust alone.
  run("openssl req -x509 " + ec + " -keyout " + c.strangerKeyPem + " -out " +
      c.strangerCertificatePem + " -days 2 -subj '/CN=127.0.0.1' -addext " +
      "subjectAltName=IP:127.0.0.1");
  return c;
}

std::string statusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

// A function-local static, built on first call and shared by every server in the process. C++ runs
// the initializer once even with concurrent callers, and tries again on the next call if it threw.
const TestCertificates& TestCertificates::shared() {
  static const TestCertificates certificates = makeCertificates();
  return certificates;
}

struct TestHttpsServer::Tls {
  SSL_CTX* context = nullptr;
  ~Tls() { SSL_CTX_free(context); }
};

TestHttpsServer::TestHttpsServer(Handler handler, bool stranger)
    : tls_(std::make_unique<Tls>()), handler_(std::move(handler)) {
  // A client that gives up mid-reply must not end the test process with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const auto& certs = TestCertificates::shared();
  tls_->context = SSL_CTX_new(TLS_server_method());
  const std::string& cert = stranger ? certs.strangerCertificatePem : certs.serverCertificatePem;
  const std::string& key = stranger ? certs.strangerKeyPem : certs.serverKeyPem;
  if (!tls_->context ||
      SSL_CTX_use_certificate_file(tls_->context, cert.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_->context, key.c_str(), SSL_FILETYPE_PEM) != 1)
    throw std::runtime_error("test server TLS set-up failed");

  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port. getsockname then reads back the real number for
  // port() and origin().
  address.sin_port = 0;
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address) ||
      ::listen(listenFd_, 16))
    throw std::runtime_error("test server cannot listen");
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set first so serve leaves its loop within one poll timeout. The listening socket is
// closed only after the join, so serve never polls a closed descriptor.
TestHttpsServer::~TestHttpsServer() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) ::close(listenFd_);
}

std::string TestHttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> TestHttpsServer::requests() const {
  std::lock_guard guard(lock_);
  return requests_;
}

void TestHttpsServer::serve() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The timeout keeps accept from blocking forever, so stopping_ is rechecked and the
    // destructor's join can return.
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Stops a client that connects but never sends from holding the only serving thread for more
    // than five seconds.
    timeval timeout{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    SSL* ssl = SSL_new(tls_->context);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string request;
      char buffer[4096];
      // Reads until the blank line that ends the head, the 64 KiB cap, an error or the timeout.
      // Any body is ignored.
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      // "GET <target> HTTP/1.1"
      auto first = request.find(' ');
      // With no space, first is npos and first + 1 wraps to 0. The check below then drops the
      // request without a reply.
      auto second = request.find(' ', first + 1);
      if (first != std::string::npos && second != std::string::npos) {
        std::string target = request.substr(first + 1, second - first - 1);
        {
          std::lock_guard guard(lock_);
          requests_.push_back(target);
        }
        HttpResponse response = handler_(target);
        // There is one request per connection, so Connection: close and an exact Content-Length
        // mark where the body ends.
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " +
                           statusText(response.status) +
                           "\r\nContent-Type: " + response.contentType +
                           "\r\nContent-Length: " + std::to_string(response.body.size()) +
                           "\r\nConnection: close\r\n";
        if (!response.location.empty()) head += "Location: " + response.location + "\r\n";
        head += "\r\n";
        std::string all = head + response.body;
        size_t sent = 0;
        // SSL_write may send less than asked, so the loop resumes at the offset and stops at the
        // first error.
        while (sent < all.size()) {
          int n = SSL_write(ssl, all.data() + sent, static_cast<int>(all.size() - sent));
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(fd);
    // Clears this thread's OpenSSL error queue so that a failed handshake leaves nothing behind
    // for the next connection.
    ERR_clear_error();
  }
}

// Binds port 0 on loopback to learn a free port, then closes the socket so a connection to that
// port finds no listener.
int unusedLocalPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace mattora_test
