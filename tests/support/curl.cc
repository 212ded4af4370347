/*
 * Gives the tests an HTTP client over libcurl, a certificate fingerprint and a bare TCP
 * connection. The client's get, head and post calls all end in request(), which sets every option
 * afresh, runs the transfer and gathers the reply through two callbacks. One curl handle lives as
 * long as its Client, so cookies and open connections last from one request to the next. RawConn
 * goes around curl to send and read bytes exactly as they are, with a deadline on each read.
 */
#include "support/curl.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>

namespace th::test {
namespace {

void globalInit() {
  // curl's global set-up must run once per process, even when several threads create clients.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// What the callbacks get as `user`. Both pointers lead to objects of the running request() call,
// so they hold only during the transfer.
struct Transfer {
  Response* resp;
  const RequestOpts* opts;
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  // A status line opens a new header block, for instance after a redirect, so only the last
  // response's headers remain.
  if (line.substr(0, 5) == "HTTP/") {
    t->resp->headers = http::Headers();
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    t->resp->headers.add(line.substr(0, colon), value);
  }
  // Any other count would make curl abort the transfer.
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  // With onData set, the bytes go only there and resp->body stays empty.
  if (t->opts->onData) {
    t->opts->onData(std::string_view(data, size * n));
  } else {
    t->resp->body.append(data, size * n);
  }
  return size * n;
}

std::string hostOf(const std::string& base) {
  auto p = base.find("://");
  std::string rest = p == std::string::npos ? base : base.substr(p + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') return rest.substr(0, rest.find(']') + 1);
  return rest.substr(0, rest.find(':'));
}

}  // namespace

Client::Client(std::string b) : base(std::move(b)) {
  globalInit();
  curl_ = curl_easy_init();
  // Turns on curl's cookie engine; request() has to repeat this after its reset.
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIEFILE, "");
}

Client::~Client() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

Response Client::get(const std::string& path, const RequestOpts& o) { return request("GET", path, "", o); }
Response Client::head(const std::string& path, const RequestOpts& o) { return request("HEAD", path, "", o); }
Response Client::post(const std::string& path, const std::string& body, const RequestOpts& o) {
  return request("POST", path, body, o);
}
Response Client::postJSON(const std::string& path, const std::string& json, RequestOpts o) {
  o.contentType = "application/json";
  return request("POST", path, json, o);
}

Response Client::request(const std::string& method, const std::string& path, const std::string& body,
                         const RequestOpts& o) {
  CURL* c = static_cast<CURL*>(curl_);
  // Reset clears the options, so nothing leaks in from the previous request, but it keeps cookies
  // and live connections.
  curl_easy_reset(c);
  curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
  Response resp;
  Transfer t{&resp, &o};
  // A path that begins with "http" is taken as a whole URL, as httpGet() needs.
  std::string url = path.rfind("http", 0) == 0 ? path : base + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(o.timeoutMs >= 0 ? o.timeoutMs : timeoutMs));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  // Checks are off so that a self-signed certificate does not end the transfer.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, followRedirects ? 1L : 0L);
  // HTTP/2 is offered only over TLS; a plain http URL stays on 1.1.
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, offerH2 ? long(CURL_HTTP_VERSION_2TLS) : long(CURL_HTTP_VERSION_1_1));
  if (noAlpn) curl_easy_setopt(c, CURLOPT_SSL_ENABLE_ALPN, 0L);
  if (wantCert) curl_easy_setopt(c, CURLOPT_CERTINFO, 1L);
  // Certificate details are gathered during the handshake, and a reused connection has none, so
  // wantCert forces a new one.
  if (freshConnect || wantCert) curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  if (!localAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, localAddress.c_str());
  curl_slist* res = nullptr;
  for (auto& r : resolve) res = curl_slist_append(res, r.c_str());
  if (res) curl_easy_setopt(c, CURLOPT_RESOLVE, res);

  if (method == "HEAD" || o.noBody) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    // NOBODY alone would turn the request into HEAD; this puts the real method back, with the
    // reply's body still not read. A `body` argument is not sent in this branch.
    if (method != "HEAD") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "POST" || !body.empty()) {
    // The explicit size lets the body hold zero bytes. curl does not copy it, so `body` must stay
    // alive until the transfer ends.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // An entry with no value removes the header, so curl does not hold back a large body waiting for
  // "100 Continue".
  curl_slist* hdrs = curl_slist_append(nullptr, "Expect:");
  auto addHeader = [&](const std::string& name, const std::string& value) {
    // An empty value gives "Name:", which drops curl's own header of that name.
    std::string line = value.empty() ? name + ":" : name + ": " + value;
    hdrs = curl_slist_append(hdrs, line.c_str());
  };
  // Lines are only appended, so a name given both here and in o.headers is sent twice.
  for (auto& [k, v] : defaultHeaders) addHeader(k, v);
  if (!o.contentType.empty()) addHeader("Content-Type", o.contentType);
  for (auto& [k, v] : o.headers) addHeader(k, v);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);

  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    // After a failure, body and headers may still hold what arrived before it.
    resp.error = curl_easy_strerror(rc);
  } else {
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
  }
  long ver = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &ver);
  resp.httpVersion = ver == CURL_HTTP_VERSION_1_0 ? 10 : ver == CURL_HTTP_VERSION_1_1 ? 11 : ver == CURL_HTTP_VERSION_2_0 ? 20 : 0;
  curl_easy_getinfo(c, CURLINFO_TOTAL_TIME, &resp.totalSeconds);
  if (wantCert) {
    curl_certinfo* ci = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CERTINFO, &ci) == CURLE_OK && ci && ci->num_of_certs > 0) {
      // Entry 0 is the server's own certificate. Its details are "Name:value" lines, and the PEM
      // text follows "Cert:".
      for (curl_slist* s = ci->certinfo[0]; s; s = s->next) {
        if (std::strncmp(s->data, "Cert:", 5) == 0) resp.certPem = s->data + 5;
      }
    }
  }
  curl_slist_free_all(hdrs);
  curl_slist_free_all(res);
  return resp;
}

