#include "shell/bridge/call_message.h"

#include "shell/base/json_depth.h"

#include <cstring>

namespace shell::call_message {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the text; `end` means the text ran out.
struct Scanner {
    std::string_view t;
    size_t i = 0;
    bool end() const { return i >= t.size(); }
    void skip_space() {
        while (i < t.size() && is_space(t[i])) ++i;
    }
    // Past a string whose opening quote is at i; false when the text ends first.
    bool skip_string() {
        for (++i; i < t.size(); ++i) {
            const void* hit = std::memchr(t.data() + i, '"', t.size() - i);
            if (!hit) break;
            size_t q = static_cast<const char*>(hit) - t.data();
            size_t slashes = 0;
            while (q - slashes > i && t[q - slashes - 1] == '\\') ++slashes;
            i = q;
            if (slashes % 2 == 0) {
                ++i;
                return true;
            }
        }
        i = t.size();
        return false;
    }
    // Past one value of any kind, without recursion; false when the text
    // ends first or the value is not well bracketed. Its content is checked
    // only later, by the parser, if at all.
    bool skip_value() {
        if (end()) return false;
        if (t[i] == '"') return skip_string();
        if (t[i] == '{' || t[i] == '[') {
            size_t depth = 0;
            while (i < t.size()) {
                char c = t[i];
                if (c == '"') {
                    if (!skip_string()) return false;
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                else if (c == '}' || c == ']') {
                    if (--depth == 0) {
                        ++i;
                        return true;
                    }
                }
                ++i;
            }
            return false;
        }
        size_t from = i;
        while (i < t.size() && !is_space(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
        return i > from && i < t.size();
    }
};

// A small value's text as JSON, within the depth bound; discarded otherwise.
// The forms the page API writes (a plain string, a small integer) are taken
// as they stand, without the parser.
Json parse_small(std::string_view text) {
    if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
        std::string_view inner = text.substr(1, text.size() - 2);
        bool plain = true;
        for (char c : inner) plain = plain && c >= 0x20 && c < 0x7f && c != '\\' && c != '"';
        if (plain) return Json(std::string(inner));
    } else if (!text.empty() && text.size() <= 9 && text.find_first_not_of("0123456789") == std::string_view::npos &&
               (text.size() == 1 || text[0] != '0')) {
        uint64_t v = 0;
        for (char c : text) v = v * 10 + static_cast<uint64_t>(c - '0');
        return Json(v);
    }
    if (json_nesting_beyond(text, kMaxDepth)) return Json(Json::value_t::discarded);
    return Json::parse(text, nullptr, false);
}

bool usable_id(const Json& id) { return id.is_number() || id.is_string(); }

}  // namespace

HeadScan scan_head(std::string_view text, bool whole, Head& head) {
    head = Head{};
    const HeadScan short_text = whole ? HeadScan::Malformed : HeadScan::NeedMore;
    Scanner s{text};
    s.skip_space();
    if (s.end()) return short_text;
    if (s.t[s.i] != '{') return HeadScan::Malformed;
    ++s.i;
    std::string_view id_text, cmd_text;
    for (;;) {
        s.skip_space();
        if (s.end()) return short_text;
        if (s.t[s.i] == '}') break;
        if (s.t[s.i] != '"') return HeadScan::Malformed;
        size_t key_from = s.i + 1;
        if (!s.skip_string()) return short_text;
        // Keys are compared as written: one spelled with escapes is none of
        // the three, and the whole parse later refuses a message whose
        // decoded keys say otherwise.
        std::string_view key = s.t.substr(key_from, s.i - 1 - key_from);
        s.skip_space();
        if (s.end()) return short_text;
        if (s.t[s.i] != ':') return HeadScan::Malformed;
        ++s.i;
        s.skip_space();
        if (key == "args") break;  // never looked at here
        size_t value_from = s.i;
        if (!s.skip_value()) return s.end() ? short_text : HeadScan::Malformed;
        std::string_view value = s.t.substr(value_from, s.i - value_from);
        if (key == "id" && id_text.empty()) id_text = value;
        if (key == "cmd" && cmd_text.empty()) cmd_text = value;
        if (!id_text.empty() && !cmd_text.empty()) break;
        s.skip_space();
        if (s.end()) return short_text;
        if (s.t[s.i] == ',') {
            ++s.i;
            continue;
        }
        if (s.t[s.i] == '}') break;
        return HeadScan::Malformed;
    }
    if (!id_text.empty()) {
        Json id = parse_small(id_text);
        if (!id.is_discarded() && usable_id(id)) head.id = std::move(id);
    }
    if (cmd_text.empty()) return HeadScan::Malformed;
    Json cmd = parse_small(cmd_text);
    if (!cmd.is_string()) return HeadScan::Malformed;
    head.cmd = cmd.get<std::string>();
    return HeadScan::Found;
}

bool decode_body(std::string_view text, const Head& head, InvokeBody& body) {
    if (json_nesting_beyond(text, kMaxDepth)) return false;
    Json msg = Json::parse(text, nullptr, false);
    if (!msg.is_object()) return false;
    auto id = msg.find("id");
    auto cmd = msg.find("cmd");
    if (id == msg.end() || *id != head.id || cmd == msg.end() || !cmd->is_string() || *cmd != head.cmd) return false;
    auto args = msg.find("args");
    // value() would throw for a "bytes" that is not a boolean.
    auto bytes_flag = msg.find("bytes");
    bool as_bytes = bytes_flag != msg.end() && bytes_flag->is_boolean() && bytes_flag->get<bool>();
    if (as_bytes && args != msg.end() && args->is_array()) {
        std::vector<uint8_t> bytes;
        bytes.reserve(args->size());
        for (auto& b : *args) bytes.push_back(b.is_number_unsigned() ? static_cast<uint8_t>(b.get<unsigned>()) : 0);
        body = std::move(bytes);
    } else {
        body = args != msg.end() ? std::move(*args) : Json::object();
    }
    return true;
}

}  // namespace shell::call_message
