/*
 * Reads and writes the album documents as streams, without building a JSON tree. On input, Source
 * feeds characters to the parser, Handler passes each parser event to the sink on top of its
 * stack, and the sinks store values straight into the caller's records while Rules limits the
 * lists. On output, enc walks the same records through their visit methods and Out hands the text
 * on in pieces. Any refusal by a sink ends the parse, and the record may then be partly filled.
 * writeFileSyncWith stands apart: it replaces a file with whatever text its callback produces.
 */
#include "media/albjson.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <memory>
#include <system_error>
#include <type_traits>

#include "base/fs.h"
#include "base/writehold.h"

namespace th {
namespace {

// ---- input: the parser reads characters through an input iterator over a body reader ----

struct Source {
  http::BodyReader& r;
  int64_t left;  // bytes still allowed; the body is cut there, which the parser sees as an error
  std::string buf = std::string(size_t(1) << 16, '\0');
  // The unread bytes are buf[pos] up to, not including, buf[len].
  size_t pos = 0, len = 0;
  bool eof = false;
  // Makes sure one unread byte is there, and reads only when the buffer is used up. With left at
  // 70000 and full reads, it asks for 65536 bytes, then 4464, then reports the end. Once eof is
  // set the reader is not called again.
  bool fill() {
    if (pos < len) return true;
    if (eof) return false;
    size_t want = size_t(std::min<int64_t>(int64_t(buf.size()), left));
    size_t n = want == 0 ? 0 : r.read(buf.data(), want);
    left -= int64_t(n);
    pos = 0;
    len = n;
    if (n == 0) eof = true;
    return n > 0;
  }
};

struct SrcIter {
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  Source* s = nullptr;  // null: the end
  // Valid only after a comparison with the end has found a character, because that comparison is
  // what refills the buffer.
  reference operator*() const { return s->buf[s->pos]; }
  SrcIter& operator++() {
    s->pos++;
    return *this;
  }
  // Only a comparison with the end means anything: two iterators that both have input left count
  // as equal. Copies share one Source, so advancing one advances them all.
  bool operator==(const SrcIter& o) const { return atEnd() == o.atEnd(); }
  bool operator!=(const SrcIter& o) const { return !(*this == o); }
  bool atEnd() const { return !s || !s->fill(); }
};

// ---- rules per list, chosen by the record that holds it ----

struct Rules {
  virtual ~Rules() = default;
  // The overload is picked by the type of the record that holds the list, the override by the
  // document being read. This base answers with the default rule.
  virtual AlbListRule list(const albIn&, std::string_view) { return {}; }
  virtual AlbListRule list(const Album&, std::string_view) { return {}; }
  virtual AlbListRule list(const albMapBody&, std::string_view) { return {}; }
};

// ---- sinks: each open object or list of the document is one sink on the stack ----

struct Sink {
  // One open container. A false from a value, or a null pointer from obj or arr, stops the whole
  // parse. done runs when the container closes.
  virtual ~Sink() = default;
  virtual bool key(std::string&) { return false; }
  // The next value inside this container.
  virtual bool str(std::string& s) = 0;
  virtual bool num(int64_t v) = 0;
  virtual bool flt(double v) = 0;
  virtual bool boolean(bool b) = 0;
  virtual bool null() = 0;
  virtual std::unique_ptr<Sink> obj() = 0;  // null refuses
  virtual std::unique_ptr<Sink> arr() = 0;
  virtual bool done() { return true; }
};

// Everything under a key no record knows.
struct Skip : Sink {
  bool key(std::string&) override { return true; }
  bool str(std::string&) override { return true; }
  bool num(int64_t) override { return true; }
  bool flt(double) override { return true; }
  bool boolean(bool) override { return true; }
  bool null() override { return true; }
  // Nested containers get their own Skip, so ignored parts still count towards the depth limit in
  // Handler::push.
  std::unique_ptr<Sink> obj() override { return std::make_unique<Skip>(); }
  std::unique_ptr<Sink> arr() override { return std::make_unique<Skip>(); }
};

template <class T> struct IsVec : std::false_type {};
template <class T> struct IsVec<std::vector<T>> : std::true_type {};
template <class T> struct IsStrMap : std::false_type {};
template <class T, class C, class A> struct IsStrMap<std::map<std::string, T, C, A>> : std::true_type {};

// The put functions store a value only in a field of a fitting type. A mismatch returns false and
// so fails the document, unlike an unknown key, which is ignored.
template <class T> bool putStr(T& f, std::string& s) {
  if constexpr (std::is_same_v<T, std::string>) {
    f = std::move(s);
    return true;
  } else {
    return false;
  }
}
template <class T> bool putNum(T& f, int64_t v) {
  // bool is an integral type in C++, so without the exclusion a 1 would be accepted for a
  // true/false field.
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    f = T(v);
    return true;
  } else {
    return false;
  }
}
template <class T> bool putFlt(T& f, double v) {
  if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    // Whole numbers written as 3.0 or 1e3 are taken as 3 and 1000, while 2.5 fails. The range test
    // comes first because casting a double outside int64_t is undefined; its negated form also
    // catches NaN.
    if (!(v >= -9.2e18 && v <= 9.2e18) || v != double(int64_t(v))) return false;
    f = T(v);
    return true;
  } else {
    return false;
  }
}
template <class T> bool putBool(T& f, bool b) {
  if constexpr (std::is_same_v<T, bool>) {
    f = b;
    return true;
  } else {
    return false;
  }
}

