// Images in rooms and conversations: POST .../images takes the picture as the request body
// (its Content-Type the declared type, ?caption= the optional text) and makes a message of it;
// GET .../images/:mid and .../images/:mid/thumb serve the picture and its thumbnail to those
// who can see the message (404 for anyone else, as for the message itself).
//
// Checking, stripping and the thumbnail run on a worker thread (images.cpp); the request waits
// paused meanwhile, and the message is written on the main loop when they are done. Files are
// named by the SHA-256 of their bytes in App::images_dir, so the same picture sent twice is
// kept once; a file goes when no message names it any more.
#include <gio/gio.h>
#include <glib/gstdio.h>

#include <filesystem>
#include <fstream>

#include "api.hpp"
#include "common/log/log.hpp"
#include "digest.hpp"
#include "endpoints.hpp"
#include "events.hpp"
#include "images.hpp"

namespace juvb {

namespace {

namespace fs = std::filesystem;

// Writes `bytes` under their hash unless that file is there already; returns the hash.
std::string keep_file(const std::string& dir, const std::string& bytes) {
  // The file name is the hex SHA-256 of the content, so identical bytes always map to one path,
  // and a second call for them only returns the hash.
  const std::string hash = sha256_hex(bytes);
  const fs::path path = fs::path(dir) / hash;
  std::error_code ec;
  // An existing file is taken as complete, because keep_file gives a file its final name only
  // through the rename below.
  if (fs::exists(path, ec)) return hash;
  fs::create_directories(dir, ec);
  // Writing goes to a hidden temporary name first. The random suffix keeps two threads storing the
  // same bytes from writing one file. sweep_image_files later clears old ".new-" leftovers.
  const fs::path tmp = fs::path(dir) / (".new-" + hash + "-" + std::to_string(g_random_int()));
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // The stream is closed when this block ends, so every byte is flushed before the rename.
    if (!out) throw std::runtime_error("cannot write " + tmp.string());
  }
  // Within one directory the rename swaps in the final name in one step, so a reader sees either
  // no file or the whole file.
  fs::rename(tmp, path);
  return hash;
}

bool referenced(App& app, const std::string& hash) {
  // One binding checks both columns, because a file in use as a picture or as a thumbnail must be
  // kept either way.
  Stmt s(app.db, "SELECT 1 FROM message_images WHERE sha256 = ?1 OR thumb_sha256 = ?1 LIMIT 1");
  s.bind(1, hash);
  return s.step();
}

std::string caption_of(Req& r) {
  // A missing caption becomes the empty string, which is accepted and skips checked_text below.
  const std::string raw = query_param(r, "caption").value_or("");
  if (!g_utf8_validate(raw.data(), static_cast<gssize>(raw.size()), nullptr))
    throw HttpError{400, "The caption must be UTF-8 text"};
  // The text was validated above, so stepping one code point at a time always lands on whole
  // characters.
  for (const char* p = raw.c_str(); *p; p = g_utf8_next_char(p)) {
    const gunichar c = g_utf8_get_char(p);
    // Newline is the only control character allowed. The line and paragraph separators U+2028 and
    // U+2029 are refused with the rest.
    if (c != '\n' && (g_unichar_iscntrl(c) || c == 0x2028 || c == 0x2029))
      throw HttpError{400, "The caption must not contain control characters"};
  }
  // Only a non-empty caption goes through checked_text, with bounds 0 to 2000.
  return raw.empty() ? raw : checked_text(raw, "caption", 0, 2000);
}

// One upload in flight. start_upload allocates it, prepare_on_worker fills prepared, sha and
// thumb_sha on the worker thread, and finish_upload reads it on the main loop and frees it.
struct Upload {
  App* app;
  SoupServerMessage* msg;
  MessageKind kind;
  std::string server_id, container_id, user_id, other_user, caption, declared_type;
  std::string body;
  std::string dir;
  PrepareResult prepared;
  std::string sha, thumb_sha;
  std::string error;  // a failure writing the files
  // Set by the message's disconnected or finished signal. Once it is true, finish_upload sends no
  // reply and writes nothing to the database.
  bool gone = false;
};

// Connected to both signals with the Upload as user data. It only sets a flag, so it is harmless
// while the worker is still running.
void on_client_gone(SoupServerMessage*, gpointer data) { static_cast<Upload*>(data)->gone = true; }

void finish_upload(Upload* up) {
  // The unique_ptr frees the Upload on every path out of this function. The task data was set
  // without a destroy function, so this is the only place it is freed.
  std::unique_ptr<Upload> own(up);
  SoupServerMessage* msg = up->msg;
  // The handlers are disconnected before the Upload is freed, so a later signal cannot write into
  // freed memory.
  g_signal_handlers_disconnect_by_data(msg, up);
  if (!up->gone) {
    App& app = *up->app;
    try {
      // There are three outcomes: prepare_image refused the picture (its status and message are
      // passed on), writing the files failed (500), or the message is created.
      if (!up->prepared.image) {
        reply_error(msg, up->prepared.refusal.status, up->prepared.refusal.message);
      } else if (!up->error.empty()) {
        juv::log::error("juv_backend::storage", "Image not kept", {{"err", up->error}});
        reply_error(msg, 500, "The image could not be kept");
      } else {
        const PreparedImage& img = *up->prepared.image;
        // A message deleted meanwhile may have taken a file of the same bytes with it.
        keep_file(up->dir, img.bytes);
        keep_file(up->dir, img.thumb);
        const std::string id = new_ordered_id(), at = now_iso();
        const bool room = up->kind == MessageKind::room;
        // The message row and its image row are written in one transaction and committed together.
        Tx tx(app.db);
        if (room) {
          Stmt s(app.db, "INSERT INTO room_messages (id, room_id, user_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
          s.bind(1, id).bind(2, up->container_id).bind(3, up->user_id).bind(4, up->caption).bind(5, at).run();
        } else {
          Stmt s(app.db,
                 "INSERT INTO direct_messages (id, conversation_id, user_id, content, created_at) VALUES (?1, ?2, ?3, ?4, ?5)");
          s.bind(1, id).bind(2, up->container_id).bind(3, up->user_id).bind(4, up->caption).bind(5, at).run();
          // For conversations, last_message_at moves to this message's time.
          Stmt u(app.db, "UPDATE conversations SET last_message_at = ?2 WHERE id = ?1");
          u.bind(1, up->container_id).bind(2, at).run();
        }
        // ?1 fills both message_id and the kind-specific message column. Which column that is
        // depends on whether the message belongs to a room or a conversation.
        Stmt s(app.db,
               std::string("INSERT INTO message_images (message_id, ") +
                   (room ? "room_message_id" : "direct_message_id") +
                   ", sha256, content_type, byte_size, width, height, thumb_sha256, thumb_type, thumb_width, "
                   "thumb_height, created_at) VALUES (?1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
        s.bind(1, id)
            .bind(2, up->sha)
            .bind(3, img.type)
            .bind(4, static_cast<long long>(img.bytes.size()))
            .bind(5, static_cast<long long>(img.width))
            .bind(6, static_cast<long long>(img.height))
            .bind(7, up->thumb_sha)
            .bind(8, img.thumb_type)
            .bind(9, static_cast<long long>(img.thumb_width))
            .bind(10, static_cast<long long>(img.thumb_height))
            .bind(11, at)
            .run();
        // Committing before building the reply lets room_message_json and direct_message_json read
        // the new rows, image included.
        tx.commit();
        if (room) {
          const auto m = room_message_json(app, id);
          reply_json(msg, 201, m);
          publish(app, events::room_message("room_message", m));
        } else {
          const auto m = direct_message_json(app, id);
          reply_json(msg, 201, m);
          // Both participants are named, so the event can reach both sides of the conversation.
          publish(app, events::dm_message("dm_message", up->user_id, up->other_user, m));
        }
      }
    } catch (const std::exception& e) {
      // Any exception from the database, keep_file or the JSON builders becomes a 500, and the
      // request is still unpaused below.
      juv::log::error("juv_backend::http", "Request failed", {{"err", e.what()}});
      reply_error(msg, 500, "Internal server error");
    }
    // Unpausing lets libsoup send the reply set above. It is skipped when the client is gone.
    soup_server_message_unpause(msg);
  }
  // Releases the reference taken in start_upload, in every case.
  g_object_unref(msg);
}

// Runs on a GIO worker thread and touches only the Upload, never the database or the message.
void prepare_on_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* up = static_cast<Upload*>(data);
  // The body is moved into prepare_image, so up->body is empty afterwards.
  up->prepared = prepare_image(std::move(up->body), up->declared_type);
  if (up->prepared.image) {
    try {
      // File writes happen here, off the main loop. A failure is kept as text for finish_upload
      // rather than thrown out of the worker.
      up->sha = keep_file(up->dir, up->prepared.image->bytes);
      up->thumb_sha = keep_file(up->dir, up->prepared.image->thumb);
    } catch (const std::exception& e) {
      up->error = e.what();
    }
  }
  // The callback ignores the returned value. Completing the task is what queues finish_upload on
  // the main context where the task was created.
  g_task_return_boolean(task, TRUE);
}

void start_upload(Req& r, MessageKind kind, std::string container_id, std::string other_user) {
  App& app = r.app;
  // An empty images_dir means this server stores no images at all.
  if (app.images_dir.empty()) throw HttpError{503, "Images are not kept by this server"};
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(r.msg);
  const char* type = soup_message_headers_get_one(headers, "Content-Type");
  std::string declared = type ? type : "";
  // Parameters after ';' are dropped, so "image/png; x=1" becomes "image/png". Only the "image/"
  // prefix is checked here.
  declared = declared.substr(0, declared.find(';'));
  if (declared.rfind("image/", 0) != 0) throw HttpError{415, "Only PNG, JPEG, GIF and WebP images are accepted"};
  const std::string caption = caption_of(r);
  SoupMessageBody* body = soup_server_message_get_request_body(r.msg);
  // The size limit is checked before any copy is made. The limit appears in the message as whole
  // MiB, using integer division.
  if (body->length > max_image_bytes())
    throw HttpError{413, "Images may be at most " + std::to_string(max_image_bytes() / (1024 * 1024)) + " MiB"};
  if (body->length == 0) throw HttpError{400, "The image is empty"};
  // flatten joins the body's chunks into one buffer. That buffer is copied into the Upload's
  // string, so the GBytes can be released right away.
  GBytes* bytes = soup_message_body_flatten(body);
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  auto* up = new Upload{&app, r.msg, kind, r.param("sid"), std::move(container_id), r.me.id, std::move(other_user),
                        caption, declared, std::string(data, size), app.images_dir, {}, "", "", "", false};
  g_bytes_unref(bytes);
  // This extra reference keeps the message alive until finish_upload, even if the connection
  // closes meanwhile.
  g_object_ref(r.msg);
  g_signal_connect(r.msg, "disconnected", G_CALLBACK(on_client_gone), up);
  g_signal_connect(r.msg, "finished", G_CALLBACK(on_client_gone), up);
  // Pausing stops libsoup from answering when this handler returns; finish_upload supplies the
  // reply later.
  soup_server_message_pause(r.msg);
  GTask* task = g_task_new(nullptr, nullptr, [](GObject*, GAsyncResult* res, gpointer data) {
    (void)g_task_propagate_boolean(G_TASK(res), nullptr);
    finish_upload(static_cast<Upload*>(data));
  }, up);
  g_task_set_task_data(task, up, nullptr);
  g_task_run_in_thread(task, prepare_on_worker);
  // A running GTask holds its own reference, so dropping this one does not end the task early.
  g_object_unref(task);
}

// Serves the image (or thumbnail) of message :mid when it belongs to `container_id`.
void serve_image(Req& r, MessageKind kind, const std::string& container_id, bool thumb) {
  const bool room = kind == MessageKind::room;
  // A room image is served only while its message is within the room lifetime, and any image only
  // from the container named in the path. A message id from another room or conversation therefore
  // gives 404.
  std::string sql = std::string("SELECT i.sha256, i.content_type, i.thumb_sha256, i.thumb_type FROM message_images i JOIN ") +
                    (room ? "room_messages m ON m.id = i.room_message_id WHERE m.room_id = ?2 AND m.created_at >= ?3"
                          : "direct_messages m ON m.id = i.direct_message_id WHERE m.conversation_id = ?2") +
                    " AND i.message_id = ?1";
  Stmt s(r.app.db, sql);
  s.bind(1, r.param("mid")).bind(2, container_id);
  // ?3 exists only in the room query.
  if (room) s.bind(3, iso_time_ms(now_ms() - kRoomMessageLifetimeMs));
  if (!s.step()) throw HttpError{404, "Image not found"};
  // Columns 0 and 1 describe the picture, and columns 2 and 3 describe its thumbnail.
  const std::string hash = thumb ? s.text(2) : s.text(0), type = thumb ? s.text(3) : s.text(1);
  gchar* contents = nullptr;
  gsize length = 0;
  const std::string path = (fs::path(r.app.images_dir) / hash).string();
  // A row whose file cannot be read also answers 404.
  if (!g_file_get_contents(path.c_str(), &contents, &length, nullptr)) throw HttpError{404, "Image not found"};
  SoupMessageHeaders* res = soup_server_message_get_response_headers(r.msg);
  // The address names one message's picture, which never changes; only its viewers may keep it.
  soup_message_headers_replace(res, "Cache-Control", "private, max-age=86400");
  soup_message_headers_replace(res, "X-Content-Type-Options", "nosniff");
  // The empty policy plus sandbox stops the file from running script or loading anything if it is
  // opened as a page.
  soup_message_headers_replace(res, "Content-Security-Policy", "default-src 'none'; sandbox");
  soup_server_message_set_status(r.msg, 200, nullptr);
  // SOUP_MEMORY_TAKE hands the buffer from g_file_get_contents to libsoup, which frees it.
  soup_server_message_set_response(r.msg, type.c_str(), SOUP_MEMORY_TAKE, contents, length);
}

// Reserved characters, '/' included, are escaped, so each id stays one path segment. The caller
// frees the result with g_free.
gchar* escaped(const std::string& id) { return g_uri_escape_string(id.c_str(), nullptr, FALSE); }

}  // namespace

// Adds an "image" object only when the message has an image row. It expects "id", plus "serverId"
// and "roomId" for room messages or "conversationId" for direct ones.
void add_message_image(App& app, MessageKind kind, nlohmann::json& message) {
  Stmt s(app.db,
         "SELECT content_type, width, height, thumb_width, thumb_height FROM message_images WHERE message_id = ?1");
  s.bind(1, message["id"].get<std::string>());
  if (!s.step()) return;
  // The addresses are paths of this API, each id one escaped segment.
  gchar* mid = escaped(message["id"]);
  std::string path;
  if (kind == MessageKind::room) {
    gchar *sid = escaped(message["serverId"]), *rid = escaped(message["roomId"]);
    path = std::string("/servers/") + sid + "/rooms/" + rid + "/images/" + mid;
    g_free(sid), g_free(rid);
  } else {
    gchar* cid = escaped(message["conversationId"]);
    path = std::string("/dms/") + cid + "/images/" + mid;
    g_free(cid);
  }
  g_free(mid);
  // For example, message m1 in room r1 of server s1 gets path /servers/s1/rooms/r1/images/m1 and
  // thumbPath /servers/s1/rooms/r1/images/m1/thumb.
  message["image"] = {{"path", path},
                      {"thumbPath", path + "/thumb"},
                      {"contentType", s.text(0)},
                      {"width", s.integer(1)},
                      {"height", s.integer(2)},
                      {"thumbWidth", s.integer(3)},
                      {"thumbHeight", s.integer(4)}};
}

// `where` is appended verbatim and must use ?1 for `value`. Each row yields two entries, the
// picture's hash and then the thumbnail's.
std::vector<std::string> image_files_of(App& app, const char* where, const std::string& value) {
  std::vector<std::string> out;
  Stmt s(app.db, std::string("SELECT i.sha256, i.thumb_sha256 FROM message_images i ") + where);
  s.bind(1, value);
  while (s.step()) {
    out.push_back(s.text(0));
    out.push_back(s.text(1));
  }
  return out;
}

// Each hash is re-checked against the remaining rows, so this must run after the rows are deleted.
// Errors from remove are ignored.
void drop_unused_image_files(App& app, const std::vector<std::string>& hashes) {
  if (app.images_dir.empty()) return;
  for (const auto& hash : hashes) {
    if (referenced(app, hash)) continue;
    std::error_code ec;
    fs::remove(fs::path(app.images_dir) / hash, ec);
  }
}

// Removes files last written more than older_than_ms ago that are either temporaries or no longer
// named by any image row. Returns how many were removed.
int sweep_image_files(App& app, long long older_than_ms) {
  if (app.images_dir.empty()) return 0;
  std::error_code ec;
  int removed = 0;
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::milliseconds(older_than_ms);
  for (const auto& entry : fs::directory_iterator(app.images_dir, ec)) {
    const std::string name = entry.path().filename().string();
    std::error_code e2;
    // A file whose time cannot be read is skipped as well.
    if (entry.last_write_time(e2) > cutoff || e2) continue;  // an upload may be on its way
    // Old temporaries are removed without a database lookup, since no row ever names a ".new-"
    // file.
    if (name.rfind(".new-", 0) != 0 && referenced(app, name)) continue;
    if (fs::remove(entry.path(), e2)) ++removed;
  }
  return removed;
}

void post_room_image(Req& r) { start_upload(r, MessageKind::room, r.param("rid"), ""); }

void post_direct_image(Req& r) {
  // Conversations refuse uploads when either user blocks the other. Room uploads have no such
  // check.
  if (blocked_either(r.app, r.me.id, r.other_user)) throw HttpError{403, "You can't message this user"};
  start_upload(r, MessageKind::direct, r.param("cid"), r.other_user);
}

void get_room_image(Req& r) { serve_image(r, MessageKind::room, r.param("rid"), false); }
void get_room_image_thumb(Req& r) { serve_image(r, MessageKind::room, r.param("rid"), true); }
void get_direct_image(Req& r) { serve_image(r, MessageKind::direct, r.param("cid"), false); }
void get_direct_image_thumb(Req& r) { serve_image(r, MessageKind::direct, r.param("cid"), true); }

}  // namespace juvb
