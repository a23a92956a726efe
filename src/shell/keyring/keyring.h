// The keyring client: one secret per (service, account) in the desktop's
// Secret Service, under a schema of the shell's own. The secret is held only
// in the item's secret; the attributes are the service and the account, the
// label names them.
//
// Every call, from any thread, is carried out by the keyring's own thread,
// one call at a time in the order they came, each on a fresh connection to
// the service that it releases when it ends. So however many callers wait,
// there is one thread and at most one wait on the Secret Service or the
// user: a read or a deletion that comes while the same one is waiting or
// running shares its outcome; further calls wait in a bounded queue
// (kMaxWaitingCalls; beyond it a call fails at once).
//
// Items are searched for first, which finds them in locked collections too
// without unlocking anything: no item means a read finds none and a deletion
// has nothing to do, with no prompt. Only a found locked item that the call
// needs, or a store into a locked default collection, is unlocked, through
// the desktop's prompt (the Secret Service shows it). The prompt is waited
// for kPromptLimit at most, then taken down; a dismissed prompt, no
// prompter, or a call from the thread that runs the default main context
// (the interface's, which never waits on the user) leaves it locked, a
// failure. Such a caller also fails at once while a prompt is up.
//
// Where another client left a second item for the service and account:
// a read takes an unlocked one without a prompt; a store unlocks the locked
// ones once (one prompt), writes one and removes the rest, or writes
// nothing and says why; a deletion removes the unlocked ones, unlocks the
// rest once, and says how many it had to keep. An item the user refused to
// unlock for a deletion counts as gone for the rest of the run: reads
// answer no item for it, without a prompt; a later deletion or store asks
// again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

namespace shell::keyring {

struct Error {
    enum class Kind {
        NotFound,       // no item for the service and account
        NoAccess,       // the Secret Service is not reachable, its default collection is missing, or an item or
                        // collection the call needs is locked (the prompt dismissed, unanswered or taken down)
        BadEncoding,    // the stored secret is not UTF-8 (reading only)
        Invalid,        // the service or account cannot name an item
        CalledOff,      // a conditional store found its condition false: nothing was written
        Platform,       // any other failure of the Secret Service
    };
    Kind kind = Kind::Platform;
    // "Couldn't access platform secure storage: {}", "Data is not UTF-8 encoded",
    // "Platform secure storage failure: {}", "No matching entry found in secure storage",
    // or for Invalid a text naming the faulty argument. Never the secret.
    std::string description;
};

// How long a call waits for the user to answer an unlock prompt before it
// takes the prompt down and fails.
inline constexpr std::chrono::seconds kPromptLimit{120};
// Calls that may wait behind the one in progress (shared ones count once).
inline constexpr size_t kMaxWaitingCalls = 16;

// An item's address. Making one touches nothing.
class Entry {
public:
    using Done = std::function<void(std::variant<std::monostate, Error>)>;
    using ReadDone = std::function<void(std::variant<std::string, Error>)>;

    // Fails (Kind::Invalid) when the service or account is empty, not UTF-8 or
    // holds a NUL byte.
    static std::variant<Entry, Error> open(std::string service, std::string account);

    // The calls below block the calling thread until the keyring's thread has
    // carried them out. Not from a `done` function (that thread's own): they
    // fail at once there.

    // Creates the item, or replaces the secret of the existing one.
    // Returns an Error whose kind is never NotFound, or nothing.
    std::variant<std::monostate, Error> set_password(std::string_view secret) const;
    // The same, if `still_wanted` answers true on the keyring's thread right
    // before the write (checked again after a prompt): it runs in order with
    // every other call, so a deletion asked for before it turned false has
    // not yet run. False: nothing is written, Kind::CalledOff. `still_wanted`
    // must be quick and must not call the keyring.
    std::variant<std::monostate, Error> set_password_if(std::string_view secret, std::function<bool()> still_wanted) const;
    // The secret as UTF-8 text.
    std::variant<std::string, Error> get_password() const;
    // Deletes the item; Kind::NotFound when there was none.
    std::variant<std::monostate, Error> delete_password() const;

    // The same without blocking: `done` runs once, on the keyring's thread,
    // or on the calling thread when the call fails before it is queued. It
    // must be quick and must not call the keyring synchronously.
    void get_password_async(ReadDone done) const;
    void delete_password_async(Done done) const;

    const std::string& service() const { return service_; }
    const std::string& account() const { return account_; }

private:
    Entry(std::string s, std::string a) : service_(std::move(s)), account_(std::move(a)) {}
    std::string service_, account_;
};

// For the end of the run: cancels the call in progress (taking its prompt
// down), fails the waiting ones and every later one ("the keyring is closed
// for the end of the run"), and waits up to `limit` for the call in progress
// to end, so that the prompt's dismissal has reached the Secret Service.
// Any thread; returns at once when no call was ever made.
void end_pending_calls(std::chrono::milliseconds limit);

// The schema's name, for tools that look at the items (tests).
inline constexpr std::string_view kSchemaName = "org.shell.keyring.Password";

// Test programs only: a shorter prompt limit, so that a test need not wait
// kPromptLimit for a prompt nobody answers. The shipped application never
// calls it.
void set_prompt_limit_for_tests(std::chrono::milliseconds limit);

}  // namespace shell::keyring
