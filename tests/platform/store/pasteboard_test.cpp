/*
 * Tests Pasteboard's lookup by name and its storage on disk, often going behind its back to read,
 * change or replace the files it wrote. The fixture points the process-wide data directory at a
 * new temporary tree for each test, and helpers make persistent boards and list what lies on disk.
 * The last two tests work as a pair: the first runs this same program again as a child, with a
 * filter that selects the second, and they exchange values through the files.
 */
#include "platform/store/pasteboard.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/core/uuid.h"

extern char** environ;

namespace fs = std::filesystem;

namespace platform {
namespace {

// Set only in the child's environment. It passes the data directory on and tells PasteboardChild
// that it was started by its parent.
constexpr const char* kChildDirVariable = "PASTEBOARD_TEST_CHILD_DIR";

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
    // A single item is a single file holding just the value's bytes, which is why the test can
    // rewrite it directly.
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(fileText(files[0]), "first");
    std::ofstream(files[0], std::ios::binary | std::ios::trunc) << "changed outside";
    EXPECT_EQ(board->string(), "changed outside");
    // With the file gone the value is gone, so no copy in memory stands in for it.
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

    // In order: a byte that never occurs in UTF-8, an overlong form, a surrogate, a sequence cut
    // short, and a code point above U+10FFFF.
    const std::string notUTF8[] = {"\xff", "\xc0\xaf", "\xed\xa0\x80", "ab\xe2\x82", "\xf4\x90\x80\x80"};
    for (const auto& bytes : notUTF8) {
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        EXPECT_FALSE(board->string());
        EXPECT_EQ(board->dataForPasteboardType("public.utf8-plain-text"), bytes);  // the bytes stay readable
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << "caf\xc3\xa9 \xf0\x9f\x8e\xb2";
    EXPECT_EQ(board->string(), "caf\xc3\xa9 \xf0\x9f\x8e\xb2");

    // Not a regular file: a directory, a FIFO (must not block), a symlink.
    fs::remove(file);
    fs::create_directory(file);
    EXPECT_FALSE(board->string());
    fs::remove(file);
    // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
    // open would hang the test.
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    EXPECT_FALSE(board->string());
    fs::remove(file);
    std::ofstream(root / "target") << "elsewhere";
    // The target is a readable regular file, so an absent result means the link was not followed.
    fs::create_symlink(root / "target", file);
    EXPECT_FALSE(board->string());

    // A write replaces whatever is there.
    board->setString("again");
    EXPECT_EQ(board->string(), "again");
    // The write replaced the link itself; had it gone through the link, the target would now hold
    // "again".
    EXPECT_EQ(fileText(root / "target"), "elsewhere");
}

TEST_F(PasteboardTest, MarkingPersistentPrefersStoredItems) {
    // Both names are made here because the local variable fresh below hides the fixture's method.
    const std::string storedName = fresh("stored"), newName = fresh("new");
    // Left by another process: files in place before any object exists.
    fs::create_directories(root / "data" / storedName);
    std::ofstream(root / "data" / storedName / "public.utf8-plain-text") << "from disk";
    auto stored = Pasteboard::pasteboardWithName(storedName, false);
    // Lookup without creation succeeds because files exist on disk, and the board is persistent
    // without being marked. The test relies on such plain names being used unescaped as directory
    // and file names.
    ASSERT_TRUE(stored);
    EXPECT_TRUE(stored->isPersistent());
    EXPECT_EQ(stored->string(), "from disk");

    auto fresh = Pasteboard::pasteboardWithName(newName, true);
    fresh->setString("in memory");
    EXPECT_EQ(fresh->string(), "in memory");
    fresh->setPersistent(true);  // nothing stored: the memory item is written out
    EXPECT_EQ(fresh->string(), "in memory");
    // From here writes stay in memory, and the file keeps "in memory". That is why marking the
    // board persistent again brings back the older text and drops "memory only".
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

    const std::string filter = "--gtest_filter=PasteboardChild.ReadsAndAnswers";
    const std::string dirVariable = std::string(kChildDirVariable) + "=" + Pasteboard::dataDirectory();
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp;
    // The child gets a copy of the environment plus one variable. The parent's own environment
    // stays unchanged, so PasteboardChild still skips when this process reaches it.
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(dirVariable.c_str()));
    envp.push_back(nullptr);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Needed besides the exit status: a child that skipped its test would also exit with 0, but
    // the board would still hold the parent's text.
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

}  // namespace
}  // namespace platform
