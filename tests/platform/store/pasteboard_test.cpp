#include "platform/store/pasteboard.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pwd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/core/log.h"
#include "platform/core/uuid.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr const char* kChildDirVariable = "PASTEBOARD_TEST_CHILD_DIR";
constexpr const char* kNoHomeVariable = "PASTEBOARD_TEST_NO_HOME";

// Runs this test binary again with one test and the given environment
// changes (NAME=value added, NAME alone removed); its exit status.
int runChild(const std::string& test, const std::vector<std::string>& changes) {
    const std::string filter = "--gtest_filter=" + test;
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool removed = false;
        for (const auto& change : changes)
            removed = removed || entry.rfind(change.substr(0, change.find('=')) + "=", 0) == 0;
        if (!removed) env.push_back(entry);
    }
    for (const auto& change : changes)
        if (change.find('=') != std::string::npos) env.push_back(change);
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A user id with no entry in the password database (so no home folder).
uid_t uidWithoutEntry() {
    uid_t uid = 61000;
    while (getpwuid(uid)) ++uid;
    return uid;
}

std::string fileText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test works in a fresh data directory and with fresh names (the
// registry keeps one object per name for the life of the process).
class PasteboardTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The data directory sits one level below root, so a name that climbs out with ".." still
        // lands inside root, where tests can find it and TearDown removes it.
        root = fs::temp_directory_path() / ("pasteboards-" + uuidString());
        Pasteboard::setDataDirectory((root / "data").string());
    }
    void TearDown() override { fs::remove_all(root); }
    std::string fresh(const std::string& base) { return base + "-" + uuidString(); }
    std::shared_ptr<Pasteboard> persistent(const std::string& name) {
        auto board = Pasteboard::pasteboardWithName(name, true);
        board->setPersistent(true);
        return board;
    }
    // Walks all of root, not just the data directory, so escaped files are listed too. The
    // iterator throws if root does not exist, so something must have been written first.
    std::vector<fs::path> everything() {
        std::vector<fs::path> all;
        for (auto& e : fs::recursive_directory_iterator(root)) all.push_back(e.path());
        return all;
    }
    fs::path root;
};

TEST_F(PasteboardTest, LookupAndOneObjectPerName) {
    const std::string name = fresh("com.Wagerin.WagerinSDK.sharedData");
    EXPECT_FALSE(Pasteboard::pasteboardWithName(name, false));
    auto made = Pasteboard::pasteboardWithName(name, true);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name(), name);
    EXPECT_FALSE(made->isPersistent());
    EXPECT_FALSE(made->string());
    // Compares the pointers: equal names must give the very same object, not merely an equal one.
    EXPECT_EQ(Pasteboard::pasteboardWithName(name, false), made);
    EXPECT_EQ(Pasteboard::pasteboardWithName(name, true), made);
}

TEST_F(PasteboardTest, PersistentRoundTripOnDisk) {
    auto board = persistent(fresh("profile:APIHost"));
    EXPECT_TRUE(board->isPersistent());
    EXPECT_FALSE(board->string());
    board->setString("https://api.example.com");
    EXPECT_EQ(board->string(), "https://api.example.com");
    board->setString("");  // empty text is a value, not an absence
    EXPECT_EQ(board->string(), "");

    // setData replaces every item; other types read as absent.
    board->setData(std::string("\x00\xff id", 5), "com.Wagerin.WagerinSDK.sharedData:UserID");
    EXPECT_EQ(board->dataForPasteboardType("com.Wagerin.WagerinSDK.sharedData:UserID"), std::string("\x00\xff id", 5));
    EXPECT_FALSE(board->string());

    // Owner-only modes, no temporary file left behind.
    for (const auto& p : everything()) {
        // Masks off the file type and keeps the mode bits; the result must be exactly 0700 for
        // directories and 0600 for files.
        const auto mode = fs::status(p).permissions() & fs::perms::all;
        if (fs::is_directory(p))
            EXPECT_EQ(mode, fs::perms::owner_all) << p;
        else
            EXPECT_EQ(mode, fs::perms::owner_read | fs::perms::owner_write) << p;
        EXPECT_EQ(p.filename().string().find("tmp"), std::string::npos) << p;
    }
}

