// The keyring client: one secret per (service, account) in the desktop's
// Secret Service, under a schema of the shell's own. The secret is held only
// in the item's secret; the attributes are the service and the account, the
// label names them.
//
// Every call is synchronous and independent (its own connection to the
// service, its own main context for the D-Bus replies), so it may be made from
// the main thread, the task pool or a plain thread. A locked collection or
// item is unlocked through the desktop's prompt (the Secret Service shows it),
// and the call waits for the user; a dismissed prompt, no prompter, or a call
// from the thread that runs the default main context (the interface's, which
// never prompts) leaves it locked, a failure.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace shell::keyring {

struct Error {
    enum class Kind {
        NotFound,       // no item for the service and account
        NoAccess,       // the Secret Service is not reachable, or its default collection is missing or locked
        BadEncoding,    // the stored secret is not UTF-8 (reading only)
        Invalid,        // the service or account cannot name an item
        Platform,       // any other failure of the Secret Service
    };
    Kind kind = Kind::Platform;
    // "Couldn't access platform secure storage: {}", "Data is not UTF-8 encoded",
    // "Platform secure storage failure: {}", "No matching entry found in secure storage",
    // or for Invalid a text naming the faulty argument. Never the secret.
    std::string description;
};

// An item's address. Making one touches nothing.
class Entry {
public:
    // Fails (Kind::Invalid) when the service or account is empty, not UTF-8 or
    // holds a NUL byte.
    static std::variant<Entry, Error> open(std::string service, std::string account);

    // Creates the item, or replaces the secret of the existing one.
    // Returns an Error whose kind is never NotFound, or nothing.
    std::variant<std::monostate, Error> set_password(std::string_view secret) const;
    // The secret as UTF-8 text.
    std::variant<std::string, Error> get_password() const;
    // Deletes the item; Kind::NotFound when there was none.
    std::variant<std::monostate, Error> delete_password() const;

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

private:
    Entry(std::string s, std::string a) : service_(std::move(s)), account_(std::move(a)) {}
    std::string service_, account_;
};

// The schema's name, for tools that look at the items (tests).
inline constexpr std::string_view kSchemaName = "org.shell.keyring.Password";

}  // namespace shell::keyring
