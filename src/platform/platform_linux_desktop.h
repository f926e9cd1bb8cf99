// The desktop module: the session-bus services of a Linux desktop (the
// Secret Service keyring and desktop notifications), built apart as a shared
// module (zivra-desktop.so beside the program) because libsecret and GIO
// bring GLib with them, which neither the core, the dev server nor the lean
// browser mode should map. The program loads it (platform::loadProgramModule)
// the first time it seals or opens the key file or shows a notification, and
// keeps it to the end.
//
// The seam is plain C, as with the window module: one exported function,
// kDesktopModuleEntry, gives the table for the version asked, or null. No C++
// types or exceptions cross it; buffers belong to the caller, and a context
// given to the module is freed through the `drop` that came with it.
//
// Threads: every entry may be called from any thread. Notifications go out
// from one thread of the module's own, which also runs the click callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" {

// What the keyring entries report.
enum ZivraKeyringAnswer : int {
  kKeyringDone = 1,         // *written bytes were put in out
  kKeyringUnreachable = 0,  // no session bus, or no Secret Service on it
  kKeyringNoSecret = -1,    // the service answers, but our secret is not in it
  kKeyringBroken = -2,      // the sealed form does not open under the secret
  kKeyringTooSmall = -3,    // out's capacity is too small
};

typedef void (*ZivraDesktopTaskFn)(void* context);

struct ZivraDesktopModule {
  std::uint32_t version;  // the table version the module answered with

  // Seals `size` bytes under the user's secret in the keyring, making and
  // storing that secret on first use. The sealed form starts with
  // kSealedKeyPrefix and is size + kSealedKeyOverhead bytes long.
  int (*keyringSeal)(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                     std::size_t capacity, std::size_t* written);
  // Opens a sealed form made by keyringSeal; never makes a secret.
  int (*keyringUnseal)(const std::uint8_t* data, std::size_t size, std::uint8_t* out,
                       std::size_t capacity, std::size_t* written);

  // Hands a notification to the desktop's notification service and returns
  // at once; without a bus or a service nothing is shown. `activated` runs
  // (on the module's thread) when the user clicks the notification; `drop`
  // frees the context once, whether or not `activated` ran.
  void (*notify)(const char* summary, const char* body, ZivraDesktopTaskFn activated,
                 ZivraDesktopTaskFn drop, void* context);
};

typedef const ZivraDesktopModule* (*ZivraDesktopModuleEntryFn)(std::uint32_t version);

}  // extern "C"

namespace zivra {

// Raised whenever the table changes in any way; another version is refused.
inline constexpr std::uint32_t kDesktopModuleVersion = 1;
inline constexpr const char* kDesktopModuleEntry = "zivra_desktop_module";
inline constexpr const char* kDesktopModuleName = "zivra-desktop";

// The key file's sealed form: this prefix, then nonce, ciphertext and tag.
// A plain key file holds hexadecimal digits only, so it never starts so.
inline constexpr char kSealedKeyPrefix[] = "ZVK1";
inline constexpr std::size_t kSealedKeyPrefixSize = sizeof kSealedKeyPrefix - 1;
inline constexpr std::size_t kSealedKeyOverhead = kSealedKeyPrefixSize + 12 + 16;

}  // namespace zivra
