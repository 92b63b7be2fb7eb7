// Reading extension and application descriptors (formats in runtime.h).
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include <pugixml.hpp>

#include "runtime/runtime.h"

namespace rt {

namespace {

// parseRoot compares these with the root's xmlns character for character, so a different ending or
// a stray space refuses the whole descriptor.
constexpr std::string_view kExtensionNamespace = "urn:wagerin:runtime:extension:1";
constexpr std::string_view kApplicationNamespace = "urn:wagerin:runtime:application:1";

// Text made only of blanks comes back empty, so callers need a single empty() test for both blank
// and absent values.
std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    // Both positions are inclusive, hence the + 1: for "  ab " first is 2 and last is 3, giving a
    // length of 2.
    return std::string(text.substr(first, last - first + 1));
}

// pugixml answers a missing child with a null node whose text reads as "", so an absent element
// and an empty one look the same here. Callers that require the value must test for empty()
// themselves.
std::string childText(const pugi::xml_node& node, const char* name) {
    return trimmed(node.child(name).text().as_string());
}

bool isIdentifier(std::string_view name) {
    if (name.empty()) return false;
    // The cast matters because the <cctype> functions are undefined for negative values, which a
    // plain char holding a non-ASCII byte can have.
    const auto first = static_cast<unsigned char>(name.front());
    if (!std::isalpha(first) && first != '_') return false;
    for (const char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && u != '_') return false;
    }
    return true;
}

// A URL scheme: a letter, then letters, digits, "+", "-" or ".".
// A relative path that stays inside the bundle: not absolute, no "..".
bool leavesBundle(const std::string& text) {
    // The check is purely lexical and never touches the disk. Empty text counts as staying inside,
    // so callers reject it beforehand.
    const std::filesystem::path path(text);
    bool leaves = path.is_absolute() || path.has_root_name() || path.has_root_directory();
    // Whole path components are compared, not substrings: "a..b/c" passes, while "a/../b" is
    // refused even though it would resolve to "b".
    for (const auto& part : path) leaves = leaves || part == "..";
    return leaves;
}

bool isScheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme.front()))) return false;
    for (const char c : scheme) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
    }
    return true;
}

// The returned node is only a handle into `doc`, which is why the caller owns the document and
// must keep it alive while reading from the node. `what` starts every error message.
pugi::xml_node parseRoot(pugi::xml_document& doc, const std::string& xml, const char* rootName,
                         std::string_view expectedNamespace, const std::string& what) {
    const pugi::xml_parse_result parsed = doc.load_buffer(xml.data(), xml.size());
    if (!parsed) {
        throw Error(what + ": malformed XML at offset " + std::to_string(parsed.offset) + ": " +
                    parsed.description());
    }
    const pugi::xml_node root = doc.document_element();
    // Wrapping one side in a string_view makes this compare the characters; two const char* would
    // compare addresses.
    if (std::string_view(root.name()) != rootName) {
        throw Error(what + ": the root element must be <" + rootName + ">, not <" + root.name() + ">");
    }
    // pugixml does not resolve namespaces, so xmlns is read as an ordinary attribute. A root
    // written with a prefix, such as <x:extension>, already fails the name check above.
    const std::string_view ns = root.attribute("xmlns").as_string();
    if (ns != expectedNamespace) {
        throw Error(what + ": the namespace must be \"" + std::string(expectedNamespace) + "\", not \"" +
                    std::string(ns) + "\"");
    }
    return root;
}

std::string readFile(const std::string& path, const std::string& what) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw Error(what + " " + path + ": cannot be read");
    std::ostringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, and yields "", which the parser then
    // refuses as malformed.
    text << in.rdbuf();
    if (in.bad()) throw Error(what + " " + path + ": cannot be read");
    return text.str();
}

template <typename Descriptor>
Descriptor fromFileNamed(const std::string& path, const char* what) {
    // Reading stays outside the try because readFile already puts the path in its message; inside,
    // the path would appear twice.
    const std::string text = readFile(path, what);
    try {
        return Descriptor::fromText(text);
    } catch (const Error& e) {
        // Parse errors know only the text, so the path is added here, as in "a.xml: extension
        // descriptor: <id> is missing".
        throw Error(path + ": " + e.what());
    }
}

}  // namespace

// The name follows the build target, not the machine: a 32-bit x86 build on a 64-bit system still
// answers "linux-x86". Extension descriptors must use exactly this spelling in <platform name>.
const std::string& platformName() {
#if defined(__x86_64__)
    static const std::string name = "linux-x86_64";
#elif defined(__aarch64__)
    static const std::string name = "linux-arm64";
#elif defined(__i386__)
    static const std::string name = "linux-x86";
#else
    static const std::string name = "linux";
#endif
    return name;
}

