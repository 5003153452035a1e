#pragma once
// The one way the GTK/WebKit adapters hold a GLib reference: `Ref<T>` owns
// exactly one reference of T and lets go of it exactly once. Nothing is held
// by a bare pointer, so a missing unref cannot be written:
//   adopt(p)   takes over a reference the caller was given (a `_new`, a
//              `_finish`, "transfer full"); a floating one is sunk, so that
//              what a constructor returns is owned the same way whatever it is.
//   retain(p)  takes a reference of its own ("transfer none": a getter's
//              answer, a signal's argument kept past the handler).
//   release()  hands the reference to a callee that takes it, or to a
//              callback's user data, which takes it back with adopt().
// Each type says how its references are taken and dropped in `RefTraits`; a
// type that is not listed does not compile. GObject types are listed with
// `ObjectTraits` (framework/gtk_ref.h holds the window's, web_extension.cpp
// the web process's). Types without a reference count (GError, strings,
// GdkEvent) are held alone: their Ref moves but does not copy.
//
// A C++ object that must cross as a callback's user data goes through
// `hand_over` and comes back, at the top of the callback, with `take_back`.
#include <gio/gio.h>

#include <memory>
#include <string>
#include <utility>

namespace plovrin::framework {

template <class T>
struct RefTraits;  // how references of T are taken and dropped

// A GObject type: sinks a floating reference when adopted.
template <class T>
struct ObjectTraits {
  static T* ref(T* p) { return static_cast<T*>(g_object_ref(p)); }
  static T* take(T* p) { return static_cast<T*>(g_object_take_ref(p)); }
  static void unref(T* p) { g_object_unref(p); }
};

template <class T>
concept Shared = requires(T* p) {
  RefTraits<T>::ref(p);
};

template <class T>
class Ref {
 public:
  Ref() = default;
  Ref(std::nullptr_t) {}
  Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ref(const Ref& other) requires Shared<T> : p_(other.p_ ? RefTraits<T>::ref(other.p_) : nullptr) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { reset(); }

  static Ref adopt(T* p) {
    Ref r;
    if constexpr (requires { RefTraits<T>::take(p); })
      r.p_ = p ? RefTraits<T>::take(p) : nullptr;
    else
      r.p_ = p;
    return r;
  }
  static Ref retain(T* p) requires Shared<T> {
    Ref r;
    r.p_ = p ? RefTraits<T>::ref(p) : nullptr;
    return r;
  }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
  void reset() {
    if (T* p = std::exchange(p_, nullptr)) RefTraits<T>::unref(p);
  }
  // For a `T**` out-argument (a GError, a string): drops what was held.
  T** out() {
    reset();
    return &p_;
  }

 private:
  T* p_ = nullptr;
};

template <class T>
Ref<T> adopt(T* p) {
  return Ref<T>::adopt(p);
}
template <class T>
Ref<T> retain(T* p) {
  return Ref<T>::retain(p);
}

// A C++ object as a callback's user data: GLib holds it until the callback
// takes it back, exactly once.
template <class T>
gpointer hand_over(std::unique_ptr<T> object) {
  return object.release();
}
template <class T>
std::unique_ptr<T> take_back(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

// ---- GLib's own types ------------------------------------------------------

template <>
struct RefTraits<GObject> : ObjectTraits<GObject> {};
template <>
struct RefTraits<GInputStream> : ObjectTraits<GInputStream> {};
template <>
struct RefTraits<GDBusConnection> : ObjectTraits<GDBusConnection> {};
template <>
struct RefTraits<GSimpleAction> : ObjectTraits<GSimpleAction> {};
template <>
struct RefTraits<GAppLaunchContext> : ObjectTraits<GAppLaunchContext> {};

template <>
struct RefTraits<GBytes> {
  static GBytes* ref(GBytes* p) { return g_bytes_ref(p); }
  static void unref(GBytes* p) { g_bytes_unref(p); }
};

template <>
struct RefTraits<GVariant> {
  static GVariant* ref(GVariant* p) { return g_variant_ref(p); }
  static GVariant* take(GVariant* p) { return g_variant_take_ref(p); }
  static void unref(GVariant* p) { g_variant_unref(p); }
};

template <>
struct RefTraits<GUri> {
  static GUri* ref(GUri* p) { return g_uri_ref(p); }
  static void unref(GUri* p) { g_uri_unref(p); }
};

template <>
struct RefTraits<GError> {
  static void unref(GError* p) { g_error_free(p); }
};

// A string GLib allocated (g_free).
template <>
struct RefTraits<char> {
  static void unref(char* p) { g_free(p); }
};

// A string vector GLib allocated with its strings (g_strfreev).
template <>
struct RefTraits<char*> {
  static void unref(char** p) { g_strfreev(p); }
};

// An array of strings that belong to someone else (g_variant_get_strv): only
// the array is freed.
template <>
struct RefTraits<const char*> {
  static void unref(const char** p) { g_free(p); }
};

// Bytes that own the string they show, and free it with themselves.
inline Ref<GBytes> bytes_of(std::unique_ptr<std::string> body) {
  auto* raw = body.get();
  return adopt(g_bytes_new_with_free_func(
      raw->data(), raw->size(), +[](gpointer p) { take_back<std::string>(p); },
      hand_over(std::move(body))));
}

}  // namespace plovrin::framework
