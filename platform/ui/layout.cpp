// The visual format language: parses a format such as
// "V:[topGuide]-5-[_closeButton(30)]" into constraint records.
//
//   format     := ("H:" | "V:")? ("|" connection)? item (connection item)* (connection "|")?
//   item       := "[" name ("(" predicates ")")? "]"
//   connection := "" | "-" | "-" number "-" | "-" name "-" | "-(" predicates ")-"
//   predicates := predicate ("," predicate)*
//   predicate  := ("==" | "<=" | ">=")? (number | metric | name) ("@" (number | metric))?
//
// A bare "-" is the standard spacing of 8 points. A name inside an item's
// predicate that is not a metric names another item, whose size it matches.
#include <cctype>
#include <cstdlib>

#include "platform/core/exception.h"
#include "platform/ui/view.h"

namespace platform::ui {
namespace {

constexpr double kStandardSpacing = 8;

// predicate() sets exactly one of constant and item. Spacings are parsed with items disallowed, so
// theirs is a constant.
struct Predicate {
    LayoutRelation relation = LayoutRelation::Equal;
    std::optional<double> constant;        // a number or a metric
    std::shared_ptr<LayoutItem> item;      // or a named item
    double priority = 1000;
};

// Recursive descent over the format: pos_ is the next unread character, each method consumes its
// own piece of the grammar, and constraints are collected as a side effect. An instance serves one
// parse() call, since the result is moved out at the end.
class Parser {
public:
    Parser(const std::string& format, const std::map<std::string, double>& metrics,
           const std::map<std::string, std::shared_ptr<LayoutItem>>& views)
        : format_(format), metrics_(metrics), views_(views) {}

    std::vector<LayoutConstraint> parse() {
        bool vertical = false;
        if (format_.starts_with("H:")) {
            pos_ = 2;
        } else if (format_.starts_with("V:")) {
            pos_ = 2;
            vertical = true;
        }
        // The axis is settled once here; the rest of the parser works only with these three
        // attributes. Without a prefix the format is horizontal.
        leading_ = vertical ? LayoutAttribute::Top : LayoutAttribute::Leading;
        trailing_ = vertical ? LayoutAttribute::Bottom : LayoutAttribute::Trailing;
        size_ = vertical ? LayoutAttribute::Height : LayoutAttribute::Width;

        bool leadingEdge = false;
        // A spacing is read before the item it leads to is known, so it waits here until that item
        // has been parsed.
        std::vector<Predicate> pending;  // the connection before the next item
        if (peek() == '|') {
            ++pos_;
            leadingEdge = true;
            pending = connection();
            if (peek() != '[') fail("Expected a view after the superview edge");
        }
        // This also rejects an empty format, for which peek() returns '\0'.
        if (peek() != '[') fail("Expected a view");

        std::shared_ptr<LayoutItem> previous;
        std::string previousName;
        // An item's size constraints are added before its link to the previous one:
        // "[a(30)]-5-[b(40)]" yields a.width == 30, b.width == 40, then b.leading == a.trailing +
        // 5.
        while (peek() == '[') {
            std::string name;
            auto item = this->item(name);
            if (!previous && leadingEdge) {
                // The superview can only be found through an item, so the leading edge is resolved
                // after the first item is parsed.
                auto edge = superviewOf(item, name);
                connect(edge, leading_, item, pending);
            } else if (previous) {
                connect(previous, trailing_, item, pending);
            }
            previous = item;
            previousName = name;
            pending = connection();
        }
        if (peek() == '|') {
            ++pos_;
            // The edge becomes the first item so that the spacing keeps its sign: "[a]-5-|" yields
            // superview.trailing == a.trailing + 5.
            auto edge = superviewOf(previous, previousName);
            // The edge comes after the item: edge.trailing (rel) item.trailing + spacing.
            for (const auto& p : pending) add(edge, trailing_, p.relation, previous, trailing_, p);
        } else if (!pending.empty()) {
            fail("Expected a view or the superview edge after a connection");
        }
        // Catches leftover text: in "[a]x" connection() finds no spacing, the loop ends and pos_
        // is still 3 of 4.
        if (pos_ != format_.size()) fail("Unexpected character");
        return std::move(constraints_);
    }

private:
    // The message repeats the format and puts a caret below the character at pos_, so call it
    // before moving on from the fault.
    [[noreturn]] void fail(const std::string& what) const {
        throw Exception("NSInvalidArgumentException", "Unable to parse constraint format: " + what + "\n" + format_ +
                                                          "\n" + std::string(pos_, ' ') + "^");
    }

