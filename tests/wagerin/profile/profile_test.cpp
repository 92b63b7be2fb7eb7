// The developer profile against the local service's developer site.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/exception.h"
#include "platform/core/log.h"
#include "platform/core/main_loop.h"
#include "platform/store/pasteboard.h"
#include "platform/ui/alert.h"
#include "service/service.h"
#include "wagerin/WagerinProfile.h"
#include "wagerin/WagerinSettings.h"

// Checks the developer profile end to end: profile texts are written to named pasteboards,
// WagerinProfile::init reads them back, and verify asks a local HTTP service whether it vouches
// for them. The fixture shares one service across its tests, while the pasteboard directory,
// faults and recorded requests start fresh for each test. WagerinVerifyURL is a global that
// directs the client to that service and is put back afterwards. Replies reach the test through
// the main loop, so a test has to run the loop before it looks at a result. The truth-value rules
// for the "verified" field are checked on their own at the end.
extern char** environ;

namespace {

using namespace std::chrono_literals;

// Carries the parent test's pasteboard directory into the child process; when it is unset, the
// child test skips itself.
constexpr const char* kChildDirEnv = "WAGERIN_PROFILE_CHILD_DIR";
constexpr const char* kMessage =
    "You are using a wagerin profile. If you do not know what this means then you are likely seeing this by "
    "mistake. Please remove the profile by tapping the remove button.";

// The defaults make up a complete profile, so Texts{} is a full profile and not an empty one. An
// absent member means its pasteboard is not written at all, while an empty string writes an empty
// text.
struct Texts {
    std::optional<std::string> signature = "sig-1", clientID = "client-1", apiHost = "api.example.test",
                               authHost = "auth.example.test", expiry = "2030-01-01";
};

// The order here is the order of the values array in writeProfile and of the result of
// storedTexts. A change to one list has to be made in the other, since they are matched by index
// alone.
const std::vector<std::string*>& profileNames() {
    static const std::vector<std::string*> names = {&WagerinPasteBoardSignatureName, &WagerinPasteBoardClientIDName,
                                                    &WagerinPasteBoardAPIHostName, &WagerinPasteBoardAuthHostName,
                                                    &WagerinPasteBoardExpiryName};
    return names;
}

void writeProfile(const Texts& texts) {
    const std::optional<std::string>* values[] = {&texts.signature, &texts.clientID, &texts.apiHost, &texts.authHost,
                                                  &texts.expiry};
    for (std::size_t i = 0; i < profileNames().size(); ++i) {
        // Skipping leaves whatever the pasteboard already held, so a case that needs a missing
        // text has to clear the data directory first.
        if (!*values[i]) continue;
        auto pasteboard = platform::Pasteboard::pasteboardWithName(*profileNames()[i], true);
        pasteboard->setPersistent(true);
        pasteboard->setString(**values[i]);
    }
}

// Reads the five texts back in profileNames() order. An absent entry and an empty one stay
// distinct, which lets the removal test tell blanked texts from deleted ones.
std::vector<std::optional<std::string>> storedTexts() {
    std::vector<std::optional<std::string>> texts;
    for (const std::string* name : profileNames()) {
        auto pasteboard = platform::Pasteboard::pasteboardWithName(*name, true);
        pasteboard->setPersistent(true);
        texts.push_back(pasteboard->string());
    }
    return texts;
}

wagerin_service::ProfileTexts serviceTexts(const Texts& t) {
    // The service's order differs from that of Texts: the expiry comes second and the client id
    // last. The values are strings matched by position, so a swap would still compile. An absent
    // text becomes empty, as the query sends an absent expiry.
    return {t.signature.value_or(""), t.expiry.value_or(""), t.apiHost.value_or(""), t.authHost.value_or(""),
            t.clientID.value_or("")};
}

// A fault applies to paths under the prefix, so "/profiles" catches the verification request.
// Kinds built without a body and status keep the empty body and 200.
wagerin_service::Fault fault(const std::string& prefix, wagerin_service::Fault::Kind kind, std::string body = "",
                             int status = 200, int times = -1) {
    wagerin_service::Fault f;
    f.pathPrefix = prefix;
    f.kind = kind;
    f.body = std::move(body);
    f.status = status;
    f.times = times;
    return f;
}

std::string makeTempDir() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (std::filesystem::temp_directory_path() / "wagerin-profile-XXXXXX").string();
    return mkdtemp(pattern.data());
}

