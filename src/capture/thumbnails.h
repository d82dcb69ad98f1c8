#pragma once
// The list connection from start to end: the list reply, then one thumbnail per
// listed source.
#include <optional>
#include <string>

#include "capture/port.h"
#include "lib/result.h"
#include "server/websocket.h"

namespace talvoro {

// Sends the list reply, then one thumbnail per listed source, windows first. Fails
// only when the list reply could not be sent; a failed thumbnail send ends quietly.
// `proof` joins the list reply as the member "proof" (server/access.h); empty: none.
Status serve_list(Sources& sources, WsConnection& conn, std::string_view proof = {});

// The list reply with the server's proof among its members, still in name order.
std::string list_reply_with_proof(const std::string& reply, std::string_view proof);

// The thumbnail message of one source, or nullopt when no picture can be made.
std::optional<std::string> thumbnail_message(const Image& image, const std::string& kind, const std::string& id);

}  // namespace talvoro
