// The frames' response body: records read back whole and in order through small reads, a read
// that waits until a frame comes, the bound on frames not yet taken, a new reader ending the
// former one, and a cancelled read.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "shell/frame_stream.hpp"

namespace shell = juv::shell;

namespace {

// The main thread's work runs when the test lets the loop turn.
shell::FrameStream::Post on_loop() {
  return [](std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  };
}

void turn() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// One asynchronous read of at most `count` bytes; its outcome once it completed.
struct Read {
  char buffer[64];
  std::optional<gssize> result;
  GError* error = nullptr;
  Read(GInputStream* stream, gsize count, GCancellable* cancel = nullptr) {
    g_input_stream_read_async(stream, buffer, count, G_PRIORITY_DEFAULT, cancel,
                              [](GObject* s, GAsyncResult* r, gpointer self) {
                                auto* read = static_cast<Read*>(self);
                                read->result = g_input_stream_read_finish(G_INPUT_STREAM(s), r, &read->error);
                              },
                              this);
  }
  ~Read() {
    if (error) g_error_free(error);
  }
  std::string bytes() const { return std::string(buffer, result.value_or(0) > 0 ? *result : 0); }
};

std::string record(const std::string& user, const std::string& data, bool key = false) {
  return shell::frame_record({.user_id = user, .timestamp = 0x01020304, .keyframe = key, .width = 640, .height = 360, .data = data});
}

}  // namespace

TEST(FrameStream, RecordLayout) {
  const std::string r = record("ana", "VP8", true);
  const std::string expected = std::string("\x10\0\0\0", 4) + "\x01" + std::string("\x80\x02\x68\x01", 4) +
                               std::string("\x04\x03\x02\x01", 4) + "\x03" + "ana" + "VP8";
  EXPECT_EQ(r, expected);
}

TEST(FrameStream, SmallReadsGiveTheRecordsWholeAndInOrder) {
  shell::FrameStream frames(on_loop());
  GInputStream* stream = frames.open();
  // Nothing queued: the read waits for the first frame.
  Read first(stream, 7);
  turn();
  EXPECT_FALSE(first.result);
  const std::string a = record("ana", "first frame"), b = record("bo", "second");
  ASSERT_TRUE(frames.push(a));
  ASSERT_TRUE(frames.push(b));
  turn();
  ASSERT_EQ(first.result, 7);
  std::string got = first.bytes();
  while (got.size() < a.size() + b.size()) {
    Read more(stream, 7);
    turn();
    ASSERT_TRUE(more.result.has_value() && *more.result > 0);
    got += more.bytes();
  }
  EXPECT_EQ(got, a + b);
  g_object_unref(stream);
}

TEST(FrameStream, RefusesWithoutAReaderAndWhenTheReaderIsBehind) {
  shell::FrameStream frames(on_loop());
  EXPECT_FALSE(frames.push(record("ana", "x")));
  GInputStream* stream = frames.open();
  for (std::size_t i = 0; i < shell::FrameStream::kMaxQueued; ++i) EXPECT_TRUE(frames.push(record("ana", "x")));
  EXPECT_FALSE(frames.push(record("ana", "x")));
  // Once the reader took them, frames are queued again.
  Read all(stream, 64);
  turn();
  EXPECT_TRUE(frames.push(record("ana", "x")));
  // A closed reader takes nothing more.
  g_input_stream_close(stream, nullptr, nullptr);
  EXPECT_FALSE(frames.push(record("ana", "x")));
  g_object_unref(stream);
}

TEST(FrameStream, ANewReaderEndsTheFormerOneAndDropsWhatWasQueuedForIt) {
  shell::FrameStream frames(on_loop());
  GInputStream* old_stream = frames.open();
  Read waiting(old_stream, 64);
  turn();
  ASSERT_TRUE(frames.push(record("ana", "lost")));
  GInputStream* stream = frames.open();  // before the loop turned: the queued frame is the old reader's
  turn();
  EXPECT_EQ(waiting.result, 0);  // the end of the former body
  Read after(old_stream, 64);
  turn();
  EXPECT_EQ(after.result, 0);
  ASSERT_TRUE(frames.push(record("bo", "new")));
  Read fresh(stream, 64);
  turn();
  EXPECT_EQ(fresh.bytes(), record("bo", "new"));
  g_object_unref(old_stream);
  g_object_unref(stream);
}

TEST(FrameStream, ACancelledReadEndsAtOnce) {
  shell::FrameStream frames(on_loop());
  GInputStream* stream = frames.open();
  GCancellable* cancel = g_cancellable_new();
  Read waiting(stream, 64, cancel);
  turn();
  g_cancellable_cancel(cancel);
  turn();
  ASSERT_EQ(waiting.result, -1);
  EXPECT_TRUE(g_error_matches(waiting.error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  // The next read gets the next frame.
  ASSERT_TRUE(frames.push(record("ana", "x")));
  Read next(stream, 64);
  turn();
  EXPECT_EQ(next.bytes(), record("ana", "x"));
  g_object_unref(cancel);
  g_object_unref(stream);
}
