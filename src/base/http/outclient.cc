/*
 * Runs blocking HTTP transfers through libcurl's easy interface. outFetch makes a handle for one
 * call and OutSession keeps one between calls; both hand it to fetchOn, which sets the options,
 * performs the transfer and turns the result into an OutResponse or an OutError. While curl runs,
 * it calls back into onData with reply bytes and, when a stop function is set, into onProgress. An
 * HTTP status such as 404 is a normal result, not an error.
 */
#include "base/http/outclient.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

namespace th::http {
namespace {

struct Sink {
  std::string* body;
  size_t max;
  bool truncated = false;
  CURL* h = nullptr;
  const OutRequest* req = nullptr;
  bool headSeen = false;
};

size_t onData(char* p, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  if (s->req->sink) {
    long status = 0;
    curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &status);
    if (!s->headSeen) {
      s->headSeen = true;
      curl_off_t length = -1;
      curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
      if (s->req->onHead) s->req->onHead(int(status), int64_t(length));
    }
    return s->req->sink(int(status), std::string_view(p, len)) ? len : 0;
  }
  // With max 10 and 8 bytes held, a piece of 5 adds 2 and sets truncated; a piece of exactly 2
  // still fits and the transfer goes on.
  size_t room = s->max - s->body->size();
  if (len > room) {
    s->body->append(p, room);
    s->truncated = true;
    return 0;  // stops the transfer: the rest is not read
  }
  s->body->append(p, len);
  return len;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const OutRequest*>(user)->stop() ? 1 : 0;
}

// call_once lets several threads make their first handle at the same time while curl's global
// setup runs just once.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

OutResponse fetchOn(CURL* h, const OutRequest& req) {
  // The reset also drops the pointers to the previous call's locals, such as its sink and error
  // buffer.
  curl_easy_reset(h);  // keeps the handle's open connections
  OutResponse resp;
  Sink sink{&resp.body, req.maxBody, false, h, &req};
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* hdrs = nullptr;
  for (auto& [k, v] : req.headers) hdrs = curl_slist_append(hdrs, (k + ": " + v).c_str());
  // curl keeps only a pointer to the list, so it must live until the transfer ends; the holder
  // frees it on the throwing path too.
  std::unique_ptr<curl_slist, void (*)(curl_slist*)> hold(hdrs, curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    // curl does not copy this body; the explicit size lets it contain zero bytes.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t)req.body.size());
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, req.followRedirects ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = req.caFile;
  if (ca.empty())
    if (const char* env = std::getenv("SSL_CERT_FILE"); env && *env) ca = env;
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, (long)req.timeout.count());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // An empty string turns proxies off, even those named in the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  if (req.bufferBytes > 0) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, req.bufferBytes);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (req.stop) {
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &req);
  }
  if (req.stallLimit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, (long)req.stallLimit.count());
  }
  CURLcode rc = curl_easy_perform(h);
  resp.truncated = sink.truncated;
  // onData's deliberate stop at maxBody comes back as a write error and counts as success; a sink
  // that returns false leaves truncated unset, so it throws.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    std::string msg = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    OutError e(req.method + " " + req.url + ": " + msg);
    e.cutShort = rc == CURLE_PARTIAL_FILE;
    throw e;
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  resp.status = (int)status;
  return resp;
}

CURL* newHandle() {
  globalInit();
  CURL* h = curl_easy_init();
  if (!h) throw OutError("http client: cannot start");
  return h;
}

}  // namespace

OutResponse outFetch(const OutRequest& req) {
  std::unique_ptr<CURL, void (*)(CURL*)> c(newHandle(), curl_easy_cleanup);
  return fetchOn(c.get(), req);
}

OutSession::OutSession() : handle_(newHandle()) {}
OutSession::~OutSession() { curl_easy_cleanup(static_cast<CURL*>(handle_)); }
OutResponse OutSession::fetch(const OutRequest& req) { return fetchOn(static_cast<CURL*>(handle_), req); }

}  // namespace th::http