// Declared ahead because the sinks below and these two functions call each other.
template <class T> std::unique_ptr<Sink> objSink(T& f, Rules& rules);
template <class T> std::unique_ptr<Sink> arrSink(T& f, Rules& rules, AlbListRule rule);

template <class R>
struct RecSink : Sink {
  R& r;
  Rules& rules;
  std::string k;
  RecSink(R& rec, Rules& ru) : r(rec), rules(ru) {}
  bool key(std::string& s) override {
    k = std::move(s);
    return true;
  }
  // Calls fn on the field named by the current key; true (ignored) when there is none.
  template <class Fn> bool field(Fn&& fn, bool unknown = true) {
    // visit offers every field in turn and cannot be stopped early, so found keeps fn from running
    // twice. That matters because putStr moves the string away.
    bool found = false, ok = unknown;
    // The unused third parameter takes the flags that visit passes for the encoder.
    auto v = [&](const char* name, auto& f, unsigned = 0) {
      if (!found && k == name) {
        found = true;
        ok = fn(f, name);
      }
    };
    r.visit(v);
    return ok;
  }
  bool str(std::string& s) override { return field([&](auto& f, const char*) { return putStr(f, s); }); }
  bool num(int64_t x) override { return field([&](auto& f, const char*) { return putNum(f, x); }); }
  bool flt(double x) override { return field([&](auto& f, const char*) { return putFlt(f, x); }); }
  bool boolean(bool b) override { return field([&](auto& f, const char*) { return putBool(f, b); }); }
  bool null() override { return true; }  // null leaves the default
  std::unique_ptr<Sink> obj() override {
    std::unique_ptr<Sink> out;
    bool found = false;
    field([&](auto& f, const char*) {
      found = true;
      out = objSink(f, rules);
      return true;
    });
    // A known field that cannot hold an object leaves out null, which refuses the document; only
    // an unknown key gets a Skip.
    return found ? std::move(out) : std::make_unique<Skip>();
  }
  std::unique_ptr<Sink> arr() override {
    std::unique_ptr<Sink> out;
    bool found = false;
    field([&](auto& f, const char* name) {
      found = true;
      AlbListRule rule;
      // Records without a matching list overload keep the default rule.
      if constexpr (requires { rules.list(r, std::string_view()); }) rule = rules.list(r, name);
      out = arrSink(f, rules, rule);
      return true;
    });
    return found ? std::move(out) : std::make_unique<Skip>();
  }
};

