// A page call's message, `{"id":…,"cmd":"…","args":…,"bytes":…}`, read in
// two steps so that a call is judged before its arguments cost anything: the
// head (id and command name, which must come before "args") is read from the
// start of the text without building anything else, and only an admitted
// call's whole text is parsed, with a depth bound, into its arguments. Pure
// functions, any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/core/invoke.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace shell::call_message {

// Every value built from a message is at most this deep, so no later copy or
// dump of it (replies, events) recurses further, whatever the page sent.
inline constexpr int kMaxDepth = 128;

struct Head {
    Json id;          // a number or a string; null when missing or of another kind
    std::string cmd;  // the command's name
};

enum class HeadScan {
    Found,      // id and cmd read (the id may still be null: then the call is malformed)
    Malformed,  // not a message; `head.id` holds its id when that was read
    NeedMore,   // `text` is a prefix of the message that ends before the head does
};

// Reads the head from `text`, the whole message when `whole`, else its start.
// The members before "args" are looked at; "args" itself never is.
HeadScan scan_head(std::string_view text, bool whole, Head& head);

// The whole message, checked against its head (a message whose members say
// otherwise than the head that was judged, by a repeated key, is malformed):
// its arguments as the handler takes them, or false when malformed.
bool decode_body(std::string_view text, const Head& head, InvokeBody& body);

}  // namespace shell::call_message