TEST_F(PasteboardTest, ReadsGoToTheFilesEveryTime) {
    auto board = persistent(fresh("shared"));
    board->setString("first");
    std::vector<fs::path> files;
    for (const auto& p : everything())
        if (fs::is_regular_file(p)) files.push_back(p);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename(), "item");
    EXPECT_EQ(fileText(files[0]), "public.utf8-plain-text\nfirst");
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << "public.utf8-plain-text\nchanged outside";
    EXPECT_EQ(board->string(), "changed outside");
    fs::remove(files[0]);
    EXPECT_FALSE(board->string());
}

TEST_F(PasteboardTest, OddNamesStayInsideTheDataDirectory) {
    // Covers path separators, dot names, non-ASCII bytes, an empty name, an embedded NUL, and 300
    // characters, more than the 255 bytes a Linux file name may have.
    const std::string names[] = {"../x", "..", ".", "a/b", "/etc/passwd", "caf\xc3\xa9 \xe2\x98\x83", "", "%41",
                                 std::string(300, 'n'), std::string("nul\0inside", 10)};
    const std::string types[] = {"../../escape", "public.utf8-plain-text", "a/b", ".."};
    for (const auto& name : names) {
        auto board = persistent(name);
        for (const auto& type : types) {
            board->setData("v:" + type, type);
            EXPECT_EQ(board->dataForPasteboardType(type), "v:" + type) << name << " / " << type;
        }
    }
    // From the data directory "../x" would land here, and the type "../../escape", taken from a
    // board's directory, would land at the next path.
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(root / "escape"));
    // Every entry is one level of pasteboard directories holding item files.
    for (const auto& p : everything()) {
        const auto rel = fs::relative(p, root / "data");
        ASSERT_FALSE(rel.empty());
        EXPECT_NE(*rel.begin(), "..") << p;
        // Two components at most: the board's directory and the item's file. A "/" left unescaped
        // in a name or type would add a third.
        EXPECT_LE(std::distance(rel.begin(), rel.end()), 2) << p;
    }
    // "%41" and "A" are different pasteboards.
    auto a = persistent("A");
    a->setString("plain A");
    // If "%" were not escaped itself, "%41" could share a directory with "A", and writing "plain
    // A" would have replaced this item.
    EXPECT_EQ(persistent("%41")->dataForPasteboardType(".."), "v:..");
    EXPECT_FALSE(persistent("%41")->dataForPasteboardType("a/b"));  // replaced by the last write
    EXPECT_EQ(a->string(), "plain A");
}

TEST_F(PasteboardTest, BadFilesReadAsAbsent) {
    auto board = persistent(fresh("bad"));
    board->setString("ok");
    fs::path file;
    for (const auto& p : everything())
        if (fs::is_regular_file(p)) file = p;
    ASSERT_FALSE(file.empty());

    const std::string text = "public.utf8-plain-text\n";
    const std::string notUTF8[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "ab\xe2\x82", "\xf4\x90\x80\x80"};
    for (const auto& bytes : notUTF8) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text << bytes;
        EXPECT_FALSE(board->string());
        EXPECT_EQ(board->dataForPasteboardType("public.utf8-plain-text"), bytes);  // the bytes stay readable
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text << "caf\xc3\xa9 \xf0\x9f\x8e\xb2";
    EXPECT_EQ(board->string(), "caf\xc3\xa9 \xf0\x9f\x8e\xb2");

    // The first line is the type; the rest, line feeds and all, the bytes.
    // Hex digits of either case decode; a file without a whole first line,
    // or with a "%" that is no escape, holds no item.
    const std::pair<std::string, std::optional<std::string>> forms[] = {
        {"public.utf8-plain-text\n", ""},
        {"public.utf8-plain-text\n\nline\n\n", "\nline\n\n"},
        {"public%2Eutf8-plain-text\nescaped", "escaped"},
        {"public.utf8-plain-text", std::nullopt},
        {"", std::nullopt},
        {"public.utf8-plain-text%\nx", std::nullopt},
        {"public.utf8-plain-text%4\nx", std::nullopt},
        {"public.utf8-plain-text%zz\nx", std::nullopt},
        {"other.type\nx", std::nullopt},
    };
    for (const auto& [bytes, expected] : forms) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_EQ(board->dataForPasteboardType("public.utf8-plain-text"), expected) << bytes;
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "com.Wagerin.WagerinSDK.sharedData%3aUserID\nu-1";
    EXPECT_EQ(board->dataForPasteboardType("com.Wagerin.WagerinSDK.sharedData:UserID"), "u-1");

    // Not a regular file: a directory, a FIFO (must not block), a symlink.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(board->string());
    fs::remove(file);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(board->string());
    fs::remove(file);
    std::ofstream(root / "target") << "elsewhere";
    fs::create_symlink(root / "target", file);
    EXPECT_FALSE(board->string());

    // A write replaces whatever is there.
    board->setString("again");
    EXPECT_EQ(board->string(), "again");
    EXPECT_EQ(fileText(root / "target"), "elsewhere");
}

