// Sign-in links on the application's own scheme: what they carry, how they
// are shown in diagnostic lines, and what happens when one arrives.
#pragma once

#include "shell/core/app_handle.h"
#include "shell/base/json.h"

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qv::cloud {

inline constexpr std::string_view kDeepLinkScheme = "quorvale";

// What a sign-in link carries: a one-time code to exchange, a session token
// to store as it is, or nothing usable. Code and token texts are never empty.
struct DeepLinkCredential {
    struct Code {
        std::string value;
    };
    struct Token {
        std::string value;
    };
    std::variant<std::monostate, Code, Token> value;

    bool is_none() const { return std::holds_alternative<std::monostate>(value); }
};

// Pure; any thread.
DeepLinkCredential parse_deep_link_code_or_token(std::string_view link);

// The link without its query and fragment, or "<scheme>://<unparseable>" /
// "<unparseable>" for a text that is no URL. Pure; any thread.
std::string redact_deep_link(std::string_view link);

// The work on one delivery, on the calling thread (the sign-in worker's). For
// each URL in order: a line naming it (redacted), then for a credential the
// code exchange (which blocks for up to 15 seconds), the keyring write, a
// refresh thread and the page event "qv:signin-token-stored". A failure ends
// the work on that URL only. A sign-out that begins meanwhile wins: the
// token is then not stored (or not kept), with a line saying so, and the
// pages are not told. A failure to start the refresh thread ends the process
// (status 101).
void handle_deep_link(const shell::AppHandle& app, const std::vector<std::string>& urls);

// The gate of the deep-link plugin, called on the main thread: hands the
// delivery to the sign-in worker, one thread that runs handle_deep_link for
// each delivery in arrival order, and returns at once, so that the window,
// the page's commands and the link hand-over never wait for an exchange or
// the keyring. At most kMaxWaitingDeliveries wait; a delivery beyond them is
// left out with a line, and the answer is false (the plugin then neither
// keeps nor emits it). A delivery still waiting when a sign-out begins is
// dropped, with a line. A failure to start the worker ends the process
// (status 101). Never waits on a lock held across slow work.
inline constexpr size_t kMaxWaitingDeliveries = 32;
bool hand_deep_links_to_worker(const shell::AppHandle& app, std::vector<std::string> urls);

// The one line for a delivery that left items out: how many, never which
// (one may carry a code or a token), and unlike a link's own line:
// "[quorvale] opened items left out: {n} of {m} ({why})".
void diag_left_out(size_t left_out, size_t opened, std::string_view why);

// The same for a delivery as the plugin's event payload: a JSON list of URL
// texts, or a JSON text holding such a list. Anything else is ignored.
void handle_deep_link(const shell::AppHandle& app, const shell::Json& payload);

}  // namespace qv::cloud
