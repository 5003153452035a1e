// The one way the GTK/WebKit adapters own GLib references: each reference is
// let go of exactly once, whether it was adopted, retained, copied, moved or
// handed over; and a batch of the page's events frees its body with its message.
#include <gtest/gtest.h>

#include <string>

#include "framework/app_internal.h"
#include "framework/gtk_ref.h"

namespace plovrin::framework {
namespace {

// Whether an object has been finalised.
struct Watch {
  explicit Watch(GObject* object) { g_object_weak_ref(object, gone_cb, this); }
  static void gone_cb(gpointer self, GObject*) { static_cast<Watch*>(self)->gone = true; }
  bool gone = false;
};

GObject* new_object() { return G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr)); }

TEST(GlibRef, AdoptedReferencesGoWithTheirOwner) {
  GObject* raw = new_object();
  Watch watch(raw);
  {
    const auto owned = adopt(raw);
    EXPECT_EQ(raw->ref_count, 1u);
  }
  EXPECT_TRUE(watch.gone);
}

TEST(GlibRef, AdoptingAFloatingObjectSinksIt) {
  auto* raw = G_OBJECT(g_object_new(G_TYPE_INITIALLY_UNOWNED, nullptr));
  ASSERT_TRUE(g_object_is_floating(raw));
  Watch watch(raw);
  {
    const auto owned = adopt(raw);
    EXPECT_FALSE(g_object_is_floating(raw));
    EXPECT_EQ(raw->ref_count, 1u);
  }
  EXPECT_TRUE(watch.gone);
}

TEST(GlibRef, RetainCopyMoveAndReleaseEachKeepTheCountRight) {
  GObject* raw = new_object();
  Watch watch(raw);
  auto first = adopt(raw);
  {
    const auto retained = retain(raw);
    auto copy = first;
    EXPECT_EQ(raw->ref_count, 3u);
    auto moved = std::move(copy);
    EXPECT_FALSE(copy);
    EXPECT_EQ(raw->ref_count, 3u);
    copy = moved;  // assigned over an empty one
    EXPECT_EQ(raw->ref_count, 4u);
    copy = retained;  // over itself: one dropped, one taken
    EXPECT_EQ(raw->ref_count, 4u);
  }
  EXPECT_EQ(raw->ref_count, 1u);
  // Handed to a callee that takes it, as a callback's user data takes it.
  GObject* handed = first.release();
  EXPECT_FALSE(first);
  EXPECT_FALSE(watch.gone);
  adopt(handed);
  EXPECT_TRUE(watch.gone);
}

TEST(GlibRef, VariantsAreSunkAndFreed) {
  GVariant* raw = g_variant_new_string("x");
  ASSERT_TRUE(g_variant_is_floating(raw));
  auto owned = adopt(raw);
  EXPECT_FALSE(g_variant_is_floating(raw));
  auto again = retain(raw);
  owned.reset();
  EXPECT_STREQ(g_variant_get_string(again.get(), nullptr), "x");
}

TEST(GlibRef, OutArgumentsAreOwned) {
  Ref<GError> error;
  Ref<char> contents;
  EXPECT_FALSE(g_file_get_contents("/nonexistent/plovrin", contents.out(), nullptr, error.out()));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, G_FILE_ERROR_NOENT);
  // Used again, the earlier error is freed first.
  EXPECT_FALSE(g_file_get_contents("/nonexistent/again", contents.out(), nullptr, error.out()));
  EXPECT_TRUE(error);
  EXPECT_TRUE(g_file_get_contents("/proc/self/stat", contents.out(), nullptr, error.out()));
  EXPECT_FALSE(error);
  EXPECT_TRUE(contents);
}

TEST(GlibRef, UserDataIsTakenBackOnce) {
  auto counted = std::make_shared<int>(7);
  gpointer data = hand_over(std::make_unique<std::shared_ptr<int>>(counted));
  EXPECT_EQ(counted.use_count(), 2);
  EXPECT_EQ(**take_back<std::shared_ptr<int>>(data), 7);
  EXPECT_EQ(counted.use_count(), 1);
}

// The bytes of a batch, with a free function that says when it ran.
struct Body {
  std::string text;
  bool* freed;
};

Ref<GBytes> watched_bytes(std::string text, bool* freed) {
  auto* body = new Body{std::move(text), freed};
  return adopt(g_bytes_new_with_free_func(
      body->text.data(), body->text.size(),
      +[](gpointer p) {
        auto owned = take_back<Body>(p);
        *owned->freed = true;
      },
      body));
}

TEST(GlibRef, OwningBytesFreeTheirStringWithThemselves) {
  auto bytes = bytes_of(std::make_unique<std::string>("[1]"));
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  EXPECT_EQ(std::string(data, size), "[1]");
}

TEST(PageEventsMessage, ABatchIsFreedWithItsMessage) {
  bool freed = false;
  {
    auto message = events_message(watched_bytes(R"([[1,"e",{}]])", &freed));
    GVariant* parameters = webkit_user_message_get_parameters(message.get());
    ASSERT_TRUE(parameters);
    EXPECT_TRUE(g_variant_is_of_type(parameters, G_VARIANT_TYPE_BYTESTRING));
    EXPECT_EQ(g_variant_get_size(parameters), std::string(R"([[1,"e",{}]])").size());
    EXPECT_FALSE(freed);
    // Sending takes a reference of its own, as webkit_web_view_send_message_to_page does.
    auto sent = retain(message.get());
    message.reset();
    EXPECT_FALSE(freed);
  }
  EXPECT_TRUE(freed);
}

}  // namespace
}  // namespace plovrin::framework