    // Returning '\0' past the end lets callers test the next character without a bounds check, and
    // keeps pos_ from passing the end.
    char peek() const { return pos_ < format_.size() ? format_[pos_] : '\0'; }

    void expect(char c) {
        if (peek() != c) fail(std::string("Expected '") + c + "'");
        ++pos_;
    }

    std::string identifier() {
        std::size_t start = pos_;
        // A name can't start with a digit, which lets one character tell a name from a number. The
        // cast is needed because isalpha is undefined for negative char values.
        if (!(std::isalpha(static_cast<unsigned char>(peek())) || peek() == '_')) fail("Expected a name");
        while (std::isalnum(static_cast<unsigned char>(peek())) || peek() == '_') ++pos_;
        return format_.substr(start, pos_ - start);
    }

    // ".5" counts as a number, but a sign does not: '-' is the connector, so a negative spacing
    // has to come from a metric.
    bool atNumber() const { return std::isdigit(static_cast<unsigned char>(peek())) || peek() == '.'; }

    double number() {
        std::size_t start = pos_;
        while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        if (peek() == '.') {
            ++pos_;
            while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
        }
        std::string text = format_.substr(start, pos_ - start);
        // "5." and ".5" pass; a lone "." has no digits and is refused.
        if (text.empty() || text == ".") fail("Expected a number");
        return std::strtod(text.c_str(), nullptr);
    }

    double metric(const std::string& name) {
        auto it = metrics_.find(name);
        if (it == metrics_.end()) fail(name + " is not a key in the metrics dictionary");
        return it->second;
    }

    std::shared_ptr<LayoutItem> lookup(const std::string& name) {
        auto it = views_.find(name);
        // A null entry is treated like a missing name, so callers can use the result without a
        // null check.
        if (it == views_.end() || !it->second) fail(name + " is not a key in the views dictionary");
        return it->second;
    }

    // predicate := relation? object priority?; a name is a metric, or an item
    // when `allowItems` and it is not a metric.
    Predicate predicate(bool allowItems) {
        Predicate p;
        // At the end of the format this compares an empty string and simply doesn't match;
        // compare() would throw only if pos_ were beyond the end.
        if (format_.compare(pos_, 2, "==") == 0) {
            pos_ += 2;
        } else if (format_.compare(pos_, 2, "<=") == 0) {
            p.relation = LayoutRelation::LessThanOrEqual;
            pos_ += 2;
        } else if (format_.compare(pos_, 2, ">=") == 0) {
            p.relation = LayoutRelation::GreaterThanOrEqual;
            pos_ += 2;
        }
        if (atNumber()) {
            p.constant = number();
        } else {
            std::string name = identifier();
            // A metric wins over a view of the same name. When items aren't allowed, an unknown
            // name goes to metric() too, which reports it as a missing metric.
            if (metrics_.count(name) || !allowItems) {
                p.constant = metric(name);
            } else {
                p.item = lookup(name);
            }
        }
        if (peek() == '@') {
            ++pos_;
            p.priority = atNumber() ? number() : metric(identifier());
            // The range applies to metrics as well as literals: "@1000" passes, "@0" and "@1001"
            // fail.
            if (p.priority <= 0 || p.priority > 1000) fail("A priority must be greater than 0 and at most 1000");
        }
        return p;
    }

    // At least one predicate is required: for "()" the first predicate() call fails because it
    // finds no name.
    std::vector<Predicate> predicateList(bool allowItems) {
        std::vector<Predicate> list;
        expect('(');
        list.push_back(predicate(allowItems));
        while (peek() == ',') {
            ++pos_;
            list.push_back(predicate(allowItems));
        }
        expect(')');
        return list;
    }

