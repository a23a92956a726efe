// Runs under tests/support/with_keyring.sh, which gives each suite the bus it
// needs (QV_TEST_KEYRING names it); a suite run elsewhere is skipped.
#include "shell/keyring/keyring.h"
#include "shell/process/child.h"
#include "shell/process/line_reader.h"
#include "support/stand_in_prompter.h"

#include <gtest/gtest.h>

#include <glib.h>
#include <dirent.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <mutex>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using shell::keyring::Entry;
using shell::keyring::Error;

// True only when QV_TEST_KEYRING is set and equals mode exactly. An unset variable matches no
// mode, so every test using REQUIRE_MODE skips when run outside the wrapper script.
bool in_mode(const char* mode) {
    const char* m = std::getenv("QV_TEST_KEYRING");
    return m && std::string(m) == mode;
}
// Expands to an unbraced if statement, so it must stand alone at the start of a test body.
// GTEST_SKIP returns from the test, so nothing after it runs. The argument is pasted into the
// message by literal concatenation, so it must be a string literal.
#define REQUIRE_MODE(m) \
    if (!in_mode(m)) GTEST_SKIP() << "needs with_keyring.sh " m

Entry entry(const std::string& service = "test.service", const std::string& account = "session") {
    auto e = Entry::open(service, account);
    if (auto* err = std::get_if<Error>(&e)) throw std::runtime_error(err->description);
    return std::get<Entry>(e);
}

// Lines a command prints on standard output.
std::vector<std::string> output_of(const std::string& program, std::vector<std::string> args) {
    // Only standard output is piped. Input and error output go to null, so the child cannot wait
    // on input and its diagnostics never mix into the returned lines.
    shell::Command cmd;
    cmd.program = program;
    cmd.args = std::move(args);
    cmd.in = shell::Stdio::Null;
    cmd.out = shell::Stdio::Piped;
    cmd.err = shell::Stdio::Null;
    auto child = shell::spawn_process(cmd);
    // When spawning fails, its error text is thrown instead of returning an empty list.
    if (!child) throw std::runtime_error(child.error());
    shell::LineReader r(std::move(*child->take_stdout()));
    std::vector<std::string> lines;
    // Lines are read until next reports anything other than a line, such as end of output or a
    // failure. The child is reaped only after its output is drained, and its exit status is
    // discarded.
    std::string line;
    while (r.next(line) == shell::ReadStatus::Line) lines.push_back(line);
    (void)child->wait();
    return lines;
}

// The items secret-tool finds for a service and account, as "[path]" lines.
std::vector<std::string> items_of(const std::string& service, const std::string& account) {
    // For each item, secret-tool's search prints a bracketed path line followed by detail lines.
    // Only lines starting with '[' are kept, so the vector's size is the number of matching items.
    std::vector<std::string> out;
    for (const auto& l : output_of("/usr/bin/secret-tool", {"search", "--all", "service", service, "account", account}))
        if (!l.empty() && l.front() == '[') out.push_back(l);
    return out;
}

// Maps a store or delete result to text: the error's description, or "" on success.
// ASSERT_EQ(error_of(...), "") therefore checks for success and prints the error when there is
// one.
std::string error_of(const std::variant<std::monostate, Error>& r) {
    return std::holds_alternative<Error>(r) ? std::get<Error>(r).description : "";
}

TEST(Keyring, StoringAgainReplacesTheOneItem) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("replace.service");
    // Two stores under the same service and account: the second must replace the first rather than
    // add an item, as the count of 1 below checks.
    ASSERT_EQ(error_of(e.set_password("first-secret")), "");
    ASSERT_EQ(error_of(e.set_password("second-secret")), "");
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<Error>(got).description;
    EXPECT_EQ(std::get<std::string>(got), "second-secret");
    EXPECT_EQ(items_of("replace.service", "session").size(), 1u);
    // The secret stands in the item's secret alone, not in its label or attributes.
    int shown = 0;
    // Searching by service alone prints every detail line. The secret must appear on exactly one
    // line, the "secret = " line. A label or attribute holding it would raise the count or break
    // the equality.
    for (const auto& l : output_of("/usr/bin/secret-tool", {"search", "--all", "service", "replace.service"}))
        if (l.find("second-secret") != std::string::npos) {
            ++shown;
            EXPECT_EQ(l, "secret = second-secret");
        }
    EXPECT_EQ(shown, 1) << "secret-tool does not show the item's secret";
}

