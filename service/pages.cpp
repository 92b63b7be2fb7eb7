// The service's HTML: the authorization page and the pages that the web
// view's tests load. Every value taken from a request is escaped for the
// place it lands in (HTML text, an attribute, a URL query, a script).
#include <algorithm>
#include <cctype>
#include <charconv>

#include "service/handlers.h"
#include "service/text.h"

namespace wagerin_service {

using nlohmann::json;

namespace {

// Looked up in the request and set in the reply under the same name, so that a browser keeps the
// value it was first given.
const std::string kSessionCookie = "wagerin-players";

// Only the title is escaped here. `head` and `body` go in as they are, so callers must escape each
// request value they put there.
Reply htmlReply(int status, const std::string& title, const std::string& head, const std::string& body) {
    Reply reply;
    reply.status = status;
    reply.contentType = "text/html; charset=utf-8";
    reply.body = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">"
                 "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\"><title>" +
                 text::htmlEscape(title) + "</title>" + head + "</head>\n<body>\n" + body + "\n</body></html>\n";
    reply.headers.emplace_back("Cache-Control", "no-store");
    return reply;
}

// A missing key and an empty value look the same to the caller; where the difference matters, the
// query itself has to be asked.
std::string value(const std::map<std::string, std::string>& query, const std::string& key) {
    auto it = query.find(key);
    return it == query.end() ? std::string() : it->second;
}

// Characters a cookie value may hold (RFC 6265 cookie-octet).
bool cookieValueOK(const std::string& v) {
    // The gaps between the ranges are the double quote, comma, semicolon and backslash; spaces,
    // control characters and bytes from 0x7F up fall outside too. An empty value passes.
    return std::all_of(v.begin(), v.end(), [](unsigned char c) {
        return c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) || (c >= 0x3C && c <= 0x5B) ||
               (c >= 0x5D && c <= 0x7E);
    });
}

// Characters a cookie name may hold (an RFC 7230 token).
bool cookieNameOK(const std::string& n) {
    static const std::string separators = "()<>@,;:\\\"/[]?={} \t";
    // An empty name is refused explicitly, because all_of holds for an empty string.
    return !n.empty() && std::all_of(n.begin(), n.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7F && separators.find(static_cast<char>(c)) == std::string::npos;
    });
}

// Goes through the pieces between semicolons and returns the first whose whole name matches. In
// "a=1; wagerin-players=ab" the second piece loses its leading space and gives "ab".
std::optional<std::string> cookieFromHeader(const std::string& header, const std::string& name) {
    std::size_t start = 0;
    while (start < header.size()) {
        std::size_t end = header.find(';', start);
        if (end == std::string::npos) end = header.size();
        std::string piece = header.substr(start, end - start);
        std::size_t first = piece.find_first_not_of(' ');
        if (first != std::string::npos) piece = piece.substr(first);
        std::size_t eq = piece.find('=');
        // Only the first equals sign divides name from value, so later ones stay in the value. A
        // piece without one is passed over.
        if (eq != std::string::npos && piece.substr(0, eq) == name) return piece.substr(eq + 1);
        start = end + 1;
    }
    return std::nullopt;
}

// A link target a page may use: any URL but one that runs script.
bool linkTargetOK(const std::string& url) {
    // Browsers drop tabs and line breaks inside a URL and ignore the case of its scheme, so the
    // test runs on a copy without blanks and in lower case: "Java\tScript:x" is compared as
    // "javascript:x". The caller's URL is not changed.
    std::string compact;
    for (unsigned char c : url) {
        if (c > 0x20 && c != 0x7F) compact.push_back(static_cast<char>(std::tolower(c)));
    }
    for (const char* scheme : {"javascript:", "vbscript:", "data:"}) {
        if (text::startsWith(compact, scheme)) return false;
    }
    return !url.empty();
}