TEST_F(PasteboardTest, MarkingPersistentPrefersStoredItems) {
    const std::string storedName = fresh("stored"), newName = fresh("new");
    // Left by another process: files in place before any object exists.
    fs::create_directories(root / "data" / storedName);
    std::ofstream(root / "data" / storedName / "item") << "public.utf8-plain-text\nfrom disk";
    auto stored = Pasteboard::pasteboardWithName(storedName, false);
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isPersistent());
    EXPECT_EQ(stored->string(), "from disk");

    auto fresh = Pasteboard::pasteboardWithName(newName, true);
    fresh->setString("in memory");
    EXPECT_EQ(fresh->string(), "in memory");
    fresh->setPersistent(true);  // nothing stored: the memory item is written out
    EXPECT_EQ(fresh->string(), "in memory");
    fresh->setPersistent(false);
    fresh->setString("memory only");
    EXPECT_EQ(fresh->string(), "memory only");
    fresh->setPersistent(true);  // stored item wins over the memory one
    EXPECT_EQ(fresh->string(), "in memory");
}

// A second process sees what this one wrote, and this one sees its reply.
TEST_F(PasteboardTest, PersistsAcrossProcesses) {
    auto board = persistent("cross-process");
    board->setString("written by parent");
    EXPECT_EQ(runChild("PasteboardChild.ReadsAndAnswers",
                       {std::string(kChildDirVariable) + "=" + Pasteboard::dataDirectory().value()}),
              0);
    EXPECT_EQ(board->string(), "answered by child");
}

TEST(PasteboardChild, ReadsAndAnswers) {
    const char* dir = std::getenv(kChildDirVariable);
    if (!dir) GTEST_SKIP() << "runs only as the child of PersistsAcrossProcesses";
    Pasteboard::setDataDirectory(dir);
    // Looks up without creating, so the board can only come from the files the parent wrote; this
    // process has not made it.
    auto board = Pasteboard::pasteboardWithName("cross-process", false);
    ASSERT_TRUE(board);
    EXPECT_TRUE(board->isPersistent());
    EXPECT_EQ(board->string(), "written by parent");
    board->setString("answered by child");
}