// An item another client stored for the same service and account, under
// another schema or none, is the item: read, replaced and deleted as such.
TEST(Keyring, AnItemOfAnotherClientIsTheSameItem) {
    REQUIRE_MODE("unlocked");
    shell::Command store;
    store.program = "/bin/sh";
    // The item is stored through a shell pipe into secret-tool, so it carries only the service and
    // account attributes and the label "other".
    store.args = {"-c", "printf %s foreign-secret | /usr/bin/secret-tool store --label=other service foreign.service account session"};
    store.in = shell::Stdio::Null;
    auto child = shell::spawn_process(store);
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    // The store must exit normally with status 0 before items are counted. A failed wait or a
    // death by signal fails here too.
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    ASSERT_EQ(items_of("foreign.service", "session").size(), 1u);

    Entry e = entry("foreign.service");
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<Error>(got).description;
    EXPECT_EQ(std::get<std::string>(got), "foreign-secret");
    // Storing must overwrite that foreign item: the count stays at 1 instead of leaving theirs
    // beside ours.
    ASSERT_EQ(error_of(e.set_password("ours")), "");
    EXPECT_EQ(items_of("foreign.service", "session").size(), 1u);
    got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "ours");
    ASSERT_EQ(error_of(e.delete_password()), "");
    EXPECT_TRUE(items_of("foreign.service", "session").empty());
}

TEST(Keyring, SecretsComeBackByteForByte) {
    REQUIRE_MODE("unlocked");
    // The cases are the empty secret, white space that trimming would lose, control characters,
    // non-ASCII bytes, characters special to form encoding, and a 100000-byte secret. All go into
    // the same item in turn.
    const std::string cases[] = {
        "", " ", "  leading and trailing  ", "\ttab\nnewline\r\n", "p\xC3\xA4ss\xE2\x9C\x93", "a+b=c&d%2B",
        std::string(100000, 'x'),
    };
    Entry e = entry("bytes.service");
    for (const auto& secret : cases) {
        // The trace shows the secret's size rather than the secret, which keeps the
        // 100000-character case out of failure messages.
        SCOPED_TRACE(secret.size());
        ASSERT_EQ(error_of(e.set_password(secret)), "");
        auto got = e.get_password();
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<Error>(got).description;
        EXPECT_EQ(std::get<std::string>(got), secret);
    }
    // After seven stores into one entry, one item remains.
    EXPECT_EQ(items_of("bytes.service", "session").size(), 1u);
}

TEST(Keyring, MissingItems) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("missing.service");
    // Before anything is stored, both reading and deleting report NotFound rather than success or
    // another error.
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::NotFound);
    auto del = e.delete_password();
    ASSERT_TRUE(std::holds_alternative<Error>(del));
    EXPECT_EQ(std::get<Error>(del).kind, Error::Kind::NotFound);

    ASSERT_EQ(error_of(e.set_password("x")), "");
    // A second account under the same service is stored before deleting, to show that deletion
    // matches the account as well as the service.
    Entry other = entry("missing.service", "other-account");
    ASSERT_EQ(error_of(other.set_password("y")), "");
    EXPECT_EQ(error_of(e.delete_password()), "");
    got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::NotFound);
    EXPECT_TRUE(items_of("missing.service", "session").empty());
    // Only the item of that account went.
    auto kept = other.get_password();
    ASSERT_TRUE(std::holds_alternative<std::string>(kept));
    EXPECT_EQ(std::get<std::string>(kept), "y");
}

TEST(Keyring, ASecretThatIsNotUtf8) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("binary.service");
    // The store accepts these bytes. Only the read fails, with BadEncoding and a fixed
    // description, because the secret comes back as text.
    ASSERT_EQ(error_of(e.set_password("ok\xFF\xFE")), "");
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::BadEncoding);
    EXPECT_EQ(std::get<Error>(got).description, "Data is not UTF-8 encoded");
    // The item that cannot be read can still be deleted, which also clears it for the next run.
    EXPECT_EQ(error_of(e.delete_password()), "");
}