// Escapes the message itself, so callers pass plain text.
Reply badRequestPage(const std::string& message) {
    return htmlReply(400, "Bad request", "", "<h1>Bad request</h1>\n<p>" + text::htmlEscape(message) + "</p>");
}

// The code is not escaped; request values have to go through text::scriptLiteral before they
// become part of it.
std::string script(const std::string& code) {
    return "<script>" + code + "</script>";
}

}  // namespace

Reply authorizationPage(Registry& registry, const std::map<std::string, std::string>& query,
                        const std::string& cookieHeader, bool fromTrack, bool overTLS) {
    std::vector<std::string> problems;
    if (fromTrack && value(query, "action") != "authorize") problems.push_back("The action must be authorize.");
    std::string clientID = value(query, "client_id");
    std::string redirectURI = value(query, "redirect_uri");
    std::string state = value(query, "state");
    auto client = registry.client(clientID);
    if (!client) {
        problems.push_back("The client_id is not known.");
    } else if (redirectURI != client->redirectURI) {
        problems.push_back("The redirect_uri does not match the client's.");
    }
    if (state.empty()) problems.push_back("The state is missing.");
    if (value(query, "response_type") != "code") problems.push_back("The response_type must be code.");

    if (!problems.empty()) {
        std::string list;
        for (const auto& p : problems) list += "<li>" + text::htmlEscape(p) + "</li>";
        Reply reply = htmlReply(400, "Authorization error", script("window.overlay_close_button = \"1\";"),
                                "<h1>This authorization request is not valid</h1>\n<ul class=\"errors\">" + list +
                                    "</ul>");
        return reply;
    }

    std::string code = registry.issueCode(clientID, kDefaultUserID);
    std::string back = redirectURI + (redirectURI.find('?') == std::string::npos ? "?" : "&");
    std::string withState = back + "state=" + text::urlEncode(state);
    auto link = [](const std::string& id, const std::string& href, const std::string& label) {
        return "<p><a id=\"" + id + "\" href=\"" + text::htmlEscape(href) + "\">" + label + "</a></p>\n";
    };
    std::string body = "<h1>Authorize " + text::htmlEscape(clientID) + "</h1>\n" +
                       "<p>This game asks to place bets and read your account.</p>\n" +
                       link("allow", withState + "&code=" + text::urlEncode(code), "Allow") +
                       link("deny", withState + "&error=access_denied&error_description=The+user+denied+access",
                            "Deny") +
                       link("close", withState + "&error=access_denied&error_description=user_close", "Close") +
                       link("close-action", back + "action=close", "Back to game");
    Reply reply = htmlReply(200, "Authorize", script("window.overlay_close_button = \"1\";"), body);

    auto existing = cookieFromHeader(cookieHeader, kSessionCookie);
    if (!existing || existing->empty() || !cookieValueOK(*existing))
        // Out of the pages' scripts always, and off the clear channel when set over TLS.
        reply.headers.emplace_back("Set-Cookie", kSessionCookie + "=" + text::randomHex(16) + "; Path=/" +
                                                     (overTLS ? "; Secure" : "") + "; HttpOnly");
    return reply;
}

