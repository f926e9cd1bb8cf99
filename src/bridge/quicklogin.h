// Quick sign-in: the page's road in, with only the account's login and
// password. The vault beside it is sealed with a random password kept in a
// key file (protected for the user by the platform layer) and marked as made
// here by a marker file (account.h names both); the sign-in itself is the
// shared step of account.h. The sign-in such a vault keeps is picked up again
// at the next start (resumeSignIn), so the password is asked for only once.
//
// What it touches: the Bridge's vault path and store, the vault's side files
// on disk, the platform's per-user protection, and through connectAccount the
// server and the vault. Every function is safe on any thread.
#pragma once

#include <memory>
#include <string>

#include "bridge/account.h"
#include "bridge/bridge.h"
#include "core/result.h"

namespace zivra {

// Signs in, or registers when mode is exactly "register", at `server` when
// given (checked by serverAddress first), else at the server that mode names
// after "server=", else at the default server; the sign-in
// is that of SignIn (account.h), its errors worded for the quick sign-in
// form. The vault it works with: the one already open; else the quick
// sign-in vault, opened with its key file, or after a sign-out with the copy
// of that key sealed under this account's password, or made anew. A quick
// sign-in vault that belongs to another account or server, or that the
// password copy cannot open for this one, is moved aside first (never
// deleted), once the server has let this login in. A successful sign-in
// keeps the password copy (passwordKeyFileOf) up to date.
Status QuickLogin(Bridge& b, const std::string& login, const std::string& password,
                  const std::string& invite, const std::string& mode, const std::string& server = {});

// Signs out and closes the vault, keeping the device: its keys, sessions and
// chats stay in the vault for the next sign-in of the same account. The
// key file goes when the password copy can stand in for it, so the vault
// opens again only for the account's password. Nothing open: nothing to do.
Status SignOut(Bridge& b);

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
