// Unpacking and replacing the bundle, with archives made to attack the
// unpacking folder, a move that fails or ends the process, and a bundle folder
// that refuses the user (the elevation program replaced by stand-in scripts,
// run in a user namespace of their own where they need to be root).
#include "fixtures.h"
#include "shell/update/install.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
using namespace shell::update;
using namespace qv_update_test;

namespace {

// Takes the file-permission overrides out of this thread's effective set
// while it lives, so that mode bits bind even though the tests run as root.
// Programs this thread starts get them back at exec, as an elevated program
// would.
class WithoutOverrides {
public:
    WithoutOverrides() {
        hdr_.version = _LINUX_CAPABILITY_VERSION_3;
        hdr_.pid = 0;
        ok_ = ::syscall(SYS_capget, &hdr_, saved_) == 0;
        __user_cap_data_struct d[2] = {saved_[0], saved_[1]};
        for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) d[0].effective &= ~(1u << cap);
        ok_ = ok_ && ::syscall(SYS_capset, &hdr_, d) == 0;
    }
    ~WithoutOverrides() { ::syscall(SYS_capset, &hdr_, saved_); }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct hdr_{};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

int real_move(const char* from, const char* to, unsigned flags) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, flags);
}

// What the stand-ins for the elevation program need: a user namespace of their
// own (root there, over this user's files; a mount namespace too).
bool user_namespaces() { return run("unshare -r -m true").status == 0; }

// A child that ended by SIGKILL, or that ran to its end.
bool killed_or_done(int status) {
    return (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) || (WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

class Install : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qv-install-XXXXXX";
        ASSERT_TRUE(::mkdtemp(tmpl));
        root_ = tmpl;
        apps_ = root_ + "/apps";
        outside_ = root_ + "/outside";
        fs::create_directories(apps_);
        fs::create_directories(outside_);
        bundle_ = apps_ + "/Quorvale.app";
        ASSERT_TRUE(extract_archive(make_tar_gz(bundle_entries("Quorvale.app", "old")), make_dir(bundle_)));
    }
    void TearDown() override {
        ::chmod(apps_.c_str(), 0755);
        ::chmod(bundle_.c_str(), 0755);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    static fs::path make_dir(const std::string& p) {
        fs::create_directories(p);
        return p;
    }
    InstallOptions options() const {
        InstallOptions o;
        o.bundle = bundle_;
        o.elevation_program = root_ + "/no-elevation-expected";
        return o;
    }
    std::string marker() const { return read_file(bundle_ + "/Contents/Resources/version.txt"); }
    // What the bundle's executable prints when started from the bundle's path.
    std::string started() const { return run(shell_quote(bundle_ + "/Contents/MacOS/quorvale")).output; }
    // Nothing but the bundle in its folder: no temporary folder left over.
    std::vector<std::string> apps_folder() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(apps_)) names.push_back(e.path().filename().string());
        return names;
    }

    std::string root_, apps_, outside_, bundle_;
};

