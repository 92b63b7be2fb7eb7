// Named pasteboards. A persistent pasteboard is a folder under the data
// folder that holds its one item as one file, "item": the item's type
// (percent-encoded), a line feed, then the item's bytes. A write makes a
// whole new file beside it and renames it over "item", so a reader, which
// opens "item" once, sees the old item or the new one: never none, never
// parts of both. Folders are the owner's alone (0700, files 0600); a board
// folder that is a link, someone else's, or writable by others is refused.
#include "platform/store/pasteboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/uuid.h"

namespace platform {
namespace {

constexpr const char* kTextType = "public.utf8-plain-text";
// The file of a board folder that holds the board's item.
constexpr const char* kItemFile = "item";
// Writers write "%tmp-<writer's pid>-<uuid>" and rename it to kItemFile.
constexpr const char* kTempPrefix = "%tmp-";
// File names are at most 255 bytes; longer encoded board names are shortened.
constexpr std::size_t kMaxEncodedLength = 200;

using Item = Pasteboard::Item;

bool isPlain(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::uint64_t fnv1a(const std::string& text) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    for (unsigned char c : text) {
        hash ^= c;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Every byte outside [A-Za-z0-9._-] becomes "%XX" (upper-case hex), so the
// result holds no "/" and no line feed.
std::string percentEncode(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isPlain(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The folder name of a board: its percent-encoding, with the names that
// would mean something else to the file system spelt apart.
std::string encodeBoardName(const std::string& name) {
    std::string out = percentEncode(name);
    if (out.empty()) return "%";  // "%" alone never comes from an escape
    if (out == ".") return "%2E";
    if (out == "..") return "%2E%2E";
    if (out.size() > kMaxEncodedLength) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%%~%016llx", static_cast<unsigned long long>(fnv1a(name)));
        out = out.substr(0, kMaxEncodedLength) + suffix;
    }
    return out;
}

// The type from an item file's first line: "%XX" (either case of hex) is
// the byte XX, any other byte stands for itself; absent when a "%" is not
// followed by two hex digits.
std::optional<std::string> decodeType(const std::string& line) {
    auto digit = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] != '%') {
            out.push_back(line[i]);
            continue;
        }
        if (i + 2 >= line.size()) return std::nullopt;
        const int hi = digit(line[i + 1]), lo = digit(line[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

bool isValidUTF8(const std::string& s) {
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        int length;
        std::uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + length > n) return false;
        for (int k = 1; k < length; ++k) {
            const unsigned char cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        if ((length == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (length == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += length;
    }
    return true;
}

// "$XDG_DATA_HOME/wagerin/pasteboards", else the home folder's
// ".local/share/wagerin/pasteboards" ($HOME, then the password database).
// Without either there is no private place: absent, never a shared folder.
std::optional<std::string> defaultDataDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/wagerin/pasteboards";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        home = pw->pw_dir;
    } else {
        return std::nullopt;
    }
    return home + "/.local/share/wagerin/pasteboards";
}

std::mutex gDirectoryMutex;
bool gDirectoryChosen = false;
std::optional<std::string> gDataDirectory;

// Makes the folder and any missing parents, owner-only.
bool makeDirectories(const std::string& path) {
    if (path.empty()) return false;
    std::string partial;
    std::size_t start = 0;
    while (start <= path.size()) {
        auto end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        partial = path.substr(0, end);
        start = end + 1;
        if (partial.empty()) continue;
        if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// A board's folder, opened for the reads and writes that follow, which all
// go through the open folder (never through its path again).
struct BoardFolder {
    enum class Status { Open, Missing, Refused };
    Status status = Status::Missing;
    FileDescriptor fd;
    std::string reason;  // why it is refused
};

BoardFolder refused(std::string reason) {
    BoardFolder folder;
    folder.status = BoardFolder::Status::Refused;
    folder.reason = std::move(reason);
    return folder;
}

// Opens the board's folder under the data folder, making both when `create`
// is set. A folder that is a symbolic link, is not the user's, or is
// writable by group or others is refused: another user could read or
// replace what is stored there.
BoardFolder openBoardFolder(const std::optional<std::string>& dataDirectory, const std::string& name, bool create) {
    if (!dataDirectory || dataDirectory->empty())
        return refused("there is no private data folder (neither XDG_DATA_HOME nor a home folder is set)");
    const std::string path = *dataDirectory + "/" + encodeBoardName(name);
    if (create) {
        if (!makeDirectories(*dataDirectory)) return refused("cannot make the data folder " + *dataDirectory);
        if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return refused("cannot make its folder " + path);
    }
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return {};
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refused("its folder " + path + " is a symbolic link");
        if (::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return refused(path + " is not a folder");
        return refused("cannot open its folder " + path);
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return refused("cannot open its folder " + path);
    if (st.st_uid != ::geteuid()) return refused("its folder " + path + " belongs to another user");
    if (st.st_mode & (S_IWGRP | S_IWOTH)) return refused("its folder " + path + " is writable by group or others");
    BoardFolder folder;
    folder.status = BoardFolder::Status::Open;
    folder.fd = std::move(fd);
    return folder;
}

// The folder's item: absent when there is none or it cannot be read (not
// a regular file, no line feed after the type, a type that does not decode).
std::optional<Item> readItem(int folder) {
    FileDescriptor fd(::openat(folder, kItemFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    const auto newline = bytes.find('\n');
    if (newline == std::string::npos) return std::nullopt;
    auto type = decodeType(bytes.substr(0, newline));
    if (!type) return std::nullopt;
    return Item{std::move(*type), bytes.substr(newline + 1)};
}

// Removes the temporary files that writers which died mid-write left
// behind; one whose writer no longer runs is never renamed into place.
void removeAbandonedTemporaryFiles(int folder) {
    const int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing < 0) return;
    DIR* d = ::fdopendir(listing);
    if (!d) {
        ::close(listing);
        return;
    }
    const std::string prefix = kTempPrefix;
    std::vector<std::string> abandoned;
    while (dirent* entry = ::readdir(d)) {
        const std::string file = entry->d_name;
        if (file.rfind(prefix, 0) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(file.c_str() + prefix.size(), &end, 10);
        if (pid <= 0 || !end || *end != '-' || pid == static_cast<long>(::getpid())) continue;
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) abandoned.push_back(file);
    }
    ::closedir(d);
    for (const auto& file : abandoned) ::unlinkat(folder, file.c_str(), 0);
}

// Puts one whole item file in place of the folder's item.
bool writeItem(int folder, const std::string& type, const std::string& data) {
    removeAbandonedTemporaryFiles(folder);
    const std::string temp = kTempPrefix + std::to_string(::getpid()) + "-" + uuidString();
    FileDescriptor fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    const bool written = ::fchmod(fd.get(), 0600) == 0 && writeAll(fd.get(), percentEncode(type) + "\n") &&
                         writeAll(fd.get(), data) && ::fsync(fd.get()) == 0;
    const bool closed = ::close(fd.release()) == 0;
    if (!written || !closed || ::renameat(folder, temp.c_str(), folder, kItemFile) != 0) {
        ::unlinkat(folder, temp.c_str(), 0);
        return false;
    }
    ::fsync(folder);
    return true;
}

struct Registry {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Pasteboard>> boards;
};

Registry& registry() {
    static auto* r = new Registry;
    return *r;
}

}  // namespace

struct Pasteboard::State {
    std::mutex mutex;
    bool persistent = false;
    std::optional<Item> memory;  // the item while not persistent

    bool write(const std::string& name, const std::string& type, const std::string& data) {
        BoardFolder folder = openBoardFolder(Pasteboard::dataDirectory(), name, true);
        if (folder.status != BoardFolder::Status::Open) {
            log("Pasteboard: cannot store pasteboard \"" + name + "\": " + folder.reason);
            return false;
        }
        if (!writeItem(folder.fd.get(), type, data)) {
            log("Pasteboard: cannot write pasteboard \"" + name + "\"");
            return false;
        }
        return true;
    }

    std::optional<Item> read(const std::string& name) const {
        BoardFolder folder = openBoardFolder(Pasteboard::dataDirectory(), name, false);
        if (folder.status == BoardFolder::Status::Refused) {
            // No data folder at all was logged when it was looked for.
            if (Pasteboard::dataDirectory()) log("Pasteboard: cannot read pasteboard \"" + name + "\": " + folder.reason);
            return std::nullopt;
        }
        if (folder.status == BoardFolder::Status::Missing) return std::nullopt;
        return readItem(folder.fd.get());
    }
};

Pasteboard::Pasteboard(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name, bool create) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.boards.find(name); it != r.boards.end()) return it->second;
    // Written by an earlier run or another process: persistent already.
    const auto dir = dataDirectory();
    const BoardFolder folder = openBoardFolder(dir, name, false);
    if (folder.status == BoardFolder::Status::Refused && dir)
        log("Pasteboard: ignoring stored pasteboard \"" + name + "\": " + folder.reason);
    const bool stored = folder.status == BoardFolder::Status::Open;
    if (!stored && !create) return nullptr;
    auto board = std::make_shared<Pasteboard>(name);
    board->state_->persistent = stored;
    r.boards.emplace(name, board);
    return board;
}

void Pasteboard::setDataDirectory(const std::string& path) {
    std::lock_guard lock(gDirectoryMutex);
    gDirectoryChosen = true;
    gDataDirectory = path.empty() ? std::nullopt : std::optional<std::string>(path);
}

std::optional<std::string> Pasteboard::dataDirectory() {
    std::lock_guard lock(gDirectoryMutex);
    if (!gDirectoryChosen) {
        gDirectoryChosen = true;
        gDataDirectory = defaultDataDirectory();
        if (!gDataDirectory)
            log("Pasteboard: no private data folder (neither XDG_DATA_HOME nor a home folder is set); persistent "
                "pasteboards cannot be stored and read as empty");
    }
    return gDataDirectory;
}

bool Pasteboard::isPersistent() const {
    std::lock_guard lock(state_->mutex);
    return state_->persistent;
}

void Pasteboard::setPersistent(bool persistent) {
    std::lock_guard lock(state_->mutex);
    if (persistent == state_->persistent) return;
    if (persistent) {
        // What is stored wins; otherwise what was written here goes out.
        if (!state_->read(name_) && state_->memory) state_->write(name_, state_->memory->type, state_->memory->data);
        state_->memory.reset();
    } else {
        state_->memory = state_->read(name_);
    }
    state_->persistent = persistent;
}

std::optional<std::string> Pasteboard::string() const {
    auto data = dataForPasteboardType(kTextType);
    if (!data || !isValidUTF8(*data)) return std::nullopt;
    return data;
}

void Pasteboard::setString(const std::string& text) { setData(text, kTextType); }

std::optional<Pasteboard::Item> Pasteboard::item() const {
    std::lock_guard lock(state_->mutex);
    return state_->persistent ? state_->read(name_) : state_->memory;
}

std::optional<std::string> Pasteboard::dataForPasteboardType(const std::string& type) const {
    std::optional<Item> stored = item();
    if (!stored || stored->type != type) return std::nullopt;
    return std::move(stored->data);
}

void Pasteboard::setData(const std::string& data, const std::string& type) {
    std::lock_guard lock(state_->mutex);
    if (!state_->persistent) {
        state_->memory = Item{type, data};
        return;
    }
    state_->write(name_, type, data);
}

}  // namespace platform
