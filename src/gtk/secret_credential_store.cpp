#include "secret_credential_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/atomic_file.h"
#include "support/log.h"
#include "support/platform_call.h"
#include "support/user_folders.h"

// The Secret Service proxy of this store: the default one, except that it counts the unlock prompts it
// is showing, so a call waiting on a person is given the time a person needs.
extern "C" {
typedef struct {
  SecretService parent;
  int prompting;
} LwSecretService;
typedef struct {
  SecretServiceClass parent_class;
} LwSecretServiceClass;
}

G_DEFINE_TYPE(LwSecretService, lw_secret_service, SECRET_TYPE_SERVICE)

namespace {

struct PromptCall {
  LwSecretService* service;
  GAsyncReadyCallback callback;
  gpointer data;
};

void onPromptDone(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PromptCall*>(data);
  --call->service->prompting;
  call->callback(source, result, call->data);
  g_object_unref(call->service);
  delete call;
}

void promptAsync(SecretService* self, SecretPrompt* prompt, const GVariantType* returnType,
                 GCancellable* cancellable, GAsyncReadyCallback callback, gpointer data) {
  auto* service = reinterpret_cast<LwSecretService*>(self);
  ++service->prompting;
  auto* call = new PromptCall{static_cast<LwSecretService*>(g_object_ref(service)), callback, data};
  SECRET_SERVICE_CLASS(lw_secret_service_parent_class)
      ->prompt_async(self, prompt, returnType, cancellable, onPromptDone, call);
}

}  // namespace

static void lw_secret_service_init(LwSecretService* self) { self->prompting = 0; }

static void lw_secret_service_class_init(LwSecretServiceClass* klass) {
  SECRET_SERVICE_CLASS(klass)->prompt_async = promptAsync;
}