template <class T>
struct VecSink : Sink {
  std::vector<T>& v;
  Rules& rules;
  AlbListRule rule;
  // Clearing makes a key that comes twice replace the first list instead of adding to it. Budget
  // already spent is not given back.
  VecSink(std::vector<T>& vec, Rules& ru, AlbListRule r) : v(vec), rules(ru), rule(r) { v.clear(); }
  // Room for one more entry: 1 yes, 0 drop it, -1 fail.
  int room() {
    // The budget is charged before keep is tested, so dropped entries use it up too. With 5 left,
    // lists of 3 and 2 entries fit and the next entry in any list sharing it fails.
    if (rule.budget) {
      if (*rule.budget == 0) return -1;
      --*rule.budget;
    }
    if (v.size() >= rule.keep) return rule.failOver ? -1 : 0;
    return 1;
  }
  template <class Fn> bool add(Fn&& put) {
    int r = room();
    if (r <= 0) return r == 0;
    v.emplace_back();
    if (put(v.back())) return true;
    v.pop_back();
    return false;
  }
  bool str(std::string& s) override { return add([&](T& e) { return putStr(e, s); }); }
  bool num(int64_t x) override { return add([&](T& e) { return putNum(e, x); }); }
  bool flt(double x) override { return add([&](T& e) { return putFlt(e, x); }); }
  bool boolean(bool b) override { return add([&](T& e) { return putBool(e, b); }); }
  bool null() override {
    if (rule.nullFails) return false;
    // A null in a list of records is passed over without using budget or room; in other lists it
    // becomes a default entry, counted like the rest.
    if constexpr (requires(T& t) { t.visit(std::declval<JsonProbe&>()); }) return true;  // an absent record
    else return add([](T&) { return true; });
  }
  std::unique_ptr<Sink> obj() override {
    int r = room();
    if (r < 0) return nullptr;
    // The parser still delivers the contents of a dropped entry, so something has to swallow them.
    if (r == 0) return std::make_unique<Skip>();
    v.emplace_back();
    // The child keeps a reference into the vector. It stays good because the vector grows again
    // only after the child is popped.
    return objSink(v.back(), rules);
  }
  std::unique_ptr<Sink> arr() override {
    int r = room();
    if (r < 0) return nullptr;
    if (r == 0) return std::make_unique<Skip>();
    v.emplace_back();
    return arrSink(v.back(), rules, {});
  }
};

template <class M>
struct MapSink : Sink {
  using T = typename M::mapped_type;
  M& m;
  Rules& rules;
  std::string k;
  MapSink(M& map, Rules& ru) : m(map), rules(ru) { m.clear(); }
  bool key(std::string& s) override {
    k = std::move(s);
    return true;
  }
  // Creates the entry on first use; a repeated key reaches the entry already there.
  T& slot() { return m[k]; }
  bool str(std::string& s) override { return putStr(slot(), s); }
  bool num(int64_t x) override { return putNum(slot(), x); }
  bool flt(double x) override { return putFlt(slot(), x); }
  bool boolean(bool b) override { return putBool(slot(), b); }
  bool null() override {
    // Unlike in a record, null here resets the value, and the key stays in the map.
    slot() = T{};
    return true;
  }
  std::unique_ptr<Sink> obj() override { return objSink(slot(), rules); }
  std::unique_ptr<Sink> arr() override { return arrSink(slot(), rules, {}); }
};

