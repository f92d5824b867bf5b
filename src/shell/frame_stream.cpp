#include "shell/frame_stream.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>

namespace juv::shell {

struct FrameStream::Shared {
  std::mutex m;
  std::uint64_t reader = 0;  // the generation of the stream being read; 0: none
  std::uint64_t opened = 0;  // the last generation handed out
  std::deque<std::string> queue;
  std::size_t offset = 0;  // bytes of queue.front() already read
  // The one read waiting for bytes (a stream has at most one read at a time).
  GTask* pending = nullptr;
  std::uint64_t pending_generation = 0;
  void* buffer = nullptr;
  std::size_t count = 0;
  gulong cancel_handler = 0;

  // Copies queued bytes into `to` (at most `n`); under the lock.
  std::size_t take(void* to, std::size_t n) {
    std::size_t done = 0;
    while (done < n && !queue.empty()) {
      const std::string& head = queue.front();
      const std::size_t k = std::min(n - done, head.size() - offset);
      std::memcpy(static_cast<char*>(to) + done, head.data() + offset, k);
      done += k;
      offset += k;
      if (offset == head.size()) {
        queue.pop_front();
        offset = 0;
      }
    }
    return done;
  }

  // Completes the waiting read with what is queued, or with the end of its stream when another
  // reader replaced it. Main thread.
  void deliver() {
    GTask* task = nullptr;
    gssize result = 0;
    gulong handler = 0;
    {
      std::lock_guard lock(m);
      if (!pending) return;
      const bool ended = pending_generation != reader;
      if (!ended && queue.empty()) return;
      result = ended ? 0 : static_cast<gssize>(take(buffer, count));
      task = pending;
      handler = cancel_handler;
      pending = nullptr;
      cancel_handler = 0;
    }
    if (handler) g_cancellable_disconnect(g_task_get_cancellable(task), handler);
    g_task_return_int(task, result);
    g_object_unref(task);
  }
};

namespace {

// The GInputStream the response reads: it asks the shared queue for bytes and waits while there
// are none.
struct FrameInput {
  GInputStream parent;
  std::shared_ptr<FrameStream::Shared>* shared;
  std::uint64_t generation;
};
struct FrameInputClass {
  GInputStreamClass parent_class;
};

GType frame_input_get_type();
#define JUV_FRAME_INPUT(o) (G_TYPE_CHECK_INSTANCE_CAST((o), frame_input_get_type(), FrameInput))

G_DEFINE_TYPE(FrameInput, frame_input, G_TYPE_INPUT_STREAM)

void frame_input_init(FrameInput* self) {
  self->shared = nullptr;
  self->generation = 0;
}

void frame_input_finalize(GObject* object) {
  delete JUV_FRAME_INPUT(object)->shared;
  G_OBJECT_CLASS(frame_input_parent_class)->finalize(object);
}

// Reads only asynchronously: a blocking read would hold up the main loop.
gssize frame_input_read(GInputStream*, void*, gsize, GCancellable*, GError** error) {
  g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK, "Frames are read asynchronously");
  return -1;
}

void frame_input_read_async(GInputStream* stream, void* buffer, gsize count, int, GCancellable* cancellable,
                            GAsyncReadyCallback callback, gpointer data) {
  auto* self = JUV_FRAME_INPUT(stream);
  auto& s = **self->shared;
  GTask* task = g_task_new(stream, cancellable, callback, data);
  if (g_task_return_error_if_cancelled(task)) {
    g_object_unref(task);
    return;
  }
  std::unique_lock lock(s.m);
  if (self->generation != s.reader || !s.queue.empty()) {
    const gssize n = self->generation != s.reader ? 0 : static_cast<gssize>(s.take(buffer, count));
    lock.unlock();
    g_task_return_int(task, n);
    g_object_unref(task);
    return;
  }
  s.pending = task;
  s.pending_generation = self->generation;
  s.buffer = buffer;
  s.count = count;
  lock.unlock();
  if (cancellable) {
    // A cancelled read (the page dropped the response) ends at once. The handler holds its own
    // reference to the shared state, which the stream may outlive.
    auto* weak = new std::weak_ptr<FrameStream::Shared>(*self->shared);
    const gulong handler = g_cancellable_connect(
        cancellable, G_CALLBACK(+[](GCancellable* cancelled, gpointer p) {
          auto shared = static_cast<std::weak_ptr<FrameStream::Shared>*>(p)->lock();
          if (!shared) return;
          GTask* waiting = nullptr;
          {
            std::lock_guard guard(shared->m);
            if (!shared->pending || g_task_get_cancellable(shared->pending) != cancelled) return;
            waiting = shared->pending;
            shared->pending = nullptr;
            shared->cancel_handler = 0;
          }
          if (!waiting) return;
          g_task_return_error_if_cancelled(waiting);
          g_object_unref(waiting);
        }),
        weak, [](gpointer p) { delete static_cast<std::weak_ptr<FrameStream::Shared>*>(p); });
    std::lock_guard again(s.m);
    if (s.pending == task) s.cancel_handler = handler;
  }
}

gssize frame_input_read_finish(GInputStream*, GAsyncResult* result, GError** error) {
  return g_task_propagate_int(G_TASK(result), error);
}

gboolean frame_input_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = JUV_FRAME_INPUT(stream);
  auto& s = **self->shared;
  std::lock_guard lock(s.m);
  if (s.reader == self->generation) {
    s.reader = 0;
    s.queue.clear();
    s.offset = 0;
  }
  return TRUE;
}

