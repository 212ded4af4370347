/*
 * Talks to SMB servers through libsmbclient, loaded at run time, and turns its errno results into
 * Error kinds. login builds a Server holding the credentials, timeout and base URL that later
 * contexts and requests depend on. An operation takes a Lease on one of the server's pooled
 * contexts, calls the library with a percent-encoded URL, and gives the context back when the
 * lease ends. A File keeps its Lease from open to close, so open files draw on the same pool. One
 * mutex per server guards the pool, a process-wide one the making and freeing of contexts, and one
 * per file its handle.
 */
#include "storage/smb/client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <dlfcn.h>
#include <pthread.h>

#include <libsmbclient.h>

#include "base/codec.h"
#include "base/crypto.h"

namespace th::smb {

namespace {

// The ceiling is per Server, not per process: each login has its own pool. The header's comments
// state the same figure.
constexpr int kContexts = 8;

// libsmbclient is opened at the first network folder rather than linked: it brings the whole
// Samba stack, about a hundred libraries whose relocations cost every start of this program (and
// of each process it starts) some 45 ms of processor time, network folders or not.
#define TH_SMBC_FUNCTIONS \
  X(smbc_free_context) \
  X(smbc_getFunctionClose) \
  X(smbc_getFunctionClosedir) \
  X(smbc_getFunctionFstat) \
  X(smbc_getFunctionLseek) \
  X(smbc_getFunctionMkdir) \
  X(smbc_getFunctionOpen) \
  X(smbc_getFunctionOpendir) \
  X(smbc_getFunctionPurgeCachedServers) \
  X(smbc_getFunctionRead) \
  X(smbc_getFunctionReaddir) \
  X(smbc_getFunctionReaddirPlus2) \
  X(smbc_getFunctionRename) \
  X(smbc_getFunctionRmdir) \
  X(smbc_getFunctionStat) \
  X(smbc_getFunctionUnlink) \
  X(smbc_getFunctionUtimes) \
  X(smbc_getFunctionWrite) \
  X(smbc_getOptionUserData) \
  X(smbc_init_context) \
  X(smbc_new_context) \
  X(smbc_setDebug) \
  X(smbc_setFunctionAuthDataWithContext) \
  X(smbc_setLogCallback) \
  X(smbc_setOptionFallbackAfterKerberos) \
  X(smbc_setOptionNoAutoAnonymousLogin) \
  X(smbc_setOptionProtocols) \
  X(smbc_setOptionUrlEncodeReaddirEntries) \
  X(smbc_setOptionUseCCache) \
  X(smbc_setOptionUseKerberos) \
  X(smbc_setOptionUserData) \
  X(smbc_setPort) \
  X(smbc_setTimeout)

// The table of library entry points, one pointer per name in TH_SMBC_FUNCTIONS. A function must be
// added to that list before lib() can offer it.
struct Lib {
// decltype takes only the type from the header, so no symbol is referenced and nothing has to be
// linked. The "::" picks the global function rather than the member of the same name.
#define X(f) decltype(&::f) f = nullptr;
  TH_SMBC_FUNCTIONS
#undef X
  void* handle = nullptr;
  // Once this is set some pointers above may be null, so it must be tested before any call through
  // the table.
  std::string error;  // why it could not be opened; empty once it is
};

// Loads the library on the first call and returns the same table afterwards; the static's
// initialisation is thread-safe. A failure is kept as well: later calls see the same error and do
// not try again. The handle is never closed, so the pointers stay valid.
const Lib& lib() {
  static const Lib l = [] {
    Lib l;
    l.handle = ::dlopen("libsmbclient.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      const char* e = ::dlerror();
      l.error = e ? e : "libsmbclient.so.0 not found";
      return l;
    }
// #f turns the list entry into the symbol name for dlsym. Only the first missing symbol is
// recorded, though the rest are still looked up.
#define X(f)                                                         \
  l.f = reinterpret_cast<decltype(&::f)>(::dlsym(l.handle, #f));     \
  if (!l.f && l.error.empty()) l.error = "libsmbclient.so.0 lacks " #f;
    TH_SMBC_FUNCTIONS
#undef X
    return l;
  }();
  return l;
}

// Contexts are made and freed one at a time: the library's set-up touches shared state.
std::mutex& ctxMu() {
  static std::mutex m;
  return m;
}

// Fills a fixed buffer of len bytes, terminator included, cutting what does not fit: with len 4,
// "guest" becomes "gue" and a NUL. A length of 0 or less writes nothing.
void copyOut(char* dst, int len, const std::string& s) {
  if (len <= 0) return;
  size_t n = std::min(s.size(), size_t(len - 1));
  std::memcpy(dst, s.data(), n);
  dst[n] = 0;
}

// The library calls this when it needs a login. The credentials come from the context's user data,
// set in newContext; the server and share arguments are ignored because a context serves one
// Server only. An empty domain leaves the library's own workgroup in the buffer.
void authFn(SMBCCTX* c, const char*, const char*, char* wg, int wglen, char* un, int unlen, char* pw, int pwlen) {
  auto* cr = static_cast<const Creds*>(lib().smbc_getOptionUserData(c));
  if (!cr) return;
  if (!cr->domain.empty()) copyOut(wg, wglen, cr->domain);
  copyOut(un, unlen, cr->user);
  copyOut(pw, pwlen, cr->pass);
}

// Swallows the library's log lines.
void quietLog(void*, int, const char*) {}

// The library's thread hooks: without them its per-thread state is shared and contexts used
// on several threads at once corrupt each other. Debian's build does not export the helper that
// installs the POSIX ones, so they are given here through the hook table it fills.
struct ThreadFns {
  // The order and signatures of these members must match the table the library expects, since it
  // is handed over as a bare pointer.
  int (*createMutex)(const char*, void**, const char*);
  void (*destroyMutex)(void*, const char*);
  int (*lockMutex)(void*, int, const char*);
  int (*createTls)(const char*, void**, const char*);
  void (*destroyTls)(void**, const char*);
  int (*setTls)(void*, const void*, const char*);
  void* (*getTls)(void*, const char*);
};

// Runs its work once per process. It needs the library already open, because it looks symbols up
// by its handle, and must come before the first context, so that no per-thread state is created
// without the hooks.
void installThreadHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Static, so the table stays valid after this call returns.
    static const ThreadFns fns = {
        [](const char*, void** pp, const char*) {
          auto* m = new pthread_mutex_t;
          pthread_mutex_init(m, nullptr);
          *pp = m;
          return 0;
        },
        [](void* p, const char*) {
          pthread_mutex_destroy(static_cast<pthread_mutex_t*>(p));
          delete static_cast<pthread_mutex_t*>(p);
        },
        [](void* p, int type, const char*) {
          auto* m = static_cast<pthread_mutex_t*>(p);
          // Type 1 asks for the lock; the other value means unlock.
          return type == 1 ? pthread_mutex_lock(m) : pthread_mutex_unlock(m);
        },
        [](const char*, void** pp, const char*) {
          auto* k = new pthread_key_t;
          // No destructor is registered with the key, so a thread's value is not freed by pthreads
          // when the thread ends.
          int rc = pthread_key_create(k, nullptr);
          *pp = k;
          return rc;
        },
        [](void** pp, const char*) {
          auto* k = static_cast<pthread_key_t*>(*pp);
          pthread_key_delete(*k);
          delete k;
          *pp = nullptr;
        },
        [](void* p, const void* v, const char*) {
          return p ? pthread_setspecific(*static_cast<pthread_key_t*>(p), v) : EINVAL;
        },
        // Asked before the key exists, too.
        [](void* p, const char*) { return p ? pthread_getspecific(*static_cast<pthread_key_t*>(p)) : nullptr; },
    };
    using SetFns = int (*)(const ThreadFns*);
    // The library's own installer is preferred; the table above is used only when that symbol is
    // not exported.
    if (auto posix = reinterpret_cast<void (*)()>(::dlsym(lib().handle, "smbc_thread_posix")))
      posix();
    else if (auto set = reinterpret_cast<SetFns>(::dlsym(lib().handle, "smb_thread_set_functions")))
      set(&fns);
  });
}

// Makes one initialised context, or returns null when the library could not be opened or refuses.
// No connection is made here; that happens at the first request. `cr` is stored as a pointer, so
// it must outlive the context.
SMBCCTX* newContext(const Creds* cr, int timeoutMs) {
  if (!lib().error.empty()) return nullptr;
  installThreadHooks();
  std::lock_guard lk(ctxMu());
  SMBCCTX* c = lib().smbc_new_context();
  if (!c) return nullptr;
  lib().smbc_setDebug(c, 0);
  lib().smbc_setLogCallback(c, nullptr, quietLog);
  lib().smbc_setFunctionAuthDataWithContext(c, authFn);
  lib().smbc_setOptionUserData(c, const_cast<Creds*>(cr));
  // Without this the library could retry a refused login anonymously, and a wrong password would
  // look like a success.
  lib().smbc_setOptionNoAutoAnonymousLogin(c, 1);
  // Kerberos and its credential cache are off, so the login rests on the name and password from
  // authFn and not on tickets of the account running the process.
  lib().smbc_setOptionUseKerberos(c, 0);
  lib().smbc_setOptionFallbackAfterKerberos(c, 1);
  lib().smbc_setOptionUseCCache(c, 0);
  // Names come back raw. url() does the encoding, so a name already encoded by the library would
  // be encoded twice when used in a path.
  lib().smbc_setOptionUrlEncodeReaddirEntries(c, 0);
  lib().smbc_setTimeout(c, timeoutMs);
  lib().smbc_setPort(c, uint16_t(cr->port));
  if (!lib().smbc_init_context(c)) {
    // freeContext cannot be used here: it locks ctxMu, which this thread already holds, and would
    // deadlock.
    lib().smbc_free_context(c, 1);
    return nullptr;
  }
  // Limits negotiation to SMB 2.0.2 up to 3.1.1, which leaves SMB1 out.
  lib().smbc_setOptionProtocols(c, "SMB2_02", "SMB3_11");
  return c;
}

void freeContext(SMBCCTX* c) {
  std::lock_guard lk(ctxMu());
  // Cached server connections are dropped first, then the context is freed with the flag that
  // shuts it down even if something is still open.
  lib().smbc_getFunctionPurgeCachedServers(c)(c);
  lib().smbc_free_context(c, 1);
}

// Encodes each byte outside the unreserved set but keeps "/" as the separator: "a b/100%" becomes
// "a%20b/100%25". Encoding "%" itself keeps a name such as "x%20" from being decoded into another
// one.
std::string pctEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because a negative char would be invalid for isalnum and would give a wrong index
  // after the shift.
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '_' || ch == '.' || ch == '~' || ch == '/') {
      out += char(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

// The host part of a URL for a numeric address. The library's URLs take no bracketed IPv6
// literal; they take the UNC form (":" as "-", a zone's "%" as "s", ".ipv6-literal.net"),
// which it turns back into the address without any lookup.
std::string urlHost(const std::string& addr) {
  // Without a colon it is IPv4 and goes into the URL unchanged.
  if (addr.find(':') == std::string::npos) return addr;
  std::string h;
  for (char ch : addr) h += ch == ':' ? '-' : ch == '%' ? 's' : ch;
  return h + ".ipv6-literal.net";
}

std::string errText(int err) {
  char buf[128];
  // The GNU strerror_r may return a static text instead of filling buf, so the returned pointer is
  // used, not buf.
  return strerror_r(err, buf, sizeof buf);
}

// Callers pass errno as an argument, so it is read before the throw unwinds their lease, whose
// clean-up can change it. A failure that left errno at 0 is reported as EIO, which classifies as
// Kind::other at every step.
[[noreturn]] void fail(int err, Step step) {
  if (err == 0) err = EIO;
  throw Error(classify(err, step), errText(err));
}

Info fromStat(const struct stat& st) {
  Info i;
  i.dir = S_ISDIR(st.st_mode);
  i.size = st.st_size;
  i.mtime = st.st_mtime;
  i.atime = st.st_atime;
  return i;
}

}  // namespace

bool badEntryName(std::string_view n) {
  // The explicit length 3 makes the NUL part of the searched set; without it the view would end
  // before it.
  return n.empty() || n == "." || n == ".." || n.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos;
}

// Connection errors are broken at every step, so they are tested first. The rest depends on the
// step: ENOENT is notFound for a share or a path, but other at login, where no path was asked for.
Kind classify(int err, Step step) {
  switch (err) {
    case ECONNRESET: case ECONNABORTED: case EPIPE: case ETIMEDOUT: case ENOTCONN: case ENETUNREACH:
    case EHOSTUNREACH: case ECONNREFUSED:
      return Kind::broken;
    default: break;
  }
  switch (step) {
    case Step::login:
      if (err == EACCES || err == EPERM) return Kind::accessDenied;
      return Kind::other;
    case Step::tree:
      if (err == ENOENT) return Kind::notFound;
      if (err == EACCES || err == EPERM) return Kind::accessDenied;
      return Kind::other;
    case Step::op:
      if (err == ENOENT || err == ENOTDIR) return Kind::notFound;
      if (err == EEXIST) return Kind::exists;
      if (err == EACCES || err == EPERM) return Kind::accessDenied;
      if (err == ENOSPC || err == EDQUOT) return Kind::noSpace;
      if (err == EBADF) return Kind::broken;  // a handle made invalid by a dropped connection
      return Kind::other;
  }
  return Kind::other;
}

// The state behind a Server: login settings, fixed before the first lease, and the context pool.
// `idle` holds the contexts nobody uses; borrowed ones are known only to their Lease.
struct Server::Impl {
  // Contexts point here through their user data, so this must not move or go away while any of
  // them exists.
  Creds creds;
  int timeoutMs = 15000;
  std::string base;  // smb://host:port/
  std::mutex mu;     // guards idle, made
  std::condition_variable cv;
  std::vector<SMBCCTX*> idle;
  // Contexts idle, borrowed or being made right now, from 0 to kContexts. The number still
  // obtainable is idle.size() + kContexts - made.
  int made = 0;
  // Separate from mu, so registering or copying the callback never waits for the pool.
  std::mutex idleFnMu;
  std::function<void()> idleFn;

  // Joins and encodes: share "My Docs" and path "a#b" give base + "My%20Docs/a%23b". There is no
  // trailing slash; the callers that open folders add it.
  std::string url(const std::string& share, const std::string& path) const {
    std::string u = base + pctEncode(share);
    if (!path.empty()) u += "/" + pctEncode(path);
    return u;
  }
};

// One borrowed context, given back (or freed after a log-off) when the lease ends.
struct Lease {
  std::shared_ptr<Server> srv;
  SMBCCTX* c = nullptr;

  // With `spare` set, throws NoContext instead of waiting unless, once this one is taken, at
  // least that many contexts are still free (idle or not yet made) for other work.
  struct NoContext {};
  // Takes an idle context, else makes one, else waits for a return. With spare >= 0 the wait is
  // never reached: passing the spare test means at least one context is idle or still to be made.
  explicit Lease(std::shared_ptr<Server> s, int spare = -1) : srv(std::move(s)) {
    Server::Impl& im = *srv->impl_;
    std::unique_lock lk(im.mu);
    for (;;) {
      // Tested again after each wait, so callers woken by logoff fail instead of waiting on.
      if (srv->closed_) throw Error(Kind::broken, "connection closed");
      // With spare 2, made 8 and 3 idle, 3 + 8 - 8 = 3 is above 2, so one is taken and 2 remain.
      // With made 6 and none idle, 0 + 8 - 6 = 2 is refused.
      if (spare >= 0 && int(im.idle.size()) + kContexts - im.made <= spare) throw NoContext{};
      if (!im.idle.empty()) {
        c = im.idle.back();
        im.idle.pop_back();
        break;
      }
      if (im.made < kContexts) {
        // The slot is claimed before unlocking, so that others arriving meanwhile cannot push the
        // count above kContexts. The lock is then released because making a context may have to
        // wait for ctxMu.
        im.made++;
        lk.unlock();
        c = newContext(&im.creds, im.timeoutMs);
        lk.lock();
        if (!c) {
          // The constructor is about to throw, so the destructor will not run: the slot is given
          // back by hand, and a waiter is woken to use it.
          im.made--;
          im.cv.notify_one();
          throw Error(Kind::other, lib().error.empty() ? std::string("cannot make an SMB client context")
                                                       : "cannot open the SMB client library: " + lib().error);
        }
        break;
      }
      im.cv.wait(lk);
    }
    srv->busy_++;
  }
  Lease(const Lease&) = delete;
  // The context goes back before busy_ drops, so an idle callback that logs off finds it in the
  // pool. After a log-off it is freed instead, outside mu so that the pool is not held up
  // meanwhile.
  ~Lease() {
    Server::Impl& im = *srv->impl_;
    bool freeIt = false;
    {
      std::lock_guard lk(im.mu);
      if (srv->closed_) {
        freeIt = true;
        im.made--;
      } else {
        im.idle.push_back(c);
      }
      im.cv.notify_one();
    }
    if (freeIt) freeContext(c);
    // The callback is copied under its mutex and called without it, so it may call onIdle itself.
    // It runs on the thread ending the last lease, inside a destructor, so an exception escaping
    // from it would end the process.
    if (--srv->busy_ == 0) {
      std::function<void()> f;
      {
        std::lock_guard lk(im.idleFnMu);
        f = im.idleFn;
      }
      if (f) f();
    }
  }
};

std::shared_ptr<Server> Server::login(const Creds& cr, std::chrono::milliseconds timeout) {
  std::shared_ptr<Server> s(new Server());
  s->impl_ = std::make_unique<Impl>();
  s->impl_->creds = cr;
  s->impl_->timeoutMs = int(timeout.count());
  s->impl_->base = "smb://" + urlHost(cr.host) + ":" + std::to_string(cr.port) + "/";
  {
    Lease l(s);
    // Listing the shares is what makes the library connect and log in; the context alone has sent
    // nothing. On success this context stays in the pool, already logged in.
    SMBCFILE* d = lib().smbc_getFunctionOpendir(l.c)(l.c, s->impl_->base.c_str());
    if (!d) fail(errno, Step::login);
    lib().smbc_getFunctionClosedir(l.c)(l.c, d);
  }
  return s;
}

bool acceptsAnyPassword(const Creds& c, std::chrono::milliseconds timeout) {
  Creds probe = c;
  // 18 random bytes give a password of 36 hex digits; host, user and domain stay those of the
  // caller.
  probe.pass = hexEncode(randomBytes(18));
  try {
    Server::login(probe, timeout)->logoff();
    return true;
  } catch (const Error&) {
    return false;
  }
}

// Every Lease, and so every open file, holds a shared_ptr to the server. When this runs none is
// left, and all remaining contexts are in `idle`.
Server::~Server() {
  closed_ = true;
  if (!impl_) return;
  for (SMBCCTX* c : impl_->idle) freeContext(c);
}

void Server::onIdle(std::function<void()> f) {
  std::lock_guard lk(impl_->idleFnMu);
  impl_->idleFn = std::move(f);
}

void Server::logoff() {
  std::vector<SMBCCTX*> toFree;
  {
    std::lock_guard lk(impl_->mu);
    // closed_ is set under mu so that a waiter cannot test it and then miss the wake-up below. The
    // exchange makes a second log-off do nothing.
    if (closed_.exchange(true)) return;
    toFree.swap(impl_->idle);
    impl_->made -= int(toFree.size());
    impl_->cv.notify_all();
  }
  // Freed after mu is released, since purging connections can take a while. Borrowed contexts are
  // freed by their own Lease.
  for (SMBCCTX* c : toFree) freeContext(c);
}

std::vector<std::string> Server::shares() {
  Lease l(shared_from_this());
  SMBCFILE* d = lib().smbc_getFunctionOpendir(l.c)(l.c, impl_->base.c_str());
  if (!d) fail(errno, Step::op);
  std::vector<std::string> out;
  while (struct smbc_dirent* e = lib().smbc_getFunctionReaddir(l.c)(l.c, d)) {
    // Printers, IPC and other non-disk entries are left out, and below also shares whose name ends
    // in "$", the mark of a hidden share. badEntryName is asked first because back() needs a
    // non-empty name.
    if (e->smbc_type != SMBC_FILE_SHARE) continue;
    std::string n(e->name);
    if (badEntryName(n) || n.back() == '$') continue;
    out.push_back(n);
  }
  lib().smbc_getFunctionClosedir(l.c)(l.c, d);
  return out;
}

void Server::connectTree(const std::string& share) {
  Lease l(shared_from_this());
  // Opening the share's root folder makes the library connect the tree; the listing itself is not
  // read.
  SMBCFILE* d = lib().smbc_getFunctionOpendir(l.c)(l.c, (impl_->url(share, "") + "/").c_str());
  if (!d) fail(errno, Step::tree);
  lib().smbc_getFunctionClosedir(l.c)(l.c, d);
}

std::vector<Entry> Server::readDir(const std::string& share, const std::string& path) {
  Lease l(shared_from_this());
  SMBCFILE* d = lib().smbc_getFunctionOpendir(l.c)(l.c, (impl_->url(share, path) + "/").c_str());
  if (!d) fail(errno, Step::op);
  std::vector<Entry> out;
  struct stat st;
  errno = 0;
  while (const struct libsmb_file_info* fi = lib().smbc_getFunctionReaddirPlus2(l.c)(l.c, d, &st)) {
    if (!fi->name || badEntryName(fi->name)) continue;
    Entry e;
    e.name = fi->name;
    // The kind comes from the stat block, size and time from the file info. Folders report size 0.
    e.dir = S_ISDIR(st.st_mode);
    e.size = e.dir ? 0 : int64_t(fi->size);
    e.mtime = fi->mtime_ts.tv_sec;
    out.push_back(std::move(e));
  }
  lib().smbc_getFunctionClosedir(l.c)(l.c, d);
  return out;
}

Info Server::stat(const std::string& share, const std::string& path) {
  Lease l(shared_from_this());
  struct stat st{};
  if (lib().smbc_getFunctionStat(l.c)(l.c, impl_->url(share, path).c_str(), &st) < 0) fail(errno, Step::op);
  return fromStat(st);
}

// An open file: its handle, and the lease on the context that handle belongs to. `mu` makes calls
// on one File take turns, since they share the context and the file position.
struct File::Impl {
  Lease lease;
  SMBCFILE* fh = nullptr;
  std::mutex mu;
  Impl(std::shared_ptr<Server> s, int spare) : lease(std::move(s), spare) {}
  // Call with mu held. A log-off makes an open file fail here as broken, although its context
  // still exists until the file is closed.
  void check() {
    if (!fh) throw Error(Kind::other, "file closed");
    if (lease.srv->closed()) throw Error(Kind::broken, "connection closed");
  }
};

std::unique_ptr<File> Server::open(const std::string& share, const std::string& path, Open mode) {
  return openWith(share, path, mode, -1);
}

std::unique_ptr<File> Server::openIfFree(const std::string& share, const std::string& path, Open mode, int spare) {
  try {
    return openWith(share, path, mode, spare);
  } catch (const Lease::NoContext&) {
    // Only the lack of a free context gives null; a failing open is still thrown as Error.
    return nullptr;
  }
}

// The lease is taken first, inside the File::Impl. If the open then fails, unwinding destroys it
// and the context returns to the pool.
std::unique_ptr<File> Server::openWith(const std::string& share, const std::string& path, Open mode, int spare) {
  auto im = std::make_unique<File::Impl>(shared_from_this(), spare);
  int flags = O_RDONLY;
  switch (mode) {
    case Open::read: flags = O_RDONLY; break;
    // O_EXCL makes an existing file fail with EEXIST, which callers see as Kind::exists.
    case Open::createExcl: flags = O_WRONLY | O_CREAT | O_EXCL; break;
    // Existing bytes outside the written ranges are kept; writeTrunc empties the file first.
    case Open::write: flags = O_WRONLY | O_CREAT; break;
    case Open::writeTrunc: flags = O_WRONLY | O_CREAT | O_TRUNC; break;
  }
  SMBCCTX* c = im->lease.c;
  im->fh = lib().smbc_getFunctionOpen(c)(c, impl_->url(share, path).c_str(), flags, 0644);
  if (!im->fh) fail(errno, Step::op);
  return std::make_unique<File>(std::move(im));
}

void Server::mkdir(const std::string& share, const std::string& path) {
  Lease l(shared_from_this());
  if (lib().smbc_getFunctionMkdir(l.c)(l.c, impl_->url(share, path).c_str(), 0755) < 0) fail(errno, Step::op);
}

// Creates each prefix in turn: "a/b/c" tries "a", "a/b", "a/b/c". Empty elements from doubled,
// leading or trailing slashes are skipped, and an empty path does nothing.
void Server::mkdirAll(const std::string& share, const std::string& path) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) slash = path.size();
    std::string prefix = path.substr(0, slash);
    pos = slash + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    try {
      mkdir(share, prefix);
    } catch (const Error& e) {
      if (e.kind != Kind::exists) throw;
      // An existing folder is fine, but a file of that name is not: the original "exists" error is
      // thrown on.
      if (!stat(share, prefix).dir) throw;
    }
  }
}