TEST(Keyring, NamesThatCannotAddressAnItem) {
    // The cases are: an empty service, an empty account, a service with an embedded NUL (built
    // with length 3 so the NUL is kept), and a byte that is never valid UTF-8. open must refuse
    // each with Invalid. The test has no REQUIRE_MODE, so it runs in every environment.
    const std::pair<std::string, std::string> cases[] = {
        {"", "session"}, {"svc", ""}, {std::string("s\0v", 3), "a"}, {"svc", "\xFF"},
    };
    for (const auto& [s, a] : cases) {
        auto e = Entry::open(s, a);
        ASSERT_TRUE(std::holds_alternative<Error>(e));
        EXPECT_EQ(std::get<Error>(e).kind, Error::Kind::Invalid);
    }
}

// The shell calls the keyring from the main thread while its event loop
// runs: the call must not need that loop.
TEST(Keyring, CallsFromInsideTheMainLoop) {
    REQUIRE_MODE("unlocked");
    // A null context means the loop runs the default main context. The idle callback makes its
    // keyring calls while this loop is busy dispatching, so they must finish without the loop
    // dispatching anything else.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    struct Ctx {
        GMainLoop* loop;
        std::string got;
        bool done = false;
    } ctx{loop, "", false};
    g_idle_add(
        [](gpointer p) -> gboolean {
            auto* c = static_cast<Ctx*>(p);
            Entry e = entry("mainloop.service");
            (void)e.set_password("from-the-loop");
            auto got = e.get_password();
            if (auto* s = std::get_if<std::string>(&got)) c->got = *s;
            (void)e.delete_password();
            c->done = true;
            g_main_loop_quit(c->loop);
            return G_SOURCE_REMOVE;
        },
        &ctx);
    // If the idle callback has not quit the loop, this 30-second timeout does, so the test reports
    // done as false.
    guint watchdog = g_timeout_add_seconds(
        30, [](gpointer l) -> gboolean { g_main_loop_quit(static_cast<GMainLoop*>(l)); return G_SOURCE_REMOVE; }, loop);
    g_main_loop_run(loop);
    // When done is false, the watchdog has already fired and returned G_SOURCE_REMOVE, so its id
    // must not be removed again.
    if (ctx.done) g_source_remove(watchdog);
    g_main_loop_unref(loop);
    ASSERT_TRUE(ctx.done) << "the keyring call did not come back";
    EXPECT_EQ(ctx.got, "from-the-loop");
}

TEST(Keyring, CallsFromManyThreadsAtOnce) {
    REQUIRE_MODE("unlocked");
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    // Each of the eight threads uses its own account, so no two threads touch the same item. Every
    // failure adds to one atomic counter, which is checked after all threads join.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &bad] {
            Entry e = entry("threads.service", "account-" + std::to_string(t));
            for (int i = 0; i < 5; ++i) {
                // Each round uses a distinct secret; for example, thread 3 in round 2 stores
                // "s3-2". Reading back anything else, including another thread's secret, counts as
                // bad.
                const std::string secret = "s" + std::to_string(t) + "-" + std::to_string(i);
                if (!error_of(e.set_password(secret)).empty()) ++bad;
                auto got = e.get_password();
                if (!std::holds_alternative<std::string>(got) || std::get<std::string>(got) != secret) ++bad;
            }
            if (!error_of(e.delete_password()).empty()) ++bad;
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

// Readers racing a writer and a deleter of the same item see a secret or no
// item, never a failure.
TEST(Keyring, ReadsRacingDeletions) {
    REQUIRE_MODE("unlocked");
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0};
    // The churn thread and the four readers all append here, so mu guards every push_back.
    std::vector<std::string> failures;
    std::mutex mu;
    auto note = [&](const std::string& what) {
        std::lock_guard lk(mu);
        failures.push_back(what);
    };
    std::thread churn([&] {
        Entry e = entry("race.service");
        // Sixty rounds of store then delete. A delete's NotFound is tolerated and any other error
        // is recorded. stop is set only after the loop, so readers keep reading for the whole
        // churn.
        for (int i = 0; i < 60; ++i) {
            if (auto t = error_of(e.set_password("race-" + std::to_string(i))); !t.empty()) note(t);
            auto d = e.delete_password();
            if (auto* err = std::get_if<Error>(&d); err && err->kind != Error::Kind::NotFound) note(err->description);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&] {
            Entry e = entry("race.service");
            while (!stop) {
                auto got = e.get_password();
                // A reader accepts either a secret or NotFound. Any other error kind is recorded.
                if (auto* err = std::get_if<Error>(&got); err && err->kind != Error::Kind::NotFound) note(err->description);
                ++reads;
            }
        });
    churn.join();
    for (auto& r : readers) r.join();
    // At least one read must have happened; otherwise no race took place.
    EXPECT_GT(reads.load(), 0);
    EXPECT_TRUE(failures.empty()) << failures.size() << " failures, the first: " << failures.front();
}

// Own ctest entry: it leaves the collection locked.
TEST(LockedCollection, FailsWithoutAPrompt) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("locked.service");
    ASSERT_EQ(error_of(e.set_password("before-lock")), "");
    // Locks the login collection through the Secret Service's Lock method on the session bus. No
    // prompter is installed.
    output_of("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                 "['/org/freedesktop/secrets/collection/login']"});
    // A read, a store and a delete must all fail with this same text, and the read's kind must be
    // NoAccess.
    const std::string want = "Couldn't access platform secure storage: the default collection is locked";
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::NoAccess);
    EXPECT_EQ(std::get<Error>(got).description, want);
    EXPECT_EQ(error_of(e.set_password("after-lock")), want);
    EXPECT_EQ(error_of(e.delete_password()), want);
}