    // item := "[" name ("(" predicates ")")? "]"; adds the size constraints.
    std::shared_ptr<LayoutItem> item(std::string& name) {
        expect('[');
        name = identifier();
        auto item = lookup(name);
        if (peek() == '(') {
            for (const auto& p : predicateList(true)) {
                if (p.item) {
                    add(item, size_, p.relation, p.item, size_, p);
                } else {
                    // A constant size has no second item: "[a(>=30@500)]" becomes a.width >= 30
                    // with priority 500.
                    add(item, size_, p.relation, nullptr, LayoutAttribute::NotAnAttribute, p);
                }
            }
        }
        expect(']');
        return item;
    }

    // The spacing predicates of the connection at pos_: a spacing of 0 when
    // an item or edge follows at once, none when the format ends.
    std::vector<Predicate> connection() {
        if (peek() == '[' || peek() == '|') return {Predicate{LayoutRelation::Equal, 0.0, nullptr, 1000}};
        // An empty list leaves the decision to parse(), which accepts the end of the format and
        // rejects a stray character.
        if (peek() != '-') return {};
        ++pos_;
        if (peek() == '[' || peek() == '|') return {Predicate{LayoutRelation::Equal, kStandardSpacing, nullptr, 1000}};
        std::vector<Predicate> list;
        if (peek() == '(') {
            list = predicateList(false);
        } else if (atNumber()) {
            list.push_back(Predicate{LayoutRelation::Equal, number(), nullptr, 1000});
        } else if (peek() != '\0') {
            list.push_back(Predicate{LayoutRelation::Equal, metric(identifier()), nullptr, 1000});
        } else {
            fail("Expected a spacing, a view or the superview edge after '-'");
        }
        // The spacing must be closed by a second '-', so "[a]-5[b]" fails here.
        expect('-');
        // Without this check "[a]-5-" would leave a spacing that leads nowhere.
        if (peek() != '[' && peek() != '|') fail("Expected a view or the superview edge after a spacing");
        return list;
    }

    // Only a View has a superview. A layout guide fails the cast, so '|' can't stand next to one.
    std::shared_ptr<LayoutItem> superviewOf(const std::shared_ptr<LayoutItem>& item, const std::string& name) {
        auto view = std::dynamic_pointer_cast<View>(item);
        auto parent = view ? view->superview() : nullptr;
        if (!parent) {
            fail("Unable to interpret '|' character, because the related view " + name + " doesn't have a superview");
        }
        return parent;
    }

    // later.leading (rel) earlier.edge + spacing, for each predicate.
    void connect(const std::shared_ptr<LayoutItem>& earlier, LayoutAttribute earlierEdge,
                 const std::shared_ptr<LayoutItem>& later, const std::vector<Predicate>& spacing) {
        // Each predicate gives its own constraint: "[a]-(>=5,<=10)-[b]" links b to a twice, once
        // for each bound.
        for (const auto& p : spacing) add(later, leading_, p.relation, earlier, earlierEdge, p);
    }

    void add(const std::shared_ptr<LayoutItem>& first, LayoutAttribute firstAttribute, LayoutRelation relation,
             const std::shared_ptr<LayoutItem>& second, LayoutAttribute secondAttribute, const Predicate& p) {
        LayoutConstraint c;
        c.firstItem = first;
        c.firstAttribute = firstAttribute;
        c.relation = relation;
        c.secondItem = second;
        c.secondAttribute = secondAttribute;
        // A predicate that names an item has no constant, so "[a(b)]" becomes a.width == b.width +
        // 0. The multiplier stays at its default of 1.
        c.constant = p.constant.value_or(0);
        c.priority = p.priority;
        constraints_.push_back(std::move(c));
    }

    // These three are references to the caller's arguments, which must outlive the parser.
    const std::string& format_;
    const std::map<std::string, double>& metrics_;
    const std::map<std::string, std::shared_ptr<LayoutItem>>& views_;
    std::size_t pos_ = 0;
    // Placeholders until parse() has read the prefix; item() and connect() depend on them.
    LayoutAttribute leading_{}, trailing_{}, size_{};
    std::vector<LayoutConstraint> constraints_;
};

}  // namespace

std::vector<LayoutConstraint> LayoutConstraint::constraintsWithVisualFormat(
    const std::string& format, unsigned /*options*/, const std::map<std::string, double>& metrics,
    const std::map<std::string, std::shared_ptr<LayoutItem>>& views) {
    // If parsing throws, the constraints collected so far are lost with the parser, so a caller
    // gets the full set or none.
    return Parser(format, metrics, views).parse();
}

}  // namespace platform::ui