ExtensionDescriptor ExtensionDescriptor::fromText(const std::string& xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = parseRoot(doc, xml, "extension", kExtensionNamespace, "extension descriptor");

    ExtensionDescriptor d;
    d.id = childText(root, "id");
    if (d.id.empty()) throw Error("extension descriptor: <id> is missing");
    d.version = childText(root, "versionNumber");

    // A default node is null and tests false, which is how the check after the loop recognises
    // that no platform matched.
    pugi::xml_node deployment;
    for (const pugi::xml_node platform : root.child("platforms").children("platform")) {
        // The first platform with this name decides. Later duplicates are ignored, even when the
        // first lacks <applicationDeployment> and causes an error.
        if (platform.attribute("name").as_string() == platformName()) {
            deployment = platform.child("applicationDeployment");
            if (!deployment) {
                throw Error("extension descriptor " + d.id + ": platform " + platformName() +
                            " has no <applicationDeployment>");
            }
            break;
        }
    }
    if (!deployment) {
        throw Error("extension descriptor " + d.id + ": no <platform name=\"" + platformName() + "\">");
    }
    // Only the initializer is required. An empty nativeLibrary or finalizer is accepted and left
    // for the user of the descriptor to handle.
    d.nativeLibrary = childText(deployment, "nativeLibrary");
    d.initializer = childText(deployment, "initializer");
    d.finalizer = childText(deployment, "finalizer");
    if (d.initializer.empty()) throw Error("extension descriptor " + d.id + ": <initializer> is missing");
    if (!isIdentifier(d.initializer)) {
        throw Error("extension descriptor " + d.id + ": initializer \"" + d.initializer +
                    "\" is not a C identifier");
    }
    if (!d.finalizer.empty() && !isIdentifier(d.finalizer)) {
        throw Error("extension descriptor " + d.id + ": finalizer \"" + d.finalizer + "\" is not a C identifier");
    }
    return d;
}

ExtensionDescriptor ExtensionDescriptor::fromFile(const std::string& path) {
    return fromFileNamed<ExtensionDescriptor>(path, "extension descriptor");
}

AppDescriptor AppDescriptor::fromText(const std::string& xml) {
    pugi::xml_document doc;
    const pugi::xml_node root = parseRoot(doc, xml, "application", kApplicationNamespace, "application descriptor");

    AppDescriptor d;
    d.id = childText(root, "id");
    if (d.id.empty()) throw Error("application descriptor: <id> is missing");
    d.version = childText(root, "versionNumber");

    d.content = childText(root, "content");
    if (d.content.empty()) throw Error("application descriptor " + d.id + ": <content> is missing");
    if (leavesBundle(d.content)) {
        throw Error("application descriptor " + d.id + ": content \"" + d.content +
                    "\" must be a path inside the bundle");
    }

    std::set<std::string> seen;
    // Without an <extensions> element this iterates over a null node and runs zero times, so the
    // list is optional.
    for (const pugi::xml_node node : root.child("extensions").children("extensionID")) {
        std::string id = trimmed(node.text().as_string());
        if (id.empty()) throw Error("application descriptor " + d.id + ": empty <extensionID>");
        // The id names the extension's folder in the bundle.
        if (leavesBundle(id))
            throw Error("application descriptor " + d.id + ": extension id \"" + id + "\" must name a folder inside the bundle");
        // The set detects repeats while the vector keeps document order: a, b, a becomes a, b.
        // insert copies the id, so moving it afterwards is fine.
        if (seen.insert(id).second) d.extensionIDs.push_back(std::move(id));
    }
    // The set is reused, and without clearing it a scheme spelled like an extension id would be
    // dropped as a repeat.
    seen.clear();
    for (const pugi::xml_node node : root.child("urlSchemes").children("scheme")) {
        std::string scheme = trimmed(node.text().as_string());
        // isScheme is false for empty text, so an empty <scheme> is refused here too.
        if (!isScheme(scheme)) {
            throw Error("application descriptor " + d.id + ": \"" + scheme + "\" is not a URL scheme");
        }
        if (seen.insert(scheme).second) d.urlSchemes.push_back(std::move(scheme));
    }
    for (const pugi::xml_node node : root.child("settings").children("setting")) {
        const std::string name = trimmed(node.attribute("name").as_string());
        if (name.empty()) throw Error("application descriptor " + d.id + ": a <setting> has no name");
        // emplace keeps the existing entry and reports false for a known name. Unlike repeated ids
        // or schemes, a repeated setting is an error, since its two values could differ. An empty
        // value is allowed.
        if (!d.settings.emplace(name, trimmed(node.text().as_string())).second) {
            throw Error("application descriptor " + d.id + ": setting \"" + name + "\" is given twice");
        }
    }
    return d;
}

AppDescriptor AppDescriptor::fromFile(const std::string& path) {
    return fromFileNamed<AppDescriptor>(path, "application descriptor");
}

}  // namespace rt