// Does for StrList what VecSink does for vectors, with the same order of budget and keep, but
// accepts only strings and nulls.
struct StrListSink : Sink {
  StrList& v;
  AlbListRule rule;
  StrListSink(StrList& l, AlbListRule r) : v(l), rule(r) { v.clear(); }
  bool str(std::string& s) override {
    if (rule.budget) {
      if (*rule.budget == 0) return false;
      --*rule.budget;
    }
    if (v.size() >= rule.keep) return !rule.failOver;
    v.push_back(s);
    return true;
  }
  bool null() override {
    std::string empty;
    // Goes through str so that a null uses budget and room like an empty string.
    return !rule.nullFails && str(empty);
  }
  bool num(int64_t) override { return false; }
  bool flt(double) override { return false; }
  bool boolean(bool) override { return false; }
  std::unique_ptr<Sink> obj() override { return nullptr; }
  std::unique_ptr<Sink> arr() override { return nullptr; }
  bool done() override {
    // Waits for the closing bracket, when the length is final.
    v.shrink();
    return true;
  }
};

// Picks the sink by the field's type; null means the type cannot hold an object and refuses the
// document.
template <class T> std::unique_ptr<Sink> objSink(T& f, Rules& rules) {
  if constexpr (IsStrMap<T>::value) return std::make_unique<MapSink<T>>(f, rules);
  else if constexpr (requires(T& t) { t.visit(std::declval<JsonProbe&>()); }) return std::make_unique<RecSink<T>>(f, rules);
  else return nullptr;
}
template <class T> std::unique_ptr<Sink> arrSink(T& f, Rules& rules, AlbListRule rule) {
  if constexpr (IsVec<T>::value) return std::make_unique<VecSink<typename T::value_type>>(f, rules, rule);
  else if constexpr (std::is_same_v<T, StrList>) return std::make_unique<StrListSink>(f, rule);
  else return nullptr;
}

// The parser's events, handed to the sink on top of the stack.
class Handler {
 public:
  Handler(std::unique_ptr<Sink> top) { stack_.push_back(std::move(top)); }
  // A document that is a bare null is accepted and leaves the record untouched. Other bare values
  // fail because started_ is still false.
  bool null() { return started_ ? cur().null() : (started_ = true); }
  bool boolean(bool b) { return started_ && cur().boolean(b); }
  bool number_integer(int64_t v) { return started_ && cur().num(v); }
  // The parser reports non-negative integers here and negative ones above. Values over INT64_MAX
  // are refused before the cast, even under an unknown key.
  bool number_unsigned(uint64_t v) { return started_ && v <= uint64_t(INT64_MAX) && cur().num(int64_t(v)); }
  bool number_float(double v, const std::string&) { return started_ && cur().flt(v); }
  bool string(std::string& s) { return started_ && cur().str(s); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(size_t) {
    // Nothing is pushed, since the constructor already put the top record's sink on the stack.
    if (!started_) return started_ = true;  // the top record itself
    return push(cur().obj());
  }
  bool key(std::string& k) { return cur().key(k); }
  bool end_object() { return pop(); }
  bool start_array(size_t) {
    if (!started_) return false;  // every document here is an object
    return push(cur().arr());
  }
  bool end_array() { return pop(); }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  Sink& cur() { return *stack_.back(); }
  bool push(std::unique_ptr<Sink> s) {
    // The top record counts too, so at most kJsonMaxDepth containers are open at once.
    if (!s || stack_.size() >= size_t(kJsonMaxDepth)) return false;
    stack_.push_back(std::move(s));
    return true;
  }
  bool pop() {
    bool ok = cur().done();
    // The top sink stays, because cur needs a stack that is never empty.
    if (stack_.size() > 1) stack_.pop_back();
    return ok;
  }
  std::vector<std::unique_ptr<Sink>> stack_;
  bool started_ = false;
};

template <class T>
bool decode(http::BodyReader& in, int64_t limit, T& out, Rules& rules) {
  Source src{in, limit};
  Handler h(std::make_unique<RecSink<T>>(out, rules));
  try {
    // The last argument turns strict mode off: parsing ends at the closing brace, and what follows
    // it is not checked.
    return Json::sax_parse(SrcIter{&src}, SrcIter{}, &h, nlohmann::detail::input_format_t::json, false);
  } catch (const http::ClientGone&) {
    throw;
  } catch (const std::exception&) {
    return false;  // a broken connection or a read error: the body did not arrive whole
  }
}

struct SyncRules : Rules {
  // One allowance for the items of all albums together. It is spent during the parse, so a
  // SyncRules object serves a single decode.
  size_t items = kAlbMaxItems;
  AlbListRule list(const albIn&, std::string_view k) override {
    // One album too many, or a null album, fails the whole body, whereas surplus folder entries
    // below are just dropped.
    if (k == std::string_view("albums")) return {.keep = kAlbMaxAlbums, .failOver = true, .nullFails = true};
    return {};
  }
  AlbListRule list(const Album&, std::string_view k) override {
    if (k == std::string_view("items")) return {.budget = &items};
    if (k == std::string_view("folder")) return {.keep = kAlbMaxFolder};
    return {};
  }
};

struct MapRules : Rules {
  AlbListRule list(const albMapBody&, std::string_view k) override {
    if (k == std::string_view("items")) return {.keep = kAlbMaxMap, .failOver = true};
    return {};
  }
};

// ---- output: the encoding rules of toJson and dumpJson, written as the records are walked ----

class Out {
 public:
  explicit Out(const std::function<void(std::string_view)>& sink) : sink_(sink) { buf_.reserve(kPiece + 4096); }
  // Does not flush; the text still in buf_ reaches the sink only through finish.
  ~Out() = default;
  void finish() {
    // The view points into buf_, which is cleared right after, so the sink must use or copy it
    // during the call.
    if (!buf_.empty()) sink_(buf_);
    buf_.clear();
  }
  void raw(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= kPiece) finish();
  }
  // Leaves the size test to the next raw or str call.
  void ch(char c) { buf_ += c; }
  void str(std::string_view s) {
    appendJsonStr(buf_, s);
    if (buf_.size() >= kPiece) finish();
  }