class ProfileTest : public testing::Test {
protected:
    // Runs once for the whole suite. The port can be asked for in SetUp because the service has
    // been started here.
    static void SetUpTestSuite() {
        certDir_ = makeTempDir();
        wagerin_service::Options options;
        options.certDirectory = certDir_;
        service_ = new wagerin_service::Service(options);
        service_->start();
    }
    static void TearDownTestSuite() {
        // The service goes before the certificate directory it was given.
        delete service_;
        service_ = nullptr;
        std::filesystem::remove_all(certDir_);
    }

    void SetUp() override {
        dataDir_ = makeTempDir();
        // Has to come before the test's first pasteboard access, so that profiles are read from
        // and written to this test's own directory.
        platform::Pasteboard::setDataDirectory(dataDir_);
        savedVerifyURL_ = WagerinVerifyURL;
        WagerinVerifyURL = "127.0.0.1:" + std::to_string(service_->httpPort());
        service_->clearFaults();
        service_->clearRequests();
        // Visible alerts are shared by the whole process, so leftovers would spoil the counts.
        // Dismissing without callbacks keeps an old alert from telling its delegate about a
        // button.
        platform::ui::AlertView::dismissAllWithoutCallbacks();
    }
    void TearDown() override {
        platform::ui::AlertView::dismissAllWithoutCallbacks();
        WagerinVerifyURL = savedVerifyURL_;
        std::filesystem::remove_all(dataDir_);
    }

    // Verifies and waits for the completion; then gives a second completion
    // a moment to show up.
    int verifyAndWait(const std::shared_ptr<WagerinProfile>& profile) {
        // The counter is shared with the completion because the completion may still arrive after
        // the wait has timed out and this function has returned. The result is the number of
        // completions, so callers expect exactly 1.
        auto calls = std::make_shared<int>(0);
        profile->verify([calls] { ++*calls; });
        EXPECT_TRUE(platform::runMainLoopUntil([&] { return *calls > 0; }, 10s)) << "no completion";
        EXPECT_TRUE(profile->loadedVerification());
        platform::runMainLoopFor(100ms);
        return *calls;
    }

    std::vector<wagerin_service::RecordedRequest> verifications() const {
        // The argument has no trailing slash, though the recorded path ends in one.
        return service_->requestsTo("/profiles/verification");
    }

    static void expectDefaults(const WagerinProfile& profile) {
        // ASSERT returns from this helper only; the calling test goes on. It is here to keep the
        // two dereferences below from touching an absent URL.
        ASSERT_TRUE(profile.apiURL());
        ASSERT_TRUE(profile.authURL());
        EXPECT_EQ(profile.apiURL()->absoluteString(), WagerinAPIURL);
        EXPECT_EQ(profile.authURL()->absoluteString(), WagerinAuthorizeURL);
    }

    static inline wagerin_service::Service* service_ = nullptr;
    static inline std::string certDir_;
    std::string dataDir_;
    std::string savedVerifyURL_;
};

TEST_F(ProfileTest, WithoutAProfileVerifyCompletesAtOnceAndSendsNothing) {
    // The pass without pasteboards has to come first, while the directory is still untouched; the
    // second pass then writes five empty texts into it.
    for (bool writeEmpty : {false, true}) {
        SCOPED_TRACE(writeEmpty ? "five empty pasteboards" : "no pasteboards");
        if (writeEmpty) writeProfile({"", "", "", "", ""});
        platform::LogCapture log;
        auto profile = WagerinProfile::init();
        EXPECT_FALSE(profile->hasProfile());
        int calls = 0;
        profile->verify([&] { ++calls; });
        // Checked before the loop runs, which shows that the completion is called inside verify
        // itself. Wagerin::initWithClientID has to be ready for that.
        EXPECT_EQ(calls, 1);
        platform::runMainLoopFor(100ms);
        EXPECT_EQ(calls, 1);
        // Without a profile the flag stays false, yet the hosts are available. That is why
        // Wagerin::verificationPending asks for hasProfile as well.
        EXPECT_FALSE(profile->loadedVerification());
        expectDefaults(*profile);
        EXPECT_TRUE(log.lines().empty());
        EXPECT_TRUE(platform::ui::AlertView::visibleAlerts().empty());
    }
    // Requests are cleared in SetUp and not between the passes, so this covers both of them.
    EXPECT_TRUE(verifications().empty());
}