void Server::rename(const std::string& share, const std::string& from, const std::string& to) {
  Lease l(shared_from_this());
  // Source and target are on the same share and use the same context.
  if (lib().smbc_getFunctionRename(l.c)(l.c, impl_->url(share, from).c_str(), l.c, impl_->url(share, to).c_str()) < 0)
    fail(errno, Step::op);
}

// Deletes depth first, because a folder must be empty before rmdir. Each listing is complete and
// its lease given back before the recursion, so even a deep tree holds one context at a time. The
// first failure stops the work, with whatever was deleted by then gone.
void Server::removeAll(const std::string& share, const std::string& path) {
  Info i = stat(share, path);
  if (!i.dir) {
    Lease l(shared_from_this());
    if (lib().smbc_getFunctionUnlink(l.c)(l.c, impl_->url(share, path).c_str()) < 0) fail(errno, Step::op);
    return;
  }
  for (const Entry& e : readDir(share, path)) removeAll(share, path.empty() ? e.name : path + "/" + e.name);
  if (path.empty()) return;  // the share root itself stays
  Lease l(shared_from_this());
  if (lib().smbc_getFunctionRmdir(l.c)(l.c, impl_->url(share, path).c_str()) < 0) fail(errno, Step::op);
}

void Server::setTimes(const std::string& share, const std::string& path, int64_t atime, int64_t mtime) {
  Lease l(shared_from_this());
  // Access time first, then modification time, in whole seconds.
  struct timeval tv[2] = {{time_t(atime), 0}, {time_t(mtime), 0}};
  if (lib().smbc_getFunctionUtimes(l.c)(l.c, impl_->url(share, path).c_str(), tv) < 0) fail(errno, Step::op);
}