namespace {

// Calls the Lock method for the login collection through gdbus on the session bus. Its output is
// read and dropped, so a lock that did not happen shows only in later assertions.
void lock_login_collection() {
    output_of("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                 "['/org/freedesktop/secrets/collection/login']"});
}

using qv::test::StandInPrompter;

}  // namespace

// A locked collection is unlocked through the desktop's prompt, and the call
// goes on; a dismissed prompt leaves the texts of a locked collection; the
// thread that runs the default main context never prompts.
TEST(UnlockPrompt, AnAnsweredPromptUnlocksADismissedOneFails) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("prompt.service");
    ASSERT_EQ(error_of(e.set_password("kept")), "");
    const std::string want = "Couldn't access platform secure storage: the default collection is locked";
    {
        // The prompter dismisses every prompt while it is in scope. The read and the store must
        // each fail with the locked text, and together they must have asked at least twice.
        StandInPrompter dismiss(StandInPrompter::Mode::Dismiss);
        lock_login_collection();
        auto got = e.get_password();
        ASSERT_TRUE(std::holds_alternative<Error>(got));
        EXPECT_EQ(std::get<Error>(got).description, want);
        EXPECT_EQ(error_of(e.set_password("x")), want);
        EXPECT_GE(dismiss.prompts(), 2);
    }
    {
        StandInPrompter accept(StandInPrompter::Mode::Accept);
        // From inside a running default main loop: no prompt, a failure.
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::string in_loop;
        struct Ctx {
            GMainLoop* loop;
            std::string* out;
            const Entry* e;
        } ctx{loop, &in_loop, &e};
        g_idle_add(
            [](gpointer p) -> gboolean {
                auto* c = static_cast<Ctx*>(p);
                auto got = c->e->get_password();
                *c->out = std::holds_alternative<Error>(got) ? std::get<Error>(got).description : "read";
                g_main_loop_quit(c->loop);
                return G_SOURCE_REMOVE;
            },
            &ctx);
        g_main_loop_run(loop);
        g_main_loop_unref(loop);
        EXPECT_EQ(in_loop, want);
        // Zero prompts shows the failure came without asking the user.
        EXPECT_EQ(accept.prompts(), 0);

        // Elsewhere: the prompt is answered, the collection unlocked, the read goes on.
        auto got = e.get_password();
        // Outside the loop, the same read prompts once. The prompter accepts, the collection
        // unlocks, and the earlier secret comes back.
        ASSERT_TRUE(std::holds_alternative<std::string>(got)) << std::get<Error>(got).description;
        EXPECT_EQ(std::get<std::string>(got), "kept");
        EXPECT_EQ(accept.prompts(), 1);
        // After locking again, a store prompts too, bringing the count to 2, and its value then
        // reads back.
        lock_login_collection();
        EXPECT_EQ(error_of(e.set_password("after-unlock")), "");
        EXPECT_EQ(accept.prompts(), 2);
        got = e.get_password();
        ASSERT_TRUE(std::holds_alternative<std::string>(got));
        EXPECT_EQ(std::get<std::string>(got), "after-unlock");
    }
}