TEST_F(Install, ReplacesTheBundleWhateverTheTopFolderIsCalled) {
    auto entries = bundle_entries("Release-0.1.300", "new");
    entries.push_back({"Release-0.1.300/Contents/MacOS/helper", 'f', "x", "", 04755});
    entries.push_back({"Release-0.1.300/Contents/Resources/current", 'l', "", "version.txt"});
    entries.push_back({"Release-0.1.300/Contents/Resources/again.txt", 'h', "", "Release-0.1.300/Contents/Resources/version.txt"});
    entries.push_back({"Release-0.1.300/Contents/Frameworks/lib.so", 'l', "", "../MacOS/../Resources/version.txt"});
    entries.push_back({"Release-0.1.300/Contents/Locked/", 'd', "", "", 0555});
    auto r = install_archive(make_tar_gz(entries), options());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(marker(), "new");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
    struct stat st;
    ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/quorvale").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/helper").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-user-id bit
    EXPECT_EQ(fs::read_symlink(bundle_ + "/Contents/Resources/current"), "version.txt");
    ASSERT_EQ(::stat((bundle_ + "/Contents/Resources/again.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_nlink, 2u);
    EXPECT_EQ(read_file(bundle_ + "/Contents/Frameworks/lib.so"), "new");
    ASSERT_EQ(::stat((bundle_ + "/Contents/Locked").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0555u);
    // touch: the bundle's time is the install's.
    ASSERT_EQ(::stat(bundle_.c_str(), &st), 0);
    EXPECT_GT(st.st_mtime, 1700000000 + 86400);
}

TEST_F(Install, HostileArchivesAreRefusedAndWriteNothingOutside) {
    const std::string out = outside_;
    struct Case {
        const char* name;
        std::vector<Entry> extra;
        std::string text;  // the start of the failure text
    } cases[] = {
        {"dot-dot", {{"top/Contents/../../../outside/a", 'f', "x"}}, "Path contains '..'"},
        {"dot-dot first", {{"../outside/a", 'f', "x"}}, "Path contains '..'"},
        {"absolute path", {{out + "/a", 'f', "x"}}, "Path is absolute"},
        {"write through a link",
         {{"top/Contents/out", 'l', "", "../../../outside"}, {"top/Contents/out/a", 'f', "x"}},
         "Cannot extract through symlink"},
        {"link leading out", {{"top/Contents/out", 'l', "", "../../outside"}}, "The archive's symbolic link Contents/out"},
        {"absolute link", {{"top/Contents/out", 'l', "", out}}, "The archive's symbolic link Contents/out"},
        {"chain of links leading out",
         {{"top/Contents/sub/", 'd', "", "", 0755}, {"top/Contents/sub/up", 'l', "", "../.."},
          {"top/Contents/sub/up2", 'l', "", "up/.."}},
         "The archive's symbolic link Contents/sub/up2"},
        {"hard link to an outside file", {{"top/Contents/h", 'h', "", out + "/secret"}}, "The archive's hard link Contents/h"},
        {"hard link with dot-dot", {{"top/Contents/h", 'h', "", "top/../../outside/secret"}}, "The archive's hard link Contents/h"},
        {"hard link to a link leading out",
         {{"top/Contents/l", 'l', "", out + "/secret"}, {"top/Contents/h", 'h', "", "top/Contents/l"}},
         "The archive's hard link Contents/h"},
        {"a FIFO", {{"top/Contents/pipe", 'p'}}, "The archive's entry top/Contents/pipe is neither"},
    };
    write_file(outside_ + "/secret", "secret");
    for (const Case& c : cases) {
        auto entries = bundle_entries("top", "new");
        entries.insert(entries.end(), c.extra.begin(), c.extra.end());
        auto r = install_archive(make_tar_gz(entries), options());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().rfind(c.text, 0), 0u) << c.name << ": " << r.error();
        EXPECT_EQ(marker(), "old") << c.name;
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"}) << c.name;
        std::vector<std::string> outside;
        for (const auto& e : fs::directory_iterator(outside_)) outside.push_back(e.path().filename().string());
        EXPECT_EQ(outside, std::vector<std::string>{"secret"}) << c.name;
        EXPECT_EQ(read_file(outside_ + "/secret"), "secret") << c.name;
    }
}

TEST_F(Install, ArchivesWithoutABundleAreRefused) {
    auto r = install_archive(make_tar_gz({{"top/", 'd'}, {"top/readme", 'f', "x"}}), options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "The archive holds no application bundle: no Contents folder under its top folder");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
    r = install_archive("not an archive at all", options());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Unrecognized archive format");
    EXPECT_EQ(marker(), "old");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
}

// What an install killed midway leaves beside the bundle is removed by the
// next one; what another install holds, what is not of our naming, and what
// is reached only through a link stay.
TEST_F(Install, StaleTemporaryFoldersAreRemovedBeforeAnInstall) {
    auto folder = [&](const std::string& name) {
        make_dir(apps_ + "/" + name + "/Quorvale.app/Contents");
        write_file(apps_ + "/" + name + "/Quorvale.app/Contents/big", std::string(1 << 20, 'x'));
        return apps_ + "/" + name;
    };
    folder(".Quorvale.app.new-a1B2c3");
    folder(".Quorvale.app.old-Zz9yX8");
    // Unpacked without write permission, as an archive may make it.
    const std::string readonly = folder(".Quorvale.app.new-ro0000");
    ::chmod((readonly + "/Quorvale.app/Contents").c_str(), 0555);
    const std::string held = folder(".Quorvale.app.new-held00");
    const std::string other_name = folder(".Quorvale.app.new-toolong7");
    const std::string not_ours = folder(".Other.app.new-q1w2e3");
    make_dir(outside_ + "/target");
    write_file(outside_ + "/target/keep", "k");
    fs::create_directory_symlink(outside_ + "/target", apps_ + "/.Quorvale.app.new-link00");

    int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    auto r = install_archive(make_tar_gz(bundle_entries("top", "new")), options());
    ::close(lock);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(marker(), "new");
    std::vector<std::string> names = apps_folder();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".Other.app.new-q1w2e3", ".Quorvale.app.new-held00",
                                               ".Quorvale.app.new-link00", ".Quorvale.app.new-toolong7",
                                               "Quorvale.app"}));
    EXPECT_EQ(read_file(outside_ + "/target/keep"), "k");
    EXPECT_TRUE(fs::exists(other_name + "/Quorvale.app/Contents/big"));
    EXPECT_TRUE(fs::exists(not_ours + "/Quorvale.app/Contents/big"));

    // A parked previous bundle while no bundle is in place may be the only
    // copy: it stays.
    fs::remove_all(bundle_);
    const std::string only_copy = folder(".Quorvale.app.old-only00");
    r = install_archive(make_tar_gz(bundle_entries("top", "new")), options());
    EXPECT_TRUE(fs::exists(only_copy + "/Quorvale.app/Contents/big"));
}

