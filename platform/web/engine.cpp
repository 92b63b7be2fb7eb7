#include <chrono>

#include "platform/core/main_loop.h"
#include "platform/web/web_view.h"

namespace platform::ui {

void startWebEngine() {
    static bool started = false;
    if (started) return;
    started = true;
    auto url = URL::URLWithString("about:blank");
    auto view = WebView::create({0, 0, 1, 1});
    view->loadRequest(URLRequest(*url));
    runMainLoopUntil([&] { return !view->isLoading(); }, std::chrono::seconds(5));
    // An answer from the page means the web process runs.
    view->stringByEvaluatingJavaScriptFromString("1");
}

}  // namespace platform::ui
