/*
 * Prints the progress of a cleaning run as text lines and asks the delete question on the
 * terminal. Results and questions go to the out stream, while errors, reports of kept messages and
 * server notices go to the err stream. Each print is flushed at once, so lines show while the run
 * is still waiting for the server. The last status is remembered and shared by setStatus() and
 * showMessage(), so that text already on screen is not printed twice. The verbose and rules flags
 * decide which of the per-message lines appear.
 */
#include "terminalui.h"

#include "settings/certificates.h"
#include "settings/store.h"
#include "storedaccounts.h"
#include "text/displaytext.h"

#include <QCoreApplication>

#include <cstdio>
#ifdef Q_OS_UNIX
#include <unistd.h>
#endif

TerminalCleanUi::TerminalCleanUi(QTextStream &out, QTextStream &err) : m_out(out), m_err(err) {}

void TerminalCleanUi::setStatus(const QString &text)
{
    // Only a repeat of the latest status is dropped: A, A, B, A prints A, B, A. An empty text
    // prints nothing and leaves the remembered status as it was.
    if (text.isEmpty() || text == m_lastStatus)
        return;
    m_lastStatus = text;
    m_out << text << '\n';
    m_out.flush();
}

void TerminalCleanUi::showError(const QString &text)
{
    m_err << "Error: " << text << '\n';
    m_err.flush();
}

void TerminalCleanUi::messagesKept(const QString &report)
{
    m_err << DisplayText::sanitized(report, 2000) << '\n';
    m_err.flush();
}

void TerminalCleanUi::serverNotice(const QString &text)
{
    m_err << DisplayText::sanitized(text, 2000) << '\n';
    m_err.flush();
}

void TerminalCleanUi::showMessage(const QString &text)
{
    // A report whose first line is the status just printed says only the rest.
    if (!m_lastStatus.isEmpty() && text.startsWith(m_lastStatus + QLatin1Char('\n'))) {
        // With the status "Done" and the text "Done\n3 deleted", mid(5) skips the four letters and
        // the line end and leaves "3 deleted". A text equal to the status, with nothing after it,
        // does not match and is printed in full below.
        m_out << text.mid(m_lastStatus.size() + 1) << '\n';
        m_out.flush();
        return;
    }
    m_out << text << '\n';
    m_out.flush();
}

bool TerminalCleanUi::confirm(const QString &text)
{
    // The question holds the header as the server sent it: each line made safe on its own.
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &line : lines)
        line = DisplayText::sanitized(line, 1000);
    const QString shown = lines.join(QLatin1Char('\n'));
    m_out << shown << '\n' << "Delete this message? [y/n] ";
    m_out.flush();
    // Read the answer straight from the terminal, byte by byte: an interrupted read (Ctrl-C)
    // or the end of input means No, and the stop request is handled right after.
    QByteArray answer;
#ifdef Q_OS_UNIX
    char c;
    while (true) {
        const auto n = ::read(0, &c, 1);
        // read() gives 0 at the end of input and -1 on an error or interruption, so one test
        // covers both.
        if (n != 1)
            break;
        if (c == '\n')
            break;
        // Bytes past the 64th are dropped but still read up to the line end. Stopping early would
        // leave the rest of a long line as the answer to the next question.
        if (answer.size() < 64)
            answer += c;
    }
#else
    char line[64];
    if (std::fgets(line, sizeof line, stdin))
        answer = QByteArray(line).trimmed();
#endif
    answer = answer.trimmed().toLower();
    // The default is No: an empty line or a word such as "yep" keeps the message, while " Y "
    // counts as yes after trimming and lowering.
    const bool yes = answer == "y" || answer == "yes";
    m_out << (yes ? "" : "Kept.\n");
    m_out.flush();
    return yes;
}

QByteArray TerminalCleanUi::fromLine(const QByteArray &header)
{
    QByteArray last;
    // CR, LF and CR LF all end a line; the empty pieces between CR and LF do no harm.
    const QList<QByteArray> lines = QByteArray(header).replace('\r', '\n').split('\n');
    for (const QByteArray &line : lines) {
        // The match is case-sensitive and may sit anywhere in the line; a later match replaces an
        // earlier one.
        if (line.contains("From"))
            last = line;
    }
    return last;
}

void TerminalCleanUi::messageExamined(int number, const MatchResult &result,
                                      const QByteArray &header)
{
    // When rules decide, messageDecided() prints the line for this message, so printing here too
    // would show it twice.
    if (!m_verbose || m_rulesDecide)
        return;
    const char *decision = result.outcome == MatchOutcome::Spam     ? "spam"
                           : result.outcome == MatchOutcome::Exempt ? "exempt"
                                                                    : "clean";
    m_out << number << ' ' << decision;
    if (result.outcome == MatchOutcome::Spam)
        m_out << " [" << DisplayText::fromBytes(result.entry) << ']';
    m_out << ' ' << DisplayText::fromBytes(fromLine(header)) << '\n';
    m_out.flush();
}

void TerminalCleanUi::messageJudgedBefore(int number)
{
    if (!m_verbose)
        return;
    // The word follows the mode, so these lines read like those of messageDecided() or
    // messageExamined() in the same run.
    m_out << number << (m_rulesDecide ? " keep" : " clean") << " [judged in an earlier run]\n";
    m_out.flush();
}

void TerminalCleanUi::noUniqueIds()
{
    if (!m_verbose)
        return;
    m_out << "The server gives no unique ids (UIDL): every header is read at every run.\n";
    m_out.flush();
}

void TerminalCleanUi::tlsSpoken(const QString &hostKey)
{
    rememberSpokeTls(hostKey);
}

void TerminalCleanUi::messageDecided(int number, const Decision &decision, const QByteArray &header)
{
    if (!m_verbose)
        return;
    const char *action = decision.action == Decision::Action::Delete ? "delete"
                         : decision.action == Decision::Action::Ask  ? "ask"
                                                                     : "keep";
    m_out << number << ' ' << action << " [" << DisplayText::sanitized(decision.why) << "] "
          << DisplayText::fromBytes(fromLine(header)) << '\n';
    m_out.flush();
}

void TerminalCleanUi::messageUnreadable(int number, const QString &reason)
{
    if (!m_verbose)
        return;
    m_out << number << " unreadable: " << DisplayText::sanitized(reason) << '\n';
    m_out.flush();
}

QString TerminalCleanUi::sendersText() const
{
    QString text;
    for (const SendersList::Row &row : m_senders.rows())
        text += QString::number(row.count) + QStringLiteral(" msgs. ") +
                DisplayText::fromBytes(row.sender, 1000) + QStringLiteral("\r\n\r\n");
    return text;
}
