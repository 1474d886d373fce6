// Loaded by WebKit into every web process. It gives each frame one native function that carries a message
// to the UI process together with facts only the engine knows: whether the calling frame is the main frame,
// and the frame's URI at the moment of the call. Page script can call the function but cannot replace it,
// and nothing about the sender is taken from what page script says.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <memory>
#include <string>

#include "webext/bridge_channel.h"

namespace {

bool forwardConsole = false;
WebKitWebExtension* theExtension = nullptr;

// What a frame's function needs at call time. The frame is held so that a function kept by script after its
// frame went away still reports that frame (never the main frame). The page is looked up by id when needed.
struct Binding {
  WebKitFrame* frame;
  guint64 pageId;
};

void freeBinding(gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  g_object_unref(binding->frame);
  delete binding;
}

// One call waiting for its reply: the promise's settle functions.
struct PendingCall {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  ~PendingCall() {
    if (resolve) g_object_unref(resolve);
    if (reject) g_object_unref(reject);
  }
};

std::string validUtf8(const char* text) {
  if (!text) return {};
  if (g_utf8_validate(text, -1, nullptr)) return text;
  g_autofree char* fixed = g_utf8_make_valid(text, -1);
  return fixed;
}

// The body as text; non-string arguments arrive as their string conversion ("undefined", "[object Object]").
std::string bodyText(GPtrArray* args, JSCContext* context) {
  if (!args || args->len == 0) return "undefined";
  auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  g_autofree char* text = jsc_value_to_string(value);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  return validUtf8(text);
}

void settle(JSCValue* function, JSCValue* argument) {
  JSCValue* result = argument ? jsc_value_function_call(function, JSC_TYPE_VALUE, argument, G_TYPE_NONE)
                              : jsc_value_function_call(function, G_TYPE_NONE);
  if (result) g_object_unref(result);
}

void rejectWith(PendingCall& call, const std::string& message) {
  JSCContext* context = jsc_value_get_context(call.reject);
  g_autoptr(JSCValue) errorClass = jsc_context_get_value(context, "Error");
  g_autoptr(JSCValue) text = jsc_value_new_string(context, message.c_str());
  JSCValue* error = nullptr;
  if (errorClass && jsc_value_is_constructor(errorClass))
    error = jsc_value_constructor_call(errorClass, JSC_TYPE_VALUE, text, G_TYPE_NONE);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  settle(call.reject, error ? error : text);
  if (error) g_object_unref(error);
}

// Maps the sealed memfd and copies it into a fresh ArrayBuffer: the engine's allocator must own the bytes.
JSCValue* bytesFromReply(WebKitUserMessage* reply, JSCContext* context, std::string& failure) {
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ht)"))) {
    failure = "Bad reply";
    return nullptr;
  }
  gint32 index = 0;
  guint64 size = 0;
  g_variant_get(params, "(ht)", &index, &size);
  if (size > G_MAXSIZE) {
    failure = "Bad reply";
    return nullptr;
  }
  g_autoptr(JSCValue) array =
      jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
  if (!array || !jsc_value_is_typed_array(array)) {
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    failure = "Out of memory";
    return nullptr;
  }
  if (size > 0) {
    GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
    g_autoptr(GError) error = nullptr;
    const bool present = fds && index >= 0 && index < g_unix_fd_list_get_length(fds);
    const int fd = present ? g_unix_fd_list_get(fds, index, &error) : -1;
    if (fd < 0) {
      failure = "Bad reply";
      return nullptr;
    }
    struct stat info {};
    void* mapped = MAP_FAILED;
    if (fstat(fd, &info) == 0 && static_cast<guint64>(info.st_size) >= size)
      mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped == MAP_FAILED) {
      failure = "Bad reply";
      return nullptr;
    }
    gsize length = 0;
    void* target = jsc_value_typed_array_get_data(array, &length);
    std::memcpy(target, mapped, static_cast<size_t>(size));
    munmap(mapped, static_cast<size_t>(size));
  }
  return jsc_value_typed_array_get_buffer(array);
}

