// A script app on the Wagerin extension: it signs in with an access token the
// app already holds, places a bet, reads the wallet, prints each status event
// and exits 0 once both results arrived (1 on an error or after 60 seconds).
var app = NativeApplication.nativeApplication;
var settings = app.settings || {};
var sdk = ExtensionContext.createExtensionContext("com.wagerin.sdk", "main");
if (!sdk) {
    trace("The Wagerin extension is not available");
    app.exit(1);
}

var deadline = setTimeout(function () {
    trace("FAILED: no answer within 60 seconds");
    app.exit(1);
}, 60000);

function finish(status, reason) {
    clearTimeout(deadline);
    trace(status === 0 ? "Done:" : "FAILED:", reason);
    app.exit(status);
}

// The service echoes the request's query; the token in it is not printed.
function hidden(text) { return text.replace(/access_token=[^&"\s]*/g, "access_token=<hidden>"); }

sdk.addEventListener(StatusEvent.STATUS, function (event) {
    var code = event.code;
    if (code === "com.wagerin.authorize.finished") {
        trace("Signed in");
        sdk.call("bet", "game-1", JSON.stringify({ amount: 5, currency: "USD", selection: "home" }), "example-1");
        return;
    }
    trace("EVENT " + code + " " + hidden(event.level));
    if (/errored$/.test(code)) return finish(1, code);
    if (code === "com.wagerin.bet.created") return sdk.call("userWallet");
    if (code === "com.wagerin.user.wallet") return finish(0, "the bet and the wallet arrived");
    finish(1, "unexpected " + code);
});

if (!settings.exampleAccessToken) finish(1, "no access token (set exampleAccessToken)");
else sdk.call("authorize", settings.clientID, settings.clientSecret, settings.redirectURI, settings.exampleAccessToken);