 private:
  static constexpr size_t kPiece = 1 << 20;
  // A reference, so the function has to outlive this object.
  const std::function<void(std::string_view)>& sink_;
  std::string buf_;
};

}  // namespace

void appendJsonStr(std::string& buf_, std::string_view s) {
  // Plain ASCII that needs no escape (asset IDs, most paths) goes straight in.
  bool plain = true;
  for (char ch : s) {
    unsigned char c = (unsigned char)ch;
    // Bytes from 0x80 up take the slow path, as they may need UTF-8 repair or the U+2028 and
    // U+2029 escapes.
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') {
      plain = false;
      break;
    }
  }
  if (plain) {
    buf_ += '"';
    buf_.append(s);
    buf_ += '"';
    return;
  }
    std::string fixed = validUtf8(s);
    buf_ += '"';
    for (size_t i = 0; i < fixed.size(); i++) {
      unsigned char c = (unsigned char)fixed[i];
      switch (c) {
        case '"': buf_ += "\\\""; break;
        case '\\': buf_ += "\\\\"; break;
        case '\b': buf_ += "\\b"; break;
        case '\f': buf_ += "\\f"; break;
        case '\n': buf_ += "\\n"; break;
        case '\r': buf_ += "\\r"; break;
        case '\t': buf_ += "\\t"; break;
        case '<': buf_ += "\\u003c"; break;
        case '>': buf_ += "\\u003e"; break;
        case '&': buf_ += "\\u0026"; break;
        default:
          if (c < 0x20) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\u%04x", c);
            buf_ += hex;
          } else if (c == 0xE2 && i + 2 < fixed.size() && fixed[i + 1] == '\x80' &&
                     (fixed[i + 2] == '\xA8' || fixed[i + 2] == '\xA9')) {
            // These two characters are E2 80 A8 and E2 80 A9 in UTF-8.
            buf_ += fixed[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
            // Passes two of the three bytes; the loop's own step passes the third.
            i += 2;
          } else {
            buf_ += char(c);
          }
      }
    }
    buf_ += '"';
}

