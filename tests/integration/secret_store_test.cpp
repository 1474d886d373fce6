// The login token store against a real gnome-keyring on a private session bus, and its file
// fallback when no Secret Service answers.
#define GCR_API_SUBJECT_TO_CHANGE
#include <gcr/gcr-base.h>
#include <gio/gio.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "../unit/fakes.h"
#include "bridge/command_table.h"
#include "bridge/transport.h"
#include "gtk/glib_main_loop.h"
#include "gtk/secret_credential_store.h"
#include "hub/mac_hub.h"
#include "support/service_address.h"
#include "support/user_folders.h"
#include "tests/support/files.h"

using namespace std::chrono_literals;

namespace lw::gtk {
namespace {

using lw::testing::readText;
using lw::testing::ScopedEnv;
using lw::testing::TempFolder;
using lw::testing::TempHome;

constexpr const char* kSecretsName = "org.freedesktop.secrets";

// A process the test started; stopped by its id.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts argv with the test's environment. stdin gets `input` (then EOF) when given; the first line
  // of stdout is returned when `readLine`, otherwise stdout goes nowhere.
  std::string start(const std::vector<std::string>& args, std::optional<std::string> input, bool readLine) {
    std::vector<gchar*> argv;
    for (const auto& a : args) argv.push_back(const_cast<gchar*>(a.c_str()));
    argv.push_back(nullptr);
    gint in = -1;
    gint out = -1;
    GError* error = nullptr;
    const auto flags =
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD |
                                 (readLine ? 0 : G_SPAWN_STDOUT_TO_DEV_NULL) | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, flags, nullptr, nullptr, &pid_,
                                  input ? &in : nullptr, readLine ? &out : nullptr, nullptr, &error)) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot start " + args[0] + ": " + message);
    }
    if (input) {
      (void)!::write(in, input->data(), input->size());
      ::close(in);
    }
    std::string line;
    if (readLine) {
      char c = 0;
      while (::read(out, &c, 1) == 1 && c != '\n') line += c;
      ::close(out);
    }
    return line;
  }

  GPid pid() const { return pid_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);  // a stopped one must be able to end
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    g_spawn_close_pid(pid_);
    pid_ = 0;
  }

 private:
  GPid pid_ = 0;
};

// A private session bus that starts no service by itself, for the whole suite.
class PrivateBus {
 public:
  PrivateBus() {
    std::filesystem::create_directories(folder_ / "services");
    const std::string config = folder_ / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:dir="
        << folder_.path().string()
        << "</listen>\n"
           "  <servicedir>"
        << (folder_ / "services")
        << "</servicedir>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    address_ = daemon_.start({"dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"},
                             std::nullopt, true);
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    GError* error = nullptr;
    control_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!control_) {
      std::string message = error->message;
      g_error_free(error);
      throw std::runtime_error("cannot reach the private bus: " + message);
    }
  }
  ~PrivateBus() {
    g_object_unref(control_);
    daemon_.stop();
  }

  const std::string& address() const { return address_; }
  GDBusConnection* control() const { return control_; }

  bool hasOwner(const char* name) const {
    GVariant* reply = g_dbus_connection_call_sync(
        control_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned;
  }

  // Readiness of a peer the test started; bounded so a broken setup fails instead of hanging.
  bool waitForOwner(const char* name, bool owned) const {
    for (int i = 0; i < 500; ++i) {
      if (hasOwner(name) == owned) return true;
      g_usleep(20000);
    }
    return false;
  }

 private:
  TempFolder folder_;
  Child daemon_;
  std::string address_;
  GDBusConnection* control_ = nullptr;
};

// Owns the Secret Service's name on the bus and never answers anything sent to it.
class SilentSecretService {
 public:
  explicit SilentSecretService(const PrivateBus& bus) {
    connection_ = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (!connection_) throw std::runtime_error("cannot connect the silent service");
    filter_ = g_dbus_connection_add_filter(connection_, dropCalls, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", kSecretsName, 4u /* do not queue */), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply) throw std::runtime_error("cannot own the Secret Service name");
    g_variant_unref(reply);
  }
  ~SilentSecretService() {
    g_dbus_connection_remove_filter(connection_, filter_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }

 private:
  static GDBusMessage* dropCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL) {
      g_object_unref(message);
      return nullptr;
    }
    return message;
  }
  GDBusConnection* connection_ = nullptr;
  guint filter_ = 0;
};

