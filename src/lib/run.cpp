#include "lib/run.hpp"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "common/log/log.hpp"
#include "lib/app.hpp"

namespace juv {
namespace {

constexpr std::string_view kTarget = "juv_desktop_lib";
constexpr size_t kContextStack = 8 * 1024 * 1024;

[[noreturn]] void fatal(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

// Builds the application context on its own thread with an 8 MiB stack.
shell::HostConfig build_context_on_large_stack() {
  struct Job {
    shell::HostConfig config;
    std::string panic;
  } job;
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0 || pthread_attr_setstacksize(&attr, kContextStack) != 0)
    fatal("unable to create thread with 8MiB stack");
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        try {
          j->config = shell::build_context();
        } catch (const std::exception& e) {
          j->panic = e.what();
        } catch (...) {
          j->panic = "unknown error";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (!job.panic.empty()) {
    std::fprintf(stderr, "the generated application context panicked during creation: %s\n", job.panic.c_str());
    std::_Exit(101);
  }
  return std::move(job.config);
}

// Runs in the first instance, on the main loop, whenever a later launch hands over its command
// line: the deep link becomes current and the window gets the focus.
int on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* app = static_cast<App*>(data);
  int argc = 0;
  char** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
  log::info(kTarget, "Second instance started", {{"args", std::to_string(args.size())}});
  app->facilities().handle_args(args);
  shell::post_to_main([app] {
    // Focus only: the window is not shown, restored or un-minimised here.
    if (GtkWindow* w = app->window().gtk_window())
      if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) gdk_window_focus(gw, GDK_CURRENT_TIME);
  });
  return 0;
}

gboolean on_loop_ready(gpointer data) {
  static_cast<App*>(data)->open_window();
  return G_SOURCE_REMOVE;
}

// Start-up hook: associate the URL schemes with this executable at every start. The files it
// writes (desktop entry, default handlers) are synced to disk and it forks a helper, so it
// runs beside the window's start instead of in front of it; a failure still ends the program.
void register_schemes_in_background() {
  std::thread([exe = shell::executable_path()] {
    auto registered = shell::deep_link::register_all(exe);
    if (!registered) shell::post_to_main([err = registered.error()] { fatal("Failed to setup app: " + err); });
  }).detach();
}

}  // namespace

int run(int argc, char** argv) {
  if (!log::install_from_env()) fatal("Unable to install global subscriber");
  log::info(kTarget, "Juv desktop starting");

  // Our own options are taken out; the deep-link facility sees the remaining arguments.
  AppOptions app_options;
  std::vector<std::string> args;
  std::vector<std::string> options;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i] ? argv[i] : "";
    if (i > 0 && a == "--automation") {
      app_options.window.automation = true;
      options.push_back(a);
      continue;
    }
    args.push_back(std::move(a));
  }

  shell::install_context(build_context_on_large_stack());
  const auto& cfg = shell::context();
  shell::prepare_engine_environment();

  // Single instance: a later launch forwards its command line over the session bus and ends.
  if (!g_application_id_is_valid(cfg.identifier.c_str()))
    fatal("error while running Juv: invalid application identifier " + cfg.identifier);
  GApplication* app = g_application_new(cfg.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  GError* err = nullptr;
  if (!g_application_register(app, nullptr, &err)) {
    std::string msg = err ? err->message : "cannot register the application";
    if (err) g_error_free(err);
    fatal("error while running Juv: " + msg);
  }
  if (g_application_get_is_remote(app)) {
    g_application_run(app, argc, argv);
    log::info(kTarget, "Handed over to the running instance");
    std::fflush(stdout);
    std::_Exit(0);
  }

  register_schemes_in_background();
  if (!gtk_init_check(nullptr, nullptr)) fatal("error while running Juv: cannot open the display");
  log::debug(kTarget, "Display opened");
  app_options.args = args;
  App juv_app(std::move(app_options));
  g_signal_connect(app, "command-line", G_CALLBACK(on_command_line), &juv_app);
  log::debug(kTarget, "Facilities installed");

  // A session that ends (SIGTERM, SIGHUP) or Ctrl+C closes the window the same way the user
  // does, so that what the page wrote last reaches its storage before the process ends.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(sig, [](gpointer data) -> gboolean {
      static_cast<App*>(data)->window().close(0);
      return G_SOURCE_CONTINUE;
    }, &juv_app);

  g_idle_add(on_loop_ready, &juv_app);
  gtk_main();

  const int status = juv_app.window().exit_status();
  if (juv_app.facilities().restart_requested()) {
    log::info(kTarget, "Restarting");
    if (GDBusConnection* bus = g_application_get_dbus_connection(app)) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    const std::string exe = shell::executable_path();
    std::vector<char*> exec_argv{const_cast<char*>(exe.c_str())};
    for (auto& o : options) exec_argv.push_back(o.data());
    exec_argv.push_back(nullptr);
    std::fflush(stdout);
    execv(exe.c_str(), exec_argv.data());
    log::error(kTarget, "Restart failed", {{"err", std::string(g_strerror(errno))}});
  }
  log::info(kTarget, "Juv desktop exiting", {{"status", status}});
  std::fflush(stdout);
  g_object_unref(app);
  return status;
}

}  // namespace juv
