/*
 * Renders a JSON value as a short phrase naming its type and value. invalid_type_text puts that
 * phrase into a fixed mismatch message. Arrays and objects are named by kind only, without their
 * contents.
 */
#include "shell/base/json_describe.h"

#include <cmath>
#include <charconv>

namespace shell {

std::string describe_json_value(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_float: {
            double d = v.get<double>();
            char buf[64];
            auto r = std::to_chars(buf, buf + sizeof buf, d);
            std::string s(buf, r.ptr);
            // A whole number reads as "1.0", like a float printer would show it.
            if (std::isfinite(d) && s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return "floating point `" + s + "`";
        }
        // Serialised again through dump, so the string shows quoted and JSON-escaped.
        case Json::value_t::string: return "string " + Json(v.get<std::string>()).dump();
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return "value";
    }
}

std::string invalid_type_text(const Json& found, std::string_view expected) {
    return "invalid type: " + describe_json_value(found) + ", expected " + std::string(expected);
}

}  // namespace shell
