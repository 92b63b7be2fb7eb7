// The headless view tree: views, images, buttons and timed animations.
#include "platform/ui/view.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <csetjmp>
#include <cstdio>

#include "platform/core/exception.h"
#include "platform/core/main_loop.h"

namespace platform::ui {

// One set for the whole process, created on the first call. A switch that a test turns off stays
// off until it is set back.
PlatformFeatures& platformFeatures() {
    static PlatformFeatures features;
    return features;
}

// ---- View ----------------------------------------------------------------

std::shared_ptr<View> View::create(Rect frame) { return std::make_shared<View>(frame); }

View::View(Rect frame) : frame_(frame) {}

View::~View() = default;

// The centre is not stored but turned into a new origin, with the size unchanged: a 40 x 20 view
// centred at (100, 50) gets its origin at (80, 40).
void View::setCenter(Point c) {
    frame_.x = c.x - frame_.width / 2;
    frame_.y = c.y - frame_.height / 2;
}

namespace {

// True when `candidate` is `view` or one of its ancestors: adding it below
// `view` would make the tree a cycle.
bool isSelfOrAncestor(const View* candidate, const View& view) {
    // The walk up ends because insertSubviewAtIndex refuses whatever would close a loop. Each step
    // holds a strong pointer to the ancestor it looks at.
    for (auto v = view.superview(); v; v = v->superview()) {
        if (v.get() == candidate) return true;
    }
    return candidate == &view;
}

}  // namespace

void View::addSubview(const std::shared_ptr<View>& view) {
    // The largest index is clamped to the number of subviews, which puts the view on top.
    insertSubviewAtIndex(view, static_cast<std::size_t>(-1));
}

void View::insertSubviewAtIndex(const std::shared_ptr<View>& view, std::size_t index) {
    if (!view) return;
    // Checked before anything changes, so a refused view keeps its old place.
    if (isSelfOrAncestor(view.get(), *this)) {
        throw Exception("NSInvalidArgumentException", "Can't add a view to itself or to one of its subviews");
    }
    std::shared_ptr<View> keep = view;  // removal below may drop the last owner
    keep->removeFromSuperview();
    // Clamped after the removal, because moving a view within the same parent shortens the list
    // first. With subviews a, b, c, inserting a at 3 leaves b, c, clamps to 2 and gives b, c, a.
    index = std::min(index, subviews_.size());
    subviews_.insert(subviews_.begin() + static_cast<std::ptrdiff_t>(index), keep);
    // The link is weak so that parent and child don't keep each other alive. It stays empty if no
    // shared_ptr owns this view, so a parent must be created through one.
    keep->superview_ = weak_from_this();
}

void View::removeFromSuperview() {
    auto parent = superview_.lock();
    // Cleared before the erase below, after which this object may no longer exist. The local
    // parent pointer keeps the sibling list alive meanwhile.
    superview_.reset();
    if (!parent) return;
    auto& siblings = parent->subviews_;
    auto it = std::find_if(siblings.begin(), siblings.end(), [this](const auto& v) { return v.get() == this; });
    if (it != siblings.end()) siblings.erase(it);  // may destroy *this: touch nothing after
}

void View::setTranslatesAutoresizingMaskIntoConstraints(bool translates) {
    if (!platformFeatures().constraintLayout) {
        throw Exception("NSInvalidArgumentException",
                        "setTranslatesAutoresizingMaskIntoConstraints: constraint layout is not available");
    }
    translates_ = translates;
}

void View::addConstraints(const std::vector<LayoutConstraint>& constraints) {
    // Appends without looking for duplicates; adding the same set twice stores it twice.
    constraints_.insert(constraints_.end(), constraints.begin(), constraints.end());
}

// ---- Image ---------------------------------------------------------------

namespace {

// Reads the header chunk (checked against its checksum) of an open PNG file
// whose signature has been read. Only trivially destructible locals here:
// libpng leaves by longjmp on a damaged file.
bool readPngSize(std::FILE* file, png_uint_32& width, png_uint_32& height) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (!png) return false;
    png_infop info = png_create_info_struct(png);
    if (!info) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        return false;
    }
    // Errors in the libpng calls below jump back to this point, so it must be set before the first
    // of them. This branch then frees both structures.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    // The caller has already consumed the 8 signature bytes; without this libpng would look for
    // them again and fail.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);
    width = png_get_image_width(png, info);
    height = png_get_image_height(png, info);
    png_destroy_read_struct(&png, &info, nullptr);
    return width > 0 && height > 0;
}

}  // namespace