TEST_F(ProfileTest, EachRequiredTextMissingOrEmptyMeansNoProfile) {
    using Member = std::optional<std::string> Texts::*;
    // Pointers to members let one loop blank one text at a time: four texts, each missing and then
    // empty, give eight profiles with a single gap.
    const std::pair<const char*, Member> required[] = {{"signature", &Texts::signature},
                                                       {"client id", &Texts::clientID},
                                                       {"api host", &Texts::apiHost},
                                                       {"auth host", &Texts::authHost}};
    for (const auto& [label, member] : required) {
        for (const std::optional<std::string>& value : {std::optional<std::string>(), std::optional<std::string>("")}) {
            SCOPED_TRACE(std::string(label) + (value ? " empty" : " missing"));
            // Without this the text written in the round before would still be there, and the
            // "missing" case would find a complete profile.
            std::filesystem::remove_all(dataDir_);
            Texts texts;
            texts.*member = value;
            writeProfile(texts);
            EXPECT_FALSE(WagerinProfile::init()->hasProfile());
        }
    }
    // The expiry is not required.
    for (const std::optional<std::string>& expiry : {std::optional<std::string>(), std::optional<std::string>("")}) {
        // The loop above ended with an expiry of "2030-01-01" stored, which the absent case would
        // otherwise read.
        std::filesystem::remove_all(dataDir_);
        Texts texts;
        texts.expiry = expiry;
        writeProfile(texts);
        EXPECT_TRUE(WagerinProfile::init()->hasProfile());
    }
}

TEST_F(ProfileTest, AVouchedProfileGivesItsHostsAndShowsTheAlert) {
    Texts texts;
    texts.apiHost = "127.0.0.1:8123";  // a host with a port goes in unchanged
    writeProfile(texts);
    // Has to be registered before verify is called; the service answers true for these texts and
    // false for ones it does not vouch for.
    service_->vouchForProfile(serviceTexts(texts));

    platform::LogCapture log;
    auto profile = WagerinProfile::init();
    ASSERT_TRUE(profile->hasProfile());
    EXPECT_EQ(verifyAndWait(profile), 1);

    EXPECT_TRUE(profile->verified());
    EXPECT_EQ(profile->apiURL()->absoluteString(), "http://127.0.0.1:8123");
    EXPECT_EQ(profile->authURL()->absoluteString(), "http://auth.example.test/authorize");
    // Comparing the whole list pins the order and shows that no further line is logged, such as
    // one with the signature or client id.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"Using Profile API Host:127.0.0.1:8123 Auth Host:auth.example.test",
                                                     "Profile Verification Loaded: {\"verified\":true}"}));

    const auto requests = verifications();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/profiles/verification/");
    // An exact map, so an extra parameter fails as well. The values of api_url and auth_url are
    // hosts without a scheme, despite their names.
    EXPECT_EQ(requests[0].query, (std::map<std::string, std::string>{{"signature", "sig-1"},
                                                                      {"expiry", "2030-01-01"},
                                                                      {"api_url", "127.0.0.1:8123"},
                                                                      {"auth_url", "auth.example.test"},
                                                                      {"client_id", "client-1"}}));
    EXPECT_TRUE(requests[0].body.empty());

    const auto alerts = platform::ui::AlertView::visibleAlerts();
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0]->title(), "Wagerin Profile");
    EXPECT_EQ(alerts[0]->message(), kMessage);
    EXPECT_EQ(alerts[0]->buttonTitles(), (std::vector<std::string>{"Continue", "Remove"}));
    // Index 0 is "Continue", which makes "Remove" index 1; the removal test taps by these numbers.
    EXPECT_EQ(alerts[0]->cancelButtonIndex(), 0);
}

TEST_F(ProfileTest, AVouchedHostThatIsNoURLGivesAnAbsentURL) {
    Texts texts;
    texts.apiHost = "api host";
    writeProfile(texts);
    service_->vouchForProfile(serviceTexts(texts));
    auto profile = WagerinProfile::init();
    EXPECT_EQ(verifyAndWait(profile), 1);
    ASSERT_TRUE(profile->verified());
    // The profile stays verified and the URL is absent rather than the default. Wagerin then
    // reports a request as invalid instead of sending it to the default host.
    EXPECT_FALSE(profile->apiURL());
    EXPECT_EQ(profile->authURL()->absoluteString(), "http://auth.example.test/authorize");
}

