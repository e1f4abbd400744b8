#include "gui/mainwindow/mainwindow.h"

#include "gui/mainwindow/optionscontroller.h"

#include "filter/guard.h"
#include "gui/dialogs.h"
#include "oauth/tokenstore.h"
#include "platform/autostart.h"
#include "schedule/cleaningschedule.h"
#include "settings/options.h"
#include "settings/store.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFocusEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPalette>
#include <QRegularExpression>
#include <QTimer>

// The option boxes: storing, validation and interlocking. Each box's handling runs when its
// state changes, from a click or from code alike, so the boxes that turn others off and the
// loading at start rely on it. The store is reached through OptionsController, by value.

namespace {

// What goes and what stays, below the question itself.
const QString kUninstallQuestion =
    QStringLiteral("Ar you sure?\n"
                   "Every stored account, password, sign-in, trusted certificate and option "
                   "goes, and the memory of judged messages; Spamers.txt and the copies of "
                   "deleted messages stay.");

const QString kRefusedKilobytes =
    QStringLiteral("Invalid input value.  Use escape key to abandon changes");

void emptyCombo(QComboBox *combo)
{
    combo->setCurrentIndex(-1);
    combo->setEditText(QString());
}

void paintBase(QWidget *w, const QColor &color)
{
    QPalette p = w->palette();
    p.setColor(QPalette::Base, color);
    w->setPalette(p);
}

// The system colours of the window toolkit: a field's own background, and the menu's.
QColor windowColour()
{
    return QApplication::palette().color(QPalette::Base);
}

QColor menuColour()
{
    return QApplication::palette().color(QPalette::Window);
}

// Whether the size field's text is a size: one to four digits from its first place, blanks after
// them ("200 " and "0200" are; "2 0 " is not).
bool isKilobytes(const QString &displayText)
{
    static const QRegularExpression size(QStringLiteral("^[0-9]{1,4} *$"));
    return size.match(displayText).hasMatch();
}

// The size limit field: leaving it with digits that are no size (a blank between them) is
// refused and the focus stays; Escape puts back the text it had when it got the focus.
class KilobyteFieldGuard : public QObject
{
public:
    explicit KilobyteFieldGuard(QLineEdit *field) : QObject(field), m_field(field) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched != m_field)
            return false;
        switch (event->type()) {
        case QEvent::FocusIn:
            // Coming back after a refusal keeps what the field held before the edit.
            if (!m_refusing)
                m_before = m_field->text();
            break;
        case QEvent::KeyPress:
            if (static_cast<QKeyEvent *>(event)->key() == Qt::Key_Escape) {
                m_field->setText(m_before);
                return true;
            }
            break;
        case QEvent::MouseButtonRelease: {
            // A click behind the blanks would put the cursor after them, where typed digits
            // find no place: it goes to the first blank.
            const int firstBlank = int(m_field->displayText().indexOf(QLatin1Char(' ')));
            if (firstBlank >= 0 && !m_field->hasSelectedText() &&
                m_field->cursorPosition() > firstBlank)
                m_field->setCursorPosition(firstBlank);
            break;
        }
        case QEvent::FocusOut: {
            // Only leaving the field within the window counts; switching to another program
            // or opening a menu does not.
            const Qt::FocusReason reason = static_cast<QFocusEvent *>(event)->reason();
            if (reason == Qt::ActiveWindowFocusReason || reason == Qt::PopupFocusReason)
                break;
            if (!m_field->text().isEmpty() && !isKilobytes(m_field->displayText()) &&
                m_field->isEnabled() && !m_refusing) {
                m_refusing = true;
                Dialogs::showMessage(m_field->window(), kRefusedKilobytes);
                QTimer::singleShot(0, m_field, [this] {
                    m_field->setFocus(Qt::OtherFocusReason);
                    m_refusing = false;
                });
            }
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    QLineEdit *m_field;
    QString m_before;
    bool m_refusing = false;
};

} // namespace

void MainWindow::setupOptions()
{
    // The pick lists take a value only from their lists: no typing, no pasting.
    periodMinutesCombo->lineEdit()->setReadOnly(true);
    waitSecondsCombo->lineEdit()->setReadOnly(true);
    sizeLimitEdit->installEventFilter(new KilobyteFieldGuard(sizeLimitEdit));
}

void MainWindow::showOptionMessage(const QString &text)
{
    setErrorStatus(text);
    // A second message while one shows does not give it longer.
    if (!statusExpiryTimer->isActive())
        statusExpiryTimer->start();
}

bool MainWindow::kilobytesBlank() const
{
    // The mask drops its blanks from text(): four blanks read as empty. Digits with a blank
    // between them are no value either.
    return !isKilobytes(sizeLimitEdit->displayText());
}

QString MainWindow::kilobytesText() const
{
    return sizeLimitEdit->displayText();
}

void MainWindow::loadOptions()
{
    // Each box's handling runs as it is set, as a click would run it.
    const OptionValues stored = m_options.load();
    if (stored.runMinimized)
        runMinimizedBox->setChecked(true);
    if (stored.lanUser)
        lanUserBox->setChecked(true);
    if (stored.cleanOnConnect)
        cleanOnConnectBox->setChecked(true);
    if (stored.preview)
        previewBox->setChecked(true);
    if (stored.showSenders)
        showSendersBox->setChecked(true);
    if (stored.learnedScore)
        learnedScoreBox->setChecked(true);
    if (stored.minutes)
        periodMinutesCombo->setEditText(*stored.minutes);
    if (stored.cleanPeriodically)
        cleanPeriodicallyBox->setChecked(true);
    if (stored.seconds)
        waitSecondsCombo->setEditText(*stored.seconds);
    if (stored.wait)
        waitBox->setChecked(true);
    if (stored.cleanBySize)
        cleanBySizeBox->setChecked(true);
    if (stored.cleanAllAccounts)
        cleanAllAccountsBox->setChecked(true);
    if (stored.largeKilobytes) {
        sizeLimitEdit->setText(*stored.largeKilobytes);
        sizeLimitEdit->setEnabled(false);
        autoDeleteLargeBox->setChecked(true);
        // A stored size that is no value loads the box off: the field must stay usable.
        if (!autoDeleteLargeBox->isChecked() && !cleanAllAccountsBox->isChecked())
            sizeLimitEdit->setEnabled(true);
    }
    if (!stored.damaged.isEmpty())
        throw StoreError(stored.damaged);

    m_workDir = m_options.ensureWorkDir();

    if (m_options.startsWithSystem())
        startWithSystemBox->setChecked(true);
}

void MainWindow::discardTypedKey(QObject *sender, QChar &key)
{
    // Pick, don't type: no character reaches the field. Digits select the first item they
    // begin, as a list without a text field does (type-ahead: keys within the keyboard's input
    // interval add up, "1" "5" is 15; a key that continues nothing starts anew).
    const QChar typed = key;
    key = QChar();
    auto *combo = qobject_cast<QComboBox *>(sender);
    if (!combo || !typed.isDigit())
        return;
    if (m_typeAheadCombo != combo || !m_typeAheadClock.isValid() ||
        m_typeAheadClock.elapsed() > QApplication::keyboardInputInterval())
        m_typeAhead.clear();
    m_typeAheadCombo = combo;
    m_typeAheadClock.start();
    auto find = [combo](const QString &prefix) {
        for (int i = 0; i < combo->count(); ++i) {
            if (combo->itemText(i).startsWith(prefix))
                return i;
        }
        return -1;
    };
    m_typeAhead += typed;
    int index = find(m_typeAhead);
    if (index < 0) {
        m_typeAhead = typed;
        index = find(m_typeAhead);
    }
    if (index >= 0)
        combo->setCurrentIndex(index);
}

void MainWindow::startWithSystemToggled()
{
    if (m_options.setStartWithSystem(startWithSystemBox->isChecked(), m_workDir))
        return;
    // Where the entry cannot be written the box stays off, silently, and nothing else changes.
    const QSignalBlocker quiet(startWithSystemBox);
    startWithSystemBox->setChecked(false);
}

void MainWindow::runMinimizedToggled()
{
    m_options.setRunMinimized(runMinimizedBox->isChecked());
}

void MainWindow::previewToggled()
{
    m_options.setPreview(previewBox->isChecked());
}

void MainWindow::showSendersToggled()
{
    m_options.setShowSenders(showSendersBox->isChecked());
}

void MainWindow::learnedScoreToggled()
{
    m_options.setLearnedScore(learnedScoreBox->isChecked());
}

void MainWindow::cleanBySizeToggled()
{
    m_options.setCleanBySize(cleanBySizeBox->isChecked());
}

void MainWindow::cleanOnConnectToggled()
{
    if (cleanOnConnectBox->isChecked()) {
        m_options.setCleanOnConnect(true);
        lanUserBox->setEnabled(false);
        return;
    }
    m_options.setCleanOnConnect(false);
    lanUserBox->setEnabled(true);
    waitBox->setChecked(false);
    cleanPeriodicallyBox->setChecked(false);
    emptyCombo(waitSecondsCombo);
    waitSecondsCombo->setEnabled(true);
    emptyCombo(periodMinutesCombo);
    periodMinutesCombo->setEnabled(true);
    setStatus(QString());
    m_schedule->stopPeriod();
}

void MainWindow::lanUserToggled()
{
    if (lanUserBox->isChecked()) {
        m_options.setLanUser(true);
        for (QWidget *w :
             {static_cast<QWidget *>(cleanOnConnectBox),
              static_cast<QWidget *>(cleanOnConnectLabel), static_cast<QWidget *>(waitBox),
              static_cast<QWidget *>(waitSecondsLabel)})
            w->setEnabled(false);
        emptyCombo(waitSecondsCombo);
        paintBase(waitSecondsCombo, menuColour());
        waitSecondsCombo->setEnabled(false);
        return;
    }
    m_options.setLanUser(false);
    for (QWidget *w :
         {static_cast<QWidget *>(cleanOnConnectBox), static_cast<QWidget *>(cleanOnConnectLabel),
          static_cast<QWidget *>(waitBox), static_cast<QWidget *>(waitSecondsLabel)})
        w->setEnabled(true);
    emptyCombo(waitSecondsCombo);
    paintBase(waitSecondsCombo, windowColour());
    waitSecondsCombo->setEnabled(true);
    cleanPeriodicallyBox->setChecked(false);
    periodMinutesCombo->setEnabled(true);
    setStatus(QString());
    m_schedule->stopPeriod();
}

void MainWindow::cleanPeriodicallyToggled()
{
    if (!cleanOnConnectBox->isChecked() && !lanUserBox->isChecked()) {
        showOptionMessage(
            QStringLiteral("Please select LAN User or When I connect to the Net... !"));
        cleanPeriodicallyBox->setChecked(false);
        emptyCombo(periodMinutesCombo);
        return;
    }
    if (periodMinutesCombo->currentText().isEmpty()) {
        showOptionMessage(QStringLiteral("Select value for minutes!"));
        cleanPeriodicallyBox->setChecked(false);
        return;
    }
    setStatus(QString());
    if (cleanPeriodicallyBox->isChecked()) {
        m_options.setPeriod(periodMinutesCombo->currentText());
        periodMinutesCombo->setEnabled(false);
        if (lanUserBox->isChecked())
            m_schedule->startPeriod();
        return;
    }
    m_schedule->stopPeriod();
    m_options.setPeriod(std::nullopt);
    periodMinutesCombo->setEnabled(true);
    emptyCombo(periodMinutesCombo);
}

void MainWindow::waitToggled()
{
    if (!cleanOnConnectBox->isChecked()) {
        showOptionMessage(QStringLiteral("Please select When I connect to the Net... !"));
        waitBox->setChecked(false);
        emptyCombo(waitSecondsCombo);
        return;
    }
    if (waitSecondsCombo->currentText().isEmpty()) {
        showOptionMessage(QStringLiteral("Select value for seconds!"));
        waitBox->setChecked(false);
        return;
    }
    setStatus(QString());
    if (waitBox->isChecked()) {
        m_options.setWait(waitSecondsCombo->currentText());
        waitSecondsCombo->setEnabled(false);
        return;
    }
    waitSecondsCombo->setEnabled(true);
    m_options.setWait(std::nullopt);
    emptyCombo(waitSecondsCombo);
}

void MainWindow::autoDeleteLargeToggled()
{
    if (kilobytesBlank()) {
        showOptionMessage(QStringLiteral("Enter value for KB!"));
        autoDeleteLargeBox->setChecked(false);
        return;
    }
    if (autoDeleteLargeBox->isChecked()) {
        m_options.setLargeKilobytes(kilobytesText());
        sizeLimitEdit->setEnabled(false);
        return;
    }
    sizeLimitEdit->setEnabled(true);
    sizeLimitEdit->setText(Options::kBlankKilobytes);
    m_options.setLargeKilobytes(std::nullopt);
}

void MainWindow::cleanAllAccountsToggled()
{
    const QList<QCheckBox *> excluded{previewBox, showSendersBox, cleanBySizeBox,
                                      autoDeleteLargeBox};
    if (cleanAllAccountsBox->isChecked()) {
        for (QCheckBox *box : excluded)
            box->setChecked(false);
        for (QCheckBox *box : excluded)
            box->setEnabled(false);
        sizeLimitEdit->setText(Options::kBlankKilobytes);
        paintBase(sizeLimitEdit, QColor(0xC0, 0xC0, 0xC0));
        sizeLimitEdit->setEnabled(false);
        m_options.setCleanAllAccounts(true);
        return;
    }
    for (QCheckBox *box : excluded)
        box->setEnabled(true);
    paintBase(sizeLimitEdit, windowColour());
    sizeLimitEdit->setEnabled(true);
    m_options.setCleanAllAccounts(false);
}

void MainWindow::uninstall()
{
    // A run going on would write its memory back into the folder this removes.
    if (refusedDuringRun())
        return;
    if (!Dialogs::confirmWarning(this, kUninstallQuestion))
        return;
    // The keyring may answer later: Uninstall is the window's one run meanwhile.
    m_runs->runTask(QString(), [this](const std::function<void()> &ended) {
        m_options.uninstall(m_workDir, this, [this, ended](const QString &error) {
            guarded([&] {
                if (!error.isEmpty())
                    throw StoreError(error);
                showOptionsAsAtFirstStart();
            });
            ended();
        });
    });
}

void MainWindow::showOptionsAsAtFirstStart()
{
    // The store is gone, and each box's handling would write into it again: the controls are
    // set without it, to what a first start shows, and the automatic cleans stop with them.
    for (QCheckBox *box : {startWithSystemBox, runMinimizedBox, cleanOnConnectBox, previewBox,
                           cleanPeriodicallyBox, waitBox, showSendersBox, learnedScoreBox,
                           lanUserBox, cleanBySizeBox, autoDeleteLargeBox, cleanAllAccountsBox}) {
        const QSignalBlocker quiet(box);
        box->setChecked(false);
        box->setEnabled(true);
    }
    // An entry that could not be removed still starts the program: the box says so.
    {
        const QSignalBlocker quiet(startWithSystemBox);
        startWithSystemBox->setChecked(m_options.startsWithSystem());
    }
    cleanOnConnectLabel->setEnabled(true);
    waitSecondsLabel->setEnabled(true);
    for (QComboBox *combo : {periodMinutesCombo, waitSecondsCombo}) {
        const QSignalBlocker quiet(combo);
        emptyCombo(combo);
        combo->setEnabled(true);
        combo->setPalette(QPalette());
    }
    {
        const QSignalBlocker quiet(sizeLimitEdit);
        sizeLimitEdit->setText(Options::kBlankKilobytes);
        sizeLimitEdit->setEnabled(true);
        sizeLimitEdit->setPalette(QPalette());
    }
    m_schedule->stopPeriod();
    m_schedule->cancelConnectStart();
    m_schedule->stopWait();
    m_schedule->resetCounts();
    sizeCleanTimer->stop();
}
