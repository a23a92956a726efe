// Taking a page command's arguments out of its call: one argument at a time,
// by its key, with the texts the page sees when an argument is missing, of the
// wrong type, or sent as bytes ("invalid args `{}` for command `{}`: {}").
// The shell's own commands and the application's decode through these alone.
// Pure functions; any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/core/invoke.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::args {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// The member, or null when the arguments are bytes, not an object, or lack it.
const Json* find(const InvokeBody& body, std::string_view key);
bool is_bytes(const InvokeBody& body);
// "command {command} expected a value for key {key} but the IPC call used a bytes payload"
std::string bytes_payload_reason(std::string_view command, std::string_view key);
// "invalid type: {found}, expected {expected}"
std::string mismatch_reason(const Json& found, std::string_view expected);

// Required members.
Result<std::string> string(const Invoke& call, std::string_view key);
Result<double> number(const Invoke& call, std::string_view key);
Result<int64_t> integer(const Invoke& call, std::string_view key);
Result<std::vector<std::string>> strings(const Invoke& call, std::string_view key);
// Optional members: missing or null give nullopt.
Result<std::optional<std::string>> optional_string(const Invoke& call, std::string_view key);
Result<std::optional<bool>> optional_bool(const Invoke& call, std::string_view key);
// Any JSON value; missing gives null.
Result<Json> any(const Invoke& call, std::string_view key);

// An optional list: missing or null gives an empty list; an array is decoded
// element by element and the first element that fails ends the decoding with
// its text; any other type is a mismatch ("expected a sequence").
template <class T>
Result<std::vector<T>> optional_list(const Invoke& call, std::string_view key,
                                     const std::function<Result<T>(const Json&)>& element) {
    if (is_bytes(call.body)) return err(invalid_args_text(call.name, key, bytes_payload_reason(call.name, key)));
    const Json* v = find(call.body, key);
    if (!v || v->is_null()) return std::vector<T>{};
    if (!v->is_array()) return err(invalid_args_text(call.name, key, mismatch_reason(*v, "a sequence")));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto r = element(e);
        if (!r) return err(invalid_args_text(call.name, key, r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace shell::args