TEST_F(ProfileTest, RepliesWithoutATrueVerifiedGiveTheDefaultsAndStillShowTheAlert) {
    struct Case {
        const char* label;
        std::optional<wagerin_service::Fault> fault;  // none: the site answers {"verified": false}
        bool verified;
    } cases[] = {
        {"not vouched", std::nullopt, false},
        {"empty object", fault("/profiles", wagerin_service::Fault::Kind::Status, "{}"), false},
        {"array", fault("/profiles", wagerin_service::Fault::Kind::Status, "[true]"), false},
        {"text no", fault("/profiles", wagerin_service::Fault::Kind::Status, R"({"verified":"no"})"), false},
        {"text yes", fault("/profiles", wagerin_service::Fault::Kind::Status, R"({"verified":" +0yes"})"), true},
        {"status 500", fault("/profiles", wagerin_service::Fault::Kind::Status, R"({"verified":1})", 500), true},
        // A body that is not UTF-8 is an absent reply, which is not a true one.
        {"not UTF-8", fault("/profiles", wagerin_service::Fault::Kind::NotUTF8), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service_->clearFaults();
        if (c.fault) service_->addFault(*c.fault);
        platform::ui::AlertView::dismissAllWithoutCallbacks();
        writeProfile({});
        platform::LogCapture log;
        auto profile = WagerinProfile::init();
        EXPECT_EQ(verifyAndWait(profile), 1);
        EXPECT_EQ(profile->verified(), c.verified);
        if (!c.verified) expectDefaults(*profile);
        EXPECT_EQ(platform::ui::AlertView::visibleAlerts().size(), 1u);
        EXPECT_TRUE(log.contains("Profile Verification Loaded: ")) << c.label;
        EXPECT_FALSE(log.contains("Verifcation Failed:")) << c.label;
    }
}

TEST_F(ProfileTest, AFailedVerificationGivesTheDefaultsWithoutAnAlert) {
    using Kind = wagerin_service::Fault::Kind;
    struct Case {
        const char* label;
        std::optional<Kind> fault;  // none: the service is down
        const char* description;
    } cases[] = {
        {"not JSON", Kind::NotJSON, "The reply is not JSON text"},
        {"empty", Kind::Empty, "The reply is not JSON text"},
        {"dropped", Kind::Drop, nullptr},
        {"service stopped", std::nullopt, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        service_->clearFaults();
        std::optional<wagerin_service::Service> down;
        if (c.fault) {
            service_->addFault(fault("/profiles", *c.fault));
        } else {
            down.emplace(wagerin_service::Options{.certDirectory = certDir_});
            down->start();
            WagerinVerifyURL = "127.0.0.1:" + std::to_string(down->httpPort());
            down->stop();
        }
        writeProfile({});
        platform::LogCapture log;
        auto profile = WagerinProfile::init();
        EXPECT_EQ(verifyAndWait(profile), 1);
        EXPECT_FALSE(profile->verified());
        expectDefaults(*profile);
        EXPECT_TRUE(platform::ui::AlertView::visibleAlerts().empty());
        const auto lines = log.lines();
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("Verifcation Failed:", 0), 0u) << lines.back();
        if (c.description) {
            EXPECT_EQ(lines.back(), std::string("Verifcation Failed:") + c.description);
        }
        EXPECT_FALSE(log.contains("Profile Verification Loaded"));
        WagerinVerifyURL = "127.0.0.1:" + std::to_string(service_->httpPort());
    }
}

TEST_F(ProfileTest, HostsRaiseUntilTheVerificationAnswers) {
    writeProfile({});
    auto profile = WagerinProfile::init();
    // Both getters raise the same name and reason, so apiURL speaks of the Auth URL too.
    for (auto getter : {&WagerinProfile::apiURL, &WagerinProfile::authURL}) {
        try {
            ((*profile).*getter)();
            ADD_FAILURE() << "no exception";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), "Verification not loaded");
            EXPECT_EQ(e.reason(), "Trying to access Auth URL before verification has been loaded");
        }
    }
    EXPECT_EQ(verifyAndWait(profile), 1);
    // Nobody vouched for this profile, so the answer is false and the getters return the defaults
    // instead of raising.
    EXPECT_NO_THROW(expectDefaults(*profile));
}