namespace lw::gtk {

struct SecretCredentialStore::Connection {
  ~Connection() {
    if (service) g_object_unref(service);
  }
  SecretService* service = nullptr;
  int prompting() const { return service ? reinterpret_cast<LwSecretService*>(service)->prompting : 0; }
  void drop() {
    if (service) g_object_unref(std::exchange(service, nullptr));
  }
};

namespace {

using Connection = SecretCredentialStore::Connection;
using Deadlines = SecretCredentialStore::Deadlines;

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
// Done: the Secret Service answered yes. Absent: there is none on the bus. Failed: it refused, the
// unlock prompt was dismissed, or it did not answer in time.
enum class Answer { Done, Absent, Failed };

struct Outcome {
  Answer answer = Answer::Failed;
  std::optional<std::string> found;  // a lookup's token
};

bool isAbsence(const GError* error) {
  if (error->domain == G_DBUS_ERROR) {
    switch (error->code) {
      case G_DBUS_ERROR_SERVICE_UNKNOWN:
      case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        return true;
      default:
        return error->code >= G_DBUS_ERROR_SPAWN_EXEC_FAILED && error->code <= G_DBUS_ERROR_SPAWN_FAILED;
    }
  }
  // No session bus to ask at all.
  return error->domain == G_IO_ERROR &&
         (error->code == G_IO_ERROR_NOT_FOUND || error->code == G_IO_ERROR_NOT_SUPPORTED ||
          error->code == G_IO_ERROR_INVALID_ARGUMENT);
}

// One Secret Service call. Shared with its callbacks and its timer, so whichever comes first ends it
// and the others find it ended.
struct Call {
  Call(Kind kind, std::string secret, Deadlines deadlines, std::shared_ptr<Connection> connection)
      : kind(kind), secret(std::move(secret)), deadlines(deadlines), connection(std::move(connection)) {}
  ~Call() {
    if (timer) g_source_remove(timer);
    g_object_unref(cancellable);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  Kind kind;
  std::string secret;
  Deadlines deadlines;
  std::shared_ptr<Connection> connection;
  GCancellable* cancellable = g_cancellable_new();
  guint timer = 0;
  bool waitedForPrompt = false;
  bool finished = false;
  std::optional<std::string> found;
  Completion<Outcome> done;
};
using Shared = std::shared_ptr<Call>;

// A callback's hold on its call.
Shared* hold(const Shared& call) { return new Shared(call); }
Shared take(gpointer data) {
  std::unique_ptr<Shared> holder(static_cast<Shared*>(data));
  return *holder;
}

void finish(const Shared& call, Answer answer) {
  if (call->finished) return;
  call->finished = true;
  if (call->timer) g_source_remove(std::exchange(call->timer, 0u));
  // A later call opens the service afresh: the daemon behind this one may be gone or stuck.
  if (answer != Answer::Done) call->connection->drop();
  call->done.resolve(Outcome{answer, std::move(call->found)});
}

void finishWith(const Shared& call, GError* error, bool ok) {
  const Answer answer = ok && !error                ? Answer::Done
                        : error && isAbsence(error) ? Answer::Absent
                                                    : Answer::Failed;
  if (error) g_error_free(error);
  finish(call, answer);
}

void armTimer(const Shared& call, std::chrono::milliseconds after);

gboolean onTimer(gpointer data) {
  const Shared& call = *static_cast<Shared*>(data);
  call->timer = 0;
  if (call->finished) return G_SOURCE_REMOVE;
  if (call->connection->prompting() > 0 && !call->waitedForPrompt) {
    // A person is being asked to unlock the keyring.
    call->waitedForPrompt = true;
    armTimer(call, call->deadlines.prompt);
    return G_SOURCE_REMOVE;
  }
  g_cancellable_cancel(call->cancellable);  // a prompt still open is dismissed
  finish(call, Answer::Failed);
  return G_SOURCE_REMOVE;
}

void armTimer(const Shared& call, std::chrono::milliseconds after) {
  call->timer = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after.count()), onTimer, hold(call),
                                   [](gpointer data) { delete static_cast<Shared*>(data); });
}

void onStored(GObject* source, GAsyncResult* result, gpointer data) {
  const Shared call = take(data);
  GError* error = nullptr;
  const bool ok = secret_service_store_finish(SECRET_SERVICE(source), result, &error);
  if (call->finished) {
    if (error) g_error_free(error);
    return;
  }
  finishWith(call, error, ok);
}

void onLookedUp(GObject* source, GAsyncResult* result, gpointer data) {
  const Shared call = take(data);
  GError* error = nullptr;
  SecretValue* value = secret_service_lookup_finish(SECRET_SERVICE(source), result, &error);
  if (value && !call->finished) {
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    call->found = std::string(text, length);
  }
  if (value) secret_value_unref(value);
  if (call->finished) {
    if (error) g_error_free(error);
    return;
  }
  finishWith(call, error, true);
}

void onCleared(GObject* source, GAsyncResult* result, gpointer data) {
  const Shared call = take(data);
  GError* error = nullptr;
  // FALSE without an error means there was nothing to remove, which is a success too.
  secret_service_clear_finish(SECRET_SERVICE(source), result, &error);
  if (call->finished) {
    if (error) g_error_free(error);
    return;
  }
  finishWith(call, error, true);
}

void runOperation(const Shared& call) {
  SecretService* service = call->connection->service;
  GHashTable* attributes =
      secret_attributes_build(tokenSchema(), "service", kService, "account", kAccount, nullptr);
  switch (call->kind) {
    case Kind::Store: {
      SecretValue* value =
          secret_value_new(call->secret.c_str(), static_cast<gssize>(call->secret.size()), "text/plain");
      secret_service_store(service, tokenSchema(), attributes, SECRET_COLLECTION_DEFAULT, "Lapwarden login",
                           value, call->cancellable, onStored, hold(call));
      secret_value_unref(value);
      break;
    }
    case Kind::Lookup:
      secret_service_lookup(service, tokenSchema(), attributes, call->cancellable, onLookedUp, hold(call));
      break;
    case Kind::Clear:
      secret_service_clear(service, tokenSchema(), attributes, call->cancellable, onCleared, hold(call));
      break;
  }
  g_hash_table_unref(attributes);
}

void onOpened(GObject*, GAsyncResult* result, gpointer data) {
  const Shared call = take(data);
  GError* error = nullptr;
  SecretService* service = secret_service_open_finish(result, &error);
  if (call->finished) {
    if (service) g_object_unref(service);
    if (error) g_error_free(error);
    return;
  }
  if (!service) {
    finishWith(call, error, false);
    return;
  }
  if (call->connection->service) {
    g_object_unref(service);  // another call opened it meanwhile
  } else {
    call->connection->service = service;
  }
  runOperation(call);
}

// Asks the Secret Service once awaited; the caller resumes in a main-loop turn of its own.
PlatformCall<Outcome> ask(Kind kind, std::string secret, Deadlines deadlines,
                          std::shared_ptr<Connection> connection) {
  auto call = std::make_shared<Call>(kind, std::move(secret), deadlines, std::move(connection));
  return PlatformCall<Outcome>([call](Completion<Outcome> done) {
    call->done = std::move(done);
    armTimer(call, call->deadlines.answer);
    if (call->connection->service) {
      runOperation(call);
    } else {
      secret_service_open(lw_secret_service_get_type(), nullptr, SECRET_SERVICE_OPEN_SESSION,
                          call->cancellable, onOpened, hold(call));
    }
  });
}

// ---- the file used where the Secret Service does not take the token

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

// An empty file marks a clear the Secret Service did not confirm.
bool writeFallback(const std::string& secret) {
  if (!makePrivateFolder()) return false;
  try {
    writeFileAtomically(SecretCredentialStore::fallbackFilePath(), secret, 0600);
    return true;
  } catch (...) {
    log::caught(log::Level::warning, "writing the login token file");
    return false;
  }
}

// Nothing when there is no file; empty for the mark of a clear.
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
  return text;
}