unsigned modeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Runs the GLib main loop until `task` ends, and gives its result.
template <typename T>
T await(Task<T> task) {
  std::optional<T> result;
  spawn([](Task<T> t, std::optional<T>& out) -> Task<void> { out = co_await t; }(std::move(task), result));
  while (!result) g_main_context_iteration(nullptr, TRUE);
  return std::move(*result);
}

bool stored(SecretCredentialStore& store, const std::string& secret) { return await(store.store(secret)); }
bool cleared(SecretCredentialStore& store) { return await(store.clear()); }
std::optional<std::string> found(SecretCredentialStore& store) { return await(store.lookup()).secret; }
std::optional<std::string> found(SecretCredentialStore&& store) { return await(store.lookup()).secret; }

class SecretStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bus_ = new PrivateBus();
    busAddress_ = new ScopedEnv("DBUS_SESSION_BUS_ADDRESS", bus_->address());
  }
  static void TearDownTestSuite() {
    secret_service_disconnect();
    delete busAddress_;
    delete bus_;
  }

  // Each test talks to a Secret Service of its own (or none): libsecret's cached one is dropped.
  void SetUp() override { secret_service_disconnect(); }
  void TearDown() override {
    secret_service_disconnect();
    if (keyringRunning_) {
      keyring_.stop();
      EXPECT_TRUE(bus_->waitForOwner(kSecretsName, false));
    }
  }

  void startKeyring() {
    keyring_.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                   std::string("test-keyring-password"), false);
    keyringRunning_ = true;
    ASSERT_TRUE(bus_->waitForOwner(kSecretsName, true)) << "gnome-keyring-daemon did not come up";
  }

  static PrivateBus* bus_;
  static ScopedEnv* busAddress_;
  TempHome home;
  GlibMainLoop loop;
  Child keyring_;
  bool keyringRunning_ = false;
};

PrivateBus* SecretStoreTest::bus_ = nullptr;
ScopedEnv* SecretStoreTest::busAddress_ = nullptr;

TEST_F(SecretStoreTest, StoresLooksUpAndClearsInTheSecretService) {
  startKeyring();
  SecretCredentialStore store;
  EXPECT_EQ(found(store), std::nullopt);
  EXPECT_TRUE(cleared(store));  // nothing stored yet

  const std::string token = "eyJhbGciOi.caf\u00e9-e\u0301-\U0001F3CE";
  EXPECT_TRUE(stored(store, "first"));
  EXPECT_TRUE(stored(store, token));
  EXPECT_EQ(found(store), token);
  EXPECT_EQ(found(SecretCredentialStore()), token);  // it is in the service, not in this object
  EXPECT_FALSE(std::filesystem::exists(SecretCredentialStore::fallbackFilePath()));

  EXPECT_TRUE(cleared(store));
  EXPECT_EQ(found(store), std::nullopt);
  EXPECT_EQ(found(SecretCredentialStore()), std::nullopt);
}

TEST_F(SecretStoreTest, WithoutASecretServiceTheTokenGoesToAFileOnlyTheUserCanRead) {
  ASSERT_FALSE(bus_->hasOwner(kSecretsName));
  SecretCredentialStore store;
  EXPECT_TRUE(stored(store, "offline-token"));
  const auto file = SecretCredentialStore::fallbackFilePath();
  EXPECT_EQ(std::filesystem::path(file).parent_path().parent_path(), std::filesystem::path(appDataFolder()));
  EXPECT_EQ(readText(file), "offline-token");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(std::filesystem::path(file).parent_path()), 0700u);
  EXPECT_EQ(found(store), "offline-token");

  EXPECT_TRUE(stored(store, "replaced"));
  EXPECT_EQ(found(SecretCredentialStore()), "replaced");

  // Without a Secret Service the file is the store: the clear leaves its mark there, so a keyring
  // that comes back later with an older token does not bring it back.
  EXPECT_TRUE(cleared(store));
  EXPECT_EQ(readText(file), "");
  EXPECT_EQ(await(store.lookup()), (StoredSecret{std::nullopt, true}));
}

