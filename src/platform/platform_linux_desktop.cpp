// The desktop module's code (see platform_linux_desktop.h): the key file's
// seal under a secret kept in the Secret Service, and notifications through
// org.freedesktop.Notifications, both reached over the session bus.
#include "platform/platform_linux_desktop.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "core/bytes.h"
#include "crypto/crypto_prims.h"

namespace zivra::desktop {
namespace {

// ---- The session bus ----

// Where the session bus listens, or empty when there is none to reach. Our
// own reading of the usual two places, so that no library falls back to
// launching a bus of its own for a session that has none.
std::string sessionBusAddress() {
  if (const char* given = std::getenv("DBUS_SESSION_BUS_ADDRESS"); given && *given) return given;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return "";
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return "";
  return "unix:path=" + socket;
}

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GTextFree {
  void operator()(gchar* text) const { g_free(text); }
};
using TextPtr = std::unique_ptr<gchar, GTextFree>;

struct SecretTextFree {
  void operator()(gchar* text) const { secret_password_free(text); }
};

// ---- The keyring ----

constexpr std::size_t kSecretSize = 32;
constexpr char kAdditionalData[] = "zivra key file";

const SecretSchema* keySchema() {
  static const SecretSchema schema = {
      "org.zivra.Desktop.KeyFile",
      SECRET_SCHEMA_NONE,
      {{"application", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
  };
  return &schema;
}

// Serialises the keyring's use, so that two first seals at once cannot each
// store a secret of their own and leave one sealed file unopenable.
std::mutex keyringMu;

struct Lookup {
  int answer = kKeyringUnreachable;
  Bytes secret;
};

std::optional<Bytes> secretFromHex(const char* text) {
  if (std::strlen(text) != kSecretSize * 2) return std::nullopt;
  Bytes out;
  for (std::size_t i = 0; i < kSecretSize * 2; i += 2) {
    const char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    if (end != pair + 2) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(value));
  }
  return out;
}

std::string hexOf(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Whether a session bus answers (called with keyringMu held). libsecret talks over GIO's shared session
// connection, which by default ends the whole process when the bus goes
// away; a lost keyring must cost us the keyring only, so we hold that
// connection from its start, told not to.
bool sessionBusReady() {
  static GDBusConnection* shared = nullptr;
  if (shared && !g_dbus_connection_is_closed(shared)) return true;
  if (sessionBusAddress().empty()) return false;
  GError* raw = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw);
  ErrorPtr error(raw);
  if (!bus) return false;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  if (shared) g_object_unref(shared);
  shared = bus;
  return !g_dbus_connection_is_closed(bus);
}

// Called with keyringMu held.
Lookup lookupSecret() {
  if (!sessionBusReady()) return {};
  GError* raw = nullptr;
  std::unique_ptr<gchar, SecretTextFree> text(
      secret_password_lookup_sync(keySchema(), nullptr, &raw, "application", "zivra", nullptr));
  ErrorPtr error(raw);
  if (error) return {};  // no Secret Service on the bus, or it would not answer
  if (!text) return {kKeyringNoSecret, {}};
  std::optional<Bytes> secret = secretFromHex(text.get());
  if (!secret) return {kKeyringBroken, {}};
  return {kKeyringDone, std::move(*secret)};
}

bool storeSecret(const Bytes& secret) {
  GError* raw = nullptr;
  const std::string hex = hexOf(secret);
  const gboolean stored = secret_password_store_sync(keySchema(), SECRET_COLLECTION_DEFAULT,
                                                     "Zivra: ключ быстрого входа", hex.c_str(),
                                                     nullptr, &raw, "application", "zivra", nullptr);
  ErrorPtr error(raw);
  return stored && !error;
}

// The secret to seal under: the stored one, else a new one stored now.
Lookup secretForSealing() {
  Lookup found = lookupSecret();
  if (found.answer == kKeyringDone || found.answer == kKeyringUnreachable) return found;
  // Missing, or not ours to read: what was sealed under it cannot be opened
  // anyway, so a new secret takes its place.
  Bytes secret = random(kSecretSize);
  if (!storeSecret(secret)) return {};
  return {kKeyringDone, std::move(secret)};
}

int copyOut(const Bytes& data, std::uint8_t* out, std::size_t capacity, std::size_t* written) {
  if (data.size() > capacity) return kKeyringTooSmall;
  std::memcpy(out, data.data(), data.size());
  *written = data.size();
  return kKeyringDone;
}

const Bytes& additionalData() {
  static const Bytes ad(kAdditionalData, kAdditionalData + sizeof kAdditionalData - 1);
  return ad;
}

int seal(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t capacity,
         std::size_t* written) noexcept {
  try {
    std::lock_guard lock(keyringMu);
    Lookup key = secretForSealing();
    if (key.answer != kKeyringDone) return key.answer;
    auto sealed = aesSeal(key.secret, Bytes(data, data + size), additionalData());
    if (!sealed) return kKeyringBroken;
    Bytes framed(kSealedKeyPrefix, kSealedKeyPrefix + kSealedKeyPrefixSize);
    framed.insert(framed.end(), sealed->begin(), sealed->end());
    return copyOut(framed, out, capacity, written);
  } catch (...) {
    return kKeyringBroken;  // the random source failed, or memory ran out
  }
}

int unseal(const std::uint8_t* data, std::size_t size, std::uint8_t* out, std::size_t capacity,
           std::size_t* written) noexcept {
  try {
    if (size < kSealedKeyOverhead || std::memcmp(data, kSealedKeyPrefix, kSealedKeyPrefixSize) != 0) {
      return kKeyringBroken;
    }
    Lookup key;
    {
      std::lock_guard lock(keyringMu);
      key = lookupSecret();
    }
    if (key.answer != kKeyringDone) return key.answer;
    auto opened = aesOpen(key.secret, Bytes(data + kSealedKeyPrefixSize, data + size), additionalData());
    if (!opened) return kKeyringBroken;
    return copyOut(*opened, out, capacity, written);
  } catch (...) {
    return kKeyringBroken;
  }
}

// ---- Notifications ----

constexpr char kNotifyName[] = "org.freedesktop.Notifications";
constexpr char kNotifyPath[] = "/org/freedesktop/Notifications";
// Notifications whose click we still wait for; older ones are let go, since
// not every service reports a notification closed.
constexpr std::size_t kClicksKept = 32;

// What to run when the user clicks one notification.
class Click {
 public:
  Click(ZivraDesktopTaskFn activated, ZivraDesktopTaskFn drop, void* context)
      : activated_(activated), drop_(drop), context_(context) {}
  Click(Click&& other) noexcept
      : activated_(other.activated_), drop_(std::exchange(other.drop_, nullptr)), context_(other.context_) {}
  Click& operator=(Click&&) = delete;
  ~Click() {
    if (drop_) drop_(context_);
  }
  void run() const {
    if (activated_) activated_(context_);
  }

 private:
  ZivraDesktopTaskFn activated_;
  ZivraDesktopTaskFn drop_;
  void* context_;
};

struct Posting {
  std::string summary;
  std::string body;
  Click click;
};

// One thread with its own main context: it owns the bus connection, sends
// every Notify and receives the service's signals. Made on first use and
// never destroyed, like the module itself.
class Notifier {
 public:
  static Notifier& instance() {
    static Notifier* notifier = new Notifier;
    return *notifier;
  }

  void post(Posting posting) {
    auto* job = new Posting(std::move(posting));
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &Notifier::onPost, job,
                               [](gpointer p) { delete static_cast<Posting*>(p); });
  }

 private:
  Notifier() : context_(g_main_context_new()) {
    std::thread([this] {
      g_main_context_push_thread_default(context_);
      GMainLoop* loop = g_main_loop_new(context_, FALSE);
      g_main_loop_run(loop);
    }).detach();
  }

  static gboolean onPost(gpointer p) {
    auto& self = instance();
    auto* posting = static_cast<Posting*>(p);
    if (self.connect()) self.send(*posting);
    return G_SOURCE_REMOVE;
  }

  // The bus connection, made again after the bus went away. Signal
  // subscriptions deliver on the thread-default context of the thread that
  // subscribes, which is why this runs on our thread only.
  bool connect() {
    if (bus_ && !g_dbus_connection_is_closed(bus_)) return true;
    if (bus_) g_object_unref(bus_);
    bus_ = nullptr;
    const std::string address = sessionBusAddress();
    if (address.empty()) return false;
    GError* raw = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &raw);
    ErrorPtr error(raw);
    if (!bus_) return false;
    g_dbus_connection_signal_subscribe(bus_, nullptr, kNotifyName, nullptr, kNotifyPath, nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, &Notifier::onSignal, this, nullptr);
    return true;
  }

