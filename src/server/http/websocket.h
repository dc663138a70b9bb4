// The WebSocket side of the HTTP adapter: serves one upgraded connection.
// Internal to the adapter (http_server.cpp); Beast's WebSocket stream stays
// inside websocket.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "server/http/http.h"

namespace orvane::server::http::internal {

using UpgradeRequest = boost::beast::http::request<boost::beast::http::buffer_body>;

// Answers the upgrade request req on sock (a refusal when it is not a valid
// upgrade, and nothing more) and serves the WebSocket with handler's
// callbacks until it ends. Runs on the socket's strand and returns once
// nothing of the connection is pending; sock stays open for the caller to
// close. Closing sock from the strand meanwhile ends the connection.
boost::asio::awaitable<void> ServeWebSocket(boost::asio::ip::tcp::socket& sock,
                                            const UpgradeRequest& req, WebSocketHandler handler);

}  // namespace orvane::server::http::internal
