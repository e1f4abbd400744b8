#include "cleanrun.h"

#include "cleanui.h"
#include "pop3/pop3client.h"
#include "spammerlist.h"

#include <QCryptographicHash>

namespace {

// Marks the run in progress for as long as CleanMailbox is on the stack, whatever way it ends.
class RunningFlag
{
public:
    explicit RunningFlag(bool &flag) : m_flag(flag) { m_flag = true; }
    ~RunningFlag() { m_flag = false; }
    RunningFlag(const RunningFlag &) = delete;
    RunningFlag &operator=(const RunningFlag &) = delete;

private:
    bool &m_flag;
};

QString doneText(int deleted)
{
    return QStringLiteral("Done. ") + QString::number(deleted) + QStringLiteral(" msgs deleted.");
}

// "2 msg(s) could not be read: 4, 9." The numbers stop after a few, the count does not.
QString unreadableText(const QList<CleanRun::Unreadable> &unreadable)
{
    constexpr int Shown = 10;
    QStringList numbers;
    for (int i = 0; i < unreadable.size() && i < Shown; ++i)
        numbers << QString::number(unreadable[i].number);
    if (unreadable.size() > Shown)
        numbers << QStringLiteral("...");
    return QString::number(unreadable.size()) + QStringLiteral(" msg(s) could not be read: ") +
           numbers.join(QStringLiteral(", ")) + QLatin1Char('.');
}

} // namespace

CleanRun::CleanRun(Pop3Client &client, CleanUi &ui, QObject *parent)
    : QObject(parent), m_client(client), m_ui(ui)
{
}

CleanRun::Result CleanRun::CleanMailbox(const CleanAccount &account, const SpammerList &list,
                                        const CleanOptions &options)
{
    if (m_running)
        return Result::Refused;
    RunningFlag flag(m_running);
    Result result = Result::EndedEarly;
    try {
        emit runStarted();
        result = runSteps(account, list, options);
    } catch (...) {
        // A failed client operation, Stop cutting a wait short, or anything else: the run ends
        // here, silently, keeping the texts and counts it reached. A connection still open is
        // closed without QUIT, so the server keeps its messages and a later Stop commits
        // nothing.
        result = Result::EndedEarly;
        try {
            m_client.Abort();
        } catch (...) {
        }
    }
    try {
        emit runFinished(result);
    } catch (...) {
    }
    return result;
}