void frame_input_class_init(FrameInputClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = frame_input_finalize;
  auto* input = G_INPUT_STREAM_CLASS(klass);
  input->read_fn = frame_input_read;
  input->read_async = frame_input_read_async;
  input->read_finish = frame_input_read_finish;
  input->close_fn = frame_input_close;
}

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xff));
  out.push_back(static_cast<char>(v >> 8));
}

void put32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string frame_record(const FrameRecord& r) {
  const std::string_view id = r.user_id.substr(0, 255);
  std::string out;
  const std::size_t body = 1 + 2 + 2 + 4 + 1 + id.size() + r.data.size();
  out.reserve(4 + body);
  put32(out, static_cast<std::uint32_t>(body));
  out.push_back(r.keyframe ? 1 : 0);
  put16(out, r.width);
  put16(out, r.height);
  put32(out, r.timestamp);
  out.push_back(static_cast<char>(id.size()));
  out.append(id);
  out.append(r.data);
  return out;
}

FrameStream::FrameStream(Post post) : shared_(std::make_shared<Shared>()), post_(std::move(post)) {}

FrameStream::~FrameStream() {
  {
    std::lock_guard lock(shared_->m);
    shared_->reader = 0;
    shared_->queue.clear();
  }
  shared_->deliver();  // a waiting read ends
}

GInputStream* FrameStream::open() {
  auto* stream = JUV_FRAME_INPUT(g_object_new(frame_input_get_type(), nullptr));
  stream->shared = new std::shared_ptr<Shared>(shared_);
  {
    std::lock_guard lock(shared_->m);
    stream->generation = shared_->reader = ++shared_->opened;
    shared_->queue.clear();
    shared_->offset = 0;
  }
  shared_->deliver();  // the former reader's waiting read ends
  return G_INPUT_STREAM(stream);
}

bool FrameStream::push(std::string record) {
  {
    std::lock_guard lock(shared_->m);
    if (shared_->reader == 0 || shared_->queue.size() >= kMaxQueued) return false;
    shared_->queue.push_back(std::move(record));
  }
  post_([weak = std::weak_ptr<Shared>(shared_)] {
    if (auto s = weak.lock()) s->deliver();
  });
  return true;
}

}  // namespace juv::shell
