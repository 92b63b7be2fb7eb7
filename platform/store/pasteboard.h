#pragma once
// Named pasteboards. A persistent pasteboard is kept as files under the data
// directory (one directory per pasteboard, one file per item type), each
// written to a temporary file and renamed into place with owner-only
// permissions, so a crash never leaves a torn value and other processes see
// what was written. Names and types are encoded before they become file
// names. Reads go to the files every time.
#include <memory>
#include <optional>
#include <string>

namespace platform {

class Pasteboard {
public:
    // The pasteboard of this name; made (empty, not persistent) when missing
    // and `create` is true, else absent when missing. One object per name.
    static std::shared_ptr<Pasteboard> pasteboardWithName(const std::string& name, bool create);

    // The directory that holds persistent pasteboards. Defaults to
    // "$XDG_DATA_HOME/wagerin/pasteboards" (or ~/.local/share/...); settable
    // by hosts and tests (applies to later reads and writes).
    static void setDataDirectory(const std::string& path);
    static std::string dataDirectory();

    const std::string& name() const { return name_; }
    bool isPersistent() const;
    // Marking persistent makes the stored items, if any, the pasteboard's
    // content; items written before it are written out.
    void setPersistent(bool persistent);

    // The text item (type "public.utf8-plain-text"): absent when none is
    // stored or the stored bytes are not UTF-8.
    std::optional<std::string> string() const;
    void setString(const std::string& text);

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
