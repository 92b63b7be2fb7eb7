/*
 * Makes a random UUID with GLib, copies it into a std::string, frees GLib's buffer and upper-cases
 * the copy.
 */
#include "platform/core/uuid.h"

#include <glib.h>

#include <cctype>

namespace platform {

std::string uuidString() {
    gchar* raw = g_uuid_string_random();  // random version 4, lower case
    std::string text(raw);
    g_free(raw);
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace platform
