#pragma once

#include "filter/cleanrun.h"

#include <QCommandLineParser>

#include <QList>
#include <QString>
#include <QTextStream>

#include <optional>

#include <functional>

// What the CLI takes from the program's settings store (the same file the window uses):
// stored accounts with their passwords deciphered under this machine's key, the trusted
// certificate pins, and the work directory's spammer list.
struct StoredAccount
{
    QString name;
    // The mailbox (its host parsed, the stored pin for it, the sign-in: a token is fetched
    // before its run), and the password in clear.
    CleanAccount account;
    QString problem; // why the stored values could not be read; empty when they could
    bool secretsUnreadable = false; // the problem: the Secret Service holding the password

    bool usesToken() const { return account.signIn == MailAccount::SignIn::Token; }
};

// Every stored account in the store's list order.
QList<StoredAccount> storedAccounts();
// One stored account by name; false with *error when there is none of that name.
bool storedAccount(const QString &name, StoredAccount *out, QString *error);
// The default account ("Default Account" position); false with *error when none is stored.
bool defaultStoredAccount(StoredAccount *out, QString *error);
// The one account a command works on: --account NAME, or --host, --user and --password-file
// (the password else from QUELLMAIL_PASSWORD), or without any of them the default account.
// Host syntax and empty fields are checked; a typed host gets its stored pin. False with
// *error on a usage error.
bool chosenAccount(const QCommandLineParser &parser, StoredAccount *out, QString *error);
// chosenAccount() for the command `command`, its failure said: no value when the account was
// chosen, else the exit code after the message, ExitCode::SecretsUnreadable when the Secret
// Service holding the password could not be read, else ExitCode::Usage after the usage lines.
std::optional<int> chooseAccount(const QCommandLineParser &parser, const char *command,
                                 StoredAccount *out, QTextStream &err);
// Fills in a fresh access token for an account that signs in with OAuth2 (TokenRefresh): done
// gets ExitCode::Ok, or on failure, with the reason (and, for a refused refresh, the login
// command to run) written to err, the exit code. From the event loop for a token account; at
// once, inside the call, for any other.
void prepareToken(StoredAccount *account, QTextStream &err, const std::function<void(int)> &done);
// The same, run from the program's event loop (runToEnd) until the refresh has ended: for a
// command before it starts its own runToEnd, never from inside one.
int prepareToken(StoredAccount *account, QTextStream &err);
// Remembers that the host spoke TLS after STLS (TlsTrust::spokeTlsBefore), for every command
// that reached it so: a later session without STLS is then refused. A store that cannot be
// written is no failure of the command.
void rememberSpokeTls(const QString &hostKey);
// "Spamers.txt" in the stored work directory, else in the current folder.
QString defaultListPath();
