#pragma once
// The headless view tree.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/geometry.h"

namespace platform::ui {

enum AutoresizingMask : unsigned {
    ViewAutoresizingNone = 0,
    ViewAutoresizingFlexibleLeftMargin = 1,
    ViewAutoresizingFlexibleWidth = 2,
    ViewAutoresizingFlexibleRightMargin = 4,
    ViewAutoresizingFlexibleTopMargin = 8,
    ViewAutoresizingFlexibleHeight = 16,
    ViewAutoresizingFlexibleBottomMargin = 32,
};

// What the platform offers; tests switch features off to reach fallbacks.
struct PlatformFeatures {
    bool constraintLayout = true;  // off: setTranslatesAutoresizingMaskIntoConstraints raises
    bool topLayoutGuide = true;    // off: ViewController::topLayoutGuide raises
};
PlatformFeatures& platformFeatures();

// Anything a constraint can name: a view or a layout guide.
class LayoutItem {
public:
    virtual ~LayoutItem() = default;
};

class LayoutGuide : public LayoutItem {
public:
    double length = 20;  // the status bar's height
};

enum class LayoutAttribute { NotAnAttribute, Left, Right, Top, Bottom, Leading, Trailing, Width, Height };
enum class LayoutRelation { LessThanOrEqual = -1, Equal = 0, GreaterThanOrEqual = 1 };

// One constraint: first.attribute (relation) second.attribute * multiplier + constant.
// A null second item means a constant (a size). Items are held weakly.
struct LayoutConstraint {
    std::weak_ptr<LayoutItem> firstItem;
    LayoutAttribute firstAttribute = LayoutAttribute::NotAnAttribute;
    LayoutRelation relation = LayoutRelation::Equal;
    std::weak_ptr<LayoutItem> secondItem;
    LayoutAttribute secondAttribute = LayoutAttribute::NotAnAttribute;
    double multiplier = 1;
    double constant = 0;
    double priority = 1000;

    // Parses a visual format ("V:|-5-[button(30)]", "H:[a]-5-|", ...) into
    // constraints. Raises platform::Exception named "NSInvalidArgumentException"
    // for a malformed format or a name missing from `views`. `superview` is
    // the item that "|" names (the common superview of the named views).
    static std::vector<LayoutConstraint> constraintsWithVisualFormat(
        const std::string& format, unsigned options, const std::map<std::string, double>& metrics,
        const std::map<std::string, std::shared_ptr<LayoutItem>>& views);
};

class View : public LayoutItem, public std::enable_shared_from_this<View> {
public:
    static std::shared_ptr<View> create(Rect frame = {});
    explicit View(Rect frame = {});
    ~View() override;

    Rect frame() const { return frame_; }
    void setFrame(Rect frame) { frame_ = frame; }
    Rect bounds() const { return {0, 0, frame_.width, frame_.height}; }
    Point center() const { return frame_.center(); }
    void setCenter(Point c);

    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    double alpha() const { return alpha_; }
    void setAlpha(double a) { alpha_ = a; }
    std::optional<Color> backgroundColor() const { return background_; }
    void setBackgroundColor(std::optional<Color> c) { background_ = c; }
    unsigned autoresizingMask() const { return mask_; }
    void setAutoresizingMask(unsigned mask) { mask_ = mask; }

    // Ordered subviews, bottom to top. A view has at most one superview;
    // adding it elsewhere moves it. Superviews hold subviews strongly.
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    std::shared_ptr<View> superview() const { return superview_.lock(); }
    void addSubview(const std::shared_ptr<View>& view);  // on top
    void insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index);  // clamped
    void removeFromSuperview();

