/*
 * Serves the application-page scheme from the embedded assets. Each request's path is looked up,
 * serve_asset builds the file, and its bytes are answered from memory with a content type and
 * response headers. A missing page, or any exception while serving, ends the request with an error
 * instead.
 */
#include "src/shell/gtk/scheme.hpp"

#include <libsoup/soup.h>

#include <stdexcept>

#include "src/shell/serve.hpp"

namespace dkt::shell {

namespace {

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto& context = *static_cast<const AppContext*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is treated as the root.
  const Asset* asset = find_asset(context, path ? path : "/");
  try {
    if (!asset) throw std::runtime_error("no such page");
    ServedFile file = serve_asset(context, *asset);
    GBytes* bytes = g_bytes_new(file.body.data(), file.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(file.body.size()));
    std::string content_type = file.mime;
    // Only text types get an explicit charset: text/html becomes text/html; charset=utf-8, while
    // image types stay as they are.
    if (file.mime.rfind("text/", 0) == 0) content_type += "; charset=utf-8";
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The policy header is sent only when the served file carries one.
    if (file.policy)
      soup_message_headers_append(headers, "Content-Security-Policy", file.policy->c_str());
    // The libraries are requested with cross-origin integrity checks.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", kPageOrigin);
    // With no-store, every load goes back to serve_asset instead of reusing an earlier response.
    soup_message_headers_append(headers, "Cache-Control", "no-store");
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
  } catch (const std::exception& e) {
    // Every failure uses domain dkt-scheme with code 1; the message is the exception's text.
    GError* error = g_error_new_literal(g_quark_from_static_string("dkt-scheme"), 1, e.what());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
  }
}

}  // namespace

void register_page_scheme(WebKitWebContext* web_context, const AppContext& context) {
  // The context is passed as the handler's data with no destroy notify, so it must outlive the web
  // context; on_request only reads through it.
  webkit_web_context_register_uri_scheme(web_context, kPageScheme, on_request,
                                         const_cast<AppContext*>(&context), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  // Marked secure and CORS-enabled, so its pages count as a secure origin and cross-origin checked
  // requests to the scheme are allowed.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kPageScheme);
}

}  // namespace dkt::shell