TEST_F(ProfileTest, TheQueryIsPercentEncodedAndAnAbsentExpiryIsSentEmpty) {
    Texts texts;
    // Holds characters with a meaning of their own in a query: a bare "+" may be read as a space,
    // and a "=" would blur where the value starts.
    texts.signature = "a+b/c=d e";
    texts.expiry.reset();
    writeProfile(texts);
    auto profile = WagerinProfile::init();
    const auto url = profile->verifyProfileURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->absoluteString().rfind("http://" + WagerinVerifyURL + "/profiles/verification/?", 0), 0u);

    EXPECT_EQ(verifyAndWait(profile), 1);
    const auto requests = verifications();
    ASSERT_EQ(requests.size(), 1u);
    // The raw query shows what the client encoded, with the space as %20 rather than "+"; the
    // decoded value below shows that it survives the round trip.
    const std::string& raw = requests[0].rawQuery;
    EXPECT_NE(raw.find("signature=a%2Bb%2Fc%3Dd%20e"), std::string::npos) << raw;
    EXPECT_EQ(requests[0].query.at("signature"), "a+b/c=d e");
    ASSERT_TRUE(requests[0].query.count("expiry"));
    // The key is sent with an empty value and not dropped, so the query still has five parameters.
    EXPECT_EQ(requests[0].query.at("expiry"), "");
    EXPECT_EQ(requests[0].query.size(), 5u);
}

TEST_F(ProfileTest, UrlForDomainEncodesPairsAndRejectsNonASCII) {
    // No texts are written first: building a URL does not depend on a stored profile.
    auto profile = WagerinProfile::init();
    // The "?" is added even without parameters. Below, an absent value gives "c=", and the "&"
    // inside a value becomes %26 so that it does not start a new pair.
    EXPECT_EQ(profile->urlForDomain("http://h/p", {})->absoluteString(), "http://h/p?");
    EXPECT_EQ(profile->urlForDomain("http://h/p", {{"a b", "1&2"}, {"c", std::nullopt}})->absoluteString(),
              "http://h/p?a%20b=1%262&c=");
    // One text outside ASCII makes the whole URL absent, rather than leaving the pair out.
    EXPECT_FALSE(profile->urlForDomain("http://h/p", {{"k", "caf\u00e9"}}));
}

TEST_F(ProfileTest, AProfileNotVerifiableFromItsTextsEndsAsAFailure) {
    Texts texts;
    // The host is not empty, so the profile counts as present; it is the verification URL that
    // cannot be built. The completion still has to come, or a client would hold its requests for
    // good.
    texts.authHost = "h\u00f4te";  // cannot be percent-encoded
    writeProfile(texts);
    platform::LogCapture log;
    auto profile = WagerinProfile::init();
    EXPECT_EQ(verifyAndWait(profile), 1);
    EXPECT_FALSE(profile->verified());
    EXPECT_TRUE(log.contains("Verifcation Failed:"));
    EXPECT_TRUE(verifications().empty());
}

TEST_F(ProfileTest, ThePendingVerificationKeepsTheProfileAlive) {
    writeProfile({});
    service_->vouchForProfile(serviceTexts({}));
    auto slow = fault("/profiles", wagerin_service::Fault::Kind::None);
    // Holds the reply back long enough for the local profile pointer below to go out of scope
    // first.
    slow.delay = 100ms;
    service_->addFault(slow);
    int calls = 0;
    std::weak_ptr<WagerinProfile> weak;
    {
        auto profile = WagerinProfile::init();
        weak = profile;
        profile->verify([&] { ++calls; });
    }
    // The local pointer is gone, so whatever still holds the profile belongs to the pending
    // verification.
    EXPECT_FALSE(weak.expired());
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return calls > 0; }, 10s));
    // The alert is still up when the profile is expected to expire next, so an alert must not own
    // its delegate.
    EXPECT_EQ(platform::ui::AlertView::visibleAlerts().size(), 1u);
    // Released once the reply handler is done with its callbacks.
    EXPECT_TRUE(platform::runMainLoopUntil([&] { return weak.expired(); }, 2s));
}

