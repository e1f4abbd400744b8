// docs/control-names.md against the program's windows: each row's designer name is the
// objectName of the member it names, with the row's caption (or a timer's interval and kind),
// and every named object of the windows has its row, so the table cannot go stale.
#include "windowfixture.h"

#include "gui/accountchooser.h"
#include "gui/addspammerdialog.h"
#include "gui/messagepreview.h"
#include "gui/senderswindow.h"
#include "gui/sizecleansessiondialog.h"
#include "platform/connectionnotifier.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QTreeWidget>

namespace {

// One line of the table. The first three cells come without their backticks; the last is kept as
// written and may be a quoted caption, a timer's interval and kind, or free text.
struct Row
{
    // Counted from 1, for the failure messages.
    int line;
    QString designer;
    QString member;
    QString window;
    QString captionOrPurpose;
};

// Reads all rows or none: the first malformed row sets *error and gives an empty list. The caller
// must look at *error, as an empty list alone does not say why.
QList<Row> readTable(QString *error)
{
    // When the variable is not set the path starts at "/docs", and the failed open below reports
    // it.
    const QString path =
        qEnvironmentVariable("QUELL_TEST_SOURCE_DIR") + QStringLiteral("/docs/control-names.md");
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read ") + path;
        return {};
    }
    QList<Row> rows;
    int line = 0;
    // The whole cell must be one code span; text before or after the backticks is an error.
    const QRegularExpression code(QStringLiteral("^`([^`]*)`$"));
    while (!f.atEnd()) {
        // Counts the skipped lines too, so the number is the one an editor shows.
        ++line;
        const QString text = QString::fromUtf8(f.readLine()).trimmed();
        // Prose, the table's heading and its separator line do not begin this way and are passed
        // over.
        if (!text.startsWith(QLatin1String("| `")))
            continue;
        // Drops the outer bars before splitting: "| `a` | `b` | `c` | d |" gives four cells, where
        // the full line would give an empty one at each end. A bar inside a caption would make a
        // fifth cell and is reported as an error.
        QStringList cells = text.mid(1, text.size() - 2).split(QLatin1Char('|'));
        for (QString &c : cells)
            c = c.trimmed();
        if (cells.size() != 4) {
            *error = QStringLiteral("line %1: not four columns").arg(line);
            return {};
        }
        Row row{line, {}, {}, {}, cells[3]};
        for (int i = 0; i < 3; ++i) {
            // Columns 0, 1 and 2 go to designer, member and window; the message counts them from
            // 1.
            const auto m = code.match(cells[i]);
            if (!m.hasMatch()) {
                *error = QStringLiteral("line %1: column %2 is not `code`").arg(line).arg(i + 1);
                return {};
            }
            (i == 0 ? row.designer : i == 1 ? row.member : row.window) = m.captured(1);
        }
        rows.append(row);
    }
    return rows;
}

// Declared ahead because caption() below uses it.
QString rawCaption(const QObject *o);

// What a reader sees of the object (a mnemonic's "&" unshown): a button's, label's or action's
// text, a window's title, the tool tip of a picture-only button or the tray icon.
QString caption(const QObject *o)
{
    return shownText(rawCaption(o));
}

// The text with its "&" still in it. Objects of the other kinds, such as timers, fields and
// widgets inside a window, give an empty string.
QString rawCaption(const QObject *o)
{
    if (const auto *a = qobject_cast<const QAction *>(o))
        return a->text();
    if (const auto *b = qobject_cast<const QAbstractButton *>(o))
        return b->text().isEmpty() ? b->toolTip() : b->text();
    if (const auto *l = qobject_cast<const QLabel *>(o))
        return l->text();
    // Only a top-level widget has a title that is seen, so an embedded one falls through.
    if (const auto *w = qobject_cast<const QWidget *>(o); w && w->isWindow())
        return w->windowTitle();
    if (const auto *t = qobject_cast<const TrayIcon *>(o))
        return t->toolTip();
    return QString();
}

// The row an object needs, for the failure message.
QString tableRow(const QObject *o, const QString &key)
{
    // The key is "Window::member": the part before the colons goes to the third column, the part
    // after them to the second.
    const qsizetype sep = key.indexOf(QLatin1String("::"));
    QString last = caption(o).isEmpty() ? QString() : '"' + caption(o) + '"';
    // For a timer this replaces the caption, in the form the test expects of a timer's row, such
    // as "500 ms, repeating".
    if (const auto *t = qobject_cast<const QTimer *>(o))
        last = QStringLiteral("%1 ms, %2")
                   .arg(t->interval())
                   .arg(t->isSingleShot() ? "one-shot" : "repeating");
    // With neither caption nor interval the class name fills the last column, so that the row is
    // complete.
    if (last.isEmpty())
        last = QString::fromLatin1(o->metaObject()->className());
    return QStringLiteral("| `%1` | `%2` | `%3` | %4 |")
        .arg(o->objectName(), key.mid(sep + 2), key.left(sep), last);
}

} // namespace