// A file system that cannot exchange two folders (EINVAL, or ENOSYS from an
// old kernel): two renames then, and the old bundle is put back when the
// second fails.
TEST_F(Install, FailedSecondRenamePutsTheOldBundleBack) {
    for (int no_exchange : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(no_exchange);
        TearDown();
        SetUp();
        InstallOptions o = options();
        int calls = 0;
        bool fail_second = true;
        o.rename = [&](const char* from, const char* to, unsigned flags) {
            ++calls;
            if (flags == RENAME_EXCHANGE) {
                errno = no_exchange;
                return -1;
            }
            if (calls == 3 && fail_second) {
                errno = EIO;
                return -1;
            }
            return real_move(from, to, flags);
        };
        auto r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Input/output error (os error 5)");
        EXPECT_EQ(calls, 4);  // the exchange (refused), out, in (fails), back
        EXPECT_EQ(marker(), "old");
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});

        calls = 0;
        fail_second = false;
        r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(marker(), "new");
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
    }
}

// A crash (a kill, a power loss, a logout) just before or just after each
// move of an install: a bundle that starts stands at the bundle's path, and
// the next install removes what the killed one left.
TEST_F(Install, AnInstallKilledAroundAnyMoveLeavesABundleThatStarts) {
    const std::string archive = make_tar_gz(bundle_entries("top", "new"));
    for (int at = 1; at <= 2; ++at)
        for (bool after : {false, true}) {
            SCOPED_TRACE(std::string(after ? "after" : "before") + " move " + std::to_string(at));
            TearDown();
            SetUp();
            EXPECT_EXIT(
                {
                    InstallOptions o = options();
                    int calls = 0;
                    o.rename = [&](const char* from, const char* to, unsigned flags) {
                        const bool here = ++calls == at;
                        if (here && !after) ::raise(SIGKILL);
                        int r = real_move(from, to, flags);
                        if (here && after) ::raise(SIGKILL);
                        return r;
                    };
                    (void)install_archive(archive, o);
                    std::_Exit(0);
                },
                killed_or_done, "");
            const std::string ran = started();
            EXPECT_TRUE(ran == "old\n" || ran == "new\n") << ran;
            auto r = install_archive(archive, options());
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(started(), "new\n");
            EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
        }
}

// Two installs at once: each move is slowed so that, unguarded, the second
// would move the bundle while the first was moving it.
TEST_F(Install, OverlappingInstallsRunOneAfterTheOther) {
    std::atomic<int> inside{0}, most{0};
    InstallOptions o = options();
    o.rename = [&](const char* from, const char* to, unsigned flags) {
        int now = ++inside;
        most = std::max(most.load(), now);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        int r = real_move(from, to, flags);
        int e = errno;
        --inside;
        errno = e;
        return r;
    };
    const std::string archive = make_tar_gz(bundle_entries("top", "new"));
    shell::Result<void> a, b;
    std::thread first([&] { a = install_archive(archive, o); });
    std::thread second([&] { b = install_archive(archive, o); });
    first.join();
    second.join();
    EXPECT_TRUE(a) << a.error();
    EXPECT_TRUE(b) << b.error();
    EXPECT_EQ(most.load(), 1);
    EXPECT_EQ(marker(), "new");
    EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
}