namespace {

template <class T> void enc(Out& o, const T& v, unsigned flags = 0);

// Writes one record's fields. The visit that names the keys here also names them for RecSink, so
// both directions agree.
struct FieldWriter {
  Out& o;
  bool first = true;
  template <class F> void operator()(const char* key, const F& v, unsigned flags = 0) {
    // Returns before the comma is written, so an omitted field leaves no stray separator.
    if ((flags & kOmitEmpty) && jsonEmpty(v)) return;
    if (!first) o.ch(',');
    first = false;
    o.str(key);
    o.ch(':');
    enc(o, v, flags);
  }
};

template <class T> void enc(Out& o, const T& v, unsigned flags) {
  if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    o.str(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    o.raw(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    o.raw(std::to_string(v));
  } else if constexpr (IsVec<T>::value || std::is_same_v<T, StrList>) {
    // An empty list becomes null unless flagged. Reading it back works, since RecSink leaves the
    // default for null.
    if (v.empty()) return o.raw((flags & kEmptyArray) ? "[]" : "null");
    o.ch('[');
    for (size_t i = 0; i < v.size(); i++) {
      if (i) o.ch(',');
      enc(o, v[i]);
    }
    o.ch(']');
  } else if constexpr (IsStrMap<T>::value) {
    if (v.empty()) return o.raw("null");
    o.ch('{');
    bool first = true;
    // The map is sorted, so equal data gives the same key order.
    for (auto& [k, e] : v) {
      if (!first) o.ch(',');
      first = false;
      o.str(k);
      o.ch(':');
      enc(o, e);
    }
    o.ch('}');
  } else {
    o.ch('{');
    FieldWriter w{o};
    // visit is not const because decoding uses it as well; FieldWriter takes each field as const
    // and changes none.
    const_cast<T&>(v).visit(w);
    o.ch('}');
  }
}

}  // namespace

bool decodeAlbIn(http::BodyReader& body, int64_t limit, albIn& out) {
  SyncRules rules;
  return decode(body, limit, out, rules);
}

bool decodeAlbMap(http::BodyReader& body, int64_t limit, albMapBody& out) {
  MapRules rules;
  return decode(body, limit, out, rules);
}

bool decodeAlbumDB(http::BodyReader& in, AlbumDB& out) {
  Rules rules;
  // The base rules and INT64_MAX leave size and list lengths to the defaults, but the depth limit
  // still holds.
  return decode(in, INT64_MAX, out, rules);
}

void encodeAlbumDB(const AlbumDB& db, const std::function<void(std::string_view)>& sink) {
  Out o(sink);
  enc(o, db);
  o.finish();
}

std::string encodeAlbumDB(const AlbumDB& db) {
  std::string out;
  encodeAlbumDB(db, [&](std::string_view s) { out.append(s); });
  return out;
}

void writeFileSyncWith(const std::string& path, mode_t mode,
                       const std::function<void(const std::function<void(std::string_view)>&)>& produce) {
  // While writes are held this returns without calling produce and leaves the file as it is.
  if (writesHeld(path)) return;
  // The name is the same for every write of this path, so two writes of one path must not overlap.
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
  auto check = [&](bool ok, const char* what) {
    if (!ok) throw std::system_error(errno, std::generic_category(), std::string(what) + " " + tmp);
  };
  try {
    produce([&](std::string_view piece) { check(writeAll(fd, piece), "write"); });
    // open applies the umask and keeps the mode of a leftover file; this sets the exact mode.
    check(::fchmod(fd, mode) == 0, "chmod");
    // Must come before the rename, or a crash could leave the final name on data that never
    // reached the disk.
    check(::fsync(fd) == 0, "fsync");
    int c = ::close(fd);
    // Set before the check so that the handler does not close the descriptor a second time.
    fd = -1;
    check(c == 0, "close");
    check(::rename(tmp.c_str(), path.c_str()) == 0, "rename");
  } catch (...) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    // Errors thrown by produce also end up here; the old file at path is still untouched.
    throw;
  }
  // The rename changes the directory, which needs its own sync to outlast a crash.
  fsyncDir(dirOf(path));
}

}  // namespace th
