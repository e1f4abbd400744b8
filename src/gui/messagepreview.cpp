/*
 * Shows a server reply taken from the session window's activity log in a fixed-size, read-only
 * view. Each new showing centres the window and refills the text, so the view is a copy made at
 * that moment and does not follow lines logged later. Closing runs through done(), which clears
 * the session's status text before the dialog itself finishes.
 */
#include "gui/messagepreview.h"

#include "gui/sizecleansessiondialog.h"
#include "gui/windowplacement.h"

#include "filter/guard.h"
#include "text/displaytext.h"

#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace {
// The session log's own cap on a line: what it holds is shown whole.
constexpr int PreviewLineLimit = 4096;
} // namespace

MessagePreview::MessagePreview(SizeCleanSessionDialog *session, QWidget *parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                          Qt::WindowCloseButtonHint),
      textView(new QPlainTextEdit(this)), m_session(session)
{
    setObjectName(QStringLiteral("Form4"));
    setWindowTitle(QStringLiteral("Quell Mail - Message Preview"));
    setModal(true);
    setFixedSize(487, 259);

    textView->setObjectName(QStringLiteral("Memo1"));
    textView->setReadOnly(true);
    textView->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    textView->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textView);

    // The session may be null: the view then stays empty and closing touches no status text.
    if (m_session)
        m_session->setPreviewWindow(this);
}

QStringList MessagePreview::lines() const
{
    const QString text = textView->toPlainText();
    // An empty document still has one block, and splitting its text would give a list with one
    // empty string, so an empty view is answered with an empty list.
    if (text.isEmpty() && textView->document()->blockCount() <= 1)
        return {};
    return text.split(QLatin1Char('\n'));
}

void MessagePreview::fillFromSessionLog()
{
    // Cleared first, so that the early returns below leave no text from a previous showing.
    textView->clear();
    if (!m_session)
        return;
    const QStringList &log = m_session->session()->activityLog();
    qsizetype first = -1;
    for (qsizetype i = 0; i < log.size(); ++i) {
        if (log[i].contains(QLatin1String(" begin ***"))) {
            first = i;
            break;
        }
    }
    if (first < 0)
        return;
    // With the marker at index 1 of 6 log lines, mid(2) takes indexes 2 to 5 and the loop drops 4
    // and 5, leaving 2 and 3. A rest of two lines or fewer ends up empty.
    QStringList text = log.mid(first + 1);
    // A complete reply ends with its end marker and "Request Done" line.
    for (int k = 0; k < 2 && !text.isEmpty(); ++k)
        text.removeLast();
    // Lines of the server's reply: one line of plain text each.
    for (QString &line : text)
        line = DisplayText::sanitized(line, PreviewLineLimit);
    if (!text.isEmpty())
        textView->setPlainText(text.join(QLatin1Char('\n')));
}

void MessagePreview::onClosed()
{
    if (m_session)
        m_session->setStatusText(QString());
}

void MessagePreview::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    // A window restored from its minimized state is not a new showing.
    if (event->spontaneous())
        return;
    if (const QScreen *screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    WindowPlacement::keepOnScreen(this);
    guarded([this] { fillFromSessionLog(); });
}

void MessagePreview::done(int result)
{
    guarded([this] { onClosed(); });
    QDialog::done(result);
}
