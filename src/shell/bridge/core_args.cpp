/*
 * Reads typed arguments of page commands by key from an Invoke's body and gives failures one
 * uniform text. Each getter goes through lookup, which rejects bytes payloads outright and, for
 * required keys, a missing member. The getter then checks the JSON kind and converts. Optional
 * getters fold a missing member and a present null into nullopt, and reply turns the resulting
 * Result into the call's resolve or reject.
 */
#include "shell/bridge/core_args.h"

#include "shell/base/json_describe.h"

namespace shell::core_args {

namespace {

// For key rid and reason R the text reads: invalid args `rid` for command `<call.name>`: R.
std::string invalid(const Invoke& call, std::string_view key, std::string_view reason) {
    std::string s("invalid args `");
    s.append(key).append("` for command `").append(call.name).append("`: ").append(reason);
    return s;
}

// The member, or the failure text for bytes payloads and, when required, for a
// missing member. A present null comes back as a pointer to null.
Result<const Json*> lookup(const Invoke& call, std::string_view key, bool required) {
    // Checked before the key is looked up, so even the optional getters fail on a bytes payload
    // instead of giving nullopt.
    if (std::holds_alternative<std::vector<uint8_t>>(call.body)) {
        std::string r("command ");
        r.append(call.name).append(" expected a value for key ").append(key);
        r.append(" but the IPC call used a bytes payload");
        return err(invalid(call, key, r));
    }
    // A JSON body that is not an object counts as lacking every key.
    const Json* v = find(call.body, key);
    if (!v && required) {
        std::string r("command ");
        r.append(call.name).append(" missing required key ").append(key);
        return err(invalid(call, key, r));
    }
    return v;
}

}  // namespace

const Json* find(const InvokeBody& body, std::string_view key) {
    const auto* json = std::get_if<Json>(&body);
    if (!json || !json->is_object()) return nullptr;
    auto it = json->find(key);
    return it == json->end() ? nullptr : &*it;
}

Result<std::string> string(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_string()) return err(invalid(call, key, invalid_type_text(**v, "a string")));
    return (*v)->get<std::string>();
}

Result<double> number(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_number()) return err(invalid(call, key, invalid_type_text(**v, "a number")));
    // An integer member passes the check and converts too, so 3 comes back as 3.0.
    return (*v)->get<double>();
}

Result<int64_t> integer(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    // A value held as a floating number, such as 1.5, fails here even though number() would take
    // it.
    if (!(*v)->is_number_integer()) return err(invalid(call, key, invalid_type_text(**v, "an integer")));
    // Unsigned values above INT64_MAX, such as 9223372036854775808, cannot fit an int64_t and are
    // refused; negative values are already signed and pass.
    if ((*v)->is_number_unsigned() && (*v)->get<uint64_t>() > uint64_t(INT64_MAX))
        return err(invalid(call, key, "integer out of range"));
    return (*v)->get<int64_t>();
}

Result<std::vector<std::string>> strings(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, true);
    if (!v) return err(v.error());
    if (!(*v)->is_array()) return err(invalid(call, key, invalid_type_text(**v, "a sequence")));
    std::vector<std::string> out;
    // The first element that is not a string fails the whole list; an empty array gives an empty
    // vector.
    for (const auto& e : **v) {
        if (!e.is_string()) return err(invalid(call, key, invalid_type_text(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return err(v.error());
    if (!*v || (*v)->is_null()) return std::optional<std::string>();
    if (!(*v)->is_string()) return err(invalid(call, key, invalid_type_text(**v, "a string")));
    return std::optional<std::string>((*v)->get<std::string>());
}

Result<std::optional<bool>> optional_bool(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return err(v.error());
    if (!*v || (*v)->is_null()) return std::optional<bool>();
    if (!(*v)->is_boolean()) return err(invalid(call, key, invalid_type_text(**v, "a boolean")));
    return std::optional<bool>((*v)->get<bool>());
}

Result<Json> any(const Invoke& call, std::string_view key) {
    auto v = lookup(call, key, false);
    if (!v) return err(v.error());
    // The member is copied out, so the result does not depend on the call's body living on.
    return *v ? **v : Json(nullptr);
}

void reply(Invoke& call, Result<Json> r) {
    if (r)
        call.resolve(std::move(r.value()));
    else
        call.reject(Json(r.error()));
}

}  // namespace shell::core_args