namespace {

using namespace std::chrono_literals;

// The text every call into the locked default collection gives. Some tests expect it with a suffix
// appended.
const std::string kLocked = "Couldn't access platform secure storage: the default collection is locked";

// Same as lock_login_collection, but for any collection path. It is used for the second collection
// that the helper script creates.
void lock_collection(const std::string& path) {
    output_of("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                 "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
                                 "['" + path + "']"});
}

// Every item for the service and account the Secret Service holds, locked
// ones too, asked of it directly: secret-tool would try to unlock them.
size_t all_items_of(const std::string& service, const std::string& account = "session") {
    // Calls SearchItems directly with both attributes. Its reply lists unlocked and locked item
    // paths, and each occurrence of the collection prefix counts as one item; for example, one
    // unlocked and one locked path give 2. The names are pasted inside single quotes, so they must
    // not contain one.
    auto lines = output_of("/usr/bin/gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                              "/org/freedesktop/secrets", "--method",
                                              "org.freedesktop.Secret.Service.SearchItems",
                                              "{'service': '" + service + "', 'account': '" + account + "'}"});
    size_t n = 0;
    for (const auto& l : lines)
        for (size_t at = l.find("/org/freedesktop/secrets/collection/"); at != std::string::npos;
             at = l.find("/org/freedesktop/secrets/collection/", at + 1))
            ++n;
    return n;
}

size_t threads_of_this_process() {
    // Counts the entries of /proc/self/task, one per thread, skipping names that begin with '.',
    // which are "." and "..". If the directory cannot be opened, the result is 0.
    size_t n = 0;
    if (DIR* d = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
        ::closedir(d);
    }
    return n;
}

// Outcomes of calls that answer later, gathered as the calls' texts ("" for
// success, "=secret" for a read).
class Outcomes {
public:
    std::function<void(std::variant<std::string, Error>)> read() {
        // The callback captures this, so the Outcomes must outlive every call given it. A read is
        // recorded as its error description or as "=" plus the secret, for example "=kept".
        return [this](std::variant<std::string, Error> r) {
            add(std::holds_alternative<Error>(r) ? std::get<Error>(r).description : "=" + std::get<std::string>(r));
        };
    }
    std::function<void(std::variant<std::monostate, Error>)> done() {
        // A completion is recorded as "" on success, otherwise as the error's description.
        return [this](std::variant<std::monostate, Error> r) { add(error_of(r)); };
    }
    // The outcomes once there are `n`; fewer when they do not come within 30 seconds.
    std::vector<std::string> wait_for(size_t n) {
        // Returns a copy of everything gathered so far. That can be more than n, or fewer if 30
        // seconds pass first.
        std::unique_lock lk(mu_);
        cv_.wait_for(lk, 30s, [&] { return got_.size() >= n; });
        return got_;
    }

private:
    // Called from whichever thread delivers the outcome. It appends under the mutex and wakes
    // every waiter.
    void add(std::string text) {
        std::lock_guard lk(mu_);
        got_.push_back(std::move(text));
        cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> got_;
};

}  // namespace

// Own ctest entry: it locks the collection. Nothing stored: nothing to
// unlock for a read or a deletion; only a store into the locked collection asks.
TEST(SearchFirst, ALockedKeyringWithoutTheItemAsksOnlyForAStore) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("absent.service");
    // The prompter is in place before locking, so any prompt is seen, counted and dismissed.
    StandInPrompter dismiss(StandInPrompter::Mode::Dismiss);
    lock_login_collection();
    // With no matching item, the read and the delete return NotFound without prompting, because no
    // found item needs unlocking.
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::NotFound) << std::get<Error>(got).description;
    auto del = e.delete_password();
    ASSERT_TRUE(std::holds_alternative<Error>(del));
    EXPECT_EQ(std::get<Error>(del).kind, Error::Kind::NotFound) << std::get<Error>(del).description;
    EXPECT_EQ(dismiss.prompts(), 0);
    // Only the store asks, exactly once, and the dismissal gives the locked text.
    EXPECT_EQ(error_of(e.set_password("x")), kLocked);
    EXPECT_EQ(dismiss.prompts(), 1);
}