CleanRun::Result CleanRun::runSteps(const CleanAccount &account, const SpammerList &list,
                                    const CleanOptions &options)
{
    m_ui.clearSenders();
    if (account.host.isEmpty() || account.user.isEmpty() || account.password.isEmpty())
        return Result::Skipped;

    m_deletedCount = 0;
    m_wouldDeleteCount = 0;
    m_unreadable.clear();
    m_deletionsTookEffect = false;
    m_ui.resetPeriodCount();
    m_ui.setProgressMinimum(0);

    m_client.Host = account.host;
    m_client.UserId = account.user;
    m_client.Passwd = account.password;
    m_client.setTrust(account.trust);

    const QString wait = QStringLiteral("Wait a moment, please...");
    m_ui.setStatus(wait);
    m_ui.setTooltip(wait);

    m_client.Connect();
    if (m_client.Failed && retryWithTrustedCertificate(account))
        m_client.Connect();
    if (m_client.Failed) {
        m_ui.showError(
            QStringLiteral("Connect failed. Maybe the server is down or not responding."));
        notConnected();
        return Result::ConnectFailed;
    }

    if (!m_client.Login()) {
        m_ui.showMessage(QStringLiteral("Unauthorized access..."));
        notConnected();
        return Result::LoginFailed;
    }

    const int newCount = m_client.CountNewMessages();
    const int total = m_client.MsgCount;
    const QString counted = QStringLiteral("You have ") + QString::number(newCount) +
                            QStringLiteral(" new msg(s) of ") + QString::number(total);
    m_ui.setStatus(counted);
    m_ui.setTooltip(counted);
    m_ui.setProgressMaximum(total);

    // Numbers stay as counted at login: a deletion does not renumber within a connection.
    for (int i = 1; i <= total; ++i) {
        m_ui.setProgressPosition(i);
        const QByteArray header = m_client.RetrieveHeader(quint16(i));
        if (header.isEmpty()) {
            // Kept unmatched: a cut header could hide a trusted entry further down.
            const Unreadable u{i, m_client.headerProblem()};
            m_unreadable.append(u);
            m_ui.messageUnreadable(u.number, u.reason);
            m_ui.processEvents();
            continue;
        }
        const MatchResult match = list.match(header);
        m_ui.messageExamined(i, match, header);
        if (match.outcome == MatchOutcome::Spam) {
            m_ui.setAccountPinned();
            // Recorded before any question, so a message the user keeps still counts there.
            if (options.recordSenders)
                m_ui.recordSender(header, match.entry);
            bool decision = true;
            if (options.preview)
                decision = m_ui.confirm(QStringLiteral("Delete message:") +
                                        QString::fromLocal8Bit(header));
            if (decision) {
                if (options.dryRun) {
                    ++m_wouldDeleteCount;
                } else {
                    m_client.DeleteMessage(quint16(i));
                }
            }
        }
        m_ui.processEvents();
    }

    m_client.Quit();
    // A lost connection or a protocol error on the way here, or QUIT itself refused or
    // unanswered, means the server kept this connection's messages: saying "deleted" now would
    // be false, so the run ends as any failed run does.
    if (m_client.Failed)
        return Result::EndedEarly;
    m_deletionsTookEffect = true;
    // Only the DELEs the server accepted were committed by its QUIT.
    m_deletedCount = m_client.acceptedDeletions();

    m_ui.setProgressPosition(0);
    QString done = doneText(m_deletedCount);
    if (!m_unreadable.isEmpty())
        done += QLatin1Char(' ') + unreadableText(m_unreadable);
    m_ui.setStatus(done);
    m_ui.setTooltip(done);
    if (m_deletedCount != 0) {
        QString report = QStringLiteral("Your mailbox is cleaned! ") +
                         QString::number(m_deletedCount) +
                         QStringLiteral(" spam messages deleted!");
        if (!m_unreadable.isEmpty())
            report += QLatin1Char('\n') + unreadableText(m_unreadable);
        m_ui.showMessage(report);
        if (options.recordSenders)
            m_ui.showSendersList();
    }
    return Result::Completed;
}

bool CleanRun::retryWithTrustedCertificate(const CleanAccount &account)
{
    const Pop3Error error = m_client.lastError();
    if (error.code != Pop3Error::Code::TlsFailed || error.peerCertificate.isNull())
        return false;
    HostSpec spec;
    QString syntaxError;
    if (!HostSpec::parse(account.host, &spec, &syntaxError))
        return false;
    if (!m_ui.trustCertificate(spec.key(), error))
        return false;
    TlsTrust trust = account.trust;
    trust.pinnedSha256 = error.peerCertificate.digest(QCryptographicHash::Sha256);
    m_client.setTrust(trust);
    return true;
}

void CleanRun::notConnected()
{
    m_ui.setStatus(QString());
    m_ui.setTooltip(QStringLiteral("Quell Mail (Not connected)"));
}

void CleanRun::Stop1Click()
{
    try {
        // A Quit already under way (the run's last step) is not Connected: it decides alone.
        const bool open = m_client.Connected();
        if (m_client.quitWithin(m_stopWaitMs)) {
            m_deletionsTookEffect = true;
            m_deletedCount = m_client.acceptedDeletions();
        } else if (open) {
            m_deletionsTookEffect = false;
            m_deletedCount = 0;
        }
        m_ui.setProgressPosition(0);
        m_ui.setStatus(m_deletedCount != 0 && m_deletionsTookEffect ? doneText(m_deletedCount)
                                                                    : QString());
    } catch (...) {
    }
}
