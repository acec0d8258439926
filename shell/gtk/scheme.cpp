// The page-file scheme: every request on "launcher://localhost/" is answered from
// the application's embedded page files, never from disk.
#include "shell/gtk/gtk_internal.hpp"

#include "shell/common/uri.hpp"

namespace shell::gtk {

namespace {

void finish_error(WebKitURISchemeRequest* request, int code, const std::string& message) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, message.c_str());
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer data) {
  auto* backend = static_cast<GtkBackend*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!backend->core() || !uri || !is_local_uri(uri)) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "not a page file");
    return;
  }
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  // Keys hold spaces and Chinese characters: the request carries them escaped. A
  // path that does not decode names no file: it gets the fallback page, as a
  // missing one does.
  auto path = percent_decode(raw_path && *raw_path ? raw_path : "/");
  auto file = lookup_asset(backend->core()->config().assets, path ? *path : std::string("/index.html"));
  if (!file) {
    finish_error(request, G_IO_ERROR_NOT_FOUND, "no such page file");
    return;
  }
  std::string type = content_type(file->key, file->bytes);
  // The page files live as long as the process: the stream reads them in place.
  GInputStream* stream = g_memory_input_stream_new_from_data(file->bytes.data(),
                                                             static_cast<gssize>(file->bytes.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->bytes.size()));
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The headers as an HTTP answer would carry them, so that the page's fetch sees them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", type.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

bool is_local_uri(std::string_view uri) {
  constexpr std::string_view origin = kOrigin;
  if (!uri.starts_with(origin)) return false;
  auto rest = uri.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

void register_page_scheme(WebKitWebContext* context, GtkBackend& backend) {
  webkit_web_context_register_uri_scheme(context, kScheme, &serve, &backend, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Secure, so that the page is a secure context; CORS-enabled, so that its
  // script modules load.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
}

}  // namespace shell::gtk