// Own ctest entry (a short prompt limit, a locked collection). Calls that come
// while a prompt is up share its one outcome: 300 reads are one prompt, one
// wait and no thread of their own; the prompt goes down at the limit.
TEST(OneWait, ManyReadsShareOnePromptAndItsOutcome) {
    REQUIRE_MODE("unlocked");
    // Shortens the prompt limit to 2 seconds. The expected suffix below names this value.
    shell::keyring::set_prompt_limit_for_tests(2s);
    Entry e = entry("wait.service");
    ASSERT_EQ(error_of(e.set_password("kept")), "");
    // In Hang mode the prompt comes up but is never answered, so waiting calls end only at the
    // limit.
    StandInPrompter hang(StandInPrompter::Mode::Hang);
    lock_login_collection();
    // Counted after locking and before queuing. All 300 waiting reads together may add at most one
    // thread.
    const size_t threads_before = threads_of_this_process();
    Outcomes reads;
    for (int i = 0; i < 300; ++i) e.get_password_async(reads.read());
    // Waits until the single prompt is up before counting threads and calling from the default
    // context.
    ASSERT_TRUE(hang.wait_for_prompts(1));
    EXPECT_LE(threads_of_this_process(), threads_before + 1) << "a thread per waiting call";
    // The interface's thread never waits on the user: it is told at once.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    auto from_loop = e.get_password();
    g_main_context_release(g_main_context_default());
    ASSERT_TRUE(std::holds_alternative<Error>(from_loop));
    EXPECT_EQ(std::get<Error>(from_loop).description,
              "Couldn't access platform secure storage: an unlock prompt is waiting for the user");

    // All 300 outcomes must be the locked text with the 2-second suffix, and only one prompt may
    // have been shown.
    auto got = reads.wait_for(300);
    ASSERT_EQ(got.size(), 300u);
    for (const auto& g : got)
        ASSERT_EQ(g, kLocked + " (the unlock prompt was not answered within 2 seconds)");
    EXPECT_EQ(hang.prompts(), 1);
    EXPECT_TRUE(hang.wait_for_closed(1)) << "the unanswered prompt stays up";
}

// Own ctest entry: afterwards every call fails. The end of the run cancels
// the call in progress, which takes its prompt down, and the waiting ones.
TEST(EndOfRun, PendingCallsAreCancelledAndThePromptTakenDown) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("end.service");
    ASSERT_EQ(error_of(e.set_password("kept")), "");
    StandInPrompter hang(StandInPrompter::Mode::Hang);
    lock_login_collection();
    Outcomes read, deletion;
    // The read starts the prompt. The deletion is queued only once the prompt is up, so
    // end_pending_calls, given 5 seconds, finds one call in progress and one waiting.
    e.get_password_async(read.read());
    ASSERT_TRUE(hang.wait_for_prompts(1));
    e.delete_password_async(deletion.done());
    shell::keyring::end_pending_calls(5s);
    // The read in progress reports cancelled. The queued deletion, and every later call, reports
    // that the keyring is closed.
    EXPECT_EQ(read.wait_for(1), std::vector<std::string>{"Couldn't access platform secure storage: the keyring call was cancelled"});
    const std::string closed = "Couldn't access platform secure storage: the keyring is closed for the end of the run";
    EXPECT_EQ(deletion.wait_for(1), std::vector<std::string>{closed});
    EXPECT_TRUE(hang.wait_for_closed(1)) << "the prompt outlives the calls";
    auto later = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(later));
    EXPECT_EQ(std::get<Error>(later).description, closed);
}

