#pragma once
// Named pasteboards. A persistent pasteboard is a folder under the data
// folder holding its one item as one file (type and bytes together), written
// to a temporary file and renamed into place with owner-only permissions, so
// a crash never leaves a torn value, a reader sees the old item or the new
// one, and other processes see what was written. Reads go to the file every
// time. The stored form is described in the README ("Pasteboards on disk").
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Pasteboard {
public:
    // The pasteboard of this name; made (empty, not persistent) when missing
    // and `create` is true, else absent when missing. One object per name.
    static std::shared_ptr<Pasteboard> pasteboardWithName(const std::string& name, bool create);

    // The folder that holds persistent pasteboards. Defaults to
    // "$XDG_DATA_HOME/wagerin/pasteboards" (or ~/.local/share/...); absent
    // when the process has neither, and then persistent pasteboards cannot
    // be stored (a logged error) and read as empty. Settable by hosts and
    // tests (applies to later reads and writes; "" sets none).
    static void setDataDirectory(const std::string& path);
    static std::optional<std::string> dataDirectory();

    const std::string& name() const { return name_; }
    bool isPersistent() const;
    // Marking persistent makes the stored items, if any, the pasteboard's
    // content; items written before it are written out.
    void setPersistent(bool persistent);

    // The text item (type "public.utf8-plain-text"): absent when none is
    // stored or the stored bytes are not UTF-8.
    std::optional<std::string> string() const;
    void setString(const std::string& text);

    // The pasteboard's one item and its type, read at once; absent when none.
    struct Item {
        std::string type;
        std::string data;
    };
    std::optional<Item> item() const;

    // Raw bytes stored under an item type; absent when none (or unreadable).
    std::optional<std::string> dataForPasteboardType(const std::string& type) const;
    // Replaces the pasteboard's items with this one item.
    void setData(const std::string& data, const std::string& type);

    explicit Pasteboard(std::string name);  // use pasteboardWithName

private:
    struct State;
    std::string name_;
    std::shared_ptr<State> state_;
};

}  // namespace platform
