// The extension and application descriptors on arbitrary XML. rt::Error is
// the expected outcome of a bad descriptor; an accepted one must hold what
// the loader relies on: symbol names that are C identifiers, a content path
// inside the bundle, URL schemes that are schemes.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include "fuzz/fuzz_check.h"
#include "runtime/runtime.h"

namespace {

bool isIdentifier(const std::string& name) {
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0]))) return false;
    for (unsigned char c : name) {
        if (!std::isalnum(c) && c != '_') return false;
    }
    return true;
}

// Texts are trimmed of XML's white space (space, tab, CR, LF).
bool isTrimmed(const std::string& text) {
    const auto xmlSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    return text.empty() || (!xmlSpace(text.front()) && !xmlSpace(text.back()));
}

void checkExtension(const std::string& xml) {
    rt::ExtensionDescriptor d;
    try {
        d = rt::ExtensionDescriptor::fromText(xml);
    } catch (const rt::Error&) {
        return;
    }
    FUZZ_CHECK(!d.id.empty() && isTrimmed(d.id), "an extension without a clean id");
    FUZZ_CHECK(isIdentifier(d.initializer), "an initializer that is not a C identifier");
    FUZZ_CHECK(d.finalizer.empty() || isIdentifier(d.finalizer), "a finalizer that is not a C identifier");
}

void checkApplication(const std::string& xml) {
    rt::AppDescriptor d;
    try {
        d = rt::AppDescriptor::fromText(xml);
    } catch (const rt::Error&) {
        return;
    }
    FUZZ_CHECK(!d.id.empty() && isTrimmed(d.id), "an application without a clean id");
    FUZZ_CHECK(!d.content.empty(), "an application without content");
    const std::filesystem::path content(d.content);
    FUZZ_CHECK(!content.is_absolute() && !content.has_root_directory(), "an absolute content path");
    for (const auto& part : content) FUZZ_CHECK(part != "..", "a content path that leaves the bundle");
    // Resolved under a bundle, the path stays inside it.
    const auto resolved = (std::filesystem::path("/bundle") / content).lexically_normal();
    FUZZ_CHECK(resolved.string().rfind("/bundle", 0) == 0, "a content path that resolves outside the bundle");

    std::set<std::string> ids(d.extensionIDs.begin(), d.extensionIDs.end());
    FUZZ_CHECK(ids.size() == d.extensionIDs.size(), "an extension id listed twice");
    for (const auto& id : d.extensionIDs) FUZZ_CHECK(!id.empty(), "an empty extension id");
    for (const auto& scheme : d.urlSchemes) {
        FUZZ_CHECK(!scheme.empty() && std::isalpha(static_cast<unsigned char>(scheme[0])), "a scheme without a letter first");
        for (unsigned char c : scheme) {
            FUZZ_CHECK(std::isalnum(c) || c == '+' || c == '-' || c == '.', "a scheme with a character schemes lack");
        }
    }
    for (const auto& [name, value] : d.settings) FUZZ_CHECK(!name.empty(), "a setting without a name");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string xml(reinterpret_cast<const char*>(data), size);
    checkExtension(xml);
    checkApplication(xml);
    return 0;
}