    bool translatesAutoresizingMaskIntoConstraints() const { return translates_; }
    // Raises platform::Exception when the platform has no constraint layout.
    void setTranslatesAutoresizingMaskIntoConstraints(bool translates);
    const std::vector<LayoutConstraint>& constraints() const { return constraints_; }
    void addConstraints(const std::vector<LayoutConstraint>& constraints);

private:
    Rect frame_;
    bool hidden_ = false;
    double alpha_ = 1;
    std::optional<Color> background_;
    unsigned mask_ = ViewAutoresizingNone;
    bool translates_ = true;
    std::vector<std::shared_ptr<View>> subviews_;
    std::weak_ptr<View> superview_;
    std::vector<LayoutConstraint> constraints_;
};

class Image {
public:
    // Reads a PNG file; absent when the file is missing or not a PNG.
    static std::shared_ptr<Image> imageWithContentsOfFile(const std::string& path);
    Size size() const { return size_; }  // in pixels of the file
    const std::string& path() const { return path_; }

private:
    Size size_;
    std::string path_;
};

class ImageView : public View {
public:
    explicit ImageView(std::shared_ptr<Image> image = nullptr, Rect frame = {}) : View(frame), image_(std::move(image)) {}
    std::shared_ptr<Image> image() const { return image_; }
    void setImage(std::shared_ptr<Image> image) { image_ = std::move(image); }

private:
    std::shared_ptr<Image> image_;
};

enum ActivityIndicatorViewStyle : int {
    ActivityIndicatorViewStyleWhiteLarge = 0,
    ActivityIndicatorViewStyleWhite = 1,
    ActivityIndicatorViewStyleGray = 2,
};

class ActivityIndicatorView : public View {
public:
    explicit ActivityIndicatorView(ActivityIndicatorViewStyle style) : style_(style) {}
    ActivityIndicatorViewStyle activityIndicatorViewStyle() const { return style_; }
    void startAnimating() { animating_ = true; }
    void stopAnimating() { animating_ = false; }
    bool isAnimating() const { return animating_; }

private:
    ActivityIndicatorViewStyle style_;
    bool animating_ = false;
};

class Label : public View {
public:
    Font font() const { return font_; }
    void setFont(Font f) { font_ = f; }
    std::optional<std::string> text() const { return text_; }
    void setText(std::optional<std::string> t) { text_ = std::move(t); }

private:
    Font font_;
    std::optional<std::string> text_;
};

enum ButtonType : int { ButtonTypeCustom = 0, ButtonTypeSystem = 1 };
enum ControlState : unsigned { ControlStateNormal = 0, ControlStateHighlighted = 1, ControlStateDisabled = 2 };
enum ControlEvents : unsigned { ControlEventTouchDown = 1, ControlEventTouchUpInside = 64 };

class Button : public View {
public:
    static std::shared_ptr<Button> buttonWithType(ButtonType type);
    explicit Button(ButtonType type);
    ButtonType buttonType() const { return type_; }

    void setTitle(std::optional<std::string> title, ControlState state);
    std::optional<std::string> titleForState(ControlState state) const;
    void setTitleColor(std::optional<Color> color, ControlState state);
    std::optional<Color> titleColorForState(ControlState state) const;
    std::shared_ptr<Label> titleLabel() const { return titleLabel_; }

    // Target/action: the action runs only while the target is alive (the
    // button does not keep it). The action's name is kept for inspection.
    struct TargetAction {
        std::weak_ptr<void> target;
        std::string actionName;
        std::function<void()> action;
        unsigned events;
    };
    void addTarget(std::weak_ptr<void> target, std::string actionName, std::function<void()> action, unsigned events);
    const std::vector<TargetAction>& targetActions() const { return targets_; }
    // Sends the actions registered for any of these events (a tap).
    void sendActionsForControlEvents(unsigned events);

private:
    ButtonType type_;
    std::map<unsigned, std::string> titles_;
    std::map<unsigned, Color> titleColors_;
    std::shared_ptr<Label> titleLabel_;
    std::vector<TargetAction> targets_;
};

// Timed animation on main-loop timers: `animations` runs at once (the views
// take their final values), `completion` runs on the main loop after
// `duration` seconds with finished = true (false when cancelled early).
void animateWithDuration(double duration, std::function<void()> animations, std::function<void(bool finished)> completion);

}  // namespace platform::ui
