#pragma once
// The web view's navigation decisions, new-window requests, script dialogs and file inputs.
#include <webkit2/webkit2.h>

namespace lw {
class WebView;
}

namespace lw::gtk {

// Connects the handlers with `owner` as their data, so disconnecting by that data removes them. The
// navigation and new-window decisions are the owner's (WebView::onNavigation, onNewWindow); dialogs are
// modal on the view's window and answered asynchronously.
void connectPagePolicy(WebKitWebView* view, WebView* owner);

}  // namespace lw::gtk
