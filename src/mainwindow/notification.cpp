// The tray's notice after a clean a trigger started: the window may be hidden, so the tray
// icon tells what was deleted. A click on "Clean now!" shows its result in the window instead.

#include "mainwindow/tform3.h"

#include "platform/gui/trayicon.h"
#include "pop3/pop3types.h"

#include <QLineEdit>
#include <QStringList>

namespace {

// The host as the user typed it, without scheme and port; a text that does not parse is shown
// as it stands, capped.
QString hostName(const QString &text)
{
    HostSpec spec;
    if (HostSpec::parse(text, &spec, nullptr) && !spec.host.isEmpty())
        return spec.host.left(100);
    return text.trimmed().left(100);
}

} // namespace

void TForm3::automaticClean()
{
    // One line per account whose run ended with its deletions taken by the server (all
    // accounts are cleaned one after another when "Clean all accounts" is on).
    QStringList lines;
    const QMetaObject::Connection counting =
        connect(Cleaner, &CleanRun::runFinished, this, [&](CleanRun::Result result) {
            const int deleted = Cleaner->DeletedCount();
            if (result != CleanRun::Result::Completed || deleted <= 0)
                return;
            lines << QString::number(deleted) +
                         (deleted == 1 ? QStringLiteral(" spam message deleted from ")
                                       : QStringLiteral(" spam messages deleted from ")) +
                         hostName(EditHost->text());
        });
    CntClick();
    disconnect(counting);
    if (!lines.isEmpty())
        TrayIcon1->showMessage(QStringLiteral("Quell Mail"), lines.join(QLatin1Char('\n')));
}