File::File(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
File::~File() {
  try {
    close();
  } catch (const Error&) {
  }
}

// The handle is closed and the context given back before a failed close is thrown, so nothing
// leaks and a second call does nothing. For a written file call this rather than rely on the
// destructor, which drops the error.
void File::close() {
  if (!impl_) return;
  int rc = 0, err = 0;
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->fh) {
      SMBCCTX* c = impl_->lease.c;
      rc = lib().smbc_getFunctionClose(c)(c, impl_->fh);
      // Saved at once, because resetting impl_ may call the library again and overwrite errno.
      err = errno;
      impl_->fh = nullptr;
    }
  }
  // Done after the lock's scope, since it destroys the mutex. It also ends the lease, which may
  // run the server's idle callback.
  impl_.reset();
  if (rc < 0) fail(err, Step::op);
}

// One library read at the current position, so it may return fewer than n bytes before the end.
// The position is the one readAt, writeAt and seek move.
int64_t File::read(char* buf, int64_t n) {
  if (!impl_) throw Error(Kind::other, "file closed");
  std::lock_guard lk(impl_->mu);
  impl_->check();
  SMBCCTX* c = impl_->lease.c;
  ssize_t got = lib().smbc_getFunctionRead(c)(c, impl_->fh, buf, size_t(n));
  if (got < 0) fail(errno, Step::op);
  return got;
}

