#include "cloud/deep_link.h"

#include "cloud/cloud_api.h"
#include "cloud/diag.h"
#include "cloud/keychain.h"
#include "shell/process/child.h"
#include "shell/url/url.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

namespace qv::cloud {

namespace {

// Like the other start-up failures: the text, then the end of the process.
[[noreturn]] void fail_process(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
    std::_Exit(101);
}

void start_refresh_thread() {
    try {
        std::thread(refresh_token_after_sign_in).detach();
    } catch (const std::system_error& e) {
        fail_process("failed to spawn thread: " + shell::os_error_text(e.code().value()));
    }
}

}  // namespace

DeepLinkCredential parse_deep_link_code_or_token(std::string_view link) {
    auto url = shell::url::Url::parse(link);
    if (!url || url->scheme() != kDeepLinkScheme) return {};
    const bool accepted = url->pathname().find("auth/callback") != std::string_view::npos || url->host() == "auth";
    if (!accepted) return {};
    const auto pairs = url->query_pairs();
    for (const auto& [name, value] : pairs)
        if (name == "code") {
            if (!value.empty()) return {DeepLinkCredential::Code{value}};
            break;  // an empty first code ends the search for codes
        }
    for (const auto& [name, value] : pairs)
        if (name == "token") {
            if (!value.empty()) return {DeepLinkCredential::Token{value}};
            break;
        }
    return {};
}

std::string redact_deep_link(std::string_view link) {
    if (auto url = shell::url::Url::parse(link)) return url->without_query_and_fragment().href();
    if (size_t p = link.find("://"); p != std::string_view::npos)
        return std::string(link.substr(0, p)) + "://<unparseable>";
    return "<unparseable>";
}

void handle_deep_link(const shell::AppHandle& app, const std::vector<std::string>& urls) {
    for (const std::string& raw : urls) {
        auto parsed = shell::url::Url::parse(raw);
        const std::string text = parsed ? parsed->href() : raw;
        diag_line("deep-link: " + redact_deep_link(text));
        DeepLinkCredential cred = parse_deep_link_code_or_token(text);
        std::string token;
        if (auto* code = std::get_if<DeepLinkCredential::Code>(&cred.value)) {
            auto exchanged = exchange_code_for_token(code->value);
            if (!exchanged) {
                diag_line("exchange failed: " + exchanged.error());
                continue;
            }
            token = std::move(*exchanged);
        } else if (auto* t = std::get_if<DeepLinkCredential::Token>(&cred.value)) {
            token = t->value;
        } else {
            continue;
        }
        if (auto r = store_signin_token(token); !r) {
            diag_line("keychain write failed: " + r.error());
            continue;
        }
        diag_line("signin token stored in keychain");
        start_refresh_thread();
        app.emit("qv:signin-token-stored", shell::Json(nullptr));
    }
}

void handle_deep_link(const shell::AppHandle& app, const shell::Json& payload) {
    const shell::Json* list = &payload;
    shell::Json decoded;
    if (payload.is_string()) {
        decoded = shell::Json::parse(payload.get_ref<const std::string&>(), nullptr, /*allow_exceptions=*/false);
        list = &decoded;
    }
    if (!list->is_array()) return;
    std::vector<std::string> urls;
    for (const auto& v : *list) {
        if (!v.is_string()) return;
        urls.push_back(v.get<std::string>());
    }
    handle_deep_link(app, urls);
}

}  // namespace qv::cloud
