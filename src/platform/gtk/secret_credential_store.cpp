#include "secret_credential_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "support/atomic_file.h"
#include "support/user_folders.h"

namespace lw::gtk {

namespace {

constexpr auto kDefaultDeadline = std::chrono::milliseconds(2000);
// A cancelled call normally ends at once; this bounds the wait for it.
constexpr auto kCancelGrace = std::chrono::milliseconds(500);

const SecretSchema* tokenSchema() {
  static const SecretSchema schema = {
      LW_APP_ID ".LoginToken",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, {}}},
  };
  return &schema;
}
constexpr const char* kService = "Lapwarden";
constexpr const char* kAccount = "login-token";

enum class Kind { Store, Lookup, Clear };

// One Secret Service call. It lives on the heap, shared with its callback, so a call that is given
// up on can still finish later without touching a dead frame.
struct SecretCall {
  explicit SecretCall(Kind kind) : kind(kind) {}
  ~SecretCall() {
    if (password) secret_password_free(password);
    if (error) g_error_free(error);
  }
  SecretCall(const SecretCall&) = delete;
  SecretCall& operator=(const SecretCall&) = delete;

  Kind kind;
  bool done = false;
  bool ok = false;
  gchar* password = nullptr;
  GError* error = nullptr;
};

void onCallDone(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::shared_ptr<SecretCall>> holder(static_cast<std::shared_ptr<SecretCall>*>(data));
  SecretCall& call = **holder;
  switch (call.kind) {
    case Kind::Store:
      call.ok = secret_password_store_finish(result, &call.error);
      break;
    case Kind::Lookup:
      call.password = secret_password_lookup_finish(result, &call.error);
      call.ok = call.error == nullptr;
      break;
    case Kind::Clear:
      // FALSE without an error means there was nothing to remove, which is a success too.
      secret_password_clear_finish(result, &call.error);
      call.ok = call.error == nullptr;
      break;
  }
  call.done = true;
}

gboolean markTrue(gpointer flag) {
  *static_cast<bool*>(flag) = true;
  return G_SOURCE_REMOVE;
}

// Iterates `context` until the call is done or `limit` has passed.
void iterateUntil(GMainContext* context, const SecretCall& call, std::chrono::milliseconds limit) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(timer, markTrue, &expired, nullptr);
  g_source_attach(timer, context);
  while (!call.done && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
}

struct Cancellable {
  GCancellable* object = g_cancellable_new();
  ~Cancellable() { g_object_unref(object); }
};

// Starts one call with the private context as the thread default (so its reply is dispatched
// there) and waits for it up to `deadline`. The result is not done when the service did not answer.
std::shared_ptr<SecretCall> runCall(GMainContext* context, std::chrono::milliseconds deadline, Kind kind,
                                    const std::function<void(GCancellable*, gpointer)>& start) {
  auto call = std::make_shared<SecretCall>(kind);
  Cancellable cancellable;
  g_main_context_push_thread_default(context);
  start(cancellable.object, new std::shared_ptr<SecretCall>(call));
  iterateUntil(context, *call, deadline);
  if (!call->done) {
    g_cancellable_cancel(cancellable.object);
    iterateUntil(context, *call, kCancelGrace);
  }
  g_main_context_pop_thread_default(context);
  return call;
}

// ---- the file used where no Secret Service answers

std::string fallbackFolder() { return appDataFolder() + "/credentials"; }

bool makePrivateFolder() {
  if (!makeFolders(appDataFolder())) return false;
  const std::string folder = fallbackFolder();
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // A symlink here could send the token somewhere else; only a real folder of ours will do.
  if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
    return false;
  return (info.st_mode & 0777) == 0700 || ::chmod(folder.c_str(), 0700) == 0;
}

bool writeFallback(const std::string& secret) {
  if (!makePrivateFolder()) return false;
  try {
    writeFileAtomically(SecretCredentialStore::fallbackFilePath(), secret, 0600);
    return true;
  } catch (...) {
    return false;
  }
}

std::optional<std::string> readFallback() {
  const int fd = ::open(SecretCredentialStore::fallbackFilePath().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.empty()) return std::nullopt;
  return text;
}

bool removeFallback() {
  return ::unlink(SecretCredentialStore::fallbackFilePath().c_str()) == 0 || errno == ENOENT;
}

}  // namespace

SecretCredentialStore::SecretCredentialStore() : SecretCredentialStore(kDefaultDeadline) {}

SecretCredentialStore::SecretCredentialStore(std::chrono::milliseconds deadline)
    : deadline_(deadline), context_(g_main_context_new()) {}

SecretCredentialStore::~SecretCredentialStore() = default;

std::string SecretCredentialStore::fallbackFilePath() { return fallbackFolder() + "/login-token"; }

bool SecretCredentialStore::store(const std::string& secret) {
  const auto call =
      runCall(context_.get(), deadline_, Kind::Store, [&](GCancellable* cancellable, gpointer data) {
        secret_password_store(tokenSchema(), SECRET_COLLECTION_DEFAULT, "Lapwarden login", secret.c_str(),
                              cancellable, onCallDone, data, "service", kService, "account", kAccount,
                              nullptr);
      });
  if (call->done && call->ok) {
    // The Secret Service has it now; no copy may stay behind in the file.
    removeFallback();
    return true;
  }
  return writeFallback(secret);
}

bool SecretCredentialStore::clear() {
  // Whatever the Secret Service says, the token is gone once the file is gone too.
  runCall(context_.get(), deadline_, Kind::Clear, [](GCancellable* cancellable, gpointer data) {
    secret_password_clear(tokenSchema(), cancellable, onCallDone, data, "service", kService, "account",
                          kAccount, nullptr);
  });
  return removeFallback();
}

std::optional<std::string> SecretCredentialStore::lookup() {
  const auto call =
      runCall(context_.get(), deadline_, Kind::Lookup, [](GCancellable* cancellable, gpointer data) {
        secret_password_lookup(tokenSchema(), cancellable, onCallDone, data, "service", kService, "account",
                               kAccount, nullptr);
      });
  if (call->done && call->ok && call->password) return std::string(call->password);
  return readFallback();
}

}  // namespace lw::gtk
