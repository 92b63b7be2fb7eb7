// Named pasteboards. A persistent pasteboard is a directory under the data
// directory with one file per item type; names and types are percent-
// encoded into file names, values are replaced atomically (temporary file,
// fsync, rename) and readable by the owner only.
#include "platform/store/pasteboard.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/core/log.h"
#include "platform/core/uuid.h"

namespace platform {
namespace {

constexpr const char* kTextType = "public.utf8-plain-text";
// File names are at most 255 bytes; longer encodings are shortened.
constexpr std::size_t kMaxEncodedLength = 200;

using Items = std::map<std::string, std::string>;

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

// A file name for a pasteboard name or an item type: every byte outside
// [A-Za-z0-9._-] becomes "%XX", so no name can hold "/" or be "." or "..".
std::string encodeName(const std::string& name) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (isPlain(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    if (out.empty()) return "%";  // the empty name: "%" alone never comes from an escape
    if (out == "." || out == "..") return std::string(out.size() == 1 ? "%2E" : "%2E%2E");
    if (out.size() > kMaxEncodedLength) {
        char suffix[24];
        std::snprintf(suffix, sizeof suffix, "%%~%016llx", static_cast<unsigned long long>(fnv1a(name)));
        out = out.substr(0, kMaxEncodedLength) + suffix;
    }
    return out;
}

constexpr const char* kTempPrefix = "%tmp-";

// The item type a file name stands for; absent for names that no type
// encodes to (temporary files, shortened names, strays).
std::optional<std::string> decodeName(const std::string& file) {
    if (file == "%") return std::string();
    if (file == "%2E") return std::string(".");
    if (file == "%2E%2E") return std::string("..");
    auto digit = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
    };
    std::string out;
    for (std::size_t i = 0; i < file.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(file[i]);
        if (isPlain(c)) {
            out.push_back(static_cast<char>(c));
            continue;
        }
        if (c != '%' || i + 2 >= file.size()) return std::nullopt;
        const int hi = digit(file[i + 1]), lo = digit(file[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        const auto decoded = static_cast<unsigned char>(hi * 16 + lo);
        if (isPlain(decoded)) return std::nullopt;  // not how it would be encoded
        out.push_back(static_cast<char>(decoded));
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

std::string defaultDataDirectory() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return std::string(xdg) + "/wagerin/pasteboards";
    std::string home;
    if (const char* h = std::getenv("HOME"); h && h[0]) {
        home = h;
    } else if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) {
        home = pw->pw_dir;
    } else {
        home = "/tmp";
    }
    return home + "/.local/share/wagerin/pasteboards";
}

std::mutex gDirectoryMutex;
std::optional<std::string> gDataDirectory;

// Makes the directory and any missing parents, owner-only.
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

void syncDirectory(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Reads a regular file; absent when it is missing or cannot be read.
std::optional<std::string> readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string data;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

// Removes the temporary files that writers which died mid-write left
// behind. A temporary file is named "%tmp-<writer's pid>-<uuid>"; one whose
// writer no longer runs is never renamed into place.
void removeAbandonedTemporaryFiles(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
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
    for (const auto& file : abandoned) ::unlink((dir + "/" + file).c_str());
}

// The item files of a pasteboard directory (not temporary files).
std::vector<std::string> listItemFiles(const std::string& dir) {
    std::vector<std::string> files;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return files;
    while (dirent* entry = ::readdir(d)) {
        const std::string file = entry->d_name;
        if (file == "." || file == ".." || file.rfind(kTempPrefix, 0) == 0) continue;
        files.push_back(file);
    }
    ::closedir(d);
    return files;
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
    Items memory;  // the items while not persistent

    std::string directory(const std::string& name) const { return Pasteboard::dataDirectory() + "/" + encodeName(name); }

    // Writes one item in place of every stored one.
    bool writeItem(const std::string& name, const std::string& type, const std::string& data) {
        const std::string dir = directory(name);
        if (!makeDirectories(dir)) {
            log("Pasteboard: cannot make the directory for pasteboard \"" + name + "\"");
            return false;
        }
        const std::string file = encodeName(type);
        removeAbandonedTemporaryFiles(dir);
        const std::string temp = dir + "/" + kTempPrefix + std::to_string(::getpid()) + "-" + uuidString();
        const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            log("Pasteboard: cannot write pasteboard \"" + name + "\"");
            return false;
        }
        const bool written = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
        const bool closed = ::close(fd) == 0;
        if (!written || !closed || ::rename(temp.c_str(), (dir + "/" + file).c_str()) != 0) {
            ::unlink(temp.c_str());
            log("Pasteboard: cannot write pasteboard \"" + name + "\"");
            return false;
        }
        for (const auto& other : listItemFiles(dir))
            if (other != file) ::unlink((dir + "/" + other).c_str());
        syncDirectory(dir);
        return true;
    }

    // The stored item. A write puts its new item in place before it removes
    // the others, so a writer that died between the two leaves more than
    // one: the newest file is the pasteboard's item, the rest are leftovers
    // that the next write removes.
    Items readItems(const std::string& name) const {
        // A writer may replace the newest file between the listing and the
        // read: then the listing is taken again.
        for (int attempt = 0; attempt < 8; ++attempt) {
            bool vanished = false;
            Items items = readNewestItem(name, vanished);
            if (!vanished) return items;
        }
        return {};
    }

    Items readNewestItem(const std::string& name, bool& vanished) const {
        Items items;
        const std::string dir = directory(name);
        std::optional<std::string> newest;
        timespec newestTime{};
        for (const auto& file : listItemFiles(dir)) {
            struct stat st;
            if (::lstat((dir + "/" + file).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            const timespec t = st.st_mtim;
            if (!newest || t.tv_sec > newestTime.tv_sec ||
                (t.tv_sec == newestTime.tv_sec && t.tv_nsec > newestTime.tv_nsec)) {
                newest = file;
                newestTime = t;
            }
        }
        if (!newest) return items;
        auto type = decodeName(*newest);
        auto data = type ? readFile(dir + "/" + *newest) : std::nullopt;
        if (data) {
            items.emplace(*type, std::move(*data));
        } else if (type) {
            struct stat st;
            vanished = ::lstat((dir + "/" + *newest).c_str(), &st) != 0 && errno == ENOENT;
        }
        return items;
    }
};

Pasteboard::Pasteboard(std::string name) : name_(std::move(name)), state_(std::make_shared<State>()) {}

std::shared_ptr<Pasteboard> Pasteboard::pasteboardWithName(const std::string& name, bool create) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (auto it = r.boards.find(name); it != r.boards.end()) return it->second;
    auto board = std::make_shared<Pasteboard>(name);
    struct stat st;
    // Written by an earlier run or another process: persistent already.
    const bool stored = ::stat(board->state_->directory(name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (!stored && !create) return nullptr;
    board->state_->persistent = stored;
    r.boards.emplace(name, board);
    return board;
}

void Pasteboard::setDataDirectory(const std::string& path) {
    std::lock_guard lock(gDirectoryMutex);
    gDataDirectory = path;
}

std::string Pasteboard::dataDirectory() {
    std::lock_guard lock(gDirectoryMutex);
    if (!gDataDirectory) gDataDirectory = defaultDataDirectory();
    return *gDataDirectory;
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
        if (state_->readItems(name_).empty() && !state_->memory.empty()) {
            const auto& [type, data] = *state_->memory.begin();
            state_->writeItem(name_, type, data);
        }
        state_->memory.clear();
    } else {
        state_->memory = state_->readItems(name_);
    }
    state_->persistent = persistent;
}

std::optional<std::string> Pasteboard::string() const {
    auto data = dataForPasteboardType(kTextType);
    if (!data || !isValidUTF8(*data)) return std::nullopt;
    return data;
}

void Pasteboard::setString(const std::string& text) { setData(text, kTextType); }

std::optional<std::string> Pasteboard::dataForPasteboardType(const std::string& type) const {
    std::lock_guard lock(state_->mutex);
    if (!state_->persistent) {
        auto it = state_->memory.find(type);
        if (it == state_->memory.end()) return std::nullopt;
        return it->second;
    }
    Items items = state_->readItems(name_);
    auto it = items.find(type);
    if (it == items.end()) return std::nullopt;
    return std::move(it->second);
}

void Pasteboard::setData(const std::string& data, const std::string& type) {
    std::lock_guard lock(state_->mutex);
    if (!state_->persistent) {
        state_->memory.clear();
        state_->memory.emplace(type, data);
        return;
    }
    state_->writeItem(name_, type, data);
}

}  // namespace platform
