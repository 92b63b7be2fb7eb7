#pragma once
// Alert views, shown without blocking. The alerts on screen can be listed
// and a button tapped by index (tests and the host act as the user).
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ui {

class AlertView;

class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void alertViewClickedButtonAtIndex(AlertView& alertView, long buttonIndex) = 0;
};

class AlertView : public std::enable_shared_from_this<AlertView> {
public:
    // Buttons are numbered with the cancel button first (index 0) when there
    // is one, then the other buttons in order. The delegate is held weakly.
    static std::shared_ptr<AlertView> create(std::string title, std::string message,
                                             std::weak_ptr<AlertViewDelegate> delegate,
                                             std::optional<std::string> cancelButtonTitle,
                                             std::vector<std::string> otherButtonTitles);

    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    const std::vector<std::string>& buttonTitles() const { return buttons_; }
    long cancelButtonIndex() const { return cancelIndex_; }  // -1 when none
    bool isVisible() const;

    // Puts the alert on screen (the screen keeps it alive); returns at once.
    void show();
    // Acts as the user: takes the alert off screen, then tells the delegate
    // the index on the main loop. Must be called on the main thread.
    void tapButtonAtIndex(long index);

    // The alerts on screen, oldest first.
    static std::vector<std::shared_ptr<AlertView>> visibleAlerts();
    // Takes every alert off screen without telling delegates (tests).
    static void dismissAllWithoutCallbacks();

    AlertView(std::string title, std::string message, std::weak_ptr<AlertViewDelegate> delegate,
              std::optional<std::string> cancelButtonTitle, std::vector<std::string> otherButtonTitles);

private:
    std::string title_, message_;
    std::weak_ptr<AlertViewDelegate> delegate_;
    std::vector<std::string> buttons_;
    long cancelIndex_ = -1;
};

}  // namespace platform::ui