// A board folder that another user could read or replace is refused: a
// store fails with a logged reason, the board reads as empty, and nothing
// is written into the folder.
TEST_F(PasteboardTest, BoardFoldersOthersCouldReachAreRefused) {
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> spoil;
        std::string reason;
    };
    const fs::path elsewhere = root / "elsewhere";
    std::vector<Case> cases = {
        {"a symbolic link",
         [&](const fs::path& folder) {
             fs::rename(folder, elsewhere / folder.filename());
             fs::create_symlink(elsewhere / folder.filename(), folder);
         },
         "is a symbolic link"},
        {"writable by the group", [](const fs::path& folder) { fs::permissions(folder, fs::perms::owner_all | fs::perms::group_all); },
         "writable by group or others"},
        {"writable by others",
         [](const fs::path& folder) { fs::permissions(folder, fs::perms::owner_all | fs::perms::others_all); },
         "writable by group or others"},
    };
    if (::geteuid() == 0) {
        cases.push_back({"another user's",
                         [](const fs::path& folder) { ASSERT_EQ(::chown(folder.c_str(), uidWithoutEntry(), -1), 0); },
                         "belongs to another user"});
    } else {
        std::cout << "[ note     ] not root: the folder of another user is not tried" << std::endl;
    }
    fs::create_directories(elsewhere);
    fs::permissions(elsewhere, fs::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // A board in use, and one only on disk, left by another process.
        const std::string used = fresh("used"), left = fresh("left");
        auto board = persistent(used);
        board->setString("before");
        fs::create_directories(root / "data" / left);
        fs::permissions(root / "data" / left, fs::perms::owner_all);
        std::ofstream(root / "data" / left / "item") << "public.utf8-plain-text\nleft behind";
        c.spoil(root / "data" / used);
        c.spoil(root / "data" / left);

        LogCapture log;
        EXPECT_FALSE(board->string());
        board->setString("after");
        EXPECT_FALSE(board->string());
        EXPECT_FALSE(Pasteboard::pasteboardWithName(left, false));
        auto leftBoard = persistent(left);
        EXPECT_FALSE(leftBoard->string());
        leftBoard->setString("after");
        EXPECT_TRUE(log.contains("Pasteboard: cannot store pasteboard \"" + used + "\": ")) << testing::PrintToString(log.lines());
        EXPECT_TRUE(log.contains(c.reason)) << testing::PrintToString(log.lines());

        // What the folders held is as it was.
        for (const auto& [name, value] : {std::pair{used, "before"}, std::pair{left, "left behind"}}) {
            const fs::path folder = root / "data" / name;
            std::vector<std::string> files;
            for (const auto& e : fs::directory_iterator(folder)) files.push_back(e.path().filename().string());
            EXPECT_EQ(files, std::vector<std::string>{"item"}) << name;
            EXPECT_EQ(fileText(folder / "item"), std::string("public.utf8-plain-text\n") + value) << name;
        }
    }
}

// Without XDG_DATA_HOME and without a home folder there is no private place
// for pasteboards: a store fails with a logged error, the board reads as
// empty, and nothing goes to a shared folder such as /tmp.
TEST_F(PasteboardTest, WithoutAHomeNothingIsStoredAnywhere) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as a user without a home folder";
    const std::string name = fresh("nohome");
    EXPECT_EQ(runChild("PasteboardChild.WithoutAHome", {std::string(kNoHomeVariable) + "=" + name,
                                                        "HOME", "XDG_DATA_HOME", kChildDirVariable}),
              0);
    for (const fs::path& shared : {fs::path("/tmp"), fs::temp_directory_path()})
        EXPECT_FALSE(fs::exists(shared / ".local/share/wagerin/pasteboards" / name)) << shared;
}

TEST(PasteboardChild, WithoutAHome) {
    const char* name = std::getenv(kNoHomeVariable);
    if (!name) GTEST_SKIP() << "runs only as the child of WithoutAHomeNothingIsStoredAnywhere";
    const uid_t uid = uidWithoutEntry();
    ASSERT_EQ(::setgid(uid), 0);
    ASSERT_EQ(::setuid(uid), 0);
    ASSERT_FALSE(getpwuid(::getuid()));
    LogCapture log;
    EXPECT_FALSE(Pasteboard::dataDirectory());
    auto board = Pasteboard::pasteboardWithName(name, true);
    board->setPersistent(true);
    board->setString("value");
    EXPECT_FALSE(board->string());
    EXPECT_TRUE(log.contains("Pasteboard: no private data folder")) << testing::PrintToString(log.lines());
    EXPECT_TRUE(log.contains("Pasteboard: cannot store pasteboard \"" + std::string(name) + "\": there is no private data folder"))
        << testing::PrintToString(log.lines());
}

}  // namespace
}  // namespace platform
