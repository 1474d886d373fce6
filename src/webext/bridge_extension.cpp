// Loaded by WebKit into every web process. It gives each frame one native function that carries a message
// to the UI process together with facts only the engine knows: whether the calling frame is the main frame,
// and the frame's URI at the moment of the call. Page script can call the function but cannot replace it,
// and nothing about the sender is taken from what page script says.
#include <gio/gunixfdlist.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webkit2/webkit-web-extension.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>

#include "gtk/glib_log.h"
#include "support/log.h"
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

// A string value holding `text` (taken over), with invalid UTF-8 repaired; the text is copied only then.
GVariant* takeText(char* text) {
  if (!text) return g_variant_new_string("");
  if (g_utf8_validate(text, -1, nullptr)) return g_variant_new_take_string(text);
  char* fixed = g_utf8_make_valid(text, -1);
  g_free(text);
  return g_variant_new_take_string(fixed);
}

// The body; non-string arguments arrive as their string conversion ("undefined", "[object Object]").
GVariant* bodyText(GPtrArray* args, JSCContext* context) {
  if (!args || args->len == 0) return g_variant_new_string("undefined");
  auto* value = static_cast<JSCValue*>(g_ptr_array_index(args, 0));
  char* text = jsc_value_to_string(value);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  return takeText(text);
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

// One bytes reply being read: the descriptor from the UI process is read into a fresh ArrayBuffer of the
// engine (its allocator must own the bytes: memory from elsewhere would switch off its guard for array
// buffers in this whole process). The read runs on a worker, so a slow card never stalls the page; the
// array is held meanwhile and no script sees it before the read is over.
struct BytesRead {
  std::unique_ptr<PendingCall> call;
  JSCValue* array = nullptr;
  std::uint8_t* target = nullptr;
  std::size_t size = 0;
  int fd = -1;
  off_t offset = 0;
  std::size_t filled = 0;
  int error = 0;

  ~BytesRead() {
    if (fd >= 0) close(fd);
    if (array) g_object_unref(array);
  }
};

void readBytes(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* read = static_cast<BytesRead*>(data);
  while (read->filled < read->size) {
    const ssize_t got = pread(read->fd, read->target + read->filled, read->size - read->filled,
                              read->offset + static_cast<off_t>(read->filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) read->error = errno;
    if (got <= 0) break;
    read->filled += static_cast<std::size_t>(got);
  }
  close(read->fd);
  read->fd = -1;
  g_task_return_boolean(task, TRUE);
}

void settleBytes(BytesRead& read) {
  PendingCall& call = *read.call;
  if (read.error != 0) {
    // The platform's description, as the UI process gives it for the failures it meets itself.
    rejectWith(call, std::generic_category().message(read.error));
    return;
  }
  JSCContext* context = jsc_value_get_context(call.resolve);
  g_autoptr(JSCValue) buffer = jsc_value_typed_array_get_buffer(read.array);
  if (read.filled < read.size) {
    // The file ended early (it shrank since it was measured): the page gets what is there.
    g_autoptr(JSCValue) shorter =
        jsc_value_object_invoke_method(buffer, "slice", G_TYPE_UINT64, static_cast<guint64>(0), G_TYPE_UINT64,
                                       static_cast<guint64>(read.filled), G_TYPE_NONE);
    if (jsc_context_get_exception(context) || !shorter) {
      jsc_context_clear_exception(context);
      rejectWith(call, "Out of memory");
      return;
    }
    settle(call.resolve, shorter);
    return;
  }
  settle(call.resolve, buffer);
}

void onBytesRead(GObject*, GAsyncResult* result, gpointer) {
  try {
    settleBytes(*static_cast<BytesRead*>(g_task_get_task_data(G_TASK(result))));
  } catch (...) {
    // Out of memory while settling: the promise stays pending rather than taking the web process down.
    lw::log::caught(lw::log::Level::warning, "settling a bridge call");
  }
}

void freeBytesRead(gpointer data) { delete static_cast<BytesRead*>(data); }

// Starts reading a bytes reply; the call is settled when the read is over.
void readBytesReply(WebKitUserMessage* reply, std::unique_ptr<PendingCall> call) {
  JSCContext* context = jsc_value_get_context(call->resolve);
  GVariant* params = webkit_user_message_get_parameters(reply);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE("(htt)"))) {
    rejectWith(*call, "Bad reply");
    return;
  }
  gint32 index = 0;
  guint64 offset = 0, size = 0;
  g_variant_get(params, "(htt)", &index, &offset, &size);
  if (size > G_MAXSIZE || offset > static_cast<guint64>(G_MAXINT64)) {
    rejectWith(*call, "Bad reply");
    return;
  }
  auto read = std::make_unique<BytesRead>();
  read->array = jsc_value_new_typed_array(context, JSC_TYPED_ARRAY_UINT8, static_cast<gsize>(size));
  if (!read->array || !jsc_value_is_typed_array(read->array)) {
    if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
    rejectWith(*call, "Out of memory");
    return;
  }
  if (size == 0) {
    g_autoptr(JSCValue) buffer = jsc_value_typed_array_get_buffer(read->array);
    settle(call->resolve, buffer);
    return;
  }
  GUnixFDList* fds = webkit_user_message_get_fd_list(reply);
  const bool present = fds && index >= 0 && index < g_unix_fd_list_get_length(fds);
  read->fd = present ? g_unix_fd_list_get(fds, index, nullptr) : -1;
  gsize length = 0;
  read->target = static_cast<std::uint8_t*>(jsc_value_typed_array_get_data(read->array, &length));
  if (read->fd < 0 || !read->target || length < size) {
    rejectWith(*call, "Bad reply");
    return;
  }
  read->size = static_cast<std::size_t>(size);
  read->offset = static_cast<off_t>(offset);
  read->call = std::move(call);
  g_autoptr(GTask) task = g_task_new(nullptr, nullptr, onBytesRead, nullptr);
  g_task_set_task_data(task, read.release(), freeBytesRead);
  g_task_run_in_thread(task, readBytes);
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
    readBytesReply(reply, std::move(call));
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
    lw::log::caught(lw::log::Level::warning, "settling a bridge call");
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
  // Floating until the message takes it; the body's text is never copied on its way.
  GVariant* body = bodyText(args, context);

  auto call = std::make_unique<PendingCall>();
  JSCValue* promise = jsc_value_new_promise(context, capturePromise, call.get());
  WebKitWebPage* page = theExtension ? webkit_web_extension_get_page(theExtension, binding->pageId) : nullptr;
  if (!call->resolve || !call->reject || !page) {
    g_variant_unref(g_variant_ref_sink(body));
    if (!call->resolve || !call->reject) return promise ? promise : jsc_value_new_undefined(context);
    rejectWith(*call, "Not allowed");
    return promise;
  }
  // Read now, not when the frame was bound, so navigations and pushState are reflected.
  const gboolean mainFrame = webkit_frame_is_main_frame(binding->frame);
  GVariant* fields[] = {body, g_variant_new_boolean(mainFrame),
                        takeText(g_strdup(webkit_frame_get_uri(binding->frame)))};
  WebKitUserMessage* message =
      webkit_user_message_new(lw::channel::kPostMessage, g_variant_new_tuple(fields, G_N_ELEMENTS(fields)));
  webkit_web_page_send_message_to_view(page, message, nullptr, onReply, call.release());
  return promise;
}

JSCValue* post(GPtrArray* args, gpointer data) {
  try {
    return postMessage(args, data);
  } catch (...) {
    lw::log::caught(lw::log::Level::warning, "posting a bridge message");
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
    lw::log::caught(lw::log::Level::warning, "giving a frame its bridge");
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
  lw::gtk::routeLogToGLib();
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