std::vector<std::string> Client::cookieLines() {
  std::vector<std::string> out;
  curl_slist* list = nullptr;
  // curl hands over a new list, which must be freed here.
  curl_easy_getinfo(static_cast<CURL*>(curl_), CURLINFO_COOKIELIST, &list);
  for (curl_slist* s = list; s; s = s->next) out.emplace_back(s->data);
  curl_slist_free_all(list);
  return out;
}

std::string Client::cookie(const std::string& name) {
  for (auto& line : cookieLines()) {
    // domain, tailmatch, path, secure, expires, name, value
    std::vector<std::string> f;
    size_t start = 0;
    // Runs one step past the last character so that the final field, the value, is stored too.
    for (size_t i = 0; i <= line.size(); i++) {
      if (i == line.size() || line[i] == '\t') {
        f.push_back(line.substr(start, i - start));
        start = i + 1;
      }
    }
    if (f.size() >= 7 && f[5] == name) return f[6];
  }
  return "";
}

void Client::setCookie(const std::string& name, const std::string& value) {
  // A cookie file line in Netscape form: this host only, path "/", also over plain http, and
  // expiry 0 for a session cookie. `base` must be set first.
  std::string line = hostOf(base) + "\tFALSE\t/\tFALSE\t0\t" + name + "\t" + value;
  curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIELIST, line.c_str());
}

// "ALL" is a command word to curl, not a cookie line.
void Client::clearCookies() { curl_easy_setopt(static_cast<CURL*>(curl_), CURLOPT_COOKIELIST, "ALL"); }

Response httpGet(const std::string& url, int timeoutMs) {
  Client c;
  c.timeoutMs = timeoutMs;
  return c.get(url);
}

// SHA-256 over the DER form in lower-case hex, so line breaks in the PEM text do not matter. Text
// that is not a certificate gives "".
std::string certFingerprint(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!x) return "";
  // A null pointer makes i2d_X509 allocate the buffer, which is why it is released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(x, &der);
  X509_free(x);
  if (len <= 0) return "";
  unsigned char md[32];
  unsigned int mdLen = 0;
  EVP_Digest(der, size_t(len), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < mdLen; i++) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
}

RawConn::RawConn(const std::string& host, int port) {
  // A colon means IPv6. inet_pton takes numeric addresses only, so a host name is not looked up.
  bool v6 = host.find(':') != std::string::npos;
  fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0) {
    ::close(fd_);
    // -1 marks a connection that was not made, and the destructor then closes nothing.
    fd_ = -1;
  }
}

RawConn::~RawConn() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // The kernel may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

// Returns whatever has arrived once `until` is seen, the time is up or the peer closes; bytes
// after `until` may be included.
std::string RawConn::recv(int timeoutMs, const std::string& until) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    // Worked out anew each round, so a slow trickle of data cannot stretch the total wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, size_t(n));
    // Searches all the text so far, as the marker may be split between two reads.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

// Reads and discards data until the connection ends. An orderly close and a reset both count as
// closed, while running out of time gives false.
bool RawConn::waitClosed(int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
}

}  // namespace th::test
