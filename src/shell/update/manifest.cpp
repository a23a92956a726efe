/*
 * Reads the update feed's JSON into a Manifest. parse_manifest_body rejects an oversized or
 * non-UTF-8 body, then parses with a depth guard. read_manifest accepts an object, or a
 * six-element array mapped to the same keys by position. It validates each field and fills exactly
 * one of `platforms` or `everywhere`. choose_entry then returns the entry for the first matching
 * key from a list given in order of preference, or the top-level entry.
 */
#include "shell/update/manifest.h"

#include "shell/base/json_describe.h"
#include "shell/base/utf8.h"
#include "shell/update/rfc3339.h"

namespace shell::update {

namespace {

const char* const kDecodeError = "error decoding response body";
// Field names for the positional form; index k of the array becomes member kArrayOrder[k].
const char* const kArrayOrder[] = {"version", "notes", "pub_date", "platforms", "url", "signature"};

// A member: absent, or a JSON value (null included).
const Json* find(const Json& obj, const char* key) {
    auto it = obj.find(key);
    // A non-null result may still point at a JSON null, so callers can tell null from absent where
    // that matters.
    return it == obj.end() ? nullptr : &*it;
}

// A text member that may also be null or absent.
Result<std::optional<std::string>> optional_text(const Json* v) {
    // Absent and null both give an empty optional; any other non-string is a type error.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return err(invalid_type_text(*v, "a string"));
    return std::optional<std::string>(v->get<std::string>());
}

Result<url::Url> parse_url(const std::string& text) {
    auto u = url::Url::parse(text);
    if (!u) return err(u.error());
    return std::move(*u);
}

Result<PlatformEntry> read_entry(const Json& v) {
    if (!v.is_object()) return err(invalid_type_text(v, "a map"));
    const Json* url = find(v, "url");
    const Json* sig = find(v, "signature");
    // Type checks come before presence checks, so a non-string url is reported even when the
    // signature is missing too.
    if (url && !url->is_string()) return err(invalid_type_text(*url, "a string"));
    if (sig && !sig->is_string()) return err(invalid_type_text(*sig, "a string"));
    if (!url) return err("missing field `url`");
    if (!sig) return err("missing field `signature`");
    auto parsed = parse_url(url->get<std::string>());
    if (!parsed) return err(parsed.error());
    return PlatformEntry{std::move(*parsed), sig->get<std::string>()};
}

}  // namespace

Result<Json> parse_manifest_body(std::string_view body) {
    // The size is checked first, so an oversized body is never scanned for UTF-8 or parsed.
    if (body.size() > kMaxManifestBytes || !is_valid_utf8(body)) return err(kDecodeError);
    bool too_deep = false;
    // Once any event is deeper than kMaxManifestDepth the flag stays set, and every later value is
    // discarded; the flag, not the parse result alone, then decides the error.
    auto guard = [&](int depth, Json::parse_event_t, Json&) {
        if (depth > kMaxManifestDepth) too_deep = true;
        return !too_deep;
    };
    // With exceptions off, a syntax error yields a discarded value rather than throwing.
    Json parsed = Json::parse(body.begin(), body.end(), guard, /*allow_exceptions=*/false);
    if (too_deep || parsed.is_discarded()) return err(kDecodeError);
    return parsed;
}

Result<Manifest> read_manifest(const Json& value) {
    Json obj;
    // Only an array of exactly six goes to the positional form; any other array falls through to
    // the type error.
    if (value.is_array() && value.size() == 6) {
        // The six-value form; "name" has no place in it.
        obj = Json::object();
        // Every position is copied, nulls included; a null notes or pub_date then reads as unset
        // below.
        for (size_t k = 0; k < 6; ++k) obj[kArrayOrder[k]] = value[k];
    } else if (value.is_object()) {
        obj = value;
    } else {
        return err(invalid_type_text(value, "a release manifest (a map, or a sequence of six values)"));
    }

    Manifest m;
    const Json* version = find(obj, "version");
    const Json* name = find(obj, "name");
    // "name" is accepted in place of "version"; having both is an error worded as a duplicate
    // version.
    if (version && name) return err("duplicate field `version`");
    if (!version) version = name;
    if (!version) return err("missing field `version`");
    if (!version->is_string()) return err(invalid_type_text(*version, "a string"));
    std::string text = version->get<std::string>();
    // Removes every leading 'v': "vv1.2.0" becomes "1.2.0", and a text made only of 'v's is erased
    // whole, because find_first_not_of returns npos.
    text.erase(0, text.find_first_not_of('v') == std::string::npos ? text.size() : text.find_first_not_of('v'));
    auto parsed = parse_version(text);
    if (!parsed) return err(parsed.error());
    m.version = std::move(*parsed);
    m.version_text = std::move(text);

    auto notes = optional_text(find(obj, "notes"));
    if (!notes) return err(notes.error());
    m.notes = std::move(*notes);

    auto pub_date = optional_text(find(obj, "pub_date"));
    if (!pub_date) return err(pub_date.error());
    // Only a present string is checked, so a null or absent pub_date passes.
    if (*pub_date) {
        if (auto ok = check_rfc3339(**pub_date); !ok) return err("invalid value for `pub_date`: " + ok.error());
    }
    m.pub_date = std::move(*pub_date);

    const Json* platforms = find(obj, "platforms");
    // The top-level url and signature are type-checked even when platforms is present, so a
    // non-string one fails the manifest although it is unused.
    auto url = optional_text(find(obj, "url"));
    if (!url) return err(url.error());
    auto signature = optional_text(find(obj, "signature"));
    if (!signature) return err(signature.error());

    // A null "platforms" counts as absent and falls back to the top-level fields.
    if (platforms && !platforms->is_null()) {
        if (!platforms->is_object()) return err(invalid_type_text(*platforms, "a map"));
        std::map<std::string, PlatformEntry> entries;
        for (auto it = platforms->begin(); it != platforms->end(); ++it) {
            auto entry = read_entry(it.value());
            if (!entry) return err(entry.error());
            entries.emplace(it.key(), std::move(*entry));
        }
        m.platforms = std::move(entries);
        // With platforms present, `everywhere` stays empty and missing top-level fields are not an
        // error.
        return m;
    }
    if (!*url) return err("the `url` field was not set on the updater response");
    if (!*signature) return err("the `signature` field was not set on the updater response");
    auto top = parse_url(**url);
    if (!top) return err(top.error());
    m.everywhere = PlatformEntry{std::move(*top), std::move(**signature)};
    return m;
}

Result<PlatformEntry> choose_entry(const Manifest& manifest, const std::vector<std::string>& keys) {
    // Relies on read_manifest having set `everywhere` whenever `platforms` is empty.
    if (!manifest.platforms) return *manifest.everywhere;
    // Keys are tried in the caller's order; the first present one wins, even if later keys also
    // exist.
    for (const std::string& k : keys) {
        auto it = manifest.platforms->find(k);
        if (it != manifest.platforms->end()) return it->second;
    }
    std::string list = "[";
    // For keys {"a", "b"}, list becomes ["a", "b"], each key quoted and separated by a comma and a
    // blank.
    for (size_t i = 0; i < keys.size(); ++i) list += (i ? ", \"" : "\"") + keys[i] + "\"";
    list += "]";
    return err("None of the fallback platforms `" + list + "` were found in the response `platforms` object");
}

}  // namespace shell::update