bool removeFallback() {
  return ::unlink(SecretCredentialStore::fallbackFilePath().c_str()) == 0 || errno == ENOENT;
}

}  // namespace

SecretCredentialStore::SecretCredentialStore() : SecretCredentialStore(Deadlines{}) {}

SecretCredentialStore::SecretCredentialStore(Deadlines deadlines)
    : deadlines_(deadlines), connection_(std::make_shared<Connection>()) {}

SecretCredentialStore::~SecretCredentialStore() = default;

std::string SecretCredentialStore::fallbackFilePath() { return fallbackFolder() + "/login-token"; }

Task<bool> SecretCredentialStore::store(std::string secret) {
  auto asking = ask(Kind::Store, secret, deadlines_, connection_);
  const Outcome done = co_await asking;
  // The Secret Service has the newest token now; no older word may stay behind in the file.
  if (done.answer == Answer::Done && removeFallback()) co_return true;
  if (done.answer != Answer::Done)
    log::info("the keyring did not take the login token: it goes to a file of the app");
  co_return writeFallback(secret);
}

Task<bool> SecretCredentialStore::clear() {
  auto asking = ask(Kind::Clear, std::string(), deadlines_, connection_);
  const Outcome done = co_await asking;
  if (done.answer == Answer::Done && removeFallback()) co_return true;
  // Whatever the Secret Service still holds counts as cleared from now on. Without a Secret Service the
  // file is the store, so the mark is the clear; otherwise the clear was not confirmed.
  const bool marked = writeFallback(std::string());
  co_return marked&& done.answer == Answer::Absent;
}

Task<StoredSecret> SecretCredentialStore::lookup() {
  if (auto file = readFallback()) {
    if (file->empty()) co_return StoredSecret{std::nullopt, true};
    co_return StoredSecret{std::move(*file), false};
  }
  auto asking = ask(Kind::Lookup, std::string(), deadlines_, connection_);
  Outcome done = co_await asking;
  if (done.answer == Answer::Done && done.found) co_return StoredSecret{std::move(done.found), false};
  co_return StoredSecret{};
}

}  // namespace lw::gtk