std::shared_ptr<Image> Image::imageWithContentsOfFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file) return nullptr;
    png_byte signature[8];
    png_uint_32 width = 0, height = 0;
    // The order matters: the signature must be read and checked before libpng continues from that
    // file position. A file shorter than 8 bytes fails at the first step. Pixels are not decoded.
    bool ok = std::fread(signature, 1, sizeof signature, file) == sizeof signature &&
              png_sig_cmp(signature, 0, sizeof signature) == 0 && readPngSize(file, width, height);
    std::fclose(file);
    if (!ok) return nullptr;
    auto image = std::make_shared<Image>();
    image->size_ = {static_cast<double>(width), static_cast<double>(height)};
    image->path_ = path;
    return image;
}

// ---- Button --------------------------------------------------------------

std::shared_ptr<Button> Button::buttonWithType(ButtonType type) { return std::make_shared<Button>(type); }

Button::Button(ButtonType type) : type_(type), titleLabel_(std::make_shared<Label>()) {}

void Button::setTitle(std::optional<std::string> title, ControlState state) {
    if (title) {
        titles_[state] = *title;
    } else {
        titles_.erase(state);
    }
    // The label mirrors only the normal title, and clearing that title clears the label. The move
    // comes last because the map has already taken its copy.
    if (state == ControlStateNormal) titleLabel_->setText(std::move(title));
}

// A state without a title of its own shows the normal state's.
std::optional<std::string> Button::titleForState(ControlState state) const {
    if (auto it = titles_.find(state); it != titles_.end()) return it->second;
    if (auto it = titles_.find(ControlStateNormal); it != titles_.end()) return it->second;
    return std::nullopt;
}

void Button::setTitleColor(std::optional<Color> color, ControlState state) {
    if (color) {
        titleColors_[state] = *color;
    } else {
        titleColors_.erase(state);
    }
}

std::optional<Color> Button::titleColorForState(ControlState state) const {
    // Falls back to the normal state's colour as titles do, and gives nullopt when neither is set.
    if (auto it = titleColors_.find(state); it != titleColors_.end()) return it->second;
    if (auto it = titleColors_.find(ControlStateNormal); it != titleColors_.end()) return it->second;
    return std::nullopt;
}

void Button::addTarget(std::weak_ptr<void> target, std::string actionName, std::function<void()> action,
                       unsigned events) {
    // Registrations are not merged: the same target and action added twice run twice for one
    // event.
    targets_.push_back({std::move(target), std::move(actionName), std::move(action), events});
}

void Button::sendActionsForControlEvents(unsigned events) {
    auto keepAlive = weak_from_this().lock();  // an action may release the button
    // Because the loop walks a copy, a target added by an action first runs at the next send.
    auto targets = targets_;                   // an action may add or drop targets
    for (const auto& t : targets) {
        // One shared bit is enough: an entry for 65 matches event 64, and runs once even if
        // several bits match.
        if ((t.events & events) == 0 || !t.action) continue;
        // The locked pointer keeps the target alive until its action returns.
        if (auto target = t.target.lock()) t.action();
    }
}

// ---- Animation -----------------------------------------------------------

void animateWithDuration(double duration, std::function<void()> animations,
                         std::function<void(bool finished)> completion) {
    if (animations) animations();
    if (!completion) return;
    // Negative durations become 0, and adding 0.5 rounds to the nearest millisecond: 0.0006 s
    // gives 1.1, cut to 1 ms.
    auto ms = std::chrono::milliseconds(static_cast<long long>(std::max(0.0, duration) * 1000.0 + 0.5));
    scheduleTimer(ms, [completion = std::move(completion)] { completion(true); });
}

}  // namespace platform::ui