std::optional<Reply> testPage(const std::string& path, const std::map<std::string, std::string>& query,
                              const std::function<void(std::chrono::milliseconds)>& sleep) {
    if (path == "/pages/plain") return htmlReply(200, "Plain", "", "<p id=\"plain\">A plain page.</p>");

    if (path == "/pages/close-button") {
        // The value as a script literal: JSON when it parses as JSON (1, 0,
        // null, {}), undefined for "undefined", otherwise a string ("" too).
        std::string given = query.count("value") ? query.at("value") : "1";
        std::string literal;
        if (given == "undefined") {
            literal = "undefined";
        } else {
            // With exceptions turned off, a failed parse gives a discarded value. The text hello
            // does not parse and becomes a string, while 1 stays a number.
            json parsed = json::parse(given, nullptr, false);
            literal = text::scriptLiteral(parsed.is_discarded() ? json(given) : parsed);
        }
        return htmlReply(200, "Close button", script("window.overlay_close_button = " + literal + ";"),
                         "<p>overlay_close_button is set.</p>");
    }

    if (path == "/pages/navigate" || path == "/pages/link") {
        std::string to = value(query, "to");
        if (!linkTargetOK(to)) return badRequestPage("The target must be a URL that runs no script.");
        if (path == "/pages/link")
            return htmlReply(200, "Link", "",
                             "<p><a id=\"go\" href=\"" + text::htmlEscape(to) + "\">Go</a></p>");
        // The zero timeout lets the load event finish before the page is left.
        return htmlReply(200, "Navigate",
                         script("window.addEventListener('load', function () { setTimeout(function () { "
                                "location.href = " +
                                text::scriptLiteral(to) + "; }, 0); });"),
                         "<p>Navigating.</p>");
    }

    if (path == "/pages/redirect") {
        std::string to = value(query, "to");
        // linkTargetOK skips over control characters, so they are refused here: a line break would
        // end the Location header early.
        bool controls = std::any_of(to.begin(), to.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
        if (!linkTargetOK(to) || controls) return badRequestPage("The target must be a URL that runs no script.");
        Reply reply = htmlReply(302, "Redirect", "", "<p>Moved.</p>");
        reply.headers.emplace_back("Location", to);
        return reply;
    }

    if (path == "/pages/set-cookie") {
        std::string name = value(query, "name");
        std::string cookieValue = value(query, "value");
        // These checks also keep a semicolon out, so that a value cannot add cookie attributes of
        // its own. An empty value is allowed, an empty name is not.
        if (!cookieNameOK(name) || !cookieValueOK(cookieValue))
            return badRequestPage("The cookie name or value holds characters a cookie cannot hold.");
        Reply reply = htmlReply(200, "Cookie", "", "<p>The cookie " + text::htmlEscape(name) + " is set.</p>");
        reply.headers.emplace_back("Set-Cookie", name + "=" + cookieValue + "; Path=/");
        return reply;
    }

    if (path == "/pages/loop") return htmlReply(200, "Loop", "", script("for (;;) {}"));
    if (path == "/pages/alloc")
        return htmlReply(200, "Alloc", "",
                         script("var kept = []; for (;;) { kept.push(new Array(1 << 20).fill(kept.length)); }"));
    // The addition after the inner call keeps each frame on the stack, so the recursion goes on
    // until the stack is full.
    if (path == "/pages/recurse")
        return htmlReply(200, "Recurse", "", script("function down(n) { return down(n + 1) + 1; } down(0);"));

    if (path == "/pages/redirect-loop") {
        long n = 0;
        std::string given = value(query, "n");
        // from_chars leaves n alone when the text does not start with a number, so a missing n
        // counts as 0 and leads to n=1; n=4 leads to n=5.
        std::from_chars(given.data(), given.data() + given.size(), n);
        // Each step is a page of its own that moves on by script, not an HTTP redirect, so a
        // client's redirect limit does not end the chain.
        return htmlReply(200, "Redirect loop", "",
                         script("location.href = " +
                                text::scriptLiteral("/pages/redirect-loop?n=" + std::to_string(n + 1)) + ";"));
    }

    if (path == "/pages/slow") {
        long ms = 1000;
        std::string given = value(query, "ms");
        std::from_chars(given.data(), given.data() + given.size(), ms);
        // The wait is kept between 0 and two minutes: ms=-5 gives no wait, ms=500000 gives 120000.
        // The worker thread is held meanwhile.
        sleep(std::chrono::milliseconds(std::clamp(ms, 0L, 120000L)));
        return htmlReply(200, "Slow", "", "<p id=\"plain\">A slow page.</p>");
    }
    return std::nullopt;
}

}  // namespace wagerin_service