TEST_F(ProfileTest, ContinueKeepsAndRemoveBlanksTheProfileForLaterClients) {
    writeProfile({});
    service_->vouchForProfile(serviceTexts({}));
    auto profile = WagerinProfile::init();
    EXPECT_EQ(verifyAndWait(profile), 1);
    ASSERT_TRUE(profile->verified());

    // The delegate is told on the main loop, after the tap.
    auto tap = [&](long index) {
        auto alerts = platform::ui::AlertView::visibleAlerts();
        ASSERT_EQ(alerts.size(), 1u);
        alerts[0]->tapButtonAtIndex(index);
        // For "Remove" the wait ends as soon as the profile is gone. For "Continue" the condition
        // stays false and the full 200 ms pass, which gives a wrong removal time to show.
        platform::runMainLoopUntil([&] { return !profile->hasProfile(); }, 200ms);
    };

    tap(0);
    EXPECT_TRUE(profile->hasProfile());
    EXPECT_EQ(profile->apiURL()->absoluteString(), "http://api.example.test");

    // The first tap used up the original alert. This one has the same buttons and the same
    // delegate, so tapping index 1 takes the removal path.
    platform::ui::AlertView::create("Wagerin Profile", kMessage, profile, "Continue", {"Remove"})->show();
    tap(1);
    EXPECT_FALSE(profile->hasProfile());
    // Removal changes hasProfile alone; the verification flags keep their values, and the getters
    // fall back to the defaults even though verified() is still true.
    EXPECT_TRUE(profile->loadedVerification());
    EXPECT_TRUE(profile->verified());
    expectDefaults(*profile);
    // Five empty strings and not five absent ones: the texts are overwritten, so later readers
    // find a pasteboard with nothing in it.
    EXPECT_EQ(storedTexts(), std::vector<std::optional<std::string>>(5, std::string()));
    EXPECT_FALSE(WagerinProfile::init()->hasProfile());

    // A later run of the program finds no profile either.
    const std::string filter = "--gtest_filter=ProfileChild.FindsNoProfile";
    // argv and envp keep raw pointers into these strings, which therefore have to stay alive until
    // posix_spawn has returned.
    const std::string env = std::string(kChildDirEnv) + "=" + dataDir_;
    std::vector<char*> argv = {const_cast<char*>("/proc/self/exe"), const_cast<char*>(filter.c_str()), nullptr};
    std::vector<char*> envp = {const_cast<char*>(env.c_str())};
    // The child gets the parent's environment plus the directory; both arrays have to end in a
    // null pointer.
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    pid_t child = 0;
    // On Linux /proc/self/exe names the running program, so the child is this same test binary,
    // limited by the filter to one test.
    ASSERT_EQ(posix_spawn(&child, "/proc/self/exe", nullptr, nullptr, argv.data(), envp.data()), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // An exit code exists only after a normal exit; a child ended by a signal fails here first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run by the test above in a new process.
TEST(ProfileChild, FindsNoProfile) {
    const char* dir = std::getenv(kChildDirEnv);
    // In a normal run of the whole binary there is no directory to look at; the skip also ends the
    // test at this point.
    if (!dir) GTEST_SKIP() << "run as a child process only";
    platform::Pasteboard::setDataDirectory(dir);
    EXPECT_EQ(storedTexts(), std::vector<std::optional<std::string>>(5, std::string()));
    auto profile = WagerinProfile::init();
    EXPECT_FALSE(profile->hasProfile());
    int calls = 0;
    profile->verify([&] { ++calls; });
    // No service is set up in this process. The completion comes at once because an empty profile
    // needs no request.
    EXPECT_EQ(calls, 1);
}

// For texts, the cases fit one rule: pass over leading blanks, one sign and zeros, then look at
// the next character. "  +007" reaches 7 and is true; "0.9" stops at the point and is false,
// although the number 0.25 is true. The largest unsigned 64-bit value checks that numbers beyond
// the signed range count as nonzero. Null, arrays, objects and a null pointer are false.
TEST(WagerinTruthValue, FollowsTheTextAndNumberRules) {
    using nlohmann::json;
    const std::pair<json, bool> cases[] = {
        {true, true},          {false, false},        {1, true},           {-3, true},
        {0, false},            {0.0, false},          {0.25, true},        {18446744073709551615ull, true},
        {"YES", true},         {"yes", true},         {"True", true},      {"t", true},
        {"1", true},           {"  +007", true},      {"\t-9", true},      {"000", false},
        {"0", false},          {"no", false},         {"false", false},    {"", false},
        {"  ", false},         {"0.9", false},        {"-", false},        {"x1", false},
        {nullptr, false},      {json::array({true}), false},               {json::object(), false},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(WagerinTruthValue(&value), expected) << value.dump();
    EXPECT_FALSE(WagerinTruthValue(nullptr));
}

}  // namespace
