/*
 * Shows one page in a GTK window and keeps it loading through network failures. The signal
 * handlers and the retry timer share one Run, which lives on the stack of run_webview_window while
 * GTK's loop runs. A failed load sets a timer, the timer loads the address again, and a load that
 * finishes without failure resets the schedule. Closing the window leaves the status at 0, while
 * the end of the web process sets it to 1; both quit the loop.
 */
#include "webview/webview_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

#include "common/log.hpp"
#include "webview/reload_schedule.hpp"
#include "webview/webview_args.hpp"

namespace lumivista::webview {

namespace {

constexpr const char* kTitle = "LumiVista";

// GTK's and WebKit's own messages go through the program's log and filter.
GLogWriterOutput write_glib_log(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer) {
  std::string domain = "glib", message;
  for (gsize i = 0; i < n_fields; ++i) {
    std::string_view key = fields[i].key;
    // A negative length marks a nul-terminated string, the only form that may be read as a C
    // string here; other fields are skipped.
    if (fields[i].length < 0 && (key == "GLIB_DOMAIN" || key == "MESSAGE")) {
      (key == "GLIB_DOMAIN" ? domain : message) = static_cast<const char*>(fields[i].value);
    }
  }
  // The level is a set of bits that can carry extra flags, so it is tested by mask, most severe
  // first.
  log::Level ours = (level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL))   ? log::Level::Error
                    : (level & G_LOG_LEVEL_WARNING)                        ? log::Level::Warn
                    : (level & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) ? log::Level::Info
                                                                           : log::Level::Debug;
  // The message goes in as an argument, so braces in it are not read as format fields.
  log::emit(ours, domain, "{}", message);
  return G_LOG_WRITER_HANDLED;
}

struct Run {
  int status = 0;
  WebKitWebView* view = nullptr;
  ReloadSchedule reloads;
  std::string retry_address;
  // The GLib source id of the pending attempt; 0 means none is pending.
  guint retry_timer = 0;
  // WebKit reports LOAD_FINISHED after a failed load too; this flag keeps that event from
  // resetting the schedule.
  bool load_failed = false;
};

// A failure of the network or of the HTTP transport is worth another try; a
// load that was cancelled (another one took its place) or that the engine
// itself turned down (policy, a download, a plug-in) is not.
bool worth_retrying(const GError* error) {
  if (!error) return false;
  // Error codes have meaning only within their domain, so the domain is compared before the code.
  if (error->domain == WEBKIT_NETWORK_ERROR) return error->code != WEBKIT_NETWORK_ERROR_CANCELLED;
  if (error->domain == G_IO_ERROR) return error->code != G_IO_ERROR_CANCELLED;
  return error->domain == G_RESOLVER_ERROR || error->domain == G_TLS_ERROR || error->domain == SOUP_SESSION_ERROR;
}

void cancel_retry(Run& run) {
  if (run.retry_timer != 0) g_source_remove(run.retry_timer);
  run.retry_timer = 0;
}

gboolean on_retry(gpointer data) {
  auto& run = *static_cast<Run*>(data);
  // Returning G_SOURCE_REMOVE ends this source, so its id is forgotten first; otherwise the
  // LOAD_STARTED of the load below would make cancel_retry remove a source that is already going
  // away.
  run.retry_timer = 0;
  webkit_web_view_load_uri(run.view, run.retry_address.c_str());
  return G_SOURCE_REMOVE;
}

// Instead of the engine's error page for good, the same address again on the
// reload schedule; one warn line per attempt.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  // FALSE leaves the failure to WebKit's default handling, and neither the flag nor the schedule
  // changes.
  if (!worth_retrying(error)) return FALSE;
  auto& run = *static_cast<Run*>(data);
  run.load_failed = true;
  // Copied into Run because the timer needs the address long after this signal has returned.
  run.retry_address = failing_uri ? failing_uri : "";
  auto wait = run.reloads.after_failure();
  log::warn(kWebViewLog, "페이지 로드 실패 ({}) — {}초 후 다시 시도: {}", error->message, wait.count(),
            address_for_log(run.retry_address));
  // At most one timer may be pending: overwriting the id of a live one would leave it impossible
  // to cancel.
  cancel_retry(run);
  run.retry_timer = g_timeout_add_seconds(static_cast<guint>(wait.count()), on_retry, &run);
  // TRUE stops the signal here, so WebKit does not put up its own error page during the wait.
  return TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& run = *static_cast<Run*>(data);
  if (event == WEBKIT_LOAD_STARTED) {
    // A new load, ours or the page's own, replaces a pending attempt.
    cancel_retry(run);
    // Each load begins unfailed. After failures with waits of 5 and 10 s, a clean finish resets
    // the count and the next failure waits 5 s again.
    run.load_failed = false;
  } else if (event == WEBKIT_LOAD_FINISHED && !run.load_failed) {
    run.reloads.after_success();
  }
}

void on_destroy(GtkWidget*, gpointer) { gtk_main_quit(); }

std::string_view termination_text(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED: return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT: return "exceeded memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API: return "terminated by API";
  }
  return "unknown";
}

// A dead page stays dead: end with 1, so the web view is started afresh.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  log::error(kWebViewLog, "WebView 웹 프로세스 종료됨 ({}) — 프로그램 종료", termination_text(reason));
  static_cast<Run*>(data)->status = 1;
  gtk_main_quit();
}

void make_full_screen(GtkWindow* window) {
  GdkDisplay* display = gdk_display_get_default();
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  // GDK may name no primary monitor; the first one is taken then, and with no monitor at all the
  // size is left alone.
  if (!monitor) monitor = gdk_display_get_monitor(display, 0);
  if (monitor) {
    // Without a window manager the full-screen hint alone keeps the default
    // size: start at the monitor's.
    GdkRectangle area;
    gdk_monitor_get_geometry(monitor, &area);
    gtk_window_set_default_size(window, area.width, area.height);
  }
  gtk_window_set_decorated(window, FALSE);
  gtk_window_fullscreen(window);
}

}  // namespace

int run_webview_window(const std::string& address, bool windowed) {
  // Installed before GTK starts, so that messages from its initialisation reach the log as well.
  g_log_set_writer_func(write_glib_log, nullptr, nullptr);
  GError* error = nullptr;
  // This form of initialisation returns FALSE when the display cannot be opened, where gtk_init
  // would end the process.
  if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
    log::error(kWebViewLog, "WebView 오류: {}", error ? error->message : "GTK could not be initialised");
    if (error) g_error_free(error);
    return 1;
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), kTitle);
  if (windowed) {
    gtk_window_set_default_size(GTK_WINDOW(window), 600, 1000);
    gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  } else {
    make_full_screen(GTK_WINDOW(window));
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(kNoContextMenuScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  // The content manager holds its own reference to the script, as the view does to the manager, so
  // the local ones are dropped.
  webkit_user_script_unref(script);
  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  g_object_unref(content);
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), windowed);

  Run run;
  run.view = WEBKIT_WEB_VIEW(view);
  // The handlers are connected before the load begins, so they see its first events.
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &run);
  g_signal_connect(view, "load-failed", G_CALLBACK(on_load_failed), &run);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &run);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), nullptr);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), address.c_str());
  gtk_widget_show_all(window);
  gtk_main();
  // A timer still pending holds a pointer to the local Run and must be removed before this
  // function returns.
  cancel_retry(run);
  return run.status;
}

}  // namespace lumivista::webview
