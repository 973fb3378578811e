#include "transport/upgrade.h"

#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdlib>
#include <string_view>

namespace transport {

namespace http = beast::http;
namespace websocket = beast::websocket;

bool OriginAllowed(const HTTPRequest& req) {
  const char* allowed = std::getenv("QUILLSTAR_ALLOWED_ORIGIN");
  if (allowed == nullptr || *allowed == '\0') return true;
  auto it = req.find(http::field::origin);
  if (it == req.end()) return false;
  return std::string_view(it->value().data(), it->value().size()) == allowed;
}

void Upgrade(beast::tcp_stream stream, HTTPRequest req, UpgradeDone done) {
  if (!OriginAllowed(req)) {
    struct Refusal {
      beast::tcp_stream stream;
      http::response<http::string_body> res;
    };
    auto r = std::make_shared<Refusal>(Refusal{std::move(stream), {}});
    r->res.version(req.version());
    r->res.result(http::status::forbidden);
    r->res.set(http::field::content_type, "text/plain; charset=utf-8");
    r->res.body() = "Forbidden\n";
    r->res.keep_alive(false);
    r->res.prepare_payload();
    http::async_write(r->stream, r->res, [r, done = std::move(done)](beast::error_code, std::size_t) {
      beast::error_code ignored;
      r->stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
      done(websocket::error::no_connection_upgrade, nullptr);
    });
    return;
  }
  auto ws = std::make_shared<WSStream>(std::move(stream));
  // No handshake or idle time-out: an upgraded connection is never cut by a
  // timer of the transport; the session arms its own login deadline.
  beast::get_lowest_layer(*ws).expires_never();
  websocket::stream_base::timeout t{};
  t.handshake_timeout = websocket::stream_base::none();
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  ws->set_option(t);
  ws->write_buffer_bytes(4096);
  // A message goes out as one frame. Cutting it into frames of the write
  // buffer's size changes nothing a peer sees once it reassembles the
  // message, but a 10 MiB reply would cost 2,560 writes instead of a few.
  ws->auto_fragment(false);
  ws->read_message_max(kMaxMessageBytes);
  auto reqPtr = std::make_shared<HTTPRequest>(std::move(req));
  ws->async_accept(*reqPtr, [ws, reqPtr, done = std::move(done)](beast::error_code ec) {
    if (ec) return done(ec, nullptr);
    ws->text(true);
    done({}, ws);
  });
}

}  // namespace transport
