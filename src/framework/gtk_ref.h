/*
 * Registers the window's GTK, WebKit and JavaScriptCore types with Ref. GObject-derived types get
 * ObjectTraits through a local macro, whose adopt sinks a floating reference. Boxed types with
 * their own ref and unref functions get explicit traits. A copied GdkEvent gets only an unref, so
 * its Ref moves but cannot be copied.
 */
#pragma once
// How the window's GTK and WebKit types are held by `Ref` (framework/glib_ref.h).
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "framework/glib_ref.h"

namespace plovrin::framework {

// The macro is undefined right after its last use, so it never reaches the files that include this
// header.
#define PLOVRIN_OBJECT_REF(T) \
  template <>                 \
  struct RefTraits<T> : ObjectTraits<T> {}
PLOVRIN_OBJECT_REF(GtkApplication);
PLOVRIN_OBJECT_REF(GtkWindow);
PLOVRIN_OBJECT_REF(GtkWidget);
PLOVRIN_OBJECT_REF(GtkMenuShell);
PLOVRIN_OBJECT_REF(GdkPixbufLoader);
PLOVRIN_OBJECT_REF(GdkDragContext);
PLOVRIN_OBJECT_REF(GdkAppLaunchContext);
PLOVRIN_OBJECT_REF(WebKitWebContext);
PLOVRIN_OBJECT_REF(WebKitWebView);
PLOVRIN_OBJECT_REF(WebKitUserContentManager);
PLOVRIN_OBJECT_REF(WebKitURISchemeRequest);
PLOVRIN_OBJECT_REF(WebKitURISchemeResponse);
PLOVRIN_OBJECT_REF(WebKitUserMessage);
PLOVRIN_OBJECT_REF(JSCContext);
PLOVRIN_OBJECT_REF(JSCValue);
#undef PLOVRIN_OBJECT_REF

// These traits list no take, so adopt stores the pointer unchanged instead of sinking a reference.
template <>
struct RefTraits<WebKitScriptMessageReply> {
  static WebKitScriptMessageReply* ref(WebKitScriptMessageReply* p) {
    return webkit_script_message_reply_ref(p);
  }
  static void unref(WebKitScriptMessageReply* p) { webkit_script_message_reply_unref(p); }
};

template <>
struct RefTraits<WebKitUserScript> {
  static WebKitUserScript* ref(WebKitUserScript* p) { return webkit_user_script_ref(p); }
  static void unref(WebKitUserScript* p) { webkit_user_script_unref(p); }
};

template <>
struct RefTraits<WebKitApplicationInfo> {
  static WebKitApplicationInfo* ref(WebKitApplicationInfo* p) {
    return webkit_application_info_ref(p);
  }
  static void unref(WebKitApplicationInfo* p) { webkit_application_info_unref(p); }
};

template <>
struct RefTraits<SoupMessageHeaders> {
  static SoupMessageHeaders* ref(SoupMessageHeaders* p) { return soup_message_headers_ref(p); }
  static void unref(SoupMessageHeaders* p) { soup_message_headers_unref(p); }
};

// A copied event: held alone (gdk_event_free).
template <>
struct RefTraits<GdkEvent> {
  // There is no ref here, so Ref<GdkEvent> fails the Shared concept, and retain and copying do not
  // compile.
  static void unref(GdkEvent* p) { gdk_event_free(p); }
};

}  // namespace plovrin::framework
