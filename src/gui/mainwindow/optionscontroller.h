#pragma once

#include <QString>

#include <functional>

#include <optional>

class QObject;

class RegistryKey;

// The stored options as values: what a start of the program loads, and each option's change as
// the window's boxes make it (a box that turns others off removes their values with it).
struct OptionValues
{
    bool runMinimized = false;
    bool lanUser = false;
    bool cleanOnConnect = false;
    bool preview = false;
    bool showSenders = false;
    bool cleanPeriodically = false;
    bool wait = false;
    bool cleanBySize = false;
    bool cleanAllAccounts = false;
    bool learnedScore = false;             // "Delete by learned score"
    std::optional<QString> minutes;        // the stored period's minutes
    std::optional<QString> seconds;        // the stored wait's seconds
    std::optional<QString> largeKilobytes; // "Auto delete msgs larger than": the stored size
    // A damaged value ends the reading: the values read before it are set, the rest stay off,
    // and this holds the store's words (empty when all were read).
    QString damaged;
};

// The options in the store (\Software\Quell Mail\Options) and the autostart entry. Store
// failures throw StoreError, as the store's own calls do.
class OptionsController
{
public:
    // The stored options, in the order a start applies them; throws StoreError when they
    // cannot be opened.
    OptionValues load() const;
    // The work folder (WorkDir), made and stored at a first start.
    QString ensureWorkDir() const;

    void setRunMinimized(bool on) const;
    void setPreview(bool on) const;
    void setShowSenders(bool on) const;
    void setCleanBySize(bool on) const;
    void setCleanAllAccounts(bool on) const;
    void setLearnedScore(bool on) const;
    // Off also ends the wait and the period, which depend on it.
    void setCleanOnConnect(bool on) const;
    // Either way the wait and the period end with it.
    void setLanUser(bool on) const;
    // A period of these minutes, or none.
    void setPeriod(const std::optional<QString> &minutes) const;
    // A wait of these seconds after a connect, or none.
    void setWait(const std::optional<QString> &seconds) const;
    // Messages larger than this many KB are deleted by the clean by size, or none.
    void setLargeKilobytes(const std::optional<QString> &kilobytes) const;
    // Whether the autostart entry exists.
    bool startsWithSystem() const;
    // The autostart entry for this work folder; false when it could not be written.
    bool setStartWithSystem(bool on, const QString &workDir) const;

    // "Uninstall": the program's store (accounts, sign-ins, trusted certificates, options, the
    // judged-message memory) and the autostart entry go, then done(error): empty when they are
    // gone, else why nothing went (a keyring that does not give up a secret). At once when no
    // keyring call is needed, else from the event loop, dropped once context is destroyed.
    void uninstall(const QString &workDir, QObject *context,
                   const std::function<void(const QString &error)> &done) const;

private:
    static void read(RegistryKey &key, OptionValues &values);
};
