// The WebSocket upgrade of /ws: the origin rule and the connection settings.
#pragma once

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <functional>
#include <memory>

namespace transport {

namespace beast = boost::beast;
using WSStream = beast::websocket::stream<beast::tcp_stream>;
using HTTPRequest = beast::http::request<beast::http::string_body>;

// Largest incoming message; a bigger one fails the read and ends the
// connection.
inline constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// QUILLSTAR_ALLOWED_ORIGIN is read afresh on every call: unset or empty
// accepts every request; otherwise the first Origin header must equal it
// byte for byte.
bool OriginAllowed(const HTTPRequest& req);

using UpgradeDone = std::function<void(beast::error_code, std::shared_ptr<WSStream>)>;

// Performs the handshake on stream for req. A refused origin is answered
// with 403 and reported as an error, as is a failed handshake (which the
// WebSocket layer has answered itself). The completion runs on the stream's
// executor.
void Upgrade(beast::tcp_stream stream, HTTPRequest req, UpgradeDone done);

}  // namespace transport
