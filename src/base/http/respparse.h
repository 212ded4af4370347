/*
 * Parses one HTTP reply as its bytes arrive, on top of Beast's incremental parser. Status and
 * headers gather in public fields until the header callback fires, after which the body passes
 * through the sink piece by piece and is not stored here. A sink that refuses a piece ends the
 * parse with an error, and a flag records that the stop came from the sink.
 */
#pragma once
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <functional>
#include <string_view>

#include "base/http/http.h"

// The reply reader of the clients in base/http (included by their .cc files only).
namespace th::http {

// Reads one reply: status and headers to callbacks, body pieces to a sink.
class RespParser : public boost::beast::http::basic_parser<false> {
 public:
  int status = 0;
  Headers headers;
  std::function<void()> onHeader;
  std::function<bool(std::string_view)> onBody;  // false: stop (the client went away)
  bool stopped = false;

  void on_request_impl(boost::beast::http::verb, boost::beast::string_view, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override { status = code; }
  void on_field_impl(boost::beast::http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {
    // An interim reply such as 103 fills status and headers without a call, so onHeader runs for
    // other statuses only.
    if (onHeader && !(status >= 100 && status < 200)) onHeader();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override { return piece(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return piece(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

 private:
  size_t piece(boost::beast::string_view body, boost::beast::error_code& ec) {
    // Called unchecked: onBody must be set before body bytes arrive, while onHeader may stay
    // empty.
    if (!onBody(std::string_view(body.data(), body.size()))) {
      stopped = true;
      // The parser stops on an error code, so body_limit stands in here; stopped tells it from a
      // real limit.
      ec = boost::beast::http::error::body_limit;
      return 0;
    }
    return body.size();
  }
};

}  // namespace th::http
