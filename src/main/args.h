// Taking a page command's arguments out of its call: one argument at a time,
// by its key, with the texts the page sees when an argument is missing or of
// the wrong type. Pure functions; any thread.
#pragma once

#include "shell/base/json.h"
#include "shell/base/result.h"
#include "shell/bridge/invoke.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace args {

// "invalid args `{key}` for command `{command}`: {reason}"
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// A required text argument: present and a JSON string.
shell::Result<std::string> text(const shell::InvokeBody& body, std::string_view command, std::string_view key);

// An optional list: missing or null gives an empty list; an array is decoded
// element by element and the first element that fails ends the decoding with
// its text; any other type is a mismatch ("expected a sequence").
template <class T>
shell::Result<std::vector<T>> optional_list(const shell::InvokeBody& body, std::string_view command,
                                            std::string_view key,
                                            const std::function<shell::Result<T>(const shell::Json&)>& element);

// The member `key` of the arguments: null when the arguments are bytes, not an
// object, or lack the member.
const shell::Json* member(const shell::InvokeBody& body, std::string_view key);
bool is_bytes(const shell::InvokeBody& body);
std::string bytes_payload_reason(std::string_view command, std::string_view key);
std::string mismatch_reason(const shell::Json& found, std::string_view expected);

template <class T>
shell::Result<std::vector<T>> optional_list(const shell::InvokeBody& body, std::string_view command,
                                            std::string_view key,
                                            const std::function<shell::Result<T>(const shell::Json&)>& element) {
    if (is_bytes(body)) return shell::err(invalid_args_text(command, key, bytes_payload_reason(command, key)));
    const shell::Json* v = member(body, key);
    if (!v || v->is_null()) return std::vector<T>{};
    if (!v->is_array()) return shell::err(invalid_args_text(command, key, mismatch_reason(*v, "a sequence")));
    std::vector<T> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto r = element(e);
        if (!r) return shell::err(invalid_args_text(command, key, r.error()));
        out.push_back(std::move(*r));
    }
    return out;
}

}  // namespace args
