/*
 * Plain value types for positions, sizes, colours and fonts. Their comparisons go member by member
 * with exact double equality, so two results of arithmetic that differ only in the last bit count
 * as unequal.
 */
#pragma once
namespace platform::ui {

struct Point {
    double x = 0, y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0, height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
    // A rect at x 10 with width 30 has its centre at x 25.
    Point center() const { return {x + width / 2, y + height / 2}; }
};

// A colour; components are kept exactly as given (a value above 1 stays).
struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Color&) const = default;
    static Color colorWithRed(double r, double g, double b, double a) { return {r, g, b, a}; }
    static Color redColor() { return {1, 0, 0, 1}; }
};

struct Font {
    double pointSize = 17;
    bool bold = false;
    bool operator==(const Font&) const = default;
    static Font boldSystemFontOfSize(double size) { return {size, true}; }
    static Font systemFontOfSize(double size) { return {size, false}; }
};

}  // namespace platform::ui
