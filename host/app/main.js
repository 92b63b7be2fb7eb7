// The sample app: what an app developer writes against the Wagerin SDK.
// It calls each of the extension's 18 functions: it signs the player in
// (with a stored token when it has one, whatever the player would do),
// stores the token, places every kind of bet, reads the wallet and the
// account, sends a batch of the four kinds of bet, logs out, and prints
// every status event as it arrives (access tokens hidden). It exits 0 when every
// expected event came, 1 with the reason otherwise.
var app = NativeApplication.nativeApplication;
var settings = app.settings || {};
var player = settings.player || "allow";      // what the player does on the page
var keepToken = settings.keepToken === "1";   // skip the logout at the end
var sdk = ExtensionContext.createExtensionContext("com.wagerin.sdk", "main");
if (!sdk) {
    say("The Wagerin extension is not available");
    app.exit(1);
}

function finish(status, reason) {
    if (reason) say(status === 0 ? "Done:" : "FAILED:", reason);
    app.exit(status);
}

var deadline = setTimeout(function () {
    finish(1, "timed out waiting for " +
        (phase === "authorize" ? "the authorization (player: " + player + ")" : Object.keys(pending).join(", ")));
}, Number(settings.timeoutMs || 60000));

// Events still expected, by code.
var pending = {};
function expect(code) { pending[code] = (pending[code] || 0) + 1; }
function arrived(code) {
    if (!pending[code]) return false;
    if (--pending[code] === 0) delete pending[code];
    return true;
}
function nothingPending() { return Object.keys(pending).length === 0; }

// Every line the app writes goes through say(), which hides access tokens:
// an "access_token" value, and a token quoted in a URL's query (a reply or
// an error's user info may quote the request, token included).
function hideTokens(text) {
    return String(text)
        .replace(/access_token=[^&"\s]*/g, "access_token=<hidden>")
        .replace(/(access_token\\*"\s*:\s*\\*")(?!<)[^"\\]*/g, "$1<hidden>");
}
function maskLevel(level) {
    if (level === "") return '""';
    try {
        return JSON.stringify(JSON.parse(level), function (key, value) {
            if (typeof value !== "string") return value;
            if (key === "access_token") return "<" + value.length + " characters>";
            return hideTokens(value);
        });
    } catch (e) {
        return hideTokens(level);
    }
}
function say() {
    trace(Array.prototype.map.call(arguments, hideTokens).join(" "));
}
function show(event) { say("EVENT " + event.code + " " + maskLevel(event.level)); }

var betData = JSON.stringify({ amount: 5, currency: "USD", selection: "home" });
var storedToken = null;
var phase = "authorize";

function placeBets() {
    phase = "bets";
    ["com.wagerin.bet.created", "com.wagerin.credit_bet.created", "com.wagerin.unbacked_bet.created",
     "com.wagerin.unbacked_credit_bet.created", "com.wagerin.user.wallet", "com.wagerin.user.account"].forEach(expect);
    sdk.call("bet", "game-1", betData, "nonce-bet");
    sdk.call("creditBet", "game-1", "game-2", betData, "nonce-credit");
    sdk.call("unbackedBet", "game-3", betData, "nonce-unbacked");
    sdk.call("unbackedCreditBet", "game-3", "game-4", betData, "nonce-unbacked-credit");
    sdk.call("userWallet");
    sdk.call("userAccount");
}

function sendBatch() {
    phase = "batch";
    var id = sdk.call("createBatchRequest");
    sdk.call("batchBet", id, "game-1", betData, "first");
    sdk.call("batchCreditBet", id, "game-1", "game-2", betData, "second");
    sdk.call("batchUnbackedBet", id, "game-3", betData, "third");
    sdk.call("batchUnbackedCreditBet", id, "game-3", "game-4", betData, "fourth");
    expect("com.wagerin.batch.complete");
    sdk.call("runBatch", id);
}

function end() {
    if (!keepToken) sdk.call("logout");
    clearTimeout(deadline);
    finish(0, "every expected event arrived");
}

sdk.addEventListener(StatusEvent.STATUS, function (event) {
    show(event);
    var code = event.code;
    if (phase === "authorize") {
        if (code === "com.wagerin.authorize.finished") {
            if (player !== "allow" && !storedToken) return finish(1, "the player did not allow, yet authorization finished");
            if (!storedToken) sdk.call("storeAccessToken", JSON.parse(event.level).access_token);
            return placeBets();
        }
        if (code === "com.wagerin.authorize.errored" && player === "deny") return finish(0, "the player denied access");
        if (code === "com.wagerin.authorize.canceled" && player === "close") return finish(0, "the player closed the page");
        return finish(1, "unexpected " + code + " " + maskLevel(event.level));
    }
    if (/errored$/.test(code) || !arrived(code)) return finish(1, "unexpected " + code + " " + maskLevel(event.level));
    if (!nothingPending()) return;
    if (phase === "bets") return sendBatch();
    if (phase === "batch") return end();
});

// The redirect back from the authorization page or the service's app.
app.addEventListener(InvokeEvent.INVOKE, function (event) {
    if (event.arguments.length > 0) sdk.call("handleOpenURL", event.arguments[0]);
});

sdk.call("init");  // does nothing, and raises no event
storedToken = sdk.call("getStoredAccessToken");
if (storedToken) {
    say("Signing in with the stored access token");
    sdk.call("authorize", settings.clientID, settings.clientSecret, settings.redirectURI, storedToken);
} else {
    say("Signing in through the service (player: " + player + ")");
    sdk.call("authorize", settings.clientID, settings.clientSecret, settings.redirectURI);
}
