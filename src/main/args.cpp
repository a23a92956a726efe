/*
 * Builds the texts a page sees for bad command arguments and reads a single argument from an
 * InvokeBody, which holds either raw bytes or JSON. text checks in order: a bytes payload, a
 * missing member, then a non-string value. Each failure is wrapped by invalid_args_text together
 * with the command and the key.
 */
#include "main/args.h"

#include "shell/base/json_describe.h"

namespace args {

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string s;
    // The fixed parts of the template come to 32 characters, so 40 covers them; the reserve is
    // only a capacity hint.
    s.reserve(40 + command.size() + key.size() + reason.size());
    s.append("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

bool is_bytes(const shell::InvokeBody& body) { return std::holds_alternative<std::vector<uint8_t>>(body); }

const shell::Json* member(const shell::InvokeBody& body, std::string_view key) {
    const auto* json = std::get_if<shell::Json>(&body);
    if (!json || !json->is_object()) return nullptr;
    auto it = json->find(key);
    // The pointer refers into the body's own JSON and stays valid only as long as the body does.
    return it == json->end() ? nullptr : &*it;
}

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string s("command ");
    s.append(command).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
    return s;
}

std::string mismatch_reason(const shell::Json& found, std::string_view expected) {
    return shell::invalid_type_text(found, expected);
}

shell::Result<std::string> text(const shell::InvokeBody& body, std::string_view command, std::string_view key) {
    if (is_bytes(body)) return shell::err(invalid_args_text(command, key, bytes_payload_reason(command, key)));
    const shell::Json* v = member(body, key);
    // A member that is present but null is not caught here; it fails below as a type mismatch,
    // unlike in optional_list, where null means an empty list.
    if (!v) {
        std::string reason("command ");
        reason.append(command).append(" missing required key ").append(key);
        return shell::err(invalid_args_text(command, key, reason));
    }
    if (!v->is_string()) return shell::err(invalid_args_text(command, key, mismatch_reason(*v, "a string")));
    return v->get<std::string>();
}

}  // namespace args
