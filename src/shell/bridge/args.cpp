/*
 * Reads one named argument at a time from a page command's call body and turns each failure into
 * the text the page sees. Every typed reader goes through lookup, which rejects a bytes payload
 * and, for required keys, a missing member, then checks the member's JSON type. Mismatch texts
 * pass through invalid_args_text, so each error names both the command and the key.
 */
#include "shell/bridge/args.h"

#include "shell/base/json_describe.h"

namespace shell::args {

namespace {

// The member, or the failure text for bytes payloads and, when required, for a
// missing member. A present null comes back as a pointer to null.
Result<const Json*> lookup(const Invoke& call, std::string_view key, bool required) {
    // The bytes check comes first, so even the optional readers fail on a bytes payload rather
    // than treating the key as absent.
    if (is_bytes(call.body)) return err(invalid_args_text(call.name, key, bytes_payload_reason(call.name, key)));
    const Json* v = find(call.body, key);
    // A body that is not an object also lands here, since find returns null for it.
    if (!v && required) {
        std::string r("command ");
        r.append(call.name).append(" missing required key ").append(key);
        return err(invalid_args_text(call.name, key, r));
    }
    return v;
}

std::string mismatch(const Invoke& call, std::string_view key, const Json& found, std::string_view expected) {
    return invalid_args_text(call.name, key, mismatch_reason(found, expected));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
    std::string s;
    // The fixed wording adds 32 characters, so 40 covers it and the string is not regrown.
    s.reserve(40 + command.size() + key.size() + reason.size());
    s.append("invalid args `").append(key).append("` for command `").append(command).append("`: ").append(reason);
    return s;
}

const Json* find(const InvokeBody& body, std::string_view key) {
    const auto* json = std::get_if<Json>(&body);
    if (!json || !json->is_object()) return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

bool is_bytes(const InvokeBody& body) { return std::holds_alternative<std::vector<uint8_t>>(body); }

std::string bytes_payload_reason(std::string_view command, std::string_view key) {
    std::string s("command ");
    s.append(command).append(" expected a value for key ").append(key).append(" but the IPC call used a bytes payload");
    return s;
}

std::string mismatch_reason(const Json& found, std::string_view expected) { return invalid_type_text(found, expected); }

Result<std::string> string(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_string()) return err(mismatch(call, key, **v, "a string"));
    return (*v)->get<std::string>();
}

Result<double> number(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_number()) return err(mismatch(call, key, **v, "a number"));
    // An integer member is accepted too and converted to double.
    return (*v)->get<double>();
}

Result<int64_t> integer(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_number_integer()) return err(mismatch(call, key, **v, "an integer"));
    // Values above INT64_MAX are held as unsigned, so they are rejected here before the signed
    // conversion: 9223372036854775808 gives "integer out of range", while -5 passes.
    if ((*v)->is_number_unsigned() && (*v)->get<uint64_t>() > uint64_t(INT64_MAX))
        return err(invalid_args_text(call.name, key, "integer out of range"));
    return (*v)->get<int64_t>();
}

Result<std::vector<std::string>> strings(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_array()) return err(mismatch(call, key, **v, "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : **v) {
        // The first non-string element ends the read, and its error names the key, not the
        // element's position.
        if (!e.is_string()) return err(mismatch(call, key, e, "a string"));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return err(v.error());
    // Here *v is null when the key is missing, which lookup allows because required is false.
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return err(mismatch(call, key, **v, "a string"));
    return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<bool>> optional_bool(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return err(v.error());
    if (!*v || (*v)->is_null()) return std::optional<bool>();
    if (!(*v)->is_boolean()) return err(mismatch(call, key, **v, "a boolean"));
    return std::optional<bool>((*v)->get<bool>());
}

Result<Json> any(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return err(v.error());
    // A missing key yields a JSON null, so callers cannot tell it apart from a present null.
    return *v ? **v : Json(nullptr);
}

}  // namespace shell::args