  void send(Posting& posting) {
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    // "default" is the click on the notification itself; it needs no label.
    g_variant_builder_add(&actions, "s", "default");
    g_variant_builder_add(&actions, "s", "");
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string("im.received"));
    // D-Bus strings must be UTF-8; a login from a server that is not ours
    // might not be.
    const TextPtr summary(g_utf8_make_valid(posting.summary.c_str(), -1));
    const TextPtr body(g_utf8_make_valid(posting.body.c_str(), -1));
    GVariant* args =
        g_variant_new("(susssasa{sv}i)", "Zivra", 0u, "", summary.get(), body.get(), &actions, &hints, -1);
    auto* click = new Click(std::move(posting.click));
    g_dbus_connection_call(bus_, kNotifyName, kNotifyPath, kNotifyName, "Notify", args,
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                           &Notifier::onShown, click);
  }

  static void onShown(GObject* source, GAsyncResult* result, gpointer p) {
    std::unique_ptr<Click> click(static_cast<Click*>(p));
    GError* raw = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw);
    ErrorPtr error(raw);
    if (!reply) return;  // no notification service: nothing shown, nothing to wait for
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    auto& waiting = instance().waiting_;
    waiting.erase(id);
    waiting.emplace(id, std::move(*click));
    if (waiting.size() > kClicksKept) waiting.erase(waiting.begin());
  }

  static void onSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* member,
                       GVariant* params, gpointer) {
    auto& waiting = instance().waiting_;
    if (std::strcmp(member, "ActionInvoked") == 0 && g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) {
      guint32 id = 0;
      const gchar* action = nullptr;
      g_variant_get(params, "(u&s)", &id, &action);
      auto it = waiting.find(id);
      if (it != waiting.end() && std::strcmp(action, "default") == 0) it->second.run();
    } else if (std::strcmp(member, "NotificationClosed") == 0 &&
               g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) {
      guint32 id = 0, reason = 0;
      g_variant_get(params, "(uu)", &id, &reason);
      waiting.erase(id);
    }
  }

  GMainContext* const context_;
  GDBusConnection* bus_ = nullptr;   // our thread only
  std::map<guint32, Click> waiting_;  // our thread only; ids grow, so the first is the oldest
};

void notify(const char* summary, const char* body, ZivraDesktopTaskFn activated,
            ZivraDesktopTaskFn drop, void* context) noexcept {
  Click click(activated, drop, context);
  try {
    Notifier::instance().post(Posting{summary ? summary : "", body ? body : "", std::move(click)});
  } catch (...) {
    // Out of memory or threads: a notification is not worth failing for.
  }
}

const ZivraDesktopModule kTable{
    kDesktopModuleVersion,
    &seal,
    &unseal,
    &notify,
};

}  // namespace
}  // namespace zivra::desktop

extern "C" __attribute__((visibility("default"))) const ZivraDesktopModule* zivra_desktop_module(
    std::uint32_t version) {
  return version == zivra::kDesktopModuleVersion ? &zivra::desktop::kTable : nullptr;
}
