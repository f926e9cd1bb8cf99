// Quick sign-in: the page's road in, with only the account's login and
// password. The vault beside it is sealed with a random password kept in a
// key file (protected for the user by the platform layer) and marked as made
// here by a marker file (account.h names both); the sign-in itself is the
// shared step of account.h. The sign-in such a vault keeps is picked up again
// at the next start (resumeSignIn), so the password is asked for only once.
//
// What it touches: the Bridge's vault path and store, the vault's three files
// on disk, the platform's per-user protection, and through connectAccount the
// server and the vault. Every function is safe on any thread.
#pragma once

#include <memory>
#include <string>

#include "bridge/account.h"
#include "bridge/bridge.h"
#include "core/result.h"

namespace zivra {

// Opens the quick sign-in vault (made first, with its key file, when none is
// there) unless a vault is open already, then signs in, or registers when
// mode is exactly "register", at the server that mode names after "server="
// or else at the default server; the sign-in is that of SignIn (account.h),
// its errors worded for the quick sign-in form.
Status QuickLogin(Bridge& b, const std::string& login, const std::string& password,
                  const std::string& invite, const std::string& mode);

// The quick sign-in vault at the Bridge's path (the default vault path when
// it has none), opened with its key file or made with a new one. A vault
// without the marker was not made here: it is removed and made anew.
Result<std::shared_ptr<Store>> openSelfVault(Bridge& b);

// Picks up at start-up the sign-in a quick sign-in vault keeps, so the page
// opens on the chat list: when the Bridge has no vault open yet and its path
// (the default vault path when it has none) holds a vault with its key file
// and marker beside it, and that vault holds a sign-in, the vault becomes the
// Bridge's, connected, with the sync engine running. Any other case is an
// error saying why and leaves the Bridge as it was (no vault open); the files
// on disk are only read, whatever happens.
Status resumeSignIn(Bridge& b);

// True when a regular file (not a folder) is at the path.
bool fileExists(const std::string& path);

// Maps a sign-in error once more for the quick sign-in form. Errors the
// program worded itself stay as they are; someone else's words (kind
// Foreign) go through the server client's table and then a few English
// words the server or the network may use.
Error friendlyError(const Error& err);

}  // namespace zivra