// Own ctest entry (a second collection, locked). Another client's item for
// the same service and account in a locked collection beside ours: a read
// never asks for it; a store asks once and writes nothing when refused, or
// leaves one item; a deletion removes ours, says what it kept, and the item
// the user refused to unlock no longer makes reads ask.
TEST(Duplicates, ALockedSecondItemIsAskedForOnlyToWriteOrDelete) {
    REQUIRE_MODE("unlocked");
    Entry e = entry("dup.service");
    ASSERT_EQ(error_of(e.set_password("ours")), "");
    std::string other;
    {
        StandInPrompter accept(StandInPrompter::Mode::Accept);
        // The prompter accepts any prompt while the helper makes a second collection holding
        // "theirs". The helper's last output line is taken as that collection's path, and the
        // prefix check below verifies it.
        auto out = output_of("/usr/bin/python3", {std::string(QV_TEST_SUPPORT_DIR) + "/keyring_helper.py",
                                                  "second-collection", "Other", "dup.service", "session", "theirs"});
        ASSERT_FALSE(out.empty());
        other = out.back();
    }
    // rfind from position 0 is a prefix test.
    ASSERT_EQ(other.rfind("/org/freedesktop/secrets/collection/", 0), 0u) << other;
    // Ours and theirs both exist before the second collection is locked.
    ASSERT_EQ(all_items_of("dup.service"), 2u);
    lock_collection(other);

    auto read_text = [&] {
        auto got = e.get_password();
        return std::holds_alternative<Error>(got) ? std::get<Error>(got).description : "=" + std::get<std::string>(got);
    };
    const std::string item_locked = "Couldn't access platform secure storage: the item is locked";
    {
        StandInPrompter dismiss(StandInPrompter::Mode::Dismiss);
        // Ours reads without a prompt, despite the locked duplicate.
        EXPECT_EQ(read_text(), "=ours");
        EXPECT_EQ(dismiss.prompts(), 0);
        // The store asks once. After dismissal nothing is written, so ours still reads "ours" and
        // both items remain.
        EXPECT_EQ(error_of(e.set_password("new")), item_locked + "; nothing was written");
        EXPECT_EQ(dismiss.prompts(), 1);
        EXPECT_EQ(read_text(), "=ours");
        EXPECT_EQ(all_items_of("dup.service"), 2u);
        // The delete removes ours, asks for the locked item, keeps it when refused, and reports "1
        // of 2 items kept".
        EXPECT_EQ(error_of(e.delete_password()), item_locked + " (1 of 2 items kept)");
        EXPECT_EQ(dismiss.prompts(), 2);
        EXPECT_EQ(all_items_of("dup.service"), 1u);
        // After that, three reads report no entry without asking for the refused item.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(read_text(), "No matching entry found in secure storage");
        EXPECT_EQ(dismiss.prompts(), 2) << "a read asked for the item the user refused to unlock";
    }
    {
        StandInPrompter accept(StandInPrompter::Mode::Accept);
        // With acceptance, a store prompts once and leaves a single item holding the new secret.
        ASSERT_EQ(error_of(e.set_password("after")), "");
        EXPECT_EQ(accept.prompts(), 1);
        EXPECT_EQ(all_items_of("dup.service"), 1u);
        EXPECT_EQ(read_text(), "=after");
    }
}

TEST(NoLoginCollection, EveryCallNamesTheMissingCollection) {
    REQUIRE_MODE("no-login");
    Entry e = entry();
    // In no-login mode, a read, a store and a delete all give this exact text, and the read's kind
    // is NoAccess.
    const std::string want = "Couldn't access platform secure storage: the default collection does not exist";
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::NoAccess);
    EXPECT_EQ(std::get<Error>(got).description, want);
    EXPECT_EQ(error_of(e.set_password("x")), want);
    EXPECT_EQ(error_of(e.delete_password()), want);
}

TEST(NoSecretService, EveryCallSaysStorageIsUnreachable) {
    REQUIRE_MODE("no-service");
    Entry e = entry();
    // The rest of the text depends on how the bus fails, so only the prefix is checked.
    const std::string prefix = "Couldn't access platform secure storage: ";
    auto got = e.get_password();
    ASSERT_TRUE(std::holds_alternative<Error>(got));
    EXPECT_EQ(std::get<Error>(got).kind, Error::Kind::NoAccess);
    EXPECT_EQ(std::get<Error>(got).description.rfind(prefix, 0), 0u) << std::get<Error>(got).description;
    // The store and the delete are checked the same way as the read: NoAccess and the same prefix.
    for (const auto& r : {e.set_password("x"), e.delete_password()}) {
        ASSERT_TRUE(std::holds_alternative<Error>(r));
        EXPECT_EQ(std::get<Error>(r).kind, Error::Kind::NoAccess);
        EXPECT_EQ(std::get<Error>(r).description.rfind(prefix, 0), 0u) << std::get<Error>(r).description;
    }
}

}  // namespace
