// Alert views. The screen keeps the shown alerts alive until they are
// tapped or dismissed.
#include "platform/ui/alert.h"

#include <algorithm>

#include "platform/core/exception.h"
#include "platform/core/main_loop.h"

namespace platform::ui {

namespace {
// Holds the shown alerts in one static list that is both the record of what is on screen and a
// shared owner of each alert. Showing adds to it; a tap or a mass dismissal removes from it, and
// only a tap goes on to post a delegate call to the main loop. The list has no lock, so it relies
// on callers staying on one thread.
std::vector<std::shared_ptr<AlertView>>& onScreen() {
    static std::vector<std::shared_ptr<AlertView>> alerts;
    return alerts;
}
}  // namespace

std::shared_ptr<AlertView> AlertView::create(std::string title, std::string message,
                                             std::weak_ptr<AlertViewDelegate> delegate,
                                             std::optional<std::string> cancelButtonTitle,
                                             std::vector<std::string> otherButtonTitles) {
    return std::make_shared<AlertView>(std::move(title), std::move(message), std::move(delegate),
                                       std::move(cancelButtonTitle), std::move(otherButtonTitles));
}

AlertView::AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
                     std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles)
    : title_(std::move(title)), message_(std::move(message)), delegate_(std::move(delegate)) {
    // With cancel "No" and others "Yes", "Later" the indices are 0, 1, 2; without a cancel title
    // the others start at 0 and cancelIndex_ stays -1.
    if (cancelButtonTitle) {
        cancelIndex_ = 0;
        buttons_.push_back(std::move(*cancelButtonTitle));
    }
    for (auto& b : otherButtonTitles) buttons_.push_back(std::move(b));
}

bool AlertView::isVisible() const {
    const auto& alerts = onScreen();
    return std::any_of(alerts.begin(), alerts.end(), [this](const auto& a) { return a.get() == this; });
}

void AlertView::show() {
    if (isVisible()) return;
    onScreen().push_back(shared_from_this());
}

void AlertView::tapButtonAtIndex(long index) {
    // Checked before visibility, so a bad index throws even for an alert that is off screen.
    if (index < 0 || index >= static_cast<long>(buttons_.size())) {
        throw Exception("NSRangeException", "tapButtonAtIndex: the alert has no button at index " + std::to_string(index));
    }
    if (!isVisible()) return;  // only an alert on screen can be tapped
    // Keeps the alert alive once the erase drops the list's reference, and on until the posted
    // call has run.
    auto self = shared_from_this();
    auto& alerts = onScreen();
    alerts.erase(std::remove(alerts.begin(), alerts.end(), self), alerts.end());
    // The delegate is locked only when the call runs, so one destroyed in the meantime is skipped.
    postToMain([self, index] {
        if (auto delegate = self->delegate_.lock()) delegate->alertViewClickedButtonAtIndex(*self, index);
    });
}

std::vector<std::shared_ptr<AlertView>> AlertView::visibleAlerts() { return onScreen(); }

void AlertView::dismissAllWithoutCallbacks() { onScreen().clear(); }

}  // namespace platform::ui
