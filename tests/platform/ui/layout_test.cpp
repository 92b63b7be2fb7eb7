// The visual format parser: formats to constraint records, and the
// formats it refuses.
#include <gtest/gtest.h>

#include "platform/core/exception.h"
#include "platform/ui/view.h"

namespace {

using namespace platform::ui;
using A = LayoutAttribute;
using R = LayoutRelation;

// A root view holding "a" and "b"; "guide" is a layout guide; "lone" has no
// superview.
struct Tree {
    std::shared_ptr<View> root = View::create({0, 0, 320, 568});
    std::shared_ptr<View> a = View::create();
    std::shared_ptr<View> b = View::create();
    std::shared_ptr<View> lone = View::create();
    std::shared_ptr<LayoutGuide> guide = std::make_shared<LayoutGuide>();
    std::map<std::string, std::shared_ptr<LayoutItem>> views;
    Tree() {
        root->addSubview(a);
        root->addSubview(b);
        views = {{"a", a}, {"b", b}, {"lone", lone}, {"guide", guide}};
    }
    std::shared_ptr<LayoutItem> item(const std::string& name) const {
        if (name == "|") return root;
        if (name.empty()) return nullptr;
        return views.at(name);
    }
};

struct Expected {
    std::string first;
    A firstAttribute;
    R relation;
    std::string second;  // "" for a size, "|" for the superview
    A secondAttribute;
    double constant;
    double priority = 1000;
};

struct ValidCase {
    std::string format;
    std::vector<Expected> constraints;
};

class ValidFormat : public testing::TestWithParam<ValidCase> {};

TEST_P(ValidFormat, ParsesIntoConstraintRecords) {
    Tree t;
    const auto& c = GetParam();
    auto constraints = LayoutConstraint::constraintsWithVisualFormat(c.format, 0, {{"pad", 12}}, t.views);
    ASSERT_EQ(constraints.size(), c.constraints.size()) << c.format;
    for (std::size_t i = 0; i < constraints.size(); ++i) {
        const auto& got = constraints[i];
        const auto& want = c.constraints[i];
        SCOPED_TRACE(c.format + " #" + std::to_string(i));
        EXPECT_EQ(got.firstItem.lock(), t.item(want.first));
        EXPECT_EQ(got.firstAttribute, want.firstAttribute);
        EXPECT_EQ(got.relation, want.relation);
        EXPECT_EQ(got.secondItem.lock(), t.item(want.second));
        EXPECT_EQ(got.secondAttribute, want.secondAttribute);
        EXPECT_EQ(got.multiplier, 1);
        EXPECT_EQ(got.constant, want.constant);
        EXPECT_EQ(got.priority, want.priority);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ValidFormat,
    testing::Values(
        // The page's own formats.
        ValidCase{"V:|[a]|", {{"a", A::Top, R::Equal, "|", A::Top, 0}, {"|", A::Bottom, R::Equal, "a", A::Bottom, 0}}},
        ValidCase{"V:[guide][a]|",
                  {{"a", A::Top, R::Equal, "guide", A::Bottom, 0}, {"|", A::Bottom, R::Equal, "a", A::Bottom, 0}}},
        ValidCase{"H:|[a]|",
                  {{"a", A::Leading, R::Equal, "|", A::Leading, 0}, {"|", A::Trailing, R::Equal, "a", A::Trailing, 0}}},
        ValidCase{"V:|-5-[a(30)]",
                  {{"a", A::Height, R::Equal, "", A::NotAnAttribute, 30}, {"a", A::Top, R::Equal, "|", A::Top, 5}}},
        ValidCase{"V:[guide]-5-[a(30)]",
                  {{"a", A::Height, R::Equal, "", A::NotAnAttribute, 30}, {"a", A::Top, R::Equal, "guide", A::Bottom, 5}}},
        ValidCase{"H:[a(30)]-5-|",
                  {{"a", A::Width, R::Equal, "", A::NotAnAttribute, 30},
                   {"|", A::Trailing, R::Equal, "a", A::Trailing, 5}}},
        // Horizontal by default; standard spacing; adjacent views; metrics.
        ValidCase{"[a]-[b]", {{"b", A::Leading, R::Equal, "a", A::Trailing, 8}}},
        ValidCase{"[a][b]", {{"b", A::Leading, R::Equal, "a", A::Trailing, 0}}},
        ValidCase{"|-[a]-|",
                  {{"a", A::Leading, R::Equal, "|", A::Leading, 8}, {"|", A::Trailing, R::Equal, "a", A::Trailing, 8}}},
        ValidCase{"H:[a]-pad-[b]", {{"b", A::Leading, R::Equal, "a", A::Trailing, 12}}},
        // Relations, priorities and several predicates.
        ValidCase{"[a(>=20@750)]", {{"a", A::Width, R::GreaterThanOrEqual, "", A::NotAnAttribute, 20, 750}}},
        ValidCase{"V:[a(==30)]", {{"a", A::Height, R::Equal, "", A::NotAnAttribute, 30}}},
        ValidCase{"[a(>=10,<=pad@250)]",
                  {{"a", A::Width, R::GreaterThanOrEqual, "", A::NotAnAttribute, 10},
                   {"a", A::Width, R::LessThanOrEqual, "", A::NotAnAttribute, 12, 250}}},
        ValidCase{"[a(==b)]", {{"a", A::Width, R::Equal, "b", A::Width, 0}}},
        ValidCase{"[a]-(>=4.5@500)-[b]", {{"b", A::Leading, R::GreaterThanOrEqual, "a", A::Trailing, 4.5, 500}}}));

class MalformedFormat : public testing::TestWithParam<std::string> {};

TEST_P(MalformedFormat, RaisesInvalidArgument) {
    Tree t;
    try {
        LayoutConstraint::constraintsWithVisualFormat(GetParam(), 0, {}, t.views);
        FAIL() << "no exception for " << GetParam();
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "NSInvalidArgumentException");
        EXPECT_NE(e.reason().find(GetParam()), std::string::npos) << "the reason quotes the format: " << e.reason();
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, MalformedFormat,
                         testing::Values("", "H:", "|", "V:|-5-", "[missing]", "[a]-[missing]", "[a", "[a(30]",
                                         "[a()]", "[a]-5-", "[a]-5[b]", "[a]|[b]", "||[a]", "[a(30@0)]",
                                         "[a(30@1001)]", "[a]-nometric-[b]", "[a(==missing)]", "[lone]-|",
                                         "|[guide]", "X:[a]", "[a] ", "[1a]"));

}  // namespace
