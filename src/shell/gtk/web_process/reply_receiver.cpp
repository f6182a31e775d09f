// Loaded into the web process: takes long command replies as memory files and settles them in
// the bridge of our own pages. One JSON parse of the text costs a fraction of compiling it as
// a script, and the text never crosses the process boundary as a copy.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include "src/shell/gtk/web_process/handover.hpp"

namespace {

using dkt::shell::kHandoverMessage;
using dkt::shell::kHandoverOrigin;
using dkt::shell::kModuleReadyMessage;

constexpr char kMainContext[] = "dkt-main-context";

void settle(JSCContext* js, double serial, const char* text) {
  JSCValue* internals = jsc_context_get_value(js, "__DKT_INTERNALS__");
  if (jsc_value_is_object(internals)) {
    JSCValue* reply = jsc_value_new_from_json(js, text);
    JSCValue* message = jsc_value_new_object(js, nullptr, nullptr);
    JSCValue* number = jsc_value_new_number(js, serial);
    jsc_value_object_set_property(message, "serial", number);
    if (reply) jsc_value_object_set_property(message, "reply", reply);
    JSCValue* result =
        jsc_value_object_invoke_method(internals, "settle", JSC_TYPE_VALUE, message, G_TYPE_NONE);
    if (result) g_object_unref(result);
    g_object_unref(number);
    g_object_unref(message);
    if (reply) g_object_unref(reply);
  }
  g_object_unref(internals);
  jsc_context_clear_exception(js);
}

// The file must hold the text and its closing NUL; anything else is left unread.
void settle_from_file(WebKitWebPage* page, double serial, int fd) {
  auto* js = static_cast<JSCContext*>(g_object_get_data(G_OBJECT(page), kMainContext));
  const char* uri = webkit_web_page_get_uri(page);
  if (!js || !uri || !g_str_has_prefix(uri, kHandoverOrigin)) return;
  struct stat info;
  if (fstat(fd, &info) != 0 || info.st_size <= 1) return;
  const auto size = static_cast<size_t>(info.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return;
  const char* text = static_cast<const char*>(map);
  if (text[size - 1] == '\0') settle(js, serial, text);
  munmap(map, size);
}

gboolean on_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kHandoverMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* files = webkit_user_message_get_fd_list(message);
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE_UINT64) && files &&
      g_unix_fd_list_get_length(files) == 1) {
    int fd = g_unix_fd_list_get(files, 0, nullptr);
    if (fd >= 0) {
      settle_from_file(page, static_cast<double>(g_variant_get_uint64(params)), fd);
      close(fd);
    }
  }
  return TRUE;
}

// Each new document of a page's main frame brings a new script context; the page keeps the
// latest one for the replies.
void on_window_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                       gpointer) {
  if (!webkit_frame_is_main_frame(frame)) return;
  g_object_set_data_full(G_OBJECT(page), kMainContext,
                         webkit_frame_get_js_context_for_script_world(frame, world),
                         g_object_unref);
}

void on_page(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_message), nullptr);
  webkit_web_page_send_message_to_view(page, webkit_user_message_new(kModuleReadyMessage, nullptr),
                                       nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_cleared), nullptr);
}