void settleFromReply(GObject* source, GAsyncResult* result, std::unique_ptr<PendingCall> call) {
  g_autoptr(GError) error = nullptr;
  g_autoptr(WebKitUserMessage) reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    rejectWith(*call, error ? error->message : "No reply");
    return;
  }
  JSCContext* context = jsc_value_get_context(call->resolve);
  const char* kind = webkit_user_message_get_name(reply);
  GVariant* params = webkit_user_message_get_parameters(reply);
  const bool hasText = params && g_variant_is_of_type(params, G_VARIANT_TYPE_STRING);

  if (g_strcmp0(kind, lw::channel::kReplyNone) == 0) {
    settle(call->resolve, nullptr);
  } else if (g_strcmp0(kind, lw::channel::kReplyValue) == 0 && hasText) {
    g_autoptr(JSCValue) value = jsc_value_new_from_json(context, g_variant_get_string(params, nullptr));
    if (jsc_context_get_exception(context) || !value) {
      jsc_context_clear_exception(context);
      rejectWith(*call, "Bad reply");
    } else {
      settle(call->resolve, value);
    }
  } else if (g_strcmp0(kind, lw::channel::kReplyError) == 0 && hasText) {
    rejectWith(*call, g_variant_get_string(params, nullptr));
  } else if (g_strcmp0(kind, lw::channel::kReplyBytes) == 0) {
    std::string failure;
    g_autoptr(JSCValue) buffer = bytesFromReply(reply, context, failure);
    if (buffer)
      settle(call->resolve, buffer);
    else
      rejectWith(*call, failure);
  } else {
    rejectWith(*call, "Bad reply");
  }
}

void onReply(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  try {
    settleFromReply(source, result, std::move(call));
  } catch (...) {
    // Out of memory while settling: the promise stays pending rather than taking the web process down.
  }
}

void capturePromise(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->resolve = static_cast<JSCValue*>(g_object_ref(resolve));
  call->reject = static_cast<JSCValue*>(g_object_ref(reject));
}

// The page's call: returns a promise that the UI process's reply settles.
JSCValue* postMessage(GPtrArray* args, gpointer data) {
  auto* binding = static_cast<Binding*>(data);
  JSCContext* context = jsc_context_get_current();
  const std::string body = bodyText(args, context);

  auto call = std::make_unique<PendingCall>();
  JSCValue* promise = jsc_value_new_promise(context, capturePromise, call.get());
  if (!call->resolve || !call->reject) return promise ? promise : jsc_value_new_undefined(context);

  WebKitWebPage* page = theExtension ? webkit_web_extension_get_page(theExtension, binding->pageId) : nullptr;
  if (!page) {
    rejectWith(*call, "Not allowed");
    return promise;
  }
  // Read now, not when the frame was bound, so navigations and pushState are reflected.
  const gboolean mainFrame = webkit_frame_is_main_frame(binding->frame);
  const std::string uri = validUtf8(webkit_frame_get_uri(binding->frame));
  WebKitUserMessage* message = webkit_user_message_new(
      lw::channel::kPostMessage, g_variant_new("(sbs)", body.c_str(), mainFrame, uri.c_str()));
  webkit_web_page_send_message_to_view(page, message, nullptr, onReply, call.release());
  return promise;
}

JSCValue* post(GPtrArray* args, gpointer data) {
  try {
    return postMessage(args, data);
  } catch (...) {
    return jsc_value_new_undefined(jsc_context_get_current());
  }
}

void bindFrame(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame) {
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  auto* binding = new Binding{static_cast<WebKitFrame*>(g_object_ref(frame)), webkit_web_page_get_id(page)};
  g_autoptr(JSCValue) function = jsc_value_new_function_variadic(
      context, lw::channel::kPostFunction, G_CALLBACK(post), binding, freeBinding, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  // No flags: not writable, not enumerable, not configurable, so page script cannot swap it out.
  jsc_value_object_define_property_data(global, lw::channel::kPostFunction,
                                        static_cast<JSCValuePropertyFlags>(0), function);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  try {
    bindFrame(world, page, frame);
  } catch (...) {
    // The frame simply has no bridge.
  }
}

void onConsoleMessage(WebKitWebPage*, WebKitConsoleMessage* message, gpointer) {
  const char* source = webkit_console_message_get_source_id(message);
  g_printerr("console: %s:%u: %s\n", source ? source : "", webkit_console_message_get_line(message),
             webkit_console_message_get_text(message));
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  if (forwardConsole) g_signal_connect(page, "console-message-sent", G_CALLBACK(onConsoleMessage), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                               const GVariant* data) {
  theExtension = extension;
  if (data && g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE_VARDICT)) {
    gboolean console = FALSE;
    if (g_variant_lookup(const_cast<GVariant*>(data), lw::channel::kInitConsole, "b", &console))
      forwardConsole = console;
  }
  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(onWindowObjectCleared), nullptr);
}