// The bundle's folder (or the bundle itself) may not be written by the user;
// the elevation stand-in records its arguments, then refuses, or runs them as
// root of a user namespace of its own (which may write this user's files).
TEST_F(Install, UnwritableFolderGoesThroughElevationOnce) {
    if (!user_namespaces()) GTEST_SKIP() << "user namespaces are not available here (unshare -r fails)";
    const char* old_tmpdir = std::getenv("TMPDIR");
    std::string saved = old_tmpdir ? old_tmpdir : "";

    struct Case {
        const char* name;
        const char* program;
        bool folder_locked;  // else the bundle itself is locked
        bool replaced;
    } cases[] = {
        {"folder, refused", "refuse", true, false},
        {"folder, accepted", "accept", true, true},
        {"bundle, refused", "refuse", false, false},
        {"bundle, accepted", "accept", false, true},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // The system's temporary folder, where the new content goes when
        // nothing may be made next to the bundle.
        const std::string tmp = root_ + "/tmp";
        make_dir(tmp);
        ::chmod(tmp.c_str(), 01777);
        ::setenv("TMPDIR", tmp.c_str(), 1);
        const std::string locked = c.folder_locked ? apps_ : bundle_;
        ASSERT_EQ(::chmod(locked.c_str(), 0555), 0);
        const std::string log = root_ + "/elevation.log";
        const std::string record = "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" \"$2\" >> '" + log + "'\n";
        write_file(root_ + "/refuse", record + "exit 126\n", 0755);
        write_file(root_ + "/accept", record + "exec unshare -r -- \"$@\"\n", 0755);

        InstallOptions o = options();
        o.elevation_program = root_ + "/" + c.program;
        int main_calls = 0;
        o.run_on_main = [&](const std::function<void()>& fn) {
            ++main_calls;
            fn();
        };
        shell::Result<void> r;
        {
            WithoutOverrides plain_user;
            ASSERT_TRUE(plain_user.ok());
            r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
        }
        EXPECT_EQ(main_calls, 1) << c.name;
        std::string calls = read_file(log);
        EXPECT_EQ(calls, "6\n/bin/sh\n-c\n") << c.name;
        if (c.replaced) {
            EXPECT_TRUE(r) << c.name << ": " << r.error();
            EXPECT_EQ(marker(), "new") << c.name;
            struct stat st;
            ASSERT_EQ(::stat((bundle_ + "/Contents/MacOS/quorvale").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
            ASSERT_EQ(::stat(bundle_.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error(), "Failed to move the new app into place") << c.name;
            EXPECT_EQ(marker(), "old") << c.name;
        }
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"}) << c.name;
        EXPECT_TRUE(fs::is_empty(tmp)) << c.name;
    }
    if (old_tmpdir)
        ::setenv("TMPDIR", saved.c_str(), 1);
    else
        ::unsetenv("TMPDIR");
}

// The stand-in for the elevation program that runs the step as root of a
// user namespace with a mount namespace of its own, where each of `fakes`
// (a program of /usr/bin, and the file put in its place) is bind-mounted.
std::string elevate_with(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& fakes) {
    std::string mounts;
    for (const auto& [program, fake] : fakes)
        mounts += "mount --bind " + shell_quote(fake) + " /usr/bin/" + program + " && ";
    const std::string path = dir + "/elevate";
    write_file(path, "#!/bin/sh\nexec unshare -r -m -- sh -c " + shell_quote(mounts + "exec \"$@\"") + " sh \"$@\"\n",
               0755);
    return path;
}

// The elevated step on a file system that cannot exchange two folders, when
// the move into place fails and the move back fails too: the previous bundle
// is the only copy, so it stays where it was parked and the text says where.
// The exchange answers that it cannot; `mv` works once, then fails.
TEST_F(Install, ElevatedStepKeepsTheOnlyCopyWhenNeitherMoveWorks) {
    if (!user_namespaces()) GTEST_SKIP() << "user namespaces are not available here (unshare -r fails)";
    const std::string counter = root_ + "/mv-calls";
    const std::string real_mv = root_ + "/real-mv";
    ASSERT_EQ(run("cp /usr/bin/mv " + shell_quote(real_mv)).status, 0);
    write_file(counter, "");
    write_file(root_ + "/fake-mv",
               "#!/bin/sh\necho x >> '" + counter + "'\n"
               "[ \"$(wc -l < '" + counter + "')\" -eq 1 ] && exec '" + real_mv + "' \"$@\"\nexit 1\n",
               0755);
    write_file(root_ + "/no-exchange", "#!/bin/sh\nexit 2\n", 0755);
    ASSERT_EQ(::chmod(apps_.c_str(), 0555), 0);
    InstallOptions o = options();
    o.elevation_program = elevate_with(root_, {{"mv", root_ + "/fake-mv"}, {"perl", root_ + "/no-exchange"}});
    shell::Result<void> r;
    {
        WithoutOverrides plain_user;
        ASSERT_TRUE(plain_user.ok());
        r = install_archive(make_tar_gz(bundle_entries("top", "new")), o);
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(read_file(counter), "x\nx\nx\n");  // out, in (fails), back (fails)
    const std::string prefix =
        "Failed to move the new app into place; the previous bundle could not be put back and stays at ";
    ASSERT_EQ(r.error().rfind(prefix, 0), 0u) << r.error();
    const std::string kept = r.error().substr(prefix.size());
    EXPECT_EQ(fs::path(kept).parent_path().parent_path(), fs::path(apps_));
    EXPECT_EQ(fs::path(kept).parent_path().filename().string().rfind(".Quorvale.app.old-", 0), 0u) << kept;
    EXPECT_EQ(read_file(kept + "/Contents/Resources/version.txt"), "old");
    // Nothing else is left: the new content is gone, the bundle's place empty.
    std::vector<std::string> names = apps_folder();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], fs::path(kept).parent_path().filename().string());
}

// The elevated step killed midway, just after its first `mv` or just before
// its clean-up: a bundle that starts stands at the bundle's path, and the next
// elevated install removes what the killed step left (root's, in real life).
TEST_F(Install, AnElevatedStepKilledMidwayLeavesABundleThatStarts) {
    if (!user_namespaces()) GTEST_SKIP() << "user namespaces are not available here (unshare -r fails)";
    struct Case {
        const char* program;
        bool before;  // killed before the program's first run, else just after it
    } cases[] = {{"mv", false}, {"rm", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        TearDown();
        SetUp();
        const std::string real = root_ + "/real-" + c.program, fake = root_ + "/fake-" + c.program;
        ASSERT_EQ(run("cp /usr/bin/" + std::string(c.program) + " " + shell_quote(real)).status, 0);
        // The first run ends the step's shell (its parent); later runs are the real program's.
        write_file(fake, "#!/bin/sh\nif mkdir " + shell_quote(root_ + "/ran") + " 2>/dev/null; then\n" +
                             (c.before ? "  kill -9 $PPID; exit 1\n" : "  " + shell_quote(real) + " \"$@\"; kill -9 $PPID; exit 1\n") +
                             "fi\nexec " + shell_quote(real) + " \"$@\"\n",
                   0755);
        ASSERT_EQ(::chmod(apps_.c_str(), 0555), 0);
        InstallOptions o = options();
        o.elevation_program = elevate_with(root_, {{c.program, fake}});
        const std::string archive = make_tar_gz(bundle_entries("top", "new"));
        shell::Result<void> first, next;
        {
            WithoutOverrides plain_user;
            ASSERT_TRUE(plain_user.ok());
            first = install_archive(archive, o);
            const std::string ran = started();
            EXPECT_TRUE(ran == "old\n" || ran == "new\n") << ran;
            // The clean-up always runs after an exchange: that step was killed.
            if (c.before) {
                EXPECT_TRUE(fs::exists(root_ + "/ran"));
            }
            if (fs::exists(root_ + "/ran")) {
                EXPECT_FALSE(first);
            }
            next = install_archive(archive, o);
        }
        ASSERT_TRUE(next) << next.error();
        EXPECT_EQ(started(), "new\n");
        EXPECT_EQ(apps_folder(), std::vector<std::string>{"Quorvale.app"});
    }
}

}  // namespace
