#pragma once

#include <QHash>
#include <QString>

#include <memory>

class QLockFile;

// One run per account at a time, in one place. A run (a clean by sender or by size, the token
// refresh before it, a test of the rules) claims its mailbox from the click or the timer to its
// end; while a claim stands, a second run on that mailbox is refused, and so are the commands
// that would change what it works on (Uninstall, Delete account, Save account data, a sign-in):
// the window and the CLI ask mayChange() first and show busyText() when it says no.
//
// Between processes the claim is a lock file (QLockFile) in the user's runtime folder, one per
// mailbox: a quellmail-cli run on a mailbox the window or another quellmail-cli is cleaning
// waits briefly for it, then says a run is in progress. A lock left by a process that died is
// taken over.
class RunGuard
{
public:
    // The program's guard (one per process).
    static RunGuard &shared();

    // The mailbox a run works on: host as typed and user, the same text for every front end.
    static QString mailboxKey(const QString &host, const QString &user);

    // A claim, released when it goes (move-only). Empty (false) when refused.
    class Claim
    {
    public:
        Claim() = default;
        Claim(Claim &&other) noexcept;
        Claim &operator=(Claim &&other) noexcept;
        Claim(const Claim &) = delete;
        Claim &operator=(const Claim &) = delete;
        ~Claim();
        explicit operator bool() const { return m_guard != nullptr; }
        void release();

    private:
        friend class RunGuard;
        RunGuard *m_guard = nullptr;
        QString m_key;
    };

    // Claims the mailbox for a run. Refused (an empty Claim) while this process runs on it, or
    // while another process holds its lock after waitMs. An empty key claims "a run" without a
    // mailbox (the fields not filled in yet): it excludes only this process's other runs.
    Claim claim(const QString &key, int waitMs = 0);
    // Whether a run of this process holds the mailbox / any mailbox.
    bool running(const QString &key) const;
    bool anyRunning() const;
    // Whether a command that changes stored accounts, their secrets or the program's files may
    // go ahead now: not while any run of this process is going.
    bool mayChange() const { return !anyRunning(); }
    // The status-line text for a refused command or a second run.
    static QString busyText();
    // The CLI's text for a mailbox another process is cleaning.
    static QString otherProcessText();

    // For tests: the folder of the lock files (default: the user's runtime folder).
    static void setLockFolder(const QString &folder);
    static QString lockFolder();

private:
    void release(const QString &key);

    struct Held
    {
        int count = 0;
        std::shared_ptr<QLockFile> lock;
    };
    QHash<QString, Held> m_held;
};