TEST_F(SecretStoreTest, TheFallbackFolderIsMadePrivateAndASymlinkIsRefused) {
  const auto folder = std::filesystem::path(SecretCredentialStore::fallbackFilePath()).parent_path();
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms(0755));
  SecretCredentialStore store;
  EXPECT_TRUE(stored(store, "token"));
  EXPECT_EQ(modeOf(folder), 0700u);
  EXPECT_EQ(modeOf(SecretCredentialStore::fallbackFilePath()), 0600u);

  // A folder swapped for a link to somewhere else: the token must not land there.
  TempFolder elsewhere;
  std::filesystem::remove_all(folder);
  std::filesystem::create_directory_symlink(elsewhere.path(), folder);
  EXPECT_FALSE(stored(store, "token"));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

TEST_F(SecretStoreTest, StoringThroughTheServiceRemovesAnOlderFileCopy) {
  {
    SecretCredentialStore offline;
    ASSERT_TRUE(stored(offline, "stored-while-offline"));
  }
  secret_service_disconnect();
  startKeyring();
  SecretCredentialStore store;
  EXPECT_EQ(found(store), "stored-while-offline");  // the file is still consulted
  EXPECT_TRUE(stored(store, "online"));
  EXPECT_FALSE(std::filesystem::exists(SecretCredentialStore::fallbackFilePath()));
  EXPECT_EQ(found(store), "online");
  EXPECT_TRUE(cleared(store));
  EXPECT_EQ(found(store), std::nullopt);
}

TEST_F(SecretStoreTest, ASecretServiceThatNeverAnswersIsGivenUpOn) {
  SilentSecretService silent(*bus_);
  SecretCredentialStore store({.answer = 300ms, .prompt = 300ms});
  EXPECT_EQ(found(store), std::nullopt);
  EXPECT_TRUE(stored(store, "while-hung"));
  EXPECT_EQ(modeOf(SecretCredentialStore::fallbackFilePath()), 0600u);
  EXPECT_EQ(found(store), "while-hung");
  // A clear nobody confirmed is not reported as done, but the token counts as gone.
  EXPECT_FALSE(cleared(store));
  EXPECT_EQ(await(store.lookup()), (StoredSecret{std::nullopt, true}));
}

// A keyring that stops answering in the middle of a session (stopped with SIGSTOP): the store gives up on
// it after its deadline while the main loop runs on, the token saved to the file meanwhile is the one
// loaded (also once the keyring answers again), and a clear it did not confirm is not reported as done
// yet never brings a token back.
TEST_F(SecretStoreTest, AKeyringThatStopsAnsweringMidCallIsGivenUpOnAndTheNewestWordWins) {
  startKeyring();
  SecretCredentialStore store({.answer = 500ms, .prompt = 500ms});
  ASSERT_TRUE(stored(store, "older"));
  const auto file = SecretCredentialStore::fallbackFilePath();
  ASSERT_FALSE(std::filesystem::exists(file));

  ASSERT_EQ(::kill(keyring_.pid(), SIGSTOP), 0);
  std::optional<bool> saved;
  bool loopRanMeanwhile = false;
  spawn([](SecretCredentialStore& s, std::optional<bool>& out) -> Task<void> {
    out = co_await s.store("newer");
  }(store, saved));
  mainLoop().postAfter(20ms, [&] { loopRanMeanwhile = !saved; });
  while (!saved) g_main_context_iteration(nullptr, TRUE);
  EXPECT_TRUE(loopRanMeanwhile);
  EXPECT_TRUE(*saved);
  EXPECT_EQ(readText(file), "newer");
  ASSERT_EQ(::kill(keyring_.pid(), SIGCONT), 0);
  EXPECT_EQ(found(store), "newer");
  EXPECT_EQ(found(SecretCredentialStore()), "newer");

  ASSERT_EQ(::kill(keyring_.pid(), SIGSTOP), 0);
  EXPECT_FALSE(cleared(store));
  ASSERT_EQ(::kill(keyring_.pid(), SIGCONT), 0);
  EXPECT_EQ(await(store.lookup()), (StoredSecret{std::nullopt, true}));
  EXPECT_EQ(await(SecretCredentialStore().lookup()), (StoredSecret{std::nullopt, true}));

  // Answering again, the keyring's word replaces every older one.
  EXPECT_TRUE(stored(store, "latest"));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(found(SecretCredentialStore()), "latest");
  EXPECT_TRUE(cleared(store));
  EXPECT_EQ(await(SecretCredentialStore().lookup()), StoredSecret{});
}