int64_t File::seek(int64_t off, int whence) {
  if (!impl_) throw Error(Kind::other, "file closed");
  std::lock_guard lk(impl_->mu);
  impl_->check();
  SMBCCTX* c = impl_->lease.c;
  off_t r = lib().smbc_getFunctionLseek(c)(c, impl_->fh, off, whence);
  if (r < 0) fail(errno, Step::op);
  return r;
}

// Runs `step` (a read or a write of at most n bytes at the position, returning how many) from
// `off` until n bytes are done or a step returns 0.
template <class F>
int64_t loopAt(File::Impl& im, int64_t n, int64_t off, F step) {
  // Held over the seek and all steps, so no other call on this File can move the position in
  // between. It ends at off plus the total done, not where it was before.
  std::lock_guard lk(im.mu);
  im.check();
  SMBCCTX* c = im.lease.c;
  if (lib().smbc_getFunctionLseek(c)(c, im.fh, off, SEEK_SET) < 0) fail(errno, Step::op);
  int64_t total = 0;
  while (total < n) {
    // The step gets the count so far to find its place in the buffer: if 100 bytes are wanted and
    // the first step does 60, the next asks for 40 at buf + 60. An error after some progress
    // throws, and the partial count is lost.
    ssize_t got = step(c, total);
    if (got < 0) fail(errno, Step::op);
    if (got == 0) break;
    total += got;
  }
  return total;
}

