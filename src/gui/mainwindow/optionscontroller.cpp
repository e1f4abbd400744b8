#include "gui/mainwindow/optionscontroller.h"

#include "oauth/tokenstore.h"
#include "platform/autostart.h"
#include "settings/options.h"
#include "settings/store.h"

OptionValues OptionsController::load() const
{
    RegistryKey key;
    if (!key.openKey(Options::kOptionsKey, true))
        throw StoreError(QStringLiteral("The options could not be opened."));
    OptionValues v;
    try {
        read(key, v);
    } catch (const StoreError &e) {
        v.damaged = e.message;
    }
    return v;
}

void OptionsController::read(RegistryKey &key, OptionValues &v)
{
    auto has = [&key](const QString &name) { return key.valueExists(name); };
    auto text = [&](const QString &name) -> std::optional<QString> {
        if (!has(name))
            return std::nullopt;
        return key.readString(name);
    };
    v.runMinimized = has(Options::kRunMinimized);
    v.lanUser = has(Options::kLan);
    v.cleanOnConnect = has(Options::kAutoClean);
    v.preview = has(Options::kPreview);
    v.showSenders = has(Options::kShowList);
    v.minutes = text(Options::kMinutes);
    v.cleanPeriodically = has(Options::kPeriod);
    v.seconds = text(Options::kSeconds);
    v.wait = has(Options::kWait);
    v.cleanBySize = has(Options::kCleanBySize);
    v.cleanAllAccounts = has(Options::kAutoCleanAll);
    v.largeKilobytes = text(Options::kAutoCleanLarge);
    v.learnedScore = has(Options::kLearnedScore);
}

QString OptionsController::ensureWorkDir() const
{
    return Options::ensureWorkDir();
}

void OptionsController::setRunMinimized(bool on) const
{
    Options::setFlag(Options::kRunMinimized, on);
}

void OptionsController::setLearnedScore(bool on) const
{
    Options::setFlag(Options::kLearnedScore, on);
}

void OptionsController::setPreview(bool on) const
{
    Options::setFlag(Options::kPreview, on);
}

void OptionsController::setShowSenders(bool on) const
{
    Options::setFlag(Options::kShowList, on);
}

void OptionsController::setCleanBySize(bool on) const
{
    Options::setFlag(Options::kCleanBySize, on);
}

void OptionsController::setCleanAllAccounts(bool on) const
{
    if (on)
        Options::setFlag(Options::kAutoCleanAll, true);
    else
        Options::remove(Options::kAutoCleanAll);
}

void OptionsController::setCleanOnConnect(bool on) const
{
    if (on) {
        Options::setFlag(Options::kAutoClean, true);
        return;
    }
    Options::remove(Options::kAutoClean);
    Options::remove({Options::kWait, Options::kSeconds, Options::kPeriod, Options::kMinutes});
}

void OptionsController::setLanUser(bool on) const
{
    if (on) {
        Options::setFlag(Options::kLan, true);
        return;
    }
    Options::remove(Options::kLan);
    Options::remove({Options::kWait, Options::kSeconds, Options::kPeriod, Options::kMinutes});
}

// A checked option with its text, or neither of the two.
static void setFlagWithText(const QString &flag, const QString &textName,
                            const std::optional<QString> &text)
{
    if (!text) {
        Options::remove({flag, textName});
        return;
    }
    Options::setFlag(flag, true);
    Options::setText(textName, *text);
}

void OptionsController::setPeriod(const std::optional<QString> &minutes) const
{
    setFlagWithText(Options::kPeriod, Options::kMinutes, minutes);
}

void OptionsController::setWait(const std::optional<QString> &seconds) const
{
    setFlagWithText(Options::kWait, Options::kSeconds, seconds);
}

void OptionsController::setLargeKilobytes(const std::optional<QString> &kilobytes) const
{
    if (kilobytes)
        Options::setText(Options::kAutoCleanLarge, *kilobytes);
    else
        Options::remove(Options::kAutoCleanLarge);
}

bool OptionsController::startsWithSystem() const
{
    return Autostart::isEnabled();
}

bool OptionsController::setStartWithSystem(bool on, const QString &workDir) const
{
    return Autostart::setEnabled(on, workDir);
}

void OptionsController::uninstall(const QString &workDir, QObject *context,
                                  const std::function<void(const QString &)> &done) const
{
    TokenStore::uninstall(context, [workDir, done](const QString &error) {
        // Left behind, the autostart entry would start the program again at the next login.
        if (error.isEmpty())
            Autostart::setEnabled(false, workDir);
        done(error);
    });
}