// Locks the keyring's default collection, as a screen lock or a fresh login does.
void lockDefaultCollection() {
  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "no Secret Service");
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  g_object_unref(service);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  GList* objects = g_list_append(nullptr, collection);
  const gint locked = secret_service_lock_sync(nullptr, objects, nullptr, nullptr, &error);
  g_list_free(objects);
  g_object_unref(collection);
  ASSERT_EQ(locked, 1) << (error ? error->message : "not locked");
}

// A locked keyring asks the user to unlock it (gcr's stand-in prompter answers here, after a delay far
// beyond the store's deadline for a plain answer): the store waits for the person, and the keyring takes
// the token; a dismissed prompt sends it to the file instead.
TEST_F(SecretStoreTest, ALockedKeyringsUnlockPromptGetsTimeForAPersonToAnswer) {
  const std::string prompter = gcr_mock_prompter_start();
  ScopedEnv prompterName("GNOME_KEYRING_TEST_PROMPTER", prompter);
  startKeyring();
  SecretCredentialStore store({.answer = 300ms, .prompt = std::chrono::minutes(2)});
  ASSERT_TRUE(stored(store, "older"));
  const auto file = SecretCredentialStore::fallbackFilePath();

  lockDefaultCollection();
  gcr_mock_prompter_set_delay_msec(1500);
  gcr_mock_prompter_expect_password_ok("test-keyring-password", nullptr);
  EXPECT_TRUE(stored(store, "after-unlock"));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());  // the prompt was shown and answered
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(found(SecretCredentialStore()), "after-unlock");

  lockDefaultCollection();
  gcr_mock_prompter_expect_password_cancel();
  EXPECT_TRUE(stored(store, "prompt-dismissed"));
  EXPECT_FALSE(gcr_mock_prompter_is_expecting());
  EXPECT_EQ(readText(file), "prompt-dismissed");
  EXPECT_EQ(found(store), "prompt-dismissed");
  gcr_mock_prompter_stop();
}

// The page's commands through the real transport while the keyring is stopped: desktop_info is answered
// while a save_login still waits on the keyring, and the save replies only once the keyring has taken
// the token (the deadline is far beyond the test, so only the order of events decides).
TEST_F(SecretStoreTest, DesktopInfoIsAnsweredWhileASaveLoginWaitsOnTheKeyring) {
  startKeyring();
  SecretCredentialStore store({.answer = std::chrono::minutes(10), .prompt = std::chrono::minutes(10)});
  lw::testing::FakePlatform fakes;
  Platform platform = fakes.platform();
  platform.credentials = &store;
  MacHub hub{platform, SettingsStore(home / "settings.json")};
  CommandTable table;
  registerHubCommands(table);
  const MessageOrigin page{true, serviceAddress().host, "https"};
  ASSERT_EQ(std::get<Json>(await(handleMessage(hub, table, page, R"({"cmd":"load_login"})")).result),
            Json(nullptr));

  ASSERT_EQ(::kill(keyring_.pid(), SIGSTOP), 0);
  std::vector<std::string> answered;
  auto send = [](MacHub& h, CommandTable& t, MessageOrigin o, std::string body, std::string name,
                 std::vector<std::string>& log) -> Task<void> {
    auto reply = handleMessage(h, t, std::move(o), std::move(body));
    const Reply r = co_await reply;
    log.push_back(r.error ? name + " failed" : name);
  };
  spawn(send(hub, table, page, R"({"cmd":"save_login","args":{"token":"while-stopped"}})", "save_login",
             answered));
  spawn(send(hub, table, page, R"({"cmd":"desktop_info"})", "desktop_info", answered));
  while (answered.empty()) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(answered, std::vector<std::string>{"desktop_info"});

  ASSERT_EQ(::kill(keyring_.pid(), SIGCONT), 0);
  while (answered.size() < 2) g_main_context_iteration(nullptr, TRUE);
  EXPECT_EQ(answered, (std::vector<std::string>{"desktop_info", "save_login"}));
  EXPECT_FALSE(std::filesystem::exists(SecretCredentialStore::fallbackFilePath()));  // the keyring took it
  EXPECT_EQ(found(SecretCredentialStore()), "while-stopped");
  EXPECT_EQ(std::get<Json>(await(handleMessage(hub, table, page, R"({"cmd":"load_login"})")).result),
            Json("while-stopped"));
}

}  // namespace
}  // namespace lw::gtk