// Returns less than n only when the file ends first.
int64_t File::readAt(char* buf, int64_t n, int64_t off) {
  if (!impl_) throw Error(Kind::other, "file closed");
  return loopAt(*impl_, n, off, [&](SMBCCTX* c, int64_t done) {
    return lib().smbc_getFunctionRead(c)(c, impl_->fh, buf + done, size_t(n - done));
  });
}

int64_t File::writeAt(const char* buf, int64_t n, int64_t off) {
  if (!impl_) throw Error(Kind::other, "file closed");
  int64_t put = loopAt(*impl_, n, off, [&](SMBCCTX* c, int64_t done) {
    return lib().smbc_getFunctionWrite(c)(c, impl_->fh, buf + done, size_t(n - done));
  });
  // A write step that returns 0 ends the loop early; that is an error here, so a normal return
  // means all n bytes were accepted.
  if (put < n) throw Error(Kind::other, "short write");
  return put;
}

Info File::stat() {
  if (!impl_) throw Error(Kind::other, "file closed");
  std::lock_guard lk(impl_->mu);
  impl_->check();
  SMBCCTX* c = impl_->lease.c;
  struct stat st{};
  // Asked by handle rather than by path.
  if (lib().smbc_getFunctionFstat(c)(c, impl_->fh, &st) < 0) fail(errno, Step::op);
  return fromStat(st);
}

}  // namespace th::smb