// The comparison runs in both directions. members() ties the names used in the table to the live
// objects; the test first checks each row against its object, then looks for members and for named
// child objects that have no row. A new member therefore has to be entered in members() as well as
// in the table.
class TestControlNames : public QObject
{
    Q_OBJECT

    // Every member the table names, by window and member name.
    QHash<QString, QObject *> members(ProgramWindows &p)
    {
        // The window is part of the key because names repeat: statusBar and contextMenu each occur
        // in two windows. A key inserted twice would keep only the last object.
        QHash<QString, QObject *> out;
        auto add = [&out](const char *window, const char *member, QObject *o) {
            out.insert(QLatin1String(window) + QLatin1String("::") + QLatin1String(member), o);
        };
// #member turns the same word into the text and the member access, so the two cannot differ, and a
// renamed member stops the build until this list follows. The macro is undefined and defined anew
// for each window.
#define M(member) add("MainWindow", #member, p.mainWindow()->member)
        // "(window)" stands in the member column for the window itself.
        add("MainWindow", "(window)", p.mainWindow());
        M(hostLabel);
        M(hostEdit);
        M(userLabel);
        M(userEdit);
        M(passwordLabel);
        M(passwordEdit);
        M(cleanNowButton);
        M(cleanBySizeButton);
        M(spammersLabel);
        M(spammerListBox);
        M(startWithSystemBox);
        M(cleanOnConnectBox);
        M(cleanOnConnectLabel);
        M(waitBox);
        M(waitSecondsCombo);
        M(waitSecondsLabel);
        M(runMinimizedBox);
        M(previewBox);
        M(cleanPeriodicallyBox);
        M(periodMinutesCombo);
        M(periodMinutesLabel);
        M(showSendersBox);
        M(learnedScoreBox);
        M(lanUserBox);
        M(cleanBySizeBox);
        M(autoDeleteLargeBox);
        M(sizeLimitEdit);
        M(sizeLimitUnitLabel);
        M(cleanAllAccountsBox);
        M(progressBar);
        M(statusBar);
        M(statusPanel);
        M(spareStatusPanel);
        M(hideToTrayButton);
        M(windowMenuButton);
        M(accountNameEdit);
        M(spammerListMenu);
        M(addSpammerAction);
        M(removeSpammerAction);
        M(spammerListSeparator);
        M(loadSpammersAction);
        M(saveSpammersAction);
        M(windowMenu);
        M(stopAction);
        M(rescanAction);
        M(stopSeparator);
        M(changeAccountAction);
        M(saveAccountAction);
        M(accountSettingsAction);
        M(deleteAccountAction);
        M(uninstallSeparator);
        M(uninstallAction);
        M(rulesSeparator);
        M(rulesAction);
        M(deletedSeparator);
        M(deletedMessagesAction);
        M(trayMenu);
        M(trayCleanNowAction);
        M(showProgramAction);
        M(minimizeAction);
        M(exitAction);
        M(trayCommandsSeparator);
        M(trayDeletedSeparator);
        M(trayDeletedMessagesAction);
        M(hostMenu);
        M(setAsDefaultAction);
        M(trayIcon);
        M(pop3Session);
        M(connectionNotifier);
        // The timers are compared by interval and kind rather than by caption.
        M(connectDelayTimer);
        M(startHiddenTimer);
        M(periodTimer);
        M(statusExpiryTimer);
        M(connectWaitTimer);
        M(sizeCleanTimer);
#undef M
#define M(member) add("SendersWindow", #member, p.sendersWindow()->member)
        add("SendersWindow", "(window)", p.sendersWindow());
        M(sendersView);
        M(contextMenu);
        M(saveToFileAction);
#undef M
        // These two windows have a single control each in the table, so add() is called without a
        // macro.
        add("AccountChooser", "(window)", p.accountChooser());
        add("AccountChooser", "accountCombo", p.accountChooser()->accountCombo);
        add("MessagePreview", "(window)", p.messagePreview());
        add("MessagePreview", "textView", p.messagePreview()->textView);
#define M(member) add("AddSpammerDialog", #member, p.addSpammerDialog()->member)
        add("AddSpammerDialog", "(window)", p.addSpammerDialog());
        M(hintLabel1);
        M(hintLabel2);
        M(hintLabel3);
        M(hintLabel4);
        M(hintLabel5);
        M(hintLabel6);
        M(entryEdit);
        M(okButton);
        M(cancelButton);
#undef M
#define M(member) add("SizeCleanSessionDialog", #member, p.sessionDialog()->member)
        add("SizeCleanSessionDialog", "(window)", p.sessionDialog());
        M(messageList);
        M(statusBar);
        M(contextMenu);
        M(deleteMessageAction);
        M(contextMenuSeparator);
        M(previewMessageAction);
        M(stepTimer);
        M(buildTimer);
        M(autoDeleteTimer);
        M(previewTimer);
#undef M
        return out;
    }

private slots:
    void tableMatchesTheWindows()
    {
        // Owns the windows, so it must live as long as the pointers collected from them.
        WindowFixture f;
        QString error;
        const QList<Row> rows = readTable(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        // If no row is recognised at all, the test ends here and not with a long list of missing
        // rows.
        QVERIFY(!rows.isEmpty());

        const QHash<QString, QObject *> byMember = members(*f.windows);
        // Keyed by the names used in the table's third column.
        const QHash<QString, QWidget *> windows{
            {QStringLiteral("MainWindow"), f.windows->mainWindow()},
            {QStringLiteral("SendersWindow"), f.windows->sendersWindow()},
            {QStringLiteral("AccountChooser"), f.windows->accountChooser()},
            {QStringLiteral("MessagePreview"), f.windows->messagePreview()},
            {QStringLiteral("AddSpammerDialog"), f.windows->addSpammerDialog()},
            {QStringLiteral("SizeCleanSessionDialog"), f.windows->sessionDialog()}};

        // Differences are collected and not checked one by one, so a single run shows them all.
        QStringList faults;
        // Holds "window/designer" for each row, while rowMembers holds "window::member"; each of
        // the two searches after the loop uses one of them.
        QSet<QString> documented;
        QSet<QString> rowMembers;
        // A cell counts as a caption only when the quotes enclose all of it; other text is a
        // description and is not compared.
        const QRegularExpression quoted(QStringLiteral("^\"(.*)\"$"));
        // Text may follow the kind: "500 ms, one-shot, restarted by a click" is read as 500 and
        // one-shot.
        const QRegularExpression timer(QStringLiteral("^(\\d+) ms, (one-shot|repeating)\\b"));
        for (const Row &row : rows) {
            const QString where = QStringLiteral("line %1 (%2): ").arg(row.line).arg(row.designer);
            QWidget *window = windows.value(row.window);
            // Nothing else in the row can be checked without its window.
            if (!window) {
                faults << where + QStringLiteral("no window ") + row.window;
                continue;
            }
            const QString key = row.window + QLatin1String("::") + row.member;
            // The same designer name may appear in different windows, but only once in each.
            if (documented.contains(row.window + QLatin1Char('/') + row.designer))
                faults << where + QStringLiteral("listed twice");
            // Recorded before the object is looked up, so a row with a wrong member name is not
            // reported again as missing in the search by name.
            documented.insert(row.window + QLatin1Char('/') + row.designer);
            rowMembers.insert(key);
            // "-": an object without a member, found by its name alone.
            QObject *object = row.member == QLatin1String("-")
                                  ? window->findChild<QObject *>(row.designer)
                                  : byMember.value(key);
            if (!object) {
                faults << where + QStringLiteral("no member ") + key;
                continue;
            }
            if (object->objectName() != row.designer)
                faults << where + QStringLiteral("objectName is ") + object->objectName();
            // The comparison uses the text without its "&", so the table lists captions as they
            // are seen.
            const auto q = quoted.match(row.captionOrPurpose);
            if (q.hasMatch() && caption(object) != q.captured(1))
                faults << where + QStringLiteral("caption is \"%1\"").arg(caption(object));
            // A timer's row must give interval and kind; a cell of any other form is a fault too.
            // The captures are read only after a match.
            if (const auto *t = qobject_cast<QTimer *>(object)) {
                const auto m = timer.match(row.captionOrPurpose);
                if (!m.hasMatch() || m.captured(1).toInt() != t->interval() ||
                    (m.captured(2) == QLatin1String("one-shot")) != t->isSingleShot())
                    faults << where + QStringLiteral("timer is %1 ms, %2")
                                          .arg(t->interval())
                                          .arg(t->isSingleShot() ? "one-shot" : "repeating");
            }
        }
        // The other direction: a member listed in members() but absent from the table is reported
        // with the row it needs.
        for (auto it = byMember.cbegin(); it != byMember.cend(); ++it)
            if (!rowMembers.contains(it.key()))
                faults << QStringLiteral("no row: ") + tableRow(it.value(), it.key());

        // Every object of the windows that carries a designer name has its row.
        for (auto it = windows.cbegin(); it != windows.cend(); ++it) {
            // findChildren() goes through all levels but leaves out the window itself, which is
            // therefore put in front.
            QList<QObject *> named = it.value()->findChildren<QObject *>();
            named.prepend(it.value());
            for (QObject *o : named) {
                const QString name = o->objectName();
                // Names beginning with "qt_" belong to parts that Qt creates inside its own
                // widgets.
                if (name.isEmpty() || name.startsWith(QLatin1String("qt_")))
                    continue;
                // Catches objects that members() does not list. Their member name is unknown here,
                // so the suggested row shows "?" in its place.
                if (!documented.contains(it.key() + QLatin1Char('/') + name))
                    faults << QStringLiteral("no row: ") +
                                  tableRow(o, it.key() + QStringLiteral("::?"));
            }
        }
        // Without noquote() the quotes inside the suggested rows would be escaped and the rows
        // could not be pasted into the table.
        for (const QString &fault : faults)
            qWarning().noquote() << fault;
        QVERIFY2(faults.isEmpty(), "docs/control-names.md and the windows differ (lines above)");
    }
};

// Supplies main() with a QApplication, which the windows need; the .moc file belongs to the class
// above.
QTEST_MAIN(TestControlNames)
#include "tst_controlnames.moc"
