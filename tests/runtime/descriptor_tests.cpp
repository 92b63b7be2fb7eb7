// Extension and application descriptors, and the packaging tool's checks.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "runtime/runtime.h"

namespace {

// Feeds small XML strings to the extension and application descriptor parsers and compares the
// fields or the error text that come back, then runs the packaging tool as a child process on a
// descriptor with no platform entry. extensionXML and deployment nest to build an extension
// document, and appXML wraps the body of an application document, so a case spells out little more
// than the elements it is about. The failure cases sit in tables that pair an input with a
// fragment of the expected message, which leaves the rest of the wording free to change.
std::string extensionXML(const std::string& inner, const std::string& ns = "urn:wagerin:runtime:extension:1") {
    return "<extension xmlns=\"" + ns + "\">" + inner + "</extension>";
}

// Puts an other-os entry, whose initializer is Wrong, ahead of the requested platform, so a parser
// that simply took the first platform element would return the wrong name. Passing a platform
// other than the running one gives a document with entries but no match.
std::string deployment(const std::string& inner, const std::string& platform = rt::platformName()) {
    return "<platforms><platform name=\"other-os\"><applicationDeployment><initializer>Wrong</initializer>"
           "</applicationDeployment></platform><platform name=\"" + platform + "\"><applicationDeployment>" +
           inner + "</applicationDeployment></platform></platforms>";
}

TEST(ExtensionDescriptor, ReadsTheFieldsOfThisPlatform) {
    const auto d = rt::ExtensionDescriptor::fromText(extensionXML(
        "<id> com.wagerin.sdk </id><versionNumber>1.0.0</versionNumber>" +
        deployment("<nativeLibrary>libcom.wagerin.sdk.a</nativeLibrary><initializer>WagerinExtensionInitializer"
                   "</initializer><finalizer>WagerinExtensionFinalizer</finalizer>")));
    // The XML has a space on either side of the id, so this also requires element text to be
    // trimmed.
    EXPECT_EQ(d.id, "com.wagerin.sdk");
    EXPECT_EQ(d.version, "1.0.0");
    EXPECT_EQ(d.nativeLibrary, "libcom.wagerin.sdk.a");
    EXPECT_EQ(d.initializer, "WagerinExtensionInitializer");
    EXPECT_EQ(d.finalizer, "WagerinExtensionFinalizer");

    const auto noFinalizer =
        rt::ExtensionDescriptor::fromText(extensionXML("<id>x</id>" + deployment("<initializer>Init</initializer>")));
    // A missing finalizer reads as an empty string, whereas a missing initializer is an error in
    // the table below.
    EXPECT_EQ(noFinalizer.finalizer, "");
}

TEST(ExtensionDescriptor, InvalidDescriptorsGiveClearErrors) {
    // The other-os2 case has two platform entries, neither for this platform, so the lookup fails
    // on the names and not on an empty list. Function names must be C identifiers: "Init(); evil"
    // breaks that with its punctuation and space, "1x" with its leading digit.
    const struct {
        std::string xml;
        std::string message;
    } cases[] = {
        {"<extension xmlns='urn:wagerin:runtime:extension:1'><id>x</id>", "malformed XML"},
        {"", "malformed XML"},
        {extensionXML("<id>x</id>", "urn:other"), "namespace"},
        {"<application xmlns='urn:wagerin:runtime:extension:1'/>", "root element must be <extension>"},
        {extensionXML(deployment("<initializer>Init</initializer>")), "<id> is missing"},
        {extensionXML("<id>x</id>" + deployment("<finalizer>Fin</finalizer>")), "<initializer> is missing"},
        {extensionXML("<id>x</id>" + deployment("<initializer>Init</initializer>", "other-os2")), "no <platform"},
        {extensionXML("<id>x</id>" + deployment("<initializer>Init(); evil</initializer>")), "not a C identifier"},
        {extensionXML("<id>x</id>" + deployment("<initializer>Init</initializer><finalizer>1x</finalizer>")),
         "not a C identifier"},
    };
    for (const auto& c : cases) {
        try {
            rt::ExtensionDescriptor::fromText(c.xml);
            // ADD_FAILURE records the failure and lets the loop go on, so one accepted input does
            // not hide the results of the later cases.
            ADD_FAILURE() << "accepted: " << c.xml;
        } catch (const rt::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

TEST(ExtensionDescriptor, FileErrorsNameTheFile) {
    try {
        rt::ExtensionDescriptor::fromFile("/nonexistent/ext.xml");
        // FAIL returns from the test at once, so the readable file below is tried only after the
        // missing one has thrown.
        FAIL();
    } catch (const rt::Error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent/ext.xml"), std::string::npos) << e.what();
    }
    EXPECT_EQ(rt::ExtensionDescriptor::fromFile(TEST_EXTENSION_DESCRIPTOR).id, "com.wagerin.test");
}

std::string appXML(const std::string& inner) {
    return "<application xmlns=\"urn:wagerin:runtime:application:1\">" + inner + "</application>";
}

TEST(AppDescriptor, ReadsEveryField) {
    const auto d = rt::AppDescriptor::fromText(appXML(
        "<id>com.example.game</id><versionNumber>2.1</versionNumber><content>scripts/main.js</content>"
        "<extensions><extensionID>com.wagerin.sdk</extensionID><extensionID>com.other</extensionID></extensions>"
        "<urlSchemes><scheme>wagerin-demo</scheme><scheme>demo+x.y</scheme></urlSchemes>"
        "<settings><setting name=\"apiHost\">https://127.0.0.1:8443</setting><setting name=\"empty\"/></settings>"));
    EXPECT_EQ(d.id, "com.example.game");
    EXPECT_EQ(d.version, "2.1");
    EXPECT_EQ(d.content, "scripts/main.js");
    // Vector equality compares position by position, so the order of the elements in the XML has
    // to be kept.
    EXPECT_EQ(d.extensionIDs, (std::vector<std::string>{"com.wagerin.sdk", "com.other"}));
    EXPECT_EQ(d.urlSchemes, (std::vector<std::string>{"wagerin-demo", "demo+x.y"}));
    // A setting with a name but no text is kept with an empty value, not dropped.
    EXPECT_EQ(d.settings, (std::map<std::string, std::string>{{"apiHost", "https://127.0.0.1:8443"}, {"empty", ""}}));

    // Only the id and the content are required; version, extensions, schemes and settings may all
    // be left out.
    const auto minimal = rt::AppDescriptor::fromText(appXML("<id>a</id><content>main.js</content>"));
    EXPECT_TRUE(minimal.extensionIDs.empty());
    EXPECT_TRUE(minimal.settings.empty());
}

TEST(AppDescriptor, InvalidDescriptorsGiveClearErrors) {
    // Paths are judged by where they lead, not by how they begin: lib/../../outside.js goes down
    // one level and up two, ending one level above the bundle. Extension IDs are held to the same
    // rule. A repeated setting name is an error; neither value wins.
    const struct {
        std::string inner;
        std::string message;
    } cases[] = {
        {"<content>main.js</content>", "<id> is missing"},
        {"<id>a</id>", "<content> is missing"},
        {"<id>a</id><content>../outside.js</content>", "inside the bundle"},
        {"<id>a</id><content>lib/../../outside.js</content>", "inside the bundle"},
        {"<id>a</id><content>/etc/passwd</content>", "inside the bundle"},
        {"<id>a</id><content>m.js</content><extensions><extensionID>../../outside</extensionID></extensions>",
         "inside the bundle"},
        {"<id>a</id><content>m.js</content><extensions><extensionID>com.a/../../x</extensionID></extensions>",
         "inside the bundle"},
        {"<id>a</id><content>m.js</content><extensions><extensionID>/etc</extensionID></extensions>", "inside the bundle"},
        {"<id>a</id><content>m.js</content><extensions><extensionID>..</extensionID></extensions>", "inside the bundle"},
        {"<id>a</id><content>m.js</content><urlSchemes><scheme>1bad</scheme></urlSchemes>", "not a URL scheme"},
        {"<id>a</id><content>m.js</content><urlSchemes><scheme>a b</scheme></urlSchemes>", "not a URL scheme"},
        {"<id>a</id><content>m.js</content><settings><setting>v</setting></settings>", "has no name"},
        {"<id>a</id><content>m.js</content><settings><setting name='k'>1</setting><setting name='k'>2</setting>"
         "</settings>",
         "given twice"},
    };
    for (const auto& c : cases) {
        try {
            rt::AppDescriptor::fromText(appXML(c.inner));
            ADD_FAILURE() << "accepted: " << c.inner;
        } catch (const rt::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    // This text lacks both the namespace and the closing tag, so only the error type is checked,
    // not which problem gets reported.
    EXPECT_THROW(rt::AppDescriptor::fromText("<application>"), rt::Error);
}

// The packaging tool refuses a descriptor it cannot read, with the reason,
// and writes no table.
TEST(PackagingTool, BadDescriptorFailsTheBuildStep) {
    const auto dir = std::filesystem::temp_directory_path() / ("runtime-package-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the tool opens it.
    std::ofstream(dir / "bad.xml") << extensionXML("<id>x</id>");
    const std::string command = std::string(RUNTIME_PACKAGE_TOOL) + " " + (dir / "table.cpp").string() + " " +
                                (dir / "bad.xml").string() + " 2>" + (dir / "err.txt").string();
    // std::system returns a platform-dependent status, so only non-zero is required. A tool that
    // failed to start would pass here too; the message check below tells the two apart.
    EXPECT_NE(std::system(command.c_str()), 0);
    std::ifstream err(dir / "err.txt");
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string message((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
    EXPECT_NE(message.find("no <platform"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(dir / "table.cpp"));
    std::filesystem::remove_all(dir);
}

}  // namespace
